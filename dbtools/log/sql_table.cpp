/*
 * Turns decoded log operations into the text of an SQL script, through the handlers collected in
 * the table LogSQL at the end. SQLInit makes the state the handlers share; SQLSetConnection and
 * SQLSetOperationPos then set the store and the position that the following handlers write with,
 * so they have to come first. A handler reads the operation's table and values from
 * a_log_operation, opens typed entries in the connection's VStore and fills them directly or
 * through the LB_ helpers. SQLCommit only adds its text to the store; SQLEndTransaction with kind
 * 2 is what sends the store to the output callback. Scan marks and most checkpoint comments bypass
 * the store and go straight to that callback.
 */
#include "dbtools/log/sql_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dbtools/log/grouped_output.h"
#include "dbtools/log/log_bytes.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/log/stub_tables.h"
#include "frame/std_messages.h"
#include "utils/containers/bitset.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"
#include "utils/streams/ut_memstream.h"
#include "utils/streams/ut_zipstream.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_string.h"
#include "utils/time/date_format.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

// All ones stands for "none" in several roles: no user, no publication, no value of an entry, and
// a verify threshold that is switched off.
constexpr uint32_t kNoValue = 0xFFFFFFFFu;
constexpr unsigned kMsgCheckpointAt = 5389;     // (s) date and time of a checkpoint
constexpr unsigned kMsgCheckpointTime = 13986;  // the pattern of that date and time
// Inflating an upgrade archive stops here: the log is outside input.
constexpr uint64_t kArchiveLimit = uint64_t(1) << 30;

// One publication the output is limited to. values points into the state's filter_text, so that
// copy has to live as long as the list.
struct a_pub_filter {
    a_pub_filter* next;
    uint32_t publication;
    char* values;  // null: every value
};

// The column list of a row statement (an insert's table name, the prefix, the column names,
// "VALUES (") as last written for a table: the
// same definitions, columns, line modes and start of line give the same text, so it is copied
// instead of built again for every row.
constexpr uint32_t kListSlots = 16, kListColumns = 64, kListText = 1024;
// The fields up to modes are the key of a slot; columns is compared as well, because two rows of
// one table can carry different columns. prefix is compared by address, which is enough because
// the callers pass string literals: another address merely misses.
struct a_list_text {
    const a_log_table* table;  // null: free
    uint64_t definitions;      // a_log_operation::definitions when it was written
    const char* prefix;
    uint32_t start_line, end_line;
    uint32_t modes;
    uint32_t count;
    const a_log_column* columns[kListColumns];
    uint32_t length;
    char text[kListText];
};

// The state behind the opaque a_logop_state. It comes zeroed from ut_calloc, so zero has to stay a
// valid start for each field that SQLInit does not set. It must not move in memory, because the
// byte helper is given the address of store.
struct a_sql_state {
    a_output_callback output;
    a_output_param* param;
    uint64_t op_pos;
    a_log_operation* op;
    uint32_t verify_threshold;
    UTCollation* collation;
    a_log_bytes* lb;
    char conn_text[12];
    uint32_t conn_length;
    VStore* store;
    // Starts as 0, which is why SQLInit writes the matching text "1000" itself: SQLSetConnection
    // renews conn_text only when the number changes.
    uint16_t conn;
    a_pub_filter* filters;
    char* filter_text;
    // Most of these are 0 or 1. since_date is a date compared with a checkpoint's date, and
    // trigger_mode is 0 for nothing, 1 for begin and end comments, 2 for those comments and the
    // trigger's statements commented out.
    uint32_t comments_off, no_first, from_last_checkpoint, since_date, quiet, trigger_mode, verify;
    uint32_t owner_qualified, quote_all, comment_newline, replication, undo_comment, audit, reverse;
    a_redo_pos_format pos_format;
    a_message_callback msgrtn, errorrtn;
    a_reverse_output* ro;
    const char* output_directory;
    a_list_text* lists;  // kListSlots, made at the first row
};

a_sql_state* S(a_logop_state* s) {
    return reinterpret_cast<a_sql_state*>(s);
}

// ---- Names ----------------------------------------------------------------------------------

// Views, so that a name is compared with the words of its own length only (strlen of each word for
// every name was most of a translation's time).
constexpr std::string_view kReserved[] = {
    "add",     "all",        "alter",     "and",      "any",       "as",          "asc",        "begin",
    "between", "by",         "call",      "case",     "cast",      "check",       "close",      "column",
    "commit",  "constraint", "create",    "cross",    "current",   "cursor",      "declare",    "default",
    "delete",  "desc",       "distinct",  "drop",     "else",      "end",         "escape",     "except",
    "exec",    "execute",    "exists",    "fetch",    "first",     "for",         "foreign",    "from",
    "full",    "go",         "grant",     "group",    "having",    "if",          "in",         "index",
    "inner",   "insert",     "intersect", "into",     "is",        "join",        "key",        "left",
    "like",    "lock",       "not",       "null",     "of",        "on",          "open",       "option",
    "or",      "order",      "outer",     "primary",  "procedure", "publication", "references", "release",
    "remote",  "revoke",     "right",     "rollback", "select",    "set",         "some",       "table",
    "then",    "to",         "top",       "trigger",  "union",     "unique",      "update",     "user",
    "using",   "values",     "variable",  "verify",   "view",      "when",        "where",      "while",
    "with",    "work",
};

// For each first letter: where its words start in kReserved (which is in order) and which word
// lengths occur, so that most names are settled without comparing a single word.
struct ReservedIndex {
    // One entry more than there are letters: the words of letter i run from begin[i] up to begin[i
    // + 1], so the last letter needs an end too. A byte is enough while there are fewer than 256
    // words.
    uint8_t begin[27] = {};
    uint32_t lengths[26] = {};
};
// Walks the sorted words once. For the letter a it finds add, all, alter, and, any, as, asc:
// begin[0] is 0, begin[1] is 7, and the lengths 2, 3 and 5 set the bits 4 + 8 + 32 = 44. A letter
// without words gets an empty range and no bits.
constexpr ReservedIndex make_reserved_index() {
    ReservedIndex x;
    constexpr size_t kCount = sizeof kReserved / sizeof kReserved[0];
    for (int letter = 0, i = 0; letter < 26; ++letter) {
        x.begin[letter] = uint8_t(i);
        for (; size_t(i) < kCount && kReserved[i][0] == 'a' + letter; ++i)
            x.lengths[letter] |= uint32_t(1) << kReserved[i].size();
        x.begin[letter + 1] = uint8_t(i);
    }
    return x;
}
constexpr ReservedIndex kReservedIndex = make_reserved_index();

// The index takes the words of a letter as one unbroken run, which needs the order, and shifts a
// 32-bit mask by the word's length, which needs lengths below 32. Breaking either rule stops the
// build instead of letting a reserved word go out unquoted.
constexpr bool sorted_reserved() {
    for (size_t i = 1; i < sizeof kReserved / sizeof kReserved[0]; ++i)
        if (!(kReserved[i - 1] < kReserved[i]) || kReserved[i].size() > 31) return false;
    return true;
}
static_assert(sorted_reserved(), "the reserved words must stay in order and shorter than 32");

}  // namespace

// A name can go bare when it has 1 to 128 characters, begins with a letter or underscore, goes on
// with letters, digits or underscores, and is no reserved word in any case. "Table" needs quotes;
// "tables" does not, and is settled by the length mask because no word with t has six letters.
bool SqlNameNeedsQuotes(const char* name, uint64_t length) {
    if (length == 0 || length > 128) return true;
    auto c0 = static_cast<unsigned char>(name[0]);
    if (!(ascii::is_alpha(char(c0)) || c0 == '_')) return true;
    for (uint64_t i = 1; i < length; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (!(ascii::is_alnum(char(c)) || c == '_')) return true;
    }
    // An underscore has no place in the letter index, and a length above 31 would shift the mask
    // too far. No reserved word is of either sort, so both are answered before the lookup.
    if (c0 == '_' || length > 31) return false;
    const int letter = ascii::to_lower(char(c0)) - 'a';
    if (!((kReservedIndex.lengths[letter] >> length) & 1)) return false;
    for (int i = kReservedIndex.begin[letter]; i < kReservedIndex.begin[letter + 1]; ++i)
        if (kReserved[i].size() == length &&
            ascii::ncompare_nocase(kReserved[i].data(), name, size_t(length)) == 0)
            return true;
    return false;
}

