/*
 * Decides whether a tool may write to a given output name. The names it must not touch are
 * gathered first: the files of a database, the listed inputs with their side files, and the
 * databases and logs in a folder. The output is then judged against them and, for text output,
 * also against being a database or log itself. CheckOutput runs these steps in order and hands
 * back the resolved target, or reports the reason and returns 1.
 */
#include "dbtools/support/output_rule.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dbfile/dbfile_access.h"
#include "dbfile/header_copy.h"
#include "dbtools/support/sqlhelpers.h"
#include "dbtools/support/toolsupport.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "utils/config/connect_string.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/same_file.h"

namespace {

constexpr unsigned kMsgOutputRefused = 5453;  // (s,s) file, the system's reason
constexpr unsigned kMsgNoOutput = 29961;      // an empty name

// Fetches one text value. A null value gives an empty text and counts as success; only a negative
// code is a failure.
bool property_text(_sqlca* ca, const char* sql, std::string* out) {
    char value[4096] = "";
    int16_t ind = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return false;
    d->sqld = 1;
    d->sqlvar[0] = {ESQL_TYPE_STRING, static_cast<int16_t>(sizeof value), value, &ind, {}};
    dbpp_prepare_exec_drop(ca, sql, nullptr, d);
    free_sqlda(d);
    if (ca->sqlcode < 0) return false;
    *out = ind < 0 ? std::string() : std::string(value);
    return true;
}

}  // namespace

void AddFileWithSides(std::vector<std::string>* files, const std::string& file) {
    // A database without a mirror log, for instance, gives an empty name, which must not become an
    // input.
    if (file.empty()) return;
    files->push_back(file);
    for (const std::string& side : dbpage::side_files(file)) files->push_back(side);
}

bool ConnectedDatabaseFiles(_sqlca* ca, std::vector<std::string>* files) {
    for (const char* sql : {"select db_property( 'File' ) ", "select db_property( 'LogName' ) ",
                            "select db_property( 'LogMirrorName' ) "}) {
        std::string name;
        // On failure the names already added stay in the list, so the caller must go by the result
        // and not by the list.
        if (!property_text(ca, sql, &name)) return false;
        AddFileWithSides(files, name);
    }
    return true;
}

// Starts the database just long enough to ask for its file names. It is stopped only if the start
// succeeded, and also when the queries then fail.
bool DatabaseFilesOf(const char* connect, std::vector<std::string>* files, a_message_callback errors,
                     a_message_callback notices) {
    if (connect == nullptr) return false;
    char why[8];
    char* reading = ReadingConnectString(connect, nullptr, why, 0);
    if (reading == nullptr) return false;
    a_start_db_parms start{};
    start.version = DB_TOOLS_VERSION_NUMBER;
    _sqlca ca{};
    bool ok = StartDatabaseWithCAImpl(&start, &ca, reading, errors, notices) == 0;
    // The connect string is needed only for the start, so it is freed here on both outcomes.
    FreeConnectString(reading);
    if (ok) {
        ok = ConnectedDatabaseFiles(&ca, files);
        StopDatabaseImpl(&start);
    }
    return ok;
}

bool IsDatabaseOrLog(const std::string& name) {
    struct stat st;
    a_db_offset_info info;
    // The file type is tested first, so a pipe, device or folder is never opened to look for a
    // database header.
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           DBGetDBOffsetInfoImpl(name.c_str(), &info, nullptr) == 1;
}

void AddFolderFiles(std::vector<std::string>* files, const std::string& folder) {
    if (folder.empty()) return;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened adds nothing and is not reported. Folders inside it are not
    // searched.
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string path = folder + "/" + e->d_name;
        // Only the logs are read: the scan passes over anything else, the run's own earlier script too.
        if (IsDatabaseOrLog(path)) files->push_back(path);
    }
    closedir(dir);
}

// Returns 0 when the output may be written, otherwise the number of the message to show. input is
// set only when the output reaches one of the inputs; that test comes first, so a database that is
// also an input is reported as the input.
unsigned JudgeOutput(const char* output, const std::vector<std::string>& inputs, std::string* input,
                     OutputOf what) {
    if (output == nullptr || *output == '\0') return 0;
    const int i = OutputReachesInput(output, inputs);
    if (i >= 0) {
        *input = inputs[size_t(i)];
        return kMsgOutputIsInput;
    }
    // The database whose log is read, or another one: no tool writes its output over a database or log.
    return what == OutputOf::text && IsDatabaseOrLog(output) ? kMsgOutputIsStore : 0;
}

bool OutputIsInput(const char* output, const std::vector<std::string>& inputs, a_message_callback cb,
                   OutputOf what) {
    std::string input;
    const unsigned refusal = JudgeOutput(output, inputs, &input, what);
    // When the output is refused as a database or log, input is still empty here.
    if (refusal != 0) MessageByID(cb, refusal, output, input.c_str());
    return refusal != 0;
}

ReaderWait::ReaderWait(a_message_callback said, bool (*stop)(void*), void* arg)
    : said_(said), stop_(stop), arg_(arg) {
    // ask calls stop_ without a test, so it is installed only when there is a function to call.
    wait_.stop = stop ? ask : nullptr;
    wait_.waiting = say;
    // The wait structure keeps a pointer to this object, so the object must stay in place while
    // the structure is in use.
    wait_.arg = this;
}

void ReaderWait::say(void* self, const char* target) {
    MessageByID(static_cast<ReaderWait*>(self)->said_, kMsgWaitingForReader, target);
}

bool ReaderWait::ask(void* self) {
    const ReaderWait* w = static_cast<ReaderWait*>(self);
    return w->stop_(w->arg_);
}

int CheckOutput(an_output_check* c) {
    if (c == nullptr) return 1;
    // The version is checked before the other request fields are used, apart from the callback
    // that reports a refusal.
    if (ToolsVersionRefused(c->version, c->errorrtn)) return 1;
    // No name is no output: there is nothing the bytes could be written to.
    if (c->output == nullptr || *c->output == '\0') {
        MessageByID(c->errorrtn, kMsgNoOutput);
        return 1;
    }
    const char* output = c->output;
    std::vector<std::string> inputs;
    // Without the database's own names its side files and log could not be told from any other file.
    if (c->connectparms && !DatabaseFilesOf(c->connectparms, &inputs, c->errorrtn, c->warningrtn)) {
        MessageByID(c->errorrtn, kMsgFilesUnknown, output);
        return 1;
    }
    // The array ends at a null pointer, and a null array means no listed inputs.
    for (const char* const* in = c->inputs; in && *in; ++in) AddFileWithSides(&inputs, *in);
    if (c->input_folder) AddFolderFiles(&inputs, c->input_folder);
    if (OutputIsInput(output, inputs, c->errorrtn)) return 1;
    std::string target;
    const int kind = OutputTarget(output, &target);
    // A missing or short buffer is no system error, so errno is set by hand for the shared report
    // below. A negative kind keeps the errno it came with. A target of 10 characters needs 11
    // bytes, so a size of 10 is refused.
    if (kind >= 0 && (c->target == nullptr || target.size() >= c->target_size)) errno = ENAMETOOLONG;
    if (kind < 0 || c->target == nullptr || target.size() >= c->target_size) {
        char reason[256];
        OSLangString.Strerror(errno, reason, sizeof reason);
        MessageByID(c->errorrtn, kMsgOutputRefused, output, reason);
        return 1;
    }
    // The extra byte is the closing zero, for which the size test above left room.
    memcpy(c->target, target.c_str(), target.size() + 1);
    c->in_place = kind == 0;
    return 0;
}
