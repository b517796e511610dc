// The reload into the new database: creating it, recreating its dbspaces, running the script
// streams statement by statement with the data load between the pre-load and the index
// definitions, the unprocessed-statements file, and the verification against the old database.
#include "dbtools/unload/reload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/support/sql_text.h"
#include "dbtools/support/sqlhelpers.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/unload/names.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/splitter.h"
#include "dbtools/unload/text_utils.h"
#include "dbtools/unload/unload.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/codec/temp_name.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

constexpr unsigned kIntegrated = 11;
constexpr unsigned kMsgScriptBytes = 18217;           // (s,d,s) script, line, character set
constexpr unsigned kMsgScriptCharsetUnknown = 18218;  // (s,s) script, character set
constexpr unsigned kMsgScriptZeroByte = 29950;        // (s,d) script, line

// A null path counts as missing, and a symbolic link counts as present whatever it points to.
bool exists(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0;
}

// The full name of a file the creation of the new database makes: a log or mirror named without a
// full path lies in the database's folder (as the server places it), the database itself is named
// from the current folder. Full, so that a failed run removes the file it made wherever the run was
// started from, and never one of the current folder that merely shares its name. Empty when the
// current folder cannot be told.
std::string created_file(const char* name, const char* database) {
    std::string path = name;
    // This compares pointers: the caller passes the same pointer twice to mean the database
    // itself. With database "/d/new.db", the name "new.log" becomes "/d/new.log", while a database
    // "new.db" goes on to the current folder below.
    if (name != database && name[0] != '/') {
        const char* slash = std::strrchr(database, '/');
        if (slash) path = std::string(database, size_t(slash - database + 1)) + name;
    }
    if (path[0] == '/') return path;
    char here[4097];
    return getcwd(here, sizeof here) ? std::string(here) + "/" + path : std::string();
}

// "set <name> = '<value>'" on a connection.
void set_variable(a_cursor_state* conn, const char* name, const char* value) {
    std::string sql;
    // Room for the whole statement is taken first. The value can be a password or a key, and a
    // string that grew on the way would leave copies in freed memory that the wipe at the end does
    // not reach.
    sql.reserve(SqlLiteralRoom(value) + strlen(name) + 16);
    sql = "set ";
    sql += name;
    sql += " = ";
    SqlAppendQuotedLiteral(&sql, value);
    ExecImmediate(conn, sql.c_str());
    explicit_bzero(sql.data(), sql.size());
}

// The first column of the first row of query, or "" (found false) without one.
std::string query_text(a_cursor_state* conn, const char* query, bool* found = nullptr) {
    std::string out;
    OpenCursor(conn, CURSOR_TEMP, query, 0);
    // Kept apart from the text so that a caller can tell an empty value, which is found, from a
    // null one or no row, which is not.
    bool have = false;
    if (NextRow(conn, CURSOR_TEMP)) {
        if (const char* v = NullField(conn, CURSOR_TEMP, 0)) {
            out = v;
            have = true;
        }
    }
    CloseCursor(conn, CURSOR_TEMP);
    if (found) *found = have;
    return out;
}

// The leading dashes make the message an SQL comment, so it does not disturb the statements around
// it.
void message_line(FILE* f, unsigned int message) {
    char text[256];
    FormatLangString(text, sizeof text, message, 0);
    fprintf(f, "-- %s\n", text);
}

// Writes the failed statement with the server's error into the output file and reports it.
void report_failed_statement(an_unload_info* run, const char* statement, const char* error) {
    a_message_callback cb = run->db->error_callback;
    FILE* out = CreateOutputFile(run);
    if (out) {
        char text[4096];
        OSLangString.FormatMiscLangStr(14754, text, sizeof text);
        fprintf(out, "%s\n", text);
        OSLangString.FormatMiscLangStr(5451, text, sizeof text, error);
        fprintf(out, "%s\n\n", text);
        for (unsigned m : {18193u, 18194u, 18195u, 18196u, 18197u}) {
            OSLangString.FormatMiscLangStr(m, text, sizeof text);
            fprintf(out, "%s\n", text);
        }
        fprintf(out, "%s\n", statement);
        fflush(out);
        // Closing gives the file its final name, so that the path shown by message 18112 below
        // already exists.
        CloseOutputFile(run);
    }
    MessageByID(cb, 18198);
    // Without a file there is no path to point to, and CreateOutputFile has already reported the
    // reason.
    if (out) MessageByID(cb, 18112, OutputFileName(run));
}

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A CONNECT statement of the script: its connect string's user and password replace those of
// the reload connect string.
bool reconnect(an_unload_info* run, const char* statement) {
    const char* q = strchr(statement, '\'');
    if (!q || !run->db->reload_connect_string) return false;
    std::string given;
    // Reads the first quoted literal of the statement and undoes its doubled quotes: 'a''b' gives
    // a'b, and a single quote ends it.
    for (const char* p = q + 1; *p; ++p) {
        if (*p == '\'') {
            if (p[1] != '\'') break;
            ++p;
        }
        given += *p;
    }
    // Both start zeroed because the second parse is skipped when the first fails, yet both are
    // freed below.
    a_string_parms script{}, reload{};
    bool ok = ParseEsqlRtStringParms(given.c_str(), &script) == PARSE_OK &&
              ParseEsqlRtStringParms(run->db->reload_connect_string, &reload) == PARSE_OK;
    explicit_bzero(given.data(), given.size());
    if (ok) {
        // Only the user and password come from the script. Server, database and the other
        // parameters stay those of the reload connect string, so the script cannot lead the reload
        // to another database.
        SetParmValue(&reload, ESQLRT_UserID, ParmValue(&script, ESQLRT_UserID));
        SetParmValue(&reload, ESQLRT_Password, ParmValue(&script, ESQLRT_Password));
        SetParmValue(&reload, ESQLRT_Charset, "NONE");
        char* connect = BuildConnectString(&reload, false);
        ok = connect && ChangeConnection(run->new_conn, connect, 0);
        FreeConnectString(connect);
    }
    FreeStringParms(&script);
    FreeStringParms(&reload);
    return ok;
}

