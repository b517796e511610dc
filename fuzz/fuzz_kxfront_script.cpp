// Reload script statements as kxfront holds them (examples/reload_script.c): any statement kept or
// read for its parameters' names, never a crash or a hang; a value put into a statement stays inside
// its quoted text, whatever it holds; the file a LOAD TABLE names is read without a fault.
//
// Input: a value up to the first zero byte (the parameter's value), then the statements, each ended
// by a line "go".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reload_script.h"

namespace {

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
    // The statements as the library would give them: here the text cut at each line "go" (the
    // library's cut has its own target), PARAMETERS statements among them.
    a_script script{};
    char why[256];
    std::string rest(reinterpret_cast<const char*>(text), text_size);
    int line = 1;
    while (!rest.empty()) {
        const size_t cut = rest.find("\ngo\n");
        std::string statement = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 4);
        const size_t zero_at = statement.find('\0');
        if (zero_at != std::string::npos) statement.resize(zero_at);
        if (!statement.empty() && !script_add(&script, statement.c_str(), line)) std::abort();
        line += 2;
    }
    for (int i = 0; i < script.parameter_count; ++i)
        if (!script.parameters[i][0] || strpbrk(script.parameters[i], " \t,;")) std::abort();
    int last_line = 0;
    for (int i = 0; i < script.count; ++i) {
        if (script.lines[i] <= last_line || !script.statements[i][0]) std::abort();
        last_line = script.lines[i];
        char file[64];
        script_load_file(script.statements[i], file, sizeof file);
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