namespace {

void put_text(a_sql_state* s, const char* text) {
    s->store->write(text);
}
// Fixed texts know their length: a row statement is mostly these.
template <size_t N>
__attribute__((always_inline)) inline void put(a_sql_state* s, const char (&text)[N]) {
    s->store->write(text, int(N - 1));
}

void putf(a_sql_state* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text is cut at 1023 bytes, so this is meant for short pieces such as numbers and positions.
// Text from the log goes through comment_text or the LB_ helpers.
void putf(a_sql_state* s, const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    put_text(s, buf);
}

// Writes a name, quoted when the state asks for it on all names, when the value is flagged so, or
// when it would not read as a plain identifier. LOGVAL_SQL_PLAIN spares the check of the
// characters but does not override the other two. Names pass 1 to the quote helpers, string values
// pass 0. A missing name writes nothing.
void name(a_sql_state* s, const a_log_value* v) {
    if (v == nullptr || v->bytes == nullptr) return;
    const bool plain = (v->flags & LOGVAL_SQL_PLAIN) || !SqlNameNeedsQuotes(v->bytes, v->length);
    if (s->quote_all || (v->flags & LOGVAL_NEEDS_QUOTES) || !plain) {
        LB_LogQuote(s->lb, 1);
        LB_LogBuffer(s->lb, v->bytes, v->length, 1);
        LB_LogQuote(s->lb, 1);
    } else {
        s->store->write(v->bytes, int(v->length));
    }
}

// The owner is left out between the begin and end of a table load even when owners are asked for.
// list_modes carries that mark for this reason.
void table_name(a_sql_state* s, const a_log_table* t) {
    if (s->owner_qualified && !(s->store->mark & V_MARK_LOAD_TABLE) && t->owner.length > 0) {
        name(s, &t->owner);
        put(s, ".");
    }
    name(s, &t->name);
}

bool in_trigger(const a_sql_state* s) {
    return (s->store->mark & V_MARK_TRIGGER) != 0;
}

// A newline inside a statement; "-- " starts the next line of a statement a trigger ran.
void nl(a_sql_state* s) {
    LB_LogNL(s->lb);
    if (s->trigger_mode == 2 && in_trigger(s)) put(s, "-- ");
}

// The first line of a statement a trigger ran, commented out like its others: left to run, its
// first line alone would be another statement (a DELETE without its WHERE).
void trigger_first_line(a_sql_state* s) {
    if (s->trigger_mode == 2 && in_trigger(s)) put(s, "-- ");
}

// Closes each statement: the next one counts its line length from zero again, and the store is
// marked as holding statements, which SQLRollback looks at before it writes ROLLBACK WORK.
void end_statement(a_sql_state* s) {
    s->store->clearLineLength();
    s->store->mark |= V_MARK_STATEMENTS;
}

// A comment header "--" keyword "-" connection "-" position; the caller continues the line
// and ends it with header_end (or header_line ends it). False when comments are off, or outside a
// connection's transaction (no store to write it to: a damaged log can put an entry there).
bool header(a_sql_state* s, const char* keyword, bool end_line = false) {
    if (s->comments_off || s->store == nullptr) return false;
    s->store->opInit(OP_COMMENT, kNoValue, 0);
    // One write of the whole header: it starts every statement.
    char line[200];
    // With the keyword cut to 120 characters and a connection number of at most five digits, the
    // header takes at most 2 + 120 + 1 + 5 + 1 + 23 + 1 = 153 bytes. A longer keyword limit has to
    // be weighed against the buffer.
    line[0] = line[1] = '-';
    size_t n = 2;
    const size_t k = strnlen(keyword, 120);
    memcpy(line + n, keyword, k);
    n += k;
    line[n++] = '-';
    // Copies the whole fixed-size field, but n moves on by the used length only, so the bytes
    // after it are overwritten by the next part.
    memcpy(line + n, s->conn_text, sizeof s->conn_text);
    n += s->conn_length;
    line[n++] = '-';
    // Cut where a 24-byte buffer of the position would be.
    const size_t m = RedoPosCustomText(s->op_pos, line + n, &s->pos_format);
    n += m < 23 ? m : 23;
    if (end_line) line[n++] = '\n';
    s->store->write(line, int(n));
    // The newline went into the store as part of the line, past the byte helper, which therefore
    // has to be told that a line has ended.
    if (end_line) LB_LineEnded(s->lb);
    return true;
}
void header_end(a_sql_state* s) {
    LB_LogNL(s->lb);
}
void header_line(a_sql_state* s, const char* keyword) {
    header(s, keyword, true);
}

// Text from the log on a comment line.
void comment_text(a_sql_state* s, const char* text, uint64_t length) {
    LB_LogComment(s->lb, text, length);
}
void comment_text(a_sql_state* s, const char* text) {
    if (text) comment_text(s, text, strlen(text));
}

void mark_undo_adjust(a_sql_state* s) {
    s->store->mark |= V_MARK_ROW_OPS | V_MARK_UNDO_UNIT;
}

// Sends an entry straight to the output callback.
int send(a_sql_state* s, uint8_t type, uint32_t value, uint64_t position, const char* data, uint32_t length) {
    // The result is the callback's own, or 0 without a callback. SQLScanStart compares it with the
    // length it sent, so it counts as the number of bytes taken.
    if (s->output == nullptr) return 0;
    a_output_data rec = {};
    rec.data = data ? data : "";
    rec.length = length;
    rec.position = position;
    rec.connection = s->conn;
    rec.user_id = kNoValue;
    rec.op_type = type;
    rec.op_value = value;
    rec.store = s->store;
    return s->output(s->param, nullptr, &rec);
}

// ---- Columns and values ---------------------------------------------------------------------

uint32_t index_of(const a_column_value* cv) {
    return uint32_t(cv->column - cv->table->columns);
}
// present is a bitmap by column index: index 10 is bit 2 of byte 1. A list without a bitmap holds
// no column.
bool has_column(const a_val_list* list, const a_column_value* cv) {
    if (list->present == nullptr || cv->column == nullptr) return false;
    uint32_t i = index_of(cv);
    return (list->present[i / 8] >> (i % 8)) & 1;
}
// entries is addressed by the column's index in the table, not by its place in the linked list, so
// a value of one list leads straight to the same column in another. Null when that list has no
// such column.
const a_column_value* find(const a_val_list* list, const a_column_value* cv) {
    return has_column(list, cv) ? &list->entries[index_of(cv)] : nullptr;
}
// No article stands for the whole table and accepts everything. With an article, a value that has
// no column definition belongs to none.
bool in_article(const a_log_article* a, const a_column_value* cv) {
    return a == nullptr || (cv->column && SetIsElement(a->columns, cv->column->column_number));
}
// Without a primary key the whole row is the identity of a row.
bool is_key(const a_column_value* cv) {
    if (cv->column == nullptr) return false;
    if (cv->table && !(cv->table->flags & LOGTAB_PRIMARY_KEY)) return true;
    return (cv->column->flags & LOGCOL_PRIMARY_KEY) != 0;
}
// A threshold of 0 or kNoValue means no limit. For domains 3 and 27 the width is worked out from
// the two domain widths: 30 and 6 give (30 - 6 + 1) / 2 + (6 + 1) / 2 + 2 = 12 + 3 + 2 = 17, which
// is then compared with the threshold.
bool too_wide(const a_sql_state* s, const a_column_value* cv) {
    if (s->verify_threshold == 0 || s->verify_threshold == kNoValue || cv->column == nullptr) return false;
    const a_log_column* c = cv->column;
    uint32_t width = c->width;
    if (c->domain.domain == 3 || c->domain.domain == 27) {
        uint32_t p = c->domain.width[0], sc = c->domain.width[1];
        width = (p - sc + 1) / 2 + (sc + 1) / 2 + 2;
        return width >= s->verify_threshold;
    }
    return width >= s->verify_threshold;
}

void column_name(a_sql_state* s, const a_column_value* cv) {
    if (cv->column) name(s, &cv->column->name);
}

// What besides the columns decides a column list's text.
uint32_t list_modes(const a_sql_state* s) {
    return s->lb->comment_newline | s->lb->line_mode << 1 |
           uint32_t(s->trigger_mode == 2 && in_trigger(s)) << 2 |
           uint32_t((s->store->mark & V_MARK_LOAD_TABLE) != 0) << 3;
}

// Three kinds of list, told apart by the first characters of the prefix, get separate slots: for
// table 5 the insert list lands in slot 15 and the VERIFY list in 16 % 16 = 0. Tables may share a
// slot; the key check in log_values catches that and the later list replaces the earlier. Null
// when there is no memory, and the list is then built each time.
a_list_text* list_slot(a_sql_state* s, const a_log_table* t, const char* prefix) {
    if (s->lists == nullptr) {
        s->lists = static_cast<a_list_text*>(ut_calloc(sizeof(a_list_text) * kListSlots));
        if (s->lists == nullptr) return nullptr;
    }
    const uint32_t kind = prefix[0] == ' ' ? 0 : prefix[1] == 'V' ? 1 : 2;
    return &s->lists[(t->table_id * 3 + kind) % kListSlots];
}

// The column list and VALUES of an insert (after the table's name when given), or a VERIFY or
// FOUND list when given a value list.
void log_values(a_sql_state* s, const char* prefix, const a_log_article* article, const a_val_list* vlist,
                const a_log_table* named = nullptr) {
    a_log_operation* op = s->op;
    // Columns come from the old values where the operation has them, otherwise from the new ones.
    // A VERIFY or FOUND list with verify set to 1 takes the new values' columns, so it names what
    // the update changed.
    const bool old_empty = op->old_values.count == 0 && op->old_values.first == nullptr;
    const a_val_list* source =
        (!old_empty && (vlist == nullptr || s->verify != 1)) ? &op->old_values : &op->new_values;
    const bool all = article == nullptr && vlist == nullptr;
    // The rule for which columns take part. It is applied in the cache check, in the column names
    // and in the values, and it has to give the same answer in all three, or names and values
    // would no longer pair up. VERIFY and FOUND lists leave out key columns, which the WHERE
    // clause already tests, and columns too wide to compare.
    auto chosen = [&](const a_column_value* cv) {
        if (all) return true;
        if (!in_article(article, cv)) return false;
        if (vlist && (is_key(cv) || too_wide(s, cv))) return false;
        return true;
    };
    const a_log_table* table = op->current_table;
    a_list_text* cached = table ? list_slot(s, table, prefix) : nullptr;
    // The line length at the start belongs to the key because the wrapping depends on it: the same
    // columns break at other places after a longer beginning.
    const uint32_t start_line = s->store->lineLength(), modes = list_modes(s) | uint32_t(named != nullptr)
                                                                                    << 4;
    bool hit = cached && cached->table == table && cached->definitions == op->definitions &&
               cached->prefix == prefix && cached->start_line == start_line && cached->modes == modes &&
               s->lb->pending_hex == 0 && s->store->keeps();
    // The slot's key fits, but this row may still carry other columns. They are compared one by
    // one, and the count at the end catches a row that has fewer than the slot.
    if (hit) {
        uint32_t n = 0;
        for (const a_column_value* cv = source->first; cv && hit; cv = cv->next)
            if (chosen(cv)) hit = n < cached->count && cached->columns[n++] == cv->column;
        hit = hit && n == cached->count;
    }
    if (hit) {
        s->store->write(cached->text, int(cached->length));
        // Puts the counter where writing the list afresh would have left it, so the values that
        // follow wrap in the same places.
        s->store->setLineLength(cached->end_line);
    } else {
        // Taken before the table's name, so the cached text includes the name when one is given.
        const uint64_t mark = s->store->writeMark();
        if (named) table_name(s, named);
        uint32_t count = 0;
        // The list is written in any case; keep only decides whether it can be cached. It turns
        // false with hex pending, beyond 64 columns, or at a column without a definition, since
        // such a list could not be compared later.
        bool keep = cached != nullptr && s->lb->pending_hex == 0;
        for (const a_column_value* cv = source->first; cv; cv = cv->next) {
            if (!chosen(cv)) continue;
            put_text(s, count == 0 ? prefix : ",");
            uint32_t len = cv->column ? uint32_t(cv->column->name.length) : 0;
            // Lines are held to 80 characters: at 70, a name of 9 gives 70 + 9 + 2 = 81 and moves
            // to the next line. The test is skipped at the start of a line, where a break would
            // gain nothing.
            if (s->store->lineLength() != 0 && s->store->lineLength() + len + 2 > 80) {
                nl(s);
                put(s, "      ");
            }
            column_name(s, cv);
            if (keep && count < kListColumns && cv->column)
                cached->columns[count] = cv->column;
            else
                keep = false;
            ++count;
        }
        // With no column chosen there is no list and no VALUES, and the slot has not been touched,
        // so what it holds stays valid.
        if (count == 0) return;
        put(s, ")");
        nl(s);
        put(s, "VALUES (");
        uint32_t length = 0;
        const char* text = keep && s->lb->pending_hex == 0 ? s->store->writtenSince(mark, &length) : nullptr;
        if (text && length <= kListText) {
            memcpy(cached->text, text, length);
            cached->length = length;
            cached->table = table;
            cached->definitions = op->definitions;
            cached->prefix = prefix;
            cached->start_line = start_line;
            cached->end_line = s->store->lineLength();
            cached->modes = modes;
            cached->count = count;
        } else if (cached) {
            // The loop above may have overwritten the slot's columns already. Freed, it cannot
            // offer its former text for the wrong columns.
            cached->table = nullptr;
        }
    }
    // Walks the same source with the same choice as the names. A VERIFY or FOUND list takes each
    // value from the list it was given, and hands on null for a column that list lacks.
    bool first = true;
    for (const a_column_value* cv = source->first; cv; cv = cv->next) {
        if (!chosen(cv)) continue;
        if (!first) put(s, ",");
        first = false;
        const a_column_value* v = cv;
        if (vlist)
            v = find(vlist, cv);
        else if (!old_empty) {
            // The new value wins over the old one. An insert made from an update thereby gets the
            // whole row: old values (1, 'a') with a new 'b' for the second column give VALUES
            // (1,'b').
            const a_column_value* n = find(&op->new_values, cv);
            if (n) v = n;
        }
        LB_LogColValue(s->lb, v);
    }
    put(s, ")");
}

// Writes the conditions that find the row, one line for each key column the article has: " WHERE
// id=5", then "   AND part=2". In a table without a primary key is_key accepts each column, so the
// whole row is compared.
void log_equal_list(a_sql_state* s, const a_val_list* list, const a_log_article* article) {
    bool first = true;
    for (const a_column_value* cv = list->first; cv; cv = cv->next) {
        if (!is_key(cv) || !in_article(article, cv)) continue;
        nl(s);
        put_text(s, first ? " WHERE " : "   AND ");
        first = false;
        column_name(s, cv);
        // "= NULL" is true for no row in SQL, so a null needs IS NULL. A value staged in a
        // variable is compared through the variable even when flagged null.
        if (cv->value.flags & LOGVAL_NULL && !cv->in_variable) {
            put(s, " IS NULL");
        } else {
            put(s, "=");
            LB_LogColValue(s->lb, cv);
        }
    }
}

// The values as they were before the operation find the row. An operation without old values, such
// as an insert turned into a delete by a reversed scan, is found by its new ones.
const a_val_list* identity(a_sql_state* s) {
    return s->op->old_values.first ? &s->op->old_values : &s->op->new_values;
}

// Without a primary key several equal rows can match the WHERE clause; FIRST limits the statement
// to one of them, as the log entry was about one row.
bool write_first(const a_sql_state* s, const a_log_table* t) {
    return !(t->flags & LOGTAB_PRIMARY_KEY) && !s->no_first;
}

// ---- Row statements -------------------------------------------------------------------------

enum { KIND_INSERT = 0, KIND_UPDATE = 1, KIND_DELETE = 2 };

// Opens a group in the store that finish_row closes, so the two have to be paired. In replication
// without filters, entries other than the plain row also switch the byte helper's comment newlines
// on; finish_row puts the configured setting back.
void begin_row(a_sql_state* s, a_op_type type) {
    s->store->setGroupStatus(1);
    if (type != OP_ROW && s->replication && s->filters == nullptr) LB_SetCommentNL(s->lb, 1);
}
void finish_row(a_sql_state* s) {
    end_statement(s);
    if (s->replication) LB_SetCommentNL(s->lb, s->comment_newline);
    s->store->setGroupStatus(0);
}
// Called twice around each row statement: create 1 declares and fills the variables of long values
// before it, create 0 drops them after it. Both calls need the same arguments and unchanged
// operation values, so that each variable created is also dropped.
void blob_vars(a_sql_state* s, const a_log_article* article, a_op_type type, uint16_t value, uint32_t kind,
               uint32_t create) {
    if (s->op->new_values.variable_count == 0 && s->op->old_values.variable_count == 0 &&
        s->op->verify_values.variable_count == 0)
        return;
    sql_blob_var(s->store, s->lb, s->conn, s->verify, s->verify_threshold, s->op,
                 const_cast<a_log_article*>(article), type, value, kind, create);
}

// An entry without text that closes a row. SQLUpdate also writes it alone in the place of an
// update it leaves out.
void row_end_marker(a_sql_state* s) {
    s->store->opInit(OP_ROW_END, 0, 0);
    end_statement(s);
}

// The order matters: the header and the variables open entries of their own, so the statement's
// entry is opened after them and directly before its text. The variables are dropped after the
// statement that reads them.
void write_insert(a_sql_state* s, a_op_type type, const a_log_article* article, uint32_t value) {
    const a_log_table* t = s->op->current_table;
    begin_row(s, type);
    if (type == OP_ROW)
        header_line(s, "INSERT");
    else if (s->replication && type == OP_ROW_ARTICLES)
        header_line(s, "PUBLISHED_SQL");
    else if (s->replication && type == OP_ROW_NEW)
        header_line(s, "NEW");
    blob_vars(s, article, type, uint16_t(value), KIND_INSERT, 1);
    s->store->opInit(type, value, 0);
    trigger_first_line(s);
    put(s, "INSERT INTO ");
    log_values(s, " (", article, nullptr, t);
    blob_vars(s, article, type, uint16_t(value), KIND_INSERT, 0);
    finish_row(s);
    if (type == OP_ROW || type == OP_ROW_ARTICLES) row_end_marker(s);
}

// The row is found by its old values, or by the new ones when this delete reverses an insert. With
// an article given, only key columns of that article are compared.
void write_delete(a_sql_state* s, a_op_type type, const a_log_article* article, uint32_t value) {
    const a_log_table* t = s->op->current_table;
    begin_row(s, type);
    if (type == OP_ROW)
        header_line(s, "DELETE");
    else if (s->replication && type == OP_ROW_OLD)
        header_line(s, "OLD");
    blob_vars(s, article, type, uint16_t(value), KIND_DELETE, 1);
    s->store->opInit(type, value, 0);
    trigger_first_line(s);
    put_text(s, write_first(s, t) ? "DELETE FIRST FROM " : "DELETE FROM ");
    table_name(s, t);
    log_equal_list(s, identity(s), article);
    blob_vars(s, article, type, uint16_t(value), KIND_DELETE, 0);
    finish_row(s);
    if (type == OP_ROW) row_end_marker(s);
}

// SET takes the new values, WHERE the row's identity. As in write_insert, the statement's entry
// may be opened only after the header and the variables have had theirs.
void write_update(a_sql_state* s, a_op_type type, const a_log_article* article, uint32_t value) {
    const a_log_table* t = s->op->current_table;
    a_log_operation* op = s->op;
    begin_row(s, type);
    if (type == OP_ROW) header_line(s, "UPDATE");
    blob_vars(s, article, type, uint16_t(value), KIND_UPDATE, 1);
    // A plain update is announced by an entry without text ahead of its own; the copies made for
    // articles go without it.
    if (type == OP_ROW) {
        s->store->opInit(OP_UPDATE_FOLLOWS, value, 0);
    }
    s->store->opInit(type, value, 0);
    trigger_first_line(s);
    put_text(s, write_first(s, t) ? "UPDATE FIRST " : "UPDATE ");
    table_name(s, t);
    bool first = true;
    for (const a_column_value* cv = op->new_values.first; cv; cv = cv->next) {
        if (!in_article(article, cv)) continue;
        if (!first) put(s, ",");
        nl(s);
        put_text(s, first ? "   SET " : "       ");
        first = false;
        column_name(s, cv);
        put(s, "=");
        LB_LogColValue(s->lb, cv);
    }
    // The old values go into a VERIFY list before WHERE when verifying is on. An OP_UPDATE_FOUND
    // statement has them in a FOUND list after WHERE instead.
    if (s->verify && type != OP_UPDATE_FOUND)
        log_values(s, "\nVERIFY (", nullptr, op->verify_values.first ? &op->verify_values : &op->old_values);
    log_equal_list(s, identity(s), article);
    if (type == OP_UPDATE_FOUND) log_values(s, "\n FOUND (", nullptr, &op->old_values);
    blob_vars(s, article, type, uint16_t(value), KIND_UPDATE, 0);
    finish_row(s);
    if (type == OP_ROW || type == OP_ROW_ARTICLES) row_end_marker(s);
}

// ---- Publications ---------------------------------------------------------------------------

bool part_passes(a_sql_state* s, uint32_t publication, const a_log_value* value, uint32_t type) {
    // Without filters every publication passes. Otherwise a filter on the same publication has to
    // accept one piece of the value, without regard to case: the filter 3:a,b accepts the value
    // "B,c" for publication 3 through its first piece. A publication that no filter names is
    // refused.
    if (s->filters == nullptr) return true;
    bool empty = value == nullptr || (value->flags & LOGVAL_NULL) || value->length == 0;
    if (empty && (type == OP_SUBSCRIBE_BY || type == OP_OLD_SUBSCRIBE_BY || type == OP_NEW_SUBSCRIBE_BY))
        return false;
    // Pieces of the value split at ","; longer values are compared whole beyond the buffer.
    char buf[1032];
    size_t n = empty ? 0 : size_t(value->length < 1031 ? value->length : 1031);
    if (n) memcpy(buf, value->bytes, n);
    buf[n] = 0;
    for (a_pub_filter* f = s->filters; f; f = f->next) {
        // The same publication may stand in the list more than once, so a filter that does not
        // match leads on to the next one.
        if (f->publication != publication) continue;
        if (f->values == nullptr) return true;
        for (char* piece = buf;;) {
            char* comma = strchr(piece, ',');
            size_t plen = comma ? size_t(comma - piece) : strlen(piece);
            // The filter's values are walked by pointer and length, because parse_filters cuts the
            // text at ";" and ":" but leaves the commas in place.
            for (const char* fv = f->values;;) {
                const char* fc = strchr(fv, ',');
                size_t flen = fc ? size_t(fc - fv) : strlen(fv);
                if (flen == plen && ascii::ncompare_nocase(fv, piece, plen) == 0) return true;
                if (!fc) break;
                fv = fc + 1;
            }
            if (!comma) break;
            piece = comma + 1;
        }
    }
    return false;
}

// Writes one publication entry with its subscription value, under null_type when there is no
// value. The filter is asked first, so a refused publication leaves neither comment nor entry. In
// replication a comment precedes the entry, such as
// --PUBLICATION-1000-<position>-0007-OLD_SUBSCRIBE_BY- for publication 7; passthrough types get
// none.
void log_part(a_sql_state* s, uint32_t publication, const a_log_value* value, uint8_t null_type,
              uint8_t type) {
    bool present = value && !(value->flags & LOGVAL_NULL) && value->bytes;
    uint8_t t = present ? type : null_type;
    if (!part_passes(s, publication, value, t)) return;
    if (s->replication && t != OP_PASSTHROUGH_SUB && t != OP_PASSTHROUGH_SUB_NULL) {
        if (header(s, "PUBLICATION")) {
            putf(s, "-%04u", publication);
            if (t == OP_OLD_SUBSCRIBE_BY || t == OP_OLD_SUBSCRIBE_BY_NULL)
                put(s, "-OLD_");
            else if (t == OP_NEW_SUBSCRIBE_BY || t == OP_NEW_SUBSCRIBE_BY_NULL)
                put(s, "-NEW_");
            else
                put(s, "-");
            put(s, "SUBSCRIBE");
            // This is a range test: it relies on the types that carry a value having neighbouring
            // numbers in the enum.
            if (t >= OP_SUBSCRIBE_BY && t <= OP_NEW_SUBSCRIBE_BY) put(s, "_BY-");
            header_end(s);
        }
    }
    s->store->opInit(t, publication, 0);
    if (present) s->store->write(value->bytes, int(value->length));
}

template <class F>
void for_articles(a_log_table* t, F f) {
    // The ring is anchored in the table itself, so reaching the anchor ends the walk, and a null
    // link stands for a ring never set up. The cast needs the link to be the article's first
    // member. f may change the article but must not unlink it, since r->next is read afterwards.
    for (a_log_ring* r = t->articles.next; r && r != &t->articles; r = r->next)
        f(reinterpret_cast<a_log_article*>(r));
}

// True for an empty list, which asks nothing of the article.
bool holds_every(const a_log_article* a, const a_val_list* list) {
    for (const a_column_value* cv = list->first; cv; cv = cv->next)
        if (!in_article(a, cv)) return false;
    return true;
}
// Two articles that agree on each column of the list would get the same statement, so one
// statement can serve both.
bool same_columns(const a_log_article* a, const a_log_article* b, const a_val_list* list) {
    for (const a_column_value* cv = list->first; cv; cv = cv->next)
        if (in_article(a, cv) != in_article(b, cv)) return false;
    return true;
}
bool has_articles(const a_log_table* t) {
    return t->article_count > 0 && t->articles.next && t->articles.next != &t->articles;
}

// Exchanges the old and new value of each column that has both, so an update from 5 to 6 becomes
// SET x=5 for the row where x is 6. The variable number and flag move along with the value they
// describe. A column with only a new value stays as it is.
void reverse_values(a_sql_state* s) {
    a_log_operation* op = s->op;
    for (a_column_value* n = op->new_values.first; n; n = n->next) {
        a_column_value* o = const_cast<a_column_value*>(find(&op->old_values, n));
        if (o == nullptr) continue;
        a_log_value tv = n->value;
        n->value = o->value;
        o->value = tv;
        int32_t tn = n->variable_number;
        n->variable_number = o->variable_number;
        o->variable_number = tn;
        uint8_t ti = n->in_variable;
        n->in_variable = o->in_variable;
        o->in_variable = ti;
    }
    // The flags have moved between the lists, so both counts are taken again: blob_vars skips its
    // work when they are 0.
    for (a_val_list* l : {&op->new_values, &op->old_values}) {
        l->variable_count = 0;
        for (a_column_value* cv = l->first; cv; cv = cv->next) l->variable_count += cv->in_variable;
    }
}

// ---- Checkpoints, archives ------------------------------------------------------------------

int write_archive(a_sql_state* s, const char* path, const UTString& archive) {
    // O_EXCL makes this fail when the path exists, so an earlier archive is never overwritten, and
    // O_NOFOLLOW refuses a link in its place. Mode 0600 leaves the file to its owner.
    int fd = _posix_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        char text[600];
        snprintf(text, sizeof text, "Cannot open post upgrade archive '%s': %s", path, strerror(errno));
        if (s->errorrtn) s->errorrtn(text);
        return 0;
    }
    const char* failure = nullptr;
    int write_errno = 0;
    uint64_t total = 0;
    UTBufIStream packed(archive.text(), archive.length());
    UTZipIStream z(&packed, UT_ZIP_DECOMPRESS_ZLIB);
    unsigned char out[16384];
    for (;;) {
        const uint64_t n = z.get(out, sizeof out);
        if (n == 0) break;
        total += n;
        // Tested before the block is written, so the file never grows beyond the limit however far
        // the data would inflate.
        if (total > kArchiveLimit) break;
        for (uint64_t done = 0; done < n;) {
            // A write may take fewer bytes than it was offered, so the rest is offered again. A
            // result of 0 sets no errno; it counts as a full disk, which also keeps the loop from
            // running for ever.
            const int32_t w = _posix_write(fd, out + done, size_t(n - done));
            if (w <= 0) {
                write_errno = w < 0 ? errno : ENOSPC;
                break;
            }
            done += uint64_t(w);
        }
        if (write_errno) break;
    }
    // A clean end of the compressed data, within the limit, and nothing but it in the archive.
    if (write_errno)
        failure = "write";
    else if (archive.length() == 0 || total > kArchiveLimit || !z.eof || z.status != 0)
        failure = "inflate";
    // An error of an earlier write can surface at the close, so a failed close counts as a failed
    // write. A failure already found keeps its own message.
    if (_posix_close(fd) != 0 && failure == nullptr) {
        write_errno = errno;
        failure = "write";
    }
    char text[600];
    if (failure) {
        if (write_errno)
            snprintf(text, sizeof text, "Error writing to post upgrade archive '%s': %s", path,
                     strerror(write_errno));
        else
            snprintf(text, sizeof text, "Could not decompress data for post upgrade archive '%s'", path);
        _posix_unlink(path);
        if (s->errorrtn) s->errorrtn(text);
        return 0;
    }
    snprintf(text, sizeof text, "Post upgrade archive written: '%s'", path);
    if (s->msgrtn) s->msgrtn(text);
    return 1;
}

// Leaves both pointers null, so no filter can point into the freed text.
void free_filters(a_sql_state* s) {
    for (a_pub_filter* f = s->filters; f;) {
        a_pub_filter* next = f->next;
        ut_free(f);
        f = next;
    }
    s->filters = nullptr;
    ut_free(s->filter_text);
    s->filter_text = nullptr;
}

// "pub[:v1,v2];pub..." split in a copy of the text.
void parse_filters(a_sql_state* s, const char* text) {
    // "3:a,b;5" gives publication 3 with the values "a,b" and publication 5 with null, which
    // accepts each value. A colon with nothing after it gives an empty list, which is not the same
    // as none. A trailing ";" adds no entry.
    if (text == nullptr || *text == 0) return;
    s->filter_text = static_cast<char*>(ut_alloc(strlen(text) + 1));
    if (s->filter_text == nullptr) return;
    strcpy(s->filter_text, text);
    // Entries are appended through the address of the last link, which keeps them in the order of
    // the text without a special case for the first.
    a_pub_filter** tail = &s->filters;
    for (char* entry = s->filter_text; entry && *entry;) {
        char* semi = strchr(entry, ';');
        if (semi) *semi = 0;
        auto* f = static_cast<a_pub_filter*>(ut_calloc(sizeof(a_pub_filter)));
        if (f == nullptr) return;
        char* colon = strchr(entry, ':');
        if (colon) {
            *colon = 0;
            f->values = colon + 1;
        }
        f->publication = uint32_t(strtoul(entry, nullptr, 10));
        *tail = f;
        tail = &f->next;
        entry = semi ? semi + 1 : nullptr;
    }
}

}  // namespace

