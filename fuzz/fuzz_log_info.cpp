// Log file information and log renaming (DBLogFileInfo, DBChangeLogName) on a database or log file
// from the input, and the timeline read from its header. Checks: reading information, showing the
// offsets and reading the timeline leave the file as it was; a refusal says why; names come back
// terminated inside their buffers (a log file leaves the mirror's as it was); a renaming is all or nothing:
// refused, it leaves the file byte for byte and reads as before; done, the next reading gives the new log
// name and the mirror name as before; nothing but the header's side copy ("-def") is ever left beside the
// file; a timeline text read from a file reads as a timeline; a new log name that is the file's own
// side file is refused.
//
// Input: a control byte (bit 0: rename the log; bit 1: show the offsets; bit 2: read the timeline;
// bit 3: the new name is the file's side file), then the file (an odd last byte gives every whole page
// a fresh checksum).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbfile/header_copy.h"
#include "dbtools/logtools/log_info.h"
#include "fuzz_accept.h"
#include "fuzz_checksums.h"
#include "fuzz_file.h"
#include "fuzz_tools.h"

namespace {

int g_errors;
short count_error(const char* text) {
    ++g_errors;
    if (getenv("KX_FUZZ_SHOW_RUN")) fprintf(stderr, "error: %s\n", text ? text : "");
    return 1;
}
short quiet(const char*) {
    return 1;
}

std::string g_dir, g_file;

// Names in the folder beside the file and the side copy of its header page.
size_t strays() {
    size_t n = 0;
    if (DIR* d = opendir(g_dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
                strcmp(e->d_name, "f.db") != 0 && strcmp(e->d_name, "f.db-def") != 0) {
                ++n;
                if (getenv("KX_FUZZ_SHOW_RUN")) fprintf(stderr, "in the folder: %s\n", e->d_name);
            }
        closedir(d);
    }
    return n;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct Info {
    int rc;
    std::string log, mirror;
};

Info info() {
    // Marked buffers: a name must end inside them.
    char log[300], mirror[300];
    memset(log, 'x', sizeof log);
    memset(mirror, 'y', sizeof mirror);
    a_log_file_info_parms p{};
    p.version = 17008;
    p.errorrtn = count_error;
    p.dbname = g_file.c_str();
    p.logname = log;
    p.logname_size = sizeof log;
    p.mirrorname = mirror;
    p.mirrorname_size = sizeof mirror;
    g_errors = 0;
    Info r{LogFileInfo(&p), {}, {}};
    if (r.rc != 0 && r.rc != 1 && r.rc != 3 && r.rc != 4) abort();
    if (r.rc != 0) {
        if (g_errors == 0) abort();  // a refusal says why
        return r;
    }
    if (memchr(log, 0, sizeof log) == nullptr) abort();
    r.log = log;
    // A log file has no mirror name of its own and leaves the buffer as it was; any other file
    // gives one, terminated inside the buffer.
    static const std::string untouched(sizeof mirror, 'y');
    if (untouched.compare(0, sizeof mirror, mirror, sizeof mirror) == 0) {
        if (r.log != g_file) abort();
        return r;
    }
    if (memchr(mirror, 0, sizeof mirror) == nullptr) abort();
    r.mirror = mirror;
    return r;
}

a_change_log_parms change(unsigned char flags) {
    a_change_log_parms p{};
    p.version = 17008;
    p.errorrtn = count_error;
    p.msgrtn = quiet;
    p.dbname = g_file.c_str();
    p.flags = flags;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzzfile::make_folder("log_info");
    atexit([] { std::filesystem::remove_all(g_dir); });
    g_file = g_dir + "/f.db";
    fuzztools::start_tools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> bytes = fuzzfile::with_checksums(data + 1, size - 1);
    for (const auto& e : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove_all(e.path());
    fuzzfile::write(g_file, bytes.data(), bytes.size());
    const std::string file(bytes.begin(), bytes.end());

    const Info before = info();
    if (before.rc == 0) fuzzaccept::take();        // the file's log information was read
    if (fuzztools::read(g_file) != file) abort();  // only read

    if (control & 2) {
        a_change_log_parms show = change(CHANGE_LOG_SHOW_ONLY | CHANGE_LOG_QUIET);
        ChangeLogName(&show);
        if (fuzztools::read(g_file) != file || strays() != 0) abort();
    }
    if (control & 4) {
        const std::string text = LogTimelineText(g_file.c_str(), nullptr);
        if (getenv("KX_FUZZ_SHOW_RUN")) fprintf(stderr, "timeline '%s'\n", text.c_str());
        uint8_t id[16];
        a_timestamp created;
        if (!text.empty() && !ParseLogTimeline(text.c_str(), id, &created)) abort();
        if (fuzztools::read(g_file) != file) abort();
    }
    if (control & 1) {
        const bool own_side = control & 8;
        // Short enough for the header's own room.
        const std::string renamed = own_side ? dbpage::header_copy_path(g_file) : "r.log";
        a_change_log_parms p = change(CHANGE_LOG_LOG | CHANGE_LOG_QUIET);
        p.logname = renamed.c_str();
        g_errors = 0;
        const int rc = ChangeLogName(&p);
        if (getenv("KX_FUZZ_SHOW_RUN"))
            fprintf(stderr, "info %d log '%s' mirror '%s'; rename %d\n", before.rc, before.log.c_str(),
                    before.mirror.c_str(), rc);
        if (rc != 0) {
            if (g_errors == 0) abort();                                     // a refusal says why
            if (fuzztools::read(g_file) != file || strays() != 0) abort();  // and changes nothing
            const Info again = info();
            if (again.rc != before.rc || again.log != before.log || again.mirror != before.mirror) abort();
            return 0;
        }
        if (own_side) abort();       // a file of the database's own is never its log
        if (strays() != 0) abort();  // nothing left beside the file
        const Info after = info();
        if (getenv("KX_FUZZ_SHOW_RUN")) fprintf(stderr, "after: %d log '%s'\n", after.rc, after.log.c_str());
        // A relative name is kept as the database's folder makes it.
        if (after.rc != 0 || !same_ignoring_case(after.log, g_dir + "/" + renamed)) abort();
        if (before.rc == 0 && after.mirror != before.mirror) abort();
    }
    return 0;
}
