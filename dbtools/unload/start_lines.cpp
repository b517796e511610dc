// Start lines of the engines a rebuild lets the runtime start, and the connections of the old and
// the new database.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/unload/names.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/reload.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/codec/temp_name.h"
#include "utils/config/argv_expand.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/prodfile.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// Turns the start line in a set of connection parameters into the one an engine is started with,
// and opens the connections that use it. ConnectForReload drives a rebuild: create_startline makes
// the new engine's line, connect_unload_db_adjusted tries the old database with it, and on code
// -1005 start_old_engine brings up a support engine instead. modify_start_line filters the
// caller's words for both engines. Connections, flags and the argument file's name live in
// an_unload_info, the line itself in the StartLine slot of a_string_parms, so a step that
// overwrites that slot changes what later steps see.
const char kNewEngineTail[] = " -gc 20 -gd all -gk all -gl all -gm 1 -gu all -qi -qs -ti 4400";
// A tail is appended straight after the last kept word, so it has to begin with a blank.
const char kSupportEngineTail[] =
    " -c 48MB -gc 20 -gd all -gk all -gl all -gm 1 -gu all -ti 4400 -x shmem -hi -hV";

// Slot numbers into a_string_parms.values. They have to agree with the numbering
// ParseEsqlRtStringParms fills; with a wrong number SetParmValue would overwrite another setting
// without complaint.
constexpr unsigned kUnconditional = 6;
constexpr unsigned kIntegrated = 11;
constexpr unsigned kCommLinks = 20;

