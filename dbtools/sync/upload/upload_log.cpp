/*
 * Turns the rows of an upload into readable log lines. logTable announces a table and caches its
 * column order, translated names and bitmap size. logUploadRow then uses that cache to decode each
 * row's pack, so the table has to be set before its rows. Each value goes through UploadValueText,
 * whose returned kind decides how NextLogLine splits it over lines. Long values show only a number
 * beside their column; their length and first bytes follow after the row's columns. Both entry
 * points do nothing unless VERB_ROW_VALUES is on.
 */
#include "dbtools/sync/upload/upload_log.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_options.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "utils/codec/uuid.h"
#include "utils/decimal/ap.h"
#include "utils/text/numtext.h"
#include "utils/time/timestamp.h"
#include "utils/ut_alloc.h"

// Stops at the first input byte that would not fit with its terminator, so output is cut but still
// terminated. consumed, if given, receives the count of input bytes taken, which differs from the
// output length once a zero byte has been expanded.
void ExpandNullChars(char* out, const char* in, uint64_t out_size, uint64_t in_length, uint64_t* consumed) {
    uint64_t used = 0, taken = 0;
    while (taken < in_length && used + 1 < out_size) {
        if (in[taken] == 0) {
            // A zero byte becomes four characters, written whole or not at all. With out_size 5
            // and used 0 they just fit, the terminator taking the fifth place.
            if (used + 4 >= out_size) break;
            memcpy(out + used, "\\x00", 4);
            used += 4;
        } else {
            out[used++] = in[taken];
        }
        ++taken;
    }
    if (out_size > 0) out[used] = 0;
    if (consumed) *consumed = taken;
}

std::string FormatDBStrForOutput(const uint8_t* bytes, uint64_t length) {
    std::string shown;
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < length; ++i) zeros += bytes[i] == 0;
    // Each zero byte grows from one character to four, hence three extra, plus one for the
    // terminator. The bytes 'A', 0, 'B' need 3 + 3 + 1 = 7.
    shown.resize(length + 3 * zeros + 1);
    uint64_t consumed = 0;
    ExpandNullChars(shown.data(), reinterpret_cast<const char*>(bytes), shown.size(), length, &consumed);
    // Drops the terminator from the string's size. strlen finds the true end because the expansion
    // left no zero byte inside the text.
    shown.resize(strlen(shown.c_str()));
    // The whole text at once: a piece cut inside a character would not translate.
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    if (t == nullptr || !t->NeedsTranslation()) return shown;
    char* os = t->DBToOSCharsetAlloc(shown.c_str(), 0);
    if (os == nullptr) return shown;
    std::string out(os);
    // The translator's buffer is ours to release, after the copy into out.
    ut_free(os);
    return out;
}

