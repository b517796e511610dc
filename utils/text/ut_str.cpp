/*
 * Bounded copies, joins, formatting, duplicates and ASCII case handling, all working on plain
 * bytes with no state kept between calls. The chained ut_strcpy and ut_strncat end in ut_strncpy,
 * while both ut_strcat forms end in strcat_core. The two paths differ in what they report for a
 * full buffer: ut_strncpy puts `end` one past the buffer, strcat_core puts it on the terminator.
 * Zero sizes are turned away before any `size - 1` is computed, since that subtraction would wrap.
 */
#include "utils/text/ut_str.h"

#include <cstdio>

#include "utils/text/ascii.h"
#include "utils/ut_alloc.h"

namespace {

// Empties dst for the null-source forms.
inline void empty_if_room(char* dst, size_t size) {
    if (dst && size >= 1) dst[0] = '\0';
}

inline void set_outs(char** end, size_t* remaining, char* e, size_t r) {
    if (end) *end = e;
    if (remaining) *remaining = r;
}

// Length of the text already in dst, within size; size when it holds no terminator. That
// breaks the caller's contract: the text is then cut at its last byte, never written past.
inline size_t existing_length(char* dst, size_t size) {
    size_t c = ut_strnlen(dst, size);
    // Needs size >= 1: with size 0 the index would wrap, so callers deal with that size first.
    if (c == size) dst[size - 1] = '\0';
    return c;
}

}  // namespace

size_t ut_strnlen(const char* text, size_t n) {
    const void* z = memchr(text, '\0', n);
    return z ? static_cast<size_t>(static_cast<const char*>(z) - text) : n;
}

bool ut_strcpy(char* dst, size_t size, const char* src) {
    if (!src) {
        empty_if_room(dst, size);
        return false;
    }
    if (size == 0) return src[0] == '\0';
    // A result equal to size means no terminator was seen in that many bytes, so the text with its
    // terminator cannot fit.
    size_t k = ut_strnlen(src, size);  // reading size bytes is enough to know whether it fits
    bool fits = k < size;
    if (!fits) k = size - 1;
    // memmove keeps the copy correct when src lies inside dst.
    memmove(dst, src, k);
    dst[k] = '\0';
    return fits;
}

bool ut_strcpy(char* dst, size_t size, const char* src, char** end, size_t* remaining) {
    if (!src) {
        empty_if_room(dst, size);
        return false;
    }
    // SIZE_MAX is never below size, so the limit drops out and only the buffer bounds the copy.
    return ut_strncpy(dst, size, src, SIZE_MAX, end, remaining);
}

bool ut_strncpy(char* dst, size_t size, const char* src, size_t n, char** end, size_t* remaining) {
    if (!src) {
        set_outs(end, remaining, dst, size);
        return n == 0;
    }
    if (size == 0) {
        set_outs(end, remaining, dst, 0);
        return false;
    }
    // With size 8 and "abcdefgh", n = 3 gives k = 3 and a fit, while n = 8 gives k = 8, which
    // equals size and takes the cut below.
    size_t k = ut_strnlen(src, n < size ? n : size);
    if (k < size) {
        memmove(dst, src, k);
        dst[k] = '\0';
        size_t r = size - k;
        if (r == 1) r = 0;  // only the terminator's byte left: nothing more fits
        // For "abcdefg" in 8 bytes k is 7 and r drops from 1 to 0, so end is dst + 8. A chained
        // call then gets size 0 and returns false without writing.
        set_outs(end, remaining, dst + size - r, r);
        return true;
    }
    memmove(dst, src, size - 1);
    dst[size - 1] = '\0';
    set_outs(end, remaining, dst + size, 0);
    return false;
}

namespace {

// Shared by both ut_strcat forms; size >= 1, src non-null.
bool strcat_core(char* dst, size_t size, const char* src, char** end, size_t* remaining) {
    size_t c = existing_length(dst, size);
    if (c == size) {
        // existing_length has just made the last byte a terminator, and end points at it.
        set_outs(end, remaining, dst + size - 1, 0);
        return src[0] == '\0';
    }
    // Cannot wrap, because c < size here.
    size_t room = size - 1 - c;
    // Looking one byte beyond the room tells an exact fit (len == room) from a source that is too
    // long (len == room + 1).
    size_t len = ut_strnlen(src, room + 1);
    size_t copied = len < room ? len : room;
    memmove(dst + c, src, copied);
    dst[c + copied] = '\0';
    // In 8 bytes holding "abc" the room is 4: adding "de" leaves remaining 3 and end at offset 5,
    // adding "defg" leaves 0 and end at offset 7.
    set_outs(end, remaining, dst + c + copied, room > len ? room + 1 - copied : 0);
    return len <= room;
}

}  // namespace

