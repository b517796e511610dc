/*
 * Moves the values of downloaded rows from a row-packed stream into the buffers that statements
 * bind, and writes them to the log. For each row RPDomainMapper reads the null bits and ordinary
 * values and marks which long values are null. The chunks of the long values come after the row in
 * the stream, so BlobDomainMapper or SkipBlobDomainMapper has to consume them next, guided by
 * those marks. PrintDomainMapper works last, from the filled buffers, indicators and BlobPrintInfo
 * entries. All of them share one array of values with the key columns first, the order
 * KeyFirstColumn gives, and populate() returns 0 when a row fails.
 */
#include "dbtools/sync/download/domain_mappers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbtools/support/sqlhelpers.h"
#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/download/row_operators.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "utils/codec/uuid.h"
#include "utils/decimal/ap.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/text/numtext.h"
#include "utils/time/date_format.h"
#include "utils/time/timestamp.h"

// Works out the sizes needed to handle a table's packed keys. The bit total covers the columns
// flagged PRIMARY_KEY, while key_columns is taken from the article's own count, so the two have to
// agree.
void createDnLdPkInfo(const Article* article, DnLdPKInfo* out) {
    *out = DnLdPKInfo();
    out->key_columns = article->key_column_count;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < article->column_count; ++i) {
        const Column& c = article->columns[i];
        if (c.flags & Column::PRIMARY_KEY) {
            // Nullability is passed along because a nullable column also carries a null bit in the
            // row pack.
            const int n = RPBitsForDomain(c.domain, (c.flags & Column::NULLABLE) != 0);
            if (n > 0) bits += uint32_t(n);
        }
    }
    out->key_bits = bits;
    out->bitmap_bytes = article->bitmap_bytes;
    // The table id is encoded once, straight into out->table_id, and the writer's final size
    // becomes id_length.
    rp_store_info w;
    RPStoreInit(&w, 0, out->table_id, nullptr, 0, sizeof out->table_id);
    RPStoreLong(&w, article->table_id);
    out->id_length = w.size;
}

// Finds the k-th column when the key columns are counted first and the others after them, both
// groups in table order. With columns A, B (key), C, D (key) the order is B, D, A, C: for k = 2
// the first pass uses up B and D, and the second returns A. A k at or past the column count gives
// nullptr.
const Column* KeyFirstColumn(const Article* article, uint32_t k) {
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < article->column_count; ++i) {
            // The first pass skips the columns outside the key, the second skips those in it, so a
            // column is counted once.
            if (((article->columns[i].flags & Column::PRIMARY_KEY) != 0) != (pass == 0)) continue;
            if (k-- == 0) return &article->columns[i];
        }
    return nullptr;
}

namespace {

// Whether the bytes can begin a well-formed UTF-8 character that needs more of them.
bool utf8_prefix(const uint8_t* b, size_t k) {
    // Reads b[0] at once, so k must be at least 1.
    const uint8_t lead = b[0];
    const size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
    // A lead byte that starts no longer character has need 0 and is refused here. So is a sequence
    // that already has its full length, since more bytes could not mend it.
    if (k >= need) return false;
    for (size_t i = 1; i < k; ++i) {
        // Only the second byte has narrower limits: they shut out overlong forms after E0 and F0,
        // surrogates after ED, and values above U+10FFFF after F4.
        uint8_t lo = 0x80, hi = 0xBF;
        if (i == 1 && lead == 0xE0) lo = 0xA0;
        if (i == 1 && lead == 0xED) hi = 0x9F;
        if (i == 1 && lead == 0xF0) lo = 0x90;
        if (i == 1 && lead == 0xF4) hi = 0x8F;
        if (b[i] < lo || b[i] > hi) return false;
    }
    return true;
}

bool is_national(uint32_t domain) {
    return domain == DOM_NCHAR || domain == DOM_NCHAR2 || domain == DOM_NVARCHAR ||
           domain == DOM_LONG_NVARCHAR;
}

}  // namespace

