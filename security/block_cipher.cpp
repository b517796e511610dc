/*
 * Holds the bound cipher table in one atomic pointer that callers swap or fetch, and separately
 * turns cipher names into algorithm ids by comparing them with two lists of spellings.
 */
#include "security/block_cipher.h"

#include <atomic>

#include "security/block_cipher_tyci.h"
#include "utils/text/ut_str.h"

namespace {
// The crypto environment unless a caller binds another table (or none).
std::atomic<const a_block_cipher_provider*> g_provider{TYCIBlockCipherProvider()};
}  // namespace

void BindBlockCipherProvider(const a_block_cipher_provider* provider) {
    // Pairs with the acquire load below: a thread that sees the new pointer also sees the table
    // contents written before it was bound.
    g_provider.store(provider, std::memory_order_release);
}

const a_block_cipher_provider* BoundBlockCipherProvider() {
    return g_provider.load(std::memory_order_acquire);
}

uint32_t BlockCipherIdOfName(const char* name) {
    if (name == nullptr) return CIPHER_AES128;
    static const char* const aes128[] = {"AES", "AES128", "AES-128", "AES_128"};
    static const char* const aes256[] = {"AES256", "AES-256", "AES_256"};
    for (const char* n : aes128)
        if (ut_stricmp(name, n) == 0) return CIPHER_AES128;
    for (const char* n : aes256)
        if (ut_stricmp(name, n) == 0) return CIPHER_AES256;
    return 0;
}
