// A reload script the user kept, reloaded through the unload entry (internal_DBUnload behind DBUnload, reload
// of an existing script) from a stand-in database into another: the script is split at its markers, its
// statements run on the new database, the rows move from the old one between the sections, and the
// catalogues are compared. Checked: a failed run said why through the error callback; the old
// database keeps its rows; a run of definitions and data that reports success moved every row of
// the old database's tables into the new one; a script refused before it runs (its markers out of
// order, a zero byte) leaves the new database as it was, catalogue and rows. A definitions-only run
// is judged against the script's statements run straight on a copy of the new database, part by
// part (where the script is plain ASCII and reconnects nowhere): when they all run, the run leaves
// the same tables with their columns, views and procedures in the catalogue and the same rows (none
// loaded from the old database), whether or not its check against the old database then failed;
// when one is refused, the run fails.
//
// With bit 1 of the mode byte, the input is instead statements (one a line) that shape the old
// database, which is then rebuilt into a new file through the unload's scripts (bit 2: straight from
// the server): the unload reads the old database's catalogue (names, definitions, probes), writes
// and reads its scripts and moves the rows. Checked: a failed rebuild said why and left no new
// database; the old database keeps its tables and rows; a rebuild that succeeded holds them all.
//
// Input: a mode byte (bit 0: definitions only; bits 1 and 2 above), then the script. Texts that may write a
// database file elsewhere (they name DATABASE and a quoted file) are left out, as in the stand-in's own
// targets.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/unload/splitter.h"
#include "dbtools/unload/unload.h"
#include "dbtools/unload/unload_info.h"
#include "esqlrt.h"
#include "fuzz_accept.h"
#include "fuzz_reload_db.h"
#include "fuzz_sqlite.h"
#include "kxtool.h"

namespace {

struct Fixture {
    std::string dir, old_db, new_db, script, reference_db;
    std::vector<char> old_image, new_image;
    std::vector<std::string> rows;        // of the old database
    std::vector<std::string> new_tables;  // of the new one as made
    std::vector<std::string> new_state;   // its catalogue and rows as made
};

const char kTables[] = "SELECT table_name FROM SYS.SYSTABLE WHERE creator <> 0 ORDER BY 1";
// Owner and name of every base table of the users, a byte 1 between them.
const char kUserTables[] =
    "SELECT u.user_name || char(1) || t.table_name FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u ON u.user_id ="
    " t.creator WHERE t.table_type = 'BASE' AND u.user_name NOT IN ('SYS', 'dbo') ORDER BY 1";

// A database the test's login no longer opens: a script may give the DBA another password.
const char kNoLogin[] = "#no login";

// A connection to a database file; none where the test's login no longer opens it.
struct Session {
    _sqlca ca;
    bool open;
    explicit Session(const std::string& file) {
        if (!db_init(&ca)) std::abort();
        open = db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + file).c_str()) != 0;
    }
    ~Session() {
        db_string_disconnect(&ca, "");
        db_fini(&ca);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The first column of a query's rows.
    std::vector<std::string> column(const char* query) {
        std::vector<std::string> out;
        if (!open)
            out = {kNoLogin};
        else if (!fuzzfile::column_of(&ca, query, &out))
            out = {"#unreadable"};
        return out;
    }
};

std::vector<std::string> column(const std::string& file, const char* query) {
    return Session(file).column(query);
}

// A name or a text as SQL writes it.
std::string quoted(const std::string& text, char quote) {
    std::string out(1, quote);
    for (char c : text) out += c == quote ? std::string(2, c) : std::string(1, c);
    return out + quote;
}

// Every user table of a database with its rows, one text per table: what a rebuild must keep.
std::vector<std::string> contents(const std::string& file) {
    std::vector<std::string> out;
    Session db(file);
    for (const std::string& table : db.column(kUserTables)) {
        const size_t cut = table.find('\x01');
        const std::string owner = table.substr(0, cut), name = table.substr(cut + 1);
        const std::string columns =
            "SELECT c.column_name FROM SYS.SYSTABCOL c JOIN SYS.SYSTAB t ON t.table_id = c.table_id WHERE "
            "t.table_name = " +
            quoted(name, '\'') + " ORDER BY c.column_id";
        std::string rows;
        for (const std::string& c : db.column(columns.c_str()))
            rows += (rows.empty() ? "" : " || '|' || ") + std::string("coalesce(CAST(") + quoted(c, '"') +
                    " AS LONG VARCHAR), '~')";
        const std::string query = "SELECT " + (rows.empty() ? std::string("''") : rows) + " FROM " +
                                  quoted(owner, '"') + "." + quoted(name, '"') + " ORDER BY 1";
        std::string all = table;
        for (const std::string& r : db.column(query.c_str())) all += "\n" + r;
        out.push_back(all);
    }
    return out;
}

