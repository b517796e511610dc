// Language resource compiler: turns a text catalogue of messages into a language resource
// file (layout in docs/formats.md), written in this machine's byte order.
//
//   rescomp [--widths W0,W1,W2,W3] [--version N] -o OUTPUT INPUT
//
// INPUT holds one message per line, "NUMBER (SIGNATURE) TEXT": the message number (1 to
// 65535), the types its callers pass, in order (s text, d signed 32-bit, u unsigned 32-bit,
// c character, lld signed 64-bit, llu unsigned 64-bit; "()" for none), and the text with
// numbered typed placeholders ("%1", "%1!s!", "%2!d!", ...). Lines starting with '#' and blank
// lines are skipped. In a text "\n", "\t" and "\\" stand for a new line, a tab and a backslash.
//
// Refused (exit 1, one line per fault on stderr): a placeholder whose number is outside the
// signature or whose type does not fit the argument's, a placeholder type that does not exist,
// a number used twice in one text (only its last occurrence would be replaced), a duplicate
// message number, non-ASCII or control characters, an empty text or one longer than the
// message source reads (511 bytes), and a missing or malformed character-set text (8643).
// --version N adds the version text (5000). Exit 2: bad usage or a file that cannot be
// read or written.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr unsigned kCharsetMessage = 8643;
constexpr unsigned kVersionMessage = 5000;
constexpr size_t kMaxText = 511;  // the message source reads templates into 512 bytes

struct Message {
    std::string text;
    int line;
};

struct Input {
    const char* path;
    std::map<unsigned, Message> messages;
    int errors = 0;

    void error(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

void Input::error(int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s:%d: ", path, line);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    ++errors;
}

// Argument types of a signature.
enum ArgType { kText, kSigned, kUnsigned, kChar, kSigned64, kUnsigned64 };

struct TypeName {
    const char* name;
    ArgType type;
};
const TypeName kTypeNames[] = {{"s", kText}, {"d", kSigned},     {"u", kUnsigned},
                               {"c", kChar}, {"lld", kSigned64}, {"llu", kUnsigned64}};

// Placeholder specs in the order the formatter tries them, and the argument type each takes.
struct Spec {
    const char* text;
    ArgType type;
};
const Spec kSpecs[] = {{"!s!", kText},      {"!d!", kSigned},    {"!c!", kChar},       {"!u!", kUnsigned},
                       {"!ld!", kSigned},   {"!lu!", kUnsigned}, {"!lld!", kSigned64}, {"!llu!", kUnsigned64},
                       {"!2x!", kUnsigned}, {"!4x!", kUnsigned}, {"!8x!", kUnsigned},  {"!16x!", kUnsigned64},
                       {"!at!", kText}};

const char* type_name(ArgType t) {
    for (const TypeName& n : kTypeNames)
        if (n.type == t) return n.name;
    return "?";
}

bool parse_signature(const std::string& text, std::vector<ArgType>* out) {
    out->clear();
    if (text.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        bool found = false;
        for (const TypeName& n : kTypeNames) {
            if (item == n.name) {
                out->push_back(n.type);
                found = true;
            }
        }
        if (!found) return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Checks the placeholders of a text against its signature.
void check_placeholders(Input& in, int line, const std::string& text, const std::vector<ArgType>& signature) {
    bool seen[10] = {};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') continue;
        unsigned number = static_cast<unsigned>(text[i + 1] - '0');
        const char* after = text.c_str() + i + 2;
        ArgType wanted = kText;
        bool typed = false;
        for (const Spec& s : kSpecs) {
            if (strncmp(after, s.text, strlen(s.text)) == 0) {
                wanted = s.type;
                typed = true;
                break;
            }
        }
        if (!typed && *after == '!') {
            in.error(line, "placeholder %%%u has an unknown type \"%.8s\"", number, after);
            continue;
        }
        if (seen[number])
            in.error(line, "placeholder %%%u occurs twice; only the last would be replaced", number);
        seen[number] = true;
        if (number > signature.size()) {
            in.error(line, "placeholder %%%u but the signature has %zu argument(s)", number,
                     signature.size());
            continue;
        }
        ArgType given = signature[number - 1];
        if (given != wanted) {
            in.error(line, "placeholder %%%u takes a %s argument but the signature passes %s", number,
                     type_name(wanted), type_name(given));
        }
    }
}

// Resolves the escapes; false on an unknown escape.
bool unescape(const std::string& raw, std::string* out) {
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out->push_back(raw[i]);
            continue;
        }
        if (++i >= raw.size()) return false;
        switch (raw[i]) {
            case 'n':
                out->push_back('\n');
                break;
            case 't':
                out->push_back('\t');
                break;
            case '\\':
                out->push_back('\\');
                break;
            default:
                return false;
        }
    }
    return true;
}

void parse_line(Input& in, int line, std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t p = 0;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    if (p == s.size() || s[p] == '#') return;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            in.error(line, "non-ASCII byte 0x%02x", c);
            return;
        }
        if (c < 0x20 && c != '\t') {
            in.error(line, "control character 0x%02x", c);
            return;
        }
    }
    size_t digits = p;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == p || digits - p > 5) {
        in.error(line, "expected a message number");
        return;
    }
    unsigned long number = strtoul(s.c_str() + p, nullptr, 10);
    if (number == 0 || number > 65535) {
        in.error(line, "message number %lu is outside 1 to 65535", number);
        return;
    }
    p = digits;
    while (p < s.size() && s[p] == ' ') ++p;
    size_t close = s.find(')', p);
    if (p >= s.size() || s[p] != '(' || close == std::string::npos) {
        in.error(line, "message %lu: expected a signature in parentheses", number);
        return;
    }
    std::vector<ArgType> signature;
    if (!parse_signature(s.substr(p + 1, close - p - 1), &signature)) {
        in.error(line, "message %lu: bad signature \"%s\"", number, s.substr(p, close - p + 1).c_str());
        return;
    }
    // One blank separates the signature from the text: blanks after it are the text's own (an
    // indented line, a text that goes on from another).
    p = close + 1;
    if (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
    std::string text;
    if (!unescape(s.substr(p), &text)) {
        in.error(line, "message %lu: unknown escape (only \\n, \\t and \\\\)", number);
        return;
    }
    if (text.empty()) {
        in.error(line, "message %lu has no text", number);
        return;
    }
    if (text.size() > kMaxText) {
        in.error(line, "message %lu: text of %zu bytes is longer than %zu", number, text.size(), kMaxText);
        return;
    }
    check_placeholders(in, line, text, signature);
    auto found = in.messages.find(static_cast<unsigned>(number));
    if (found != in.messages.end()) {
        in.error(line, "message %lu is already defined on line %d", number, found->second.line);
        return;
    }
    in.messages[static_cast<unsigned>(number)] = Message{text, line};
}

