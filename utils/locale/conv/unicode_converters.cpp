/*
 * Converts UTF-8 and CESU-8 to and from UTF-16LE and swaps the byte order of UTF-16. The four
 * encoding converters implement the aligned step of their base classes: they look at one sequence,
 * check the room, then write and advance, so a stop leaves the sequence unread. Running out of
 * room returns CONV_MORE, while an incomplete sequence at the end of the input stays unread under
 * CONV_DONE. The byte-order converter instead takes raw buffers of any length and keeps odd input
 * and owed output bytes between calls, which Reset clears.
 */
#include "utils/locale/conv/unicode_converters.h"

#include <cstring>

#include "utils/locale/conv/utf_kernels.h"

using conv_kernels::get_unit;
using conv_kernels::put_unit;
using conv_kernels::put_utf8_pair;

namespace {

// Following bytes of a UTF-8 or CESU-8 lead byte 0xC0-0xF4. 0xC0 and 0xC1 start two-byte
// sequences (always overlong, so rejected whole rather than leaving a stray byte behind).
inline unsigned trail_count(unsigned lead) {
    return lead < 0xE0 ? 1 : (lead < 0xF0 ? 2 : 3);
}

// Continuation bytes are 0x80-0xBF, recognised by their top two bits being 10.
inline bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// How the step treats the sequence at in[0..] given `avail` bytes after the lead: the number of
// following bytes that are continuation bytes, up to `need`.
inline unsigned count_cont(const unsigned char* in, unsigned need, size_t avail) {
    // The limit keeps the scan inside the input. The cast loses nothing, because avail is used
    // only when it is no larger than need, at most 3.
    unsigned lim = need < avail ? need : static_cast<unsigned>(avail);
    unsigned k = 0;
    while (k < lim && is_cont(in[1 + k])) ++k;
    return k;
}

// Joins the payload bits of a sequence whose `need` following bytes are already known to be
// present. The mask leaves 5, 4 or 3 bits of the lead for 1, 2 or 3 following bytes. For E2 82 AC
// it goes 0x2, 0x82, 0x20AC.
inline unsigned assemble(const unsigned char* in, unsigned need) {
    unsigned cp = in[0] & (0x3Fu >> need);
    for (unsigned k = 1; k <= need; ++k) cp = (cp << 6) | (in[k] & 0x3Fu);
    return cp;
}

// Three-byte form for 0x800-0xFFFF: U+20AC becomes E2 82 AC. Surrogates are not refused here;
// CESU-8 relies on that, and the UTF-8 side must sort them out before calling.
inline void put3(unsigned char* out, unsigned u) {
    out[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
}

// A null set matches no id, so constructors given one end up invalid instead of dereferencing it.
bool is_id(const CharsetInfo* cs, unsigned id) {
    return cs != nullptr && cs->id() == id;
}

}  // namespace

// ---- UTF-8 to UTF-16 ------------------------------------------------------------------------

UTF8ToUTF16CharsetConverter::UTF8ToUTF16CharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                         const CharsetInfo* source)
    : ToUTF16CharsetConverterBase(locale, target, source), _utf8(UTLocale::GetCharsetInfoFromID(CSID_UTF8)) {
    _valid = is_id(source, CSID_UTF8) && is_id(target, CSID_UTF16LE);
}

