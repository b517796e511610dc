/*
 * Turns a page image between its in-memory and its stored form, in one of two layouts chosen by
 * capability. On writing, the trailer layout exchanges head and tail bytes first and then
 * encrypts, while the plain layout encrypts first and then exchanges; the checksum comes last in
 * both, so it is made over the stored bytes. DoDecrypt walks the same steps backwards, so the
 * order in DoEncrypt cannot change alone. Page 0 is neither exchanged nor encrypted.
 */
#include "dbfile/page_transform.h"

#include <cstring>

#include "dbfile/dbfile_layout.h"
#include "dbfile/page_checksum.h"
#include "dbfile/page_encrypter.h"
#include "dbfile/table_page.h"

using namespace dbpage;

namespace {

constexpr uint32_t kCheckpointPage = 5;

// n may be at most 16, the size of the scratch buffer, and the two ranges must not overlap.
void swap_bytes(uint8_t* a, uint8_t* b, size_t n) {
    uint8_t t[16];
    std::memcpy(t, a, n);
    std::memcpy(a, b, n);
    std::memcpy(b, t, n);
}

// Its own inverse.
void trailer_exchange(uint8_t* p, uint32_t ps) {
    swap_bytes(p + 6, p + ps - 14, 8);
    swap_bytes(p + 14, p + ps - 6, 2);
    swap_bytes(p + 18, p + ps - 16, 2);
}

// Also its own inverse, so DoDecrypt uses it both to restore a page and to put the stored form
// back before some refusals.
void plain_exchange(uint8_t* p, uint32_t ps) {
    swap_bytes(p + 8, p + ps - 20, 16);
}

// File number in the top 4 bits, page number in the low 28: file 2, page 5 gives 0x20000005.
uint32_t packed_address(const void* page) {
    return (static_cast<uint32_t>(get16(page, FILE_NO)) << 28) | (get32(page, PAGE_NO) & 0x0FFFFFFFu);
}

// Bytes 0-3 of the base take sector_base and bytes 4-11 an 8-byte page field, both low byte first;
// bytes 12-15 stay as in the base. In the trailer layout the exchange has moved head bytes 8-15 to
// page size - 12, hence the other address. Decryption must find the field value that encryption
// saw, or the IV differs.
void page_iv(const a_dbtools_vars* vars, const void* page, uint32_t sector_base, uint8_t iv[16]) {
    std::memcpy(iv, vars->iv_base, 16);
    uint64_t field = IsTrailerLayout(vars) ? get64(page, vars->page_size - 12) : get64(page, PAGE_U64);
    for (int i = 0; i < 4; ++i) iv[i] ^= static_cast<uint8_t>(sector_base >> (8 * i));
    for (int i = 0; i < 8; ++i) iv[4 + i] ^= static_cast<uint8_t>(field >> (8 * i));
}

bool must_crypt(const a_dbtools_vars* vars, uint32_t page_no, uint8_t flag, bool force) {
    if (page_no == 0) return false;
    return vars->enc_kind == 1 || (flag & FLAG_ENCRYPT) || force;
}

int32_t fixup_result(const a_dbtools_vars* vars, const void* page, bool fixup) {
    return fixup ? PageVersionFixupEx(vars, page, true, false).second : 0;
}

// A checkpoint-log-information page carries sector checksums instead of a page checksum; one
// is taken only when those hold (checked after the page is restored).
bool intact_checkpoint_page(const a_dbtools_vars* vars, void* page) {
    if (vars->page_size < 1024 || get32(page, MAGIC) != MAGIC_CHECKPOINT) return false;
    return a_checkpoint_log_info_page(page).VerifySectorChecksums();
}

}  // namespace

bool IsTrailerLayout(const a_dbtools_vars* vars) {
    return vars->cap(CAP_TRAILER) || vars->cap(CAP_TRAILER_37);
}

int32_t EncryptPage(a_dbtools_vars* vars, a_page_id, void* page, uint32_t sector_base, uint8_t* flag_byte) {
    DBEngBlockEncrypter* c = vars->encrypter;
    if (c == nullptr) return 0;
    if (vars->cap(CAP_IV_FORM)) {
        uint8_t iv[16];
        page_iv(vars, page, sector_base, iv);
        *flag_byte |= FLAG_IV_FORM;
        return c->EncryptPage(page, vars->page_size, iv);
    }
    return c->EncryptPage(page, vars->page_size, sector_base);
}

int32_t DecryptPage(a_dbtools_vars* vars, void* page, uint32_t sector_base, uint8_t flag_byte) {
    DBEngBlockEncrypter* c = vars->encrypter;
    if (c == nullptr) return 0;
    // Both the flag bit and the capability are needed; a page without the bit is decrypted in
    // sector form even where the IV form is available.
    if ((flag_byte & FLAG_IV_FORM) && vars->cap(CAP_IV_FORM)) {
        uint8_t iv[16];
        page_iv(vars, page, sector_base, iv);
        return c->DecryptPage(page, vars->page_size, iv);
    }
    return c->DecryptPage(page, vars->page_size, sector_base);
}

