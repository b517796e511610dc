/*
 * Probes the database being unloaded with short queries and keeps what it learns in the run:
 * GetDBVersion sets feature bits and the catalogue owner, GetNewMsgFileName the message file
 * names. The queries share one cursor slot, CURSOR_TEMP, so each closes it before another opens
 * it. Rows of server messages pass through OutputMsgs into a stream that CreateOutputFile opens on
 * first need under a temporary name and CloseOutputFile gives its final one. The rest builds text
 * in a caller's a_dynb and reports script problems.
 */
#include "dbtools/unload/probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/support/sql_text.h"
#include "frame/messages.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/text/ut_str.h"

namespace {

const char kOutputFile[] = "kxunload_output.txt";
constexpr unsigned kMsgNotWrittenWhole = 5603;  // (s) a file

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as taken.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives a row only when a table owned by user 0 has the column.
std::string column_query(const char* table, const char* column) {
    return "SELECT column_name FROM SYS.SYSCOLUMN c, SYS.SYSTABLE t WHERE table_name = " +
           SqlQuotedLiteral(table) + " AND creator = 0 AND column_name = " + SqlQuotedLiteral(column) +
           " AND c.table_id = t.table_id";
}

}  // namespace

// One fetched row is enough and its value is not looked at, so "SELECT 1" over an empty table
// gives 0. A caller must not be inside a CURSOR_TEMP loop on old_conn.
int TableCheck(an_unload_info* run, const char* query) {
    a_cursor_state* s = run->old_conn;
    OpenCursor(s, CURSOR_TEMP, query, 0);
    const int found = NextRow(s, CURSOR_TEMP) ? 1 : 0;
    CloseCursor(s, CURSOR_TEMP);
    return found;
}

// A null owner finds the table under whichever owner has it, through SYSTABLE; with an owner both
// names must match in SYSCATALOG.
int TableExists(an_unload_info* run, const char* owner, const char* table) {
    std::string q = owner ? "SELECT 1 FROM SYS.SYSCATALOG WHERE tname = " + SqlQuotedLiteral(table) +
                                " AND creator = " + SqlQuotedLiteral(owner) + " "
                          : "SELECT 1 FROM SYS.SYSTABLE WHERE table_name = " + SqlQuotedLiteral(table) + " ";
    return TableCheck(run, q.c_str());
}

void GetDBVersion(an_unload_info* run) {
    a_cursor_state* s = run->old_conn;
    const uint32_t features = UNLOAD_REMOTE_CATALOGUE | UNLOAD_ARTICLE_QUERY | UNLOAD_JAVA_CATALOGUE |
                              UNLOAD_REPLICATION_TABLES | UNLOAD_PAGE_COUNTS;
    // ISYSTAB stands for all five features at once; without it each is looked for by its own table
    // or column. Bits are only added here, never cleared.
    if (TableExists(run, "SYS", "ISYSTAB")) {
        run->flags |= UNLOAD_NEW_CATALOGUE | features;
    } else {
        if (TableExists(run, "SYS", "SYSREMOTETYPE")) run->flags |= UNLOAD_REMOTE_CATALOGUE;
        if (TableCheck(run, column_query("SYSARTICLE", "query").c_str())) run->flags |= UNLOAD_ARTICLE_QUERY;
        if (TableExists(run, "SYS", "SYSJAVACLASS")) run->flags |= UNLOAD_JAVA_CATALOGUE;
        if (TableExists(run, "cv_systabgroup", "cv_lastcommit") || TableExists(run, "dbo", "cv_lastcommit"))
            run->flags |= UNLOAD_REPLICATION_TABLES;
        if (TableCheck(run, column_query("SYSTABLE", "table_page_count").c_str()))
            run->flags |= UNLOAD_PAGE_COUNTS;
    }
    // The feature bit is tested first because the query names a table that an older catalogue may
    // lack. The second bit then says that the table has rows, not merely that it exists.
    if ((run->flags & UNLOAD_REMOTE_CATALOGUE) &&
        TableCheck(run, "SELECT publication_id FROM SYS.SYSPUBLICATION"))
        run->flags |= UNLOAD_PUBLICATIONS;
    if ((run->flags & UNLOAD_JAVA_CATALOGUE) && TableCheck(run, "SELECT class_id from SYS.SYSJAVACLASS"))
        run->flags |= UNLOAD_JAVA_CLASSES;
    free(run->catalogue_owner);
    if (run->flags & UNLOAD_NEW_CATALOGUE) {
        run->catalogue_owner = strdup("dbo");
    } else {
        // A single space stays as the owner when RowGenerator has no row or its creator has no
        // name.
        std::string owner = " ";
        OpenCursor(s, CURSOR_TEMP,
                   "SELECT (SELECT user_name FROM SYS.SYSUSERPERM         WHERE user_id = t.creator) FROM "
                   "SYS.SYSTABLE t WHERE table_name='RowGenerator'",
                   0);
        if (NextRow(s, CURSOR_TEMP)) {
            const char* v = NullField(s, CURSOR_TEMP, 0);
            if (v) owner = v;
        }
        CloseCursor(s, CURSOR_TEMP);
        run->catalogue_owner = strdup(owner.c_str());
    }
    // The delivery table is looked for only beside the repository, so this function never sets the
    // delivery bit alone.
    if (TableExists(run, nullptr, "vz_vq_repository")) {
        run->flags |= UNLOAD_VQ_REPOSITORY;
        if (TableExists(run, nullptr, "vz_vq_delivery")) run->flags |= UNLOAD_VQ_DELIVERY;
    }
}

