/*
 * Compares, case-maps, hashes and builds sort keys for text under a byte-oriented collation. The
 * constructor fills the upper, lower and weight tables from a packed order, or with identity
 * values, and reset() then derives flags from them; the text operations read _multibyte to decide
 * whether to follow character structure. Comparisons pull bytes through small source structs into
 * one shared template, while sort keys are pushed through writers that keep their state between
 * pieces. The packed orders come from a compressed block that is searched by name at the end.
 */
#include "utils/etc/legacy_collation.h"

#include <cmath>
#include <cstring>

#include "utils/streams/ut_memstream.h"
#include "utils/streams/ut_stream.h"
#include "utils/streams/ut_zipstream.h"

namespace {

// Byte sources of the comparison: next() gives the following byte, false at the end.
struct CountedSource {
    const unsigned char* p;
    const unsigned char* end;
    bool next(unsigned char& c) {
        // The end is found by position alone, so a zero byte is ordinary text here, unlike in the
        // two terminated sources below.
        if (p == end) return false;
        c = *p++;
        return true;
    }
};

struct TerminatedSource {
    const unsigned char* p;
    bool next(unsigned char& c) {
        // The pointer stays on the terminator, so a further call still answers false.
        if (*p == 0) return false;
        c = *p++;
        return true;
    }
};

struct BoundedTerminatedSource {
    const unsigned char* p;
    size_t left;
    bool next(unsigned char& c) {
        // The limit is tested before the byte is read, so nothing past the given count is touched
        // even when no terminator is there.
        if (left == 0 || *p == 0) return false;
        --left;
        c = *p++;
        return true;
    }
};

struct StreamSource {
    UTIStream* s;
    bool next(unsigned char& c) { return s->get(c); }
};

// Weights of first bytes decide; in a multibyte set the trailing bytes of equal-weighted
// characters are compared as they are. A text that ends first sorts first.
template <class A, class B>
int compare_texts(const unsigned char* w, const unsigned char* cls, bool multibyte, A& a, B& b) {
    for (;;) {
        unsigned char ca, cb;
        // Both sides are advanced before either result is tested; only then can a common end (0)
        // be told from one text being a prefix of the other.
        bool ha = a.next(ca);
        bool hb = b.next(cb);
        if (!ha) return hb ? -1 : 0;
        if (!hb) return 1;
        // Widened to int, the difference lies between -255 and 255; callers get the sign, not a
        // fixed -1 or 1.
        int d = static_cast<int>(w[ca]) - static_cast<int>(w[cb]);
        if (d != 0) return d;
        if (!multibyte) continue;
        // The count is taken from a's first byte and steps both texts. A text that ends inside the
        // character sorts first, just as at a character boundary.
        for (unsigned trail = cls[ca] & CHARCLASS_TRAIL_MASK; trail > 0; --trail) {
            ha = a.next(ca);
            hb = b.next(cb);
            if (!ha) return hb ? -1 : 0;
            if (!hb) return 1;
            d = static_cast<int>(ca) - static_cast<int>(cb);
            if (d != 0) return d;
        }
    }
}

// The current key format: a first byte emits weight + 1, or 255 and the weight for 254 and 255;
// a trailing byte emits itself + 1, or 255 and itself. No key byte before the terminator is 0.
struct KeyWriter {
    const unsigned char* w;
    const unsigned char* cls;
    bool multibyte;
    unsigned char* out;
    size_t size;
    size_t n = 0;
    unsigned trail = 0;  // trailing bytes still due of the current character