// The users' objects as the catalogue shows them (tables and views with their definitions, every
// column with its type and nulls, procedures with theirs), then every table's rows.
std::vector<std::string> state(const std::string& file) {
    static const char* const kCatalogue[] = {
        "SELECT 'table ' || u.user_name || '.' || t.table_name || ' ' || t.table_type || ' ' ||"
        " coalesce(t.view_def, '') FROM SYS.SYSTABLE t JOIN SYS.SYSUSERPERM u ON u.user_id = t.creator"
        " WHERE u.user_name NOT IN ('SYS', 'dbo') ORDER BY 1",
        "SELECT 'column ' || u.user_name || '.' || t.table_name || ' ' || c.column_id || ' ' || "
        "c.column_name ||"
        " ' ' || coalesce(c.base_type_str, '') || ' ' || c.nulls FROM SYS.SYSCOLUMN c JOIN SYS.SYSTABLE t ON"
        " t.table_id = c.table_id JOIN SYS.SYSUSERPERM u ON u.user_id = t.creator WHERE u.user_name NOT IN"
        " ('SYS', 'dbo') ORDER BY 1",
        "SELECT 'procedure ' || u.user_name || '.' || p.proc_name || ' ' || coalesce(p.proc_defn, '') FROM"
        " SYS.SYSPROCEDURE p JOIN SYS.SYSUSERPERM u ON u.user_id = p.creator WHERE u.user_name NOT IN ('SYS',"
        " 'dbo') ORDER BY 1"};
    std::vector<std::string> out;
    for (const char* query : kCatalogue) {
        const std::vector<std::string> lines = column(file, query);
        out.insert(out.end(), lines.begin(), lines.end());
    }
    const std::vector<std::string> rows = contents(file);
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        x.dir = fuzzfile::make_memory_folder("reload");
        x.old_db = x.dir + "/old.db";
        x.new_db = x.dir + "/new.db";
        x.script = x.dir + "/reload.sql";
        x.reference_db = x.dir + "/reference.db";
        fuzzreload::make_databases(x.dir);
        x.old_image = fuzzfile::slurp(x.old_db);
        x.new_image = fuzzfile::slurp(x.new_db);
        x.rows = column(x.old_db, fuzzreload::kRows);
        x.new_tables = column(x.new_db, kTables);
        x.new_state = state(x.new_db);
        if (x.rows.size() != 5) std::abort();
        // The tool's own files (the unprocessed statements, temporary parts) stay in the folder.
        if (chdir(x.dir.c_str()) != 0) std::abort();
        return x;
    }();
    return f;
}

int g_errors = 0;

// The script's cut at its markers, as the reader is to make it: two marker lines, the load's and
// then the index's, each once. The text of each part goes to `parts` when given.
bool markers_in_order(const std::string& text, std::string (*parts)[3] = nullptr) {
    int section = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        const int marker = line == "-- @post_load_line\n" ? 1 : line == "-- @post_index_line\n" ? 2 : 0;
        if (marker == 0) {
            if (parts) (*parts)[section] += line;
            continue;
        }
        if (marker != section + 1) return false;
        section = marker;
    }
    return section == 2;
}

const bool g_show = std::getenv("KX_FUZZ_SHOW_RUN") != nullptr;

short on_error(const char* text) {
    ++g_errors;
    if (g_show) std::fprintf(stderr, "error: %s\n", text ? text : "");
    return 0;
}

short quiet(const char* text) {
    if (g_show) std::fprintf(stderr, "message: %s\n", text ? text : "");
    return 0;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "reload: %s\n", what);
    std::abort();
}

an_unload_db run_record(const std::string& old_connect) {
    an_unload_db db{};
    db.version = DB_TOOLS_VERSION_NUMBER;
    db.error_callback = on_error;
    db.message_callback = quiet;
    db.status_callback = quiet;
    db.connect_string = old_connect.c_str();
    db.unprocessed_directory = fixture().dir.c_str();
    db.escape_character = '\\';
    db.no_progress = 1;
    db.echo_sql = g_show;
    return db;
}

enum class Replay { ran, refused, unjudged };

// The script's statements run straight on a fresh copy of the new database, the parts the markers
// cut committed one by one, as a definitions-only reload runs them (no rows load between them).
// Unjudged: a text other than plain ASCII (a set the reload converts from) or a statement that
// reconnects (the reload takes those itself).
Replay replay(const Fixture& f, const std::string& text, const an_unload_db& record) {
    for (char c : text)
        if (c == 0 || static_cast<unsigned char>(c) > 0x7E) return Replay::unjudged;
    std::string parts[3];
    if (!markers_in_order(text, &parts)) return Replay::unjudged;
    fuzzfile::write(f.reference_db, f.new_image.data(), f.new_image.size());
    for (const char* side : {"-journal", "-def"}) unlink((f.reference_db + side).c_str());
    Session db(f.reference_db);
    if (!db.open) std::abort();
    an_unload_db quiet_record = record;
    an_unload_info run{};
    run.db = &quiet_record;
    a_dynb statement{};
    Replay result = Replay::ran;
    for (int i = 0; i < 3 && result == Replay::ran; ++i) {
        FileScan scan(&run, "reference", parts[i].data(), parts[i].size());
        while (result == Replay::ran && scan.GetCommand(&statement)) {
            if (std::strncmp(statement.data, "CONNECT", 7) == 0) {
                result = Replay::unjudged;
            } else {
                dbpp_execute_imm(&db.ca, statement.data, 0);
                if (db.ca.sqlcode < 0) result = Replay::refused;
            }
        }
        if (result == Replay::ran) dbpp_commit(&db.ca, 0);
    }
    dynb_fini(&statement);
    return result;
}

