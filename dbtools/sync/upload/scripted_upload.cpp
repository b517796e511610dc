/*
 * Turns the result rows of upload procedures into row records, then either sends them or notes
 * them in the merge table. dumpScriptGeneratedOperations fixes the end progress and walks tables,
 * publications and operations; dumpAnOpType runs one procedure and hands its rows to packRow,
 * which checks a row first and converts it afterwards. The records then go to sendRow, or to the
 * upload's merger when generating. Long blobs never enter a record: it holds the result column
 * number, and the bytes are read while the row is being sent. So a row has to be finished before
 * the next one is fetched. The counters in counts_ are shared by the sending of all tables and
 * also pace the stop check.
 */
#include "dbtools/sync/upload/scripted_upload.h"

#include <cstdio>
#include <cstring>

#include "db/rowpack/rowpack.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/log_sync.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "dbtools/sync/upload/upload_log.h"
#include "dbtools/sync/upload/upload_row.h"
#include "dbtools/sync/wire/dbsync_protocol.h"
#include "utils/decimal/ap.h"

namespace {

// The number in each comment is the second id handed over with the message, and the list in
// parentheses gives the string arguments in order. A call has to supply exactly those strings.
enum : unsigned {
    kMsgEndBeforeProgress = 17072,  // 1159 (s) publication
    kMsgCallingScript = 14778,      // 1148 (s,s,s,s) verb, table, owner, procedure
    kMsgNullInColumn = 14798,       // 1152 (s) column
    kMsgNullNotAllowed = 14799,     // 1153 (s) column
    kMsgValueTooLong = 14832,       // 1154 (s,s) column, table
    kMsgRefusedRow = 29864,         // 1154 (s) the row's key
    kMsgStopped = 13959,            // 1139
    kMsgNoMemory = 8813,            // 1402
};

// A bit position in the verbosity mask, not a level.
constexpr unsigned kVerboseUpload = 5;
// Each piece begins with an a_long_value_header, so one read yields somewhat fewer value bytes
// than this.
constexpr uint32_t kPieceBuffer = 32768;
constexpr uint32_t kMaxOffsetText = 33;
constexpr uint32_t kMaxUuidText = 36;

// Translates database text for messages. A null pointer, or a translation that gives no text,
// becomes an empty string, so callers can use c_str() at once.
std::string os_text(const char* db_text) {
    TransString t(db_text ? db_text : "", true);
    return t.str() ? t.str() : "";
}

// A column without an indicator counts as not null.
bool is_null(const a_sqlvar& v) {
    return v.sqlind != nullptr && *v.sqlind < 0;
}

bool is_long(int type) {
    return type == ESQL_TYPE_LONGVARCHAR || type == ESQL_TYPE_LONGBINARY || type == ESQL_TYPE_LONGNVARCHAR;
}

// Decimals, dates and times come as their text (script_type).
bool is_text_form(uint16_t domain) {
    return domain == 3 || domain == 27 || domain == 6 || domain == 13 || domain == 14;
}

bool is_short(int type) {
    return type == ESQL_TYPE_VARCHAR || type == ESQL_TYPE_BINARY || type == ESQL_TYPE_NVARCHAR;
}

// The bytes a result column holds in the row itself: its first piece for a long value.
void row_bytes(const a_sqlvar& v, const uint8_t** bytes, uint32_t* length, uint32_t* full) {
    // length is what the row holds and full is what the value measured before truncation. Callers
    // compare the two to learn whether more has to be fetched.
    const int type = ESQL_TYPE_BASE(v.sqltype);
    const auto* data = static_cast<const uint8_t*>(v.sqldata);
    if (is_long(type)) {
        const auto* head = static_cast<const a_long_value_header*>(v.sqldata);
        *bytes = data + sizeof *head;
        *length = head->stored_len;
        *full = head->untrunc_len;
    } else if (is_short(type)) {
        // Short values start with a two-byte length, copied out because the address need not be
        // aligned. A positive indicator gives the length before truncation: 10 bytes held with an
        // indicator of 25 yields length 10 and full 25.
        uint16_t n = 0;
        memcpy(&n, data, 2);
        *bytes = data + 2;
        *length = n;
        *full = v.sqlind && *v.sqlind > 0 ? uint32_t(*v.sqlind) : n;
    } else if (type == ESQL_TYPE_STRING || type == ESQL_TYPE_NSTRING) {
        *bytes = data;
        *length = *full = uint32_t(strnlen(reinterpret_cast<const char*>(data), size_t(uint16_t(v.sqllen))));
    } else {
        *bytes = data;
        *length = *full = uint32_t(uint16_t(v.sqllen));
    }
}

// "YYYY-MM-DD HH:NN:SS.ffffff" with an optional "+hh:mm" or "-hh:mm": the time in the zone of the
// offset, as its universal time and the offset in minutes.
bool parse_offset_time(const std::string& text, a_timestamp* ts, int16_t* offset) {
    *offset = 0;
    // The sign must lie beyond index 10, or the dashes of the date would be taken for an offset.
    // In "2024-03-05 10:30:00+02:00" it is at index 19, the offset becomes 120 and the time is
    // stored as 08:30. Text without an offset keeps offset 0 and is taken as universal time.
    std::string time = text;
    const size_t sign = text.find_last_of("+-");
    if (sign != std::string::npos && sign > 10) {
        unsigned h = 0, m = 0;
        if (sscanf(text.c_str() + sign + 1, "%2u:%2u", &h, &m) != 2 || h > 14 || m > 59) return false;
        *offset = int16_t((text[sign] == '-' ? -1 : 1) * int(h * 60 + m));
        time = text.substr(0, sign);
    }
    if (!VZTimestampFromText(time.c_str(), &ts->minutes, &ts->subminute)) return false;
    // A negative offset moves the time forward: -05:30 is -330, so 330 minutes are added. The
    // 64-bit step keeps the subtraction signed.
    ts->minutes = uint32_t(int64_t(ts->minutes) - *offset);
    return true;
}

bool hex_digit(char c, uint8_t* v) {
    if (c >= '0' && c <= '9') return *v = uint8_t(c - '0'), true;
    if (c >= 'a' && c <= 'f') return *v = uint8_t(c - 'a' + 10), true;
    if (c >= 'A' && c <= 'F') return *v = uint8_t(c - 'A' + 10), true;
    return false;
}

bool parse_uuid(const std::string& text, std::string* out) {
    out->clear();
    uint8_t hi = 0, lo = 0;
    // Dashes are skipped between byte pairs wherever they stand, but one inside a pair fails as a
    // bad digit. The usual 36 characters, less four dashes, leave 32 digits and so 16 bytes. On
    // failure out may hold the bytes read so far.
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || !hex_digit(text[i], &hi) || !hex_digit(text[i + 1], &lo)) return false;
        out->push_back(char(hi << 4 | lo));
        i += 2;
    }
    return out->size() == 16;
}

}  // namespace

