// The page transformations of the built-in page support: DoEncrypt prepares a page image for
// writing (layout exchange, encryption, checksum), DoDecrypt restores one after reading and
// refuses it when its checksum, decryption or table directory fails.
//
// Trailer layout (capability 64 or 37): head bytes 6-13, 14-15 and 18-19 change places with the
// tail so that the flag byte lives at page size - 14 and the last 16 bytes stay in clear. Plain
// layout: bytes 8-23 change places with page size - 20 to page size - 5 after encryption.
#pragma once
#include <cstdint>
#include <utility>

#include "dbfile/dbtools_vars.h"

bool IsTrailerLayout(const a_dbtools_vars* vars);

// 0 or a crypto error code; a page that could not be encrypted must not be written.
int32_t DoEncrypt(a_dbtools_vars* vars, void* page, uint32_t page_no, bool fixup, bool force);
// Second half: 0, or -29928 checksum mismatch, -29924 page marked for encryption in a database
// that encrypts every page, -29973 an encrypted page and no key, a table-page code, or a crypto
// error. A page that fails keeps its stored form.
std::pair<int32_t, int32_t> DoDecrypt(a_dbtools_vars* vars, void* page, uint32_t page_no, bool fixup);

// Record-level page encryption: the IV form under capability 91 (setting bit 6 of the flag
// byte), else the sector form with the sector base. Nothing without a page encrypter.
int32_t EncryptPage(a_dbtools_vars* vars, a_page_id id, void* page, uint32_t sector_base, uint8_t* flag_byte);
int32_t DecryptPage(a_dbtools_vars* vars, void* page, uint32_t sector_base, uint8_t flag_byte);
