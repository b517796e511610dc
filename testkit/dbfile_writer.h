// Writes database and transaction-log files from the format description (docs/formats.md,
// "Database and transaction-log files"), independently of the library's reader: the definition
// page, table pages, log pages and the log-names page, each sealed into its stored form (layout
// exchange, encryption in every form, checksum). Also the secure store's records file.
//
//   testkit::DbFileSpec spec;                 // a database file of the current format
//   spec.encryption = testkit::DbEncryption::stretched;  spec.key = "secret";
//   testkit::DbFileWriter w(spec);
//   w.add_page(w.table_page(1, {{1, 2, 3}}));
//   w.write(path);
//
// Pages are added in clear, as a reader hands them out; page n is the n-th added (page 0, the
// definition page, is built from the DbFileSpec). Damage is made on the bytes afterwards.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

typedef std::vector<uint8_t> Page;

enum class DbEncryption {
    none,
    key_text,   // a key text folded into the cipher key (no capability 98)
    stretched,  // a key text stretched with the header's salt (capability 98)
    root_key,   // a database key wrapped by a root key of the secure store (capability 89)
    scrambler,  // the legacy scrambler "simple"
};

struct DbFileSpec {
    uint32_t page_size = 4096;
    uint16_t file_no = 0;  // 13: a transaction-log file
    uint32_t db_stamp = 0x0ABCDEF1;
    // Capability bits; the store version follows from them (98: version 8).
    std::vector<unsigned> caps = {1, 16, 64, 98};
    bool caps_present = true;         // flag-word bit 10
    uint32_t magic = 0xDA7ABA5Eu;     // at 20
    uint16_t internal_version = 200;  // u16 at 24
    uint32_t header_page_no = 0;

    std::string log_name;  // inline at 46 unless names_page is set
    std::string mirror_name;
    uint32_t names_page = 0;  // page number of a log-names page (flag-word bit 14)
    std::string names_extra;  // further text after the mirror name

    uint64_t log_start = 0;
    // A log's own fields (docs/formats.md, "Transaction-log header, entries and items"): the
    // truncation offsets of the log transfer manager (172), of message replication (192) and of
    // synchronization (212), the sent position (352), the generation (word B at 180).
    uint64_t offset_172 = ~0ull, offset_192 = ~0ull, offset_212 = ~0ull, offset_352 = ~0ull;
    uint16_t word_b = 0;
    uint64_t last_checkpoint = 0;                // u64 at 204
    uint64_t back_position = 0, back_limit = 0;  // u64 at 336 and 344 (0: none)
    uint32_t log_flags = 0;                      // u32 at 240
    uint16_t log_version = 0;                    // u16 at 244; 0 reads as 41
    uint32_t created[2] = {0, 0};                // 708 and 712 (capability 86)
    // Timeline blocks (capability 40): id, creation time, parent id, parent creation time, branch
    // offset, two further ids.
    uint8_t timeline_id[16] = {};
    uint32_t timeline_created[2] = {0, 0};
    uint8_t parent_id[16] = {};
    uint32_t parent_created[2] = {0, 0};
    uint64_t branch_offset = 0;
    uint8_t further_id1[16] = {}, further_id2[16] = {};
    uint32_t page_count = 0;  // written at 200 with flag-word bit 7 when not 0
    bool log_active = false;  // active flag of file 13
    std::string label1 = "UTF-8", label2 = "UTF-8";
    uint8_t iv_base[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

    DbEncryption encryption = DbEncryption::none;
    uint8_t algorithm = 4;          // 2 AES-128, 4 AES-256 (1 with the scrambler)
    uint8_t kind = 1;               // 1 every page but page 0; 2 pages that set bit 2 of their flag byte
    std::string key;                // key text
    uint32_t kdf_iterations_k = 1;  // thousands
    std::vector<uint8_t> root_key;  // 32 bytes
    uint32_t root_key_version = 1;
    std::vector<uint8_t> database_key;  // 32 bytes wrapped by the root key
    uint8_t scheme_byte = 0;            // byte 239
    // When set, stands in for AES under the page key (the key-check block and the pages): a test
    // that binds a cipher provider of its own makes files that provider reads. CBC-like in place
    // over n bytes (a multiple of 16) with the run's IV.
    std::function<void(uint8_t* data, size_t n, const uint8_t iv[16])> cipher;
};

class DbFileWriter {
  public:
    explicit DbFileWriter(const DbFileSpec& spec);

    const DbFileSpec& spec() const { return spec_; }
    uint32_t page_size() const { return spec_.page_size; }
    bool trailer_layout() const;
    bool has_cap(unsigned n) const;

    // Pages in clear.
    Page header_page() const;
    Page empty_page(uint32_t page_no, uint16_t file_no, uint8_t type) const;
    // Rows are placed after the directory; extra_directory adds unused directory bytes.
    Page table_page(uint32_t page_no, const std::vector<std::vector<uint8_t>>& rows,
                    unsigned extra_directory = 0) const;
    // A transaction-log page holding data from byte 20 (free offset 20 + its size).
    Page log_page(uint32_t page_no, const std::vector<uint8_t>& data) const;
    Page names_page() const;
    // Sets bit 2 of the flag byte: the page is encrypted in a database of kind 2.
    static void mark_encrypted(Page& page);

    // The stored form of a page.
    Page seal(Page page, uint32_t page_no) const;

    void add_page(Page clear);
    size_t page_count() const { return pages_.size(); }
    // The whole file: every page sealed (the header first).
    std::vector<uint8_t> file_bytes() const;
    bool write(const std::string& path) const;

  private:
    void encrypt_page(Page& p, uint32_t page_no, uint8_t* flag) const;
    std::vector<uint8_t> page_key() const;

    DbFileSpec spec_;
    std::vector<Page> pages_;  // page 1 onwards
};

// The secure store's records file ("records" in dir, mode 0600): name, type T (text) or B
// (binary, written in hexadecimal), value.
struct VksRecord {
    std::string name;
    bool binary;
    std::vector<uint8_t> value;
};
bool write_vks_records(const std::string& dir, const std::vector<VksRecord>& records, unsigned mode = 0600);
VksRecord vks_text(const std::string& name, const std::string& text);
VksRecord vks_binary(const std::string& name, const std::vector<uint8_t>& bytes);

// A key given as "@@HEX@@" and two upper-case hexadecimal digits a byte.
std::string hex_key_text(const std::vector<uint8_t>& key);

// The 16-byte key-check marker (docs/formats.md).
extern const uint8_t kDbKeyMarker[16];

}  // namespace testkit
