/*
 * Reads the default collation of a connected database and builds a UTCollation from it. One
 * statement brings the stored order, the case and accent settings and the label; if it fails, the
 * result is null. When the label alone gives no charset, the database's mapping table is asked,
 * and US-ASCII is the last resort. The statements share one descriptor type, whose variables must
 * be added in the order of the selected columns.
 */
#include "dbtools/support/load_collation.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/ut_alloc.h"

namespace {

// An output descriptor of up to four variables, laid out as the runtime reads it.
struct OutputDescriptor {
    sqlda head;
    a_sqlvar more[3];

    OutputDescriptor() {
        // Zeroing also sets sqld to 0, from which add counts the variables in use.
        std::memset(this, 0, sizeof *this);
        std::memcpy(head.sqldaid, "SQLDA   ", 8);
        head.sqldabc = SQLDA_HEADER_SIZE + SQLDA_VAR_SIZE * 4;
        head.sqln = 4;
    }
    void add(int16_t type, int16_t length, void* data, int16_t* indicator = nullptr) {
        // The first variable lies in head and the others in more: with sqld at 2 the third goes to
        // more[1]. There is room for four.
        a_sqlvar& v = head.sqld == 0 ? head.sqlvar[0] : more[head.sqld - 1];
        ++head.sqld;
        v.sqltype = type;
        v.sqllen = length;
        v.sqldata = data;
        v.sqlind = indicator;
    }
};
static_assert(offsetof(OutputDescriptor, head.sqlvar) == SQLDA_HEADER_SIZE, "descriptor header");
static_assert(sizeof(a_sqlvar) == SQLDA_VAR_SIZE, "descriptor variable");
// The runtime walks the variables as one array, so more must start exactly where the first one
// ends.
static_assert(offsetof(OutputDescriptor, more) == SQLDA_HEADER_SIZE + SQLDA_VAR_SIZE, "descriptor variables");

bool run(_sqlca* sqlca, const char* text, OutputDescriptor& out) {
    dbpp_prepare_exec_drop(sqlca, text, nullptr, &out.head);
    // Any nonzero code counts as failure, so a query that finds no row fails as well.
    return sqlca->sqlcode == 0;
}

// Accepts both spellings met here, a leading Y and the exact word On; other texts mean off.
bool text_on(const char* text) {
    return text[0] == 'Y' || std::strcmp(text, "On") == 0;
}

// The charset the database's collation mappings give its label; null when there is none.
const CharsetInfo* mapped_charset(_sqlca* sqlca) {
    // Asking the catalogue first lets a database without the mapping table end here, before a
    // statement that names it.
    int32_t count = 0;
    OutputDescriptor count_out;
    count_out.add(ESQL_TYPE_INT, sizeof count, &count);
    if (!run(sqlca, "SELECT COUNT(*)\n FROM SYS.SYSCATALOG\n WHERE tname = 'SYSCOLLATIONMAPPINGS'",
             count_out) ||
        count <= 0)
        return nullptr;
    char cs_label[129] = {};
    char jdk_label[129] = {};
    OutputDescriptor labels;
    labels.add(ESQL_TYPE_STRING, sizeof cs_label, cs_label);
    labels.add(ESQL_TYPE_STRING, sizeof jdk_label, jdk_label);
    if (!run(sqlca,
             "SELECT cs_label, jdk_label\n FROM SYS.SYSINFO, SYS.SYSCOLLATIONMAPPINGS\n WHERE "
             "collation_label = default_collation",
             labels))
        return nullptr;
    const CharsetInfo* cs = UTLocale::GetCharsetInfoFromLabel(cs_label, CSLABEL_ANY);
    return cs ? cs : UTLocale::GetCharsetInfoFromLabel(jdk_label, CSLABEL_ANY);
}

}  // namespace

UTCollation* ut_load_collation(UTLocale* locale, _sqlca* sqlca, uint32_t* case_sensitive,
                               a_packed_collation_order* packed_order) {
    db_verify_version_17();
    // The two extra bytes hold the length that a BINARY host value starts with; the order itself
    // is copied from offset 2.
    unsigned char order[2 + sizeof(a_packed_collation_order)] = {};
    char case_text[4] = {};
    char label[80] = {};
    char accent_text[10] = {};
    int16_t accent_null = 0;
    OutputDescriptor first;
    first.add(ESQL_TYPE_BINARY, sizeof order, order);
    first.add(ESQL_TYPE_STRING, sizeof case_text, case_text);
    first.add(ESQL_TYPE_STRING, sizeof label, label);
    first.add(ESQL_TYPE_STRING | 1, sizeof accent_text, accent_text, &accent_null);
    if (!run(sqlca,
             "SELECT collation_order, case_sensitivity, collation_label, db_property( 'AccentSensitive' )\n"
             " FROM SYS.SYSCOLLATION, SYS.SYSINFO\n WHERE collation_label = default_collation",
             first))
        return nullptr;
    a_packed_collation_order stored;
    std::memcpy(&stored, order + 2, sizeof stored);

    void* memory = ut_alloc(sizeof(UTCollation));
    if (!memory) return nullptr;
    UTCollation* collation = new (memory) UTCollation();

    const CollationInfo* row = UTLocale::GetCollationInfoFromLabel(label);
    const CharsetInfo* charset = row ? row->_charset : nullptr;
    // This covers an unknown label and a known row without a charset. Only the unknown label is
    // replaced by C; a known row such as UCA is kept.
    if (!charset) {
        charset = mapped_charset(sqlca);
        if (!row) row = UTLocale::GetCollationInfoFromLabel("C");
        if (!charset) charset = UTLocale::GetCharsetInfoFromLabel("US-ASCII", CSLABEL_ANY);
    }

    const bool case_on = text_on(case_text);
    a_case_sensitivity c = case_on ? 'A' : 'n';
    an_accent_sensitivity a;
    // Without an accent property the accent setting follows case: y when case is respected,
    // otherwise n. A given property decides alone, so case N with accent Y gives n and y.
    if (accent_null < 0)
        a = case_on ? 'y' : 'n';
    else if (accent_text[0] == 'F')
        a = 'f';
    else
        a = text_on(accent_text) ? 'y' : 'n';
    // A legacy row on another charset is refused: the "C" collation stays in place.
    collation->do_set_collation(1, locale, row, charset, &stored, UTCollationTailoring(c, a, 'p'));

    // The optional outputs are written only on success; a null result leaves them untouched.
    if (case_sensitive) *case_sensitive = case_on ? 1 : 0;
    if (packed_order) *packed_order = stored;
    return collation;
}

void ut_free_collation(UTCollation* collation) {
    if (!collation) return;
    // The object was built by placement new in ut_alloc memory, so it is destroyed by hand and
    // released with ut_free.
    collation->~UTCollation();
    ut_free(collation);
}
