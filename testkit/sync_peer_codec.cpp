/*
 * Turns typed values into the bytes of the sync exchange and back: fields and command bodies,
 * framed chunks, scrambled passwords, table descriptions and row images. Bytes coming in pass
 * through decode_chunk first, and a body joined from chunk data then goes to decode_command or
 * decode_tables; on the way out encode_fields builds a body and frame_message cuts it into chunks.
 * Rows have their own pair of routines, encode_image and decode_image, which the upload, download
 * and plain row functions wrap. Framing integers are low byte first, while reals, doubles and the
 * piece lengths of long values are high byte first. The functions share no state, so what a
 * decoder needs from earlier commands, such as the password key or the subscription count, is
 * passed in.
 */
#include "testkit/sync_peer_codec.h"

#include <cstring>

namespace testkit::sync {

namespace {

// Reads a body front to back; any field past the end makes the whole decode fail.
class Cursor {
  public:
    // Keeps a reference, so the string must outlive the cursor. at_ never passes the end, which
    // keeps the subtraction s_.size() - at_ from wrapping.
    explicit Cursor(const std::string& s) : s_(s) {}
    bool done() const { return at_ == s_.size(); }
    bool ok() const { return ok_; }
    // Low byte first, n at most 8: the bytes 2C 01 give 300. A short read also jumps to the end,
    // so loops that test done() and ok() stop at once, and a later read of one byte or more fails
    // too.
    uint64_t le(unsigned n) {
        if (s_.size() - at_ < n) {
            ok_ = false;
            at_ = s_.size();
            return 0;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= uint64_t(uint8_t(s_[at_ + i])) << (8 * i);
        at_ += n;
        return v;
    }
    std::string bytes(size_t n) {
        if (s_.size() - at_ < n) {
            ok_ = false;
            at_ = s_.size();
            return {};
        }
        std::string v = s_.substr(at_, n);
        at_ += n;
        return v;
    }
    std::string rest() { return bytes(s_.size() - at_); }

  private:
    const std::string& s_;
    size_t at_ = 0;
    bool ok_ = true;
};

void add_num(std::vector<Field>* f, Cursor* c, const char* kind, unsigned n) {
    f->push_back(num(kind, c->le(n)));
}
void add_str(std::vector<Field>* f, Cursor* c, const char* kind, unsigned length_bytes) {
    // The length has to be read in a statement of its own before the bytes. If it is cut short, n
    // is 0 and an empty field is added, with the failure kept in the cursor.
    size_t n = c->le(length_bytes);
    f->push_back(text(kind, c->bytes(n)));
}
// The two-byte length counts the scrambled block, not the password. A block that does not
// unscramble leaves the cursor ok and shows up as a "<bad ...>" text in the field.
void add_password(std::vector<Field>* f, Cursor* c, uint32_t key) {
    size_t n = c->le(2);
    f->push_back(text("password", unscramble_password(c->bytes(n), key)));
}

}  // namespace

void put_u8(std::string* s, uint8_t v) {
    s->push_back(static_cast<char>(v));
}
// The wider writers are built from the narrower ones, low half first, so 0x1234 goes out as 34 12
// and put_u32 and put_u64 keep the same order.
void put_u16(std::string* s, uint16_t v) {
    put_u8(s, uint8_t(v));
    put_u8(s, uint8_t(v >> 8));
}
void put_u32(std::string* s, uint32_t v) {
    put_u16(s, uint16_t(v));
    put_u16(s, uint16_t(v >> 16));
}
void put_u64(std::string* s, uint64_t v) {
    put_u32(s, uint32_t(v));
    put_u32(s, uint32_t(v >> 32));
}

Field num(const char* kind, uint64_t v) {
    Field f;
    f.kind = kind;
    f.number = v;
    return f;
}
Field text(const char* kind, const std::string& v) {
    Field f;
    f.kind = kind;
    f.bytes = v;
    return f;
}

// A kind that is not listed adds its bytes with no length ahead, so a count or length it needs
// must be a field of its own. Lengths are cut to the width of their prefix: a str8 has to stay
// within 255 bytes and a str16 or bin16 within 65535.
std::string encode_fields(const std::vector<Field>& fields) {
    std::string s;
    for (const Field& f : fields) {
        if (f.kind == "u8")
            put_u8(&s, uint8_t(f.number));
        else if (f.kind == "u16")
            put_u16(&s, uint16_t(f.number));
        else if (f.kind == "u32" || f.kind == "i32")
            put_u32(&s, uint32_t(f.number));
        else if (f.kind == "u64")
            put_u64(&s, f.number);
        else if (f.kind == "str8")
            put_u8(&s, uint8_t(f.bytes.size())), s += f.bytes;
        else if (f.kind == "str16" || f.kind == "bin16")
            put_u16(&s, uint16_t(f.bytes.size())), s += f.bytes;
        else if (f.kind == "str32")
            put_u32(&s, uint32_t(f.bytes.size())), s += f.bytes;
        else
            s += f.bytes;
    }
    return s;
}

std::string encode_chunk(const Chunk& c) {
    bool first = c.flags & 1;
    // The length field does not count its own two bytes. A first chunk has 5 more header bytes
    // (handle, flags, id) and a later one 7 (handle, flags, four-byte sequence), so 10 data bytes
    // in a first chunk give length 15 and 17 bytes in all.
    size_t header = first ? 5 : 7;
    std::string out;
    // A nonzero c.length is written as given, even if it disagrees with the data. Otherwise header
    // and data together must fit 16 bits.
    put_u16(&out, c.length ? c.length : uint16_t(header + c.data.size()));
    put_u16(&out, c.handle);
    put_u8(&out, c.flags);
    if (first)
        put_u16(&out, c.id);
    else
        put_u32(&out, c.sequence);
    return out + c.data;
}

// Returning false with *bad unset means that more bytes are needed: the caller keeps its input and
// tries again with a longer one. False with *bad set means that the length cannot be right however
// much follows. *used is written on success only, while *out may be partly filled before that.
bool decode_chunk(const std::string& in, size_t* used, Chunk* out, bool* bad) {
    *bad = false;
    // 7 is the two length bytes plus the shortest header, so an empty first chunk is already
    // complete here and the flags can be read.
    if (in.size() < 7) return false;
    Cursor c(in);
    out->length = uint16_t(c.le(2));
    out->handle = uint16_t(c.le(2));
    out->flags = uint8_t(c.le(1));
    size_t header = (out->flags & 1) ? 5 : 7;
    // Has to come before the data is taken, because length - header would wrap for a smaller
    // length.
    if (out->length < header) {
        *bad = true;
        return false;
    }
    if (in.size() < 2u + out->length) return false;
    if (out->flags & 1) {
        out->id = uint16_t(c.le(2));
        out->sequence = 0;
    } else {
        out->sequence = uint32_t(c.le(4));
    }
    out->data = c.bytes(out->length - header);
    *used = 2u + out->length;
    return true;
}

// Cuts a body into chunks with flag 1 on the first and 2 on the last: 10 bytes at 4 per chunk give
// data of 4, 4 and 2 with flags 1, 0, 2 and sequences 0, 1, 2. per_chunk must be above 0 for a
// body that is not empty, or the loop would not advance.
std::string frame_message(uint16_t handle, uint16_t id, const std::string& body, size_t per_chunk,
                          bool keepalive) {
    std::string out;
    size_t at = 0;
    uint32_t sequence = 0;
    uint16_t noop = kNoopHandleFirst;
    // The body of the loop runs once even for an empty message, which gives a single chunk with
    // flags 3.
    do {
        size_t n = std::min(per_chunk, body.size() - at);
        Chunk c;
        c.handle = handle;
        // Reads sequence before the increment two lines down; the other way round no chunk would
        // be marked as the first.
        c.flags = uint8_t((sequence == 0 ? 1 : 0) | (at + n == body.size() ? 2 : 0));
        c.id = id;
        c.sequence = sequence++;
        c.data = body.substr(at, n);
        at += n;
        out += encode_chunk(c);
        // at has already moved past this chunk, so nothing is inserted after the last one. Each
        // NOOP answer takes the next handle, going back to kNoopHandleFirst after 65535.
        if (keepalive && at < body.size()) {
            Chunk k;
            k.handle = noop;
            noop = noop == 65535 ? kNoopHandleFirst : uint16_t(noop + 1);
            k.flags = 3;
            k.id = kRespOk;
            out += encode_chunk(k);
        }
    } while (at < body.size());
    return out;
}

std::string scramble_password(const std::string& text, uint32_t key) {
    // Room for the two length bytes and the text, padded with 1 to 10 zero bytes: 7 characters
    // give a block of 12, 10 give 22, 25 give 32. The text must be shorter than 65536 bytes for
    // its length to fit.
    size_t length = text.size() / 10 * 10 + 12;
    std::string block(length, '\0');
    block[0] = char(text.size() & 0xFF);
    block[1] = char(text.size() >> 8);
    memcpy(&block[2], text.data(), text.size());
    // Each group of four bytes is XORed with a multiple of the key, low byte first: with key 5 the
    // first group gets 05 00 00 00 and the second 0A 00 00 00. A block of 22 ends in a half group,
    // hence the second bound on k.
    uint32_t value = key;
    for (size_t i = 0; i < length; i += 4) {
        for (size_t k = 0; k < 4 && i + k < length; ++k)
            block[i + k] = char(uint8_t(block[i + k]) ^ uint8_t(value >> (8 * k)));
        value += key;
    }
    return block;
}

// The same XOR undoes the scrambling, so only the key has to match. Failure is reported as a text
// in place of the password, usually because a wrong key spoils the length or the zero padding.
std::string unscramble_password(const std::string& block, uint32_t key) {
    std::string plain = block;
    uint32_t value = key;
    for (size_t i = 0; i < plain.size(); i += 4) {
        for (size_t k = 0; k < 4 && i + k < plain.size(); ++k)
            plain[i + k] = char(uint8_t(plain[i + k]) ^ uint8_t(value >> (8 * k)));
        value += key;
    }
    if (plain.size() < 2) return "<bad block>";
    size_t n = uint8_t(plain[0]) | size_t(uint8_t(plain[1])) << 8;
    // Ties the block size to the length inside it, which also guarantees that 2 + n lies within
    // the block for the padding loop and the substr below.
    if (plain.size() != n / 10 * 10 + 12) return "<bad block>";
    for (size_t i = 2 + n; i < plain.size(); ++i)
        if (plain[i] != 0) return "<bad padding>";
    return plain.substr(2, n);
}

// Appends to *out without clearing it. When the body breaks off, the result is false but the
// tables completed before that point stay in *out.
bool decode_tables(const std::string& body, std::vector<Table>* out) {
    Cursor c(body);
    while (!c.done() && c.ok()) {
        Table t;
        t.name = c.bytes(c.le(2));
        t.subscriptions = uint16_t(c.le(2));
        // One bit per subscription, rounded up to whole bytes: 9 subscriptions take 2 bytes.
        t.membership = c.bytes((t.subscriptions + 7u) / 8u);
        size_t columns = c.le(2);
        // The ok() test ends the loop early when a broken body announces far more columns than it
        // holds.
        for (size_t k = 0; k < columns && c.ok(); ++k) {
            Column col;
            col.name = c.bytes(c.le(2));
            col.domain = uint8_t(c.le(1));
            col.flags = uint8_t(c.le(1));
            col.size = uint16_t(c.le(2));
            t.columns.push_back(col);
        }
        if (c.ok()) out->push_back(t);
    }
    return c.ok();
}

// The inverse of decode_tables. The membership is written without a length, so it must have
// exactly the bytes that the subscription count implies, or what follows is read from the wrong
// place.
std::string encode_tables(const std::vector<Table>& tables) {
    std::string s;
    for (const Table& t : tables) {
        put_u16(&s, uint16_t(t.name.size()));
        s += t.name;
        put_u16(&s, t.subscriptions);
        s += t.membership;
        put_u16(&s, uint16_t(t.columns.size()));
        for (const Column& col : t.columns) {
            put_u16(&s, uint16_t(col.name.size()));
            s += col.name;
            put_u8(&s, col.domain);
            put_u8(&s, col.flags);
            put_u16(&s, col.size);
        }
    }
    return s;
}

// Gives the fields of a body in wire order. The key is used for the commands that carry passwords,
// and the subscription count only for SUBS_PROGRESS.
std::vector<Field> decode_command(uint16_t id, const std::string& body, uint32_t key, size_t subscriptions,
                                  bool* ok) {
    std::vector<Field> f;
    Cursor c(body);
    switch (id) {
        case 59:  // HELLO3
            add_num(&f, &c, "u64", 8);
            for (int k = 0; k < 4; ++k) add_num(&f, &c, "u8", 1);
            add_num(&f, &c, "u16", 2);
            add_str(&f, &c, "str8", 1);
            add_num(&f, &c, "u32", 4);
            add_num(&f, &c, "u8", 1);
            break;
        case 2: {  // SUBS
            size_t n = c.le(2);
            f.push_back(num("u16", n));
            for (size_t k = 0; k < n && c.ok(); ++k) {
                add_num(&f, &c, "u32", 4);
                add_str(&f, &c, "str16", 2);
            }
            // Pairs beyond the announced count carry no count of their own and run to the end of
            // the body.
            while (!c.done() && c.ok()) {
                add_num(&f, &c, "u32", 4);
                add_str(&f, &c, "str16", 2);
            }
            break;
        }
        case 3: {  // SUBS_PROGRESS
            uint8_t flags = uint8_t(c.le(1));
            f.push_back(num("u8", flags));
            // With flag 1 set there must be at least one value per subscription: two subscriptions
            // and only 8 bytes left is a failure, not a single value. Values after those are taken
            // until the body ends.
            if (flags & 1)
                for (size_t k = 0; k < subscriptions; ++k) add_num(&f, &c, "u64", 8);
            while (!c.done() && c.ok()) add_num(&f, &c, "u64", 8);
            break;
        }
        case 13:  // EXPLICIT_SUBS_LDT
        case 17:  // END_TRANSACTION
            while (!c.done() && c.ok()) add_num(&f, &c, id == 17 ? "u64" : "u32", id == 17 ? 8 : 4);
            break;
        case 34:  // USER_INFO
            for (int k = 0; k < 3; ++k) add_str(&f, &c, "str16", 2);
            add_password(&f, &c, key);
            break;
        case 7:   // CHANGE_PASS
        case 38:  // SET_AUTH_PARMS
            // CHANGE_PASS has exactly one password and SET_AUTH_PARMS one or more, so an empty
            // body fails for both.
            do add_password(&f, &c, key);
            while (id == 38 && !c.done() && c.ok());
            break;
        case 25:  // SET_TIMEOUT
            add_num(&f, &c, "u16", 2);
            break;
        case 18:  // ROWPACK_FORMAT
            add_num(&f, &c, "u8", 1);
            add_num(&f, &c, "u16", 2);
            break;
        case 15:  // TABLES
            while (!c.done() && c.ok()) {
                add_str(&f, &c, "str16", 2);
                size_t bits = c.le(2);
                f.push_back(text("bits", c.bytes((bits + 7) / 8)));
                // Keeps the exact bit count, which the bytes alone have lost through rounding up.
                f.back().number = bits;
                size_t columns = c.le(2);
                f.push_back(num("u16", columns));
                for (size_t k = 0; k < columns && c.ok(); ++k) {
                    add_str(&f, &c, "str16", 2);
                    add_num(&f, &c, "u8", 1);
                    add_num(&f, &c, "u8", 1);
                    add_num(&f, &c, "u16", 2);
                }
            }
            break;
        case 48:  // SCHEMA_DIGEST
            f.push_back(text("md5", c.bytes(16)));
            break;
        case 21:  // DO_GENERATE_DOWNLOAD
            add_num(&f, &c, "u8", 1);
            break;
        case 23:  // NACK_DOWNLOAD
            add_num(&f, &c, "u32", 4);
            break;
        case 10:  // UPLOAD_ERROR_LOG
            add_num(&f, &c, "u32", 4);
            add_str(&f, &c, "str32", 4);
            break;
        case 30002:  // ABORT
            add_num(&f, &c, "u32", 4);
            add_num(&f, &c, "u16", 2);
            add_str(&f, &c, "str16", 2);
            break;
        case 11:  // RESTART_CONNECTION
            add_str(&f, &c, "bin16", 2);
            add_num(&f, &c, "u16", 2);
            add_num(&f, &c, "u32", 4);
            add_num(&f, &c, "u16", 2);
            break;
        case 16:
        case 49:
        case 27:
        case 20:
        case 4:
        case 12:
        case 28:
        case 22:
        case 24:
        case 33:
        case 14:  // CHECK_SUB_OFFSETS
        case 30001:
            break;  // empty bodies
        default:
            // Takes the whole body, so an id without a case of its own counts as decoded.
            f.push_back(text("raw", c.rest()));
    }
    *ok = c.ok() && c.done();
    // Half-read fields are dropped, so a failed decode shows the untouched body as one raw field.
    if (!*ok) f = {text("raw", body)};
    return f;
}

// ---- row images ----

namespace {

enum Kind {
    kSigned,
    kOffset,
    kBit,
    kBlob,
    kDecimal,
    kReal,
    kDouble,
    kDate,
    kStamp,
    kUnsigned,
    kUuid,
    kString
};

// Groups domains by how their values are laid out; an unlisted one counts as a string. Long
// domains such as 10 also come out as kString here, which is why the image code tests
// is_long_domain before it looks at the kind.
Kind kind_of(uint8_t domain) {
    switch (domain) {
        case 1:
        case 2:
        case 20:
            return kSigned;
        case 26:
            return kOffset;
        case 24:
            return kBit;
        case 16:
            return kBlob;
        case 3:
        case 27:
            return kDecimal;
        case 4:
            return kReal;
        case 5:
            return kDouble;
        case 6:
            return kDate;
        case 13:
        case 14:
            return kStamp;
        case 19:
        case 21:
        case 22:
        case 23:
            return kUnsigned;
        case 29:
            return kUuid;
        default:
            return kString;
    }
}

// Base-128 groups, low first, bit 7 on all but the last.
void varint(std::string* s, uint64_t v) {
    // Ten groups of 7 bits cover all 64. Zero still takes one byte, and 300 becomes AC 02.
    uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = uint8_t(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    for (int i = 0; i < n; ++i) s->push_back(char(groups[i] | (i + 1 < n ? 0x80 : 0)));
}

// Fills bits from the lowest of each byte upwards. The size is fixed at the start and add does not
// check it, so the bitmap must have room for each bit that is added.
class BitWriter {
  public:
    explicit BitWriter(size_t bytes) : bits_(bytes, '\0') {}
    void add(bool v) {
        if (v) bits_[at_ / 8] = char(bits_[at_ / 8] | (1 << (at_ % 8)));
        ++at_;
    }
    std::string bits_;
    size_t at_ = 0;
};

// Reads an image from two places at once: bit() walks the bitmap at the front while the other
// readers walk the values after it. It only views the input, which must outlive it.
class ImageReader {
  public:
    ImageReader(std::string_view in, size_t bitmap) : in_(in), bitmap_(bitmap), at_(bitmap) {
        ok_ = in.size() >= bitmap;
    }
    bool bit() {
        if (bit_ >= bitmap_ * 8) return ok_ = false;
        bool v = (uint8_t(in_[bit_ / 8]) >> (bit_ % 8)) & 1;
        ++bit_;
        return v;
    }
    uint64_t var(int max_bytes) {
        uint64_t v = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (at_ >= in_.size()) break;
            uint8_t b = uint8_t(in_[at_++]);
            // Adds the groups low first. Running out of input, or max_bytes groups that all have
            // bit 7 set, counts as a failure.
            v += uint64_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        ok_ = false;
        return 0;
    }
    std::string take(size_t n) {
        // ok_ is tested first because at_ starts beyond the end when the input is shorter than its
        // bitmap, and the subtraction would then wrap.
        if (!ok_ || in_.size() - at_ < n) {
            ok_ = false;
            return {};
        }
        at_ += n;
        return std::string(in_.substr(at_ - n, n));
    }
    uint64_t be(size_t n) {
        std::string b = take(n);
        uint64_t v = 0;
        for (char c : b) v = v << 8 | uint8_t(c);
        return v;
    }
    std::string_view in_;
    size_t bitmap_, at_, bit_ = 0;
    bool ok_;
};

}  // namespace

// Two nulls are equal whatever else they hold, and two NaNs are equal here although == on doubles
// says otherwise.
bool Value::operator==(const Value& o) const {
    if (null || o.null) return null == o.null;
    return number == o.number && (real == o.real || (real != real && o.real != o.real)) &&
           minutes == o.minutes && micro == o.micro && bytes == o.bytes;
}

// Bits a column takes in the bitmap: a null bit if it is nullable, and one more for a sign or bit
// value. A nullable signed column takes 2, a string that is not nullable takes none.
int column_bits(const Column& c) {
    Kind k = kind_of(c.domain);
    int extra = (k == kSigned || k == kOffset || k == kBit || k == kBlob) ? 1 : 0;
    return extra + (c.nullable() ? 1 : 0);
}

namespace {

bool is_long_domain(uint8_t domain) {
    return domain == 10 || domain == 12 || domain == 16 || domain == 31 || domain == 32 || domain == 36;
}

// The image of a row; long values are their null bit alone (nullable columns) and travel outside
// the image.
std::string encode_image(const std::vector<Column>& columns, const std::vector<Value>& row, size_t bitmap) {
    // Bits and values grow side by side and are joined at the end. For each column the null bit
    // comes before the sign or value bit, and decode_image depends on that order. The row needs
    // one value per column.
    BitWriter map(bitmap);
    std::string values;
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        const Value& v = row[i];
        Kind k = kind_of(c.domain);
        if (is_long_domain(c.domain)) {
            if (c.nullable()) map.add(v.null);
            continue;
        }
        if (c.nullable()) map.add(v.null);
        if (v.null) continue;
        switch (k) {
            case kSigned:
                map.add(v.number < 0);
                // Subtracting as unsigned gives the magnitude even of the smallest int64_t, whose
                // plain negation would overflow. -5 becomes a set sign bit and the varint 5.
                varint(&values, v.number < 0 ? 0 - uint64_t(v.number) : uint64_t(v.number));
                break;
            case kOffset:
                map.add(v.number < 0);
                varint(&values, v.number < 0 ? 0 - uint64_t(v.number) : uint64_t(v.number));
                varint(&values, v.micro);
                varint(&values, v.minutes);
                break;
            case kBit:
                map.add(v.number != 0);
                break;
            case kDecimal:
                // Copied as it stands, so the bytes must already be in wire form: the reader
                // expects the first byte to be the total size minus 2.
                values += v.bytes;
                break;
            case kReal: {
                float f = float(v.real);
                uint32_t b;
                memcpy(&b, &f, 4);
                for (int s = 24; s >= 0; s -= 8) values.push_back(char(b >> s));
                break;
            }
            case kDouble: {
                uint64_t b;
                memcpy(&b, &v.real, 8);
                for (int s = 56; s >= 0; s -= 8) values.push_back(char(b >> s));
                break;
            }
            case kDate:
                varint(&values, v.minutes);
                break;
            case kStamp:
                varint(&values, v.micro);
                varint(&values, v.minutes);
                break;
            case kUnsigned:
                varint(&values, uint64_t(v.number));
                break;
            case kUuid:
                values += v.bytes;
                break;
            case kString:
                varint(&values, v.bytes.size());
                values += v.bytes;
                break;
            case kBlob:
                break;
        }
    }
    return map.bits_ + values;
}

}  // namespace

// Sizes the bitmap with column_bits, just as decode_row does; the two have to stay in step, since
// the size is not in the data. 9 bits take 2 bytes.
std::string encode_row(const std::vector<Column>& columns, const std::vector<Value>& row) {
    size_t bits = 0;
    for (const Column& c : columns) bits += size_t(column_bits(c));
    return encode_image(columns, row, (bits + 7) / 8);
}

// Writes the op byte, the image, then the long values that are not null in column order, each as
// pieces with a two-byte length and a zero length at the end. 10 bytes with chunk 4 go out as
// pieces of 4, 4 and 2 and then 00 00; an empty value is 00 00 alone.
std::string encode_download_row(uint8_t op, const std::vector<Column>& columns, const std::vector<Value>& row,
                                size_t bitmap, size_t chunk) {
    std::string out(1, char(op));
    out += encode_image(columns, row, bitmap);
    // 65535 is the most a piece length can express, and a chunk of 0 would keep the loop below
    // from advancing.
    if (chunk == 0 || chunk > 65535) chunk = 65535;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!is_long_domain(columns[i].domain) || row[i].null) continue;
        const std::string& b = row[i].bytes;
        for (size_t at = 0; at < b.size(); at += chunk) {
            const size_t n = b.size() - at < chunk ? b.size() - at : chunk;
            out.push_back(char(n >> 8));
            out.push_back(char(n & 0xFF));
            out += b.substr(at, n);
        }
        out.append(2, '\0');
    }
    return out;
}