// ---- Values -----------------------------------------------------------------------------------------

bool ScriptedUpload::columnValue(const Column& c, const a_sqlvar& v, uint32_t column, std::string* bytes,
                                 bool* null) {
    // Null values and blob columns both succeed with empty bytes. The caller tells them apart by
    // the null flag and the domain, and packImage lists the blobs for sending later.
    bytes->clear();
    *null = is_null(v);
    if (*null || IsBlobDomain(c.domain)) return true;
    const int type = ESQL_TYPE_BASE(v.sqltype);
    const uint8_t* data = nullptr;
    uint32_t length = 0, full = 0;
    row_bytes(v, &data, &length, &full);
    bytes->assign(reinterpret_cast<const char*>(data), length);
    // A value longer than the row's first piece is completed from the result: the row pack holds
    // it whole (checkForInvalidColValues bounded it by the column's width).
    if (is_long(type) && full > length) {
        // Pieces are asked for by the offset already held, so each read continues where the last
        // ended. An empty piece or a zero indicator ends the loop, which therefore cannot spin
        // when the result gives less than it announced.
        std::vector<uint8_t> piece(kPieceBuffer);
        while (bytes->size() < full) {
            int16_t indicator = 0;
            const sqlda* more = run_.info->db()->GetScriptBlobData(
                column, uint32_t(bytes->size()), type, piece.data(), uint32_t(piece.size()), &indicator);
            if (more == nullptr) return false;
            const auto* head = reinterpret_cast<const a_long_value_header*>(piece.data());
            if (head->stored_len == 0) break;
            bytes->append(reinterpret_cast<const char*>(head + 1), head->stored_len);
            if (indicator == 0) break;
        }
        if (bytes->size() > full) bytes->resize(full);
    }
    switch (c.domain) {
        case 3:
        case 27: {
            // Only the text form needs converting; a result column of another type is passed on as
            // it came.
            if (type != ESQL_TYPE_STRING) return true;
            ap number[AP_MAX_BYTES];
            size_t used = 0;
            if (!s_to_num(bytes->c_str(), bytes->size(), number, AP_MAX_DIGITS, &used)) return false;
            // Trailing blanks are accepted, so "12.5  " passes while "12.5x" does not. A false
            // return here makes packImage report the column and refuse the row.
            for (size_t i = used; i < bytes->size(); ++i)
                if ((*bytes)[i] != ' ') return false;  // more than a number
            // No more digits before the point than the column's precision leaves them.
            int scale = 0;
            // With width 10 and scale 2, eight digits may stand before the point, so 123456789.00
            // with nine is refused. A width of 0 sets no limit.
            if (c.width != 0 && ilenscale(number, &scale) > int(c.width) - int(c.scale)) return false;
            // The number has variable length: its first byte plus two is the count of bytes that
            // belong to it, and the rest of the buffer is left out.
            bytes->assign(reinterpret_cast<const char*>(number), number[0] + 2u);
            return true;
        }
        case 6:
        case 13:
        case 14: {
            if (type != ESQL_TYPE_STRING) return true;
            std::string text = *bytes;
            // The parser is given a full timestamp, so a bare time such as "12:30:00" gets a fixed
            // date in front. A dash is taken as the sign that a date is already there.
            if (c.domain == 14 && text.find('-') == std::string::npos) text = "1900-01-01 " + text;
            a_timestamp ts{};
            if (!VZTimestampFromText(text.c_str(), &ts.minutes, &ts.subminute)) return false;
            // Domain 6 keeps only the four-byte minutes field. The other two keep the sub-minute
            // part as well.
            if (c.domain == 6) {
                const uint32_t day = ts.minutes;
                bytes->assign(reinterpret_cast<const char*>(&day), 4);
            } else {
                bytes->assign(reinterpret_cast<const char*>(&ts), sizeof ts);
            }
            return true;
        }
        case 19:
            if (type == ESQL_TYPE_TINYINT) {
                // The byte is widened as unsigned: 200 stays 200 and does not become -56.
                const int16_t wide = int16_t(data[0]);
                bytes->assign(reinterpret_cast<const char*>(&wide), 2);
            }
            return true;
        case 26: {
            a_timestamp ts{};
            int16_t offset = 0;
            // The packed form is the universal timestamp followed by the two-byte offset, in that
            // order.
            if (!parse_offset_time(*bytes, &ts, &offset)) return false;
            bytes->assign(reinterpret_cast<const char*>(&ts), sizeof ts);
            bytes->append(reinterpret_cast<const char*>(&offset), 2);
            return true;
        }
        case 29: {
            // Sixteen bytes are taken as the raw value; other lengths are parsed as text.
            if (bytes->size() == 16) return true;
            std::string raw;
            if (!parse_uuid(*bytes, &raw)) return false;
            *bytes = raw;
            return true;
        }
        default:
            return true;
    }
}

