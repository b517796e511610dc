// Log positions: the byte offset of a record in a database's endless log sequence, as text.
// RedoPosToString gives the one form every tool and site exchanges; RedoPosCustomString a
// consumer's display form; StringToRedoPos reads the plain form back. Thread-safe (no state).
#pragma once
#include <cstddef>
#include <cstdint>

// The position that means "none".
constexpr uint64_t REDO_POS_NONE = ~uint64_t(0);

struct a_redo_pos_format {
    uint32_t hexadecimal;  // digits in base 16 (upper case)
    uint32_t relative;     // show the position minus base_offset
    uint32_t pages;        // page number ":" offset in the page
    uint64_t base_offset;  // ~0: nothing is subtracted
    uint32_t page_size;    // must not be 0 with pages
};

// "0" then the decimal digits, padded on the left with "0" to 10 characters; cut to the buffer
// and always terminated. Returns what ut_strcpy returns (false when cut). Callers pass 23 bytes.
bool RedoPosToString(uint64_t pos, char* buffer, uint64_t size);
// The display form; a page size of 0 with pages gives the plain digits in the chosen base.
bool RedoPosCustomString(uint64_t pos, char* buffer, uint64_t size, const a_redo_pos_format* format);
// The same display form (null: the plain form) into out, which has room for kRedoPosTextMax bytes;
// not terminated. Returns its length, at most 32.
constexpr size_t kRedoPosTextMax = 48;
size_t RedoPosCustomText(uint64_t pos, char* out, const a_redo_pos_format* format);
// The value of the leading decimal digits; 0 without one, or when the value passes 2^64 - 1.
uint64_t StringToRedoPos(const char* text);
// A whole text that is a position: decimal digits only, at least one, the value below
// REDO_POS_NONE (which means none). False for anything else, out untouched.
bool ParseRedoPos(const char* text, uint64_t* out);
