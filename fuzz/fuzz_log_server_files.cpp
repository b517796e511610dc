// Old logs of a running database read through the server's own file functions (its log directory
// listed, each file's header and pages fetched through the connection), as a scan on another
// machine reads them: the stand-in's database, made once with the stand-in's statements, has two
// old logs its log renames left beside the live log; the input damages one of them. The scan
// starts at the beginning of the log with a log directory it cannot see, so that it lists and reads
// the old logs through the server, then reads the live log.
// Checks: the scan through the server ends at the end of the log with no error reported, or fails
// with a stated code after an error message (the direct reading may also name a file its listing
// cannot open, and go on without it); what it hands the handlers (rows with their values, commits, ends of
// transactions, with their offsets) is exactly what a direct reading of the same files (the
// folder of old logs and the live log read offline) hands them, and it ends alike. An undamaged
// site reads every row its statements made.
//
// Input: byte 0 picks the old log (bit 0) and whether it is cut (bit 1: to the length bytes 1-3
// give, little-endian, modulo its size); then changes of four bytes each: a little-endian u24 offset
// (modulo the file's size) and a byte to XOR there.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/stub_tables.h"
#include "fuzz_accept.h"
#include "fuzz_client_db.h"
#include "fuzz_tools.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "server files: %s\n", what);
    std::abort();
}

std::vector<std::string> g_trace;
a_log_operation* g_op = nullptr;
int g_errors = 0;
a_logop_interface g_table;

short quiet(const char* text) {
    if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "[%zu] %s\n", g_trace.size(), text ? text : "");
    return 0;
}
// Message texts come from the resource file, which a fuzz run does not load: the call is the message.
short error(const char* text) {
    ++g_errors;
    if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "error: %s\n", text ? text : "");
    return 0;
}

std::string values(const a_val_list& list) {
    std::string out = "[";
    for (const a_column_value* e = list.first; e; e = e->next) {
        if (e->column) out.append(e->column->name.bytes, e->column->name.length);
        out += "=";
        if (e->value.flags & LOGVAL_NULL)
            out += "NULL";
        else if (e->value.bytes)
            out += "'" + std::string(e->value.bytes, e->value.length) + "'";
        out += " ";
    }
    return out + "]";
}

void add(const std::string& line) {
    g_trace.push_back(line);
}

void make_table() {
    g_table = LogSTUB;
    g_table.Init = [](a_scan_log*, a_log_operation* op, uint32_t, UTCollation*) {
        g_op = op;
        return reinterpret_cast<a_logop_state*>(&g_trace);
    };
    g_table.Insert = [](a_logop_state*, uint32_t, uint64_t end) {
        add("I" + values(g_op->new_values) + std::to_string(end));
        return 1;
    };
    g_table.Delete = [](a_logop_state*, uint32_t, uint64_t end) {
        add("D" + values(g_op->old_values) + std::to_string(end));
        return 1;
    };
    g_table.Update = [](a_logop_state*, uint32_t, int, uint32_t, uint64_t end) {
        add("U" + values(g_op->old_values) + values(g_op->new_values) + std::to_string(end));
        return 1;
    };
    g_table.Commit = [](a_logop_state*, uint64_t after, uint64_t end, char*, void*, uint16_t) {
        add("C" + std::to_string(after) + "/" + std::to_string(end));
        return 1;
    };
    g_table.Rollback = [](a_logop_state*) {
        add("R");
        return 1;
    };
    g_table.EndTransaction = [](a_logop_state*, int kind, uint64_t end, uint32_t) {
        add("E" + std::to_string(kind) + "@" + std::to_string(end));
        return 1;
    };
}

struct Site {
    fuzzclient::Site base;
    std::vector<std::string> old_logs;  // in the order they were renamed
    std::vector<std::vector<char>> old_bytes;
    std::string nowhere;
};

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && e->d_type == DT_REG) out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Twenty committed rows, then the live log renamed; twice; then twenty rows more in the live log.
const Site& site() {
    static const Site s = [] {
        Site made;
        made.base =
            fuzzclient::make_site({"CREATE TABLE DBA.t (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(40) NULL, "
                                   "n NUMERIC(8,2) NULL)"});
        fuzzclient::remove_at_exit(made.base.dir);
        const std::string backups = made.base.dir + "/backups";
        _sqlca ca;
        if (!db_init(&ca)) std::abort();
        fuzzclient::connect_or_die(&ca, made.base.connect);
        int id = 0;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 20; ++i, ++id) {
                fuzzclient::run_or_die(&ca, "INSERT INTO DBA.t VALUES (" + std::to_string(id) + ", 'row " +
                                                std::to_string(id) + "', " + std::to_string(id) + ".25)");
                if (i % 7 == 3)
                    fuzzclient::run_or_die(
                        &ca, "UPDATE DBA.t SET v = 'changed' WHERE id = " + std::to_string(id - 1));
                if (i % 9 == 5)
                    fuzzclient::run_or_die(&ca, "DELETE FROM DBA.t WHERE id = " + std::to_string(id - 2));
                fuzzclient::run_or_die(&ca, "COMMIT");
            }
            if (round < 2) {
                const std::vector<std::string> before = names_in(made.base.dir);
                fuzzclient::run_or_die(&ca, "BACKUP DATABASE DIRECTORY '" + backups +
                                                "' TRANSACTION LOG ONLY TRANSACTION LOG RENAME");
                for (const std::string& name : names_in(made.base.dir))
                    if (std::find(before.begin(), before.end(), name) == before.end())
                        made.old_logs.push_back(made.base.dir + "/" + name);
            }
        }
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        if (made.old_logs.size() != 2) fail("the renames left no two old logs");
        for (const std::string& log : made.old_logs) made.old_bytes.push_back(fuzzfile::slurp(log));
        made.base.db_bytes = fuzzfile::slurp(made.base.db);
        made.base.log_bytes = fuzzfile::slurp(made.base.log);
        made.nowhere = made.base.dir + "/not-here";
        return made;
    }();
    return s;
}

