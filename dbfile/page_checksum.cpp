/*
 * Computes and checks the CRC-32 sums kept inside page images. GenChecksum and the Verify
 * functions handle the one sum at the end of a page; the two page classes handle separate sums for
 * the first two 512-byte sectors. All of them go through crc, and each Gen method and its Verify
 * method share one range computation, so what is written and what is checked cover the same bytes.
 */
#include "dbfile/page_checksum.h"

#include <cstring>

#include "dbfile/dbfile_layout.h"
#include "security/sha.h"

using namespace dbpage;

namespace {

constexpr uint32_t kFill = 0xC5C5C5C5u;

// zlib's CRC-32 (the stored form, inversions included), by the provider's folding kernel: the scan of
// a log checks every page.
uint32_t crc(uint32_t c, const uint8_t* p, size_t n) {
    // The inversions cancel between calls, so passing an earlier result as c continues that sum
    // over the next piece; 0 starts a new one.
    return ~ECrc32Block(~c, p, n);
}

uint32_t page_crc(const a_dbtools_vars* vars, const void* page) {
    return crc(0, bytes(page), vars->page_size - CHECKSUM_SIZE);
}

// The CRC stops at page_size - CHECKSUM_SIZE, so vars->checksum_size must equal that constant for
// the stored sum to follow directly after the bytes it covers.
unsigned sum_at(const a_dbtools_vars* vars) {
    return vars->page_size - vars->checksum_size;
}

}  // namespace

void GenChecksum(const a_dbtools_vars* vars, void* page, uint8_t* flag_byte) {
    if (vars->has_checksums || vars->checksum_flag_request || (*flag_byte & FLAG_ALWAYS_SUM)) {
        // The flag byte normally lies inside the summed bytes, so it must have its final value
        // before page_crc runs.
        if (vars->checksum_flag_request) *flag_byte |= FLAG_HAS_SUM;
        put32(page, sum_at(vars), page_crc(vars, page));
    } else {
        *flag_byte &= static_cast<uint8_t>(~FLAG_HAS_SUM);
    }
}

bool VerifyChecksum(const a_dbtools_vars* vars, const void* page, uint8_t flag_byte) {
    if (!vars->has_checksums && !(flag_byte & (FLAG_ALWAYS_SUM | FLAG_HAS_SUM))) return true;
    return DoVerifyChecksum(vars, page);
}

bool DoVerifyChecksum(const a_dbtools_vars* vars, const void* page) {
    return get32(page, sum_at(vars)) == page_crc(vars, page);
}

void FillChecksum(const a_dbtools_vars* vars, void* page) {
    put32(page, sum_at(vars), kFill);
}

bool VerifyChecksumFill(const a_dbtools_vars* vars, const void* page) {
    return get32(page, sum_at(vars)) == kFill;
}

void a_definition_page::ComputeSectorChecksums(uint32_t& sum0, uint32_t& sum1) const {
    // The sum's own 4 bytes are left out by chaining two pieces, so storing a sum does not change
    // it.
    uint32_t c = crc(0, p_, SECTOR0_SUM);
    sum0 = crc(c, p_ + SECTOR0_SUM + 4, 512 - (SECTOR0_SUM + 4));
    c = crc(0, p_ + 512, SECTOR1_SUM - 512);
    sum1 = crc(c, p_ + SECTOR1_SUM + 4, 1024 - (SECTOR1_SUM + 4));
}

void a_definition_page::GenSectorChecksums() {
    uint32_t s0, s1;
    ComputeSectorChecksums(s0, s1);
    put32(p_, SECTOR0_SUM, s0);
    put32(p_, SECTOR1_SUM, s1);
}

bool a_definition_page::VerifySectorChecksums() const {
    uint32_t s0, s1;
    ComputeSectorChecksums(s0, s1);
    return s0 == get32(p_, SECTOR0_SUM) && s1 == get32(p_, SECTOR1_SUM);
}

void a_checkpoint_log_info_page::ComputeSectorChecksums(uint32_t& sum0, uint32_t& sum1) const {
    sum0 = crc(0, p_, 508);
    sum1 = crc(0, p_ + 512, 508);
}

void a_checkpoint_log_info_page::GenSectorChecksums() {
    uint32_t s0, s1;
    ComputeSectorChecksums(s0, s1);
    put32(p_, 508, s0);
    put32(p_, 1020, s1);
}

bool a_checkpoint_log_info_page::VerifySectorChecksums() {
    uint32_t s0, s1;
    ComputeSectorChecksums(s0, s1);
    // An intact sector 0 settles the result; sector 1 is then not looked at.
    if (s0 == get32(p_, 508)) return true;
    if (s1 != get32(p_, 1020)) return false;
    // Sector 1 holds a copy of the newest record: rebuild sector 0's records from it.
    put32(p_, MAGIC, MAGIC_CHECKPOINT);
    // Both 24-byte records, at 24 and 48, become the copy from 512, and the byte after it (536)
    // goes to 72. The sum at 508 is not rewritten here; GenSectorChecksums does that.
    std::memcpy(p_ + 24, p_ + 512, 24);
    std::memcpy(p_ + 48, p_ + 512, 24);
    p_[72] = p_[536];
    return true;
}
