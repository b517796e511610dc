/*
 * Recognises a header page, derives the store version from its capability bits and attaches the
 * matching page support to the caller's record. OpenStoreInterfaceForDB builds a TYTools first and
 * hands it to the factory, so the support can read further pages through the record's open file. A
 * failure during attachment ends in CloseStoreInterfaceForDB, which copes with a half-built record
 * because the pointers are cleared at the start. StoreOldF is shared by the records that use the
 * plug-in, and its count decides when the library is loaded and unloaded.
 */
#include "dbfile/store_iface.h"

#include <cstring>
#include <new>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "utils/os/dynlib.h"
#include "utils/os/posix_io.h"
#include "utils/os/prodfile.h"
#include "utils/ut_alloc.h"

using namespace dbpage;

namespace {

constexpr int kLabelSize = 50;

a_store_descriptor StoreOldF = {"NewTS", nullptr, 0, nullptr, "libtsplugold_r.so"};
a_store_descriptor StoreNewest = {"NewTS", NewTS, 0, nullptr, nullptr};

// Capabilities this library knows; any other set bit makes the store version 255.
struct known_caps {
    uint32_t w[4] = {};
    // Bit n sits in word n / 32 at position n % 32: capability 98 is bit 2 of word 3. Numbers in
    // the gaps, such as 5 or 25, stay unknown.
    known_caps() {
        static const unsigned ranges[][2] = {{0, 4},   {6, 24},  {26, 37}, {40, 42}, {48, 51},
                                             {64, 71}, {75, 78}, {81, 93}, {98, 99}, {102, 124}};
        for (const auto& r : ranges)
            for (unsigned n = r[0]; n <= r[1]; ++n) w[n / 32] |= 1u << (n % 32);
    }
};

a_db_store_version version_of(const uint32_t caps[4]) {
    static const known_caps known;
    for (int i = 0; i < 4; ++i)
        if (caps[i] & ~known.w[i]) return DB_STORE_UNKNOWN;
    // Highest version first, and the first hit wins: capabilities 64 and 90 together give 7. Known
    // bits without a row, such as 124 alone, give 0.
    static const struct {
        unsigned cap;
        a_db_store_version version;
    } rows[] = {{98, 8}, {90, 7}, {81, 6}, {70, 5}, {64, 4}, {48, 3}, {31, 2}, {6, 1}};
    for (const auto& r : rows)
        if (has_cap(caps, r.cap)) return r.version;
    return 0;
}

int32_t attach_old_store(a_headpage_info* vars) {
    // Set and counted before the load is tried, so that after a failure CloseStoreInterfaceForDB
    // finds the descriptor, takes the count back down and lets the next attachment try again.
    vars->store = &StoreOldF;
    if (StoreOldF.use_count++ != 0) return 0;
    StoreOldF.library = UTLoadQualifiedLibrary(StoreOldF.library_name);
    if (StoreOldF.library == nullptr) return DBERR_NO_PLUGIN;
    StoreOldF.factory = UTGetProcAddressAs<a_newts_fn>(StoreOldF.library, StoreOldF.entry_name);
    return StoreOldF.factory ? 0 : DBERR_NO_NEWTS;
}

}  // namespace

uint32_t MaxDefPageSize() {
    return DEF_PAGE_BYTES;
}

bool IsPelmarDB50(const void* page, int, int* page_size_exp, unsigned* flag, a_db_store_version* version,
                  DBCapabilities* caps, bool accept_alternate) {
    uint32_t magic = get32(page, MAGIC);
    bool known = magic == MAGIC_DB || magic == MAGIC_ALT || get32(page, PAGE_NO) == 0xE0000000u ||
                 (accept_alternate && magic == MAGIC_THIRD);
    if (!known) {
        uint32_t at24 = get32(page, STORE_VERSION);
        unsigned format = get16(page, DBSPACE_SIZE) & 0x7FFFu;
        return (at24 == MAGIC_DB || at24 == MAGIC_ALT) && (format == 50 || format > 999);
    }
    DBCapabilities own{};
    DBCapabilities* c = caps ? caps : &own;
    // With the bit clear the words are left alone, yet the version is still computed from them; a
    // caller that passes caps must zero it first.
    if (bytes(page)[155] & 4u)
        for (unsigned i = 0; i < 4; ++i) c->words[i] = get32(page, CAPS + 4 * i);
    if (version) *version = version_of(c->words);
    if (page_size_exp) *page_size_exp = get16(page, PAGE_SIZE_EXP);
    if (flag) *flag = bytes(page)[155] & 1u;
    return true;
}

