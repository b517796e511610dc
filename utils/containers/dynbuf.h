// Dynamic byte buffer: a plain record grown in 16-byte steps, for texts and scripts whose
// length is found only while building them.
//
// The owner zero-fills an a_dynb before first use and releases it with dynb_fini (or takes
// the block with dynb_steal). The buffer keeps no terminator of its own: only dynb_null and
// dynb_appstr write one, just past the length. The _el forms use the same record for arrays
// of fixed-size elements; length and capacity then count elements.
//
// Failure: when the block cannot be grown (heap exhausted, or the buffer would reach 4 GiB)
// or an offset lies outside the buffer, the buffer is left exactly as it was and the call
// says so: pointer results are null, boolean results false. Nothing is written through a
// null block.
#pragma once
#include <cstdint>

struct a_dynb {
    uint32_t length;    // bytes (elements, for the _el forms) in use
    uint32_t capacity;  // bytes (elements) the block holds
    char* data;         // from the memory layer; null while capacity is 0
};

typedef int (*a_dynb_foreach_fn)(a_dynb* buffer, void* item);

extern "C" {
// Room for n more bytes, length unchanged; returns data + length.
char* dynb_add(a_dynb* b, uint32_t n);
// dynb_add, then length += n; returns the start of the n new (undefined) bytes.
char* dynb_extend(a_dynb* b, uint32_t n);
char* dynb_appbuf(a_dynb* b, uint32_t n, const void* bytes);
// Appends the text and its terminator; the length excludes the terminator. Null is ignored.
bool dynb_appstr(a_dynb* b, const char* text);
char* dynb_appchr(a_dynb* b, char c);
// Writes a terminator just past the length without counting it.
bool dynb_null(a_dynb* b);
// Opens a gap of n bytes at offset; returns the gap's start.
char* dynb_insert(a_dynb* b, uint32_t offset, uint32_t n);
bool dynb_insstr(a_dynb* b, uint32_t offset, const char* text);
// Puts the byte before and after the contents (both or neither).
bool dynb_quote(a_dynb* b, char c);
bool dynb_delete(a_dynb* b, uint32_t offset, uint32_t n);
// Drops trailing blanks and zero bytes; returns the new length.
uint32_t dynb_trim(a_dynb* b);
// Drops leading blanks; returns how many.
uint32_t dynb_trim_left(a_dynb* b);
bool dynb_pad(a_dynb* b, uint32_t width);
// Reallocates the block to exactly n bytes; length and capacity become n (0 releases it).
bool dynb_chop(a_dynb* b, uint32_t n);
// Returns the block sized to the length (null when empty) and zeroes the record.
char* dynb_steal(a_dynb* b);
void dynb_fini(a_dynb* b);

void* dynb_extend_el(a_dynb* b, uint32_t n, uint32_t elsize);
void* dynb_insert_el(a_dynb* b, uint32_t index, uint32_t n, uint32_t elsize);
bool dynb_delete_el(a_dynb* b, uint32_t index, uint32_t n, uint32_t elsize);

// Calls fn(b, data + k) for k = 0, step, 2*step, ... below the length taken as bytes;
// returns the last result, 0 when nothing was called (empty buffer or step 0).
int dynb_foreach(a_dynb* b, uint32_t step, a_dynb_foreach_fn fn);
}