// Counts just the bits that encode_image writes, so a long column adds its null bit and nothing
// more. For domain 16 this is one less than column_bits gives.
size_t image_bitmap(const std::vector<Column>& columns) {
    size_t bits = 0;
    for (const Column& c : columns)
        bits += is_long_domain(c.domain) ? (c.nullable() ? 1u : 0u) : size_t(column_bits(c));
    return (bits + 7) / 8;
}

namespace {

// One image; long values are their null bit alone (left null or empty here).
bool decode_image(const std::vector<Column>& columns, std::string_view in, size_t bitmap,
                  std::vector<Value>* row, size_t* used) {
    ImageReader r(in, bitmap);
    row->clear();
    // Stops at the first failure and leaves the values read so far in the row, so the result has
    // to be checked before the row is used.
    for (size_t i = 0; i < columns.size() && r.ok_; ++i) {
        const Column& c = columns[i];
        Value v;
        Kind k = kind_of(c.domain);
        if (is_long_domain(c.domain)) {
            if (c.nullable()) v.null = r.bit();
            row->push_back(v);
            continue;
        }
        if (c.nullable()) v.null = r.bit();
        if (!v.null) {
            switch (k) {
                case kSigned: {
                    bool negative = r.bit();
                    uint64_t m = r.var(10);
                    // The unsigned subtraction mirrors the encoder and brings back the smallest
                    // int64_t as well.
                    v.number = negative ? int64_t(0 - m) : int64_t(m);
                    break;
                }
                case kOffset: {
                    bool negative = r.bit();
                    uint64_t m = r.var(5);
                    v.number = negative ? -int64_t(m) : int64_t(m);
                    v.micro = uint32_t(r.var(5));
                    v.minutes = uint32_t(r.var(5));
                    break;
                }
                case kBit:
                    v.number = r.bit();
                    break;
                case kDecimal: {
                    // The size byte is looked at without being consumed, so there must be one. It
                    // stays part of the value: a first byte of 3 means that 5 bytes are taken.
                    if (r.at_ >= in.size()) {
                        r.ok_ = false;
                        break;
                    }
                    v.bytes = r.take(size_t(uint8_t(in[r.at_])) + 2);
                    break;
                }
                case kReal: {
                    uint32_t b = uint32_t(r.be(4));
                    float f;
                    memcpy(&f, &b, 4);
                    v.real = f;
                    break;
                }
                case kDouble: {
                    uint64_t b = r.be(8);
                    memcpy(&v.real, &b, 8);
                    break;
                }
                case kDate:
                    v.minutes = uint32_t(r.var(5));
                    break;
                case kStamp:
                    v.micro = uint32_t(r.var(5));
                    v.minutes = uint32_t(r.var(5));
                    break;
                case kUnsigned:
                    v.number = int64_t(r.var(10));
                    break;
                case kUuid:
                    v.bytes = r.take(16);
                    break;
                case kString:
                    // A length beyond the input is turned down by take before anything is copied.
                    v.bytes = r.take(size_t(r.var(5)));
                    break;
                case kBlob:
                    break;
            }
        }
        row->push_back(v);
    }
    *used = r.at_;
    return r.ok_;
}

}  // namespace

