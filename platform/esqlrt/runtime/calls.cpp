// The runtime's calls on areas: start and end, outcomes and their texts, cancelling, callbacks,
// memory.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "esqlrt.h"
#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/runtime/call.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {

// Keeps the registry that ties each caller's communication area to its Area, and turns results
// into what the caller reads back: code, text, SQLSTATE, counts and warning flags. db_init
// registers an area, a Call finds it through area_of_call, and the Call's destructor passes its
// Outcome to put_outcome. Engine failures join that path through engine_outcome, which maps SQLite
// codes to SQL codes and takes its wording from engine_text. sqlerror_message later reads the full
// text that put_outcome kept. Each change of the map raises g_registry_changes, on which the
// per-thread lookup relies.
std::mutex g_registry_lock;
std::unordered_map<const _sqlca*, Area*> g_areas;
std::atomic<uint64_t> g_registry_changes{0};  // counts every change of g_areas, made under the lock
std::atomic<int> g_connection_ids{0};

// Not to be called with g_registry_lock held, since a std::mutex cannot be locked twice by one
// thread. The lock covers the lookup alone; the pointer stays good only until db_fini ends the
// area.
Area* find_area(const _sqlca* ca) {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    auto it = g_areas.find(ca);
    return it == g_areas.end() ? nullptr : it->second;
}

// The area of a call: an area belongs to one thread, which finds it again without the lock
// until the registry changes.
Area* area_of_call(const _sqlca* ca) {
    struct Last {
        const _sqlca* ca = nullptr;
        Area* area = nullptr;
        uint64_t changes = 0;
        bool valid = false;
    };
    // One remembered answer per thread: a thread that switches between two areas looks each of
    // them up again under the lock.
    thread_local Last last;
    // Read before the lookup on purpose. If the registry changes in between, the answer is stored
    // under the older count and the next call looks again; read afterwards, a stale answer could
    // pass for a current one.
    const uint64_t changes = g_registry_changes.load(std::memory_order_acquire);
    // A null answer is remembered too, until some area is added or removed. For example, an answer
    // stored at count 4 serves until another thread's db_init makes it 5; then one locked lookup
    // renews it.
    if (last.valid && last.ca == ca && last.changes == changes) return last.area;
    Area* area = find_area(ca);
    last = Last{ca, area, changes, true};
    return area;
}

// The order matters: the two positive codes with a state of their own come before the general test
// for warnings. The 23000 test takes a numeric range, so every code between its two bounds gets
// that state. Each result is five characters long, as put_outcome copies them.
const char* sqlstate_of(int32_t code) {
    if (code == 0) return "00000";
    if (code == SQLE_NOTFOUND) return "02000";
    if (code == SQLE_TRUNCATED) return "01004";
    if (code > 0) return "01000";
    if (code == SQLE_SYNTAX_ERROR) return "42000";
    if (code == SQLE_TABLE_NOT_FOUND) return "42S02";
    if (code == SQLE_COLUMN_NOT_FOUND) return "42S22";
    if (code >= SQLE_INDEX_NOT_UNIQUE && code <= SQLE_PRIMARY_KEY_NOT_UNIQUE) return "23000";
    if (code == SQLE_LOCKED || code == SQLE_DEADLOCK) return "40001";
    return "HY000";
}

