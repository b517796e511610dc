// Bases of the converters to and from UTF-16LE. A derived class supplies a step that converts
// whole characters between well-placed buffers; the base's ContinueConvert drives it and deals
// with odd output positions, tiny output buffers, characters split between calls and the end
// of the input, holding at most 16 bytes of input and 16 of output between calls.
//
// Step contract: convert whole characters from [*in, in_end) to [*out, out_end), advancing
// both; stop before a character that is incomplete at the end of the input or whose output
// does not fit. UTF-16 output handed to a to-UTF-16 step starts at an even address and has an
// even length; UTF-16 input handed to a from-UTF-16 step has an even length. A non-zero flag:
// the input ends here. Result 0 after normal progress, 1 when a character's output did not
// fit, 2 to 4 for a reported event, 5 when the step cannot go on.
#pragma once
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/conv/utf_kernels.h"

class ToUTF16CharsetConverterBase : public CharsetConverterBase {
  public:
    ToUTF16CharsetConverterBase(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    ~ToUTF16CharsetConverterBase() override;
    void Reset() override;
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) override;
    unsigned is_identity() const override { return 0; }
    virtual int to_utf16_aligned(unsigned char** out, const unsigned char* out_end, const unsigned char** in,
                                 const unsigned char* in_end, unsigned flags) = 0;

    // Step helpers. The run of ASCII bytes at `i` into units, as far as the room allows; false
    // when not even one fits.
    static bool ascii_run(const unsigned char*& i, const unsigned char* in_end, unsigned char*& o,
                          const unsigned char* out_end) {
        const size_t n = conv_kernels::ascii_to_utf16(i, static_cast<size_t>(in_end - i), o,
                                                      static_cast<size_t>(out_end - o) >> 1);
        i += n;
        o += 2 * n;
        return n != 0;
    }
    // `length` bytes of input that make no character: records `event` and, unless it is to be
    // reported, writes U+FFFD (the caller has checked room for one unit). The result to stop
    // with, or CONV_DONE to go on.
    int replace_char(uint32_t event, int reported, size_t length, const unsigned char*& i,
                     unsigned char*& o) {
        _events |= event;
        i += length;
        if ((_report_mask & event) != 0) return reported;
        conv_kernels::put_unit(o, 0xFFFD);
        o += 2;
        return CONV_DONE;
    }

    uint64_t _held_in_count;
    uint64_t _held_out_count;
    unsigned char _held_in[16];
    unsigned char _held_out[16];
    uint8_t _step_full = 0;  // the last step stopped for room
};

class FromUTF16CharsetConverterBase : public CharsetConverterBase {
  public:
    FromUTF16CharsetConverterBase(UTLocale* locale, const CharsetInfo* target, const CharsetInfo* source);
    ~FromUTF16CharsetConverterBase() override;
    void Reset() override;
    int ContinueConvert(PivotBuffer& pivot, void** out, const void* out_end, const void** in,
                        const void* in_end, unsigned flags) override;
    unsigned is_identity() const override { return 0; }
    virtual int from_utf16_aligned(unsigned char** out, const unsigned char* out_end,
                                   const unsigned char** in, const unsigned char* in_end, unsigned flags) = 0;

    // Step helper: the run of units below 0x80 at `i` into bytes, as far as the room allows;
    // false when not even one fits.
    static bool ascii_run(const unsigned char*& i, const unsigned char* in_end, unsigned char*& o,
                          const unsigned char* out_end) {
        const size_t n = conv_kernels::utf16_ascii_to_bytes(i, static_cast<size_t>(in_end - i) >> 1, o,
                                                            static_cast<size_t>(out_end - o));
        i += 2 * n;
        o += n;
        return n != 0;
    }

    uint64_t _held_in_count;
    uint64_t _held_out_count;
    unsigned char _held_in[16];
    unsigned char _held_out[16];
    uint8_t _step_full = 0;  // the last step stopped for room
};
