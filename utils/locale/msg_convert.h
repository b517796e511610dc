// The character-set conversion the message source and the formatter need: one converter
// between two catalogue character sets, used in one shot.
//
// This is the seam to the library's converters. Until they are in place it converts between
// single-byte sets (through their upper-half tables), UTF-8 and UTF-16LE, keeps ASCII for any
// other set and writes the target's substitution character for the rest. A missing source or
// target copies bytes unchanged.
#pragma once
#include <cstddef>

struct CharsetInfo;
class UTLocale;

class MsgConverter {
  public:
    explicit MsgConverter(UTLocale& locale) : _locale(locale) {}
    MsgConverter(const MsgConverter&) = delete;
    MsgConverter& operator=(const MsgConverter&) = delete;

    // 1 when a real converter stands (or the identity over one set); 0 for the byte-copying
    // fallback of a missing source or target.
    int SetEncodings(const CharsetInfo* target, const CharsetInfo* source);
    bool is_identity() const { return _identity; }
    void close() {}
    const CharsetInfo* target() const { return _target; }
    // Bytes per unit of the target (2 for UTF-16, else 1; 1 without a target).
    unsigned target_unit_width() const;

    // Converts in[length] into out[size]; *written gets the bytes written. 0 when all input was
    // converted, 1 when the output was too small (cut at a character boundary).
    int Convert(unsigned char* out, size_t size, size_t* written, const unsigned char* in, size_t length);
    // As Convert, keeping room for a terminator of the target's unit width and writing it. A size
    // below that width gives 1 and writes nothing.
    int ConvertNullTerm(unsigned char* out, size_t size, size_t* written, const unsigned char* in,
                        size_t length);
    int ConvertNullTerm(unsigned char* out, size_t size, size_t* written, const unsigned char* in);

  private:
    UTLocale& _locale;
    const CharsetInfo* _target = nullptr;
    const CharsetInfo* _source = nullptr;
    bool _identity = true;
};