// Writes an outcome into the caller's area (and the area's full text).
void put_outcome(_sqlca* ca, Area* area, const Outcome& out) {
    // Flags and state of the call before would otherwise remain: below, flags are only ever set,
    // and a state shorter than five characters is not padded.
    memset(ca->sqlwarn, 0, sizeof ca->sqlwarn);
    memset(ca->sqlstate, 0, sizeof ca->sqlstate);
    // The code alone does not decide: an outcome of code 0 may still carry text, a state or
    // counts, which need the longer way.
    if (out.sqlcode == 0 && out.text.empty() && out.sqlstate.empty() && !out.has_counts) {
        // Success, as most calls end: no text to find.
        ca->sqlcode = 0;
        memset(ca->sqlerrmc, 0, sizeof ca->sqlerrmc);
        ca->sqlerrml = 0;
        // A negative offset means that the engine named no place in the statement; the caller sees
        // 0.
        ca->sqlerrd[1] = out.error_offset < 0 ? 0 : out.error_offset;
        memcpy(ca->sqlstate, "00000", 5);
        if (area) area->last_text.clear();
        return;
    }
    ca->sqlcode = out.sqlcode;
    std::string_view text =
        out.text.empty() && out.sqlcode != 0 ? std::string_view(code_text(out.sqlcode)) : out.text;
    // The server's texts name things as the database holds them; the client reads its own set.
    std::string converted;
    // The string converted is declared outside this if, so that a view into it stays valid for the
    // copies further down.
    if (const Connection* conn = area ? area->current() : nullptr)
        text = server_text_to_client(conn->texts, text, &converted);
    // A text that fills sqlerrmc has no closing zero there; sqlerrml tells its length. What is cut
    // off here remains whole in last_text.
    size_t n = text.size() < sizeof ca->sqlerrmc ? text.size() : sizeof ca->sqlerrmc;
    memset(ca->sqlerrmc, 0, sizeof ca->sqlerrmc);
    memcpy(ca->sqlerrmc, text.data(), n);
    ca->sqlerrml = static_cast<int16_t>(n);
    ca->sqlerrd[1] = out.error_offset < 0 ? 0 : out.error_offset;
    // Counts take sqlerrd[1] to sqlerrd[3] and so replace the error offset just written to
    // sqlerrd[1].
    if (out.has_counts)
        for (int i = 0; i < 3; ++i) ca->sqlerrd[1 + i] = out.counts[i];
    if (out.sqlcode > 0 && out.sqlcode != SQLE_NOTFOUND) ca->sqlwarn[0] = 'W';
    if (out.sqlcode == SQLE_TRUNCATED) ca->sqlwarn[1] = 'W';
    // A procedure's own exception brings its own SQLSTATE.
    const std::string_view state =
        out.sqlstate.empty() ? std::string_view(sqlstate_of(out.sqlcode)) : std::string_view(out.sqlstate);
    memcpy(ca->sqlstate, state.data(), state.size() < 5 ? state.size() : 5);
    if (area) {
        // A text that comes with code 0 reaches sqlerrmc only; sqlerror_message then returns an
        // empty string.
        if (out.sqlcode == 0)
            area->last_text.clear();
        else
            area->last_text.assign(text);
    }
}

