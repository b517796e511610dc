// Collation definition files.
#include "dbtools/admin/collate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/support/output_rule.h"
#include "dbtools/support/toolsupport.h"
#include "esqlrt.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"
#include "utils/ut_exit.h"

namespace {

// Sort positions of bytes 0x80 to 0xFF when the database holds no order; below, each byte its own.
const unsigned char kDefaultHigh[128] = {
    0x43, 0x75, 0x65, 0x61, 0x61, 0x61, 0x61, 0x63, 0x65, 0x65, 0x65, 0x69, 0x69, 0x69, 0x41, 0x41,
    0x45, 0x61, 0x41, 0x6f, 0x6f, 0x6f, 0x75, 0x75, 0x79, 0x4f, 0x55, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,
    0x61, 0x69, 0x6f, 0x75, 0x6e, 0x4e, 0x61, 0x6f, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0x41, 0x41, 0x41, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0x61, 0x41, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0x6f, 0x44, 0x45, 0x45, 0x45, 0x31, 0x49, 0x49, 0x49, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0x49, 0xdf,
    0x4f, 0x53, 0x4f, 0x4f, 0x6f, 0x4f, 0x75, 0x70, 0x70, 0x55, 0x55, 0x55, 0x79, 0x59, 0xee, 0xef,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

constexpr unsigned kMsgReplace = 5533;      // the output file exists: replace it?
constexpr unsigned kMsgNoCollation = 5395;  // the database holds no collation
constexpr unsigned kMsgWriting = 5396;      // label, name
constexpr unsigned kMsgBadLength = 5393;    // the stored order's length
constexpr unsigned kMsgWriteFailed = 5453;  // file, system error text
constexpr int kCantOpenForWriting = 4;

// A plain ASCII test, unlike islower, so the derived tables do not depend on the process locale
// and bytes from 0x80 up never count as letters.
bool lower_letter(unsigned b) {
    return b >= 'a' && b <= 'z';
}
bool upper_letter(unsigned b) {
    return b >= 'A' && b <= 'Z';
}

// Turns the result of fputs into 0 or 1 so that callers can chain writes with || and stop at the
// first failure. Success may only mean that the text is buffered; a full disk can still show up at
// the flush or close.
int put(FILE* f, const char* text) {
    return std::fputs(text, f) < 0 ? 1 : 0;
}

// Bytes whose entry satisfies the test, as "\xNN" and "\xNN-\xNN" runs joined by ",".
template <class Test>
int emit_ranges(FILE* f, Test has) {
    bool first = true;
    for (unsigned b = 0; b < 256;) {
        if (!has(b)) {
            ++b;
            continue;
        }
        // Extends the run to its last matching byte. For the derived space class, bytes 9 to 13
        // and 32, the output is "\x09-\x0d,\x20".
        unsigned e = b;
        while (e + 1 < 256 && has(e + 1)) ++e;
        char text[16];
        if (e == b)
            std::snprintf(text, sizeof text, "\\x%02x", b);
        else
            std::snprintf(text, sizeof text, "\\x%02x-\\x%02x", b, e);
        if ((!first && put(f, ",")) || put(f, text)) return 1;
        first = false;
        b = e + 1;
    }
    return 0;
}

// State shared by CollateDatabase and the body it spawns. It lives in CollateDatabase, so the
// stream and the pending output can still be closed and dropped after the body has ended early
// through suicide.
struct Run {
    a_collate_parms* parms;
    _sqlca* ca;
    bool may_replace;  // replacing without a question, or the question was answered yes
    FILE* out = nullptr;
    UserOutput output;
};

// Leaves the stream open and the output pending, because CollateDatabase cleans up both after the
// spawned body has ended.
[[noreturn]] void write_failed(Run& r) {
    // Taken first, since the calls below may change errno.
    int err = errno;
    char text[256];
    OSLangString.Strerror(err, text, sizeof text);
    MessageByID(r.parms->errorrtn, kMsgWriteFailed, r.parms->output_file, text);
    suicide(1);
}

// On success r.out owns the descriptor and r.output describes the pending file, which takes its
// final place only in commit_output.
bool open_output(Run& r, const char* name) {
    // The record has no stop of its own: a pipe's reader is waited for until a signal the caller
    // catches (Ctrl-C).
    const ReaderWait wait(r.parms->msgrtn);
    const int fd = OpenUserOutput(name, &r.output, nullptr, wait.wait());
    if (fd < 0) return false;
    r.out = _posix_fdopen(fd, "wb");
    if (!r.out) {
        // No stream owns the descriptor here, so it is closed by hand. Closing and dropping can
        // overwrite errno, hence the failure's own value is kept and put back for the caller.
        const int err = errno;
        _posix_close(fd);
        DropUserOutput(&r.output);
        errno = err;
    }
    return r.out != nullptr;
}

// Puts the complete output in place; a file that appeared under the name after the question is
// never replaced unasked.
bool commit_output(Run& r) {
    return CommitUserOutput(-1, &r.output, r.may_replace) == 0;
}

// The row's texts; the value is null or cut to its buffer's size when the indicator says so.
struct Text {
    char data[131] = {};
    int16_t ind = 0;
    // A positive indicator means the text was cut, and the cut text is still returned; a caller
    // that needs the whole value must test ind for 0.
    const char* get() const { return ind < 0 ? "" : data; }
};

// Fills the four labels from the database's own mapping table. A label without a row leaves them
// empty, while an SQL error ends the run.
void read_mapping(Run& r, const char* label, a_collation_mapping* m) {
    char key[131] = {};
    // The descriptor takes a writable buffer, so the constant label is copied first.
    ut_strcpy(key, sizeof key, label);
    sqlda* in = alloc_sqlda(1);
    sqlda* out = alloc_sqlda(4);
    // One allocation may have succeeded while the other failed, and suicide does not return, so
    // both are released before it.
    if (!in || !out) {
        free_sqlda(in);
        free_sqlda(out);
        NoMemory(sizeof(sqlda), r.parms->errorrtn);
        suicide(1);
    }
    in->sqld = 1;
    in->sqlvar[0] = {ESQL_TYPE_STRING, sizeof key, key, nullptr, {}};
    Text t[4];
    out->sqld = 4;
    // The odd type code, one above the plain string, announces an indicator, which is how a null
    // label is told from an empty one.
    for (int i = 0; i < 4; ++i)
        out->sqlvar[i] = {ESQL_TYPE_STRING + 1, sizeof t[i].data, t[i].data, &t[i].ind, {}};
    dbpp_prepare_exec_drop(r.ca,
                           "SELECT cs_label, so_case_label, so_caseless_label, jdk_label\n FROM "
                           "SYS.SYSCOLLATIONMAPPINGS\n WHERE collation_label = :clabel",
                           in, out);
    // Freed before the result is judged, because the error branch does not return.
    free_sqlda(in);
    free_sqlda(out);
    // Only negative codes are errors; a warning such as a cut value goes on.
    if (r.ca->sqlcode < 0) {
        SQLErrorMessage(r.ca, r.parms->errorrtn);
        suicide(1);
    }
    if (r.ca->sqlcode == SQLE_NOTFOUND) return;
    m->cs_label = t[0].get();
    m->case_label = t[1].get();
    m->caseless_label = t[2].get();
    m->jdk_label = t[3].get();
}

// The body run by spawnp. It reads the collation and builds the tables before it opens the output,
// so a failed query or a bad stored order never touches the file.
int get_db_collation(void* arg) {
    Run& r = *static_cast<Run*>(arg);
    a_collate_parms* p = r.parms;
    Text label, name;
    // Two length bytes come before the tables, so a full order of 1280 bytes needs 1282.
    unsigned char order[2 + sizeof(a_packed_collation_order)] = {};
    int16_t order_ind = 0;
    sqlda* out = alloc_sqlda(3);
    if (!out) {
        NoMemory(sizeof(sqlda), p->errorrtn);
        suicide(1);
    }
    out->sqld = 3;
    out->sqlvar[0] = {ESQL_TYPE_STRING + 1, sizeof label.data, label.data, &label.ind, {}};
    out->sqlvar[1] = {ESQL_TYPE_STRING + 1, sizeof name.data, name.data, &name.ind, {}};
    out->sqlvar[2] = {ESQL_TYPE_BINARY + 1, sizeof order, order, &order_ind, {}};
    dbpp_prepare_exec_drop(r.ca,
                           "SELECT collation_label, collation_name, collation_order\n FROM SYS.SYSCOLLATION",
                           nullptr, out);
    free_sqlda(out);
    if (r.ca->sqlcode < 0) {
        SQLErrorMessage(r.ca, p->errorrtn);
        suicide(1);
    }
    // Unlike a missing mapping row, a missing collation leaves nothing to write and is fatal.
    if (r.ca->sqlcode == SQLE_NOTFOUND) {
        MessageByID(p->errorrtn, kMsgNoCollation);
        suicide(1);
    }

    a_collation_mapping mapping;
    mapping.label = label.get();
    // A cut label could name another catalogue row.
    if (label.ind == 0) mapping.info = UTLocale::GetCollationInfoFromLabel(label.get());
    // Reached when the catalogue does not know the label or the lookup was skipped because the
    // label was cut.
    if (!mapping.info) read_mapping(r, label.get(), &mapping);

    if (!(p->flags & COLLATE_FLAG_QUIET)) MessageByID(p->msgrtn, kMsgWriting, label.get(), name.get());

    // The length of a value longer than the buffer is what the indicator asks room for.
    size_t length = 0;
    // The stored length has its low byte first: bytes 0x00 and 0x05 give 1280. A positive
    // indicator counts the two length bytes as well, so 1538 stands for 1536, which
    // BuildCollateTables refuses. A null order leaves the length at 0 and selects the default
    // order.
    if (order_ind > 0)
        length = static_cast<size_t>(order_ind) - 2;
    else if (order_ind == 0)
        length = static_cast<size_t>(order[0]) | static_cast<size_t>(order[1]) << 8;
    a_packed_collation_order tables;
    if (!BuildCollateTables(length ? order + 2 : nullptr, length, &tables)) {
        MessageByID(p->errorrtn, kMsgBadLength, static_cast<int>(length));
        suicide(1);
    }

    if (!open_output(r, p->output_file)) {
        CantOpen(p->output_file, kCantOpenForWriting, p->errorrtn, OSLangString);
        suicide(1);
    }
    // The chain stops at the first refused write, so errno still belongs to it when write_failed
    // reads it. The flush is needed because a short file may sit entirely in the stream's buffer
    // until then.
    if (EmitCollationLabel(r.out, label.get(), name.get(), mapping) ||
        EmitCollationBody(r.out, tables, p->flags & COLLATE_FLAG_EMPTY_POSITIONS,
                          p->flags & COLLATE_FLAG_HEX_HIGH) ||
        std::fflush(r.out) != 0)
        write_failed(r);
    return 0;
}

}  // namespace

// Copies what the stored order provides and derives the remaining tables, so on success all five
// are filled. On false the output is untouched.
bool BuildCollateTables(const unsigned char* order, size_t length, a_packed_collation_order* out) {
    // A null pointer overrides the length, so null with 300 yields the default order, not a
    // refusal.
    if (!order) length = 0;
    if (length != 0 && length != 256 && length != 1024 && length != 1280) return false;
    if (length == 0) {
        for (unsigned b = 0; b < 256; ++b)
            out->weight_case[b] = b < 0x80 ? static_cast<unsigned char>(b) : kDefaultHigh[b - 0x80];
    } else {
        // Relies on the tables lying back to back in the struct, with weight_case first and
        // char_class last; reordering its members would scramble stored orders.
        std::memcpy(out, order, length);
    }
    if (length < 1024) {
        // With no caseless order stored, the case-sensitive one stands in unchanged, so A and a
        // keep whatever positions they had.
        std::memcpy(out->weight_nocase, out->weight_case, 256);
        for (unsigned b = 0; b < 256; ++b) {
            // The ASCII cases lie 32 apart: 65 (A) becomes 97 (a). Bytes that are not ASCII
            // letters map to themselves.
            out->lower[b] = static_cast<unsigned char>(upper_letter(b) ? b + 32 : b);
            out->upper[b] = static_cast<unsigned char>(lower_letter(b) ? b - 32 : b);
        }
    }
    if (length < 1280) {
        for (unsigned b = 0; b < 256; ++b) {
            // The three classes do not overlap, so the order of the tests does not matter; a byte
            // in none of them stays 0.
            unsigned char c = 0;
            if (upper_letter(b) || lower_letter(b)) c = CHARCLASS_ALPHA;
            if (b >= '0' && b <= '9') c = CHARCLASS_DIGIT;
            if ((b >= 9 && b <= 13) || b == ' ') c = CHARCLASS_SPACE;
            out->char_class[b] = c;
        }
    }
    return true;
}

// Writes a leading space and then the byte in a form that cannot be mistaken for the file's own
// punctuation: a comma becomes ',' in quotes and byte 10 becomes \x0A. Bytes from 0x80 to 0xFE go
// out raw unless hex_high is set, so the file is then in the database's character set.
int EmitChar(FILE* f, unsigned char b, bool hex_high) {
    char text[8];
    if (b == '\'')
        std::snprintf(text, sizeof text, " '''");
    else if (b == ' ' || b == ',' || b == ':' || b == '\\')
        std::snprintf(text, sizeof text, " '%c'", b);
    else if (b < 32 || b == 127 || b == 255 || (b >= 0x80 && hex_high))
        std::snprintf(text, sizeof text, " \\x%02X", b);
    else
        std::snprintf(text, sizeof text, " %c", b);
    return put(f, text);
}

int EmitCharSeparator(FILE* f) {
    return put(f, ",");
}

// Position 5 gives "\d005:", six characters, the same width as the blank label from
// EmitLabelSeparator, so the columns line up.
int EmitDestLabel(FILE* f, int position) {
    return std::fprintf(f, "\\d%03d:", position) < 0 ? 1 : 0;
}

int EmitLabelSeparator(FILE* f) {
    return put(f, "     :");
}

// The test for a negative previous matters at position 0: with -1 it would look like a direct
// successor, and the first line would lack its number. After a gap, such as 65 to 67, the full
// label appears again.
int EmitOptionalLabel(FILE* f, int position, int previous) {
    return previous >= 0 && position == previous + 1 ? EmitLabelSeparator(f) : EmitDestLabel(f, position);
}

int EmitNL(FILE* f) {
    return put(f, "\n");
}

// Writes the title line and a rule of equal width. A catalogue row overrides the mapping's labels,
// with empty text for what it lacks; only the jdk label keeps the mapping's value when the row
// offers none.
int EmitCollationLabel(FILE* f, const char* label, const char* name, const a_collation_mapping& m) {
    const char* cs = m.cs_label.c_str();
    const char* cased = m.case_label.c_str();
    const char* caseless = m.caseless_label.c_str();
    const char* jdk = m.jdk_label.c_str();
    if (m.info) {
        const CharsetInfo* set = m.info->_charset;
        cs = set && set->_primary ? set->primary_label() : "";
        cased = m.info->_cs_sort_order ? m.info->_cs_sort_order : "";
        caseless = m.info->_ci_sort_order ? m.info->_ci_sort_order : "";
        if (set && set->_preferred_java && set->_preferred_java->label) jdk = set->_preferred_java->label;
    }
    std::string title = std::string("Collation ") + (label ? label : "") + " (" + (name ? name : "") + ") (" +
                        cs + ") (" + cased + ") (" + caseless + ") (" + jdk + ")";
    // The percent sign takes one column, hence the minus one; the title is never empty, so the
    // subtraction cannot wrap.
    std::string rule = "%" + std::string(title.size() - 1, '=');
    return put(f, (title + "\n" + rule + "\n").c_str());
}

// The derived digit class comes out as "digit: [\x30-\x39]", indented by four spaces; a class
// without bytes gives empty brackets.
int WriteCharacterProperty(FILE* f, const unsigned char* properties, const char* name, unsigned char bit) {
    if (std::fprintf(f, "    %s [", name) < 0) return 1;
    if (emit_ranges(f, [&](unsigned b) { return (properties[b] & bit) != 0; })) return 1;
    return put(f, "]\n");
}

// Turns the byte-to-position table round by scanning all bytes for each position. Bytes that share
// a position land on one line in ascending order.
int EmitCollationBody(FILE* f, const a_packed_collation_order& t, bool empty_positions, bool hex_high) {
    int previous = -1;
    for (int pos = 0; pos < 256; ++pos) {
        bool any = false;
        for (unsigned b = 0; b < 256 && !any; ++b) any = t.weight_case[b] == pos;
        // Skipping leaves previous unchanged, which makes the next line carry its full number.
        // With empty_positions set, such a position gets a line with just its label.
        if (!any && !empty_positions) continue;
        if (EmitOptionalLabel(f, pos, previous)) return 1;
        previous = pos;
        bool first = true;
        for (unsigned b = 0; b < 256; ++b) {
            if (t.weight_case[b] != pos) continue;
            const auto c = static_cast<unsigned char>(b);
            if (!first && EmitCharSeparator(f)) return 1;
            first = false;
            if (EmitChar(f, c, hex_high)) return 1;
            // A byte with a case variant is followed by its lower and upper forms, both written
            // even when one is the byte itself: A gives " A a A".
            if ((t.lower[b] != c || t.upper[b] != c) &&
                (EmitChar(f, t.lower[b], hex_high) || EmitChar(f, t.upper[b], hex_high)))
                return 1;
        }
        if (EmitNL(f)) return 1;
    }
    if (put(f, "\nEncodings:\n")) return 1;
    for (unsigned n = 1; n <= 4; ++n) {
        // The class byte stores how many bytes follow a first byte, so a character of n bytes is
        // found under n - 1.
        auto starts = [&](unsigned b) { return (t.char_class[b] & CHARCLASS_TRAIL_MASK) == n - 1; };
        bool any = false;
        for (unsigned b = 0; b < 256 && !any; ++b) any = starts(b);
        if (!any) continue;
        if (put(f, "    [") || emit_ranges(f, starts) || put(f, "]")) return 1;
        // The table limits only first bytes, so each following byte is written as the full range;
        // a three-byte form gets two such brackets.
        for (unsigned k = 1; k < n; ++k)
            if (put(f, "[\\x00-\\xff]")) return 1;
        if (EmitNL(f)) return 1;
    }
    if (put(f, "\nProperties:\n")) return 1;
    if (WriteCharacterProperty(f, t.char_class, "space:", CHARCLASS_SPACE) ||
        WriteCharacterProperty(f, t.char_class, "digit:", CHARCLASS_DIGIT) ||
        WriteCharacterProperty(f, t.char_class, "alpha:", CHARCLASS_ALPHA))
        return 1;
    return 0;
}

// Connects, settles whether the output may be replaced, runs the spawned body, and then closes and
// commits its file. Returns 0 on success, 2 for a damaged database and 1 for other failures,
// except that a failed start passes its own code through.
int CollateDatabase(a_collate_parms* parms) {
    if (parms == nullptr) return 1;
    // The version is judged before output_file and the flags are read, since their place in the
    // record depends on it.
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    const char* file = parms->output_file ? parms->output_file : "";
    a_start_db_parms start;
    std::memset(&start, 0, sizeof start);
    start.version = DB_TOOLS_VERSION_NUMBER;
    _sqlca ca;
    std::memset(&ca, 0, sizeof ca);
    int code = StartDatabaseWithCAImpl(&start, &ca, parms->connectparms, parms->errorrtn, parms->msgrtn);
    if (code != 0) return code;
    // Judged before the question: an output that is the database itself is never offered.
    std::vector<std::string> inputs;
    ConnectedDatabaseFiles(&ca, &inputs);
    a_posix_statbuf st;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // does not.
    bool exists = file[0] && _posix_lstat(file, &st) == 0;
    // Either an output that is one of the inputs or a "no" to the question ends here, with the
    // database stopped first.
    if (OutputIsInput(file, inputs, parms->errorrtn) ||
        (exists && !(parms->flags & COLLATE_FLAG_NO_CONFIRM) &&
         MessageByID(parms->confirmrtn, kMsgReplace, file) == 0)) {
        StopDatabaseImpl(&start);
        return 1;
    }
    // The body gets a copy whose output_file is never null, and the caller's record stays
    // unchanged.
    a_collate_parms copy = *parms;
    copy.output_file = file;
    // An existing file is enough for permission here, because a refused question has already
    // returned. A name that was free gets no permission unless the flag gives it.
    Run run{&copy, &ca, exists || (parms->flags & COLLATE_FLAG_NO_CONFIRM) != 0, nullptr, {}};
    int result = spawnp(get_db_collation, &run);
    // A page that fails its check is told apart from other failures, before the stop clears it.
    const bool damaged = result != 0 && ca.sqlcode == SQLE_DATABASE_CORRUPT;
    StopDatabaseImpl(&start);
    // The stream is closed even after a failure. A close can report a late write error, so its
    // result decides whether the commit may go ahead.
    bool written = run.out == nullptr || _posix_fclose(run.out) == 0;
    if (written && run.out && result == 0) written = commit_output(run);
    // Only close and commit failures are reported here; when result is non-zero the body has
    // already given its own message.
    if (!written && result == 0) {
        int err = errno;
        char text[256];
        OSLangString.Strerror(err, text, sizeof text);
        MessageByID(parms->errorrtn, kMsgWriteFailed, file, text);
        result = 1;
    }
    // Comes after the commit, which works on the same record, and runs on failure too.
    DropUserOutput(&run.output);
    return result == 0 ? 0 : damaged ? 2 : 1;
}
