// The storage layer's page knowledge as the offline tools need it (ITYToolSupport), and the file
// access a page support may call back (ITYTools). Both are binary contracts with the storage
// plug-in of older formats: the slot order of their virtual operations must not change.
//
// A support object serves one record and one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dbfile/dbtools_vars.h"

// Defines the records and the two callback interfaces through which offline tools and a storage
// plug-in work on database pages. A factory of type a_newts_fn receives an ITYTools and returns an
// ITYToolSupport, which can use that pointer to fetch further pages while it handles the one it
// was given. Queries take a raw page or row and hand back plain values or fill one of the records
// here, so callers need no page layout of their own. Page addresses travel either as a packed
// 32-bit word or as an a_page_id, and the inline helpers at the end convert between the two.
struct a_page_info {
    uint32_t page_type;
    uint32_t packed_address;
    uint64_t cleared64;
    uint32_t cleared32;
    uint16_t word16;
    uint16_t word18;
    uint32_t value32;
    uint16_t header_format;
    uint32_t db_stamp;
    uint32_t header_u32_150;
    uint32_t dbspace_size;
    uint32_t page_count;
    uint32_t flag_word;
    uint64_t log_start_offset;
    uint32_t log_page;
    uint16_t log_offset;
    uint32_t active[16];
    uint32_t caps[4];
    uint32_t type5_flag;
    uint32_t value252;
    uint16_t t20_u16;
    uint32_t t20_u32;
    uint16_t t20_24;
    uint64_t u64_8;
    uint32_t page_no;
    uint16_t file_no;
    uint32_t flag_bit2;
    uint32_t flag_bit3;
    uint32_t flag_bit5;
};

// GetRowInfo receives this record by pointer, possibly across the plug-in boundary, so the order
// and width of its fields are as fixed as the slot order of the interfaces.
struct a_row_info {
    uint16_t length;
    uint16_t header_size;
    uint32_t bit1;
    uint32_t bit0;
    uint32_t bit2;
    uint32_t cont_value;
    uint16_t cont_zero;
    uint16_t cont_length;
};

struct a_checkpoint_log_info_instance {
    a_page_id first;
    a_page_id second;
    uint64_t value8;
    uint64_t value16;
};

struct a_checkpoint_log_info {
    uint32_t value20;
    a_checkpoint_log_info_instance instances[3];
    uint32_t value76;
    uint32_t words[16];
};

class ITYTools {
  public:
    virtual void* ReadDBPage(uint32_t page_word) = 0;
    virtual void Unfix_ptr(void* page) = 0;
    virtual void* ReadDBPageWithPageId(a_page_id id) = 0;
    // A virtual destructor takes its slots where it is declared, so moving it above the read
    // operations would shift them all.
    virtual ~ITYTools() = default;
};

class ITYToolSupport {
  public:
    virtual uint32_t GetPageNo(const void* page) = 0;
    virtual uint16_t GetFree(const void* page) = 0;
    virtual uint16_t GetLogFreeForEmptyPage() = 0;
    virtual uint32_t Options(const void* page, uint32_t mask) = 0;
    virtual bool GetActiveBit(const void* page, unsigned file) = 0;
    virtual uint32_t redo_page(const void* page) = 0;
    virtual uint16_t redo_offset(const void* page) = 0;
    virtual uint32_t DbspaceSize(const void* page) = 0;
    virtual UTErrorCode GetDBAttributes(a_dbtools_vars* vars, const void* page, uint32_t page_word,
                                        uint32_t page_word2, const char* key) = 0;
    virtual int32_t Encrypt(a_dbtools_vars* vars, void* page, uint32_t page_no, bool fixup) = 0;
    // Returning a std::pair ties a plug-in to a compatible C++ library too, because the pair's
    // layout is part of the call.
    virtual std::pair<int32_t, int32_t> Decrypt(a_dbtools_vars* vars, void* page, uint32_t page_no,
                                                bool fixup) = 0;
    virtual int decompress_page(a_dbtools_vars* vars, void* page, uint32_t file_bits, uint32_t length,
                                uint32_t page_no) = 0;
    virtual int32_t SetLogPosition(a_dbtools_vars* vars, void* page, uint32_t page_word, uint16_t offset) = 0;
    virtual uint32_t GetMappedDefPageNo() = 0;
    virtual int32_t GetLogNames(const void* page, a_dbtools_vars* vars, const char** log, const char** mirror,
                                void** names_page) = 0;
    virtual int32_t SetLogNames(void* page, a_dbtools_vars* vars, const char* log, const char* mirror,
                                void* names_page) = 0;
    virtual int32_t GetLogNamesFromMapFile(a_dbtools_vars* vars, char* log, char* mirror, uint32_t count,
                                           void* names_page) = 0;
    virtual void GetPageInfo(const void* page, a_page_info* info) = 0;
    virtual uint16_t GetRowInfo(const void* row, a_row_info* info) = 0;
    // Hands back the row's address through the last argument, in the form that GetRowInfo takes.
    virtual uint16_t AccessRow(const void* page, unsigned index, uint16_t* offset, const void** row) = 0;
    virtual void release() = 0;
    virtual void FiniEncryption(a_dbtools_vars* vars) = 0;
    virtual void GetCheckpointLogInfo(const void* page, a_checkpoint_log_info* info) = 0;
    virtual void GetCharsetLabels(const void* page, char* out1, size_t size1, char* out2, size_t size2) = 0;
    // Unlike a packed word, which has four bits for the file, an a_page_id holds the file number
    // in a field of its own.
    virtual a_page_id GetPageId(const void* page) = 0;
    virtual a_page_id redo_page_id(const void* page) = 0;
    virtual UTErrorCode GetDBAttributesWithPageId(a_dbtools_vars* vars, const void* page, a_page_id id,
                                                  const char* key) = 0;
    virtual int32_t SetLogPositionWithPageId(a_dbtools_vars* vars, void* page, a_page_id id,
                                             uint16_t offset) = 0;
    virtual ~ITYToolSupport() = default;
};

// The type a loader gives to the address of a plug-in's exported NewTS; it must match that
// function's signature exactly, as nothing checks it at run time.
typedef ITYToolSupport* (*a_newts_fn)(ITYTools* tools);

#ifndef KX_STORE_PLUGIN  // a plug-in exports its own NewTS with C linkage
// The built-in support of store versions 3 and above; null when it cannot be allocated.
ITYToolSupport* NewTS(ITYTools* tools);
#endif

// The low 28 bits are the page and the top four the file: 0x30000005 becomes page 5 of file 3.
inline a_page_id SplitPageWord(uint32_t word) {
    return a_page_id{word & 0x0FFFFFFFu, static_cast<uint16_t>(word >> 28)};
}
// Undoes SplitPageWord only for files 0 to 15 and pages below 0x10000000. Higher bits are dropped
// without notice, so file 16 packs to the same word as file 0.
inline uint32_t PackPageId(a_page_id id) {
    return (static_cast<uint32_t>(id.file) << 28) | (id.page & 0x0FFFFFFFu);
}