// Folds only A to Z, so the result does not depend on the locale. The final comparison is true
// only when both strings end together: "-v" does not match "-v2".
bool ascii_iequals(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool in_list(const std::string& token, const char* const* list) {
    for (; *list; ++list)
        if (ascii_iequals(token.c_str(), *list)) return true;
    return false;
}

// One of these words voids the whole line, and modify_start_line gives no message of its own for
// it.
const char* const kRefused[] = {"-ep", "-f", "-ga", "-h", "-?", "-startdir", "-ud", "-v", "-v2", nullptr};
// The word after one of these is skipped without being looked at, so a switch belongs here only if
// its value is a separate word.
const char* const kDroppedWithValue[] = {"-gd",
                                         "-gf",
                                         "-gk",
                                         "-gl",
                                         "-gm",
                                         "-gu",
                                         "-kxgovern",
                                         "-kxlocalreplay",
                                         "-kxmpx_ov",
                                         "-kxmpx_sn",
                                         "-kxnolocalreplay",
                                         "-kxnomain",
                                         "-kxro",
                                         "-n",
                                         "-sb",
                                         nullptr};
// Compared as whole words, so a program given with its path does not match and counts as a bare
// value.
const char* const kDroppedPrograms[] = {"otykxsrv12",      "kxsrv15",  "kxsrv16",      "start_otykx",
                                        "start_otykx.exe", "start_kx", "start_kx.exe", nullptr};

// Runs of blanks and tabs separate words and never produce an empty one, which lets callers look
// at a word's first character unchecked. Quotes have no meaning here.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A plain memset before clear() could be optimised away, which explicit_bzero prevents. It covers
// the current size only, so a string must be wiped before it is shortened.
void wipe(std::string& s) {
    explicit_bzero(s.data(), s.size());
    s.clear();
}

void wipe_all(std::vector<std::string>& v) {
    for (std::string& s : v) wipe(s);
}

// The new engine's password goes to the engine through a file only the user can read, which the
// line names as an argument file: a command line is visible to every user of the machine.
bool write_password_file(an_unload_info* run, std::string* name) {
    // There is room for one file name in start_args_file, so an earlier file is removed before its
    // name is lost.
    CleanupStartLineFiles(run);
    char path[4097];
    int fd = OpenTempFile(path, sizeof path, "kxunload_su_", 20);
    if (fd < 0) {
        CantOpen("kxunload_su_", 3, run->db->error_callback, OSLangString);
        return false;
    }
    // The file holds one line such as "-su secret"; a null password is written as an empty one.
    std::string text = std::string("-su ") + (run->dba_password ? run->dba_password : "") + "\n";
    const bool ok = _posix_write(fd, text.data(), text.size()) == static_cast<int32_t>(text.size());
    wipe(text);
    _posix_close(fd);
    if (!ok) {
        _posix_unlink(path);
        CantOpen(path, 4, run->db->error_callback, OSLangString);
        return false;
    }
    run->start_args_file = strdup(path);
    *name = path;
    return run->start_args_file != nullptr;
}

// The caller's line with each "@" argument replaced by the words it stands for.
bool expand_at_arguments(an_unload_info* run, const std::string& line, std::string* out) {
    // Expansion comes before the switches are checked, so a refused switch inside an argument file
    // is found too. Only a word that starts with @ is replaced. Words are rejoined with one blank
    // after each, so "-c 8m" and "-n eng" on two lines of a file become "-c 8m -n eng ".
    if (line.find('@') == std::string::npos) {
        *out = line;
        return true;
    }
    std::vector<std::string> tokens = split_blanks(line);
    bool ok = true;
    for (const std::string& t : tokens) {
        if (t[0] != '@') {
            *out += t + " ";
            continue;
        }
        const char* args[] = {t.c_str(), nullptr};
        int argc = 0;
        char** argv = nullptr;
        if (!FilenameExpand(args, &argc, &argv, nullptr, 0)) {
            char error[256];
            // The error is turned into text at once, before another call can change errno.
            ut_strcpy(error, sizeof error, strerror(errno));
            MessageByID(run->db->error_callback, 14220, error);
            ok = false;
            break;
        }
        for (int i = 0; i < argc; ++i) *out += std::string(argv[i]) + " ";
        FilenameContract(argv);
    }
    wipe_all(tokens);
    if (!ok) wipe(*out);
    return ok;
}

// Gives the value for -gp, or 0 when no size is known and the switch is left out. A size outside
// 2048 to 32768 becomes 4096: 1024 and 65535 both give 4096, while 8192 passes unchanged.
int page_size_for(an_unload_info* run) {
    long size = run->db->page_size;
    if (size == 0 && run->old_conn) {
        char* prop = GetDBProperty(run->old_conn, PROPERTY_DB, "PageSize", nullptr, nullptr);
        if (prop) size = strtol(prop, nullptr, 10);
        DBFree(prop);
    }
    if (size <= 0) return 0;
    return size < 2048 || size > 32768 ? 4096 : static_cast<int>(size);
}

// Begins with a blank like the tails. Only the presence of kxunload_no_kxro counts, not its value.
std::string kxnotemp_switches(an_unload_info* run) {
    std::string s = " -kxnotemp " + std::to_string(static_cast<long>(run->db->kx_notemp_value));
    if (!getenv("kxunload_no_kxro")) s += " -kxro 1";
    return s;
}

// Keeps the line without its program name for later messages. This copy comes from strdup and goes
// with free, unlike the slots of a_string_parms, which use ut_strdup and ut_free.
void set_support_line(an_unload_info* run, const std::string& text) {
    free(run->support_line);
    run->support_line = strdup(text.c_str());
}

}  // namespace

// The pointer belongs to the slot and dies at the next SetParmValue on it, so copy the text first
// if the slot will change.
const char* ParmValue(const a_string_parms* parms, unsigned int slot) {
    return parms->values && slot < parms->count ? parms->values[slot] : nullptr;
}

// Stores a copy and overwrites the old text before freeing it, since a slot may hold a password.
// The old text goes first, so value must not point into the same slot. A null value empties the
// slot, and a slot beyond count is ignored without notice.
void SetParmValue(a_string_parms* parms, unsigned int slot, const char* value) {
    if (!parms->values || slot >= parms->count) return;
    char*& old = parms->values[slot];
    if (old) {
        explicit_bzero(old, strlen(old));
        ut_free(old);
    }
    old = value ? ut_strdup(value) : nullptr;
}

