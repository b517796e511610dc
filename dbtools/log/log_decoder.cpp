/*
 * Turns the entries of a log into calls on a consumer's table of handlers. RedoOperation is
 * indexed by an entry's operation number; the function found there reads the entry's fields in
 * stored order, records table, class and procedure definitions in info->op, and passes values on
 * to a slot of info->table. Connections live in info->accounts: log_enter_connection makes one
 * current, creating its state on first sight, and leave_connection ends it. The first connection
 * entered starts the consumer if nothing has yet. Running out of readable log is usually tested
 * with lost() after a group of reads, while damage and failed allocations end the scan through
 * leave().
 */
#include "dbtools/log/log_decoder.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#include "dbtools/log/account_manager.h"
#include "dbtools/log/audit_text.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/stub_tables.h"
#include "dbtools/log/vstore.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/codec/uuid.h"
#include "utils/decimal/ap.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"
#include "utils/text/numtext.h"
#include "utils/text/ut_string.h"
#include "utils/time/date_format.h"
#include "utils/time/jdate.h"
#include "utils/time/timestamp.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

// Ends the list of users in a subscription entry, and stands in the publication argument when a
// Remote entry reports a subscription without one.
constexpr uint32_t NONE32 = 0xFFFFFFFFu;

a_logop_interface* T(a_readlog_info* info) {
    return info->table;
}
a_logop_state* S(a_readlog_info* info) {
    return info->state;
}

// The position of the next unread byte, so its meaning depends on when it is called: before the
// fields it is the end of the entry's header, after them the end of the entry.
uint64_t here(a_readlog_info* info) {
    uint64_t p = 0;
    RL_GetCurrentRedoPos(info, &p);
    return p;
}

// Handlers read several fields without testing each one and ask here once, before the fields are
// used or passed on.
bool lost(a_readlog_info* info) {
    return RL_EndOfRedo(info) != 0;
}

// Never returns. Callers rely on it: after a null test that ends here, the pointer is used without
// another check.
[[noreturn]] void leave(int code) {
    _log_suicide(code);
    // Only reached outside an exit point, which a scan never is.
    suicide(code);
}

void no_connection(a_readlog_info* info) {
    MessageByID(info->errorrtn, kMsgLogNoConnection);
    leave(LOG_EXIT_CORRUPT);
}

// Connection 0 in an entry means that it names none. Entries that belong to a connection treat
// this as damage and end the scan.
void need_connection(a_readlog_info* info) {
    if (info->entry_connection == 0) no_connection(info);
}

// Memory that belongs to the operation, so no caller here frees it. The result is never null,
// because a failed allocation ends the scan.
void* arena(a_readlog_info* info, uint64_t size) {
    void* p = LogOpMemAlloc(info->op, size);
    if (p == nullptr) leave(LOG_EXIT_FAILURE);
    return p;
}

uint32_t user_selected(a_readlog_info* info) {
    return RL_UserSelected(info, static_cast<uint16_t>(info->entry_connection)) ? 1 : 0;
}

// True between the begin and end entries of a view refresh, which set and clear the mark through
// refresh_mark. Inserts and statements are held back meanwhile; deletes and updates do not ask.
bool refreshing(a_readlog_info* info) {
    const a_connection_state* s = info->current_state;
    return s && s->store && (s->store->mark & V_MARK_VIEW_REFRESH);
}

// A row entry for a table whose definition has not been recorded cannot be decoded, so it ends the
// scan as damage.
a_log_table* op_table(a_readlog_info* info, uint32_t id) {
    a_log_table* t = LogOpFindTable(info->op, id);
    if (t == nullptr) leave(LOG_EXIT_CORRUPT);
    return t;
}

bool table_selected(const a_log_table* t) {
    return (t->flags & LOGTAB_SELECTED) != 0;
}

// An identifier as a value: quotes when its high bit asks for them.
void ident_value(a_log_value* v, const char* text, bool quotes) {
    // A missing name becomes empty text, so the result of a user look-up can be passed in without
    // a test.
    LogOpValueInitRefString(v, const_cast<char*>(text ? text : ""));
    LogOpValueSetIdentifier(v, 1);
    LogOpValueSetNeedsQuotes(v, quotes ? 1 : 0);
}

// A long string as a value; an empty one is null when asked.
void string_value(a_log_value* v, const a_log_string* s, bool empty_is_null) {
    // A missing string is always a null value. An empty one depends on the caller: a statement of
    // no characters becomes null, while an empty article value stays an empty string.
    if (s == nullptr || (empty_is_null && s->length == 0)) {
        LogOpValueInit(v);
        return;
    }
    LogOpValueInitRef(v, const_cast<char*>(s->bytes), s->length);
}

a_log_string* read_lstring(a_readlog_info* info) {
    // Starts as null so that a read that delivers nothing leaves a value string_value accepts.
    a_log_string* s = nullptr;
    RL_ReadLString(info, &s, nullptr);
    return s;
}

// Formats. The request's, or the house defaults.
const char* date_format(a_readlog_info* info) {
    const char* f = info->request ? info->request->date_format : nullptr;
    return f && *f ? f : "YYYY-MM-DD";
}
const char* timestamp_format(a_readlog_info* info) {
    const char* f = info->request ? info->request->timestamp_format : nullptr;
    // The fraction is a padded item, so whole_second_format leaves it in place and whole seconds
    // keep all six digits.
    return f && *f ? f : "YYYY-MM-DD HH:NN:SS.SSSSSS";
}
const char* time_format(a_readlog_info* info) {
    const char* f = info->request ? info->request->time_format : nullptr;
    return f && *f ? f : "HH:NN:SS.SSSSSS";
}
const char* tz_format(a_readlog_info* info) {
    const char* f = info->request ? info->request->timestamp_tz_format : nullptr;
    return f && *f ? f : "YYYY-MM-DD HH:NN:SS.SSSSSS+HH:NN";
}

// A DATE holds no time of day: its values are printed with the date format's fields before the
// first field of the time (hours, minutes, seconds), so that the format of event times
// ("yyyy-mm-dd hh:nn") still gives a literal every DATE column takes. buffer: 64 bytes.
const char* value_date_format(a_readlog_info* info, char* buffer) {
    const char* f = date_format(info);
    // The terminator is tested before strchr, which would also find a zero byte. "yyyy-mm-dd
    // hh:nn" stops at index 11, and dropping the blank before it leaves 10 characters,
    // "yyyy-mm-dd".
    size_t n = 0;
    while (f[n] && n < 63 && !std::strchr("hHnNsS", f[n])) ++n;
    if (f[n] == 0) return f;
    while (n > 0 && std::strchr(" :T", f[n - 1])) --n;
    // A format that begins with a time field has no date part to keep, so it is used whole.
    if (n == 0) return f;
    // At most 63 bytes are copied, which leaves room for the terminator. The result may point into
    // the buffer or at the original format, so the caller must keep the buffer until the text is
    // made.
    std::memcpy(buffer, f, n);
    buffer[n] = 0;
    return buffer;
}

// Returns the length of the text, which convert_value takes as the value's length.
size_t format_jdate(uint32_t jdate, const char* format, char* out, size_t size) {
    datetime dt;
    jdatetotime(jdate, &dt);
    return timetostring_nullterm_ex(&dt, out, size, format, nullptr, nullptr);
}

size_t format_timestamp(const a_timestamp& ts, const char* format, char* out, size_t size) {
    datetime dt;
    timestamptotime(&ts, &dt);
    return timetostring_nullterm_ex(&dt, out, size, format, nullptr, nullptr);
}

// The format for a value of whole seconds. A trimmed fraction item (".Ssssss": trailing zeros
// dropped, one digit kept) writes ".0" there, and a copy made from the text would hold another
// text than the original wrote ("...:00" and "...:00.0" are different texts to an equality test):
// the item and its point are left out. A padded item ("SSSSSS") keeps its fixed form.
const char* whole_second_format(const char* format, char* buf, size_t size) {
    const char* dot = format;
    // Looks at each point in turn, because a format such as "DD.MM.YYYY HH:NN:SS.Ssssss" has
    // points that start no fraction.
    while ((dot = std::strchr(dot, '.')) != nullptr) {
        const char* item = dot + 1;
        size_t n = 0;
        while (item[n] == 'S' || item[n] == 's') ++n;
        // Two letters of the same case make a padded item, "SS" or "ss"; "Ss" or a single "S" is a
        // trimmed one.
        const bool padded = n >= 2 && item[1] == item[0];
        if (n > 0 && !padded) {
            // For "HH:NN:SS.Ssssss" the head is the 8 characters before the point and the tail is
            // empty, giving "HH:NN:SS". A zone item after the fraction would be the tail and is
            // kept.
            const size_t head = size_t(dot - format), tail = std::strlen(item + n);
            // A result that does not fit in the buffer is not cut short: the original format is
            // returned, and the fraction is then printed.
            if (head + tail >= size) return format;
            std::memcpy(buf, format, head);
            std::memcpy(buf + head, item + n, tail + 1);
            return buf;
        }
        dot = item;
    }
    return format;
}

// A value's time text in the format, whole seconds without a trimmed fraction.
size_t format_time_value(const a_timestamp& ts, const char* format, char* out, size_t size, bool zone,
                         int16_t offset) {
    datetime dt;
    timestamptotime(&ts, &dt);
    // Declared outside the test because the format may point into it until the text has been made.
    char whole[64];
    // The DATETIME_FRACTION7 bits are masked out first, so that only the fraction's digits decide
    // whether the seconds are whole.
    if ((static_cast<uint32_t>(dt.fraction) & ~static_cast<uint32_t>(DATETIME_FRACTION7)) == 0)
        format = whole_second_format(format, whole, sizeof whole);
    // The caller adds the terminator itself for the form with a zone, and therefore passes one
    // byte less than its buffer holds.
    if (zone) return timetostring_ex(&dt, out, size, format, nullptr, nullptr, offset);
    return timetostring_nullterm_ex(&dt, out, size, format, nullptr, nullptr);
}

