// The stream factory: turns a protocol name and an option list into a working stack of client
// sync streams, bottom first, and tears it down again.
// - Linked-in layers are registered with SetInternalStreamCreateFunc; the others come from
//   plug-in libraries, found by the product search (absolute paths, never the current folder),
//   loaded once and kept while any stack uses them (a reference count per layer).
// - Layers that need the crypto provider (the "tls" and "https" stacks) have no creator here
//   yet: such a stack fails with 227 naming the layer.
// - Every failure leaves its code in the caller's CSSError and releases what the call made.
// Thread-compatible for stack creation (one thread creates and destroys stacks); plug-in loading
// and unloading are serialised by the factory's mutex.
#pragma once
#include <cstdint>

#include "osthreads.h"
#include "streams/css_stream.h"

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

    uint32_t ref_count(uint32_t id) const { return id <= CSS_MAX_INTERNAL_ID ? ref_counts_[id] : 0; }
    bool plugin_loaded(uint32_t id) const { return id <= CSS_MAX_INTERNAL_ID && libraries_[id] != nullptr; }

  private:
    bool loadInternalStreamCreateFunc(uint32_t id, CSSError* error, UTLog* log);
    void unloadInternalStreamCreateFunc(uint32_t id, UTLog* log);
    static bool insertStream(uint32_t id, uint32_t* stack, const char* after_name);
    void release(ClientUserStreamInstance* instance, int loaded, ClientSyncStream* top);

    uint32_t counter_ = 0;
    css_create_func creators_[CSS_MAX_INTERNAL_ID + 1] = {};
    void* libraries_[CSS_MAX_INTERNAL_ID + 1] = {};
    uint32_t ref_counts_[CSS_MAX_INTERNAL_ID + 1] = {};
    a_ut_safe_pthread_mutex_t mutex_ = nullptr;
};

// Registers the layers this library links in (tcpip, http, buffer and zlib).
void CSSRegisterLinkedStreams(CSSFactory* factory);
