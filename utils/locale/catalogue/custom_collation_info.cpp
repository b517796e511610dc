/*
 * Fills a fixed-size record that describes a collation and moves it to and from a byte stream. One
 * set() copies from a catalogue row, a character set, a packed order and a tailoring; the other
 * takes a caller's own texts and packed bytes. Text fields are zero-filled before each copy,
 * because serialize() writes the whole object as raw memory and would otherwise carry old text
 * behind a terminator. deserialize() expects the same layout: two version bytes, the record, then
 * the end of the stream.
 */
#include "utils/locale/catalogue/custom_collation_info.h"

#include <cstring>

#include "utils/locale/catalogue/collation_tailoring.h"
#include "utils/streams/ut_stream.h"
#include "utils/text/ut_str.h"

namespace {

template <size_t N>
void put_text(char (&field)[N], const char* text) {
    memset(field, 0, N);
    if (text != nullptr) ut_strcpy(field, N, text);  // cut to fit, always terminated
}

}  // namespace

uint32_t a_custom_collation_info::set(const CollationInfo* row, const CharsetInfo* charset,
                                      const a_packed_collation_order* order,
                                      UTCollationTailoring& tailoring) {
    put_text(label, row != nullptr ? row->_label : nullptr);
    put_text(charset_label, charset != nullptr ? charset->primary_label() : nullptr);
    put_text(cs_sort_order, row != nullptr ? row->_cs_sort_order : nullptr);
    put_text(ci_sort_order, row != nullptr ? row->_ci_sort_order : nullptr);
    put_text(description, nullptr);
    if (order != nullptr)
        packed = *order;
    else
        memset(&packed, 0, sizeof packed);
    put_text(icu_locale, tailoring.GetICULocale());
    case_sensitivity = tailoring._case;
    accent_sensitivity = tailoring._accent;
    punctuation_sensitivity = tailoring._punct;
    kind = row != nullptr ? row->_kind : 0;
    return kind;
}

// Sort orders, ICU locale and sensitivities keep their earlier values here, and so does the packed
// order when packed_bytes is null.
void a_custom_collation_info::set(const char* new_label, const char* new_description,
                                  const void* packed_bytes, const char* new_charset_label) {
    put_text(label, new_label);
    put_text(description, new_description);
    if (packed_bytes != nullptr) memcpy(&packed, packed_bytes, sizeof packed);
    put_text(charset_label, new_charset_label);
    kind = COLLATION_KIND_LEGACY;
}

bool a_custom_collation_info::serialize(UTOStream& out) const {
    // The record is written as it lies: its numbers are little-endian on every host we build for.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record's numbers are little-endian");
    const unsigned char version[2] = {kVersion & 0xFF, kVersion >> 8};
    if (out.put_all(version, sizeof version) != sizeof version) return false;
    return out.put_all(this, sizeof *this) == sizeof *this;
}

bool a_custom_collation_info::deserialize(UTIStream& in) {
    unsigned char version[2];
    if (in.get_all(version, sizeof version) != sizeof version) return false;
    // Tested before the record is read, so a version mismatch leaves the object unchanged.
    if (version[0] != (kVersion & 0xFF) || version[1] != (kVersion >> 8)) return false;
    if (in.get_all(this, sizeof *this) != sizeof *this) return false;
    unsigned char extra;
    // One more byte means the input is longer than a record: the result is false, although the
    // fields are already overwritten.
    return in.get(&extra, 1) == 0;
}
