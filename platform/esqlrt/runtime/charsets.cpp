#include "platform/esqlrt/runtime/charsets.h"

#include <stdlib.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/esqlrt/runtime/ascii.h"

namespace esqlrt {

namespace {

constexpr uint32_t kNoCharacter = 0xFFFD;

// ICU's converters close with the guard.
struct Converter {
    UConverter* c = nullptr;
    explicit Converter(const char* name) {
        UErrorCode e = U_ZERO_ERROR;
        c = ucnv_open(name, &e);
        if (U_FAILURE(e)) {
            ucnv_close(c);
            c = nullptr;
        }
    }
    ~Converter() { ucnv_close(c); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
};

// The key a label is found by: what ICU ignores in a label (case, blanks, "-", "_") left out.
std::string label_key(std::string_view label) {
    std::string key;
    for (char c : label)
        if (c != ' ' && c != '-' && c != '_' && c != '\t') key.push_back(ascii_lower(c));
    return key;
}

// The next character of UTF-8 text, or kNoCharacter for a byte that begins none (one byte taken).
uint32_t next_utf8(const unsigned char*& p, const unsigned char* end) {
    const uint32_t b = *p++;
    if (b < 0x80) return b;
    int more;
    uint32_t c, lowest;
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1, c = b & 0x1F, lowest = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2, c = b & 0x0F, lowest = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3, c = b & 0x07, lowest = 0x10000;
    } else {
        return kNoCharacter;
    }
    const unsigned char* q = p;
    for (int k = 0; k < more; ++k, ++q) {
        if (q == end || (*q & 0xC0) != 0x80) return kNoCharacter;
        c = c << 6 | (*q & 0x3F);
    }
    if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kNoCharacter;
    p = q;
    return c;
}

void put_utf8(uint32_t c, std::string* out) {
    if (c >= 0xD800 && c <= 0xDFFF) c = kNoCharacter;
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | c >> 6));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | c >> 12));
        out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | c >> 18));
        out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A conversion through ICU's converters (a side that is neither UTF-8 nor of one byte a character).
void convert_by_icu(const std::string& from, const std::string& to, std::string_view in, std::string* out) {
    Converter source(from.c_str()), target(to.c_str());
    if (!source.c || !target.c) {
        out->append(in);  // cannot happen: both were opened when the sets were found
        return;
    }
    UErrorCode e = U_ZERO_ERROR;
    const int32_t length = static_cast<int32_t>(in.size());
    const int32_t n = ucnv_toUChars(source.c, nullptr, 0, in.data(), length, &e);
    if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return;
    std::vector<UChar> units(size_t(n) + 1);
    e = U_ZERO_ERROR;
    ucnv_toUChars(source.c, units.data(), n + 1, in.data(), length, &e);
    if (U_FAILURE(e)) return;
    e = U_ZERO_ERROR;
    const int32_t need = ucnv_fromUChars(target.c, nullptr, 0, units.data(), n, &e);
    if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return;
    const size_t at = out->size();
    out->resize(at + size_t(need) + 1);
    e = U_ZERO_ERROR;
    ucnv_fromUChars(target.c, out->data() + at, need + 1, units.data(), n, &e);
    out->resize(at + size_t(need));
}

}  // namespace

struct CharsetRegistry {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Charset>> by_name;  // by the converter's own name
    std::map<std::string, const Charset*> by_label;           // by label_key

    static CharsetRegistry& get() {
        static CharsetRegistry* r = new CharsetRegistry;  // sets outlive every connection
        return *r;
    }