// ---- Long values ----------------------------------------------------------------------------

namespace {

// Carries one long value's variable through VStore::outputBlob, which hands it back to
// sql_build_blob as its parameter. It lasts for the whole value, so parts goes on counting across
// the calls.
struct a_blob_context {
    VStore* store;
    a_log_bytes* lb;
    const a_column_value* cv;
    uint8_t type;
    uint16_t value;
    uint64_t parts;  // parts of the value written so far
};

// CREATE, SET and DROP all take the name from here, so they agree. The column's number is used
// where a definition is known, otherwise the variable's; image is handed on with it as a further
// part of the name.
void var_name(a_log_bytes* lb, const a_column_value* cv) {
    LB_LogVar(lb, int32_t(cv->column ? cv->column->column_number : uint32_t(cv->variable_number)), cv->image);
}

bool binary_column(const a_column_value* cv) {
    return (cv->value.flags & LOGVAL_BINARY) || (cv->column && (cv->column->flags & LOGCOL_BINARY));
}

}  // namespace

// Output callback for one stretch of a long value. A stretch of 9000 bytes becomes three SET
// statements of 4000, 4000 and 1000 bytes, each an entry of its own, and the later ones append
// with ||. It returns the full length, so the whole stretch counts as taken.
int sql_build_blob(a_output_param* context, a_output_share*, void* record) {
    auto* c = reinterpret_cast<a_blob_context*>(context);
    auto* piece = static_cast<a_output_data*>(record);
    const char* data = static_cast<const char*>(piece->data);
    for (uint32_t at = 0; at < piece->length; at += 4000) {
        uint32_t n = piece->length - at < 4000 ? piece->length - at : 4000;
        c->store->opInit(c->type, c->value, 0);
        c->store->write("SET ");
        var_name(c->lb, c->cv);
        c->store->write(" = ");
        // Every part after the value's first appends: a value staged in several entries
        // must not restart the variable at each of them.
        if (c->parts > 0) {
            var_name(c->lb, c->cv);
            c->store->write(" || ");
        }
        if (binary_column(c->cv)) {
            LB_LogBinary(c->lb, data + at, n);
        } else {
            LB_LogQuote(c->lb, 0);
            LB_LogBuffer(c->lb, data + at, n, 0);
            LB_LogQuote(c->lb, 0);
        }
        c->store->clearLineLength();
        ++c->parts;
    }
    return int(piece->length);
}