std::string ScriptedUpload::keyText(const Article* article, const sqlda* row, uint32_t first) {
    std::string out;
    // first is the result column where the image begins: 0, or column_count for the second image
    // of an update. The bound on sqld keeps the loop within the columns the row has.
    for (uint32_t i = 0; i < article->column_count && first + i < uint32_t(row->sqld); ++i) {
        const Column& c = article->columns[i];
        if (!(c.flags & Column::PRIMARY_KEY)) continue;
        // The "?" stays whenever no text can be made: the conversion or the packing fails, or the
        // value counts as long. Building an error message thus never raises another error.
        std::string bytes, text = "?";
        bool null = false;
        if (!columnValue(c, row->sqlvar[first + i], first + i, &bytes, &null)) {
            // shown as "?"
        } else if (null) {
            text = "NULL";
        } else {
            // Shown as the row log shows a value: through a pack of the one value.
            const int bits = RPBitsForDomain(c.domain, false);
            const uint16_t bitmap = RPBitmapBytes(bits > 0 ? uint32_t(bits) : 0);
            std::vector<uint8_t> pack, nulls(1, 0);
            bool packed = true;
            // The first round has no buffer and only measures; the second writes into a pack of
            // that size. The value is packed as not nullable, since nulls were dealt with above.
            for (int write = 0; write < 2 && packed; ++write) {
                rp_store_info w;
                RPStoreInit(&w, 0, write ? pack.data() : nullptr, nulls.data(), bitmap, pack.size());
                packed = EncodeValue(&w, c.domain, false, false, bytes.data(), uint32_t(bytes.size()), 0);
                if (!write) pack.assign(w.size, 0);
            }
            rp_retrieve_info r;
            RPRetrieveInit(&r, 0, nulls.data(), pack.data(), pack.size(), bitmap);
            PackValue v;
            std::string shown;
            size_t at = 0;
            // One log line of at most 128 is taken from the shown text. If some of it is left
            // over, "..." marks the cut.
            if (packed && ReadPackValue(&r, c.domain, false, 0, &v) &&
                UploadValueText(c.domain, c.scale, v, &shown) != LoggedValue::kLong &&
                NextLogLine(shown, 128, &at, &text) && at < shown.size())
                text += "...";
        }
        out += (out.empty() ? "" : ", ") + os_text(c.name) + "=" + text;
    }
    return out;
}

