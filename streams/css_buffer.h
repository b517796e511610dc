// Fixed-size byte buffers between a producer and a callback, and the stack layer built from one
// of each: many small protocol writes and reads reach the layer below in large pieces.
// - The write buffer never retries on its own: a callback's -1 marks it failed until Reset or
//   Fini. A callback that takes part of the content leaves the rest at the front. A callback
//   that keeps taking nothing ends a flush with an error after kMaxIdleHandOvers offers.
// - Data written but not flushed before Fini is dropped.
// Thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>

#include "streams/css_stream.h"

typedef int64_t (*css_write_cb)(void* context, const void* data, size_t length);
typedef int64_t (*css_read_cb)(void* context, void* buffer, size_t size);

class CSSWriteBuffer {
  public:
    static constexpr int kMaxIdleHandOvers = 16;

    CSSWriteBuffer() = default;
    ~CSSWriteBuffer();
    CSSWriteBuffer(const CSSWriteBuffer&) = delete;
    CSSWriteBuffer& operator=(const CSSWriteBuffer&) = delete;

    bool Init(size_t size, void* context, css_write_cb callback, const CSSCallbacks* callbacks);
    bool Write(const void* data, size_t length);
    bool Flush();
    void Reset();
    void Fini();

    size_t held() const { return held_; }
    bool failed() const { return failed_; }

  private:
    bool writeBuffer();
    // writeBuffer, counting hand-overs in a row that took nothing; false once there are too many.
    bool handOver(int* idle);

    char* buffer_ = nullptr;
    uint64_t size_ = 0;
    uint64_t held_ = 0;
    void* context_ = nullptr;
    css_write_cb callback_ = nullptr;
    const CSSCallbacks* callbacks_ = nullptr;
    bool failed_ = false;
};

class CSSReadBuffer {
  public:
    CSSReadBuffer() = default;
    ~CSSReadBuffer();
    CSSReadBuffer(const CSSReadBuffer&) = delete;
    CSSReadBuffer& operator=(const CSSReadBuffer&) = delete;

    bool Init(size_t size, void* context, css_read_cb callback, const CSSCallbacks* callbacks);
    // What is held, after a refill when everything was read; 0 or -1 from the refill unchanged.
    int64_t ReadImmediate(void* buffer, size_t length);
    int64_t Read(void* buffer, size_t length);
    void Fini();

  private:
    char* buffer_ = nullptr;
    uint64_t size_ = 0;
    uint64_t held_ = 0;
    uint64_t position_ = 0;
    void* context_ = nullptr;
    css_read_cb callback_ = nullptr;
    const CSSCallbacks* callbacks_ = nullptr;
};

class BufferClientSyncStream : public ClientSyncStreamBase {
  public:
    BufferClientSyncStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                           UTLog* log);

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

  private:
    static int64_t writeCB(void* context, const void* data, size_t length);
    static int64_t readCB(void* context, void* buffer, size_t size);

    CSSWriteBuffer write_buffer_;
    CSSReadBuffer read_buffer_;
    bool writes_buffered_ = false;
    bool reads_buffered_ = false;
    bool in_lower_write_ = false;
    bool in_lower_read_ = false;
    uint32_t read_size_ = 0;
};

ClientSyncStream* CreateBufferStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                     UTLog* log);
