/*
 * Turns the row changes, procedure calls and transaction bounds found by a log scan into text
 * commands for a receiving host. LogDXG offers handlers that share one a_dxg_state, made by
 * DXGInit; DXGSetConnection must pick the store and call record before a connection's operations
 * arrive. A handler opens a command with clause, appends text to s->cmd and passes it to the store
 * with finish. DXGEndTransaction sends the stored entries through the output callback or, for
 * another kind of ending, drops them. Calls can replace row commands, so each connection keeps its
 * own call state and transaction phase.
 */
#include "dbtools/logtools/transfer_language.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbtools/log/grouped_output.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/vstore.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/config/conn_tables.h"
#include "utils/config/data_source.h"
#include "utils/locale/conv/charset_converter.h"
#include "utils/text/ascii.h"

namespace {

constexpr unsigned kMsgNoBegin = 6187;     // an operation outside a begun transaction
constexpr unsigned kMsgMarkerUser = 6136;  // a marker from a user the scan does not select
constexpr unsigned kMsgBadMarker = 6116;   // a marker call without its one text parameter
constexpr uint8_t kEntryRow = 3;           // a_op_type OP_ROW
constexpr uint8_t kEntryCommit = 11;       // a_op_type OP_COMMIT
constexpr uint8_t kEntryUndone = 27;       // a_op_type OP_UNDONE
constexpr uint32_t kPartLength = 3072;     // bytes of a long value per writetext command
// Stands in when the scan gives level 0. Being below 101, it makes DXGUpdate list the unchanged
// columns as well.
constexpr uint32_t kDefaultLanguageLevel = 100;
constexpr unsigned kMsgConversionFailed = 14001;  // (d) national text that does not convert
constexpr unsigned kMsgConversionInvalid = 13993;
constexpr unsigned kMsgConversionUnmappable = 13994;
constexpr unsigned kMsgConversionTruncated = 14000;
// Least source length assumed when national_text sizes its buffer, and part of the extra room when
// a converter asks for more.
constexpr size_t kWideBuffer = 16384;

// The clause pieces must stay arrays, not pointers: DXGLayout takes their lengths with sizeof, and
// a change to their text moves the offsets it computes.
const char kClauseHead[] = "distribute @origin_time='";
const char kClauseQid[] = "', @origin_qid=0x";
const char kClauseTran[] = ", @tran_id=0x";

// Call states.
enum : uint32_t {
    // No call is open, so row operations write plain row commands.
    CALL_NONE = 0,
    // A call has begun and its text waits in `pending`; the next row operation or the call's end
    // decides what becomes of it.
    CALL_PENDING = 1,
    // An insert or delete arrived while the call was pending: the text was dropped and the rows go
    // out as ordinary commands.
    CALL_ROWS = 2,
    // An update has already carried the call's text, so further rows inside the call write no
    // command.
    CALL_TABLE_FUNCTION = 3,
    // The call itself was written as "execute repfunc", so the rows inside it write no command.
    CALL_FUNCTION = 4
};

// What the writer keeps with each connection.
struct a_dxg_call {
    uint32_t state = CALL_NONE;
    // Procedure name, a space and the parameters, kept until an update takes them as its function
    // or the call's end executes them.
    std::string pending;
    // How far the open transaction has come; clause and DXGBeginTransaction use it to decide on a
    // begin command, and DXGCommit to tell an empty commit.
    uint32_t phase = DXG_PHASE_NONE;
    // Calls begun and not yet ended; when it falls to zero the state returns to CALL_NONE whatever
    // the stack holds.
    uint32_t nesting = 0;
    // The bottom CALL_NONE is not popped, so back() has an element to read when a call ends.
    std::vector<uint32_t> stack{CALL_NONE};
};

struct a_dxg_state {
    a_output_callback output = nullptr;
    // Its address goes to the output callback and, through DXGStartup, to the caller, so it must
    // live as long as this state.
    a_dxg_output out = {};
    a_log_operation* op = nullptr;
    a_message_callback errorrtn = nullptr, msgrtn = nullptr;
    uint64_t op_pos = 0;
    uint32_t date = 0;
    uint16_t log_version = 0;
    uint16_t generation = 0;
    uint32_t language_level = kDefaultLanguageLevel;
    bool owner_qualified = false;
    bool for_clause = false;
    std::string for_user;   // quoted
    // 60 digits for the server, 60 for the database and a closing zero byte.
    char origin[121] = {};  // server and database name digits
    VStore* store = nullptr;
    uint16_t conn = 0;
    // Borrowed from `calls`; null until DXGSetConnection runs and again after DXGRelease.
    a_dxg_call* call = nullptr;
    // Owns the records through pointers, so the addresses handed out by DXGGetConnection stay good
    // when the vector grows.
    std::vector<std::unique_ptr<a_dxg_call>> calls;  // of every connection seen
    std::string cmd;                                 // the command being built
    // National text goes to the host in UTF-16: the converter of the last character set used.
    std::unique_ptr<CharsetConverter> national;
    // Label the converter was built for; a different label makes national_text build a new one.
    std::string national_from;
    PivotBuffer pivot;
    // Result of the latest conversion. The next call of national_text overwrites it, so it has to
    // be used up before then.
    std::string wide;
};

// The scan holds the state as an opaque handle; DXGInit makes the opposite cast.
a_dxg_state* S(a_logop_state* s) {
    return reinterpret_cast<a_dxg_state*>(s);
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Writes the lowest `digits` hex digits, highest first and padded with zeros: 0x1a in 4 digits
// gives 001a. Higher digits of a larger value are dropped.
void hex_digits(std::string& out, uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHexLower[(value >> (4 * i)) & 15];
}

// A name's text; 60 digits of at most 30 characters, left-padded with zeros.
void name_digits(char* out, const char* name) {
    // Zeros go in first, so a null name leaves a field of 60 zeros. No closing zero byte is
    // written; make_origin sets one for the whole string.
    std::memset(out, '0', 60);
    if (name == nullptr) return;
    size_t n = std::strlen(name);
    if (n > 30) n = 30;
    // Right-aligns the digits: for "db" the pointer starts at 56, giving 56 zeros and then 6462.
    char* p = out + 60 - 2 * n;
    for (size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(name[i]);
        *p++ = kHexLower[b >> 4];
        *p++ = kHexLower[b & 15];
    }
}

void make_origin(a_dxg_state* s, const char* connect) {
    // The whole field is set to zeros before parsing, so a missing or unreadable connect string
    // still yields 120 digits, the length DXGLayout counts on.
    std::memset(s->origin, '0', 120);
    s->origin[120] = 0;
    if (connect == nullptr) return;
    a_string_parms parms = {};
    if (ParseEsqlRtStringParms(connect, &parms) == 0 && parms.values) {
        name_digits(s->origin, parms.count > ESQLRT_ServerName ? parms.values[ESQLRT_ServerName] : nullptr);
        name_digits(s->origin + 60,
                    parms.count > ESQLRT_DatabaseName ? parms.values[ESQLRT_DatabaseName] : nullptr);
    }
    // Runs after a failed parse too; the names were copied as digits before this point.
    FreeStringParms(&parms);
}

// ASCII letters, digits and underscores, not starting with a digit: "no_1" passes, while "1a", "a
// b" and an empty name do not.
bool regular_name(const char* p, uint64_t n) {
    if (n == 0 || !(ascii::is_alpha(p[0]) || p[0] == '_')) return false;
    for (uint64_t i = 1; i < n; ++i)
        if (!(ascii::is_alnum(p[i]) || p[i] == '_')) return false;
    return true;
}

// A name as the language reads it: plain when it is a regular identifier, otherwise between
// double quotes, so that no delimiter in it ends the command's structure.
void put_name(std::string& out, const a_log_value& v) {
    if (v.bytes == nullptr || (v.flags & LOGVAL_NULL)) {
        out += "NULL";
    } else if (regular_name(v.bytes, v.length) && !(v.flags & LOGVAL_NEEDS_QUOTES)) {
        out.append(v.bytes, v.length);
    } else {
        out += DXGQuoted(v.bytes, v.length, '"');
    }
}

// No bytes become '' rather than a bare 0x; otherwise each byte gives two digits, so 0x1F and 0x00
// are written as 0x1F00.
void put_hex(std::string& out, const char* bytes, uint64_t n) {
    if (n == 0) {
        out += "''";
        return;
    }
    out += "0x";
    for (uint64_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        out += kHexUpper[b >> 4];
        out += kHexUpper[b & 15];
    }
}

bool plain_value(const char* p, uint64_t n) {
    // An empty text is not plain, so put_value writes it as '' and does not leave a gap after the
    // equals sign.
    if (n == 0) return false;
    for (uint64_t i = 0; i < n; ++i)
        if (!(ascii::is_alnum(p[i]) || p[i] == '.' || p[i] == '-' || p[i] == '+')) return false;
    return true;
}

// The national text in UTF-16 (little-endian, as every conversion of the house) into s->wide; a
// long value comes in pieces, the first with `start`, the last with `end`. An unknown character
// set or text that does not convert ends the scan: a host must not receive other text in its place.
void national_text(a_dxg_state* s, const char* charset, const char* bytes, uint64_t length, bool start,
                   bool end) {
    // The converter is kept between calls because a long value needs its state from piece to
    // piece, and rebuilt when the label differs.
    if (!s->national || s->national_from != charset) {
        s->national.reset();
        const CharsetInfo* from = UTLocale::GetCharsetInfoFromLabel(charset, CSLABEL_ANY);
        const CharsetInfo* to = UTLocale::GetCharsetInfoFromLabel("UTF-16LE", CSLABEL_ANY);
        if (from && to) {
            s->national.reset(new (std::nothrow) CharsetConverter(&Locale, to, from));
            if (s->national && !s->national->valid()) s->national.reset();
        }
        if (!s->national) {
            MessageByID(s->errorrtn, kMsgConversionFailed, int(CONV_STEP_FAILED));
            _log_suicide(LOG_EXIT_CORRUPT);
            return;
        }
        s->national->converter()->set_report_mask(CONV_EVENT_INVALID | CONV_EVENT_UNMAPPABLE |
                                                  CONV_EVENT_TRUNCATED);
        s->national_from = charset;
        // A new converter has no earlier piece to continue, so the conversion starts afresh
        // whatever the caller passed.
        start = true;
    }
    if (start) {
        // Converter state and pivot are cleared together; characters left in either from an
        // earlier value would otherwise run into this one.
        s->national->Reset();
        s->pivot._fill = 0;
    }
    s->wide.clear();
    // Twice the text holds it in UTF-16; the buffer grows should a converter want more.
    size_t room = 2 * (length > kWideBuffer ? length : kWideBuffer);
    const void* in = bytes;
    const void* in_end = bytes + length;
    for (;;) {
        const size_t used = s->wide.size();
        s->wide.resize(used + room);
        // Taken anew on each round, because the resize may have moved the buffer.
        void* out = &s->wide[used];
        const int rc = s->national->ContinueConvert(s->pivot, &out, &s->wide[0] + s->wide.size(), &in, in_end,
                                                    end ? 1u : 0u);
        // Cuts off the unused room, so the size is the number of bytes converted so far and the
        // next round appends right behind them.
        s->wide.resize(size_t(static_cast<char*>(out) - &s->wide[0]));
        if (rc == CONV_DONE) return;
        if (rc != CONV_MORE) {
            const unsigned message = rc == CONV_INVALID      ? kMsgConversionInvalid
                                     : rc == CONV_UNMAPPABLE ? kMsgConversionUnmappable
                                     : rc == CONV_TRUNCATED  ? kMsgConversionTruncated
                                                             : kMsgConversionFailed;
            MessageByID(s->errorrtn, message, rc);
            _log_suicide(LOG_EXIT_CORRUPT);
            return;
        }
        // Each retry asks for more than has been written so far, so a long text needs few rounds.
        room = s->wide.size() + kWideBuffer;
    }
}

// The national character set of a value, if it is national text.
const char* national_charset(const a_column_value* cv) {
    // A set given with the value itself goes before that of its column. Null means the value is
    // not national text.
    if (cv->value.national_charset) return cv->value.national_charset;
    return cv->column ? cv->column->national_charset : nullptr;
}

// A value of a row command or a call; `national` converts national text to UTF-16 first. The
// decoder carries national text as bytes (binary) with its character set: the set decides.
void put_value(std::string& out, const a_log_value* v, a_dxg_state* national = nullptr,
               const char* charset = nullptr) {
    // The tests run in order of precedence: null first, then conversion, raw hex, identifier,
    // quoted text and last the bare value. A bit count that is not a multiple of 8 skips the
    // conversion and goes out as hex.
    if (v == nullptr || (v->flags & LOGVAL_NULL) || v->bytes == nullptr) {
        out += "NULL";
    } else if (national && charset && v->bit_count % 8 == 0) {
        national_text(national, charset, v->bytes, v->length, true, true);
        put_hex(out, national->wide.data(), national->wide.size());
    } else if ((v->flags & LOGVAL_BINARY) || v->national_charset || v->bit_count % 8 != 0) {
        put_hex(out, v->bytes, v->length);
    } else if (v->flags & LOGVAL_IDENTIFIER) {
        out += DXGQuoted(v->bytes, v->length, '"');
    } else if ((v->flags & LOGVAL_NEEDS_QUOTES) || !plain_value(v->bytes, v->length)) {
        // A value the log did not mark as text is still quoted unless it is plainly a number.
        out += DXGQuoted(v->bytes, v->length, '\'');
    } else {
        out.append(v->bytes, v->length);
    }
}

// How a long value is named in a row command, by its place.
const char* status_text(uint32_t status, bool null, const a_log_column* column) {
    // The status comes from the caller: 0 for an insert's new values, 1 for an update's new
    // values, 2 for a delete's old values, 3 for an old value the update replaced, and 4 for one
    // it did not touch.
    switch (status) {
        case 0:
            return null ? "tpnull always_rep" : "hastext always_rep";
        case 1:
            return null ? "zerolen always_rep" : "hastext always_rep";
        case 2:
            return "always_rep";
        case 3:
            if (null) return "zerolen always_rep";
            return column && (column->flags & LOGCOL_NULLABLE) ? "tpinit always_rep" : "hastext always_rep";
        default:
            return "notrep always_rep";
    }
}

void put_column_value(a_dxg_state* s, std::string& out, const a_column_value* cv, uint32_t status) {
    // Writes @name=value. For a long value held apart from the row, a status takes the place of
    // the data, which long_value sends in commands of its own.
    out += "@";
    if (cv->column)
        put_name(out, cv->column->name);
    else
        out += "NULL";
    out += "=";
    if (cv->in_variable)
        out += status_text(status, (cv->value.flags & LOGVAL_NULL) != 0, cv->column);
    else
        put_value(out, &cv->value, s, national_charset(cv));
}

const a_column_value* find_column(const a_val_list* list, const a_column_value* cv) {
    // Columns match by the address of their description, not by name, so both lists must refer to
    // the same column objects.
    for (const a_column_value* x = list->first; x; x = x->next)
        if (x->column == cv->column) return x;
    return nullptr;
}

void put_table(a_dxg_state* s, std::string& out, const a_log_table* t) {
    // Owner and table share one pair of quotes, as in "dbo.t1"; without an owner the table's name
    // alone follows the rules of put_name.
    if (s->owner_qualified && t->owner.bytes && t->owner.length) {
        std::string both(t->owner.bytes, t->owner.length);
        both += ".";
        if (t->name.bytes) both.append(t->name.bytes, t->name.length);
        out += DXGQuoted(both.data(), both.size(), '"');
    } else {
        put_name(out, t->name);
    }
}

// ---- Clause and entries ---------------------------------------------------------------------

void begin_command(a_dxg_state* s);

// Opens the command's entry with its distribute clause; kind 0, 100 or 200, and for a part of a
// long value its column number + 1 and its offset + 2.
void clause(a_dxg_state* s, uint32_t kind, uint32_t field1 = 0, uint32_t field2 = 0) {
    // An operation may arrive with no begin seen on this connection. A message is raised and a
    // begin command written first, so the host still gets its rows inside a transaction. The
    // nested call has another kind and so does not come back here.
    if (kind == DXG_OPERATION && s->call->phase == DXG_PHASE_NONE) {
        MessageByID(s->errorrtn, kMsgNoBegin);
        begin_command(s);
        s->call->phase = DXG_PHASE_OPERATIONS;
    }
    if (kind == DXG_OPERATION) s->call->phase = DXG_PHASE_OPERATIONS;
    // Opened after the possible begin command above, which opens and fills an entry of its own.
    s->store->opInit(kind == DXG_COMMIT ? kEntryCommit : kEntryRow, kind, 0);
    const a_dxg_layout& at = DXGLayout();
    std::string& c = s->cmd;
    // Whatever was in the buffer is lost here, so a caller must append its text after this call,
    // not before.
    c.clear();
    c += kClauseHead;
    c.append(kDxgFillerLength, char(kDxgTimeFiller));
    c += kClauseQid;
    // The id has 4 generation digits, 8 fixed ones, the transaction filler, 16 for the log
    // position, 8 for each field, a fixed 00 and 2 for the kind. The 64 in DXGLayout is their sum
    // with a filler of 16, so both places must change together.
    hex_digits(c, s->generation, 4);
    c += "00000100";
    c.append(kDxgFillerLength, char(kDxgTransactionFiller));
    hex_digits(c, s->op_pos, 16);
    // Both fields are 0 except for parts of long values. The parts of one row share its log
    // position, and the fields tell them apart: in column 3 the first part has 4 and 2, the second
    // 4 and 3074.
    hex_digits(c, field1, 8);
    hex_digits(c, field2, 8);
    c += "00";
    hex_digits(c, kind == DXG_BEGIN ? 0 : kind == DXG_OPERATION ? 0x64 : 0xc8, 2);
    c += kClauseTran;
    c.append(kDxgFillerLength, char(kDxgTransactionFiller));
    c += s->origin;
    c += " ";
    (void)at;
}

void finish(a_dxg_state* s) {
    // Adds the bytes to the entry that clause opened, so each finish needs a clause before it.
    s->store->write(s->cmd.data(), int(s->cmd.size()));
    s->cmd.clear();
}

void begin_command(a_dxg_state* s) {
    clause(s, DXG_BEGIN);
    s->cmd += "begin transaction";
    // The password's place stays empty: the output fills it in, so it never reaches a page.
    if (s->for_clause) s->cmd += " for " + s->for_user + "/''";
    s->cmd += "\n";
    finish(s);
    // Set after the write; from here DXGBeginTransaction writes no second begin until the
    // transaction ends.
    s->call->phase = DXG_PHASE_BEGUN;
}

void mark_undo_adjust(a_dxg_state* s) {
    // Row handlers call this before they know whether a command will follow, so the marks are set
    // for rows that leave just an undone entry too.
    s->store->mark |= V_MARK_ROW_OPS | V_MARK_UNDO_UNIT;
}

void undone(a_dxg_state* s) {
    // An entry without text: opened, but nothing is written to it.
    s->store->opInit(kEntryUndone, 0, 0);
}

// ---- Long values ----------------------------------------------------------------------------

struct a_blob_part {
    a_dxg_state* s;
    const a_column_value* cv;
    // Needed since a piece's own offset counts bytes of the source text, while the host is told
    // offsets in the converted text.
    uint64_t wide_total;  // UTF-16 bytes of national text sent so far
};

// Names the value by the table it carries, in single quotes and with the owner when asked for; the
// column name is added by blob_part.
std::string writetext_head(a_dxg_state* s, const a_column_value* cv) {
    std::string name;
    const a_log_table* t = cv->table;
    if (t && s->owner_qualified && t->owner.bytes && t->owner.length) {
        name.append(t->owner.bytes, t->owner.length);
        name += ".";
    }
    if (t && t->name.bytes)
        name.append(t->name.bytes, t->name.length);
    else
        name += "NULL";
    return "applied " + DXGQuoted(name.data(), name.size(), '\'') + ".cv_writetext append ";
}

// Called by the store for each piece of a long value. Cuts the piece into parts of at most 3072
// bytes and writes one command for each, every one with its own clause.
int blob_part(a_output_param* context, a_output_share*, void* record) {
    auto* b = reinterpret_cast<a_blob_part*>(context);
    auto* piece = static_cast<a_output_data*>(record);
    a_dxg_state* s = b->s;
    const a_column_value* cv = b->cv;
    const char* data = static_cast<const char*>(piece->data);
    // National text (stored as text, with its set) goes over in UTF-16 whatever binary mark its
    // column carries: parts, offsets and the total length count UTF-16 bytes.
    const char* charset = piece->blob_kind == 2 ? nullptr : national_charset(cv);
    const bool binary =
        piece->blob_kind == 2 || (!charset && ((cv->value.flags & LOGVAL_BINARY) ||
                                               (cv->column && (cv->column->flags & LOGCOL_BINARY))));
    const uint32_t column = cv->column ? cv->column->column_number : 0;
    // The last piece has no successor and reaches the full length; `total` is the number of bytes
    // that came before this piece.
    const bool final_piece =
        !piece->continues_next && uint64_t(piece->total) + piece->length >= piece->blob_length;
    uint64_t length = piece->length, offset = piece->total, total = piece->blob_length;
    if (charset) {
        // A piece at offset 0 opens the value, so the count of converted bytes starts over.
        if (piece->total == 0) b->wide_total = 0;
        national_text(s, charset, data, piece->length, piece->total == 0, final_piece);
        data = s->wide.data();
        length = s->wide.size();
        offset = b->wide_total;
        b->wide_total += length;
        total *= 2;
    }
    // An empty value still takes one turn, so the host gets a command marked both first and last.
    // A piece of 7000 bytes gives parts of 3072, 3072 and 856 bytes.
    for (uint64_t at = 0; at < length || (at == 0 && length == 0); at += kPartLength) {
        const uint32_t n = uint32_t(length - at < kPartLength ? length - at : kPartLength);
        // First and last of the whole value: a value staged in several pieces must not start
        // over, nor end, at each of them.
        const uint64_t done = offset + at;
        const bool first = done == 0;
        const bool last = at + n >= length && final_piece;
        // Passes column + 1 and offset + 2, so neither field is 0 here for the first part of an
        // ordinary column.
        clause(s, DXG_OPERATION, column + 1, uint32_t(done + 2));
        s->cmd += writetext_head(s, cv);
        if (first) s->cmd += "first ";
        if (last) s->cmd += "last ";
        s->cmd += "changed ";
        if (first) s->cmd += "with log textlen = " + std::to_string(total) + " ";
        s->cmd += "@";
        if (cv->column && cv->column->name.bytes)
            s->cmd += DXGQuoted(cv->column->name.bytes, cv->column->name.length, '"');
        else
            s->cmd += "NULL";
        s->cmd += binary ? "=~/" : "=~.";
        // The part's length as three base-64 digits, each shifted up from '!'. 3072 is 0, 48, 0
        // and gives !Q!; 856 is 0, 13, 24 and gives !.9.
        s->cmd += char('!' + n / 4096);
        s->cmd += char('!' + (n % 4096) / 64);
        s->cmd += char('!' + n % 64);
        s->cmd.append(data + at, n);
        s->cmd += "\n";
        finish(s);
        if (length == 0) break;
    }
    // Reports the source bytes taken, not the converted ones, which may differ in number.
    return int(piece->length);
}

void long_value(a_dxg_state* s, const a_column_value* cv) {
    // Nothing follows for values held in the row, nor for nulls, whose status in the row command
    // already says so.
    if (!cv->in_variable || (cv->value.flags & LOGVAL_NULL)) return;
    // Lives on the stack, which is enough because the store uses it during this call.
    a_blob_part b{s, cv, 0};
    s->store->outputBlob(cv->variable_number, blob_part, reinterpret_cast<a_output_param*>(&b), nullptr);
}

// ---- Row commands ---------------------------------------------------------------------------

// Whether the row operation writes a command; otherwise it leaves an undone entry.
bool row_command(a_dxg_state* s, uint32_t user_selected, bool update) {
    // Without a call record there is no phase to check, so the row can write no command.
    if (s->call == nullptr) return false;
    const a_log_table* t = s->op->current_table;
    if (!(t->flags & LOGTAB_REPLICATED) || !user_selected) return false;
    a_dxg_call* c = s->call;
    // An insert or delete cannot carry the call as its function. The call's text is given up and
    // this row, with those after it, is sent on its own.
    if (c->state == CALL_PENDING && !update) {
        c->pending.clear();
        c->state = CALL_ROWS;
    }
    // An update is let through while the call is pending, since DXGUpdate puts the call's text in
    // place of the plain update. Once a call has been sent, in either form, its rows are refused
    // here.
    return c->state == CALL_NONE || c->state == CALL_ROWS || (update && c->state == CALL_PENDING);
}

void put_values(a_dxg_state* s, std::string& out, const a_val_list* list, uint32_t status, bool* any) {
    for (const a_column_value* cv = list->first; cv; cv = cv->next) {
        // The flag belongs to the caller, so several lists can be joined with commas between them
        // and none in front.
        if (*any) out += ",";
        put_column_value(s, out, cv, status);
        *any = true;
    }
}

}  // namespace

const a_dxg_layout& DXGLayout() {
    static const a_dxg_layout layout = [] {
        a_dxg_layout l;
        // The arrays count their closing zero byte, hence the - 1 in each sum. The first gives 25,
        // the length of the text up to the opening quote of the time.
        l.time_at = sizeof kClauseHead - 1;
        l.qid_at = l.time_at + kDxgFillerLength + sizeof kClauseQid - 1;
        // Skips the 4 generation digits and the 8 fixed ones that clause writes before the filler.
        l.qid_transaction_at = l.qid_at + 12;
        l.transaction_at = l.qid_at + 64 + sizeof kClauseTran - 1;
        // Adds the 120 origin digits and the space, so this is where the command's own text
        // begins.
        l.clause_length = l.transaction_at + kDxgFillerLength + 120 + 1;
        return l;
    }();
    return layout;
}

std::string DXGQuoted(const char* text, uint64_t length, char quote) {
    // Each quote inside the text is doubled so it cannot close the string early: O'B in single
    // quotes becomes 'O''B'. No text gives just the two quotes.
    std::string out(1, quote);
    for (uint64_t i = 0; i < length; ++i) {
        out += text[i];
        if (text[i] == quote) out += quote;
    }
    out += quote;
    return out;
}

uint32_t DXGPasswordOffset(const char* user) {
    const std::string quoted = DXGQuoted(user ? user : "", user ? std::strlen(user) : 0, '\'');
    // Lands between the two empty quotes of the begin command. For user sa it is 22 for the words,
    // 4 for 'sa' and 2 for the slash and opening quote: 28 past the clause.
    return DXGLayout().clause_length + uint32_t(sizeof "begin transaction for " - 1 + quoted.size() + 2);
}

namespace {

int DXGScanStart(a_logop_state*, uint64_t) {
    return 1;
}
int DXGScanStop(a_logop_state*, uint64_t, uint32_t, uint32_t) {
    return 1;
}
int DXGSetOperationPos(a_logop_state* st, uint64_t position) {
    // Goes into the origin id of each command written until the next position is set, so it must
    // be set before the operation's handler runs.
    S(st)->op_pos = position;
    return 1;
}
int DXGStatistic(a_logop_state* st, uint16_t, uint16_t version) {
    S(st)->log_version = version;
    return 1;
}

int DXGInsert(a_logop_state* st, uint32_t user_selected, uint64_t) {
    a_dxg_state* s = S(st);
    if (s->store == nullptr || s->op->current_table == nullptr) return 1;
    mark_undo_adjust(s);
    // Rows that write no command still leave an entry in the store.
    if (!row_command(s, user_selected, false)) return undone(s), 1;
    const a_val_list* nv = &s->op->new_values;
    clause(s, DXG_OPERATION);
    s->cmd += "applied ";
    put_table(s, s->cmd, s->op->current_table);
    s->cmd += ".cv_insert yielding after ";
    bool any = false;
    put_values(s, s->cmd, nv, 0, &any);
    s->cmd += "\n";
    finish(s);
    // After finish, because each part opens a command of its own in the same buffer; the host sees
    // the row before its long values.
    for (const a_column_value* cv = nv->first; cv; cv = cv->next) long_value(s, cv);
    return 1;
}

int DXGDelete(a_logop_state* st, uint32_t user_selected, uint64_t) {
    a_dxg_state* s = S(st);
    if (s->store == nullptr || s->op->current_table == nullptr) return 1;
    mark_undo_adjust(s);
    if (!row_command(s, user_selected, false)) return undone(s), 1;
    clause(s, DXG_OPERATION);
    s->cmd += "applied ";
    put_table(s, s->cmd, s->op->current_table);
    s->cmd += ".cv_delete yielding before ";
    bool any = false;
    // With status 2 a long value is named as always_rep; its data is not sent for a delete.
    put_values(s, s->cmd, &s->op->old_values, 2, &any);
    s->cmd += "\n";
    finish(s);
    return 1;
}

int DXGUpdate(a_logop_state* st, uint32_t move, int, uint32_t user_selected, uint64_t) {
    a_dxg_state* s = S(st);
    // An update flagged as a move returns before anything is marked or stored.
    if (s->store == nullptr || s->op->current_table == nullptr || move) return 1;
    mark_undo_adjust(s);
    if (!row_command(s, user_selected, true)) return undone(s), 1;
    const a_val_list* nv = &s->op->new_values;
    const a_val_list* ov = &s->op->old_values;
    clause(s, DXG_OPERATION);
    s->cmd += "applied ";
    put_table(s, s->cmd, s->op->current_table);
    if (s->call->state == CALL_PENDING) {
        // The pending text takes the place of cv_update, as in t1.raise @pct=5 for a call of
        // raise. The change of state stops later rows from writing commands and
        // DXGReplicateCallEnd from executing the call again.
        s->cmd += "." + s->call->pending;
        s->call->state = CALL_TABLE_FUNCTION;
    } else {
        s->cmd += ".cv_update";
    }
    s->cmd += " yielding after ";
    bool any = false;
    put_values(s, s->cmd, nv, 1, &any);
    // Below level 101 the after image is filled up with the old values of columns the update left
    // alone. If a table has a and b and b changes, the list holds b and then a.
    if (s->language_level < 101)
        for (const a_column_value* cv = ov->first; cv; cv = cv->next)
            if (find_column(nv, cv) == nullptr) {
                s->cmd += any ? "," : "";
                put_column_value(s, s->cmd, cv, 4);
                any = true;
            }
    s->cmd += " before ";
    any = false;
    for (const a_column_value* cv = ov->first; cv; cv = cv->next) {
        if (any) s->cmd += ",";
        any = true;
        // A replaced long value is described through its new entry, whose null flag picks the
        // status. One without a new entry counts as untouched and gets status 4.
        const a_column_value* now = cv->in_variable ? find_column(nv, cv) : nullptr;
        if (now)
            put_column_value(s, s->cmd, now, 3);
        else
            put_column_value(s, s->cmd, cv, cv->in_variable ? 4 : 2);
    }
    s->cmd += "\n";
    finish(s);
    for (const a_column_value* cv = nv->first; cv; cv = cv->next) long_value(s, cv);
    return 1;
}

a_logop_state* DXGInit(a_scan_log* r, a_log_operation* op, uint32_t, UTCollation*) {
    auto* s = new (std::nothrow) a_dxg_state;
    if (s == nullptr) {
        NoMemory(sizeof(a_dxg_state), r->errorrtn);
        return nullptr;
    }
    s->output = r->output_callback;
    s->out.param = r->output_param;
    s->op = op;
    s->errorrtn = r->errorrtn;
    s->msgrtn = r->msgrtn;
    s->generation = r->generation;
    s->language_level = r->language_level ? r->language_level : kDefaultLanguageLevel;
    s->owner_qualified = (r->source_flags & DXG_OWNER_QUALIFIED) != 0;
    // The user's name arrives as an address inside an integer field. It is copied in quoted form
    // below, so the pointer is not needed later.
    const char* user = reinterpret_cast<const char*>(static_cast<uintptr_t>(r->language4));
    // The clause needs both the switch and a name; with either one missing the begin command
    // carries no user.
    s->for_clause = r->language3 != 0 && user != nullptr;
    if (s->for_clause) s->for_user = DXGQuoted(user, std::strlen(user), '\'');
    make_origin(s, r->connect_string);
    return reinterpret_cast<a_logop_state*>(s);
}

int DXGFini(a_logop_state* st) {
    // Frees the call records of every connection too, so values from DXGGetConnection must not be
    // used afterwards.
    delete S(st);
    return 1;
}

int DXGUndo(a_logop_state* st, uint32_t count) {
    a_dxg_state* s = S(st);
    if (s->store) s->store->undoOperations(count);
    return 1;
}

int DXGCommit(a_logop_state* st, uint64_t, uint64_t, char*, void*, uint16_t) {
    a_dxg_state* s = S(st);
    if (s->store == nullptr || s->call == nullptr) return 1;
    // An operation moves the phase past DXG_PHASE_BEGUN, so a lower or equal value means the
    // commit closes a transaction without any. The test relies on the numeric order of the phases.
    const uint32_t before = s->call->phase;
    clause(s, DXG_COMMIT);
    s->cmd += "commit transaction \n";
    finish(s);
    s->call->phase = before <= DXG_PHASE_BEGUN ? DXG_PHASE_EMPTY_COMMIT : DXG_PHASE_COMMITTED;
    return 1;
}

int DXGEndTransaction(a_logop_state* st, int kind, uint64_t position, uint32_t) {
    a_dxg_state* s = S(st);
    if (s->store != nullptr) {
        if (kind == 2) {
            // Position and phase must be in place before outputStore runs, because the callback
            // receives this structure.
            s->out.end_position = position;
            s->out.phase = s->call ? s->call->phase : 0;
            s->store->filledStore();
            if (s->output)
                s->store->outputStore(position, s->conn, s->output,
                                      reinterpret_cast<a_output_param*>(&s->out), nullptr);
            s->store->reset();
        } else if (kind == 0) {
            s->store->reset();
        }
    }
    // Done for each kind of ending, after the phase was copied for the output, so the connection's
    // next transaction gets a begin command again.
    if (s->call) s->call->phase = DXG_PHASE_NONE;
    return 1;
}

int DXGRelease(a_logop_state* st, uint32_t, uint64_t) {
    a_dxg_state* s = S(st);
    if (s->store) s->store->reset();
    // Erasing the entry destroys the record, so the saved value for this connection must not be
    // given to DXGSetConnection again; a null there makes a new one.
    for (size_t i = 0; i < s->calls.size(); ++i)
        if (s->calls[i].get() == s->call) {
            s->calls.erase(s->calls.begin() + long(i));
            break;
        }
    s->call = nullptr;
    return 1;
}

int DXGStartup(a_logop_state* st, a_start_info* info) {
    a_dxg_state* s = S(st);
    if (info == nullptr) return 1;
    // Fills the first three pointer-sized slots by position, so it depends on a_start_info
    // starting with callback, its parameter and message callback in that order.
    void** fields = reinterpret_cast<void**>(info);
    fields[0] = reinterpret_cast<void*>(s->output);
    fields[1] = &s->out;
    fields[2] = reinterpret_cast<void*>(s->msgrtn);
    return 1;
}

int DXGAdjustUndo(a_logop_state* st, uint32_t count) {
    a_dxg_state* s = S(st);
    if (count == 0 || s->store == nullptr) return 1;
    // Sets the same marks as a row handler, then adds `count` entries of the undone type in one
    // step.
    mark_undo_adjust(s);
    s->store->placeholders(count, kEntryUndone);
    return 1;
}

// The parameters of a call: name=value separated by ",".
std::string call_parameters(a_dxg_state* s) {
    std::string out;
    const a_parm_val_list* pv = &s->op->parm_values;
    for (uint32_t i = 0; i < pv->count; ++i) {
        if (i) out += ",";
        const a_log_parm* parm = pv->values[i].parm;
        if (parm && parm->name.bytes) {
            const char* n = parm->name.bytes;
            uint64_t len = parm->name.length;
            // The leading @ stays outside the quotes: @pct is written as it is, while "@my col"
            // becomes @"my col".
            if (len > 0 && n[0] == '@') {
                out += "@";
                ++n;
                --len;
            }
            if (regular_name(n, len))
                out.append(n, len);
            else
                out += DXGQuoted(n, len, '"');
        }
        out += "=";
        put_value(out, pv->values[i].value);
    }
    return out;
}

int DXGReplicateCallBegin(a_logop_state* st, a_log_proc* proc, uint32_t user_selected, uint64_t) {
    a_dxg_state* s = S(st);
    a_dxg_call* c = s->call;
    if (c == nullptr || proc == nullptr) return 1;
    // Counted before the early returns, so that each end has a begin to match.
    ++c->nesting;
    // The outer call already stands for all that happens inside it. The state is pushed again so
    // that the inner end pops its own copy and leaves the outer one in force.
    if (c->state == CALL_TABLE_FUNCTION || c->state == CALL_FUNCTION) {
        c->stack.push_back(c->state);
        return 1;
    }
    const std::string name = proc->name.bytes ? std::string(proc->name.bytes, proc->name.length) : "";
    if (name == "cv_marker") {
        if (!user_selected) {
            MessageByID(s->errorrtn, kMsgMarkerUser);
            _log_suicide(LOG_EXIT_FAILURE);
            return 0;
        }
        const a_parm_val_list* pv = &s->op->parm_values;
        // More or fewer than one parameter leaves both pointers null, which the test below treats
        // as a bad marker.
        const a_log_value* v = pv->count == 1 ? pv->values[0].value : nullptr;
        const a_log_parm* parm = pv->count == 1 ? pv->values[0].parm : nullptr;
        if (v == nullptr || (v->flags & LOGVAL_NULL) || v->bytes == nullptr || parm == nullptr ||
            (parm->attribute != 8 && parm->attribute != 9)) {
            MessageByID(s->errorrtn, kMsgBadMarker);
            _log_suicide(LOG_EXIT_CORRUPT);
            return 0;
        }
        if (s->store == nullptr) return 1;
        clause(s, DXG_OPERATION);
        // The marker's text is the command; a line break inside it would start another one.
        for (uint64_t i = 0; i < v->length; ++i)
            s->cmd += v->bytes[i] == '\n' || v->bytes[i] == '\r' ? ' ' : v->bytes[i];
        s->cmd += "\n";
        finish(s);
        c->stack.push_back(c->state);
        return 1;
    }
    std::string text = name + " " + call_parameters(s);
    // A procedure with a non-zero value is executed at once, ahead of its rows, when there is a
    // store. Any other waits as pending until its first replicated row or its end.
    if (proc->value != 0 && s->store) {
        c->state = CALL_FUNCTION;
        c->stack.push_back(c->state);
        clause(s, DXG_OPERATION);
        s->cmd += "execute repfunc " + text + "\n";
        finish(s);
    } else {
        c->state = CALL_PENDING;
        c->stack.push_back(c->state);
        c->pending = text;
    }
    return 1;
}

int DXGReplicateCallEnd(a_logop_state* st) {
    a_dxg_state* s = S(st);
    a_dxg_call* c = s->call;
    if (c == nullptr) return 1;
    // Still pending means no row took or dropped the text, so the call is executed on its own.
    // With no transaction begun, nothing is written.
    if (c->state == CALL_PENDING && c->phase != DXG_PHASE_NONE && s->store) {
        clause(s, DXG_OPERATION);
        s->cmd += "execute " + c->pending + "\n";
        finish(s);
        c->pending.clear();
    }
    if (c->state >= CALL_PENDING && c->state <= CALL_FUNCTION) {
        if (c->stack.size() > 1) c->stack.pop_back();
        // The state under the ended call comes back into force, down to CALL_NONE at the bottom.
        c->state = c->stack.back();
    }
    if (c->nesting > 0 && --c->nesting == 0) c->state = CALL_NONE;
    return 1;
}

int DXGBeginTransaction(a_logop_state* st, uint32_t) {
    a_dxg_state* s = S(st);
    // A repeated begin within an open transaction writes nothing.
    if (s->store && s->call && s->call->phase == DXG_PHASE_NONE) begin_command(s);
    return 1;
}

uint64_t DXGGetConnection(a_logop_state* st) {
    // The record's address serves as the connection's saved value, which comes back as `saved` in
    // DXGSetConnection; 0 when no record is set.
    return reinterpret_cast<uintptr_t>(S(st)->call);
}

int DXGSetConnection(a_logop_state* st, uint16_t connection, VStore* store, void* saved) {
    a_dxg_state* s = S(st);
    s->conn = connection;
    s->store = store;
    // Must be null or a record this state still owns; it is used unchecked.
    a_dxg_call* call = static_cast<a_dxg_call*>(saved);
    if (call == nullptr) {
        auto made = std::unique_ptr<a_dxg_call>(new (std::nothrow) a_dxg_call);
        if (!made) {
            NoMemory(sizeof(a_dxg_call), s->errorrtn);
            _log_suicide(LOG_EXIT_NO_MEMORY);
            return 0;
        }
        // Taken before ownership moves into the vector, which leaves `made` empty.
        call = made.get();
        s->calls.push_back(std::move(made));
    }
    s->call = call;
    return 1;
}

int DXGSetMoveTo(a_logop_state* st, uint32_t on) {
    S(st)->out.positioning = on;
    return 1;
}
int DXGSetDate(a_logop_state* st, uint32_t date) {
    S(st)->date = date;
    return 1;
}
int DXGInsideTrigger(a_logop_state*) {
    return 1;
}

a_logop_interface dxg_table() {
    // Starts from the stub handlers, so events not set below keep the stub's behaviour.
    a_logop_interface t = LogStubHandlers();
    t.ScanStart = DXGScanStart;
    t.ScanStop = DXGScanStop;
    t.SetOperationPos = DXGSetOperationPos;
    t.Statistic = DXGStatistic;
    t.Insert = DXGInsert;
    t.Update = DXGUpdate;
    t.Delete = DXGDelete;
    t.Init = DXGInit;
    t.Fini = DXGFini;
    t.Undo = DXGUndo;
    t.Commit = DXGCommit;
    t.EndTransaction = DXGEndTransaction;
    t.Release = DXGRelease;
    t.Startup = DXGStartup;
    t.AdjustUndo = DXGAdjustUndo;
    t.ReplicateCallBegin = DXGReplicateCallBegin;
    t.ReplicateCallEnd = DXGReplicateCallEnd;
    t.BeginTransaction = DXGBeginTransaction;
    t.GetConnection = DXGGetConnection;
    t.SetConnection = DXGSetConnection;
    t.SetMoveTo = DXGSetMoveTo;
    t.SetDate = DXGSetDate;
    t.InsideTrigger = DXGInsideTrigger;
    return t;
}

}  // namespace

// Filled during static initialization, so a static initializer in another file cannot count on it
// being ready.
a_logop_interface LogDXG = dxg_table();