void ScriptedUpload::refuseRow(const Article* article, const sqlda* row, uint32_t first) {
    // Callers first report what is wrong with the column, and this message then says which row it
    // was.
    SyncError::GeneralErrorMsg(kMsgRefusedRow, 1154, keyText(article, row, first).c_str());
}

uint32_t ScriptedUpload::checkForInvalidColValues(const sqlda* row, const Article* article, uint8_t code) {
    const uint32_t n = article->column_count;
    // An update row carries two images side by side, hence twice the columns. With three columns,
    // k = 4 is column 1 of the second image, and k - k % n = 3 is where that image begins, which
    // is what refuseRow needs to show the right key.
    const uint32_t total = code == UPLOAD_UPDATE ? 2 * n : n;
    for (uint32_t k = 0; k < total && k < uint32_t(row->sqld); ++k) {
        const Column& c = article->columns[k % n];
        const a_sqlvar& v = row->sqlvar[k];
        if (is_null(v)) {
            if (c.flags & Column::NULLABLE) continue;
            const std::string name = os_text(c.name);
            SyncError::GeneralErrorMsg(kMsgNullInColumn, 1152, name.c_str());
            SyncError::GeneralErrorMsg(kMsgNullNotAllowed, 1153, name.c_str());
            refuseRow(article, row, k - k % n);
            return 0;
        }
        // Blob columns are held to the null rule above but not to a length.
        if (IsBlobDomain(c.domain)) continue;
        const int type = ESQL_TYPE_BASE(v.sqltype);
        const uint8_t* data = nullptr;
        uint32_t length = 0, full = 0;
        row_bytes(v, &data, &length, &full);
        // The order of the tests matters. Domains 26 and 29 may arrive as text longer than the
        // stored value, so they must be caught before the general comparison with the column's
        // width. The character test then works on values that passed: with 10 characters allowed
        // and a width of 40 bytes, 20 one-byte characters fit the width and are still refused.
        bool too_long = false;
        if (c.domain == 26)
            too_long = full > kMaxOffsetText;
        else if (type == ESQL_TYPE_STRING && is_text_form(c.domain))
            too_long = false;  // its text is no measure of the value: the value is judged when read
        else if (c.domain == 29)
            too_long = full > kMaxUuidText;  // 16 bytes, or the text of a UUID (judged when read)
        else if (is_long(type) || is_short(type) || type == ESQL_TYPE_STRING)
            too_long = c.width != 0 && full > c.width;
        // Under character-length semantics the width holds the longest characters of the set: a value
        // within it may still have more characters than the column takes, which every database that
        // downloads the row would refuse.
        if (!too_long && (c.flags & Column::CHAR_LENGTH_SEMANTICS) && c.char_length != 0 &&
            (is_long(type) || is_short(type) || type == ESQL_TYPE_STRING))
            too_long = run_.info->CharacterCount(c, data, length) > c.char_length;
        if (too_long) {
            SyncError::GeneralErrorMsg(kMsgValueTooLong, 1154, os_text(c.name).c_str(),
                                       os_text(article->table_name).c_str());
            refuseRow(article, row, k - k % n);
            return 0;
        }
    }
    return 1;
}

