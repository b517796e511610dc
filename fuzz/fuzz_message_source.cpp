// The message source over a well-formed resource file with arbitrary texts, any file character
// set and any client character set: fetched and formatted messages stay inside the caller's
// buffer (aligned or not) and end in a terminator of the client's width.
//
// Input: a control byte (client and file character sets, buffer size), then the texts of
// messages 1, 2, ... separated by zero bytes. The file is laid out here from the format:
// header, root table (8 bits), second-level tables (8 bits), leaves.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/langres.h"
#include "utils/locale/langstring.h"

namespace {

std::string g_path;

void put32(std::string& image, size_t at, uint32_t v) {
    std::memcpy(&image[at], &v, 4);
}

std::string build(const std::map<unsigned, std::string>& texts) {
    std::string image(20, '\0');
    const uint32_t head[3] = {RESFILE_MAGIC, RESFILE_BYTE_ORDER, 0};
    std::memcpy(&image[0], head, sizeof head);
    image[12] = 8;
    image[13] = 8;
    put32(image, 16, 20);
    image.append(256 * 4, '\0');  // root table
    std::map<unsigned, size_t> tables;
    for (const auto& [id, text] : texts) {
        unsigned high = (id >> 8) & 0xFF;
        if (!tables.count(high)) {
            tables[high] = image.size();
            put32(image, 20 + 4 * high, static_cast<uint32_t>(image.size()));
            image.append(256 * 4, '\0');
        }
    }
    for (const auto& [id, text] : texts) {
        if (image.size() % 2) image.push_back('\0');
        put32(image, tables[(id >> 8) & 0xFF] + 4 * (id & 0xFF), static_cast<uint32_t>(image.size()));
        uint16_t n = static_cast<uint16_t>(text.size() < 0xFFFF ? text.size() : 0xFFFF);
        image.append(reinterpret_cast<const char*>(&n), 2);
        image.append(text, 0, n);
    }
    return image;
}

// A message source whose client character set the test chooses.
class Source : public UTLangStringBase {
  public:
    explicit Source(const CharsetInfo* client) : UTLangStringBase(Locale) { _client_charset = client; }
};

const char* const kArgs[9] = {"one", "", "caf\xe9", "\xf0\x9f\x98\x80", "%1", "x", "\xff\xfe", "long", "9"};
const char* const kLabels[] = {"UTF-8",     "UTF-16LE", "UTF-16BE",   "windows-1252",
                               "Shift_JIS", "GB18030",  "ISO-8859-1", "none"};

void check(const std::vector<char>& area, size_t offset, size_t size, size_t n, unsigned width) {
    if (n > size || area[offset + size] != '\x5A') std::abort();
    for (size_t k = offset + size; k < area.size(); ++k)
        if (area[k] != '\x5A') std::abort();
    if (n > 0 && n + width <= size) {
        for (unsigned k = 0; k < width; ++k)
            if (area[offset + n + k] != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("msgsrc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* client_label = kLabels[data[0] & 7];
    const char* file_label = kLabels[(data[0] >> 3) & 7];
    const size_t room = 1 + data[1] % 200;
    const size_t offset = (data[1] >> 7) & 1;  // an odd address for two-byte clients

    std::map<unsigned, std::string> texts;
    texts[RESFILE_MSG_CHARSET] = std::string("charset=") + file_label + ";language=en";
    unsigned id = 1;
    for (size_t at = 2; at < size && id < 64; ++id) {
        const void* z = std::memchr(data + at, 0, size - at);
        size_t end = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - data) : size;
        texts[id] = std::string(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }
    std::string image = build(texts);
    fuzzfile::write(g_path, image.data(), image.size());

    UTTYResFile file;
    if (!file.Open(g_path.c_str())) std::abort();  // well formed: it must open
    const CharsetInfo* client = UTLocale::GetCharsetInfoFromLabel(client_label, CSLABEL_ANY);
    Source source(client);
    UTResFile* list[1] = {&file};
    source.SetResFiles(list, 1);
    const unsigned width = client ? client->_unit_width : 1;

    for (unsigned k = 0; k <= id; ++k) {
        std::vector<char> area(offset + room + 16, '\x5A');
        size_t n = source.GetString(k, area.data() + offset, room);
        check(area, offset, room, n, width);
        std::fill(area.begin(), area.end(), '\x5A');
        n = source.FormatMiscLangStr(k, area.data() + offset, room, kArgs[0], kArgs[1], kArgs[2], kArgs[3],
                                     kArgs[4], kArgs[5], kArgs[6], kArgs[7], kArgs[8]);
        check(area, offset, room, n, width);
        std::fill(area.begin(), area.end(), '\x5A');
        n = source.ArrayFormatMiscLangStr(k, area.data() + offset, room, kArgs);
        check(area, offset, room, n, 1);
        std::fill(area.begin(), area.end(), '\x5A');
        n = source.SQLFormatMiscLangStr(k, area.data() + offset, room, "a\0bb\0ccc", 8);
        check(area, offset, room, n, 1);
    }
    return 0;
}
