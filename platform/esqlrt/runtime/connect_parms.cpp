#include "platform/esqlrt/runtime/connect_parms.h"

#include <string.h>

#include <string_view>

#include "platform/esqlrt/runtime/ascii.h"

namespace esqlrt {
namespace {

enum Slot { kFile, kUser, kPassword, kConnection, kCharset, kServer, kDatabase, kStart, kSwitches, kIgnored };

struct Keyword {
    const char* long_name;
    const char* short_name;
    Slot slot;
};

// Keywords the client side takes; the network ones mean nothing to the in-process server.
const Keyword kKeywords[] = {
    {"DatabaseFile", "DBF", kFile},      {"UserID", "UID", kUser},
    {"Password", "PWD", kPassword},      {"ConnectionName", "CON", kConnection},
    {"CharSet", "CS", kCharset},         {"ServerName", "ENG", kServer},
    {"EngineName", "ENG", kServer},      {"DatabaseName", "DBN", kDatabase},
    {"AutoStart", "ASTART", kIgnored},   {"AutoStop", "ASTOP", kIgnored},
    {"StartLine", "START", kStart},      {"DatabaseSwitches", "DBS", kSwitches},
    {"CommLinks", "LINKS", kIgnored},    {"Host", "HOST", kIgnored},
    {"Integrated", "INT", kIgnored},     {"AppInfo", "APP", kIgnored},
    {"Language", "LANG", kIgnored},      {"LogFile", "LOG", kIgnored},
    {"Idle", "IDLE", kIgnored},          {"IgnoreSqlConnect", "IGNORESQLCONNECT", kIgnored},
    {"DatabaseKey", "DBKEY", kPassword}, {"EncryptedPassword", "ENP", kPassword},
};

const Keyword* find_keyword(std::string_view key) {
    for (const Keyword& k : kKeywords)
        if (iequals(key, k.long_name) || iequals(key, k.short_name)) return &k;
    return nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Walks key=value items. item(key, value, value_begin, value_end) sees each; a false return
// stops. Returns false with error set when the text is malformed.
template <class F>
bool walk(std::string_view text, std::string* error, F item) {
    size_t i = 0;
    while (i < text.size()) {
        size_t eq = text.find('=', i);
        size_t semi = text.find(';', i);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            std::string_view rest =
                trim(text.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i));
            if (!rest.empty()) {
                if (error) *error = "keyword without a value: " + std::string(rest.substr(0, 40));
                return false;
            }
            if (semi == std::string_view::npos) break;
            i = semi + 1;
            continue;
        }
        std::string_view key = trim(text.substr(i, eq - i));
        size_t v = eq + 1;
        while (v < text.size() && is_blank(text[v])) ++v;
        std::string value;
        size_t vbegin = v, vend;
        if (v < text.size() && (text[v] == '\'' || text[v] == '"')) {
            char q = text[v];
            size_t j = v + 1;
            bool closed = false;
            for (; j < text.size(); ++j) {
                if (text[j] == q) {
                    if (j + 1 < text.size() && text[j + 1] == q) {
                        value.push_back(q);
                        ++j;
                        continue;
                    }
                    closed = true;
                    break;
                }
                value.push_back(text[j]);
            }
            if (!closed) {
                if (error) *error = "unclosed quote in the value of " + std::string(key.substr(0, 40));
                explicit_bzero(value.data(), value.size());
                return false;
            }
            vend = j + 1;
            size_t k = vend;
            while (k < text.size() && is_blank(text[k])) ++k;
            if (k < text.size() && text[k] != ';') {
                if (error) *error = "text after the quoted value of " + std::string(key.substr(0, 40));
                explicit_bzero(value.data(), value.size());
                return false;
            }
            i = k < text.size() ? k + 1 : k;
        } else {
            size_t end = text.find(';', v);
            if (end == std::string_view::npos) end = text.size();
            value.assign(trim(text.substr(v, end - v)));
            vend = end;
            i = end < text.size() ? end + 1 : end;
        }
        bool go_on = item(key, value, vbegin, vend);
        explicit_bzero(value.data(), value.size());
        if (!go_on) return false;
    }
    return true;
}

}  // namespace

ConnectParms::~ConnectParms() {
    explicit_bzero(password.data(), password.size());
    explicit_bzero(start.data(), start.size());  // a start line may carry -su or -ek
    explicit_bzero(key.data(), key.size());
}

bool parse_connect_parms(const char* text, ConnectParms* parms, std::string* error) {
    if (!text) text = "";
    return walk(text, error, [&](std::string_view key, const std::string& value, size_t, size_t) {
        const Keyword* k = find_keyword(key);
        if (!k) {
            if (error) *error = "unknown keyword: " + std::string(key.substr(0, 40));
            return false;
        }
        switch (k->slot) {
            case kFile:
                parms->file = value;
                parms->has_file = true;
                break;
            case kUser:
                parms->user = value;
                break;
            case kPassword:
                if (k->long_name[0] == 'P') {
                    explicit_bzero(parms->password.data(), parms->password.size());
                    parms->password = value;
                } else if (k->short_name[0] == 'D') {
                    explicit_bzero(parms->key.data(), parms->key.size());
                    parms->key = value;
                }
                break;
            case kConnection:
                parms->connection = value;
                parms->has_connection = true;
                break;
            case kCharset:
                parms->charset = value;
                break;
            case kServer:
                parms->server = value;
                break;
            case kDatabase:
                parms->database = value;
                break;
            case kStart:
                parms->start = value;
                break;
            case kSwitches:
                parms->switches = value;
                break;
            case kIgnored:
                break;
        }
        return true;
    });
}

std::string hide_connect_secrets(const char* text) {
    if (!text) return std::string();
    std::string_view t(text);
    std::string out;
    size_t copied = 0;
    bool ok = walk(t, nullptr, [&](std::string_view key, const std::string&, size_t vbegin, size_t vend) {
        const Keyword* k = find_keyword(key);
        if (k && k->slot == kPassword) {
            out.append(t.substr(copied, vbegin - copied));
            out.append("***");
            copied = vend;
        } else if (k && k->slot == kStart) {
            // The words after -su and -ek in a start line are passwords and keys too; words end at
            // every blank the server's reading of the line knows (line ends too).
            out.append(t.substr(copied, vbegin - copied));
            std::string_view line = t.substr(vbegin, vend - vbegin);
            auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
            bool secret_next = false;
            size_t i = 0;
            while (i < line.size()) {
                size_t j = i;
                while (j < line.size() && !blank(line[j])) ++j;
                std::string_view word = line.substr(i, j - i);
                if (!word.empty()) {
                    out.append(secret_next ? std::string_view("***") : word);
                    secret_next = iequals(word, "-su") || iequals(word, "-ek") || iequals(word, "-ep");
                }
                size_t k2 = j;
                while (k2 < line.size() && blank(line[k2])) ++k2;
                out.append(line.substr(j, k2 - j));
                i = k2;
            }
            copied = vend;
        }
        return true;
    });
    if (!ok) return "(connect string not shown)";
    out.append(t.substr(copied));
    return out;
}

}  // namespace esqlrt
