// The single-byte tables converters need: conversion tables between two single-byte sets and
// maps from a single-byte set to UTF-16. Each is built once, on first use, and then shared.
//
// These caches belong with the locale object. Until it carries them, one process-wide
// CharsetTableCache holds them and the locale_* functions below reach it; they take the
// locale so that their callers stay as they are when the locale object takes over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "utils/locale/catalogue.h"

// One cached conversion table, or the note that a pair has none (failures are cached too).
class ConversionTable {
  public:
    // Without upper the record has no table; with it a 256-byte table maps 0-127 to themselves
    // and 128-255 to the 128 bytes of upper in order. A failed allocation leaves no table.
    ConversionTable(const CharsetInfo* target, const CharsetInfo* source, const unsigned char* upper);
    ~ConversionTable();
    ConversionTable(const ConversionTable&) = delete;
    ConversionTable& operator=(const ConversionTable&) = delete;

    ConversionTable* _next;  // circular list of the bucket
    ConversionTable* _prev;
    const CharsetInfo* _source;
    const CharsetInfo* _target;
    unsigned char* _table;  // 256 bytes, or null
};

class CharsetTableCache {
  public:
    static constexpr unsigned kBuckets = 32;

    // The locale is handed on to the ICU generators.
    explicit CharsetTableCache(UTLocale* locale = nullptr);
    ~CharsetTableCache();
    CharsetTableCache(const CharsetTableCache&) = delete;
    CharsetTableCache& operator=(const CharsetTableCache&) = delete;

    // The table from source to target (both single-byte and different), built on first use from
    // the conversion-table file (use_file), the operating system (use_os; this platform has
    // none) or ICU. Null when the pair has none; the answer is cached either way.
    const unsigned char* GetConversionTable(const CharsetInfo* target, const CharsetInfo* source,
                                            unsigned use_file, unsigned use_os);
    // The 256-unit UTF-16 map of a single-byte set (its lower half the identity), or null.
    const uint16_t* FindOrLoadSBCSToUTF16(const CharsetInfo* cs);
    // Frees every table and map; they are built again when asked for.
    void fini();

    static unsigned conversion_table_hash(const CharsetInfo* source, const CharsetInfo* target);

  private:
    UTLocale* _locale;
    std::mutex _mutex;
    ConversionTable* _buckets[kBuckets];
    uint16_t** _maps;  // CSID_MAX + 1 slots: null, a map, or the mark of a set without one
};

// UTF-16 of bytes 0x80-0xFF: from the row's upper half, else from ICU. False for a null or
// multi-byte set.
bool GetUnicodeUpper128(UTLocale* locale, uint16_t* out, const CharsetInfo* cs);

// The locale's cached tables (see above).
const unsigned char* locale_conversion_table(UTLocale* locale, const CharsetInfo* target,
                                             const CharsetInfo* source, unsigned use_file, unsigned use_os);
const uint16_t* locale_sbcs_to_utf16(UTLocale* locale, const CharsetInfo* cs);
// The process-wide cache behind them (tests empty it with fini()).
CharsetTableCache& process_charset_tables();
