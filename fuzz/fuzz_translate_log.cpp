// Translation of a damaged or hostile transaction log into an SQL script, as DBTranslateLog runs it,
// over a script file the user already has. Checks: a failure says why through the error callback
// and leaves the user's earlier script as it was, with the incomplete script beside it (".partial")
// only when the keep option asked for it; a translation that succeeds replaces the script; no
// other file is left beside the script either way.
//
// Input: as fuzz_log_file.h describes; further bits of the first byte pick translation options:
// 4 mark triggers, 8 comment out trigger statements, 16 keep the script on failure, 32 discard
// rolled-back work, 64 replication comments, 128 undo as comments.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "dbtools/logtools/translate_log.h"
#include "frame/frame.h"
#include "fuzz_file.h"
#include "fuzz_log_file.h"
#include "fuzz_tools.h"

namespace {

int g_errors;
short count_error(const char*) {
    ++g_errors;
    return 1;
}
short quiet(const char*) {
    return 1;
}
short yes(const char*) {
    return 1;
}

std::string g_dir, g_log, g_out;
const char kUsersScript[] = "-- the user's own script\n";

// Names in the folder other than the log and the script.
int strays() {
    int n = 0;
    if (DIR* d = opendir(g_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "in.log" && name != "out.sql") {
                ++n;
            }
        }
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzzfile::make_folder("translate");
    g_log = g_dir + "/in.log";
    g_out = g_dir + "/out.sql";
    fuzztools::start_tools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> file = fuzzlog::log_file(data, size, 63);
    std::ofstream(g_log, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    std::ofstream(g_out, std::ios::binary) << kUsersScript;

    a_translate_log_parms p = {};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = count_error;
    p.msgrtn = p.statusrtn = p.logrtn = quiet;
    p.confirmrtn = yes;
    p.logname = &g_log[0];
    p.sqlname = &g_out[0];
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    if (control & 4) p.options[0] |= TRANSLATE_OPT1_MARK_TRIGGERS;
    if (control & 8) p.options[0] |= TRANSLATE_OPT1_COMMENT_TRIGGERS;
    if (control & 16) p.options[0] |= TRANSLATE_OPT1_KEEP_ON_FAILURE;
    if (control & 32) p.options[0] |= TRANSLATE_OPT1_DISCARD_ROLLBACKS;
    if (control & 64) p.options[1] |= TRANSLATE_OPT2_REPLICATION_COMMENTS;
    if (control & 128) p.options[2] |= TRANSLATE_OPT3_UNDO_AS_COMMENT;

    g_errors = 0;
    const int rc = TranslateLog(&p);
    const std::string script = fuzztools::read(g_out);
    const std::string partial = g_out + ".partial";
    const bool kept = access(partial.c_str(), F_OK) == 0;
    if (rc != 0) {
        if (g_errors == 0) abort();            // a failure says why
        if (script != kUsersScript) abort();   // the earlier script stays
        if (kept && !(control & 16)) abort();  // an incomplete script only when asked for
        unlink(partial.c_str());
    } else if (script == kUsersScript || script == "<missing>" || kept) {
        abort();
    }
    if (strays() != 0) abort();
    return 0;
}