// An 8-byte UTC timestamp of the log moved to local time.
a_timestamp local_time(uint64_t stored) {
    a_timestamp ts;
    // The low half of the stored number holds the minutes and the high half the part below a
    // minute. Only the minutes are moved to local time.
    ts.minutes = static_cast<uint32_t>(stored);
    ts.subminute = static_cast<uint32_t>(stored >> 32);
    // Zero minutes and values from JDATE_DATE_ONLY upwards are returned unshifted.
    if (ts.minutes != 0 && ts.minutes < JDATE_DATE_ONLY) {
        datetime utc;
        jdatetotime(ts.minutes, &utc);
        // Added as signed 64-bit numbers because the offset can be negative. The offset is looked
        // up for the moment itself, not for the current time.
        ts.minutes = static_cast<uint32_t>(int64_t(ts.minutes) + UTCoffset_at_utc(&utc));
    }
    return ts;
}

// The date of a checkpoint or Upgrade_Database entry: its text and the date it carries.
uint32_t read_log_date(a_readlog_info* info, bool utc, char* text, size_t size) {
    if (utc) {
        // The number returned is the local time too, so the scan's current date agrees with the
        // text.
        a_timestamp ts = local_time(RL_ReadTimestamp(info));
        format_timestamp(ts, timestamp_format(info), text, size);
        return ts.minutes;
    }
    uint32_t d = RL_ReadDate(info);
    format_jdate(d, date_format(info), text, size);
    return d;
}

// The date is kept in two places, the scan and the consumer's state, and is changed only together.
void set_date(a_readlog_info* info, uint32_t date) {
    info->current_date = date;
    T(info)->SetDate(S(info), date);
}

// Column values (algorithm of the value lists): the decoded value in the form the consumer
// asked for, its bytes in the operation's arena.
void convert_value(a_readlog_info* info, uint32_t domain, const id_value* v, a_log_value* out) {
    // Raw mode delivers machine forms marked binary in place of text. Most domains fill text, n
    // and the two marks and meet at the end of the function; the string domains set the result
    // themselves and return.
    const bool raw = info->request && info->request->raw_values;
    const an_expr_value& x = v->value;
    char* text = nullptr;
    size_t n = 0;
    bool quotes = false, binary = false;
    auto bytes_of = [&](const void* p, size_t len) {
        // One byte more than the value, so a zero follows it; the length in n does not count that
        // byte.
        text = static_cast<char*>(arena(info, len + 1));
        std::memcpy(text, p, len);
        text[len] = 0;
        n = len;
        binary = true;
    };
    // The integer's decimal text, as printf's %d, %u, %lld or %llu would give it (without the
    // format parsing, which was most of the cost of a row of numbers).
    auto number = [&](auto value) {
        text = static_cast<char*>(arena(info, 32));
        // The longest 64-bit number takes 20 characters, so 31 are enough. to_chars writes no
        // terminator, and the next line adds it.
        n = static_cast<size_t>(std::to_chars(text, text + 31, value).ptr - text);
        text[n] = 0;
    };
    switch (domain) {
        case 1:
            if (raw) {
                uint16_t w = static_cast<uint16_t>(x.integer);
                bytes_of(&w, 2);
            } else {
                // Narrowed to 16 signed bits before it is widened, so a stored 0xFFFF prints as
                // -1.
                number(static_cast<int>(static_cast<int16_t>(x.integer)));
            }
            break;
        case 19:
        case 22:
            if (raw) {
                uint16_t w = static_cast<uint16_t>(x.integer);
                bytes_of(&w, 2);
            } else {
                // The unsigned counterpart of domain 1: a stored 0xFFFF prints as 65535.
                number(static_cast<unsigned>(static_cast<uint16_t>(x.integer)));
            }
            break;
        case 2:
        case 42:
            if (raw) {
                uint32_t w = static_cast<uint32_t>(x.integer);
                bytes_of(&w, 4);
            } else {
                number(static_cast<int>(static_cast<int32_t>(x.integer)));
            }
            break;
        case 21:
            if (raw) {
                uint32_t w = static_cast<uint32_t>(x.integer);
                bytes_of(&w, 4);
            } else {
                // The cast keeps the low 32 bits, so a stored 0xFFFFFFFF prints as 4294967295,
                // where domains 2 and 42 give -1.
                number(static_cast<unsigned>(x.integer));
            }
            break;
        case 20:
            if (raw)
                bytes_of(&x.integer, 8);
            else
                number(static_cast<long long>(x.integer));
            break;
        case 23:
            if (raw)
                bytes_of(&x.integer, 8);
            else
                number(static_cast<unsigned long long>(x.integer));
            break;
        case 24:
            if (raw) {
                uint8_t b = static_cast<uint8_t>(x.integer);
                bytes_of(&b, 1);
            } else {
                number(static_cast<unsigned>(static_cast<uint8_t>(x.integer)));
            }
            break;
        case 3:
        case 27: {
            // The stored bytes as they stand (length byte, then the bytes), or the number's text
            // with the column's scale; the reader let no value through that is not a number.
            const a_log_string* s = x.string;
            const uint32_t stored = s ? s->length : 0;
            if (raw) {
                char* b = static_cast<char*>(arena(info, uint64_t(stored) + 1));
                // The leading byte is one less than the number of bytes after it: 4 stored bytes
                // give a 3 and then the 4 bytes, 5 in all. A missing or empty string gives a
                // single zero byte.
                b[0] = static_cast<char>(stored ? stored - 1 : 0);
                if (stored) std::memcpy(b + 1, s->bytes, stored);
                bytes_of(b, uint64_t(stored) + 1);
                break;
            }
            ap number[AP_MAX_BYTES];
            const TableColumn* c = v->column;
            RL_DecimalValue(s, c, number);
            // The scale is the high byte of the column's width: a width of 0x0208 gives scale 2.
            // Without a column the scale is 0.
            const int scale = c ? c->width >> 8 & 0xFF : 0;
            text = static_cast<char*>(arena(info, 256));
            int k = numtos2(number, text, 255, scale);
            // A conversion that returns zero or less gives empty text rather than a negative
            // length.
            n = k > 0 ? static_cast<size_t>(k) : 0;
            text[n] = 0;
            break;
        }
        case 4:
        case 5:
            if (raw) {
                bytes_of(&x.integer, domain == 4 ? 4 : 8);
            } else {
                double d;
                if (domain == 4) {
                    float f;
                    // The low 32 bits are the float's bit pattern, not a number to convert, so
                    // they are copied across. The float is then widened because gfmt takes a
                    // double.
                    uint32_t w = static_cast<uint32_t>(x.integer);
                    std::memcpy(&f, &w, 4);
                    d = f;
                } else {
                    std::memcpy(&d, &x.integer, 8);
                }
                text = static_cast<char*>(arena(info, 30));
                n = gfmt(text, 29, d);
                text[n] = 0;
            }
            break;
        case 6:
            if (raw) {
                bytes_of(&x.date, 4);
            } else {
                // value_date_format may build its result here, so the buffer has to last until
                // format_jdate has used it.
                char format[64];
                text = static_cast<char*>(arena(info, 30));
                n = format_jdate(x.date, value_date_format(info, format), text, 30);
                quotes = true;
            }
            break;
        case 13:
        case 14:
        case 26: {
            a_timestamp ts;
            // Copied byte by byte because the value is held as bytes and need not be aligned for
            // 32-bit reads.
            std::memcpy(&ts.minutes, x.bytes, 4);
            std::memcpy(&ts.subminute, x.bytes + 4, 4);
            if (raw) {
                // A value with a zone has 10 bytes, 8 of time and 2 of zone, but the raw form is
                // 12 long: the zeroed array supplies the last two.
                uint8_t b[12] = {};
                std::memcpy(b, x.bytes, domain == 26 ? 10 : 8);
                bytes_of(b, domain == 26 ? 12 : 8);
                break;
            }
            quotes = true;
            if (domain == 26) {
                int16_t zone;
                std::memcpy(&zone, x.bytes + 8, 2);
                // The printed time has to match the printed offset, so the zone's minutes are
                // added first: 1000 minutes with a zone of -300 is printed as minute 700. Values
                // from JDATE_DATE_ONLY upwards are not moved.
                if (ts.minutes < JDATE_DATE_ONLY)
                    ts.minutes = static_cast<uint32_t>(int64_t(ts.minutes) + zone);
                text = static_cast<char*>(arena(info, 255));
                // One byte of the 255 is held back for the terminator on the next line.
                n = format_time_value(ts, tz_format(info), text, 254, true, zone);
                text[n] = 0;
            } else {
                text = static_cast<char*>(arena(info, 30));
                n = format_time_value(ts, domain == 13 ? timestamp_format(info) : time_format(info), text, 30,
                                      false, 0);
            }
            break;
        }
        case 29: {
            const a_log_string* s = x.string;
            // Only 16 bytes can be written as a UUID's text. Another length, or no string at all,
            // goes out as plain bytes marked binary, the same as in raw mode.
            if (raw || s == nullptr || s->length != 16) {
                bytes_of(s ? s->bytes : "", s ? s->length : 0);
                binary = raw || s == nullptr || s->length != 16 ? binary : false;
                break;
            }
            text = static_cast<char*>(arena(info, 40));
            UUIDToString(reinterpret_cast<const unsigned char*>(s->bytes), text);
            n = std::strlen(text);
            quotes = true;
            break;
        }
        case 7:
        case 8:
        case 9:
        case 10:
        case 32:
            // Character strings skip the shared ending and do not depend on raw mode: they keep
            // their bytes and are marked as needing quotes.
            string_value(out, x.string, false);
            LogOpValueSetNeedsQuotes(out, 1);
            return;
        case 11:
        case 12:
        case 16:
        case 28:
        case 30:
        case 31:
        case 33:
        case 34:
        case 35:
        case 36:
            // Binary and national strings share this branch. From domain 33 on the value also
            // carries the log's national character set, which is null when no log is active.
            string_value(out, x.string, false);
            LogOpValueSetBinary(out, 1);
            if (domain >= 33)
                LogOpValueSetNChar(out, info->active ? info->active->national_charset : nullptr);
            return;
        default:
            // Text for a domain this switch does not know, among them the 0 that setup_values
            // passes for a value without a column. The scan goes on; 9 characters and the
            // terminator fill the 10 bytes.
            text = static_cast<char*>(arena(info, 10));
            std::memcpy(text, "?invalid?", 10);
            n = 9;
            quotes = true;
            break;
    }
    LogOpValueInitRef(out, text, n);
    LogOpValueSetNeedsQuotes(out, quotes ? 1 : 0);
    LogOpValueSetBinary(out, binary ? 1 : 0);
}

