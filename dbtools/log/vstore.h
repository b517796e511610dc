// The temporary operation store. A VStore stages one connection's output (one entry per piece,
// each tagged with an operation type and a 32-bit value) in 4096-byte pages of a temporary page
// file behind a page cache, so a transaction of any size fits in flat memory. It can undo the
// last units, mark entries deleted, read an entry back by handle, and hand its entries to an
// output callback in stored order or, for a VAdmin made with the reverse option, in reverse
// order of units. VAdmin owns the page files, the blob stores and the environment they share.
//
// Store page (little-endian): u16 data end, u16 undo-unit count, u16 entry count, entry data
// from offset 6 upward, and the 8-byte descriptor of entry i (u16 data offset, u8 type, u8 flags,
// u32 value) at 4096 - 8 * i. Descriptor flags: bit 0 made inside a trigger, 1 starts an undo
// unit, 2 continues the previous page's last entry, 3 continues on the next page, 4 a later entry
// of a group, 5 the group goes on after it, 6 deleted.
//
// Failures go to the environment's fatal function: 4 memory, 1 store or page file, 3 temporary
// file; when it returns, the call gives its failure result. Thread-compatible: a VAdmin and its
// stores belong to one scan or synchronization run.
#pragma once
#include <cstdint>
#include <cstring>

#include "dbtools/log/account_manager.h"
#include "dbtools/log/vfile.h"

class UTLangStringBase;
class VStore;
struct a_output_param;
struct a_output_share;

// Returns the bytes it took; anything but the entry's length is a failure.
typedef int (*a_output_callback)(a_output_param* param, a_output_share* share, void* record);

struct a_v_entry_hdl {
    uint32_t page;  // index of the page within the store's file
    uint16_t desc;  // low 13 bits: descriptor number from 1 (0: no entry)
};

struct a_output_data {
    const void* data;
    uint32_t length;
    uint64_t position;
    uint16_t connection;
    uint32_t user_id;
    uint8_t op_type;
    uint32_t op_value;
    uint32_t continues_next;   // flag bit 3
    uint32_t continues_prev;   // flag bit 2
    uint32_t group_continues;  // flag bit 5
    uint32_t group_later;      // flag bit 4
    uint32_t in_trigger;       // flag bit 0
    uint32_t row_ops;          // the store's mark bit 2 at output time
    uint32_t undo_start;       // flag bit 1
    uint32_t blob_length;      // blob output only
    uint32_t total;            // running byte total
    uint32_t blob_kind;        // blob output only
    const char* name;
    uint32_t page_index;
    uint16_t desc_number;
    VStore* store;
};

// The stable-queue functions. Pages read back with a version not above `version` use the
// older 6-byte descriptors (u16 offset, u16 value, u8 type, u8 flags).
struct CustomOutput {
    int (*init)(a_message_callback cb, void** state);  // non-zero on success
    void (*fini)(void* state);
    // Non-zero while pages come: at most `size` bytes into page, with their length, the
    // version they were written with and a stop value.
    int (*readPage)(void* state, uint32_t size, void* page, uint32_t* length, uint16_t* version,
                    uint32_t* stop);
    int (*writePage)(void* state, const void* page, uint32_t length);  // non-zero on success
    void (*startDump)(void* state, uint64_t start, uint64_t end);
    void (*stopDump)(void* state);
    int (*startTransaction)(void* state, uint64_t position, uint32_t user_id, uint32_t total_length);
    int (*stopTransaction)(void* state);
    uint32_t enabled;  // stores go to the stable queue instead of the output callback
    uint16_t version;
};
typedef CustomOutput a_stableq_info;

// Bits of VStore::mark, set and cleared by the handler tables.
enum : uint8_t {
    V_MARK_TRIGGER = 1,
    V_MARK_VIEW_REFRESH = 2,
    V_MARK_ROW_OPS = 4,
    V_MARK_UNDO_UNIT = 8,
    V_MARK_COMPACT = 16,
    V_MARK_LOAD_TABLE = 32,
    V_MARK_STATEMENTS = 64,  // statements written since the connection's transaction last ended
};

