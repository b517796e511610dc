/*
 * Turns connection texts of the form key=value;key=value into records and back, steered by a
 * keyword table whose row index is also the slot index. ParseKeyValueString works on a private
 * copy: the token functions cut keys and values out of it in place, the row of each key is found,
 * its post-processor checks the value, and a duplicate goes into the slot. A record must be set up
 * by InitSizedStringParms before parsing and released by FreeStringParms; one array entry beyond
 * the slots holds the error text. Building runs over the slots twice, first to measure, then to
 * write.
 */
#include "utils/config/connect_string.h"

#include <atomic>
#include <cstring>

#include "utils/config/conn_tables.h"
#include "utils/config/cs_list.h"
#include "utils/config/ini_scramble.h"
#include "utils/text/ascii.h"
#include "utils/text/bounded_writer.h"
#include "utils/text/os_text.h"
#include "utils/text/ut_msgsource.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"
#include "utils/wipe.h"

namespace {

constexpr size_t kServerNameLimit = 250;

using ascii::is_space;
using os_text::char_len;

void trim_spaces_tabs(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

char*& error_slot(const a_string_parms* parms) {
    return parms->values[parms->count];
}

void set_error_text(a_string_parms* parms, const char* text) {
    if (!parms->values || !error_slot(parms)) return;
    ut_strcpy(error_slot(parms), STRING_PARMS_ERROR_SIZE, text ? text : "");
}

// Scans a raw value: ";" ends it only outside brackets; "(" balances with ")" and "{" with
// "}", each pair counted on its own. Returns the stopping position or null (unbalanced).
char* scan_raw(char* p) {
    // For "set(a;b);x=1" the first semicolon is inside the group and the scan stops at the second.
    // Within a group the other kind of bracket is plain text, so "(a{b)" is balanced; a closing
    // bracket outside a group is plain text too.
    while (*p && *p != ';') {
        if (*p == '(' || *p == '{') {
            char open = *p, close = *p == '(' ? ')' : '}';
            int depth = 1;
            for (++p; *p && depth > 0; ++p) {
                if (*p == open)
                    ++depth;
                else if (*p == close)
                    --depth;
            }
            if (depth > 0) return nullptr;
        } else {
            ++p;
        }
    }
    return p;
}

// Scans a server command line:
// bracket groups are allowed after -x, -xs and -ec; quotes and groups must balance.
int scan_switches(char* p, char** stop) {
    // Each character pushes at most one entry, so a stack as long as the text is enough however
    // deep the groups nest.
    size_t room = std::strlen(p) + 1;
    char* stack = static_cast<char*>(ut_alloc(room));
    if (!stack) return PARSE_NO_MEMORY;
    size_t depth = 0;
    // This is on from such a switch up to the next blank outside quotes; while it is off, brackets
    // are plain text. In "-x tcpip(port=1;host=h) a.db;UID=x" the first semicolon stands at depth
    // 1 and is kept, the blank after ")" turns the flag off, and the second semicolon at depth 0
    // ends the value.
    bool group = false;
    char quote = 0;
    int result = PARSE_OK;
    while (*p) {
        char c = *p;
        if (c == '-' && (p[1] == 'x' || p[1] == 'X')) {
            group = true;
            p += 2;
            if (*p == 's' || *p == 'S') ++p;
            while (is_space(*p)) ++p;
            continue;
        }
        if (c == '-' && (p[1] == 'e' || p[1] == 'E') && (p[2] == 'c' || p[2] == 'C')) {
            group = true;
            p += 3;
            while (is_space(*p)) ++p;
            continue;
        }
        if (c == '(' || c == '{') {
            if (group) stack[depth++] = c;
        } else if (c == ')' || c == '}') {
            if (group) {
                char want = c == ')' ? '(' : '{';
                if (depth == 0 || stack[depth - 1] != want) {
                    result = PARSE_UNBALANCED;
                    break;
                }
                --depth;
            }
        } else if (c == '\'' || c == '"') {
            if (!quote) {
                stack[depth++] = c;
                quote = c;
            } else if (c == quote) {
                if (depth == 0 || stack[depth - 1] != c) {
                    result = PARSE_UNBALANCED;
                    break;
                }
                --depth;
                quote = 0;
            } else {
                result = PARSE_UNBALANCED;
                break;
            }
        } else if (c == ' ') {
            // A blank inside quotes is text. Elsewhere it ends the switch, so an open bracket here
            // makes "-x tcpip(a b)" unbalanced.
            if (!quote) {
                if (depth > 0) {
                    result = PARSE_UNBALANCED;
                    break;
                }
                group = false;
            }
        } else if (c == ';' && depth == 0) {
            break;
        }
        // Steps by whole characters, so that a later byte of a multi-byte character is not taken
        // for a bracket, quote or semicolon.
        p += char_len(p);
    }
    if (result == PARSE_OK && depth > 0) result = PARSE_UNBALANCED;
    ut_free(stack);
    *stop = p;
    return result;
}

bool row_matches(const a_key_value_map& row, const char* key) {
    if (ascii::compare_nocase(row.long_name, key) == 0) return true;
    if (row.short_name && ascii::compare_nocase(row.short_name, key) == 0) return true;
    if (row.further_names)
        for (const char* const* f = row.further_names; *f; ++f)
            if (ascii::compare_nocase(*f, key) == 0) return true;
    return false;
}

bool listed(const int32_t* order, size_t n, size_t index) {
    for (size_t k = 0; k < n; ++k)
        if (order[k] == static_cast<int32_t>(index)) return true;
    return false;
}

bool is_start_line(const a_key_value_map& row) {
    return std::strcmp(row.long_name, "StartLine") == 0;
}

}  // namespace

// ---- Records --------------------------------------------------------------------------------

int InitSizedStringParms(a_string_parms* parms, unsigned n) {
    uint16_t count = static_cast<uint16_t>(n);
    // Set first so that a failed allocation leaves a record FreeStringParms accepts. Slots from an
    // earlier parse are not freed here: release them before the record is set up again.
    parms->values = nullptr;
    char** values = static_cast<char**>(ut_calloc((static_cast<uint64_t>(count) + 1) * sizeof(char*)));
    if (!values) return 0;
    char* error = static_cast<char*>(ut_calloc(STRING_PARMS_ERROR_SIZE));
    if (!error) {
        ut_free(values);
        return 0;
    }
    values[count] = error;
    parms->count = count;
    parms->values = values;
    parms->flags = static_cast<uint8_t>(parms->flags & ~STRING_PARMS_POSITIONAL);
    return 1;
}

void FreeStringParms(a_string_parms* parms) {
    if (!parms || !parms->values) return;
    for (unsigned i = parms->count; i-- > 0;) {
        cfg_free_text(parms->values[i]);
        parms->values[i] = nullptr;
    }
    // The error text may hold a fragment of the parsed text.
    cfg_wipe(parms->values[parms->count], STRING_PARMS_ERROR_SIZE);
    ut_free(parms->values[parms->count]);
    ut_free(parms->values);
    parms->values = nullptr;
}

const char* StringParmsErrorText(const a_string_parms* parms) {
    if (!parms || !parms->values || !error_slot(parms)) return "";
    return error_slot(parms);
}

// ---- Tokens ---------------------------------------------------------------------------------

int ParseKeyValueNextKey(char** cursor, char** key) {
    char* p = *cursor;
    while (is_space(*p) || *p == ';') ++p;
    if (*p == '\0') {
        *key = nullptr;
        *cursor = p;
        return PARSE_OK;
    }
    char* eq = std::strpbrk(p, "=#");
    if (!eq) return PARSE_NO_EQUALS;
    *eq = '\0';
    // The key now ends where "=" or "#" stood, so " UID = x" gives "UID" and leaves the cursor
    // before " x".
    trim_spaces_tabs(p);
    *key = p;
    *cursor = eq + 1;
    return PARSE_OK;
}

int ParseKeyValueNextValue(char** cursor, char** value, bool raw, bool switches) {
    char* p = *cursor;
    while (is_space(*p)) ++p;
    if (*p == '\'' || *p == '"') {
        char quote = *p;
        char* start = p + 1;
        // Reads with r and writes with w in the same buffer. A doubled quote is written once, so w
        // never gets ahead of r: 'it''s' becomes it's, with w one character behind.
        char* r = start;
        char* w = start;
        for (;;) {
            if (*r == '\0') return PARSE_UNCLOSED_QUOTE;
            if (*r == quote) {
                if (r[1] != quote) break;
                *w++ = quote;
                r += 2;
                continue;
            }
            *w++ = *r++;
        }
        char* after = r + 1;
        while (is_space(*after)) ++after;
        // After the closing quote just space may follow before the semicolon or the end: 'a'b is
        // rejected, not joined.
        if (*after != '\0' && *after != ';') return PARSE_BAD_VALUE;
        *w = '\0';
        *value = start;
        *cursor = *after == ';' ? after + 1 : after;
        return PARSE_OK;
    }

    char* start = p;
    char* end;
    if (switches) {
        int result = scan_switches(p, &end);
        if (result != PARSE_OK) return result;
    } else if (raw) {
        end = scan_raw(p);
        if (!end) return PARSE_UNBALANCED;
    } else {
        end = std::strchr(p, ';');
        if (!end) end = p + std::strlen(p);
    }
    // Must be taken before the semicolon is overwritten below, or the rest of the text would look
    // finished.
    char* next = *end == ';' ? end + 1 : end;
    *end = '\0';
    trim_spaces_tabs(start);
    *value = start;
    *cursor = next;
    return PARSE_OK;
}

int ParseKeyValueHeader(char** cursor, char** header) {
    // Splits "tcpip(host=h;port=1)" into the header "tcpip" and, at the cursor, the pairs
    // "host=h;port=1", cutting the text in place. A text that starts with the bracket gets an
    // empty header, not a null one.
    char* p = *cursor;
    while (is_space(*p)) ++p;
    char* name = p;
    while (*p && !std::strchr("{(=#", *p) && !is_space(*p)) ++p;
    char* name_end = p;
    while (is_space(*p)) ++p;
    if (*p == '\0') {
        *name_end = '\0';
        *header = name_end > name ? name : nullptr;
        *cursor = p;
        return PARSE_OK;
    }
    if (*p == '=' || *p == '#') {
        *header = nullptr;
        *cursor = name;
        return PARSE_OK;
    }
    if (*p != '(' && *p != '{') return PARSE_TEXT_AFTER_HEADER;
    char close = *p == '(' ? ')' : '}';
    // Goes by the last character that is not a blank or tab: it must be the closing partner of the
    // first bracket. Brackets in between are left to whoever parses the pairs.
    char* end = p + std::strlen(p);
    while (end > p + 1 && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (end - 1 == p || end[-1] != close) return PARSE_UNBALANCED;
    end[-1] = '\0';
    char* pairs = p + 1;
    *name_end = '\0';
    *header = name;
    *cursor = pairs;
    return PARSE_OK;
}

// ---- The engine -------------------------------------------------------------------------------

int ParseKeyValueString(const char* text, a_string_parms* parms, const a_key_value_map* table, bool engine,
                        bool keep, bool ignore, int32_t* order) {
    size_t recorded = 0;
    // The list is ended at once, so the early returns below leave an empty one. It needs room for
    // one entry per slot and the closing -1.
    if (order) order[0] = -1;
    if (!text) return PARSE_OK;
    if (!parms || !parms->values) return PARSE_NO_MEMORY;
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(ut_memdup(text, length + 1));
    if (!copy) return PARSE_NO_MEMORY;
    trim_spaces_tabs(copy);

    int result = PARSE_OK;
    const char* error_text = nullptr;
    const a_key_value_map* last_row = nullptr;
    char* p = copy;
    for (;;) {
        char* key_start = p;
        while (is_space(*key_start) || *key_start == ';') ++key_start;
        char* key = nullptr;
        if (ParseKeyValueNextKey(&p, &key) != PARSE_OK) {
            result = PARSE_NO_EQUALS;
            error_text = key_start;
            break;
        }
        if (!key) break;

        const a_key_value_map* row = nullptr;
        for (const a_key_value_map* r = table; r->long_name; ++r)
            if (row_matches(*r, key)) {
                row = r;
                break;
            }
        if (row && static_cast<size_t>(row - table) >= parms->count) row = nullptr;  // no slot for it
        if (!row && !ignore) {
            result = PARSE_UNKNOWN_KEYWORD;
            error_text = key;
            break;
        }
        // An ignored keyword's value still has to be read to find the next key. It has no row, so
        // the bracket rule comes from the last known row, or from the table's first row when there
        // was none.
        const a_key_value_map* rules = row ? row : (last_row ? last_row : table);
        char* value = nullptr;
        int r = ParseKeyValueNextValue(&p, &value, rules->raw, engine && is_start_line(*rules));
        if (r != PARSE_OK) {
            result = r;
            error_text = key;
            break;
        }
        if (!row) continue;
        last_row = row;

        const char* stored = value;
        if (row->post_process) {
            // May give back the value itself or a fixed word such as "YES", hence the duplicate
            // further down. Null rejects the value, and the error text is then the value as given.
            stored = row->post_process(value);
            if (!stored) {
                result = PARSE_BAD_VALUE;
                error_text = value;
                break;
            }
        }
        // An empty value leaves the slot as it was: "UID=a;UID=" keeps a. The check above has
        // already run, so a post-processor gets to see empty values.
        if (*stored == '\0') continue;
        size_t n = std::strlen(stored);
        if (engine && std::strcmp(row->long_name, "ServerName") == 0 && n > kServerNameLimit)
            n = kServerNameLimit;
        size_t index = static_cast<size_t>(row - table);
        // For "UID=a;UID=b" the first value stays when keep is set, otherwise b replaces it. The
        // slot may also have been filled by an earlier parse into the same record.
        if (parms->values[index]) {
            if (keep) continue;
            cfg_free_text(parms->values[index]);
            // Cleared at once, so that a failed duplicate does not leave the freed pointer for
            // FreeStringParms.
            parms->values[index] = nullptr;
        }
        char* dup = ut_strndup(stored, n);
        if (!dup) {
            result = PARSE_NO_MEMORY;
            break;
        }
        parms->values[index] = dup;
        // A row is listed once, where it first got a value: a repeated keyword would
        // otherwise run past the one entry per row the array has room for.
        if (order && !listed(order, recorded, index)) order[recorded++] = static_cast<int32_t>(index);
    }
    if (order) order[recorded] = -1;
    // The error text points into the copy, so it is saved before the copy is wiped and freed.
    // Slots filled before the failing pair keep their values.
    if (result >= PARSE_NO_EQUALS) set_error_text(parms, error_text);
    cfg_wipe(copy, length);
    ut_free(copy);
    return result;
}

int ParseConnectString(const char* text, a_string_parms* parms, const a_key_value_map* table) {
    return ParseKeyValueString(text, parms, table, true, false, false, nullptr);
}

int ParseEngString(const char* text, a_string_parms* parms) {
    if (!InitSizedStringParms(parms, ESQLRT_ROWS)) return PARSE_NO_MEMORY;
    return ParseConnectString(text, parms, MapEsqlRtOptionTable);
}

int ParseEngStringAppend(const char* text, a_string_parms* parms) {
    return ParseConnectString(text, parms, MapEsqlRtOptionTable);
}

char* ParseDBName(const char* path, char* out, size_t size) {
    if (!path) return nullptr;
    if (!out || size == 0) return out;
    const char* start = path;
    for (const char* p = path; *p;) {
        size_t n = char_len(p);
        // For "/data/sales.v2.db" the name starts after the last "/" and the loop below stops at
        // the first dot after it, which gives "sales".
        if (n == 1 && (*p == '/' || *p == '\\' || *p == ':' || *p == '@')) start = p + 1;
        p += n;
    }
    size_t used = 0;
    for (const char* p = start; *p && !(*p == '.');) {
        size_t n = char_len(p);
        // Cuts between whole characters and leaves one byte for the end: size 255 holds up to 254
        // bytes.
        if (used + n > size - 1) break;
        std::memcpy(out + used, p, n);
        used += n;
        p += n;
    }
    out[used] = '\0';
    return out;
}

int ParseStringParmsStringOnly(const char* text, a_string_parms* parms) {
    // Without "=" or "#" the text is read by position: "dba,pw,/d/sales.db,c1" fills user,
    // password, file and connection name, and the file name gives the server name "sales". An
    // empty field leaves its slot null. A null text takes the first path and ends as an empty
    // record.
    if (!text || std::strpbrk(text, "=#")) return ParseEngString(text, parms);
    if (!InitSizedStringParms(parms, ESQLRT_ROWS)) return PARSE_NO_MEMORY;
    if (*text == '\0') return PARSE_OK;
    parms->flags |= STRING_PARMS_POSITIONAL;
    static const unsigned kSlots[4] = {ESQLRT_UserID, ESQLRT_Password, ESQLRT_DatabaseFile,
                                       ESQLRT_ConnectionName};
    const char* p = text;
    for (int field = 0; field < 4; ++field) {
        const char* comma = std::strchr(p, ',');
        size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (n > 0) {
            char* dup = ut_strndup(p, n);
            if (!dup) return PARSE_NO_MEMORY;
            parms->values[kSlots[field]] = dup;
            if (field == 2) {
                char name[255];
                ParseDBName(dup, name, sizeof name);
                if (name[0]) {
                    char* server = ut_strdup(name);
                    if (!server) return PARSE_NO_MEMORY;
                    parms->values[ESQLRT_ServerName] = server;
                }
            }
        }
        if (!comma) break;
        // A comma after the fourth field means a fifth one. The fields read so far stay in the
        // record, and the error text starts at that comma.
        if (field == 3) {
            set_error_text(parms, comma);
            return PARSE_BAD_VALUE;
        }
        p = comma + 1;
    }
    return PARSE_OK;
}

int ParseEncryptionString(const char* value, char** normalized) {
    if (normalized) *normalized = nullptr;
    if (!value || !*value) return PARSE_OK;
    a_cs_list_element_list list;
    int result = ParseCSListString(value, &list, nullptr);
    // An empty list leaves the normalized text null with PARSE_OK, so callers must allow for that.
    if (result == PARSE_OK && normalized && list.first()) {
        *normalized = BuildCSListString(&list);
        if (!*normalized) result = PARSE_NO_MEMORY;
    }
    ClearCSList(&list);
    return result;
}

// ---- Messages -----------------------------------------------------------------------------------

uint32_t ParseErrorMessageNumber(int code) {
    switch (code) {
        case PARSE_OK:
            return 0;
        case PARSE_NO_MEMORY:
            return 7941;
        case PARSE_NO_EQUALS:
            return 7942;
        case PARSE_UNCLOSED_QUOTE:
            return 7943;
        case PARSE_UNKNOWN_KEYWORD:
            return 7944;
        case PARSE_UNBALANCED:
            return 7945;
        case PARSE_DSN_FILE_NOT_FOUND:
            return 9371;
        case PARSE_DSN_FILE_NOT_OPENED:
            return 9372;
        case PARSE_DSN_NOT_FOUND:
            return 8340;
        default:
            return 7946;  // 4, 7 and anything else
    }
}

void GetParseErrorInfo(int code, const a_string_parms* parms, UTLangStringBase* messages, char* buffer,
                       size_t size) {
    if (code == PARSE_OK || !buffer || size == 0) return;
    const char* argument = StringParmsErrorText(parms);
    if (code == PARSE_NO_MEMORY) {
        argument = "";
    } else if (code == PARSE_DSN_NOT_FOUND && parms && parms->values &&
               parms->count > ESQLRT_DataSourceName && parms->values[ESQLRT_DataSourceName]) {
        // The data source that was not found says more than the error text. The count check keeps
        // records of shorter tables from being read past their slots.
        argument = parms->values[ESQLRT_DataSourceName];
    }
    uint32_t number = ParseErrorMessageNumber(code);
    if (messages != nullptr) {
        buffer[0] = '\0';
        ut_msgsource_format(*messages, number, buffer, size, argument);
    } else {
        ut_snprintf(buffer, size, "[%u] %s", number, argument);
    }
}

// ---- Building -----------------------------------------------------------------------------------

namespace {

// Quoting keeps every value readable back as itself: besides the separators and blanks,
// brackets (raw and command-line values must not be read as unbalanced groups) and the
// vertical tab (skipped before an unquoted value) are quoted too.
bool needs_quotes(const char* value) {
    return value[std::strcspn(value, "'\";,= \f\n\r\t\v(){}")] != '\0';
}

size_t apostrophes(const char* value) {
    size_t n = 0;
    for (const char* p = value; *p; ++p)
        if (*p == '\'') ++n;
    return n;
}

// Writes every secret row of a TLS option text as hidden. Null when the text is not a TLS
// option list.
char* hide_tls_options(const char* text) {
    a_string_parms tls{};
    char* built = nullptr;
    // Unknown options must fail here: if ignored, they would drop out of the built text unnoticed.
    if (ParseTLSStringParms(text, &tls, false) == PARSE_OK)
        built = build_connect_string(&tls, MapTLSOptionTable, ";", true);
    FreeStringParms(&tls);
    return built;
}

// The Encryption value with every identity password hidden. An element value that cannot be
// read as TLS options is hidden whole: it may hold a password that cannot be found.
char* hide_encryption_value(const char* value) {
    if (!value) return nullptr;
    if (!*value) return ut_strdup(value);
    a_cs_list_element_list list;
    if (ParseCSListString(value, &list, nullptr) != PARSE_OK) {
        ClearCSList(&list);
        return nullptr;
    }
    bool ok = true;
    for (a_cs_list_element* e = list.first(); e && ok; e = list.next(e)) {
        if (!e->value()) continue;
        char* hidden = hide_tls_options(e->value());
        ok = e->set_value(hidden ? hidden : HIDDEN_VALUE);
        FreeConnectString(hidden);
    }
    // If an element could not be replaced it may still show a password, so no text is built and
    // the caller hides the whole value.
    char* built = ok ? BuildCSListString(&list) : nullptr;
    ClearCSList(&list);
    return built;
}

size_t value_length(const char* value) {
    // Must give what append_value writes: it's has 4 characters, and two outer quotes and one
    // doubled apostrophe make 7.
    size_t n = std::strlen(value);
    return needs_quotes(value) ? n + 2 + apostrophes(value) : n;
}

}  // namespace

void BuildConnectStringCalcLen(size_t* total, const char* key, const char* value, const char* separator) {
    if (!key || !value) return;
    // The total counts the end byte from the start, so 1 means nothing written yet and no
    // separator. "UID=u" makes it 1 + 3 + 1 + 1 = 6, and ";DSN=d" then makes it 12.
    if (*total > 1 && separator) *total += std::strlen(separator);
    *total += std::strlen(key) + 1 + value_length(value);
}

namespace {

void append_value(UTBoundedWriter& w, const char* value) {
    if (!needs_quotes(value)) {
        w.put(value);
        return;
    }
    w.put('\'');
    for (const char* p = value; *p; ++p) {
        if (*p == '\'') w.put('\'');
        w.put(*p);
    }
    w.put('\'');
}

void append_item(UTBoundedWriter& w, const char* key, const char* value, const char* separator) {
    if (!key || !value) return;
    if (w.length() > 0 && separator) w.put(separator);
    w.put(key);
    w.put('=');
    append_value(w, value);
}

}  // namespace

// The callers sized the text by BuildConnectStringCalcLen: the writer holds them to that size.
char* BuildConnectStringAppendValue(char* text, const char* value) {
    UTBoundedWriter w = UTBoundedWriter::after_text(text, std::strlen(text) + value_length(value) + 1);
    append_value(w, value);
    return text;
}

char* BuildConnectStringAppend(char* text, const char* key, const char* value, const char* separator) {
    if (!key || !value) return text;
    // The same sum as in BuildConnectStringCalcLen, for a text that is already there: adding
    // "DSN=d" to "UID=u" with ";" takes 5 + 1 + 3 + 1 + 1 + 1 = 12 bytes, which the caller's
    // buffer must have.
    size_t room = std::strlen(text) + (*text && separator ? std::strlen(separator) : 0) + std::strlen(key) +
                  1 + value_length(value) + 1;
    UTBoundedWriter w = UTBoundedWriter::after_text(text, room);
    append_item(w, key, value, separator);
    return text;
}

char* build_connect_string(const a_string_parms* parms, const a_key_value_map* table, const char* separator,
                           bool hide) {
    if (!parms || !parms->values) return nullptr;
    unsigned rows = ConnOpt_TableRows(table);
    // The smaller count keeps both the slots and the table rows in range when record and table
    // differ in size.
    unsigned n = parms->count < rows ? parms->count : rows;

    // The texts to write, in row order; hidden Encryption values are built first.
    const char** shown = static_cast<const char**>(ut_calloc(sizeof(char*) * (n + 1)));
    // Zeroed entries mark rows with nothing to write or to free. This array keeps the built
    // Encryption texts alive, as shown points into them until the writing pass is over.
    char** owned = static_cast<char**>(ut_calloc(sizeof(char*) * (n + 1)));
    char* text = nullptr;
    bool ok = shown && owned;
    size_t total = 1;
    for (unsigned i = 0; ok && i < n; ++i) {
        const char* value = parms->values[i];
        if (!value) continue;
        const a_key_value_map& row = table[i];
        if (hide && row.secret) {
            // A set secret shows as the same fixed text whatever its length, and an unset one was
            // skipped above.
            value = HIDDEN_VALUE;
        } else if (hide && std::strcmp(row.long_name, "Encryption") == 0) {
            owned[i] = hide_encryption_value(value);
            // Null means the value could not be read or there was no memory; hiding it whole then
            // avoids showing a password.
            value = owned[i] ? owned[i] : HIDDEN_VALUE;
        }
        shown[i] = value;
        BuildConnectStringCalcLen(&total, row.short_name ? row.short_name : row.long_name, value, separator);
    }
    // With no slot set this is still a one-byte text, since total starts at 1; null means a record
    // without slots or no memory.
    if (ok) text = static_cast<char*>(ut_alloc(total));
    if (text) {
        UTBoundedWriter w(text, total);
        for (unsigned i = 0; i < n; ++i)
            if (shown[i])
                append_item(w, table[i].short_name ? table[i].short_name : table[i].long_name, shown[i],
                            separator);
        // The length pass and the writing pass must agree.
        UT_ASSERT(!w.overflowed() && w.length() + 1 == total);
    }
    if (owned)
        for (unsigned i = 0; i < n; ++i) FreeConnectString(owned[i]);
    ut_free(owned);
    ut_free(shown);
    return text;
}

char* BuildConnectString(const a_string_parms* parms, bool hide) {
    // Reads the slots as main-table rows, so records parsed with other tables need their own
    // builder.
    return build_connect_string(parms, MapEsqlRtOptionTable, ";", hide);
}

void FreeConnectString(char* text) {
    cfg_free_text(text);
}

char* DecryptENP(const char* text) {
    return IniDecryptBlock(text);
}