// Each value is decoded straight into its entry of the list.
void setup_values(a_readlog_info* info, a_log_table* table, const id_value* v, a_val_list* list,
                  a_val_id image) {
    for (; v; v = v->next) {
        a_column_value* e = LogOpAddEntry(info->op, list, table, v->column_number, image);
        if (e == nullptr) leave(LOG_EXIT_FAILURE);
        // A held value is named by its variable number and has no bytes here, so it is not
        // converted. It may be flagged null as well.
        const bool held = (v->flags & IDVAL_IN_VARIABLE) != 0;
        const bool null = (v->flags & IDVAL_NULL) != 0;
        if (null || held) {
            LogOpValueInit(&e->value);
            LogOpValueSetNull(&e->value, null ? 1 : 0);
        } else {
            convert_value(info, v->column ? v->column->domain : 0, v, &e->value);
        }
        LogOpValueSetBitString(&e->value, v->bit_count);
        if (held) {
            // The list counts its held values as they are added; the others get the number -1,
            // which is no variable.
            list->variable_count++;
            e->variable_number = v->variable_number;
        } else {
            e->variable_number = -1;
        }
        e->in_variable = held ? 1 : 0;
    }
}

// The reader's article states copied into the table's articles, in order.
void adjust_articles(a_readlog_info* info, TableDef* def, a_log_table* table) {
    a_log_ring* ring = table->articles.next;
    // The two lists are walked in step and matched by position only, so redo_define_table must go
    // on adding articles in the order of the same definition. The shorter list ends the walk.
    for (TableArticle* a = def->articles; a && ring != &table->articles; a = a->next, ring = ring->next) {
        a_log_value nv, ov;
        string_value(&nv, a->new_value, false);
        string_value(&ov, a->old_value, false);
        LogOpSetArticleInfo(info->op, reinterpret_cast<a_log_article*>(ring), static_cast<char>(a->state),
                            &nv, &ov);
    }
}

// ---- Connections ----------------------------------------------------------------------------

a_connection_state* new_state(a_readlog_info* info) {
    // The state starts zeroed: no prepared bytes, nothing saved by the consumer, and no store when
    // there is no admin to make one.
    a_connection_state* s = static_cast<a_connection_state*>(ut_calloc(sizeof(a_connection_state)));
    if (s == nullptr) {
        NoMemory(sizeof(a_connection_state), info->errorrtn);
        leave(LOG_EXIT_NO_MEMORY);
    }
    if (info->admin) {
        s->store = info->admin->create(TC_PAGE_STORE);
        if (s->store == nullptr) {
            // No account owns the state yet, so it is freed here before the scan ends.
            ut_free(s);
            leave(LOG_EXIT_NO_MEMORY);
        }
    }
    return s;
}

// Connections created while a damaged stretch is probed are dropped again afterwards.
void remember_probe_connection(a_readlog_info* info, uint32_t c) {
    if (info->probe_id_count == info->probe_id_capacity) {
        // The room doubles when it is full: 16 numbers, then 32, then 64.
        const uint32_t grown = info->probe_id_capacity ? info->probe_id_capacity * 2 : 16;
        uint32_t* ids =
            static_cast<uint32_t*>(ut_realloc(info->probe_ids, uint64_t(grown) * sizeof(uint32_t)));
        if (ids == nullptr) {
            NoMemory(grown * sizeof(uint32_t), info->errorrtn);
            leave(LOG_EXIT_NO_MEMORY);
        }
        // The pointer and the capacity change only after the allocation succeeded; until then info
        // still holds the old list.
        info->probe_ids = ids;
        info->probe_id_capacity = grown;
    }
    info->probe_ids[info->probe_id_count++] = c;
}

// Clears the pointer and the length along with the bytes, so that calling it again for the same
// state does not free them twice.
void drop_prepared(a_connection_state* s) {
    ut_free(s->prepared);
    s->prepared = nullptr;
    s->prepared_length = 0;
}

void end_transaction(a_readlog_info* info, bool apply, uint32_t after_commit) {
    if (info->entry_connection == 0) no_connection(info);
    // A scan told to stop after a confirmation passes transactions as wanted only once redo_remote
    // has seen that confirmation.
    const a_scan_log* r = info->request;
    const bool confirm = r && r->stop_after_confirmation;
    int kind = 0;
    // The handler gets 2 in two cases: a selected user's transaction outside positioning, or,
    // while positioning, the one whose entry starts at the requested place. Everything else gets
    // 0, including a call with apply false.
    if (apply && ((user_selected(info) && !info->positioning && (!confirm || info->confirmation_seen)) ||
                  (info->positioning && info->requested_start == info->op_start)))
        kind = 2;
    T(info)->EndTransaction(S(info), kind, here(info), after_commit);
    // The stop happens at the end of a transaction and after its handler has run, so the consumer
    // has received that transaction whole.
    if (confirm && info->confirmation_seen) leave(LOG_EXIT_FILE_END);
}

// Leaving the current connection for good.
void leave_connection(a_readlog_info* info, bool single_shutdown) {
    const uint64_t off = here(info);
    // A connection that ends with work open has it rolled back first. The shutdown of a
    // single-store scan leaves this out, and its transaction is ended as wanted.
    if (!single_shutdown) T(info)->Rollback(S(info));
    const bool discard = info->flags & SCAN_DISCARD_ROLLBACKS;
    end_transaction(info, single_shutdown || !discard, 0);
    // The user's selection is asked for before RL_DropUser forgets the user, and while the entry
    // still names its connection.
    T(info)->Release(S(info), user_selected(info), off);
    RL_DropUser(info);
    if (info->accounts && info->accounts->accountExists(info->current_connection)) {
        info->accounts->activateAccount(info->current_connection);
        a_connection_state* s = static_cast<a_connection_state*>(info->accounts->destroyActive());
        // Cleared before the state is freed, so that info never keeps a pointer to a freed state.
        if (s == info->current_state) info->current_state = nullptr;
        log_free_connection_state(info, s);
    }
    info->current_connection = 0;
    // A single-store scan goes on using one state for all its connections, so that one stays
    // current.
    if (!(info->flags & SCAN_SINGLE_STORE)) info->current_state = nullptr;
    // Cleared last, because end_transaction and user_selected above still need it. A caller that
    // goes on with the same entry must put the number back.
    info->entry_connection = 0;
}

void shutdown_connections(a_readlog_info* info, bool orderly) {
    if (info->accounts) {
        const bool single = info->flags & SCAN_SINGLE_STORE;
        while (!info->accounts->isEmpty()) {
            // The first account is taken each time, because handling it removes it and the next
            // moves up. In the orderly case the loop ends only because leave_connection destroys
            // the account just entered.
            info->accounts->activateAccountByIndex(0);
            const unsigned id = info->accounts->getActiveId();
            if (orderly) {
                // There is no entry behind this step, so the number is set by hand:
                // end_transaction takes 0 as damage.
                info->entry_connection = id;
                log_enter_connection(info, id);
                // log_enter_connection returns at once when the connection is already current, so
                // the state is taken from the account in either case.
                info->current_state = static_cast<a_connection_state*>(info->accounts->getActiveData());
                leave_connection(info, single);
            } else {
                // Frees the state without calling a handler: the consumer sees no rollback, end of
                // transaction or release.
                a_connection_state* s = static_cast<a_connection_state*>(info->accounts->destroyActive());
                log_free_connection_state(info, s);
            }
        }
        info->accounts->fini();
        delete info->accounts;
        info->accounts = nullptr;
    }
    info->current_state = nullptr;
    info->current_connection = 0;
    // The admin goes after the connections, whose stores are destroyed through it. With an
    // external store it was not created here and is left alone.
    if (info->admin && !info->external_store) {
        info->admin->fini();
        delete info->admin;
        info->admin = nullptr;
    }
}

// ---- Handlers -------------------------------------------------------------------------------

void redo_nop(a_readlog_info*, uint32_t) {}