// Checks text that arrives in pieces, keeping an unfinished character in held_bytes_ between
// calls. For E2 82 followed by AC in the next piece, the first call keeps two bytes, and the
// second adds AC, finds a whole character of 3 and clears held_. A true result may still leave a
// character open, so complete() must be asked after the last piece.
bool Utf8Check::add(const uint8_t* bytes, size_t n) {
    size_t at = 0;
    unsigned cp = 0;
    // A character cut at the end of the last piece, completed from this one.
    while (held_ > 0 && at < n) {
        // At most four bytes gather here, because utf8_prefix refuses a sequence that has reached
        // its full length without being well formed.
        held_bytes_[held_++] = bytes[at++];
        if (utf8_wellformed(held_bytes_, held_, &cp) == held_) {
            held_ = 0;
        } else if (!utf8_prefix(held_bytes_, held_)) {
            return false;
        }
    }
    while (at < n) {
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        const size_t k = utf8_wellformed(bytes + at, n - at, &cp);
        if (k > 0) {
            at += k;
            continue;
        }
        // A prefix is shorter than its character, so no more than three bytes are left to keep.
        if (!utf8_prefix(bytes + at, n - at)) return false;
        memcpy(held_bytes_, bytes + at, n - at);
        held_ = n - at;
        break;
    }
    return true;
}

namespace {

// The text forms of the times the statements bind.
constexpr const char* kDateFormat = "yyyy-mm-dd";
// Where a form with fractions has a whole-second partner, put_time picks the partner for times
// without a fraction, so 10:00:00 gets no row of zeros.
constexpr const char* kTimeFormat = "hh:nn:ss.Ssssss";
constexpr const char* kTimeWholeFormat = "hh:nn:ss";
constexpr const char* kStampFormat = "yyyy-mm-dd hh:nn:ss.Ssssss";
constexpr const char* kStampWholeFormat = "yyyy-mm-dd hh:nn:ss";
constexpr const char* kZoneFormat = "yyyy-mm-dd hh:nn:ss.Ssssss+hh:nn";

// A time of day that a clock can show: below a minute in either fraction form.
bool valid_subminute(uint32_t subminute) {
    // The flag marks a count in tenths of a microsecond, hence 60 times 10,000,000; without it the
    // count is in microseconds, 60 times 1,000,000. So 59500000 without the flag is 59.5 seconds
    // and passes, and 60000000 fails.
    if (subminute & TIMESTAMP_FRACTION7) return (subminute & ~TIMESTAMP_FRACTION7) < 600000000u;
    return subminute < 60000000u;
}

// Writes text into a terminated buffer of `room` bytes; false when it does not fit.
bool put_time(const a_timestamp& ts, const char* format, const char* whole, void* data, uint16_t room) {
    if (room < 2) return false;
    datetime dt;
    timestamptotime(&ts, &dt);
    // The fraction field also carries a flag bit for its unit, which must be masked off before the
    // test for zero.
    const bool whole_seconds = (uint32_t(dt.fraction) & ~uint32_t(DATETIME_FRACTION7)) == 0;
    char text[64];
    const size_t n =
        timetostring_ex(&dt, text, sizeof text, whole_seconds ? whole : format, nullptr, nullptr, 0);
    // The terminator needs a byte of its own: a date of 10 characters takes a room of at least 11.
    // On failure the caller's buffer is left as it was.
    if (n >= room || n >= sizeof text) return false;
    memcpy(data, text, n);
    static_cast<char*>(data)[n] = 0;
    return true;
}

// Copies bytes rather than storing through a pointer, since the buffer need not be aligned for a
// 16-bit value.
void put_u16(void* data, uint16_t n) {
    memcpy(data, &n, 2);
}

}  // namespace

