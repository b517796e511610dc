// A stream plug-in for the factory's tests, never shipped: a layer that passes everything to the
// stream below and counts the live instances in a process-wide counter the tests read through
// FakeStreamLiveCount. Built under the plug-in file names with the entry point chosen by
// FAKE_STREAM_ENTRY (absent: no creator, for the missing-entry case).
#include <cstdint>
#include <new>

#include "streams/css_stream.h"

namespace {

int g_live = 0;

class FakeStream : public ClientSyncStream {
  public:
    FakeStream(ClientSyncStream* lower, const CSSCallbacks* callbacks)
        : lower_(lower), callbacks_(callbacks) {
        ++g_live;
    }
    ~FakeStream() override { --g_live; }

    bool Destroy() override {
        if (lower_) lower_->Destroy();
        const CSSCallbacks* callbacks = callbacks_;
        this->~FakeStream();
        callbacks->free_fn(callbacks->free_context, this);
        return true;
    }
    bool Init(OptionList* options) override { return lower_->Init(options); }
    bool Fini() override { return lower_->Fini(); }
    bool OpenConnection() override { return lower_->OpenConnection(); }
    bool CloseConnection() override { return lower_->CloseConnection(); }
    int64_t Write(const void* data, size_t length) override { return lower_->Write(data, length); }
    int64_t WriteImmediate(const void* data, size_t length) override {
        return lower_->WriteImmediate(data, length);
    }
    int64_t Read(void* buffer, size_t length) override { return lower_->Read(buffer, length); }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        return lower_->ReadImmediate(buffer, length);
    }
    bool Flush(bool final) override { return lower_->Flush(final); }
    bool SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) override {
        return lower_->SetOption(id, option, value, size);
    }
    intptr_t GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) override {
        return lower_->GetProperty(id, property, argument);
    }
    bool DoLiveness() override { return lower_->DoLiveness(); }

  private:
    ClientSyncStream* lower_;
    const CSSCallbacks* callbacks_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int FakeStreamLiveCount() {
    return g_live;
}

#ifdef FAKE_STREAM_ENTRY
extern "C" __attribute__((visibility("default"))) ClientSyncStream* FAKE_STREAM_ENTRY(
    ClientSyncStream* lower, CSSError*, const CSSCallbacks* callbacks, UTLog*) {
    void* memory = callbacks->malloc_fn(callbacks->malloc_context, sizeof(FakeStream));
    return memory ? new (memory) FakeStream(lower, callbacks) : nullptr;
}
#endif
