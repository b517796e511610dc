/*
 * Supplies the character walks shared by the collation implementations, the case mapping and
 * reading of single multi-byte characters, and the holder that switches implementations. Character
 * lengths come from the class table that the base constructor copies, so the walks, the stream
 * reader and the case mapping agree on where a character ends. The holder builds its
 * implementation by placement new in its own storage. A switch goes through do_set_collation,
 * which checks the request, closes the old implementation and constructs the next over the same
 * bytes.
 */
#include "utils/etc/collation.h"

#include <cstring>

#include "utils/locale/conv/locale.h"
#include "utils/streams/ut_stream.h"

// ---- The shared state and character walks --------------------------------------------------------

UTCollationImplementationBase::UTCollationImplementationBase(UTLocale* locale, const CollationInfo* row,
                                                             const CharsetInfo* charset,
                                                             const unsigned char* char_class,
                                                             const UTCollationTailoring& tailoring)
    : _charset(charset),
      _collation(row),
      _locale(locale),
      _multibyte(charset != nullptr && !charset->is_single_byte() ? 1 : 0),
      _case(tailoring._case),
      _accent(tailoring._accent),
      _punct(tailoring._punct),
      _sort(tailoring._sort) {
    if (char_class == nullptr && charset != nullptr && charset->_packed_collation != nullptr)
        char_class = charset->_packed_collation->char_class;
    // With no table from either source, the zeroed classes make char_length return 1 for every
    // byte, so the walks still advance.
    if (char_class != nullptr)
        memcpy(_char_class, char_class, sizeof _char_class);
    else
        memset(_char_class, 0, sizeof _char_class);
}

// Walks forward from start, since lengths are known only from lead bytes; start must therefore be
// a character boundary, and the cost grows with the distance. With a two-byte character at 0 and
// the next at 2, pos 2 gives 0 and pos 3 gives 2. A pos inside a character gives that character's
// own start.
const unsigned char* UTCollationImplementationBase::prev_character(const unsigned char* start,
                                                                   const unsigned char* pos) const {
    if (pos <= start) return pos;
    const unsigned char* last = start;
    for (const unsigned char* p = start; p < pos; p += char_length(*p)) last = p;
    return last;
}

size_t UTCollationImplementationBase::num_characters(const void* text, size_t length) const {
    const auto* p = static_cast<const unsigned char*>(text);
    size_t count = 0;
    for (size_t i = 0; i < length; i += char_length(p[i])) ++count;
    return count;
}

size_t UTCollationImplementationBase::copy_character(void* out, size_t size, const unsigned char* pos,
                                                     const unsigned char* end) const {
    if (pos >= end || out == nullptr) return 0;
    size_t n = char_span(pos, end);
    if (n > size) n = size;
    memcpy(out, pos, n);
    return n;
}

namespace {

// The mapped form can differ in length from the original, so it goes through scratch first.
// copy_character then takes back only the first character, at most 1 + 3 bytes, which fits
// ch.bytes. An empty mapping leaves count at 0.
void case_map(an_mbcs_character& ch, bool upper) {
    if (ch.collation == nullptr) return;
    unsigned char scratch[8];
    size_t n = upper ? ch.collation->char_toupper(scratch, sizeof scratch, ch.bytes, ch.count)
                     : ch.collation->char_tolower(scratch, sizeof scratch, ch.bytes, ch.count);
    ch.count =
        static_cast<uint8_t>(ch.collation->copy_character(ch.bytes, sizeof ch.bytes, scratch, scratch + n));
    ch.state[0] = ch.state[1] = 0;
}

}  // namespace

void an_mbcs_character::tolower() {
    case_map(*this, false);
}

void an_mbcs_character::toupper() {
    case_map(*this, true);
}

void UTIStream::do_get_mbcs(an_mbcs_character& ch) {
    unsigned char first;
    ch.state[0] = ch.state[1] = 0;
    // A count of 0 tells the caller that the stream had ended before a character began.
    if (!get(first)) {
        ch.count = 0;
        ch.bytes[0] = 0;
        return;
    }
    ch.bytes[0] = first;
    ch.count = 1;
    if (ch.collation == nullptr) return;
    unsigned trail = ch.collation->char_class()[first] & CHARCLASS_TRAIL_MASK;
    ch.state[0] = 3;
    ch.state[1] = static_cast<uint8_t>(trail);
    // When the stream ends inside a character, the bytes read so far are kept, and count stays
    // below state[1] + 1.
    for (unsigned i = 0; i < trail; ++i) {
        if (!get(ch.bytes[ch.count])) break;
        ++ch.count;
    }
}

