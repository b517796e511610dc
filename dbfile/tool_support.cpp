/*
 * Implements the page support that callers reach through ITYToolSupport: it reads and writes
 * fields of header, table and checkpoint pages and passes encryption and log-name work on to other
 * functions. The object keeps only the tools pointer, which it does not own; through it come the
 * names page in GetLogNames and the page size that bounds AccessRow. Methods that deal in packed
 * 32-bit page words convert them and go through their page-id counterparts. A row is reached in
 * two steps, AccessRow for its place and GetRowInfo for its head.
 */
#include "dbfile/tool_support.h"

#include <cstring>
#include <new>

#include "dbfile/dbfile_layout.h"
#include "dbfile/page_encrypter.h"
#include "dbfile/page_transform.h"
#include "dbfile/store_iface.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

using namespace dbpage;

namespace {

class TYToolSupport final : public ITYToolSupport {
  public:
    explicit TYToolSupport(ITYTools* tools) : tools_(tools) {}

    uint32_t GetPageNo(const void* page) override { return PackPageId(GetPageId(page)); }
    uint16_t GetFree(const void* page) override { return get16(page, FREE); }
    uint16_t GetLogFreeForEmptyPage() override { return HEAD_SIZE; }
    uint32_t Options(const void* page, uint32_t mask) override { return get32(page, FLAG_WORD) & mask; }
    bool GetActiveBit(const void* page, unsigned file) override {
        // The index test comes first, so a file of 16 or more yields false instead of a byte past
        // the flags.
        return file < 16 && bytes(page)[ACTIVE_FLAGS + file] != 0;
    }
    uint32_t redo_page(const void* page) override { return PackPageId(redo_page_id(page)); }
    uint16_t redo_offset(const void* page) override { return get16(page, LOG_OFFSET); }
    uint32_t DbspaceSize(const void* page) override { return get32(page, DBSPACE_SIZE); }
    UTErrorCode GetDBAttributes(a_dbtools_vars* vars, const void* page, uint32_t word, uint32_t,
                                const char* key) override {
        return GetDBAttributesWithPageId(vars, page, SplitPageWord(word), key);
    }
    int32_t Encrypt(a_dbtools_vars* vars, void* page, uint32_t page_no, bool fixup) override {
        return DoEncrypt(vars, page, page_no, fixup, false);
    }
    std::pair<int32_t, int32_t> Decrypt(a_dbtools_vars* vars, void* page, uint32_t page_no,
                                        bool fixup) override {
        return DoDecrypt(vars, page, page_no, fixup);
    }
    int decompress_page(a_dbtools_vars*, void*, uint32_t, uint32_t, uint32_t) override { return 1; }
    int32_t SetLogPosition(a_dbtools_vars* vars, void* page, uint32_t word, uint16_t offset) override {
        return SetLogPositionWithPageId(vars, page, SplitPageWord(word), offset);
    }
    uint32_t GetMappedDefPageNo() override { return 0; }
    int32_t GetLogNames(const void* page, a_dbtools_vars* vars, const char** log, const char** mirror,
                        void** names_page) override;
    int32_t SetLogNames(void* page, a_dbtools_vars* vars, const char* log, const char* mirror,
                        void* names_page) override {
        return DoSetLogNames(page, vars, log, mirror, names_page);
    }
    int32_t GetLogNamesFromMapFile(a_dbtools_vars*, char*, char*, uint32_t, void*) override {
        return DBERR_NO_LOG_NAMES;
    }
    void GetPageInfo(const void* page, a_page_info* info) override;
    uint16_t GetRowInfo(const void* row, a_row_info* info) override;
    uint16_t AccessRow(const void* page, unsigned index, uint16_t* offset, const void** row) override;
    // Counterpart of NewTS: the memory came from ut_malloc, so the object is destroyed and freed
    // by hand, and the private destructor keeps callers from using delete. The pointer is dead
    // after this call.
    void release() override {
        this->~TYToolSupport();
        ut_free(this);
    }
    void FiniEncryption(a_dbtools_vars* vars) override {
        if (vars->encrypter != nullptr) vars->encrypter->Release();
        vars->encrypter = nullptr;
    }
    void GetCheckpointLogInfo(const void* page, a_checkpoint_log_info* info) override;
    void GetCharsetLabels(const void* page, char* out1, size_t size1, char* out2, size_t size2) override {
        if (out2) ut_strncpy(out2, size2, reinterpret_cast<const char*>(bytes(page) + LABEL2), LABEL_MAX);
        if (out1) ut_strncpy(out1, size1, reinterpret_cast<const char*>(bytes(page) + LABEL1), LABEL_MAX);
    }
    a_page_id GetPageId(const void* page) override {
        return a_page_id{get32(page, PAGE_NO), get16(page, FILE_NO)};
    }
    a_page_id redo_page_id(const void* page) override {
        uint32_t word = get32(page, LOG_PAGE);
        // Bit 0 of byte 228 tells two forms apart: when set, the word is a full 32-bit page number
        // in the log file; when clear, it is a packed word that carries its own file number.
        if (!(bytes(page)[228] & 1u)) return SplitPageWord(word);
        return a_page_id{word, FILE_LOG};
    }
    UTErrorCode GetDBAttributesWithPageId(a_dbtools_vars* vars, const void* page, a_page_id id,
                                          const char* key) override {
        UTErrorCode e = DoVerifyDefPage(nullptr, page, id, false, false);
        if (e.is_error()) return e;
        a_cipher_error err;
        return DoGetDbAttributes(vars, page, key, &err, 0, false);
    }
    int32_t SetLogPositionWithPageId(a_dbtools_vars* vars, void* page, a_page_id id,
                                     uint16_t offset) override;

