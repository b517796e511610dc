// Message formatter over arbitrary templates (a resource file may hold any text): every form
// stays inside its buffer, terminates it, and the measured form tells the length the whole
// result takes.
//
// Input: one control byte (buffer size, converter), then the template. Every variadic argument
// is a pointer to a text: on this ABI each integer or pointer argument fills one 8-byte slot
// (the formatter skips unknown slots the same way), so whatever the placeholders' specs ask
// for, the value read is defined and any text read is a real one.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/langstring.h"

namespace {

const char* const kArgs[9] = {"one",      "",          "caf\xe9", "\xf0\x9f\x98\x80", "%1", "x",
                              "\xff\xfe", "long text", "9"};

CharsetConverter* g_converters[3];
CharsetConverter* g_to_utf16;  // the wide form's converter writes 16-bit units

size_t narrow(char* buffer, size_t size, const char* format, CharsetConverter* converter, ...) {
    va_list args;
    va_start(args, converter);
    size_t n = UTLangStringBase::VFormatMiscStr(buffer, size, format, args, converter, nullptr);
    va_end(args);
    return n;
}

size_t measured(char* buffer, size_t size, const char* format, size_t* full, ...) {
    va_list args;
    va_start(args, full);
    size_t n = UTLangStringBase::VFormatMiscStrMeasured(buffer, size, format, args, full);
    va_end(args);
    return n;
}

size_t wide(uint16_t* buffer, size_t size, const uint16_t* format, CharsetConverter* converter, ...) {
    va_list args;
    va_start(args, converter);
    size_t n = UTLangStringBase::VFormatMiscStr(buffer, size, format, args, converter, nullptr);
    va_end(args);
    return n;
}

#define KX_ARGS kArgs[0], kArgs[1], kArgs[2], kArgs[3], kArgs[4], kArgs[5], kArgs[6], kArgs[7], kArgs[8]

// Checks that [0, n] was written inside the guarded buffer and the guard is intact.
template <typename Unit>
void check_bounds(const std::vector<Unit>& buffer, size_t units, size_t n) {
    if (n >= units || buffer[n] != 0) std::abort();
    for (size_t i = units; i < buffer.size(); ++i)
        if (buffer[i] != static_cast<Unit>(0x5A5A)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static CharsetConverter none(&Locale, nullptr, nullptr), to_utf8(&Locale, nullptr, nullptr),
        to_sjis(&Locale, nullptr, nullptr), to_utf16(&Locale, nullptr, nullptr);
    to_utf16.SetEncodings(UTLocale::GetCharsetInfoFromID(CSID_UTF16LE),
                          UTLocale::GetCharsetInfoFromID(CSID_WINDOWS_1252));
    g_to_utf16 = &to_utf16;
    to_utf8.SetEncodings(UTLocale::GetCharsetInfoFromID(CSID_UTF8),
                         UTLocale::GetCharsetInfoFromID(CSID_ISO_8859_1));
    to_sjis.SetEncodings(UTLocale::GetCharsetInfoFromID(CSID_SHIFT_JIS),
                         UTLocale::GetCharsetInfoFromID(CSID_UTF8));
    g_converters[0] = &none;
    g_converters[1] = &to_utf8;
    g_converters[2] = &to_sjis;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t room = 1 + data[0] % 64;
    CharsetConverter* converter = g_converters[(data[0] >> 6) % 3];
    std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    format = format.c_str();

    const size_t guard = 16;
    std::vector<char> out(room + guard, 0x5A);
    size_t n = narrow(out.data(), room, format.c_str(), converter, KX_ARGS);
    check_bounds(out, room, n);

    size_t full = 0;
    std::vector<char> cut(room + guard, 0x5A);
    n = measured(cut.data(), room, format.c_str(), &full, KX_ARGS);
    check_bounds(cut, room, n);
    if (full < n) std::abort();
    // With room for the whole result, the measured form writes exactly that much, and the cut
    // result is its beginning.
    std::vector<char> whole(full + 1 + guard, 0x5A);
    size_t m = measured(whole.data(), full + 1, format.c_str(), &full, KX_ARGS);
    check_bounds(whole, full + 1, m);
    if (m != full || std::memcmp(whole.data(), cut.data(), n) != 0) std::abort();

    const char* const* array = (data[0] & 2) ? kArgs : nullptr;
    std::vector<char> arr(room + guard, 0x5A);
    n = UTLangStringBase::ArrayFormatMiscStr(arr.data(), room, format.c_str(), array, converter, nullptr);
    check_bounds(arr, room, n);

    // The template's own bytes as a packed run of parameters.
    std::vector<char> sql(room + guard, 0x5A);
    n = UTLangStringBase::SQLFormatMiscStr(sql.data(), room, format.c_str(),
                                           reinterpret_cast<const char*>(data + 1), size - 1, converter,
                                           nullptr);
    check_bounds(sql, room, n);

    // The same bytes taken as 16-bit units.
    std::vector<uint16_t> wformat((size - 1) / 2 + 1, 0);
    std::memcpy(wformat.data(), data + 1, (size - 1) / 2 * 2);
    std::vector<uint16_t> wout(room + guard, 0x5A5A);
    size_t bytes = 2 * room;
    n = wide(wout.data(), bytes, wformat.data(), (data[0] & 4) ? g_to_utf16 : nullptr, KX_ARGS);
    if (bytes >= 2) check_bounds(wout, bytes / 2, n);
    return 0;
}
