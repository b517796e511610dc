// Helpers of the converter tests: reference encoders written from the encodings' definitions,
// one-shot and piecewise conversion drivers, and random text.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utils/locale/catalogue.h"
#include "utils/locale/conv/charset_converter.h"

namespace convtest {

using Bytes = std::vector<unsigned char>;

inline const CharsetInfo* cs(unsigned id) {
    return UTLocale::GetCharsetInfoFromID(id);
}
inline const CharsetInfo* cs(const char* label) {
    return UTLocale::GetCharsetInfoFromLabel(label, CSLABEL_ANY);
}

inline Bytes hex(const char* text) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        int d = (*p >= '0' && *p <= '9')   ? *p - '0'
                : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10
                : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10
                                           : -1;
        if (d < 0) continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<unsigned char>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Reference encoders of code points (surrogate code points are written as they are).
inline void utf8_append(Bytes& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<unsigned char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<unsigned char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<unsigned char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<unsigned char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
}
inline void utf16_append(Bytes& out, unsigned cp, bool big_endian = false) {
    auto unit = [&](unsigned u) {
        if (big_endian) {
            out.push_back(static_cast<unsigned char>(u >> 8));
            out.push_back(static_cast<unsigned char>(u));
        } else {
            out.push_back(static_cast<unsigned char>(u));
            out.push_back(static_cast<unsigned char>(u >> 8));
        }
    };
    if (cp < 0x10000) {
        unit(cp);
    } else {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
}
inline void cesu8_append(Bytes& out, unsigned cp) {
    if (cp < 0x10000) {
        utf8_append(out, cp);
    } else {
        utf8_append(out, 0xD800 + ((cp - 0x10000) >> 10));
        utf8_append(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
}

// kNative: text of the set at hand, made by a converter (encode does not make it).
enum class Enc { kUTF8, kUTF16LE, kUTF16BE, kCESU8, kNative };

inline Bytes encode(Enc e, const std::vector<unsigned>& cps) {
    Bytes out;
    for (unsigned cp : cps) {
        switch (e) {
            case Enc::kUTF8:
                utf8_append(out, cp);
                break;
            case Enc::kUTF16LE:
                utf16_append(out, cp);
                break;
            case Enc::kUTF16BE:
                utf16_append(out, cp, true);
                break;
            case Enc::kCESU8:
                cesu8_append(out, cp);
                break;
            case Enc::kNative:
                break;
        }
    }
    return out;
}

// Mostly ASCII with characters of every UTF-8 length; no surrogate code points.
inline std::vector<unsigned> random_text(std::mt19937& rng, size_t n) {
    std::vector<unsigned> cps;
    cps.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        unsigned kind = rng() % 16;
        unsigned cp;
        if (kind < 9)
            cp = rng() % 0x80;
        else if (kind < 12)
            cp = 0x80 + rng() % (0x800 - 0x80);
        else if (kind < 14) {
            do cp = 0x800 + rng() % (0x10000 - 0x800);
            while (cp >= 0xD800 && cp <= 0xDFFF);
        } else
            cp = 0x10000 + rng() % (0x110000 - 0x10000);
        cps.push_back(cp);
    }
    return cps;
}

// Valid text damaged at a few random places (bytes changed, dropped or inserted).
inline Bytes damage(std::mt19937& rng, Bytes b, unsigned edits) {
    for (unsigned k = 0; k < edits && !b.empty(); ++k) {
        size_t at = rng() % b.size();
        switch (rng() % 3) {
            case 0:
                b[at] = static_cast<unsigned char>(rng());
                break;
            case 1:
                b.erase(b.begin() + static_cast<long>(at));
                break;
            default:
                b.insert(b.begin() + static_cast<long>(at), static_cast<unsigned char>(0x80 + rng() % 0x80));
                break;
        }
    }
    return b;
}

struct Result {
    Bytes out;
    int code = 0;
    uint32_t events = 0;
};

// One call with the end-of-input flag into a buffer big enough for anything. Input and output
// are blocks of exactly their size, so that a read or write past them is caught.
inline Result one_shot(CharsetConverter& c, const Bytes& in) {
    Result r;
    const size_t room = 4 * in.size() + 64;
    unsigned char* src = static_cast<unsigned char*>(std::malloc(in.size() ? in.size() : 1));
    unsigned char* dst = static_cast<unsigned char*>(std::malloc(room));
    if (!in.empty()) std::memcpy(src, in.data(), in.size());
    size_t written = 0;
    r.code = c.Convert(dst, room, &written, src, in.size());
    r.out.assign(dst, dst + written);
    r.events = c.converter()->events();
    std::free(src);
    std::free(dst);
    return r;
}

// Piecewise: the input in random pieces (each in a block of exactly its size, so a read past
// it is caught), the output in random small buffers, some at odd addresses; the same
// PivotBuffer throughout. Fails the test when the protocol is broken.
inline Result piecewise(CharsetConverter& c, const Bytes& in, std::mt19937& rng, size_t max_piece,
                        size_t max_room) {
    Result r;
    c.Reset();
    PivotBuffer pivot;
    size_t pos = 0;
    unsigned guard = 0;
    for (;;) {
        size_t piece = rng() % (max_piece + 1);
        if (piece > in.size() - pos) piece = in.size() - pos;
        // Now and then the last bytes come without the flag and an empty call ends the input.
        const bool last = pos + piece == in.size() && rng() % 3 != 0;
        unsigned char* block = static_cast<unsigned char*>(std::malloc(piece ? piece : 1));
        if (piece) std::memcpy(block, in.data() + pos, piece);
        const void* i = block;
        for (;;) {
            size_t room = 1 + rng() % max_room;
            size_t shift = rng() % 2;
            unsigned char* buf = static_cast<unsigned char*>(std::malloc(room + shift));
            void* o = buf + shift;
            r.code = c.ContinueConvert(pivot, &o, buf + shift + room, &i, block + piece, last ? 1 : 0);
            r.out.insert(r.out.end(), buf + shift, static_cast<unsigned char*>(o));
            std::free(buf);
            if (++guard > 10000000) {
                r.code = -1;
                std::free(block);
                return r;
            }
            if (r.code == CONV_MORE) continue;
            if (r.code != CONV_DONE || i != block + piece) {
                if (r.code == CONV_DONE) r.code = -2;  // "consumed all" but input was left
                std::free(block);
                return r;
            }
            break;
        }
        std::free(block);
        pos += piece;
        if (last) break;
    }
    r.events = c.converter()->events();
    return r;
}

}  // namespace convtest