int32_t OpenStoreInterfaceForDB(void* page, int length, a_headpage_info* vars, int* page_size_exp,
                                a_db_store_version minimum, a_db_store_version* found, bool* no_memory) {
    bool ignored = false;
    if (no_memory == nullptr) no_memory = &ignored;
    *no_memory = false;
    // Cleared before the first return, so a refused record can be closed. An attachment still held
    // here would be lost; close it first.
    vars->store = nullptr;
    vars->tools = nullptr;
    vars->support = nullptr;
    vars->label1 = vars->label2 = nullptr;
    a_db_store_version version = -1;
    unsigned flag = 0;
    int exp = 0;
    if (!IsPelmarDB50(page, length, &exp, &flag, &version, nullptr, false) || version < 0)
        return DBERR_REFUSED;
    if (found) *found = version;
    if (version < minimum) return DBERR_REFUSED;
    if (version == DB_STORE_UNKNOWN) return DBERR_TOO_OLD;
    // A page size outside the accepted range must not size any buffer.
    if (!valid_page_exp(static_cast<unsigned>(exp))) return DBERR_REFUSED;
    if (page_size_exp) *page_size_exp = exp;
    vars->page_size_exp = exp;
    // Exponent 12 gives 4096. The page_size that page reads depend on is not set here; the caller
    // must do that.
    vars->attached_page_size = 1u << exp;
    int32_t code = 0;
    if (version >= 3)
        vars->store = &StoreNewest;
    else
        code = attach_old_store(vars);
    if (code == 0) {
        void* mem = ut_malloc(sizeof(TYTools));
        vars->tools = mem ? new (mem) TYTools(vars) : nullptr;
        vars->support = vars->tools ? vars->store->factory(vars->tools) : nullptr;
        // Our own factory fails only for want of memory; a plug-in's null is its own refusal.
        *no_memory = mem == nullptr || (vars->support == nullptr && vars->store == &StoreNewest);
        if (vars->support == nullptr) code = DBERR_NO_NEWTS;
    }
    if (code == 0) {
        vars->label1 = static_cast<char*>(ut_calloc(kLabelSize));
        vars->label2 = static_cast<char*>(ut_calloc(kLabelSize));
        if (vars->label1 == nullptr || vars->label2 == nullptr) {
            code = DBERR_NO_KEY_BACKUP;
            *no_memory = true;
        }
    }
    if (code != 0) CloseStoreInterfaceForDB(vars);
    return code;
}

void CloseStoreInterfaceForDB(a_headpage_info* vars) {
    if (vars == nullptr) return;
    if (vars->tools != nullptr) {
        TYTools* t = static_cast<TYTools*>(vars->tools);
        // The support outlives its tools by a few lines: FiniEncryption and release must not call
        // back into them.
        t->~TYTools();
        ut_free(t);
        vars->tools = nullptr;
    }
    if (vars->support != nullptr) {
        if (vars->encrypter != nullptr) vars->support->FiniEncryption(vars);
        vars->support->release();
        vars->support = nullptr;
    }
    if (vars->store != nullptr && vars->store != &StoreNewest) {
        a_store_descriptor* d = vars->store;
        // The library may go only after the release above, since the plug-in's support code lives
        // in it; the last user unloads it.
        if (d->use_count > 0 && --d->use_count == 0 && d->library != nullptr) {
            UTUnloadLibrary(d->library);
            d->library = nullptr;
            d->factory = nullptr;
        }
    }
    vars->store = nullptr;
    ut_free(vars->label1);
    ut_free(vars->label2);
    vars->label1 = vars->label2 = nullptr;
}

a_page_id GetPageId(a_headpage_info* vars, const void* page) {
    if (!vars->cap(CAP_TRAILER)) return SplitPageWord(vars->support->GetPageNo(page));
    return vars->support->GetPageId(page);
}

a_page_id GetRedoLogPageId(a_headpage_info* vars, const void* page) {
    if (!vars->cap(CAP_TRAILER)) return SplitPageWord(vars->support->redo_page(page));
    return vars->support->redo_page_id(page);
}

void TYTools::Unfix_ptr(void* page) {
    ut_free(page);
}

// The caller owns the returned buffer and gives it back through Unfix_ptr. Only id.page selects
// the page; id.file is not used, as the read goes to the record's one descriptor.
void* TYTools::ReadDBPageWithPageId(a_page_id id) {
    uint32_t ps = vars_->page_size;
    if (ps == 0 || vars_->support == nullptr) return nullptr;
    void* buf = ut_malloc(ps);
    if (buf == nullptr) return nullptr;
    bool ok;
    if (vars_->compressed) {
        ok = ReadAndUncompressDBPage(vars_->fd, buf, id.page, vars_) != 0;
    } else {
        // The page number is widened before the multiplication: page 0x100000 at 4096 bytes starts
        // at 4 GiB, past 32 bits. A short read counts as a failure.
        ok = _posix_pread(vars_->fd, buf, ps, static_cast<int64_t>(id.page) * ps) ==
                 static_cast<int32_t>(ps) &&
             vars_->support->Decrypt(vars_, buf, id.page, true).second == 0;
    }
    // A page found at another page's place is damage, not data.
    if (ok && GetPageId(vars_, buf).page != id.page) ok = false;
    if (!ok) {
        ut_free(buf);
        return nullptr;
    }
    return buf;
}