bool read_input(Input& in) {
    FILE* f = fopen(in.path, "rb");
    if (!f) {
        fprintf(stderr, "rescomp: cannot read %s: %s\n", in.path, strerror(errno));
        return false;
    }
    std::string line;
    int number = 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            parse_line(in, ++number, line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty()) parse_line(in, ++number, line);
    fclose(f);
    return true;
}

void check_charset_text(Input& in) {
    auto found = in.messages.find(kCharsetMessage);
    if (found == in.messages.end()) {
        in.error(0, "message %u (\"charset=<label>;language=<label>\") is missing", kCharsetMessage);
        return;
    }
    const std::string& t = found->second.text;
    size_t sep = t.find(";language=");
    if (t.compare(0, 8, "charset=") != 0 || sep == std::string::npos || sep == 8 || sep + 10 == t.size()) {
        in.error(found->second.line, "message %u must read \"charset=<label>;language=<label>\"",
                 kCharsetMessage);
    }
}

// ---- Output -----------------------------------------------------------------------------------

void put_u32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
    memcpy(&out[at], &v, 4);
}

size_t append_zeroed(std::vector<unsigned char>& out, size_t count, size_t align) {
    while (out.size() % align) out.push_back(0);
    size_t at = out.size();
    out.resize(at + count, 0);
    return at;
}