void redo_define_table(a_readlog_info* info, uint32_t tid) {
    TableDef* t = RL_ReadTableDefinition(info, tid);
    if (t == nullptr) leave(LOG_EXIT_CORRUPT);
    a_log_operation* op = info->op;
    // A later definition of the same number replaces the earlier one. While a damaged stretch is
    // being probed, a repeated number is taken as a sign of damage instead.
    if (a_log_table* old = LogOpFindTable(op, tid)) {
        if (info->recovering) leave(LOG_EXIT_CORRUPT);
        LogOpRemoveTable(old);
    }
    a_log_value name, owner;
    ident_value(&name, t->name.text, t->name.needs_quotes());
    ident_value(&owner, RL_UserName(info, t->owner_index), t->owner.needs_quotes());
    void* article = nullptr;
    // The callback is asked only when the request carries metadata for it; otherwise the table has
    // no article object.
    if (info->get_article && info->request && info->request->sync_metadata)
        article = info->get_article(info->request->sync_metadata, tid);
    a_log_table* lt =
        LogOpAddTable(op, tid, &name, &owner, t->key != nullptr, (t->flags & TABLE_REPLICATED) != 0,
                      t->column_count, info->op_start, article);
    if (lt == nullptr) leave(LOG_EXIT_NO_MEMORY);
    if (info->active && (info->active->flags & LOGHDR_EXTENDED_COLUMNS)) lt->flags |= LOGTAB_COLUMN_DETAIL;
    char* nchar = info->active ? info->active->national_charset : nullptr;
    for (TableColumn* c = t->columns; c; c = c->next) {
        a_log_value cname;
        ident_value(&cname, c->name.text, c->name.needs_quotes());
        const uint32_t d = c->domain;
        a_domain_def def;
        def.domain = d;
        // The 16-bit width is split into its low and high byte: 0x0208 becomes 8 and 2.
        def.width[0] = static_cast<uint8_t>(c->width);
        def.width[1] = static_cast<uint8_t>(c->width >> 8);
        // These are the domains that convert_value marks binary in its string branch; the two
        // lists have to change together.
        const bool binary =
            d == 11 || d == 12 || d == 16 || d == 28 || d == 30 || d == 31 || (d >= 33 && d <= 36);
        const bool nat = d >= 33 && d <= 36;
        // These are the domains whose text convert_value marks as needing quotes, so a new quoted
        // domain must be added in both places.
        const bool flag4 = (d >= 6 && d <= 10) || d == 13 || d == 14 || d == 26 || d == 29 || d == 32;
        if (LogOpAddColumn(op, lt, c->column_number, &cname, def, c->max_length, (c->flags & 0x2) != 0,
                           binary, nat ? nchar : nullptr, flag4, 0, 0, c->flags & 0x1, (c->flags & 0x4) != 0,
                           (c->flags & 0x8) != 0) == nullptr)
            leave(LOG_EXIT_NO_MEMORY);
    }
    for (TableArticle* a = t->articles; a; a = a->next) {
        a_log_value where, by;
        string_value(&where, a->where_text, false);
        string_value(&by, a->subscribe_by, false);
        a_set* cols = nullptr;
        if (a->columns) {
            // The operation gets a set of its own, and the reader's definition keeps the one it
            // has.
            cols = SetDuplicate(a->columns);
        } else {
            // An article that lists no columns publishes every one.
            cols = SetEmpty(t->column_count);
            // A failed addition makes the set null, which ends the loop and is caught by the test
            // below.
            for (const TableColumn* c = t->columns; c && cols; c = c->next)
                cols = SetAddElement(cols, c->column_number);
        }
        if (cols == nullptr) leave(LOG_EXIT_NO_MEMORY);
        if (LogOpAddArticle(op, lt, a->publication_id, &where, &by, cols) == nullptr) {
            // An article that could not be added has not taken over the set, so it is freed here.
            if (cols) SetFree(cols);
            leave(LOG_EXIT_NO_MEMORY);
        }
    }
    if (info->table_name_count) {
        bool keep = false;
        const char* owner_text = RL_UserName(info, t->owner_index);
        // The loop does not stop at the first match, so every name in the request that fits the
        // table is marked as seen. A name without an owner fits that table under any owner.
        for (uint32_t i = 0; i < info->table_name_count; ++i) {
            a_scan_table_name& e = info->table_names[i];
            if (ascii::equal_nocase(e.name, t->name.text) &&
                (e.owner == nullptr || ascii::equal_nocase(e.owner, owner_text ? owner_text : "")))
                keep = e.seen = true;
        }
        // The table stays known and its rows are still read, because the scan must get past them;
        // only the calls for its rows are left out.
        if (!keep) lt->flags &= ~LOGTAB_SELECTED;
    }
    // Called for a table that is not selected as well; the flag in the table tells the consumer.
    T(info)->TableDefn(S(info), lt);
}

void redo_insert(a_readlog_info* info, uint32_t tid) {
    need_connection(info);
    TableDef* t = RL_FindTable(info, tid, 1);
    a_log_table* lt = op_table(info, tid);
    // The article states stand before the row in the entry, so they must be read even when the
    // consumer wants no values.
    if (!RL_ReadArticles(info, t)) return;
    adjust_articles(info, t, lt);
    a_log_cursor* c = RL_MakeCursor(info, t);
    c->image = 1;
    // A handler that is the stub takes no values: they are only read and checked (the commit scan).
    c->skim = T(info)->Insert == STUBInsert;
    if (!RL_ReadRow(info, c)) return;
    // Set only after the row has been read whole, so a damaged entry does not change the current
    // table.
    info->op->current_table = lt;
    if (!c->skim) setup_values(info, lt, c->values, &info->op->new_values, VAL_NEW);
    if (table_selected(lt) && !refreshing(info)) T(info)->Insert(S(info), user_selected(info), here(info));
}

// Follows the insert, but the entry holds only the row's identity, which becomes the old values. A
// view refresh does not hold deletes back.
void redo_delete(a_readlog_info* info, uint32_t tid) {
    need_connection(info);
    TableDef* t = RL_FindTable(info, tid, 1);
    a_log_table* lt = op_table(info, tid);
    if (!RL_ReadArticles(info, t)) return;
    adjust_articles(info, t, lt);
    a_log_cursor* c = RL_MakeCursor(info, t);
    c->image = 1;
    c->skim = T(info)->Delete == STUBDelete;
    if (!RL_ReadIdentity(info, c, 0) || lost(info)) return;
    info->op->current_table = lt;
    if (!c->skim) setup_values(info, lt, c->identity, &info->op->old_values, VAL_OLD);
    if (table_selected(lt)) T(info)->Delete(S(info), user_selected(info), here(info));
}

// Shared by all forms of update. Kind is an operation number: 14 and 32 change how the entry is
// read, 27 has a layout of its own, and other numbers are read alike. The wide tables' form of
// changed columns is chosen by its own argument.
void reapply_update(a_readlog_info* info, uint32_t tid, bool wide, uint32_t kind, uint32_t unfiltered) {
    need_connection(info);
    TableDef* t = RL_FindTable(info, tid, 1);
    a_log_table* lt = op_table(info, tid);
    a_log_cursor* c = RL_MakeCursor(info, t);
    c->skim = T(info)->Update == STUBUpdate;
    if (kind == 27) {
        c->image = 2;
        if (!RL_ReadIdentity(info, c, 0)) return;
        c->image = 1;
        if (!RL_ReadModCols(info, wide, c)) return;
        // RL_ReadModCols leaves its list in c->values each time. The changed columns are therefore
        // set aside while the verify columns are read, and then put back.
        id_value* changed = c->values;
        c->values = nullptr;
        c->image = 3;
        if (!RL_ReadModCols(info, 0, c)) return;
        c->verify = c->values;
        c->values = changed;
    } else {
        if (!RL_ReadArticles(info, t)) return;
        adjust_articles(info, t, lt);
        c->image = 2;
        if (!RL_ReadIdentity(info, c, kind == 14)) return;
        c->image = 1;
        // A move carries no changed columns, so nothing is read for it and the new values stay
        // empty.
        if (kind != 32 && !RL_ReadModCols(info, wide, c)) return;
    }
    a_log_operation* op = info->op;
    op->current_table = lt;
    if (!c->skim) {
        // The lists are filled only when all parts have been read, so an entry that breaks off
        // leaves none half filled.
        setup_values(info, lt, c->identity, &op->old_values, VAL_OLD);
        setup_values(info, lt, c->values, &op->new_values, VAL_NEW);
        setup_values(info, lt, c->verify, &op->verify_values, VAL_VERIFY);
    }
    if (table_selected(lt))
        T(info)->Update(S(info), kind == 32, static_cast<int>(unfiltered), user_selected(info), here(info));
    // The lists are emptied as soon as the handler returns, so it must copy whatever it wants to
    // keep.
    LogOpRemoveValues(op, &op->old_values);
    LogOpRemoveValues(op, &op->new_values);
    LogOpRemoveValues(op, &op->verify_values);
}

void redo_update(a_readlog_info* info, uint32_t t) {
    reapply_update(info, t, false, 2, 0);
}
void redo_update_all_cols(a_readlog_info* info, uint32_t t) {
    reapply_update(info, t, false, 14, 0);
}
void redo_report_conflict(a_readlog_info* info, uint32_t t) {
    reapply_update(info, t, false, 27, 1);
}
void redo_unfiltered_update(a_readlog_info* info, uint32_t t) {
    reapply_update(info, t, false, 28, 1);
}
void redo_move(a_readlog_info* info, uint32_t t) {
    reapply_update(info, t, false, 32, 0);
}
void redo_update_widetable(a_readlog_info* info, uint32_t t) {
    reapply_update(info, t, true, 58, 0);
}
void redo_unfiltered_update_widetable(a_readlog_info* info, uint32_t t) {
    // Passes 28, not this operation's own number: the entry differs from the narrow form only in
    // its changed columns, and the wide argument covers that.
    reapply_update(info, t, true, 28, 1);
}

// A user change of the connection: its selection is taken again from the name.
void change_user(a_readlog_info* info, const Log_ident& user) {
    RL_DropUser(info);
    log_enter_connection(info, info->entry_connection);
    if (!lost(info)) RL_AddUser(info, user.text);
}