// Call it straight after the failing engine call: message, offset and system error are those the
// connection holds at that moment, and another call on db may replace them.
Outcome engine_outcome(sqlite3* db, int rc) {
    Outcome out;
    if (rc == SQLITE_CONSTRAINT_COMMITHOOK) {
        // The transaction log refused the commit: its reason stands.
        out.text = log_failure(db, &out.sqlcode);
        // With no code from the log, the general mapping goes on: the text is replaced by the
        // engine's, and this constraint ends as SQLE_ERROR.
        if (out.sqlcode) return out;
    }
    if (db) {
        out.text = engine_text(db, rc);
    } else {
        const char* msg = sqlite3_errstr(rc);
        out.text = msg ? msg : "";
    }
    if (db) out.error_offset = sqlite3_error_offset(db);
    // The low byte is the primary code, the higher bits the detail. SQLITE_CONSTRAINT_UNIQUE,
    // 2067, gives 19, SQLITE_CONSTRAINT; the cases that need the detail compare the whole rc
    // again.
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            out.sqlcode = 0;
            break;
        case SQLITE_INTERRUPT:
            out.sqlcode = SQLE_INTERRUPTED;
            out.text = code_text(SQLE_INTERRUPTED);
            break;
        case SQLITE_BUSY:
            // A connection that reads the file while another holds it for writing cannot get its
            // own write by waiting (SQLite does not wait then): only a rollback ends it.
            out.sqlcode = db && sqlite3_txn_state(db, "SYS") == SQLITE_TXN_READ ? SQLE_DEADLOCK : SQLE_LOCKED;
            break;
        case SQLITE_LOCKED:
            out.sqlcode = SQLE_LOCKED;
            break;
        case SQLITE_NOMEM:
            out.sqlcode = SQLE_NO_MEMORY;
            break;
        case SQLITE_READONLY:
            out.sqlcode = SQLE_READ_ONLY;
            break;
        case SQLITE_IOERR:
            // A page that fails its checksum or its decryption.
            out.sqlcode = rc == SQLITE_IOERR_DATA ? SQLE_DATABASE_CORRUPT : SQLE_DEVICE_ERROR;
            if (rc == SQLITE_IOERR_DATA) out.text = failed_check_text();
            break;
        case SQLITE_CANTOPEN:
            out.sqlcode = SQLE_DEVICE_ERROR;
            break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            out.sqlcode = SQLE_DATABASE_CORRUPT;
            break;
        case SQLITE_FULL:
            out.sqlcode = SQLE_DISK_FULL;
            break;
        case SQLITE_AUTH:
            out.sqlcode = SQLE_PERMISSION_DENIED;
            break;
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
            // The kEngine codes are told apart by the whole rc and get here only if their low byte
            // is that of SQLITE_MISMATCH or SQLITE_RANGE. Either of these without such detail
            // counts as a failed conversion.
            out.sqlcode = rc == kEngineOverflow     ? SQLE_OVERFLOW_ERROR
                          : rc == kEngineTruncation ? SQLE_RIGHT_TRUNCATION
                          : rc == kEngineDivision   ? SQLE_DIVISION_BY_ZERO
                                                    : SQLE_CONVERSION_ERROR;
            break;
        case SQLITE_CONSTRAINT:
            switch (rc) {
                case SQLITE_CONSTRAINT_PRIMARYKEY:
                    out.sqlcode = SQLE_PRIMARY_KEY_NOT_UNIQUE;
                    break;
                case SQLITE_CONSTRAINT_UNIQUE:
                    out.sqlcode = SQLE_INDEX_NOT_UNIQUE;
                    break;
                case SQLITE_CONSTRAINT_NOTNULL:
                    out.sqlcode = SQLE_COLUMN_CANNOT_BE_NULL;
                    break;
                case SQLITE_CONSTRAINT_FOREIGNKEY:
                    out.sqlcode = SQLE_FOREIGN_KEY;
                    break;
                case SQLITE_CONSTRAINT_CHECK:
                    out.sqlcode = SQLE_CHECK_CONSTRAINT;
                    break;
                default:
                    out.sqlcode = SQLE_ERROR;
                    break;
            }
            break;
        default: {
            // The engine reports many unlike errors under one general code, so only its wording
            // tells them apart. rfind(..., 0) == 0 tests for a prefix; "syntax error" is sought
            // anywhere, because the engine puts the place first, as in: near "FORM": syntax error.
            // Wording not known here stays SQLE_ERROR.
            out.sqlcode = SQLE_ERROR;
            const std::string& t = out.text;
            if (t.rfind("no such table", 0) == 0)
                out.sqlcode = SQLE_TABLE_NOT_FOUND;
            else if (t.rfind("no such column", 0) == 0)
                out.sqlcode = SQLE_COLUMN_NOT_FOUND;
            else if (t.rfind("no such function", 0) == 0)
                out.sqlcode = SQLE_PROCEDURE_NOT_FOUND;
            else if (t.find("syntax error") != std::string::npos || t.rfind("incomplete input", 0) == 0 ||
                     t.rfind("unrecognized token", 0) == 0)
                out.sqlcode = SQLE_SYNTAX_ERROR;
            break;
        }
    }
    // A file the engine could not open for want of descriptors: not taken for a file that is
    // missing or cannot be written.
    if (engine_shortage(db, rc)) out.sqlcode = SQLE_DEVICE_ERROR;
    return out;
}