    // The set of a label, made the first time (under the lock).
    const Charset* make(const std::string& label) {
        Converter conv(label.c_str());
        if (!conv.c) return nullptr;
        UErrorCode e = U_ZERO_ERROR;
        const char* name = ucnv_getName(conv.c, &e);
        if (U_FAILURE(e) || !name) return nullptr;
        auto found = by_name.find(name);
        if (found != by_name.end()) return found->second.get();
        std::unique_ptr<Charset> cs(new Charset);
        cs->name_ = name;
        cs->max_bytes_ = ucnv_getMaxCharSize(conv.c);
        if (ucnv_getMinCharSize(conv.c) != 1) return nullptr;
        // ASCII's printable characters, tabs and line ends stay as they are, or the set cannot carry
        // the dialect's words (some sets of IBM's trade places among the other control characters).
        char ascii[128];
        for (int b = 0; b < 128; ++b) ascii[b] = static_cast<char>(b);
        UChar units[129];
        e = U_ZERO_ERROR;
        if (ucnv_toUChars(conv.c, units, 129, ascii, 128, &e) != 128 || U_FAILURE(e)) return nullptr;
        for (int b = 0; b < 127; ++b)
            if (units[b] != b && (b >= 0x20 || b == '\t' || b == '\n' || b == '\r')) return nullptr;
        if (iequals(cs->name_, "UTF-8")) {
            cs->form_ = Charset::Utf8;
            // ICU counts a character beyond its 16-bit units as two units of three bytes each; in
            // UTF-8 it takes four.
            cs->max_bytes_ = 4;
        } else if (cs->max_bytes_ == 1) {
            cs->form_ = Charset::SingleByte;
            for (int b = 0; b < 256; ++b) {
                const char byte = static_cast<char>(b);
                UChar u[4];
                e = U_ZERO_ERROR;
                ucnv_resetToUnicode(conv.c);
                const int32_t n = ucnv_toUChars(conv.c, u, 4, &byte, 1, &e);
                cs->codes_[b] =
                    U_SUCCESS(e) && n == 1 && !(u[0] >= 0xD800 && u[0] <= 0xDFFF) ? u[0] : kNoCharacter;
            }
            std::vector<uint32_t> pairs;
            for (int b = 0x80; b < 256; ++b)
                if (cs->codes_[b] != kNoCharacter && cs->codes_[b] >= 0x80)
                    pairs.push_back(cs->codes_[b] << 8 | uint32_t(b));
            std::sort(pairs.begin(), pairs.end());
            for (uint32_t p : pairs)
                if (cs->bytes_.empty() || (cs->bytes_.back() >> 8) != (p >> 8)) cs->bytes_.push_back(p);
            char sub[4];
            int8_t len = sizeof sub;
            e = U_ZERO_ERROR;
            ucnv_getSubstChars(conv.c, sub, &len, &e);
            cs->substitute_ = U_SUCCESS(e) && len == 1 ? static_cast<unsigned char>(sub[0]) : '?';
        } else {
            cs->form_ = Charset::Other;
        }
        const Charset* made = cs.get();
        by_name.emplace(name, std::move(cs));
        return made;
    }

    const Charset* find(std::string_view label) {
        if (label.empty() || label.size() > 100 || label.find('\0') != std::string_view::npos) return nullptr;
        const std::string key = label_key(label);
        std::lock_guard<std::mutex> guard(lock);
        auto it = by_label.find(key);
        if (it != by_label.end()) return it->second;
        const Charset* cs = make(std::string(label));
        // A label of no set is not kept: labels come from clients.
        if (cs) by_label.emplace(key, cs);
        return cs;
    }
};

unsigned char Charset::byte_of(uint32_t c) const {
    if (c < 0x80) return static_cast<unsigned char>(c);
    auto it = std::lower_bound(bytes_.begin(), bytes_.end(), c << 8);
    if (it != bytes_.end() && (*it >> 8) == c) return static_cast<unsigned char>(*it & 0xFF);
    return substitute_;
}

const Charset* find_charset(std::string_view label) {
    return CharsetRegistry::get().find(label);
}

const Charset& utf8_charset() {
    static const Charset* utf8 = find_charset("UTF-8");
    return *utf8;
}

bool names_no_charset(std::string_view label) {
    for (const char* none : {"none", "null", "unspecified", "unknown"})
        if (iequals(label, none)) return true;
    return false;
}