bool ScriptedUpload::packImage(const Article* article, const sqlda* row, uint32_t first,
                               std::vector<uint8_t>* out, std::vector<uint32_t>* blobs) {
    // This sum matters only when the article brings no bitmap size of its own. Domains that need
    // no bits add nothing.
    uint32_t bits = 0;
    for (uint32_t i = 0; i < article->column_count; ++i) {
        const Column& c = article->columns[i];
        const int b = RPBitsForDomain(c.domain, (c.flags & Column::NULLABLE) != 0);
        if (b > 0) bits += uint32_t(b);
    }
    const uint16_t bitmap = article->bitmap_bytes ? article->bitmap_bytes : RPBitmapBytes(bits);
    // The values in the pack's order: key columns first, then the others.
    struct Value {
        const Column* column;
        std::string bytes;
        bool null;
    };
    std::vector<Value> values;
    // One bit per value, numbered by position in the pack and not by column. Nine columns give
    // three bytes, one of them spare.
    std::vector<uint8_t> nulls((article->column_count + 7) / 8 + 1, 0);
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < article->column_count; ++i) {
            const Column& c = article->columns[i];
            // The first pass takes the key columns and the second the others. For columns A, B, C
            // with B as key, the pack order is B, A, C.
            if (((c.flags & Column::PRIMARY_KEY) != 0) != (pass == 0)) continue;
            Value v{&c, {}, false};
            if (!columnValue(c, row->sqlvar[first + i], first + i, &v.bytes, &v.null)) {
                SyncError::GeneralErrorMsg(kMsgValueTooLong, 1154, os_text(c.name).c_str(),
                                           os_text(article->table_name).c_str());
                refuseRow(article, row, first);
                return false;
            }
            const uint16_t k = uint16_t(values.size());
            // The tenth value has k = 9 and so sets bit 1 of byte 1. The same k is passed to
            // EncodeValue below, so the order of values must not change in between.
            if (v.null) nulls[k >> 3] = uint8_t(nulls[k >> 3] | 1u << (k & 7));
            // The number noted is that of the result column, including first, because the bytes
            // are later fetched from the result and not from the pack. A null blob is not listed
            // and sends nothing.
            if (IsBlobDomain(c.domain) && !v.null) blobs->push_back(first + i);
            values.push_back(std::move(v));
        }
    // Measured, then written into a buffer of exactly that size.
    for (int write = 0; write < 2; ++write) {
        // Both rounds must encode the same values in the same order, or the size measured in the
        // first would not fit what the second writes.
        rp_store_info w;
        RPStoreInit(&w, 0, write ? out->data() : nullptr, nulls.data(), bitmap, out->size());
        for (size_t k = 0; k < values.size(); ++k) {
            const Value& v = values[k];
            if (!EncodeValue(&w, v.column->domain, (v.column->flags & Column::NULLABLE) != 0, v.null,
                             v.bytes.data(), uint32_t(v.bytes.size()), uint16_t(k))) {
                SyncError::GeneralErrorMsg(kMsgValueTooLong, 1154, os_text(v.column->name).c_str(),
                                           os_text(article->table_name).c_str());
                refuseRow(article, row, first);
                return false;
            }
        }
        // Sized only after the first round; its zeroed bytes are then overwritten by the second.
        if (!write) out->assign(w.size, 0);
    }
    return true;
}

