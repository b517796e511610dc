/*
 * Wraps the platform's services behind plain functions: shared libraries, numbers to and from
 * text, bounded strings, growable memory blocks, mutexes and condition variables. Numbers are
 * written through put_number and mostly read through convert, which runs a standard function and
 * sorts its outcome into result codes; the 32-bit readers clamp what the 64-bit ones return, and
 * ol_scanu64 parses by itself. Memory goes through ol_malloc_i, ol_realloc_i and ol_free_i to the
 * ut_ allocator, so a block obtained here has to be given back through the same family. Nothing
 * here keeps state of its own, though the loader's last error and errno belong to the platform.
 */
#include "utils/os/portab.h"

#include <dlfcn.h>
#include <string.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "utils/text/ascii.h"
#include "utils/ut_alloc.h"

// ---- dynamic loading ----

bool ol_dl_load_library(const char* path, ol_dl_load_flags flags, void** handle) {
    // With no flags set, symbols are bound at once and are visible to libraries loaded later; each
    // flag turns one of these around.
    int mode = (flags & ol_dl_load_lazy) ? RTLD_LAZY : RTLD_NOW;
    mode |= (flags & ol_dl_load_local) ? RTLD_LOCAL : RTLD_GLOBAL;
    // dlopen takes a null path as the main program, so null is turned into a failure here. *handle
    // is written either way and is null after a failure.
    void* h = path != nullptr ? dlopen(path, mode) : nullptr;
    if (handle != nullptr) *handle = h;
    return h != nullptr;
}

void ol_dl_unload_library(void* handle) {
    if (handle != nullptr) dlclose(handle);
}

// The pointer is copied byte by byte because a direct cast from a data to a function pointer is
// not guaranteed by the language. A symbol that is not found gives a null function.
ol_dl_func_t ol_dl_get_func(void* handle, const char* name) {
    void* sym = ol_dl_get_symbol(handle, name);
    ol_dl_func_t fn;
    static_assert(sizeof fn == sizeof sym, "function and data pointers differ in size");
    memcpy(&fn, &sym, sizeof fn);
    return fn;
}

void* ol_dl_get_symbol(void* handle, const char* name) {
    // A null handle is stopped here because glibc's dlsym would take it as RTLD_DEFAULT and search
    // the whole program.
    if (handle == nullptr || name == nullptr) return nullptr;
    return dlsym(handle, name);
}

size_t ol_dl_get_diagnostic(char* buf, size_t size) {
    // dlerror hands out a message once and then forgets it, so a call with a null buffer, which
    // returns the length, also uses the message up. With a buffer the full length is returned even
    // when the text was cut.
    const char* text = dlerror();
    if (text == nullptr) {
        if (buf != nullptr && size > 0) buf[0] = '\0';
        return 0;
    }
    if (buf == nullptr) return strlen(text);
    return ol_strlcpy(buf, text, size);
}

// ---- numbers ----

namespace {
// Sixteen digits, which is why put_number takes no radix above 16.
const char kDigits[] = "0123456789abcdef";

// Writes the digits of value right to left into a scratch area; returns their count.
size_t digits_of(uint64_t value, unsigned radix, char* scratch_end) {
    size_t n = 0;
    // The body runs before the test, so that 0 still gives one digit.
    do {
        *--scratch_end = kDigits[value % radix];
        value /= radix;
        ++n;
    } while (value != 0);
    return n;
}

// Returns the bytes needed with the null, whether or not they fit. For -42 in radix 10 that is 4:
// a buffer of 3 gets an empty text and the result 4, never a cut number. A radix outside 2 to 16
// gives 0.
size_t put_number(uint64_t magnitude, bool negative, char* buf, size_t size, unsigned radix) {
    if (radix < 2 || radix > 16) {
        if (buf != nullptr && size > 0) buf[0] = '\0';
        return 0;
    }
    // The longest text is 64 binary digits and a sign, 65 characters.
    char scratch[66];
    char* end = scratch + sizeof scratch;
    size_t n = digits_of(magnitude, radix, end);
    if (negative) {
        *(end - n - 1) = '-';
        ++n;
    }
    size_t needed = n + 1;
    if (buf == nullptr || size == 0) return needed;
    if (needed > size) {
        buf[0] = '\0';
        return needed;
    }
    memcpy(buf, end - n, n);
    buf[n] = '\0';
    return needed;
}

// Maps errno and the consumed text of a standard conversion to a result code. The code
// matters only when the value is 0 or a limit: any other value was read cleanly.
int conv_result(bool at_limit_or_zero, int err, const char* text, const char* stop) {
    if (!at_limit_or_zero) return ol_conv_ok;
    // A result at a limit is ambiguous: the largest number written out leaves errno at 0, while a
    // larger one is clamped to the same value with ERANGE.
    if (err == ERANGE) return ol_conv_range;
    // "0" and "x" both convert to 0; only for "x" does stop stay at the start of the text.
    if (err == EINVAL || stop == text) return ol_conv_none;
    return ol_conv_ok;
}

template <typename T, typename Conv>
int convert(T* out, const char* text, const char** end, int base, Conv conv, T lo, T hi) {
    // Refused before conv runs: the value becomes 0 and *end the start of the text. Base 0 passes,
    // which lets the standard function choose by the prefix.
    if (text == nullptr || base < 0 || base == 1 || base > 36) {
        if (out != nullptr) *out = 0;
        if (end != nullptr) *end = text;
        return ol_conv_none;
    }
    int saved = errno;
    // The standard functions set errno on failure but do not clear it on success, so an old ERANGE
    // would be taken for theirs. The caller's value is put back afterwards.
    errno = 0;
    char* stop = const_cast<char*>(text);
    T v = conv(text, &stop, base);
    int err = errno;
    errno = saved;
    if (out != nullptr) *out = v;
    if (end != nullptr) *end = stop;
    return conv_result(v == 0 || v == lo || v == hi, err, text, stop);
}
}  // namespace