  private:
    ~TYToolSupport() override = default;
    // The page size of the file the tools read, 0 when not known.
    uint32_t page_size() const {
        // Asked anew on each call, because page_size can be set after the support is built. Tools
        // of another class give 0, and AccessRow then skips its page limits.
        const TYTools* t = dynamic_cast<const TYTools*>(tools_);
        return t && t->vars() ? t->vars()->page_size : 0;
    }

    ITYTools* tools_;
};

int32_t TYToolSupport::GetLogNames(const void* page, a_dbtools_vars* vars, const char** log,
                                   const char** mirror, void** names_page) {
    *log = nullptr;
    *mirror = nullptr;
    if (names_page) *names_page = nullptr;
    if (get32(page, FLAG_WORD) & FW_LOG_NAMES_PAGE) {
        const uint32_t number = get32(page, LOG_NAME) & 0x0FFFFFFFu;
        // Page 0 is the header: a header that names itself as the names page is damaged, and a
        // names page written back there would overwrite it.
        if (tools_ == nullptr || number == 0) return DBERR_NOT_HEADER;
        void* names = tools_->ReadDBPageWithPageId(a_page_id{number, FILE_LOG});
        if (names == nullptr) return DBERR_NOT_HEADER;
        char *l, *m;
        int32_t code = DoGetLogNamesFromPage(names, &l, &m, nullptr, vars);
        if (code != 0) {
            // Until it is handed out the page belongs to this method, so the failure paths after
            // the read give it back.
            tools_->Unfix_ptr(names);
            return code;
        }
        if (names_page == nullptr) {  // the names point into the page: someone must take it
            tools_->Unfix_ptr(names);
            return DBERR_NO_LOG_NAMES;
        }
        *log = l;
        *mirror = m;
        *names_page = names;
        // From here the caller owns the page: both names point into it and are lost once it goes
        // to Unfix_ptr.
        return 0;
    }
    const char* field = reinterpret_cast<const char*>(bytes(page) + LOG_NAME);
    // A name needs its terminator within the field, or a reader would run on into the bytes behind
    // it. The result points into the caller's page, and mirror stays null.
    if (std::memchr(field, 0, LOG_NAME_SIZE) == nullptr || field[0] == 0) return DBERR_NO_LOG_NAMES;
    *log = field;
    return 0;
}

// Fields that belong to other page types are left as they were, so a caller that reads them has to
// zero the record first.
void TYToolSupport::GetPageInfo(const void* page, a_page_info* info) {
    const uint8_t* b = bytes(page);
    uint8_t type = b[PAGE_TYPE];
    info->page_type = type;
    info->packed_address = GetPageNo(page);
    info->cleared64 = 0;
    info->cleared32 = 0;
    switch (type) {
        case 3:
            info->header_format = 41;
            info->db_stamp = get32(page, DB_STAMP);
            info->header_u32_150 = get32(page, HEADER_U32_150);
            info->dbspace_size = get32(page, DBSPACE_SIZE);
            info->page_count = get32(page, PAGE_COUNT);
            info->flag_word = get32(page, FLAG_WORD);
            info->log_start_offset = get64(page, LOG_START);
            info->log_page = get32(page, LOG_PAGE) & 0x0FFFFFFFu;
            info->log_offset = get16(page, LOG_OFFSET);
            for (unsigned i = 0; i < 16; ++i) info->active[i] = b[ACTIVE_FLAGS + i] != 0;
            // Copied whether or not bit 2 of byte 155 marks them as present.
            for (unsigned i = 0; i < 4; ++i) info->caps[i] = get32(page, CAPS + 4 * i);
            break;
        case 4:
        case 5:
            // The order is crossed: word16 comes from the higher address, 22, which is the row
            // count on a type 4 page, and word18 from 20, its directory size.
            info->word16 = get16(page, 22);
            info->word18 = get16(page, 20);
            info->value32 = get32(page, 24);
            if (type == 5) info->type5_flag = b[19] == 0;
            break;
        case 7:
            info->value252 = get32(page, 20);
            break;
        case 9:
            info->word18 = get16(page, 18);
            break;
        case 20:
            info->t20_u16 = get16(page, 18);
            info->t20_u32 = get32(page, 20);
            info->t20_24 = get16(page, 24);
            break;
        default:
            break;
    }
    info->u64_8 = get64(page, PAGE_U64);
    info->page_no = get32(page, PAGE_NO);
    info->file_no = get16(page, FILE_NO);
    uint8_t f = b[FLAGS];
    info->flag_bit2 = (f >> 2) & 1u;
    info->flag_bit3 = (f >> 3) & 1u;
    info->flag_bit5 = (f >> 5) & 1u;
}

// Head layout: length in bytes 0-1, flags in byte 2, and for a continued row a value in 3-6 and a
// length in 7-8. No page limit is known here, so the row should come from AccessRow, which tests
// the 3 or 9 bytes when the page size is known. The result is 0 for a row that is not continued.
uint16_t TYToolSupport::GetRowInfo(const void* row, a_row_info* info) {
    const uint8_t* r = bytes(row);
    info->length = get16(row, 0);
    bool cont = (r[2] & 4u) != 0;
    info->header_size = cont ? 9 : 3;
    info->bit1 = (r[2] >> 1) & 1u;
    info->bit0 = r[2] & 1u;
    info->bit2 = cont;
    info->cont_value = cont ? get32(row, 3) : 0;
    info->cont_zero = 0;
    info->cont_length = cont ? get16(row, 7) : 0;
    return info->cont_length;
}

// Returns the row's offset, or 0 with a null row when there is none. Only the head is bounded;
// whether the length stored in it stays inside the page is for the caller to test.
uint16_t TYToolSupport::AccessRow(const void* page, unsigned index, uint16_t* offset, const void** row) {
    *row = nullptr;
    *offset = 0;
    uint32_t ps = page_size();
    uint32_t entry = TABLE_DIR + 2 * index;
    // The entry must lie inside the directory and the page; the row inside the page.
    if (index >= get16(page, TABLE_ROWS) || (ps != 0 && entry + 2 > ps - CHECKSUM_SIZE)) return 0;
    uint16_t off = get16(page, entry);
    if (off == 0) return 0;
    // The whole head GetRowInfo reads: 3 bytes, 9 for a row continued elsewhere.
    const uint32_t at = TABLE_DIR + static_cast<uint32_t>(off);
    // This test has to come first, because the next one reads the flag byte at + 2.
    if (ps != 0 && at + 3 > ps - CHECKSUM_SIZE) return 0;
    if (ps != 0 && (bytes(page)[at + 2] & 4u) != 0 && at + 9 > ps - CHECKSUM_SIZE) return 0;
    *offset = off;
    *row = bytes(page) + TABLE_DIR + off;
    return off;
}

void TYToolSupport::GetCheckpointLogInfo(const void* page, a_checkpoint_log_info* info) {
    info->value20 = get32(page, 20);
    // Each instance takes 24 bytes, 4 + 4 + 8 + 8, so the first two fill 24-71 back to back and
    // the third needs a page of at least 536 bytes.
    static const unsigned at[3] = {24, 48, 512};
    for (int i = 0; i < 3; ++i) {
        a_checkpoint_log_info_instance& r = info->instances[i];
        r.first = SplitPageWord(get32(page, at[i]));
        r.second = SplitPageWord(get32(page, at[i] + 4));
        r.value8 = get64(page, at[i] + 8);
        r.value16 = get64(page, at[i] + 16);
    }
    info->value76 = get32(page, 76);
    for (unsigned i = 0; i < 16; ++i) info->words[i] = get32(page, 80 + 4 * i);
}

// id.file is not stored. The page is changed in place without a new checksum, so Encrypt has to
// run before it is written.
int32_t TYToolSupport::SetLogPositionWithPageId(a_dbtools_vars* vars, void* page, a_page_id id,
                                                uint16_t offset) {
    put32(page, LOG_PAGE, id.page);
    put16(page, LOG_OFFSET, offset);
    put64(page, LOG_START, vars->log_start_offset);
    put32(page, LOG_START_LOW, static_cast<uint32_t>(vars->log_start_offset));
    put64(page, OFFSET_172, vars->offset_172);
    put64(page, OFFSET_352, vars->offset_352);
    put16(page, WORD_B, vars->word_b);
    put64(page, OFFSET_192, vars->offset_192);
    put64(page, OFFSET_212, vars->offset_212);
    std::memcpy(bytes(page) + BLOCK_716, vars->block_716, 16);
    put64(page, 732, vars->field_732);
    return 0;
}

}  // namespace

// Null means that the memory could not be had, and OpenStoreInterfaceForDB reports it so. tools is
// only borrowed and must stay valid while the support reads through it.
ITYToolSupport* NewTS(ITYTools* tools) {
    void* mem = ut_malloc(sizeof(TYToolSupport));
    return mem ? new (mem) TYToolSupport(tools) : nullptr;
}
