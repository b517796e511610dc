// Encrypting and decrypting byte streams over a block encrypter of the crypto environment.
//
// Two stored forms (docs/formats.md):
//   chunked: chunks of a fixed size, each encrypted by itself with one sector number; the last
//            one ends in filler, and an unencrypted u16 (little-endian) after it counts its data
//            bytes. Unload data files use it; their own header records algorithm, chunk size and
//            sector.
//   chained: cipher blocks chained from an IV, the last one padded (by count or with zeros).
// Neither form records its settings: writer and reader must agree on them.
//
// A failure stops the stream: the writer takes and writes nothing more, the reader ends its
// data; failed() tells a failure from the end, getError gives the reason. A stream belongs to
// one thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "security/tyci_error.h"
#include "utils/streams/ut_stream.h"
#include "utils/text/ut_string.h"

class DBTYCIEnvironment;
class DBTYCIBlockEncrypter;
class UTLangStringBase;

struct CryptStream {
    // Padding of the chained form: by count (each pad byte holds the number of pad bytes, and an
    // aligned end gets a whole block of them); any other value pads with zeros, not removed on
    // reading.
    enum _padType : uint32_t { PAD_ZERO = 0, PAD_COUNT = 2 };
};

class EncryptOStream : public UTOStream {
  public:
    // Chunked form; the key text is folded by the provider.
    EncryptOStream(UTOStream& target, DBTYCIEnvironment& environment, const char* algorithm_name,
                   const char* key, size_t key_length, unsigned sector, uint16_t chunk_size);
    // Chained form; the key bytes are the key itself.
    EncryptOStream(UTOStream& target, DBTYCIEnvironment& environment, const char* algorithm_name,
                   const uint8_t* key, size_t key_length, const uint8_t* iv, size_t iv_length,
                   CryptStream::_padType pad_type);
    // Finishes the stream.
    ~EncryptOStream() override;

    // Before the first byte: 1 when ready, else 0 with the reason in error.
    int Init(DBTYCIError* error);
    int getEncryptionAlgorithmID();
    void getError(UTLangStringBase* messages, char* buffer, size_t size);
    uint64_t do_put(const unsigned char* data, uint64_t length) override;
    // Writes what is left (once). False when the stream failed at any point.
    bool finish();
    bool failed() const { return failed_ != 0; }

  private:
    bool chained() const { return iv_ != nullptr; }
    bool write_chunk();
    void fail();

    UTOStream& target_;
    DBTYCIBlockEncrypter* encrypter_ = nullptr;
    DBTYCIEnvironment& env_;
    const char* algorithm_name_;
    uint8_t* key_ = nullptr;
    size_t key_length_;
    uint8_t* iv_ = nullptr;
    size_t iv_length_ = 0;
    uint32_t pad_type_ = CryptStream::PAD_ZERO;
    uint32_t chunk_size_;
    uint32_t sector_ = 0;
    uint8_t* buffer_ = nullptr;
    uint32_t pos_ = 0;
    uint32_t finished_ = 0;
    uint32_t failed_ = 0;
    uint32_t nothing_written_ = 1;
    DBTYCIError error_;  // failures of the stream itself (the target's, say)
};

class DecryptIStream : public UTBufferedIStream {
  public:
    DecryptIStream(UTIStream& source, DBTYCIEnvironment& environment, uint8_t algorithm_id, const char* key,
                   size_t key_length, unsigned sector, uint16_t chunk_size);
    DecryptIStream(UTIStream& source, DBTYCIEnvironment& environment, uint8_t algorithm_id,
                   const uint8_t* key, size_t key_length, const uint8_t* iv, size_t iv_length,
                   CryptStream::_padType pad_type);
    ~DecryptIStream() override;

    int Init(DBTYCIError* error);
    void getError(UTLangStringBase* messages, char* buffer, size_t size);
    void refill() override;
    void _refill_raw();
    // The stream ended on a failure (damaged data, a wrong key that shows, a failed decryption),
    // not at the end of its data.
    bool failed() const { return failed_ != 0; }

  private:
    bool chained() const { return iv_ != nullptr; }
    // Drops the chunk just served and reads behind what is held, up to `chunks` chunks.
    void fill(uint32_t chunks);
    void fail(unsigned code);

    UTIStream& source_;
    DBTYCIBlockEncrypter* decrypter_ = nullptr;
    DBTYCIEnvironment& env_;
    uint8_t algorithm_id_;
    uint8_t* key_ = nullptr;
    size_t key_length_;
    uint8_t* iv_ = nullptr;
    size_t iv_length_ = 0;
    uint32_t pad_type_ = CryptStream::PAD_ZERO;
    uint32_t sector_ = 0;
    uint32_t chunk_size_;
    uint8_t* buffer_ = nullptr;
    uint32_t held_ = 0;    // raw bytes in the buffer
    uint32_t served_ = 0;  // the front chunk is the window being served
    uint32_t end_ = 0;
    uint32_t failed_ = 0;
    DBTYCIError error_;
};
