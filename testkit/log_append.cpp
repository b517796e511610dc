/*
 * Builds transaction-log files for tests. The LogStream encoders append little-endian items to one
 * byte vector, and LogWriter puts an entry head and its items together in the order the operation
 * needs. Nothing is laid out on pages until file_bytes cuts the stream into page-sized pieces,
 * adds the requested damage and hands each piece to DbFileWriter; offsets are therefore computed
 * from a byte's index in the stream. Widths and optional fields depend on wide_ids, wide_proc_ids,
 * log_flags and version, so these must be settled before the first entry. write_log_page stands
 * apart and puts one sealed page into an existing log.
 */
#include "testkit/log_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace testkit {

// The page layout comes from the log's own header, so the caller need not know page size or
// capabilities. Each failure after the open closes fd first, and error must point to a string,
// since it is written without a test.
bool write_log_page(const std::string& log, uint32_t page_no, const std::vector<uint8_t>& records,
                    std::string* error) {
    int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + log;
        return false;
    }
    uint8_t head[240];
    bool ok = ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head);
    // Little-endian exponent of the page size: 12 gives 1u << 12 = 4096. The range 10 to 16
    // accepted below means pages of 1024 to 65536 bytes.
    const unsigned exp = head[26] | head[27] << 8;
    if (!ok || exp < 10 || exp > 16 || head[236] != 0) {
        ::close(fd);
        *error = "not a plain log: " + log;
        return false;
    }
    DbFileSpec spec;
    spec.page_size = 1u << exp;
    spec.file_no = 13;
    // The top byte is widened to uint32_t before its shift; as a plain int, a value of 0x80 or
    // more would be shifted into the sign bit.
    spec.db_stamp = head[42] | head[43] << 8 | head[44] << 16 | uint32_t(head[45]) << 24;
    spec.caps.clear();
    // One bit per capability, lowest bit of each byte first: capability 12 is bit 4 of head[221].
    for (unsigned bit = 0; bit < 128; ++bit)
        if (head[220 + bit / 8] >> (bit % 8) & 1) spec.caps.push_back(bit);
    // 20 bytes before the records and 4 after them are not available, which leaves 4072 on a
    // 4096-byte page.
    if (records.size() > spec.page_size - 24) {
        ::close(fd);
        *error = "more records than a page holds";
        return false;
    }
    DbFileWriter writer(spec);
    Page page = writer.seal(writer.log_page(page_no, records), page_no);
    // The product is taken in 64 bits, as page number times page size can pass 32 bits in a large
    // log. A short write counts as failure.
    ok = ::pwrite(fd, page.data(), page.size(), off_t(uint64_t(page_no) * spec.page_size)) ==
         ssize_t(page.size());
    ::close(fd);
    if (!ok) *error = "cannot write " + log;
    return ok;
}

// Each byte is the sum cut to 8 bits, so page 2 in round 1 starts 69, 70, 71 (2 * 31 + 7 = 69).
// Patterns repeat after 256 bytes.
std::vector<uint8_t> log_records(uint32_t page_no, unsigned round, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(page_no * 31 + round * 7 + i);
    return out;
}

// The first byte holds the operation in its low 6 bits, 0x40 for "no table id" and 0x80 for "no
// connection". A commit on connection 1 is 46 01 00: operation 6 with 0x40, then the connection in
// 2 bytes. The buffer's 7 bytes are the longest head: 1 + 4 + 2.
void LogStream::header(uint8_t op, int64_t table, int32_t connection) {
    // Written for every row change the server logs: one growth of the stream per entry head.
    uint8_t b[7];
    size_t n = 1;
    b[0] = op & 0x3F;
    if (table < 0) b[0] |= 0x40;
    if (connection < 0) b[0] |= 0x80;
    if (table >= 0) {
        uint32_t v = static_cast<uint32_t>(table);
        // All ones stays all ones at the narrow width; other ids keep only their low 16 bits.
        if (!wide_ids && v == 0xFFFFFFFFu) v = 0xFFFF;
        const size_t width = wide_ids ? 4 : 2;
        for (size_t i = 0; i < width; ++i) b[n++] = static_cast<uint8_t>(v >> (8 * i));
    }
    if (connection >= 0) {
        b[n++] = static_cast<uint8_t>(connection);
        b[n++] = static_cast<uint8_t>(connection >> 8);
    }
    bytes.insert(bytes.end(), b, b + n);
}

