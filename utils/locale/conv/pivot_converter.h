// The two-stage converter: source to UTF-16LE, then UTF-16LE to target, through the caller's
// PivotBuffer. The caller hands the same PivotBuffer to every call of one conversion: text
// converted by the first stage but not yet by the second waits there.
#pragma once
#include "utils/locale/conv/charset_converter.h"

class PivotCharsetConverter : public CharsetConverterBase {
  public:
    // Both sets present and neither UTF-16LE. Valid when both stages were built and are valid
    // (with last_resort the stages may be last-resort converters, which never are).
    PivotCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source,
                          unsigned last_resort);
    ~PivotCharsetConverter() override;
    void Reset() override;
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) override;
    unsigned support_reporting() const override;
    void close() override;

    CharsetConverterBase* first() {
        return _has_first ? reinterpret_cast<CharsetConverterBase*>(_first) : nullptr;
    }
    CharsetConverterBase* second() {
        return _has_second ? reinterpret_cast<CharsetConverterBase*>(_second) : nullptr;
    }

  private:
    bool _has_first = false;
    bool _has_second = false;
    alignas(16) unsigned char _first[kConverterStageStorage];
    alignas(16) unsigned char _second[kConverterStageStorage];
};