// One value into its element's buffer; false when the value cannot be its column's.
bool RPDomainMapper::value(VariantData* e) {
    rp_retrieve_info* r = stream_->row();
    void* d = e->data;
    // The row pack's encoding is the domain's kind; the domain only says how the value is bound.
    const RPKind kind = e->domain == DOM_TIMESTAMP_INTERNAL ? RPKind::kDatetime : RPKindForDomain(e->domain);
    switch (kind) {
        case RPKind::kSigned:
            if (e->domain == DOM_SMALLINT) {
                const int16_t v = RPRetrieveSShort(r);
                memcpy(d, &v, 2);
            } else {
                const int32_t v = RPRetrieveSLong(r);
                memcpy(d, &v, 4);
            }
            return true;
        case RPKind::kUnsigned:
            if (e->domain == DOM_TINYINT) {
                *static_cast<uint8_t*>(d) = RPRetrieveTiny(r);
            } else if (e->domain == DOM_UNSIGNED_SMALLINT) {
                const uint16_t v = RPRetrieveShort(r);
                memcpy(d, &v, 2);
            } else {
                const uint32_t v = RPRetrieveLong(r);
                memcpy(d, &v, 4);
            }
            return true;
        case RPKind::kSigned64: {
            const int64_t v = RPRetrieveSBig(r);
            memcpy(d, &v, 8);
            return true;
        }
        case RPKind::kUnsigned64: {
            const uint64_t v = RPRetrieveBig(r);
            memcpy(d, &v, 8);
            return true;
        }
        case RPKind::kBit:
            *static_cast<uint8_t*>(d) = RPRetrieveBit(r) ? 1 : 0;
            return true;
        case RPKind::kReal: {
            const float v = RPRetrieveReal(r);
            memcpy(d, &v, 4);
            return true;
        }
        case RPKind::kDouble: {
            const double v = RPRetrieveDouble(r);
            memcpy(d, &v, 8);
            return true;
        }
        case RPKind::kBytes: {
            // Byte strings are bound as a two-byte length followed by the data, and e->length
            // counts both, so a length of 12 leaves 10 bytes for data.
            if (e->length < 2) return false;
            rp_bytes b{0, static_cast<uint8_t*>(d) + 2};
            // A null result alone is no failure; the value is refused only when the reader's
            // status has also left RP_OK.
            if (RPRetrieveBinary(r, &b, size_t(e->length) - 2) == nullptr && r->status != RP_OK) return false;
            put_u16(d, b.length);
            return true;
        }
        case RPKind::kUUID: {
            // Two bytes of length and the 16 bytes of the UUID.
            if (e->length < 18) return false;
            rp_bytes b{0, static_cast<uint8_t*>(d) + 2};
            if (RPRetrieveUUID(r, &b) == nullptr) return false;
            put_u16(d, 16);
            return true;
        }
        case RPKind::kNumeric: {
            uint8_t number[AP_MAX_BYTES];
            if (RPRetrieveNumeric(r, reinterpret_cast<ap*>(number)) == nullptr) return false;
            if ((number[1] & 0x7F) == 0) return false;  // the invalid value
            // Rounded to the column's scale; more integer digits than it holds make it invalid.
            round_num(reinterpret_cast<ap*>(number), e->length, e->scale, AP_MAX_DIGITS);
            if ((number[1] & 0x7F) == 0) return false;
            // The text with its sign and point; room for them and the terminator was bound.
            const int width = e->length + 2;
            char text[AP_MAX_DIGITS + 8];
            // A precision of 10 gives a width of 12 and needs 13 bytes with the terminator, the
            // same length + 3 that PrintDomainMapper allows when it reads the text back.
            if (width + 1 > int(sizeof text)) return false;
            if (numtos2(reinterpret_cast<const ap*>(number), text, width, e->scale) == 0) return false;
            memcpy(d, text, strlen(text) + 1);
            return true;
        }
        case RPKind::kDate: {
            a_timestamp ts;
            if (RPRetrieveDate(r, &ts) == nullptr) return false;
            // A date has no fraction to show, so both forms are the same.
            return put_time(ts, kDateFormat, kDateFormat, d, e->length);
        }
        case RPKind::kDatetime: {
            a_timestamp ts;
            // The seconds come from the stream and can hold any number, so they are checked before
            // the conversion to calendar fields.
            if (RPRetrieveDatetime(r, &ts) == nullptr || !valid_subminute(ts.subminute)) return false;
            if (e->domain == DOM_TIME) return put_time(ts, kTimeFormat, kTimeWholeFormat, d, e->length);
            return put_time(ts, kStampFormat, kStampWholeFormat, d, e->length);
        }
        case RPKind::kZoned: {
            a_ztimestamp z;
            if (RPRetrieveDateTimeOffset(r, &z) == nullptr || !valid_subminute(z.ts.subminute)) return false;
            const int16_t offset = z.offset;
            // Offsets are in minutes and may reach 14 hours either way, that is 840.
            if (offset < -14 * 60 || offset > 14 * 60) return false;
            // The text shows local time: 10:00 with an offset of 120 becomes 12:00 before it is
            // formatted together with that offset.
            timestamp_DATEADD(TS_MINUTE, offset, &z.ts);
            if (e->length < 3) return false;
            datetime dt;
            timestamptotime(&z.ts, &dt);
            char text[64];
            const size_t n = timetostring_ex(&dt, text, sizeof text, kZoneFormat, nullptr, nullptr, offset);
            // This form is bound with a length prefix and no terminator, so the room has to cover
            // the text and two bytes.
            if (n + 2 > e->length || n >= sizeof text) return false;
            memcpy(static_cast<char*>(d) + 2, text, n);
            put_u16(d, uint16_t(n));
            return true;
        }
        case RPKind::kLong:  // read by the blob mapper after the row
        case RPKind::kNone:  // a domain no row pack carries
            return true;
    }
    return false;
}