bool ScriptedUpload::packRow(const Article* article, uint8_t code, const sqlda* row,
                             std::vector<uint8_t>* records) {
    records->clear();
    // The check has to come first: it refuses nulls and overlong values before packImage starts
    // fetching further pieces of long ones.
    if (!checkForInvalidColValues(row, article, code)) return false;
    const int images = code == UPLOAD_UPDATE ? 2 : 1;
    for (int image = 0; image < images; ++image) {
        std::vector<uint8_t> pack;
        std::vector<uint32_t> blobs;
        if (!packImage(article, row, image * article->column_count, &pack, &blobs)) return false;
        // Generating records keys only: no blob part.
        if (run_.generating) blobs.clear();
        // Kept as an offset, since the resize for the second image may move the buffer. Each
        // record is header, pack, then one reference per blob. The second image of an update is
        // labelled UPLOAD_INSERT.
        const size_t at = records->size();
        records->resize(at + kRowRecordHeader + pack.size() + kBlobRef * blobs.size(), 0);
        PutRowRecordHeader(records->data() + at, image == 0 ? code : uint8_t(UPLOAD_INSERT),
                           uint32_t(pack.size()), uint32_t(blobs.size()));
        memcpy(records->data() + at + kRowRecordHeader, pack.data(), pack.size());
        uint8_t* ref = records->data() + at + kRowRecordHeader + pack.size();
        for (uint32_t column : blobs) {
            // Only the column number is written into a reference; the resize has already zeroed
            // whatever else it holds.
            memcpy(ref, &column, 4);
            ref += kBlobRef;
        }
    }
    return true;
}

// ---- Sending ----------------------------------------------------------------------------------------

uint32_t ScriptedUpload::writeSQLDABlobBytes(const sqlda* row, uint32_t column) {
    // Further pieces are asked for by column and offset without naming a row, so this must run
    // while the given row is still the current one of the result.
    const a_sqlvar& v = row->sqlvar[column];
    const int type = ESQL_TYPE_BASE(v.sqltype);
    const uint8_t* data = nullptr;
    uint32_t length = 0, full = 0;
    row_bytes(v, &data, &length, &full);
    // Chunks of the upload row: a big-endian u16 length and the bytes.
    const auto send = [&](const uint8_t* bytes, uint32_t n) {
        // A length of 70000 goes out as chunks of 65535 and 4465, the second headed by bytes 0x11
        // 0x71. With nothing to send, no chunk is written: a zero length is the end mark, which
        // sendRow adds itself. An empty blob is therefore the mark alone.
        while (n > 0) {
            const uint16_t k = uint16_t(n < 65535 ? n : 65535);
            const uint8_t head[2] = {uint8_t(k >> 8), uint8_t(k)};
            if (!run_.write(head, 2) || !run_.write(bytes, k)) return false;
            bytes += k;
            n -= k;
        }
        return true;
    };
    if (!send(data, length)) return 0;
    uint32_t done = length;
    if (done >= full || !is_long(type)) return 1;
    // The value is passed on piece by piece through this one buffer, so memory use does not grow
    // with its size.
    std::vector<uint8_t> piece(kPieceBuffer);
    for (;;) {
        int16_t indicator = 0;
        const sqlda* more = run_.info->db()->GetScriptBlobData(column, done, type, piece.data(),
                                                               uint32_t(piece.size()), &indicator);
        if (more == nullptr) return 0;
        const auto* head = reinterpret_cast<const a_long_value_header*>(piece.data());
        if (!send(piece.data() + sizeof *head, head->stored_len)) return 0;
        done += head->stored_len;
        // Any of three signs ends the value: no truncation reported, an empty piece, or the
        // announced length reached. The empty piece guards against an endless loop.
        if (indicator == 0 || head->stored_len == 0 || done >= full) return 1;
    }
}

