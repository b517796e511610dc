// The built-in crypto provider: an environment, error records, a password hasher over SHA-256,
// SHA-1, MD5 and CRC-32, and an AES block encrypter (128- and 256-bit keys, CBC). It offers the
// entry points of a provider library as plain functions; the provider interface binds them when
// no library serves (security/tyci_interface.h). Its objects carry no locks: each is used by one
// thread at a time.
#pragma once
#include "security/tyci_types.h"

namespace tyci_builtin {

uint64_t TYCIGetVersion();
int TYCIGetEnvIface(void* table);
int TYCIGetErrorIface(void* table);
int TYCIGetPasswordHasherIface(void* table);
int TYCIGetBlockEncrypterIface(void* table);

// The block hasher behind the password hasher; not bound as a table of its own.
TYCIBlockHasher* TYCIBlockHasher_Create(TYCIEnvironment* env, const char* name, a_tyci_error* err);
TYCIBlockHasher* TYCIBlockHasher_CreateWithID(TYCIEnvironment* env, unsigned id, a_tyci_error* err);
int TYCIBlockHasher_GetAlgorithmID(TYCIBlockHasher* hasher);
unsigned TYCIBlockHasher_GetMaxHashSize(TYCIBlockHasher* hasher);
unsigned TYCIBlockHasher_GetBlockSize(TYCIBlockHasher* hasher);
int TYCIBlockHasher_BeginHash(TYCIBlockHasher* hasher, const uint8_t* key, size_t key_length);
int TYCIBlockHasher_BeginHashWithKey(TYCIBlockHasher* hasher, const uint8_t* key, size_t key_length);
int TYCIBlockHasher_AddData(TYCIBlockHasher* hasher, const uint8_t* data, size_t length);
int TYCIBlockHasher_EndHash(TYCIBlockHasher* hasher, uint8_t* out, size_t out_size);
a_tyci_error* TYCIBlockHasher_GetLastError(TYCIBlockHasher* hasher);
void TYCIBlockHasher_Destroy(TYCIBlockHasher* hasher);

// The key state's instruction flag of the block encrypters made from now on: whether the
// processor offers AES instructions, unless AES_METHOD is exactly "sw".
bool UseAESInstructions();

}  // namespace tyci_builtin