void CleanupStartLineFiles(an_unload_info* run) {
    if (!run->start_args_file) return;
    // The file holds a password: its bytes are overwritten before the name goes.
    int fd = _posix_open(run->start_args_file, O_WRONLY, 0);
    // The file is opened without O_TRUNC: truncating would set its length to 0 and leave no bytes
    // to overwrite in place.
    if (fd >= 0) {
        int64_t n = _posix_filelength(fd);
        std::vector<char> zeros(n > 0 ? static_cast<size_t>(n) : 0, 0);
        if (!zeros.empty()) _posix_write(fd, zeros.data(), zeros.size());
        _posix_close(fd);
    }
    // The name goes even when the file could not be opened, and the pointer is cleared so that a
    // second call does nothing.
    _posix_unlink(run->start_args_file);
    free(run->start_args_file);
    run->start_args_file = nullptr;
}

// Returns 1 with the new line stored in the slot, or 0 with the slot as it was. In "kxsrv16 -c 8m
// -n eng -x tcpip" the old program and "-n eng" fall out, and "-c 8m -x tcpip" stays ahead of the
// tail. A caller's line may go through only once: the result starts with a program name that
// kDroppedPrograms lacks, so a second pass would refuse it as a bare value.
int modify_start_line(an_unload_info* run, a_string_parms* parms, const char* program, const char* tail,
                      unsigned int new_engine) {
    const char* given = ParmValue(parms, ESQLRT_StartLine);
    std::string copy;
    if (!expand_at_arguments(run, given ? given : "", &copy)) return 0;
    std::string line = std::string(program) + " ";
    if (new_engine) {
        std::string file;
        if (!write_password_file(run, &file)) {
            wipe(copy);
            return 0;
        }
        line += "@" + file + " ";
        if (int size = page_size_for(run)) line += " -gp " + std::to_string(size) + " ";
    }
    std::vector<std::string> tokens = split_blanks(copy);
    wipe(copy);
    // True only right after a kept switch, which may take one value. In "-c 8m 9m" the second
    // value finds it false and ends the walk with a message.
    bool value_allowed = false;
    int result = 1;
    for (size_t i = 0; i < tokens.size() && result; ++i) {
        const std::string& t = tokens[i];
        if (in_list(t, kRefused)) {
            result = 0;
        } else if (in_list(t, kDroppedWithValue)) {
            ++i;
            value_allowed = false;
        } else if (in_list(t, kDroppedPrograms)) {
            value_allowed = false;
        } else if (t[0] == '-') {
            line += t + " ";
            value_allowed = true;
        } else if (value_allowed) {
            line += t + " ";
            value_allowed = false;
        } else {
            MessageByID(run->db->error_callback, 18297);
            result = 0;
        }
    }
    wipe_all(tokens);
    if (!result) {
        wipe(line);
        // The argument file belongs to the new engine's line. A failing support line must leave it
        // alone, as the new engine may still be started with it.
        if (new_engine) CleanupStartLineFiles(run);
        return 0;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!new_engine) {
        line += kxnotemp_switches(run) + tail;
        // The offset skips the program name and the one blank after it.
        set_support_line(run, line.substr(strlen(program) + 1));
    } else {
        line += tail;
    }
    SetParmValue(parms, ESQLRT_StartLine, line.c_str());
    wipe(line);
    return 1;
}