class VAdmin;

class VStore {
  public:
    static constexpr uint16_t kTriggerStandIn = 27;  // the type of a kept undo-unit start

    ~VStore();  // memory only: VAdmin::destroy gives the pages back
    VStore(const VStore&) = delete;
    VStore& operator=(const VStore&) = delete;

    // 1 when an entry was started, 0 when it was omitted (inside a trigger with the
    // omit-trigger option and no pending undo unit) or could not be made.
    int opInit(unsigned char type, unsigned int value, unsigned short reserve);
    void write(const char* text) {
        if (text) write(text, int(strlen(text)));
    }
    // Inline while the piece fits the open page: a statement is written in many small pieces.
    __attribute__((always_inline)) void write(const void* data, int length) {
        if (length > 0 && writing_ && last_loaded_ && uint32_t(length) < uint32_t(desc_start_ - data_end_) &&
            !((mark & V_MARK_TRIGGER) && omit_trigger_) && data != nullptr) {
            copyPiece(page_ + data_end_, static_cast<const unsigned char*>(data), uint32_t(length));
            data_end_ = uint16_t(data_end_ + length);
            line_length_ += uint32_t(length);
            return;
        }
        writeSpanning(data, length);
    }
    void setGroupStatus(unsigned int on);
    a_v_entry_hdl getEntryHdl() const;
    // 1 after filling data, length, type, value and flags (and *deleted when given); the data
    // lives until the store's page changes. 0 for a handle that names no entry.
    int readEntry(const a_v_entry_hdl* handle, unsigned int* deleted, a_output_data* out);
    void deleteEntry(const a_v_entry_hdl* handle);
    void deleteMultiPageEntry(const a_v_entry_hdl* handle, unsigned int restore);
    // The bytes of a live entry that lies on one page; 0 for any other (deleted, spanning, none).
    uint32_t singlePageLength(const a_v_entry_hdl* handle);
    // Overwrites such an entry with exactly as many bytes (first the a bytes, then the b bytes;
    // a code replaces the first byte of its part when not 0); 1, or 0 when it does not fit.
    int rewriteEntry(const a_v_entry_hdl* handle, const void* a, uint32_t a_length, uint8_t a_code,
                     const void* b, uint32_t b_length, uint8_t b_code);
    // From now on an entry deleted whole on one page (6 bytes or more) is kept by its length, so
    // that a new entry of that length takes its place (takeDeleted) rather than growing the store.
    void reuseDeleted() { reuse_ = true; }
    // 1 with the handle of such an entry of exactly `length` bytes, live again, its bytes the
    // caller's to write (rewriteEntry); 0 when there is none.
    int takeDeleted(uint32_t length, a_v_entry_hdl* handle);
    // Removes the last n undo units; n is capped at the units the store holds.
    void undoOperations(unsigned int n);
    // n undo units of placeholders for operations that left no entry (n from a log may be anything):
    // one entry of the type, the others kept only as a count beneath it, so that a later undo
    // removes them all the same without the store growing by one entry each.
    int placeholders(uint32_t n, unsigned char type);
    void filledStore();
    uint32_t storeToAddress();
    void load_last_page() {
        if (!last_loaded_) reload_last_page();
    }
    void reset();
    // Nonzero on success. Output failures also call the fatal function with 1.
    int outputStore(uint64_t position, unsigned short connection, a_output_callback cb, a_output_param* param,
                    a_output_share* share);
    int outputBlob(int id, a_output_callback cb, a_output_param* param, a_output_share* share);
    uint32_t getBlobTotalLength(int id, unsigned int* pieces);
    uint32_t totalBlobLength(unsigned int* pieces);
    int dump_blob(a_output_callback cb, a_output_param* param, a_output_share* share);

