// Character-set converters: the incremental protocol every converter shares, and the holder
// that chooses one for a pair of catalogue character sets.
//
// ContinueConvert converts from [*in, in_end) to [*out, out_end), advancing both positions;
// a non-zero flag says the input ends with this call. Results:
//   0  all input given was consumed (an incomplete character may be held until more input
//      or the end);
//   1  the output is full or converted output is still held: call again with more room;
//   2, 3, 4  an event in the report mask stopped the conversion (see the event bits);
//   5  a converter step failed.
// Events are always recorded; unless reported they are substituted, so by default every
// conversion succeeds and malformed or unmappable text comes out as the target's
// substitution character (U+FFFD in UTF-16). Converters never read outside the input given;
// the output area past the advanced position may be used as scratch space.
//
// Every conversion that is neither an identity nor a byte map runs through UTF-16LE.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utils/locale/catalogue/catalogue.h"

class UTIStream;
class UTOStream;

// Results of ContinueConvert and of the converter steps.
enum : int {
    CONV_DONE = 0,
    CONV_MORE = 1,
    CONV_INVALID = 2,       // event 1 reported
    CONV_UNMAPPABLE = 3,    // event 2 reported
    CONV_TRUNCATED = 4,     // event 4 reported
    CONV_STEP_FAILED = 5,   // a step could not go on (the ICU steps)
    CONV_WRITE_FAILED = 6,  // a converting stream's sink refused bytes (never a converter's result)
};

// Event and report-mask bits.
enum : uint32_t {
    CONV_EVENT_INVALID = 1,     // a UTF-8 value above 0x10FFFF, ill-formed UTF-8, an unpaired surrogate
    CONV_EVENT_UNMAPPABLE = 2,  // a character the target cannot represent
    CONV_EVENT_TRUNCATED = 4,   // the input ended inside a character
};

// Scratch space of the two-stage converter: the caller provides it, on its stack, and hands
// the same one to every call of one conversion. Other converters do not touch it.
struct PivotBuffer {
    static constexpr size_t kSize = 1024;
    alignas(16) unsigned char _buffer[kSize];
    size_t _fill = 0;  // bytes of UTF-16 text waiting at the start of the buffer
};

class CharsetConverterBase {
  public:
    CharsetConverterBase(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    virtual ~CharsetConverterBase();
    CharsetConverterBase(const CharsetConverterBase&) = delete;
    CharsetConverterBase& operator=(const CharsetConverterBase&) = delete;

    // Drops held input and output and the events; call before an unrelated text.
    virtual void Reset();
    virtual int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                                const void* in_end, unsigned flags) = 0;
    // 1 when the converter can stop at the events of the report mask.
    virtual unsigned support_reporting() const = 0;
    virtual unsigned is_identity() const;
    // Clears the valid flag (and whatever the converter refers to).
    virtual void close() = 0;

    bool valid() const { return _valid != 0; }
    uint32_t events() const { return _events; }
    void set_report_mask(uint32_t mask) { _report_mask = mask; }
    uint32_t report_mask() const { return _report_mask; }
    const CharsetInfo* target() const { return _target; }
    const CharsetInfo* source() const { return _source; }

    UTLocale* _locale;
    const CharsetInfo* _source;
    const CharsetInfo* _target;
    uint32_t _valid;        // set by a constructor that accepts the pair
    uint32_t _events;       // CONV_EVENT_* since the last Reset
    uint32_t _report_mask;  // CONV_EVENT_* that stop the conversion
};

// Equal source and target: bytes pass unchanged.
class IdentityCharsetConverter : public CharsetConverterBase {
  public:
    IdentityCharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    void Reset() override;
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) override;
    unsigned support_reporting() const override { return 0; }
    unsigned is_identity() const override { return 1; }
    void close() override { _valid = 0; }
};

// Room for any one converter built in place: the largest is the two-stage converter.
constexpr size_t kCharsetConverterStorage = 384;
// Room for one stage (a converter to or from UTF-16LE), the ICU ones included.
constexpr size_t kConverterStageStorage = 160;

