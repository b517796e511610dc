// What a user's procedures give back to the synchronization client, in whole runs through its entry
// point against the test peer over TCP (fuzz_client_run.h): the rows of a scripted upload (the
// procedures of the publication select them from a table the input fills) and the entries hook
// procedures leave in "#hook_dict" (each hook copies the input's answers for it into the
// dictionary, changing the client's entries or adding its own).
// The database (made once by the stand-in's statements): DBA.t (id INTEGER key, name VARCHAR(20),
// amount NUMERIC(10,2), at TIMESTAMP, uid UNIQUEIDENTIFIER, note LONG VARCHAR; all but the key
// nullable) published WITH SCRIPTED UPLOAD through DBA.up_insert, up_update and up_delete, which
// hand their result columns as texts (the client reads them as the table's columns); hooks
// process_exit_code, set_upload_end_progress, end and abort.
// Checks, against a model of the rows and answers:
// - the run's exit code: the "new exit code" answer read as a number (decimal, "0x" hexadecimal or
//   octal, blanks around) when it is one of 16 bits, else an error and a code that is not 0 (the
//   run's own or 1); without that answer a run that ends 0 reported no error and one that fails
//   said why (an abort the hook asked for aside);
// - an upload the peer took whole (its table data and END_TRANSACTION) holds exactly the rows the
//   procedures gave, in order (inserts, updates with both images, deletes), each column the value
//   given: the key, the name's bytes, the amount's number, a timestamp and a UUID where the text is
//   one, the note's bytes whole; an upload whose rows hold a value the table cannot take (a name
//   of more bytes than its 20 characters take at most, a non-null key missing) or whose end progress is no
//   number ("end progress is bigint" true) fails with an error and the peer takes no upload;
// - nothing is read or written outside a buffer, and the run ends.
//
// Input: a mode byte (bit 0: an upload-only run), then records: a byte below 0x80 is a hook answer
// (the byte picks the hook and entry of kAnswers, modulo their count), a u16 length (little-endian)
// and the value; a byte from 0x80 is a row (bits 0-1: 1 insert, 2 delete, 3 update, 0 insert): the
// key (u16), then name, amount, at and uid (each a length byte, 255 for NULL, and the bytes; the
// name's bytes map to printable ASCII), then the note (u16 length, 0xFFFF for NULL, and the bytes);
// an update has a second image laid out alike.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "fuzz_accept.h"
#include "fuzz_client_run.h"
#include "fuzz_peer_server.h"
#include "fuzz_tools.h"
#include "testkit/sync_peer.h"
#include "testkit/sync_peer_codec.h"
#include "utils/decimal/ap.h"

namespace {

namespace sp = testkit::sync;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "procedures: %s\n", what.c_str());
    std::abort();
}

struct Answer {
    const char* hook;
    const char* entry;
};
const Answer kAnswers[] = {
    {"process_exit_code", "new exit code"},
    {"set_upload_end_progress", "end progress"},
    {"set_upload_end_progress", "end progress is bigint"},
    {"end", "error hook user state"},
    {"abort", "abort synchronization"},
    {"abort", "exit code"},
    {"process_exit_code", "an entry of the hook's own"},
    {"set_upload_end_progress", "generating download exclusion list"},
};
constexpr size_t kAnswerCount = sizeof kAnswers / sizeof kAnswers[0];

const char* const kImage =
    "id INTEGER, name LONG VARCHAR, amount LONG VARCHAR, at LONG VARCHAR, uid LONG VARCHAR, "
    "note LONG VARCHAR";