bool ScriptedUpload::sendRow(const Article* article, uint8_t code, const sqlda* row,
                             const std::vector<uint8_t>& records) {
    // Counts the row about to be sent, so the user's stop is asked for at rows 32, 64 and so on
    // across all tables, not on every row. Without a keep_going function the upload is not
    // interrupted here.
    const uint32_t rows = counts_[0] + counts_[1] + counts_[2] + 1;
    if ((rows & 31) == 0 && run_.keep_going && !run_.keep_going()) {
        SyncError::GeneralErrorMsg(kMsgStopped, 1139);
        return false;
    }
    // A chunk length of zero, which closes each blob.
    const uint8_t end[2] = {0, 0};
    RowRecordView image{};
    size_t at = 0;
    for (int k = 0; k < (code == UPLOAD_UPDATE ? 2 : 1); ++k) {
        // The images lie one behind the other in records, and image.total leads to the next. An
        // update goes out as an update image followed directly by an insert image.
        if (!ParseRowRecord(records.data() + at, uint32_t(records.size() - at), &image)) return false;
        const uint8_t op = k == 0 ? code : uint8_t(UPLOAD_INSERT);
        if (!run_.write(&op, 1) || !run_.write(image.pack, image.pack_length)) return false;
        // A delete sends its pack alone, even when its record lists blobs.
        if (code != UPLOAD_DELETE)
            for (uint32_t b = 0; b < image.blob_count; ++b) {
                uint32_t column = 0;
                memcpy(&column, image.blobs + b * kBlobRef, 4);
                if (!writeSQLDABlobBytes(row, column) || !run_.write(end, 2)) return false;
            }
        at += image.total;
    }
    (void)article;
    // Reached only when the whole row has been written. An update counts once although it has two
    // images.
    ++counts_[code == UPLOAD_INSERT ? 0u : code == UPLOAD_UPDATE ? 1u : 2u];
    return true;
}

// ---- Procedures -------------------------------------------------------------------------------------

bool ScriptedUpload::fillDictionary(PubInfo* publication, uint64_t end_progress) {
    SyncDB* db = run_.info->db();
    const SyssyncRow* sub = publication->subscription;
    // The caller must have created #hook_dict already. The start progress is that of this
    // publication's subscription, while the numbered names further down cover the whole upload.
    if (!db->SetHookDictProgress(end_progress, "end progress as bigint", "end progress as timestamp") ||
        !db->SetHookDictProgress(sub->progress, "start progress as bigint", "start progress as timestamp"))
        return false;
    // Advances only for publications that have a subscription, so the numbers run without gaps:
    // publication_0 and subscription_0, then publication_1 and so on.
    uint32_t n = 0;
    for (const PubInfo* p : run_.upload->pubs) {
        if (!p->subscription) continue;
        // The longest name, "subscription_" with ten digits, takes 24 bytes with its terminator.
        char name[32];
        snprintf(name, sizeof name, "%s_%u", "publication", n);
        const SyssyncRow* s = p->subscription;
        if (!db->SetHookDictEntry(name, s->publication_name ? s->publication_name->db() : "")) return false;
        snprintf(name, sizeof name, "%s_%u", "subscription", n);
        if (!db->SetHookDictEntry(name, s->subscription_name ? s->subscription_name->db() : "")) return false;
        ++n;
    }
    return db->SetHookDictEntry("script version", run_.script_version.c_str()) &&
           db->SetHookDictEntry("generating download exclusion list", run_.generating ? "TRUE" : "FALSE") &&
           db->SetHookDictEntry("Ferrant user", sub->site_name ? sub->site_name : "");
}