namespace {

std::string hexText(const uint8_t* bytes, uint32_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    s.reserve(2 + 2 * size_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

// ".Ssssss": microseconds, whichever form the sub-minute field has.
uint32_t microseconds(const datetime& dt) {
    // The flagged form counts tenths of a microsecond in its low 31 bits, so 1234567 becomes
    // 123456; the last digit is cut, not rounded.
    if (dt.fraction & DATETIME_FRACTION7) return uint32_t(dt.fraction & 0x7fffffff) / 10;
    return uint32_t(dt.fraction);
}

}  // namespace

// Replaces text with the value's printed form and returns how the caller should lay it out: kLine
// whole, kText and kHex in pieces, kLong with no text at all. scale matters only to the decimal
// domains.
LoggedValue UploadValueText(unsigned domain, uint16_t scale, const PackValue& v, std::string* text) {
    char buf[160];
    // Tested before the blob domains, so a null long column prints NULL and takes no long value
    // number in logRecord.
    if (v.null) {
        *text = "NULL";
        return LoggedValue::kLine;
    }
    if (IsBlobDomain(domain)) {
        text->clear();
        return LoggedValue::kLong;
    }
    switch (domain) {
        case 1:
        case 2:
        case 20:
            *text = i64toa(v.i, buf, 10);
            return LoggedValue::kLine;
        case 19:
        case 21:
        case 22:
        case 23:
        case 24:
            *text = u64toa(v.u, buf, 10);
            return LoggedValue::kLine;
        case 3:
        case 27:
            if (numtos2(reinterpret_cast<const ap*>(v.bytes_in), buf, 128, scale) == 0) {
                *text = "?";
            } else {
                *text = buf;
            }
            return LoggedValue::kLine;
        case 4:
        case 5: {
            double d = v.d;
            if (domain == 4) {
                // A float's own shortest digits: its widening to double would show more.
                char f[32];
                // For the float 0.1 the digits are "0.1", and reading them back gives the double
                // nearest 0.1 instead of 0.10000000149011612.
                const auto r = std::to_chars(f, f + sizeof f, float(d));
                std::from_chars(f, r.ptr, d);
            }
            const size_t n = gfmt(buf, 128, d);
            buf[n] = 0;
            *text = n > 0 ? buf : "?";
            return LoggedValue::kLine;
        }
        case 6:
        case 13:
        case 14:
        case 26: {
            datetime dt;
            timestamptotime(&v.t, &dt);
            if (domain == 6) {
                // The month is held from zero, so January is 0 and needs the added one.
                snprintf(buf, sizeof buf, "%04u-%02u-%02u", dt.year, dt.month + 1u, unsigned(dt.day));
            } else if (domain == 14) {
                snprintf(buf, sizeof buf, "%02u:%02u:%02u.%06u", unsigned(dt.hour), unsigned(dt.minute),
                         unsigned(dt.second), microseconds(dt));
            } else {
                const int n = snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", dt.year,
                                       dt.month + 1u, unsigned(dt.day), unsigned(dt.hour),
                                       unsigned(dt.minute), unsigned(dt.second), microseconds(dt));
                if (domain == 26) {
                    const int offset = v.z.offset;
                    // The sign is printed apart from the magnitude, so an offset of -30 minutes
                    // keeps its minus and shows as -00:30, and -210 shows as -03:30.
                    const unsigned a = unsigned(offset < 0 ? -offset : offset);
                    snprintf(buf + n, sizeof buf - size_t(n), "%c%02u:%02u", offset < 0 ? '-' : '+', a / 60,
                             a % 60);
                }
            }
            *text = buf;
            return LoggedValue::kLine;
        }
        case 29:
            UUIDToString(v.bytes_in, buf);
            *text = buf;
            return LoggedValue::kLine;
        case 11:
        case 28:
            *text = hexText(v.bytes, v.length);
            return LoggedValue::kHex;
        default:  // the character domains
            *text = FormatDBStrForOutput(v.bytes, v.length);
            return LoggedValue::kText;
    }
}

// Hands out text piece by piece, with at as the cursor: start it at 0 and call until false. Empty
// text gives false at once. width must be above zero, or the cursor would never move.
bool NextLogLine(const std::string& text, size_t width, size_t* at, std::string* line) {
    if (*at >= text.size()) return false;
    size_t n = std::min(width, text.size() - *at);
    if (*at + n < text.size()) {
        // Back off to the start of a character; a line of continuation bytes alone is taken whole.
        size_t k = n;
        while (k > 0 && (uint8_t(text[*at + k]) & 0xC0) == 0x80) --k;
        // With width 256 and a two-byte character at 255 and 256, k steps back to 255; this line
        // gets 255 bytes and the next begins with the whole character.
        if (k > 0) n = k;
    }
    line->assign(text, *at, n);
    *at += n;
    return true;
}

// ---- The row log of the upload ------------------------------------------------------------------

namespace {

// The output number noted beside each id is passed along with it in the calls below, so the two
// have to change together.
enum : unsigned {
    kMsgTableRows = 8929,    // output 1035 (s) table
    kMsgInsertRow = 8934,    // output 1038
    kMsgUpdateRow = 8935,    // output 1039
    kMsgOldValues = 9091,    // output 1040
    kMsgNewValues = 9092,    // output 1041
    kMsgDeleteRow = 8903,    // output 1007
    kMsgValue = 25711,       // output 1424 (s,s) column, value
    kMsgLongColumn = 10375,  // output 1388 (s,u) column, the long value's number in the row
    kMsgLongLength = 10376,  // output 1389 (u,u) number, length
    kMsgLongBegins = 10377,  // output 1390 (u) number
    kMsgLine = 25712,        // output 1425 (s) a line that continues the one before
};

constexpr size_t kTextLine = 256;  // bytes of a value's text a line shows
// An even width keeps both digits of a byte on one line: the first line holds "0x" and 63 bytes,
// later ones up to 64 bytes.
constexpr size_t kHexLine = 128;

// A null name gives an empty string, and a failed translation falls back to the untranslated text.
std::string osText(const char* db) {
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    if (db == nullptr) return "";
    if (t == nullptr || !t->NeedsTranslation()) return db;
    char* os = t->DBToOSCharsetAlloc(db, 0);
    if (os == nullptr) return db;
    std::string out(os);
    ut_free(os);
    return out;
}

}  // namespace

bool SyncUpload::verbosityAsks(uint16_t bit) const {
    // With no sync info or no verbosity set, every bit counts as off.
    const VerbosityInfo* v = info_ ? info_->verbosity() : nullptr;
    return v != nullptr && (*v & bit) != 0;
}

void SyncUpload::logTable(const Article* article, const char* name) {
    if (!verbosityAsks(VERB_ROW_VALUES)) return;
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1035, kMsgTableRows, osText(name).c_str());
    // The table line is logged on each call, but the layout is rebuilt only when the article
    // pointer changes. The cache keeps pointers into the article's columns, so the article must
    // outlive it.
    if (log_table_.article == article) return;
    log_table_ = LogTable{};
    log_table_.article = article;
    if (article == nullptr) return;
    uint32_t bits = 0;
    // Primary key columns come first, then the rest, each group in declared order: a, id (key), b
    // becomes id, a, b. logRecord reads the pack in this order, so a different one would decode
    // values under the wrong columns.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < article->column_count; ++i) {
            const Column& c = article->columns[i];
            if (((c.flags & Column::PRIMARY_KEY) != 0) != (pass == 0)) continue;
            log_table_.order.push_back(&c);
            log_table_.names.push_back(osText(c.name));
            const int b = RPBitsForDomain(c.domain, (c.flags & Column::NULLABLE) != 0);
            // Only positive counts are added; a negative one would wrap the unsigned sum and spoil
            // the bitmap size.
            if (b > 0) bits += uint32_t(b);
        }
    log_table_.bitmap = RPBitmapBytes(bits);
}

