// Inside the RSA and TLS provider: its environment, error records and option helpers. Nothing
// here is seen by the library that binds it but the entry points (provider.cpp).
#pragma once
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "security/tyci_types.h"

#define TYCI_EXPORT extern "C" __attribute__((visibility("default")))

namespace cryptrsa {

struct Env {
    TYCIEnvironment head;  // callbacks and context: read by the binding library's helpers
    char* app_name;
};

inline Env* E(TYCIEnvironment* env) {
    return reinterpret_cast<Env*>(env);
}

void* alloc(TYCIEnvironment* env, size_t size);
void release(TYCIEnvironment* env, void* block);
char* dup(TYCIEnvironment* env, const char* text);
// Frees the record's texts (through the environment's callbacks).
void clear_error(TYCIEnvironment* env, a_tyci_error* err);
// Replaces the record: code, system code and an optional parameter.
void set_error(TYCIEnvironment* env, a_tyci_error* err, unsigned code, const char* parameter = nullptr,
               uint64_t system_code = 0);
// The crypto library's oldest queued error as system code (the queue is emptied).
void set_crypto_error(TYCIEnvironment* env, a_tyci_error* err, unsigned code);

bool ascii_ieq(const char* a, const char* b);
bool name_in(const char* name, const char* const* names);
// The value of the first option of that name (ASCII case ignored), marked used; or null.
const char* option(_a_tyci_user_option* list, const char* name);
// yes/no words; def when absent; -1 when the value is neither.
int yes_no(const char* value, int def);

// Hash algorithms by id: 1 SHA-256, 3 SHA-1, 5 MD5, 6 CRC-32, 7 HMAC-MD5. 0 for unknown names.
unsigned hash_id(const char* name);
bool hash_id_known(unsigned id);
// The digest of a hash id (null for CRC-32 and unknown ids); HMAC-MD5 gives MD5.
const EVP_MD* hash_md(unsigned id);

// Table fillers of the other parts.
int fill_certificate_iface(void* table);
int fill_pki_iface(void* table);
int fill_stream_iface(void* table);
int fill_stream_conn_iface(void* table);

}  // namespace cryptrsa