// Reads one row in stream order, a null bit for each nullable column and then the value if there
// is one. For a long column only the null bit is read here. On a 0 return bad_national_ tells the
// causes apart: it holds the column's index when its text was not UTF-8, and stays -1 for the
// other failures.
int RPDomainMapper::populate() {
    VariantData* row = values_->row();
    const int columns = values_->columns();
    // These results describe a single row, so they are cleared before it is read.
    conflict_ = 0;
    long_columns_ = 0;
    bad_national_ = -1;
    for (int i = 0; i < columns; ++i) {
        VariantData* e = &row[i];
        rp_retrieve_info* r = stream_->row();
        int16_t* ind = e->indicator;
        bool null = false;
        if (e->flags & VariantData::NULLABLE) {
            // The stream has a null bit only for nullable columns; reading one for another column
            // would shift everything after it.
            null = rp_detail::get_bit(r);
            if (!stream_->ValueRead()) return 0;
        }
        if (IsLongDomain(e->domain)) {
            // The elements are reused from row to row, so the mark of the row before must go
            // first. The blob mappers rely on it: a stale mark would leave this value's chunks
            // unread and put the stream out of step.
            e->flags = uint8_t(e->flags & ~VariantData::LONG_NULL);
            if (null) e->flags |= VariantData::LONG_NULL;
            if (ind) *ind = null ? -1 : 0;
            ++long_columns_;
        } else if (null) {
            // The buffer is not written for a null and may still hold an earlier row's value; the
            // indicator is what counts.
            if (ind) *ind = -1;
        } else {
            if (!stream_->NeedValue()) return 0;
            if (e->data == nullptr || !value(e)) {
                stream_->Damaged();
                return 0;
            }
            if (!stream_->ValueRead()) return 0;
            // The national columns hold UTF-8: a server's bytes of another set are no text there.
            if (is_national(e->domain) && RPKindForDomain(e->domain) == RPKind::kBytes) {
                // DOM_LONG_NVARCHAR is national too, but its text is checked piece by piece in
                // BlobDomainMapper.
                Utf8Check check;
                const auto* text = static_cast<const uint8_t*>(e->data);
                uint16_t n = 0;
                memcpy(&n, text, 2);
                if (!check.add(text + 2, n) || !check.complete()) {
                    // The stream itself is readable here, so Damaged() is not called.
                    bad_national_ = i;
                    return 0;
                }
            }
            if (ind) *ind = 0;
        }
        // The key columns lead the row, so right after the last of them the stream has read the
        // complete key and nothing else. With a key of two columns this happens at i = 1. A
        // conflict is only noted, and the rest of the row is still read to keep the stream in
        // step.
        if (key_info_ && pending_ && uint32_t(i) + 1 == key_info_->key_columns) {
            uint32_t length = 0;
            const uint8_t* key = stream_->GetPkey(&length);
            if (key && pending_->RowExists(key_info_, key, length)) conflict_ = 1;
        }
    }
    return 1;
}

namespace {
// Reads past one long value's chunks.
bool skip_value(RPInputSyncStream* stream) {
    // A long value is a run of chunks, each led by a two-byte count, and a count of 0 ends it. The
    // failure test comes before the test for 0 so that a failed read is not taken for the end.
    for (;;) {
        const uint16_t n = stream->Read2Bytes();
        if (stream->failed()) return false;
        if (n == 0) return true;
        if (stream->ReadChunk(nullptr, n) != n) return false;
    }
}
}  // namespace

// Consumes the long values of a row that are not wanted. It must follow RPDomainMapper::populate()
// on the same values, because a null value has no chunks to skip.
int SkipBlobDomainMapper::populate() {
    VariantData* row = values_->row();
    for (int i = 0; i < values_->columns(); ++i) {
        const VariantData& e = row[i];
        if (!IsLongDomain(e.domain) || (e.flags & VariantData::LONG_NULL)) continue;
        if (!skip_value(stream_)) return 0;
    }
    return 1;
}

