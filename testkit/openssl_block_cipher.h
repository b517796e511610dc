// A block-cipher provider for the library's page encryption (security/block_cipher.h) over
// OpenSSL, standing in for the crypto environment in tests and benchmarks. Bind it with
// ScopedBlockCipherProvider.
#pragma once
#include "security/block_cipher.h"

namespace testkit {

const a_block_cipher_provider* OpenSSLBlockCipherProvider();

class ScopedBlockCipherProvider {
  public:
    explicit ScopedBlockCipherProvider(const a_block_cipher_provider* p = OpenSSLBlockCipherProvider());
    ~ScopedBlockCipherProvider();
    ScopedBlockCipherProvider(const ScopedBlockCipherProvider&) = delete;
    ScopedBlockCipherProvider& operator=(const ScopedBlockCipherProvider&) = delete;

  private:
    const a_block_cipher_provider* old_;
};

}  // namespace testkit