std::string engine_text(sqlite3* db, int rc) {
    const char* msg = sqlite3_errmsg(db);
    std::string text = msg ? msg : "";
    if (const char* why = engine_shortage(db, rc)) {
        const std::string tail = std::string(": ") + why;
        // The cause is added once only, as a text passed up by engine_error may already end with
        // it: "unable to open database file" becomes "unable to open database file: too many open
        // files". The size test comes first because compare throws when its start lies beyond the
        // end.
        if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
            text += tail;
    }
    return text;
}

std::string engine_text(sqlite3* db) {
    return engine_text(db, sqlite3_extended_errcode(db));
}

void engine_error(sqlite3_context* ctx, sqlite3* db, int rc) {
    const std::string text = engine_text(db, rc);
    sqlite3_result_error(ctx, text.c_str(), int(text.size()));
    // This must follow sqlite3_result_error, which sets the code to SQLITE_ERROR. Keeping rc for a
    // shortage lets the outer statement's engine_outcome see a file error; other errors reach it
    // as SQLITE_ERROR and are sorted by their text.
    if (engine_shortage(db, rc)) sqlite3_result_error_code(ctx, rc);
}

void shortage_error(sqlite3_context* ctx, const DescriptorShortage& shortage) {
    sqlite3_result_error(ctx, shortage.text.c_str(), int(shortage.text.size()));
    // SQLITE_CANTOPEN makes engine_outcome report SQLE_DEVICE_ERROR, as for a file the engine
    // itself could not open.
    sqlite3_result_error_code(ctx, SQLITE_CANTOPEN);
}

// EMFILE is the limit of this process, ENFILE that of the whole system. Null means that the error
// is no shortage, which callers use as their test.
const char* descriptor_shortage(int err) {
    return err == EMFILE   ? "too many open files"
           : err == ENFILE ? "too many open files in the system"
                           : nullptr;
}

const char* engine_shortage(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    // The system error is asked for only after a failed open or a failed read or write; after
    // other codes it could be left from an earlier failure.
    return db && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)
               ? descriptor_shortage(sqlite3_system_errno(db))
               : nullptr;
}