BlobDomainMapper::BlobDomainMapper(VariantDataArray* values, RPInputSyncStream* stream, SyncDB* db,
                                   BlobPrintInfo* print)
    : DomainMapper(values), stream_(stream), db_(db), ca_(db->ca()), print_(print) {}

// Dropping the statement still uses the connection, so the SyncDB must outlive this object.
BlobDomainMapper::~BlobDomainMapper() {
    drop();
    free(piece_);
    if (descriptor_) free_sqlda(descriptor_);
}

void BlobDomainMapper::drop() {
    if (!prepared_) return;
    DbsyncCheckSQLError check(ca_, 0, db_);
    dropStatement(ca_, statement_);
    prepared_ = false;
}

// One statement is held at a time, and the one before is dropped first. After a failure prepared_
// stays false, so drop() has nothing to release.
bool BlobDomainMapper::prepare(const char* sql) {
    drop();
    DbsyncCheckSQLError check(ca_, 0, db_);
    if (!prepareStatement(ca_, sql, &statement_, 0)) return false;
    prepared_ = true;
    return true;
}

// Appends the piece to the variable; an execute that fails or changes nothing fails the value,
// so that a value is never stored in part.
bool BlobDomainMapper::send(uint16_t n) {
    put_u16(piece_, n);
    descriptor_->sqld = 1;
    a_sqlvar& v = descriptor_->sqlvar[0];
    v.sqltype = ESQL_TYPE_BINARY;
    // The length covers the prefix and the data and is a signed 16-bit number, so n + 2 may not
    // pass 32767.
    v.sqllen = int16_t(n + 2);
    v.sqldata = piece_;
    indicator_ = 0;
    v.sqlind = &indicator_;
    DbsyncCheckSQLError check(ca_, 0, db_);
    if (!executeStatement(ca_, statement_, descriptor_, 1)) return false;
    return true;
}

// Stores one long value in a database variable: it is set to an empty string, then grows by one
// executed statement per full piece. When there is an entry, it collects the length sent and the
// first bytes for the log.
bool BlobDomainMapper::readBlob(VariantData* e, BlobPrintInfo* entry) {
    if (e->flags & VariantData::LONG_NULL) return !stream_->failed();
    if (entry) entry->length = 0;
    // An unbound column has no variable to fill, but its chunks still have to be read to reach the
    // next value.
    if (!(e->flags & VariantData::BOUND)) return skip_value(stream_);
    // For a long column the data is the variable's name, not a value. The limit of 128 characters
    // also keeps the longer statement below, 268 characters with two full names, inside sql.
    const char* name = static_cast<const char*>(e->data);
    if (name == nullptr || strnlen(name, 129) > 128) return false;
    if (piece_ == nullptr) {
        // The buffer and the descriptor are made on first use and kept for later values; the
        // destructor frees them. The piece's data starts at offset 2, behind its length.
        piece_ = static_cast<uint8_t*>(malloc(kPiece + 3));
        if (piece_ == nullptr) return false;
    }
    if (descriptor_ == nullptr) {
        descriptor_ = alloc_sqlda(1);
        if (descriptor_ == nullptr) return false;
    }
    char sql[300];
    // The appends build on what the variable holds, so the text of an earlier value has to be
    // cleared. An empty value ends here, as no piece follows.
    snprintf(sql, sizeof sql, "set %s = ''", name);
    if (!prepare(sql)) return false;
    {
        DbsyncCheckSQLError check(ca_, 0, db_);
        if (!executeStatement(ca_, statement_, nullptr, 0)) return false;
    }
    snprintf(sql, sizeof sql, "set %s = %s || ?", name, name);
    if (!prepare(sql)) return false;
    uint32_t held = 0;
    uint64_t total = 0;
    Utf8Check national;
    const bool check = is_national(e->domain);
    // A national value that is no UTF-8 fails before its piece is sent.
    const auto flush = [&]() {
        if (check && !national.add(piece_ + 2, held)) {
            bad_national_ = int(e - values_->row());
            return false;
        }
        // Only the first piece has total at 0, so later ones do not overwrite the opening bytes.
        if (entry && total == 0) memcpy(entry->first, piece_ + 2, held < 32 ? held : 32);
        if (!send(uint16_t(held))) return false;
        total += held;
        if (entry) entry->length = total;
        held = 0;
        return true;
    };
    for (;;) {
        uint16_t n = stream_->Read2Bytes();
        if (stream_->failed()) return false;
        if (n == 0) break;
        while (n > 0) {
            // Chunks are packed into full pieces whatever their own sizes, to save statements. If
            // kPiece were 10, chunks of 6 and 7 bytes would be taken as 6 and 4, sent as 10, and
            // the last 3 sent after the end mark. A full piece is flushed at once, so there is
            // room for at least one byte here.
            const uint16_t take = uint16_t(n < kPiece - held ? n : kPiece - held);
            if (stream_->ReadChunk(piece_ + 2 + held, take) != take) return false;
            held += take;
            n = uint16_t(n - take);
            if (held == kPiece && !flush()) return false;
        }
    }
    if (held > 0 && !flush()) return false;
    // add() accepts a character cut at the end of a piece, so one still open after the last piece
    // shows up only here.
    if (check && !national.complete()) {
        bad_national_ = int(e - values_->row());
        return false;
    }
    return !stream_->failed();
}