void redo_text(a_readlog_info* info, uint32_t) {
    Log_ident user;
    RL_ReadID(info, &user);
    a_log_string* stmt = read_lstring(info);
    // The length of a part to be passed over. One byte is enough up to 254, while 255 announces a
    // longer number after it: 12 skips 12 bytes, 255 followed by 300 skips 300.
    uint32_t skip = RL_ReadChar(info);
    if (skip == 255) skip = RL_ReadLong(info);
    if (!RL_CheckLength(info, skip)) return;
    RL_Skip(info, skip);
    uint8_t a[3];
    for (uint8_t& b : a) b = RL_ReadChar(info);
    if (lost(info)) return;
    // A statement of just "--" is not SQL: it marks a change of the connection's user and goes to
    // no handler.
    if (stmt && stmt->length == 2 && std::memcmp(stmt->bytes, "--", 2) == 0) {
        change_user(info, user);
        return;
    }
    need_connection(info);
    if (refreshing(info)) return;
    a_log_value u, s;
    ident_value(&u, user.text, user.needs_quotes());
    string_value(&s, stmt, true);
    T(info)->Text(S(info), a[0], a[1], a[2], &u, &s);
}

void redo_undo(a_readlog_info* info, uint32_t) {
    const uint32_t count = RL_ReadLong(info);
    need_connection(info);
    // Counts this high are negative numbers read as unsigned: 0xFFFFFFFE stands for -2 and is
    // passed to AdjustUndo as 2. Smaller counts are real undo steps.
    if (count > 0xF0000000u) {
        T(info)->AdjustUndo(S(info), 0u - count);
        return;
    }
    if (!lost(info)) T(info)->Undo(S(info), count);
}

// An entry can name a connection that was never entered. need_connection does not notice that;
// this does.
a_connection_state* need_state(a_readlog_info* info) {
    if (info->current_state == nullptr) no_connection(info);
    return info->current_state;
}

void read_prepared(a_readlog_info* info) {
    const uint16_t n = RL_ReadShort(info);
    if (!RL_CheckLength(info, n)) return;
    a_connection_state* s = info->current_state;
    if (s == nullptr) {
        // The bytes are skipped to tell two faults apart: if they are there, the entry lacks a
        // connection; if not, the log is damaged and the caller finds out through lost().
        if (RL_Skip(info, n)) no_connection(info);
        return;
    }
    // Bytes left from an earlier prepare are replaced, and a length of 0 leaves the state with
    // none.
    drop_prepared(s);
    if (n == 0) return;
    // The state holds the bytes while they are read: a damaged page leaves the scan part way.
    s->prepared = ut_malloc(n);
    if (s->prepared == nullptr) {
        NoMemory(n, info->errorrtn);
        leave(LOG_EXIT_NO_MEMORY);
    }
    s->prepared_length = n;
    // Bytes read only in part are dropped, so the state holds either the whole block or nothing.
    if (!RL_Read(info, s->prepared, n)) drop_prepared(s);
}

void commit(a_readlog_info* info, bool with_kx) {
    need_connection(info);
    // Taken before any field is read, because the handler gets both the end of the header and the
    // end of the entry.
    const uint64_t after_header = here(info);
    need_state(info);
    if (with_kx) read_prepared(info);
    char time_text[31];
    // Stays null for a log that does not record commit times, and the handler gets that null.
    char* text = nullptr;
    if (info->active && (info->active->flags & LOGHDR_UTC_TIMES)) {
        a_timestamp ts = local_time(RL_ReadTimestamp(info));
        format_timestamp(ts, timestamp_format(info), time_text, sizeof time_text);
        text = time_text;
    }
    if (lost(info)) return;
    a_connection_state* s = need_state(info);
    // The prepared bytes may come from this entry or from an earlier prepare entry of the
    // connection. They are dropped right after the call, so they serve one commit.
    T(info)->Commit(S(info), after_header, here(info), text, s->prepared, s->prepared_length);
    drop_prepared(s);
    end_transaction(info, true, 1);
}

void redo_commit(a_readlog_info* info, uint32_t) {
    commit(info, false);
}
void redo_commit_with_KX(a_readlog_info* info, uint32_t) {
    commit(info, true);
}

void redo_rollback(a_readlog_info* info, uint32_t) {
    need_connection(info);
    T(info)->Rollback(S(info));
    // When rollbacks are to be discarded, the end of the transaction is reported with kind 0
    // whoever the user is.
    end_transaction(info, !(info->flags & SCAN_DISCARD_ROLLBACKS), 1);
}

void redo_connect(a_readlog_info* info, uint32_t) {
    Log_ident user;
    RL_ReadID(info, &user);
    const uint32_t date = RL_ReadDate(info);
    // Kept in a local because leave_connection clears the number in info, and it is needed again
    // afterwards.
    const uint32_t c = info->entry_connection;
    if ((info->flags & SCAN_SINGLE_STORE) || info->accounts == nullptr || !info->accounts->accountExists(c)) {
        log_enter_connection(info, c);
    } else {
        // The earlier session of this id ended without a Release.
        const uint32_t listing = info->listing_connection;
        log_enter_connection(info, c);
        info->current_state = static_cast<a_connection_state*>(info->accounts->getActiveData());
        // Ends the earlier session as if it had been released, with a rollback of its open work.
        // Its account is destroyed, so entering the number again creates a new state.
        leave_connection(info, false);
        info->listing_connection = listing;
        info->entry_connection = c;
        log_enter_connection(info, c);
    }
    if (lost(info)) {
        // The connection is reported even when the entry breaks off, but without a date or a user.
        T(info)->Connect(S(info), nullptr, nullptr);
        return;
    }
    RL_AddUser(info, user.text);
    char text[30];
    format_jdate(date, date_format(info), text, sizeof text);
    a_log_value u;
    ident_value(&u, user.text, user.needs_quotes());
    T(info)->Connect(S(info), text, &u);
}

void redo_release(a_readlog_info* info, uint32_t) {
    RL_ReadDate(info);
    need_connection(info);
    // While a damaged stretch is probed the connection is kept, and no handler hears of the
    // release.
    if (lost(info) || info->recovering) return;
    log_enter_connection(info, info->entry_connection);
    if (info->accounts && info->accounts->accountExists(info->entry_connection)) {
        info->accounts->activateAccount(info->entry_connection);
        // Needed when the connection was already current: log_enter_connection then returns
        // without setting the state.
        info->current_state = static_cast<a_connection_state*>(info->accounts->getActiveData());
    }
    leave_connection(info, false);
}

void redo_startup(a_readlog_info* info, uint32_t) {
    set_date(info, RL_ReadDate(info));
    if (info->recovering) return;
    // The previous run may have ended without a shutdown entry, so connections still open are
    // ended before the new run starts. do_shutdown also accepts a scan that has none.
    do_shutdown(info);
    do_startup(info);
}

void redo_shutdown(a_readlog_info* info, uint32_t) {
    RL_ReadDate(info);
    if (!info->recovering) do_shutdown(info);
}

void checkpoint(a_readlog_info* info, uint32_t op) {
    const uint32_t flags = info->active ? info->active->flags : 0;
    // The finishing entry needs only the flag for UTC times; the other two forms hold a UTC time
    // only when the log also has the newer checkpoints.
    const bool utc = op == 51 ? (flags & LOGHDR_UTC_TIMES) != 0
                              : (flags & LOGHDR_UTC_TIMES) && (flags & LOGHDR_NEW_CHECKPOINTS);
    char text[30];
    const uint32_t date = read_log_date(info, utc, text, sizeof text);
    // These logs carry two more numbers in the plain and starting forms. They are read only to get
    // past them.
    if (op != 51 && info->active && info->active->version > 37) {
        RL_ReadSignedBig(info);
        RL_ReadSignedBig(info);
    }
    set_date(info, date);
    // Entering a connection starts the consumer when no accounts exist yet. A single-store scan
    // can meet a checkpoint first, so it enters connection 1 here.
    if ((info->flags & SCAN_SINGLE_STORE) && info->accounts == nullptr) log_enter_connection(info, 1);
    if (lost(info)) return;
    // The last two arguments tell the forms apart: a start gives 1 and 0, a finish 1 and 1, and a
    // plain checkpoint outside a pair 0 and 0.
    if (op == 50) info->in_checkpoint_pair = 1;
    if (op == 51) {
        T(info)->Checkpoint(S(info), text, date, here(info), 1, 1);
        info->in_checkpoint_pair = 0;
        return;
    }
    T(info)->Checkpoint(S(info), text, date, here(info), info->in_checkpoint_pair, 0);
}

void redo_checkpoint(a_readlog_info* info, uint32_t) {
    checkpoint(info, 12);
}
void redo_start_checkpoint(a_readlog_info* info, uint32_t) {
    checkpoint(info, 50);
}
void redo_finish_checkpoint(a_readlog_info* info, uint32_t) {
    checkpoint(info, 51);
}

void redo_text_no_commit(a_readlog_info* info, uint32_t) {
    Log_ident user;
    RL_ReadID(info, &user);
    a_log_string* stmt = read_lstring(info);
    // The user name before the statement is read only to reach the statement; the handler does not
    // get it.
    need_connection(info);
    if (lost(info)) return;
    a_log_value s;
    string_value(&s, stmt, true);
    T(info)->TextNoCommit(S(info), &s);
}

// For entries that carry no fields beyond their header: the slot is given as a pointer to member
// and called with the state alone.
void simple_slot(a_readlog_info* info, int (*a_logop_interface::*slot)(a_logop_state*)) {
    need_connection(info);
    (T(info)->*slot)(S(info));
}