// Returns literals, so put_outcome may hold a view of the text without copying it. Codes not
// listed get a general text by their sign.
const char* code_text(int32_t sqlcode) {
    switch (sqlcode) {
        case SQLE_NOERROR:
            return "";
        case SQLE_NOTFOUND:
            return "Row not found";
        case SQLE_TRUNCATED:
            return "Value truncated";
        case SQLE_NOTHING_TO_DO:
            return "Nothing to do";
        case SQLE_CONNECT_STRING:
            return "Invalid connect string";
        case SQLE_DATABASE_NOT_FOUND:
            return "Specified database not found";
        case SQLE_NO_DATABASE_FILE:
            return "No database file named";
        case SQLE_NOT_INITIALIZED:
            return "Runtime not started for this communication area";
        case SQLE_NOT_CONNECTED:
            return "Not connected to a database";
        case SQLE_INVALID_LOGON:
            return "Invalid user ID or password";
        case SQLE_NO_MEMORY:
            return "Not enough memory";
        case SQLE_INVALID_STATEMENT:
            return "Invalid prepared statement";
        case SQLE_SYNTAX_ERROR:
            return "Syntax error";
        case SQLE_TABLE_NOT_FOUND:
            return "Table not found";
        case SQLE_COLUMN_NOT_FOUND:
            return "Column not found";
        case SQLE_CONVERSION_ERROR:
            return "Cannot convert the value to the host type";
        case SQLE_OVERFLOW_ERROR:
            return "Value out of range for the host type";
        case SQLE_CURSOR_NOT_DECLARED:
            return "Cursor not declared";
        case SQLE_CURSOR_NOT_OPEN:
            return "Cursor not open";
        case SQLE_NO_INDICATOR:
            return "No indicator variable for a NULL value";
        case SQLE_BAD_DESCRIPTOR:
            return "Descriptor does not fit the statement";
        case SQLE_PRIMARY_KEY_NOT_UNIQUE:
            return "Primary key not unique";
        case SQLE_FOREIGN_KEY:
            return "No primary key value for a foreign key";
        case SQLE_COLUMN_CANNOT_BE_NULL:
            return "Column cannot be NULL";
        case SQLE_INDEX_NOT_UNIQUE:
            return "Index not unique";
        case SQLE_INVALID_OPTION:
            return "Invalid option";
        case SQLE_INVALID_OPTION_VALUE:
            return "Invalid option value";
        case SQLE_CHECK_CONSTRAINT:
            return "Check constraint violated";
        case SQLE_LOCKED:
            return "Database or rows locked by another connection";
        case SQLE_DEADLOCK:
            return "Deadlock detected";
        case SQLE_INTERRUPTED:
            return "Statement interrupted by user";
        case SQLE_DEVICE_ERROR:
            return "Database file cannot be read or written";
        case SQLE_DATABASE_CORRUPT:
            return "Database file is damaged";
        case SQLE_READ_ONLY:
            return "Database is read-only";
        case SQLE_DISK_FULL:
            return "Disk full";
        case SQLE_NOT_SUPPORTED:
            return "Feature not supported";
        case SQLE_PERMISSION_DENIED:
            return "Permission denied";
        default:
            return sqlcode > 0 ? "Warning" : "Run time SQL error";
    }
}

}  // namespace esqlrt

using namespace esqlrt;

// ---- Runtime -----------------------------------------------------------------------------------

ESQLRT_API unsigned short db_init(_sqlca* ca) {
    if (!ca) return 0;
    // Links the engine's wiping allocator in, set up as the library loads.
    static_cast<void>(engine_memory_wiped());
    // This happens even when the area is registered already: a second db_init clears the caller's
    // structure, while the Area and its connections stay as they are.
    memset(ca, 0, sizeof *ca);
    memcpy(ca->sqlcaid, "SQLCA   ", 8);
    ca->sqlcabc = sizeof *ca;
    // Six bytes: the five digits and the closing zero.
    memcpy(ca->sqlstate, "00000", 6);
    std::lock_guard<std::mutex> guard(g_registry_lock);
    if (g_areas.count(ca)) return 1;
    Area* area = new (std::nothrow) Area;
    if (!area) return 0;
    area->ca = ca;
    try {
        // The insertion may throw for want of memory. The area is not registered then, so it is
        // freed here, and no exception leaves this C function.
        g_areas[ca] = area;
    } catch (...) {
        delete area;
        return 0;
    }
    // Raised after the insertion and under the lock. Without it, a thread that had asked for this
    // area too early would keep its remembered null and go on reporting SQLE_NOT_INITIALIZED.
    g_registry_changes.fetch_add(1, std::memory_order_release);
    return 1;
}

ESQLRT_API unsigned short db_fini(_sqlca* ca) {
    Area* area = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_registry_lock);
        auto it = g_areas.find(ca);
        // An area that is unknown or already ended counts as success.
        if (it == g_areas.end()) return 1;
        area = it->second;
        g_areas.erase(it);
        g_registry_changes.fetch_add(1, std::memory_order_release);
    }
    // Deleted after the lock is released: no lookup can find the area any more, and other threads
    // need not wait while it ends.
    delete area;
    return 1;
}

ESQLRT_API unsigned short db_verify_version_17(void) {
    return 1;
}

ESQLRT_API void db_interface_option(_sqlca* ca, unsigned int option, long value) {
    guarded(ca, [&] {
        // The false lets the option be set before there is a connection. Options other than
        // DB_OPTION_CLIENT_ID succeed without effect.
        Call call(ca, "db_interface_option", std::to_string(option), false);
        if (!call.ok()) return;
        if (option == DB_OPTION_CLIENT_ID) call.area()->client_id = value;
    });
}

