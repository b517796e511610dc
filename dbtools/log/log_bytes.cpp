/*
 * Turns logged values into SQL text and writes it to the store that lb->store points at.
 * LB_LogColValue chooses between NULL, a variable name and the value itself; LB_LogValueString
 * picks the literal's form, and LB_LogBuffer escapes the characters inside quotes. The a_log_bytes
 * record carries the options, the byte tables learned on the first LB_LogBuffer call, and the
 * count of bytes still owed to a character cut between two pieces. Longer output is collected in a
 * local Out, which must be flushed or destroyed before anything else writes to the store, or the
 * text comes out of order.
 */
#include "dbtools/log/log_bytes.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbtools/log/scan_log.h"
#include "dbtools/log/vstore.h"
#include "frame/std_messages.h"
#include "utils/etc/collation.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/os_chartable.h"
#include "utils/ut_alloc.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

// Collects output in a local buffer so the store sees a few large writes, not one per byte.
class Out {
  public:
    explicit Out(a_log_bytes* lb) : lb_(lb) {}
    // Flushing here lets the functions return from any point without losing collected text.
    ~Out() { flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    void put(char c) {
        if (n_ == sizeof(buf_)) flush();
        buf_[n_++] = c;
    }
    void put(const char* s, size_t n) {
        // A long run goes to the store as it is rather than through the buffer.
        if (n >= kDirect) {
            // What was collected earlier has to reach the store before the direct write.
            flush();
            // The store takes an int length, so a very long run goes out in pieces of at most 2^30
            // bytes.
            for (size_t k; n > 0; s += k, n -= k) {
                k = n < (size_t(1) << 30) ? n : size_t(1) << 30;
                if (lb_->store && *lb_->store) (*lb_->store)->write(s, int(k));
            }
            return;
        }
        while (n > 0) {
            if (n_ == sizeof(buf_)) flush();
            size_t k = sizeof(buf_) - n_ < n ? sizeof(buf_) - n_ : n;
            memcpy(buf_ + n_, s, k);
            n_ += k;
            s += k;
            n -= k;
        }
    }
    // Always four characters: a line feed becomes \x0A.
    void hexbyte(unsigned char b) {
        char h[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
        put(h, 4);
    }
    // The count is reset even when there is no store, so the text is dropped and the buffer can
    // fill again.
    void flush() {
        if (n_ > 0 && lb_->store && *lb_->store) (*lb_->store)->write(buf_, int(n_));
        n_ = 0;
    }

  private:
    static constexpr size_t kDirect = 64;
    a_log_bytes* lb_;
    char buf_[512];
    size_t n_ = 0;
};

void write(a_log_bytes* lb, const char* text, size_t length) {
    if (lb->store && *lb->store) (*lb->store)->write(text, int(length));
}
void write(a_log_bytes* lb, const char* text) {
    write(lb, text, strlen(text));
}
// Fixed texts know their length.
template <size_t N>
void put(a_log_bytes* lb, const char (&text)[N]) {
    // N counts the closing zero: "NULL" is an array of 5 and 4 characters go out. Text formatted
    // into a larger array must use write, which measures it.
    write(lb, text, N - 1);
}

// How many bytes a character starting with b takes. Without a collation the operating system's
// character set decides, and an answer below 1 counts as 1 so that a scan still moves forward.
unsigned char_length(const a_log_bytes* lb, unsigned char b) {
    if (b == 0) return 1;
    if (lb->collation) return lb->collation->impl()->char_length(b);
    int n = LSCharFunctions.char_len(b);
    return n < 1 ? 1u : unsigned(n);
}

// Inclusive ranges of the bytes that continue a character of the set, up to three.
struct TrailRanges {
    // Pairs of first and last byte; a pair whose last byte is 0 is unused.
    unsigned char r[6];
};

// A missing character set takes the default branch. Several ranges contain 0x5C, the backslash,
// which learn_trail_bytes takes out again; none contains a quote.
TrailRanges trail_ranges(const CharsetInfo* cs) {
    switch (cs ? cs->id() : 0xFFFFu) {
        case CSID_WINDOWS_31J:
        case CSID_SHIFT_JIS:
            return {{0x40, 0x7E, 0x80, 0xFC, 0, 0}};
        case CSID_GBK:
            return {{0x40, 0x7E, 0x80, 0xFE, 0, 0}};
        case CSID_GB18030:  // its four-byte characters have digits in second and fourth place
            return {{0x30, 0x39, 0x40, 0x7E, 0x80, 0xFE}};
        case 24:  // Big5-HKSCS
        case 25:  // Big5
            return {{0x40, 0x7E, 0xA1, 0xFE, 0, 0}};
        case CSID_EUC_JP:
        case 9:  // EUC-CN
        case CSID_EUC_TW:
        case 27:  // EUC-KR
            return {{0xA1, 0xFE, 0, 0, 0, 0}};
        case CSID_UTF8:
        case CSID_CESU8:
            return {{0x80, 0xBF, 0, 0, 0, 0}};
        default:
            // A set not known here: never a control, a quote, a backslash or an ASCII sign.
            return {{0x40, 0x7E, 0x80, 0xFE, 0, 0}};
    }
}

void learn_trail_bytes(a_log_bytes* lb) {
    const CharsetInfo* cs = lb->collation ? lb->collation->impl()->charset() : UTLocale::FindOSCharset(1);
    const TrailRanges t = trail_ranges(cs);
    for (unsigned b = 0; b < 256; ++b) {
        bool in = false;
        for (unsigned k = 0; k < 6; k += 2) in = in || (t.r[k + 1] != 0 && b >= t.r[k] && b <= t.r[k + 1]);
        // A backslash ends a byte-at-a-time reader's quote as surely as a quote does.
        lb->trail[b] = in && b != '\\';
    }
}

// Fills the tables that LB_LogBuffer reads for each byte. This happens once per record, so a
// collation changed after the first LB_LogBuffer call would not be noticed.
void learn_char_lengths(a_log_bytes* lb) {
    learn_trail_bytes(lb);
    for (unsigned b = 0; b < 256; ++b) {
        unsigned n = char_length(lb, static_cast<unsigned char>(b));
        lb->char_len[b] = uint8_t(n > 255 ? 255 : n);
        // Plain bytes can be copied without a further look. Bytes from 0x80 up qualify too when
        // the character set gives them length 1.
        lb->plain[b] = b >= 0x20 && b != '\'' && b != '"' && b != '\\' && n == 1;
    }
    // Stays 1 only if the character set treats every byte from 0x20 to 0x7F, the quotes and the
    // backslash aside, as a character of its own. The sixteen-byte scan skips such bytes without
    // asking the table and would be wrong otherwise.
    lb->ascii_plain = 1;
    for (unsigned b = 0x20; b < 0x80; ++b)
        if (!lb->plain[b] && b != '\'' && b != '"' && b != '\\') lb->ascii_plain = 0;
    lb->char_len_ready = 1;
}

// End of the run of plain bytes from i.
uint64_t plain_run(const a_log_bytes* lb, const unsigned char* p, uint64_t i, uint64_t length) {
#if defined(__SSE2__)
    if (lb->ascii_plain) {
        // Sixteen bytes at a time while they are printable ASCII other than the quotes and the
        // backslash; a byte above 0x7F compares below the space as a signed byte and goes to the
        // table.
        const __m128i space = _mm_set1_epi8(0x20), apostrophe = _mm_set1_epi8('\''),
                      quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        // Bit k of the result is set when the byte at + k needs a closer look.
        auto stops = [&](uint64_t at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, apostrophe)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            return unsigned(_mm_movemask_epi8(stop));
        };
        while (i < length) {
            if (i + 16 <= length) {
                const unsigned mask = stops(i);
                if (mask == 0) {
                    i += 16;
                    continue;
                }
                // The lowest set bit is the distance to the first such byte: in "it's" followed by
                // plain text, bit 2 is set and i moves on by 2.
                i += unsigned(__builtin_ctz(mask));
            } else if (length >= 16) {
                // The tail: the last sixteen bytes, those already seen shifted out.
                const unsigned mask = stops(length - 16) >> (i - (length - 16));
                // With length 20 and i 16 the load covers bytes 4 to 19, and shifting by 12 leaves
                // the bits of 16 to 19. No bit left means the rest is plain.
                if (mask == 0) return length;
                i += unsigned(__builtin_ctz(mask));
            }
            // A stop is not final: a byte above 0x7F may still be plain in a single-byte set, and
            // then the scan goes on. Texts shorter than sixteen bytes are checked here one byte at
            // a time.
            if (!lb->plain[p[i]]) return i;
            ++i;
        }
        return i;
    }
#endif
    while (i < length && lb->plain[p[i]]) ++i;
    return i;
}

}  // namespace