int UTF8ToUTF16CharsetConverter::to_utf16_aligned(unsigned char** outp, const unsigned char* out_end,
                                                  const unsigned char** inp, const unsigned char* in_end,
                                                  unsigned) {
    unsigned char* o = *outp;
    const unsigned char* i = *inp;
    int r = CONV_DONE;
    while (i < in_end) {
        // The kernel takes what it can in bulk; the rest of the loop decides one sequence at a
        // time about whatever it stopped at, then the kernel gets another turn.
        conv_kernels::utf8_to_utf16_fast(i, in_end, o, out_end);
        if (i == in_end) break;
        const unsigned b = *i;
        if (b < 0x80) {
            if (!ascii_run(i, in_end, o, out_end)) {
                r = CONV_MORE;
                break;
            }
            continue;
        }
        const size_t room = static_cast<size_t>(out_end - o);
        // Every outcome below writes at least one unit, so this check covers all of them except
        // the surrogate pair, which has its own.
        if (room < 2) {
            r = CONV_MORE;
            break;
        }
        if (b < 0xC0 || b > 0xF4) {  // a stray byte stands for itself
            // No event is raised for it: 0xFF simply becomes U+00FF.
            put_unit(o, b);
            o += 2;
            ++i;
            continue;
        }
        const unsigned need = trail_count(b);
        // Counts only the bytes after the lead, matching what count_cont expects.
        const size_t avail = static_cast<size_t>(in_end - i) - 1;
        const unsigned k = count_cont(i, need, avail);
        size_t bad = 0;
        if (k < need) {
            // Everything left continues the sequence, so it may still be completed: E2 82 at the
            // end of the input waits. In E2 82 41 the 41 breaks it, two bytes are replaced and 41
            // is converted next as ASCII.
            if (k == avail) break;  // incomplete so far: wait for the rest
            bad = 1 + k;            // cut short by a byte that does not continue it
        } else {
            const unsigned cp = assemble(i, need);
            // Rejects values written longer than necessary, surrogates and values past U+10FFFF,
            // each as one whole sequence. E0 80 80 is overlong, ED A0 80 is a surrogate and F4 90
            // 80 80 would be 0x110000. For two bytes the lead alone tells, since C0 and C1 can
            // only encode values below 0x80.
            if (need == 1 ? b < 0xC2
                          : (need == 2 ? (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
                                       : (cp < 0x10000 || cp > 0x10FFFF))) {
                bad = 1 + need;
            } else if (cp < 0x10000) {
                put_unit(o, cp);
                o += 2;
                i += 1 + need;
                continue;
            } else {
                if (room < 4) break;  // the pair must not be split: the base stages it
                // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset after the shift.
                // U+1F600 gives 0x7D + 0xD7C0 = D83D and the low half DE00.
                put_unit(o, (cp >> 10) + 0xD7C0);
                put_unit(o + 2, (cp & 0x3FF) | 0xDC00);
                o += 4;
                i += 4;
                continue;
            }
        }
        // Only malformed sequences arrive here, with `bad` bytes to replace as one. The room check
        // above already ensured space for a unit.
        r = replace_char(CONV_EVENT_INVALID, CONV_INVALID, bad, i, o);
        if (r != CONV_DONE) break;
    }
    *outp = o;
    *inp = i;
    return r;
}

// ---- UTF-16 to UTF-8 ------------------------------------------------------------------------

UTF16ToUTF8CharsetConverter::UTF16ToUTF8CharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                         const CharsetInfo* source)
    : FromUTF16CharsetConverterBase(locale, target, source),
      _utf8(UTLocale::GetCharsetInfoFromID(CSID_UTF8)) {
    _valid = is_id(source, CSID_UTF16LE) && is_id(target, CSID_UTF8);
}

int UTF16ToUTF8CharsetConverter::from_utf16_aligned(unsigned char** outp, const unsigned char* out_end,
                                                    const unsigned char** inp, const unsigned char* in_end,
                                                    unsigned) {
    unsigned char* o = *outp;
    const unsigned char* i = *inp;
    int r = CONV_DONE;
    // A single odd byte at the end is not a unit and stays unread.
    while (in_end - i >= 2) {
        conv_kernels::utf16_to_utf8_fast(i, in_end, o, out_end);
        // The kernel may have used up the input, so the length is tested again before a unit is
        // read.
        if (in_end - i < 2) break;
        const unsigned u = get_unit(i);
        const size_t room = static_cast<size_t>(out_end - o);
        if (u < 0x80) {
            if (!ascii_run(i, in_end, o, out_end)) {
                r = CONV_MORE;
                break;
            }
            continue;
        }
        if (u < 0x800) {
            if (room < 2) {
                r = CONV_MORE;
                break;
            }
            // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9.
            o[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
            o[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            o += 2;
            i += 2;
            continue;
        }
        if (u < 0xD800 || u > 0xDFFF) {
            if (room < 3) {
                r = CONV_MORE;
                break;
            }
            put3(o, u);
            o += 3;
            i += 2;
            continue;
        }
        if (u <= 0xDBFF) {
            if (in_end - i < 4) break;  // the low half may come with the next input
            const unsigned u2 = get_unit(i + 2);
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                // A pair becomes one four-byte sequence, written whole or left entirely for the
                // next call.
                if (room < 4) {
                    r = CONV_MORE;
                    break;
                }
                put_utf8_pair(o, u, u2);
                o += 4;
                i += 4;
                continue;
            }
        }
        // An unpaired surrogate.
        _events |= CONV_EVENT_INVALID;
        // When reported, the position stays at the surrogate and nothing is written for it.
        if ((_report_mask & CONV_EVENT_INVALID) != 0) {
            r = CONV_INVALID;
            break;
        }
        if (room < 3) {
            r = CONV_MORE;
            break;
        }
        // U+FFFD takes three bytes, EF BF BD. Only the surrogate itself is consumed, so 3D D8 41
        // 00 gives EF BF BD 41.
        put3(o, 0xFFFD);
        o += 3;
        i += 2;
    }
    *outp = o;
    *inp = i;
    return r;
}

// ---- CESU-8 to UTF-16 -----------------------------------------------------------------------

CESU8ToUTF16CharsetConverter::CESU8ToUTF16CharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                           const CharsetInfo* source)
    : ToUTF16CharsetConverterBase(locale, target, source),
      _cesu8(UTLocale::GetCharsetInfoFromID(CSID_CESU8)) {
    _valid = is_id(source, CSID_CESU8) && is_id(target, CSID_UTF16LE);
}

