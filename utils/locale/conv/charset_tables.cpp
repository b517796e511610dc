#include "utils/locale/conv/charset_tables.h"

#include <cstring>
#include <new>

#include "utils/locale/conv/bytemap_converter.h"
#include "utils/locale/conv/icu_converters.h"
#include "utils/ut_alloc.h"

namespace {

// Marks a map slot whose set has no map, so that it is not tried again.
uint16_t g_no_map;
uint16_t* const kNoMap = &g_no_map;

constexpr unsigned kMapSlots = CSID_MAX + 1;

}  // namespace

// ---- ConversionTable ------------------------------------------------------------------------

ConversionTable::ConversionTable(const CharsetInfo* target, const CharsetInfo* source,
                                 const unsigned char* upper)
    : _next(nullptr), _prev(nullptr), _source(source), _target(target), _table(nullptr) {
    if (upper == nullptr) return;
    _table = static_cast<unsigned char*>(ut_malloc(256));
    if (_table == nullptr) return;
    for (unsigned b = 0; b < 128; ++b) _table[b] = static_cast<unsigned char>(b);
    std::memcpy(_table + 128, upper, 128);
}

ConversionTable::~ConversionTable() {
    ut_free(_table);
}

static_assert(sizeof(ConversionTable) == 40, "a cache record is five pointers");

// ---- CharsetTableCache ----------------------------------------------------------------------

CharsetTableCache::CharsetTableCache(UTLocale* locale) : _locale(locale), _buckets(), _maps(nullptr) {}

CharsetTableCache::~CharsetTableCache() {
    fini();
}

unsigned CharsetTableCache::conversion_table_hash(const CharsetInfo*, const CharsetInfo* target) {
    return target->id() % kBuckets;
}

const unsigned char* CharsetTableCache::GetConversionTable(const CharsetInfo* target,
                                                           const CharsetInfo* source, unsigned use_file,
                                                           unsigned use_os) {
    if (target == nullptr || source == nullptr || target == source || !target->is_single_byte() ||
        !source->is_single_byte())
        return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);
    ConversionTable*& head = _buckets[conversion_table_hash(source, target)];
    if (head != nullptr) {
        ConversionTable* t = head;
        do {
            if (t->_source == source && t->_target == target) return t->_table;
            t = t->_next;
        } while (t != head);
    }

    unsigned char upper[128];
    bool found = use_file != 0 && read_cvf_conversion_table(upper, target, source);
    (void)use_os;  // this platform has no character-set tables of its own
    if (!found) found = icu_generate_upper128(_locale, upper, target, source);

    void* block = ut_calloc(sizeof(ConversionTable));
    if (block == nullptr) return nullptr;
    ConversionTable* t = new (block) ConversionTable(target, source, found ? upper : nullptr);
    if (found && t->_table == nullptr) {  // out of memory: remember nothing
        t->~ConversionTable();
        ut_free(block);
        return nullptr;
    }
    if (head == nullptr) {
        t->_next = t->_prev = t;
    } else {
        t->_next = head;
        t->_prev = head->_prev;
        head->_prev->_next = t;
        head->_prev = t;
    }
    head = t;
    return t->_table;
}

const uint16_t* CharsetTableCache::FindOrLoadSBCSToUTF16(const CharsetInfo* cs) {
    if (cs == nullptr || cs->id() >= kMapSlots) return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_maps == nullptr) {
        _maps = static_cast<uint16_t**>(ut_calloc(kMapSlots * sizeof(uint16_t*)));
        if (_maps == nullptr) return nullptr;
    }
    uint16_t*& slot = _maps[cs->id()];
    if (slot == nullptr) {
        uint16_t* map = static_cast<uint16_t*>(ut_malloc(256 * sizeof(uint16_t)));
        if (map == nullptr) return nullptr;  // try again next time
        if (GetUnicodeUpper128(_locale, map + 128, cs)) {
            for (unsigned b = 0; b < 128; ++b) map[b] = static_cast<uint16_t>(b);
            slot = map;
        } else {
            ut_free(map);
            slot = kNoMap;
        }
    }
    return slot == kNoMap ? nullptr : slot;
}

void CharsetTableCache::fini() {
    std::lock_guard<std::mutex> lock(_mutex);
    for (ConversionTable*& head : _buckets) {
        if (head == nullptr) continue;
        ConversionTable* t = head;
        do {
            ConversionTable* next = t->_next;
            t->~ConversionTable();
            ut_free(t);
            t = next;
        } while (t != head);
        head = nullptr;
    }
    if (_maps != nullptr) {
        for (unsigned k = 0; k < kMapSlots; ++k)
            if (_maps[k] != kNoMap) ut_free(_maps[k]);
        ut_free(_maps);
        _maps = nullptr;
    }
}

// ---- Locale seam ----------------------------------------------------------------------------

bool GetUnicodeUpper128(UTLocale* locale, uint16_t* out, const CharsetInfo* cs) {
    if (out == nullptr || cs == nullptr || !cs->is_single_byte()) return false;
    if (cs->_to_utf16_upper128 != nullptr) {
        std::memcpy(out, cs->_to_utf16_upper128, 128 * sizeof(uint16_t));
        return true;
    }
    return icu_generate_unicode_map_upper128(locale, out, cs);
}

CharsetTableCache& process_charset_tables() {
    static CharsetTableCache cache;
    return cache;
}

const unsigned char* locale_conversion_table(UTLocale*, const CharsetInfo* target, const CharsetInfo* source,
                                             unsigned use_file, unsigned use_os) {
    return process_charset_tables().GetConversionTable(target, source, use_file, use_os);
}

const uint16_t* locale_sbcs_to_utf16(UTLocale*, const CharsetInfo* cs) {
    return process_charset_tables().FindOrLoadSBCSToUTF16(cs);
}