enum StreamResult { STREAM_OK, STREAM_FAILED };

// The new connection speaks a stream's set while the stream runs, and its own again after.
class SpeakingAs {
  public:
    // A null charset changes nothing and is no failure. A switch counts only when the former set's
    // name came back, because the destructor needs it to switch back.
    SpeakingAs(a_cursor_state* conn, const char* charset) : conn_(conn) {
        switched_ = charset && ChangeCharset(conn, charset, before_, sizeof before_) && before_[0];
        failed_ = charset && !switched_;
    }
    ~SpeakingAs() {
        if (switched_) ChangeCharset(conn_, before_, nullptr, 0);
    }
    // A copy would switch the connection back a second time, and perhaps too early.
    SpeakingAs(const SpeakingAs&) = delete;
    SpeakingAs& operator=(const SpeakingAs&) = delete;
    bool failed() const { return failed_; }

  private:
    a_cursor_state* conn_;
    char before_[64] = {};
    bool switched_ = false, failed_ = false;
};

// Runs one stream's statements on the new connection by the reload's rules; `charset` names the
// set of the stream's file when it is not the one the connection speaks.
StreamResult run_stream(an_unload_info* run, const char* file, unsigned char* buffer, unsigned long capacity,
                        a_dynb* statement, const char* charset) {
    an_unload_db* db = run->db;
    // Lives until the function returns, so each return below also gives the connection its own set
    // back.
    SpeakingAs speaking(run->new_conn, charset);
    if (speaking.failed()) {
        DisplayIfSQLError(run->new_conn, 1);
        return STREAM_FAILED;
    }
    FileScan scan(run, file, buffer, capacity);
    if (scan.failed()) {
        if (!db->continue_after_errors) return STREAM_FAILED;
        WriteError(run, 29522, 0);
        return STREAM_FAILED;
    }
    bool failed = false;
    while (scan.GetCommand(statement)) {
        const char* sql = statement->data;
        // Once the error file is started and the reload does not go on after errors, nothing more
        // is executed: the remaining statements of this and later streams are only copied to the
        // unprocessed file. The bit lives in run->flags, which is how later streams know.
        if ((run->flags & UNLOAD_ERROR_FILE_STARTED) && !db->continue_after_errors) {
            if (run->unprocessed) fprintf(run->unprocessed, "%sgo\n\n", sql);
            continue;
        }
        if (starts_with(sql, "CONNECT")) {
            if (reconnect(run, sql)) continue;
            if (!db->continue_after_errors) return STREAM_FAILED;
            // Going on after errors, the failed CONNECT is listed inside a block comment, so that
            // it is not executed with the rest of that file, and the stream continues on the
            // present connection.
            InitErrorOutputFile(run);
            if (run->unprocessed) {
                char text[kMessageTextBytes];
                const std::string error = GetFormattedSQLError(run->new_conn);
                message_line(run->unprocessed, 29526);
                fprintf(run->unprocessed, "/*\n%sgo\n\n*/\n", sql);
                FormatLangString(text, sizeof text, 5451, 1, error.c_str());
                fprintf(run->unprocessed, "-- %s\n\n", text);
            }
            failed = true;
            continue;
        }
        if (ExecImmediateNoSuicide(run->new_conn, sql, 0)) continue;
        std::string error;
        // Copied at once, as both the output file and the unprocessed file need the text, and the
        // steps between run further code on the run's connections.
        if (GetCursorSQLCA(run->new_conn)->sqlcode < 0) error = GetFormattedSQLError(run->new_conn);
        if (!DisplayIfSQLError(run->new_conn, 0)) continue;  // nothing pending: not a failure
        report_failed_statement(run, sql, error.c_str());
        // Called after the failure is known, since it sets the bit that stops the execution of
        // further statements when the reload does not go on.
        InitErrorOutputFile(run);
        if (run->unprocessed) {
            char text[kMessageTextBytes];
            FormatLangString(text, sizeof text, 5451, 1, error.c_str());
            fprintf(run->unprocessed, "-- %s\n\n%sgo\n\n", text, sql);
        }
        // The error is dealt with. Left in place, a later WriteError would see the negative code
        // and add this error to an unrelated message.
        GetCursorSQLCA(run->new_conn)->sqlcode = 0;
        // Going on, the rest of the stream is skipped; stopping, it is listed (the rule above) so
        // that the file holds every statement the new database still lacks.
        if (db->continue_after_errors) return STREAM_FAILED;
        failed = true;
    }
    // Reading can also break off in the middle of the file. The loop then ends as at the end of
    // the stream, so this test is what keeps a cut-off script from passing as complete.
    if (scan.failed()) {
        if (db->continue_after_errors) WriteError(run, 29522, 0);
        return STREAM_FAILED;
    }
    return failed ? STREAM_FAILED : STREAM_OK;
}

// A buffer of up to 32768 bytes, halved while memory is short; null after 16 tries.
unsigned char* take_buffer(unsigned long* size) {
    unsigned long n = 32768;
    // 32768 is 2 to the 15th, so the sixteenth try asks for a single byte. The caller must use the
    // size handed back, not the one first asked for, and release the buffer with free.
    for (int i = 0; i < 16 && n > 0; ++i, n /= 2) {
        if (auto* b = static_cast<unsigned char*>(malloc(n))) {
            *size = n;
            return b;
        }
    }
    return nullptr;
}

