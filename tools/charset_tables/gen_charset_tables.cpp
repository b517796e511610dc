// Writes the charset data of the catalogue from ICU: for each single-byte set the UTF-16 of
// bytes 0x80..0xFF, and for every set but UTF-16 the class table and the case pairs from
// which its packed collation order is built.
//
// Class table: the trailing-byte count of each lead byte is the shortest well-formed sequence
// it starts, as ICU's converter state tables define it (assigned or not); lead bytes count as
// alphabetic. A byte that is a character by itself takes the alphabetic, digit and white-space
// bits of that character. Case pairs join a lower-case and an upper-case single-byte character
// that map to each other both ways; nothing else changes case.
//
// Usage: gen_charset_tables OUTPUT      writes the file
//        gen_charset_tables --check FILE exits 1 when FILE differs from what would be written,
//                                        3 when FILE was made with another ICU version
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uversion.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/locale/catalogue/catalogue.h"

namespace {

enum class Seq { kComplete, kIncomplete, kIllegal };

struct Converter {
    UConverter* cnv = nullptr;
    const char* name = nullptr;
    // The row's preferred ICU label first; ICU renames tables between versions, so then its
    // other ICU, IBM and table labels in list order, then any label.
    explicit Converter(const CharsetInfo& cs) {
        if (try_open(CharsetInfo::safe_label(&cs, CSLABEL_ICU))) return;
        for (const a_charset_label* l = cs._cslabels; l->label != nullptr; ++l)
            if ((l->kinds & (CSLABEL_ICU | CSLABEL_IBM | CSLABEL_ICU_TABLE)) != 0 && try_open(l->label))
                return;
        for (const a_charset_label* l = cs._cslabels; l->label != nullptr; ++l)
            if (try_open(l->label)) return;
        fprintf(stderr, "no ICU converter for %s\n", cs.primary_label());
    }
    bool try_open(const char* label) {
        UErrorCode err = U_ZERO_ERROR;
        cnv = ucnv_open(label, &err);
        if (U_FAILURE(err)) {
            cnv = nullptr;
            return false;
        }
        name = label;
        err = U_ZERO_ERROR;
        ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
        return true;
    }
    ~Converter() {
        if (cnv) ucnv_close(cnv);
    }

    // Feeds the bytes as a prefix (no flush). Complete: they form one character, assigned or
    // not; incomplete: more bytes may follow; illegal: no character starts this way.
    Seq classify(const unsigned char* bytes, int n, UChar* out, int* out_len) {
        ucnv_resetToUnicode(cnv);
        UErrorCode err = U_ZERO_ERROR;
        UChar buffer[8];
        UChar* target = buffer;
        const char* source = reinterpret_cast<const char*>(bytes);
        ucnv_toUnicode(cnv, &target, buffer + 8, &source, source + n, nullptr, false, &err);
        *out_len = static_cast<int>(target - buffer);
        if (out != nullptr) memcpy(out, buffer, sizeof(UChar) * *out_len);
        if (err == U_INVALID_CHAR_FOUND) return Seq::kComplete;
        if (U_FAILURE(err)) return Seq::kIllegal;
        if (*out_len > 0) return Seq::kComplete;
        return Seq::kIncomplete;
    }
};

// The code point of a byte that is a character by itself, or -1.
int single_byte_char(Converter& c, unsigned char b) {
    UChar out[8];
    int n = 0;
    if (c.classify(&b, 1, out, &n) != Seq::kComplete || n != 1) return -1;
    ucnv_resetToUnicode(c.cnv);
    return out[0];
}

// Length of the shortest well-formed sequence starting with the lead byte, 0 when none (up to 4).
int shortest_sequence(Converter& c, unsigned char lead) {
    std::vector<std::vector<unsigned char>> prefixes{{lead}};
    for (int len = 1; len <= 4 && !prefixes.empty(); ++len) {
        std::vector<std::vector<unsigned char>> longer;
        for (const auto& p : prefixes) {
            if (len == 1) {
                int n = 0;
                Seq s = c.classify(p.data(), 1, nullptr, &n);
                if (s == Seq::kComplete) return 1;
                if (s == Seq::kIncomplete) longer.push_back(p);
                continue;
            }
            for (int b = 0; b < 256; ++b) {
                std::vector<unsigned char> q = p;
                q.back() = static_cast<unsigned char>(b);
                int n = 0;
                Seq s = c.classify(q.data(), len, nullptr, &n);
                if (s == Seq::kComplete) return len;
                if (s == Seq::kIncomplete) longer.push_back(q);
            }
        }
        for (auto& p : longer) p.push_back(0);
        prefixes.swap(longer);
    }
    return 0;
}

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out += buffer;
}