    // Bytes that do not fit are dropped silently, so n never exceeds size and a long text gives a
    // truncated key.
    void emit(unsigned char b) {
        if (n < size) out[n++] = b;
    }
    void escaped(unsigned v) {
        // Weight 253 becomes 254, weight 254 becomes 255 254 and weight 255 becomes 255 255, so
        // byte order of the keys follows weight order. Adding 1 directly to 255 would wrap to 0
        // and look like the terminator.
        if (v <= 253) {
            emit(static_cast<unsigned char>(v + 1));
        } else {
            emit(255);
            emit(static_cast<unsigned char>(v));
        }
    }
    void feed(const unsigned char* p, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            unsigned char c = p[i];
            // Because trail is a member, a character split between two feed() calls is continued
            // correctly: the first byte of the next piece is still treated as a trailing byte.
            if (trail > 0) {
                --trail;
                escaped(c);
            } else {
                escaped(w[c]);
                if (multibyte) trail = cls[c] & CHARCLASS_TRAIL_MASK;
            }
        }
    }
    // The terminator is written only if room is left. A return value equal to size can therefore
    // mean a key without a final 0.
    size_t finish() {
        if (n < size) out[n++] = 0;
        return n;
    }
};

// The older format: first bytes as above but with (w + 2) & 0xFF after the escape; trailing
// bytes as they are.
struct VestrelKeyWriter {
    const unsigned char* w;
    const unsigned char* cls;
    bool multibyte;
    unsigned char* out;
    size_t size;
    size_t n = 0;
    unsigned trail = 0;

    void emit(unsigned char b) {
        if (n < size) out[n++] = b;
    }
    void feed(const unsigned char* p, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            unsigned char c = p[i];
            if (trail > 0) {
                --trail;
                // Copied without the +1 shift, so a zero trailing byte puts a 0 inside the key.
                emit(c);
                continue;
            }
            unsigned v = w[c];
            if (v <= 253) {
                emit(static_cast<unsigned char>(v + 1));
            } else {
                emit(255);
                // The sum wraps in the cast: 254 gives 255 0 and 255 gives 255 1. The order of the
                // two is kept, but a 0 can occur before the end of the key, so such keys need
                // their length, not strlen.
                emit(static_cast<unsigned char>(v + 2));
            }
            if (multibyte) trail = cls[c] & CHARCLASS_TRAIL_MASK;
        }
    }
};

// Makes the window of a buffered stream non-empty; false at its end.
bool fill(UTBufferedIStream& in) {
    // The window is tested before eof, so bytes already buffered are still delivered after the
    // source has ended.
    if (in.cursor != in.end) return true;
    if (in.eof) return false;
    in.refill();
    return in.cursor != in.end;
}

}  // namespace

LegacyCollation::LegacyCollation(UTLocale* locale, const CollationInfo* row,
                                 const a_packed_collation_order* order, const UTCollationTailoring& tailoring,
                                 unsigned)
    : UTCollationImplementationBase(locale, row, row != nullptr ? row->_charset : nullptr,
                                    order != nullptr ? order->char_class : nullptr, tailoring) {
    // Both row and order may be null. Without an order the tables become the identity: bytes sort
    // by value and case mapping changes nothing.
    if (order != nullptr) {
        memcpy(_upper, order->upper, 256);
        memcpy(_lower, order->lower, 256);
        // Only 'n' selects the case-insensitive weights; every other _case value takes the
        // case-sensitive ones.
        memcpy(_weights, tailoring._case != 'n' ? order->weight_case : order->weight_nocase, 256);
    } else {
        for (unsigned b = 0; b < 256; ++b)
            _upper[b] = _lower[b] = _weights[b] = static_cast<unsigned char>(b);
    }
    // Must come after the tables are filled, since the flags are computed from them.
    reset();
}

// Recomputes the flags derived from the charset and the tables; it has to run again after either
// changes.
void LegacyCollation::reset() {
    _multibyte = _charset != nullptr && !_charset->is_single_byte() ? 1 : 0;
    // Stays 1 only if each byte weighs the same as its lower and upper forms, so that case mapping
    // cannot alter a comparison of single bytes. If 'A' weighs 65 and its lower form 97, the flag
    // drops to 0. Identity tables keep it at 1.
    _case_translation = 1;
    for (unsigned c = 0; c < 256; ++c) {
        if (_weights[_lower[c]] != _weights[c] || _weights[_upper[c]] != _weights[c]) {
            _case_translation = 0;
            break;
        }
    }
}