// "-- Character set: NAME" (the words in any case): the name, or "".
std::string stated_charset(const char* line, size_t length) {
    // For "-- Character set: UTF-8" with a line end, the end is trimmed, the dashes and blanks are
    // passed, the 14 characters of the words are compared without case, and "UTF-8" is left. Text
    // after a blank behind the name is ignored.
    static const char kWords[] = "character set:";
    const char* end = line + length;
    while (end > line && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t')) --end;
    const char* p = line;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (end - p < 2 || p[0] != '-' || p[1] != '-') return std::string();
    p += 2;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (static_cast<size_t>(end - p) < sizeof kWords - 1 ||
        ascii::ncompare_nocase(p, kWords, sizeof kWords - 1) != 0)
        return std::string();
    p += sizeof kWords - 1;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* name = p;
    while (p < end && *p != ' ' && *p != '\t') ++p;
    // A name of 64 characters or more counts as none stated.
    return p - name > 0 && p - name < 64 ? std::string(name, p) : std::string();
}

// Whether a line holds nothing but blanks or a "--" comment.
bool comment_line(const char* line, size_t length) {
    // Empty lines count too, so blank lines between the opening comments do not end them. "  -- x"
    // is a comment line, "- 1" is not.
    size_t i = 0;
    while (i < length && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    return i == length || line[i] == '\n' || (i + 1 < length && line[i] == '-' && line[i + 1] == '-');
}

// The label of the system's set (KXCHARSET, else the locale's).
std::string system_charset() {
    const CharsetInfo* os = UTLocale::FindOSCharset(1);
    return os && os->_primary && os->_primary->label ? os->_primary->label : "";
}

}  // namespace

// Reads the script in one pass with two phases. Opening comment lines are held back until the
// character set is known, then sent through put under their own numbers; later lines go through
// put directly. The set is settled by a comment that states it, by the first line that is no
// opening comment, or by the end of the script. The caller's take sees each line in order and can
// end the reading by returning false, which gives stopped instead of refused.
ScriptRead ReadScriptUTF8(
    an_unload_info* run, const char* script,
    const std::function<bool(const char* line, size_t length)>& ends_opening,
    const std::function<bool(const char* line, size_t length, const std::string& utf8, int number)>& take) {
    a_message_callback err = run->db->error_callback;
    unsigned long size = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> buffer(take_buffer(&size), free);
    if (!buffer) {
        NoMemory(32768, err);
        return ScriptRead::refused;
    }
    FileScan scan(run, script, buffer.get(), size);
    if (scan.failed()) {
        MessageByID(err, 14511, script ? script : "");
        return ScriptRead::refused;
    }
    ScriptRead result = ScriptRead::ok;
    int number = 0;
    std::string charset;               // known once the opening comments are read
    std::vector<std::string> opening;  // those comments (lines 1 on) until then
    std::string text8;
    // A byte that is no text of the script's set would reach the database as another character,
    // and a zero byte would end a statement's text early: the script is refused before anything
    // runs.
    auto put = [&](const char* data, size_t length, int at) {
        // Tested before the conversion, so that the line number and the cause are reported
        // exactly.
        if (memchr(data, 0, length)) {
            MessageByID(err, kMsgScriptZeroByte, script, at);
            result = ScriptRead::refused;
            return false;
        }
        if (!TextToUTF8(charset.c_str(), data, length, &text8)) {
            MessageByID(err, kMsgScriptBytes, script, at, charset.c_str());
            result = ScriptRead::refused;
            return false;
        }
        // text8 is used again for the next line, so take must copy whatever it wants to keep.
        if (take(data, length, text8, at)) return true;
        result = ScriptRead::stopped;
        return false;
    };
    auto settle = [&](const std::string& said) {
        charset = said.empty() ? system_charset() : said;
        // An unknown set is refused here, before the held lines are converted, and gives one
        // message naming the set instead of a complaint about a line.
        if (!UTLocale::GetCharsetInfoFromLabel(charset.c_str(), CSLABEL_ANY)) {
            MessageByID(err, kMsgScriptCharsetUnknown, script, charset.c_str());
            result = ScriptRead::refused;
            return false;
        }
        for (size_t i = 0; i < opening.size(); ++i)
            if (!put(opening[i].data(), opening[i].size(), static_cast<int>(i) + 1)) return false;
        for (std::string& line : opening) explicit_bzero(line.data(), line.size());
        opening.clear();
        return true;
    };
    a_dynb line{};
    bool going = true;
    while (going && scan.GetLine(&line)) {
        const char* text = line.data;
        ++number;
        if (charset.empty()) {
            const bool comment = !ends_opening(text, line.length) && comment_line(text, line.length);
            const std::string said = comment ? stated_charset(text, line.length) : std::string();
            if (comment) opening.emplace_back(text, line.length);
            if (comment && said.empty()) continue;
            going = settle(said);
            // A comment was already sent on by settle from the held lines; falling through would
            // deliver it twice.
            if (comment || !going) continue;
        }
        going = put(text, line.length, number);
    }
    // A script with nothing but unstated comments never settles in the loop, and its held lines
    // would be lost without this call.
    if (going && charset.empty()) settle(std::string());
    explicit_bzero(text8.data(), text8.size());
    // Wiped to its full capacity, because a longer earlier line can lie beyond the current length.
    if (line.data) explicit_bzero(line.data, line.capacity);
    dynb_fini(&line);
    // A failed read turns only an ok into refused; a stop by the caller or a refusal already
    // reported stands.
    if (scan.failed() && result == ScriptRead::ok) result = ScriptRead::refused;
    return result;
}

namespace {

// The whole line must match, its line end included. A marker with trailing blanks or a carriage
// return is an ordinary comment.
bool marker_line(const char* text) {
    return strcmp(text, "-- @post_load_line\n") == 0 || strcmp(text, "-- @post_index_line\n") == 0;
}

// Splits an existing reload script at its two marker lines into three private files, its text read
// in the set its opening comments state (else the system's) and written in UTF-8, the set the parts
// then run in.
bool split_existing_script(an_unload_info* run, std::vector<std::string>* parts) {
    const char* script = run->db->reload_script_file;
    a_message_callback err = run->db->error_callback;
    FILE* out[3] = {nullptr, nullptr, nullptr};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        char path[4097];
        int fd = OpenTempFile(path, sizeof path, "_T_reload_", 20);
        if (fd < 0 || !(out[i] = _posix_fdopen(fd, "wb"))) {
            if (fd >= 0) _posix_close(fd);
            CantOpen("_T_reload_", 3, err, OSLangString);
            ok = false;
        } else {
            // The path goes to the caller's list at once, so that StaticDoReload's guard removes
            // the file even when a later step fails.
            parts->push_back(path);
        }
    }
    if (ok) {
        // Counts the markers passed: 0 before the load marker, 1 after it, 2 after the index
        // marker. It is also the index of the part being written.
        int section = 0;
        const ScriptRead read = ReadScriptUTF8(
            run, script, [](const char* text, size_t) { return marker_line(text); },
            [&](const char* text, size_t, const std::string& utf8, int) {
                if (marker_line(text)) {
                    // Index 9 is the first letter after "-- @post_", the place where the two
                    // markers differ.
                    const int which = text[9] == 'l' ? 1 : 2;  // "-- @post_l..." or "-- @post_i..."
                    // Markers must come once each and in order: an index marker while section is 0
                    // gives 2 instead of 1 and stops the reading.
                    if (which != section + 1) return false;
                    section = which;
                    return true;
                }
                return fwrite(utf8.data(), 1, utf8.size(), out[section]) == utf8.size();
            });
        // Both markers must have been seen. A refused read has already reported its own message,
        // so 18215 is for a wrong order, a missing marker or a failed write.
        ok = read == ScriptRead::ok && section == 2;
        if (read != ScriptRead::refused && !ok) MessageByID(err, 18215, script);
    }
    // Buffered text may reach the disk only at the close, so a failed close spoils the parts as
    // much as a failed write.
    for (FILE* f : out)
        if (f && _posix_fclose(f) != 0) ok = false;
    return ok;
}

// Frees only a string the run built itself, as the flag tells; one given by the caller is left
// alone. It holds a password and is wiped first. The reference lets the field in db be cleared
// too.
void free_reload_connect(an_unload_info* run) {
    if (!run->reload_connect_built) return;
    char*& text = run->db->reload_connect_string;
    if (text) {
        explicit_bzero(text, strlen(text));
        free(text);
    }
    text = nullptr;
    run->reload_connect_built = false;
}

// Step 3: the new database, made through the old database's server.
bool create_new_database(an_unload_info* run) {
    an_unload_db* db = run->db;
    a_cursor_state* old = run->old_conn;
    dbunload_names* names = run->names;
    const char* file = names->File(NAME_DB_CHARSET, 1);
    const char* log = names->LogName(NAME_DB_CHARSET, 1);
    const char* mirror = names->LogMirrorName(NAME_DB_CHARSET, 1);
    // The settings are handed over as variables of the old connection, because the call of
    // f_unload_create_database further down passes only the password. They all have to be set
    // before that call.
    set_variable(old, "@db_name", file ? file : "");
    set_variable(old, "@log_name", log ? log : "");
    set_variable(old, "@mlog_name", mirror ? mirror : "");
    if (!(db->source_info.flags & SYSINFO_VALID)) GetDBInfo(old, &db->source_info);
    // The requested size comes first, then the old database's; a result outside 2048 to 32768
    // becomes 4096. With no request and an old size of 1024, the new pages are 4096 bytes.
    unsigned size = db->page_size ? db->page_size : db->source_info.page_size;
    if (size < 2048 || size > 32768) size = 4096;
    run->new_page_size = static_cast<uint16_t>(size);
    set_variable(old, "@page_size", std::to_string(size).c_str());

    char* definition = nullptr;
    char* label = nullptr;
    // A collation the new server knows by its label alone is named by the script itself.
    if (ExtractUnloadCollation(run, &definition, &label) && definition && label &&
        !IsCatalogueCollation(label, definition)) {
        set_variable(old, "@char_coll_name", label);
        set_variable(old, "@char_coll_defn", definition);
    }
    ut_free(definition);
    ut_free(label);

    set_variable(old, "@encrypted_tables", db->encrypt_tables ? "1" : "0");
    // Without a named algorithm, a key alone selects "aes"; with neither, the variable is not set
    // here.
    if (db->encryption_algorithm)
        set_variable(old, "@encryption_alg", db->encryption_algorithm);
    else if (db->encryption_key)
        set_variable(old, "@encryption_alg", "aes");
    // The new database gets the key itself; masking is for what the tool shows.
    set_variable(old, "@encryption_key", db->encryption_key ? db->encryption_key : "");
    if (db->version > 17003 && db->key_iterations)
        set_variable(old, "@key_iterations",
                     std::to_string(static_cast<uint32_t>(db->key_iterations & 0xffffffffu)).c_str());

    a_dynb password{};
    // Wiped and freed however the function is left, the run's exit (an exception) included.
    struct Wipe {
        a_dynb* text;
        ~Wipe() {
            if (text->data) explicit_bzero(text->data, text->length);
            dynb_fini(text);
        }
    } wipe{&password};
    if (!GenRandomPassword(&password, 21)) return false;
    // Through a variable whose name marks it secret, so that no echo shows the password.
    ExecImmediateNoSuicide(old, "CREATE VARIABLE @reload_dba_password LONG VARCHAR", 0);
    set_variable(old, "@reload_dba_password", password.data);
    bool found = false;
    // The function does not create the database. It returns the text of the statement that does,
    // which is executed further down once the files are recorded.
    std::string create =
        query_text(old, "SELECT f_unload_create_database(' ', 0, 0, 0, @reload_dba_password )", &found);
    // Dropped before the result is tested, so that the variable holding the password goes in both
    // cases.
    ExecImmediateNoSuicide(old, "DROP VARIABLE @reload_dba_password", 0);
    if (!found) return false;
    if (!query_text(old,
                    "SELECT 1 FROM SYS.SYSOPTIONS WHERE \"user_name\" = 'PUBLIC' AND "
                    "lower(\"option\") = 'escape_character'")
             .size() &&
        !(run->flags & UNLOAD_SUPPORT_ENGINE)) {
        // An old database that is only read keeps its options: the setting lasts for this
        // connection, where the database knows the option at all.
        if (run->flags & UNLOAD_OLD_READ_ONLY)
            ExecImmediateNoSuicide(old, "SET TEMPORARY OPTION escape_character='ON'", 0);
        else
            ExecImmediate(old, "SET OPTION PUBLIC.escape_character='ON'");
    }
    if (db->verbosity) {
        std::string now = query_text(old, "SELECT dateformat( now(), 'yyyy-mm-dd hh:nn:ss' )");
        MessageByID(db->message_callback, 18486, now.c_str());
    }
    // The names are taken again, this time in the operating system's set, because here they are
    // looked up on disk, while the ones above went to the server.
    const char* new_file = names->File(NAME_OS_CHARSET, 1);
    for (const char* f :
         {new_file, names->LogName(NAME_OS_CHARSET, 1), names->LogMirrorName(NAME_OS_CHARSET, 1)}) {
        if (!f || !f[0] || !new_file) continue;
        const std::string full = created_file(f, new_file);
        // Files are recorded before the database is created, so that a creation that fails halfway
        // can still be cleaned up. One that already exists is not recorded, as this run did not
        // make it and must not remove it.
        if (full.empty() || (!exists(full.c_str()) && !add_created_file(run, full.c_str()))) return false;
    }
    if (!run->raw_device) {
        char* main = GetFullyQualifiedFileName(run, GetMs_filename(run));
        bool ok = !main || exists(main) || add_created_file(run, main);
        ut_free(main);
        if (!ok) return false;
    }
    // The creation runs on the support engine's connection when there is one, otherwise on the old
    // database's own server. The server name is asked for below under the same condition, so that
    // the connect string leads to the server that made the database.
    a_cursor_state* target = (run->flags & UNLOAD_SUPPORT_ENGINE) && run->new_conn ? run->new_conn : old;
    SetCursorQuiet(target);
    if (target == old) ExecImmediate(old, "SET TEMPORARY OPTION non_keywords=''");
    ExecImmediate(target, create.c_str());
    ResetCursorQuiet(target);
    // The statement was built from the new DBA password.
    explicit_bzero(create.data(), create.size());

    // The connect string of the new database.
    a_string_parms parms{};
    if (ParseEsqlRtStringParms(GetDBConnectString(old), &parms) != PARSE_OK) {
        FreeStringParms(&parms);
        explicit_bzero(password.data, password.length);
        dynb_fini(&password);
        return false;
    }
    // These belong to the old connection and would be wrong for the new database. The user and
    // password are replaced below, and the key is set again only when the new database has one.
    for (unsigned slot : {unsigned{ESQLRT_DatabaseSwitches}, unsigned{ESQLRT_StartLine}, kIntegrated,
                          unsigned{ESQLRT_EncodedPassword}, unsigned{ESQLRT_DatabaseKey}})
        SetParmValue(&parms, slot, nullptr);
    SetParmValue(&parms, ESQLRT_UserID, "DBA");
    SetParmValue(&parms, ESQLRT_Password, password.data);
    explicit_bzero(password.data, password.length);
    dynb_fini(&password);
    SetParmValue(&parms, ESQLRT_AppInfo, "Unload Connection");
    char dbname[41];
    // Process number and time in hexadecimal, as in "replace_1234_65a0b1c2", keep the name apart
    // from those of other runs. The longest form, with a 10-digit process number and 16
    // hexadecimal digits, has 35 characters and fits.
    snprintf(dbname, sizeof dbname, "replace_%d_%lx", static_cast<int>(getpid()),
             static_cast<unsigned long>(time(nullptr)));
    SetParmValue(&parms, ESQLRT_DatabaseName, dbname);
    SetParmValue(&parms, ESQLRT_DatabaseFile, file);
    char* server = GetDBProperty((run->flags & UNLOAD_SUPPORT_ENGINE) && run->new_conn ? run->new_conn : old,
                                 PROPERTY_SERVER, (run->flags & UNLOAD_NEW_CATALOGUE) ? "ServerName" : "Name",
                                 nullptr, nullptr);
    if (server) SetParmValue(&parms, ESQLRT_ServerName, server);
    DBFree(server);
    if (db->encryption_key) SetParmValue(&parms, ESQLRT_DatabaseKey, db->encryption_key);
    char* connect = BuildConnectString(&parms, false);
    FreeStringParms(&parms);
    if (!connect) return false;
    free_reload_connect(run);
    db->reload_connect_string = strdup(connect);
    FreeConnectString(connect);
    // Set only when the copy was made; it gives free_reload_connect the right to free the string.
    run->reload_connect_built = db->reload_connect_string != nullptr;
    return run->reload_connect_built;
}

// Step 6: the old database's dbspaces in the new one.
void recreate_dbspaces(an_unload_info* run) {
    an_unload_db* db = run->db;
    if (db->unload_kind == UNLOAD_KIND_DATA || db->single_dbspace || !TableExists(run, "SYS", "SYSFILE"))
        return;
    // Growing needs the old page counts and the new page size, which create_new_database sets;
    // with a size of 0 the counts could not be converted.
    const bool grow = (run->flags & UNLOAD_PAGE_COUNTS) && !db->extracting &&
                      db->unload_kind < UNLOAD_KIND_SCHEMA && run->new_page_size;
    if (grow) PreGrowDBSpaces(run, 0, "SYSTEM");
    struct Space {
        std::string file, name, id;
    };
    // The list is read in full and its cursor closed before the statements below run, since
    // PreGrowDBSpaces queries the same old connection.
    std::vector<Space> spaces;
    OpenCursor(
        run->old_conn, CURSOR_DBSPACES,
        "SELECT file_name, dbspace_name, file_id FROM SYS.SYSFILE WHERE file_id > 0 AND dbspace_name <> "
        "'temporary' AND store_type <> 'KX' ORDER BY file_id",
        0);
    while (NextRow(run->old_conn, CURSOR_DBSPACES)) {
        const char* f = NullField(run->old_conn, CURSOR_DBSPACES, 0);
        const char* n = NullField(run->old_conn, CURSOR_DBSPACES, 1);
        const char* i = NullField(run->old_conn, CURSOR_DBSPACES, 2);
        if (f && n && i) spaces.push_back({f, n, i});
    }
    CloseCursor(run->old_conn, CURSOR_DBSPACES);
    // Any number of dbspaces: the list grows as the catalogue gives them.
    for (const Space& s : spaces) {
        // The "R" at the end keeps the new file apart from the old dbspace's file, which still
        // exists: "x.db" becomes "x.dbR".
        std::string sql = "CREATE DBSPACE " + SqlQuotedName(s.name.c_str()) + " AS " +
                          SqlQuotedLiteral((s.file + "R").c_str()) + "  CATALOG STORE ";
        ExecImmediate(run->new_conn, sql.c_str());
        char* qualified = GetFullyQualifiedFileName(run, (s.file + "R").c_str());
        if (qualified) add_created_file(run, qualified);
        ut_free(qualified);
        // Only after the CREATE above, because growing alters a dbspace that must already exist.
        if (grow) PreGrowDBSpaces(run, atoi(s.id.c_str()), s.name.c_str());
    }
}

// Verification of the new database against the old.
bool verify(an_unload_info* run) {
    an_unload_db* db = run->db;
    a_message_callback cb = db->error_callback;
    // The order is fixed. The script is run in the new database, then its initialisation; the old
    // database writes its side to files in the data directory, the new one loads them, and only
    // then does the comparison run. Each step that fails has its own message.
    if (!ExecImmediateNoSuicide(run->new_conn, "call ty_exec_script( 'kx_verify_reload.sql' )", 1)) {
        MessageByID(cb, 18189);
        return false;
    }
    if (!ExecImmediateNoSuicide(run->new_conn, "call kx_verify_reload_initialize()", 1)) {
        MessageByID(cb, 18190);
        return false;
    }
    if (run->multiplex) set_variable(run->new_conn, "@kxunload_reloading_mpx", "1");
    std::string dir = SqlQuotedLiteral(run->data_directory ? run->data_directory : "");
    std::string sql = "call kx_unload_dump_verify_tables( " + dir + " )";
    if (!ExecImmediateNoSuicide(run->old_conn, sql.c_str(), 1)) {
        CleanupVerifyFiles(run);
        MessageByID(cb, 18188);
        return false;
    }
    sql = "call kx_verify_reload_load_verify_tables( " + dir + " ) ";
    const bool loaded = ExecImmediateNoSuicide(run->new_conn, sql.c_str(), 1);
    // Removed before the result is looked at, so that the exchange files go whether or not the
    // load succeeded.
    CleanupVerifyFiles(run);
    if (!loaded) {
        MessageByID(cb, 18191);
        return false;
    }
    OpenCursor(run->old_conn, CURSOR_TEMP, "SELECT @kx_striping_flag, @kx_stripe_size_kb", 0);
    std::string flag, stripe;
    bool have = false;
    if (NextRow(run->old_conn, CURSOR_TEMP)) {
        const char* f = NullField(run->old_conn, CURSOR_TEMP, 0);
        const char* s = NullField(run->old_conn, CURSOR_TEMP, 1);
        // Both values are copied while the cursor is still open. "ON" becomes "T" and anything
        // else "F", the form handed to the new database.
        if (f && s) {
            flag = strcmp(f, "ON") == 0 ? "T" : "F";
            stripe = s;
            have = true;
        }
    }
    CloseCursor(run->old_conn, CURSOR_TEMP);
    if (!have) {
        MessageByID(cb, 18192);
        return false;
    }
    set_variable(run->new_conn, "@kx_old_striping_flag", flag.c_str());
    set_variable(run->new_conn, "@kx_old_stripe_size_kb", stripe.c_str());
    std::string main_size = query_text(run->old_conn, "SELECT @kx_system_main_size");
    if (main_size.empty()) {
        MessageByID(cb, 18338);
        return false;
    }
    db->kx_main_size = atoi(main_size.c_str());
    set_variable(run->new_conn, "@kx_new_msg_file", run->new_msg_file ? run->new_msg_file : "");
    set_variable(run->new_conn, "@kx_old_msg_file", run->old_msg_file ? run->old_msg_file : "");
    char* main = GetFullyQualifiedFileName(run, GetMs_filename(run));
    set_variable(run->new_conn, "@kx_system_main_path", main ? main : "");
    ut_free(main);
    set_variable(run->new_conn, "@kx_system_main_size", std::to_string(db->kx_main_size).c_str());
    set_variable(run->new_conn, "@kx_system_reserve", std::to_string(db->kx_reserve).c_str());
    if (run->raw_device) set_variable(run->new_conn, "@kx_system_main_raw", "1");
    ExecImmediate(run->new_conn, "call kx_verify_reload_do_verification()");
    // The procedure leaves its findings in a table, and their kind decides the outcome: 0 and 1
    // pass, while 2 and 3 contain the bit for a stopping line and fail.
    int r = OutputMsgs(run, run->new_conn, "select * from kx_verify_reload_output_msgs order by line");
    if (r >= 1) MessageByID(cb, 18112, OutputFileName(run));
    return r < 2;
}

}  // namespace

