// The synchronization client's string translator on one million database texts (ISO-8859-1
// names and values, 4 to 48 bytes, some accented) into the operating system's UTF-8, one text
// per call as the client translates them: ours against iconv called the same way.
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/sync/string_translator.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/ut_alloc.h"

namespace {

constexpr size_t kTexts = 1000000;

// The texts are made once, on the first call, which each benchmark makes before its timed loop.
// The seed is fixed and the generator's output is used directly, without a library distribution,
// so every run translates the same texts.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        v.reserve(kTexts);
        std::mt19937 rng(42);
        const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789 ";
        for (size_t i = 0; i < kTexts; ++i) {
            // The remainder is 0 to 44, hence lengths of 4 to 48 bytes.
            size_t n = 4 + rng() % 45;
            std::string t;
            // About one character in 16 is drawn from 0xC0 to 0xFF, which takes two bytes in
            // UTF-8; the rest are ASCII and keep one. A text of 48 bytes thus grows to 96 at most,
            // well within the 256-byte buffers below. No zero byte is ever drawn, so c_str()
            // passes the whole text.
            for (size_t k = 0; k < n; ++k)
                t += rng() % 16 == 0 ? static_cast<char>(0xC0 + rng() % 64)
                                     : letters[rng() % (sizeof letters - 1)];
            v.push_back(std::move(t));
        }
        return v;
    }();
    return all;
}

// One translator serves both benchmarks of our side. Its charsets are set inside the initializer,
// so no caller can get it without them; it is never deleted.
SyncStringTranslator& translator() {
    static SyncStringTranslator* t = [] {
        auto* s = new SyncStringTranslator();
        s->SetCharsets(UTLocale::GetCharsetInfoFromID(CSID_ISO_8859_1),
                       UTLocale::GetCharsetInfoFromID(CSID_UTF8));
        return s;
    }();
    return *t;
}

// Converts one text and terminates it, returning the length without the terminator, taken from how
// far the output pointer moved. The size must be at least 1.
size_t iconv_one(iconv_t cd, const std::string& in, char* out, size_t size) {
    // A call without input puts the descriptor back into its initial state, so no text depends on
    // the one before it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char* dst = out;
    // One byte is held back for the terminator: 255 of 256 are open to iconv.
    size_t room = size - 1;
    iconv(cd, &src, &left, &dst, &room);
    *dst = 0;
    return static_cast<size_t>(dst - out);
}

void buffer_ours(benchmark::State& state) {
    const auto& v = texts();
    SyncStringTranslator& t = translator();
    char out[256];
    for (auto _ : state)
        for (const std::string& s : v) {
            t.DBToOSCharset(out, sizeof out, s.c_str());
            benchmark::DoNotOptimize(out);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void buffer_ref(benchmark::State& state) {
    const auto& v = texts();
    // iconv_open takes the target charset first. The descriptor is opened once outside the loop,
    // as our translator is also set up beforehand.
    iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
    char out[256];
    for (auto _ : state)
        for (const std::string& s : v) {
            iconv_one(cd, s, out, sizeof out);
            benchmark::DoNotOptimize(out);
        }
    iconv_close(cd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void copy_ours(benchmark::State& state) {
    const auto& v = texts();
    SyncStringTranslator& t = translator();
    for (auto _ : state)
        for (const std::string& s : v) {
            char* c = t.DBToOSCharsetAlloc(s.c_str(), 0);
            benchmark::DoNotOptimize(c);
            // The copy belongs to the caller and has to go back through ut_free, the counterpart
            // of the translator's allocator.
            ut_free(c);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void copy_ref(benchmark::State& state) {
    const auto& v = texts();
    iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
    char out[256];
    for (auto _ : state)
        for (const std::string& s : v) {
            size_t n = iconv_one(cd, s, out, sizeof out);
            // The converted length is known by now, so the block is exact: a text that became 20
            // bytes gets 21, and the copy takes the terminator along.
            char* c = static_cast<char*>(malloc(n + 1));
            memcpy(c, out, n + 1);
            benchmark::DoNotOptimize(c);
            free(c);
        }
    iconv_close(cd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

}  // namespace

// One iteration is a pass over all the texts, so the times in milliseconds are for a million
// translations, while the item rate counts single texts.
BENCHMARK(buffer_ours)->Name("sync_translate_buffer/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(buffer_ref)->Name("sync_translate_buffer/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_ours)->Name("sync_translate_copy/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_ref)->Name("sync_translate_copy/ref")->Unit(benchmark::kMillisecond);
