// Runtime stand-in: START lines of any shape, with argument files of any content, give an SQLCODE,
// never a crash; the words after -su and -ek never reach the record of calls.
//
// Input: the DBN value up to the first line feed, the start line up to the next, the argument
// file's bytes after it. In the line, "{db}" stands for the scratch database and "{args}" for
// "@" and the argument file ("{db}" in the file too); a key follows the line as " -ek<blank>secret", the
// blank chosen by the input's first byte.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "esqlrt_control.h"
#include "fuzz_sqlite.h"

namespace {

const std::string& scratch() {
    static const std::string path = fuzzfile::make("startdb");
    return path;
}

const std::string& arguments() {
    static const std::string path = fuzzfile::make("startargs");
    return path;
}

const std::vector<char>& database_image() {
    static const std::vector<char> image = [] {
        fuzzfile::utility_database(scratch());
        return fuzzfile::slurp(scratch());
    }();
    return image;
}

const char kSecret[] = "Q7fz9Wk";
bool g_secret_in_input = false;

void trace(void*, int, const char*, const _sqlca*, const char* text, int32_t) {
    if (!g_secret_in_input && text && std::strstr(text, kSecret) != nullptr) std::abort();
}

// The connect string's own separators and quotes are taken out: the line is one value.
std::string value_of(std::string text) {
    std::string out;
    for (char c : text)
        if (c != ';' && c != '\0' && c != '"' && c != '\'' && c != '{' && c != '}') out.push_back(c);
    return out;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char kBlanks[] = {' ', '\t', '\n', '\r'};
    const char blank = kBlanks[data[0] % 4];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t first = input.find('\n');
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    const std::string dbn = value_of(input.substr(0, first));
    std::string line =
        first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    std::string file = second == std::string::npos ? std::string() : input.substr(second + 1);
    // Markers first, so that what they stand for is kept.
    replace_all(&line, "{db}", "\x01");
    replace_all(&line, "{args}", "\x02");
    line = value_of(line);
    replace_all(&line, "\x01", scratch());
    replace_all(&line, "\x02", "@" + arguments());
    replace_all(&file, "{db}", scratch());
    // The texts as they are sent: taking out separators can join the secret's letters.
    g_secret_in_input = (dbn + '\n' + line + '\n' + file).find(kSecret) != std::string::npos;

    const std::vector<char>& image = database_image();
    fuzzfile::write(scratch(), image.data(), image.size());
    fuzzfile::write(arguments(), file.data(), file.size());
    esqlrt_control_trace(trace, nullptr);
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    std::string connect = "UID=DBA;PWD=sql;START=" + line + " -ek" + blank + kSecret;
    if (!dbn.empty()) connect += ";DBN=" + dbn;
    if (db_string_connect(&ca, connect.c_str())) {
        dbpp_execute_imm(&ca, "SELECT 1", 0);
        db_string_disconnect(&ca, "");
    }
    char buf[256];
    sqlerror_message(&ca, buf, sizeof buf);
    db_fini(&ca);
    esqlrt_control_trace(nullptr, nullptr);
    return 0;
}
