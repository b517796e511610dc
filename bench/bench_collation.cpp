// Comparing and keying 1M short names (4 to 14 characters: mixed case, some accented letters,
// digits, '.', '_'): a legacy collation (1252LATIN1, case ignored) and the UCA collation through
// the ICU shim, against ICU's own ucol_strcoll / ucol_getSortKey ("/ref", at the matching
// strength, on UTF-16 made beforehand; "/ref_utf8": ucol_strcollUTF8 on the UTF-8 text) and the C library's
// strcoll / strxfrm ("/ref_strcoll",
// "/ref_strxfrm", under the first UTF-8 locale the system has). Each compare run compares every
// name with the next one.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <clocale>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "utils/etc/collation.h"
#include "utils/locale/conv/locale.h"

namespace {

// Measures how fast names are compared and turned into sort keys by the collation code, by ICU and
// by the C library. One seeded set of names is held in three encodings, and each contender gets
// the same names in the form it accepts. compare_all and key_all own the timing loops; a benchmark
// gives them a lambda that handles one pair or one name. Names, collations and the process locale
// are set up on first use and then shared, while each ICU benchmark opens and closes its own
// collator.
constexpr size_t kNames = 1000000;

// Parallel vectors: index i is the same name in each encoding. The loops run to kNames and not to
// size(), so each vector must hold exactly kNames entries.
struct Names {
    std::vector<std::string> cp1252;
    std::vector<std::string> utf8;
    std::vector<std::u16string> utf16;
};

const Names& names() {
    static const Names n = [] {
        Names r;
        std::mt19937 rng(3);
        // These bytes have the same value in windows-1252 and as Unicode code points. A byte from
        // 0x80 to 0x9F would not, and the widening to UTF-16 below would then give another
        // character.
        static const unsigned char accented[] = {0xE9, 0xE8, 0xFC, 0xF6, 0xE4, 0xE7, 0xF1, 0xC9, 0xD6, 0xC5};
        for (size_t i = 0; i < kNames; ++i) {
            std::string s;
            size_t len = 4 + rng() % 11;
            for (size_t k = 0; k < len; ++k) {
                // The kind is drawn for each character: of 100 values, 60 give a lower-case
                // letter, 20 an upper-case one, 8 an accented letter, 8 a digit and 4 a '.' or
                // '_'.
                unsigned kind = rng() % 100;
                if (kind < 60)
                    s += static_cast<char>('a' + rng() % 26);
                else if (kind < 80)
                    s += static_cast<char>('A' + rng() % 26);
                else if (kind < 88)
                    s += static_cast<char>(accented[rng() % sizeof accented]);
                else if (kind < 96)
                    s += static_cast<char>('0' + rng() % 10);
                else
                    s += rng() % 2 ? '.' : '_';
            }
            std::string u8;
            std::u16string u16;
            for (unsigned char c : s) {
                if (c < 0x80) {
                    u8 += static_cast<char>(c);
                } else {
                    // Two bytes are enough for a value up to 0xFF. For 0xE9 the lead is 0xC0 | 3 =
                    // 0xC3 and the second byte 0x80 | 0x29 = 0xA9.
                    u8 += static_cast<char>(0xC0 | (c >> 6));
                    u8 += static_cast<char>(0x80 | (c & 0x3F));
                }
                u16 += static_cast<char16_t>(c);  // Latin-1 letters only: the same code points
            }
            r.cp1252.push_back(s);
            r.utf8.push_back(u8);
            r.utf16.push_back(u16);
        }
        return r;
    }();
    return n;
}

const CollationInfo* row(const char* label) {
    return UTLocale::GetCollationInfoFromLabel(label);
}

const CharsetInfo* cs(const char* label) {
    return UTLocale::GetCharsetInfoFromLabel(label, CSLABEL_ANY);
}

// The legacy collation 1252LATIN1 from the built-in orders, case ignored.
UTCollation& legacy() {
    static UTCollation c;
    static bool made = [] {
        // The initializer of a static runs once, so the set-up happens on the first call only. The
        // collation takes no Locale here, and the legacy benchmarks run without the shim_ready
        // check.
        a_packed_collation_order p;
        CollationInfo::dbinit__get_packed_legacy_collation("1252LATIN1", &p);
        return c.do_set_collation(1, nullptr, row("1252LATIN1"), row("1252LATIN1")->_charset, &p,
                                  UTCollationTailoring('n')) == 1;
    }();
    (void)made;
    return c;
}

// UCA with accents respected and case ignored, on windows-1252 text or on UTF-8 text.
UTCollation& uca(bool utf8) {
    // The two collations differ only in their charset. Both are set up on the first call whatever
    // the flag, and they use Locale, so the callers check shim_ready first.
    static UTCollation sbcs, wide;
    static bool made = [] {
        UTCollationTailoring t('n', 'y', 'p');
        sbcs.do_set_collation(1, &Locale, row("UCA"), cs("windows-1252"), nullptr, t);
        wide.do_set_collation(1, &Locale, row("UCA"), cs("UTF-8"), nullptr, t);
        return true;
    }();
    (void)made;
    return utf8 ? wide : sbcs;
}

// The caller owns the collator and must pass it to ucol_close. The empty locale name selects ICU's
// root collation.
UCollator* icu_collator(UCollationStrength strength) {
    UErrorCode err = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &err);
    // Keeps '.' and '_' significant even at primary strength, so "a.b" and "ab" do not compare
    // equal.
    ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &err);
    ucol_setStrength(c, strength);
    return c;
}

