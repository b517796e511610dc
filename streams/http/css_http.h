// The HTTP layer: carries the client's byte stream in the bodies of POST requests and reads the
// server's bytes from reply bodies, fetched with GET when none is pending.
// - Every request names the client, the session and its number in "vz-" headers, and every reply
//   must echo the session id: a reply from anything else (a proxy's page, a portal) is refused.
// - HTTP/1.0 and 1.1, persistent or not, chunked replies, Basic and Digest towards the server
//   and a proxy, cookies, CONNECT tunnels for HTTPS, and resumption of cut transfers through
//   the byte counts both ends exchange.
// - Outside input is bounded: a header line may grow the header buffer to kMaxHeaderLine, a
//   buffered reply to kMaxBufferedReply; numbers are parsed with overflow checks.
// - A reply head must arrive within the time-out as a whole (a deadline, however the server
//   paces its bytes), and the continue routine is asked before every line and every read of it.
// - Logged request and reply headers show no credential or cookie value.
// Thread-compatible, except DoLiveness, which the liveness thread calls between the worker's
// calls (the callers serialise them).
#pragma once
#include <cstdint>

#include "kxversion.h"
#include "streams/css_buffer.h"
#include "streams/css_stream.h"
#include "streams/http/css_http_auth.h"

class HttpClientSyncStream : public ClientSyncStreamBase {
  public:
    enum request_type { GET = 0, POST = 1, CONNECT = 2 };
    static constexpr size_t kMaxHeaderLine = 64 * 1024;
    static constexpr uint64_t kMaxBufferedReply = 64ull * 1024 * 1024;

    HttpClientSyncStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks, UTLog* log);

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

    bool doHTTPRequest(request_type type, const void* body, size_t length, bool expect_content);

    const char* session_id() const { return session_id_; }
    bool persistent() const { return persistent_; }
    uint32_t request_number() const { return request_no_; }
    uint64_t post_bytes() const { return post_bytes_; }
    uint64_t get_bytes() const { return get_bytes_; }
    uint32_t timeout() const { return timeout_; }

  private:
    bool getOptions(OptionList* options);
    bool sendRequest(request_type type, const void* body, size_t length);
    bool readReply(request_type type, bool expect_content);
    // 1 a line (start and length), 0 nothing read at all, -1 failed.
    int loadNextHeader(const char** line, size_t* length);
    // False (recorded) when the head's deadline has passed or the caller cancels.
    bool headGoesOn();
    bool parseHeader(char* line, size_t length);
    bool processStatusCode();
    bool loadNextChunk();
    int64_t readContent(void* buffer, size_t length);
    bool skipContent(uint64_t n);
    bool connect();
    bool sendConnectRequest();
    void disconnect();
    void resetConnection();
    bool doCustomAuth();
    bool doHTTPRequestWithResumption(request_type type, const char* data, size_t n, bool expect_content);
    int64_t attemptPostResumption(size_t n);
    bool attemptGetResumption();
    bool sendBufferedWrite();
    bool transient() const;
    bool put(const char* text);
    bool putLine(const char* name, const char* value);
    void logHeader(const char* intro, const char* text, size_t length);
    static int64_t contentBufferCallback(void* context, const void* data, size_t n);
    static int64_t requestBufferCallback(void* context, const void* data, size_t n);

    bool connected_ = false;
    bool persistent_ = true;
    bool http11_ = true;
    bool proxy_ = false;
    bool https_ = false;
    uint32_t timeout_ = 240;
    int64_t head_deadline_ms_ = 0;  // while a reply head is read; 0 none
    const char* host_ = "localhost";
    const char* port_ = "80";
    const char* client_id_ = nullptr;
    char* owned_client_id_ = nullptr;
    const char* url_suffix_ = nullptr;
    const char* user_agent_ = "VZClient/" KX_VERSION_TEXT;
    char session_id_[40] = {};
    bool session_unconfirmed_ = true;
    CSSWriteBuffer content_;
    uint32_t content_size_ = 262144;
    CSSWriteBuffer request_;
    char* header_ = nullptr;
    size_t header_capacity_ = 0;
    size_t header_held_ = 0;
    size_t header_read_ = 0;
    uint64_t pending_ = 0;
    uint64_t content_length_ = 0;
    const char** custom_headers_ = nullptr;
    size_t custom_count_ = 0;
    size_t custom_capacity_ = 0;
    CSSCookieCollection cookies_;
    CSSCookieCollection relay_cookies_;
    HTTPAuth server_auth_;
    HTTPAuth proxy_auth_;
    bool server_credentials_ = false;
    bool server_info_ = false;
    bool proxy_credentials_ = false;
    bool proxy_info_ = false;
    bool resend_ = false;
    bool informational_ = false;
    char status_[4] = {};
    char* side_ = nullptr;
    size_t side_held_ = 0;
    size_t side_capacity_ = 0;
    bool in_io_ = false;
    bool in_read_ = false;
    bool chunked_ = false;
    bool buffer_replies_ = false;
    uint32_t request_no_ = 0;
    uint64_t post_bytes_ = 0;
    uint64_t get_bytes_ = 0;
    bool resumption_ = true;
    bool post_probe_ = false;
    bool keepalive_requested_ = false;
    bool final_flush_ = false;
    bool single_request_ = false;
    bool request_completed_ = false;
    bool uuid_started_ = false;
    bool basic_proxy_unencrypted_ = false;
    bool basic_unencrypted_ = false;
    bool xwpx_ = false;
    bool session_seen_ = false;
    bool custom_auth_ = false;
    bool redirects_ok_ = false;
    const char* auth_url_suffix_ = nullptr;
    const char* auth_content_ = nullptr;
    bool initialised_ = false;
};

ClientSyncStream* CreateHttpStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                   UTLog* log);
