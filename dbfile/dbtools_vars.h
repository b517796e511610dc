// The per-file state of the offline file tools (a_dbtools_vars, also named a_headpage_info):
// what the definition page of a database or transaction-log file says, the page size and
// checksum layout derived from it, the page encrypter, and the attachment of the store
// interface. Also the header checks and the transaction-log names a definition page records.
//
// A record starts all zero (callers construct it and then clear every byte) and serves one
// file and one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "security/block_cipher.h"
#include "utils/time/timestamp.h"
#include "utils/ut_errorcode.h"

class DBEngBlockEncrypter;
class ITYTools;
class ITYToolSupport;
struct a_store_descriptor;

// A page address: page number and file number (0 to 12 database files, 13 the transaction log).
struct a_page_id {
    uint32_t page = 0;
    uint16_t file = 0;
};

// Storage-layer generation of a file, 0 to 8; 255 for a file with a capability unknown here.
typedef int a_db_store_version;
constexpr a_db_store_version DB_STORE_UNKNOWN = 255;

struct a_dbtools_vars {
    uint32_t db_stamp;
    uint32_t page_size;
    uint32_t usable_page_size;
    uint16_t header_format;
    uint32_t flag_word;
    uint16_t word_a;
    uint16_t word_b;
    uint64_t offset_172;
    uint64_t offset_192;
    uint64_t log_start_offset;
    uint32_t compressed;
    uint64_t offset_204;
    uint64_t offset_212;
    uint32_t caps[4];
    uint32_t enc_algorithm;
    DBEngBlockEncrypter* encrypter;
    uint64_t offset_336;
    uint64_t offset_344;
    uint64_t offset_352;
    uint32_t checksum_size;
    uint32_t has_checksums;
    uint16_t enc_kind;
    uint32_t checksum_flag_request;
    a_timestamp created;
    uint8_t block_716[16];
    uint64_t field_732;
    uint8_t block_740[16];
    uint64_t field_756;
    uint64_t field_764;
    uint8_t block_772[16];
    uint8_t block_788[16];
    uint8_t iv_base[16];
    uint32_t kdf_iterations;
    uint8_t kdf_scheme;
    uint32_t root_key_version;
    char root_key_hash[65];
    uint32_t store_instance;
    a_store_descriptor* store;
    ITYTools* tools;
    ITYToolSupport* support;
    int32_t page_size_exp;
    uint32_t attached_page_size;
    int32_t fd;
    uint32_t header_page;
    uint16_t header_file;
    uint32_t page_size_known;
    char* label1;  // 50 bytes each while attached
    char* label2;

    a_dbtools_vars();
    void SetHasChecksums() { has_checksums = 1; }
    bool cap(unsigned n) const { return (caps[n / 32] >> (n % 32)) & 1u; }
};
typedef a_dbtools_vars a_headpage_info;

// Clears a record to its starting state (all zero, no descriptor open).
void ClearDBToolsVars(a_dbtools_vars* vars);

UTErrorCode MakeDBError(int32_t code);

// Reads the header into the record and sets up its page encrypter (key may be null).
UTErrorCode DoGetDbAttributes(a_dbtools_vars* vars, const void* page, const char* key, a_cipher_error* err,
                              uint32_t instance, bool backup);
// Fills the record from the header's common fields; 0 or -29998.
int32_t CopyCommonHeaderInfo(a_dbtools_vars* vars, const void* page);
// Header checks of a definition page against the address it must have (vars may be null).
UTErrorCode DoVerifyDefPage(a_dbtools_vars* vars, const void* page, a_page_id expected, bool alternate,
                            bool admit_third);
// The same checks for the header of a transaction-log file that belongs to the open database.
UTErrorCode VerifyLogPage(a_dbtools_vars* vars, const void* page);
bool GetInternalStoreVersion(const void* page, uint32_t* version, uint32_t* other);

// Log names. The area of a log-names page ends 4 bytes before the end of the page.
int32_t DoGetLogNamesFromPage(void* page, char** log, char** mirror, char** rest, const a_dbtools_vars* vars);
int32_t DoGetAndChangeLogName(void* page, const char* name, uint32_t page_size, int which);
int32_t DoSetLogNames(void* header, a_dbtools_vars* vars, const char* log, const char* mirror,
                      void* names_page);
int32_t DoChangeString(char* text, const char* replacement, char* limit, char* end);
