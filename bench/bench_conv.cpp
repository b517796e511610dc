// Character conversion on 64 MiB of mixed text (mostly ASCII; some two-, three- and four-byte
// characters): our converters against ICU's ucnv ("/ref") and glibc iconv ("/ref_iconv").
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/conv/conv_test_util.h"

namespace {

constexpr size_t kSize = 64u << 20;

// Words of English, accented Latin, CJK and emoji: about 90% of the bytes are ASCII.
const std::vector<unsigned char>& utf8_text() {
    static const std::vector<unsigned char> text = [] {
        std::mt19937 rng(1);
        std::vector<unsigned char> t;
        t.reserve(kSize + 64);
        static const unsigned accented[] = {0xE9, 0xE8, 0xFC,  0xF6,  0xE4,  0xE7,
                                            0xF1, 0xDF, 0x153, 0x119, 0x142, 0x430};
        while (t.size() < kSize) {
            unsigned kind = rng() % 100;
            unsigned len = 2 + rng() % 8;
            for (unsigned k = 0; k < len; ++k) {
                if (kind < 80)
                    convtest::utf8_append(t, 'a' + rng() % 26);
                else if (kind < 92)
                    convtest::utf8_append(t, rng() % 3 == 0 ? accented[rng() % 12] : 'a' + rng() % 26);
                else if (kind < 98)
                    convtest::utf8_append(t, 0x4E00 + rng() % 0x5000);
                else
                    convtest::utf8_append(t, rng() % 2 ? 0x1F600 + rng() % 80 : 'a' + rng() % 26);
            }
            t.push_back(rng() % 12 == 0 ? '\n' : ' ');
        }
        // End on a whole character.
        t.resize(kSize);
        while ((t.back() & 0xC0) == 0x80) t.pop_back();
        if (t.back() >= 0xC0) t.pop_back();
        return t;
    }();
    return text;
}

const std::vector<unsigned char>& utf16_text() {
    static const std::vector<unsigned char> text = [] {
        const std::vector<unsigned char>& in = utf8_text();
        std::vector<unsigned char> out(2 * in.size());
        CharsetConverter c(nullptr, UTLocale::GetCharsetInfoFromID(CSID_UTF16LE),
                           UTLocale::GetCharsetInfoFromID(CSID_UTF8));
        size_t written = 0;
        c.Convert(out.data(), out.size(), &written, in.data(), in.size());
        out.resize(written);
        return out;
    }();
    return text;
}

// Plain ASCII prose: words, spaces and line ends.
const std::vector<unsigned char>& ascii_text() {
    static const std::vector<unsigned char> text = [] {
        std::mt19937 rng(3);
        std::vector<unsigned char> t;
        t.reserve(kSize + 16);
        while (t.size() < kSize) {
            unsigned len = 2 + rng() % 8;
            for (unsigned k = 0; k < len; ++k) t.push_back(static_cast<unsigned char>('a' + rng() % 26));
            t.push_back(rng() % 12 == 0 ? '\n' : ' ');
        }
        t.resize(kSize);
        return t;
    }();
    return text;
}

const std::vector<unsigned char>& ascii16_text() {
    static const std::vector<unsigned char> text = [] {
        const std::vector<unsigned char>& in = ascii_text();
        std::vector<unsigned char> out(2 * in.size());
        for (size_t k = 0; k < in.size(); ++k) out[2 * k] = in[k];
        return out;
    }();
    return text;
}

// windows-1252 text: ASCII words with accented letters, quotes and the euro sign.
const std::vector<unsigned char>& cp1252_text() {
    static const std::vector<unsigned char> text = [] {
        std::mt19937 rng(2);
        std::vector<unsigned char> t;
        t.reserve(kSize);
        static const unsigned char upper[] = {0x80, 0x93, 0x94, 0x96, 0xE9, 0xE8, 0xFC,
                                              0xF6, 0xE4, 0xE7, 0xF1, 0xDF, 0xC9, 0xA9};
        while (t.size() < kSize) {
            unsigned len = 2 + rng() % 8;
            for (unsigned k = 0; k < len; ++k)
                t.push_back(rng() % 12 == 0 ? upper[rng() % sizeof upper]
                                            : static_cast<unsigned char>('a' + rng() % 26));
            t.push_back(' ');
        }
        t.resize(kSize);
        return t;
    }();
    return text;
}

void ours(benchmark::State& state, unsigned target, unsigned source, const std::vector<unsigned char>& in,
          size_t factor) {
    std::vector<unsigned char> out(factor * in.size() + 16);
    CharsetConverter c(nullptr, UTLocale::GetCharsetInfoFromID(target),
                       UTLocale::GetCharsetInfoFromID(source));
    size_t written = 0;
    for (auto _ : state) {
        if (c.Convert(out.data(), out.size(), &written, in.data(), in.size()) != CONV_DONE)
            state.SkipWithError("cut");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["out_MiB"] = static_cast<double>(written) / (1 << 20);
}

void with_iconv(benchmark::State& state, const char* to, const char* from,
                const std::vector<unsigned char>& in, size_t factor) {
    std::vector<unsigned char> out(factor * in.size() + 16);
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open");
        return;
    }
    size_t written = 0;
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        size_t left = in.size();
        char* dst = reinterpret_cast<char*>(out.data());
        size_t room = out.size();
        if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1)) state.SkipWithError("iconv");
        written = out.size() - room;
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["out_MiB"] = static_cast<double>(written) / (1 << 20);
}

