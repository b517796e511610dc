// Bounded string functions and text utilities.
//
// Every copy, join or format into a fixed buffer names the buffer's size in bytes, terminator
// included. The text left behind is always terminated when the size allows one (size >= 1),
// and the result tells whether the whole source fitted: a cut is never an error here, the
// caller decides. Chained forms also hand back `end` and `remaining`, meant to be passed as the
// destination and size of the next call; either out-argument may be null.
//
// Comparisons and case changes fold only ASCII A-Z, except stristr, which walks by the
// characters of a locale. Multibyte knowledge comes through utils/ut_mbcs.h.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>  // stpcpy: the platform's copy has the wanted contract

class UTLocale;

// ---- Bounded copy and join ----------------------------------------------------------------

// Copies src into dst[size]. Null src empties a non-null dst (size >= 1) and gives false.
// True when strlen(src) <= size - 1 (with size 0: only for an empty source).
bool ut_strcpy(char* dst, size_t size, const char* src);
// As ut_strncpy with the source's whole length as limit; a null src is as above, outs unwritten.
bool ut_strcpy(char* dst, size_t size, const char* src, char** end, size_t* remaining);

// Copies the first k = min(n, strnlen(src)) bytes (src is not read past n). Null src: dst
// untouched, end = dst, remaining = size, true only for n == 0. Size 0: nothing written,
// end = dst, remaining 0, false. Fits (k < size): remaining = size - k, but 1 is reported as 0;
// true. Cut: size - 1 bytes, remaining 0, false. Always end = dst + size - remaining.
bool ut_strncpy(char* dst, size_t size, const char* src, size_t n, char** end = nullptr,
                size_t* remaining = nullptr);

// Appends src to the terminated text in dst[size]. Null src empties a non-null dst (size >= 1)
// and gives false. Size 0: dst neither read nor written, true only for an empty source.
bool ut_strcat(char* dst, size_t size, const char* src);
// Chained: end = the new terminator; remaining = size - new length while room is left over,
// else 0. Size 0: end = dst, remaining 0. Null src as above, outs unwritten.
bool ut_strcat(char* dst, size_t size, const char* src, char** end, size_t* remaining);
// Appends the first min(n, strnlen(src)) bytes; the rest of dst behaves as ut_strncpy into a
// buffer of the room left (same result, end and remaining rules). Null src as ut_strcat.
bool ut_strncat(char* dst, size_t size, const char* src, size_t n, char** end = nullptr,
                size_t* remaining = nullptr);

// Copies min(size, n) bytes, no terminator; end = dst + copied, remaining = size - copied.
// True when n <= size.
bool ut_memcpy(void* dst, size_t size, const void* src, size_t n, char** end = nullptr,
               size_t* remaining = nullptr);

// Bytes before the terminator, at most n (text is not read past n).
size_t ut_strnlen(const char* text, size_t n);

// printf into dst[size]. The length written when it fits (< size), else -1 (cut or format
// error); a cut output stays in dst, terminated. Size 0: nothing written, -1.
int ut_vsnprintf(char* dst, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int ut_snprintf(char* dst, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- Duplicates and comparisons -------------------------------------------------------------

// Copies from ut_alloc (release with ut_free); null for a null text or no memory.
char* ut_strdup(const char* text);
char* ut_strndup(const char* text, size_t n);  // at most n bytes, terminated

// Same pointer (both null included): 0; a null: 1 (null sorts last); b null: -1; else strcasecmp.
int ut_stricmp(const char* a, const char* b);

// Case-insensitive search of needle in haystack (lengths in bytes), stepping by whole
// characters of the locale's character set. First match or null (also for a null argument).
char* stristr(const char* haystack, size_t haystack_length, const char* needle, size_t needle_length,
              UTLocale& locale);

extern "C" {
// A-Z folded to a-z; at the first difference: folded byte of a minus folded byte of b (unsigned).
int stricmp(const char* a, const char* b);
int _stricmp(const char* a, const char* b);
int strcmpi(const char* a, const char* b);
int strnicmp(const char* a, const char* b, size_t n);  // at most n bytes
int _strnicmp(const char* a, const char* b, size_t n);
int memicmp(const void* a, const void* b, size_t n);  // exactly n bytes, zeros included
int _memicmp(const void* a, const void* b, size_t n);
char* strlwr(char* text);  // in place, returns text
char* strupr(char* text);

// ---- Small text helpers -----------------------------------------------------------------

// True for null, n == 0, or no byte of the n with its top bit set.
bool isAscii7(const char* text, size_t n);
size_t ut_wcslen(const uint16_t* text);  // 16-bit units before a zero unit
// Cuts trailing blanks (0x20 only); returns the new length; null gives 0.
int32_t RTrim(char* text);

// ---- Portability functions ------------------------------------------------------------------

// Sleeps, resuming after a signal for the time that remained.
void delay(uint32_t milliseconds);
// Puts another sleep in delay's place (null restores the real one); for tests that keep time with a
// fake clock. Returns the previous replacement, or null.
typedef void (*a_delay_fn)(uint32_t milliseconds);
a_delay_fn ut_set_delay_fn(a_delay_fn fn);
// Locates a file by name, else along the ":"-separated directories of an environment
// variable. result holds 4096 bytes; it is left empty when nothing is found.
void _searchenv(const char* name, const char* variable, char* result);
// Absolute, normalised form of path ("." and ".." resolved, runs of "/" collapsed) in
// buffer[size]. A null buffer gets a 4096-byte block from malloc (release with free). A ".."
// that would climb above the root fails. Null on failure (errno ENOMEM or ERANGE when the
// output does not fit). Thread-safe.
char* _fullpath(char* buffer, const char* path, size_t size);
}

// ---- Quoting and dump writers ------------------------------------------------------------

// Receives the output piece by piece.
typedef void (*a_print_sink_fn)(const char* bytes, size_t count, void* context);

// Writes text[length] as a quoted literal: quote (null/empty: none) around it when add_quotes,
// a one-character quote doubled inside when double_quote, the escape character doubled, bytes
// below 0x20 as escape "x" HH. Double-byte characters of the operating-system character set are
// kept whole.
void print_ascii_string(const char* text, size_t length, const char* quote, char escape, unsigned add_quotes,
                        unsigned double_quote, a_print_sink_fn sink, void* context);
// Each byte as escape "x" HH, between the quotes when add_quotes and a quote is given.
void print_hex_string(const void* bytes, size_t length, const char* quote, char escape, unsigned add_quotes,
                      a_print_sink_fn sink, void* context);
// Each byte as HH, one sink call per byte.
void print_binary_string(const void* bytes, size_t length, a_print_sink_fn sink, void* context);
