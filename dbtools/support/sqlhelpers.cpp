/*
 * Wraps the runtime's calls in short helpers that leave their outcome in the caller's
 * communication area, and converts text between character sets. A statement's path starts in
 * prepareStatement, which stores the number that describing, executing, opening a cursor and
 * dropping then take. A cursor is reached by its own name once openCursor has declared it. The
 * connect helpers either connect directly or rewrite a connect string for a tool that just reads.
 */
#include "dbtools/support/sqlhelpers.h"

#include <cstdio>
#include <cstring>

#include "frame/connect.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {
constexpr const char* kStatementName = "cursor";
unsigned int ok(const _sqlca* ca) {
    return ca->sqlcode == 0 ? 1 : 0;
}
}  // namespace

unsigned short simpleConnect(_sqlca* ca, const char* connect) {
    return ToolsStringConnect(ca, connect);
}

unsigned int tools_string_connect(_sqlca* ca, const char* connect, unsigned int flagger) {
    if (!ToolsStringConnect(ca, connect)) return 0;
    if (!flagger) return 1;
    sqlda* out = alloc_sqlda(1);
    int32_t one = 0;
    int16_t ind = 0;
    bool found = false;
    if (out) {
        out->sqld = 1;
        // The type plus one is the form that can be null, so sqlind is given an indicator as well.
        out->sqlvar[0].sqltype = ESQL_TYPE_INT + 1;
        out->sqlvar[0].sqllen = sizeof one;
        out->sqlvar[0].sqldata = &one;
        out->sqlvar[0].sqlind = &ind;
        dbpp_prepare_exec_drop(
            ca,
            "SELECT 1 FROM SYS.SYSOPTIONS WHERE lower(\"option\") = 'sql_flagger_error_level' "
            "and user_name = 'PUBLIC'",
            nullptr, out);
        // No row and a failed query both count as no setting, since either leaves a code other
        // than 0.
        found = ca->sqlcode == 0;
        free_sqlda(out);
    }
    // The connection stands whatever the lookup found, so its code (not found, for one) is cleared
    // before the caller can take it for a failed connect.
    ca->sqlcode = 0;
    if (found) setOption(ca, nullptr, "sql_flagger_error_level", "w", 1);
    return 1;
}

namespace {
// Replaces one parsed value with a copy. The copy is made before the old value goes, so when
// memory runs out the slot still holds what it had. The old text is wiped before it is freed, as a
// connect string's values can be secrets.
bool set_parm(a_string_parms* parsed, unsigned slot, const char* value) {
    char* copy = ut_strdup(value);
    if (!copy) return false;
    if (char*& old = parsed->values[slot]) {
        explicit_bzero(old, strlen(old));
        ut_free(old);
    }
    parsed->values[slot] = copy;
    return true;
}
}  // namespace

bool SetReadingSwitches(a_string_parms* parsed) {
    // A table that is absent or too short for the switches is no failure, and switches already
    // given are kept. False is left for a copy that could not be made.
    if (!parsed->values || parsed->count <= ESQLRT_DatabaseSwitches ||
        parsed->values[ESQLRT_DatabaseSwitches])
        return true;
    return set_parm(parsed, ESQLRT_DatabaseSwitches, "-r");
}

char* ReadingConnectString(const char* connect, const char* charset, char* why, size_t why_size) {
    a_string_parms cs{};
    const int parsed = ParseEsqlRtStringParms(connect, &cs);
    char* out = nullptr;
    // The chain stops at the first step that fails and leaves out null. The count is checked
    // before the charset slot is written, so set_parm stays inside the table.
    if (parsed == PARSE_OK && cs.values && cs.count > ESQLRT_Charset &&
        (!charset || set_parm(&cs, ESQLRT_Charset, charset)) && SetReadingSwitches(&cs))
        out = BuildConnectString(&cs, false);
    if (!out && why_size) {
        why[0] = 0;
        if (parsed != PARSE_OK)
            GetParseErrorInfo(parsed, &cs, &OSLangString, why, why_size);
        else
            snprintf(why, why_size, "%s", "out of memory");
    }
    // Freed after the reason has been written, because GetParseErrorInfo still takes cs.
    FreeStringParms(&cs);
    return out;
}

unsigned int prepareStatement(_sqlca* ca, const char* sql, unsigned short* statement,
                              unsigned int long_describe) {
    dbpp_prepare_describe_16(ca, kStatementName, statement, sql, nullptr, nullptr,
                             long_describe ? DB_DESCRIBE_LONG : DB_DESCRIBE_OUTPUT);
    return ok(ca);
}

