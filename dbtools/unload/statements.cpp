/*
 * Composes SQL text for moving one table's rows, querying the catalogue through cursors on the old
 * connection where the text depends on it. The SELECT builder takes its column list, and for an
 * extraction its row filter, from such queries and returns a separately allocated string. The
 * UNLOAD and LOAD builders empty the caller's buffer, append clause after clause and terminate it
 * last. They share the helpers for the escape and encoding clauses, so a change there reaches both
 * the writing and the reading side.
 */
#include "dbtools/unload/statements.h"

#include <cstring>
#include <string>

#include "dbtools/support/sql_text.h"
#include "dbtools/unload/probes.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"

namespace {

void put(a_dynb* b, const std::string& text) {
    dynb_appbuf(b, static_cast<uint32_t>(text.size()), text.data());
}

// A table id is a number from the catalogue; anything else is placed as a literal.
std::string id_text(const char* id) {
    // A missing id still leaves a grammatical comparison in the query.
    if (!id || !*id) return "NULL";
    // One character that is no digit turns the whole id into a literal: 1042 stays 1042, while 10a
    // becomes '10a'.
    for (const char* p = id; *p; ++p)
        if (!ascii::is_digit(*p)) return SqlQuotedLiteral(id);
    return id;
}

std::string qualified(const char* owner, const char* table) {
    return SqlQuotedName(owner) + "." + SqlQuotedName(table);
}

// The column names of query joined with ", " as identifiers; the count in *n.
std::string column_list(a_cursor_state* s, const std::string& query, unsigned int* n) {
    std::string list;
    *n = 0;
    OpenCursor(s, CURSOR_COLUMNS, query.c_str(), 0);
    while (NextRow(s, CURSOR_COLUMNS)) {
        const char* c = NullField(s, CURSOR_COLUMNS, 0);
        if (!c) continue;
        // Tests the names taken, not the rows read, so a skipped null name leaves no stray comma.
        if (*n) list += ", ";
        list += SqlQuotedName(c);
        ++*n;
    }
    CloseCursor(s, CURSOR_COLUMNS);
    return list;
}

// The row filter of an extraction from the remote user's subscriptions to the table.
std::string extraction_filter(an_unload_info* run, const char* table_id) {
    a_cursor_state* s = run->old_conn;
    std::string q = "SELECT a.where_expr, a.subscribe_by_expr, s.subscribe_by, ";
    // The constant keeps field 3 present in both forms of the query, so the loop below reads the
    // same four fields.
    q += run->flags & UNLOAD_ARTICLE_QUERY ? "a.query" : "'N'";
    q += " FROM SYS.SYSUSERPERM u, SYS.SYSREMOTEUSER r, SYS.SYSSUBSCRIPTION s, SYS.SYSPUBLICATION p, "
         "SYS.SYSARTICLE a WHERE u.user_id = r.user_id AND r.user_id = s.user_id AND s.publication_id = "
         "p.publication_id AND p.publication_id = a.publication_id AND a.table_id = " +
         id_text(table_id) + " AND u.user_name = " + SqlQuotedLiteral(run->db->remote_user);
    std::string filter;
    bool first = true;
    OpenCursor(s, CURSOR_REMOTE, q.c_str(), 0);
    while (NextRow(s, CURSOR_REMOTE)) {
        const char* where = NullField(s, CURSOR_REMOTE, 0);
        const char* by_expr = NullField(s, CURSOR_REMOTE, 1);
        const char* value = NullField(s, CURSOR_REMOTE, 2);
        const char* query_flag = NullField(s, CURSOR_REMOTE, 3);
        const bool has_value = value && *value;
        // Rows are joined by OR, so a single row that restricts nothing makes the conditions
        // gathered from earlier rows pointless.
        if (!where && (!has_value || !by_expr)) {
            filter.clear();  // the whole table goes to this user
            break;
        }
        // A row with where_expr x > 1, then one with only the value EU for the expression region,
        // give "WHERE ((x > 1)) OR (( 'EU' = region )) ". The trailing blank lets BuildSelect
        // append ORDER BY directly.
        filter += first ? "WHERE (" : "OR (";
        first = false;
        if (where) filter += std::string("(") + where + ")";
        if (has_value && by_expr) {
            if (where) filter += " AND ";
            filter += "( " + SqlQuotedLiteral(value);
            filter += query_flag && ascii::equal_nocase(query_flag, "Y") ? " IN " : " = ";
            filter += std::string(by_expr) + " )";
        }
        filter += ") ";
    }
    CloseCursor(s, CURSOR_REMOTE);
    return filter;
}

void escape_clause(an_unload_info* run, a_dynb* out) {
    if (run->escape == '\\') return;
    // The character goes between the quotes undoubled, which relies on EscapeCharacterAllowed
    // having refused a quote before any statement is built.
    put(out, std::string("\tESCAPE CHARACTER '") + run->escape + "'\n");
}

void encoding_clause(an_unload_info* run, a_dynb* out, const char* owner, const char* table) {
    char charset[52] = {};
    if (run->unload_charset) {
        ut_strcpy(charset, sizeof charset, run->unload_charset);
    } else {
        GetTableCharset(run->old_conn, charset, sizeof charset, owner, table, nullptr);
    }
    put(out, "ENCODING " + SqlQuotedLiteral(charset));
}

}  // namespace

