// Configuration input: scrambled files and values, value parsers, option lists and the
// tokenizer over arbitrary bytes. Readers give a result and stay inside their buffers; what
// a reader accepts as scrambled reads back from a fresh scrambling of its plain data.
//
// Input: a control byte, then the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/config/ini_scramble.h"
#include "utils/config/option_list.h"
#include "utils/config/value_parse.h"
#include "utils/text/str_parse.h"
#include "utils/ut_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    const size_t n = bytes.size();

    // Whole files: out must be at least n bytes; the terminator of the plain data must fit.
    std::vector<uint8_t> out(n + 1 + 16, 0xEE);
    size_t out_size = n + 1;
    an_ini_file_encrypted_flag state = INI_FILE_PLAIN;
    int ok = decryptIniFile(bytes.data(), n, out.data(), &out_size, &state);
    for (size_t k = n + 1; k < out.size(); ++k)
        if (out[k] != 0xEE) std::abort();
    if (ok != (state != INI_FILE_REJECTED)) std::abort();
    if (state == INI_FILE_ENCRYPTED) {
        if (out_size > n || out[out_size] != 0) std::abort();
        size_t need = 0;
        encryptIniFile(out.data(), out_size, nullptr, &need, INI_BIND_NONE);
        std::vector<uint8_t> again(need);
        size_t again_size = need;
        if (!encryptIniFile(out.data(), out_size, again.data(), &again_size, INI_BIND_NONE)) std::abort();
        std::vector<uint8_t> plain(again_size + 1);
        size_t plain_size = plain.size();
        an_ini_file_encrypted_flag again_state;
        if (!decryptIniFile(again.data(), again_size, plain.data(), &plain_size, &again_state) ||
            again_state != INI_FILE_ENCRYPTED || plain_size != out_size ||
            std::memcmp(plain.data(), out.data(), out_size) != 0)
            std::abort();
    }
    IsIniDataEncrypted(bytes.data(), n);

    // The container primitives in place, on a copy of the exact size.
    std::vector<uint8_t> container(bytes);
    uint64_t payload = 0;
    if (CCBDRT(container.data(), container.size(), &payload) == 0 && payload > container.size()) std::abort();

    std::string text(reinterpret_cast<const char*>(bytes.data()), n);
    text = text.c_str();
    if (char* plain = IniDecryptBlock(text.c_str())) ut_free(plain);

    uint32_t flag = 0, u32 = 0;
    uint64_t u64 = 0;
    const char* end = nullptr;
    ParseYesNo(text.c_str(), &flag, control & 1);
    IsOstraOptionValueTrue(text.c_str());
    if (knumber(text.c_str(), &u64, control >> 4, control & 2, control & 4, &end) &&
        (end < text.c_str() || end > text.c_str() + text.size()))
        std::abort();
    ParseMemoryValue(text.c_str(), &u32);
    ParseBigMemoryValue(text.c_str(), &u64);
    ParseTimeValue(text.c_str(), &u32);
    ParseTimeValue_MultiFormat(text.c_str(), &u32);
    ParsePercentValue(text.c_str(), &u32);

    // An option list from a length, not a terminator: the bytes after it are not read.
    if (OptionList* options = new OptionList) {
        std::vector<char> exact(bytes.begin(), bytes.end());
        options->Parse(exact.data(), static_cast<unsigned long>(exact.size()));
        char written[48];
        options->WriteToBuffer(written, sizeof written, ',');
        options->Destroy();
    }

    str_parse_info info;
    StrParseInitInfo(&info, " \t", " \t", ";,", "\"'", "\"'", "([{", ")]}",
                     control & 8 ? STR_PARSE_KEEP_QUOTES : 0);
    const char* cursor = text.c_str();
    for (int guard = 0; guard <= static_cast<int>(text.size()) + 1; ++guard) {
        const char* start = nullptr;
        size_t length = 0;
        int r = StrParseGetNextToken(&cursor, &start, &length, &info);
        if (start && (start < text.c_str() || start + length > text.c_str() + text.size())) std::abort();
        if (r != STR_PARSE_MORE || *cursor == '\0') break;
        ++cursor;  // over the terminator
    }
    const char *name, *sub;
    size_t name_length, sub_length;
    StrParseDetachSubList(text.c_str(), &name, &name_length, &sub, &sub_length, "([{", ")]}");
    return 0;
}