size_t ol_u64tostr(uint64_t value, char* buf, size_t size, unsigned radix) {
    return put_number(value, false, buf, size, radix);
}

size_t ol_i64tostr(int64_t value, char* buf, size_t size, unsigned radix) {
    // The magnitude in unsigned arithmetic also covers the smallest value.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return put_number(magnitude, value < 0, buf, size, radix);
}

int ol_strtol(long* out, const char* text, const char** end, int base) {
    return convert<long>(out, text, end, base, strtol, LONG_MIN, LONG_MAX);
}
int ol_strtoll(long long* out, const char* text, const char** end, int base) {
    return convert<long long>(out, text, end, base, strtoll, LLONG_MIN, LLONG_MAX);
}
// strtoul accepts a minus sign and negates in unsigned arithmetic, so "-1" gives ULONG_MAX without
// an error and counts as ol_conv_ok.
int ol_strtoul(unsigned long* out, const char* text, const char** end, int base) {
    return convert<unsigned long>(out, text, end, base, strtoul, 0, ULONG_MAX);
}
int ol_strtoull(unsigned long long* out, const char* text, const char** end, int base) {
    return convert<unsigned long long>(out, text, end, base, strtoull, 0, ULLONG_MAX);
}

// The 64-bit readers below go through long and would lose range if it were narrower.
static_assert(sizeof(long) == 8, "64-bit long assumed");
int ol_strtoi64(int64_t* out, const char* text, const char** end, int base) {
    long v = 0;
    int rc = ol_strtol(&v, text, end, base);
    if (out != nullptr) *out = v;
    return rc;
}
int ol_strtou64(uint64_t* out, const char* text, const char** end, int base) {
    unsigned long v = 0;
    int rc = ol_strtoul(&v, text, end, base);
    if (out != nullptr) *out = v;
    return rc;
}

// Reads 64 bits and clamps: "3000000000" becomes 2147483647 with ol_conv_range. *end still lies
// behind all the digits, since the wider read consumed them.
int ol_strtoi32(int32_t* out, const char* text, const char** end, int base) {
    int64_t v = 0;
    int rc = ol_strtoi64(&v, text, end, base);
    if (v > INT32_MAX) {
        v = INT32_MAX;
        rc = ol_conv_range;
    } else if (v < INT32_MIN) {
        v = INT32_MIN;
        rc = ol_conv_range;
    }
    if (out != nullptr) *out = static_cast<int32_t>(v);
    return rc;
}

// Clamped like the signed form: "5000000000" becomes 4294967295 with ol_conv_range. "-1" wraps to
// the largest 64-bit value first and so ends the same way.
int ol_strtou32(uint32_t* out, const char* text, const char** end, int base) {
    uint64_t v = 0;
    int rc = ol_strtou64(&v, text, end, base);
    if (v > UINT32_MAX) {
        v = UINT32_MAX;
        rc = ol_conv_range;
    }
    if (out != nullptr) *out = static_cast<uint32_t>(v);
    return rc;
}