bool EscapeCharacterAllowed(char c) {
    // Where char is signed, a byte such as 0xa7 is negative and would fail the comparison with
    // 0x20.
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '\'' && c != '"';
}

char* BuildSelect(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                  a_dynb* order, unsigned int* columns, unsigned int for_update) {
    a_cursor_state* s = run->old_conn;
    std::string filter, list;
    unsigned int n = 0;
    if (run->db->extracting) {
        filter = extraction_filter(run, table_id);
        list =
            column_list(s,
                        "SELECT column_name FROM ty_extract_columns WHERE table_id = " + id_text(table_id) +
                            " ORDER BY column_id ",
                        &n);
    }
    // Serves a plain unload, and also an extraction for which ty_extract_columns names no column:
    // both select the table's full column list.
    if (n == 0)
        list = column_list(
            s,
            "SELECT column_name FROM SYSCOLUMN WHERE table_id = " + id_text(table_id) + " ORDER BY column_id",
            &n);
    if (columns) *columns = n;
    std::string sql = "SELECT " + list + " FROM " + qualified(owner, table) + " " + filter;
    if (order && order->length && !run->db->unordered) {
        sql += "ORDER BY ";
        sql.append(order->data, order->length);
        if (for_update) sql += " FOR UPDATE";
    }
    return ut_strdup(sql.c_str());
}

void MakeUnloadStatement(an_unload_info* run, a_dynb* out, const char* owner, const char* table,
                         const char* file, const char* select) {
    an_unload_db* db = run->db;
    out->length = 0;
    // Sizes the buffer for the select at once, with 200 bytes allowed for the clauses around it.
    if (select) dynb_add(out, static_cast<uint32_t>(strlen(select)) + 200);
    put(out, "UNLOAD ");
    put(out, select ? std::string(select) : "TABLE " + qualified(owner, table));
    put(out, " TO " + SqlQuotedLiteral(file));
    put(out, run->flags & UNLOAD_NEW_CATALOGUE ? " FORMAT TEXT ORDER " : " FORMAT ASCII ORDER ");
    put(out, db->unordered ? "OFF " : "ON ");
    put(out, "QUOTES ON ESCAPES ON DELIMITED BY ',' ");
    escape_clause(run, out);
    if (run->flags & UNLOAD_NEW_CATALOGUE) encoding_clause(run, out, owner, table);
    // With a reload into a new file or a rebuild in place, both settings are ignored;
    // MakeLoadTable writes no clause for either.
    if (!db->reload_database_file && !db->rebuild_in_place) {
        if (db->compress_data) put(out, "COMPRESSED ");
        if (db->encryption_key) {
            // Built at its worst size and placed in room reserved first, so that no growth leaves
            // a copy of the key behind.
            const std::string algorithm =
                db->encryption_algorithm ? "ALGORITHM " + SqlQuotedLiteral(db->encryption_algorithm) + " "
                                         : "";
            std::string clause;
            // The 16 covers the 14 characters of "ENCRYPTED KEY " and the blank after the literal,
            // with one to spare.
            clause.reserve(SqlLiteralRoom(db->encryption_key) + algorithm.size() + 16);
            clause = "ENCRYPTED KEY ";
            SqlAppendQuotedLiteral(&clause, db->encryption_key);
            clause += ' ';
            clause += algorithm;
            // The extra byte is for the terminator dynb_null adds, which could otherwise make the
            // buffer grow once the key is in it.
            if (dynb_add(out, static_cast<uint32_t>(clause.size()) + 1)) put(out, clause);
            explicit_bzero(&clause[0], clause.size());
        }
    }
    dynb_null(out);
}

void MakeLoadTable(an_unload_info* run, a_dynb* out, const char* owner, const char* table, const char*,
                   const char* file, const char*, unsigned int checkpoint_off) {
    out->length = 0;
    put(out, "LOAD TABLE " + qualified(owner, table) + " \n");
    put(out, "\tFROM " + SqlQuotedLiteral(file) + "\n");
    if (owner && table && ascii::equal_nocase(owner, "dbo") &&
        (ascii::equal_nocase(table, "vz_script") || ascii::equal_nocase(table, "vz_user") ||
         ascii::equal_nocase(table, "vz_subscription")))
        put(out, "\tDEFAULTS ON\n");
    put(out, "\tFORMAT 'TEXT' QUOTES ON\n");
    // The reverse of the UNLOAD setting: rows written with ORDER ON are already sorted and load
    // with ORDER OFF, while unordered files leave the sorting to the load.
    put(out, run->db->unordered ? "\tORDER ON " : "\tORDER OFF ");
    put(out, "ESCAPES ON\n");
    escape_clause(run, out);
    put(out, "\tCHECK CONSTRAINTS OFF COMPUTES OFF\n");
    put(out, "\tSTRIP OFF DELIMITED BY ','\n");
    if (checkpoint_off) put(out, "\tWITH CHECKPOINT OFF\n");
    put(out, "\t");
    encoding_clause(run, out, owner, table);
    dynb_null(out);
}