namespace {

void vformat(char* out, unsigned long size, unsigned int message, int count, va_list args) {
    const char* t[3] = {"", "", ""};
    // Reads at most three arguments, each of which must be a const char*; a null becomes "". count
    // must not be larger than the number of arguments passed.
    for (int i = 0; i < count && i < 3; ++i) {
        const char* v = va_arg(args, const char*);
        t[i] = v ? v : "";
    }
    OSLangString.FormatMiscLangStr(message, out, size, t[0], t[1], t[2]);
}

}  // namespace

void FormatLangString(char* out, unsigned long size, unsigned int message, int count, ...) {
    if (!out || size == 0) return;
    // Emptied first, so that the caller holds a terminated string from the start.
    out[0] = '\0';
    va_list args;
    va_start(args, count);
    vformat(out, size, message, count, args);
    va_end(args);
}

void InitErrorOutputFile(an_unload_info* run) {
    if (run->flags & UNLOAD_ERROR_FILE_STARTED) return;
    // Set before the file is tested: run_stream and StaticDoReload read the bit as "a statement
    // has failed", and that must hold even when there is no unprocessed file. It also makes the
    // heading appear once.
    run->flags |= UNLOAD_ERROR_FILE_STARTED;
    FILE* f = run->unprocessed;
    if (!f) return;
    fputs("-- \n", f);
    // Each test guards the next: no query without a connection, none on SYSPROCEDURE unless it
    // exists, and no call of the function unless the database has it. Otherwise the heading simply
    // lacks that line.
    if (run->old_conn && TableExists(run, "SYS", "SYSPROCEDURE") &&
        TableCheck(run, "SELECT 1 FROM SYS.SYSPROCEDURE WHERE proc_name = 'f_unload_database_info'")) {
        bool found = false;
        std::string info = query_text(run->old_conn, "SELECT f_unload_database_info( 1 )", &found);
        if (found) fprintf(f, "%s\n", info.c_str());
    }
    fputs("-- \n", f);
    if (run->db->continue_after_errors) {
        message_line(f, 29521);
    } else {
        for (unsigned m : {14755u, 14756u, 14757u, 14758u}) message_line(f, m);
    }
    fputs("\n", f);
}

