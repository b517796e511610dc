// The compression layer: deflates what the client writes and inflates what it reads (zlib format
// with header and Adler-32 check), after announcing itself to the server with START COMPRESS.
// - Either direction stays plain with a window size of 0.
// - The compression states live from Init to Fini and carry on across connections; each new
//   connection announces compression again.
// - zlib allocates through the stack's callbacks.
// Thread-compatible.
#pragma once
#include <zlib.h>

#include <cstdint>

#include "streams/css_stream.h"

// Error codes of this layer.
enum : uint16_t {
    CSS_ERR_SERVER_REFUSED = 228,
    CSS_ERR_BAD_ANSWER = 231,
    CSS_ERR_OPTION_RANGE = 233,
};
// Parameters of CSS_ERR_INTERNAL from this layer.
enum : int {
    CSS_ZLIB_DEFLATE_INIT = 2000,
    CSS_ZLIB_INFLATE_INIT = 2001,
    CSS_ZLIB_DEFLATE = 2002,
    CSS_ZLIB_INFLATE = 2003,
};

constexpr uint16_t kStartCompressHandle = 100;
constexpr uint16_t kStartCompressCommand = 26;
constexpr size_t kStartCompressSize = 19;

// The START COMPRESS command for the given window bits (0 = that direction plain).
void CSSBuildStartCompress(unsigned char out[kStartCompressSize], uint32_t upload_bits,
                           uint32_t download_bits);

class ZlibClientSyncStream : public ClientSyncStreamBase {
  public:
    static constexpr uint32_t kOutputSize = 4096;
    static constexpr uint32_t kInputSize = 512;

    ZlibClientSyncStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks, UTLog* log);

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

    uint32_t upload_bits() const { return upload_bits_; }
    uint32_t download_bits() const { return download_bits_; }

  private:
    bool getOptions(OptionList* options);
    bool writeCommand();
    bool readResponse();
    bool flushWriteBuffer();
    void release();
    static voidpf allocCB(voidpf context, uInt items, uInt size);
    static void freeCB(voidpf context, voidpf memory);

    uint32_t upload_bits_ = 15;
    uint32_t download_bits_ = 15;
    bool command_sent_ = false;
    bool answer_read_ = false;
    z_stream deflate_ = {};
    z_stream inflate_ = {};
    bool deflate_live_ = false;
    bool inflate_live_ = false;
    unsigned char* output_ = nullptr;
    unsigned char* input_ = nullptr;
    bool in_lower_write_ = false;
    bool in_lower_read_ = false;
};

ClientSyncStream* CreateZlibCompressionStream(ClientSyncStream* lower, CSSError* error,
                                              const CSSCallbacks* callbacks, UTLog* log);