// A kept script reloaded into the new database.
void reload_script(const Fixture& f, const std::string& text, bool schema_only) {
    fuzzfile::write(f.script, text.data(), text.size());
    const std::string old_connect = "UID=DBA;PWD=sql;DBF=" + f.old_db;
    std::string new_connect = "UID=DBA;PWD=sql;DBF=" + f.new_db;
    an_unload_db db = run_record(old_connect);
    db.reload_script_file = f.script.c_str();
    db.reload_connect_string = new_connect.data();
    db.reload_existing_script = 1;
    db.unload_kind = schema_only ? UNLOAD_KIND_SCHEMA : UNLOAD_KIND_ALL;
    g_errors = 0;
    const int rc = internal_DBUnload(&db);  // DBUnload, less the export
    const bool split = markers_in_order(text);
    if (split) fuzzaccept::take();
    if (rc != 0 && g_errors == 0) fail("a failure without a message");
    // The rebuild's call that shuts out other connections gives the old database the stand-in's
    // catalogue of procedures, so its rows are compared rather than its bytes.
    if (column(f.old_db, fuzzreload::kRows) != f.rows) fail("the old database's rows changed");
    // A script refused at its markers or for a zero byte runs nothing.
    const bool refused = !split || text.find('\0') != std::string::npos;
    if (refused && (rc == 0 || state(f.new_db) != f.new_state)) fail("a refused script ran");
    if (!refused && schema_only) {
        const Replay reference = replay(f, text, db);
        if (g_show)
            for (const std::string& line : state(f.new_db)) std::fprintf(stderr, "state: %s\n", line.c_str());
        if (reference == Replay::refused && rc == 0) fail("a script whose statement is refused reloaded");
        // The check against the old database that follows the statements may fail the run; what
        // the statements made stays either way.
        if (reference == Replay::ran && state(f.new_db) != state(f.reference_db))
            fail("the definitions reloaded are not the script's");
    }
    if (rc == 0 && !schema_only) {
        const std::vector<std::string> rows = column(f.new_db, fuzzreload::kRows);
        if (rows != std::vector<std::string>{kNoLogin} && rows != f.rows) fail("a success without every row");
    }
}

// The old database shaped by the input's statements (one a line), then rebuilt into a new file.
void rebuild(const Fixture& f, const std::string& text, bool direct) {
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + f.old_db).c_str())) std::abort();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        dbpp_execute_imm(&ca, text.substr(at, end - at).c_str(), 0);
        at = end + 1;
    }
    dbpp_commit(&ca, 0);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    const std::vector<std::string> before = contents(f.old_db);
    if (before.empty() || before[0].rfind("#", 0) == 0) return;
    fuzzaccept::take();
    const std::string rebuilt = f.dir + "/rebuilt.db";
    unlink(rebuilt.c_str());
    const std::string old_connect = "UID=DBA;PWD=sql;DBF=" + f.old_db;
    an_unload_db db = run_record(old_connect);
    db.reload_database_file = rebuilt.c_str();
    db.direct_reload = direct;
    g_errors = 0;
    const int rc = internal_DBUnload(&db);
    if (rc != 0 && g_errors == 0) fail("a failed rebuild without a message");
    if (contents(f.old_db) != before) fail("a rebuild changed the old database's tables or rows");
    if (rc != 0) {
        if (access(rebuilt.c_str(), F_OK) == 0) fail("a failed rebuild left its new database");
    } else if (contents(rebuilt) != before) {
        fail("a rebuild that succeeded lost tables or rows");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Fixture& f = fixture();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (fuzzfile::may_write_a_database_file(text)) return 0;
    for (const std::string& file : {f.old_db, f.new_db})
        for (const char* side : {"-journal", "-def"}) unlink((file + side).c_str());
    fuzzfile::write(f.old_db, f.old_image.data(), f.old_image.size());
    fuzzfile::write(f.new_db, f.new_image.data(), f.new_image.size());
    if (data[0] & 2)
        rebuild(f, text, data[0] & 4);
    else
        reload_script(f, text, data[0] & 1);
    return 0;
}
