// The database's rules for character values, as collations the engine keys, compares and sorts by:
// a case-insensitive database folds the case of every letter (Unicode's simple case folding, which
// covers each letter of every character set a database may use), and a database with blank padding
// compares as if the shorter value had trailing blanks up to the longer one's length.
#include <sqlite3.h>
#include <unicode/uchar.h>

#include "platform/esqlrt/exec/exec.h"

namespace esqlrt {

namespace {

// The next character of UTF-8 text; a byte that begins no character stands for itself.
inline uint32_t next_code(const unsigned char*& p, const unsigned char* end) {
    uint32_t c = *p++;
    if (c < 0x80) return c;
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (!more) return c;
    uint32_t v = c & (0x3Fu >> more);
    const unsigned char* q = p;
    for (int i = 0; i < more; ++i, ++q) {
        if (q >= end || (*q & 0xC0) != 0x80) return c;
        v = v << 6 | (*q & 0x3F);
    }
    p = q;
    return v;
}

inline uint32_t fold_ascii(uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

template <bool kFold, bool kPad>
int compare_texts(void*, int n1, const void* v1, int n2, const void* v2) {
    const unsigned char* a = static_cast<const unsigned char*>(v1);
    const unsigned char* b = static_cast<const unsigned char*>(v2);
    const unsigned char* ae = a + n1;
    const unsigned char* be = b + n2;
    while (a < ae && b < be) {
        uint32_t x, y;
        if (*a < 0x80 && *b < 0x80) {
            x = *a++;
            y = *b++;
            if (x == y) continue;
            if (kFold) {
                x = fold_ascii(x);
                y = fold_ascii(y);
            }
        } else {
            x = next_code(a, ae);
            y = next_code(b, be);
            if (kFold) {
                x = fold_text_char(x);
                y = fold_text_char(y);
            }
        }
        if (x != y) return x < y ? -1 : 1;
    }
    if (!kPad) return (a < ae) - (b < be);
    // The shorter value goes on in blanks: the first other character of the longer one decides.
    const int sign = a < ae ? 1 : -1;
    const unsigned char* r = a < ae ? a : b;
    const unsigned char* re = a < ae ? ae : be;
    while (r < re) {
        const uint32_t c = next_code(r, re);
        if (c != ' ') return c < ' ' ? -sign : sign;
    }
    return 0;
}

}  // namespace

uint32_t fold_text_char(uint32_t c) {
    if (c < 0x80) return fold_ascii(c);
    if (c > 0x10FFFF) return c;
    return static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

int register_text_rules(sqlite3* db) {
    int rc = sqlite3_create_collation(db, "kx_nocase", SQLITE_UTF8, nullptr, compare_texts<true, false>);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation(db, "kx_padded", SQLITE_UTF8, nullptr, compare_texts<false, true>);
    if (rc == SQLITE_OK)
        rc =
            sqlite3_create_collation(db, "kx_nocase_padded", SQLITE_UTF8, nullptr, compare_texts<true, true>);
    return rc;
}

}  // namespace esqlrt
