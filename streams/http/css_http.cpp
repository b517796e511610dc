/*
 * Carries a two-way byte stream over HTTP: bytes written gather in content_ and leave as POST
 * bodies, and reads are served from the bodies of GET replies, or from the reply to a final flush.
 * doHTTPRequest is the centre: it connects if needed, calls sendRequest and readReply, and repeats
 * the request for authentication. pending_, the count of reply bytes not yet read, steers the
 * rest: while it is above zero, writes wait in side_. post_bytes_ and get_bytes_ count what has
 * passed each way, so that a cut transfer can resume. Init must succeed before use.
 */
#include "streams/http/css_http.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "utils/codec/uuid.h"
#include "utils/config/option_list.h"
#include "utils/os/portab_io.h"
#include "utils/text/ascii.h"

namespace {

constexpr int kMaxResends = 4;         // authentication round trips within one request
constexpr int kMaxEmptyReplies = 100;  // GETs in a row that bring nothing
// Bounds the reconnects of one resumption, and in ReadImmediate also how often a single read may
// be resumed.
constexpr int kResumptionAttempts = 3;

// Indexed by request_type, so the order here has to match the values of that enum.
const char* const kMethods[] = {"GET", "POST", "CONNECT"};

// The name is a slice of a line without a terminator. Comparing the lengths first keeps a prefix
// such as "Set-Cookie" from matching "Set-Cookie2".
bool name_is(const char* name, size_t length, const char* word) {
    return length == strlen(word) && ascii::ncompare_nocase(name, word, length) == 0;
}

// Decimal digits only, the whole text, no overflow past max.
bool parse_decimal(const char* text, uint64_t max, uint64_t* out) {
    // Without this test an empty text would pass as 0.
    if (!*text) return false;
    uint64_t v = 0;
    for (; *text; ++text) {
        if (!ascii::is_digit(*text)) return false;
        unsigned d = static_cast<unsigned>(*text - '0');
        // Tests v * 10 + d <= max without computing the product. With max 4294967295 and v
        // 429496729, digit 5 gives (max - 5) / 10 = 429496729 and passes; digit 6 gives 429496728
        // and is refused. max must be at least 9, or max - d would wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Header values whose text is a secret or a cookie: logged without it.
bool secret_header(const char* name, size_t length) {
    for (const char* n :
         {"Authorization", "Proxy-Authorization", "Cookie", "BTQ-CV-Cookie", "Set-Cookie", "Set-Cookie2",
          "BTQ-CV-Set-Cookie", "Authentication-Info", "Proxy-Authentication-Info"})
        if (name_is(name, length, n)) return true;
    return false;
}

// A steady clock, so that setting the system time cannot shorten or stretch the deadline of a
// reply head.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Wires up the members only; buffers, cookie tables and options follow in Init, which can report a
// failure.
HttpClientSyncStream::HttpClientSyncStream(ClientSyncStream* lower, CSSError* error,
                                           const CSSCallbacks* callbacks, UTLog* log)
    : ClientSyncStreamBase(lower, error, callbacks, log),
      cookies_(callbacks),
      relay_cookies_(callbacks),
      server_auth_(callbacks),
      proxy_auth_(callbacks) {}

// ---- Options and set-up ---------------------------------------------------------------------------

bool HttpClientSyncStream::getOptions(OptionList* options) {
    getLoggingOption(options, "_log_http", "http");
    getValue(options, &https_, "_using_https");
    getValue(options, &persistent_, "persistent");
    const char* version = nullptr;
    // A missing version leaves http11_ at its default; any text other than 1.1 or 1.0 stops the
    // set-up.
    if (getValue(options, &version, "version") == OPTION_OK && version) {
        if (ascii::equal_nocase(version, "1.1")) {
            http11_ = true;
        } else if (ascii::equal_nocase(version, "1.0")) {
            http11_ = false;
        } else {
            WriteLine(CSS_LOG_ERROR, "getOptions: invalid HTTP value: %s", version);
            error_->Set(CSS_ERR_HTTP_VERSION, 0, version);
            return false;
        }
    }
    // The presence of either option is enough, whatever its value. From here on, request lines
    // carry the full URL, and https goes through a CONNECT tunnel.
    proxy_ = options->FindFirst("proxy_host", 0) || options->FindFirst("proxy_port", 0);
    getValue(options, &host_, "host");
    if (getValue(options, &port_, "port") != OPTION_OK) getValue(options, &port_, "_default_port");
    // The id comes from the options or is generated. A generated one is also kept in
    // owned_client_id_, so that Fini frees just the text allocated here and not one that belongs
    // to the options.
    if (getValue(options, &client_id_, "_client_id_") != OPTION_OK || !client_id_) {
        unsigned char uuid[16];
        owned_client_id_ = static_cast<char*>(callbacks_->Alloc(40));
        // If the UUID fails after the allocation, the text is not leaked: Init answers a failed
        // getOptions with Fini, which frees it.
        if (!owned_client_id_ || !ty_uuid_generate_r(uuid)) {
            error_->Set(CSS_ERR_NO_MEMORY, 0);
            return false;
        }
        UUIDToString(uuid, owned_client_id_);
        client_id_ = owned_client_id_;
    }
    getValue(options, &timeout_, "timeout", false);
    getValue(options, &url_suffix_, "url_suffix");
    getValue(options, &user_agent_, "_user_agent");
    for (OptionListNode* node = options->FindFirst("custom_header", OPTION_MARK_USED); node;
         node = options->FindNext("custom_header", node, OPTION_MARK_USED)) {
        const char* text = node->value();
        if (!text) continue;
        WriteLine(CSS_LOG_DETAIL, "getOptions: custom_header = %s", text);
        // The table grows in steps of four (0, 4, 8, ...). The old one is freed only after its
        // pointers are copied, so a failed allocation leaves it intact for Fini.
        if (custom_count_ == custom_capacity_) {
            size_t grown = custom_capacity_ + 4;
            auto* table = static_cast<const char**>(callbacks_->Alloc(grown * sizeof(char*)));
            if (!table) {
                error_->Set(CSS_ERR_NO_MEMORY, 0);
                return false;
            }
            if (custom_count_) memcpy(table, custom_headers_, custom_count_ * sizeof(char*));
            callbacks_->Free(custom_headers_);
            custom_headers_ = table;
            custom_capacity_ = grown;
        }
        // Only the pointer is stored. The option's text must therefore stay valid as long as
        // requests are sent, since sendRequest writes it out each time.
        custom_headers_[custom_count_++] = text;
    }
    for (OptionListNode* node = options->FindFirst("set_cookie", OPTION_MARK_USED); node;
         node = options->FindNext("set_cookie", node, OPTION_MARK_USED)) {
        const char* text = node->value() ? node->value() : "";
        // These cookies go to cookies_, the set sent as "Cookie"; relay_cookies_ is a separate set
        // with a header of its own.
        if (cookies_.ParseSetCookieHeader(text) != 0) {
            WriteLine(CSS_LOG_ERROR, "getOptions: ParseSetCookieHeader failed (%s)", text);
            error_->Set(CSS_ERR_HTTP_COOKIE, 0, text);
            return false;
        }
        WriteLine(CSS_LOG_DETAIL, "getOptions: set_cookie = %s", text);
    }
    // Server and proxy credentials follow the same rule, so one loop serves both: user and
    // password come together or not at all.
    struct {
        const char* user_name;
        const char* password_name;
        HTTPAuth* auth;
    } pairs[] = {{"http_userid", "http_password", &server_auth_},
                 {"http_proxy_userid", "http_proxy_password", &proxy_auth_}};
    for (auto& pair : pairs) {
        const char* user = nullptr;
        const char* password = nullptr;
        getValue(options, &user, pair.user_name);
        getValue(options, &password, pair.password_name);
        if (user && !password) {
            WriteLine(CSS_LOG_ERROR, "getOptions: http auth user supplied, but no password");
            error_->Set(CSS_ERR_HTTP_NO_PASSWORD, 0);
            return false;
        }
        if (password && !user) {
            WriteLine(CSS_LOG_ERROR, "getOptions: http auth password supplied, but no user");
            error_->Set(CSS_ERR_HTTP_NO_USER, 0);
            return false;
        }
        pair.auth->SetCredentials(user, password);
    }
    getValue(options, &content_size_, "buffer_size", true);
    getValue(options, &buffer_replies_, "http_buffer_responses");
    getValue(options, &resumption_, "_http_enable_resumption");
    getValue(options, &single_request_, "_only_do_single_request");
    getValue(options, &basic_proxy_unencrypted_, "allow_unencrypted_basic_proxy_auth");
    getValue(options, &basic_unencrypted_, "allow_unencrypted_basic_auth");
    custom_auth_ = getValue(options, &auth_url_suffix_, "_auth_url_suffix") == OPTION_OK;
    // getValue stands on the left on purpose: with custom_auth_ first, the short circuit would
    // skip reading _auth_content whenever _auth_url_suffix was given. Either option alone turns
    // custom authentication on.
    custom_auth_ = (getValue(options, &auth_content_, "_auth_content") == OPTION_OK) || custom_auth_;
    // A configured size of 0 is raised to 1, so that content_ gets room for at least one byte.
    if (content_size_ == 0) content_size_ = 1;
    return !option_error_;
}

// Sets up this stream and then the one below it. The options come first because the content
// buffer's size and the credentials depend on them. Each step runs only if those before it
// succeeded, and a failure at any point ends in Fini.
bool HttpClientSyncStream::Init(OptionList* options) {
    if (error_->pending()) return false;
    // Set before anything can fail: Fini tests it to decide whether there is something of this
    // class to release.
    initialised_ = true;
    uuid_started_ = ty_uuid_generate_init();
    bool ok = cookies_.Init(8) && relay_cookies_.Init(8);
    if (!ok) error_->Set(CSS_ERR_NO_MEMORY, 0);
    ok = ok && getOptions(options) && lower_->Init(options);
    if (ok) {
        // A starting size only; loadNextHeader doubles it for longer lines and readReply enlarges
        // it for a buffered reply.
        header_capacity_ = 128;
        header_ = static_cast<char*>(callbacks_->Alloc(header_capacity_));
        unsigned char uuid[16];
        if (!content_.Init(content_size_, this, contentBufferCallback, callbacks_) ||
            !request_.Init(512, this, requestBufferCallback, callbacks_) || !header_ ||
            !ty_uuid_generate_r(uuid)) {
            error_->Set(CSS_ERR_NO_MEMORY, 0);
            ok = false;
        } else {
            // The client proposes the session id. It counts as unconfirmed until a reply repeats
            // it in vz-session-id, and sendRequest picks the header name accordingly.
            UUIDToString(uuid, session_id_);
            session_unconfirmed_ = true;
        }
    }
    if (!ok) Fini();
    return ok;
}

// Releases what Init set up. The flag is cleared first, so a second call goes straight to the
// lower stream, and the pointers are nulled so that nothing here is freed twice.
bool HttpClientSyncStream::Fini() {
    if (!initialised_) return lower_->Fini();
    initialised_ = false;
    content_.Fini();
    request_.Fini();
    callbacks_->Free(header_);
    header_ = nullptr;
    header_capacity_ = header_held_ = header_read_ = 0;
    cookies_.Fini();
    relay_cookies_.Fini();
    server_auth_.Clear();
    proxy_auth_.Clear();
    callbacks_->Free(custom_headers_);
    custom_headers_ = nullptr;
    custom_count_ = custom_capacity_ = 0;
    callbacks_->Free(side_);
    side_ = nullptr;
    side_held_ = side_capacity_ = 0;
    callbacks_->Free(owned_client_id_);
    owned_client_id_ = nullptr;
    // Balances ty_uuid_generate_init, and only if that succeeded.
    if (uuid_started_) ty_uuid_generate_fini();
    uuid_started_ = false;
    return lower_->Fini();
}

// ---- Requests -------------------------------------------------------------------------------------

int64_t HttpClientSyncStream::requestBufferCallback(void* context, const void* data, size_t n) {
    // Sink of request_: context is the stream that Init passed to the buffer. The head goes
    // directly to the lower stream, whose result is handed back to the buffer.
    auto* self = static_cast<HttpClientSyncStream*>(context);
    self->WriteLine(CSS_LOG_DETAIL, "Sending HTTP headers (len=%ld)", static_cast<long>(n));
    return self->lower_->Write(data, n);
}

bool HttpClientSyncStream::put(const char* text) {
    return request_.Write(text, strlen(text));
}

// Writes one "name: value" line. The log gets asterisks in place of a secret value while the wire
// gets the real one; without a log the comparison with the secret names is skipped.
bool HttpClientSyncStream::putLine(const char* name, const char* value) {
    if (log_) {
        bool secret = secret_header(name, strlen(name));
        WriteLine(CSS_LOG_DUMP, "  %s: %s", name, secret ? "********" : value);
    }
    return put(name) && put(": ") && put(value) && put("\r\n");
}

// Builds the head in request_, flushes it and writes the body straight to the lower stream. ok
// runs through the whole method: after the first failed write the later ones are skipped. A false
// result with resend_ set tells doHTTPRequest to try once more instead of giving up.
bool HttpClientSyncStream::sendRequest(request_type type, const void* body, size_t length) {
    char number[32];
    const char* version = http11_ ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    const char* suffix = url_suffix_ ? url_suffix_ : "";
    // Makes the path start with a slash: "db" becomes "/db", "/db" stays as it is, and a missing
    // suffix gives "/".
    const char* slash = suffix[0] == '/' ? "" : "/";
    bool ok = put(kMethods[type]) && put(" ");
    if (type == CONNECT) {
        ok = ok && put(host_) && put(":") && put(port_);
    } else {
        if (proxy_) ok = ok && put(https_ ? "https://" : "http://") && put(host_) && put(":") && put(port_);
        ok = ok && put(slash) && put(suffix);
    }
    ok = ok && put(version);
    WriteLine(CSS_LOG_DUMP, "  %s %s", kMethods[type], type == CONNECT ? host_ : suffix);
    if (type == POST) {
        snprintf(number, sizeof number, "%zu", length);
        ok = ok && putLine("Content-Type", "application/octet-stream") && putLine("Content-Length", number);
    }
    char host_port[512];
    snprintf(host_port, sizeof host_port, "%s:%s", host_, port_);
    ok = ok && putLine("Host", host_port);
    // CONNECT is answered by the proxy, so the client id, the session id, the cookies and the
    // server's credentials are left out of it.
    if (type != CONNECT) {
        ok = ok && putLine("vz-client-id", client_id_) &&
             putLine(session_unconfirmed_ ? "vz-session-id-from-client" : "vz-session-id", session_id_);
    }
    snprintf(number, sizeof number, "%u", request_no_);
    ok = ok && putLine("vz-request-no", number);
    if (type != CONNECT && server_credentials_) {
        // The suffix is passed as configured, without the slash added to the request line. The
        // last argument is true for a path; the proxy call below passes false for CONNECT, whose
        // target is host:port.
        ok = ok && put("Authorization: ") &&
             server_auth_.WriteAuthenticationHeader(&request_, kMethods[type], suffix, true) && put("\r\n");
        WriteLine(CSS_LOG_DUMP, "  Authorization: ********");
    }
    // With https the proxy sees just the CONNECT; later requests pass through the tunnel to the
    // server, which must not receive the proxy's credentials. With plain http the proxy reads each
    // request and gets them each time.
    if (proxy_credentials_ && (type == CONNECT || !https_)) {
        const char* target = type == CONNECT ? host_port : suffix;
        ok = ok && put("Proxy-Authorization: ") &&
             proxy_auth_.WriteAuthenticationHeader(&request_, kMethods[type], target, type != CONNECT) &&
             put("\r\n");
        WriteLine(CSS_LOG_DUMP, "  Proxy-Authorization: ********");
    }
    if (type != CONNECT) {
        if (cookies_.count()) {
            ok = ok && put("Cookie: ") && cookies_.WriteCookieHeader(&request_) && put("\r\n");
            WriteLine(CSS_LOG_DUMP, "  Cookie: ********");
        }
        if (relay_cookies_.count()) {
            ok = ok && put("BTQ-CV-Cookie: ") && relay_cookies_.WriteCookieHeader(&request_) && put("\r\n");
            WriteLine(CSS_LOG_DUMP, "  BTQ-CV-Cookie: ********");
        }
        // HTTP/1.0 closes after a reply unless asked not to, while HTTP/1.1 keeps the connection
        // unless told to close. So a persistent 1.1 connection needs no header here, and the other
        // combinations state their wish.
        if (persistent_ && !http11_) {
            ok = ok && putLine("Connection", "Keep-Alive");
            if (proxy_) ok = ok && putLine("Proxy-Connection", "Keep-Alive");
            ok = ok && putLine("vz-connection", "Keep-Alive");
        } else if (!persistent_) {
            if (http11_) {
                ok = ok && putLine("Connection", "close");
                if (proxy_) ok = ok && putLine("Proxy-Connection", "close");
            }
            ok = ok && putLine("vz-connection", "close");
        }
        // During resumption the empty header asks the server how many POST bytes it has;
        // parseHeader takes the answer from vz-POST-bytes. The GET position is added when the
        // reply is also to carry data, as after a final flush.
        if (post_probe_) {
            ok = ok && put("vz-request-post-bytes:\r\n");
            if (type == GET || final_flush_) {
                snprintf(number, sizeof number, "%" PRIu64, get_bytes_);
                ok = ok && putLine("vz-GET-bytes", number);
            }
        } else if (type == POST) {
            // The position at which this body starts: post_bytes_ grows only after a request has
            // succeeded. After POSTs of 100 and 50 bytes, the third one says 150.
            snprintf(number, sizeof number, "%" PRIu64, post_bytes_);
            ok = ok && putLine("vz-post-bytes", number);
        } else {
            // The bytes already taken from replies. After a cut, this tells the server where to go
            // on.
            snprintf(number, sizeof number, "%" PRIu64, get_bytes_);
            ok = ok && putLine("vz-GET-bytes", number);
        }
        ok = ok && putLine("User-Agent", user_agent_);
        for (size_t i = 0; ok && i < custom_count_; ++i) ok = put(custom_headers_[i]) && put("\r\n");
        // Goes with the POST of a final flush, whose reply is read as data because
        // contentBufferCallback passes final_flush_ as expect_content.
        if (type == POST && final_flush_ && !post_probe_) ok = ok && putLine("vz-flushed-post", "true");
    } else {
        ok = ok && putLine("User-Agent", user_agent_);
    }
    // The head must leave request_ before the body is written, because the body bypasses that
    // buffer and would otherwise overtake it.
    ok = ok && put("\r\n") && request_.Flush();
    // A short write counts as a failure, since Content-Length has already promised the full
    // length.
    if (ok && type == POST && length > 0) ok = lower_->Write(body, length) == static_cast<int64_t>(length);
    ok = ok && lower_->Flush(false);
    // An error set by the lower stream is kept: transient() judges by its code whether another try
    // makes sense.
    if (!ok && !error_->pending()) error_->Set(CSS_ERR_WRITE, 0);
    // The request just sent is itself traffic, so a keepalive noted earlier is no longer due.
    keepalive_requested_ = false;
    // A failure at the second request suggests that the peer closed after the first reply. The
    // stream then gives up persistence and asks for a resend. transient() has to be tested before
    // resetConnection, which clears the error it looks at.
    if (!ok && persistent_ && request_no_ == 2 && transient()) {
        WriteLine(CSS_LOG_DETAIL, "Sending second request failed, switching to nonpersistent");
        persistent_ = false;
        resend_ = true;
        resetConnection();
    }
    return ok;
}

// ---- Replies --------------------------------------------------------------------------------------

bool HttpClientSyncStream::headGoesOn() {
    // Zero means that no reply head is being read, as when ReadImmediate loads chunk lines; then
    // neither the time nor the cancel callback is checked.
    if (!head_deadline_ms_) return true;
    if (now_ms() >= head_deadline_ms_) {
        WriteLine(CSS_LOG_ERROR, "readReply: reply head not complete within %lu seconds",
                  static_cast<unsigned long>(timeout_));
        error_->Set(CSS_ERR_READ_TIMEOUT, 0, static_cast<int64_t>(0));
        return false;
    }
    // Reached also without a time-out: readReply then sets the deadline to INT64_MAX instead of 0,
    // so that the caller can still cancel.
    if (callbacks_->continue_fn && !callbacks_->continue_fn(callbacks_->continue_context)) {
        WriteLine(CSS_LOG_CANCEL, "readReply: cancelled");
        error_->Set(CSS_ERR_CANCELLED, 0);
        return false;
    }
    return true;
}

// Yields the next line ending in CR LF, without those two bytes: "Host: a" gives length 7 and
// consumes 9. Returns 1 for a line, 0 if the lower stream failed or ended before this call read
// anything, and -1 for other failures; error_ is set for both 0 and -1. The line points into
// header_ and is valid only until the next call, which may move or replace the buffer.
int HttpClientSyncStream::loadNextHeader(const char** line, size_t* length) {
    bool read_any = false;
    for (;;) {
        char* start = header_ + header_read_;
        size_t available = header_held_ - header_read_;
        // Stops one byte early because each step looks at a pair. After another read the scan
        // starts again at the beginning of the line, so a CR and LF that arrive separately are
        // still found.
        for (size_t i = 0; i + 1 < available; ++i) {
            unsigned char c = static_cast<unsigned char>(start[i]);
            if (c == '\r' && start[i + 1] == '\n') {
                *line = start;
                *length = i;
                header_read_ += i + 2;
                return 1;
            }
            // A tab is refused like other control characters. A lone CR or LF passes and becomes
            // part of the line.
            if (c < 32 && c != '\r' && c != '\n') {
                WriteLine(CSS_LOG_ERROR, "loadNextHeader: control character 0x%02x in a header", c);
                error_->Set(CSS_ERR_HTTP_CONTROL_CHAR, 0);
                return -1;
            }
        }
        // The loop above does not reach the last byte. A CR there may still get its LF with the
        // next read; another control character is refused at once.
        if (available > 0 && static_cast<unsigned char>(start[available - 1]) < 32 &&
            start[available - 1] != '\r' && start[available - 1] != '\n') {
            error_->Set(CSS_ERR_HTTP_CONTROL_CHAR, 0);
            return -1;
        }
        // Consumed lines go first; then the buffer doubles, up to its bound.
        if (header_read_ > 0) {
            memmove(header_, start, available);
            header_held_ = available;
            header_read_ = 0;
        }
        // Full even after the consumed lines have gone: the line needs more room. The limit is
        // tested before doubling, and afterwards at least one byte is free for the read below.
        if (header_held_ == header_capacity_) {
            if (header_capacity_ >= kMaxHeaderLine) {
                WriteLine(CSS_LOG_ERROR, "loadNextHeader: header line longer than %ld bytes",
                          static_cast<long>(kMaxHeaderLine));
                error_->Set(CSS_ERR_HTTP_BAD_HEADER, 0, "header line too long");
                return -1;
            }
            char* grown = static_cast<char*>(callbacks_->Alloc(header_capacity_ * 2));
            if (!grown) {
                error_->Set(CSS_ERR_NO_MEMORY, 0);
                return -1;
            }
            memcpy(grown, header_, header_held_);
            callbacks_->Free(header_);
            header_ = grown;
            header_capacity_ *= 2;
        }
        // Checked before each read, so a peer that sends a byte at a time still meets the
        // deadline. A read already in progress is not interrupted by this.
        if (!headGoesOn()) return -1;
        // Marks the time spent in the lower stream. Callbacks may run meanwhile, and
        // WriteImmediate, ReadImmediate, Flush and DoLiveness look at this flag to keep from
        // starting a second exchange.
        in_io_ = true;
        int64_t n = lower_->ReadImmediate(header_ + header_held_, header_capacity_ - header_held_);
        in_io_ = false;
        if (n <= 0) {
            if (!error_->pending()) error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
            // The difference matters to readReply: 0 before the first line of a reply suggests
            // that the peer dropped the connection between two requests.
            return read_any ? -1 : 0;
        }
        read_any = true;
        header_held_ += static_cast<size_t>(n);
    }
}

// Logs a line that has no terminator yet, hence the explicit lengths. For a secret header the
// printed part stops at the end of the name.
void HttpClientSyncStream::logHeader(const char* intro, const char* text, size_t length) {
    if (!log_) return;
    size_t name_length = 0;
    while (name_length < length && text[name_length] != ':' && !ascii::is_blank(text[name_length]))
        ++name_length;
    bool secret = secret_header(text, name_length);
    WriteLine(CSS_LOG_DETAIL, "%s", intro);
    WriteLine(CSS_LOG_DUMP, "  %.*s%s", static_cast<int>(secret ? name_length : length), text,
              secret ? ": ********" : "");
}

// Splits the line into a name, the rest and the first word of the rest, then acts on the name.
// "HTTP/1.1 200 OK" gives the name "HTTP/1.1" and the word "200", so the status line needs no
// parser of its own. The line is changed in place, which is possible because loadNextHeader has
// already consumed it. Results go into members that processStatusCode and readReply evaluate once
// the head is complete.
bool HttpClientSyncStream::parseHeader(char* line, size_t length) {
    line[length] = '\0';  // the CR: the buffer holds it
    size_t nl = 0;
    while (nl < length && line[nl] != ':' && !ascii::is_blank(line[nl])) ++nl;
    const char* name = line;
    const char* rest = line + nl;
    const char* whole = rest < line + length ? rest + 1 : rest;  // after the ":" or blank
    while (*rest == ':' || ascii::is_blank(*rest)) ++rest;
    const char* word_end = rest;
    while (*word_end && !ascii::is_blank(*word_end)) ++word_end;
    char word[128];
    size_t wl = static_cast<size_t>(word_end - rest);
    // A word of 128 bytes or more is left empty and marked as not fitting. The numeric headers
    // test the flag, so a cut-off number cannot be taken for a valid one.
    bool word_fits = wl < sizeof word;
    if (word_fits) {
        memcpy(word, rest, wl);
        word[wl] = '\0';
    } else {
        word[0] = '\0';
    }
    // Sets the error and returns false in one expression, so that callers can write "return
    // bad(...)".
    auto bad = [&](const char* value) {
        error_->Set(CSS_ERR_HTTP_BAD_HEADER, 0, value);
        return false;
    };
    if (name_is(name, nl, "HTTP/1.1") || name_is(name, nl, "HTTP/1.0") || name_is(name, nl, "HTTP/0.9")) {
        // status_ holds three characters and a terminator; a code of another length is refused
        // before the copy.
        if (wl != 3) return bad(rest);
        memcpy(status_, rest, 3);
        status_[3] = '\0';
        WriteLine(CSS_LOG_DETAIL, "parseHeader: status code = %s", status_);
        return true;
    }
    if (name_is(name, nl, "Content-Length")) {
        uint64_t v = 0;
        // Signs, blanks inside and values above 4294967295 are refused, not clipped.
        if (!word_fits || !parse_decimal(word, UINT32_MAX, &v)) return bad(rest);
        content_length_ = v;
        return true;
    }
    if (name_is(name, nl, "Transfer-encoding")) {
        if (ascii::equal_nocase(word, "chunked")) chunked_ = true;
        return true;
    }
    if (name_is(name, nl, "vz-session-id")) {
        // The server has to repeat the id this stream generated; letter case does not matter.
        // Another id would mean that the reply belongs to a different session.
        if (!word_fits || wl != strlen(session_id_) || ascii::ncompare_nocase(word, session_id_, wl) != 0) {
            WriteLine(CSS_LOG_ERROR, "parseHeader: session-id mismatch; expected: %s, received: %.*s",
                      session_id_, static_cast<int>(wl < 100 ? wl : 100), rest);
            error_->Set(CSS_ERR_HTTP_SESSION_MISMATCH, 0);
            return false;
        }
        session_unconfirmed_ = false;
        // readReply demands this flag before it accepts a reply as coming from the right kind of
        // server.
        session_seen_ = true;
        return true;
    }
    if (name_is(name, nl, "Set-Cookie") || name_is(name, nl, "Set-Cookie2") ||
        name_is(name, nl, "BTQ-CV-Set-Cookie")) {
        CSSCookieCollection& set = name_is(name, nl, "BTQ-CV-Set-Cookie") ? relay_cookies_ : cookies_;
        // Gets the whole value, because cookie attributes are separated by blanks and the first
        // word would lose them.
        int rc = set.ParseSetCookieHeader(whole);
        if (rc != 0) {
            WriteLine(CSS_LOG_ERROR, rc == 1 ? "parseHeader: memory error reading Set-Cookie"
                                             : "parseHeader: parsing error reading Set-Cookie");
            error_->Set(CSS_ERR_HTTP_COOKIE, 0);
            return false;
        }
        return true;
    }
    if (name_is(name, nl, "WWW-Authenticate") || name_is(name, nl, "Proxy-Authenticate")) {
        HTTPAuth& auth = name_is(name, nl, "WWW-Authenticate") ? server_auth_ : proxy_auth_;
        // The full value again: a challenge has several parts. What is learned here is used when
        // processStatusCode asks for a resend.
        if (!auth.ParseAuthenticateHeader(whole, error_)) {
            WriteLine(CSS_LOG_ERROR, "parseHeader: failed to parse %.*s header (stream error=%ld)",
                      static_cast<int>(nl), name, static_cast<long>(error_->code()));
            return false;
        }
        return true;
    }
    if (name_is(name, nl, "Authentication-Info") || name_is(name, nl, "Proxy-Authentication-Info")) {
        bool server = name_is(name, nl, "Authentication-Info");
        HTTPAuth& auth = server ? server_auth_ : proxy_auth_;
        if (!auth.ParseAuthenticationInfoHeader(whole, error_, url_suffix_ ? url_suffix_ : "")) return false;
        (server ? server_info_ : proxy_info_) = true;
        return true;
    }
    if (name_is(name, nl, "Connection") || name_is(name, nl, "Proxy-Connection")) {
        // Compares the first five characters only, so "close, x" counts too. Persistence is given
        // up for the rest of the stream's life; nothing here turns it on again.
        if (persistent_ && ascii::ncompare_nocase(rest, "close", 5) == 0) {
            WriteLine(CSS_LOG_DETAIL, "parseHeader: switching to non-persistent connections");
            persistent_ = false;
        }
        return true;
    }
    if (name_is(name, nl, "vz-response-no")) {
        uint64_t v = 0;
        // The number must be that of the request just sent. This catches a late reply to an
        // earlier request on the same connection; resends keep their number and so still match.
        if (!word_fits || !parse_decimal(word, UINT32_MAX, &v) || v != request_no_) {
            WriteLine(CSS_LOG_ERROR, "parseHeader: response no %.*s is incorrect (expected %ld)",
                      static_cast<int>(wl < 40 ? wl : 40), rest, static_cast<long>(request_no_));
            error_->Set(CSS_ERR_INTERNAL, 0, static_cast<int64_t>(5000));
            return false;
        }
        return true;
    }
    if (name_is(name, nl, "vz-POST-bytes")) {
        // The count matters only as the answer to a probe from attemptPostResumption; in other
        // replies it is ignored.
        if (!post_probe_) return true;
        uint64_t v = 0;
        if (!word_fits || !parse_decimal(word, UINT64_MAX, &v)) return bad(rest);
        // Bytes up to post_bytes_ were already confirmed and the caller has let go of them, so a
        // lower count could not be served.
        if (v < post_bytes_) {
            WriteLine(CSS_LOG_ERROR, "parseHeader: POST byte count value %lu is invalid",
                      static_cast<unsigned long>(v));
            return bad(rest);
        }
        // Clearing the flag is the signal to attemptPostResumption that the server understood the
        // question.
        post_probe_ = false;
        post_bytes_ = v;
        return true;
    }
    if (name_is(name, nl, "X-WPX-AUTHENTICATION-STATUS")) {
        // Has an effect only together with status 400, which processStatusCode then treats as 401.
        if (strncmp(rest, "1000", 4) == 0) xwpx_ = true;
        return true;
    }
    return true;
}

// Turns the status into a decision. Success leaves the flags alone; a 1xx sets informational_, so
// that readReply reads another head; a challenge that can be answered sets resend_. In these cases
// it returns true, and false means that error_ holds the reason.
bool HttpClientSyncStream::processStatusCode() {
    if (strcmp(status_, "400") == 0 && xwpx_) {
        WriteLine(CSS_LOG_DETAIL, "processStatusCode: 400 status code - converting to 401");
        // Four bytes, so the terminator is copied along.
        memcpy(status_, "401", 4);
        xwpx_ = false;
    }
    if (status_[0] == '1') {
        WriteLine(CSS_LOG_DETAIL, "processStatusCode: 100 status code - skipping this reply");
        informational_ = true;
        return true;
    }
    bool server = strcmp(status_, "401") == 0;
    if (server || strcmp(status_, "407") == 0) {
        HTTPAuth& auth = server ? server_auth_ : proxy_auth_;
        bool& in_use = server ? server_credentials_ : proxy_credentials_;
        bool& info = server ? server_info_ : proxy_info_;
        if (!auth.user()) {
            WriteLine(CSS_LOG_ERROR,
                      "processStatusCode: authentication required but no credentials provided");
            error_->Set(server ? CSS_ERR_HTTP_NO_CREDENTIALS : CSS_ERR_HTTP_NO_PROXY_CREDENTIALS, 0);
            return false;
        }
        // Credentials were already sent and are refused: a failure, unless an Authentication-Info
        // header had shown them to be accepted before, as when a digest nonce has expired. Trace:
        // first 401, in_use is set and the request is resent; second 401 without info, failure;
        // with info, the flag is used up and one more try follows.
        if (in_use) {
            if (!info) {
                WriteLine(CSS_LOG_ERROR, "processStatusCode: authentication failed");
                error_->Set(server ? CSS_ERR_HTTP_AUTH_FAILED : CSS_ERR_HTTP_PROXY_AUTH_FAILED, 0);
                return false;
            }
            info = false;
        }
        // Basic shows the password to anyone on the path: only inside TLS, or when allowed.
        bool encrypted = server && https_;
        // The way to the proxy counts as unencrypted even with https, because sendConnectRequest
        // switches encryption off for the CONNECT.
        bool allowed = server ? basic_unencrypted_ : basic_proxy_unencrypted_;
        if (auth.basic_challenge() && !encrypted && !allowed) {
            WriteLine(
                CSS_LOG_ERROR,
                server
                    ? "processStatusCode: authentication required, but basic authentication requested"
                    : "processStatusCode: proxy authentication required, but basic authentication requested");
            error_->Set(CSS_ERR_HTTP_BASIC_UNENCRYPTED, 0);
            return false;
        }
        WriteLine(CSS_LOG_DETAIL,
                  server
                      ? "processStatusCode: authentication required - need to resend with credentials"
                      : "processStatusCode: proxy authentication required - need to resend with credentials");
        // From now on sendRequest adds the matching credentials header, on later requests as well.
        in_use = true;
        resend_ = true;
        return true;
    }
    // Set only while doCustomAuth runs. The redirect is accepted as an answer and not followed.
    if (status_[0] == '3' && redirects_ok_) {
        WriteLine(CSS_LOG_DETAIL, "processStatusCode: ignoring redirect status code");
        return true;
    }
    if (status_[0] == '2' || status_[0] == '0') return true;
    WriteLine(CSS_LOG_ERROR, "processStatusCode: received bad status code: %s", status_);
    error_->Set(CSS_ERR_HTTP_STATUS, 0, status_);
    return false;
}

// Serves body bytes that were read together with the head first, and only then reads from the
// lower stream. It may return less than asked for.
int64_t HttpClientSyncStream::readContent(void* buffer, size_t length) {
    size_t held = header_held_ - header_read_;
    if (held > 0) {
        size_t n = length < held ? length : held;
        memcpy(buffer, header_ + header_read_, n);
        header_read_ += n;
        return static_cast<int64_t>(n);
    }
    in_io_ = true;
    int64_t n = lower_->ReadImmediate(buffer, length);
    in_io_ = false;
    // An orderly end is an error here: callers ask only while body bytes are still due.
    if (n == 0) {
        if (!error_->pending()) error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
        return -1;
    }
    return n;
}

// Reads and drops n bytes, so that the next reply starts at the right place. It works on its own
// copy of the count; callers passing pending_ have to settle that member themselves.
bool HttpClientSyncStream::skipContent(uint64_t n) {
    WriteLine(CSS_LOG_PROGRESS, "absorbing data (len=%ld)", static_cast<long>(n));
    char scratch[1024];
    while (n > 0) {
        // Asks for no more than is left, since bytes beyond that belong to the next reply.
        int64_t got = readContent(scratch, n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch);
        if (got < 0) return false;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

// Reads a chunk's size line and puts the size into pending_. "1a;x=1" gives 1 * 16 + 10 = 26. A
// size of 0 marks the last chunk; the blank line after it stays unread, and readReply skips it
// ahead of the next head.
bool HttpClientSyncStream::loadNextChunk() {
    WriteLine(CSS_LOG_DETAIL, "loadNextChunk: start loading next chunk");
    const char* line;
    size_t length;
    if (loadNextHeader(&line, &length) != 1) return false;
    // Hex digits, then optional blanks and ";name=value" extensions, which are ignored.
    size_t digits = 0;
    while (digits < length && ascii::is_xdigit(line[digits])) ++digits;
    size_t end = digits;
    while (end < length && ascii::is_blank(line[end])) ++end;
    uint64_t size = 0;
    bool ok = digits > 0 && digits <= 15 && (end == length || line[end] == ';');  // 15 cannot overflow
    for (size_t i = 0; ok && i < digits; ++i)
        size = size * 16 + static_cast<uint64_t>(ascii::hex_value(line[i]));
    if (!ok) {
        WriteLine(CSS_LOG_ERROR, "loadNextChunk: bad chunk size line");
        error_->Set(CSS_ERR_HTTP_BAD_HEADER, 0, "bad chunk size");
        return false;
    }
    pending_ = size;
    WriteLine(CSS_LOG_DETAIL, "loadNextChunk: with length = %ld", static_cast<long>(size));
    return true;
}

bool HttpClientSyncStream::readReply(request_type type, bool expect_content) {
    // Bytes of this connection read past the last reply stay: they belong to this one.
    memmove(header_, header_ + header_read_, header_held_ - header_read_);
    // Shrinks the count by what was consumed; together with the move above, the unread bytes now
    // start at index 0.
    header_held_ -= header_read_;
    header_read_ = 0;
    content_length_ = 0;
    // Stays set after the return: ReadImmediate uses it to decide whether another chunk follows.
    chunked_ = false;
    // The time-out bounds the whole head: a server pacing its bytes, or sending header lines
    // without end, must not hold the caller past it (a time-out of 0: no limit).
    struct DeadlineEnds {
        // Resets the deadline on each way out of this method. Left standing, it would make later
        // chunk reads fail once the time had passed.
        int64_t& deadline;
        ~DeadlineEnds() { deadline = 0; }
    } deadline_ends{head_deadline_ms_};
    // Seconds become milliseconds: 30 allows 30000 ms. "No limit" is INT64_MAX and not 0, because
    // headGoesOn takes 0 as "not in a head" and would skip the cancel check.
    head_deadline_ms_ = timeout_ ? now_ms() + static_cast<int64_t>(timeout_) * 1000 : INT64_MAX;
    // One pass per head: interim 1xx replies are read and dropped until the real one arrives.
    for (;;) {
        WriteLine(CSS_LOG_PROGRESS, "readReply: reading HTTP reply");
        informational_ = false;
        status_[0] = '\0';
        session_seen_ = false;
        bool first = true;
        bool seen_real = false;
        for (;;) {
            const char* line;
            size_t length;
            // Needed besides the check in loadNextHeader, which comes only before a read: lines
            // already in the buffer would otherwise pass unchecked.
            if (!headGoesOn()) return false;
            int rc = loadNextHeader(&line, &length);
            if (rc != 1) {
                // No byte of the second reply came, a sign that the peer closed after the first
                // one. Later requests then use a connection each.
                if (first && rc == 0 && persistent_ && request_no_ == 2 && transient()) {
                    WriteLine(CSS_LOG_DETAIL, "reading second reply failed, switching to nonpersistent");
                    persistent_ = false;
                }
                return false;
            }
            first = false;
            // Remains of a chunked reply may precede the status line: the blank line after the
            // last chunk, or the whole "0" line and its blank if that reply's body was not wanted.
            // Once a real line was seen, a blank line ends the head instead.
            if (!seen_real && (length == 0 || (length == 1 && line[0] == '0'))) {
                if (length == 1) WriteLine(CSS_LOG_DETAIL, "skipping empty chunk from previous response");
                continue;
            }
            if (length == 0) break;
            seen_real = true;
            logHeader("readReply: read an HTTP header:", line, length);
            // The cast is sound because the line lies in header_, which this object owns and may
            // write to.
            if (!parseHeader(const_cast<char*>(line), length)) return false;
        }
        WriteLine(CSS_LOG_PROGRESS, "readReply: finished reading HTTP reply");
        if (!status_[0]) {
            error_->Set(CSS_ERR_HTTP_BAD_HEADER, 0, "no status line");
            return false;
        }
        if (!processStatusCode()) return false;
        if (!informational_) break;
        if (content_length_ && !skipContent(content_length_)) return false;
        content_length_ = 0;
    }
    // The session header proves that the server speaks this protocol. A CONNECT is answered by the
    // proxy, and a challenge may come from something in front of the server, so neither has to
    // carry it.
    if (type != CONNECT && !resend_ && !session_seen_) {
        WriteLine(CSS_LOG_ERROR, "readReply: read a non-Ferrant response");
        error_->Set(CSS_ERR_HTTP_NOT_OUR_SERVER, 0);
        return false;
    }
    pending_ = 0;
    if (content_length_ == 0) {
        if (chunked_ && expect_content) return loadNextChunk();
        return true;
    }
    // A wanted body is left on the connection, and pending_ tells ReadImmediate how much to fetch.
    // An unwanted one, such as the page sent with a 401, must be drained if the connection is to
    // be used again; otherwise its bytes would be taken for the next head.
    if (expect_content && !resend_) {
        pending_ = content_length_;
    } else if (persistent_) {
        return skipContent(content_length_);
    }
    if (pending_ && buffer_replies_) {
        size_t in_buffer = header_held_ - header_read_;
        // Checked before the allocation, so that the length claimed by the peer cannot demand an
        // arbitrary amount of memory.
        if (pending_ > kMaxBufferedReply) {
            error_->Set(CSS_ERR_HTTP_BAD_HEADER, 0, "reply too large to buffer");
            return false;
        }
        WriteLine(
            CSS_LOG_PROGRESS,
            "readReply: bufferring entire response (total_bytes=%ld, in_buffer=%ld, %ld more bytes required)",
            static_cast<long>(pending_), static_cast<long>(in_buffer),
            static_cast<long>(pending_ - in_buffer));
        // The body is moved to the front, so a capacity of pending_ bytes is enough to hold all of
        // it.
        memmove(header_, header_ + header_read_, in_buffer);
        header_held_ = in_buffer;
        header_read_ = 0;
        if (header_capacity_ < pending_) {
            WriteLine(CSS_LOG_PROGRESS, "readReply: growing buffer to %ld bytes",
                      static_cast<long>(pending_));
            char* grown = static_cast<char*>(callbacks_->Alloc(pending_));
            if (!grown) {
                error_->Set(CSS_ERR_NO_MEMORY, 0);
                return false;
            }
            memcpy(grown, header_, header_held_);
            callbacks_->Free(header_);
            header_ = grown;
            header_capacity_ = pending_;
        }
        while (header_held_ < pending_) {
            in_io_ = true;
            int64_t n = lower_->ReadImmediate(header_ + header_held_, pending_ - header_held_);
            in_io_ = false;
            if (n <= 0) {
                WriteLine(CSS_LOG_ERROR, "readReply: read error");
                if (!error_->pending()) error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
                return false;
            }
            header_held_ += static_cast<size_t>(n);
        }
        WriteLine(CSS_LOG_PROGRESS, "readReply: buffered all %ld content bytes", static_cast<long>(pending_));
    }
    return true;
}

// ---- Connections ----------------------------------------------------------------------------------

bool HttpClientSyncStream::transient() const {
    // Lists the error codes after which a new connection is worth a try. It looks at the current
    // error, so ask before resetConnection or Clear wipes it.
    switch (error_->code()) {
        case 8:
        case 9:
        case 201:
        case 202:
        case 313:
            return true;
        default:
            return false;
    }
}

// Does nothing if already disconnected, so callers need not check first.
void HttpClientSyncStream::disconnect() {
    if (!connected_) return;
    WriteLine(CSS_LOG_DETAIL, "disconnected");
    connected_ = false;
    header_held_ = header_read_ = 0;
    lower_->CloseConnection();
}

// Prepares for a fresh attempt after a failure: the error is cleared, and a partly built head in
// request_ is dropped so that it cannot end up in front of the next request.
void HttpClientSyncStream::resetConnection() {
    disconnect();
    error_->Clear();
    request_.Reset();
    header_held_ = header_read_ = 0;
}

// Opens the tunnel through the proxy. The proxy has to read the CONNECT in clear text, so
// encryption is off for this one exchange.
bool HttpClientSyncStream::sendConnectRequest() {
    WriteLine(CSS_LOG_DETAIL, "sendConnectRequest: disabling encryption to send CONNECT request");
    if (!lower_->SetOption(CSS_STREAM_HTTP, CSS_OPT_ENCRYPTION, nullptr, 0)) {
        WriteLine(CSS_LOG_ERROR, "sendConnectRequest: failed to disable encryption");
        if (!error_->pending()) error_->Set(CSS_ERR_INTERNAL, 0);
        return false;
    }
    bool ok = doHTTPRequest(CONNECT, nullptr, 0, false);
    WriteLine(CSS_LOG_DETAIL, "sendConnectRequest: reenabling encryption");
    // Done before looking at the result, so that a failed CONNECT does not leave the lower stream
    // unencrypted. The value 1 switches encryption on, null switches it off.
    if (!lower_->SetOption(CSS_STREAM_HTTP, CSS_OPT_ENCRYPTION, reinterpret_cast<void*>(1), 0)) {
        WriteLine(CSS_LOG_ERROR, "sendConnectRequest: failed to reenable encryption");
        if (!error_->pending()) error_->Set(CSS_ERR_INTERNAL, 0);
        return false;
    }
    return ok;
}

// Opens the lower connection and, for https through a proxy, the tunnel. Other combinations are
// ready as soon as the lower stream is open.
bool HttpClientSyncStream::connect() {
    in_io_ = true;
    bool ok = lower_->OpenConnection();
    in_io_ = false;
    WriteLine(CSS_LOG_DETAIL, ok ? "connection established" : "connection failed");
    if (!ok) return false;
    connected_ = true;
    if (!(https_ && proxy_)) return true;
    for (int attempt = 1;; ++attempt) {
        if (sendConnectRequest()) return true;
        disconnect();
        uint16_t code = error_->code();
        // Up to three CONNECTs in all. Missing or refused credentials would fail the same way
        // again, and so would errors that are not transient.
        if (attempt >= 3 || code == CSS_ERR_HTTP_BASIC_UNENCRYPTED ||
            code == CSS_ERR_HTTP_NO_PROXY_CREDENTIALS || code == CSS_ERR_HTTP_PROXY_AUTH_FAILED ||
            !transient())
            return false;
        WriteLine(CSS_LOG_DETAIL, "reattempting CONNECT request");
        error_->Clear();
        request_.Reset();
        in_io_ = true;
        ok = lower_->OpenConnection();
        in_io_ = false;
        if (!ok) return false;
        connected_ = true;
    }
}

bool HttpClientSyncStream::doHTTPRequest(request_type type, const void* body, size_t length,
                                         bool expect_content) {
    // Raised once per call and not per resend, because the server echoes the number in
    // vz-response-no. connect() below may run a CONNECT through this same method and raise it
    // again; sendRequest reads the member afterwards, so number and echo still agree.
    ++request_no_;
    WriteLine(CSS_LOG_PROGRESS, "sending %s request (no. %d)", kMethods[type], static_cast<int>(request_no_));
    // Sends, reads the reply head and leaves the loop when no resend is asked for. The limit
    // allows the first sending and four resends.
    for (int resends = 0;; ++resends) {
        bool ok;
        if (!connected_) {
            // Opens the lower stream directly: going through connect() would start another CONNECT
            // from within this one. It happens when the proxy closes the connection after its
            // challenge.
            if (type == CONNECT) {
                in_io_ = true;
                ok = lower_->OpenConnection();
                in_io_ = false;
                connected_ = ok;
            } else {
                ok = connect();
            }
            if (!ok) return false;
        }
        ok = sendRequest(type, body, length) && readReply(type, expect_content);
        if (ok) {
            if (!resend_) {
                if (pending_ > 0) {
                    if (buffer_replies_ && type != CONNECT) disconnect();
                } else if (type != CONNECT && !persistent_) {
                    // No bytes are left and the connection will not be reused, so it is closed
                    // now. With bytes pending, ReadImmediate closes it after the last one.
                    disconnect();
                }
                break;
            }
            // The resend needs a new connection, which the top of the loop opens.
            if (!persistent_) disconnect();
        } else {
            // A failure with resend_ set is sendRequest's switch to nonpersistent connections;
            // other failures go back to the caller, who may resume.
            if (!resend_) return false;
            if (!persistent_) disconnect();
        }
        if (resends >= kMaxResends) {
            error_->Set(CSS_ERR_HTTP_AUTH_FAILED, 0);
            return false;
        }
        WriteLine(CSS_LOG_PROGRESS, "resending %s request", kMethods[type]);
        // Must be cleared before the next pass: the code that reads replies sets it but does not
        // reset it.
        resend_ = false;
    }
    // With single_request_ on, ReadImmediate reports the end of data after this point. The CONNECT
    // is only preparation and does not count.
    if (type != CONNECT) request_completed_ = true;
    return true;
}

// Sends one request ahead of the normal traffic, a POST if there is content and a GET otherwise.
// The URL suffix and the redirect rule are changed for this request alone and restored whether it
// succeeds or not.
bool HttpClientSyncStream::doCustomAuth() {
    WriteLine(CSS_LOG_PROGRESS, "doing custom HTTP authentication");
    const char* saved = url_suffix_;
    if (auth_url_suffix_) url_suffix_ = auth_url_suffix_;
    redirects_ok_ = true;
    bool ok = auth_content_ ? doHTTPRequest(POST, auth_content_, strlen(auth_content_), false)
                            : doHTTPRequest(GET, nullptr, 0, false);
    redirects_ok_ = false;
    url_suffix_ = saved;
    return ok;
}

// Refuses to start with an error pending. The custom authentication runs on each call, also when
// the connection was already open.
bool HttpClientSyncStream::OpenConnection() {
    if (error_->pending()) return false;
    WriteLine(CSS_LOG_DETAIL, "OpenConnection");
    if (!connected_ && !connect()) return false;
    return !custom_auth_ || doCustomAuth();
}

bool HttpClientSyncStream::CloseConnection() {
    WriteLine(CSS_LOG_DETAIL, "CloseConnection");
    // Writes held back during a read are sent while the connection can still carry them.
    sendBufferedWrite();
    disconnect();
    return !error_->pending();
}

bool HttpClientSyncStream::SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) {
    if (option == CSS_OPT_TIMEOUT) {
        // The number of seconds travels inside the pointer value itself; nothing is dereferenced.
        timeout_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
        // The lower stream gets three quarters of the time, so that its own time-out comes before
        // the one for the reply head: 60 becomes 45. Values up to 10 are passed on unchanged. The
        // 64-bit factor keeps the product from overflowing.
        uintptr_t down = timeout_ > 10 ? (3ull * timeout_) / 4 : timeout_;
        return lower_->SetOption(id, option, reinterpret_cast<void*>(down), size);
    }
    if (option == CSS_OPT_SET_COOKIE) {
        if (!value) return true;
        // The value comes with a length and need not be terminated, while the parser takes a C
        // string; hence the copy with one extra byte.
        char* text = static_cast<char*>(callbacks_->Alloc(size + 1));
        if (!text) {
            error_->Set(CSS_ERR_NO_MEMORY, 0);
            return false;
        }
        memcpy(text, value, size);
        text[size] = '\0';
        relay_cookies_.ParseSetCookieHeader(text);
        callbacks_->Free(text);
        return true;
    }
    return lower_->SetOption(id, option, value, size);
}

intptr_t HttpClientSyncStream::GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) {
    if (property == CSS_PROP_HAS_LIVENESS) return 1;
    if (property == CSS_PROP_COOKIES) {
        if (relay_cookies_.count() == 0) return 0;
        size_t size = 0;
        // Called twice: without a buffer it reports the size needed, then it fills the text. The
        // result was allocated through the callbacks and is not kept here, so the caller has to
        // free it.
        relay_cookies_.GenerateSetCookie(nullptr, &size);
        char* text = static_cast<char*>(callbacks_->Alloc(size));
        if (!text) {
            error_->Set(CSS_ERR_NO_MEMORY, 0);
            return 0;
        }
        relay_cookies_.GenerateSetCookie(text, &size);
        return reinterpret_cast<intptr_t>(text);
    }
    // Writes what is needed to reach the same server again as a series of records, then falls
    // through to the lower stream, whose result is returned.
    if (property == CSS_PROP_RESUME_DATA && argument) {
        auto* out = static_cast<ol_outstream*>(argument);
        CSSOutRecord(out, "scheme", https_ ? "https" : "http", nullptr);
        CSSOutRecord(out, "host", host_, nullptr);
        CSSOutRecord(out, "port", port_, nullptr);
        const char* suffix = url_suffix_ ? url_suffix_ : "";
        // Drops a leading slash because the format below adds one: "db" and "/db" both give "/db".
        if (*suffix == '/') ++suffix;
        char path[1024];
        snprintf(path, sizeof path, "/%s", suffix);
        CSSOutRecord(out, "path", path, nullptr);
        CSSOutRecord(out, "timeout", nullptr, timeout_);
        CSSOutRecord(out, "header", "vz-client-id", client_id_);
        if (cookies_.count()) {
            CSSOutBeginRecord(out, "cookies", nullptr);
            cookies_.WriteCookieHeader2(*out);
            // The cookies were appended to the record begun above; the byte 0x1e, the ASCII record
            // separator, ends it.
            out->writeb("\x1e", 1);
        }
        if (relay_cookies_.count()) {
            CSSOutBeginRecord(out, "header", "BTQ-CV-Cookie");
            relay_cookies_.WriteCookieHeader2(*out);
            out->writeb("\x1e", 1);
        }
        for (size_t i = 0; i < custom_count_; ++i) {
            const char* text = custom_headers_[i];
            // Splits at the first colon, so later colons stay in the value, and trims both sides:
            // " X-A : b:c " gives "X-A" and "b:c". Lines without a colon or with an empty name are
            // left out.
            const char* colon = strchr(text, ':');
            if (!colon) continue;
            const char* name_start = text;
            const char* name_end = colon;
            while (name_start < name_end && ascii::is_space(*name_start)) ++name_start;
            while (name_end > name_start && ascii::is_space(name_end[-1])) --name_end;
            if (name_end == name_start) continue;
            const char* value_start = colon + 1;
            const char* value_end = colon + strlen(colon);
            while (value_start < value_end && ascii::is_space(*value_start)) ++value_start;
            while (value_end > value_start && ascii::is_space(value_end[-1])) --value_end;
            char name[256], value[1024];
            snprintf(name, sizeof name, "%.*s", static_cast<int>(name_end - name_start), name_start);
            snprintf(value, sizeof value, "%.*s", static_cast<int>(value_end - value_start), value_start);
            CSSOutRecord(out, "header", name, value);
        }
        CSSOutRecord(out, "header", "User-Agent", user_agent_);
    }
    return lower_->GetProperty(id, property, argument);
}

// ---- Data transfer -------------------------------------------------------------------------------

int64_t HttpClientSyncStream::contentBufferCallback(void* context, const void* data, size_t n) {
    // Sink of content_: each block the buffer hands over becomes one POST. Returns the number of
    // bytes taken, which after a resumption can be less than n, or -1 on failure.
    auto* self = static_cast<HttpClientSyncStream*>(context);
    self->WriteLine(CSS_LOG_DETAIL, "contentBufferCallback: flushing content buffer (len=%ld)",
                    static_cast<long>(n));
    // During a final flush the reply to this POST is expected to carry data, which saves a
    // separate GET.
    if (self->doHTTPRequest(POST, data, n, self->final_flush_)) {
        self->post_bytes_ += n;
        self->WriteLine(CSS_LOG_DETAIL, "contentBufferCallback: flushed content buffer (len=%ld)",
                        static_cast<long>(n));
        return static_cast<int64_t>(n);
    }
    if (self->resumption_ && self->transient()) return self->attemptPostResumption(n);
    self->WriteLine(CSS_LOG_ERROR, "contentBufferCallback: failed (len=%ld)", static_cast<long>(n));
    return -1;
}

// Finds out how much of a failed POST of n bytes arrived. An empty probe POST goes out on a new
// connection, and parseHeader moves post_bytes_ to the server's count. The return value is the
// number of new bytes confirmed, or -1. With 5000 confirmed before and a reply of 5600, it returns
// 600.
int64_t HttpClientSyncStream::attemptPostResumption(size_t n) {
    WriteLine(CSS_LOG_DETAIL, "attempting to resume POST request");
    // Taken before the loop: an attempt may fail after its header has already moved post_bytes_,
    // and the difference must still be measured from the old position.
    uint64_t start = post_bytes_;
    for (int attempt = 1; attempt <= kResumptionAttempts; ++attempt) {
        resetConnection();
        post_probe_ = true;
        bool ok = doHTTPRequest(POST, nullptr, 0, final_flush_);
        if (ok) {
            // Still set after a good reply: the server sent no vz-POST-bytes, so it is unknown
            // what arrived, and sending again could duplicate data.
            if (post_probe_) {
                WriteLine(CSS_LOG_ERROR, "error: server does not support resumption");
                error_->Set(CSS_ERR_WRITE, 0, static_cast<int64_t>(n));
                post_probe_ = false;
                return -1;
            }
            // The server cannot have more of this piece than was sent.
            if (post_bytes_ - start > n) {
                WriteLine(CSS_LOG_ERROR, "parseHeader: POST byte count value %lu is invalid",
                          static_cast<unsigned long>(post_bytes_));
                post_bytes_ = start;
                error_->Set(CSS_ERR_HTTP_BAD_HEADER, 0, "vz-POST-bytes");
                return -1;
            }
            WriteLine(CSS_LOG_DETAIL, "%ld of %ld bytes acknowledged", static_cast<long>(post_bytes_ - start),
                      static_cast<long>(n));
            return static_cast<int64_t>(post_bytes_ - start);
        }
        // Cleared after a failed attempt too, so that an ordinary request sent later does not go
        // out as a probe.
        post_probe_ = false;
        if (!transient()) {
            WriteLine(CSS_LOG_ERROR, "failed to resume POST request (error=%d)",
                      static_cast<int>(error_->code()));
            return -1;
        }
        if (attempt < kResumptionAttempts)
            WriteLine(CSS_LOG_DETAIL, "reattempting to resume POST request (count=%d)", attempt);
    }
    WriteLine(CSS_LOG_ERROR, "failed to resume POST request (retry count exceeded)");
    return -1;
}

// Asks for the rest of a cut reply on a new connection. get_bytes_ counts just what was taken so
// far: if 300 of 1000 bytes were read, the new GET says 300 and the server continues from there.
// On success pending_ describes the new reply.
bool HttpClientSyncStream::attemptGetResumption() {
    WriteLine(CSS_LOG_DETAIL, "attempting to resume GET request");
    for (int attempt = 1; attempt <= kResumptionAttempts; ++attempt) {
        // The rest of the old reply will not come any more; the new request asks for those bytes
        // again.
        pending_ = 0;
        resetConnection();
        if (doHTTPRequest(GET, nullptr, 0, true)) return true;
        if (!transient()) {
            WriteLine(CSS_LOG_ERROR, "failed to resume GET request (error=%d)",
                      static_cast<int>(error_->code()));
            return false;
        }
        if (attempt < kResumptionAttempts)
            WriteLine(CSS_LOG_DETAIL, "reattempting to resume GET request (count=%d)", attempt);
    }
    WriteLine(CSS_LOG_ERROR, "failed to resume GET request (retry count exceeded)");
    return false;
}

bool HttpClientSyncStream::doHTTPRequestWithResumption(request_type type, const char* data, size_t n,
                                                       bool expect_content) {
    // A POST may take several passes. If a cut leaves 600 of 1000 bytes confirmed, data and n move
    // forward and the next pass sends the remaining 400. attemptPostResumption has already
    // advanced post_bytes_ by the 600, so the success branch adds only the last piece.
    for (;;) {
        if (doHTTPRequest(type, data, n, expect_content)) {
            if (type == POST) post_bytes_ += n;
            return true;
        }
        if (!resumption_ || !transient()) return false;
        if (type == GET) return attemptGetResumption();
        int64_t have = attemptPostResumption(n);
        if (have < 0) return false;
        if (static_cast<size_t>(have) >= n) return true;
        data += have;
        n -= static_cast<size_t>(have);
    }
}

// Sends the writes that WriteImmediate put aside in side_. Returns true also when there is nothing
// to send or an error is already pending.
bool HttpClientSyncStream::sendBufferedWrite() {
    if (side_held_ == 0 || error_->pending()) return true;
    // CloseConnection can get here with a reply partly read. That data is given up: a persistent
    // connection is drained so that the POST's own reply comes next, and another one is closed, to
    // be reopened by the request.
    if (pending_ > 0) {
        if (persistent_) {
            WriteLine(CSS_LOG_DETAIL, "sendBufferedWrite: need to finish reading %ld %s",
                      static_cast<long>(pending_), css_bytes(static_cast<int64_t>(pending_)));
            if (!skipContent(pending_)) {
                WriteLine(CSS_LOG_ERROR,
                          "sendBufferedWrite: lost skip bytes, resetting connection and continuing anyway");
                // Losing the connection while draining does no harm to the write: the error is
                // cleared and the POST opens a new connection.
                resetConnection();
            }
        } else {
            disconnect();
        }
        get_bytes_ += pending_;
        pending_ = 0;
    }
    bool ok = doHTTPRequestWithResumption(POST, side_, side_held_, false);
    if (!ok) WriteLine(CSS_LOG_ERROR, "sendBufferedWrite: failed");
    // Emptied after a failure as well, so the same bytes are not sent a second time. The memory is
    // kept for later writes.
    side_held_ = 0;
    return ok;
}

// Takes all bytes or fails with -1. Normally they go to content_, whose callback does the sending;
// while a reply is still being read they go to side_, because a POST now would run into the unread
// body.
int64_t HttpClientSyncStream::WriteImmediate(const void* data, size_t length) {
    if (error_->pending()) return -1;
    if (in_io_) return Reentered("WriteImmediate: internal error - stream reentered while doing network IO");
    long n = static_cast<long>(length);
    if (pending_ > 0) {
        WriteLine(CSS_LOG_DETAIL, "WriteImmediate: currently processing a read, so buffer");
        if (side_held_ + length > side_capacity_) {
            // Doubles until the data fits: 1000 bytes held plus 3000 new ones go from 1024 through
            // 2048 to 4096.
            size_t grown = side_capacity_ ? side_capacity_ : 1024;
            while (grown < side_held_ + length) grown *= 2;
            char* bigger = static_cast<char*>(callbacks_->Alloc(grown));
            if (!bigger) {
                error_->Set(CSS_ERR_NO_MEMORY, 0);
                return -1;
            }
            if (side_held_) memcpy(bigger, side_, side_held_);
            callbacks_->Free(side_);
            side_ = bigger;
            side_capacity_ = grown;
        }
        memcpy(side_ + side_held_, data, length);
        side_held_ += length;
        WriteLine(CSS_LOG_DETAIL,
                  "WriteImmediate: buffered %ld (0x%lx) %s (buffer size = %ld, max buffer size = %ld)", n,
                  static_cast<unsigned long>(n), css_bytes(n), static_cast<long>(side_held_),
                  static_cast<long>(side_capacity_));
        return n;
    }
    WriteLine(CSS_LOG_DETAIL, "WriteImmediate: buffering %ld (0x%lx) %s", n, static_cast<unsigned long>(n),
              css_bytes(n));
    WriteDump(data, n);
    if (!content_.Write(data, length)) {
        WriteLine(CSS_LOG_ERROR, "WriteImmediate: failed (len=%ld)", n);
        if (!error_->pending()) error_->Set(CSS_ERR_WRITE, 0, static_cast<int64_t>(n));
        return -1;
    }
    WriteLine(CSS_LOG_DETAIL, "WriteImmediate: buffered %ld (0x%lx) %s", n, static_cast<unsigned long>(n),
              css_bytes(n));
    return n;
}

bool HttpClientSyncStream::Flush(bool final) {
    if (error_->pending()) return false;
    // With a reply unread or a transfer under way no request can start. True is returned and the
    // data stays buffered.
    if (pending_ > 0 || in_io_) return true;
    // Valid only during this one flush: contentBufferCallback and sendRequest read it to learn
    // that the reply should bring data. It is reset whatever the result.
    final_flush_ = final;
    bool ok = content_.Flush();
    final_flush_ = false;
    if (!ok && !error_->pending()) error_->Set(CSS_ERR_WRITE, 0);
    return ok;
}

// Returns at least one byte on success, 0 at the end in single-request mode, and -1 on failure.
// First it makes sure that a reply with body bytes is open, then it reads from it, and finally it
// prepares what comes next: the following chunk, the closing of the connection or writes held
// back.
int64_t HttpClientSyncStream::ReadImmediate(void* buffer, size_t length) {
    if (error_->pending()) return -1;
    WriteLine(CSS_LOG_DETAIL, "ReadImmediate: bytes available: %ld", static_cast<long>(pending_));
    if (in_io_) return Reentered("ReadImmediate: internal error - stream reentered while doing network IO");
    for (int empty = 0; pending_ == 0; ++empty) {
        if (single_request_ && request_completed_) {
            WriteLine(CSS_LOG_DETAIL, "ReadImmediate: No more bytes -- connection is closed");
            disconnect();
            return 0;
        }
        if (empty >= kMaxEmptyReplies) {
            WriteLine(CSS_LOG_ERROR, "ReadImmediate: %d replies in a row brought no bytes", empty);
            error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
            return -1;
        }
        // Held-back writes go out before the new GET, as the server may need them to have
        // something to answer.
        if (!sendBufferedWrite()) return -1;
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: No more bytes -- need to send new Get request");
        if (!doHTTPRequest(GET, nullptr, 0, true)) {
            if (!resumption_ || !transient() || !attemptGetResumption()) return -1;
        }
    }
    int64_t n = 0;
    // A peer that cuts every resumed reply before its first byte ends the read, not the loop.
    for (int resumed = 0;; ++resumed) {
        if (resumed > kResumptionAttempts) {
            WriteLine(CSS_LOG_ERROR, "ReadImmediate: read failed");
            return -1;
        }
        // Stops at the end of the current body or chunk; what follows is framing and must go
        // through the header code.
        size_t want = length < pending_ ? length : static_cast<size_t>(pending_);
        // Tells DoLiveness that body data is being read, so that it postpones its request instead
        // of dropping it.
        in_read_ = true;
        n = readContent(buffer, want);
        in_read_ = false;
        if (n > 0) break;
        if (!resumption_ || !transient() || !attemptGetResumption()) {
            WriteLine(CSS_LOG_ERROR, "ReadImmediate: read failed");
            return -1;
        }
        // Bytes were still due, but the resumed reply has none. Returning 0 would look like the
        // end of the stream.
        if (pending_ == 0) {
            error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
            WriteLine(CSS_LOG_ERROR, "ReadImmediate: read failed");
            return -1;
        }
    }
    // Counted before the next chunk is loaded, because a resumption from there already sends this
    // position to the server.
    get_bytes_ += static_cast<uint64_t>(n);
    pending_ -= static_cast<uint64_t>(n);
    if (pending_ == 0) {
        bool more = false;
        if (chunked_) {
            const char* line;
            size_t line_length;
            // Chunk data is followed by an empty line and then the next size line; anything else
            // in between is a framing error.
            if (loadNextHeader(&line, &line_length) != 1 || line_length != 0 || !loadNextChunk()) {
                WriteLine(CSS_LOG_ERROR, "loadNextChunk: failed");
                if (!error_->pending()) error_->Set(CSS_ERR_READ, 0, static_cast<int64_t>(0));
                // Cut between chunks: the bytes in hand are counted, the rest comes by resumption.
                if (!resumption_ || !transient() || !attemptGetResumption()) return -1;
            }
            // A size of 0 was the last chunk, and the reply is complete.
            more = pending_ > 0;
        }
        if (!more) {
            if (!persistent_) disconnect();
            if (!sendBufferedWrite()) return -1;
        }
    }
    // A keepalive asked for during the read is made up for now that the lower stream is free. The
    // flag goes first, so that it does not cause a second one.
    if (keepalive_requested_) {
        keepalive_requested_ = false;
        if (!DoLiveness()) return -1;
    }
    WriteReadBytes("ReadImmediate", buffer, n, static_cast<int64_t>(length));
    return n;
}

bool HttpClientSyncStream::DoLiveness() {
    WriteLine(CSS_LOG_DETAIL, "DoLiveness: need to write");
    // Tested before in_io_, because readContent sets that flag too: the other order would skip the
    // keepalive for good instead of postponing it.
    if (in_read_) {
        WriteLine(CSS_LOG_DETAIL, "DoLiveness: doing a read so wait until read is complete");
        keepalive_requested_ = true;
        return true;
    }
    // Some other exchange is under way and already produces traffic, so none has to be added.
    if (in_io_) {
        WriteLine(CSS_LOG_DETAIL, "DoLiveness: doing IO so skip");
        return true;
    }
    // Waiting data serves as the keepalive; an empty request on top would bring nothing more.
    if (content_.held() > 0) {
        WriteLine(CSS_LOG_DETAIL, "DoLiveness: flushing content buffer");
        content_.Flush();
        return true;
    }
    if (pending_ == 0) {
        WriteLine(CSS_LOG_DETAIL, "DoLiveness: sending empty POST request");
        // With a length of 0 the stream positions do not move, so the request has no effect on the
        // data.
        return doHTTPRequestWithResumption(POST, nullptr, 0, false);
    }
    WriteLine(CSS_LOG_DETAIL, "DoLiveness: sending new GET request");
    if (persistent_) {
        if (!skipContent(pending_)) return false;
    } else {
        disconnect();
    }
    get_bytes_ += pending_;
    pending_ = 0;
    return doHTTPRequestWithResumption(GET, nullptr, 0, true);
}

// Creates the object through the caller's allocator. Its Init still has to succeed before the
// stream can be used.
ClientSyncStream* CreateHttpStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                   UTLog* log) {
    return css_new<HttpClientSyncStream>(callbacks, lower, error, callbacks, log);
}
