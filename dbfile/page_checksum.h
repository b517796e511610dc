// Page checksums: the CRC-32 (zlib) of the first page size - 4 bytes, stored little-endian in
// the last 4 bytes of a page; and the two 512-byte sector checksums of the definition page and
// of the checkpoint-log-information page.
#pragma once
#include <cstdint>

#include "dbfile/dbtools_vars.h"

// The flag byte is passed by address: its place differs between page layouts.
void GenChecksum(const a_dbtools_vars* vars, void* page, uint8_t* flag_byte);
bool VerifyChecksum(const a_dbtools_vars* vars, const void* page, uint8_t flag_byte);
bool DoVerifyChecksum(const a_dbtools_vars* vars, const void* page);
void FillChecksum(const a_dbtools_vars* vars, void* page);
bool VerifyChecksumFill(const a_dbtools_vars* vars, const void* page);

// Views of a page image; the image must hold at least 1024 bytes.
class a_definition_page {
  public:
    explicit a_definition_page(void* image) : p_(static_cast<uint8_t*>(image)) {}
    void ComputeSectorChecksums(uint32_t& sum0, uint32_t& sum1) const;
    void GenSectorChecksums();
    bool VerifySectorChecksums() const;

  private:
    uint8_t* p_;
};

class a_checkpoint_log_info_page {
  public:
    explicit a_checkpoint_log_info_page(void* image) : p_(static_cast<uint8_t*>(image)) {}
    void ComputeSectorChecksums(uint32_t& sum0, uint32_t& sum1) const;
    void GenSectorChecksums();
    // Repairs sector 0 from sector 1 when only sector 1 is intact.
    bool VerifySectorChecksums();

  private:
    uint8_t* p_;
};