// setlocale changes the collation locale of the whole process, which strcoll and strxfrm read. It
// is tried once, and the second name only if the first is not installed.
bool utf8_locale() {
    static bool ok =
        setlocale(LC_COLLATE, "en_US.UTF-8") != nullptr || setlocale(LC_COLLATE, "C.UTF-8") != nullptr;
    return ok;
}

// On false the run is already marked as failed, so the caller has to return without entering the
// timing loop.
bool shim_ready(benchmark::State& state) {
    if (Locale.icu() != nullptr && Locale.icu()->loaded()) return true;
    state.SkipWithError("the ICU shim is not on LD_LIBRARY_PATH");
    return false;
}

// cmp(i) compares name i with name i + 1 and only the sign of its result counts. Summing the
// "less" results makes each call matter to the compiler. There are 999,999 pairs for 1,000,000
// names, so i + 1 never passes the end.
template <class F>
void compare_all(benchmark::State& state, F&& cmp) {
    for (auto _ : state) {
        long sum = 0;
        for (size_t i = 0; i + 1 < kNames; ++i) sum += cmp(i) < 0;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kNames - 1)));
}

// key(i, buffer, size) writes the key of name i and returns a length. Each key overwrites the one
// before; only the sum of the lengths is kept, to hold the calls in place. ICU counts a closing
// zero byte in that length and strxfrm does not, so the sums of different contenders are not
// comparable.
template <class F>
void key_all(benchmark::State& state, F&& key) {
    unsigned char buffer[512];
    for (auto _ : state) {
        size_t total = 0;
        for (size_t i = 0; i < kNames; ++i) total += key(i, buffer, sizeof buffer);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}

// ---- ICU itself, at the strength of the collation compared ------------------------------------------

void IcuCompare_ref(benchmark::State& state, UCollationStrength strength) {
    const auto& n = names().utf16;
    // Opened before and closed after the loop, so that only the comparisons are timed.
    UCollator* coll = icu_collator(strength);
    compare_all(state, [&](size_t i) {
        return static_cast<int>(ucol_strcoll(
            coll, reinterpret_cast<const UChar*>(n[i].data()), static_cast<int32_t>(n[i].size()),
            reinterpret_cast<const UChar*>(n[i + 1].data()), static_cast<int32_t>(n[i + 1].size())));
    });
    ucol_close(coll);
}
// ICU on the UTF-8 text itself.
void IcuCompareUtf8_ref(benchmark::State& state) {
    const auto& n = names().utf8;
    UCollator* coll = icu_collator(UCOL_SECONDARY);
    // Shared by all calls of the run. It has to start as U_ZERO_ERROR because ICU functions return
    // at once when the status they get already holds a failure.
    UErrorCode err = U_ZERO_ERROR;
    compare_all(state, [&](size_t i) {
        return static_cast<int>(ucol_strcollUTF8(coll, n[i].data(), static_cast<int32_t>(n[i].size()),
                                                 n[i + 1].data(), static_cast<int32_t>(n[i + 1].size()),
                                                 &err));
    });
    ucol_close(coll);
}
void IcuKey_ref(benchmark::State& state, UCollationStrength strength) {
    const auto& n = names().utf16;
    UCollator* coll = icu_collator(strength);
    key_all(state, [&](size_t i, unsigned char* b, size_t size) {
        return static_cast<size_t>(ucol_getSortKey(coll, reinterpret_cast<const UChar*>(n[i].data()),
                                                   static_cast<int32_t>(n[i].size()), b,
                                                   static_cast<int32_t>(size)));
    });
    ucol_close(coll);
}

// ---- Legacy -----------------------------------------------------------------------------------------

void LegacyCompare_ours(benchmark::State& state) {
    const auto& n = names().cp1252;
    // Fetching the pointer here also triggers the first-use set-up of the collation, which
    // therefore stays outside the timing.
    UTCollationImplementationBase* c = legacy().impl();
    compare_all(state, [&](size_t i) {
        return c->trancmp(n[i].data(), n[i].size(), n[i + 1].data(), n[i + 1].size());
    });
}
void Compare_strcoll(benchmark::State& state) {
    if (!utf8_locale()) return state.SkipWithError("no UTF-8 locale");
    const auto& n = names().utf8;
    // strcoll takes no lengths and relies on the closing NUL, while the other contenders are given
    // the sizes.
    compare_all(state, [&](size_t i) { return strcoll(n[i].c_str(), n[i + 1].c_str()); });
}
void LegacyKey_ours(benchmark::State& state) {
    const auto& n = names().cp1252;
    UTCollationImplementationBase* c = legacy().impl();
    key_all(state, [&](size_t i, unsigned char* b, size_t size) {
        return c->sortkey_prefix(b, size, n[i].data(), n[i].size());
    });
}
void Key_strxfrm(benchmark::State& state) {
    if (!utf8_locale()) return state.SkipWithError("no UTF-8 locale");
    const auto& n = names().utf8;
    key_all(state, [&](size_t i, unsigned char* b, size_t size) {
        return strxfrm(reinterpret_cast<char*>(b), n[i].c_str(), size);
    });
}

// ---- UCA ---------------------------------------------------------------------------------------------

void UcaCompare_ours(benchmark::State& state, bool utf8) {
    if (!shim_ready(state)) return;
    // The same flag picks the text and the collation, since the bytes must be in the charset the
    // collation was set up with.
    const auto& n = utf8 ? names().utf8 : names().cp1252;
    UTCollationImplementationBase* c = uca(utf8).impl();
    compare_all(state, [&](size_t i) {
        return c->trancmp(n[i].data(), n[i].size(), n[i + 1].data(), n[i + 1].size());
    });
}
void UcaKey_ours(benchmark::State& state, bool utf8) {
    if (!shim_ready(state)) return;
    const auto& n = utf8 ? names().utf8 : names().cp1252;
    UTCollationImplementationBase* c = uca(utf8).impl();
    key_all(state, [&](size_t i, unsigned char* b, size_t size) {
        return c->sortkey_prefix(b, size, n[i].data(), n[i].size());
    });
}

}  // namespace