std::vector<std::string> statements() {
    std::vector<std::string> out(fuzzclient::schema().begin(), fuzzclient::schema().begin() + 11);
    const std::string image2 =
        "id2 INTEGER NULL, name2 LONG VARCHAR NULL, amount2 LONG VARCHAR NULL, at2 LONG VARCHAR "
        "NULL, uid2 LONG VARCHAR NULL, note2 LONG VARCHAR NULL";
    const std::string cols = "id, name, amount, at, uid, note";
    out.insert(
        out.end(),
        {"CREATE TABLE DBA.t (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20) NULL, amount NUMERIC(10,2) "
         "NULL, at TIMESTAMP NULL, uid UNIQUEIDENTIFIER NULL, note LONG VARCHAR NULL)",
         "CREATE TABLE DBA.src (seq INTEGER NOT NULL PRIMARY KEY, op INTEGER NOT NULL, id INTEGER NULL, name "
         "LONG VARCHAR NULL, amount LONG VARCHAR NULL, at LONG VARCHAR NULL, uid LONG VARCHAR NULL, note "
         "LONG VARCHAR NULL, " +
             image2 + ")",
         // Long texts only: the file is filled beside the engine, without its collations.
         "CREATE TABLE DBA.answers (hook LONG VARCHAR NOT NULL, entry LONG VARCHAR NOT NULL, value LONG "
         "VARCHAR NULL)",
         "CREATE PROCEDURE DBA.up_insert() RESULT (" + std::string(kImage) + ") BEGIN SELECT " + cols +
             " FROM DBA.src WHERE op = 1 ORDER BY seq; END",
         "CREATE PROCEDURE DBA.up_delete() RESULT (" + std::string(kImage) + ") BEGIN SELECT " + cols +
             " FROM DBA.src WHERE op = 2 ORDER BY seq; END",
         "CREATE PROCEDURE DBA.up_update() RESULT (" + std::string(kImage) + ", " +
             "id2 INTEGER, name2 LONG VARCHAR, amount2 LONG VARCHAR, at2 LONG VARCHAR, uid2 LONG VARCHAR, "
             "note2 LONG VARCHAR) BEGIN SELECT " +
             cols + ", id2, name2, amount2, at2, uid2, note2 FROM DBA.src WHERE op = 3 ORDER BY seq; END",
         "CREATE PUBLICATION DBA.p WITH SCRIPTED UPLOAD (TABLE DBA.t USING (PROCEDURE DBA.up_insert FOR "
         "UPLOAD INSERT, PROCEDURE DBA.up_update FOR UPLOAD UPDATE, PROCEDURE DBA.up_delete FOR UPLOAD "
         "DELETE))",
         "CREATE SYNCHRONIZATION USER rem1",
         "CREATE SYNCHRONIZATION SUBSCRIPTION TO DBA.p FOR rem1 TYPE tcpip ADDRESS 'host=h1'"});
    for (const char* hook : {"process_exit_code", "set_upload_end_progress", "end", "abort"}) {
        const std::string h = hook;
        out.push_back(
            "CREATE PROCEDURE DBA.sp_hook_dbvzsync_" + h +
            "() BEGIN UPDATE #hook_dict SET value = (SELECT a.value FROM DBA.answers a WHERE a.hook = '" + h +
            "' AND a.entry = #hook_dict.name) WHERE name IN (SELECT entry FROM DBA.answers WHERE hook = '" +
            h + "'); INSERT INTO #hook_dict SELECT entry, value FROM DBA.answers WHERE hook = '" + h +
            "' AND entry NOT IN (SELECT name FROM #hook_dict); END");
    }
    out.push_back("COMMIT");
    return out;
}

struct Site {
    fuzzclient::Site base;
    std::vector<sp::Column> columns;  // DBA.t as the rows travel: key first
};

short quiet(const char* text) {
    if (fuzzclient::show_run()) std::fprintf(stderr, "%s\n", text ? text : "");
    return 1;
}