// This and the three tests below classify the first byte only and check available first, so an
// empty range is never read and answers false.
bool LegacyCollation::do_is_alpha(const void* ch, size_t available) {
    return available > 0 && (_char_class[*static_cast<const unsigned char*>(ch)] & CHARCLASS_ALPHA) != 0;
}

bool LegacyCollation::do_is_num(const void* ch, size_t available) {
    return available > 0 && (_char_class[*static_cast<const unsigned char*>(ch)] & CHARCLASS_DIGIT) != 0;
}

bool LegacyCollation::do_is_alphanum(const void* ch, size_t available) {
    return available > 0 &&
           (_char_class[*static_cast<const unsigned char*>(ch)] & (CHARCLASS_ALPHA | CHARCLASS_DIGIT)) != 0;
}

bool LegacyCollation::do_is_space(const void* ch, size_t available) {
    return available > 0 && (_char_class[*static_cast<const unsigned char*>(ch)] & CHARCLASS_SPACE) != 0;
}

int LegacyCollation::trancmp(const char* a, const char* b) {
    TerminatedSource x{reinterpret_cast<const unsigned char*>(a)};
    TerminatedSource y{reinterpret_cast<const unsigned char*>(b)};
    return compare_texts(_weights, _char_class, _multibyte != 0, x, y);
}

int LegacyCollation::trancmp(UTIStream& a, UTIStream& b) {
    StreamSource x{&a}, y{&b};
    return compare_texts(_weights, _char_class, _multibyte != 0, x, y);
}

int LegacyCollation::trancmp(UTBufferedIStream& a, uint64_t, UTBufferedIStream& b, uint64_t) {
    return trancmp(static_cast<UTIStream&>(a), static_cast<UTIStream&>(b));
}

int LegacyCollation::trancmp(const void* a, size_t la, const void* b, size_t lb) {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    if (_multibyte == 0) {
        // The hot path of sorting: no character structure to follow.
        size_t n = la < lb ? la : lb;
        // Zero bytes are compared like any others, since only the lengths bound the loop.
        for (size_t i = 0; i < n; ++i) {
            int d = static_cast<int>(_weights[pa[i]]) - static_cast<int>(_weights[pb[i]]);
            if (d != 0) return d;
        }
        // The common part is equal, so the shorter text sorts first: "ab" against "abc" gives -1.
        return la == lb ? 0 : la < lb ? -1 : 1;
    }
    CountedSource x{pa, pa + la}, y{pb, pb + lb};
    return compare_texts(_weights, _char_class, true, x, y);
}

// n counts bytes, not characters. If it falls inside a multibyte character, both sources stop
// there and the texts count as equal when all bytes before it matched.
int LegacyCollation::tranncmp(const char* a, const char* b, size_t n) {
    BoundedTerminatedSource x{reinterpret_cast<const unsigned char*>(a), n};
    BoundedTerminatedSource y{reinterpret_cast<const unsigned char*>(b), n};
    return compare_texts(_weights, _char_class, _multibyte != 0, x, y);
}

size_t LegacyCollation::case_char(const unsigned char* map, void* out, size_t size, const void* ch,
                                  size_t available) const {
    const auto* c = static_cast<const unsigned char*>(ch);
    // Only a character without trailing bytes goes through the map; a longer one is copied
    // unchanged by copy_character below. The available test comes first because *c is read here.
    if (available > 0 && size > 0 && (_multibyte == 0 || (_char_class[*c] & CHARCLASS_TRAIL_MASK) == 0)) {
        *static_cast<unsigned char*>(out) = map[*c];
        return 1;
    }
    if (available == 0) return 0;
    return copy_character(out, size, c, c + available);
}

size_t LegacyCollation::char_tolower(void* out, size_t size, const void* ch, size_t available) {
    return case_char(_lower, out, size, ch, available);
}

size_t LegacyCollation::char_toupper(void* out, size_t size, const void* ch, size_t available) {
    return case_char(_upper, out, size, ch, available);
}

