// The TLS layer: runs TLS over the layer below it (TCP/IP) by handing all cryptography to a
// crypto provider through its stream and stream-connection tables, which the factory sets as
// options 5 to 8. The layer itself only moves bytes: the provider calls back to read and write
// the lower stream. Encryption can be switched off while connected (option 3), so that the HTTP
// layer talks to a proxy in the clear before the handshake runs on the tunnel.
// - The provider's connection is made before the lower stream opens and shakes hands on first
//   use; provider failures become stream errors with the provider's own codes.
// - Plain bytes are never dumped to the log (they carry the HTTP layer's credentials): only counts.
// Thread-compatible: one thread uses a stack at a time; the provider calls back on that thread.
#pragma once
#include "security/tyci_types.h"
#include "streams/css_stream.h"

class TyciClientSyncStream : public ClientSyncStreamBase {
  public:
    TyciClientSyncStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks, UTLog* log);

    bool Destroy() override;
    bool Init(OptionList* options) override;
    bool Fini() override;
    bool OpenConnection() override;
    bool CloseConnection() override;
    int64_t WriteImmediate(const void* data, size_t length) override;
    int64_t ReadImmediate(void* buffer, size_t length) override;
    bool Flush(bool final) override;
    bool SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) override;
    intptr_t GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) override;
    bool DoLiveness() override;

    // Most "would block" answers in a row one read waits through before it fails.
    static constexpr int kMaxWouldBlock = 1000;

  private:
    // The provider's view of the lower stream: log, read, write, log. The stream object gets the
    // table from its first entry, a connection from its second (read, write).
    struct IoTable {
        void (*log)(void* context, int level, const char* text);
        int (*read)(void* context, uint8_t* buffer, size_t length, size_t* count);
        int (*write)(void* context, const uint8_t* data, size_t length);
        void (*log2)(void* context, int level, const char* text);
    };
    static void logCB(void* context, int level, const char* text);
    static int readCB(void* context, uint8_t* buffer, size_t length, size_t* count);
    static int writeCB(void* context, const uint8_t* data, size_t length);
    static void* allocCB(void* context, size_t size);
    static void freeCB(void* context, void* block);

    // Records a provider's error record as the stream error (null: nothing).
    void setTyciError(const a_tyci_error* record);
    // Hands the provider's texts in the creation record back to it.
    void releaseCreationError();
    void destroyConnection();

    const a_tyci_stream_iface* stream_iface_ = nullptr;
    const a_tyci_stream_conn_iface* conn_iface_ = nullptr;
    const a_tyci_error_iface* error_iface_ = nullptr;
    TYCIEnvironment* env_ = nullptr;
    TYCIStream* stream_ = nullptr;
    TYCIStreamConn* conn_ = nullptr;
    a_tyci_callbacks tyci_callbacks_{};
    IoTable io_{};
    _a_tyci_user_option* crypto_options_ = nullptr;
    a_tyci_error creation_error_{};
    bool encrypt_ = true;
};

ClientSyncStream* CreateTyciStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                   UTLog* log);