const Site& site() {
    static const Site s = [] {
        Site made;
        made.base = fuzzclient::make_site(statements());
        fuzzclient::remove_at_exit(made.base.dir);
        VerbosityInfo verbosity = 0;
        SyncOutput* out =
            SyncOutput::AllocOutputObj(quiet, quiet, quiet, quiet, nullptr, nullptr, nullptr, 0);
        {
            SyncInfo info(&verbosity, SyncError::GetSyncError(), nullptr);
            if (!out || info.Initialize(made.base.connect.c_str()) != 1 || info.LoadSyncInfo() != 1)
                fail("the client database does not load");
            for (size_t i = 0; i < info.article_count(); ++i) {
                const Article* a = info.article_at(i);
                if (std::string(a->table_name) != "t") continue;
                for (int pass = 0; pass < 2; ++pass)
                    for (uint32_t c = 0; c < a->column_count; ++c) {
                        const Column& col = a->columns[c];
                        const bool key = (col.flags & Column::PRIMARY_KEY) != 0;
                        if (key != (pass == 0)) continue;
                        made.columns.push_back(
                            {col.name, uint8_t(col.domain),
                             uint8_t(((col.flags & Column::NULLABLE) ? 0x80 : 0) | (key ? 0x40 : 0)),
                             uint16_t(col.width)});
                    }
            }
            info.db()->Disconnect();
        }
        SyncError::FreeSyncError();
        SyncOutput::FreeOutputObj();
        if (made.columns.size() != 6) fail("DBA.t is not published");
        return made;
    }();
    return s;
}

// ---- The input ---------------------------------------------------------------------------------------

