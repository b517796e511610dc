// Stand-in for the storage-layer plug-in of store versions 0 to 2 (libtsplugold_r.so, entry
// "NewTS"). It reads no page of those formats: it knows a page's packed address and refuses
// everything else with "format too old", so that the plug-in path is exercised end to end.
#include <cstdint>
#include <cstring>
#include <new>

#include "dbfile/tool_support.h"

namespace {

// Result of every call here that would have to interpret or change an old page, whether returned
// as a plain integer, as half of a pair or inside a UTErrorCode.
constexpr int32_t kTooOld = -29998;
constexpr int32_t kNoLogNames = -29963;

// Wraps kTooOld for the two attribute calls, which answer with a structured error instead of a
// bare number.
UTErrorCode too_old() {
    UTErrorCode e;
    e.kind = UT_ERROR_KIND_DBINIT;
    e.code = kTooOld;
    return e;
}

// Copies four bytes out in host byte order. The memcpy keeps the read valid for a page pointer of
// any alignment; the caller must supply at least at + 4 readable bytes, since nothing is checked.
uint32_t word_at(const void* page, unsigned at) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(page) + at, 4);
    return v;
}

// Holds no state, so all instances behave alike. Only GetPageNo and GetPageId look at page bytes,
// and both read just the first word; the other page arguments are ignored.
class OldToolSupport final : public ITYToolSupport {
  public:
    // Returns the packed word as it stands, whereas GetPageId passes the same word through
    // SplitPageWord.
    uint32_t GetPageNo(const void* page) override { return word_at(page, 0); }
    uint16_t GetFree(const void*) override { return 0; }
    uint16_t GetLogFreeForEmptyPage() override { return 0; }
    uint32_t Options(const void*, uint32_t) override { return 0; }
    bool GetActiveBit(const void*, unsigned) override { return false; }
    uint32_t redo_page(const void*) override { return 0; }
    uint16_t redo_offset(const void*) override { return 0; }
    uint32_t DbspaceSize(const void*) override { return 0; }
    UTErrorCode GetDBAttributes(a_dbtools_vars*, const void*, uint32_t, uint32_t, const char*) override {
        return too_old();
    }
    int32_t Encrypt(a_dbtools_vars*, void*, uint32_t, bool) override { return kTooOld; }
    std::pair<int32_t, int32_t> Decrypt(a_dbtools_vars*, void*, uint32_t, bool) override {
        return {0, kTooOld};
    }
    int decompress_page(a_dbtools_vars*, void*, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t SetLogPosition(a_dbtools_vars*, void*, uint32_t, uint16_t) override { return kTooOld; }
    uint32_t GetMappedDefPageNo() override { return 0; }
    // Clears the outputs before failing, so a caller never sees stale pointers. log and mirror
    // must be valid, while page may be null.
    int32_t GetLogNames(const void*, a_dbtools_vars*, const char** log, const char** mirror,
                        void** page) override {
        *log = *mirror = nullptr;
        if (page) *page = nullptr;
        return kNoLogNames;
    }
    int32_t SetLogNames(void*, a_dbtools_vars*, const char*, const char*, void*) override { return kTooOld; }
    int32_t GetLogNamesFromMapFile(a_dbtools_vars*, char*, char*, uint32_t, void*) override {
        return kNoLogNames;
    }
    void GetPageInfo(const void*, a_page_info* info) override { *info = a_page_info{}; }
    uint16_t GetRowInfo(const void*, a_row_info* info) override {
        *info = a_row_info{};
        return 0;
    }
    uint16_t AccessRow(const void*, unsigned, uint16_t* offset, const void** row) override {
        *offset = 0;
        *row = nullptr;
        return 0;
    }
    // The object frees itself, so it must come from NewTS and must not be touched after this call.
    void release() override { delete this; }
    void FiniEncryption(a_dbtools_vars*) override {}
    void GetCheckpointLogInfo(const void*, a_checkpoint_log_info* info) override {
        *info = a_checkpoint_log_info{};
    }
    // Leaves each label as an empty string. A null buffer or one of size 0 is skipped, because
    // there is no room even for the terminator.
    void GetCharsetLabels(const void*, char* out1, size_t size1, char* out2, size_t size2) override {
        if (out1 && size1) out1[0] = 0;
        if (out2 && size2) out2[0] = 0;
    }
    a_page_id GetPageId(const void* page) override { return SplitPageWord(word_at(page, 0)); }
    a_page_id redo_page_id(const void*) override { return a_page_id{}; }
    UTErrorCode GetDBAttributesWithPageId(a_dbtools_vars*, const void*, a_page_id, const char*) override {
        return too_old();
    }
    int32_t SetLogPositionWithPageId(a_dbtools_vars*, void*, a_page_id, uint16_t) override { return kTooOld; }
};

}  // namespace

// Uses the nothrow form of new, so running out of memory gives the caller a null pointer and not
// an exception through a C entry point. The caller gives the object back through release().
extern "C" __attribute__((visibility("default"))) ITYToolSupport* NewTS(ITYTools*) {
    return new (std::nothrow) OldToolSupport();
}