void sql_blob_var(VStore* store, a_log_bytes* lb, uint16_t, uint32_t verify, uint32_t verify_threshold,
                  a_log_operation* op, a_log_article* article, a_op_type type, uint16_t value, uint32_t kind,
                  uint32_t create) {
    // Only values staged in a variable, and only those of columns the article has.
    auto held = [&](const a_column_value* cv) {
        return cv->in_variable && !(cv->value.flags & LOGVAL_NULL && !cv->in_variable) &&
               in_article(article, cv);
    };
    // Creates and fills one variable, or drops it. The entries carry the type and value of the row
    // statement, so they are marked like the statement they belong to.
    auto one = [&](const a_column_value* cv) {
        store->opInit(type, value, 0);
        if (!create) {
            store->write("DROP VARIABLE ");
            var_name(lb, cv);
            store->clearLineLength();
            return;
        }
        store->write("CREATE VARIABLE ");
        var_name(lb, cv);
        store->write(binary_column(cv) ? " LONG BINARY" : " LONG VARCHAR");
        store->clearLineLength();
        a_blob_context c{store, lb, cv, type, value, 0};
        store->outputBlob(cv->variable_number, sql_build_blob, reinterpret_cast<a_output_param*>(&c),
                          nullptr);
        // The row statement that follows starts without pending hex; log_values can use its cached
        // column list only when this is 0.
        lb->pending_hex = 0;
    };
    // 0 is an insert, 1 an update and 2 a delete, in step with the KIND_ constants. Inserts and
    // updates write their new values, so all of those held in variables are needed.
    if (kind == 0 || kind == 1)
        for (const a_column_value* cv = op->new_values.first; cv; cv = cv->next)
            if (held(cv)) one(cv);
    const a_val_list* old = &op->old_values;
    // A delete without old values reverses an insert and is found by its new values, in step with
    // identity().
    if (kind == 2 && old->first == nullptr) old = &op->new_values;
    for (const a_column_value* cv = old->first; cv; cv = cv->next) {
        if (!held(cv)) continue;
        // Old values are needed where the statement mentions them: all of them for an insert,
        // which fills its row from them, and the key columns for a WHERE clause. Others count only
        // with verifying on, and with verify 1 only when the column was also updated and its width
        // is within the threshold.
        bool take = kind == 0 || is_key(cv);
        if (!take && verify != 0) {
            take = true;
            if (verify == 1) {
                uint32_t width = cv->column ? cv->column->width : 0;
                take = has_column(&op->new_values, cv) &&
                       (verify_threshold == 0 || verify_threshold == kNoValue || width <= verify_threshold);
            }
        }
        if (take) one(cv);
    }
    for (const a_column_value* cv = op->verify_values.first; cv; cv = cv->next)
        if (held(cv)) one(cv);
}

// ---- Handlers -------------------------------------------------------------------------------

int SQLScanStart(a_logop_state* st, uint64_t start) {
    a_sql_state* s = S(st);
    int ok = 1;
    if (s->replication) {
        char line[64], pos[24];
        RedoPosToString(start, pos, sizeof pos);
        int n = snprintf(line, sizeof line, "--STARTING_LOG_OFFSET-1000-%s\n", pos);
        if (s->output && send(s, OP_COMMENT, kNoValue, REDO_POS_NONE, line, uint32_t(n)) != n) ok = 0;
    }
    if (s->output && send(s, OP_SCAN_START, 0, REDO_POS_NONE, "", 0) != 0) ok = 0;
    return ok;
}

// The end mark has no text: length only tells whether a checkpoint ended the scan, and op_value is
// 0 for a normal end and 1 otherwise. The callback has to answer with that same length for the
// call to succeed.
int SQLScanStop(a_logop_state* st, uint64_t position, uint32_t normal, uint32_t checkpoint) {
    a_sql_state* s = S(st);
    if (s->output == nullptr) return 1;
    a_output_data rec = {};
    rec.data = "";
    rec.length = checkpoint ? 1 : 0;
    rec.position = position;
    rec.user_id = kNoValue;
    rec.op_type = OP_SCAN_END;
    rec.op_value = normal ? 0 : 1;
    return s->output(s->param, nullptr, &rec) == int(rec.length) ? 1 : 0;
}

// The position stays in force for the headers written until the next call.
int SQLSetOperationPos(a_logop_state* st, uint64_t position) {
    S(st)->op_pos = position;
    return 1;
}

int SQLStatistic(a_logop_state* st, uint16_t file, uint16_t) {
    send(S(st), OP_STATISTIC, file, REDO_POS_NONE, "", 0);
    return 1;
}