void WriteError(an_unload_info* run, unsigned int message, int count, ...) {
    InitErrorOutputFile(run);
    FILE* f = run->unprocessed;
    if (!f) return;
    char text[kMessageTextBytes] = {};
    va_list args;
    va_start(args, count);
    vformat(text, sizeof text, message, count, args);
    va_end(args);
    fprintf(f, "-- %s\n", text);
    // The server's error is added only while the new connection still holds one, which is why
    // run_stream resets sqlcode after a failure it has reported.
    if (run->new_conn && GetCursorSQLCA(run->new_conn)->sqlcode < 0) {
        FormatLangString(text, sizeof text, 5451, 1, GetFormattedSQLError(run->new_conn).c_str());
        fprintf(f, "-- %s\n", text);
    }
    fputs("\n", f);
    // Flushed so that the note is on disk even if the run ends abruptly afterwards.
    fflush(f);
}

// Estimates how many pages the dbspace will need and adds the ones it lacks before data arrives.
// Gives 1 when pages were added, 0 when the size is enough or no estimate can be made.
int PreGrowDBSpaces(an_unload_info* run, int file_id, const char* dbspace) {
    const std::string id = std::to_string(file_id);
    auto ext = [&](a_cursor_state* conn, const char* name) -> long long {
        char* v = GetDBProperty(conn, PROPERTY_DB_EXTENDED, name, nullptr, id.c_str());
        // A property the server does not give becomes -1, which the tests below tell from a real
        // 0.
        long long n = v ? atoll(v) : -1;
        DBFree(v);
        return n;
    };
    const long long F = ext(run->old_conn, "FreePages"), S = ext(run->old_conn, "FileSize");
    const long long N = ext(run->new_conn, "FileSize");
    const bool usable = F >= 0 && S > 0;
    long long P = 0;
    bool have_t = false;
    long long T = 0;
    if (TableExists(run, "SYS", "SYSFILE") && TableExists(run, "SYS", "SYSTABLE")) {
        std::string q =
            "select sum(table_page_count) + sum(ext_page_count) from SYS.SYSTABLE join SYS.SYSFILE f "
            "where f.file_id = " +
            id;
        bool found = false;
        // A sum over no rows is null, so found stays false and the estimate rests on the file
        // sizes alone.
        std::string v = query_text(run->old_conn, q.c_str(), &found);
        if (found) {
            have_t = true;
            T = atoll(v.c_str());
        }
    }
    // Averages the pages in use by file size with those counted by table. For S = 1000, F = 200
    // and T = 600 that is (800 + 600) / 2 = 700; with T = 0 it is 800, and without usable sizes it
    // is T.
    if (have_t) {
        if (usable && S > F)
            P = T > 0 ? ((S - F) + T) / 2 : S - F;
        else
            P = T;
    } else if (usable && S > F) {
        P = S - F;
    }
    if (P <= 0) return 0;
    const long long oldp = run->db->source_info.page_size, newp = run->new_page_size;
    // Converts old pages into new ones: 700 pages of 4096 bytes are 350 of 8192, and 700 of 8192
    // are 1400 of 4096.
    if (oldp > 0 && newp > 0) {
        if (newp < oldp) P = P * (oldp / newp);
        if (newp > oldp) P = P / (newp / oldp);
    }
    if (P <= N) return 0;
    std::string sql =
        "ALTER DBSPACE " + SqlQuotedName(dbspace) + " ADD " + std::to_string(P - (N > 0 ? N : 0)) + " PAGES";
    ExecImmediate(run->new_conn, sql.c_str());
    return 1;
}

