// Quoted-literal and hex writers, and the locale-aware case-insensitive search.

#include "utils/text/ascii.h"
#include "utils/text/ut_mbcs.h"
#include "utils/text/ut_str.h"

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

// A length table from outside is trusted only within 1..4, so a bad entry cannot stall
// or overrun a walk.
inline size_t clamp_len(unsigned len) {
    return len < 1 ? 1 : len > 4 ? 4 : len;
}

// Writes one byte as four characters, high half first: with a backslash as escape, 0x0A becomes
// \x0A.
void put_escaped(unsigned char c, char escape, a_print_sink_fn sink, void* context) {
    const char out[4] = {escape, 'x', kHexUpper[c >> 4], kHexUpper[c & 15]};
    sink(out, 4, context);
}

}  // namespace

// The result points into the haystack itself; null means no match or a null argument.
char* stristr(const char* haystack, size_t haystack_length, const char* needle, size_t needle_length,
              UTLocale& locale) {
    if (!haystack || !needle) return nullptr;
    unsigned char lengths[256];
    bool multibyte = ut_mbcs().locale_char_lengths(locale, lengths);
    // Matches compare the needle's bytes; positions advance by whole haystack characters so
    // that a match never starts inside a double-byte character.
    size_t pos = 0;
    // The subtraction cannot wrap, because pos never passes haystack_length. With 5 bytes and a
    // needle of 3, the last position tried is 2.
    while (haystack_length - pos >= needle_length) {
        if (ascii::ncompare_nocase(haystack + pos, needle, needle_length) == 0)
            return const_cast<char*>(haystack + pos);
        size_t step = multibyte ? clamp_len(lengths[static_cast<unsigned char>(haystack[pos])]) : 1;
        // A last character whose table length runs past the end stops the search, which keeps pos
        // within the haystack.
        if (step > haystack_length - pos) break;
        pos += step;
    }
    return nullptr;
}

void print_ascii_string(const char* text, size_t length, const char* quote, char escape, unsigned add_quotes,
                        unsigned double_quote, a_print_sink_fn sink, void* context) {
    size_t quote_len = quote ? strlen(quote) : 0;
    bool with_quotes = add_quotes && quote_len > 0;
    // Doubling needs a quote of exactly one byte and does not depend on add_quotes; a longer quote
    // is still written around the text.
    bool doubling = double_quote && quote_len == 1;
    // Without doubling q is 0, so the comparison below also tests doubling; otherwise a zero byte
    // in the text would be doubled.
    const unsigned char q = doubling ? static_cast<unsigned char>(quote[0]) : 0;
    const unsigned char esc = static_cast<unsigned char>(escape);
    const UTMbcsFunctions& mb = ut_mbcs();
    const bool multibyte = mb.os_multibyte();
    const auto* p = reinterpret_cast<const unsigned char*>(text);

    if (with_quotes) sink(quote, quote_len, context);
    size_t run = 0;  // start of the ordinary bytes not yet handed over
    auto flush = [&](size_t upto) {
        if (upto > run) sink(text + run, upto - run, context);
    };
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = p[i];
        // Pairs are tested before quotes and escapes, so a second byte that equals the quote is
        // not doubled.
        if (multibyte && mb.os_char_len(c) == 2) {
            if (i + 1 < length && p[i + 1] >= 0x20) {
                ++i;  // the pair stays in the run
                continue;
            }
            // A lead byte at the end or before a control byte forms no pair: 0x81 0x0A is written
            // as two separate escapes.
            flush(i);
            put_escaped(c, escape, sink, context);
            if (i + 1 < length) put_escaped(p[++i], escape, sink, context);
            run = i + 1;
        } else if ((doubling && c == q) || c == esc) {
            // The flush includes the byte itself and the next call repeats it: with a single
            // quote, it's goes out as "it'", "'" and "s".
            flush(i + 1);
            sink(text + i, 1, context);
            run = i + 1;
        } else if (c < 0x20) {
            flush(i);
            put_escaped(c, escape, sink, context);
            run = i + 1;
        }
    }
    flush(length);
    if (with_quotes) sink(quote, quote_len, context);
}

void print_hex_string(const void* bytes, size_t length, const char* quote, char escape, unsigned add_quotes,
                      a_print_sink_fn sink, void* context) {
    bool with_quotes = add_quotes && quote && *quote;
    if (with_quotes) sink(quote, strlen(quote), context);
    const auto* p = static_cast<const unsigned char*>(bytes);
    char chunk[256];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        // Each byte takes four places and 256 is a multiple of four, so testing for equality is
        // enough and no escape is split between chunks.
        if (used == sizeof chunk) {
            sink(chunk, used, context);
            used = 0;
        }
        chunk[used++] = escape;
        chunk[used++] = 'x';
        chunk[used++] = kHexUpper[p[i] >> 4];
        chunk[used++] = kHexUpper[p[i] & 15];
    }
    if (used) sink(chunk, used, context);
    if (with_quotes) sink(quote, strlen(quote), context);
}

void print_binary_string(const void* bytes, size_t length, a_print_sink_fn sink, void* context) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        const char out[2] = {kHexUpper[p[i] >> 4], kHexUpper[p[i] & 15]};
        sink(out, 2, context);
    }
}