void LogStream::u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    bytes.insert(bytes.end(), b, b + 2);
}
void LogStream::u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    bytes.insert(bytes.end(), b, b + 4);
}
void LogStream::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
}
// 0xFFFFFFFF also serves as the end mark of lists, and comes out as all ones in either width. With
// narrow ids, an id of 0xFFFF would look like that mark.
void LogStream::sysnum(uint32_t v) {
    if (wide_ids)
        u32(v);
    else
        u16(v == 0xFFFFFFFFu ? 0xFFFF : static_cast<uint16_t>(v));
}
void LogStream::short_or_long(uint32_t v) {
    if (wide_ids)
        u32(v);
    else
        u16(static_cast<uint16_t>(v));
}
void LogStream::proc_id(uint32_t v) {
    if (wide_proc_ids)
        u32(v);
    else
        u16(static_cast<uint16_t>(v));
}
// The length has 7 bits, with the top bit taken by quotes, so a full 128 is written as 0. Longer
// text is cut to its first 128 bytes.
void LogStream::ident(const std::string& text, bool quotes) {
    size_t n = text.size() > 128 ? 128 : text.size();
    u8(static_cast<uint8_t>((n == 128 ? 0 : n) | (quotes ? 0x80 : 0)));
    bytes.insert(bytes.end(), text.begin(), text.begin() + static_cast<long>(n));
}
// Lengths up to 254 take one byte; 255 announces a 4-byte length. So 254 is FE, and 300 is FF 2C
// 01 00 00.
void LogStream::length(uint32_t n) {
    if (n < 255) {
        u8(static_cast<uint8_t>(n));
    } else {
        u8(255);
        u32(n);
    }
}
void LogStream::lstring(const std::string& text) {
    length(static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// Each group starts with a 32-bit word: run length from bit 7 up, 0x40 when the run is of ones,
// literal count in the low 6 bits. The words {0, 0, 5} give 2 << 7 | 1 = 0x101, followed by the
// literal 5. Without words only the bit count is written.
std::vector<uint8_t> LogStream::bit_serial(uint32_t bits, const std::vector<uint32_t>& words) {
    LogStream s;
    s.u32(bits);
    // Groups: a run of equal all-zero or all-one words, then up to 63 literals.
    size_t i = 0;
    while (i < words.size()) {
        uint32_t run = 0;
        bool ones = words[i] == 0xFFFFFFFFu;
        // The cap keeps the run within the 25 bits above bit 7. A change from zeros to ones also
        // ends the run, and the next group takes up there. A word is either uniform or a literal,
        // so each pass consumes at least one and the loop ends.
        while (i + run < words.size() && (words[i + run] == 0 || words[i + run] == 0xFFFFFFFFu) &&
               (words[i + run] == 0xFFFFFFFFu) == ones && run < 0x1FFFFFFu)
            ++run;
        size_t lit = 0;
        while (i + run + lit < words.size() && lit < 63 && words[i + run + lit] != 0 &&
               words[i + run + lit] != 0xFFFFFFFFu)
            ++lit;
        s.u32(run << 7 | (ones && run ? 0x40u : 0u) | static_cast<uint32_t>(lit));
        for (size_t k = 0; k < lit; ++k) {
            uint32_t w = words[i + run + k];
            uint8_t b[4];
            // Literals are copied as they lie in memory, unlike the group word, which u32 writes
            // low byte first on any host.
            std::memcpy(b, &w, 4);
            s.bytes.insert(s.bytes.end(), b, b + 4);
        }
        i += run + lit;
    }
    return s.bytes;
}

void LogStream::bitstring(uint32_t bits, const std::vector<uint32_t>& words) {
    std::vector<uint8_t> b = bit_serial(bits, words);
    // The length counts the encoded bytes, not the bits.
    length(static_cast<uint32_t>(b.size()));
    raw(b);
}

void LogStream::checkpoint_date(uint32_t date_or_minutes, uint32_t micros) {
    // Both flags must be set for the 8-byte form; with only one, micros is dropped.
    if ((log_flags & 0x400000u) && (log_flags & 0x8000000u)) {
        u32(date_or_minutes);
        u32(micros);
    } else {
        u32(date_or_minutes);
    }
}

// Columns and key are preceded by counts, articles are not: an all-ones id ends each article's
// column list, and another in place of a publication ends the articles. An article with no columns
// thus writes just its end mark. Flag 0x80 adds fields in two places, inside each column and after
// the articles, so both tests must agree.
void LogStream::table_definition(const LogTable& t) {
    ident(t.owner);
    ident(t.name);
    short_or_long(static_cast<uint32_t>(t.columns.size()));
    for (const LogColumn& c : t.columns) {
        ident(c.name);
        u16(c.domain);
        u32(c.width);
        if (log_flags & 0x80) {
            u32(c.extended_width);
            u16(c.second);
        }
        u8(c.nullable ? 1 : 0);
    }
    short_or_long(static_cast<uint32_t>(t.key.size()));
    for (uint32_t k : t.key) short_or_long(k);
    for (const LogArticle& a : t.articles) {
        sysnum(a.publication);
        u8(a.has_where ? 1 : 0);
        if (a.has_where) lstring(a.where);
        u8(a.has_subscribe_by ? 1 : 0);
        if (a.has_subscribe_by) lstring(a.subscribe_by);
        for (uint32_t c : a.columns) sysnum(c);
        sysnum(0xFFFFFFFFu);
    }
    sysnum(0xFFFFFFFFu);
    if (log_flags & 0x80) {
        u32(static_cast<uint32_t>(t.listed.size()));
        for (uint32_t c : t.listed) u32(c);
    }
}

// A bitmap comes first, with a bit for each nullable column only, from 0x80 downward, set when a
// value is present. Three nullable columns with the second null give 0xA0. A values list shorter
// than the columns leaves the rest null; a non-nullable column without a value gets no mark at
// all, so callers must supply it.
void LogStream::row(const LogTable& t, const std::vector<const std::vector<uint8_t>*>& values) {
    size_t nullable = 0;
    for (const LogColumn& c : t.columns) nullable += c.nullable;
    std::vector<uint8_t> bits((nullable + 7) / 8, 0);
    size_t n = 0;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (!t.columns[i].nullable) continue;
        if (i < values.size() && values[i]) bits[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    raw(bits);
    for (size_t i = 0; i < t.columns.size() && i < values.size(); ++i)
        if (values[i]) raw(*values[i]);
}

// The two top bits of each word are flags: the highest marks the last column, the next one a null.
// A narrow last column 3 that is null becomes 0xC003, so column numbers must stay below 1 << 14,
// or 1 << 30 when wide. An empty list writes nothing, not even an end mark.
void LogStream::changed_columns(const std::vector<Changed>& cols, bool wide) {
    for (size_t i = 0; i < cols.size(); ++i) {
        uint32_t w = cols[i].column;
        if (cols[i].null) w |= wide ? 1u << 30 : 1u << 14;
        if (i + 1 == cols.size()) w |= wide ? 1u << 31 : 1u << 15;
        if (wide)
            u32(w);
        else
            u16(static_cast<uint16_t>(w));
        if (!cols[i].null) raw(cols[i].value);
    }
}

// Neither a count nor an end mark is added; the caller's states must include whatever closes the
// list.
void LogStream::articles(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& states) {
    for (const auto& s : states) {
        u8(s.first);
        raw(s.second);
    }
}

// Low byte first: log_int(258, 4) is 02 01 00 00. Width must not exceed 8, the bytes in v, or the
// shift would be too large.
std::vector<uint8_t> log_int(uint64_t v, unsigned width) {
    std::vector<uint8_t> b(width);
    for (unsigned i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

std::vector<uint8_t> log_lstring(const std::string& text) {
    LogStream s;
    s.lstring(text);
    return s.bytes;
}

// All checks come before the first push_back, so a refusal leaves out as it was. Digits "1234",
// negative, at precision 4 give 02 01 23 4D: bytes - 1, then the digits padded with zeros on the
// left, then the sign half.
bool log_decimal_digits(const std::string& digits, bool negative, unsigned precision,
                        std::vector<uint8_t>* out) {
    // Leading zeros don't count against the precision. A value of only zeros becomes an empty d,
    // which is stored as zero with the positive sign 0xC even when negative is set.
    size_t lead = digits.find_first_not_of('0');
    const std::string d = lead == std::string::npos ? std::string() : digits.substr(lead);
    if (d.size() > precision || precision == 0 || precision > 255) return false;
    for (char c : d)
        if (c < '0' || c > '9') return false;
    // Two digits a byte, rising toward the first; the last byte's low half is the sign.
    const unsigned bytes = precision / 2 + 1;
    std::vector<uint8_t> nibbles(2 * bytes, 0);
    nibbles.back() = negative && !d.empty() ? 0xD : 0xC;
    for (size_t k = 0; k < d.size(); ++k)
        nibbles[nibbles.size() - 2 - k] = static_cast<uint8_t>(d[d.size() - 1 - k] - '0');
    out->push_back(static_cast<uint8_t>(bytes - 1));
    for (unsigned k = 0; k < bytes; ++k)
        out->push_back(static_cast<uint8_t>(nibbles[2 * k] << 4 | nibbles[2 * k + 1]));
    return true;
}

// The fraction is padded to scale digits and joined to the whole part: "-12.3" at scale 2 becomes
// "1230" with negative set. Decimals beyond scale are refused even if they are zeros, so "1.50" at
// scale 1 gives an empty result. A second point or sign fails the digit check, while an empty text
// counts as zero.
std::vector<uint8_t> log_decimal(const std::string& text, unsigned precision, unsigned scale) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
    const size_t point = text.find('.', i);
    std::string whole = text.substr(i, point == std::string::npos ? std::string::npos : point - i);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    std::vector<uint8_t> out;
    if (fraction.size() > scale) return out;
    fraction.append(scale - fraction.size(), '0');
    if (!log_decimal_digits(whole + fraction, negative, precision, &out)) out.clear();
    return out;
}

namespace {
DbFileSpec log_spec() {
    DbFileSpec s;
    s.file_no = 13;
    return s;
}
}  // namespace

LogWriter::LogWriter() : LogWriter(log_spec()) {}

// Copies log_flags and the version out of the spec once; changing them in spec later doesn't reach
// the encoders. A log_version of 0 keeps the default version.
LogWriter::LogWriter(const DbFileSpec& s) : spec(s) {
    spec.file_no = 13;
    log_flags = spec.log_flags;
    if (spec.log_version) version = spec.log_version;
    for (unsigned c : spec.caps) {
        if (c == 48 || c == 64 || c == 1 || c == 3) wide_ids = true;
        if (c == 48 || c == 64 || c == 12) wide_proc_ids = true;
    }
    // Without capabilities in the header the version alone decides, overriding what the loop found
    // for wide_ids but leaving wide_proc_ids.
    if (!spec.caps_present) wide_ids = spec.log_version > 1006;
}

// The 1 skips the header page and the 20 each page's own head. With 4096-byte pages and log_start
// 0, byte 0 is at 4116, byte 4071 at 8187 and byte 4072 at 8212 on the next page.
uint64_t LogWriter::offset_of(size_t i) const {
    return spec.log_start + (1 + i / data_size()) * uint64_t(spec.page_size) + 20 + i % data_size();
}

// On a full page the end stays on that page: with the same numbers end_of(4072) is 8188, one past
// the last byte, where offset_of gives 8212.
uint64_t LogWriter::end_of(size_t i) const {
    if (i > 0 && i % data_size() == 0)
        return spec.log_start + (i / data_size()) * uint64_t(spec.page_size) + spec.page_size - 4;
    return offset_of(i);
}

uint64_t LogWriter::define_table(uint32_t table, const LogTable& t) {
    // Taken before the header is appended, so the result is where this entry starts.
    uint64_t at = position();
    header(LOG_DEFINE_TABLE, table, -1);
    table_definition(t);
    return at;
}

void LogWriter::insert(uint32_t table, uint16_t conn,
                       const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& arts, const LogTable& t,
                       const std::vector<const std::vector<uint8_t>*>& values) {
    header(LOG_INSERT, table, conn);
    articles(arts);
    row(t, values);
}

void LogWriter::text(uint16_t conn, const std::string& user, const std::string& sql, uint8_t o) {
    header(o, -1, conn);
    ident(user);
    lstring(sql);
    u8(0);  // no skipped bytes
    for (int i = 0; i < 3; ++i) u8(0);
}

void LogWriter::undo(uint16_t conn, uint32_t count) {
    header(LOG_UNDO, -1, conn);
    u32(count);
}

// The entry carries no sign of whether a time follows; with_time must fit what the reader of this
// log expects.
void LogWriter::commit(uint16_t conn, bool with_time, uint64_t time) {
    header(LOG_COMMIT, -1, conn);
    if (with_time) u64(time);
}

void LogWriter::connect(uint16_t conn, const std::string& user, int32_t d) {
    header(LOG_CONNECT, -1, conn);
    ident(user);
    date(d);
}

void LogWriter::dated(uint8_t o, uint16_t conn, int32_t d) {
    header(o, -1, conn);
    date(d);
}

// Above version 37 each checkpoint stores the offset of the one before, 0 for the first.
// last_checkpoint_ may change only after it was written, or the entry would point to itself.
// Updating spec makes the file header name the newest checkpoint.
uint64_t LogWriter::checkpoint(uint32_t d, uint64_t open_from, uint8_t o, uint32_t micros) {
    uint64_t at = position();
    header(o, -1, -1);
    checkpoint_date(d, micros);
    if (version > 37) {
        u64(last_checkpoint_);
        u64(open_from);
    }
    last_checkpoint_ = at;
    spec.last_checkpoint = at;
    return at;
}

// Articles and identity arrive already encoded, with any end marks they need. In a conflict the
// changed and verify lists simply follow each other, and the last-column flag of the first is what
// separates them; an empty changed list would lose that border.
void LogWriter::row_change(uint8_t o, uint32_t table, uint16_t conn, const std::vector<uint8_t>& arts,
                           const std::vector<uint8_t>& identity, const std::vector<Changed>& changed,
                           const std::vector<Changed>& verify) {
    header(o, table, conn);
    if (o != LOG_CONFLICT) raw(arts);
    raw(identity);
    const bool wide = o == LOG_UPDATE_WIDETABLE || o == LOG_UNFILTERED_UPDATE_WIDETABLE;
    if (o != LOG_MOVE) changed_columns(changed, wide);
    if (o == LOG_CONFLICT) changed_columns(verify, false);
}

void LogWriter::remove(uint32_t table, uint16_t conn, const std::vector<uint8_t>& arts,
                       const std::vector<uint8_t>& identity) {
    header(LOG_DELETE, table, conn);
    raw(arts);
    raw(identity);
}

// Unlike text, this entry ends with the statement and has no trailing zero bytes.
void LogWriter::text_no_commit(uint16_t conn, const std::string& u, const std::string& sql) {
    header(LOG_TEXT_NO_COMMIT, -1, conn);
    ident(u);
    lstring(sql);
}

void LogWriter::ext_text_ddl(uint16_t conn, const std::string& u, const std::string& sql) {
    text(conn, u, sql, LOG_EXT_TEXT_DDL);
}

void LogWriter::adjust_undo(uint16_t conn, uint32_t count) {
    header(LOG_ADJUST_UNDO, -1, conn);
    u32(count);
}

void LogWriter::system_number(uint8_t o, uint16_t conn, uint32_t id) {
    header(o, -1, conn);
    sysnum(id);
}

// The id's width follows wide_proc_ids, not wide_ids, so it may differ from the table ids in the
// same log.
void LogWriter::define_procedure(uint32_t id, const std::string& owner, const std::string& name,
                                 const std::vector<std::pair<std::string, uint16_t>>& parms) {
    header(LOG_DEFINE_PROC, -1, -1);
    proc_id(id);
    ident(owner);
    ident(name);
    u16(static_cast<uint16_t>(parms.size()));
    for (const auto& p : parms) {
        ident(p.first);
        u16(p.second);
    }
}

void LogStream::subscription(uint16_t conn, uint32_t publication, const std::string& value, bool unsubscribe,
                             bool subscribe, const std::vector<uint32_t>& users) {
    header(LOG_SUBSCRIPTION, -1, conn);
    sysnum(publication);
    lstring(value);
    u8(unsubscribe ? 1 : 0);
    u8(subscribe ? 1 : 0);
    for (uint32_t u : users) sysnum(u);
    sysnum(0xFFFFFFFFu);
}

void LogWriter::pass_sub(uint16_t conn, uint32_t id, const std::string& t) {
    header(LOG_PASS_SUB, -1, conn);
    sysnum(id);
    lstring(t);
}

// No count of the offsets is written, so the caller must pass as many as the kind calls for.
void LogStream::remote(uint16_t conn, uint32_t user, uint8_t kind, const std::vector<uint64_t>& offsets) {
    header(LOG_REMOTE, -1, conn);
    sysnum(user);
    u8(kind);
    for (uint64_t o : offsets) u64(o);
}

// The prepared bytes have a 2-byte length, so they must number fewer than 65536.
void LogWriter::commit_with_kx(uint16_t conn, const std::vector<uint8_t>& prepared, bool with_time,
                               uint64_t time) {
    header(LOG_COMMIT_WITH_KX, -1, conn);
    u16(static_cast<uint16_t>(prepared.size()));
    raw(prepared);
    if (with_time) u64(time);
}

void LogWriter::install_class(uint16_t conn, const std::string& u, const std::string& name,
                              const std::string& b, uint8_t flag) {
    header(LOG_INSTALL_CLASS, -1, conn);
    ident(u);
    lstring(name);
    lstring(b);
    u8(flag);
}

void LogStream::synchronization(uint16_t conn, uint32_t id, uint8_t flag) {
    header(LOG_SYNCHRONIZATION, -1, conn);
    sysnum(id);
    u8(flag);
}

// Skipped bytes get a 4-byte length and prepared ones a 2-byte length. Prepared is ignored unless
// kind is 2.
void LogWriter::mts_prepare(uint16_t conn, uint16_t kind, const std::vector<uint8_t>& skipped,
                            const std::vector<uint8_t>& prepared) {
    header(LOG_MTS_PREPARE, -1, conn);
    u16(kind);
    u32(static_cast<uint32_t>(skipped.size()));
    raw(skipped);
    if (kind == 2) {
        u16(static_cast<uint16_t>(prepared.size()));
        raw(prepared);
    }
}

// The byte after the header tells the two layouts apart: 0 has the number after the texts, 1 in
// generic_op1 has it before them.
void LogStream::generic_op0(uint16_t conn, const std::string& a, const std::string& b, const std::string& c,
                            uint32_t status) {
    header(LOG_GENERIC_OP, -1, conn);
    u8(0);
    lstring(a);
    lstring(b);
    lstring(c);
    u32(status);
}

void LogWriter::generic_op1(uint16_t conn, uint32_t number, const std::string& a, const std::string& b,
                            const std::string& c) {
    header(LOG_GENERIC_OP, -1, conn);
    u8(1);
    u32(number);
    lstring(a);
    lstring(b);
    lstring(c);
}

void LogWriter::user(uint16_t conn, const std::string& name) {
    header(LOG_USER, -1, conn);
    ident(name);
}

// The position parameter hides the position() method here; the caller's value is written, not the
// current offset.
void LogWriter::cont_trans(uint16_t conn, const std::string& name, uint64_t position) {
    header(LOG_CONT_TRANS, -1, conn);
    ident(name);
    u64(position);
}

void LogWriter::begin_load_table(const std::string& t) {
    header(LOG_BEGIN_LOAD_TABLE, -1, -1);
    lstring(t);
}

void LogWriter::define_class(uint32_t id, const std::string& name) {
    header(LOG_DEFINE_CLASS, -1, -1);
    u32(id);
    lstring(name);
}

// Negative values keep their two's complement form: -1 is written as eight FF bytes.
void LogWriter::set_seq_val(const std::string& owner, const std::string& name, int64_t v) {
    header(LOG_SET_SEQ_VAL, -1, -1);
    ident(owner);
    ident(name);
    u64(static_cast<uint64_t>(v));
}

void LogWriter::autocommit_ddl(uint8_t v) {
    header(LOG_AUTOCOMMIT_DDL, -1, -1);
    u8(v);
}

void LogWriter::op(uint8_t o, int64_t table, int32_t conn, const std::vector<uint8_t>& body) {
    header(o, table, conn);
    raw(body);
}

// Overwrites in place and stops at the end of the stream, so the offsets of other entries stay
// valid. Here at is an index into bytes, not a log offset.
void LogWriter::garbage(size_t at, size_t n) {
    // Bytes no entry starts with (operation 63), so the damage shows where it begins.
    for (size_t i = at; i < at + n && i < bytes.size(); ++i) bytes[i] = 0xFF;
}

// Rounds up and adds the header page: no bytes give 1 page, 4072 bytes on 4096-byte pages give 2,
// and 4073 give 3.
uint32_t LogWriter::page_count() const {
    return static_cast<uint32_t>(1 + (bytes.size() + data_size() - 1) / data_size());
}

// Damage goes into the built page copies, never into the stream, so the writer can go on and be
// written again. A page holds one kind of damage, the last one asked for, and page numbers outside
// the written range have no effect.
std::vector<uint8_t> LogWriter::file_bytes() const {
    DbFileWriter w(spec);
    for (uint32_t p = 1; p < page_count(); ++p) {
        size_t from = (p - 1) * size_t(data_size());
        size_t to = std::min(bytes.size(), from + data_size());
        Page page = w.log_page(p, std::vector<uint8_t>(bytes.begin() + long(from), bytes.begin() + long(to)));
        auto d = page_damage_.find(p);
        if (d != page_damage_.end() && d->second == DamageId) page[0] ^= 0x40;
        if (d != page_damage_.end() && d->second == DamageUsed) {
            // Claims 2 bytes more than the page_size - 4 at which the data area ends: 4094 instead
            // of at most 4092 on a 4096-byte page.
            page[18] = static_cast<uint8_t>(spec.page_size - 2);
            page[19] = static_cast<uint8_t>((spec.page_size - 2) >> 8);
        }
        w.add_page(page);
    }
    return w.file_bytes();
}

bool LogWriter::write(const std::string& path) const {
    std::vector<uint8_t> b = file_bytes();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, b.data(), b.size()) == ssize_t(b.size());
    // close stands first so that it runs even after a failed write; its own failure also makes the
    // result false.
    return ::close(fd) == 0 && ok;
}

// Page size, capabilities and other settings carry over from before.spec, but not what was changed
// on the stream itself, such as wide_ids. With an end of 5000, a gap of -100 starts the new log at
// 4900; the signed sum is what allows this. The checkpoint chain starts afresh at 0.
DbFileSpec next_log_spec(const LogWriter& before, int64_t gap) {
    DbFileSpec s = before.spec;
    s.log_start = static_cast<uint64_t>(static_cast<int64_t>(before.end()) + gap);
    s.last_checkpoint = 0;
    return s;
}

}  // namespace testkit
