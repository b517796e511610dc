/*
 * Converts single-byte text to and from UTF-16LE by table lookup and supplies the last-resort
 * steps that keep ASCII and substitute the rest. The map converter toward UTF-16 works on the
 * caller's raw buffers and carries a half-written unit from call to call. The other three
 * implement only the aligned step of their base classes. Both directions out of UTF-16 share one
 * loop, utf16_to_bytes, and differ in whether they pass it an inverse map. The loops advance local
 * positions and store them on leaving, so unconverted input stays with the caller.
 */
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
    // With a null or unsuitable set the lookup is skipped, the map stays null and the converter is
    // invalid.
    if (source != nullptr && target != nullptr && source->is_single_byte() && target->_unit_width == 2)
        _map = locale_sbcs_to_utf16(locale, source);
    _valid = _map != nullptr;
}

void SBCSToUTF16MapCharsetConverter::Reset() {
    CharsetConverterBase::Reset();
    // The held byte belongs to the text before the reset; kept, it would land in front of the next
    // text and shift its units by one byte.
    _held = 0;
}

void SBCSToUTF16MapCharsetConverter::close() {
    // The map belongs to the locale's cache, so it is dropped, not freed. The null pointer is also
    // what makes ContinueConvert refuse further work.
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

    // The high byte owed from the last call has to go out before anything new, or the byte order
    // of the output breaks.
    if (_held != 0 && o < out_end) {
        *o++ = _held_byte;
        _held = 0;
    }
    // A byte still held here means the output has no room at all. Reading on could overwrite it.
    if (_held == 0) {
        size_t n = static_cast<size_t>(in_end - i);
        size_t room_units = static_cast<size_t>(out_end - o) / 2;
        // Each source byte makes one two-byte unit, so the run is the smaller of bytes left and
        // whole units of room: 5 bytes into 7 bytes of output gives a run of 3.
        if (room_units < n) n = room_units;
        conv_kernels::map_to_utf16(i, n, o, _map);
        i += n;
        o += 2 * n;
        // One odd byte of room takes the low half of the next unit. The source byte counts as
        // consumed, so its high half must be kept for the next call.
        if (i < in_end && out_end - o == 1) {
            const unsigned u = _map[*i++];
            *o++ = static_cast<unsigned char>(u);
            _held_byte = static_cast<unsigned char>(u >> 8);
            _held = 1;
        }
    }
    *outp = o;
    *inp = i;
    // Consumed input alone is not the end: a held high byte still needs another call with room.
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
    // Without a class table every byte from 0x80 up counts as a character of its own.
    const a_packed_collation_order* packed = _source != nullptr ? _source->_packed_collation : nullptr;
    int r = CONV_DONE;
    while (i < in_end) {
        if (*i < 0x80) {
            if (!ascii_run(i, in_end, o, out_end)) {
                r = CONV_MORE;
                break;
            }
            continue;
        }
        // The masked class gives the number of bytes after the lead. In EUC-JP, A4 A2 has length 2
        // and so yields a single replacement.
        const size_t length = 1 + (packed != nullptr ? (packed->char_class[*i] & CHARCLASS_TRAIL_MASK) : 0);
        // This leaves with CONV_DONE and the incomplete character unread, which is how the step
        // says it lacks input rather than room.
        if (static_cast<size_t>(in_end - i) < length) break;  // the rest may come with the next input
        // Room for the replacement unit is checked before the character is consumed, so a full
        // output loses nothing.
        if (out_end - o < 2) {
            r = CONV_MORE;
            break;
        }
        r = replace_char(CONV_EVENT_UNMAPPABLE, CONV_UNMAPPABLE, length, i, o);
        if (r != CONV_DONE) break;
    }
    *outp = o;
    *inp = i;
    return r;
}

// ---- From UTF-16 into bytes ----------------------------------------------------------------