// print_ must have an entry for each long column, null ones included, because the entry moves on
// for each of them and PrintDomainMapper counts the same way.
int BlobDomainMapper::populate() {
    VariantData* row = values_->row();
    BlobPrintInfo* entry = print_;
    for (int i = 0; i < values_->columns(); ++i) {
        VariantData* e = &row[i];
        if (!IsLongDomain(e->domain)) continue;
        if (!readBlob(e, entry)) return 0;
        if (entry) ++entry;
    }
    return 1;
}

// ---- PrintDomainMapper ----

namespace {

// Hexadecimal lines of 16 bytes: the first with the column's name when there is one.
void print_hex(const char* name, const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    size_t at = 0;
    // The body runs before the test, so an empty value still gets one line with its name. Twenty
    // bytes give a line of 32 digits and one of 8.
    do {
        char line[33];
        size_t k = 0;
        for (; k < 16 && at + k < n; ++k) {
            line[2 * k] = digits[bytes[at + k] >> 4];
            line[2 * k + 1] = digits[bytes[at + k] & 15];
        }
        line[2 * k] = 0;
        if (at > 0)
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1429, kMsgHexMoreLine, line);
        else if (name != nullptr)
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1428, kMsgHexFirstLine, name, line);
        else
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1427, kMsgHexLine, line);
        at += 16;
    } while (at < n);
}

// A database text with each zero byte shown as "\x00", in the operating system's character set.
std::string shown_text(const uint8_t* bytes, size_t n) {
    // The translator takes a terminated string, which a zero byte would cut short, so zeros are
    // spelled out first.
    std::string raw;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == 0)
            raw += "\\x00";
        else
            raw.push_back(char(bytes[i]));
    }
    // Leaves four output bytes for each input byte, and one for the terminator, as characters can
    // grow in another character set.
    std::string out(raw.size() * 4 + 1, '\0');
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    // Without a translator, or when the conversion fails, the log gets the text in the database's
    // own character set.
    if (t == nullptr || !t->DBToOSCharset(out.data(), out.size(), raw.c_str())) return raw;
    out.resize(strlen(out.c_str()));
    return out;
}

uint16_t prefix_of(const void* data) {
    uint16_t n;
    memcpy(&n, data, 2);
    return n;
}

}  // namespace

