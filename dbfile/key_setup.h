// Page-encryption key set-up: turns the definition page's encryption fields and the caller's
// key (text, "@@HEX@@" + hexadecimal, or none: the database key is then unwrapped with a root
// key from the secure store) into the record's page encrypter, and checks the key.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbfile/dbtools_vars.h"

// The fixed 16 bytes encrypted with the database key into the key-check block, or standing in
// front of the wrapped database key (docs/formats.md).
extern const uint8_t kKeyCheckMarker[16];

UTErrorCode InitEncrypter(a_dbtools_vars* vars, const void* page, const char* key, a_cipher_error* err,
                          uint32_t instance, bool backup);
// Key check of a set-up record against a page's key-check block.
UTErrorCode CheckEncryption(a_dbtools_vars* vars, const void* page);
// Stores the lower-case hexadecimal SHA-256 of the root key; true when the digest had 32 bytes.
bool UpdatePersistenceEncryptionRootKeyHash(a_dbtools_vars* vars, const uint8_t* root_key, size_t length,
                                            a_cipher_error* err);