    uint64_t undoUnits() const { return total_units_ + held_units_; }
    uint32_t numPages() const;
    uint32_t deletedBytes() const { return deleted_bytes_; }
    uint32_t lineLength() const { return line_length_; }
    void clearLineLength() { line_length_ = 0; }
    // Operations done by triggers are left out of this store (the VAdmin's option).
    bool dropsTriggerOps() const { return omit_trigger_ != 0; }
    // Whether what is written now is kept: an entry is open and not one of a trigger left out.
    bool keeps() const { return writing_ && !((mark & V_MARK_TRIGGER) && omit_trigger_); }
    // A text written before may be written again as it stands, with the line length it left.
    void setLineLength(uint32_t length) { line_length_ = length; }
    // Where the next byte of the open entry goes. writtenSince gives the bytes written after it
    // while they all lie on the open page; null when the page changed or nothing is being kept
    // (no open entry, or an operation of a trigger left out).
    uint64_t writeMark() const { return uint64_t(last_index_) << 16 | data_end_; }
    const char* writtenSince(uint64_t at, uint32_t* length) const {
        if (!keeps() || !last_loaded_ || at >> 16 != last_index_ || uint16_t(at) > data_end_) return nullptr;
        *length = uint32_t(data_end_ - uint16_t(at));
        return reinterpret_cast<const char*>(page_) + uint16_t(at);
    }
    VFile* file() const { return file_; }

    uint8_t mark = 0;
    uint32_t user_id = 0xffffffffu;
    char name[130] = {};

  private:
    friend class VAdmin;
    VStore() = default;
    // Most pieces are a few bytes: copied in place rather than through a call of memcpy.
    static void copyPiece(unsigned char* to, const unsigned char* from, uint32_t n) {
        if (n > 16) {
            memcpy(to, from, n);
        } else if (n >= 8) {
            copyEnds<uint64_t>(to, from, n);
        } else if (n >= 4) {
            copyEnds<uint32_t>(to, from, n);
        } else {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }
    // n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a word at each end.
    template <class Word>
    static void copyEnds(unsigned char* to, const unsigned char* from, uint32_t n) {
        Word head, tail;
        memcpy(&head, from, sizeof head);
        memcpy(&tail, from + n - sizeof tail, sizeof tail);
        memcpy(to, &head, sizeof head);
        memcpy(to + n - sizeof tail, &tail, sizeof tail);
    }
    int init(VAdmin* admin, a_tc_page_type type);

    bool room(uint32_t bytes) const { return uint32_t(desc_start_ - data_end_) > bytes; }
    int makeDescriptor(uint8_t type, uint32_t value, uint8_t extra_flags);
    void reload_last_page();
    void writeSpanning(const void* data, int length);
    int flush(bool continuation);
    void startPage();
    void putHeader();
    int leaveLastPage();
    bool readPageAt(uint32_t index);
    template <class Visit>
    bool forEachForward(Visit visit);
    bool dropLastPage();
    void undoEntries(uint32_t n);
    bool markDeleted(uint32_t index, uint16_t desc, bool later_piece, uint8_t* flags, uint16_t* count);
    int outputForward(a_output_data* rec, a_output_callback cb, a_output_param* param, a_output_share* share);
    int outputReverse(a_output_data* rec, a_output_callback cb, a_output_param* param, a_output_share* share);
    int outputStable(uint64_t position);
    int fail(int code);
    // The kept deleted entries: per length the head of a chain linked through the entries' own
    // first 6 bytes (u32 page index, u16 descriptor; descriptor 0 ends it).
    struct FreeChain {
        uint32_t length;
        a_v_entry_hdl head;
    };
    FreeChain* chainOf(uint32_t length, bool make);
    void keepDeleted(unsigned char* bytes, uint32_t length, uint32_t index, uint16_t desc);
    void forgetDeleted();

    VEnvironment* env_ = nullptr;
    VAdmin* admin_ = nullptr;
    VFileManager* manager_ = nullptr;
    VFile* file_ = nullptr;
    CustomOutput* out_ = nullptr;
    unsigned char* page_ = nullptr;
    uint16_t data_end_ = 6;
    uint16_t desc_start_ = 4096;
    uint16_t page_size_ = 4096;
    uint16_t count_ = 0;
    uint16_t units_ = 0;
    uint32_t line_length_ = 0;
    uint32_t omit_trigger_ = 0;
    uint32_t reverse_ = 0;
    uint32_t group_status_ = 0;
    uint32_t group_started_ = 0;
    uint32_t last_loaded_ = 1;
    uint32_t last_index_ = 0;
    uint32_t deleted_bytes_ = 0;
    uint32_t total_units_ = 0;  // over every page
    uint8_t cur_type_ = 0;      // of the open entry, for its pieces on later pages
    uint32_t cur_value_ = 0;
    bool writing_ = false;  // an entry is open for write
    bool reuse_ = false;
    FreeChain* chains_ = nullptr;  // open addressing by length; length 0: unused
    uint32_t chain_cap_ = 0, chain_used_ = 0;
    // Placeholder units without entries, bottom first: each lies on top of the first `below` units
    // that have entries.
    struct HeldUnits {
        uint32_t below;
        uint32_t count;
    };
    HeldUnits* held_ = nullptr;
    uint32_t held_used_ = 0, held_cap_ = 0;
    uint64_t held_units_ = 0;
};

class VAdmin {
  public:
    VAdmin() = default;
    ~VAdmin();  // releases memory only; call fini for the orderly end
    VAdmin(const VAdmin&) = delete;
    VAdmin& operator=(const VAdmin&) = delete;

