// The log transfer manager over damaged or hostile logs, driven through its entry points
// (what DBTDXKInit and DBTDXKProcessLog run) by the replication-server host of the tests
// (testkit/transfer_host.h), which reads every command the language writer sends it. Either one
// log file, or a folder of logs the manager lists (ordered by timeline and start offset) before it
// scans. Checks: every command the writer sends is one the host reads (no problems); queue ids
// only grow; a refused start or a failed scan said why through the error callback; a host that
// refuses a transaction's begin and starts again from the last queue id it accepted receives, with
// what it had, exactly the changes of a host that read the log in one go.
//
// Input: the first byte as fuzz_log_file.h describes; bit 2 the folder, bit 3 the listing,
// bits 4-7 (when not 0) the begin, counted from 1, the second host refuses. One file: the rest as
// fuzz_log_file.h lays it out. A folder: a count of files (1 to 3), then per file a start page
// (2 bytes), a timeline byte (0: no timeline), a parent byte, a branch page (2 bytes), a page
// count and the pages.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/logtools/transfer_manager.h"
#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "fuzz_log_file.h"
#include "fuzz_tools.h"
#include "kxtool.h"
#include "testkit/transfer_host.h"

namespace {

int g_errors;
short count_error(const char*) {
    ++g_errors;
    return 1;
}
short quiet(const char*) {
    return 1;
}

std::string g_dir, g_log, g_folder;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "log transfer: %s\n", what);
    std::abort();
}

void clear_folder() {
    if (DIR* d = opendir(g_folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') unlink((g_folder + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
}

// A log of the folder: its pages as fuzz_log_file.h lays them out, the header's start, timeline,
// parent and branch offset from the input.
void folder_log(int index, uint8_t options, const uint8_t* head, const uint8_t* pages, size_t n) {
    std::vector<uint8_t> input(1, options);
    input.insert(input.end(), pages, pages + n);
    std::vector<uint8_t> file = fuzzlog::log_file(input.data(), input.size(), 21);
    uint8_t* p = file.data();
    using namespace dbpage;
    put64(p, LOG_START, fuzzlog::kLogStart + uint64_t(head[0] | head[1] << 8) * fuzzlog::kPage);
    if (head[2] != 0) {
        p[CAPS + 5] |= 1u << 0;  // 40: timelines
        for (int i = 0; i < 16; ++i) p[716 + i] = head[2], p[740 + i] = head[3];
        put64(p, 764, fuzzlog::kLogStart + uint64_t(head[4] | head[5] << 8) * fuzzlog::kPage);
    }
    put32(p, fuzzlog::kPage - 4, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, fuzzlog::kPage - 4)));
    const std::string path = g_folder + "/log" + std::to_string(index) + ".log";
    fuzzfile::write(path, file.data(), file.size());
}

testkit::TransferEntryPoints entry_points() {
    testkit::TransferEntryPoints e;
    e.init = TDXKInit;
    e.process = [](void* h, char* id, unsigned positioning) { return TDXKProcessLog(h, id, positioning); };
    e.set_trunc = [](void* h, char* id) { return TDXKSetTrunc(h, id); };
    e.fini = TDXKFini;
    return e;
}

bool ended(int rc) {
    return rc == 0 || rc == -100 || rc == 253;
}

struct Run {
    std::vector<std::string> changes;
    std::vector<uint32_t> kinds;  // of the commands of the first scan, in order
    bool clean = false;           // every start and scan reached the end
};

void check(const testkit::TransferHost& host) {
    if (!host.problems.empty()) {
        std::fprintf(stderr, "%s\n", host.problems.front().c_str());
        fail("the host could not read a command");
    }
    for (size_t i = 1; i < host.commands.size(); ++i) {
        if (!(host.commands[i - 1].qid < host.commands[i].qid)) fail("a queue id that does not grow");
    }
}

// One scan of a started manager (after positioning at the host's last queue id when resuming).
bool scan(testkit::TransferHost& host, bool resuming) {
    int rc = 0;
    if (resuming) {
        g_errors = 0;
        rc = host.resume();
        if (rc > 0 && !ended(rc) && g_errors == 0) fail("a failed positioning said nothing");
    }
    if (!ended(rc)) return false;
    const bool refusing = host.refuse_at >= 0;
    g_errors = 0;
    rc = host.scan();
    // A refused command stops the scan: the host knows why.
    if (rc > 0 && !ended(rc) && g_errors == 0 && !refusing) fail("a failed scan said nothing");
    return ended(rc);
}

bool start(testkit::TransferHost& host) {
    g_errors = 0;
    if (host.start() == 0) return true;
    if (g_errors == 0) fail("a refused start said nothing");
    return false;
}

// A host over the log; refuse_at: the command it refuses once, after which it stops the manager,
// starts it again and resumes from the last queue id it accepted, keeping what it had (as a
// replication server keeps its queue).
Run run(bool folder, bool listing, int refuse_at) {
    Run out;
    testkit::TransferHost host(entry_points());
    host.parms.errorrtn = count_error;
    host.parms.msgrtn = quiet;
    host.parms.connectparms = const_cast<char*>("ServerName=srv;DatabaseName=db");
    if (folder) {
        host.parms.logdir = &g_folder[0];
    } else {
        host.parms.logname = &g_log[0];
    }
    host.parms.listing = listing ? 1 : 0;
    host.refuse_at = refuse_at;
    if (!start(host)) return out;
    if (refuse_at < 0) fuzzaccept::take();
    out.clean = scan(host, false);
    check(host);
    for (const testkit::HostCommand& c : host.commands) out.kinds.push_back(c.kind);
    if (refuse_at >= 0) {
        out.clean = false;
        host.stop();
        if (host.refuse_at >= 0 || host.last_qid.empty() || !start(host)) return out;
        out.clean = scan(host, true);
        check(host);
    }
    out.changes = host.changes;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzzfile::make_folder("transfer");
    g_log = g_dir + "/in.log";
    g_folder = g_dir + "/logs";
    fuzztools::start_tools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const bool folder = control & 4, listing = control & 8;
    const int refuse = control >> 4;
    unlink(g_log.c_str());
    clear_folder();
    rmdir(g_folder.c_str());
    if (folder) {
        if (mkdir(g_folder.c_str(), 0700) != 0) fail("no folder");
        const int files = 1 + data[1] % 3;
        size_t at = 2;
        for (int i = 0; i < files && at + 7 <= size; ++i) {
            const uint8_t* head = data + at;
            const size_t pages = size_t(head[6] % 22) * fuzzlog::kPage;
            at += 7;
            const size_t n = size - at < pages ? size - at : pages;
            folder_log(i, control, head, data + at, n);
            at += n;
        }
    } else {
        const std::vector<uint8_t> file = fuzzlog::log_file(data, size, 63);
        fuzzfile::write(g_log, file.data(), file.size());
    }
    const Run whole = run(folder, listing, -1);
    if (refuse > 0 && whole.clean) {
        // A host that stops at a command and starts again loses nothing and gets nothing twice.
        std::vector<int> begins;
        for (size_t i = 0; i < whole.kinds.size(); ++i) {
            if (whole.kinds[i] == 0) begins.push_back(int(i));
        }
        if (begins.empty()) return 0;
        const Run again = run(folder, listing, begins[size_t(refuse - 1) % begins.size()]);
        if (again.clean && again.changes != whole.changes)
            fail("a host that started again lost or repeated changes");
    }
    return 0;
}
