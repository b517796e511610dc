// Reader of collation definition files.
#include "utils/etc/collation_file.h"

#include <cstring>

namespace {

// The unread part of one line, with end exclusive. A take that fails leaves p where it was, so
// callers can try one spelling after another.
struct Cursor {
    const char* p;
    const char* end;
    bool at_end() const { return p == end; }
    bool take(const char* word) {
        size_t n = std::strlen(word);
        // The length test comes first because the line isn't terminated at end: without it memcmp
        // could read into the next line or past the text.
        if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    void blanks() {
        while (p != end && *p == ' ') ++p;
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "\xNN", either case.
bool hex_byte(Cursor& c, unsigned* out) {
    // The four bytes must all be there before any is looked at, and the cursor moves only once
    // both digits have proved good.
    if (c.end - c.p < 4 || c.p[0] != '\\' || c.p[1] != 'x') return false;
    int hi = hex_digit(c.p[2]), lo = hex_digit(c.p[3]);
    if (hi < 0 || lo < 0) return false;
    *out = static_cast<unsigned>(hi * 16 + lo);
    c.p += 4;
    return true;
}

// One byte as the writer shows it: quoted, in hexadecimal, or as itself.
bool char_token(Cursor& c, unsigned* out) {
    if (c.at_end()) return false;
    if (c.take("'''")) {
        *out = '\'';
        return true;
    }
    if (c.p[0] == '\'') {
        // A quoted byte takes exactly three bytes, so 'B' gives 0x42. Quoting also lets a blank, a
        // comma or a backslash stand for itself.
        if (c.end - c.p < 3 || c.p[2] != '\'') return false;
        *out = static_cast<unsigned char>(c.p[1]);
        c.p += 3;
        return true;
    }
    if (c.p[0] == '\\') return hex_byte(c, out);
    if (c.p[0] == ' ' || c.p[0] == ',') return false;
    *out = static_cast<unsigned char>(c.p[0]);
    ++c.p;
    return true;
}

// "[" ranges "]": marks each byte named.
bool ranges(Cursor& c, bool* marked) {
    if (!c.take("[")) return false;
    // An empty list is valid and marks nothing, as in "digit: []".
    if (c.take("]")) return true;
    for (;;) {
        unsigned first = 0, last = 0;
        if (!hex_byte(c, &first)) return false;
        last = first;
        // A lone byte is a range of one. With "\x41-\x5a" the loop below marks 26 bytes; a
        // reversed range is refused rather than read as empty.
        if (c.take("-") && (!hex_byte(c, &last) || last < first)) return false;
        for (unsigned b = first; b <= last; ++b) marked[b] = true;
        if (c.take("]")) return true;
        if (!c.take(",")) return false;
    }
}

// The order of the values is the order in the file; heading() lets a section follow only its
// direct predecessor.
enum class Section { Title, Positions, Encodings, Properties };

// Takes the lines of one file in order, with section_ choosing how each is read, and then finish()
// for the checks that need the whole file. Once a call returns false the caller must stop, since
// out is only partly filled.
class Reader {
  public:
    Reader(a_packed_collation_order* out, a_collation_file_error* error) : out_(out), error_(error) {
        // Each byte starts as its own lower and upper form, so an entry that lists a byte alone
        // needs to store only its weight.
        std::memset(out_, 0, sizeof *out_);
        for (unsigned b = 0; b < 256; ++b) {
            out_->lower[b] = out_->upper[b] = static_cast<unsigned char>(b);
        }
    }

    bool line(Cursor c, char* label, size_t label_size) {
        ++line_;
        // The cursor is a copy, so trimming its end doesn't disturb the caller's walk. The
        // emptiness test keeps end[-1] inside the line.
        if (!c.at_end() && c.end[-1] == '\r') --c.end;
        // The title is looked for before blank lines and comments are skipped, so it has to be the
        // very first line.
        if (section_ == Section::Title) {
            if (!c.take("Collation ")) return fail("no title");
            const char* start = c.p;
            while (!c.at_end() && *c.p != ' ') ++c.p;
            if (label && label_size) {
                size_t n = static_cast<size_t>(c.p - start);
                if (n >= label_size) n = label_size - 1;
                std::memcpy(label, start, n);
                label[n] = 0;
            }
            section_ = Section::Positions;
            return true;
        }
        // Only an empty line or a "%" in the first column is skipped; a line of blanks goes on to
        // the section's reader and fails there.
        if (c.at_end() || *c.p == '%') return true;
        if (c.take("Encodings:")) return heading(c, Section::Positions, Section::Encodings);
        if (c.take("Properties:")) return heading(c, Section::Encodings, Section::Properties);
        switch (section_) {
            case Section::Positions:
                return position(c);
            case Section::Encodings:
                return encoding(c);
            default:
                return property(c);
        }
    }

    bool finish() {
        if (section_ != Section::Properties) return fail("sections missing", 0);
        for (unsigned b = 0; b < 256; ++b)
            if (!placed_[b]) return fail("a byte without a sort position", 0);
        // This waits for the end because a lower-case form may get its weight on a later line than
        // the byte that names it.
        for (unsigned b = 0; b < 256; ++b) out_->weight_nocase[b] = out_->weight_case[out_->lower[b]];
        return true;
    }

  private:
    // The default ~0u stands for the current line, which leaves 0 free to mean the whole file.
    bool fail(const char* reason, unsigned line = ~0u) {
        error_->line = line == ~0u ? line_ : line;
        error_->reason = reason;
        return false;
    }

    bool heading(Cursor& c, Section before, Section after) {
        c.blanks();
        if (section_ != before || !c.at_end()) return fail("section out of place");
        section_ = after;
        return true;
    }

    bool position(Cursor& c) {
        int pos;
        // A short label means one more than the last position: after "\d065:" it is 66.
        if (c.take("     :")) {
            if (previous_ < 0) return fail("a short label first");
            pos = previous_ + 1;
        } else {
            // What follows "\d" must be three digits and a colon; "065" builds up as 0, 6, 65.
            if (!c.take("\\d") || c.end - c.p < 4 || c.p[3] != ':') return fail("no position label");
            pos = 0;
            for (int i = 0; i < 3; ++i) {
                if (c.p[i] < '0' || c.p[i] > '9') return fail("no position label");
                pos = pos * 10 + (c.p[i] - '0');
            }
            c.p += 4;
        }
        // Positions may leave gaps but must rise strictly, and they must fit the byte that holds a
        // weight.
        if (pos > 255 || pos <= previous_) return fail("position out of order");
        previous_ = pos;
        c.blanks();
        if (c.at_end()) return true;  // a position no byte has
        for (;;) {
            unsigned chars[3], n = 0;
            for (;;) {
                c.blanks();
                if (c.at_end() || *c.p == ',') break;
                // The count is tested before the token is read, so a fourth byte is refused
                // without writing past chars.
                if (n == 3 || !char_token(c, &chars[n])) return fail("bad character");
                ++n;
            }
            // An empty entry has n at 0 and fails here, which also catches a comma at the end of
            // the line.
            if (n != 1 && n != 3) return fail("an entry is a byte, or a byte and its two case forms");
            if (placed_[chars[0]]) return fail("a byte placed twice");
            placed_[chars[0]] = true;
            // All entries of a line share its position; that is how bytes come to compare equal,
            // such as 'a' and 'A' on one line.
            out_->weight_case[chars[0]] = static_cast<unsigned char>(pos);
            if (n == 3) {
                out_->lower[chars[0]] = static_cast<unsigned char>(chars[1]);
                out_->upper[chars[0]] = static_cast<unsigned char>(chars[2]);
            }
            if (c.at_end()) return true;
            ++c.p;  // the comma
        }
    }

    bool encoding(Cursor& c) {
        c.blanks();
        bool marked[256] = {};
        if (!ranges(c, marked)) return fail("bad byte ranges");
        // The first list names lead bytes, and each full range after it adds one trailing byte.
        // Three of them make four-byte characters, the longest accepted.
        unsigned trail = 0;
        while (c.take("[\\x00-\\xff]")) ++trail;
        if (!c.at_end() || trail > 3) return fail("bad encoding");
        for (unsigned b = 0; b < 256; ++b) {
            if (!marked[b]) continue;
            if (encoded_[b]) return fail("a byte in two encodings");
            encoded_[b] = true;
            // Only the trail count is replaced. A byte that no encoding line names keeps the count
            // 0 from the constructor, that of a one-byte character.
            out_->char_class[b] =
                static_cast<unsigned char>((out_->char_class[b] & ~CHARCLASS_TRAIL_MASK) | trail);
        }
        return true;
    }

    bool property(Cursor& c) {
        c.blanks();
        unsigned char bit;
        if (c.take("space:"))
            bit = CHARCLASS_SPACE;
        else if (c.take("digit:"))
            bit = CHARCLASS_DIGIT;
        else if (c.take("alpha:"))
            bit = CHARCLASS_ALPHA;
        else
            return fail("unknown property");
        c.blanks();
        bool marked[256] = {};
        if (!ranges(c, marked)) return fail("bad byte ranges");
        c.blanks();
        if (!c.at_end()) return fail("text after the ranges");
        // The bit is added to what is there, so a byte can have several properties and keeps its
        // trail count.
        for (unsigned b = 0; b < 256; ++b)
            if (marked[b]) out_->char_class[b] |= bit;
        return true;
    }

    a_packed_collation_order* out_;
    a_collation_file_error* error_;
    Section section_ = Section::Title;
    unsigned line_ = 0;
    // Starting at -1 lets the first label be 0, and marks that no label has been read for a short
    // one to follow.
    int previous_ = -1;
    bool placed_[256] = {};
    bool encoded_[256] = {};
};

}  // namespace

bool ReadCollationDefinition(const char* text, size_t length, a_packed_collation_order* out, char* label,
                             size_t label_size, a_collation_file_error* error) {
    a_collation_file_error ignored;
    // The reader writes its error without testing the pointer, so it is given a place even when
    // the caller wants none.
    if (!error) error = &ignored;
    if (label && label_size) label[0] = 0;
    if (!text) length = 0;
    Reader reader(out, error);
    const char* p = text;
    const char* end = text + length;
    // A last line without a line feed is still read, and a final line feed doesn't produce an
    // extra empty line.
    while (p != end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = nl ? nl : end;
        if (!reader.line(Cursor{p, line_end}, label, label_size)) return false;
        p = nl ? nl + 1 : end;
    }
    return reader.finish();
}