int CESU8ToUTF16CharsetConverter::to_utf16_aligned(unsigned char** outp, const unsigned char* out_end,
                                                   const unsigned char** inp, const unsigned char* in_end,
                                                   unsigned) {
    unsigned char* o = *outp;
    const unsigned char* i = *inp;
    int r = CONV_DONE;
    while (i < in_end) {
        const unsigned b = *i;
        if (b < 0x80) {
            if (!ascii_run(i, in_end, o, out_end)) {
                r = CONV_MORE;
                break;
            }
            continue;
        }
        // Each sequence here yields exactly one unit, even half of a pair, so two bytes of room
        // are enough for every branch below.
        if (out_end - o < 2) {
            r = CONV_MORE;
            break;
        }
        // CESU-8 has no four-byte form, so leads from 0xF0 up are treated like stray bytes and
        // widened unchanged.
        if (b < 0xC0 || b > 0xEF) {
            put_unit(o, b);
            o += 2;
            ++i;
            continue;
        }
        const unsigned need = b < 0xE0 ? 1 : 2;
        const size_t avail = static_cast<size_t>(in_end - i) - 1;
        const unsigned k = count_cont(i, need, avail);
        size_t bad = 0;
        if (k < need) {
            // As in UTF-8, a sequence that is merely unfinished waits for more input, while one
            // broken by another byte is replaced.
            if (k == avail) break;
            bad = 1 + k;
        } else {
            const unsigned u = assemble(i, need);
            // Only overlong forms are rejected. Surrogates must pass, because that is how CESU-8
            // spells characters above U+FFFF: ED A0 BD ED B8 80 becomes D83D DE00, the pair for
            // U+1F600.
            if (need == 1 ? b < 0xC2 : u < 0x800) {
                bad = 1 + need;
            } else {
                put_unit(o, u);
                o += 2;
                i += 1 + need;
                continue;
            }
        }
        r = replace_char(CONV_EVENT_INVALID, CONV_INVALID, bad, i, o);
        if (r != CONV_DONE) break;
    }
    *outp = o;
    *inp = i;
    return r;
}

// ---- UTF-16 to CESU-8 -----------------------------------------------------------------------

UTF16ToCESU8CharsetConverter::UTF16ToCESU8CharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                           const CharsetInfo* source)
    : FromUTF16CharsetConverterBase(locale, target, source),
      _cesu8(UTLocale::GetCharsetInfoFromID(CSID_CESU8)) {
    _valid = is_id(source, CSID_UTF16LE) && is_id(target, CSID_CESU8);
}