bool ut_strcat(char* dst, size_t size, const char* src) {
    if (!src) {
        empty_if_room(dst, size);
        return false;
    }
    if (size == 0) return src[0] == '\0';
    return strcat_core(dst, size, src, nullptr, nullptr);
}

bool ut_strcat(char* dst, size_t size, const char* src, char** end, size_t* remaining) {
    if (!src) {
        empty_if_room(dst, size);
        return false;
    }
    if (size == 0) {
        set_outs(end, remaining, dst, 0);
        return src[0] == '\0';
    }
    return strcat_core(dst, size, src, end, remaining);
}

bool ut_strncat(char* dst, size_t size, const char* src, size_t n, char** end, size_t* remaining) {
    if (!src) {
        empty_if_room(dst, size);
        return false;
    }
    if (size == 0) {
        set_outs(end, remaining, dst, 0);
        return false;
    }
    size_t c = existing_length(dst, size);
    // If dst had no terminator, c equals size and ut_strncpy gets size 0, which gives false with
    // end = dst + size.
    return ut_strncpy(dst + c, size - c, src, n, end, remaining);
}

bool ut_memcpy(void* dst, size_t size, const void* src, size_t n, char** end, size_t* remaining) {
    size_t copied = n < size ? n : size;
    if (!src) copied = 0;
    // Skipped for zero bytes, so memmove never receives a null src.
    if (copied) memmove(dst, src, copied);
    set_outs(end, remaining, static_cast<char*>(dst) + copied, size - copied);
    return n <= size && (src || n == 0);
}

int ut_vsnprintf(char* dst, size_t size, const char* format, va_list args) {
    if (size == 0) return -1;
    int r = vsnprintf(dst, size, format, args);
    dst[size - 1] = '\0';
    if (r < 0) {
        dst[0] = '\0';  // a failed format leaves nothing trustworthy behind
        return -1;
    }
    // vsnprintf returns the length the whole output needs. Printing 12345 into 4 bytes returns 5,
    // so the result is -1 while "123" stays in dst.
    return static_cast<size_t>(r) < size ? r : -1;
}

int ut_snprintf(char* dst, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = ut_vsnprintf(dst, size, format, args);
    va_end(args);
    return r;
}

char* ut_strdup(const char* text) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    char* p = static_cast<char*>(ut_alloc(len + 1));
    if (p) memcpy(p, text, len + 1);
    return p;
}

char* ut_strndup(const char* text, size_t n) {
    if (!text) return nullptr;
    size_t len = ut_strnlen(text, n);
    char* p = static_cast<char*>(ut_alloc(len + 1));
    if (!p) return nullptr;
    // The terminator is set separately because text may have none within its first n bytes.
    memcpy(p, text, len);
    p[len] = '\0';
    return p;
}

int ut_stricmp(const char* a, const char* b) {
    // Settles two nulls as equal before the single-null tests below.
    if (a == b) return 0;
    if (!a) return 1;
    if (!b) return -1;
    return ascii::compare_nocase(a, b);
}

extern "C" {

int stricmp(const char* a, const char* b) {
    return ascii::compare_nocase(a, b);
}

int _stricmp(const char* a, const char* b) {
    return stricmp(a, b);
}
int strcmpi(const char* a, const char* b) {
    return stricmp(a, b);
}

int strnicmp(const char* a, const char* b, size_t n) {
    return ascii::ncompare_nocase(a, b, n);
}

int _strnicmp(const char* a, const char* b, size_t n) {
    return strnicmp(a, b, n);
}

int memicmp(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        // The cast back to unsigned char makes bytes from 0x80 up compare as 128 to 255 even where
        // char is signed.
        unsigned p = static_cast<unsigned char>(ascii::to_lower(static_cast<char>(x[i])));
        unsigned q = static_cast<unsigned char>(ascii::to_lower(static_cast<char>(y[i])));
        if (p != q) return static_cast<int>(p) - static_cast<int>(q);
    }
    return 0;
}

int _memicmp(const void* a, const void* b, size_t n) {
    return memicmp(a, b, n);
}

char* strlwr(char* text) {
    for (char* p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
    return text;
}

char* strupr(char* text) {
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
    return text;
}

bool isAscii7(const char* text, size_t n) {
    if (!text) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    unsigned char any = 0;
    // Gathers the bits of all n bytes, so a single set top bit survives to the test after the
    // loop.
    for (size_t i = 0; i < n; ++i) any |= p[i];
    return (any & 0x80) == 0;
}

size_t ut_wcslen(const uint16_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

int32_t RTrim(char* text) {
    if (!text) return 0;
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == ' ') --len;
    // Written even when nothing was trimmed, so text must be writable memory.
    text[len] = '\0';
    return static_cast<int32_t>(len);
}

}  // extern "C"