// The zeroed record starts with no bytes owed and the tables not yet learned. The address of the
// caller's store pointer is kept and followed at each write, so that pointer variable must outlive
// the record.
a_log_bytes* LB_Init(a_message_callback cb, uint32_t line_mode, uint32_t comment_newline, uint32_t escape,
                     VStore** store, UTCollation* collation, uint32_t national_as_hex) {
    auto* lb = static_cast<a_log_bytes*>(ut_calloc(sizeof(a_log_bytes)));
    if (lb == nullptr) {
        NoMemory(40, cb);
        _log_suicide(LOG_EXIT_NO_MEMORY);
        return nullptr;
    }
    lb->store = store;
    lb->line_mode = line_mode;
    lb->comment_newline = comment_newline;
    lb->escape = escape;
    lb->collation = collation;
    lb->national_as_hex = national_as_hex;
    return lb;
}

void LB_Fini(a_log_bytes* lb) {
    ut_free(lb);
}

void LB_SetCommentNL(a_log_bytes* lb, uint32_t on) {
    lb->comment_newline = on;
}

void LB_LogNL(a_log_bytes* lb) {
    put(lb, "\n");
    LB_LineEnded(lb);
}

// For callers that have written the newline themselves. The line length is cleared before the "--"
// goes out, so the marker comes after the reset, as part of the new line.
void LB_LineEnded(a_log_bytes* lb) {
    if (lb->line_mode && lb->store && *lb->store) (*lb->store)->clearLineLength();
    if (lb->comment_newline) put(lb, "--");
}

