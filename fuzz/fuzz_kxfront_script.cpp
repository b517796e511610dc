// Reload scripts as kxfront reads them (examples/reload_script.c): any bytes read as statements or as a
// reason, never a crash or a hang; read in the set the script states (else UTF-8 or Latin-1), either
// every statement comes out as well-formed UTF-8 or the script is refused as it was; a value put into a
// statement stays inside its quoted text, whatever it holds.
//
// Input: a value up to the first zero byte (the parameter's value), then the script.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reload_script.h"

namespace {

bool well_formed_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t k = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        if (k == 0 || i + k > n) return false;
        unsigned v = k == 1 ? c : c & (0x7F >> k);
        for (size_t j = 1; j < k; ++j) {
            if ((p[i + j] & 0xC0) != 0x80) return false;
            v = (v << 6) | (p[i + j] & 0x3F);
        }
        if ((k == 3 && (v < 0x800 || (v >= 0xD800 && v < 0xE000))) ||
            (k == 4 && (v < 0x10000 || v > 0x10FFFF)))
            return false;
        i += k;
    }
    return true;
}

// Where the text stands after `text`: inside a quoted text or not (as the substitution reads it).
bool ends_quoted(const std::string& text) {
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && quoted && i + 1 < text.size())
            ++i;
        else if (text[i] == '\'')
            quoted = !quoted;
    }
    return quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const void* zero = memchr(data, 0, size);
    if (!zero) return 0;
    const size_t value_size = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    const std::string value(reinterpret_cast<const char*>(data), value_size);
    const uint8_t* text = data + value_size + 1;
    const size_t text_size = size - value_size - 1;
    FILE* file = fmemopen(const_cast<uint8_t*>(text), text_size, "r");
    if (!file) return 0;
    a_script script;
    char why[256];
    const int ok = script_read(file, &script, why, sizeof why);
    fclose(file);
    if (!ok) {
        if (!why[0] || script.count != 0) std::abort();
        return 0;
    }
    {
        std::vector<std::string> before(script.statements, script.statements + script.count);
        const char* set = script.charset ? script.charset : value_size % 2 ? "ISO-8859-1" : "UTF-8";
        if (script_to_utf8(&script, set, why, sizeof why)) {
            for (int i = 0; i < script.count; ++i)
                if (!well_formed_utf8(script.statements[i])) std::abort();
        } else {
            if (!why[0]) std::abort();
            for (int i = 0; i < script.count; ++i)
                if (before[i] != script.statements[i]) std::abort();
        }
    }
    int last_line = 0;
    for (int i = 0; i < script.count; ++i) {
        if (script.lines[i] <= last_line || !script.statements[i][0]) std::abort();
        last_line = script.lines[i];
        const std::string before = script.statements[i];
        if (!script_substitute(&script.statements[i], "encryption_key", value.c_str(), why, sizeof why)) {
            if (!why[0]) std::abort();
            continue;
        }
        // Every place filled was inside a quoted text, and the text goes on quoted after the value:
        // what follows each placeholder reads as it did.
        const std::string after = script.statements[i];
        const size_t first = before.find("{encryption_key}");
        if (first == std::string::npos) {
            if (after != before) std::abort();
            continue;
        }
        if (after.compare(0, first, before, 0, first) != 0) std::abort();
        if (!ends_quoted(after.substr(0, first))) std::abort();
        std::string doubled;
        for (char c : value) {
            if (c == '\'' || c == '\\') doubled += c;
            doubled += c;
        }
        if (after.compare(first, doubled.size(), doubled) != 0) std::abort();
        if (!ends_quoted(after.substr(0, first + doubled.size()))) std::abort();
    }
    script_free(&script);
    return 0;
}
