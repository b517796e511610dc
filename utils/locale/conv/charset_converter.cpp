/*
 * Chooses a converter for a pair of character sets, builds it inside the object's own storage, and
 * offers one-shot conversions and UTF-8 helpers on top. SetEncodings() destroys the held converter
 * and calls build(), which tries direct converters first, then a pivot, then last-resort ones.
 * Candidates are constructed in place and asked whether they are valid, so a rejected one must be
 * destroyed before the next takes the same bytes. Convert() resets the held converter, runs it
 * once and trims a full output to whole characters; both ConvertNullTerm() forms end in Convert().
 */
#include "utils/locale/conv/charset_converter.h"

#include <cstring>
#include <new>

#include "utils/locale/conv/bytemap_converter.h"
#include "utils/locale/conv/icu_converters.h"
#include "utils/locale/conv/pivot_converter.h"
#include "utils/locale/conv/sbcs_converters.h"
#include "utils/locale/conv/unicode_converters.h"

// Every converter must fit where it is built.
static_assert(sizeof(PivotCharsetConverter) <= kCharsetConverterStorage, "converter storage too small");
static_assert(sizeof(BytemapCharsetConverter) <= kCharsetConverterStorage, "converter storage too small");
static_assert(sizeof(IdentityCharsetConverter) <= kCharsetConverterStorage, "converter storage too small");
static_assert(sizeof(SBCSToUTF16MapCharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(UTF8ToUTF16CharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(UTF16ToUTF8CharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(CESU8ToUTF16CharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(UTF16ToCESU8CharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(UTF16SwapEndianCharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(UTF16ToSBCSMapCharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(ToUTF16LastResortCharsetConverter) <= kConverterStageStorage, "stage storage too small");
static_assert(sizeof(FromUTF16LastResortCharsetConverter) <= kConverterStageStorage,
              "stage storage too small");

// ---- Choice ---------------------------------------------------------------------------------

namespace {

// Builds T into storage; keeps it when valid, else destroys it.
template <class T>
bool try_build(void* storage, UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source) {
    T* c = new (storage) T(locale, target, source);
    if (c->valid()) return true;
    c->~T();
    return false;
}

bool is_utf16le(const CharsetInfo* cs) {
    return cs != nullptr && cs->id() == CSID_UTF16LE;
}

}  // namespace

// The first valid candidate wins, since || stops there. With last_resort 0 a pair that nobody
// handles gives 0; otherwise the last-resort converter is built and the result is 1.
int CharsetConverter::create_to_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                                const CharsetInfo* source, unsigned last_resort) {
    if (try_build<SBCSToUTF16MapCharsetConverter>(storage, locale, target, source) ||
        try_build<UTF8ToUTF16CharsetConverter>(storage, locale, target, source) ||
        try_build<CESU8ToUTF16CharsetConverter>(storage, locale, target, source) ||
        try_build<UTF16SwapEndianCharsetConverter>(storage, locale, target, source) ||
        build_icu_to_utf16_converter(locale, storage, target, source))
        return 1;
    if (last_resort == 0) return 0;
    new (storage) ToUTF16LastResortCharsetConverter(locale, target, source);
    return 1;
}

int CharsetConverter::create_from_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                                  const CharsetInfo* source, unsigned last_resort) {
    // The single-byte map mirrors the choice into UTF-16: first, before ICU, which would give the
    // same bytes for these sets.
    if (try_build<UTF16ToSBCSMapCharsetConverter>(storage, locale, target, source) ||
        try_build<UTF16ToUTF8CharsetConverter>(storage, locale, target, source) ||
        try_build<UTF16ToCESU8CharsetConverter>(storage, locale, target, source) ||
        try_build<UTF16SwapEndianCharsetConverter>(storage, locale, target, source) ||
        build_icu_from_utf16_converter(locale, storage, target, source))
        return 1;
    if (last_resort == 0) return 0;
    new (storage) FromUTF16LastResortCharsetConverter(locale, target, source);
    return 1;
}

CharsetConverter::CharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source)
    : _locale(locale) {
    SetEncodings(target, source);
}

CharsetConverter::~CharsetConverter() {
    destroy();
}

void CharsetConverter::destroy() {
    // The object sits in _storage, so its destructor is called by hand and nothing is freed.
    if (_built) held()->~CharsetConverterBase();
    _built = false;
}

// Returns 1 when a valid converter is held afterwards. A valid converter for the same pair is kept
// as it is, while an invalid one is rebuilt even if the sets have not changed.
int CharsetConverter::SetEncodings(const CharsetInfo* target, const CharsetInfo* source) {
    if (_built) {
        if (held()->valid()) {
            if (held()->_target == target && held()->_source == source) return 1;
            held()->close();
        }
        destroy();
    }
    build(target, source);
    return held()->valid() ? 1 : 0;
}

void CharsetConverter::build(const CharsetInfo* target, const CharsetInfo* source) {
    void* s = _storage;
    // Each path below leaves an object in _storage, so held() can be used even when no proper
    // converter was found.
    _built = true;
    if (target == nullptr || source == nullptr) {
        // A missing set gets an ASCII identity converter marked invalid, which gives held()
        // non-null sets to report while SetEncodings() returns 0.
        const CharsetInfo* ascii = UTLocale::GetCharsetInfoFromID(CSID_US_ASCII);
        new (s) IdentityCharsetConverter(_locale, ascii, ascii);
        held()->_valid = 0;
        return;
    }
    if (target == source) {
        new (s) IdentityCharsetConverter(_locale, target, source);
        return;
    }
    // Two single-byte sets without a table fall through to the choices below.
    if (target->is_single_byte() && source->is_single_byte() &&
        try_build<BytemapCharsetConverter>(s, _locale, target, source))
        return;
    // Last resort is off in these two calls, so that the pivot gets its turn before any fallback.
    if (is_utf16le(target) && create_to_utf16_converter(_locale, s, target, source, 0)) return;
    if (is_utf16le(source) && create_from_utf16_converter(_locale, s, target, source, 0)) return;
    {
        auto* p = new (s) PivotCharsetConverter(_locale, target, source, 0);
        if (p->valid()) return;
        p->~PivotCharsetConverter();
    }
    // Fallbacks: they convert, but the choice reports failure.
    if (is_utf16le(target))
        new (s) ToUTF16LastResortCharsetConverter(_locale, target, source);
    else if (is_utf16le(source))
        new (s) FromUTF16LastResortCharsetConverter(_locale, target, source);
    else
        new (s) PivotCharsetConverter(_locale, target, source, 1);
}

// The closed converter stays in _storage until SetEncodings() replaces it or the destructor runs.
void CharsetConverter::close() {
    held()->close();
}

// ---- One-shot conversions -------------------------------------------------------------------

namespace {

bool utf16_high(const unsigned char* unit, bool big_endian) {
    // The bytes 3D D8 read as little-endian give 0xD83D, a high surrogate that needs a second unit
    // after it.
    unsigned u = big_endian ? (unit[0] << 8) | unit[1] : unit[0] | (unit[1] << 8);
    return u >= 0xD800 && u <= 0xDBFF;
}

// Length of the longest prefix of text[0..length) that ends on a character boundary of cs.
size_t whole_characters(const CharsetInfo* cs, const unsigned char* text, size_t length) {
    if (cs == nullptr || cs->is_single_byte()) return length;
    if (cs->_unit_width == 2) {
        // Drops an odd last byte, then a high surrogate without its partner: 5 bytes become 4, or
        // 2 if the second unit is a high surrogate.
        size_t n = length & ~static_cast<size_t>(1);
        if (n >= 2 && utf16_high(text + n - 2, cs->id() == CSID_UTF16BE)) n -= 2;
        return n;
    }
    if (cs->id() == CSID_UTF8 || cs->id() == CSID_CESU8) {
        // Back over continuation bytes to the lead of the last character.
        size_t k = length;
        while (k > 0 && length - k < 4 && (text[k - 1] & 0xC0) == 0x80) --k;
        // There is no lead byte to go back to, so the length is left as it is.
        if (k == 0) return length;
        const unsigned lead = text[k - 1];
        // For 41 E2 82 the scan stops with k = 2 at the lead E2, which needs 3 bytes but has 2, so
        // the prefix is cut to 1 byte.
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        size_t n = length - (k - 1) >= need ? length : k - 1;
        // In CESU-8 a pair is two sequences: do not end on its high half.
        if (cs->id() == CSID_CESU8 && n >= 3 && text[n - 3] == 0xED && (text[n - 2] & 0xF0) == 0xA0) n -= 3;
        return n;
    }
    // Other multi-byte sets: walk forward by the lengths of the class table.
    const a_packed_collation_order* packed = cs->_packed_collation;
    if (packed == nullptr) return length;
    // A trail byte can look like a lead in these sets, so boundaries are found from the start and
    // not by stepping back from the end.
    size_t pos = 0;
    while (pos < length) {
        size_t n = 1 + (packed->char_class[text[pos]] & CHARCLASS_TRAIL_MASK);
        // The class table gives a length of 2 here, but a second byte of 0x30-0x39 marks a
        // four-byte GB18030 character. Of 81 30 81 only 3 bytes are present, so the walk stops
        // before them.
        if (cs->id() == CSID_GB18030 && n == 2 && pos + 1 < length && text[pos + 1] >= 0x30 &&
            text[pos + 1] <= 0x39)
            n = 4;
        if (length - pos < n) break;
        pos += n;
    }
    return pos;
}

}  // namespace

// Only CONV_MORE trims the count, as the output may then end inside a character. Bytes beyond
// *written may have been changed, and the converter's return value is passed on untouched.
int CharsetConverter::Convert(unsigned char* out, size_t size, size_t* written, const unsigned char* in,
                              size_t length) {
    PivotBuffer pivot;
    CharsetConverterBase* c = held();
    c->Reset();
    void* o = out;
    const void* i = in;
    int r = c->ContinueConvert(pivot, &o, out + size, &i, in + length, 1);
    size_t n = static_cast<size_t>(static_cast<unsigned char*>(o) - out);
    if (r == CONV_MORE) n = whole_characters(c->_target, out, n);
    if (written != nullptr) *written = n;
    return r;
}

// Sets aside one target unit for the terminator: a UTF-16 buffer of 8 bytes takes at most 6 bytes
// of text. *written leaves the terminator out. If not even the terminator fits, out is not touched
// and the result is CONV_MORE.
int CharsetConverter::ConvertNullTerm(unsigned char* out, size_t size, size_t* written,
                                      const unsigned char* in, size_t length) {
    const CharsetInfo* target = held()->_target;
    const size_t width = target != nullptr ? target->_unit_width : 1;
    if (size < width) {
        if (written != nullptr) *written = 0;
        return CONV_MORE;
    }
    size_t n = 0;
    int r = Convert(out, size - width, &n, in, length);
    std::memset(out + n, 0, width);
    if (written != nullptr) *written = n;
    return r;
}

// Measures the input by its terminator, and a null input counts as empty. Two-byte sets end at a
// zero unit, not at a zero byte: in UTF-16LE the letter A is 41 00, where strlen would already
// stop.
int CharsetConverter::ConvertNullTerm(unsigned char* out, size_t size, size_t* written,
                                      const unsigned char* in) {
    const CharsetInfo* source = held()->_source;
    size_t length = 0;
    if (in != nullptr) {
        if (source != nullptr && source->_unit_width == 2) {
            while (in[length] != 0 || in[length + 1] != 0) length += 2;
        } else {
            length = std::strlen(reinterpret_cast<const char*>(in));
        }
    }
    return ConvertNullTerm(out, size, written, in, length);
}

// ---- UTF-8 helpers --------------------------------------------------------------------------

size_t utf8_length(unsigned cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    if (cp <= 0x10FFFF) return 4;
    // Zero marks a value beyond Unicode's range, and utf8_encode() relies on it to refuse such
    // values. Surrogates are not singled out and count as 3 bytes, the form CESU-8 uses.
    return 0;
}

// Returns the full length of the sequence even if size is smaller, so a result above size tells
// the caller that the bytes were cut. A null buffer only measures. U+20AC becomes E2 82 AC: 0x20AC
// >> 12 is 2, the middle six bits are 0x02 and the last six are 0x2C.
size_t utf8_encode(unsigned char* buffer, size_t size, unsigned cp) {
    const size_t n = utf8_length(cp);
    unsigned char b[4];
    switch (n) {
        case 1:
            b[0] = static_cast<unsigned char>(cp);
            break;
        case 2:
            b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        case 4:
            b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        default:
            return 0;
    }
    if (buffer != nullptr) std::memcpy(buffer, b, n < size ? n : size);
    return n;
}

// Strict decoder: returns the sequence length, or 0 with *cp unchanged for anything malformed or
// cut short.
size_t utf8_wellformed(const unsigned char* p, size_t length, unsigned* cp) {
    if (p == nullptr || length == 0) return 0;
    const unsigned c = p[0];
    size_t n;
    unsigned v, min;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n > length) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not settle these cases: E0 80 80 gives 0, below its minimum of
    // 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return 0;
    *cp = v;
    return n;
}

// Lenient counterpart of utf8_wellformed(): non-empty input consumes at least one byte, so a loop
// over text moves forward. A byte that cannot be a lead is returned as its own value.
size_t utf8_decode(const CharsetInfo* cs, const unsigned char* p, size_t length, unsigned* cp) {
    if (length == 0 || p == nullptr) {
        *cp = 0;
        return 0;
    }
    const unsigned lead = p[0];
    if (lead < 0xC0 || lead > 0xF4) {
        *cp = lead;
        return 1;
    }
    // The trail counts come from a class table, so a set without one borrows that of UTF-8.
    if (cs == nullptr || cs->_packed_collation == nullptr) cs = UTLocale::GetCharsetInfoFromID(CSID_UTF8);
    const unsigned n = cs->_packed_collation->char_class[lead] & CHARCLASS_TRAIL_MASK;
    // A sequence cut off by the end of the text takes all the remaining bytes and yields 0.
    if (n + 1 > length) {
        *cp = 0;
        return length;
    }
    // Keeps the payload bits of the lead: 1, 2 or 3 trail bytes give the masks 0x1F, 0x0F and
    // 0x07.
    unsigned v = lead & (0x3Fu >> n);
    for (unsigned k = 1; k <= n; ++k) v = (v << 6) | (p[k] & 0x3Fu);
    *cp = v;
    return n + 1;
}
