// The pre60 coding. Choices of this house (docs/formats.md): hexadecimal digits stand for
// themselves, so a header reads the same plain or re-coded; the other printable characters are
// rotated among themselves; "~" marks a run; "{", "|", "}", "[" prefix a byte of the four
// quarters 0-63, 64-127, 128-191, 192-255; space, tab, line feed and carriage return are "^",
// "`", "\", "]".
#include <cstring>
#include <new>

#include "dbtools/agent/msg_format.h"

namespace {

constexpr char kRun = '~';
// A run count is written as the single character 0x20 plus the count, so 64 becomes 0x60. A limit
// above 94 would pass 0x7E, the last character the decoder keeps.
constexpr int kRunLimit = 64;
// The order matters: the index of a prefix is the top two bits of the byte, in both directions.
constexpr char kPrefix[4] = {'{', '|', '}', '['};
constexpr char kSpace = '^', kTab = '`', kLineFeed = '\\', kReturn = ']';

// Upper case only; lower-case a to f are rotated like other letters.
bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
bool reserved(unsigned char c) {
    return c == kRun || c == '{' || c == '|' || c == '}' || c == '[' || c == kSpace || c == kTab ||
           c == kLineFeed || c == kReturn;
}

struct Tables {
    // Reserved characters keep 0 here as well, so in data they are escaped and cannot be taken for
    // marks.
    char single[256] = {};  // byte -> code, 0 when the byte is escaped
    int inverse[256] = {};  // code -> byte, -1 when the code is no single
    Tables() {
        for (int& v : inverse) v = -1;
        unsigned char rotated[128];
        int n = 0;
        for (int c = 0x21; c <= 0x7E; ++c)
            if (!reserved(c) && !is_hex(c)) rotated[n++] = static_cast<unsigned char>(c);
        for (int c = 0x21; c <= 0x7E; ++c) {
            if (reserved(c)) continue;
            unsigned char code = static_cast<unsigned char>(c);
            if (!is_hex(code)) {
                int i = 0;
                while (rotated[i] != c) ++i;
                // The 69 characters left in the list shift by 29 places, wrapping at the end: '!'
                // at 0 becomes 'N' at 29, 'a' at 43 becomes '$' at 3. A shift within one list
                // gives each character a distinct code, which the inverse table relies on.
                code = rotated[(i + 29) % n];
            }
            single[c] = static_cast<char>(code);
            inverse[code] = c;
        }
        single[static_cast<unsigned char>(' ')] = kSpace;
        single[static_cast<unsigned char>('\t')] = kTab;
        single[static_cast<unsigned char>('\n')] = kLineFeed;
        single[static_cast<unsigned char>('\r')] = kReturn;
        inverse[static_cast<unsigned char>(kSpace)] = ' ';
        inverse[static_cast<unsigned char>(kTab)] = '\t';
        inverse[static_cast<unsigned char>(kLineFeed)] = '\n';
        inverse[static_cast<unsigned char>(kReturn)] = '\r';
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

void encode_byte(unsigned char b, std::string* out) {
    char s = tables().single[b];
    if (s != 0) {
        out->push_back(s);
    } else {
        out->push_back(kPrefix[b >> 6]);
        // The low six bits land in 0x21 to 0x60. Byte 200 is quarter 3 with remainder 8, written
        // "[)".
        out->push_back(static_cast<char>(0x21 + (b & 0x3F)));
    }
}

// Wrapping at 32 bits does no harm, since users of the sum compare only its low 16 bits.
uint32_t byte_sum(const char* data, size_t length) {
    uint32_t s = 0;
    for (size_t i = 0; i < length; ++i) s += static_cast<unsigned char>(data[i]);
    return s;
}

}  // namespace

// Each call starts with a coded byte, never a run mark, so separately coded pieces can be joined
// and still decode correctly.
void encrypt_text(const char* data, size_t length, std::string* out) {
    size_t i = 0;
    while (i < length) {
        unsigned char b = static_cast<unsigned char>(data[i++]);
        encode_byte(b, out);
        size_t run = 0;
        while (i + run < length && static_cast<unsigned char>(data[i + run]) == b) ++run;
        // The run counts repeats after the byte already written. 70 equal bytes give the byte, a
        // run of 64 and a run of 5. With 66, one repeat is left over and the outer loop codes it
        // as an ordinary byte.
        while (run >= 2) {
            size_t n = run < size_t(kRunLimit) ? run : size_t(kRunLimit);
            out->push_back(kRun);
            out->push_back(static_cast<char>(0x20 + n));
            i += n;
            run -= n;
        }
    }
}

// Appends to out and returns false on a broken code or once the result would pass limit; what was
// decoded before the failure stays in out.
bool decrypt_text(const char* data, size_t length, std::string* out, size_t limit) {
    const Tables& t = tables();
    size_t i = 0;
    // The next character the coding wrote, skipping what a link may have inserted.
    auto next = [&](unsigned char* c) {
        while (i < length) {
            unsigned char x = static_cast<unsigned char>(data[i++]);
            // The encoder writes nothing outside this range, so dropping such bytes loses no data,
            // even between a mark and its second character.
            if (x >= 0x21 && x <= 0x7E) {
                *c = x;
                return true;
            }
        }
        return false;
    };
    unsigned char c;
    while (next(&c)) {
        if (c == kRun) {
            unsigned char r;
            // A run repeats the last decoded byte, so one must exist. The count is checked against
            // limit before the string grows.
            if (out->empty() || !next(&r) || r < 0x21 || r > 0x20 + kRunLimit) return false;
            if (out->size() + size_t(r - 0x20) > limit) return false;
            out->append(size_t(r - 0x20), out->back());
        } else if (const char* p = static_cast<const char*>(memchr(kPrefix, c, 4))) {
            unsigned char x;
            if (!next(&x) || x < 0x21 || x > 0x21 + 63) return false;
            if (out->size() >= limit) return false;
            // Reverses encode_byte: '[' is index 3 and ')' gives 8, so 3 * 64 + 8 is 200.
            out->push_back(static_cast<char>(((p - kPrefix) << 6) | (x - 0x21)));
        } else {
            if (t.inverse[c] < 0 || out->size() >= limit) return false;
            out->push_back(static_cast<char>(t.inverse[c]));
        }
    }
    return true;
}

Pre60Message::Pre60Message(size_t max_length, unsigned revision)
    : max_length_(max_length), revision_(revision) {}

namespace {
unsigned raised(unsigned revision, char letter) {
    if (letter == 'P') return 4;
    // The partial revision restarts at 0 after a finished block, so an E entry takes it to 3; a
    // revision of 3 or more stays.
    if (letter == 'E' && revision < 3) return 3;
    return revision;
}
}  // namespace

// Codes one entry as letter, text and a closing '?'. The result is built aside and the counters
// move last, so a full message or failed allocation leaves this one unchanged.
int Pre60Message::append(char letter, const char* text, size_t length, bool end_of_block) {
    // The 6 covers the letter, the '?' and the four checksum digits.
    if (plain_length_ + length + 6 >= max_length_) return kMsgFull;
    try {
        std::string op;
        encrypt_text(&letter, 1, &op);
        encrypt_text(text, length, &op);
        char end = '?';
        encrypt_text(&end, 1, &op);
        // Escapes can double the text, so the coded size needs its own check.
        if (kMsgHeaderLength + encoded_.size() + op.size() + 4 >= max_length_) return kMsgFull;
        encoded_ += op;
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    plain_length_ += length + 2;
    partial_plain_ += length + 2;
    // The sum is taken over plain bytes, because the receiver checks it after decoding: 'L' with
    // "ab" adds 76 + 97 + 98 + 63 = 334.
    partial_sum_ += static_cast<unsigned char>(letter) + byte_sum(text, length) + '?';
    revision_ = raised(revision_, letter);
    partial_revision_ = raised(partial_revision_, letter);
    if (end_of_block) {
        // Everything before boundary_ belongs to finished blocks; what follows can still move to
        // another message.
        boundary_ = encoded_.size();
        sum_ += partial_sum_;
        partial_sum_ = 0;
        partial_plain_ = 0;
        partial_revision_ = 0;
    }
    return kMsgOk;
}

// Assembles the message in a local string and swaps it in last, so sent_ keeps its old value if
// memory runs out.
int Pre60Message::done(a_msg_header header) {
    header.revision = revision_;
    char text[kMsgHeaderLength + 1];
    format_header(header, text);
    // The header's revision must be set before this, as its text is part of the sum.
    uint32_t sum = (byte_sum(text, kMsgHeaderLength) + sum_ + partial_sum_) & 0xFFFF;
    char digits[5];
    static const char hex[] = "0123456789ABCDEF";
    for (int k = 0; k < 4; ++k) digits[k] = hex[(sum >> (12 - 4 * k)) & 0xF];
    try {
        std::string out(text, 2);
        encrypt_text(text + 2, kMsgHeaderLength - 2, &out);
        out += encoded_;
        // Coding the digits one at a time prevents a run mark for equal ones, so "0000" still
        // takes the four characters append reserved.
        for (int k = 0; k < 4; ++k) encrypt_text(digits + k, 1, &out);
        sent_.swap(out);
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    return kMsgOk;
}

// Moves the unfinished block, already coded, to the end of another message, where it stays
// unfinished because that boundary_ does not move.
int Pre60Message::transfer_partial_block(Pre60Message* to) {
    size_t n = partial_block_length();
    if (kMsgHeaderLength + to->encoded_.size() + n + 4 >= to->max_length_) return kMsgFull;
    try {
        // The step that can fail comes before this message is cut, so the block is not lost.
        to->encoded_.append(encoded_, boundary_, n);
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    encoded_.resize(boundary_);
    to->plain_length_ += partial_plain_;
    to->partial_plain_ += partial_plain_;
    to->partial_sum_ += partial_sum_;
    if (partial_revision_ > to->revision_) to->revision_ = partial_revision_;
    to->partial_revision_ =
        partial_revision_ > to->partial_revision_ ? partial_revision_ : to->partial_revision_;
    plain_length_ -= partial_plain_;
    partial_plain_ = 0;
    partial_sum_ = 0;
    partial_revision_ = 0;
    return kMsgOk;
}

// header and body are assigned only after the checksum matches.
int pre60_decode(const char* data, size_t length, size_t max_length, std::string* header, std::string* body) {
    std::string d;
    try {
        // The checksum's four characters come on top of the message.
        if (!decrypt_text(data, length, &d, max_length > SIZE_MAX - 4 ? SIZE_MAX : max_length + 4))
            return kMsgCorrupt;
        // Whatever stands before 64 digits in a row (a link's own lines) is not the message.
        size_t start = 0, i = 0;
        // start moves past each character that is no digit, until a full header's length of digits
        // follows it. Three leading characters "ok" and a line feed give start 3.
        while (i < d.size() && i - start < kMsgHeaderLength) {
            if (!is_hex(static_cast<unsigned char>(d[i])) && !(d[i] >= 'a' && d[i] <= 'f')) start = i + 1;
            ++i;
        }
        // Exactly a header and four checksum digits is enough; the body is then empty.
        if (i - start < kMsgHeaderLength || d.size() - start < kMsgHeaderLength + 4) return kMsgCorrupt;
        size_t end = d.size() - 4;
        uint64_t stored;
        if (!HexField(d.data() + end, 4, &stored)) return kMsgCorrupt;
        // Summing from start leaves out the link's lines, matching what done summed.
        if ((byte_sum(d.data() + start, end - start) & 0xFFFF) != stored) return kMsgCorrupt;
        header->assign(d, start, kMsgHeaderLength);
        body->assign(d, start + kMsgHeaderLength, end - start - kMsgHeaderLength);
    } catch (const std::bad_alloc&) {
        return kMsgNoMemory;
    }
    return kMsgOk;
}
