#include "utils/locale/conv/sbcs_converters.h"

#include <cstring>

#include "utils/locale/conv/charset_tables.h"
#include "utils/locale/conv/utf_kernels.h"

using conv_kernels::get_unit;
using conv_kernels::put_unit;

// ---- Single-byte map ------------------------------------------------------------------------

SBCSToUTF16MapCharsetConverter::SBCSToUTF16MapCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                               const CharsetInfo* source)
    : CharsetConverterBase(locale, target, source), _map(nullptr), _held(0), _held_byte(0) {
    if (source != nullptr && target != nullptr && source->is_single_byte() && target->_unit_width == 2)
        _map = locale_sbcs_to_utf16(locale, source);
    _valid = _map != nullptr;
}

void SBCSToUTF16MapCharsetConverter::Reset() {
    CharsetConverterBase::Reset();
    _held = 0;
}

void SBCSToUTF16MapCharsetConverter::close() {
    _map = nullptr;
    _valid = 0;
}

int SBCSToUTF16MapCharsetConverter::ContinueConvert(PivotBuffer&, void** outp, const void* out_endp,
                                                    const void** inp, const void* in_endp, unsigned) {
    unsigned char* o = static_cast<unsigned char*>(*outp);
    unsigned char* const out_end = static_cast<unsigned char*>(const_cast<void*>(out_endp));
    const unsigned char* i = static_cast<const unsigned char*>(*inp);
    const unsigned char* const in_end = static_cast<const unsigned char*>(in_endp);
    if (_map == nullptr) return CONV_STEP_FAILED;  // closed

    if (_held != 0 && o < out_end) {
        *o++ = _held_byte;
        _held = 0;
    }
    if (_held == 0) {
        size_t n = static_cast<size_t>(in_end - i);
        size_t room_units = static_cast<size_t>(out_end - o) / 2;
        if (room_units < n) n = room_units;
        conv_kernels::map_to_utf16(i, n, o, _map);
        i += n;
        o += 2 * n;
        if (i < in_end && out_end - o == 1) {
            const unsigned u = _map[*i++];
            *o++ = static_cast<unsigned char>(u);
            _held_byte = static_cast<unsigned char>(u >> 8);
            _held = 1;
        }
    }
    *outp = o;
    *inp = i;
    return (i == in_end && _held == 0) ? CONV_DONE : CONV_MORE;
}

// ---- Last resort into UTF-16 ----------------------------------------------------------------

ToUTF16LastResortCharsetConverter::ToUTF16LastResortCharsetConverter(UTLocale* locale,
                                                                     const CharsetInfo* target,
                                                                     const CharsetInfo* source)
    : ToUTF16CharsetConverterBase(locale, target, source) {}

int ToUTF16LastResortCharsetConverter::to_utf16_aligned(unsigned char** outp, const unsigned char* out_end,
                                                        const unsigned char** inp,
                                                        const unsigned char* in_end, unsigned) {
    unsigned char* o = *outp;
    const unsigned char* i = *inp;
    const a_packed_collation_order* packed = _source != nullptr ? _source->_packed_collation : nullptr;
    int r = CONV_DONE;
    while (i < in_end) {
        if (*i < 0x80) {
            size_t n = conv_kernels::ascii_to_utf16(i, static_cast<size_t>(in_end - i), o,
                                                    static_cast<size_t>(out_end - o) >> 1);
            if (n == 0) {
                r = CONV_MORE;
                break;
            }
            i += n;
            o += 2 * n;
            continue;
        }
        const size_t length = 1 + (packed != nullptr ? (packed->char_class[*i] & CHARCLASS_TRAIL_MASK) : 0);
        if (static_cast<size_t>(in_end - i) < length) break;  // the rest may come with the next input
        if (out_end - o < 2) {
            r = CONV_MORE;
            break;
        }
        _events |= CONV_EVENT_UNMAPPABLE;
        i += length;
        if ((_report_mask & CONV_EVENT_UNMAPPABLE) != 0) {
            r = CONV_UNMAPPABLE;
            break;
        }
        put_unit(o, 0xFFFD);
        o += 2;
    }
    *outp = o;
    *inp = i;
    return r;
}

// ---- Last resort from UTF-16 ----------------------------------------------------------------

FromUTF16LastResortCharsetConverter::FromUTF16LastResortCharsetConverter(UTLocale* locale,
                                                                         const CharsetInfo* target,
                                                                         const CharsetInfo* source)
    : FromUTF16CharsetConverterBase(locale, target, source) {}

int FromUTF16LastResortCharsetConverter::from_utf16_aligned(unsigned char** outp,
                                                            const unsigned char* out_end,
                                                            const unsigned char** inp,
                                                            const unsigned char* in_end, unsigned) {
    static const unsigned char kQuestion[1] = {'?'};
    const unsigned char* subst = kQuestion;
    size_t subst_length = 1;
    if (_target != nullptr && _target->_subst_length > 0) {
        subst = _target->_subst;
        subst_length = _target->_subst_length;
    }
    unsigned char* o = *outp;
    const unsigned char* i = *inp;
    int r = CONV_DONE;
    while (in_end - i >= 2) {
        const unsigned u = get_unit(i);
        if (u < 0x80) {
            size_t n = conv_kernels::utf16_ascii_to_bytes(i, static_cast<size_t>(in_end - i) >> 1, o,
                                                          static_cast<size_t>(out_end - o));
            if (n == 0) {
                r = CONV_MORE;
                break;
            }
            i += 2 * n;
            o += n;
            continue;
        }
        size_t length = 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (in_end - i < 4) break;  // the low half may come with the next input
            const unsigned u2 = get_unit(i + 2);
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                length = 4;
            } else {
                _events |= CONV_EVENT_INVALID;
                if ((_report_mask & CONV_EVENT_INVALID) != 0) {
                    r = CONV_INVALID;
                    break;
                }
            }
        }
        if (static_cast<size_t>(out_end - o) < subst_length) {
            r = CONV_MORE;
            break;
        }
        _events |= CONV_EVENT_UNMAPPABLE;
        i += length;
        if ((_report_mask & CONV_EVENT_UNMAPPABLE) != 0) {
            r = CONV_UNMAPPABLE;
            break;
        }
        std::memcpy(o, subst, subst_length);
        o += subst_length;
    }
    *outp = o;
    *inp = i;
    return r;
}