// Maps at most size bytes and returns how many were written. Each input byte is read before the
// same output position is written, so out may be the same buffer as in.
size_t LegacyCollation::map_text(const unsigned char* map, unsigned char* out, size_t size,
                                 const unsigned char* in, size_t length) const {
    if (out == nullptr) return 0;
    size_t n = length < size ? length : size;
    if (_multibyte == 0) {
        for (size_t i = 0; i < n; ++i) out[i] = map[in[i]];
    } else {
        // Lead and trailing bytes are copied as they are. Mapping a trailing byte that happens to
        // equal a letter's code would turn the character into a different one.
        unsigned trail = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = in[i];
            if (trail > 0) {
                --trail;
                out[i] = c;
            } else if ((trail = _char_class[c] & CHARCLASS_TRAIL_MASK) != 0) {
                out[i] = c;
            } else {
                out[i] = map[c];
            }
        }
    }
    // The terminator is not counted and is left out when the text fills the buffer: 5 bytes into
    // size 6 return 5 with a 0 after them, into size 5 return 5 without one.
    if (n < size) out[n] = 0;
    return n;
}

size_t LegacyCollation::str_tolower(void* out, size_t size, const void* text, size_t length) {
    return map_text(_lower, static_cast<unsigned char*>(out), size, static_cast<const unsigned char*>(text),
                    length);
}

size_t LegacyCollation::str_toupper(void* out, size_t size, const void* text, size_t length) {
    return map_text(_upper, static_cast<unsigned char*>(out), size, static_cast<const unsigned char*>(text),
                    length);
}

// Streaming counterpart of map_text: maps each piece in place and passes it on, returning the
// number of bytes the output accepted.
uint64_t LegacyCollation::zap_stream(const unsigned char* map, UTOStream& out, UTIStream& in) const {
    unsigned char piece[256];
    uint64_t written = 0;
    unsigned trail = 0;  // trailing bytes may continue in the next piece
    for (;;) {
        uint64_t n = in.get(piece, sizeof piece);
        if (n == 0) break;
        for (uint64_t i = 0; i < n; ++i) {
            unsigned char c = piece[i];
            // Trailing bytes, and in the empty branch below lead bytes, stay unchanged in the
            // piece; only single-byte characters are mapped.
            if (trail > 0) {
                --trail;
            } else if (_multibyte != 0 && (trail = _char_class[c] & CHARCLASS_TRAIL_MASK) != 0) {
            } else {
                piece[i] = map[c];
            }
        }
        uint64_t taken = out.put_all(piece, n);
        written += taken;
        // A short write ends the copy. The input has by then been read to the end of this piece,
        // so it may be further ahead than the returned count.
        if (taken < n) break;
    }
    return written;
}

uint64_t LegacyCollation::str_tolower(UTOStream& out, UTIStream& in) {
    return zap_stream(_lower, out, in);
}

uint64_t LegacyCollation::str_toupper(UTOStream& out, UTIStream& in) {
    return zap_stream(_upper, out, in);
}

int LegacyCollation::compare_character(const unsigned char* a, const unsigned char* a_end,
                                       const unsigned char** a_next, const unsigned char* b,
                                       const unsigned char* b_end, const unsigned char** b_next) {
    const size_t la = char_span(a, a_end), lb = char_span(b, b_end);
    // Set before any return, so the caller can step over both characters whatever the result.
    if (a_next != nullptr) *a_next = a + la;
    if (b_next != nullptr) *b_next = b + lb;
    // An empty side sorts before a character, and two empty sides are equal. This also guards the
    // reads of *a and *b below.
    if (la == 0 || lb == 0) return static_cast<int>(la) - static_cast<int>(lb);
    int d = static_cast<int>(_weights[*a]) - static_cast<int>(_weights[*b]);
    if (d != 0) return d;
    size_t i = 1;
    for (; i < la && i < lb; ++i) {
        d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
        if (d != 0) return d;
    }
    // All common bytes matched, so the longer character sorts later: spans 3 and 2 leave i at 2
    // and give 1 - 0 = 1.
    return static_cast<int>(la - i) - static_cast<int>(lb - i);
}