struct Text {
    bool null = true;
    std::string bytes;
};
struct Image {
    int64_t id = 0;
    Text name, amount, at, uid, note;
};
struct Row {
    uint8_t op = 1;
    Image image, second;
};
struct Input {
    bool upload_only = false;
    std::vector<Row> rows;
    std::vector<std::pair<size_t, std::string>> answers;  // kAnswers index, value (the last one counts)
};

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return uint16_t(lo | u8() << 8);
    }
    std::string bytes(size_t n) {
        n = std::min(n, size_ - at_);
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

Text short_text(Reader* r) {
    Text t;
    const uint8_t n = r->u8();
    if (n == 255) return t;
    t.null = false;
    t.bytes = r->bytes(n);
    return t;
}

Image image(Reader* r) {
    Image im;
    im.id = r->u16();
    im.name = short_text(r);
    for (char& c : im.name.bytes) c = char(0x20 + uint8_t(c) % 95);
    im.amount = short_text(r);
    im.at = short_text(r);
    im.uid = short_text(r);
    const uint16_t n = r->u16();
    if (n != 0xFFFF) {
        im.note.null = false;
        im.note.bytes = r->bytes(n);
    }
    return im;
}

Input parse(const uint8_t* data, size_t size) {
    Input in;
    Reader r(data, size);
    in.upload_only = r.u8() & 1;
    while (r.more()) {
        const uint8_t tag = r.u8();
        if (tag < 0x80) {
            const size_t which = tag % kAnswerCount;
            const uint16_t n = r.u16();
            in.answers.emplace_back(which, r.bytes(n));
            continue;
        }
        Row row;
        row.op = (tag & 3) == 0 ? 1 : uint8_t(tag & 3);
        row.image = image(&r);
        if (row.op == 3) row.second = image(&r);
        in.rows.push_back(row);
    }
    return in;
}

// ---- The database -------------------------------------------------------------------------------------

void bind_text(sqlite3_stmt* st, int at, const Text& t) {
    if (t.null)
        sqlite3_bind_null(st, at);
    else
        sqlite3_bind_text(st, at, t.bytes.data(), int(t.bytes.size()), SQLITE_TRANSIENT);
}

void bind_image(sqlite3_stmt* st, int first, const Image& im, bool present) {
    if (!present) {
        for (int k = 0; k < 6; ++k) sqlite3_bind_null(st, first + k);
        return;
    }
    sqlite3_bind_int64(st, first, im.id);
    bind_text(st, first + 1, im.name);
    bind_text(st, first + 2, im.amount);
    bind_text(st, first + 3, im.at);
    bind_text(st, first + 4, im.uid);
    bind_text(st, first + 5, im.note);
}

// The rows and answers written beside the engine, through the stand-in's file layer.
void fill(const Site& s, const Input& in) {
    sqlite3* db = fuzzclient::open_file(s.base.db, false);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO \"src\" VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &st,
                           nullptr) != SQLITE_OK)
        fail(std::string("cannot fill the rows: ") + sqlite3_errmsg(db));
    int seq = 0;
    for (const Row& row : in.rows) {
        sqlite3_reset(st);
        sqlite3_bind_int(st, 1, ++seq);
        sqlite3_bind_int(st, 2, row.op);
        bind_image(st, 3, row.image, true);
        bind_image(st, 9, row.second, row.op == 3);
        if (sqlite3_step(st) != SQLITE_DONE) fail(std::string("a row not written: ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "INSERT INTO \"answers\" VALUES (?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        fail(std::string("cannot fill the answers: ") + sqlite3_errmsg(db));
    for (size_t which = 0; which < kAnswerCount; ++which) {
        std::string value;
        bool given = false;
        for (const auto& a : in.answers)
            if (a.first == which) {
                value = a.second;
                given = true;
            }
        if (!given) continue;
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, kAnswers[which].hook, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, kAnswers[which].entry, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, value.data(), int(value.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE)
            fail(std::string("an answer not written: ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// ---- The model ------------------------------------------------------------------------------------------

// The answer given for kAnswers[which], as the client's text reads it (up to a NUL); null when none.
const std::string* answer(const Input& in, size_t which, std::string* text) {
    const std::string* found = nullptr;
    for (const auto& a : in.answers)
        if (a.first == which) found = &a.second;
    if (!found) return nullptr;
    *text = found->substr(0, strnlen(found->c_str(), found->size()));
    return text;
}

bool blank(char c) {
    return c == ' ';
}

bool truthy(const std::string& t) {
    if (t.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if ((t[i] | 0x20) != "true"[i]) return false;
    return true;
}

// A number as the hooks' integer entries are read: blanks around, an optional sign, then decimal
// digits, "0x" and hexadecimal digits, or "0" and octal digits.
bool hook_number(const std::string& text, int64_t* out) {
    size_t at = 0, end = text.size();
    while (at < end && blank(text[at])) ++at;
    while (end > at && blank(text[end - 1])) --end;
    bool negative = false;
    if (at < end && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    unsigned base = 10;
    if (end - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    } else if (end - at > 1 && text[at] == '0') {
        base = 8;
        ++at;
    }
    if (at == end) return false;
    uint64_t v = 0;
    for (; at < end; ++at) {
        const char c = text[at];
        unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                            : 99;
        if (d >= base) return false;
        if (v > (uint64_t(1) << 62)) return false;  // far beyond what is checked
        v = v * base + d;
    }
    *out = negative ? -int64_t(v) : int64_t(v);
    return true;
}

bool is_digits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "[-]d{1,8}[.d{1,2}]": a NUMERIC(10,2) written plainly; its value in hundredths.
bool plain_amount(const std::string& t, int64_t* cents) {
    const size_t sign = !t.empty() && t[0] == '-' ? 1 : 0;
    const size_t point = t.find('.');
    const size_t whole_end = point == std::string::npos ? t.size() : point;
    if (!is_digits(t, sign, whole_end) || whole_end - sign > 8) return false;
    if (point != std::string::npos && (!is_digits(t, point + 1, t.size()) || t.size() - point - 1 > 2))
        return false;
    int64_t v = 0;
    for (size_t i = sign; i < whole_end; ++i) v = v * 10 + (t[i] - '0');
    v *= 100;
    if (point != std::string::npos) {
        const std::string f = (t.substr(point + 1) + "00").substr(0, 2);
        v += (f[0] - '0') * 10 + (f[1] - '0');
    }
    *cents = sign ? -v : v;
    return true;
}

// "YYYY-MM-DD HH:NN:SS" of a real date between the years 1600 and 9999.
bool plain_timestamp(const std::string& t) {
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (t[i] < '0' || t[i] > '9') return false;
    const int y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
    const int h = std::stoi(t.substr(11, 2)), n = std::stoi(t.substr(14, 2)), s = std::stoi(t.substr(17, 2));
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1600 || m < 1 || m > 12 || d < 1 || d > days[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    return h < 24 && n < 60 && s < 60;
}

// "8-4-4-4-12" hexadecimal digits: the UUID's 16 bytes.
bool plain_uuid(const std::string& t, std::string* raw) {
    if (t.size() != 36) return false;
    raw->clear();
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
            ++i;
            continue;
        }
        int64_t v = 0;
        if (!hook_number("0x" + t.substr(i, 2), &v) || t[i] == '+' || t[i] == '-' || t[i + 1] == '-')
            return false;
        raw->push_back(char(v));
        i += 2;
    }
    return true;
}

enum class Verdict { Taken, Refused, Unknown };

// Whether the table takes the image; the values the peer must have, where the model knows them.
Verdict judge(const Image& im, const std::vector<sp::Value>& got, std::string* why) {
    Verdict v = Verdict::Taken;
    auto unknown = [&v] {
        if (v == Verdict::Taken) v = Verdict::Unknown;
    };
    // The name's width counts characters in this UTF-8 database: 20 of up to four bytes each.
    if (!im.name.null && im.name.bytes.size() > 80) return Verdict::Refused;
    if (!im.name.null && im.name.bytes.find('\0') != std::string::npos) unknown();
    if (!im.at.null && !plain_timestamp(im.at.bytes)) unknown();
    std::string raw;
    if (!im.uid.null && !plain_uuid(im.uid.bytes, &raw)) unknown();
    int64_t cents = 0;
    if (!im.amount.null && !plain_amount(im.amount.bytes, &cents)) unknown();
    if (got.empty()) return v;
    // The values, key first as the columns travel.
    auto check = [why](bool ok, const char* what) {
        if (!ok && why->empty()) *why = what;
    };
    check(got[0].number == im.id, "the key");
    check(got[1].null == im.name.null && (im.name.null || got[1].bytes == im.name.bytes), "the name");
    if (im.amount.null) {
        check(got[2].null, "the amount");
    } else if (plain_amount(im.amount.bytes, &cents)) {
        char text[80] = {};
        const bool printed =
            !got[2].null && !got[2].bytes.empty() &&
            numtos(reinterpret_cast<const ap*>(got[2].bytes.data()), text, sizeof text - 1) >= 0;
        check(printed && std::llround(std::strtod(text, nullptr) * 100) == cents, "the amount");
    }
    if (im.at.null || plain_timestamp(im.at.bytes)) check(got[3].null == im.at.null, "the timestamp");
    if (im.uid.null)
        check(got[4].null, "the UUID");
    else if (plain_uuid(im.uid.bytes, &raw))
        check(!got[4].null && got[4].bytes == raw, "the UUID");
    check(got[5].null == im.note.null && (im.note.null || got[5].bytes == im.note.bytes), "the note");
    return v;
}

// ---- What the peer took --------------------------------------------------------------------------------

struct Upload {
    bool table_data = false, ended = false;
    std::vector<uint8_t> ops;
    std::vector<std::vector<sp::Value>> images, seconds;
    bool decoded = true;
};

Upload taken(sp::SyncPeer* peer, const std::vector<sp::Column>& columns) {
    Upload u;
    const size_t bitmap = sp::image_bitmap(columns);
    for (const sp::Received& r : peer->received()) {
        if (fuzzclient::show_run())
            std::fprintf(stderr, "peer took command %u (%zu bytes)\n", r.id, r.body.size());
        if (r.id == 17) u.ended = true;
        if (r.id != 19) continue;
        u.table_data = true;
        const std::string& body = r.body;
        size_t at = 0;
        for (;;) {
            if (at >= body.size()) {
                u.decoded = false;
                break;
            }
            const uint8_t op = uint8_t(body[at++]);
            if (op == 0) break;
            std::vector<sp::Value> image, second;
            size_t used = 0;
            if (!sp::decode_download_row(columns, std::string_view(body).substr(at), bitmap, &image, &used,
                                         op != 2)) {
                u.decoded = false;
                break;
            }
            at += used;
            if (op == 3) {
                if (at >= body.size() || body[at++] != 1 ||
                    !sp::decode_download_row(columns, std::string_view(body).substr(at), bitmap, &second,
                                             &used)) {
                    u.decoded = false;
                    break;
                }
                at += used;
            }
            u.ops.push_back(op);
            u.images.push_back(image);
            u.seconds.push_back(second);
        }
        if (at != body.size()) u.decoded = false;
    }
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzztools::start_tools();
    site();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Site& s = site();
    const Input in = parse(data, size);
    fuzzclient::reset(s.base);
    fill(s, in);
    fuzzaccept::take();

    sp::PeerSetup setup;
    setup.password_key = VZ_DEFAULT_PASSWORD_KEY;
    setup.download = std::string(1, '\0');
    sp::SyncPeer peer(setup);
    fuzzclient::PeerServer server(&peer);
    fuzzclient::RunSpec spec;
    if (in.upload_only) spec.extended_options = "UploadOnly=YES";
    const int code = fuzzclient::run(s.base, spec, &server);
    const int errors = fuzzclient::errors();
    const Upload upload = taken(&peer, s.columns);
    if (fuzzclient::show_run())
        std::fprintf(stderr, "exit code %d, %d errors, %zu rows taken\n", code, errors, upload.ops.size());

    // The exit code.
    std::string text;
    if (answer(in, 0, &text)) {
        int64_t v = 0;
        const bool number = text.size() <= 10240 && hook_number(text, &v) && v >= INT16_MIN && v <= INT16_MAX;
        if (number && code != int(uint16_t(v)) && code != int(v))
            fail("the exit code is not the hook's number");
        // No number: the hook failed, which is said; the run keeps its own code, or 1 for a success.
        if (!number && (code == 0 || errors == 0)) fail("an exit code that is no number was taken");
    } else if ((code == 0) != (errors == 0) && !(answer(in, 4, &text) && truthy(text))) {
        fail(code == 0 ? "a run that reported an error ended 0" : "a failed run said nothing");
    }

    // The upload, when the peer took it.
    bool refused = false, known = true;
    for (const Row& row : in.rows) {
        std::string why;
        for (const Image* im : {&row.image, &row.second}) {
            if (im == &row.second && row.op != 3) continue;
            const Verdict v = judge(*im, {}, &why);
            refused |= v == Verdict::Refused;
            known &= v == Verdict::Taken;
        }
    }
    // The end progress: a number when the hook says it gives one, else a time (not modelled).
    std::string bigint, progress;
    if (answer(in, 2, &bigint) && truthy(bigint)) {
        if (!answer(in, 1, &progress)) {
            known = false;
        } else {
            size_t at = 0, end = progress.size();
            while (at < end && blank(progress[at])) ++at;
            while (end > at && blank(progress[end - 1])) --end;
            if (!is_digits(progress, at, end) || end - at > 15 ||
                std::stoull(progress.substr(at, end - at)) > 255611203259999ull)
                refused = true;
        }
    } else if (answer(in, 1, &progress)) {
        known = false;
    }
    const bool aborted = answer(in, 4, &text) && truthy(text);
    if (upload.table_data && !upload.decoded) fail("the peer cannot read the table data the client sent");
    if (upload.ended) {
        if (refused) fail("an upload with a row the table cannot take was sent whole");
        size_t k = 0;
        auto next = [&](uint8_t op) {
            for (const Row& row : in.rows) {
                if (row.op != op) continue;
                if (k >= upload.ops.size()) fail("a row the procedures gave is missing from the upload");
                if (upload.ops[k] != op) fail("a row went up as another operation");
                std::string why;
                judge(row.image, upload.images[k], &why);
                if (op == 3) judge(row.second, upload.seconds[k], &why);
                if (!why.empty()) fail("an uploaded row differs from the procedure's in " + why);
                ++k;
            }
        };
        next(1);
        next(3);
        next(2);
        if (k != upload.ops.size()) fail("the upload holds rows the procedures did not give");
    } else if (known && !refused && errors == 0 && !aborted) {
        fail("a run without an error did not upload");
    }
    if (refused && errors == 0) fail("a row the table cannot take was not refused with a message");
    return 0;
}
