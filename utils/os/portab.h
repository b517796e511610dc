// Portability layer: self-contained primitives used mainly by the network client streams.
// Dynamic loading, number <-> text, BSD bounded copy/append, growable memory blocks,
// mutexes and condition variables. Fixed buffers and small output streams are in
// utils/portab_io.h. Nothing here keeps shared state.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

// ---- dynamic loading ----
typedef uint32_t ol_dl_load_flags;
constexpr ol_dl_load_flags ol_dl_load_lazy = 1;   // else immediate binding
constexpr ol_dl_load_flags ol_dl_load_local = 2;  // else global symbols
typedef void (*ol_dl_func_t)(void);

bool ol_dl_load_library(const char* path, ol_dl_load_flags flags, void** handle);  // null handle on failure
void ol_dl_unload_library(void* handle);                                           // null is ignored
ol_dl_func_t ol_dl_get_func(void* handle, const char* name);
void* ol_dl_get_symbol(void* handle, const char* name);
// The dynamic linker's last error text (consumed); its length, 0 and an empty buf when none.
size_t ol_dl_get_diagnostic(char* buf, size_t size);

// ---- numbers ----
// Digits in radix 2..16 ("0123456789abcdef"); returns the size needed with the terminator.
// The text is written only when it fits whole, else buf is emptied (size permitting).
// An unsupported radix returns 0.
size_t ol_u64tostr(uint64_t value, char* buf, size_t size, unsigned radix);
size_t ol_i64tostr(int64_t value, char* buf, size_t size, unsigned radix);

// Standard conversions with a result: 0 a value was read, 1 no number (nothing consumed, an
// invalid base, a null text), 2 out of range (the clamped value is stored). Text after
// the number is no error; end (when given) shows where the number stopped.
enum { ol_conv_ok = 0, ol_conv_none = 1, ol_conv_range = 2 };
int ol_strtol(long* out, const char* text, const char** end, int base);
int ol_strtoll(long long* out, const char* text, const char** end, int base);
int ol_strtoul(unsigned long* out, const char* text, const char** end, int base);
int ol_strtoull(unsigned long long* out, const char* text, const char** end, int base);
int ol_strtoi64(int64_t* out, const char* text, const char** end, int base);
int ol_strtou64(uint64_t* out, const char* text, const char** end, int base);
// Converted as 64-bit; a value beyond the 32-bit range is clamped to the limit and gives 2.
int ol_strtoi32(int32_t* out, const char* text, const char** end, int base);
int ol_strtou32(uint32_t* out, const char* text, const char** end, int base);
// Unsigned scan with an optional sign: skips white space, takes "+"/"-" (sign 1/-1, else 0),
// "0x" selects hexadecimal for base 0 or 16, a leading "0" octal for base 0. Returns 0 with
// the value (negated for "-"), 1 with 0 when no digit was read (end = text), 2 with
// 2^64-1 on overflow (end still after the last digit).
int ol_scanu64(uint64_t* out, const char* text, const char** end, int* sign, int base);

// ---- strings and memory ----
size_t ol_strlcpy(char* dst, const char* src, size_t size);
size_t ol_strlcat(char* dst, const char* src, size_t size);
const char* ol_strmatchprefix(const char* text, const char* prefix);  // just after prefix, or null
void* ol_memmem_impl(const void* haystack, size_t length, const void* needle, size_t needle_length);
char* ol_strerror(int code, char* buf, size_t size);  // returns buf

// Growable blocks (*block, *size). expand: to max(2 * size, minimum), 16 when both are 0.
// fit: exactly wanted, a larger block kept unless allow_shrink. Both return 0 and leave the
// block unchanged when the size overflows or memory runs out.
int ol_membuf_expand(void** block, size_t* size, size_t minimum);
int ol_membuf_fit(void** block, size_t* size, size_t wanted, int allow_shrink);
void ol_membuf_wipe(void** block, size_t* size);
void ol_membuf_free(void** block, size_t* size);

struct ol_memory_stats_t {
    uint64_t allocations;
    uint64_t frees;
    uint64_t bytes_in_use;
    uint64_t peak_bytes;
};

// The library heap (through the memory layer, so failure injection covers this layer too).
void* ol_malloc_i(size_t size);
void* ol_realloc_i(void* block, size_t size);
void ol_free_i(void* block);
size_t ol_malloc_size_i(const void* block);  // always 0: block sizes are not tracked
void* ol_malloc_dup_mem(const void* source, size_t length);
char* ol_malloc_dup_str(const char* text);
void ol_memory_init(void);
void ol_memory_fini(void);
void ol_memory_exittime(void);
void ol_memory_check(void);
void ol_memory_query_stats(ol_memory_stats_t* stats);

// new (ol_new_malloc) T(...) takes memory from ol_malloc_i and yields null on failure
// instead of throwing; release with ol_delete.
struct ol_new_malloc_t {};
inline constexpr ol_new_malloc_t ol_new_malloc{};
void* operator new(size_t size, const ol_new_malloc_t&) noexcept;
void* operator new[](size_t size, const ol_new_malloc_t&) noexcept;
void operator delete(void* block, const ol_new_malloc_t&) noexcept;
void operator delete[](void* block, const ol_new_malloc_t&) noexcept;
template <typename T>
void ol_delete(T* object) {
    if (object == nullptr) return;
    object->~T();
    ol_free_i(object);
}

// ---- threads ----
typedef pthread_mutex_t ol_mutex_t;
typedef pthread_cond_t ol_condvar_t;
enum ol_mutex_recursion { ol_mutex_normal = 0, ol_mutex_recursive = 1 };

bool ol_mutex_create(ol_mutex_t* mutex, int recursion, int spin);  // spin is not used
void ol_mutex_destroy(ol_mutex_t* mutex);
void ol_mutex_lock(ol_mutex_t* mutex);
void ol_mutex_unlock(ol_mutex_t* mutex);
bool ol_mutex_trylock(ol_mutex_t* mutex);
bool ol_condvar_create(ol_condvar_t* cond);
void ol_condvar_destroy(ol_condvar_t* cond);
void ol_condvar_signal(ol_condvar_t* cond);
void ol_condvar_broadcast(ol_condvar_t* cond);
void ol_condvar_wait(ol_condvar_t* cond, ol_mutex_t* mutex);