// Returns 1 when it made the line itself and 0 when the caller gave one; the result does not tell
// whether modify_start_line accepted it. With no line given, switches of "-ti 10" lead to "-ti 10
// -c 40p" ahead of the tail.
int create_startline(an_unload_info* run, a_string_parms* parms) {
    if (ParmValue(parms, ESQLRT_StartLine)) {
        modify_start_line(run, parms, "kxsrv17", kNewEngineTail, 1);
        return 0;
    }
    std::string line;
    if (run->db->new_engine_switches && !run->db->engine_name_given)
        line = std::string(" ") + run->db->new_engine_switches;
    line += " -c 40p ";
    SetParmValue(parms, ESQLRT_StartLine, line.c_str());
    modify_start_line(run, parms, "kxsrv17", kNewEngineTail, 1);
    return 1;
}

a_cursor_state* connect_unload_db(an_unload_info* run, const char* connect, int* sqlcode) {
    a_cursor_state* s = InitCursorState(run->db, nullptr, connect, sqlcode ? 0 : 1, sqlcode, 0);
    if (!s) return nullptr;
    // A state with a failure code is returned untouched: the calls below need a working
    // connection, and the caller still has to finish the state.
    if (sqlcode && *sqlcode != 0) return s;
    if (!(run->flags & UNLOAD_CHARSET_GIVEN)) ChangeCharset(s, "NONE", nullptr, 0);
    // This also stores s as run->old_conn, whatever charset it finds.
    SafeGetUnloadCharset(s, run);
    if (run->flags & UNLOAD_RELOADING) ExecImmediate(s, "call ty_server_option('ConnsDisabled','on')");
    return s;
}

a_cursor_state* connect_unload_db(an_unload_info* run, a_string_parms* parms, int* sqlcode) {
    char* connect = BuildConnectString(parms, false);
    if (!connect) {
        NoMemory(1, run->db->error_callback);
        if (sqlcode) *sqlcode = -1;
        return nullptr;
    }
    a_cursor_state* s = connect_unload_db(run, connect, sqlcode);
    FreeConnectString(connect);
    return s;
}

// Adds " -kxro 1" for this one attempt and then puts the line back. The copy is needed because
// SetParmValue frees the slot's text. old_conn is set even after a failure, so that
// start_old_engine can finish the failed state.
a_cursor_state* connect_unload_db_adjusted(an_unload_info* run, a_string_parms* parms, int* sqlcode) {
    const char* line = ParmValue(parms, ESQLRT_StartLine);
    char* kept = line ? ut_strdup(line) : nullptr;
    if (kept) {
        std::string adjusted = std::string(kept) + " -kxro 1";
        SetParmValue(parms, ESQLRT_StartLine, adjusted.c_str());
        wipe(adjusted);
    }
    a_cursor_state* s = connect_unload_db(run, parms, sqlcode);
    if (kept) {
        SetParmValue(parms, ESQLRT_StartLine, kept);
        explicit_bzero(kept, strlen(kept));
        ut_free(kept);
    }
    run->old_conn = s;
    return s;
}

// The new connection takes over the old one's charset, so the old one has to be open first.
// Without it, or with a charset given for the reload, no change is made.
a_cursor_state* connect_reload_db(an_unload_info* run, const char* connect) {
    if (!connect) return nullptr;
    a_cursor_state* s = InitCursorState(run->db, nullptr, connect, 0);
    if (!s) return nullptr;
    if (!(run->flags & UNLOAD_RELOAD_CHARSET_GIVEN) && run->old_conn) {
        char charset[64] = {};
        if (GetConnCharset(run->old_conn, charset, sizeof charset) && charset[0])
            ChangeCharset(s, charset, nullptr, 0);
    }
    return s;
}

// The label moves into run->unload_charset only if it was derived and none is held yet; otherwise
// it is freed here. The result tells whether one was derived, not whether it was stored.
bool SafeGetUnloadCharset(a_cursor_state* connection, an_unload_info* run) {
    run->old_conn = connection;
    unsigned int derived = 0;
    char* label = ExtractUnloadCharset(run, nullptr, derived);
    if (label && derived && !run->unload_charset) {
        run->unload_charset = label;
        return true;
    }
    ut_free(label);
    return derived != 0;
}