// Writes the row once in full, then once more for each group of articles that sees only part of
// its columns. With articles on (id, name), (id, name) and (id, name, x), the third goes with the
// full row and the first two share one INSERT of two columns.
int SQLInsert(a_logop_state* st, uint32_t, uint64_t) {
    a_sql_state* s = S(st);
    a_log_table* t = s->op->current_table;
    // Without a table definition or a store there is nowhere to write; the entry is passed over
    // and still counts as handled.
    if (t == nullptr || s->store == nullptr) return 1;
    mark_undo_adjust(s);
    // A reversed scan takes the insert back with a delete of the same row.
    auto row = [&](a_op_type type, const a_log_article* article) {
        if (s->reverse)
            write_delete(s, type, article, 0);
        else
            write_insert(s, type, article, 0);
    };
    if (!has_articles(t)) {
        row(OP_ROW, nullptr);
        return 1;
    }
    const a_val_list* nv = &s->op->new_values;
    // The articles that hold each column of the row are served by the full statement, so their
    // publication entries go ahead of it. row_state 0 marks an article as done.
    for_articles(t, [&](a_log_article* a) {
        if (a->row_state && holds_every(a, nv)) {
            log_part(s, a->publication_id, &a->new_subscription, OP_SUBSCRIBE_BY_NULL, OP_SUBSCRIBE_BY);
            a->row_state = 0;
        }
    });
    row(OP_ROW, nullptr);
    // Each round takes the first article still open as the leader, gathers those with the same
    // columns, and writes one statement for the group. The leader is closed in its own round, so
    // the loop ends.
    for (;;) {
        a_log_article* leader = nullptr;
        for_articles(t, [&](a_log_article* a) {
            if (!leader && a->row_state) leader = a;
        });
        if (!leader) break;
        for_articles(t, [&](a_log_article* a) {
            if (a->row_state && (a == leader || same_columns(a, leader, nv))) {
                log_part(s, a->publication_id, &a->new_subscription, OP_SUBSCRIBE_BY_NULL, OP_SUBSCRIBE_BY);
                a->row_state = 0;
            }
        });
        row(OP_ROW_ARTICLES, leader);
    }
    // With a user set by SQLFilterUser, the opposite statement is added for the whole row under a
    // type of its own and with the value 1.
    if (s->store->user_id != kNoValue) {
        if (s->reverse)
            write_insert(s, OP_ROW_USER_DELETE, nullptr, 1);
        else
            write_delete(s, OP_ROW_USER_DELETE, nullptr, 1);
    }
    return 1;
}

// The row is deleted by one statement for all articles. The articles in state 1 only add their
// publication entries before it, so no grouping by columns is needed as in SQLInsert.
int SQLDelete(a_logop_state* st, uint32_t, uint64_t) {
    a_sql_state* s = S(st);
    a_log_table* t = s->op->current_table;
    if (t == nullptr || s->store == nullptr) return 1;
    mark_undo_adjust(s);
    if (has_articles(t)) {
        for_articles(t, [&](a_log_article* a) {
            if (a->row_state != 1) return;
            const a_log_value* v = &a->new_subscription;
            bool present = v->bytes && !(v->flags & LOGVAL_NULL);
            uint8_t type = present ? OP_SUBSCRIBE_BY : OP_SUBSCRIBE_BY_NULL;
            // A publication the filter refuses leaves neither the comment nor the entry.
            if (!part_passes(s, a->publication_id, v, type)) return;
            if (s->replication && header(s, "PUBLICATION")) {
                putf(s, "-%04u-SUBSCRIBE%s", a->publication_id, present ? "_BY-" : "");
                header_end(s);
            }
            s->store->opInit(type, a->publication_id, 0);
            if (present) s->store->write(v->bytes, int(v->length));
        });
    }
    if (s->reverse)
        write_insert(s, OP_ROW, nullptr, 0);
    else
        write_delete(s, OP_ROW, nullptr, 0);
    return 1;
}

// Writes an update and, where articles exist, the statements for rows that begin or cease to
// belong to a publication. The first pass writes the plain statement; each later pass serves one
// group of articles with equal columns, as in SQLInsert. A move, which only changes where a row
// belongs, starts with a comment and does not set the store's row marks.
int SQLUpdate(a_logop_state* st, uint32_t move, int filter_type, uint32_t, uint64_t) {
    a_sql_state* s = S(st);
    a_log_table* t = s->op->current_table;
    if (t == nullptr || s->store == nullptr) return 1;
    a_log_operation* op = s->op;
    if (move) {
        if (header(s, "UPDATE PUBLICATION")) {
            put(s, " ");
            table_name(s, t);
            header_end(s);
        }
    } else {
        mark_undo_adjust(s);
    }
    // Done before anything is written, because the variables, the SET list and the WHERE clause
    // all read the values.
    if (s->reverse) reverse_values(s);
    // An update that comes with values to verify is written once as OP_UPDATE_FOUND, without
    // regard to articles.
    if (op->verify_values.first) {
        write_update(s, OP_UPDATE_FOUND, nullptr, uint32_t(filter_type));
        return 1;
    }
    if (!has_articles(t)) {
        if (!move || s->filters)
            write_update(s, OP_ROW, nullptr, uint32_t(filter_type));
        else
            row_end_marker(s);
        return 1;
    }
    // Notes for each article whether the update changes a column it has. Groups are formed within
    // equal answers, since an article that sees no change may need no update.
    for_articles(t, [&](a_log_article* a) {
        a->changed_columns_touch = 0;
        for (const a_column_value* cv = op->new_values.first; cv; cv = cv->next)
            if (in_article(a, cv)) a->changed_columns_touch = 1;
    });
    bool first_pass = true;
    for (;;) {
        a_log_article* leader = nullptr;
        // The first pass has no leader and serves the articles the update touches, or for a move
        // those it does not touch. Later passes take the answer from their leader.
        uint8_t touched = move ? 0 : 1;
        if (!first_pass) {
            for_articles(t, [&](a_log_article* a) {
                if (!leader && a->row_state) leader = a;
            });
            if (!leader) break;
            touched = leader->changed_columns_touch;
        }
        bool wrote_new = false, wrote_old = false;
        for_articles(t, [&](a_log_article* a) {
            if (!a->row_state || a->changed_columns_touch != touched) return;
            // The columns that decide whether articles can share a statement: the new values for
            // state 1 with verify 1, otherwise the old ones. State 3 needs no comparison, and an
            // empty list rules nothing out.
            const a_val_list* cmp = (a->row_state == 1 && s->verify == 1) ? &op->new_values : &op->old_values;
            bool considered = a->row_state == 3 || cmp->first == nullptr ||
                              (leader ? same_columns(a, leader, cmp) : holds_every(a, cmp));
            if (!considered) return;
            // State 1 is a plain update. State 2 also asks for an insert of the new row and state
            // 3 for a delete of the old one; any other open state asks for both and writes both
            // subscription values.
            switch (a->row_state) {
                case 1:
                    log_part(s, a->publication_id, &a->new_subscription, OP_SUBSCRIBE_BY_NULL,
                             OP_SUBSCRIBE_BY);
                    break;
                case 2:
                    log_part(s, a->publication_id, &a->new_subscription, OP_NEW_SUBSCRIBE_BY_NULL,
                             OP_NEW_SUBSCRIBE_BY);
                    wrote_new = true;
                    break;
                case 3:
                    log_part(s, a->publication_id, &a->old_subscription, OP_OLD_SUBSCRIBE_BY_NULL,
                             OP_OLD_SUBSCRIBE_BY);
                    wrote_old = true;
                    break;
                default:
                    log_part(s, a->publication_id, &a->new_subscription, OP_NEW_SUBSCRIBE_BY_NULL,
                             OP_NEW_SUBSCRIBE_BY);
                    log_part(s, a->publication_id, &a->old_subscription, OP_OLD_SUBSCRIBE_BY_NULL,
                             OP_OLD_SUBSCRIBE_BY);
                    wrote_new = wrote_old = true;
            }
            // Closed here, so that no later pass picks the article again. The leader passes the
            // tests above in its own round, which is what ends the loop.
            a->row_state = 0;
        });
        // One insert and one delete serve the whole group, restricted to the leader's columns.
        // They have their own types, so a reader of the entries can tell them from the update.
        if (wrote_new) write_insert(s, OP_ROW_NEW, leader, 0);
        if (wrote_old) write_delete(s, OP_ROW_OLD, leader, 0);
        if (touched) {
            write_update(s, first_pass ? OP_ROW : OP_ROW_ARTICLES, leader, uint32_t(filter_type));
        } else if (s->filters) {
            write_update(s, first_pass ? OP_ROW : OP_ROW_ARTICLES, leader, uint32_t(filter_type));
        } else {
            // No column of these articles changed and nothing is filtered, so the update is left
            // out and only the mark that ends a row is written.
            row_end_marker(s);
        }
        if (first_pass) first_pass = false;
    }
    if (s->filters) s->store->opInit(OP_UPDATE_ROUTED, 0, 0);
    return 1;
}

// The flags fold into one value, the first match winning: f1 and f2 together give 3, f2 alone 2,
// f3 without f2 gives 1, and everything else 0.
int SQLText(a_logop_state* st, uint32_t f1, uint32_t f2, uint32_t f3, a_log_value* sql, a_log_value*) {
    a_sql_state* s = S(st);
    header_line(s, "SQL");
    uint32_t value = (f1 && f2) ? 3 : f2 ? 2 : f3 ? 1 : 0;
    s->store->opInit(OP_STATEMENT, value, 0);
    LB_LogSQL(s->lb, sql);
    end_statement(s);
    return 1;
}

// Like SQLText, with the value fixed at 3.
int SQLTextNoCommit(a_logop_state* st, a_log_value* sql) {
    a_sql_state* s = S(st);
    header_line(s, "SQL");
    s->store->opInit(OP_STATEMENT, 3, 0);
    LB_LogSQL(s->lb, sql);
    end_statement(s);
    return 1;
}

// Bit 0 is the setting, bit 1 asks for a mere comment: 1 writes the SET statement with 'On', 2
// writes only a comment line with 'Off'.
int SQLAutocommitDDL(a_logop_state* st, uint8_t v) {
    a_sql_state* s = S(st);
    const char* on = (v & 1) ? "On" : "Off";
    if (!(v & 2)) {
        header_line(s, "AUTOCOMMIT_DDL");
        s->store->opInit(OP_STATEMENT, 3, 0);
        putf(s, "SET TEMPORARY OPTION AUTOCOMMIT_DDL = '%s'", on);
        end_statement(s);
    } else if (header(s, "AUTOCOMMIT_DDL")) {
        header_end(s);
        // No new entry is opened, so this line joins the comment entry that the header began.
        putf(s, "--AUTOCOMMIT_DDL = '%s'\n", on);
    }
    return 1;
}

// The entry is written for kNoValue as well, without the comment. SQLSubscription closes its own
// output with that same entry.
int SQLSubscriptionUser(a_logop_state* st, uint32_t user) {
    a_sql_state* s = S(st);
    if (s->replication && user != kNoValue && header(s, "DISTRIBUTE")) {
        putf(s, "-%04u-USER", user);
        header_end(s);
    }
    s->store->opInit(OP_SUB_USER, user, 0);
    return 1;
}

int SQLPassthroughUser(a_logop_state* st, uint32_t user) {
    a_sql_state* s = S(st);
    if (s->replication && user != kNoValue && header(s, "DISTRIBUTE")) {
        putf(s, "-%04u-PASSTHROUGH", user);
        header_end(s);
    }
    s->store->opInit(OP_PASSTHROUGH_USER, user, 0);
    return 1;
}

int SQLPassthroughSubscription(a_logop_state* st, uint32_t publication, a_log_value* value) {
    log_part(S(st), publication, value, OP_PASSTHROUGH_SUB_NULL, OP_PASSTHROUGH_SUB);
    return 1;
}

