// Character-set conversion of arbitrary bytes for any catalogue pair, in pieces of any output
// size: positions only move forward and stay inside the areas given, every call either makes
// progress or asks for room it was not given, and the one-shot forms stay inside the buffer.
//
// The multibyte sets (Shift_JIS, GB2312, EUC-JP, EUC-KR, Big5, GB18030 ...) convert through the
// ICU shim, which scripts/fuzz puts on LD_LIBRARY_PATH; fuzz/seeds/fuzz_charset starts from them.
//
// Input: source id, target id, a seed for the output sizes, then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/conv/locale.h"

namespace {

// Well-formed UTF-8 (stray bytes pass through the converter as Latin-1 without an event, so
// only well-formed text is expected back unchanged).
bool well_formed_utf8(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n;) {
        unsigned c = p[i], len, cp, min;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, cp = c & 0x07, min = 0x10000;
        else
            return false;
        if (n - i < len) return false;
        for (unsigned k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const CharsetInfo* source = UTLocale::GetCharsetInfoFromID(data[0] % (CSID_MAX + 1));
    const CharsetInfo* target = UTLocale::GetCharsetInfoFromID(data[1] % (CSID_MAX + 1));
    uint32_t seed = data[2] | 1u;
    std::vector<unsigned char> text(data + 3, data + size);
    const unsigned char* in_begin = text.data();
    const unsigned char* in_end = text.data() + text.size();

    CharsetConverter conv(&Locale, target, source);
    conv.SetEncodings(target, source);
    conv.converter()->set_report_mask(data[2] >> 5);  // some runs stop at events

    // Incremental: output areas of 1 to 16 bytes, input in the given order, the last call flagged.
    PivotBuffer pivot;
    const void* in = in_begin;
    unsigned idle = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        seed = seed * 1103515245u + 12345u;
        const size_t room = 1 + (seed >> 16) % 16;
        std::vector<unsigned char> area(room + 8, 0xEE);
        void* out = area.data();
        const void* in_before = in;
        int r = conv.ContinueConvert(pivot, &out, area.data() + room, &in, in_end, 1);
        const unsigned char* o = static_cast<unsigned char*>(out);
        const unsigned char* i = static_cast<const unsigned char*>(in);
        if (o < area.data() || o > area.data() + room) std::abort();
        if (i < static_cast<const unsigned char*>(in_before) || i > in_end) std::abort();
        for (size_t k = room; k < area.size(); ++k)
            if (area[k] != 0xEE) std::abort();
        if (r != CONV_MORE) break;
        // Room of 16 bytes holds any one character of any set: asking again without moving is
        // a hang.
        idle = (o == area.data() && i == in_before && room == 16) ? idle + 1 : 0;
        if (idle > 2) std::abort();
    }

    // One shot, into a buffer of a size from the seed.
    const size_t size_out = (seed >> 8) % (2 * text.size() + 8);
    std::vector<unsigned char> buffer(size_out + 8, 0xEE);
    size_t written = 0;
    conv.Convert(buffer.data(), size_out, &written, in_begin, text.size());
    if (written > size_out) std::abort();
    for (size_t k = size_out; k < buffer.size(); ++k)
        if (buffer[k] != 0xEE) std::abort();
    std::memset(buffer.data(), 0xEE, buffer.size());
    conv.ConvertNullTerm(buffer.data(), size_out, &written, in_begin, text.size());
    if (size_out > 0 && written >= size_out) std::abort();
    for (size_t k = size_out; k < buffer.size(); ++k)
        if (buffer[k] != 0xEE) std::abort();

    // Text that reaches UTF-16 without an event comes back unchanged from the sets that map
    // every character one to one.
    const unsigned kExact[] = {CSID_UTF8, CSID_UTF16BE, CSID_GB18030};
    const unsigned exact_id = kExact[data[2] % 3];
    const CharsetInfo* exact = UTLocale::GetCharsetInfoFromID(exact_id);
    const CharsetInfo* utf16 = UTLocale::GetCharsetInfoFromID(CSID_UTF16LE);
    CharsetConverter there(&Locale, utf16, exact), back(&Locale, exact, utf16);
    std::vector<unsigned char> wide(4 * text.size() + 8), again(4 * text.size() + 8);
    size_t wide_n = 0, again_n = 0;
    if (there.Convert(wide.data(), wide.size(), &wide_n, in_begin, text.size()) == CONV_DONE &&
        there.converter()->events() == 0 &&
        (exact_id != CSID_UTF8 || well_formed_utf8(in_begin, text.size()))) {
        if (back.Convert(again.data(), again.size(), &again_n, wide.data(), wide_n) != CONV_DONE ||
            back.converter()->events() != 0 || again_n != text.size() ||
            (again_n > 0 && std::memcmp(again.data(), in_begin, again_n) != 0))
            std::abort();
    }
    return 0;
}
