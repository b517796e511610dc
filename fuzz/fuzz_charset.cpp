// Character-set conversion of arbitrary bytes for any catalogue pair, in pieces of any output
// size: positions only move forward and stay inside the areas given, every call either makes
// progress or asks for room it was not given, and the one-shot forms stay inside the buffer.
//
// Input: source id, target id, a seed for the output sizes, then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/locale/catalogue.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/locale/locale.h"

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
    return 0;
}