bool generate(std::string& out) {
    UVersionInfo version;
    u_getVersion(version);
    char vtext[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, vtext);
    append(out, "// Generated by tools/charset_tables from ICU %s: do not edit.\n", vtext);
    for (int r = 0; r < UTLocale::kNumCharsets; ++r) {
        const CharsetInfo& cs = UTLocale::_charset_info[r];
        if (cs._unit_width != 1) continue;
        Converter c(cs);
        if (c.cnv == nullptr) return false;
        append(out, "\n// %u %s (%s)\n", cs.id(), cs.primary_label(), c.name);

        int chars[256];
        int trail[256];
        for (int b = 0; b < 256; ++b) {
            chars[b] = single_byte_char(c, static_cast<unsigned char>(b));
            trail[b] = 0;
            if (!cs.is_single_byte() && chars[b] < 0) {
                int len = shortest_sequence(c, static_cast<unsigned char>(b));
                trail[b] = len > 1 ? len - 1 : 0;
                if (trail[b] > 3) return false;
            }
        }

        if (cs.is_single_byte()) {
            append(out, "constexpr uint16_t kUpper128_%u[128] = {", cs.id());
            for (int b = 0x80; b < 0x100; ++b)
                append(out, "%s0x%04X,", (b % 8 == 0) ? "\n    " : " ", chars[b] >= 0 ? chars[b] : 0xFFFD);
            out += "\n};\n";
        }

        append(out, "constexpr unsigned char kCharClass_%u[256] = {", cs.id());
        for (int b = 0; b < 256; ++b) {
            unsigned v = 0;
            if (trail[b] > 0) {
                v = static_cast<unsigned>(trail[b]) | CHARCLASS_ALPHA;
            } else if (chars[b] >= 0) {
                if (u_isalpha(chars[b])) v |= CHARCLASS_ALPHA;
                if (u_isdigit(chars[b])) v |= CHARCLASS_DIGIT;
                if (u_isUWhiteSpace(chars[b])) v |= CHARCLASS_SPACE;
            }
            append(out, "%s0x%02X,", (b % 16 == 0) ? "\n    " : " ", v);
        }
        out += "\n};\n";

        // Case pairs: lower byte, upper byte.
        static int byte_of[0x10000];
        for (int& v : byte_of) v = -1;
        for (int b = 255; b >= 0; --b)
            if (chars[b] >= 0 && trail[b] == 0) byte_of[chars[b]] = b;
        append(out, "constexpr unsigned char kCasePairs_%u[] = {", cs.id());
        int count = 0;
        for (int b = 0; b < 256; ++b) {
            if (chars[b] < 0 || trail[b] != 0 || byte_of[chars[b]] != b) continue;
            UChar32 up = u_toupper(chars[b]);
            if (up == chars[b] || up > 0xFFFF || u_tolower(up) != chars[b]) continue;
            int ub = byte_of[up];
            if (ub < 0) continue;
            append(out, "%s0x%02X, 0x%02X,", (count % 8 == 0) ? "\n    " : " ", b, ub);
            ++count;
        }
        out += "\n};\n";
        append(out, "constexpr a_packed_collation_order kPacked_%u = KX_PACKED(%u);\n", cs.id(), cs.id());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        fprintf(stderr, "usage: %s OUTPUT | --check FILE\n", argv[0]);
        return 2;
    }
    std::string text;
    if (!generate(text)) return 2;
    const char* path = argv[argc - 1];
    if (check) {
        FILE* f = fopen(path, "rb");
        if (f == nullptr) return 1;
        std::string old;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) old.append(buffer, n);
        fclose(f);
        // Another ICU may map differently: a file from another version is not judged.
        if (old.substr(0, old.find('\n')) != text.substr(0, text.find('\n'))) return 3;
        return old == text ? 0 : 1;
    }
    FILE* f = fopen(path, "wb");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        return 2;
    }
    return 0;
}
