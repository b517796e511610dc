// Wrappers of the objects a provider makes. Each keeps the provider handle, a counted reference to
// the interface object that made it (so the provider outlives the environment's Fini until the
// wrapper is deleted) and an error record of its own, and forwards every operation to the
// provider's table; a provider that lacks a call gives code 58 in the wrapper's error instead.
// A wrapper is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "security/tyci_error.h"
#include "security/tyci_types.h"

class DBTYCIEnvironment;
class DBTYCIInterface;

class DBTYCIObject {
  public:
    DBTYCIObject(DBTYCIEnvironment* environment, DBTYCIInterface* iface);
    virtual ~DBTYCIObject();
    DBTYCIObject(const DBTYCIObject&) = delete;
    DBTYCIObject& operator=(const DBTYCIObject&) = delete;

    uint64_t GetTYCIVersion() const;
    bool IsFIPS() const;

  protected:
    // Copies the provider's last-error record (null: code 58) into the own error.
    DBTYCIError* take_last_error(a_tyci_error* record);
    DBTYCIError* missing();  // code 58 in the own error

    DBTYCIEnvironment* env_;
    DBTYCIInterface* iface_;
    DBTYCIError error_;
};

class DBTYCIStreamConn : public DBTYCIObject {
  public:
    DBTYCIStreamConn(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIStreamConn* handle);
    ~DBTYCIStreamConn() override;
    int Read(uint8_t* buffer, size_t size, size_t* got);
    int Write(const uint8_t* data, size_t length);
    int FlushWrites();
    DBTYCIError* GetLastError();

  private:
    TYCIStreamConn* handle_;
};

class DBTYCIStream : public DBTYCIObject {
  public:
    DBTYCIStream(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIStream* handle);
    ~DBTYCIStream() override;
    int Init(a_tyci_side side, _a_tyci_user_option* options);
    int GetAlgorithmID();
    void Fini();
    DBTYCIError* GetLastError();
    DBTYCIStreamConn* CreateConn(const a_tyci_conn_callbacks* callbacks, _a_tyci_user_option* options,
                                 void* context, DBTYCIError* error);
    void setMutualAuthentication(uint8_t on) { mutual_authentication_ = on; }
    uint8_t mutualAuthentication() const { return mutual_authentication_; }
    uint32_t traceLevel() const { return trace_level_; }

  private:
    TYCIStream* handle_;
    uint32_t trace_level_ = 0;
    uint32_t side_ = 0;
    uint8_t mutual_authentication_ = 0;
};

class DBTYCIPasswordHasher : public DBTYCIObject {
  public:
    DBTYCIPasswordHasher(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIPasswordHasher* handle);
    ~DBTYCIPasswordHasher() override;
    int GetAlgorithmID();
    unsigned GetMaxHashSize();
    int Hash(const uint8_t* password, size_t length, uint8_t* out, size_t out_size);
    DBTYCIError* GetLastError();

  private:
    TYCIPasswordHasher* handle_;
};

class DBTYCIBlockHasher : public DBTYCIObject {
  public:
    DBTYCIBlockHasher(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIBlockHasher* handle);
    ~DBTYCIBlockHasher() override;
    int GetAlgorithmID();
    unsigned GetMaxHashSize();
    unsigned GetBlockSize();
    // A key (non-null, nonzero length) selects the keyed begin.
    int BeginHash(const uint8_t* key, size_t key_length);
    int AddData(const uint8_t* data, size_t length);
    int EndHash(uint8_t* out, size_t out_size);
    DBTYCIError* GetLastError();

  private:
    TYCIBlockHasher* handle_;
};

class DBTYCIBlockEncrypter : public DBTYCIObject {
  public:
    DBTYCIBlockEncrypter(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIBlockEncrypter* handle,
                         uint32_t index);
    ~DBTYCIBlockEncrypter() override;
    int GetAlgorithmID();
    // In place; the sector number or IV is the provider's business.
    int Encrypt(uint8_t* buffer, size_t length, unsigned sector);
    int Decrypt(uint8_t* buffer, size_t length, unsigned sector);
    int Encrypt(uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length);
    int Decrypt(uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length);
    unsigned GetBlockSize();
    DBTYCIError* GetLastError();
    // The FIPS provider's file name when the environment chose the FIPS index for it, else null.
    const char* GetDLLName() const;

  private:
    TYCIBlockEncrypter* handle_;
    uint32_t index_;
};