// Tests whether p is a prefix of s, with first bytes compared by weight and trailing bytes
// exactly. On success matched_end is the position in s just after the match.
bool LegacyCollation::is_prefix(const unsigned char* p, const unsigned char* p_end, const unsigned char* s,
                                const unsigned char* s_end, const unsigned char** matched_end) {
    if (matched_end != nullptr) *matched_end = s;
    // Tested before s, so an empty prefix matches even an empty text.
    if (p >= p_end) return true;
    if (s >= s_end) return false;
    while (p < p_end) {
        if (s >= s_end) return false;
        if (_multibyte == 0) {
            if (_weights[*p] != _weights[*s]) {
                if (matched_end != nullptr) *matched_end = s;
                return false;
            }
            ++p;
            ++s;
            continue;
        }
        size_t lp = char_length(*p), ls = char_length(*s);
        bool p_cut = lp > static_cast<size_t>(p_end - p);
        bool s_cut = ls > static_cast<size_t>(s_end - s);
        // The table may announce more bytes than remain, so both lengths are clipped to keep
        // memcmp inside the texts. A 3-byte character with 2 bytes left in p becomes length 2 and
        // then fails against a whole 3-byte one in s.
        if (p_cut) lp = static_cast<size_t>(p_end - p);
        if (s_cut) ls = static_cast<size_t>(s_end - s);
        // A character of p cut short by its end matches only where s ends as well.
        bool same = _weights[*p] == _weights[*s] && lp == ls && memcmp(p + 1, s + 1, lp - 1) == 0 &&
                    (!p_cut || s + ls == s_end);
        if (!same) {
            if (matched_end != nullptr) *matched_end = s;
            return false;
        }
        p += lp;
        s += ls;
    }
    if (matched_end != nullptr) *matched_end = s;
    return true;
}

// Reads the weights of the first width bytes as a base-256 number, so numeric order follows weight
// order. With width 2, weights 1 and 2 give 1 * 256 + 2 = 258. A double holds 53 significant bits,
// so beyond six bytes the low-order ones may be rounded away.
double LegacyCollation::hist_hash(const void* text, size_t length, unsigned, unsigned width) {
    size_t n = length < width ? length : width;
    if (n == 0) return 0.0;
    const auto* t = static_cast<const unsigned char*>(text);
    double v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 256 + _weights[t[i]];
    // Pads a short text as if with zero weights, which puts it on the same scale as longer ones:
    // with width 2, a single weight 1 gives 256, below the 258 above.
    for (size_t i = n; i < width; ++i) v *= 256;
    return v;
}

void LegacyCollation::hist_unhash(double v, void* out, size_t, size_t, unsigned width) {
    if (width == 0 || out == nullptr) return;
    auto* o = static_cast<unsigned char*>(out);
    // Needs a buffer of width + 1 bytes, as the terminator goes after the last digit.
    o[width] = 0;
    // Digits come off from the least significant end, so the buffer is filled backwards: 258 with
    // width 2 puts the byte for weight 2 at position 1, then the one for weight 1 at position 0.
    for (unsigned pos = width; pos-- > 0;) {
        double r = std::fmod(v, 256.0);
        unsigned b = static_cast<unsigned>(static_cast<long long>(r)) & 0xFF;
        unsigned char c = '?';
        if (b == 0) {
            c = 0;
        } else {
            // Several bytes may share a weight; the lowest one is taken, so the result can differ
            // from the hashed text in case, for example. A weight that no byte from 1 up has
            // leaves '?'.
            for (unsigned x = 1; x < 256; ++x)
                if (_weights[x] == b) {
                    c = static_cast<unsigned char>(x);
                    break;
                }
        }
        o[pos] = c;
        v = std::floor(v / 256.0);
    }
}