// Makes no Call: that would clear sqlerrd and write an outcome while the area's own thread is
// using it. Returns 1 if a running request was marked, else 0.
ESQLRT_API int db_cancel_request(_sqlca* ca) {
    return guarded(ca, static_cast<int>(0), [&]() -> int {
        if (control_tracing()) control_trace(0, "db_cancel_request", ca, "", 0);
        int cancelled = 0;
        {
            // Held until the flag is set, so that db_fini cannot take the area away between lookup
            // and use; find_area would let go of the lock too early.
            std::lock_guard<std::mutex> guard(g_registry_lock);
            auto it = g_areas.find(ca);
            if (it != g_areas.end()) {
                Connection* conn = it->second->current();
                // An idle connection is left alone. A mark set between requests would be lost
                // anyway, as Request sets cancel afresh when it starts.
                if (conn && conn->busy.load()) {
                    // Set before the wake-up, so that whoever wakes finds the mark in place.
                    conn->cancel.store(true);
                    log_wake_followers();
                    cancelled = 1;
                }
            }
        }
        // The area belongs to the thread whose request is running: its outcome is not touched here.
        if (control_tracing())
            control_trace(1, "db_cancel_request", ca, "", cancelled ? 0 : SQLE_NOTHING_TO_DO);
        return cancelled;
    });
}

ESQLRT_API void db_register_a_callback(_sqlca* ca, int kind, a_db_callback callback) {
    guarded(ca, [&] {
        Call call(ca, "db_register_a_callback", std::to_string(kind), false);
        if (!call.ok()) return;
        // The cast only restores the type: the function must really have the signature of
        // a_db_message_callback, or calling it is undefined.
        if (kind == DB_CALLBACK_MESSAGE)
            call.area()->message_callback = reinterpret_cast<a_db_message_callback>(callback);
        else
            call.fail(SQLE_NOT_SUPPORTED);
    });
}

// Makes no Call, since that would replace the very outcome being asked about.
ESQLRT_API char* sqlerror_message(const _sqlca* ca, char* buffer, int size) {
    return guarded(ca, static_cast<char*>(nullptr), [&]() -> char* {
        if (!buffer || size <= 0) return buffer;
        std::string text;
        if (ca) {
            // Held while last_text is copied, so that the area cannot be removed from the registry
            // and deleted meanwhile.
            std::lock_guard<std::mutex> guard(g_registry_lock);
            auto it = g_areas.find(ca);
            if (it != g_areas.end())
                text = it->second->last_text;
            else
                text = code_text(SQLE_NOT_INITIALIZED);
        }
        // Covers a code in the caller's structure for which the area keeps no text. A null ca
        // gives an empty string.
        if (ca && text.empty() && ca->sqlcode != 0) text = code_text(ca->sqlcode);
        // One byte is kept for the closing zero: with size 8, "Row not found" becomes "Row not".
        // The test above for size <= 0 keeps the subtraction from wrapping round.
        size_t n = text.size() < size_t(size) - 1 ? text.size() : size_t(size) - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = 0;
        return buffer;
    });
}

// ---- Runtime memory ----------------------------------------------------------------------------

ESQLRT_API void* DBAlloc(size_t size) {
    // malloc(0) may return null, which a caller would take for lack of memory; one byte avoids
    // that.
    return malloc(size ? size : 1);
}
ESQLRT_API void* DBRealloc(void* block, size_t size) {
    // A size of 0 could free the block and return null, so one byte is asked for. When this fails,
    // the old block stays valid and still belongs to the caller.
    return realloc(block, size ? size : 1);
}
ESQLRT_API void DBFree(void* block) {
    // Takes blocks from DBAlloc and DBRealloc, which use the same heap; null does nothing.
    free(block);
}
