// Scrambled configuration files and values (obfuscation, not encryption with a user secret).
//
// Container form (whole files): the data in a short or long container, scrambled by a
// stream scrambler, optionally bound to this machine and/or the effective user by a header.
// Value form (single texts such as an encoded password): scrambled bytes as lowercase
// hexadecimal digits. The byte layouts and the built-in keys are in docs/formats.md. The keys
// are a setting: files and values are read back only under the keys they were written with.
#pragma once
#include <cstddef>
#include <cstdint>

struct an_ini_scramble_keys {
    uint8_t start_state[256];  // initial table of the stream scrambler
    uint8_t value_key[14];
    uint8_t value_mask;
    uint8_t short_tag[4];
    uint8_t long_tag[4];
};

// The built-in keys.
const an_ini_scramble_keys& IniScrambleDefaultKeys();
// Replaces the keys for the whole process (kept by pointer: the record must outlive every use;
// null restores the built-in keys). Meant to be called while the process starts.
void IniScrambleSetKeys(const an_ini_scramble_keys* keys);
const an_ini_scramble_keys& IniScrambleKeys();

// Test seam: the identity a binding records and checks (null: gethostid / geteuid).
struct an_ini_identity {
    int64_t (*host_id)();
    uint32_t (*user_id)();
};
void IniScrambleSetIdentity(const an_ini_identity* identity);

// What a reader reports.
enum an_ini_file_encrypted_flag : uint32_t {
    INI_FILE_REJECTED = 0,   // bound elsewhere, damaged, or output too small: no data
    INI_FILE_ENCRYPTED = 1,  // the output holds the plain data
    INI_FILE_PLAIN = 2,      // not scrambled: use the input unchanged
};

// Binding flags of encryptIniFile (bit 0 must be set).
enum : uint8_t {
    INI_BIND_NONE = 1,
    INI_BIND_MACHINE = 3,
    INI_BIND_MACHINE_USER = 7,
    INI_BIND_USER = 5,
};

// Scrambles data[n] into out. *size is always set to the needed size when flags bit 0 is
// set; a null out or a *size of 0 is a size query (result 0); an out that is too small
// gives *size 0 and result 0. 1 when out holds the scrambled file.
int encryptIniFile(const void* data, size_t n, void* out, size_t* size, uint8_t flags);
// Reads data[n] into out (whose *size must be at least n). Scrambled input: the plain data,
// terminated, its length in *size, state 1. Plain input: state 2, out untouched. Result 1
// unless the state is 0.
int decryptIniFile(const void* data, size_t n, void* out, size_t* size, an_ini_file_encrypted_flag* state);
// 0 for null data, 1 scrambled, 2 plain.
int IsIniDataEncrypted(const void* data, size_t n);
// True when decryptIniFile takes the data as plain text (no binding header, no container).
bool IniDataReadsAsPlain(const void* data, size_t n);
// As IsIniDataEncrypted over the file; 0 when it cannot be opened or read.
int IsIniFileEncrypted(const char* path);

// Value form. mode 0 uses the value scrambler, any other low byte the container with those
// binding flags. New texts (ut_free); null when memory is short or the mode is refused.
char* IniEncryptBlock(const char* text, unsigned mode);
// Null for a null text, an odd number of digits, or a container that does not read back.
char* IniDecryptBlock(const char* hex);

// ---- Container and scrambler primitives -----------------------------------------------------

// Container length for a payload of n bytes.
uint64_t CCBBRT(uint64_t n);
// buffer holds n payload bytes and has room for size == CCBBRT(n): builds and scrambles the
// container in place. 1 when size does not fit n.
int CCBERT(void* buffer, uint64_t size, uint64_t n);
// Unscrambles a container in place and moves its payload to the front. 0, 1 too short, 2 not
// a container.
int CCBDRT(void* buffer, uint64_t length, uint64_t* n);
// 0 when the buffer starts like a container, 1 when below 7 bytes, else 2.
int CCBIRT(const void* buffer, uint64_t length);

struct a_scramble_state {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};
void MLBPRT10(a_scramble_state* state);
void MLBERT10(void* buffer, uint64_t length, a_scramble_state* state);
void MLBDRT10(void* buffer, uint64_t length, a_scramble_state* state);