// Returns 1 with run->old_conn open on the support engine, or 0 with it null. The support flag
// stays set in both cases.
int start_old_engine(an_unload_info* run, a_string_parms* parms, unsigned int generated) {
    (void)generated;
    if (run->old_conn) {
        FiniErrorCursorState(run->old_conn, 0);
        run->old_conn = nullptr;
    }
    run->flags |= UNLOAD_SUPPORT_ENGINE;
    // The caller's link setting is not passed on, as the support line carries its own -x shmem;
    // the message says so.
    if (ParmValue(parms, kCommLinks)) {
        MessageByID(run->db->message_callback, 14768, "LINKS");
        SetParmValue(parms, kCommLinks, nullptr);
    }
    if (!run->start_line) {
        char program[4097];
        if (!LS_QualifySqlTessFile(1, "kxunlspt", program, sizeof program, nullptr))
            ut_strcpy(program, sizeof program, "kxunlspt");
        std::string line = std::string(program) + kxnotemp_switches(run) + kSupportEngineTail;
        if (run->db->support_engine_switches && !run->db->engine_name_given)
            line += std::string(" ") + run->db->support_engine_switches;
        set_support_line(run, line.substr(strlen(program) + 1));
        SetParmValue(parms, ESQLRT_StartLine, line.c_str());
        wipe(line);
    } else {
        SetParmValue(parms, ESQLRT_StartLine, run->start_line);
        modify_start_line(run, parms, "kxunlspt", kSupportEngineTail, 0);
    }
    // The run's server name wins over the slot's. If the run has none, it keeps a copy of the
    // slot's, so both agree from here on.
    if (run->server_name)
        SetParmValue(parms, ESQLRT_ServerName, run->server_name);
    else if (ParmValue(parms, ESQLRT_ServerName))
        run->server_name = strdup(ParmValue(parms, ESQLRT_ServerName));
    int sqlcode = 0;
    a_cursor_state* s = connect_unload_db(run, parms, &sqlcode);
    if (sqlcode == 0) {
        run->old_conn = s;
        return s != nullptr;
    }
    run->old_conn = nullptr;
    if (s) FiniErrorCursorState(s, 1);
    if (sqlcode == -82) {
        std::string line = run->support_line ? run->support_line : "";
        line = line.size() > 8 ? line.substr(0, line.size() - 8) : std::string();
        const char* file = ParmValue(parms, ESQLRT_DatabaseFile);
        report_database_start_failure(run, 18360, 18361, file ? file : "", line.c_str());
    }
    return 0;
}

// Reuses the connection's own connect string, with the server and database names read from the
// live connection put over it, so a string that named only a file still leads to the database in
// use. A name that cannot be read leaves the string's value in place.
void UnloadStopDatabase(a_cursor_state* connection) {
    char* server = GetDBProperty(connection, PROPERTY_SERVER, "Name", nullptr, nullptr);
    char* database = GetDBProperty(connection, PROPERTY_DB, "Name", nullptr, nullptr);
    a_string_parms parms{};
    if (ParseEsqlRtStringParms(GetDBConnectString(connection), &parms) == PARSE_OK) {
        SetParmValue(&parms, kUnconditional, "YES");
        if (server) SetParmValue(&parms, ESQLRT_ServerName, server);
        if (database) SetParmValue(&parms, ESQLRT_DatabaseName, database);
        if (char* connect = BuildConnectString(&parms, false)) {
            DBStopDatabase(connection, connect);
            FreeConnectString(connect);
        }
    }
    FreeStringParms(&parms);
    DBFree(server);
    DBFree(database);
}

void report_database_start_failure(an_unload_info* run, unsigned int msg1, unsigned int msg2,
                                   const char* file, const char* line) {
    // The message comes before the output file is made, so it is given even when there is no file
    // to write to.
    MessageByID(run->db->error_callback, msg1, file, file, line);
    FILE* out = CreateOutputFile(run);
    if (!out) return;
    char text[4096];
    OSLangString.FormatMiscLangStr(msg2, text, sizeof text, file, line);
    fprintf(out, "%s%s", text, "\n");
    fflush(out);
    CloseOutputFile(run);
    MessageByID(run->db->error_callback, 18112, OutputFileName(run));
}

