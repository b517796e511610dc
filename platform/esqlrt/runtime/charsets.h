// Character sets of the server: the one a database stores its texts in (UTF-8, or a set of one byte
// a character) and the one each client speaks (any set that keeps ASCII as it is), and the
// conversion of texts between two of them. A set is one object for the process, found by any of
// its labels, never freed: two sets are the same set when they are the same object. Thread-safe.
#pragma once
#include <stdint.h>

#include <string>
#include <string_view>

namespace esqlrt {

class Charset {
  public:
    enum Form : unsigned char { Utf8, SingleByte, Other };
    // The set's own name (its converter's); labels name it as the caller gave them.
    const std::string& name() const { return name_; }
    Form form() const { return form_; }
    bool single_byte() const { return form_ == SingleByte; }
    // A database may store its texts in this set.
    bool for_databases() const { return form_ != Other; }
    // The largest number of bytes of one character.
    int max_bytes() const { return max_bytes_; }
    // A set of one byte a character: the character of a byte (U+FFFD for a byte that is none).
    uint32_t code_of(unsigned char b) const { return codes_[b]; }
    // A set of one byte a character: the byte of a character, or the set's substitute.
    unsigned char byte_of(uint32_t c) const;

    Charset(const Charset&) = delete;
    Charset& operator=(const Charset&) = delete;

  private:
    friend struct CharsetRegistry;
    friend void convert_text(const Charset&, const Charset&, std::string_view, std::string*);
    Charset() = default;

    std::string name_;
    Form form_ = Other;
    int max_bytes_ = 1;
    uint32_t codes_[256] = {};
    unsigned char substitute_ = 0x1A;
    // Characters from U+0080 on that have a byte: (character << 8) | byte, in order.
    std::basic_string<uint32_t> bytes_;
};

// The set a label names (case, blanks, "-" and "_" do not count), or null when the server knows
// none by that label or the set changes ASCII (it cannot carry the dialect's words).
const Charset* find_charset(std::string_view label);
const Charset& utf8_charset();
// Labels a client gives to take the database's own set, without conversion: "none", "null",
// "unspecified" and "unknown", in any case.
bool names_no_charset(std::string_view label);
// The label of the character set a locale names: the first of LC_ALL, LC_CTYPE and LANG that is set
// and not empty, the text after its "." up to an "@"; "" when it names none.
std::string locale_charset_label(const char* lc_all, const char* lc_ctype, const char* lang);
// The character set of this machine: its locale's (read once), else UTF-8. A client that names no
// set speaks it, and a new database stores its texts in it unless it is told otherwise (or the set
// cannot serve a database: UTF-8 then).
const Charset& machine_charset();
// The label the machine's locale gives its set ("UTF-8" when it gives none).
const std::string& machine_charset_label();

// Appends in, a text of from, to out as a text of to. A character to cannot hold becomes to's
// substitute character, as does a byte sequence that is no character of from.
void convert_text(const Charset& from, const Charset& to, std::string_view in, std::string* out);

// Whether any byte of the text is outside ASCII, which every set of the server keeps as it is.
inline bool beyond_ascii(std::string_view s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    uint64_t any = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        __builtin_memcpy(&w, p, 8);
        any |= w;
    }
    for (; n; --n) any |= *p++;
    return (any & 0x8080808080808080ull) != 0;
}

// The collation a new database of the set takes when it names none.
std::string default_collation(const Charset& cs);
// The label of the set a collation's label implies ("1252LATIN1": "windows-1252"); "" when it
// implies none (UCA and labels of no set, which take the server's default).
std::string collation_charset_label(std::string_view collation);

}  // namespace esqlrt
