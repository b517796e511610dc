// Secure store access: the secure-store library (libvornvks.so) is loaded on first use and stays
// loaded; every call into it is serialised by one lock, and each configuration-and-read pair
// runs under it. Readers of the records the tools use; all failures are false, nothing is
// reported here. Key values are copied only into the caller's buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "security/vks_record.h"

class VKSAccess {
  public:
    VKSAccess();
    virtual ~VKSAccess();
    VKSAccess(const VKSAccess&) = delete;
    VKSAccess& operator=(const VKSAccess&) = delete;

    virtual bool read() = 0;
    virtual void getVKSDataFilePath(char* buffer, size_t size);
    virtual void getVKSKeyFilePath(char* buffer, size_t size);

    static bool getVKSLibrary();
    static bool initializeSecureStore();
    static bool IsInitialized();
    static RSecVKsGetRecordAPI* GetRecordAPIGet();
    static bool readVKS(const char* system_id, const char* data_dir, const char* key_dir,
                        RSecVKsGetRecordAPI* request);
    static void getOstraSID(char out[4]);
    static void setVKSTraceCallback(a_vks_trace_callback callback, int level);

  protected:
    // Takes a request, configures and reads; false when any step fails.
    bool fetch();

    RSecVKsGetRecordAPI* request_ = nullptr;
    char name_[50] = {};
    void* out_ = nullptr;
    size_t size_ = 0;
};

bool getPersistenceEncrRootKey(uint32_t instance, uint32_t version, uint8_t* out, size_t size);
bool getLatestPersistenceEncrRootKeyVersion(uint32_t instance, uint32_t* version);
bool getVksPersistenceEncryptionStatus(uint32_t instance, uint32_t* on);
bool getBackupEncrRootKey(uint32_t instance, uint32_t version, uint8_t* out, size_t size);
bool getLatestBackupEncrRootKeyVersion(uint32_t instance, uint32_t* version);
bool getSystemPkiP12Pin(char* out, size_t size);
// The PIN of the system PKI for the given kind ("PSE", any case, or another).
bool getSystemPkiPin(const char* kind, char* out, size_t size);
void setVKSTraceCallback(a_vks_trace_callback callback, int level);