uint32_t ScriptedUpload::dumpAnOpType(TableSort_Table* table, PubInfo* publication, uint64_t end_progress,
                                      ScriptType type) {
    const uint8_t code = type == SCRIPT_INSERT   ? UPLOAD_INSERT
                         : type == SCRIPT_UPDATE ? UPLOAD_UPDATE
                                                 : UPLOAD_DELETE;
    const char* verb = type == SCRIPT_INSERT ? "INSERT" : type == SCRIPT_UPDATE ? "UPDATE" : "DELETE";
    const Article* article = table->article;
    const uint32_t table_id = article ? article->table_id : table->table_id;
    // Nothing to run counts as success, here and when no procedure is named below, so the walk
    // over the tables goes on.
    if (!article || !publication->subscription) return 1;
    const Script* script = run_.info->GetScript(publication->subscription->publication_id, table_id, type);
    if (script == nullptr || script->procedure[0] == '\0') return 1;
    SyncDB* db = run_.info->db();
    // The table lives for one procedure call only. Its names are unique, so entries left from an
    // earlier call would make the next filling fail.
    const bool created = db->ExecImmediateNoSuicide(
                             "create table #hook_dict( name varchar(128) not null unique, value "
                             "varchar(10240) not null )") != 0;
    const bool filled = created && fillDictionary(publication, end_progress);
    // The shift binds tighter than the &, so this tests the single bit kVerboseUpload.
    if (run_.verbosity >> kVerboseUpload & 1)
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1148, kMsgCallingScript, verb,
                                  os_text(article->table_name).c_str(), os_text(script->owner).c_str(),
                                  os_text(script->procedure).c_str());
    if (!filled ||
        !db->OpenScriptResultSet(script->owner, script->procedure, article, type == SCRIPT_UPDATE)) {
        // Dropped only if this call created it.
        if (created) db->ExecImmediateNoSuicide("drop table #hook_dict");
        return 0;
    }
    bool ok = true;
    std::vector<uint8_t> records;
    for (;;) {
        unsigned end = 0;
        const sqlda* row = db->NextScriptRow(&end);
        // A null row is a failure, whereas the normal end is a row pointer with end set. The null
        // test must come first, or a failed fetch could pass for the end of the rows.
        if (row == nullptr) {
            ok = false;
            break;
        }
        if (end) break;
        if (!packRow(article, code, row, &records)) {
            ok = false;
            break;
        }
        if (run_.generating) {
            // Entered as UPLOAD_INSERT whatever the operation was. Without a merger the call
            // fails, because the rows could not be recorded. counts_ is left alone on this path.
            BlobRefCnt counters;
            UpdateMerger* merger = run_.upload->merger.get();
            if (merger == nullptr || !merger->AddUpdate(nullptr, records.data(), UPLOAD_INSERT,
                                                        uint32_t(records.size()), article, &counters, 0)) {
                ok = false;
                break;
            }
        } else if (!sendRow(article, code, row, records)) {
            ok = false;
            break;
        }
    }
    // The result set first: a table cannot be dropped under a procedure's open result.
    if (!db->CloseScriptResultSet()) ok = false;
    // Runs after a failed row or a failed close too, so that the next procedure can create the
    // table again.
    if (!db->ExecImmediateNoSuicide("drop table #hook_dict")) ok = false;
    return ok ? 1 : 0;
}

uint32_t ScriptedUpload::dumpScriptGeneratedOperations(uint32_t* inserts, uint32_t* updates,
                                                       uint32_t* deletes) {
    uint64_t end = 0;
    if (!run_.hooks->CallUploadEndProgressHook(&end, run_.generating)) return 0;
    // Checked before the first byte is sent. A subscription at progress 500 refuses an end of 499,
    // while an end of 500 is accepted.
    for (const PubInfo* p : run_.upload->pubs) {
        if (p->subscription && end < p->subscription->progress) {
            const SyssyncRow* s = p->subscription;
            SyncError::GeneralErrorMsg(kMsgEndBeforeProgress, 1159,
                                       s->publication_name ? s->publication_name->str() : "");
            return 0;
        }
    }
    counts_[0] = counts_[1] = counts_[2] = 0;
    for (TableSort_Table* t = run_.tables->GetFirstTable(); t; t = run_.tables->GetNextTable()) {
        const uint32_t id = t->article ? t->article->table_id : t->table_id;
        // Several publications may carry the same table; their rows then follow each other before
        // the table's single end byte.
        for (PubInfo* p : run_.upload->pubs) {
            const SyssyncRow* s = p->subscription;
            if (!s) continue;
            bool carries = false;
            for (uint32_t a = 0; a < s->article_count && !carries; ++a)
                carries = s->articles[a]->table_id == id;
            if (!carries) continue;
            // The first failure ends the whole upload, and later operations are not tried.
            for (ScriptType type : {SCRIPT_INSERT, SCRIPT_UPDATE, SCRIPT_DELETE})
                if (!dumpAnOpType(t, p, end, type)) return 0;
        }
        if (!run_.generating) {
            // Written for a table that no publication carries as well, so the end bytes match the
            // tables walked.
            const uint8_t zero = 0;
            if (!run_.write(&zero, 1)) return 0;
            if (run_.comm_error && run_.comm_error()) return 0;
        }
    }
    // These stay 0 when generating, since only sendRow counts.
    if (inserts) *inserts = counts_[0];
    if (updates) *updates = counts_[1];
    if (deletes) *deletes = counts_[2];
    // Set only after all tables have succeeded; an early return leaves the former value in place.
    run_.upload->max_commit = end;
    return 1;
}