// ---- The holder ----------------------------------------------------------------------------------

namespace {

const CollationInfo* c_row() {
    return UTLocale::GetCollationInfoFromLabel("C");
}

const CharsetInfo* charset_or_ascii(const CollationInfo* row) {
    if (row != nullptr && row->_charset != nullptr) return row->_charset;
    return UTLocale::GetCharsetInfoFromID(CSID_US_ASCII);
}

}  // namespace

// Constructs straight over _storage without closing what is there, so callers must have dealt with
// the old implementation. An explicit order wins, then a custom row's, then the charset's; it may
// remain null.
void UTCollation::build_legacy(UTLocale* locale, const CollationInfo* row,
                               const a_packed_collation_order* order, const UTCollationTailoring& tailoring) {
    if (order == nullptr && row != nullptr) {
        if (row->is_custom())
            order = row->_custom_packed;
        else if (row->_charset != nullptr)
            order = row->_charset->_packed_collation;
    }
    new (_storage) LegacyCollation(locale, row, order, tailoring);
}

UTCollation::UTCollation() {
    const CollationInfo* row = c_row();
    build_legacy(nullptr, row, charset_or_ascii(row)->_packed_collation, UTCollationTailoring('n', 'n', 'p'));
}

UTCollation::UTCollation(UTLocale* locale) {
    // The static detection, not the locale's cached rows: the process-wide collation is built
    // while the library loads, perhaps before the locale object.
    const CollationInfo* row = UTLocale::FindOSCollation();
    const CharsetInfo* cs =
        row != nullptr && row->_charset != nullptr ? row->_charset : UTLocale::FindOSCharset(0);
    const a_packed_collation_order* order = cs != nullptr ? cs->_packed_collation : nullptr;
    if (row != nullptr && row->is_custom()) order = row->_custom_packed;
    new (_storage) LegacyCollation(locale, row, order, UTCollationTailoring('n', 'n', 'p'));
}

// Objects made by placement new are not destroyed automatically, hence the explicit destructor
// call; close comes first, while the implementation is still whole.
UTCollation::~UTCollation() {
    impl()->close();
    impl()->~UTCollationImplementationBase();
}

int UTCollation::do_set_collation(unsigned close_old, UTLocale* locale, const CollationInfo* row,
                                  const CharsetInfo* charset, const a_packed_collation_order* order,
                                  const UTCollationTailoring& tailoring, unsigned) {
    if (row == nullptr) return 0;
    if (row->_kind == COLLATION_KIND_LEGACY) {
        // Charsets are compared by pointer, not by content. Both refusals come before close, so
        // the collation in force stays usable after them.
        if (charset != row->_charset) return 0;
        if (close_old != 0) impl()->close();
        // Closed, never destroyed: the next implementation is built over the old one, whose
        // destructor has nothing to release (close did it).
        build_legacy(locale, row, order, tailoring);
        return 1;
    }
    if (close_old != 0) impl()->close();
    int result = 1;
    // ICU collations reach the shim through a locale; without one, the process's.
    new (_storage) ICUCollation(locale != nullptr ? locale : &Locale, row, charset, tailoring, &result);
    return result;
}

int UTCollation::set_c_collation(const UTCollationTailoring& tailoring) {
    const CollationInfo* row = c_row();
    return do_set_collation(1, nullptr, row, charset_or_ascii(row), nullptr, tailoring);
}

int UTCollation::set_c_collation(a_case_sensitivity c, an_accent_sensitivity a) {
    return set_c_collation(UTCollationTailoring(c, a, 'p'));
}

int UTCollation::set_c_collation(a_case_sensitivity c) {
    return set_c_collation(UTCollationTailoring(c));
}

// The charset lookup matters only for a row without its own. A legacy row of that sort is refused
// if the lookup finds a charset, because do_set_collation compares it with the row's null pointer.
int UTCollation::set_os_collation(const UTCollationTailoring& tailoring) {
    const CollationInfo* row = UTLocale::FindOSCollation();
    const CharsetInfo* cs =
        row != nullptr && row->_charset != nullptr ? row->_charset : UTLocale::FindOSCharset(1);
    return do_set_collation(1, nullptr, row, cs, nullptr, tailoring);
}

int UTCollation::set_os_collation(a_case_sensitivity c, an_accent_sensitivity a) {
    return set_os_collation(UTCollationTailoring(c, a, 'p'));
}

int UTCollation::set_os_collation(a_case_sensitivity c) {
    return set_os_collation(UTCollationTailoring(c));
}

UTCollation OSCollation(&Locale);