uint32_t LegacyCollation::id_hash(const void* text, size_t length) {
    const auto* t = static_cast<const unsigned char*>(text);
    uint32_t h = 5381;
    // Hashing weights instead of bytes makes texts that compare equal hash equal. The sum wraps
    // modulo 2^32; one byte of weight 1 gives 5381 * 33 + 1 = 177574.
    for (size_t i = 0; i < length; ++i) h = h * 33 + _weights[t[i]];
    return h;
}

size_t LegacyCollation::sortkey_prefix(void* out, size_t size, const void* text, size_t length) {
    // A null out is treated as size 0, so nothing is written and the result is 0.
    KeyWriter k{_weights, _char_class, _multibyte != 0, static_cast<unsigned char*>(out), out ? size : 0};
    k.feed(static_cast<const unsigned char*>(text), length);
    return k.finish();
}

size_t LegacyCollation::sortkey_prefix(void* out, size_t size, UTBufferedIStream& in, uint64_t length) {
    KeyWriter k{_weights, _char_class, _multibyte != 0, static_cast<unsigned char*>(out), out ? size : 0};
    uint64_t budget = length;
    // The budget is tested first, so the stream is not refilled once the requested length has been
    // used.
    while (budget > 0 && fill(in)) {
        uint64_t n = in.available();
        if (n > budget) n = budget;
        k.feed(in.cursor, n);
        // The bytes were read straight from the window, so the cursor has to be moved by hand;
        // otherwise the same bytes would be fed again.
        in.cursor += n;
        budget -= n;
    }
    return k.finish();
}

size_t LegacyCollation::sortkey_prefix(void* out, size_t size, UTIStream& in) {
    // The cast relies on buffered being set only for objects that really are UTBufferedIStream.
    // Other streams get a temporary window, and UINT64_MAX stands for no length limit.
    if (in.buffered) return sortkey_prefix(out, size, static_cast<UTBufferedIStream&>(in), UINT64_MAX);
    unsigned char buffer[256];
    UTIStreamBuffer b(&in, buffer, sizeof buffer);
    return sortkey_prefix(out, size, b, UINT64_MAX);
}

size_t LegacyCollation::sortkey_prefix_vestrel(void* out, size_t size, UTIStream& in) {
    VestrelKeyWriter k{_weights, _char_class, _multibyte != 0, static_cast<unsigned char*>(out),
                       out ? size : 0};
    // Pieces may end inside a character, as the writer carries its trailing count over to the next
    // one.
    unsigned char piece[256];
    for (;;) {
        uint64_t n = in.get(piece, sizeof piece);
        if (n == 0) break;
        k.feed(piece, n);
    }
    if (k.n < k.size) k.out[k.n++] = 0;
    return k.n;
}

size_t LegacyCollation::sortkey_prefix_vestrel(void* out, size_t size, UTBufferedIStream& in, uint64_t) {
    return sortkey_prefix_vestrel(out, size, static_cast<UTIStream&>(in));
}

size_t collation_sortkey_bound(a_sortkey_bound_type type, unsigned char* out, size_t size,
                               const unsigned char* key, size_t key_length, size_t upper_cut) {
    // The key's terminator is dropped so that the bound can extend the key bytes themselves.
    if (key_length > 0 && key[key_length - 1] == 0) --key_length;
    if (upper_cut > key_length) upper_cut = key_length;
    if (type == SORTKEY_BOUND_UPPER) {
        if (size == 0 || out == nullptr) return 0;
        if (size == 1) {
            out[0] = 255;
            return 1;
        }
        // Two places are reserved for the 255 bytes, so a small buffer shortens the key, not the
        // suffix. Key 66 67 0 with size 10 and no cut gives 66 67 255 255 0 and returns 5; with
        // size 3 it gives 66 255 255 and returns 3.
        size_t n = size - 2 < upper_cut ? size - 2 : upper_cut;
        memmove(out, key, n);
        out[n++] = 255;
        out[n++] = 255;
        if (n < size) out[n++] = 0;
        return n;
    }
    // The lower bound needs room for its terminator; without any there is nothing to write.
    if (size == 0 || out == nullptr) return 0;
    // A shortened key sorts no later than the full one, so it still serves as a lower bound: 66 67
    // 0 with size 2 gives 66 0. Here upper_cut plays no part.
    size_t n = size - 1 < key_length ? size - 1 : key_length;
    // memmove allows the key to be bounded in its own buffer.
    memmove(out, key, n);
    out[n] = 0;
    return n + 1;
}

