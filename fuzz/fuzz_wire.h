// A server's side of a connection for the fuzz targets: the input's bytes are what the server sends;
// whatever the client writes is kept (a target may look at the commands) or dropped. Once the bytes
// run out every read fails with a read error in the stream's error record, as a closed connection
// does. A step hands out at most that many bytes per receive, as a network may.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "streams/css_stream.h"

class FuzzWireStream : public ClientSyncStreamBase {
  public:
    FuzzWireStream(CSSError* error, const CSSCallbacks* callbacks, const uint8_t* data, size_t size,
                   size_t step = 0)
        : ClientSyncStreamBase(nullptr, error, callbacks, nullptr),
          data_(data),
          size_(size),
          step_(step),
          error_(error) {}
    bool Init(OptionList*) override { return true; }
    bool Fini() override { return true; }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    int64_t WriteImmediate(const void*, size_t length) override { return int64_t(length); }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        size_t n = std::min(length, size_ - at_);
        if (step_ && n > step_) n = step_;
        if (n == 0) {
            error_->Set(CSS_ERR_READ, 0);
            return -1;
        }
        memcpy(buffer, data_ + at_, n);
        at_ += n;
        return int64_t(n);
    }
    bool Flush(bool) override { return true; }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return true; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return false; }

    // Bytes handed out so far.
    size_t position() const { return at_; }

  private:
    const uint8_t* data_;
    size_t size_, at_ = 0, step_;
    CSSError* error_;
};