// The query cuts @@version at its slashes and dots. From "X/16.1.0/P/ESD 3/Y" it takes "16.1.0"
// between the first two slashes, then 16 and 1 around the first dot, and 3 after "/ESD "; without
// "/ESD " the third value is 0.
int* GetEngineVersionInfo(a_cursor_state* s) {
    static const char kQuery[] =
        "select substr( ver_only, 1, major_end - 1 ) as major_version, substr( ver_only, major_end + 1, "
        "minor_end - major_end - 1 ) as minor_version, if esd_start > 0 then substr( esd_string, 1, locate( "
        "esd_string, '/' )  - 1 ) else '0' endif as esd_number from ( select substr( @@version, locate( "
        "@@version, '/' ) + 1, 45 ) as ver_string, substr( ver_string, 1, locate( ver_string, '/' ) - 1 ) as "
        "ver_only, locate( ver_only, '.' ) as major_end, locate( ver_only, '.', major_end + 1 ) as "
        "minor_end, "
        "locate( @@version, '/ESD ' ) as esd_start, substr( @@version, esd_start + 5, 45 ) as esd_string ) "
        "as "
        "version_info";
    int* v = nullptr;
    OpenCursor(s, CURSOR_TEMP, kQuery, 0);
    if (NextRow(s, CURSOR_TEMP)) {
        v = new int[3];
        for (unsigned i = 0; i < 3; ++i) {
            const char* t = NullField(s, CURSOR_TEMP, i);
            v[i] = t ? atoi(t) : 0;
            // atoi turns "LATEST" into 0 as well, so the text decides: it becomes the largest int
            // and compares no lower than a numbered ESD.
            if (i == 2 && v[i] == 0 && t && strcmp(t, "LATEST") == 0) v[i] = 2147483647;
        }
    }
    CloseCursor(s, CURSOR_TEMP);
    return v;
}

const char* OutputFileName(an_unload_info* run) {
    if (!run->output_name) {
        // Beside the reload script, as its other files are.
        const char* script = run->db && run->db->reload_script_file ? run->db->reload_script_file : "";
        // "/u/out/reload.sql" has its last slash at index 6, so 7 characters, "/u/out/", are kept.
        // A script without a slash, or no script, leaves the bare file name.
        const char* slash = strrchr(script, '/');
        const std::string path = std::string(script, slash ? slash - script + 1 : 0) + kOutputFile;
        run->output_name = strdup(path.c_str());
    }
    return run->output_name ? run->output_name : kOutputFile;
}

FILE* CreateOutputFile(an_unload_info* run) {
    if (run->output) return run->output;
    const char* name = OutputFileName(run);
    // Takes its name when closed whole; an earlier file of that name stays until then.
    std::string temp;
    run->output = OpenTempStream(name, &temp);
    // The close needs the temporary name. If it cannot be copied the stream is given up at once,
    // so output and output_temp are either both set or both null.
    if (run->output && !(run->output_temp = strdup(temp.c_str()))) {
        CloseTempStream(run->output, temp, name, false);
        run->output = nullptr;
    }
    if (!run->output) MessageByID(run->db->error_callback, 18125, name);
    return run->output;
}

// The run forgets the stream whether or not the close succeeds, so a second call does nothing.
void CloseOutputFile(an_unload_info* run) {
    if (run->output && !CloseTempStream(run->output, run->output_temp, OutputFileName(run), true))
        MessageByID(run->db->error_callback, kMsgNotWrittenWhole, OutputFileName(run));
    run->output = nullptr;
    free(run->output_temp);
    run->output_temp = nullptr;
}