// Returns 1 with run->old_conn open, and with run->new_conn open too when a database is being
// created and a support engine was needed. On 0 old_conn is null.
int ConnectForReload(an_unload_info* run, a_string_parms* parms) {
    an_unload_db* db = run->db;
    const bool creating = db->rebuild_in_place || db->reload_database_file;
    create_startline(run, parms);
    const char* made = ParmValue(parms, ESQLRT_StartLine);
    // Copied now because start_old_engine replaces this slot with the support engine's line, and
    // the new engine is started with this one afterwards.
    std::string new_line = made ? made : "";
    const char* file = ParmValue(parms, ESQLRT_DatabaseFile);
    const std::string dbf = file ? file : "";
    int sqlcode = 0;
    a_cursor_state* s = connect_unload_db_adjusted(run, parms, &sqlcode);
    if (sqlcode == 0) {
        wipe(new_line);
        return s != nullptr;
    }
    if (sqlcode == -1005) {
        // The running engine cannot serve the old database: a support engine serves it.
        if (!start_old_engine(run, parms, 1)) {
            wipe(new_line);
            return 0;
        }
        if (!creating) {
            wipe(new_line);
            return 1;
        }
        a_string_parms second{};
        // The set gets as many slots as the caller's, because SetParmValue drops a value whose
        // slot lies beyond count.
        bool ok = InitSizedStringParms(&second, parms->count) != 0;
        if (ok) {
            // The process id gives two rebuilds running side by side on one machine different
            // engine names.
            const std::string server = "kxunload_engine_" + std::to_string(getpid());
            SetParmValue(&second, ESQLRT_ServerName, server.c_str());
            SetParmValue(&second, ESQLRT_DatabaseName, "utility_db");
            SetParmValue(&second, ESQLRT_UserID, "DBA");
            SetParmValue(&second, ESQLRT_Password, run->dba_password);
            SetParmValue(&second, ESQLRT_AppInfo, "Unload Connection");
            SetParmValue(&second, ESQLRT_StartLine, new_line.c_str());
            char* connect = BuildConnectString(&second, false);
            run->new_conn = connect ? connect_reload_db(run, connect) : nullptr;
            FreeConnectString(connect);
            ok = run->new_conn != nullptr;
        }
        FreeStringParms(&second);
        wipe(new_line);
        // The caller gets both connections or neither.
        if (!ok) {
            FiniCursorState(run->old_conn);
            run->old_conn = nullptr;
        }
        return ok ? 1 : 0;
    }
    // Each branch below finishes the failed state through s, so old_conn must not keep pointing to
    // it.
    run->old_conn = nullptr;
    if (creating && sqlcode == -816) {
        FiniErrorCursorState(s, 0);
        MessageByID(db->error_callback, 18266, dbf.c_str());
    } else if (creating && sqlcode == -81) {
        FiniErrorCursorState(s, 0);
        // The line as shown: its private argument file stands for the password.
        MessageByID(db->error_callback, 18358, dbf.c_str(), new_line.c_str());
        if (FILE* out = CreateOutputFile(run)) {
            char text[4096];
            // In a line made by modify_start_line the first 8 characters are "kxsrv17 ", the
            // program name and its blank.
            OSLangString.FormatMiscLangStr(18359, text, sizeof text, dbf.c_str(),
                                           new_line.size() > 8 ? new_line.c_str() + 8 : "");
            fprintf(out, "%s%s", text, "\n");
            fflush(out);
            CloseOutputFile(run);
            MessageByID(db->error_callback, 18112, OutputFileName(run));
        }
    } else {
        FiniErrorCursorState(s, 1);
    }
    wipe(new_line);
    return 0;
}