void redo_trigger_begin(a_readlog_info* info, uint32_t) {
    simple_slot(info, &a_logop_interface::TriggerBegin);
}
void redo_trigger_end(a_readlog_info* info, uint32_t) {
    simple_slot(info, &a_logop_interface::TriggerEnd);
}
void redo_resolve_begin(a_readlog_info* info, uint32_t) {
    simple_slot(info, &a_logop_interface::ResolveBegin);
}
void redo_resolve_end(a_readlog_info* info, uint32_t) {
    simple_slot(info, &a_logop_interface::ResolveEnd);
}
void redo_replicate_call_end(a_readlog_info* info, uint32_t) {
    simple_slot(info, &a_logop_interface::ReplicateCallEnd);
}

void redo_adjust_undo(a_readlog_info* info, uint32_t) {
    const uint32_t count = RL_ReadLong(info);
    need_connection(info);
    // The count goes on as stored, whereas redo_undo reaches the same slot with a count it has
    // negated.
    if (!lost(info)) T(info)->AdjustUndo(S(info), count);
}

void redo_filter_user(a_readlog_info* info, uint32_t) {
    const uint32_t id = RL_ReadSysNum(info);
    need_connection(info);
    T(info)->FilterUser(S(info), id);
}

void redo_passthrough_user(a_readlog_info* info, uint32_t) {
    const uint32_t id = RL_ReadSysNum(info);
    need_connection(info);
    T(info)->PassthroughUser(S(info), id);
}

void redo_replicate_call_begin(a_readlog_info* info, uint32_t) {
    need_connection(info);
    const uint32_t id = RL_ReadProcIDShortOrLong(info);
    ProcDef* p = RL_FindProc(info, id);
    if (p == nullptr) leave(LOG_EXIT_CORRUPT);
    // One bit per parameter, rounded up to whole bytes: 9 parameters take 2.
    const uint32_t bytes = (p->parm_count + 7) / 8;
    uint8_t* bits = static_cast<uint8_t*>(arena(info, bytes + 1));
    if (!RL_Read(info, bits, bytes)) return;
    a_log_proc* proc = LogOpFindProcedure(info->op, id);
    if (proc == nullptr) leave(LOG_EXIT_CORRUPT);
    a_log_operation* op = info->op;
    for (uint32_t i = 0; i < p->parm_count; ++i) {
        a_log_value* v = static_cast<a_log_value*>(arena(info, sizeof(a_log_value)));
        LogOpValueInit(v);
        // Bits count from the top of each byte: parameter 0 is 0x80 of the first byte, parameter 9
        // is 0x40 of the second.
        const bool present = bits[i / 8] & (0x80u >> (i % 8));
        if (present && !lost(info)) {
            id_value* x = static_cast<id_value*>(arena(info, sizeof(id_value)));
            std::memset(x, 0, sizeof *x);
            x->variable_number = -1;
            // A parameter that is absent or cannot be read stays a null value, but it is still
            // added below, so the positions match the procedure's.
            if (RL_ReadExpr(info, p->parm_types[i], &x->value, x))
                convert_value(info, p->parm_types[i], x, v);
        }
        if (LogOpAddParmValue(op, &op->parm_values, proc, i, v) == nullptr) leave(LOG_EXIT_FAILURE);
    }
    T(info)->ReplicateCallBegin(S(info), proc, user_selected(info), here(info));
    // Emptied after the call, so that the next call's parameters do not join these.
    op->parm_values.count = 0;
    op->parm_values.values = nullptr;
}

void redo_begin_transaction(a_readlog_info* info, uint32_t) {
    need_connection(info);
    // The handler gets the position from before this entry, not the one after it that other slots
    // are given.
    T(info)->BeginTransaction(S(info), info->current_before_entry);
}

void redo_replicate_table(a_readlog_info* info, uint32_t tid) {
    TableDef* t = RL_FindTable(info, tid, 1);
    a_log_table* lt = op_table(info, tid);
    // Both copies of the table are changed: the reader's flags here, and the operation's table on
    // the next line. Keeping only one would let the two disagree about later rows.
    t->flags |= TABLE_REPLICATED | TABLE_WHOLE_ROW;
    LogOpSetTableInfo(info->op, lt, 1);
}

void redo_define_procedure(a_readlog_info* info, uint32_t) {
    ProcDef* p = RL_ReadProcedureDefinition(info);
    if (p == nullptr) leave(LOG_EXIT_CORRUPT);
    a_log_operation* op = info->op;
    // A second definition of the same number replaces the first, as it does for tables.
    if (a_log_proc* old = LogOpFindProcedure(op, p->proc_id)) LogOpRemoveProcedure(old);
    a_log_value name, owner;
    ident_value(&name, p->name.text, p->name.needs_quotes());
    const char* owner_text = RL_UserName(info, p->owner_index);
    ident_value(&owner, owner_text, false);
    const uint32_t value = info->request ? info->request->procedure_value : 0;
    a_log_proc* lp = LogOpAddProcedure(op, p->proc_id, &name, &owner, p->parm_count, value);
    if (lp == nullptr) leave(LOG_EXIT_NO_MEMORY);
    for (uint32_t i = 0; i < p->parm_count; ++i) {
        a_log_value pn;
        ident_value(&pn, p->parm_names[i].text, p->parm_names[i].needs_quotes());
        if (LogOpAddParm(op, lp, i, &pn, p->parm_types[i]) == nullptr) leave(LOG_EXIT_NO_MEMORY);
    }
}

void redo_subscription(a_readlog_info* info, uint32_t) {
    const uint32_t publication = RL_ReadSysNum(info);
    a_log_string* value = read_lstring(info);
    // The unsubscribe flag is stored first, but the handler takes the subscribe flag first; the
    // order of these two reads must stay.
    const uint8_t unsubscribe = RL_ReadChar(info);
    const uint8_t subscribe = RL_ReadChar(info);
    need_connection(info);
    for (;;) {
        const uint32_t user = RL_ReadSysNum(info);
        // The list has no count, only the end number. The test for lost log is what ends the loop
        // when that number cannot be reached.
        if (lost(info) || user == NONE32) break;
        T(info)->SubscriptionUser(S(info), user);
    }
    if (lost(info)) return;
    a_log_value v;
    string_value(&v, value, false);
    // Comes after the SubscriptionUser calls, so the consumer knows the users by the time it
    // learns what they subscribe to.
    T(info)->Subscription(S(info), publication, subscribe, unsubscribe, &v);
}

void redo_passthrough_subscription(a_readlog_info* info, uint32_t) {
    const uint32_t id = RL_ReadSysNum(info);
    a_log_string* text = read_lstring(info);
    need_connection(info);
    a_log_value v;
    string_value(&v, text, true);
    T(info)->PassthroughSubscription(S(info), id, &v);
}

void redo_remote(a_readlog_info* info, uint32_t) {
    const uint32_t user = RL_ReadSysNum(info);
    // One byte holds three fields: the high half gives the kind, and two pairs of low bits say
    // which offsets follow. 0x15 means that both follow and that the kind is 2.
    const uint8_t k = RL_ReadChar(info);
    need_connection(info);
    // All bits set stands for an offset the entry does not hold.
    const uint64_t first = (k & 0x0C) == 4 ? RL_ReadSignedBig(info) : ~0ull;
    const uint64_t second = (k & 0x03) == 1 ? RL_ReadSignedBig(info) : ~0ull;
    const int kind = k < 0x70 ? (k >> 4) + 1 : 0;
    if ((k & 0xF0) == 0x40)
        T(info)->Subscription(S(info), NONE32, 0, 0, nullptr);
    else if ((k & 0xF0) == 0x10 && first != ~0ull)
        T(info)->Received(S(info), first);
    const a_scan_log* r = info->request;
    // Only a message of kind 2 at or beyond the requested offset counts as the confirmation. The
    // flag has no effect here; end_transaction acts on it when the transaction ends.
    if (r && r->stop_after_confirmation && kind == 2 && first != ~0ull && first >= r->confirmation_offset)
        info->confirmation_seen = 1;
    T(info)->Remote(S(info), user, kind, first, second);
}

void redo_define_class(a_readlog_info* info, uint32_t) {
    const uint32_t id = RL_ReadLong(info);
    a_log_string* name = read_lstring(info);
    if (lost(info)) return;
    if (a_log_class* old = LogOpFindClass(info->op, id)) LogOpRemoveClass(old);
    a_log_value v;
    string_value(&v, name, false);
    // The class keeps the position of its definition, which redo_replay_ops compares to see
    // whether it is already known.
    if (LogOpAddClass(info->op, id, &v, info->op_start) == nullptr) leave(LOG_EXIT_NO_MEMORY);
}

void redo_install_class(a_readlog_info* info, uint32_t) {
    Log_ident user;
    RL_ReadID(info, &user);
    a_log_string* name = read_lstring(info);
    a_log_string* bytes = read_lstring(info);
    const uint8_t flag = RL_ReadChar(info);
    need_connection(info);
    if (lost(info)) return;
    a_log_value n, b, u;
    string_value(&n, name, true);
    string_value(&b, bytes, false);
    LogOpValueSetBinary(&b, 1);
    ident_value(&u, user.text, user.needs_quotes());
    T(info)->InstallClass(S(info), &n, &b, &u, flag);
}