void reset(const Site& s) {
    fuzzclient::reset(s.base);
    for (size_t i = 0; i < s.old_logs.size(); ++i) {
        fuzzfile::write(s.old_logs[i], s.old_bytes[i].data(), s.old_bytes[i].size());
        unlink((s.old_logs[i] + "-def").c_str());
    }
}

struct Outcome {
    int result = 0;
    int errors = 0;
    std::vector<std::string> trace;
};

// A scan of the whole log from its beginning: online through the server when connect is given,
// else offline over the folder.
Outcome scan(const Site& s, bool online, bool* started) {
    a_scan_log r;
    std::memset(&r, 0, sizeof r);
    r.version = 17008;
    r.client_kind = LOG_CLIENT_AGENT;
    r.handlers = &g_table;
    r.inline_limit = 1 << 20;
    r.errorrtn = error;
    r.msgrtn = r.logrtn = r.warningrtn = quiet;
    r.deletion_limit = ~uint64_t(0);
    std::string connect = s.base.connect, nowhere = s.nowhere, folder = s.base.dir;
    if (online) {
        r.source_mode = 0;
        r.connect_string = connect.data();
        r.log_directory = nowhere.data();
    } else {
        r.source_mode = 1;
        r.log_directory = folder.data();
    }
    g_trace.clear();
    g_errors = 0;
    Outcome o;
    int16_t code = 0;
    void* handle = DBScanLogInit(&r, &code);
    *started = handle != nullptr;
    if (handle == nullptr) {
        if (g_errors == 0) fail("a refused start without a message");
        o.result = code;
    } else {
        uint64_t start = 0;
        const int positioned = DBScanLogSetStart(handle, &start);
        o.result = positioned != 0 ? positioned : DBScanLogPoll(handle, 0, nullptr, nullptr);
        // What the end of the scan hands over (transactions left open) follows the reader's own
        // position, which the two readings keep differently.
        o.trace = g_trace;
        o.errors = g_errors;
        DBScanLogFini(handle, static_cast<int16_t>(o.result), 1);
    }
    if (handle == nullptr) o.errors = g_errors;
    // An offline listing names the files of its folder it cannot open and goes on without them;
    // the online one passes over them quietly, as it does beside the live log.
    if (online && o.result == LOG_EXIT_NO_MORE && o.errors != 0)
        fail("a scan that reported an error ended as a success");
    if (o.result != LOG_EXIT_NO_MORE && o.errors == 0) fail("a failed scan without an error message");
    return o;
}

size_t inserts(const std::vector<std::string>& trace) {
    return size_t(
        std::count_if(trace.begin(), trace.end(), [](const std::string& l) { return l[0] == 'I'; }));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztools::start_tools();
    make_table();
    const Site& s = site();
    // The undamaged site: both readings end and agree, every row inserted is read.
    reset(s);
    bool started = false;
    const Outcome online = scan(s, true, &started);
    reset(s);
    const Outcome direct = scan(s, false, &started);
    if (online.result != LOG_EXIT_NO_MORE || direct.result != LOG_EXIT_NO_MORE ||
        online.trace != direct.trace || inserts(online.trace) != 60) {
        std::fprintf(stderr, "online %d/%d %zu lines, direct %d/%d %zu lines, %zu inserts\n", online.result,
                     online.errors, online.trace.size(), direct.result, direct.errors, direct.trace.size(),
                     inserts(online.trace));
        for (size_t i = 0; i < std::max(online.trace.size(), direct.trace.size()); ++i)
            std::fprintf(stderr, "%-70s | %s\n", i < online.trace.size() ? online.trace[i].c_str() : "",
                         i < direct.trace.size() ? direct.trace[i].c_str() : "");
        fail("the undamaged site does not read back whole");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Site& s = site();
    reset(s);
    const size_t which = data[0] & 1;
    std::vector<char> bytes = s.old_bytes[which];
    size_t at = 1;
    if ((data[0] & 2) && size >= 4) {
        bytes.resize(size_t(data[1] | data[2] << 8 | data[3] << 16) % bytes.size());
        at = 4;
    }
    for (; at + 4 <= size && !bytes.empty(); at += 4)
        bytes[size_t(data[at] | data[at + 1] << 8 | data[at + 2] << 16) % bytes.size()] ^= char(data[at + 3]);
    fuzzfile::write(s.old_logs[which], bytes.data(), bytes.size());
    bool started = false;
    const Outcome online = scan(s, true, &started);
    if (started) fuzzaccept::take();
    // The engine may have changed the database and its live log: the direct reading starts from the
    // same files the online one met.
    reset(s);
    fuzzfile::write(s.old_logs[which], bytes.data(), bytes.size());
    const Outcome direct = scan(s, false, &started);
    if (getenv("KX_FUZZ_SHOW_RUN")) {
        std::fprintf(stderr, "online %d (%zu lines), direct %d (%zu lines)\n", online.result,
                     online.trace.size(), direct.result, direct.trace.size());
        for (size_t i = 0; i < std::max(online.trace.size(), direct.trace.size()); ++i)
            std::fprintf(stderr, "%-60s | %s\n", i < online.trace.size() ? online.trace[i].c_str() : "",
                         i < direct.trace.size() ? direct.trace[i].c_str() : "");
    }
    if ((online.result == LOG_EXIT_NO_MORE) != (direct.result == LOG_EXIT_NO_MORE))
        fail("the reading through the server and the direct one end differently");
    if (online.trace != direct.trace) fail("the reading through the server differs from the direct one");
    return 0;
}