// Reads an unsigned number and reports the written sign apart: 1, -1, or 0 for none. A minus also
// negates the value modulo 2^64, so "-5" gives 2^64 - 5 with sign -1. Without any digit the value
// is 0, the code ol_conv_none and *end the start of the text, even when spaces or a sign were
// passed over; the sign is still reported.
int ol_scanu64(uint64_t* out, const char* text, const char** end, int* sign, int base) {
    int s = 0;
    uint64_t value = 0;
    int rc = ol_conv_none;
    const char* stop = text;
    if (text != nullptr && (base == 0 || (base >= 2 && base <= 36))) {
        const char* p = text;
        while (ascii::is_space(*p)) ++p;
        if (*p == '+') {
            s = 1;
            ++p;
        } else if (*p == '-') {
            s = -1;
            ++p;
        }
        // Only a lower-case "x" makes the prefix. It is passed over before a digit is seen, so
        // "0x" alone counts as no number.
        if ((base == 0 || base == 16) && p[0] == '0' && p[1] == 'x') {
            base = 16;
            p += 2;
        } else if (base == 0) {
            // The zero is not skipped: the loop below reads it as a digit, so that "0" alone is a
            // valid number.
            base = *p == '0' ? 8 : 10;
        }
        bool overflow = false;
        bool any = false;
        const uint64_t ubase = static_cast<uint64_t>(base);
        for (;; ++p) {
            char c = *p;
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'z') {
                d = static_cast<unsigned>(c - 'a') + 10;
            } else if (c >= 'A' && c <= 'Z') {
                d = static_cast<unsigned>(c - 'A') + 10;
            } else {
                break;
            }
            if (d >= ubase) break;
            any = true;
            // An exact check: a wrapped product can come out larger than the value before it.
            if (value > (UINT64_MAX - d) / ubase) overflow = true;
            // After an overflow the value is meaningless, but the loop goes on so that *end lands
            // behind the whole number; the value is replaced below.
            value = value * ubase + d;
        }
        if (any) {
            stop = p;
            if (overflow) {
                // The limit stands whatever the sign: a minus is not applied to it.
                value = UINT64_MAX;
                rc = ol_conv_range;
            } else {
                if (s < 0) value = 0 - value;
                rc = ol_conv_ok;
            }
        } else {
            value = 0;
        }
    }
    if (out != nullptr) *out = value;
    if (end != nullptr) *end = stop;
    if (sign != nullptr) *sign = s;
    return rc;
}

// ---- strings and memory ----

