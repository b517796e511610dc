// Locale detection and the locale object's caches.
#include "utils/locale/conv/locale.h"

#include <atomic>
#include <cstring>
#include <new>

#include "osthreads.h"
#include "utils/locale/conv/bytemap_converter.h"
#include "utils/locale/conv/charset_tables.h"
#include "utils/locale/conv/icu_converters.h"
#include "utils/locale/conv/icu_shim.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_mutex.h"

// The process-wide instance. Its constructor loads the ICU table and reads the environment, so
// changing the variables later does not alter what it has stored.
UTLocale Locale;

namespace {

// get_alias accepts either name of a row and answers with the canonical one.
struct LocaleAlias {
    const char* alias;
    const char* canonical;
};

const LocaleAlias known_locales[] = {
#include "utils/locale/conv/locale_aliases.inc"
};

constexpr size_t kEnvBuffer = 150;
constexpr const char* kDefaultCharset = "ISO_8859-1:1987";
constexpr const char* kDefaultLanguage = "english";

// Upper and lower case are 32 apart in ASCII ('A' 65, 'a' 97); bytes outside A to Z pass
// unchanged.
inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// ASCII-only, so that the answer never depends on the process's C locale.
bool equal_nocase(const char* a, const char* b) {
    // Ends at the first difference or at a terminator both strings share. A string that is a
    // prefix of the other differs at its own terminator, so neither is read past its end.
    for (;; ++a, ++b) {
        if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
        if (*a == '\0') return true;
    }
}

// Equal in the first n characters, or equal and ended before that. "z" against "zh" fails at index
// 1, without a read beyond the shorter text.
bool equal_nocase_n(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

const CharsetInfo* default_charset() {
    return UTLocale::GetCharsetInfoFromLabel(kDefaultCharset, CSLABEL_ANY);
}
const LanguageInfo* default_language() {
    return UTLocale::GetLanguageInfoFromLabel(kDefaultLanguage);
}

// Fits the file reader to the signature of a source, which also passes the locale. The call goes
// to the free function of this name, not to the UTLocale member, which itself arrives here through
// the sources.
bool read_cvf_source(UTLocale&, unsigned char* upper, const CharsetInfo* target, const CharsetInfo* source) {
    return read_cvf_conversion_table(upper, target, source);
}

// The catalogue's upper halves first (they were generated from ICU, so they are the tables ICU
// gives, without loading anything); the shim for the sets they do not cover.
bool upper128_source(UTLocale& locale, unsigned char* upper, const CharsetInfo* target,
                     const CharsetInfo* source) {
    return builtin_upper128(locale, upper, target, source) ||
           icu_generate_upper128(locale.icu(), upper, target, source);
}

bool unicode_upper128_source(UTLocale& locale, uint16_t* upper, const CharsetInfo* cs) {
    return builtin_unicode_upper128(locale, upper, cs) ||
           icu_generate_unicode_map_upper128(locale.icu(), upper, cs);
}

// A failed allocation gives null, and the locale then carries on as one without ICU.
UTICU* create_icu() {
    return new (std::nothrow) UTICU();
}

void destroy_icu(UTICU* icu) {
    delete icu;
}

// This function and the next dereference icu; the UTLocale methods that call them test it for null
// first.
bool icu_version_mismatch(const UTICU* icu) {
    return icu->version_mismatch();
}

int icu_dataset(const UTICU* icu) {
    return icu->OTYGetICUDataset();
}

// The conversion-table file, the catalogue's upper halves and the ICU shim (when it loads).
constexpr UTLocaleSources kBuiltinSources = {read_cvf_source, upper128_source, unicode_upper128_source,
                                             create_icu,      destroy_icu,     icu_version_mismatch,
                                             icu_dataset};

// Constant-initialised: in place before any static constructor asks for a table.
std::atomic<const UTLocaleSources*> g_sources{&kBuiltinSources};

// The acquire pairs with the release in ut_locale_set_sources: a thread that sees a new pointer
// also sees the contents written before it was stored.
const UTLocaleSources* sources() {
    return g_sources.load(std::memory_order_acquire);
}

// Marks a single-byte map slot whose map cannot be built.
uint16_t g_impossible_map[1];
// The same mark for the reverse slots. Only the address matters: a null slot means "not tried
// yet", the mark means "tried, and there is none". It is static memory and must not reach ut_free.
unsigned char g_impossible_reverse[1];

// The two-level inverse of a 256-unit map (layout: UTLocale::FindOrLoadUTF16ToSBCS).
unsigned char* build_reverse(const uint16_t* map) {
    // Gives the page number for the high byte of a unit. Pages count from 1, because 0 stands for
    // "no page" and the index itself occupies the first 256 bytes of the table.
    unsigned char index[256] = {};
    unsigned pages = 0;
    for (unsigned b = 0x80; b < 256; ++b) {
        const unsigned u = map[b];
        // Units below 0x80 get no entry, so a lookup has to treat ASCII itself. U+FFFD marks a
        // byte without a character, and a high byte seen before keeps its page.
        if (u < 0x80 || u == 0xFFFD || index[u >> 8] != 0) continue;
        index[u >> 8] = static_cast<unsigned char>(++pages);
    }
    // If the only upper units were 20AC at byte 80 and 00E9 at byte E9, index[0x20] would be 1 and
    // index[0x00] 2, and the block 256 * 3 = 768 bytes. Byte 80 would stand at 256 + 0xAC = 428
    // and E9 at 512 + 0xE9 = 745.
    auto* table = static_cast<unsigned char*>(ut_calloc(256 * (pages + 1)));
    if (table == nullptr) return nullptr;
    memcpy(table, index, 256);
    for (unsigned b = 0x80; b < 256; ++b) {
        const unsigned u = map[b];
        if (u < 0x80 || u == 0xFFFD) continue;
        unsigned char& slot = table[256 * index[u >> 8] + (u & 0xFF)];
        // When two bytes share a unit, the lower byte keeps the slot, since the loop runs upwards.
        // 0 can mean "empty" because the stored bytes start at 0x80.
        if (slot == 0) slot = static_cast<unsigned char>(b);
    }
    return table;
}

}  // namespace

// Null brings the built-in sources back. Only the pointer is kept, so the table must outlive its
// use. A locale destroys its ICU object through the sources current at that time, so a change made
// while a locale exists needs a destroy function that fits the object already created.
void ut_locale_set_sources(const UTLocaleSources* s) {
    g_sources.store(s != nullptr ? s : &kBuiltinSources, std::memory_order_release);
}

// ---- Detection --------------------------------------------------------------------------------

const char* get_unix_locale() {
    // The first variable that is set decides alone. LC_MESSAGES stands before LC_CTYPE, and the
    // charset detection uses this order as well as the language detection.
    static const char* const kVariables[] = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"};
    for (const char* name : kVariables) {
        const char* value = ut_getenv2(name);
        if (value != nullptr) return value;
    }
    return nullptr;
}

// Goes through the whole table for an exact match before ignoring case, so an exact row wins over
// an earlier one that differs in case only. An unknown name comes back as the caller's own
// pointer, which therefore has to stay alive.
const char* get_alias(const char* name) {
    if (name == nullptr) return nullptr;
    for (const LocaleAlias& a : known_locales)
        if (strcmp(a.alias, name) == 0 || strcmp(a.canonical, name) == 0) return a.canonical;
    for (const LocaleAlias& a : known_locales)
        if (equal_nocase(a.alias, name) || equal_nocase(a.canonical, name)) return a.canonical;
    return name;
}

bool is_locale_supported(const char* name) {
    if (name == nullptr) return false;
    const char* canonical = get_alias(name);
    // Two letters, an underscore, two more letters and the ten characters of ".ISO8859-1" make 15:
    // a canonical "en_US.ISO8859-1" passes, "de_DE.ISO8859-1" does not. Testing the length first
    // keeps canonical + 5 inside the string.
    return strlen(canonical) == 15 && equal_nocase_n(canonical, "en_", 3) &&
           equal_nocase(canonical + 5, ".ISO8859-1");
}

const CharsetInfo* UTLocale::FindOSCharset(unsigned honour_env) {
    char buffer[kEnvBuffer];
    // Once KXCHARSET has been read, it settles the matter: an unknown label gives the default set
    // and does not fall through to the locale variables.
    if (honour_env && ut_getenv("KXCHARSET", buffer, sizeof buffer) != nullptr) {
        const CharsetInfo* cs = GetCharsetInfoFromLabel(buffer, CSLABEL_ANY);
        return cs != nullptr ? cs : default_charset();
    }
    // get_alias hands null through, so with no variable set the search ends at the default set.
    const char* canonical = get_alias(get_unix_locale());
    const char* dot = canonical != nullptr ? strchr(canonical, '.') : nullptr;
    if (dot == nullptr) return default_charset();
    // A modifier ("de_DE.UTF-8@euro") is no part of the set's name; no label holds an '@'.
    const char* end = strchr(dot + 1, '@');
    // For "de_DE.UTF-8@euro" the '@' lies five characters after the dot, so just "UTF-8" is
    // copied.
    size_t length = end != nullptr ? static_cast<size_t>(end - (dot + 1)) : strlen(dot + 1);
    // A length equal to the buffer is already too much, because the terminator needs a byte: 149
    // characters fit.
    if (length >= sizeof buffer) return default_charset();
    memcpy(buffer, dot + 1, length);
    buffer[length] = '\0';
    const CharsetInfo* cs = GetCharsetInfoFromLabel(buffer, CSLABEL_ANY);
    return cs != nullptr ? cs : default_charset();
}

const LanguageInfo* UTLocale::FindOSLanguage(unsigned honour_env) {
    char buffer[kEnvBuffer];
    if (honour_env && ut_getenv("KXLANG", buffer, sizeof buffer) != nullptr) {
        const LanguageInfo* lang = GetLanguageInfoFromLabel(buffer);
        return lang != nullptr ? lang : default_language();
    }
    const char* locale = get_unix_locale();
    if (locale == nullptr) return default_language();
    ut_strcpy(buffer, sizeof buffer, get_alias(locale));
    // Zeroed, so that the branches copying only two bytes still leave a terminated string.
    char label[3] = {};
    if (equal_nocase_n(buffer, "zh", 2)) {
        // Chinese is split by territory: in "zh_TW" and "zh_HK" the two characters from index 3 on
        // select the label "tw", and other names starting with "zh" keep "zh". The length test
        // keeps those two characters inside the text.
        bool traditional = strlen(buffer) >= 5 &&
                           (equal_nocase_n(buffer + 3, "tw", 2) || equal_nocase_n(buffer + 3, "hk", 2));
        memcpy(label, traditional ? "tw" : "zh", 2);
    } else if (equal_nocase(buffer, "C")) {
        // "C" names no language, so English is chosen for it rather than looking up the letter as
        // a label.
        memcpy(label, "en", 2);
    } else {
        ut_strncpy(label, sizeof label, buffer, 2);
    }
    const LanguageInfo* lang = GetLanguageInfoFromLabel(label);
    return lang != nullptr ? lang : default_language();
}

// A null argument stands for what the environment says. If the pair has no collation of its own,
// the charset is asked without a language; that can still give null, which FindOSCollation goes on
// to handle.
const CollationInfo* UTLocale::FindCollation(const CharsetInfo* cs, const LanguageInfo* lang) {
    if (cs == nullptr) cs = FindOSCharset(1);
    if (lang == nullptr) lang = FindOSLanguage(1);
    const CollationInfo* c = GetCollationInfoFromCharsetLang(cs, lang);
    return c != nullptr ? c : GetCollationInfoFromCharsetLang(cs, nullptr);
}

const CollationInfo* UTLocale::FindOSCollation() {
    const CollationInfo* c = FindCollation(FindOSCharset(1), FindOSLanguage(1));
    if (c == nullptr) c = GetCollationInfoFromCharsetLang(default_charset(), nullptr);
    return c != nullptr ? c : GetCollationInfoFromLabel("1252LATIN1");
}

// ---- The object -------------------------------------------------------------------------------

// One cached pair; a pair without a table is cached too. Circular, doubly linked per bucket.
struct UTLocale::ConversionTable {
    // The only record of a bucket links to itself in both directions, so neither link is null
    // while the record is in the ring.
    ConversionTable* next;
    ConversionTable* prev;
    const CharsetInfo* source;
    const CharsetInfo* target;
    unsigned char* table;  // 256 bytes, or null
};

UTLocale::UTLocale() {
    if (ut_safe_pthread_mutex_init(&_mutex, nullptr) != 0) _mutex = nullptr;
    init();
}

UTLocale::~UTLocale() {
    // Takes the mutex itself, so it has to run before the mutex is destroyed.
    fini();
    ut_safe_pthread_mutex_destroy(&_mutex);
}

void UTLocale::init() {
    UTMutexGuard guard(_mutex);  // without a mutex the caches stay empty: no table, never a race
    // Clears the buckets without freeing anything, so init() fits only a new object or one that
    // fini() has emptied.
    for (ConversionTable*& b : _buckets) b = nullptr;
    const UTLocaleSources* s = sources();
    if (_icu == nullptr && s != nullptr && s->icu_create != nullptr) _icu = s->icu_create();
    // The two detections differ in KXCHARSET only: 1 lets it decide, 0 goes straight to the locale
    // variables.
    _os_charset = FindOSCharset(1);
    _os_charset_no_env = FindOSCharset(0);
    _us_ascii = GetCharsetInfoFromLabel("US-ASCII", CSLABEL_ANY);
    _utf16be = GetCharsetInfoFromLabel("UTF-16BE", CSLABEL_ANY);
    _utf16le = GetCharsetInfoFromLabel("UTF-16LE", CSLABEL_ANY);
    _utf8 = GetCharsetInfoFromLabel("UTF-8", CSLABEL_ANY);
    _cesu8 = GetCharsetInfoFromLabel("CESU-8", CSLABEL_ANY);
    _os_language = FindOSLanguage(1);
    _english = GetLanguageInfoFromLabel("en");
}

// Ends the life of the tables returned by GetConversionTable and the two FindOrLoad methods, so no
// caller may still hold one. The members are left null, so a second run finds nothing to free.
void UTLocale::fini() {
    UTMutexGuard guard(_mutex);
    if (_sbcs_maps != nullptr) {
        // Ids run up to and including CSID_MAX, matching the CSID_MAX + 1 slots allocated. The
        // mark is left out because it did not come from the allocator.
        for (unsigned i = 0; i <= CSID_MAX; ++i)
            if (_sbcs_maps[i] != g_impossible_map) ut_free(_sbcs_maps[i]);
        ut_free(_sbcs_maps);
        _sbcs_maps = nullptr;
    }
    if (_sbcs_reverse != nullptr) {
        for (unsigned i = 0; i <= CSID_MAX; ++i)
            if (_sbcs_reverse[i] != g_impossible_reverse) ut_free(_sbcs_reverse[i]);
        ut_free(_sbcs_reverse);
        _sbcs_reverse = nullptr;
    }
    for (ConversionTable*& b : _buckets) {
        ConversionTable* r = b;
        if (r != nullptr) {
            // The first record's prev is the last record. Cutting that one's next link turns the
            // ring into a list that ends in null; otherwise the walk would come back to freed
            // memory.
            r->prev->next = nullptr;  // open the circle
            while (r != nullptr) {
                ConversionTable* next = r->next;
                ut_free(r->table);
                ut_free(r);
                r = next;
            }
        }
        b = nullptr;
    }
    if (_icu != nullptr) {
        const UTLocaleSources* s = sources();
        if (s != nullptr && s->icu_destroy != nullptr) s->icu_destroy(_icu);
        _icu = nullptr;
    }
}

// Only the target counts, so pairs with one target share a bucket and find_conversion has to
// compare both sets.
unsigned UTLocale::conversion_table_hash(const CharsetInfo*, const CharsetInfo* target) {
    return target->id() % kConversionBuckets;
}

// The caller must hold the mutex. Null means the pair has not been looked up yet; a record whose
// table is null means it was looked up and has none.
UTLocale::ConversionTable* UTLocale::find_conversion(const CharsetInfo* target,
                                                     const CharsetInfo* source) const {
    ConversionTable* first = _buckets[conversion_table_hash(source, target)];
    if (first == nullptr) return nullptr;
    ConversionTable* r = first;
    do {
        if (r->source == source && r->target == target) return r;
        r = r->next;
    } while (r != first);
    return nullptr;
}

// Null can mean that the sets are the same, that one is not single-byte, that no table exists, or
// that memory or the lock failed. Otherwise the result is 256 bytes indexed by source byte, owned
// by the locale and valid until fini().
const unsigned char* UTLocale::GetConversionTable(const CharsetInfo* target, const CharsetInfo* source,
                                                  unsigned use_file, unsigned use_os) {
    if (target == nullptr || source == nullptr || target == source) return nullptr;
    if (!target->is_single_byte() || !source->is_single_byte()) return nullptr;
    UTMutexGuard guard;
    if (!guard.lock(_mutex)) return nullptr;
    if (ConversionTable* r = find_conversion(target, source)) {
        // The pointer can be used after the unlock, because a record's table does not change once
        // inserted and is freed only in fini().
        const unsigned char* table = r->table;
        guard.unlock();
        return table;
    }
    guard.unlock();

    // The sources read files and load libraries: not under the lock, so that they may use the
    // locale themselves. Two first callers may both look; the first to insert wins.
    unsigned char upper[128];
    bool found = use_file && read_cvf_conversion_table(upper, target, source);
    (void)use_os;  // this platform has no tables of its own
    if (!found) found = icu_generate_upper128(upper, target, source);

    // Zeroed, so table stays null when no source had one. Running out of memory returns without
    // caching anything, and a later call tries again.
    auto* record = static_cast<ConversionTable*>(ut_calloc(sizeof(ConversionTable)));
    if (record == nullptr) return nullptr;
    record->source = source;
    record->target = target;
    if (found) {
        record->table = static_cast<unsigned char*>(ut_malloc(256));
        if (record->table == nullptr) {
            ut_free(record);
            return nullptr;
        }
        // The lower half maps each byte to itself; the sources supply only the upper 128, so
        // source byte E9 reads upper[0x69].
        for (unsigned i = 0; i < 128; ++i) record->table[i] = static_cast<unsigned char>(i);
        memcpy(record->table + 128, upper, 128);
    }

    if (!guard.lock(_mutex)) {
        ut_free(record->table);
        ut_free(record);
        return nullptr;
    }
    const unsigned char* result;
    // Another thread may have inserted the pair while the lock was open. Its record stays and this
    // one is dropped, since callers may already hold the other table.
    if (ConversionTable* r = find_conversion(target, source)) {
        result = r->table;
        ut_free(record->table);
        ut_free(record);
    } else {
        ConversionTable*& bucket = _buckets[conversion_table_hash(source, target)];
        if (bucket == nullptr) {
            record->next = record->prev = record;
        } else {
            // Puts the record between the last and the old first. With first A, last B and new N:
            // N.next is A, N.prev is B, B.next is N, A.prev is N. A.prev must change last, because
            // the two lines before it still use it to find B.
            record->next = bucket;
            record->prev = bucket->prev;
            bucket->prev->next = record;
            bucket->prev = record;
        }
        bucket = record;
        result = record->table;
    }
    guard.unlock();
    return result;
}

// Writes 128 units, for bytes 80 to FF, into out. The catalogue's own table is taken when there is
// one, so the sources are asked only for sets without it.
bool UTLocale::GetUnicodeUpper128(uint16_t* out, const CharsetInfo* cs) {
    if (cs == nullptr || !cs->is_single_byte()) return false;
    if (cs->_to_utf16_upper128 != nullptr) {
        memcpy(out, cs->_to_utf16_upper128, 128 * sizeof(uint16_t));
        return true;
    }
    // This platform offers no tables of its own; ICU is the last source.
    return icu_generate_unicode_map_upper128(out, cs);
}

// Returns 256 units indexed by byte, owned by the locale until fini(), or null. A slot has three
// states: null for not tried, the mark for no map, and otherwise the map.
const uint16_t* UTLocale::FindOrLoadSBCSToUTF16(const CharsetInfo* cs) {
    if (cs == nullptr || cs->id() > CSID_MAX) return nullptr;
    UTMutexGuard guard;
    if (!guard.lock(_mutex)) return nullptr;
    if (_sbcs_maps == nullptr) {
        _sbcs_maps = static_cast<uint16_t**>(ut_calloc((CSID_MAX + 1) * sizeof(uint16_t*)));
        if (_sbcs_maps == nullptr) {
            guard.unlock();
            return nullptr;
        }
    }
    uint16_t* slot = _sbcs_maps[cs->id()];
    guard.unlock();
    // The copied slot can be judged without the lock, because a slot that has been set stays the
    // same until fini().
    if (slot != nullptr) return slot == g_impossible_map ? nullptr : slot;

    // Built outside the lock (ICU may be asked); the first map stored wins.
    auto* map = static_cast<uint16_t*>(ut_malloc(256 * sizeof(uint16_t)));
    if (map == nullptr) return nullptr;
    uint16_t* built = map;
    // The upper half is written straight into its place in the final array; the lower half, each
    // byte as its own unit, is filled in only on success.
    if (GetUnicodeUpper128(map + 128, cs)) {
        for (unsigned i = 0; i < 128; ++i) map[i] = static_cast<uint16_t>(i);
    } else {
        ut_free(map);
        // Remembers the failure, so that the sources are not asked again for this set. The
        // allocation failure above leaves no mark and is tried again.
        built = g_impossible_map;
    }
    if (!guard.lock(_mutex)) {
        if (built != g_impossible_map) ut_free(built);
        return nullptr;
    }
    uint16_t*& stored = _sbcs_maps[cs->id()];
    // If another thread has stored its result meanwhile, the map built here is freed and the
    // stored one returned, so callers share one pointer.
    if (stored == nullptr) {
        stored = built;
    } else if (built != g_impossible_map) {
        ut_free(built);
    }
    slot = stored;
    guard.unlock();
    return slot == g_impossible_map ? nullptr : slot;
}

// To look up unit u, read page = table[u >> 8]; if it is not 0, the byte is table[256 * page + (u
// & 0xFF)], where 0 again means that the set lacks the character.
const unsigned char* UTLocale::FindOrLoadUTF16ToSBCS(const CharsetInfo* cs) {
    if (cs == nullptr || cs->id() > CSID_MAX) return nullptr;
    UTMutexGuard guard;
    if (!guard.lock(_mutex)) return nullptr;
    if (_sbcs_reverse == nullptr) {
        _sbcs_reverse = static_cast<unsigned char**>(ut_calloc((CSID_MAX + 1) * sizeof(unsigned char*)));
        if (_sbcs_reverse == nullptr) {
            guard.unlock();
            return nullptr;
        }
    }
    unsigned char* slot = _sbcs_reverse[cs->id()];
    guard.unlock();
    if (slot != nullptr) return slot == g_impossible_reverse ? nullptr : slot;

    // Called with the lock released, because that method takes the same mutex.
    const uint16_t* map = FindOrLoadSBCSToUTF16(cs);
    // A single-byte set without a map here ran out of memory: not remembered.
    if (map == nullptr && cs->is_single_byte()) return nullptr;
    // With no map this point is reached only for a set that is not single-byte. That will not
    // change, so the mark is stored.
    unsigned char* built = g_impossible_reverse;
    if (map != nullptr) {
        built = build_reverse(map);
        if (built == nullptr) return nullptr;  // out of memory: try again next time
    }
    if (!guard.lock(_mutex)) {
        if (built != g_impossible_reverse) ut_free(built);
        return nullptr;
    }
    unsigned char*& stored = _sbcs_reverse[cs->id()];
    // The same rule as for the forward maps: the first result stored stays, and a later one is
    // freed unless it is the mark.
    if (stored == nullptr) {
        stored = built;
    } else if (built != g_impossible_reverse) {
        ut_free(built);
    }
    slot = stored;
    guard.unlock();
    return slot == g_impossible_reverse ? nullptr : slot;
}

// Needs an ICU object, a library without missing entries and a dataset above 1. With no library
// loaded there is no mismatch, and the replacement's dataset of 0 makes this false.
bool UTLocale::ICUIsSupported() const {
    const UTLocaleSources* s = sources();
    if (ICUVersionMismatch() || _icu == nullptr || s == nullptr || s->icu_dataset == nullptr) return false;
    return s->icu_dataset(_icu) > 1;
}

// Also false when there is no ICU object at all, so false alone does not show that ICU can be
// used.
bool UTLocale::ICUVersionMismatch() const {
    const UTLocaleSources* s = sources();
    return _icu != nullptr && s != nullptr && s->icu_version_mismatch != nullptr &&
           s->icu_version_mismatch(_icu);
}

// A missing set of sources, or a null function in it, counts as "no table" rather than as an
// error; the two methods below follow the same rule.
bool UTLocale::read_cvf_conversion_table(unsigned char* upper, const CharsetInfo* target,
                                         const CharsetInfo* source) {
    const UTLocaleSources* s = sources();
    return s != nullptr && s->read_cvf != nullptr && s->read_cvf(*this, upper, target, source);
}

// The source receives this locale and may call back into it, so callers must not hold the mutex
// here.
bool UTLocale::icu_generate_upper128(unsigned char* upper, const CharsetInfo* target,
                                     const CharsetInfo* source) {
    const UTLocaleSources* s = sources();
    return s != nullptr && s->icu_upper128 != nullptr && s->icu_upper128(*this, upper, target, source);
}

bool UTLocale::icu_generate_unicode_map_upper128(uint16_t* upper, const CharsetInfo* cs) {
    const UTLocaleSources* s = sources();
    return s != nullptr && s->icu_unicode_upper128 != nullptr && s->icu_unicode_upper128(*this, upper, cs);
}
