// Database-file recognition and the store interface: which storage-layer generation a header
// page belongs to, and the attachment of its page support (built in for store versions 3 and
// above, the plug-in libtsplugold_r.so for versions 0 to 2) with the file access it calls back.
//
// The plug-in descriptor and its use count are process-wide and unguarded: attach and detach
// from one thread at a time.
#pragma once
#include <cstdint>

#include "dbfile/dbtools_vars.h"
#include "dbfile/tool_support.h"

struct DBCapabilities {
    uint32_t words[4];
};

struct a_store_descriptor {
    const char* entry_name;
    a_newts_fn factory;
    uint32_t use_count;
    void* library;
    const char* library_name;
};

// True for a header page of a known layout (the older layout fills no output).
bool IsPelmarDB50(const void* page, int length, int* page_size_exp, unsigned* flag,
                  a_db_store_version* version, DBCapabilities* caps, bool accept_alternate);
// 0 or -29997, -29998, -29979, -29978, -29968; on success the record holds the attachment.
// -29978 and -29968 also stand for memory that could not be had: *no_memory tells which.
int32_t OpenStoreInterfaceForDB(void* page, int length, a_headpage_info* vars, int* page_size_exp,
                                a_db_store_version minimum, a_db_store_version* found,
                                bool* no_memory = nullptr);
void CloseStoreInterfaceForDB(a_headpage_info* vars);
a_page_id GetPageId(a_headpage_info* vars, const void* page);
a_page_id GetRedoLogPageId(a_headpage_info* vars, const void* page);
uint32_t MaxDefPageSize();

// The file access a support calls back: pages of the record's open file, decrypted and checked.
class TYTools final : public ITYTools {
  public:
    explicit TYTools(a_dbtools_vars* vars) : vars_(vars) {}
    void* ReadDBPage(uint32_t page_word) override { return ReadDBPageWithPageId(SplitPageWord(page_word)); }
    void Unfix_ptr(void* page) override;
    // Null when the page cannot be read, fails its checks, or carries another page number.
    void* ReadDBPageWithPageId(a_page_id id) override;
    const a_dbtools_vars* vars() const { return vars_; }

  private:
    a_dbtools_vars* vars_;
};