void Utf8To16_ours(benchmark::State& state) {
    ours(state, CSID_UTF16LE, CSID_UTF8, utf8_text(), 2);
}
void icu_to16(benchmark::State& state, const std::vector<unsigned char>& in) {
    std::vector<UChar> out(in.size() + 8);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("UTF-8", &err);
    for (auto _ : state) {
        ucnv_resetToUnicode(cnv);
        err = U_ZERO_ERROR;
        UChar* t = out.data();
        const char* s = reinterpret_cast<const char*>(in.data());
        ucnv_toUnicode(cnv, &t, out.data() + out.size(), &s, s + in.size(), nullptr, true, &err);
        if (U_FAILURE(err)) state.SkipWithError("ucnv_toUnicode");
        benchmark::DoNotOptimize(out.data());
    }
    ucnv_close(cnv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
void Utf8To16_ref(benchmark::State& state) {
    icu_to16(state, utf8_text());
}
void Utf8To16_iconv(benchmark::State& state) {
    with_iconv(state, "UTF-16LE", "UTF-8", utf8_text(), 2);
}

void Utf16To8_ours(benchmark::State& state) {
    ours(state, CSID_UTF8, CSID_UTF16LE, utf16_text(), 2);
}
void icu_from16(benchmark::State& state, const std::vector<unsigned char>& in) {
    std::vector<char> out(2 * in.size() + 16);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("UTF-8", &err);
    for (auto _ : state) {
        ucnv_resetFromUnicode(cnv);
        err = U_ZERO_ERROR;
        char* t = out.data();
        const UChar* s = reinterpret_cast<const UChar*>(in.data());
        ucnv_fromUnicode(cnv, &t, out.data() + out.size(), &s, s + in.size() / 2, nullptr, true, &err);
        if (U_FAILURE(err)) state.SkipWithError("ucnv_fromUnicode");
        benchmark::DoNotOptimize(out.data());
    }
    ucnv_close(cnv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
void Utf16To8_ref(benchmark::State& state) {
    icu_from16(state, utf16_text());
}
void Utf16To8_iconv(benchmark::State& state) {
    with_iconv(state, "UTF-8", "UTF-16LE", utf16_text(), 2);
}

void Ascii8To16_ours(benchmark::State& state) {
    ours(state, CSID_UTF16LE, CSID_UTF8, ascii_text(), 2);
}
void Ascii8To16_ref(benchmark::State& state) {
    icu_to16(state, ascii_text());
}
void Ascii16To8_ours(benchmark::State& state) {
    ours(state, CSID_UTF8, CSID_UTF16LE, ascii16_text(), 1);
}
void Ascii16To8_ref(benchmark::State& state) {
    icu_from16(state, ascii16_text());
}

void Cp1252To8_ours(benchmark::State& state) {
    ours(state, CSID_UTF8, CSID_WINDOWS_1252, cp1252_text(), 3);
}
void Cp1252To8_ref(benchmark::State& state) {
    const std::vector<unsigned char>& in = cp1252_text();
    std::vector<char> out(3 * in.size() + 16);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* from = ucnv_open("windows-1252", &err);
    UConverter* to = ucnv_open("UTF-8", &err);
    UChar pivot[1024];
    for (auto _ : state) {
        err = U_ZERO_ERROR;
        char* t = out.data();
        const char* s = reinterpret_cast<const char*>(in.data());
        UChar* ps = pivot;
        UChar* pt = pivot;
        ucnv_convertEx(to, from, &t, out.data() + out.size(), &s, s + in.size(), pivot, &ps, &pt,
                       pivot + 1024, true, true, &err);
        if (U_FAILURE(err)) state.SkipWithError("ucnv_convertEx");
        benchmark::DoNotOptimize(out.data());
    }
    ucnv_close(from);
    ucnv_close(to);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
// Between windows-1252 and UTF-16 or back from UTF-8: ICU's single-byte converter on the same text.
const std::vector<unsigned char>& cp1252_as(unsigned id) {
    static std::vector<unsigned char> text[2];
    std::vector<unsigned char>& t = text[id == CSID_UTF8 ? 0 : 1];
    if (t.empty()) {
        const std::vector<unsigned char>& in = cp1252_text();
        t.resize(3 * in.size());
        CharsetConverter c(nullptr, UTLocale::GetCharsetInfoFromID(id),
                           UTLocale::GetCharsetInfoFromID(CSID_WINDOWS_1252));
        size_t written = 0;
        c.Convert(t.data(), t.size(), &written, in.data(), in.size());
        t.resize(written);
    }
    return t;
}
void Cp1252To16_ours(benchmark::State& state) {
    ours(state, CSID_UTF16LE, CSID_WINDOWS_1252, cp1252_text(), 2);
}
void Cp1252To16_ref(benchmark::State& state) {
    const std::vector<unsigned char>& in = cp1252_text();
    std::vector<UChar> out(in.size() + 8);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("windows-1252", &err);
    for (auto _ : state) {
        ucnv_resetToUnicode(cnv);
        err = U_ZERO_ERROR;
        UChar* t = out.data();
        const char* s = reinterpret_cast<const char*>(in.data());
        ucnv_toUnicode(cnv, &t, out.data() + out.size(), &s, s + in.size(), nullptr, true, &err);
        if (U_FAILURE(err)) state.SkipWithError("ucnv_toUnicode");
        benchmark::DoNotOptimize(out.data());
    }
    ucnv_close(cnv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
void Utf16ToCp1252_ours(benchmark::State& state) {
    ours(state, CSID_WINDOWS_1252, CSID_UTF16LE, cp1252_as(CSID_UTF16LE), 1);
}
void Utf16ToCp1252_ref(benchmark::State& state) {
    const std::vector<unsigned char>& in = cp1252_as(CSID_UTF16LE);
    std::vector<char> out(in.size() / 2 + 16);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("windows-1252", &err);
    for (auto _ : state) {
        ucnv_resetFromUnicode(cnv);
        err = U_ZERO_ERROR;
        char* t = out.data();
        const UChar* s = reinterpret_cast<const UChar*>(in.data());
        ucnv_fromUnicode(cnv, &t, out.data() + out.size(), &s, s + in.size() / 2, nullptr, true, &err);
        if (U_FAILURE(err)) state.SkipWithError("ucnv_fromUnicode");
        benchmark::DoNotOptimize(out.data());
    }
    ucnv_close(cnv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
void Utf8ToCp1252_ours(benchmark::State& state) {
    ours(state, CSID_WINDOWS_1252, CSID_UTF8, cp1252_as(CSID_UTF8), 1);
}
void Utf8ToCp1252_ref(benchmark::State& state) {
    const std::vector<unsigned char>& in = cp1252_as(CSID_UTF8);
    std::vector<char> out(in.size() + 16);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* from = ucnv_open("UTF-8", &err);
    UConverter* to = ucnv_open("windows-1252", &err);
    UChar pivot[1024];
    for (auto _ : state) {
        err = U_ZERO_ERROR;
        char* t = out.data();
        const char* s = reinterpret_cast<const char*>(in.data());
        UChar* ps = pivot;
        UChar* pt = pivot;
        ucnv_convertEx(to, from, &t, out.data() + out.size(), &s, s + in.size(), pivot, &ps, &pt,
                       pivot + 1024, true, true, &err);
        if (U_FAILURE(err)) state.SkipWithError("ucnv_convertEx");
        benchmark::DoNotOptimize(out.data());
    }
    ucnv_close(from);
    ucnv_close(to);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Cp1252To8_iconv(benchmark::State& state) {
    with_iconv(state, "UTF-8", "WINDOWS-1252", cp1252_text(), 3);
}

}  // namespace

BENCHMARK(Utf8To16_ours)->Name("utf8to16/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf8To16_ref)->Name("utf8to16/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf8To16_iconv)->Name("utf8to16/ref_iconv")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf16To8_ours)->Name("utf16to8/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf16To8_ref)->Name("utf16to8/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf16To8_iconv)->Name("utf16to8/ref_iconv")->Unit(benchmark::kMillisecond);
BENCHMARK(Ascii8To16_ours)->Name("ascii8to16/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Ascii8To16_ref)->Name("ascii8to16/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(Ascii16To8_ours)->Name("ascii16to8/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Ascii16To8_ref)->Name("ascii16to8/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(Cp1252To8_ours)->Name("cp1252to8/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Cp1252To8_ref)->Name("cp1252to8/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(Cp1252To8_iconv)->Name("cp1252to8/ref_iconv")->Unit(benchmark::kMillisecond);
BENCHMARK(Cp1252To16_ours)->Name("cp1252to16/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Cp1252To16_ref)->Name("cp1252to16/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf16ToCp1252_ours)->Name("utf16tocp1252/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf16ToCp1252_ref)->Name("utf16tocp1252/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf8ToCp1252_ours)->Name("utf8tocp1252/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Utf8ToCp1252_ref)->Name("utf8tocp1252/ref")->Unit(benchmark::kMillisecond);