int UTF16ToCESU8CharsetConverter::from_utf16_aligned(unsigned char** outp, const unsigned char* out_end,
                                                     const unsigned char** inp, const unsigned char* in_end,
                                                     unsigned) {
    unsigned char* o = *outp;
    const unsigned char* i = *inp;
    int r = CONV_DONE;
    // Units are encoded independently, so a surrogate never waits for its partner and an unpaired
    // one raises no event. A pair takes six bytes, and the output may run full between its halves.
    while (in_end - i >= 2) {
        const unsigned u = get_unit(i);
        const size_t room = static_cast<size_t>(out_end - o);
        if (u < 0x80) {
            if (!ascii_run(i, in_end, o, out_end)) {
                r = CONV_MORE;
                break;
            }
            continue;
        }
        // Surrogates fall into the three-byte case with everything else from 0x800 up.
        const size_t need = u < 0x800 ? 2 : 3;
        if (room < need) {
            r = CONV_MORE;
            break;
        }
        if (need == 2) {
            o[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
            o[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        } else {
            put3(o, u);
        }
        o += need;
        i += 2;
    }
    *outp = o;
    *inp = i;
    return r;
}

// ---- Byte-order swap ------------------------------------------------------------------------

UTF16SwapEndianCharsetConverter::UTF16SwapEndianCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                                 const CharsetInfo* source)
    : CharsetConverterBase(locale, target, source), _held_in_count(0), _held_in(0), _held_out_count(0) {
    // Swapping two bytes is its own inverse, so the same loop serves both directions.
    _valid = (is_id(source, CSID_UTF16BE) && is_id(target, CSID_UTF16LE)) ||
             (is_id(source, CSID_UTF16LE) && is_id(target, CSID_UTF16BE));
}

void UTF16SwapEndianCharsetConverter::Reset() {
    CharsetConverterBase::Reset();
    // Both counts must go: a leftover input byte would pair with the first byte of the next text,
    // and an owed output byte would appear in front of it.
    _held_in_count = 0;
    _held_out_count = 0;
}

int UTF16SwapEndianCharsetConverter::ContinueConvert(PivotBuffer&, void** outp, const void* out_endp,
                                                     const void** inp, const void* in_endp, unsigned flags) {
    unsigned char* o = static_cast<unsigned char*>(*outp);
    unsigned char* const out_end = static_cast<unsigned char*>(const_cast<void*>(out_endp));
    const unsigned char* i = static_cast<const unsigned char*>(*inp);
    const unsigned char* const in_end = static_cast<const unsigned char*>(in_endp);
    int r = CONV_DONE;

    // Bytes owed from earlier calls go out first. If they do not all fit, the remainder moves to
    // the front of the buffer and no input is read.
    if (_held_out_count > 0) {
        size_t n = _held_out_count < static_cast<size_t>(out_end - o) ? _held_out_count
                                                                      : static_cast<size_t>(out_end - o);
        std::memcpy(o, _held_out, n);
        o += n;
        _held_out_count -= static_cast<uint32_t>(n);
        if (_held_out_count > 0) {
            std::memmove(_held_out, _held_out + n, _held_out_count);
            r = CONV_MORE;
            goto done;
        }
    }
    // The held byte is the first of its unit, so its newly arrived partner is written ahead of it.
    // With 00 held and 41 arriving, the output is 41 00; if only 41 fits, 00 becomes owed output.
    if (_held_in_count > 0 && i < in_end && o < out_end) {
        *o++ = *i++;
        _held_in_count = 0;
        if (o < out_end) {
            *o++ = _held_in;
        } else {
            _held_out[0] = _held_in;
            _held_out_count = 1;
        }
    }
    // Whole pairs may be read only when nothing is held on either side; otherwise units would be
    // split at the wrong byte or overtake owed output.
    if (_held_in_count == 0 && _held_out_count == 0) {
        size_t pairs = static_cast<size_t>(in_end - i) / 2;
        size_t room_pairs = static_cast<size_t>(out_end - o) / 2;
        if (room_pairs < pairs) pairs = room_pairs;
        for (size_t k = 0; k < pairs; ++k) {
            o[2 * k] = i[2 * k + 1];
            o[2 * k + 1] = i[2 * k];
        }
        o += 2 * pairs;
        i += 2 * pairs;
        // With one byte of room a whole unit is still consumed: its second byte goes out now and
        // its first is owed.
        if (out_end - o == 1 && in_end - i >= 2) {
            *o++ = i[1];
            _held_out[0] = i[0];
            _held_out_count = 1;
            i += 2;
        }
        // A lone last byte is taken even when the output is full, since it needs no room until its
        // partner comes.
        if (in_end - i == 1) {
            _held_in = *i++;
            _held_in_count = 1;
        }
    }
    // Nonzero flags mark the end of the input, so the held byte will never get a partner. It
    // counts as truncated and, unless that is reported, is replaced by the target's substitution.
    if (flags != 0 && i == in_end && _held_in_count > 0) {
        _events |= CONV_EVENT_TRUNCATED;
        if ((_report_mask & CONV_EVENT_TRUNCATED) != 0) {
            r = CONV_TRUNCATED;
            goto done;
        }
        _held_in_count = 0;
        const unsigned char* s = _target->_subst;
        size_t len = _target->_subst_length;
        size_t n = len < static_cast<size_t>(out_end - o) ? len : static_cast<size_t>(out_end - o);
        std::memcpy(o, s, n);
        o += n;
        // The part of the substitution that does not fit queues behind any byte already owed. With
        // 00 41 00 42 00 and three bytes of room, 41 00 42 goes out, 00 is owed, and the
        // substitution follows it.
        std::memcpy(_held_out + _held_out_count, s + n, len - n);
        _held_out_count += static_cast<uint32_t>(len - n);
    }
    // A held input byte waits for its partner: all input given is consumed.
    r = (_held_out_count > 0 || i < in_end) ? CONV_MORE : CONV_DONE;

done:
    *outp = o;
    *inp = i;
    return r;
}