void LB_LogQuote(a_log_bytes* lb, uint32_t kind) {
    write(lb, kind == 0 ? "'" : "\"", 1);
}

// Writes the inside of a quoted text; the caller supplies the quotes. Kind 0 doubles apostrophes,
// any other kind doubles double quotes: it's becomes it''s for kind 0 and stays as it is for kind
// 1. A text may arrive in several calls, even cut inside a character.
void LB_LogBuffer(a_log_bytes* lb, const char* bytes, uint64_t length, uint32_t kind) {
    if (!lb->char_len_ready) learn_char_lengths(lb);
    Out out(lb);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    uint64_t i = 0;
    // Finishes a character the previous piece began. Its first bytes went out in hexadecimal, so
    // the rest must too.
    for (; lb->pending_hex > 0 && i < length; --lb->pending_hex) out.hexbyte(p[i++]);
    while (i < length) {
        const uint64_t run = plain_run(lb, p, i, length);
        if (run > i) {
            out.put(reinterpret_cast<const char*>(p + i), size_t(run - i));
            i = run;
            if (i == length) break;
        }
        unsigned char c = p[i];
        unsigned n = lb->char_len[c];
        // A three-byte character with two bytes present writes both in hexadecimal and leaves
        // pending_hex at 1.
        if (i + n > length) {
            // Cut at the end of the piece: the next piece writes the rest in the same form.
            lb->pending_hex = uint8_t(i + n - length);
            while (i < length) out.hexbyte(p[i++]);
            break;
        }
        if (n > 1) {
            // A lead byte whose followers are not of its set is no character: it alone goes out
            // in hexadecimal and the bytes after it are looked at on their own (a quote among
            // them is doubled, not taken for the rest of a character).
            unsigned k = 1;
            while (k < n && lb->trail[p[i + k]]) ++k;
            if (k < n) {
                out.hexbyte(c);
                ++i;
                continue;
            }
        }
        // Control characters never go out raw, so a value with a line feed stays on one line of
        // the log.
        if (c < 0x20) {
            for (unsigned k = 0; k < n; ++k) out.hexbyte(p[i + k]);
        } else if (n > 1) {
            // The followers were checked against the trail table above, which holds neither quotes
            // nor the backslash, so the bytes can be copied together.
            out.put(reinterpret_cast<const char*>(p + i), n);
        } else if (c == '\'') {
            out.put(kind == 0 ? "''" : "'", kind == 0 ? 2 : 1);
        } else if (c == '"') {
            out.put(kind != 0 ? "\"\"" : "\"", kind != 0 ? 2 : 1);
        } else if (c == '\\') {
            out.put("\\\\", 2);
        } else {
            out.put(char(c));
        }
        i += n;
    }
}

