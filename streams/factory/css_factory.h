// The stream factory: turns a protocol name and an option list into a working stack of client
// sync streams, bottom first, and tears it down again.
// - Linked-in layers are registered with SetInternalStreamCreateFunc; the others come from
//   plug-in libraries, found by the product search (absolute paths, never the current folder),
//   loaded once and kept while any stack uses them (a reference count per layer).
// - The "tls" and "https" stacks load and initialise a crypto provider once (per provider type,
//   under the mutex) and hand its environment and tables to the TLS layer; later stacks share it.
// - Every failure leaves its code in the caller's CSSError and releases what the call made.
// Thread-compatible for stack creation (one thread creates and destroys stacks); plug-in loading
// and unloading are serialised by the factory's mutex.
#pragma once
#include <cstdint>

#include "osthreads.h"
#include "security/tyci_types.h"
#include "streams/css_stream.h"
#include "streams/tyci/css_tyci_provider.h"

class DBTYCIEnvironment;
class UTLogFile;

enum css_user_stream_id : uint32_t {
    CSS_USER_NONE = 0,
    CSS_USER_TCPIP = 1,
    CSS_USER_HTTP = 2,
    CSS_USER_HTTPS = 3,
    CSS_USER_TLS = 4,
};

constexpr int CSS_MAX_STACK = 8;
constexpr uint32_t CSS_MAX_INTERNAL_ID = 13;

// The handle of one stack.
struct ClientUserStreamInstance {
    ClientSyncStream* top;
    uint32_t* description;  // CSS_MAX_STACK ids, bottom first, ended by the first 0
    UTLogFile* log_file;
    UTLogContext* instance_log;
    UTLogContext* factory_log;
    char name[16];
    const CSSCallbacks* callbacks;
};

class CSSFactory {
  public:
    CSSFactory();
    ~CSSFactory();
    CSSFactory(const CSSFactory&) = delete;
    CSSFactory& operator=(const CSSFactory&) = delete;

    bool SetInternalStreamCreateFunc(uint32_t id, css_create_func creator);
    bool MarkInternalStreamAsDynamic(uint32_t) { return true; }

    static uint32_t StreamNameToId(const char* name);
    static const char* StreamIdToName(uint32_t id);
    static uint32_t InternalStreamNameToId(const char* name);
    static const char* InternalStreamIdToName(uint32_t id);

    bool IsStreamAvailable(uint32_t id, CSSError* error);
    ClientUserStreamInstance* CreateStream(const char* protocol, CSSError* error, OptionList* options,
                                           const CSSCallbacks* callbacks, UTLog* log);
    bool DestroyStream(ClientUserStreamInstance* instance);

    // Options every provider environment the factory creates gets (converted from the list).
    bool SetGlobalTyciOpts(OptionList* options);
    // A provider object of the caller's for the type (the caller keeps it).
    bool SetTyciProvider(uint32_t type, VZCTyciProviderUse* provider);
    // Create the type's provider when missing and, unless loaded, load it; failures as CreateStream
    // reports them.
    bool SetTyciIface(uint32_t type, const tyci_loader_iface* loader, CSSError* error);
    bool SetTyciLibrary(uint32_t type, const char* library, CSSError* error);
    // The crypto environment through which providers the factory creates bind (the process's own
    // by default).
    void SetCryptoEnvironment(DBTYCIEnvironment* environment) { crypto_ = environment; }

    uint32_t ref_count(uint32_t id) const { return id <= CSS_MAX_INTERNAL_ID ? ref_counts_[id] : 0; }
    bool plugin_loaded(uint32_t id) const { return id <= CSS_MAX_INTERNAL_ID && libraries_[id] != nullptr; }

  private:
    bool loadInternalStreamCreateFunc(uint32_t id, CSSError* error, UTLog* log);
    void unloadInternalStreamCreateFunc(uint32_t id, UTLog* log);
    static bool insertStream(uint32_t id, uint32_t* stack, const char* after_name);
    void release(ClientUserStreamInstance* instance, int loaded, ClientSyncStream* top);
    // The type's provider object, made when missing; null when memory is short (6 recorded).
    VZCTyciProviderUse* provider(uint32_t type, CSSError* error);
    // Reports a provider result (0: true).
    static bool reportTyci(int result, uint32_t type, const char* library, uint32_t version, CSSError* error,
                           UTLog* log);
    bool setupTyci(uint32_t type, CSSError* error, UTLog* log);

    uint32_t counter_ = 0;
    css_create_func creators_[CSS_MAX_INTERNAL_ID + 1] = {};
    void* libraries_[CSS_MAX_INTERNAL_ID + 1] = {};
    uint32_t ref_counts_[CSS_MAX_INTERNAL_ID + 1] = {};
    a_ut_safe_pthread_mutex_t mutex_ = nullptr;
    VZCTyciProviderUse* providers_[3] = {};
    bool owned_[3] = {};
    _a_tyci_user_option* global_tyci_options_ = nullptr;
    OptionList* global_tyci_source_ = nullptr;  // the texts the global list points at
    DBTYCIEnvironment* crypto_ = nullptr;
};

// Registers the layers this library links in (tcpip, http, buffer, zlib and tyci).
void CSSRegisterLinkedStreams(CSSFactory* factory);