int32_t DoEncrypt(a_dbtools_vars* vars, void* page, uint32_t page_no, bool fixup, bool force) {
    uint8_t* p = bytes(page);
    uint32_t ps = vars->page_size;
    if (fixup) (void)PageVersionFixupEx(vars, page, false, false);
    if (page_no == 0) {
        p[FLAGS] |= FLAG_ALWAYS_SUM;
        if (vars->checksum_flag_request) p[FLAGS] |= FLAG_HAS_SUM;
        if (IsTrailerLayout(vars)) {
            put32(page, SECTOR0_SUM, 0);
            put32(page, SECTOR1_SUM, 0);
        }
        GenChecksum(vars, page, &p[FLAGS]);
        return 0;
    }
    a_page_id id{get32(page, PAGE_NO), get16(page, FILE_NO)};
    if (IsTrailerLayout(vars)) {
        trailer_exchange(p, ps);
        uint8_t* flag = &p[ps - 14];
        if (must_crypt(vars, page_no, *flag, force)) {
            if (vars->encrypter == nullptr && vars->enc_kind != 0) return DBERR_NO_KEY;
            int32_t r = EncryptPage(vars, id, page, page_no, flag);
            if (r != 0) return r;
        }
        GenChecksum(vars, page, flag);
        return 0;
    }
    if (must_crypt(vars, page_no, p[FLAGS], force)) {
        if (vars->encrypter == nullptr && vars->enc_kind != 0) return DBERR_NO_KEY;
        int32_t r = EncryptPage(vars, id, page, packed_address(page), &p[FLAGS]);
        if (r != 0) return r;
    }
    plain_exchange(p, ps);
    GenChecksum(vars, page, &p[FLAGS]);
    return 0;
}

std::pair<int32_t, int32_t> DoDecrypt(a_dbtools_vars* vars, void* page, uint32_t page_no, bool fixup) {
    uint8_t* p = bytes(page);
    uint32_t ps = vars->page_size;
    if (IsTrailerLayout(vars)) {
        if (page_no == 0) {
            p[FLAGS] |= FLAG_ALWAYS_SUM;
            if (!VerifyChecksum(vars, page, p[FLAGS])) return {0, DBERR_CHECKSUM};
            return {0, fixup_result(vars, page, fixup)};
        }
        uint8_t flag = p[ps - 14];
        bool sum_ok = VerifyChecksum(vars, page, flag);
        // Page 5 may go on with a failed page checksum, but only provisionally: its magic and
        // sector checksums can be read once the page is decrypted and exchanged, and the test
        // after trailer_exchange decides.
        if (!sum_ok && page_no != kCheckpointPage) return {0, DBERR_CHECKSUM};
        bool decrypted = false;
        if (must_crypt(vars, page_no, flag, false)) {
            if (vars->encrypter == nullptr && vars->enc_kind != 0) return {0, DBERR_NO_KEY};
            int32_t r = DecryptPage(vars, page, page_no, flag);
            if (r != 0) return {0, r};
            // Stays false when enc_kind is 0 and there is no encrypter: DecryptPage did nothing
            // then, and a differing page number says nothing about the key.
            decrypted = vars->encrypter != nullptr;
        }
        trailer_exchange(p, ps);
        if (!sum_ok && !intact_checkpoint_page(vars, page)) return {0, DBERR_CHECKSUM};
        // A raw key has no key-check block: a page decrypted to another page's number shows
        // a wrong key.
        if (decrypted && vars->cap(CAP_RAW_KEY) && get32(page, PAGE_NO) != page_no)
            return {0, DBERR_WRONG_KEY};
        return {0, fixup_result(vars, page, fixup)};
    }
    if (page_no == 0) {
        p[FLAGS] |= FLAG_ALWAYS_SUM;
        return {0, fixup_result(vars, page, fixup)};
    }
    bool exempt = page_no == kCheckpointPage && get16(page, FILE_NO) == 0 && !(vars->db_stamp & 1u);
    bool sum_ok = VerifyChecksum(vars, page, p[FLAGS]);
    if (!sum_ok && !exempt) return {0, DBERR_CHECKSUM};
    plain_exchange(p, ps);
    uint8_t flag = p[FLAGS];
    bool decrypt = false;
    // With enc_kind 1 encryption is implied and a set flag is refused; with other kinds the flag
    // alone decides.
    if (vars->enc_kind == 1) {
        if (flag & FLAG_ENCRYPT) {
            plain_exchange(p, ps);
            return {0, DBERR_PAGE_MARKED};
        }
        decrypt = true;
    } else {
        decrypt = (flag & FLAG_ENCRYPT) != 0;
    }
    if (decrypt) {
        if (vars->encrypter == nullptr && vars->enc_kind != 0) {
            plain_exchange(p, ps);
            return {0, DBERR_NO_KEY};
        }
        // The address is built after the exchange is undone, and PAGE_NO and FILE_NO must read
        // here as they did before encryption for the sector base to match.
        int32_t r = DecryptPage(vars, page, packed_address(page), flag);
        if (r != 0) return {0, r};
    }
    if (!sum_ok && !intact_checkpoint_page(vars, page)) return {0, DBERR_CHECKSUM};
    int32_t code = fixup_result(vars, page, fixup);
    // An upper half of all ones is cleared: 0xFFFFFFFF00001234 becomes 0x1234, while other upper
    // halves are kept. This happens even when the table check returned a code, and only in the
    // plain layout.
    if ((get64(page, PAGE_U64) >> 32) == 0xFFFFFFFFu)
        put64(page, PAGE_U64, get64(page, PAGE_U64) & 0xFFFFFFFFu);
    return {0, code};
}