// Tables of one level are laid out after those of the level above; leaves come last.
std::vector<unsigned char> build(const std::map<unsigned, Message>& messages, const unsigned widths[4]) {
    unsigned levels = 0;
    while (levels < 4 && widths[levels] != 0) ++levels;
    unsigned shift[4];
    unsigned used = 0;
    for (unsigned i = 0; i < levels; ++i) {
        used += widths[i];
        shift[i] = 16 - used;
    }
    std::vector<unsigned char> out(20, 0);
    put_u32(out, 0, 0x4F534552u);
    put_u32(out, 4, 0x12345678u);
    for (unsigned i = 0; i < 4; ++i) out[12 + i] = static_cast<unsigned char>(widths[i]);

    // Table per (level, prefix of the number above that level).
    std::vector<std::map<unsigned, size_t>> tables(levels);
    size_t root = append_zeroed(out, 4u << widths[0], 4);
    put_u32(out, 16, static_cast<uint32_t>(root));
    tables[0][0] = root;
    for (unsigned i = 1; i < levels; ++i) {
        for (const auto& m : messages) {
            unsigned prefix = m.first >> shift[i - 1];
            if (tables[i].count(prefix)) continue;
            size_t at = append_zeroed(out, 4u << widths[i], 4);
            tables[i][prefix] = at;
            unsigned parent_prefix = i == 1 ? 0 : m.first >> shift[i - 2];
            size_t parent = tables[i - 1][parent_prefix];
            put_u32(out, parent + 4 * (prefix & ((1u << widths[i - 1]) - 1)), static_cast<uint32_t>(at));
        }
    }
    for (const auto& m : messages) {
        unsigned prefix = levels == 1 ? 0 : m.first >> shift[levels - 2];
        size_t table = tables[levels - 1][prefix];
        size_t leaf = append_zeroed(out, 2 + m.second.text.size(), 2);
        uint16_t count = static_cast<uint16_t>(m.second.text.size());
        memcpy(&out[leaf], &count, 2);
        memcpy(&out[leaf + 2], m.second.text.data(), m.second.text.size());
        unsigned index = (m.first >> shift[levels - 1]) & ((1u << widths[levels - 1]) - 1);
        put_u32(out, table + 4 * index, static_cast<uint32_t>(leaf));
    }
    return out;
}

bool parse_widths(const char* text, unsigned widths[4]) {
    unsigned n = 0, sum = 0;
    const char* p = text;
    while (n < 4) {
        char* end;
        unsigned long w = strtoul(p, &end, 10);
        if (end == p || w > 16) return false;
        widths[n++] = static_cast<unsigned>(w);
        sum += static_cast<unsigned>(w);
        if (*end == '\0') break;
        if (*end != ',') return false;
        p = end + 1;
    }
    while (n < 4) widths[n++] = 0;
    if (sum != 16 || widths[0] == 0) return false;
    for (unsigned i = 1; i < 4; ++i)  // a zero width ends the levels
        if (widths[i - 1] == 0 && widths[i] != 0) return false;
    return true;
}

int usage() {
    fprintf(stderr, "usage: rescomp [--widths W0,W1,W2,W3] [--version N] -o OUTPUT INPUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned widths[4] = {8, 8, 0, 0};
    const char* output = nullptr;
    const char* version = nullptr;
    Input in{};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--widths") == 0 && i + 1 < argc) {
            if (!parse_widths(argv[++i], widths)) {
                fprintf(stderr, "rescomp: widths must be non-zero leading levels summing to 16\n");
                return 2;
            }
        } else if (strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
            version = argv[++i];
        } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else if (argv[i][0] == '-' || in.path) {
            return usage();
        } else {
            in.path = argv[i];
        }
    }
    if (!output || !in.path) return usage();
    if (!read_input(in)) return 2;
    if (version) {
        size_t n = strlen(version);
        if (n == 0 || n > 9 || strspn(version, "0123456789") != n) {
            fprintf(stderr, "rescomp: --version takes a decimal number\n");
            return 2;
        }
        if (in.messages.count(kVersionMessage)) {
            in.error(in.messages[kVersionMessage].line, "message %u is the version text given by --version",
                     kVersionMessage);
        } else {
            in.messages[kVersionMessage] = Message{version, 0};
        }
    }
    check_charset_text(in);
    if (in.errors) {
        fprintf(stderr, "rescomp: %d error(s); %s not written\n", in.errors, output);
        return 1;
    }
    std::vector<unsigned char> image = build(in.messages, widths);
    std::string temporary = std::string(output) + ".tmp";
    FILE* f = fopen(temporary.c_str(), "wb");
    bool ok = f && fwrite(image.data(), 1, image.size(), f) == image.size();
    if (f && fclose(f) != 0) ok = false;
    if (!ok || rename(temporary.c_str(), output) != 0) {
        fprintf(stderr, "rescomp: cannot write %s: %s\n", output, strerror(errno));
        remove(temporary.c_str());
        return 2;
    }
    return 0;
}