// Logs a row as it was bound, one message or more per column. It changes no values and returns 1
// even when a column has nothing to show.
int PrintDomainMapper::populate() {
    VariantData* row = values_->row();
    BlobPrintInfo* entry = print_;
    for (int k = 0; k < values_->columns(); ++k) {
        // Element k belongs to the k-th column in key-first order; the article's plain order would
        // put wrong names beside the values.
        const Column* column = KeyFirstColumn(article_, uint32_t(k));
        if (!column) break;
        const VariantData& e = row[k];
        const std::string name =
            shown_text(reinterpret_cast<const uint8_t*>(column->name), strlen(column->name));
        const bool is_long = IsLongDomain(e.domain);
        BlobPrintInfo* blob = is_long ? entry : nullptr;
        // Moves on before the null and unbound cases leave the loop, so the next long column still
        // finds its own entry.
        if (is_long && entry) ++entry;
        if (e.indicator && *e.indicator < 0) {
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1426, kMsgRowValue, name.c_str(), "NULL");
            continue;
        }
        // An unbound column has no value in memory and gets no line at all.
        if (!(e.flags & VariantData::BOUND) || e.data == nullptr) continue;
        char text[160];
        const void* d = e.data;
        switch (e.domain) {
            case DOM_SMALLINT: {
                int16_t v;
                memcpy(&v, d, 2);
                snprintf(text, sizeof text, "%d", int(v));
                break;
            }
            case DOM_INTEGER: {
                int32_t v;
                memcpy(&v, d, 4);
                snprintf(text, sizeof text, "%d", v);
                break;
            }
            case DOM_BIGINT: {
                int64_t v;
                memcpy(&v, d, 8);
                snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
                break;
            }
            case DOM_TINYINT:
            case DOM_BIT:
                snprintf(text, sizeof text, "%u", unsigned(*static_cast<const uint8_t*>(d)));
                break;
            case DOM_UNSIGNED_SMALLINT:
                snprintf(text, sizeof text, "%u", unsigned(prefix_of(d)));
                break;
            case DOM_UNSIGNED_INT: {
                uint32_t v;
                memcpy(&v, d, 4);
                snprintf(text, sizeof text, "%u", v);
                break;
            }
            case DOM_UNSIGNED_BIGINT: {
                uint64_t v;
                memcpy(&v, d, 8);
                snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
                break;
            }
            case DOM_FLOAT:
            case DOM_DOUBLE: {
                double v;
                if (e.domain == DOM_FLOAT) {
                    float f;
                    memcpy(&f, d, 4);
                    v = f;
                } else {
                    memcpy(&v, d, 8);
                }
                const size_t n = gfmt(text, 128, v);
                // Ends the text at the returned length, or at the last of the 128 bytes if that
                // length is larger.
                text[n < 128 ? n : 127] = 0;
                break;
            }
            case DOM_NUMERIC:
            case DOM_DECIMAL:
            case DOM_DATE:
            case DOM_TIME:
            case DOM_TIMESTAMP:
            case DOM_TIMESTAMP_INTERNAL: {
                // Bound as their text; a decimal's room is its precision, sign, point and end.
                const size_t room =
                    e.domain == DOM_NUMERIC || e.domain == DOM_DECIMAL ? e.length + 3u : e.length;
                snprintf(text, sizeof text, "%.*s", int(strnlen(static_cast<const char*>(d), room)),
                         static_cast<const char*>(d));
            } break;
            case DOM_CHAR:
            case DOM_CHAR2:
            case DOM_VARCHAR:
            case DOM_VARBIT:
            case DOM_NCHAR:
            case DOM_NCHAR2:
            case DOM_NVARCHAR:
            case DOM_TIMESTAMP_TZ: {
                // A prefix that claims more than the buffer holds is shown as an empty text: 20 in
                // a buffer of length 12 fails, as 22 is more than 12. The message is sent from
                // here because the shown text may be longer than the local buffer.
                const uint16_t n = prefix_of(d);
                const std::string shown =
                    shown_text(static_cast<const uint8_t*>(d) + 2, n + 2u <= e.length ? n : 0);
                SyncOutput::OutputMsgByID(DBSYNC_LOG, 1426, kMsgRowValue, name.c_str(), shown.c_str());
                continue;
            }
            case DOM_BINARY:
            case DOM_VARBINARY: {
                const uint16_t n = prefix_of(d);
                print_hex(name.c_str(), static_cast<const uint8_t*>(d) + 2, n + 2u <= e.length ? n : 0);
                continue;
            }
            case DOM_UUID: {
                // The 16 bytes start behind the two-byte length that RPDomainMapper wrote.
                UUIDToString(static_cast<const uint8_t*>(d) + 2, text);
                break;
            }
            default:
                if (is_long) {
                    const uint64_t length = blob ? blob->length : 0;
                    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1141, kMsgLongValue, name.c_str(),
                                              static_cast<unsigned long long>(length));
                    // Only the opening bytes were kept, so a value of 50 bytes reports length 50
                    // and prints 32, as two lines of 16.
                    if (blob) print_hex(nullptr, blob->first, length < 32 ? size_t(length) : 32);
                    continue;
                }
                // A domain that is neither long nor listed above has no text form here, but its
                // column still appears in the log.
                snprintf(text, sizeof text, "???");
        }
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1426, kMsgRowValue, name.c_str(), text);
    }
    (void)info_;
    return 1;
}