namespace {

// The step of both converters from UTF-16 into bytes: units below 0x80 pass, a unit the inverse
// map has (when there is one) becomes its byte, anything else the target's substitution.
int utf16_to_bytes(CharsetConverterBase& c, const unsigned char* reverse, unsigned char** outp,
                   const unsigned char* out_end, const unsigned char** inp, const unsigned char* in_end) {
    // Used when there is no target set or its substitution is empty.
    static const unsigned char kQuestion[1] = {'?'};
    const unsigned char* subst = kQuestion;
    size_t subst_length = 1;
    if (c._target != nullptr && c._target->_subst_length > 0) {
        subst = c._target->_subst;
        subst_length = c._target->_subst_length;
    }
    unsigned char* o = *outp;
    const unsigned char* i = *inp;
    int r = CONV_DONE;
    while (in_end - i >= 2) {
        if (reverse != nullptr) {
            // The kernel converts a run and may stop for lack of room or at a unit without a
            // mapped byte. The code below finds out which by looking at that unit again.
            const size_t n = conv_kernels::utf16_map_to_bytes(i, static_cast<size_t>(in_end - i) >> 1, o,
                                                              static_cast<size_t>(out_end - o), reverse);
            i += 2 * n;
            o += n;
            if (in_end - i < 2) break;
        }
        const unsigned u = get_unit(i);
        if (u < 0x80) {
            if (!FromUTF16CharsetConverterBase::ascii_run(i, in_end, o, out_end)) {
                r = CONV_MORE;
                break;
            }
            continue;
        }
        if (reverse != nullptr) {
            // The first 256 bytes of the inverse map are indexed by the high byte of the unit and
            // give a page number, 0 for none. The page then holds one byte per low byte: U+0153
            // reads reverse[1] for the page and entry 0x53 within it. A result of 0 can safely
            // mean "not in the set", since U+0000 was handled as ASCII.
            const unsigned page = reverse[u >> 8];
            const unsigned char b = page != 0 ? reverse[256 * page + (u & 0xFF)] : 0;
            if (b != 0) {
                if (o == out_end) {
                    r = CONV_MORE;
                    break;
                }
                *o++ = b;
                i += 2;
                continue;
            }
        }
        size_t length = 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (in_end - i < 4) break;  // the low half may come with the next input
            const unsigned u2 = get_unit(i + 2);
            // A full pair is one character and gets one substitution: 3D D8 00 DE is consumed as
            // four bytes. After an unpaired high half only two bytes are consumed, so the next
            // unit is judged by itself.
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                length = 4;
            } else {
                c._events |= CONV_EVENT_INVALID;
                // When reported, the stop comes before the surrogate: it is neither consumed nor
                // substituted.
                if ((c._report_mask & CONV_EVENT_INVALID) != 0) {
                    r = CONV_INVALID;
                    break;
                }
            }
        }
        // The substitution may be several bytes long and is written whole or not at all.
        if (static_cast<size_t>(out_end - o) < subst_length) {
            r = CONV_MORE;
            break;
        }
        c._events |= CONV_EVENT_UNMAPPABLE;
        // The character is consumed before the report check, so a caller stopped by
        // CONV_UNMAPPABLE resumes after it, with no substitution written.
        i += length;
        if ((c._report_mask & CONV_EVENT_UNMAPPABLE) != 0) {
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

}  // namespace

UTF16ToSBCSMapCharsetConverter::UTF16ToSBCSMapCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                               const CharsetInfo* source)
    : FromUTF16CharsetConverterBase(locale, target, source), _reverse(nullptr) {
    // The inverse map is requested only for UTF-16LE into a single-byte set; otherwise the
    // converter stays invalid.
    if (source != nullptr && target != nullptr && source->id() == CSID_UTF16LE && target->is_single_byte())
        _reverse = locale_utf16_to_sbcs(locale, target);
    _valid = _reverse != nullptr;
}

void UTF16ToSBCSMapCharsetConverter::close() {
    // Only the reference goes; the cache owns the table.
    _reverse = nullptr;
    _valid = 0;
}

int UTF16ToSBCSMapCharsetConverter::from_utf16_aligned(unsigned char** outp, const unsigned char* out_end,
                                                       const unsigned char** inp, const unsigned char* in_end,
                                                       unsigned) {
    // Closed: no map, so everything beyond ASCII is substituted rather than read from freed memory.
    return utf16_to_bytes(*this, _reverse, outp, out_end, inp, in_end);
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
    // The null map sends every unit from 0x80 up to the substitution, even one the target could
    // represent.
    return utf16_to_bytes(*this, nullptr, outp, out_end, inp, in_end);
}