// Walks the five slots in order. Slot 1 is no script but the place of the data load, so whatever
// is in streams[1] is not read. Gives 1 only when no slot failed.
int RunReloadStreams(an_unload_info* run, const char* const streams[5], const char* charset) {
    an_unload_db* db = run->db;
    unsigned long size = 0;
    // A failed statement of the data load leaves by the run's exit (an exception): the buffers go
    // with the frame.
    std::unique_ptr<unsigned char, void (*)(void*)> owned(take_buffer(&size), free);
    unsigned char* buffer = owned.get();
    if (!buffer) {
        NoMemory(32768, db->error_callback);
        return 0;
    }
    a_dynb statement{};
    struct Fini {
        a_dynb* text;
        ~Fini() { dynb_fini(text); }
    } fini{&statement};
    bool failed = false;
    for (int n = 0; n < 5; ++n) {
        if (n == 1) {
            // After a failure that stops the reload only the listing of statements goes on.
            if (failed && !db->continue_after_errors) continue;
            if (db->unload_kind != UNLOAD_KIND_SCHEMA && !LoadData(run)) {
                failed = true;
                // Code 5 ends the walk at once, without listing further statements, and
                // StaticDoReload then leaves the code as it is.
                if (run->code == 5) break;
            }
            continue;
        }
        if (!streams[n]) continue;
        // When only data is unloaded no script is run, but the commit still takes place, so the
        // loaded rows are made permanent by the next filled slot.
        if (db->unload_kind == UNLOAD_KIND_DATA) {
            if (!failed) DoCommit(run->new_conn);
            continue;
        }
        if (run_stream(run, streams[n], buffer, size, &statement, charset) == STREAM_FAILED) {
            // Later streams are still visited after a failure, to be executed or only listed as
            // run_stream decides. From here on this loop commits nothing more.
            failed = true;
            continue;
        }
        if (!failed) DoCommit(run->new_conn);
    }
    return failed ? 0 : 1;
}

