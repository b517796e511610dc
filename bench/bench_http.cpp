// The "http" stack against libcurl, both talking to the same loopback peer in this process:
// bulk (a 4 MiB upload posted and a 4 MiB download read per iteration, on a new connection) and
// request rate (100 bytes posted and 100 bytes read per iteration, on a kept connection).
#include <curl/curl.h>

#include <string>

#include "bench_ratio.h"
#include "streams/factory/css_factory.h"
#include "testkit/http_peer.h"
#include "utils/config/option_list.h"

namespace {

constexpr size_t kBulk = 4u << 20;
constexpr size_t kSmall = 100;

// A fixed seed makes every call return the same sequence, so both stacks post identical bytes.
// Each step multiplies and adds modulo 2^32 and keeps the top byte, because the low bits of such a
// generator repeat after short periods. From x = 99 the first state is 1873839200, which gives the
// byte 111.
std::string data(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 99;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return s;
}

testkit::HttpPeer& peer(bool bulk) {
    auto make = [](bool b) {
        testkit::HttpPeerConfig c;
        c.record = false;
        c.download = b ? data(kBulk) : data(64u << 20);
        c.reply_piece = b ? kBulk : kSmall;
        return c;
    };
    // Both statics are built on the first call whatever the flag, so one peer(true) also pays for
    // the 64 MiB behind the small peer. They live until the process exits, so the returned
    // reference stays valid.
    static testkit::HttpPeer bulk_peer(make(true)), small_peer(make(false));
    return bulk ? bulk_peer : small_peer;
}

class OurStack {
  public:
    // Nothing is reported from here: when parsing, creating or opening fails, handle_ ends up null
    // and the first exchange returns false.
    explicit OurStack(uint16_t port) {
        CSSRegisterLinkedStreams(&factory_);
        options_ = CreateOptionList();
        std::string text = "host=127.0.0.1;port=" + std::to_string(port) + ";buffer_size=4M";
        if (options_->Parse(text.c_str(), true) == 0)
            handle_ = factory_.CreateStream("http", &error_, options_, &callbacks_, nullptr);
        if (handle_ && !handle_->top->OpenConnection()) handle_ = nullptr;
    }
    ~OurStack() {
        if (handle_) handle_->top->CloseConnection();
        factory_.DestroyStream(handle_);
        options_->Destroy();
    }
    // The size of down is the number of bytes to read, so the caller must size it beforehand. A
    // short write, a failed flush or a short read ends the chain and yields false.
    bool exchange(const std::string& up, std::string& down) {
        ClientSyncStream* s = handle_ ? handle_->top : nullptr;
        return s && s->Write(up.data(), up.size()) == static_cast<int64_t>(up.size()) && s->Flush(false) &&
               s->Read(&down[0], down.size()) == static_cast<int64_t>(down.size());
    }

  private:
    // Declared before error_, which stores its address, so it is constructed first and destroyed
    // last.
    CSSCallbacks callbacks_;
    CSSError error_{&callbacks_};
    CSSFactory factory_;
    OptionList* options_ = nullptr;
    ClientUserStreamInstance* handle_ = nullptr;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but size * n
// would make it abort the transfer.
size_t gather(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

// One POST and one GET with the same headers the peer needs from our stack.
class CurlClient {
  public:
    explicit CurlClient(uint16_t port) : url_("http://127.0.0.1:" + std::to_string(port) + "/") {
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, gather);
        // libcurl keeps this pointer to got_, so the object must stay at one address while the
        // handle is in use.
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &got_);
    }
    ~CurlClient() { curl_easy_cleanup(curl_); }
    bool exchange(const std::string& up, std::string& down) {
        // The count is the total before this request: 0, then 100, then 200 with small payloads.
        curl_slist* post_headers = headers("vz-post-bytes: " + std::to_string(posted_));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, post_headers);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, up.data());
        // libcurl does not copy the body, so up must outlive the perform call; the explicit size
        // is needed because the data can contain zero bytes.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(up.size()));
        got_.clear();
        bool ok = curl_easy_perform(curl_) == CURLE_OK;
        curl_slist_free_all(post_headers);
        posted_ += up.size();
        curl_slist* get_headers = headers("vz-GET-bytes: " + std::to_string(received_));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, get_headers);
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        // Drops whatever the POST answered, so the size check below sees the GET's body alone.
        got_.clear();
        ok = ok && curl_easy_perform(curl_) == CURLE_OK && got_.size() == down.size();
        curl_slist_free_all(get_headers);
        received_ += got_.size();
        // The swap hands down's old buffer to got_ for reuse, and the size check keeps down's
        // length unchanged for the next round.
        if (ok) down.swap(got_);
        return ok;
    }

  private:
    curl_slist* headers(const std::string& count) {
        curl_slist* h = curl_slist_append(nullptr, "vz-session-id: bench");
        h = curl_slist_append(h, "vz-client-id: bench");
        h = curl_slist_append(h, "Content-Type: application/octet-stream");
        // An empty value removes the Expect header libcurl may add to larger posts, which would
        // make it wait for a 100 Continue.
        h = curl_slist_append(h, "Expect:");
        return curl_slist_append(h, count.c_str());
    }
    std::string url_;
    CURL* curl_;
    std::string got_;
    uint64_t posted_ = 0, received_ = 0;
};

void Bulk_ours(benchmark::State& state) {
    peer(true);  // both peers and their data made before the clock runs
    std::string up = data(kBulk), down(kBulk, '\0');
    for (auto _ : state) {
        // Built inside the loop, so connecting and closing count towards each iteration's time.
        OurStack stack(peer(true).port());
        if (!stack.exchange(up, down)) return state.SkipWithError("exchange failed");
    }
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kBulk));
}

void Bulk_ref(benchmark::State& state) {
    peer(true);  // both peers and their data made before the clock runs
    std::string up = data(kBulk), down(kBulk, '\0');
    for (auto _ : state) {
        CurlClient client(peer(true).port());
        if (!client.exchange(up, down)) return state.SkipWithError("exchange failed");
    }
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kBulk));
}

void Requests_ours(benchmark::State& state) {
    peer(true);  // both peers and their data made before the clock runs
    std::string up = data(kSmall), down(kSmall, '\0');
    // Built outside the loop, so the connection setup stays out of the timing.
    OurStack stack(peer(false).port());
    for (auto _ : state)
        if (!stack.exchange(up, down)) return state.SkipWithError("exchange failed");
    // One post and one read count as two items, so 5000 iterations make 10000.
    state.SetItemsProcessed(state.iterations() * 2);
}

void Requests_ref(benchmark::State& state) {
    peer(true);  // both peers and their data made before the clock runs
    std::string up = data(kSmall), down(kSmall, '\0');
    CurlClient client(peer(false).port());
    for (auto _ : state)
        if (!client.exchange(up, down)) return state.SkipWithError("exchange failed");
    state.SetItemsProcessed(state.iterations() * 2);
}

}  // namespace

BENCHMARK(Bulk_ours)->Name("http_bulk/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(Bulk_ref)->Name("http_bulk/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
// The fixed count gives both stacks the same work: 500,000 bytes each way per run, well under the
// small peer's 64 MiB.
BENCHMARK(Requests_ours)
    ->Name("http_requests/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(5000);
BENCHMARK(Requests_ref)
    ->Name("http_requests/ref")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(5000);