// Writes what a subscription change does to the data: deletes for unsubscribing, longest
// subscription expression first, then for subscribing a lock on each table of the publication and
// two selects for each. Entries that start and end the subscription enclose the work and carry the
// publication and value.
int SQLSubscription(a_logop_state* st, uint32_t publication, uint32_t subscribe, uint32_t unsubscribe,
                    a_log_value* value) {
    a_sql_state* s = S(st);
    bool has_value = value && value->bytes && value->length && !(value->flags & LOGVAL_NULL);
    if (s->replication && header(s, "SUBSCRIPTION")) {
        if (publication == kNoValue)
            put(s, "-NA");
        else
            putf(s, "-%04u", publication);
        put(s, "-ACTION");
        if (has_value) {
            put(s, "-");
            comment_text(s, value->bytes, value->length);
        }
        header_end(s);
    }
    // Neither action: the entries go out with no publication and no user, and nothing else
    // follows.
    if (!subscribe && !unsubscribe) {
        s->store->opInit(OP_SUBSCRIPTION_START, kNoValue, 0);
        s->store->opInit(OP_SUB_USER, kNoValue, 0);
        return 1;
    }
    s->store->opInit(OP_SUBSCRIPTION_START, publication, 0);
    if (has_value) s->store->write(value->bytes, int(value->length));
    auto article_of = [&](a_log_table* t) {
        a_log_article* found = nullptr;
        for_articles(t, [&](a_log_article* a) {
            if (!found && a->publication_id == publication) found = a;
        });
        return found;
    };
    // Builds one DELETE or SELECT for a table of the publication. With the condition x>1, the
    // expression region and the value E, it ends in WHERE x>1 AND ( 'E' = region ). An expression
    // that begins with "(" is tested with IN instead.
    auto statement = [&](a_log_table* t, a_log_article* a, uint8_t type) {
        s->store->opInit(type, kNoValue, 0);
        if (type == OP_UNSUBSCRIBE_DELETE) {
            put(s, "DELETE FROM ");
        } else {
            put(s, "SELECT ");
            bool first = true;
            for (uint32_t i = 0; i < t->column_count; ++i) {
                const a_log_column* c = &t->columns[i];
                if (!SetIsElement(a->columns, c->column_number) || (c->flags & 0x08)) continue;
                if (!first) put(s, ", ");
                first = false;
                name(s, &c->name);
            }
            put(s, " FROM ");
        }
        table_name(s, t);
        // The first of the two selects ends here and covers the whole table; the second goes on to
        // the conditions.
        if (type == OP_SUBSCRIBE_SELECT1) return;
        bool where = a->where_clause.length > 0;
        bool by = a->subscribe_by.length > 0 && has_value;
        if (!where && !by) return;
        put(s, " WHERE ");
        if (where) LB_LogSQL(s->lb, &a->where_clause);
        if (by) {
            if (where) put(s, " AND ( ");
            LB_LogQuote(s->lb, 0);
            LB_LogBuffer(s->lb, value->bytes, value->length, 0);
            LB_LogQuote(s->lb, 0);
            put(s, " ");
            put_text(s, a->subscribe_by.bytes[0] == '(' ? "IN " : "= ");
            LB_LogSQL(s->lb, &a->subscribe_by);
            if (where) put(s, " )");
        }
        end_statement(s);
    };
    // Same walk as for_articles: the link has to be the first member of a_log_table, and the
    // anchor lies in the operation.
    auto each_table = [&](auto f) {
        for (a_log_ring* r = s->op->tables.next; r && r != &s->op->tables; r = r->next)
            f(reinterpret_cast<a_log_table*>(r));
    };
    if (unsubscribe) {
        // Each round finds the greatest expression length below the last one and deletes from the
        // tables that have it: lengths 20, 8 and 20 give both tables with 20, then the one with 8.
        // below falls with each round, so the loop ends. Tables without an expression come last,
        // in the walk after it.
        uint64_t below = 32767;
        for (;;) {
            uint64_t best = 0;
            bool any = false;
            each_table([&](a_log_table* t) {
                a_log_article* a = article_of(t);
                if (a && a->subscribe_by.length > 0 && a->subscribe_by.length < below &&
                    (!any || a->subscribe_by.length > best)) {
                    best = a->subscribe_by.length;
                    any = true;
                }
            });
            if (!any) break;
            each_table([&](a_log_table* t) {
                a_log_article* a = article_of(t);
                if (a && a->subscribe_by.length == best) statement(t, a, OP_UNSUBSCRIBE_DELETE);
            });
            below = best;
        }
        each_table([&](a_log_table* t) {
            a_log_article* a = article_of(t);
            if (a && a->subscribe_by.length == 0) statement(t, a, OP_UNSUBSCRIBE_DELETE);
        });
        if (!subscribe) {
            s->store->opInit(OP_SUB_USER, kNoValue, 0);
            return 1;
        }
    }
    bool any = false;
    each_table([&](a_log_table* t) {
        if (!article_of(t)) return;
        // All the locks share one entry, opened at the first table found; a publication without
        // tables here opens none. They come before the selects, so the rows cannot change in
        // between.
        if (!any) s->store->opInit(OP_LOCK_TABLES, kNoValue, 0);
        any = true;
        put(s, "LOCK TABLE ");
        table_name(s, t);
        put(s, " IN SHARE MODE; ");
    });
    each_table([&](a_log_table* t) {
        a_log_article* a = article_of(t);
        if (!a) return;
        statement(t, a, OP_SUBSCRIBE_SELECT1);
        statement(t, a, OP_SUBSCRIBE_SELECT2);
    });
    s->store->opInit(OP_SUBSCRIPTION_END, publication, 0);
    if (has_value) s->store->write(value->bytes, int(value->length));
    s->store->opInit(OP_SUB_USER, kNoValue, 0);
    return 1;
}

// Builds the state from the scan's settings. Null after a failure, with everything made so far
// freed again; SQLFini is the counterpart.
a_logop_state* SQLInit(a_scan_log* r, a_log_operation* op, uint32_t verify_threshold,
                       UTCollation* collation) {
    auto* s = static_cast<a_sql_state*>(ut_calloc(sizeof(a_sql_state)));
    if (s == nullptr) {
        NoMemory(240, r->errorrtn);
        return nullptr;
    }
    s->output = r->output_callback;
    s->param = r->output_param;
    s->op = op;
    s->collation = collation;
    s->msgrtn = r->msgrtn;
    s->errorrtn = r->errorrtn;
    s->output_directory = r->output_directory;
    s->comments_off = (r->flags & SQL_COMMENTS_OFF) != 0;
    s->no_first = (r->flags & SQL_NO_FIRST) != 0;
    s->from_last_checkpoint = (r->flags & SQL_FROM_LAST_CHECKPOINT) != 0;
    s->since_date = r->table_option1;
    s->quiet = r->quiet;
    // When both flags are set, marking the trigger wins over commenting its statements out.
    s->trigger_mode = (r->flags & SQL_TRIGGER_MARK) ? 1 : (r->flags & SQL_TRIGGER_COMMENT) ? 2 : 0;
    s->verify = r->table_option2;
    s->owner_qualified = (r->source_flags & SQL_OWNER_QUALIFIED) != 0;
    s->quote_all = (r->source_flags & SQL_QUOTE_ALL) != 0;
    s->comment_newline = (r->flags & SQL_COMMENT_NEWLINE) != 0;
    s->replication = (r->flags & SQL_REPLICATION) != 0;
    s->undo_comment = (r->flags & SQL_UNDO_AS_COMMENT) != 0;
    s->audit = (r->flags & SQL_AUDIT) != 0;
    s->reverse = (r->flags & SQL_REVERSE) != 0;
    // Replication lifts the width limit and forces verifying, so its VERIFY lists leave out no
    // column for its size, whatever the caller asked for.
    s->verify_threshold = s->replication ? kNoValue : verify_threshold;
    if (s->replication) s->verify = 1;
    s->pos_format.hexadecimal = r->pos_hex;
    s->pos_format.relative = r->pos_relative;
    s->pos_format.pages = r->pos_pages;
    s->pos_format.base_offset = r->pos_relative ? r->log_start : REDO_POS_NONE;
    s->pos_format.page_size = r->page_size;
    strcpy(s->conn_text, "1000");
    s->conn_length = 4;
    parse_filters(s, r->source_filter);
    // Gets the address of the store pointer, not a store. When SQLSetConnection changes s->store,
    // the helper follows without being told.
    s->lb = LB_Init(r->errorrtn, 1, s->comment_newline, 1, &s->store, collation, 0);
    if (s->lb == nullptr) {
        free_filters(s);
        ut_free(s);
        return nullptr;
    }
    // A reversed scan puts a further stage in front of the output. RO_Init gets the addresses of
    // the callback and its parameter, so it can replace both.
    if (s->reverse) {
        a_output_callback cb = s->output;
        a_output_param* param = s->param;
        struct Args {
            a_sql_state* s;
            a_scan_log* r;
            a_output_callback* cb;
            a_output_param** param;
        } args{s, r, &cb, &param};
        int rc = spawnp(
            [](void* p) {
                auto* a = static_cast<Args*>(p);
                RO_Init(&a->s->ro, a->r->msgrtn, a->cb, a->param);
                return 0;
            },
            &args);
        // The codes 0 and 253 are accepted, but in each case the stage has to exist. Otherwise
        // what was made is undone in turn: the helper, the filters, the state.
        if ((rc != 0 && rc != 253) || s->ro == nullptr) {
            LB_Fini(s->lb);
            free_filters(s);
            ut_free(s);
            return nullptr;
        }
        // Taken over only after RO_Init has run, so what the handlers send from here on passes
        // through the reversing stage.
        s->output = cb;
        s->param = param;
    }
    return reinterpret_cast<a_logop_state*>(s);
}

// A null state is accepted. The helper holds an address inside the state, so the state itself is
// freed last.
int SQLFini(a_logop_state* st) {
    a_sql_state* s = S(st);
    if (s == nullptr) return 1;
    RO_Fini(s->ro);
    free_filters(s);
    ut_free(s->lists);
    LB_Fini(s->lb);
    ut_free(s);
    return 1;
}

// A trigger ends with its transaction at the latest: the commit or rollback of a damaged log whose
// trigger never ended is no work of the trigger, kept out with it.
static void end_trigger(a_sql_state* s) {
    s->store->mark &= uint8_t(~V_MARK_TRIGGER);
}

// The mark is set in every mode, because SQLInsideTrigger reads it too. The comment lines appear
// only in modes 1 and 2, and not with filters on.
int SQLTriggerBegin(a_logop_state* st) {
    a_sql_state* s = S(st);
    s->store->mark |= V_MARK_TRIGGER;
    if ((s->trigger_mode == 1 || s->trigger_mode == 2) && s->filters == nullptr)
        header_line(s, "BEGIN TRIGGER");
    return 1;
}

int SQLTriggerEnd(a_logop_state* st) {
    a_sql_state* s = S(st);
    if ((s->trigger_mode == 1 || s->trigger_mode == 2) && s->filters == nullptr)
        header_line(s, "END TRIGGER");
    end_trigger(s);
    return 1;
}

int SQLResolveBegin(a_logop_state* st) {
    S(st)->store->opInit(OP_RESOLVE_BEGIN, 0, 0);
    return 1;
}
int SQLResolveEnd(a_logop_state* st) {
    S(st)->store->opInit(OP_RESOLVE_END, 0, 0);
    return 1;
}

// Either leaves a note of the undo, such as "-3" after the header, and keeps the undone
// operations, or takes the last count operations out of the store.
int SQLUndo(a_logop_state* st, uint32_t count) {
    a_sql_state* s = S(st);
    if (s->undo_comment) {
        if (header(s, "UNDO")) {
            putf(s, "-%u", count);
            header_end(s);
        }
    } else {
        s->store->undoOperations(count);
    }
    return 1;
}

// Adds the end of the transaction to the store; sending it is left to SQLEndTransaction. In a
// reversed scan the end comes first, so it is written as BEGIN TRANSACTION, and
// SQLBeginTransaction writes the COMMIT in turn.
int SQLCommit(a_logop_state* st, uint64_t, uint64_t, char* text, void*, uint16_t) {
    a_sql_state* s = S(st);
    end_trigger(s);
    s->store->setGroupStatus(1);
    if (s->reverse) {
        header_line(s, "BEGIN TRANSACTION");
        s->store->opInit(OP_STATEMENT, 0, 0);
        put(s, "BEGIN TRANSACTION");
    } else {
        if (header(s, "COMMIT")) {
            if (text && *text) {
                put(s, "-");
                comment_text(s, text);
            }
            header_end(s);
        }
        s->store->opInit(OP_COMMIT, kNoValue, 0);
        put(s, "COMMIT WORK");
    }
    end_statement(s);
    s->store->setGroupStatus(0);
    return 1;
}