// Two digits per byte: the bytes of AB become 0x4142. An empty value becomes an empty string
// literal, since 0x without digits would carry no value.
void LB_LogBinary(a_log_bytes* lb, const char* bytes, uint64_t length) {
    if (length == 0) {
        put(lb, "''");
        return;
    }
    Out out(lb);
    out.put("0x", 2);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (uint64_t i = 0; i < length; ++i) {
        out.put(kHex[p[i] >> 4]);
        out.put(kHex[p[i] & 15]);
    }
}

// Works byte by byte without the character set. Line breaks go out as \x0A or \x0D, because a raw
// one would end the comment and turn the rest into statement text. Quotes need no doubling here.
void LB_LogComment(a_log_bytes* lb, const char* bytes, uint64_t length) {
    Out out(lb);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (uint64_t i = 0; i < length; ++i) {
        if (p[i] < 0x20 || p[i] == 0x7F)
            out.hexbyte(p[i]);
        else if (p[i] == '\\')
            out.put("\\\\", 2);
        else
            out.put(char(p[i]));
    }
}

// Most values of a row, numbers and the like, go as they stand: true when v was one of them.
static inline bool write_plain_value(a_log_bytes* lb, const a_log_value* v) {
    // A false result means that nothing was written and the caller must choose another form. A bit
    // count that is no multiple of 8 marks a bit string whose last byte is only partly used.
    if (!lb->escape || (v->flags & (LOGVAL_NULL | LOGVAL_NEEDS_QUOTES | LOGVAL_BINARY)) ||
        v->bit_count % 8 != 0 || v->national_charset != nullptr)
        return false;
    if (v->length > 0) (*lb->store)->write(v->bytes, int(v->length));
    return true;
}

// The order of the tests matters: a partial bit string and a national value are handled before the
// binary flag, which would otherwise write them as bare hexadecimal. A null value writes nothing
// here; the word NULL comes from LB_LogColValue.
void LB_LogValueString(a_log_bytes* lb, const a_log_value* v) {
    if (write_plain_value(lb, v)) return;
    if (v->flags & LOGVAL_NULL) return;
    char number[24];
    // The hexadecimal form can only give whole bytes, so the bit count cuts it back: 12 bits held
    // in FF F0 become BIT_SUBSTR(0xFFF0,1,12).
    if (v->bit_count % 8 != 0) {
        put(lb, "BIT_SUBSTR(");
        LB_LogBinary(lb, v->bytes, v->length);
        snprintf(number, sizeof number, ",1,%u)", v->bit_count);
        write(lb, number);
        return;
    }
    // The bytes go out in hexadecimal, so they do not depend on the character set of the log;
    // TO_NCHAR names the set they are in unless national_as_hex asks for the digits alone.
    if (v->national_charset != nullptr) {
        if (lb->national_as_hex) {
            LB_LogBinary(lb, v->bytes, v->length);
            return;
        }
        put(lb, "TO_NCHAR(");
        LB_LogBinary(lb, v->bytes, v->length);
        put(lb, ",'");
        LB_LogBuffer(lb, v->national_charset, strlen(v->national_charset), 0);
        put(lb, "')");
        return;
    }
    if (v->flags & LOGVAL_BINARY) {
        LB_LogBinary(lb, v->bytes, v->length);
        return;
    }
    bool ident = (v->flags & LOGVAL_IDENTIFIER) != 0;
    uint32_t kind = ident ? 1 : 0;
    // With escaping on, only LOGVAL_NEEDS_QUOTES brings quotes; an identifier without that flag
    // has already gone out plain.
    if (lb->escape) {
        if (!(v->flags & LOGVAL_NEEDS_QUOTES)) {
            if (v->length > 0) (*lb->store)->write(v->bytes, int(v->length));
            return;
        }
        // The quotes of every quoted value: written in place.
        const char* quote = kind == 0 ? "'" : "\"";
        (*lb->store)->write(quote, 1);
        // LB_LogBuffer's own Out is flushed when it returns, so the closing quote, written
        // directly, comes after the text.
        LB_LogBuffer(lb, v->bytes, v->length, kind);
        (*lb->store)->write(quote, 1);
        return;
    }
    // Without escaping, an identifier is quoted even if it lacks LOGVAL_NEEDS_QUOTES. Just the
    // surrounding quote character is doubled; control characters and backslashes go out unchanged.
    bool quoted = (v->flags & (LOGVAL_NEEDS_QUOTES | LOGVAL_IDENTIFIER)) != 0;
    if (quoted) LB_LogQuote(lb, kind);
    Out out(lb);
    const char quote = ident ? '"' : '\'';
    for (uint64_t i = 0; i < v->length; ++i) {
        out.put(v->bytes[i]);
        if (quoted && v->bytes[i] == quote) out.put(quote);
    }
    // LB_LogQuote writes straight to the store, so the collected text has to leave first.
    out.flush();
    if (quoted) LB_LogQuote(lb, kind);
}

