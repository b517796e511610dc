// The 37-byte header in front of a compressed or encrypted data file: how the body was made, and
// a check block that lets a reader refuse a wrong key before it decrypts anything. A plain data
// file has no header. Thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>

class DBTYCIEnvironment;
class DBTYCIError;
class UTOStream;

// Little-endian on disk; this library runs on little-endian hosts only.
struct __attribute__((packed)) an_ext_unload_hdr {
    uint32_t hdr_length;  // 37
    uint64_t magic;
    uint32_t seed;  // random per encrypted file, else 0
    uint8_t key_check[16];
    uint16_t page_size;  // of the unloaded database, when encrypted
    uint8_t compressed;
    uint8_t compression_kind;  // 2: a zlib stream
    uint8_t algorithm_id;      // 0: not encrypted
};
static_assert(sizeof(an_ext_unload_hdr) == 37, "the data-file header is 37 bytes");

constexpr uint64_t kExtUnloadMagic = 0x3105060928043007ULL;
constexpr uint8_t kExtUnloadZlib = 2;

class ExtUnloadHdr {
  public:
    ExtUnloadHdr();  // owns a header of a plain file
    explicit ExtUnloadHdr(an_ext_unload_hdr* hdr) : hdr_(hdr), owned_(false) {}
    ~ExtUnloadHdr();
    ExtUnloadHdr(const ExtUnloadHdr&) = delete;
    ExtUnloadHdr& operator=(const ExtUnloadHdr&) = delete;

    bool isValid() const;
    bool isEncrypted() const { return hdr_->algorithm_id != 0; }
    // Fills the key-check block from the algorithm id and seed already set: 1, or 0 with the
    // reason in error.
    int setEncryptionKey(const uint8_t* key, size_t key_length, DBTYCIEnvironment* env, DBTYCIError* error);
    // True when the key gives the stored check block; false with the reason in error when no
    // encrypter can be made.
    bool verifyEncryptionKey(const uint8_t* key, size_t key_length, DBTYCIEnvironment* env,
                             DBTYCIError* error) const;
    an_ext_unload_hdr* clone();
    bool writeToStream(UTOStream* out) const;
    an_ext_unload_hdr* header() const { return hdr_; }

    // An unpredictable seed for an encrypted file, from the crypto environment's random source.
    static uint32_t NewSeed();

  private:
    // The check text encrypted under key: 1, or 0 with the reason in error.
    int check_block(const uint8_t* key, size_t key_length, DBTYCIEnvironment* env, DBTYCIError* error,
                    uint8_t out[16]) const;

    an_ext_unload_hdr* hdr_;
    bool owned_;
};

// Whether key opens the data file an unload wrote (the check block of its header), read through the
// file-system call layer: 0 it does, or the file has no header (it is not encrypted); 1 it does not;
// 2 the file cannot be read (errno set).
int CheckDataFileKey(const char* file, const char* key);
