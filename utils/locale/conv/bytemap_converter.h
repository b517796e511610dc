// The byte-map converter between two single-byte sets, and the conversion-table file
// "sqltess.cvf" that may supply its tables (layout in docs/formats.md).
#pragma once
#include <cstddef>

#include "utils/locale/conv/charset_converter.h"

class BytemapCharsetConverter : public CharsetConverterBase {
  public:
    // Valid when both sets are single-byte and the locale has a conversion table for the pair.
    BytemapCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    void Reset() override;
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) override;
    unsigned support_reporting() const override { return 0; }
    void close() override;

    const unsigned char* _table;  // 256 bytes, owned by the locale's cache
};

// Finds "sqltess.cvf": writes its path (at most size bytes, terminated) and returns true.
typedef bool (*a_cvf_locator)(char* path, size_t size);
// By default the file is found the way resource files are (product file search, resource
// kind). Set before converters are built (not synchronised); null restores the default.
void cvf_set_locator(a_cvf_locator locator);

// Fills upper[0..128) with the target byte of each source byte 0x80-0xFF from "sqltess.cvf".
// False when the file is missing or malformed, or has no table for the pair.
bool read_cvf_conversion_table(unsigned char* upper, const CharsetInfo* target, const CharsetInfo* source);
// The same from the file at path.
bool read_cvf_conversion_table_file(const char* path, unsigned char* upper, const CharsetInfo* target,
                                    const CharsetInfo* source);