// Replay: earlier entries decoded again where they stand, everything about the entry in hand
// kept aside meanwhile.
void redo_replay_ops(a_readlog_info* info, uint32_t) {
    const uint16_t count = RL_ReadShort(info);
    const uint64_t target = RL_ReadSignedBig(info);
    const a_log_header* h = info->active;
    if (h == nullptr) leave(LOG_EXIT_CORRUPT);
    // The first place an entry can stand: past the first page and the head of the second. With
    // start 0, pages of 4096, 4080 bytes of data and a trailer of 4, that is 4096 + 12 = 4108.
    const uint64_t first = h->start + h->page_size + (h->page_size - h->data_size - h->trailer_size);
    // The target must lie before this entry, so a replay can lead neither to itself nor forward.
    if (target < first || target >= info->op_start) leave(LOG_EXIT_CORRUPT);
    if (h->version <= 38) return;
    const uint8_t what = RL_ReadChar(info);
    const uint32_t id = RL_ReadLong(info);
    if (lost(info)) return;
    // A single definition that was recorded from that very position need not be decoded again. 0
    // and 37 are the operation numbers of table and class definitions.
    if (count == 1 && !info->recovering && !(info->flags & SCAN_REPLAY_ALWAYS)) {
        if (what == 0) {
            const a_log_table* t = LogOpFindTable(info->op, id);
            if (t && t->defined_at == target) return;
        } else if (what == 37) {
            const a_log_class* c = LogOpFindClass(info->op, id);
            if (c && c->defined_at == target) return;
        }
    }
    // A replayed entry can be a replay itself, so the nesting is limited.
    if (info->replay_depth >= LOG_REPLAY_DEPTH) leave(LOG_EXIT_CORRUPT);
    const uint32_t entry_connection = info->entry_connection;
    const uint32_t entry_table = RL_EntryTable(info);
    const uint32_t listing = info->listing_connection;
    const uint64_t op_start = info->op_start;
    // Taken after the last field, so that the scan goes on with the entry that follows this one.
    const uint64_t resume = here(info);
    if (!RL_SetRedoPosition(info, target) || lost(info)) {
        // A target that cannot be read is passed over: the reader returns to where it was, and
        // nothing has been replayed.
        RL_SetRedoPosition(info, resume);
        return;
    }
    info->replay_depth++;
    for (uint32_t i = 0; i < count; ++i) {
        // Counts all replayed entries and is not set back here. The nesting limit alone would
        // still let each level repeat many entries of the next.
        if (++info->replay_budget > LOG_REPLAY_BUDGET) leave(LOG_EXIT_CORRUPT);
        // Definitions record op_start as their place, so it must be the replayed entry's own
        // position during the call.
        info->op_start = here(info);
        uint32_t op = 0;
        if (!RL_ProcessLogEntry(info, &op)) leave(LOG_EXIT_NO_MORE);
        RedoOperation[op](info, RL_EntryTable(info));
    }
    info->replay_depth--;
    // The replayed entries have set these for themselves; the rest of the scan needs the values of
    // the entry in hand.
    info->entry_connection = entry_connection;
    RL_SetEntryTable(info, entry_table);
    info->listing_connection = listing;
    info->op_start = op_start;
    RL_SetRedoPosition(info, resume);
}

void redo_audit(a_readlog_info* info, uint32_t) {
    UTString text;
    LogAuditText(info, &text);
    // An audit entry needs no connection, but the consumer must have been started; in a
    // single-store scan entering connection 1 sees to that.
    if ((info->flags & SCAN_SINGLE_STORE) && info->accounts == nullptr) log_enter_connection(info, 1);
    T(info)->Audit(S(info), const_cast<char*>(text.text() ? text.text() : ""));
}

void redo_synchronization(a_readlog_info* info, uint32_t) {
    const uint32_t id = RL_ReadSysNum(info);
    const uint8_t flag = RL_ReadChar(info);
    need_connection(info);
    T(info)->Sync(S(info), id, flag);
}

void redo_mts_prepare(a_readlog_info* info, uint32_t) {
    const uint64_t after_header = here(info);
    const uint16_t kind = RL_ReadShort(info);
    const uint32_t n = RL_ReadLong(info);
    if (!RL_CheckLength(info, n) || !RL_Skip(info, n)) return;
    void* data = nullptr;
    uint16_t length = 0;
    // Only this kind carries prepared bytes. They stay in the connection's state after the call,
    // so the commit that follows can pass them on.
    if (kind == 2) {
        need_state(info);
        read_prepared(info);
        data = info->current_state->prepared;
        length = info->current_state->prepared_length;
    }
    if (lost(info)) return;
    T(info)->MTSPrepare(S(info), after_header, here(info), data, length);
}

void redo_generic_op(a_readlog_info* info, uint32_t) {
    const uint8_t kind = RL_ReadChar(info);
    // Other kinds have an unknown layout, so nothing more of them is read and no handler is
    // called.
    if (kind > 1) return;
    uint32_t number = 0, status = 0;
    if (kind == 1) number = RL_ReadLong(info);
    a_log_string* t1 = read_lstring(info);
    a_log_string* t2 = read_lstring(info);
    a_log_string* t3 = read_lstring(info);
    if (kind == 0) status = RL_ReadLong(info);
    need_connection(info);
    if (lost(info)) return;
    a_log_value v1, v2, v3;
    string_value(&v1, t1, false);
    string_value(&v2, t2, false);
    string_value(&v3, t3, false);
    // The two kinds differ in the entry and in the call: kind 0 has its number after the three
    // strings, kind 1 before them.
    if (kind == 0)
        T(info)->GenericOp(S(info), 0, &v1, &v2, &v3, status);
    else
        T(info)->GenericOp(S(info), 1, number, &v1, &v2, &v3);
}

void redo_user(a_readlog_info* info, uint32_t) {
    Log_ident user;
    RL_ReadID(info, &user);
    if (lost(info)) return;
    change_user(info, user);
}

void redo_startup_after_rename(a_readlog_info* info, uint32_t) {
    set_date(info, RL_ReadDate(info));
    if (info->accounts == nullptr) {
        // Without accounts there is nothing to carry over, and the consumer is started only in
        // this source mode.
        if (info->source_mode == 1) do_startup(info);
    } else {
        // After a rename the connections and their open transactions live on; only their prepared
        // bytes are dropped.
        for (unsigned i = 0; info->accounts->activateAccountByIndex(i); ++i)
            drop_prepared(static_cast<a_connection_state*>(info->accounts->getActiveData()));
    }
    // No connection is current any more, so the next entry enters its own again and SetConnection
    // is called.
    info->current_connection = 0;
    info->current_state = nullptr;
}

void redo_continue_transaction(a_readlog_info* info, uint32_t) {
    Log_ident name;
    RL_ReadID(info, &name);
    const uint64_t position = RL_ReadSignedBig(info);
    if (lost(info)) return;
    // The user is replaced by the one named in the entry, so that what follows is selected by the
    // right name.
    RL_DropUser(info);
    RL_AddUser(info, name.text);
    a_log_value v;
    ident_value(&v, name.text, name.needs_quotes());
    T(info)->ContTransaction(S(info), &v, position);
}

void redo_begin_load_table(a_readlog_info* info, uint32_t) {
    a_log_string* text = read_lstring(info);
    if (lost(info)) return;
    a_log_value v;
    string_value(&v, text, false);
    T(info)->BeginLoadTable(S(info), &v);
}

void redo_end_load_table(a_readlog_info* info, uint32_t) {
    T(info)->EndLoadTable(S(info));
}

void refresh_mark(a_readlog_info* info, bool on) {
    need_connection(info);
    a_connection_state* s = info->current_state;
    // The mark lives in the connection's store, so without a store there is nothing to set and
    // refreshing() answers false.
    if (s == nullptr || s->store == nullptr) return;
    if (on)
        s->store->mark |= V_MARK_VIEW_REFRESH;
    else
        s->store->mark &= static_cast<uint8_t>(~V_MARK_VIEW_REFRESH);
}

void redo_begin_refresh_mv(a_readlog_info* info, uint32_t) {
    refresh_mark(info, true);
}
void redo_end_refresh_mv(a_readlog_info* info, uint32_t) {
    refresh_mark(info, false);
}

// A text field of a script version change: a 2-byte length and its bytes.
char* read_short_text(a_readlog_info* info) {
    const uint16_t n = RL_ReadShort(info);
    // Null stands for an empty text and for one that could not be read. The caller tells them
    // apart by asking lost() at the end.
    if (n == 0) return nullptr;
    if (!RL_CheckLength(info, n)) return nullptr;
    char* t = static_cast<char*>(arena(info, uint64_t(n) + 1));
    if (!RL_Read(info, t, n)) return nullptr;
    t[n] = 0;
    return t;
}

void redo_sync_script_versions(a_readlog_info* info, uint32_t) {
    a_sv_table_list tables{};
    tables.count = RL_ReadLong(info);
    // The count is checked against the log before memory is asked for, so a damaged count cannot
    // demand a huge block. The product is taken in 64 bits and cannot wrap.
    if (!RL_CheckLength(info, uint64_t(tables.count) * 4)) return;
    // The extra 4 bytes keep the request above zero for an empty list.
    tables.ids = static_cast<uint32_t*>(arena(info, uint64_t(tables.count) * 4 + 4));
    for (uint32_t i = 0; i < tables.count; ++i) tables.ids[i] = RL_ReadLong(info);
    an_sv_change_list changes{};
    changes.count = RL_ReadLong(info);
    // Each record takes at least 8 bytes.
    if (!RL_CheckLength(info, uint64_t(changes.count) * 8)) return;
    changes.changes =
        static_cast<a_sv_change*>(arena(info, uint64_t(changes.count) * sizeof(a_sv_change) + 1));
    for (uint32_t i = 0; i < changes.count; ++i) {
        changes.changes[i].number = RL_ReadLong(info);
        changes.changes[i].text1 = read_short_text(info);
        changes.changes[i].text2 = read_short_text(info);
    }
    if (lost(info)) return;
    T(info)->SyncScriptVersionChange(S(info), &changes, &tables);
}

void redo_set_sequence_value(a_readlog_info* info, uint32_t) {
    Log_ident owner, name;
    RL_ReadID(info, &owner);
    RL_ReadID(info, &name);
    // Read only to get past the entry: a sequence's value is passed to no handler.
    RL_ReadSignedBig(info);
}

