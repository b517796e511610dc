// Byte positions and codes of database and transaction-log pages as the offline tools read
// them (docs/formats.md, "Database and transaction-log files"). Integers on disk are
// little-endian; the accessors below read and write them at any alignment.
#pragma once
#include <cstdint>
#include <cstring>

namespace dbpage {

// Common page head.
constexpr unsigned PAGE_NO = 0;
constexpr unsigned FILE_NO = 4;
constexpr unsigned FLAGS = 6;
constexpr unsigned PAGE_U64 = 8;
constexpr unsigned PAGE_TYPE = 16;
constexpr unsigned FREE = 18;
constexpr unsigned HEAD_SIZE = 20;
constexpr unsigned CHECKSUM_SIZE = 4;

// Flag byte bits.
constexpr uint8_t FLAG_ENCRYPT = 1u << 2;
constexpr uint8_t FLAG_ALWAYS_SUM = 1u << 3;
constexpr uint8_t FLAG_HAS_SUM = 1u << 5;
constexpr uint8_t FLAG_IV_FORM = 1u << 6;

// Definition page.
constexpr unsigned MAGIC = 20;
constexpr unsigned STORE_VERSION = 24;
constexpr unsigned PAGE_SIZE_EXP = 26;
constexpr unsigned DBSPACE_SIZE = 28;
constexpr unsigned LOG_PAGE = 32;
constexpr unsigned LOG_OFFSET = 36;
constexpr unsigned LOG_START_LOW = 38;
constexpr unsigned DB_STAMP = 42;
constexpr unsigned LOG_NAME = 46;
constexpr unsigned LOG_NAME_SIZE = 40;
constexpr unsigned ACTIVE_FLAGS = 86;
constexpr unsigned IV_BASE = 108;
constexpr unsigned ROOT_KEY_VERSION = 126;
constexpr unsigned HEADER_U32_150 = 150;
constexpr unsigned FLAG_WORD = 154;
constexpr unsigned SECTOR0_SUM = 160;
constexpr unsigned OFFSET_172 = 172;
constexpr unsigned WORD_B = 180;
constexpr unsigned LOG_START = 184;
constexpr unsigned OFFSET_192 = 192;
constexpr unsigned PAGE_COUNT = 200;
constexpr unsigned OFFSET_204 = 204;
constexpr unsigned OFFSET_212 = 212;
constexpr unsigned CAPS = 220;
constexpr unsigned ENC_ALGORITHM = 236;
constexpr unsigned ENC_KIND = 238;
constexpr unsigned ENC_SCHEME = 239;
constexpr unsigned LOG_FLAGS = 240;  // u32: the log format's flags
constexpr unsigned KEY_CHECK = 312;
constexpr unsigned OFFSET_336 = 336;
constexpr unsigned OFFSET_344 = 344;
constexpr unsigned OFFSET_352 = 352;
constexpr unsigned LABEL1 = 412;
constexpr unsigned LABEL2 = 508;
constexpr unsigned LABEL_MAX = 48;
constexpr unsigned SECTOR1_SUM = 700;
constexpr unsigned CREATED = 708;
constexpr unsigned BLOCK_716 = 716;
constexpr unsigned KDF_ITERATIONS = 804;
constexpr unsigned KDF_SCHEME = 808;
constexpr unsigned WRAPPED_KEY = 809;
constexpr unsigned DEF_PAGE_BYTES = 1024;  // the part of a definition page that is counted

constexpr uint32_t MAGIC_DB = 0xDA7ABA5Eu;
constexpr uint32_t MAGIC_ALT = 0xDA7ABD55u;
constexpr uint32_t MAGIC_THIRD = 0xDAAABD95u;
constexpr uint32_t MAGIC_CHECKPOINT = 0xC4ECB017u;

// Flag-word bits.
constexpr uint32_t FW_PAGE_COUNT_VALID = 1u << 7;
constexpr uint32_t FW_REPORTED = 1u << 8;
constexpr uint32_t FW_CAPS_PRESENT = 1u << 10;
constexpr uint32_t FW_LOG_NAMES_PAGE = 1u << 14;

// Log-format flags (LOG_FLAGS): table definitions carry each column's details (a second width and
// value, the list of published columns).
constexpr uint32_t LF_COLUMN_DETAIL = 0x80;

// Capabilities (bit n of the 128-bit set).
enum : unsigned {
    CAP_CHECKSUMS = 1,
    CAP_16 = 16,
    CAP_TRAILER_37 = 37,
    CAP_40 = 40,
    CAP_TRAILER = 64,
    CAP_CREATED = 86,
    CAP_RAW_KEY = 89,
    CAP_IV_FORM = 91,
    CAP_STRETCHED = 98,
};

// Table pages.
constexpr uint8_t TYPE_DEFINITION = 3;
constexpr uint8_t TYPE_TABLE = 4;
constexpr unsigned TABLE_DIR_SIZE = 20;
constexpr unsigned TABLE_ROWS = 22;
constexpr unsigned TABLE_DIR = 28;

// File numbers.
constexpr uint16_t FILE_LOG = 13;
constexpr uint16_t FILE_REFUSED = 14;

// Page sizes the library accepts: 2^10 to 2^16 bytes.
constexpr unsigned MIN_PAGE_EXP = 10;
constexpr unsigned MAX_PAGE_EXP = 16;

inline uint16_t get16(const void* p, unsigned at) {
    const uint8_t* b = static_cast<const uint8_t*>(p) + at;
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t get32(const void* p, unsigned at) {
    const uint8_t* b = static_cast<const uint8_t*>(p) + at;
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
inline uint64_t get64(const void* p, unsigned at) {
    return static_cast<uint64_t>(get32(p, at)) | static_cast<uint64_t>(get32(p, at + 4)) << 32;
}
inline void put16(void* p, unsigned at, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p) + at;
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(void* p, unsigned at, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p) + at;
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(void* p, unsigned at, uint64_t v) {
    put32(p, at, static_cast<uint32_t>(v));
    put32(p, at + 4, static_cast<uint32_t>(v >> 32));
}
inline uint8_t* bytes(void* p) {
    return static_cast<uint8_t*>(p);
}
inline const uint8_t* bytes(const void* p) {
    return static_cast<const uint8_t*>(p);
}

inline bool has_cap(const uint32_t caps[4], unsigned n) {
    return (caps[n / 32] >> (n % 32)) & 1u;
}
inline bool valid_page_exp(unsigned exp) {
    return exp >= MIN_PAGE_EXP && exp <= MAX_PAGE_EXP;
}

}  // namespace dbpage

// Kind-1 error codes of opening and reading database files.
enum : int32_t {
    DBERR_PAGE_MARKED = -29924,
    DBERR_ROW_OFFSET = -29925,
    DBERR_DIRECTORY = -29926,
    DBERR_CHECKSUM = -29928,
    DBERR_LOG_NAME_FIT = -29962,
    DBERR_NO_LOG_NAMES = -29963,
    DBERR_NO_KEY_BACKUP = -29968,  // also: labels not allocated, header of the wrong address
    DBERR_CRYPTO_32 = -29970,
    DBERR_NO_PROVIDER = -29971,
    DBERR_UNSUPPORTED_ENC = -29972,
    DBERR_NO_KEY = -29973,
    DBERR_WRONG_KEY = -29974,
    DBERR_NO_NEWTS = -29978,
    DBERR_NO_PLUGIN = -29979,
    DBERR_CRYPTO = -29944,
    DBERR_OTHER_DB = -29995,
    DBERR_REFUSED = -29997,
    DBERR_TOO_OLD = -29998,
    DBERR_NOT_HEADER = -30000,
};
