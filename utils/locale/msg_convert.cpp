/*
 * Converts text between two character sets by way of single code points: Convert reads one
 * character with decode, writes it with encode and repeats until the input ends or the output is
 * full. Input that cannot be read becomes U+FFFD, and a character the target cannot express
 * becomes its substitution, so only lack of room makes a conversion report 1. SetEncodings has to
 * run first, since without it the converter copies bytes. The object keeps no state between calls
 * apart from the chosen pair.
 */
#include "utils/locale/msg_convert.h"

#include <cstdint>
#include <cstring>

#include "utils/locale/catalogue.h"

namespace {

constexpr unsigned kReplacement = 0xFFFD;

// One character of the source: its code point and byte length (at least 1 when input is left).
size_t decode(const CharsetInfo* cs, const unsigned char* p, size_t n, unsigned* cp) {
    switch (cs->id()) {
        case CSID_UTF8:
        case CSID_CESU8: {
            unsigned c = p[0];
            // The lead byte gives the length: 0xE2 >> 4 is 14, so 3 bytes. A continuation byte in
            // this place gives 0 and is skipped alone as a replacement.
            size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (len == 0 || len > n) {
                *cp = c < 0x80 ? c : kReplacement;
                return len > n ? n : 1;
            }
            // The mask keeps the payload bits of the lead byte. For E2 82 AC that is 2, then 0x82,
            // and after the last byte 0x20AC.
            unsigned v = len == 1 ? c : c & (0x7F >> len);
            for (size_t i = 1; i < len; ++i) {
                if ((p[i] & 0xC0) != 0x80) {
                    *cp = kReplacement;
                    // The byte that broke the sequence is not consumed, so the next call can read
                    // it as the start of a character.
                    return i;
                }
                v = (v << 6) | (p[i] & 0x3F);
            }
            *cp = v > 0x10FFFF ? kReplacement : v;
            return len;
        }
        case CSID_UTF16LE: {
            if (n < 2) {
                *cp = kReplacement;
                return n;
            }
            unsigned u = p[0] | (p[1] << 8);
            if (u >= 0xD800 && u < 0xDC00 && n >= 4) {
                unsigned l = p[2] | (p[3] << 8);
                // A high and a low half combine to one code point: D83D and DE00 give 0x10000 +
                // 0xF400 + 0x200 = 0x1F600.
                if (l >= 0xDC00 && l < 0xE000) {
                    *cp = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
                    return 4;
                }
            }
            *cp = (u >= 0xD800 && u < 0xE000) ? kReplacement : u;
            return 2;
        }
        default:
            if (p[0] < 0x80) {
                *cp = p[0];
            } else if (cs->_to_utf16_upper128) {
                *cp = cs->_to_utf16_upper128[p[0] - 0x80];
            } else {
                *cp = kReplacement;
            }
            return 1;
    }
}

// Bytes of the code point in the target, written to out when they fit; 0 when they do not.
size_t encode(const CharsetInfo* cs, unsigned cp, unsigned char* out, size_t room) {
    // The bytes are gathered here first, so a character that does not fit leaves no partial
    // output.
    unsigned char buf[4];
    size_t len;
    switch (cs->id()) {
        case CSID_UTF8:
        case CSID_CESU8:
            if (cp < 0x80) {
                buf[0] = static_cast<unsigned char>(cp);
                len = 1;
            } else if (cp < 0x800) {
                buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
                buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                len = 2;
            } else if (cp < 0x10000) {
                buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
                buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                len = 3;
            } else {
                buf[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
                buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                buf[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                len = 4;
            }
            break;
        case CSID_UTF16LE:
            if (cp < 0x10000) {
                buf[0] = static_cast<unsigned char>(cp);
                buf[1] = static_cast<unsigned char>(cp >> 8);
                len = 2;
            } else {
                unsigned v = cp - 0x10000, h = 0xD800 + (v >> 10), l = 0xDC00 + (v & 0x3FF);
                buf[0] = static_cast<unsigned char>(h);
                buf[1] = static_cast<unsigned char>(h >> 8);
                buf[2] = static_cast<unsigned char>(l);
                buf[3] = static_cast<unsigned char>(l >> 8);
                len = 4;
            }
            break;
        default: {
            len = 0;
            if (cp < 0x80) {
                buf[0] = static_cast<unsigned char>(cp);
                len = 1;
            } else if (cs->_to_utf16_upper128) {
                for (unsigned i = 0; i < 128; ++i) {
                    // U+FFFD is kept from matching, or a table slot holding it would be taken as
                    // its encoding instead of the substitution.
                    if (cs->_to_utf16_upper128[i] == cp && cp != kReplacement) {
                        buf[0] = static_cast<unsigned char>(0x80 + i);
                        len = 1;
                        break;
                    }
                }
            }
            if (len == 0) {
                len = cs->_subst_length ? cs->_subst_length : 1;
                // The cap matches the size of buf.
                if (len > 4) len = 4;
                if (cs->_subst_length) {
                    memcpy(buf, cs->_subst, len);
                } else {
                    buf[0] = '?';
                }
            }
        }
    }
    // Since len is at least 1, a result of 0 can only mean lack of room, and Convert relies on
    // that.
    if (len > room) return 0;
    memcpy(out, buf, len);
    return len;
}

}  // namespace

int MsgConverter::SetEncodings(const CharsetInfo* target, const CharsetInfo* source) {
    _target = target;
    _source = source;
    _identity = !target || !source || target == source;
    return target && source ? 1 : 0;
}

unsigned MsgConverter::target_unit_width() const {
    return _target ? _target->_unit_width : 1;
}

int MsgConverter::Convert(unsigned char* out, size_t size, size_t* written, const unsigned char* in,
                          size_t length) {
    size_t w = 0;
    int result = 0;
    if (_identity) {
        // A plain copy is cut at a byte count, so it can split a character of several bytes.
        w = length < size ? length : size;
        memcpy(out, in, w);
        result = w < length ? 1 : 0;
    } else {
        size_t r = 0;
        while (r < length) {
            unsigned cp;
            size_t used = decode(_source, in + r, length - r, &cp);
            size_t put = encode(_target, cp, out + w, size - w);
            if (put == 0) {
                result = 1;
                break;
            }
            r += used;
            w += put;
        }
    }
    if (written) *written = w;
    return result;
}

int MsgConverter::ConvertNullTerm(unsigned char* out, size_t size, size_t* written, const unsigned char* in,
                                  size_t length) {
    size_t width = target_unit_width();
    if (size < width) {
        if (written) *written = 0;
        return 1;
    }
    size_t w = 0;
    // Convert sees the size without the terminator. For a UTF-16LE target and size 5 it gets 3
    // bytes and writes one 2-byte unit, and the zero unit goes to bytes 2 and 3.
    int result = Convert(out, size - width, &w, in, length);
    memset(out + w, 0, width);
    if (written) *written = w;
    return result;
}

int MsgConverter::ConvertNullTerm(unsigned char* out, size_t size, size_t* written, const unsigned char* in) {
    // The length ends at the first zero byte, so UTF-16LE input needs the form with an explicit
    // length.
    return ConvertNullTerm(out, size, written, in, strlen(reinterpret_cast<const char*>(in)));
}