// The comment line is written in any case; only the statement depends on the store holding
// something to take back.
int SQLRollback(a_logop_state* st) {
    a_sql_state* s = S(st);
    end_trigger(s);
    header_line(s, "ROLLBACK");
    // A transaction that wrote nothing here (a connection still open where the log ends, its work
    // committed) has nothing to take back: a ROLLBACK would only stop the script from being replayed.
    if (!(s->store->mark & V_MARK_STATEMENTS)) return 1;
    s->store->opInit(OP_STATEMENT, 3, 0);
    put(s, "ROLLBACK WORK");
    end_statement(s);
    return 1;
}

// Kind 2 sends the store's entries to the output and empties it, kind 0 empties it unsent, and any
// other kind leaves it alone. Without a store there is nothing to end.
int SQLEndTransaction(a_logop_state* st, int kind, uint64_t position, uint32_t) {
    a_sql_state* s = S(st);
    if (s->store == nullptr) return 1;
    if (kind == 2) {
        // The output walk writes the open page out itself when it needs it in the file.
        if (s->output) s->store->outputStore(position, s->conn, s->output, s->param, nullptr);
        s->store->reset();
    } else if (kind == 0) {
        s->store->reset();
    }
    // The store is empty now, so a rollback that follows must not find the mark of the former
    // transaction's statements.
    if (kind == 0 || kind == 2) s->store->mark &= uint8_t(~V_MARK_STATEMENTS);
    return 1;
}

// Without a time nothing is written. Otherwise the line reads
// --CONNECT-1005-<position>-<user>-<time>, with both texts passed through comment_text because
// they come from the log.
int SQLConnect(a_logop_state* st, char* user, a_log_value* when) {
    a_sql_state* s = S(st);
    if (when == nullptr || when->bytes == nullptr) return 1;
    if (header(s, "CONNECT")) {
        put(s, "-");
        comment_text(s, user);
        put(s, "-");
        comment_text(s, when->bytes, when->length);
        header_end(s);
    }
    return 1;
}

int SQLRelease(a_logop_state* st, uint32_t, uint64_t position) {
    a_sql_state* s = S(st);
    if (s->store == nullptr) return 1;
    // Work not yet ended is dropped first, so the release entry is all that the call below sends
    // out.
    s->store->reset();
    s->store->opInit(OP_RELEASED, 0, 0);
    const int done = SQLEndTransaction(st, 2, position, 0);
    // The store goes with the connection: entries without one that follow (a damaged log's) write
    // nothing, as before the first connection, instead of writing into it.
    s->store = nullptr;
    return done;
}

// Hands over the callback in use now, which in a reversed scan is the one RO_Init left behind and
// not the caller's own.
int SQLStartup(a_logop_state* st, a_start_info* info) {
    a_sql_state* s = S(st);
    if (info == nullptr) return 1;
    // Three pointers: the output callback, its parameter and the message callback.
    void** fields = reinterpret_cast<void**>(info);
    fields[0] = reinterpret_cast<void*>(s->output);
    fields[1] = s->param;
    fields[2] = reinterpret_cast<void*>(s->msgrtn);
    return 1;
}

// Reports a checkpoint, tells the output to drop what came before it when the scan wants only
// later work, and otherwise leaves a comment line in the script.
int SQLCheckpoint(a_logop_state* st, char* text, uint32_t date, uint64_t position, uint32_t two_phase,
                  uint32_t finishing) {
    a_sql_state* s = S(st);
    if (s->from_last_checkpoint || s->since_date) {
        if (!s->quiet && s->msgrtn) {
            char pattern[256] = {}, when[256] = {};
            OSLangString.GetString(kMsgCheckpointTime, pattern, sizeof pattern);
            datetime dt = {};
            jdatetotime(date, &dt);
            // Without a pattern in the language texts the fixed one is used, so the message does
            // not lose its time.
            timetostring_nullterm_ex(&dt, when, sizeof when, pattern[0] ? pattern : "yyyy-mm-dd hh:nn",
                                     nullptr, nullptr);
            MessageByID(OSLangString, s->msgrtn, kMsgCheckpointAt, when);
        }
        // With since_date 500, a checkpoint dated 400 discards the earlier output and one dated
        // 500 does not. The start of a two-phase checkpoint only sets the output aside. Its
        // finishing half drops nothing and goes on to the comment.
        if (!(two_phase && finishing) && (s->from_last_checkpoint || date < s->since_date)) {
            send(s, two_phase ? OP_SET_ASIDE : OP_DISCARD, 0, REDO_POS_NONE, "", 0);
            return 1;
        }
    }
    if (s->comments_off) return 1;
    char pos[24], line[512];
    RedoPosCustomString(s->op_pos, pos, sizeof pos, &s->pos_format);
    const char* kind = two_phase ? (finishing ? "FINISH CHECKPOINT" : "START CHECKPOINT") : "CHECKPOINT";
    // With comment newlines on and a store at hand, the comment goes into the store, and
    // comment_text sees to the text from the log.
    if (s->comment_newline && s->store) {
        s->store->opInit(OP_COMMENT, kNoValue, 0);
        putf(s, "--%s-0000-%s-", kind, pos);
        comment_text(s, text);
        put(s, "\n");
        return 1;
    }
    // Sent directly: the text is made safe for a comment line first.
    int n = snprintf(line, sizeof line, "--%s-0000-%s-", kind, pos);
    // Control characters are written as an escape, a newline as \x0A, because a raw one would end
    // the comment and let the rest run as SQL. The loop stops six bytes early: from 505 an escape
    // of four reaches 509, which leaves room for its terminator and for the newline that replaces
    // it.
    for (const char* p = text; p && *p && n < int(sizeof line) - 6; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F)
            n += snprintf(line + n, sizeof line - size_t(n), "\\x%02X", c);
        else
            line[n++] = char(c);
    }
    line[n++] = '\n';
    send(s, OP_COMMENT, kNoValue, position, line, uint32_t(n));
    return 1;
}

// Adds count OP_UNDONE placeholders to a store from which SQLUndo takes operations back by number.
int SQLAdjustUndo(a_logop_state* st, uint32_t count) {
    a_sql_state* s = S(st);
    if (count == 0) return 1;
    mark_undo_adjust(s);
    s->store->placeholders(count, OP_UNDONE);
    return 1;
}

// Writes the call with named arguments, as in CALL owner.proc( a=1,b=NULL ). A missing value and
// one flagged null both become NULL.
int SQLReplicateCallBegin(a_logop_state* st, a_log_proc* proc, uint32_t, uint64_t) {
    a_sql_state* s = S(st);
    if (proc == nullptr) return 1;
    s->store->opInit(OP_CALL, 0, 0);
    put(s, "CALL ");
    if (s->owner_qualified && proc->owner.length) {
        name(s, &proc->owner);
        put(s, ".");
    }
    name(s, &proc->name);
    put(s, "( ");
    const a_parm_val_list* pv = &s->op->parm_values;
    for (uint32_t i = 0; i < pv->count; ++i) {
        if (i) put(s, ",");
        if (pv->values[i].parm) name(s, &pv->values[i].parm->name);
        put(s, "=");
        const a_log_value* v = pv->values[i].value;
        if (v == nullptr || (v->flags & LOGVAL_NULL))
            put(s, "NULL");
        else
            LB_LogValueString(s->lb, v);
    }
    put(s, " )");
    LB_LogNL(s->lb);
    end_statement(s);
    return 1;
}

int SQLReplicateCallEnd(a_logop_state* st) {
    S(st)->store->opInit(OP_CALL_END, 0, 0);
    return 1;
}

// Reversed, the beginning of a transaction comes last and becomes its COMMIT, whatever the flag
// says. In a forward scan the statement is written only when the flag asks for it.
int SQLBeginTransaction(a_logop_state* st, uint32_t flag) {
    a_sql_state* s = S(st);
    if (s->reverse) {
        s->store->setGroupStatus(1);
        header_line(s, "COMMIT");
        s->store->opInit(OP_COMMIT, kNoValue, 0);
        put(s, "COMMIT WORK");
    } else if (flag) {
        s->store->setGroupStatus(1);
        header_line(s, "BEGIN TRANSACTION");
        s->store->opInit(OP_STATEMENT, 0, 0);
        put(s, "BEGIN TRANSACTION");
    } else {
        return 1;
    }
    end_statement(s);
    s->store->setGroupStatus(0);
    return 1;
}

// Kept in the store, not in the state, so it belongs to the connection. SQLInsert reads it after
// writing a row that has articles.
int SQLFilterUser(a_logop_state* st, uint32_t user) {
    a_sql_state* s = S(st);
    if (s->store) s->store->user_id = user;
    return 1;
}

int SQLReceived(a_logop_state* st, uint64_t position) {
    a_sql_state* s = S(st);
    s->store->opInit(OP_RECEIVED, 0, 0);
    // Sixteen hexadecimal digits with leading zeros, independent of the position format in use:
    // 255 gives 00000000000000FF.
    putf(s, "%016llX", static_cast<unsigned long long>(position));
    return 1;
}

// Writes INSTALL JAVA with the class bytes inline, or, above 4000 bytes, through a variable filled
// in steps: 9000 bytes take three SET statements, the later two appending. With a user given, the
// whole is enclosed in entries that set that user and end it again.
int SQLInstallClass(a_logop_state* st, a_log_value* cls, a_log_value* bytes, a_log_value* user,
                    uint32_t replace) {
    a_sql_state* s = S(st);
    bool with_user = user && user->bytes && user->length;
    if (with_user) {
        s->store->opInit(OP_SETUSER, 3, 0);
        name(s, user);
    }
    header_line(s, "SQL");
    uint64_t length = bytes ? bytes->length : 0;
    bool variable = length > 4000;
    if (variable) {
        s->store->opInit(OP_STATEMENT, 3, 0);
        put(s, "CREATE VARIABLE @byte_code LONG BINARY");
        for (uint64_t at = 0; at < length; at += 4000) {
            s->store->opInit(OP_STATEMENT, 3, 0);
            put_text(s, at == 0 ? "SET @byte_code = " : "SET @byte_code = @byte_code || ");
            LB_LogBinary(s->lb, bytes->bytes + at, length - at < 4000 ? length - at : 4000);
            end_statement(s);
        }
    }
    s->store->opInit(OP_STATEMENT, 3, 0);
    put(s, "INSTALL JAVA ");
    put_text(s, replace ? "UPDATE" : "NEW");
    if (cls && cls->bytes) {
        put(s, " JAR ");
        LB_LogQuote(s->lb, 0);
        LB_LogBuffer(s->lb, cls->bytes, cls->length, 0);
        LB_LogQuote(s->lb, 0);
        put(s, " COMPONENT");
    }
    put(s, " FROM ");
    if (variable) {
        put(s, "@byte_code");
        // The drop needs an entry of its own, opened after the install statement that still reads
        // the variable.
        s->store->opInit(OP_STATEMENT, 3, 0);
        put(s, "drop variable @byte_code");
    } else {
        LB_LogBinary(s->lb, bytes ? bytes->bytes : nullptr, length);
    }
    end_statement(s);
    if (with_user) s->store->opInit(OP_SETUSER_END, 0, 0);
    return 1;
}

uint64_t SQLGetConnection(a_logop_state*) {
    return 0;
}

int SQLSetConnection(a_logop_state* st, uint16_t connection, VStore* store, void*) {
    a_sql_state* s = S(st);
    // Null is allowed and stands for no transaction; handlers that can meet that case test for it.
    // The byte helper sees the change as well, since it holds this field's address.
    s->store = store;
    // Called for every operation: the text changes with the connection only.
    if (connection != s->conn) {
        s->conn = connection;
        const int conn_length =
            snprintf(s->conn_text, sizeof s->conn_text, "%u", unsigned(connection) + 1000u);
        s->conn_length = uint32_t(conn_length);
    }
    return 1;
}

int SQLSetMoveTo(a_logop_state*, uint32_t) {
    return 1;
}