BENCHMARK(LegacyCompare_ours)->Name("legacy_compare/ours")->Unit(benchmark::kMillisecond);
// Primary strength ignores both case and accents; secondary, used for the UCA groups below,
// ignores case but tells accents apart.
BENCHMARK_CAPTURE(IcuCompare_ref, primary, UCOL_PRIMARY)
    ->Name("legacy_compare/ref")
    ->Unit(benchmark::kMillisecond);
// This body always reads the UTF-8 names, in the legacy group too, because the locale it sets is a
// UTF-8 one.
BENCHMARK(Compare_strcoll)->Name("legacy_compare/ref_strcoll")->Unit(benchmark::kMillisecond);
BENCHMARK(LegacyKey_ours)->Name("legacy_sortkey/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IcuKey_ref, primary, UCOL_PRIMARY)
    ->Name("legacy_sortkey/ref")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Key_strxfrm)->Name("legacy_sortkey/ref_strxfrm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UcaCompare_ours, cp1252, false)
    ->Name("uca_compare_cp1252/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IcuCompare_ref, secondary, UCOL_SECONDARY)
    ->Name("uca_compare_cp1252/ref")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UcaCompare_ours, utf8, true)->Name("uca_compare_utf8/ours")->Unit(benchmark::kMillisecond);
// The same ICU run as in the cp1252 group, on UTF-16, repeated under this name so that each group
// has its own "/ref" row.
BENCHMARK_CAPTURE(IcuCompare_ref, secondary, UCOL_SECONDARY)
    ->Name("uca_compare_utf8/ref")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IcuCompareUtf8_ref)->Name("uca_compare_utf8/ref_utf8")->Unit(benchmark::kMillisecond);
BENCHMARK(Compare_strcoll)->Name("uca_compare_utf8/ref_strcoll")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UcaKey_ours, cp1252, false)->Name("uca_sortkey_cp1252/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IcuKey_ref, secondary, UCOL_SECONDARY)
    ->Name("uca_sortkey_cp1252/ref")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UcaKey_ours, utf8, true)->Name("uca_sortkey_utf8/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IcuKey_ref, secondary, UCOL_SECONDARY)
    ->Name("uca_sortkey_utf8/ref")
    ->Unit(benchmark::kMillisecond);
// Key_strxfrm also serves two groups; the work is the same under both names.
BENCHMARK(Key_strxfrm)->Name("uca_sortkey_utf8/ref_strxfrm")->Unit(benchmark::kMillisecond);