size_t ol_strlcpy(char* dst, const char* src, size_t size) {
    if (src == nullptr) src = "";
    // The full length of src is returned, so a result of size or more means the text was cut:
    // "abcdef" into 4 bytes leaves "abc" and returns 6.
    size_t len = strlen(src);
    if (size > 0 && dst != nullptr) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t ol_strlcat(char* dst, const char* src, size_t size) {
    if (src == nullptr) src = "";
    size_t src_len = strlen(src);
    size_t dst_len = dst != nullptr ? strnlen(dst, size) : 0;
    // No null within size bytes means there is no text to append to: dst stays untouched and the
    // result exceeds what fits.
    if (dst == nullptr || dst_len == size) return size + src_len;
    size_t room = size - dst_len - 1;
    size_t n = src_len < room ? src_len : room;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = '\0';
    // The length the joined text would have: "ab" and "cdef" in 5 bytes leave "abcd" and return 6.
    return dst_len + src_len;
}

const char* ol_strmatchprefix(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) return nullptr;
    size_t n = strlen(prefix);
    // An empty prefix matches any text and gives its start.
    return strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

void* ol_memmem_impl(const void* haystack, size_t length, const void* needle, size_t needle_length) {
    // An empty needle is found at the start, before the null checks, so a null haystack comes back
    // as null.
    if (needle_length == 0) return const_cast<void*>(haystack);
    if (haystack == nullptr || needle == nullptr || needle_length > length) return nullptr;
    return memmem(haystack, length, needle, needle_length);
}

char* ol_strerror(int code, char* buf, size_t size) {
    char scratch[128];
    // The GNU form may return a static text instead of filling scratch.
    const char* text = strerror_r(code, scratch, sizeof scratch);
    // Copied from the returned pointer and not from scratch, which may never have been filled.
    ol_strlcpy(buf, text, size);
    return buf;
}

// Doubles the block, or goes straight to minimum if that is more: 100 bytes become 200, or 300
// when 300 are asked for, and an empty block with no minimum gets 16. 0 means that doubling
// overflowed or memory ran out; block and size then still hold the old values.
int ol_membuf_expand(void** block, size_t* size, size_t minimum) {
    size_t wanted;
    if (__builtin_mul_overflow(*size, static_cast<size_t>(2), &wanted)) return 0;
    if (wanted < minimum) wanted = minimum;
    if (wanted == 0) wanted = 16;
    void* grown = ol_realloc_i(*block, wanted);
    if (grown == nullptr) return 0;
    *block = grown;
    *size = wanted;
    return 1;
}

// Brings the block to exactly wanted bytes, except that a larger one is left alone, as a success,
// unless shrinking is allowed.
int ol_membuf_fit(void** block, size_t* size, size_t wanted, int allow_shrink) {
    if (*size == wanted) return 1;
    if (*size > wanted && !allow_shrink) return 1;
    // Reached only when shrinking is allowed. The block is freed explicitly, so the outcome does
    // not depend on what a reallocation to zero bytes returns.
    if (wanted == 0) {
        ol_free_i(*block);
        *block = nullptr;
        *size = 0;
        return 1;
    }
    // Kept apart from *block: after a failure the old block is still valid and still the caller's.
    void* fitted = ol_realloc_i(*block, wanted);
    if (fitted == nullptr) return 0;
    *block = fitted;
    *size = wanted;
    return 1;
}

void ol_membuf_wipe(void** block, size_t* size) {
    // explicit_bzero is used because a plain memset before a free may be optimised away. The block
    // stays allocated, so the wipe has to come before ol_membuf_free, which clears pointer and
    // size.
    if (*block != nullptr && *size > 0) explicit_bzero(*block, *size);
}

void ol_membuf_free(void** block, size_t* size) {
    ol_free_i(*block);
    *block = nullptr;
    *size = 0;
}

void* ol_malloc_i(size_t size) {
    return ut_malloc(size);
}
void* ol_realloc_i(void* block, size_t size) {
    return ut_realloc(block, size);
}
void ol_free_i(void* block) {
    ut_free(block);
}
// The size of a block is not available here, so the answer is 0 for every block.
size_t ol_malloc_size_i(const void*) {
    return 0;
}

void* ol_malloc_dup_mem(const void* source, size_t length) {
    if (source == nullptr) return nullptr;
    // One byte at least, so that a copy of nothing is not mistaken for a failure.
    void* copy = ol_malloc_i(length > 0 ? length : 1);
    if (copy != nullptr && length > 0) memcpy(copy, source, length);
    return copy;
}

char* ol_malloc_dup_str(const char* text) {
    if (text == nullptr) return nullptr;
    return static_cast<char*>(ol_malloc_dup_mem(text, strlen(text) + 1));
}

void ol_memory_init(void) {}
void ol_memory_fini(void) {}
void ol_memory_exittime(void) {}
void ol_memory_check(void) {}
void ol_memory_query_stats(ol_memory_stats_t* stats) {
    if (stats != nullptr) *stats = ol_memory_stats_t{};
}

// Being noexcept, a null result makes the new expression yield null without running the
// constructor.
void* operator new(size_t size, const ol_new_malloc_t&) noexcept {
    return ol_malloc_i(size > 0 ? size : 1);
}
void* operator new[](size_t size, const ol_new_malloc_t&) noexcept {
    return ol_malloc_i(size > 0 ? size : 1);
}
// Called by the language only when a constructor throws inside the matching new; an ordinary
// delete expression does not come here.
void operator delete(void* block, const ol_new_malloc_t&) noexcept {
    ol_free_i(block);
}
void operator delete[](void* block, const ol_new_malloc_t&) noexcept {
    ol_free_i(block);
}

// ---- threads ----

bool ol_mutex_create(ol_mutex_t* mutex, int recursion, int /*spin*/) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    // Anything but ol_mutex_recursive gives a normal mutex, on which a thread that locks it twice
    // waits for itself. The spin argument has no effect.
    bool ok = pthread_mutexattr_settype(&attr, recursion == ol_mutex_recursive ? PTHREAD_MUTEX_RECURSIVE
                                                                               : PTHREAD_MUTEX_NORMAL) == 0 &&
              pthread_mutex_init(mutex, &attr) == 0;
    // Destroying the attributes does not affect a mutex already made from them.
    pthread_mutexattr_destroy(&attr);
    return ok;
}
void ol_mutex_destroy(ol_mutex_t* mutex) {
    pthread_mutex_destroy(mutex);
}
void ol_mutex_lock(ol_mutex_t* mutex) {
    pthread_mutex_lock(mutex);
}
void ol_mutex_unlock(ol_mutex_t* mutex) {
    pthread_mutex_unlock(mutex);
}
// Any error counts as false, not just a mutex held elsewhere.
bool ol_mutex_trylock(ol_mutex_t* mutex) {
    return pthread_mutex_trylock(mutex) == 0;
}
bool ol_condvar_create(ol_condvar_t* cond) {
    return pthread_cond_init(cond, nullptr) == 0;
}
void ol_condvar_destroy(ol_condvar_t* cond) {
    pthread_cond_destroy(cond);
}
void ol_condvar_signal(ol_condvar_t* cond) {
    pthread_cond_signal(cond);
}
void ol_condvar_broadcast(ol_condvar_t* cond) {
    pthread_cond_broadcast(cond);
}
// The caller must hold the mutex; it is released during the wait and held again on return. Waits
// can end without a signal, so the condition has to be tested again in a loop.
void ol_condvar_wait(ol_condvar_t* cond, ol_mutex_t* mutex) {
    pthread_cond_wait(cond, mutex);
}