// Converts between two catalogue character sets. Not safe for concurrent use.
class CharsetConverter {
  public:
    // Null rows give a converter that copies bytes (and SetEncodings' result 0).
    CharsetConverter(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    // Chooses and builds the converter for the pair: 1 when a valid one stands, 0 when a
    // fallback stands (it still converts: ASCII passes, the rest is substituted).
    int SetEncodings(const CharsetInfo* target, const CharsetInfo* source);
    void close();
    void Reset() { held()->Reset(); }
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) {
        return held()->ContinueConvert(pivot, out, out_end, in, in_end, flags);
    }

    // One shot: Reset, then everything with the end-of-input flag. *written gets the bytes
    // written. Result 1: the output was too small and the text is cut after its last whole
    // character.
    int Convert(unsigned char* out, size_t size, size_t* written, const unsigned char* in, size_t length);
    // Convert into size minus the target's unit width (1 without a target), then that many zero
    // bytes after the text; *written counts the text without them. A size below the width
    // returns 1 and writes nothing.
    int ConvertNullTerm(unsigned char* out, size_t size, size_t* written, const unsigned char* in,
                        size_t length);
    // The same for an input ended by a zero unit of the source's width.
    int ConvertNullTerm(unsigned char* out, size_t size, size_t* written, const unsigned char* in);
    // Stream to stream (utils/locale/conv/csconv_stream.cpp): Reset, up to length bytes of in
    // converted into out, the end of the text flushed. *written gets the bytes out took. The
    // converting stream's error code: 0, a reported event, or CONV_WRITE_FAILED when out
    // refused bytes.
    int Convert(UTOStream& out, size_t* written, UTIStream& in, size_t length);

    CharsetConverterBase* converter() { return held(); }
    const CharsetConverterBase* converter() const { return held(); }
    bool is_identity() const { return held()->is_identity() != 0; }
    // Bytes per unit of the target: 2 for the UTF-16 sets, else 1 (1 without a target).
    unsigned target_unit_width() const {
        const CharsetInfo* t = held()->target();
        return t != nullptr ? t->_unit_width : 1;
    }
    bool valid() const { return held()->valid(); }
    UTLocale* locale() const { return _locale; }

    // Build a converter into the storage (kConverterStageStorage bytes, 16-aligned): the
    // first candidate that accepts the pair, else with last_resort the last-resort converter.
    // 1 when something was built (the caller destroys it), 0 when nothing was.
    static int create_to_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                         const CharsetInfo* source, unsigned last_resort);
    static int create_from_utf16_converter(UTLocale* locale, void* storage, const CharsetInfo* target,
                                           const CharsetInfo* source, unsigned last_resort);

  private:
    CharsetConverterBase* held() { return reinterpret_cast<CharsetConverterBase*>(_storage); }
    const CharsetConverterBase* held() const {
        return reinterpret_cast<const CharsetConverterBase*>(_storage);
    }
    void build(const CharsetInfo* target, const CharsetInfo* source);
    void destroy();

    UTLocale* _locale;
    bool _built = false;
    alignas(16) unsigned char _storage[kCharsetConverterStorage];
};

// UTF-8 helpers.
// Bytes of the code point in UTF-8: 1 below 0x80, 2 below 0x800, 3 below 0x10000, 4 up to
// 0x10FFFF, 0 above.
size_t utf8_length(unsigned cp);
// Writes as many of the code point's UTF-8 bytes as fit; returns how many it needs (0 above
// 0x10FFFF), so a result above size means the buffer was too small.
size_t utf8_encode(unsigned char* buffer, size_t size, unsigned cp);
// Decodes one character at p with the lead-byte lengths of cs's class table (the UTF-8 or
// CESU-8 row). Lenient, for stepping through text: following bytes are not checked. Empty
// input: 0; a byte below 0xC0 or above 0xF4 is itself (1 byte); a sequence longer than the
// input gives *cp = 0 and consumes the rest.
size_t utf8_decode(const CharsetInfo* cs, const unsigned char* p, size_t length, unsigned* cp);
// Strict: the bytes of the well-formed UTF-8 character at p (no overlong form, no surrogate,
// nothing above 0x10FFFF, within length) with its code point in *cp; 0 for anything else.
size_t utf8_wellformed(const unsigned char* p, size_t length, unsigned* cp);
