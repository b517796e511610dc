// The fixed-size record of a custom collation: labels, sort-order names, description, ICU
// locale, tailoring values and a packed legacy order. Reload scripts carry it (serialised as a
// 2-byte version and these 1828 bytes), so the layout is a binary contract. Texts are
// terminated within their fields; longer texts are cut to fit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/locale/catalogue.h"

class UTCollationTailoring;
class UTIStream;
class UTOStream;

struct a_custom_collation_info {
    char label[51] = {};
    char charset_label[51] = {};
    char cs_sort_order[51] = {};  // case-sensitive sort-order name
    char ci_sort_order[51] = {};  // case-insensitive sort-order name
    char description[129] = {};
    char icu_locale[193] = {};
    unsigned char reserved1[2] = {};
    uint32_t case_sensitivity = 'n';
    uint32_t accent_sensitivity = 'n';
    uint32_t punctuation_sensitivity = 'p';
    uint32_t kind = 0;  // COLLATION_KIND_LEGACY or COLLATION_KIND_ICU
    uint32_t reserved2 = 0;
    a_packed_collation_order packed = {};

    // From a collation row, its charset, a packed order and a tailoring; returns the kind.
    uint32_t set(const CollationInfo* row, const CharsetInfo* charset, const a_packed_collation_order* order,
                 UTCollationTailoring& tailoring);
    // A legacy record: these four fields and kind 'L'; the others keep their values.
    void set(const char* label, const char* description, const void* packed_bytes, const char* charset_label);
    // Version 2 (u16, little-endian) and the 1828 bytes. True only when all were written.
    bool serialize(UTOStream& out) const;
    // The serialised form and nothing after it; false for a short read, another version or
    // bytes left over (the record may then be partly overwritten).
    bool deserialize(UTIStream& in);

    static constexpr uint16_t kVersion = 2;
};
static_assert(sizeof(a_custom_collation_info) == 1828, "custom collation record is 1828 bytes");
static_assert(offsetof(a_custom_collation_info, description) == 204);
static_assert(offsetof(a_custom_collation_info, icu_locale) == 333);
static_assert(offsetof(a_custom_collation_info, case_sensitivity) == 528);
static_assert(offsetof(a_custom_collation_info, kind) == 540);
static_assert(offsetof(a_custom_collation_info, packed) == 548);
