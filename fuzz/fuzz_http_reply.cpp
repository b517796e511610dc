// Replies of an HTTP server: any byte sequence read as the replies to a client's writes and
// reads ends in data or a recorded error, never a crash, a hang or an unbounded buffer. Checked: a
// write or flush that fails, and a read that gives less than nothing, leave an error recorded; a
// read gives at most what was asked, and all reads together never more than the server sent.
//
// Input: one flag byte (bit 0: credentials configured, bit 1: HTTP/1.0, bit 2: buffer whole
// replies), then the bytes the server sends. "@@" in them stands for the client's session id,
// which the fuzzer cannot guess.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "streams/http/css_http.h"
#include "utils/config/option_list.h"

namespace {

// The server's bytes, in small pieces; nothing is sent anywhere.
class ScriptStream : public ClientSyncStreamBase {
  public:
    ScriptStream(CSSError* error, const CSSCallbacks* callbacks)
        : ClientSyncStreamBase(nullptr, error, callbacks, nullptr) {}
    bool Init(OptionList*) override { return true; }
    bool Fini() override { return true; }
    bool OpenConnection() override { return true; }
    bool CloseConnection() override { return true; }
    int64_t WriteImmediate(const void*, size_t length) override { return static_cast<int64_t>(length); }
    int64_t ReadImmediate(void* buffer, size_t length) override {
        size_t n = std::min({length, input.size() - at, static_cast<size_t>(97)});
        memcpy(buffer, input.data() + at, n);
        at += n;
        if (n == 0 && length > 0) error_->Set(8, 0);
        return static_cast<int64_t>(n);
    }
    bool Flush(bool) override { return !error_->pending(); }
    bool SetOption(css_internal_stream_id, CSSOption, void*, size_t) override { return true; }
    intptr_t GetProperty(css_internal_stream_id, CSSProperty, void*) override { return 0; }
    bool DoLiveness() override { return true; }
    std::string input;
    size_t at = 0;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "http reply: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const uint8_t flags = data[0];
    CSSCallbacks cb;
    CSSError error(&cb);
    auto* bottom = css_new<ScriptStream>(&cb, &error, &cb);
    auto* http = static_cast<HttpClientSyncStream*>(CreateHttpStream(bottom, &error, &cb, nullptr));
    OptionList* options = CreateOptionList();
    std::string text = "host=h;port=1;_client_id_=c";
    if (flags & 1) text += ";http_userid=u;http_password=p;allow_unencrypted_basic_auth=yes";
    if (flags & 2) text += ";version=1.0";
    if (flags & 4) text += ";http_buffer_responses=yes";
    if (options->Parse(text.c_str(), true) == 0 && http->Init(options)) {
        std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
        for (size_t at = input.find("@@"); at != std::string::npos; at = input.find("@@", at + 36))
            input.replace(at, 2, http->session_id());
        bottom->input = input;
        const int64_t wrote = http->Write("upload", 6);
        if (wrote != 6 && !error.pending()) fail("a short write without an error");
        if (wrote == 6 && !http->Flush(true) && !error.pending()) fail("a failed flush without an error");
        char buffer[512];
        size_t total = 0;
        for (int i = 0; i < 8 && !error.pending(); ++i) {
            const int64_t n = http->ReadImmediate(buffer, sizeof buffer);
            if (n < 0 && !error.pending()) fail("a failed read without an error");
            if (n > int64_t(sizeof buffer)) fail("a read gave more than was asked");
            if (n <= 0) break;
            total += size_t(n);
        }
        if (total > input.size()) fail("more bytes read than the server sent");
        http->Fini();
    }
    http->Destroy();
    options->Destroy();
    return 0;
}