// For an update, first holds the old values and second the new ones; a null second logs the old
// values alone. Other operations ignore second.
void SyncUpload::logUploadRow(const RowRecordView& first, const RowRecordView* second) {
    if (!verbosityAsks(VERB_ROW_VALUES)) return;
    switch (first.code) {
        case UPLOAD_UPDATE:
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1039, kMsgUpdateRow);
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1040, kMsgOldValues);
            break;
        case UPLOAD_INSERT:
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1038, kMsgInsertRow);
            break;
        case UPLOAD_DELETE:
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1007, kMsgDeleteRow);
            break;
        default:
            return;  // never sent
    }
    logRecord(first);
    if (first.code == UPLOAD_UPDATE && second != nullptr) {
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1041, kMsgNewValues);
        logRecord(*second);
    }
}

void SyncUpload::logRecord(const RowRecordView& record) {
    if (log_table_.article == nullptr) return;
    const size_t columns = log_table_.order.size();
    uint8_t local[64];
    std::vector<uint8_t> heap;
    uint8_t* nulls = local;
    // One bit per column, rounded up to bytes. The local array covers 512 columns; from 513 on the
    // heap buffer is used.
    if ((columns + 7) / 8 > sizeof local) {
        heap.assign((columns + 7) / 8, 0);
        nulls = heap.data();
    }
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nulls, record.pack, record.pack_length, log_table_.bitmap);
    uint32_t blob = 0;
    PackValue v;
    std::string text, line;
    for (size_t k = 0; k < columns && r.status == RP_OK; ++k) {
        const Column& c = *log_table_.order[k];
        // Values are read one after another from the same cursor, so a failed read ends the
        // columns; the row's long values are still printed below.
        if (!ReadPackValue(&r, c.domain, (c.flags & Column::NULLABLE) != 0, uint16_t(k), &v)) break;
        const char* name = log_table_.names[k].c_str();
        const LoggedValue kind = UploadValueText(c.domain, c.scale, v, &text);
        if (kind == LoggedValue::kLong) {
            // Numbers count the non-null long columns from 1. printBlobInfo numbers by position in
            // record.blobs, so the two agree only while that list has the same values in the same
            // order.
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1388, kMsgLongColumn, name, ++blob);
            continue;
        }
        const size_t width = kind == LoggedValue::kText  ? kTextLine
                             : kind == LoggedValue::kHex ? kHexLine
                                                         : ~size_t(0);
        size_t at = 0;
        // Empty text yields no piece, yet the column still gets its line; clearing stops the
        // previous value from showing there.
        if (!NextLogLine(text, width, &at, &line)) line.clear();
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1424, kMsgValue, name, line.c_str());
        while (NextLogLine(text, width, &at, &line))
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1425, kMsgLine, ("      " + line).c_str());
    }
    printBlobInfo(record);
}

void SyncUpload::printBlobInfo(const RowRecordView& record) {
    for (uint32_t k = 0; k < record.blob_count; ++k) {
        const a_hash_pos at = GetBlobRef(record.blobs + k * kBlobRef);
        uint32_t length = 0;
        // A skipped value keeps its number, since numbers come from k and not from a count of
        // printed ones.
        if (!blobs_ || !blobs_->GetBlobLen(at, &length)) continue;  // the send reports it
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1389, kMsgLongLength, k + 1, length);
        uint8_t first[32];
        const uint32_t n =
            blobs_->ReadBlob(at, first, length < sizeof first ? length : uint32_t(sizeof first));
        printBlobData(first, n, k + 1);
    }
}

void SyncUpload::printBlobData(const uint8_t* bytes, uint64_t length, uint32_t number) {
    static const char digits[] = "0123456789ABCDEF";
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1390, kMsgLongBegins, number);
    // Twenty bytes give a line of 16 and a line of 4; no bytes give only the heading. Both
    // prefixes are six characters wide, so the digits line up.
    for (uint64_t at = 0, line = 0; at < length && line < 2; at += 16, ++line) {
        char text[6 + 32 + 1];
        memcpy(text, line == 0 ? "    0x" : "      ", 6);
        size_t n = 6;
        for (uint64_t i = at; i < length && i < at + 16; ++i) {
            text[n++] = digits[bytes[i] >> 4];
            text[n++] = digits[bytes[i] & 15];
        }
        text[n] = 0;
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1425, kMsgLine, text);
    }
}