    // Its own environment and a standard cache of cache_bytes. `out` must come from ut_alloc
    // (the VAdmin frees it); null gives a disabled stub. 1, or 0 after the fatal function.
    int init(UTLangStringBase& strings, a_message_callback cb1, a_message_callback cb2,
             a_message_callback cb3, a_message_callback cb4, void (*fatal)(int), CustomOutput* out,
             unsigned int statistics, unsigned int omit_trigger_ops, unsigned int reverse,
             unsigned int cache_bytes, const char* temp_prefix);
    // The caller's environment and cache, neither owned.
    int init(VEnvironment* env, CustomOutput* out, unsigned int omit_trigger_ops, unsigned int reverse,
             VDataCacheBase* cache);
    // Temporary pages are encrypted with a key drawn for this run (an encrypted log's operations
    // must not reach the disk in the clear). Call after init, before the first store.
    int encryptPages();

    VStore* create(a_tc_page_type type);  // null after the fatal function
    void destroy(VStore* store);
    VStore* createBlob(unsigned int length, char kind);
    VStore* getBlob(int id);  // null when there is no such blob
    void destroyAllBlobs();
    uint32_t dumpStableQ(uint64_t* start, uint64_t* end, a_output_callback cb, a_output_param* param,
                         a_output_share* share);
    void fini();

    VEnvironment* env() const { return env_; }
    VFileManager* manager() { return &manager_; }
    uint32_t reverse() const { return reverse_; }
    uint32_t omitTriggerOps() const { return omit_trigger_; }
    // Stores made from now on leave out (or keep) what triggers do.
    void setOmitTriggerOps(uint32_t on) { omit_trigger_ = on; }
    CustomOutput* customOutput() const { return out_; }
    void* stableState() const { return stable_state_; }

  private:
    int common(CustomOutput* out, unsigned int omit_trigger_ops, unsigned int reverse);

    VEnvironment* env_ = nullptr;
    uint32_t owns_env_ = 1;
    VFileManager manager_;
    AccountManager blobs_;
    void* stable_state_ = nullptr;
    CustomOutput* out_ = nullptr;
    uint32_t omit_trigger_ = 0;
    uint32_t reverse_ = 0;
};