std::string locale_charset_label(const char* lc_all, const char* lc_ctype, const char* lang) {
    const char* locale = nullptr;
    for (const char* v : {lc_all, lc_ctype, lang})
        if (!locale && v && *v) locale = v;
    if (!locale) return std::string();
    const std::string_view l(locale);
    const size_t dot = l.find('.');
    if (dot == std::string_view::npos) return std::string();
    const std::string_view rest = l.substr(dot + 1);
    return std::string(rest.substr(0, rest.find('@')));
}

namespace {

struct Machine {
    const Charset* set = nullptr;
    std::string label;
};

const Machine& machine() {
    static const Machine* m = [] {
        auto* made = new Machine;
        made->label = locale_charset_label(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
        made->set = made->label.empty() ? nullptr : find_charset(made->label);
        if (!made->set) {
            made->set = &utf8_charset();
            made->label = "UTF-8";
        }
        return made;
    }();
    return *m;
}

}  // namespace

const Charset& machine_charset() {
    return *machine().set;
}

const std::string& machine_charset_label() {
    return machine().label;
}

void convert_text(const Charset& from, const Charset& to, std::string_view in, std::string* out) {
    if (&from == &to || !beyond_ascii(in)) {
        out->append(in);
        return;
    }
    if (from.form_ == Charset::Other || to.form_ == Charset::Other) {
        convert_by_icu(from.name_, to.name_, in, out);
        return;
    }
    out->reserve(out->size() + in.size() * size_t(to.max_bytes_));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char* end = p + in.size();
    while (p < end) {
        if (*p < 0x80) {
            const unsigned char* run = p;
            while (run < end && *run < 0x80) ++run;
            out->append(reinterpret_cast<const char*>(p), size_t(run - p));
            p = run;
            continue;
        }
        const uint32_t c = from.form_ == Charset::Utf8 ? next_utf8(p, end) : from.codes_[*p++];
        if (to.form_ == Charset::Utf8)
            put_utf8(c, out);
        else
            out->push_back(static_cast<char>(c == kNoCharacter ? to.substitute_ : to.byte_of(c)));
    }
}

std::string default_collation(const Charset& cs) {
    static const struct {
        const char* charset;
        const char* collation;
    } kDefaults[] = {
        {"windows-1252", "1252LATIN1"}, {"windows-1250", "1250LATIN2"}, {"windows-1251", "1251CYR"},
        {"windows-1253", "1253ELL"},    {"windows-1254", "1254TRK"},    {"windows-1255", "1255HEB"},
        {"windows-1256", "1256ARA"},    {"windows-1257", "1257LIT"},    {"windows-1258", "1258VIT"},
        {"windows-874", "874THAIBIN"},  {"ISO-8859-1", "ISO1LATIN1"},   {"ISO-8859-15", "ISO9LATIN1"},
        {"IBM850", "850LATIN1"},        {"IBM437", "437LATIN1"},
    };
    for (const auto& d : kDefaults)
        if (find_charset(d.charset) == &cs) return d.collation;
    return "UCA";
}

std::string collation_charset_label(std::string_view collation) {
    std::string label(collation.substr(0, collation.find_first_of("({")));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    label = upper(label);
    if (label == "UTF8BIN") return "UTF-8";
    if (label.rfind("ISO1", 0) == 0 || label == "ISO_1" || label == "ISO_BINENG") return "ISO-8859-1";
    if (label.rfind("ISO9", 0) == 0) return "ISO-8859-15";
    if (label == "WIN_LATIN1") return "windows-1252";
    if (label == "WIN_LATIN5") return "windows-1254";
    size_t digits = 0;
    while (digits < label.size() && label[digits] >= '0' && label[digits] <= '9') ++digits;
    if (digits == 0 || digits > 4) return std::string();
    const int page = atoi(label.substr(0, digits).c_str());
    if ((page >= 1250 && page <= 1258) || page == 874) return "windows-" + std::to_string(page);
    switch (page) {
        case 819:
            return "ISO-8859-1";
        case 920:
            return "ISO-8859-9";
        case 932:
            return "Shift_JIS";
        case 936:
            return "GBK";
        case 949:
            return "windows-949";
        case 950:
            return "Big5";
        default:
            return "IBM" + std::to_string(page);
    }
}

}  // namespace esqlrt