// The header and the text are separate entries: the header's comment entry ends where OP_AUDIT is
// opened.
int SQLAudit(a_logop_state* st, char* text) {
    a_sql_state* s = S(st);
    if (!s->audit || s->comments_off) return 1;
    header(s, "AUDIT");
    s->store->opInit(OP_AUDIT, 0, 0);
    put(s, " -- ");
    comment_text(s, text);
    LB_LogNL(s->lb);
    return 1;
}

int SQLSetDate(a_logop_state*, uint32_t) {
    return 1;
}

int SQLQuillan(a_logop_state* st, uint32_t user, int kind, uint64_t first, uint64_t second) {
    a_sql_state* s = S(st);
    if (!s->replication || s->comments_off) return 1;
    static const char* const kinds[] = {"SENT", "RECEIVED", "RESEND", "RERECEIVE", "RESET", "SEND", "USER"};
    const char* k = kind >= 1 && kind <= 7 ? kinds[kind - 1] : "UNKNOWN";
    // The line is put together here and not by header(), which gives its entry no value. For user
    // 3, kind 2 with first 100 and no second offset ends in -0003-RECEIVED-NA-0000000100.
    char a[24] = "NA", b[24] = "NA";
    if (first != REDO_POS_NONE) RedoPosToString(first, a, sizeof a);
    if (second != REDO_POS_NONE) RedoPosToString(second, b, sizeof b);
    const bool confirm = second != REDO_POS_NONE;
    // The header's entry carries the remote user.
    s->store->opInit(OP_COMMENT, user, 0);
    char pos[24];
    RedoPosCustomString(s->op_pos, pos, sizeof pos, &s->pos_format);
    putf(s, "--REMOTE-%s-%s", s->conn_text, pos);
    // A confirmed kind 1 shows the first offset before the second; the other cases show the second
    // one first. With 100 and 200, kind 1 ends in SENT_CONFIRM-0000000100-0000000200.
    if (kind == 1 && confirm)
        putf(s, "-%04u-%s%s-%s-%s\n", user, k, "_CONFIRM", a, b);
    else
        putf(s, "-%04u-%s%s-%s-%s\n", user, k, confirm ? "_CONFIRM" : "", b, a);
    s->store->clearLineLength();
    return 1;
}

// Without a store no trigger can be open, so the answer is 0.
int SQLInsideTrigger(a_logop_state* st) {
    a_sql_state* s = S(st);
    return s->store && in_trigger(s) ? 1 : 0;
}

// The text serves both as the comment's keyword and as the entry's content; the user travels in
// the entry's value.
int SQLSync(a_logop_state* st, uint32_t user, uint32_t stop) {
    a_sql_state* s = S(st);
    const char* text = stop ? "STOP SYNCHRONIZATION DELETE" : "START SYNCHRONIZATION DELETE";
    s->store->setGroupStatus(1);
    header_line(s, text);
    s->store->opInit(stop ? OP_SYNC_DELETE_STOP : OP_SYNC_DELETE_START, user, 0);
    put_text(s, text);
    end_statement(s);
    s->store->setGroupStatus(0);
    return 1;
}

// The arguments after id depend on it: three values and a number for 0, a number and three values
// for 1, none read for others. The caller has to pass exactly these types in this order, since
// va_arg cannot check them.
int SQLGenericOp(a_logop_state* st, int id, ...) {
    a_sql_state* s = S(st);
    va_list ap;
    va_start(ap, id);
    s->store->setGroupStatus(1);
    // The decoder hands the texts over as values (bytes and length, not terminated).
    auto text_of = [](const a_log_value* v) {
        return v && v->bytes ? std::string(v->bytes, size_t(v->length)) : std::string();
    };
    if (id == 0) {
        // Each argument is taken in a statement of its own, because the order of several va_arg
        // calls within one expression is not fixed.
        const std::string app = text_of(va_arg(ap, const a_log_value*));
        const std::string info = text_of(va_arg(ap, const a_log_value*));
        const std::string label = text_of(va_arg(ap, const a_log_value*));
        uint32_t status = va_arg(ap, uint32_t);
        if (header(s, "APPLICATION CONNECTION REGISTRATION STAMP:")) {
            header_end(s);
            put(s, "--\tapp_Name = ");
            comment_text(s, app.data(), app.size());
            put(s, "\n--\tapp_info_str = ");
            comment_text(s, info.data(), info.size());
            put(s, "\n--\tconn_label = ");
            comment_text(s, label.data(), label.size());
            putf(s, "\n--\tstatus = 0x%x\n", status);
        }
        // Done even when comments are off: the label becomes the store's name, cut to the size of
        // that field.
        snprintf(s->store->name, sizeof s->store->name, "%s", label.c_str());
    } else if (id == 1) {
        uint32_t number = va_arg(ap, uint32_t);
        std::string texts[3];
        for (auto& t : texts) t = text_of(va_arg(ap, const a_log_value*));
        header_line(s, "INTERNAL STORED PROCEDURE");
        s->store->opInit(OP_STATEMENT, 3, 0);
        auto lit = [&](const std::string& t) {
            LB_LogQuote(s->lb, 0);
            LB_LogBuffer(s->lb, t.data(), t.size(), 0);
            LB_LogQuote(s->lb, 0);
        };
        // A first text selects the call with three strings after the number. Without it the other
        // procedure is called with the remaining two.
        if (!texts[0].empty()) {
            putf(s, "call ty_sync_sub( %u, ", number);
            lit(texts[0]);
            put(s, ", ");
            lit(texts[1]);
            put(s, ", ");
            lit(texts[2]);
        } else {
            putf(s, "call ty_sync( %u, ", number);
            lit(texts[1]);
            put(s, ", ");
            lit(texts[2]);
        }
        put(s, " )");
        end_statement(s);
    } else {
        char keyword[64];
        snprintf(keyword, sizeof keyword, id <= 3 ? "GenericOp: op_id = %d" : "Unknown GenericOp: op_id = %d",
                 id);
        header_line(s, keyword);
    }
    s->store->setGroupStatus(0);
    va_end(ap);
    return 1;
}

// The position in the header is that of this entry; the one after the name is the position passed
// in, in the same format.
int SQLContTransaction(a_logop_state* st, a_log_value* name_value, uint64_t position) {
    a_sql_state* s = S(st);
    if (header(s, "CONTINUE TRANSACTION")) {
        put(s, "-");
        if (name_value && name_value->bytes) comment_text(s, name_value->bytes, name_value->length);
        char pos[24];
        RedoPosCustomString(position, pos, sizeof pos, &s->pos_format);
        putf(s, "-%s", pos);
        header_end(s);
    }
    return 1;
}

int SQLBeginLoadTable(a_logop_state* st, a_log_value* value) {
    a_sql_state* s = S(st);
    // Outside a transaction there is no store to mark or to write to: nothing is loaded there.
    if (s->store == nullptr) return 1;
    // While this is set, table_name leaves owners out, and list_modes keeps column lists cached in
    // this state apart from the others.
    s->store->mark |= V_MARK_LOAD_TABLE;
    if (header(s, "BEGIN LOAD TABLE")) {
        put(s, ": ");
        if (value && value->bytes) comment_text(s, value->bytes, value->length);
        header_end(s);
    }
    return 1;
}

int SQLEndLoadTable(a_logop_state* st) {
    a_sql_state* s = S(st);
    if (s->store == nullptr) return 1;
    header_line(s, "END LOAD TABLE");
    s->store->mark &= uint8_t(~V_MARK_LOAD_TABLE);
    return 1;
}

// Writes the comment for a database upgrade and stores the archive that may come with it as a
// file. With comments off neither happens.
int SQLUpgradeDatabase(a_logop_state* st, const char* text, UTString& archive, uint64_t position) {
    a_sql_state* s = S(st);
    if (s->comments_off) return 1;
    char file[64] = "";
    if (archive.length() > 0) {
        // The name is made from the low 32 bits of the position: 0x1A2B gives
        // post_upgrade_00001A2B.1. The comment names the file without its directory.
        snprintf(file, sizeof file, "post_upgrade_%08X.1", unsigned(s->op_pos));
        std::string path = s->output_directory && *s->output_directory
                               ? std::string(s->output_directory) + "/" + file
                               : file;
        // After a failed write the comment still goes out, but without a file name, so it does not
        // point to a file that is not there.
        if (!write_archive(s, path.c_str(), archive)) file[0] = 0;
    }
    std::string line = "--UPGRADE_DATABASE-0000-";
    char pos[24];
    RedoPosCustomString(s->op_pos, pos, sizeof pos, &s->pos_format);
    line += pos;
    line += "-";
    for (const char* p = text; p && *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // Same escaping as in SQLCheckpoint, for the same reason: a newline from the log must not
        // end the comment. The line is a string here, so the text is not cut at a buffer's size.
        if (c < 0x20 || c == 0x7F) {
            char h[5];
            snprintf(h, sizeof h, "\\x%02X", c);
            line += h;
        } else {
            line += char(c);
        }
    }
    line += "-";
    line += file;
    line += "\n";
    send(s, OP_COMMENT, kNoValue, position, line.data(), uint32_t(line.size()));
    return 1;
}

namespace {

a_logop_interface sql_table() {
    // Starting from the stub handlers gives each entry not set below a function to call. A new
    // operation therefore needs its line here, or it stays with its stub.
    a_logop_interface t = LogStubHandlers();
    t.ScanStart = SQLScanStart;
    t.ScanStop = SQLScanStop;
    t.SetOperationPos = SQLSetOperationPos;
    t.Statistic = SQLStatistic;
    t.Insert = SQLInsert;
    t.Update = SQLUpdate;
    t.Delete = SQLDelete;
    t.Text = SQLText;
    t.AutocommitDDL = SQLAutocommitDDL;
    t.SubscriptionUser = SQLSubscriptionUser;
    t.Subscription = SQLSubscription;
    t.Init = SQLInit;
    t.Fini = SQLFini;
    t.TriggerBegin = SQLTriggerBegin;
    t.TriggerEnd = SQLTriggerEnd;
    t.ResolveBegin = SQLResolveBegin;
    t.ResolveEnd = SQLResolveEnd;
    t.TextNoCommit = SQLTextNoCommit;
    t.Undo = SQLUndo;
    t.Commit = SQLCommit;
    t.Rollback = SQLRollback;
    t.EndTransaction = SQLEndTransaction;
    t.Connect = SQLConnect;
    t.Release = SQLRelease;
    t.Startup = SQLStartup;
    t.Checkpoint = SQLCheckpoint;
    t.AdjustUndo = SQLAdjustUndo;
    t.ReplicateCallBegin = SQLReplicateCallBegin;
    t.ReplicateCallEnd = SQLReplicateCallEnd;
    t.BeginTransaction = SQLBeginTransaction;
    t.FilterUser = SQLFilterUser;
    t.PassthroughUser = SQLPassthroughUser;
    t.PassthroughSubscription = SQLPassthroughSubscription;
    t.Received = SQLReceived;
    t.InstallClass = SQLInstallClass;
    t.GetConnection = SQLGetConnection;
    t.SetConnection = SQLSetConnection;
    t.SetMoveTo = SQLSetMoveTo;
    t.Audit = SQLAudit;
    t.SetDate = SQLSetDate;
    t.Remote = SQLQuillan;
    t.InsideTrigger = SQLInsideTrigger;
    t.Sync = SQLSync;
    t.GenericOp = SQLGenericOp;
    t.ContTransaction = SQLContTransaction;
    t.BeginLoadTable = SQLBeginLoadTable;
    t.EndLoadTable = SQLEndLoadTable;
    t.UpgradeDatabase = SQLUpgradeDatabase;
    return t;
}

}  // namespace

// Filled by a call during static initialisation, whose order between source files C++ leaves open,
// so other files' static initialisers should not count on it.
a_logop_interface LogSQL = sql_table();