// Leads the reload from script to finished database: split, create, connect, dbspaces, streams,
// verification, replacement. Each step needs the one before it, and the outcome is left in
// run->code, with 0 for success.
void StaticDoReload(an_unload_info* run) {
    an_unload_db* db = run->db;
    run->code = 0;
    std::vector<std::string> parts;
    const char* streams[5];
    for (int i = 0; i < 5; ++i) streams[i] = run->reload_stream[i];
    // Holds a pointer to the list, not a copy, so that it also removes the parts of a split that
    // failed midway, and does so when an exception leaves the function.
    struct PartsGuard {
        std::vector<std::string>* parts;
        ~PartsGuard() {
            for (const std::string& p : *parts) _posix_unlink(p.c_str());
        }
    } guard{&parts};
    if (db->reload_existing_script) {
        if (!split_existing_script(run, &parts)) {
            run->code = 1;
            return;
        }
        // The pointers lead into the strings of parts, which must not change from here on. Slots
        // 0, 2 and 3 take the text before the load, after the load and after the index marker;
        // slot 1 is left to the data load.
        streams[0] = parts[0].c_str();
        streams[1] = nullptr;
        streams[2] = parts[1].c_str();
        streams[3] = parts[2].c_str();
        streams[4] = nullptr;
    }
    // An in-place run gets a new database even when a connect string is present.
    const bool creating = !db->reload_connect_string || (run->flags & UNLOAD_IN_PLACE);
    if (creating && !create_new_database(run)) {
        // A more specific code set further down is kept.
        if (!run->code) run->code = 1;
        return;
    }
    if (run->code) return;
    // With a support engine the existing connection is moved to the new database; otherwise the
    // database is started through the old connection and a new connection is made.
    if ((run->flags & UNLOAD_SUPPORT_ENGINE) && run->new_conn) {
        if (!ChangeConnection(run->new_conn, db->reload_connect_string, 0)) {
            run->code = 1;
            return;
        }
        ExecImmediate(run->new_conn, "call ty_server_option('ConnsDisabled','on')");
        ExecImmediate(run->new_conn, "SET TEMPORARY OPTION non_keywords=''");
        ExecImmediate(run->new_conn, "SET TEMPORARY OPTION escape_character='ON'");
    }
    if (!run->new_conn) {
        // The old connection speaks the system's set only while the start request with the connect
        // string is sent. If no former set came back, there is nothing to restore.
        char old_charset[64] = {};
        const CharsetInfo* os = UTLocale::FindOSCharset(1);
        if (os && os->_primary && os->_primary->label)
            ChangeCharset(run->old_conn, os->_primary->label, old_charset, sizeof old_charset);
        DBStartDatabase(run->old_conn, db->reload_connect_string);
        if (old_charset[0]) ChangeCharset(run->old_conn, old_charset, nullptr, 0);
        run->new_conn = connect_reload_db(run, db->reload_connect_string);
        if (!run->new_conn) {
            run->code = 1;
            return;
        }
        ExecImmediate(run->new_conn, "call ty_server_option('ConnsDisabled','on')");
    }
    // Before the streams, because their statements may place tables in these dbspaces.
    recreate_dbspaces(run);
    // The parts of an existing script were written in UTF-8 by the split. Null leaves the
    // connection's own set for the streams the run already had.
    const bool streams_ok = RunReloadStreams(run, streams, db->reload_existing_script ? "UTF-8" : nullptr);
    if (run->code == 5) return;
    // Both are tested because an error may have been noted in the unprocessed file without a
    // stream reporting failure. Either way the new database is incomplete and is not verified.
    if (!streams_ok || (run->flags & UNLOAD_ERROR_FILE_STARTED)) {
        run->code = 1;
        return;
    }
    if (!verify(run)) {
        run->code = 1;
        return;
    }
    // The old files are replaced last, and only when the new database has passed verification.
    if ((run->flags & UNLOAD_IN_PLACE) && !ReplaceDatabaseFiles(run) && !run->code) run->code = 1;
}

// The return value is 0 even after a failure; callers must look at run->code. The guard wipes and
// frees a connect string built for this run, on an exception as well.
int DoReload(void* arg) {
    auto* run = static_cast<an_unload_info*>(arg);
    struct Free {
        an_unload_info* run;
        ~Free() { free_reload_connect(run); }
    } free_connect{run};
    StaticDoReload(run);
    return 0;
}