// Columns are read by position: 1 a message number, 2 to 11 its arguments, 12 "1" for the
// callback, 13 "1" for a line that stops. The result joins two bits, so one line of each kind
// gives 1 | 2 = 3.
int OutputMsgs(an_unload_info* run, a_cursor_state* s, const char* query) {
    bool seen[2] = {false, false};  // lines that go on, lines that stop
    FILE* out = nullptr;
    bool tried = false;
    int result = -1;
    OpenCursor(s, CURSOR_TEMP, query, 0);
    while (NextRow(s, CURSOR_TEMP)) {
        // Creation waits for the first row and is tried once: no rows leave no file, and a failure
        // is reported once instead of for each row.
        if (!tried) {
            out = CreateOutputFile(run);
            tried = true;
        }
        const char* stop_field = NullField(s, CURSOR_TEMP, 13);
        const int kind = stop_field && strcmp(stop_field, "1") == 0 ? 1 : 0;
        // Without a file the rows are only sorted by kind, and reading ends once both kinds have
        // come, as the result can no longer change.
        if (!out) {
            if (seen[1 - kind]) {
                result = 3;
                break;
            }
            seen[kind] = true;
            continue;
        }
        seen[kind] = true;
        const char* number = NullField(s, CURSOR_TEMP, 1);
        const char* first = NullField(s, CURSOR_TEMP, 2);
        char text[4096];
        // A number wins over plain text, with null arguments passed as "". A row with neither
        // writes nothing but has already counted in seen.
        if (number) {
            const char* a[10];
            for (unsigned i = 0; i < 10; ++i) {
                const char* f = NullField(s, CURSOR_TEMP, 2 + i);
                a[i] = f ? f : "";
            }
            OSLangString.FormatMiscLangStr(static_cast<unsigned>(atoi(number)), text, sizeof text, a[0], a[1],
                                           a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
        } else if (first) {
            ut_strcpy(text, sizeof text, first);
        } else {
            continue;
        }
        fprintf(out, "%s%s", text, "\n");
        const char* to_callback = NullField(s, CURSOR_TEMP, 12);
        if (to_callback && strcmp(to_callback, "1") == 0) Message(run->db->message_callback, "%1!s!", text);
    }
    CloseCursor(s, CURSOR_TEMP);
    if (out) fflush(out);
    if (result >= 0) return result;
    return (seen[0] ? 1 : 0) | (seen[1] ? 2 : 0);
}

// Gives 1 when there is nothing to rename or a free name was found, 0 when the catalogue names no
// message file or every candidate is taken.
int GetNewMsgFileName(an_unload_info* run) {
    const bool reloading = run->flags & UNLOAD_RELOADING;
    if (run->db->unload_kind == UNLOAD_KIND_SCHEMA || ((run->flags & UNLOAD_NEW_CATALOGUE) && !reloading))
        return 1;
    a_cursor_state* s = run->old_conn;
    std::string old;
    bool found = false;
    OpenCursor(s, CURSOR_TEMP,
               "SELECT file_name from SYS.SYSKXFILE WHERE segment_type = 'Msg' AND len(server_name) = 0", 0);
    if (NextRow(s, CURSOR_TEMP)) {
        const char* v = NullField(s, CURSOR_TEMP, 0);
        if (v) {
            old = v;
            found = true;
        }
    }
    CloseCursor(s, CURSOR_TEMP);
    if (!found) return 0;
    // The spare 16 bytes are room for the extension, which is added in place.
    std::vector<char> name(old.size() + 16);
    memcpy(name.data(), old.c_str(), old.size() + 1);
    AppendExtension(nullptr, name.data(), name.size(), "kxmsg");
    free(run->old_msg_file);
    free(run->new_msg_file);
    run->new_msg_file = nullptr;
    run->old_msg_file = strdup(name.data());
    // For "db.kxmsg" the candidates are "db.kxmsgR", then "db.kxmsgR_1" up to "db.kxmsgR_32767".
    std::string candidate = std::string(name.data()) + "R";
    if (!exists(candidate)) {
        run->new_msg_file = strdup(candidate.c_str());
        return 1;
    }
    for (int i = 1; i <= 32767; ++i) {
        std::string n = candidate + "_" + std::to_string(i);
        if (!exists(n)) {
            run->new_msg_file = strdup(n.c_str());
            return 1;
        }
    }
    return 0;
}

const char* StringFormat(a_dynb* b, const char* format, ...) {
    b->length = 0;
    if (b->capacity < 2048 && !dynb_add(b, 2048)) return nullptr;
    for (;;) {
        // The list is started anew in each round because vsnprintf uses it up. n leaves out the
        // terminator, so n equal to the capacity does not fit and takes another round.
        va_list args;
        va_start(args, format);
        int n = vsnprintf(b->data, b->capacity, format, args);
        va_end(args);
        if (n < 0) return nullptr;
        if (static_cast<uint32_t>(n) < b->capacity) {
            b->length = static_cast<uint32_t>(n);
            return b->data;
        }
        b->length = 0;
        if (!dynb_add(b, b->capacity + 512)) return nullptr;
    }
}

void AppendIdent(a_dynb* b, const char* name, unsigned int quote) {
    if (!quote) {
        dynb_appstr(b, name);
        return;
    }
    std::string q = SqlQuotedName(name);
    dynb_appbuf(b, static_cast<uint32_t>(q.size()), q.data());
    // The bytes were appended by length; this ends them for readers that expect a C string.
    dynb_null(b);
}

void ReportMissingKXScripts(an_unload_info* run) {
    const char* dir = getenv("KXDIR17");
    std::string d = std::string(dir ? dir : "") + "/";
    MessageByID(run->db->error_callback, 18350, d.c_str());
    run->code = 1;
}

void ReportInvalidKXScripts(an_unload_info* run, int major, int minor, int patch) {
    const char* dir = getenv("KXDIR17");
    std::string d = std::string(dir ? dir : "") + "/";
    MessageByID(run->db->error_callback, 19729, major, minor, patch);
    MessageByID(run->db->error_callback, 19730, d.c_str());
    run->code = 1;
}
