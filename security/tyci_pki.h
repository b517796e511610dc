// Wrappers of a provider's certificate handler and public-key object, with logic of their own:
// the handler turns the provider's certificate fields into named, readable texts; the PKI object
// hashes data with a block hasher of the environment before signing or verifying, unless the
// provider hashes itself. Made by the environment's CreateCertificateHandler and CreatePKI; the
// wrapper rules of security/tyci_objects.h hold.
#pragma once
#include <cstddef>
#include <cstdint>

#include "security/tyci_objects.h"
#include "utils/text/ut_string.h"

class UTLangStringBase;

// One line of a certificate's description.
struct a_tyci_description {
    char* name;
    char* value;
    a_tyci_description* next;
};

class DBTYCICertificateHandler : public DBTYCIObject {
  public:
    DBTYCICertificateHandler(DBTYCIEnvironment* environment, DBTYCIInterface* iface,
                             TYCICertificateHandler* handle, UTLangStringBase* messages);
    ~DBTYCICertificateHandler() override;

    // The first line of a new description; it lasts until the next Describe or the handler's end.
    // Null when the provider gives no fields.
    a_tyci_description* Describe();
    // The provider's public key (a_tyci_key_blob for this library's provider); null when missing.
    void* GetPublicKey();
    // 0 when the signature over data is valid; 1 when the call is missing.
    int VerifySignature(const uint8_t* data, size_t length, unsigned long selector, const uint8_t* signature,
                        size_t signature_length);
    // Writes the system's trusted certificates to a new file; nonzero on success.
    int WriteOSCertsToFile(const char* file_name);
    DBTYCIError* GetLastError();

    // A new copy of the field name of a kind (ut_free), or null for a kind without a name.
    char* _getNameForId(unsigned kind);
    void _freeFields();

  private:
    // The message's text into buffer (256 bytes).
    void message(unsigned id, char* buffer);
    bool append(a_tyci_description*** tail, char* name, const char* value);

    TYCICertificateHandler* handle_;
    a_tyci_description* description_ = nullptr;
    UTHeap heap_;
    UTLangStringBase* messages_;
};

class DBTYCIPKI : public DBTYCIObject {
  public:
    // Reads the options "pki_hash" (default "SHA-1", what peers of the format expect) and "CLOUD" (the
    // provider hashes itself).
    DBTYCIPKI(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIPKI* handle,
              _a_tyci_user_option* options);
    ~DBTYCIPKI() override;

    // Each returns 0 on success; a missing provider call gives code 58 and 1.
    int Encrypt(const uint8_t* input, size_t length, uint8_t* output, size_t* output_length);
    int Decrypt(const uint8_t* input, size_t length, uint8_t* output, size_t* output_length);
    int Sign(const uint8_t* data, size_t length, uint8_t* signature, size_t* signature_length);
    // valid: 1 or 0 when the check ran; untouched when the data could not be hashed.
    int Verify(const uint8_t* data, size_t length, const uint8_t* signature, size_t signature_length,
               unsigned* valid);
    int CreateKeyPair(unsigned bits, uint8_t* public_key, size_t* public_length, uint8_t* private_key,
                      size_t* private_length);
    int GetKeySize();
    DBTYCIError* GetLastError();

    const char* hash_name() const { return hash_name_; }
    uint32_t cloud() const { return cloud_; }

  private:
    // The digest of data into a new block (ut_free) and its size; null with the error set.
    uint8_t* digest(const uint8_t* data, size_t length, size_t* size);

    TYCIPKI* handle_;
    char* hash_name_ = nullptr;
    bool hash_failed_ = false;  // the last Sign or Verify failed in its own hashing: error_ tells why
    uint32_t cloud_ = 0;
};