// Both a carriage return with line feed and a lone carriage return become one line feed. The text
// must come in one piece: a pair split between two calls would give two line feeds.
void LB_LogValueNL(a_log_bytes* lb, const char* bytes, uint64_t length) {
    Out out(lb);
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] == '\r') {
            if (i + 1 < length && bytes[i + 1] == '\n') ++i;
            out.put('\n');
        } else {
            out.put(bytes[i]);
        }
    }
}

// Statement text goes out without quotes or escapes; line mode changes just its line ends. A null
// pointer or an empty text writes nothing.
void LB_LogSQL(a_log_bytes* lb, const a_log_value* v) {
    if (v == nullptr || v->length == 0) return;
    if (lb->line_mode)
        LB_LogValueNL(lb, v->bytes, v->length);
    else
        (*lb->store)->write(v->bytes, int(v->length));
}

// Names are a letter for the image and the number: VAL_NEW with 12 gives n12. Another image writes
// nothing. The array has room for the letter, a sign and ten digits, so the conversion cannot run
// out of space.
void LB_LogVar(a_log_bytes* lb, int32_t number, a_val_id image) {
    char name[24];
    char letter = image == VAL_NEW ? 'n' : image == VAL_OLD ? 'o' : image == VAL_VERIFY ? 'v' : 0;
    if (letter == 0) return;
    name[0] = letter;
    write(lb, name, size_t(std::to_chars(name + 1, name + sizeof name, number).ptr - name));
}

// A missing value and a null one both become NULL, even when in_variable is set, so this test
// comes first.
void LB_LogColValue(a_log_bytes* lb, const a_column_value* cv) {
    if (cv == nullptr || (cv->value.flags & LOGVAL_NULL)) {
        put(lb, "NULL");
        return;
    }
    if (!cv->in_variable) {
        if (!write_plain_value(lb, &cv->value)) LB_LogValueString(lb, &cv->value);
        return;
    }
    // The column's own number wins over variable_number, which serves when no column is known.
    int32_t number = cv->column ? int32_t(cv->column->column_number) : cv->variable_number;
    char tail[24];
    // Variables get the same wrapping as literals: a 12-bit new value of column 3 becomes
    // BIT_SUBSTR(n3,1,12).
    if (cv->value.bit_count % 8 != 0) {
        put(lb, "BIT_SUBSTR(");
        LB_LogVar(lb, number, cv->image);
        snprintf(tail, sizeof tail, ",1,%u)", cv->value.bit_count);
        write(lb, tail);
    } else if (cv->column && cv->column->national_charset) {
        // The character set comes from the column here, as the value's bytes are not written, and
        // national_as_hex plays no part.
        put(lb, "TO_NCHAR(");
        LB_LogVar(lb, number, cv->image);
        put(lb, ",'");
        LB_LogBuffer(lb, cv->column->national_charset, strlen(cv->column->national_charset), 0);
        put(lb, "')");
    } else {
        LB_LogVar(lb, number, cv->image);
    }
}
