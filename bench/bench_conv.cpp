// Character conversion on 64 MiB of mixed text (mostly ASCII; some two-, three- and four-byte
// characters): our converters against ICU's ucnv ("/ref") and glibc iconv ("/ref_iconv").
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/conv/conv_test_util.h"

namespace {

// Generates large texts in memory and times their conversion between encodings by
// CharsetConverter, ICU and, for some directions, iconv. The table kCases drives it all: a static
// initializer walks the rows and registers two or three benchmarks for each. A text is made when a
// benchmark first asks for it, before the timing loop, and kept for later ones; some are derived
// from others, as the UTF-16 text is from the UTF-8 one. Failed conversions in the timed loops
// mark the run with an error.
constexpr size_t kSize = 64u << 20;

// Words of English, accented Latin, CJK and emoji: about 90% of the bytes are ASCII.
const std::vector<unsigned char>& utf8_text() {
    static const std::vector<unsigned char> text = [] {
        std::mt19937 rng(1);
        std::vector<unsigned char> t;
        // The last word can pass kSize by at most 36 bytes (nine characters of up to four bytes
        // and a space), so the vector never has to grow.
        t.reserve(kSize + 64);
        static const unsigned accented[] = {0xE9, 0xE8, 0xFC,  0xF6,  0xE4,  0xE7,
                                            0xF1, 0xDF, 0x153, 0x119, 0x142, 0x430};
        while (t.size() < kSize) {
            // The kind is drawn once a word: 80 of 100 words are plain ASCII, 12 mix in accented
            // letters, 6 are CJK and 2 mix in emoji.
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
        // The loop above dropped the continuation bytes, and their lead byte must go as well,
        // whether the character was cut or whole. A text ending in E4 B8 loses both bytes; at most
        // four are lost in all.
        if (t.back() >= 0xC0) t.pop_back();
        return t;
    }();
    return text;
}

const std::vector<unsigned char>& utf16_text() {
    static const std::vector<unsigned char> text = [] {
        const std::vector<unsigned char>& in = utf8_text();
        // Twice the input is enough: characters of one to three bytes become two bytes, and those
        // of four bytes stay at four.
        std::vector<unsigned char> out(2 * in.size());
        // The target charset comes before the source.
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
        // The vector starts out as zeros, so only the low bytes are written: 'a' becomes 61 00,
        // which is UTF-16LE.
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
        // The bytes from 0x80 to 0x9F are where windows-1252 departs from Latin-1. 0x80 is the
        // euro sign, U+20AC, which takes three bytes in UTF-8.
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
        // Any result but CONV_DONE counts as a failure, including running out of room, so factor
        // has to cover the largest output.
        if (c.Convert(out.data(), out.size(), &written, in.data(), in.size()) != CONV_DONE)
            state.SkipWithError("cut");
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts input bytes; the size of the output is shown in its own counter.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["out_MiB"] = static_cast<double>(written) / (1 << 20);
}

void with_iconv(benchmark::State& state, const char* to, const char* from,
                const std::vector<unsigned char>& in, size_t factor) {
    std::vector<unsigned char> out(factor * in.size() + 16);
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure with this value and not with null. There is nothing to close
    // then, so the function can just return.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open");
        return;
    }
    size_t written = 0;
    for (auto _ : state) {
        // Puts the descriptor back into its initial state, so that an iteration does not depend on
        // how the one before ended.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv moves the pointers and lowers the counts it is given, so they are set again for
        // each iteration. The cast is needed because its parameter is not const.
        char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        size_t left = in.size();
        char* dst = reinterpret_cast<char*>(out.data());
        size_t room = out.size();
        if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1)) state.SkipWithError("iconv");
        // room now holds what is left of the buffer, so the difference is the number of bytes
        // written.
        written = out.size() - room;
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["out_MiB"] = static_cast<double>(written) / (1 << 20);
}

// ICU's converters on the same work: into UTF-16 (toUnicode), out of it (fromUnicode), or
// between two others through a pivot (convertEx), as an application would call them.
void icu(benchmark::State& state, const char* to, const char* from, const std::vector<unsigned char>& in,
         size_t factor) {
    std::vector<char> out(factor * in.size() + 16);
    const bool to16 = strcmp(to, "UTF-16LE") == 0, from16 = strcmp(from, "UTF-16LE") == 0;
    UErrorCode err = U_ZERO_ERROR;
    // ICU works on UTF-16 in the machine's byte order, so if one side is UTF-16LE a single
    // converter for the other side is enough. This relies on a little-endian machine. Otherwise a
    // is the target's converter and b the source's.
    UConverter* a = ucnv_open(to16 ? from : to, &err);
    UConverter* b = to16 || from16 ? nullptr : ucnv_open(from, &err);
    UChar pivot[1024];
    for (auto _ : state) {
        // Without this a failure in one iteration would make the ICU calls of the next return at
        // once.
        err = U_ZERO_ERROR;
        const char* s = reinterpret_cast<const char*>(in.data());
        if (to16) {
            ucnv_resetToUnicode(a);
            UChar* t = reinterpret_cast<UChar*>(out.data());
            // The output limit counts 16-bit units, hence the division by 2. The true argument
            // says that the whole text is given, so the converter flushes at the end.
            ucnv_toUnicode(a, &t, t + out.size() / 2, &s, s + in.size(), nullptr, true, &err);
        } else if (from16) {
            ucnv_resetFromUnicode(a);
            char* t = out.data();
            const UChar* u = reinterpret_cast<const UChar*>(in.data());
            ucnv_fromUnicode(a, &t, t + out.size(), &u, u + in.size() / 2, nullptr, true, &err);
        } else {
            char* t = out.data();
            // Both pivot pointers start at the same place, which marks the pivot as empty. The
            // text then passes through it in parts of up to 1024 units.
            UChar* ps = pivot;
            UChar* pt = pivot;
            // The two true arguments are reset and flush, so this branch needs no separate reset
            // call.
            ucnv_convertEx(a, b, &t, t + out.size(), &s, s + in.size(), pivot, &ps, &pt, pivot + 1024, true,
                           true, &err);
        }
        if (U_FAILURE(err)) state.SkipWithError(u_errorName(err));
        benchmark::DoNotOptimize(out.data());
    }
    ucnv_close(a);
    if (b) ucnv_close(b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The windows-1252 text as UTF-8 or UTF-16, for the directions back to it.
const std::vector<unsigned char>& cp1252_as(unsigned id) {
    static std::vector<unsigned char> text[2];
    // CSID_UTF8 uses slot 0 and any other id slot 1. Only one other id may therefore be used: a
    // second one would get the text made for the first.
    std::vector<unsigned char>& t = text[id == CSID_UTF8 ? 0 : 1];
    if (t.empty()) {
        const std::vector<unsigned char>& in = cp1252_text();
        // Three bytes for each input byte cover the worst case, such as the euro sign in UTF-8.
        t.resize(3 * in.size());
        CharsetConverter c(nullptr, UTLocale::GetCharsetInfoFromID(id),
                           UTLocale::GetCharsetInfoFromID(CSID_WINDOWS_1252));
        size_t written = 0;
        c.Convert(t.data(), t.size(), &written, in.data(), in.size());
        t.resize(written);
    }
    return t;
}
// ConvCase::text is a pointer to a function without arguments, so each encoding needs its own
// wrapper.
const std::vector<unsigned char>& cp1252_as8() {
    return cp1252_as(CSID_UTF8);
}
const std::vector<unsigned char>& cp1252_as16() {
    return cp1252_as(CSID_UTF16LE);
}

// One row a direction: the same text through ours, ICU and (where named) iconv. The output
// buffer holds `factor` bytes an input byte.
struct ConvCase {
    const char* work;
    unsigned target, source;
    const char *to, *from;  // ICU and iconv names
    // A function and not the text itself, so that filling the table at start-up generates nothing;
    // a text is made only if one of its benchmarks runs.
    const std::vector<unsigned char>& (*text)();
    size_t factor;
    bool with_iconv;
};

// The factors follow the worst case: cp1252to8 needs 3 for the euro sign, while ascii16to8 halves
// its input and gets by with 1.
const ConvCase kCases[] = {
    {"utf8to16", CSID_UTF16LE, CSID_UTF8, "UTF-16LE", "UTF-8", utf8_text, 2, true},
    {"utf16to8", CSID_UTF8, CSID_UTF16LE, "UTF-8", "UTF-16LE", utf16_text, 2, true},
    {"ascii8to16", CSID_UTF16LE, CSID_UTF8, "UTF-16LE", "UTF-8", ascii_text, 2, false},
    {"ascii16to8", CSID_UTF8, CSID_UTF16LE, "UTF-8", "UTF-16LE", ascii16_text, 1, false},
    {"cp1252to8", CSID_UTF8, CSID_WINDOWS_1252, "UTF-8", "WINDOWS-1252", cp1252_text, 3, true},
    {"cp1252to16", CSID_UTF16LE, CSID_WINDOWS_1252, "UTF-16LE", "WINDOWS-1252", cp1252_text, 2, false},
    {"utf16tocp1252", CSID_WINDOWS_1252, CSID_UTF16LE, "WINDOWS-1252", "UTF-16LE", cp1252_as16, 1, false},
    {"utf8tocp1252", CSID_WINDOWS_1252, CSID_UTF8, "WINDOWS-1252", "UTF-8", cp1252_as8, 1, false},
};

// Runs during static initialization, before main starts the benchmarks. kCases must stay above it,
// as objects in one file are initialized in order.
const bool registered = [] {
    for (const ConvCase& c : kCases) {
        const std::string work = c.work;
        // The lambda runs long after this loop has ended. It may hold c by reference because c
        // refers to an element of kCases, which lives as long as the program.
        benchmark::RegisterBenchmark((work + "/ours").c_str(), [&c](benchmark::State& state) {
            ours(state, c.target, c.source, c.text(), c.factor);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((work + "/ref").c_str(), [&c](benchmark::State& state) {
            icu(state, c.to, c.from, c.text(), c.factor);
        })->Unit(benchmark::kMillisecond);
        if (c.with_iconv)
            benchmark::RegisterBenchmark((work + "/ref_iconv").c_str(), [&c](benchmark::State& state) {
                with_iconv(state, c.to, c.from, c.text(), c.factor);
            })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