a_sql_descriptor_handle describeStatement(_sqlca* ca, unsigned short statement) {
    unsigned short number = statement;
    a_sql_descriptor_handle h = alloc_descriptor(ca, 25);
    if (!h) return nullptr;
    dbpp_describe_descriptor(ca, kStatementName, &number, h, DB_DESCRIBE_OUTPUT);
    // The count is the statement's own number of columns, not the room given. With 40 columns it
    // is 40, so the first descriptor is released and a second one with room for 40 is described
    // afresh.
    unsigned int count = get_descriptor_count(ca, h);
    if (count > 25) {
        dealloc_descriptor(ca, h);
        h = alloc_descriptor(ca, count);
        if (!h) return nullptr;
        dbpp_describe_descriptor(ca, kStatementName, &number, h, DB_DESCRIBE_OUTPUT);
    }
    return h;
}

unsigned int dropDescriptor(_sqlca* ca, a_sql_descriptor_handle descriptor) {
    dealloc_descriptor(ca, descriptor);
    return 1;
}

unsigned int executeStatement(_sqlca* ca, unsigned short statement, sqlda* values, unsigned short rows) {
    unsigned short number = statement;
    // Without values the row count is ignored. With them, 0 or 1 rows go as a single execution and
    // 2 or more as an array.
    if (!values)
        dbpp_execute_into(ca, kStatementName, &number, nullptr, nullptr);
    else if (rows < 2)
        dbpp_execute_into(ca, kStatementName, &number, values, nullptr);
    else
        dbpp_execute_array(ca, kStatementName, &number, values, rows);
    return ok(ca);
}

unsigned int executeImmediate(_sqlca* ca, const char* sql) {
    dbpp_execute_imm(ca, sql, 0);
    return ok(ca);
}

unsigned int dropStatement(_sqlca* ca, unsigned short statement) {
    unsigned short number = statement;
    dbpp_dropstmt(ca, kStatementName, &number);
    return ok(ca);
}

unsigned int openCursor(_sqlca* ca, const char* cursor, unsigned short statement, sqlda* values) {
    unsigned short number = statement;
    dbpp_declare(ca, cursor, kStatementName, &number, 0);
    // A cursor that could not be declared is not opened, so the caller sees the code of the
    // declaration.
    if (ca->sqlcode != 0) return 0;
    dbpp_open(ca, cursor, values, 0, 0);
    return ok(ca);
}

unsigned int fetchNextNoData(_sqlca* ca, const char* cursor) {
    // Moves one row on without taking any columns. The end of the rows also answers 0, and
    // SQLE_NOTFOUND in sqlcode tells it from an error.
    dbpp_fetch(ca, cursor, DB_FETCH_RELATIVE, 1, nullptr, 0, 0);
    return ok(ca);
}

unsigned int updateCursor(_sqlca* ca, const char* cursor, sqlda* values) {
    dbpp_update(ca, cursor, values);
    return ok(ca);
}

unsigned int putCursor(_sqlca* ca, const char* cursor, sqlda* values, unsigned short rows) {
    // Exactly one row takes the single form. Zero goes to the array form, unlike in
    // executeStatement.
    if (rows == 1)
        dbpp_put_into(ca, cursor, values, nullptr);
    else
        dbpp_put_array(ca, cursor, values, rows);
    return ok(ca);
}

unsigned int closeCursor(_sqlca* ca, const char* cursor) {
    dbpp_close(ca, cursor);
    return ok(ca);
}

unsigned int commitWork(_sqlca* ca) {
    dbpp_commit(ca, 0);
    return ok(ca);
}

unsigned int rollbackWork(_sqlca* ca) {
    dbpp_rollback(ca, 0);
    return ok(ca);
}

unsigned int setOption(_sqlca* ca, const char* user, const char* name, const char* value,
                       unsigned int temporary) {
    size_t n = value ? strlen(value) : 0;
    // sqllen is a signed 16-bit field and must hold the terminator too: 32766 + 1 = 32767 is the
    // largest it can take.
    if (n > 32766) {
        ca->sqlcode = SQLE_INVALID_OPTION_VALUE;
        return 0;
    }
    sqlda* v = alloc_sqlda(1);
    if (!v) {
        // No runtime call has been made yet, so the code is set by hand for the caller to read.
        ca->sqlcode = SQLE_NO_MEMORY;
        return 0;
    }
    v->sqld = 1;
    v->sqlvar[0].sqltype = ESQL_TYPE_STRING;
    v->sqlvar[0].sqllen = static_cast<int16_t>(n + 1);
    v->sqlvar[0].sqldata = const_cast<char*>(value ? value : "");
    dbpp_setoption(ca, temporary ? 1 : 0, user, name, v);
    free_sqlda(v);
    return ok(ca);
}