size_t LegacyCollation::sortkey_bound(a_sortkey_bound_type type, void* out, size_t size, const void* key,
                                      size_t key_length) {
    return collation_sortkey_bound(type, static_cast<unsigned char*>(out), size,
                                   static_cast<const unsigned char*>(key), key_length, key_length);
}

// ---- The built-in orders ------------------------------------------------------------------------

namespace {

#include "utils/etc/legacy_collation_data.inc"

// Folds only the letters A to Z, independent of the C locale. The first name is given by length
// because names in the block have no terminator.
bool ascii_equal_nocase(const char* a, size_t la, const char* b) {
    size_t lb = strlen(b);
    if (la != lb) return false;
    for (size_t i = 0; i < la; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Inflates the block as a stream of entries (u8 name length, name, 1280 bytes) and copies the
// order of the first entry whose name matches.
bool search_builtin(const char* label, a_packed_collation_order* out) {
    if (label == nullptr || out == nullptr) return false;
    UTBufIStream packed(kLegacyCollations, sizeof kLegacyCollations);
    UTZipIStream z(&packed, UT_ZIP_DECOMPRESS_ANY);  // zlib or gzip header
    // Must hold a whole entry; the longest is 1 + 255 + 1280 = 1536 bytes.
    unsigned char window[4096];
    size_t have = 0;  // bytes of window not consumed yet
    size_t pos = 0;
    bool found = false;
    // Makes at least `need` bytes available at window[pos]; false when the stream ends first (a
    // damaged block ends the search too).
    auto require = [&](size_t need) {
        if (have - pos >= need) return true;
        // Moves the unread bytes to the front, so pointers into the window from before a call are
        // stale; that is why the name pointer below is formed only after the second call.
        memmove(window, window + pos, have - pos);
        have -= pos;
        pos = 0;
        while (have < need && !z.eof) have += static_cast<size_t>(z.get(window + have, sizeof window - have));
        return have >= need;
    };
    for (;;) {
        if (!require(1)) break;
        size_t name_length = window[pos];
        // Waits for the complete entry, so a truncated last entry is never matched or copied.
        if (!require(1 + name_length + sizeof(a_packed_collation_order))) break;
        const char* name = reinterpret_cast<const char*>(window + pos + 1);
        if (ascii_equal_nocase(name, name_length, label)) {
            memcpy(out, window + pos + 1 + name_length, sizeof *out);
            found = true;
            break;
        }
        pos += 1 + name_length + sizeof(a_packed_collation_order);
    }
    return found;
}

}  // namespace

bool CollationInfo::dbinit__get_packed_legacy_collation(const char* label, a_packed_collation_order* out) {
    // Filled locally first, so the caller's order stays untouched when the label is not found.
    a_packed_collation_order found;
    if (!search_builtin(label, &found)) return false;
    *out = found;
    return true;
}

bool CollationInfo::dbinit__get_packed_legacy_collation(a_packed_collation_order* out) const {
    // A custom row answers from its own packed order and never falls back to the built-in ones.
    // Other rows are looked up by label, which inflates the block from its start on each call.
    if (_custom) {
        if (_custom_packed == nullptr || out == nullptr) return false;
        *out = *_custom_packed;
        return true;
    }
    return dbinit__get_packed_legacy_collation(_label, out);
}

bool CollationInfo::Get_10x_UTF8_nchar_bug_packed_legacy_collation(a_packed_collation_order* out) {
    return dbinit__get_packed_legacy_collation("10xLegacyNCHAR", out);
}

size_t CollationInfo::compressed_legacy_collations_size() {
    // The size in bytes of the block as stored, not of the inflated orders.
    return sizeof kLegacyCollations;
}