// Op 2 sends the image alone, without long values. Op 3 with a new_row sends the given row and
// then the new one as a second row with op 1; both use the same bitmap size.
std::string encode_upload_row(uint8_t op, const std::vector<Column>& columns, const std::vector<Value>& row,
                              size_t bitmap, const std::vector<Value>* new_row) {
    if (op == 2) return std::string(1, char(op)) + encode_image(columns, row, bitmap);
    std::string out = encode_download_row(op, columns, row, bitmap);
    if (op == 3 && new_row) out += encode_download_row(1, columns, *new_row, bitmap);
    return out;
}

// Expects no op byte in front. *used tells where the next row begins.
bool decode_row(const std::vector<Column>& columns, std::string_view in, std::vector<Value>* row,
                size_t* used) {
    size_t bits = 0;
    for (const Column& c : columns) bits += size_t(column_bits(c));
    return decode_image(columns, in, (bits + 7) / 8, row, used);
}

// The input starts after the op byte, which the caller has to take off. long_values must be false
// for rows sent as images alone, such as op 2 of encode_upload_row, or the bytes of the next row
// would be read as pieces.
bool decode_download_row(const std::vector<Column>& columns, std::string_view in, size_t bitmap,
                         std::vector<Value>* row, size_t* used, bool long_values) {
    size_t at = 0;
    if (!decode_image(columns, in, bitmap, row, &at)) return false;
    for (size_t i = 0; i < columns.size() && long_values; ++i) {
        if (!is_long_domain(columns[i].domain) || (*row)[i].null) continue;
        for (;;) {
            // at never passes the end of the input, so the subtraction cannot wrap. A value that
            // breaks off before its zero length fails the row and leaves *used unset.
            if (in.size() - at < 2) return false;
            const size_t n = size_t(uint8_t(in[at])) << 8 | uint8_t(in[at + 1]);
            at += 2;
            if (n == 0) break;
            if (in.size() - at < n) return false;
            (*row)[i].bytes.append(in, at, n);
            at += n;
        }
    }
    *used = at;
    return true;
}

}  // namespace testkit::sync