void redo_upgrade_database(a_readlog_info* info, uint32_t) {
    char text[30];
    const uint32_t date = read_log_date(info, true, text, sizeof text);
    set_date(info, date);
    const uint8_t n = RL_ReadChar(info);
    // A length greater than the 16 bytes of the field that follows is damage. The field is always
    // skipped whole, whatever its length says.
    if (n > 16) {
        MessageByID(info->errorrtn, kMsgLogPageId);
        leave(LOG_EXIT_CORRUPT);
    }
    RL_Skip(info, 16);
    UTString statement;
    statement = "";
    // The statement is collected only when the scan has an admin and stages long values. Otherwise
    // its pieces are passed over and the handler gets empty text.
    const bool keep = info->admin != nullptr && info->stage_long_values;
    uint64_t kept = 0;
    for (;;) {
        if (lost(info)) return;
        const uint32_t length = RL_ReadLong(info);
        if (lost(info)) return;
        // Each piece has its length in front, and a length of 0 ends the statement.
        if (length == 0) break;
        if (!RL_CheckLength(info, length)) return;
        // At most 0x10000000 bytes, 256 MB, are kept. Later pieces are still skipped one by one,
        // because the scan has to reach the end of the entry.
        if (!keep || kept >= 0x10000000u) {
            if (!RL_Skip(info, length)) return;
            continue;
        }
        // The piece that crosses the limit is read whole, to keep the position right, but only its
        // first part is added.
        const uint64_t take = length < 0x10000000u - kept ? length : 0x10000000u - kept;
        char* chunk = static_cast<char*>(ut_malloc(length));
        if (chunk == nullptr) {
            NoMemory(length, info->errorrtn);
            leave(LOG_EXIT_NO_MEMORY);
        }
        const int ok = RL_Read(info, chunk, length);
        if (ok && !statement.reserve(kept + take + 1)) {
            // The piece is freed before the scan ends, as it is plain memory and not part of the
            // operation's arena.
            ut_free(chunk);
            NoMemory(static_cast<unsigned long>(kept + take + 1), info->errorrtn);
            leave(LOG_EXIT_NO_MEMORY);
        }
        if (ok) statement.append(chunk, take);
        // Freed before the result of the read is looked at, so a damaged piece does not leak.
        ut_free(chunk);
        if (!ok) return;
        kept += take;
    }
    T(info)->UpgradeDatabase(S(info), text, statement, here(info));
}

void redo_autocommit_ddl(a_readlog_info* info, uint32_t) {
    const uint8_t b = RL_ReadChar(info);
    if (!lost(info)) T(info)->AutocommitDDL(S(info), b);
}

}  // namespace

// The index is the operation number stored in the log, so the order is fixed: 0 defines a table,
// 37 a class, 61 is the last. Operations that have nothing to report keep their place with
// redo_nop.
const a_redo_handler RedoOperation[62] = {
    redo_define_table,
    redo_insert,
    redo_update,
    redo_delete,
    redo_text,
    redo_undo,
    redo_commit,
    redo_rollback,
    redo_connect,
    redo_release,
    redo_startup,
    redo_shutdown,
    redo_checkpoint,
    redo_text_no_commit,
    redo_update_all_cols,
    redo_trigger_begin,
    redo_trigger_end,
    redo_adjust_undo,
    redo_filter_user,
    redo_replicate_call_begin,
    redo_replicate_call_end,
    redo_begin_transaction,
    redo_passthrough_user,
    redo_replicate_table,
    redo_define_procedure,
    redo_subscription,
    redo_passthrough_subscription,
    redo_report_conflict,
    redo_unfiltered_update,
    redo_resolve_begin,
    redo_resolve_end,
    redo_remote,
    redo_move,
    redo_commit_with_KX,
    redo_nop /* Ext_DDL_Begin */,
    redo_nop /* Ext_DDL_End */,
    redo_text /* Ext_Text_DDL */,
    redo_define_class,
    redo_install_class,
    redo_nop,
    redo_replay_ops,
    redo_audit,
    redo_synchronization,
    redo_mts_prepare,
    redo_nop /* MTS_Forget */,
    redo_generic_op,
    redo_nop /* MTS_Begin_Transaction */,
    redo_user,
    redo_startup_after_rename,
    redo_continue_transaction,
    redo_start_checkpoint,
    redo_finish_checkpoint,
    redo_begin_load_table,
    redo_end_load_table,
    redo_begin_refresh_mv,
    redo_end_refresh_mv,
    redo_sync_script_versions,
    redo_set_sequence_value,
    redo_update_widetable,
    redo_unfiltered_update_widetable,
    redo_upgrade_database,
    redo_autocommit_ddl,
};

// Gives one bit for each row operation the consumer has left to its stub. A consumer that handles
// SetOperationPos gets 0, as if it handled them all.
uint64_t log_row_ops_without_handler(a_readlog_info* info) {
    const a_logop_interface* t = info->table;
    if (t == nullptr || t->SetOperationPos != STUBSetOperationPos) return 0;
    uint64_t ops = 0;
    if (t->Insert == STUBInsert) ops |= uint64_t(1) << LOG_OP_INSERT;
    if (t->Update == STUBUpdate) ops |= uint64_t(1) << LOG_OP_UPDATE;
    if (t->Delete == STUBDelete) ops |= uint64_t(1) << LOG_OP_DELETE;
    return ops;
}

void log_free_connection_state(a_readlog_info* info, a_connection_state* s) {
    if (s == nullptr) return;
    // The store goes back to the admin that made it, so this must run before the admin is deleted.
    // An account that still holds the state is not touched.
    if (s->store && info->admin) info->admin->destroy(s->store);
    drop_prepared(s);
    ut_free(s);
}

void log_enter_connection(a_readlog_info* info, uint32_t c) {
    // Entries without a connection, and those of the current one, change nothing. The early return
    // also means that current_state is not set again here.
    if (c == 0 || c == info->current_connection) return;
    if (info->accounts == nullptr) {
        if (!info->quiet) MessageByID(info->logrtn, kMsgLogStartingUp);
        do_startup(info);
    }
    a_logop_interface* t = T(info);
    // All connections of a single-store scan share one state, so a change tells the consumer only
    // the new number. The first connection still takes the longer way below.
    if ((info->flags & SCAN_SINGLE_STORE) && info->current_state) {
        a_connection_state* s = info->current_state;
        t->SetConnection(S(info), static_cast<uint16_t>(c), s->store,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(s->saved)));
        info->current_connection = c;
        return;
    }
    // The consumer's own data for the outgoing connection is kept in its state and given back
    // through SetConnection when the connection is entered again.
    if (info->current_state) info->current_state->saved = t->GetConnection(S(info));
    // One lookup: an account's data is never null.
    info->accounts->activateAccount(c);
    a_connection_state* s = static_cast<a_connection_state*>(info->accounts->getActiveData());
    // No data means the connection is new, and its state is created here.
    if (s == nullptr) {
        s = new_state(info);
        if (!info->accounts->create(c, s)) {
            // The account did not take the state over, so it is freed here before the scan ends.
            log_free_connection_state(info, s);
            leave(LOG_EXIT_NO_MEMORY);
        }
        if (info->recovering) remember_probe_connection(info, c);
    }
    info->current_state = s;
    // Called last, once the state and its store exist, because the handler is given both the store
    // and the data saved earlier.
    t->SetConnection(S(info), static_cast<uint16_t>(c), s->store,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(s->saved)));
    info->current_connection = c;
}

void do_startup(a_readlog_info* info) {
    a_start_info start{};
    // The consumer is started first because it fills in the message routine that the admin is set
    // up with below.
    T(info)->Startup(S(info), &start);
    AccountManager* accounts = new (std::nothrow) AccountManager;
    if (accounts == nullptr) {
        NoMemory(sizeof(AccountManager), info->errorrtn);
        leave(LOG_EXIT_NO_MEMORY);
    }
    accounts->init(_log_suicide);
    info->accounts = accounts;
    // With an external store no admin is made here, and one that already exists is used again.
    if (!info->external_store && info->admin == nullptr) {
        VAdmin* admin = new (std::nothrow) VAdmin;
        if (admin == nullptr) {
            NoMemory(sizeof(VAdmin), info->errorrtn);
            leave(LOG_EXIT_NO_MEMORY);
        }
        // Stored before it is initialised, so the scan already holds it if the set-up fails and
        // the scan ends.
        info->admin = admin;
        const uint32_t f = info->flags;
        const uint32_t omit = (f & (1u << 6)) || (f & (1u << 7)) ? 0 : 1;
        const uint32_t cache = info->request ? info->request->store_cache_size : 0;
        if (!admin->init(OSLangString, start.msgrtn, info->errorrtn, info->logrtn, info->warningrtn,
                         _log_suicide, nullptr, f & SCAN_VERBOSE, omit, 0, cache, nullptr))
            leave(LOG_EXIT_NO_MEMORY);
        // An encrypted log's operations must not reach the temporary files in the clear.
        if (info->active && info->active->vars && info->active->vars->encrypter && !admin->encryptPages())
            leave(LOG_EXIT_FAILURE);
    }
    // Comes last, when the admin has been set up and, for an encrypted log, its pages are
    // encrypted.
    RL_AllowStaging(info);
}

// Ends the connections one after another through the handlers, so the consumer sees each of them
// closed.
void do_shutdown(a_readlog_info* info) {
    shutdown_connections(info, true);
}

// The quiet counterpart of do_shutdown: the same memory is freed, but no handler is called for the
// open connections.
void log_drop_connections(a_readlog_info* info) {
    shutdown_connections(info, false);
}