void dropConnection(_sqlca* ca, int connection_id) {
    // The words take 16 bytes, the longest int 11 with its sign and the terminator one: 28 of the
    // 40.
    char sql[40];
    snprintf(sql, sizeof sql, "DROP CONNECTION %d", connection_id);
    dbpp_execute_imm(ca, sql, 0);
}

namespace {

bool convert_text(const char* charset, bool to_os, const char* text, char* out, size_t size) {
    if (!charset || !*charset || !text || size == 0) return false;
    const CharsetInfo* connection = UTLocale::GetCharsetInfoFromLabel(charset, CSLABEL_ANY);
    const CharsetInfo* os = Locale.os_charset();
    if (!connection || !os) return false;
    // The converter takes the target set first and the source second, so to_os swaps the two.
    CharsetConverter conv(&Locale, to_os ? os : connection, to_os ? connection : os);
    if (!conv.valid()) return false;
    size_t written = 0;
    return conv.ConvertNullTerm(reinterpret_cast<unsigned char*>(out), size, &written,
                                reinterpret_cast<const unsigned char*>(text), strlen(text)) == 0;
}

}  // namespace

bool TextToOSCharset(const char* charset, const char* text, char* out, size_t size) {
    return convert_text(charset, true, text, out, size);
}

std::string TextToOSCharset(const char* charset, const std::string& text) {
    // Four bytes a byte holds any character of any set the converters know.
    std::string out(text.size() * 4 + 1, '\0');
    if (!TextToOSCharset(charset, text.c_str(), &out[0], out.size())) return text;
    // The buffer was sized for the worst case, 13 bytes for a text of 3, and is cut back to the
    // converted text.
    out.resize(strlen(out.c_str()));
    return out;
}

bool TextFromOSCharset(const char* charset, const char* text, char* out, size_t size) {
    return convert_text(charset, false, text, out, size);
}

bool TextToUTF8(const char* from, const char* text, size_t length, std::string* out) {
    const CharsetInfo* source = from ? UTLocale::GetCharsetInfoFromLabel(from, CSLABEL_ANY) : nullptr;
    const CharsetInfo* wide = UTLocale::GetCharsetInfoFromLabel("UTF-16LE", CSLABEL_ANY);
    const CharsetInfo* utf8 = UTLocale::GetCharsetInfoFromLabel("UTF-8", CSLABEL_ANY);
    if (!source || !wide || !utf8) return false;
    // Labels are compared by the catalogue entry they lead to, so another label for the same entry
    // takes this path too.
    if (source == utf8) {
        // Checked byte by byte: the converters read a stray byte as the character of its value.
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        for (size_t i = 0; i < length;) {
            unsigned cp = 0;
            // A byte below 0x80 stands alone. Other sequences give their length, or 0 when
            // malformed or cut off by the end of the text, and one such sequence refuses the whole
            // text.
            const size_t n = p[i] < 0x80 ? 1 : utf8_wellformed(p + i, length - i, &cp);
            if (n == 0) return false;
            i += n;
        }
        out->assign(text, length);
        return true;
    }
    // Through UTF-16, where every event of the source's reading is seen.
    CharsetConverter in(&Locale, wide, source), back(&Locale, utf8, wide);
    if (!in.valid() || !back.valid()) return false;
    // Set before converting, and on the first step alone: strictness concerns how the source is
    // read, and the second step reads what the first has written.
    in.converter()->set_report_mask(CONV_EVENT_INVALID | CONV_EVENT_UNMAPPABLE | CONV_EVENT_TRUNCATED);
    // UTF-16 takes at most two bytes for each byte of any set, UTF-8 three for each UTF-16 unit.
    std::string units(2 * length + 4, '\0');
    size_t n = 0, m = 0;
    if (in.Convert(reinterpret_cast<unsigned char*>(units.data()), units.size(), &n,
                   reinterpret_cast<const unsigned char*>(text), length) != 0)
        return false;
    // n counts bytes and a UTF-16 unit has two. Ten ASCII characters give n = 20, so 3 * 10 + 4 =
    // 34 bytes are reserved, and m later cuts them to 10.
    out->assign(3 * (n / 2) + 4, '\0');
    if (back.Convert(reinterpret_cast<unsigned char*>(out->data()), out->size(), &m,
                     reinterpret_cast<const unsigned char*>(units.data()), n) != 0)
        return false;
    out->resize(m);
    return true;
}
