// Database information.
#include "dbtools/admin/info.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/log/redo_pos.h"
#include "dbtools/support/sqlhelpers.h"
#include "esqlrt.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/server_messages.h"
#include "frame/std_messages.h"
#include "utils/config/connect_string.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// The select list, the Col enum and kLengths run in parallel: 21 entries each, matched by position
// alone. A column added, removed or moved here must change in the same place in the other two, or
// values land under the wrong name.
const char kSummary[] =
    "SELECT\n db_property( 'File' ),\n db_property( 'LogName' ),\n db_property( 'LogMirrorName' ),\n"
    " db_property( 'PageSize' ) ,\n db_property( 'Encryption' ),\n db_property( 'EncryptionScope' ),\n"
    " db_property( 'BlankPadding' ),\n db_property( 'CaseSensitive' ),\n db_property( 'Checksum' ),\n"
    " db_property( 'Collation' ),\n db_extended_property( 'Collation', 'Specification' ),\n"
    " db_property( 'Charset' ),\n db_extended_property( 'NCharCollation', 'Specification' ),\n"
    " db_property( 'NCharCharset' ),\n db_property( 'CurrentTimelineID' ),\n"
    " db_property( 'CurrentTimelineUTCCreationTime' ),\n db_property( 'PreviousTimelineID' ),\n"
    " db_property( 'PreviousTimelineUTCCreationTime' ),\n db_property( 'TimelineBranchOffset' ),\n"
    " db_property( 'CurrentTransactionLogID' ),\n db_property( 'PreviousTransactionLogID' )\n\n FROM "
    "SYS.DUMMY";

// kFile, kLog and kMirror must stay consecutive and in this order, because read_paths addresses
// them as kFile + i. kLabel takes the plain Collation property and kCollation its Specification.
// kColumns must stay last, since it sizes the arrays.
enum Col {
    kFile,
    kLog,
    kMirror,
    kPageSize,
    kEncryption,
    kScope,
    kPadding,
    kCase,
    kChecksum,
    kLabel,
    kCollation,
    kCharset,
    kNCollation,
    kNCharset,
    kCurTimeline,
    kCurTime,
    kPrevTimeline,
    kPrevTime,
    kBranch,
    kCurLog,
    kPrevLog,
    kColumns
};
// Buffer sizes told to the runtime for each column. None may exceed 260, the width of a row in
// GetDBSummary's values array, or a fetch could write into the next row. The longest is 259.
const short kLengths[kColumns] = {131, 131, 131, 4,  20,  20, 4,   4,  4,  13, 259,
                                  53,  259, 53,  66, 131, 66, 131, 66, 66, 66};

// Looks at the first two letters only, in either case, so "On" and "ON" both pass. An empty string
// fails on its terminator, before s[1] is read.
bool starts_on(const char* s) {
    return (s[0] == 'O' || s[0] == 'o') && (s[1] == 'N' || s[1] == 'n');
}

// Folds only A to Z, so the result does not depend on the locale. Both strings must end together:
// "Table" against "Tables" leaves the loop with 0 and 's' and is unequal.
bool ascii_iequal(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// Removes blanks only, not tabs or line ends. A string of nothing but blanks becomes empty.
void rtrim(char* s) {
    size_t n = strlen(s);
    while (n && s[n - 1] == ' ') s[--n] = 0;
}

// The value into a caller's buffer, cut to its size, trailing blanks removed; 0 leaves it as it was.
void store(char* buffer, uint64_t size, const char* value) {
    if (!buffer || size == 0) return;
    // The size arrives in 64 bits, and the clamp keeps it from wrapping to a small number where
    // size_t is narrower.
    ut_strcpy(buffer, static_cast<size_t>(size > SIZE_MAX ? SIZE_MAX : size), value);
    rtrim(buffer);
}

// Reads the code and text out of ca, so it must run before ca is handed to another database call.
void report(a_db_info* info, _sqlca* ca) {
    MessageByID(info->errorrtn, 5558, static_cast<int>(ca->sqlcode), RuntimeErrorText(ca).c_str());
}

// pages x page size x percentage / 100, in 64 bits and saturated to the record's field.
unsigned int used_bytes(uint32_t pages, uint32_t page_size, uint32_t pct) {
    // Three 32-bit factors can need 96 bits, so the product cannot overflow here. Dividing last
    // keeps the fraction until the end: 3 pages of 4096 at 33 percent give 405504 / 100 = 4055. At
    // 2000000 full pages of 4096 the result is 8192000000, which is returned as 0xFFFFFFFF.
    unsigned __int128 v = static_cast<unsigned __int128>(pages) * page_size * pct / 100;
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(v);
}

// The file names of the summary as the server keeps them (the connection speaking the database's own
// set for the query): a path is the file system's bytes, and one converted into the client's set names
// another file. On any failure the names stay as the summary gave them.
void read_paths(_sqlca* ca, char (*values)[260]) {
    // The rows are as wide as those of the caller's values array, because a whole row of 260 bytes
    // is copied across below.
    char before[64] = {}, paths[3][260] = {};
    int16_t ind[3] = {};
    sqlda* out = alloc_sqlda(3);
    if (!out) return;
    // One descriptor with room for three columns serves both queries: one column for the character
    // set now, three for the names later.
    out->sqld = 1;
    out->sqlvar[0] = {ESQL_TYPE_STRING + 1, sizeof before, before, &ind[0], {}};
    dbpp_prepare_exec_drop(ca, "SELECT connection_property( 'CharSet' ) FROM SYS.DUMMY", nullptr, out);
    // The current set must be known before it is changed. With an error, a NULL or an empty name
    // there would be nothing to switch back to, so the names are left alone.
    const bool known = ca->sqlcode >= 0 && ind[0] >= 0 && before[0];
    if (known && db_change_char_charset(ca, "NONE")) {
        out->sqld = 3;
        for (int i = 0; i < 3; ++i)
            out->sqlvar[i] = {ESQL_TYPE_STRING + 1, kLengths[kFile + i], paths[i], &ind[i], {}};
        dbpp_prepare_exec_drop(ca,
                               "SELECT db_property( 'File' ), db_property( 'LogName' ), db_property( "
                               "'LogMirrorName' ) FROM SYS.DUMMY",
                               nullptr, out);
        // Noted before the switch back, which is handed the same ca and may replace the code.
        const bool read = ca->sqlcode >= 0;
        // The switch back must stay the left operand: it then runs even when the query failed, and
        // the connection does not remain in "NONE". The names are replaced only if both succeeded.
        // A NULL name copies just the terminator and becomes empty.
        if (db_change_char_charset(ca, before) && read)
            for (int i = 0; i < 3; ++i)
                memcpy(values[kFile + i], ind[i] < 0 ? "" : paths[i], ind[i] < 0 ? 1 : 260);
    }
    // This query is optional, so its error is cleared and cannot be taken for a failure of the
    // summary already read.
    ca->sqlcode = 0;
    free_sqlda(out);
}

// Fetches the single row into local buffers, and fills the record only once the query has
// succeeded; on failure the record's fields stay as they were and the reason is reported. The page
// size and version gate set or used here matter later to page_usage and DumpDBInfo.
bool GetDBSummary(a_db_info* info, _sqlca* ca) {
    char values[kColumns][260] = {};
    int32_t page_size = 0;
    int16_t ind[kColumns] = {};
    sqlda* out = alloc_sqlda(kColumns);
    if (!out) {
        NoMemory(sizeof(sqlda), info->errorrtn);
        return false;
    }
    out->sqld = kColumns;
    for (int i = 0; i < kColumns; ++i) {
        if (i == kPageSize)
            out->sqlvar[i] = {ESQL_TYPE_INT + 1, 4, &page_size, &ind[i], {}};
        else
            out->sqlvar[i] = {ESQL_TYPE_STRING + 1, kLengths[i], values[i], &ind[i], {}};
    }
    dbpp_prepare_exec_drop(ca, kSummary, nullptr, out);
    // Freed before the code is checked, so both outcomes release it. The fetched values live in
    // the local arrays, not in the descriptor.
    free_sqlda(out);
    if (ca->sqlcode < 0) {
        report(info, ca);
        return false;
    }
    // A NULL becomes an empty string, so the tests below need not look at the indicator as well.
    // This has to precede read_paths, or it could blank a name that read_paths has just filled in.
    for (int i = 0; i < kColumns; ++i)
        if (ind[i] < 0) values[i][0] = 0;
    read_paths(ca, values);
    store(info->dbbufptr, info->dbnamelen, values[kFile]);
    store(info->logbufptr, info->lognamelen, values[kLog]);
    store(info->mirrorbufptr, info->mirrornamelen, values[kMirror]);
    store(info->collationnamebufptr, info->collationnamelen, values[kCollation]);
    store(info->charsetnamebufptr, info->charsetnamelen, values[kCharset]);
    store(info->ncharcollationnamebufptr, info->ncharcollationnamelen, values[kNCollation]);
    store(info->ncharcharsetnamebufptr, info->ncharcharsetnamelen, values[kNCharset]);
    // The field holds 16 bits. A page size of 4096 is kept, while NULL, a negative value or 65536
    // becomes 0 instead of a truncated number; used_bytes then yields 0 for each table.
    info->page_size = ind[kPageSize] < 0 || page_size < 0 || page_size > 0xFFFF
                          ? 0
                          : static_cast<unsigned short>(page_size);
    store(info->collationlabel, sizeof info->collationlabel, values[kLabel]);
    unsigned char s = DBINFO_SUMMARY_READ;
    if (starts_on(values[kPadding])) s |= DBINFO_SUMMARY_BLANK_PADDING;
    if (starts_on(values[kCase])) s |= DBINFO_SUMMARY_CASE_SENSITIVE;
    // When a scope is given, it alone decides: "Database" sets the encrypted flag, while "Table"
    // leaves it clear and sets the table encryption flag further down. Without a scope, an
    // encryption value other than empty or "None" counts as an encrypted database.
    bool scope = ind[kScope] >= 0 && values[kScope][0];
    if (scope ? ascii_iequal(values[kScope], "Database")
              : (values[kEncryption][0] && !ascii_iequal(values[kEncryption], "None")))
        s |= DBINFO_SUMMARY_ENCRYPTED;
    info->summary_flags = s;
    // Clears only the three result bits, so a record used before does not keep old answers. The
    // caller's request bits, such as the one for page usage, share this byte and must survive.
    info->flags &= static_cast<unsigned char>(
        ~(DBINFO_FLAG_CHECKSUM | DBINFO_FLAG_TABLE_ENCRYPTION | DBINFO_FLAG_TIMELINE));
    if (starts_on(values[kChecksum])) info->flags |= DBINFO_FLAG_CHECKSUM;
    if (scope && ascii_iequal(values[kScope], "Table")) info->flags |= DBINFO_FLAG_TABLE_ENCRYPTION;
    // The timeline fields are touched only for a caller that declares at least this version;
    // DumpDBInfo applies the same test before reading them.
    if (info->version >= 16001) {
        store(info->curr_timeline_id, info->curr_timeline_id_len, values[kCurTimeline]);
        store(info->curr_timeline_time, info->curr_timeline_time_len, values[kCurTime]);
        store(info->prev_timeline_id, info->prev_timeline_id_len, values[kPrevTimeline]);
        store(info->prev_timeline_time, info->prev_timeline_time_len, values[kPrevTime]);
        store(info->curr_log_id, info->curr_log_id_len, values[kCurLog]);
        store(info->prev_log_id, info->prev_log_id_len, values[kPrevLog]);
        // Text without digits, including the empty string of a NULL, converts to 0, which
        // DumpDBInfo takes as no branch offset.
        info->timeline_branch_offset = strtoull(values[kBranch], nullptr, 10);
        if (ind[kCurTimeline] >= 0) info->flags |= DBINFO_FLAG_TIMELINE;
    }
    return true;
}

// False when the usage could not be read whole (reported): no part of it passes for the whole.
bool page_usage(a_db_info* info, _sqlca* ca) {
    // Starting values that hold until the matching rows arrive: a nonzero divisor for the shares,
    // and 0xFFFFFFFF as the marker for unknown free pages.
    info->totalpages = 1;
    info->freepages = 0xFFFFFFFFu;
    // Besides releasing an older list, this sets totals to null, so the list built below starts
    // empty and is ended properly even if no row comes.
    FreeDBInfo(info);
    unsigned short stmt = 0;
    // Prepare, declare and open each run only if the step before succeeded, so the first failing
    // code is still in ca at the check below.
    dbpp_prepare_describe_16(ca, "dbinfo", &stmt, "CALL dbo.ty_table_page_usage()", nullptr, nullptr, 0);
    if (ca->sqlcode >= 0) {
        dbpp_declare(ca, "C_USAGE", "dbinfo", &stmt, 0);
        if (ca->sqlcode >= 0) dbpp_open(ca, "C_USAGE", nullptr, 0, 0);
    }
    if (ca->sqlcode < 0) {
        report(info, ca);
        if (ca->sqlcode == -265) MessageByID(info->errorrtn, 7821);
        // Dropped only after the messages, because the call is handed the same ca they read from.
        // No close is needed on this path, as the cursor did not open.
        dbpp_dropstmt(ca, "dbinfo", &stmt);
        return false;
    }
    bool whole = true;
    // Table number, table pages, their used percentage, index pages and their used percentage, in
    // that order. The sixth number is fetched only to keep the name in the seventh column.
    int32_t n[6] = {};
    char name[129];
    int16_t ind[7] = {};
    sqlda* out = alloc_sqlda(7);
    if (!out) {
        NoMemory(sizeof(sqlda), info->errorrtn);
        whole = false;
    } else {
        out->sqld = 7;
        for (int i = 0; i < 6; ++i) out->sqlvar[i] = {ESQL_TYPE_INT + 1, 4, &n[i], &ind[i], {}};
        out->sqlvar[6] = {ESQL_TYPE_STRING + 1, sizeof name, name, &ind[6], {}};
        // Points at the link to fill next: first the record's own head, then the next field of the
        // newest entry. Entries therefore keep the cursor's order without a walk through the list.
        a_table_info** tail = &info->totals;
        for (;;) {
            // The indicators are not consulted in this loop, so the buffers are cleared first; a
            // column the fetch leaves unwritten then reads as 0 or empty, not as the previous
            // row's value.
            memset(n, 0, sizeof n);
            name[0] = 0;
            dbpp_fetch(ca, "C_USAGE", DB_FETCH_RELATIVE, 1, out, 0, 0);
            // Codes 0 and 101 go on to use the row. Any other code ends the loop: a negative one
            // is reported and makes the usage incomplete, a positive one, such as 100 for no more
            // rows, is the normal end.
            if (ca->sqlcode != 0 && ca->sqlcode != 101) {
                if (ca->sqlcode < 0) {
                    report(info, ca);
                    whole = false;
                }
                break;
            }
            rtrim(name);
            uint32_t table_pages = static_cast<uint32_t>(n[1]);
            // Four rows carry file-wide counts and are told apart by name alone, regardless of
            // case. They fill fields of the record and stay out of the table list; their count
            // sits in the same column as a table's pages.
            if (ascii_iequal(name, "Total pages")) {
                info->totalpages = table_pages;
            } else if (ascii_iequal(name, "Free pages")) {
                info->freepages = table_pages;
            } else if (ascii_iequal(name, "Bit map pages")) {
                info->bitmappages = table_pages;
            } else if (ascii_iequal(name, "Other pages")) {
                info->otherpages = table_pages;
            } else {
                // Zeroed memory leaves next null, so the list is terminated after each append.
                a_table_info* t = static_cast<a_table_info*>(ut_calloc(sizeof(a_table_info)));
                size_t len = strlen(name) + 1;
                // The fetch buffer is overwritten by the next row, so each entry owns a copy of
                // its name, released by FreeDBInfo.
                char* copy = t ? static_cast<char*>(ut_malloc(len)) : nullptr;
                if (!copy) {
                    ut_free(t);
                    NoMemory(t ? len : sizeof(a_table_info), info->errorrtn);
                    whole = false;
                    break;
                }
                memcpy(copy, name, len);
                t->table_name = copy;
                t->table_id = static_cast<uint32_t>(n[0]);
                t->table_pages = table_pages;
                t->table_used_pct = static_cast<uint32_t>(n[2]);
                t->index_pages = static_cast<uint32_t>(n[3]);
                t->index_used_pct = static_cast<uint32_t>(n[4]);
                // Relies on the page size GetDBSummary stored, which is why the summary must be
                // read first.
                t->table_used = used_bytes(t->table_pages, info->page_size, t->table_used_pct);
                t->index_used = used_bytes(t->index_pages, info->page_size, t->index_used_pct);
                *tail = t;
                tail = &t->next;
            }
        }
        free_sqlda(out);
    }
    // Reached however the loop ended, and also when the descriptor could not be allocated, since
    // the cursor is open in all these cases. Errors were reported earlier because these calls
    // reuse ca.
    dbpp_close(ca, "C_USAGE");
    dbpp_dropstmt(ca, "dbinfo", &stmt);
    return whole;
}

}  // namespace

// Returns 0 when done, 9 when the connection failed and 1 for other failures. A failed page usage
// can leave some tables in the list, so the caller should call FreeDBInfo after a failure too.
int GetDBInfo(a_db_info* info) {
    if (info == nullptr) return 1;
    if (ToolsVersionRefused(info->version, info->errorrtn)) return 1;
    // The incoming pointer is overwritten without being followed, so a new record need not clear
    // it. A caller reusing a record has to release the old list with FreeDBInfo beforehand.
    info->totals = nullptr;
    info->totalpages = 0;
    info->freepages = 0xFFFFFFFFu;
    _sqlca ca;
    memset(&ca, 0, sizeof ca);
    if (!db_init(&ca)) {
        MessageByID(info->errorrtn, 6321);
        return 1;
    }
    db_interface_option(&ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    // Each way out from here on must call StopServerMessages and then db_fini, as both exits below
    // do.
    ForwardServerMessages(&ca, info->msgrtn);
    // A text that does not parse fails the connect as it stands, with the runtime's reason.
    char* reading = ReadingConnectString(info->connectparms, nullptr, nullptr, 0);
    const unsigned connected = tools_string_connect(&ca, reading ? reading : info->connectparms, 1);
    // The parsed copy is needed for the connect alone; the disconnect works from the caller's own
    // string.
    FreeConnectString(reading);
    if (!connected) {
        report(info, &ca);
        StopServerMessages(&ca);
        db_fini(&ca);
        return 9;
    }
    int result = GetDBSummary(info, &ca) ? 0 : 1;
    // Usage is read only on request and only after a good summary, whose page size it needs.
    if (result == 0 && (info->flags & DBINFO_FLAG_PAGE_USAGE) && !page_usage(info, &ca)) result = 1;
    // Ends the transaction the queries ran in. A failure here is reported but leaves the result as
    // it was, since the information has already been read.
    dbpp_rollback(&ca, 0);
    if (ca.sqlcode < 0) report(info, &ca);
    ToolsStringDisconnect(&ca, info->connectparms);
    StopServerMessages(&ca);
    db_fini(&ca);
    return result;
}

// Prints from the record alone, without a connection, so GetDBInfo has to fill it first. It does
// not free the table list.
int DumpDBInfo(a_db_info* info) {
    if (info == nullptr || (info->flags & DBINFO_FLAG_QUIET)) return 0;
    a_message_callback cb = info->msgrtn;
    // A buffer that is null or has size 0 was skipped by store and may hold anything, so it is
    // read as empty.
    auto text = [](const char* b, uint64_t size) { return b && size ? b : ""; };
    MessageByID(cb, 5410, text(info->dbbufptr, info->dbnamelen));
    const char* log = text(info->logbufptr, info->lognamelen);
    const char* mirror = text(info->mirrorbufptr, info->mirrornamelen);
    if (log[0])
        MessageByID(cb, 5464, log);
    else
        MessageByID(cb, 5515);
    if (mirror[0])
        MessageByID(cb, 5465, mirror);
    else
        MessageByID(cb, 5516);
    const bool usage = info->flags & DBINFO_FLAG_PAGE_USAGE;
    if (usage) {
        if (info->freepages == 0xFFFFFFFFu)
            MessageByID(cb, 5384);
        else
            MessageByID(cb, 5450, info->freepages);
    }
    if (info->summary_flags & DBINFO_SUMMARY_READ) {
        char yes[32] = "", no[32] = "";
        OSLangString.GetString(5620, yes, sizeof yes);
        OSLangString.GetString(5501, no, sizeof no);
        auto yn = [&](bool b) { return b ? yes : no; };
        MessageByID(cb, 5529, static_cast<int>(info->page_size));
        MessageByID(cb, 5432, yn(info->summary_flags & DBINFO_SUMMARY_ENCRYPTED));
        MessageByID(cb, 5528, yn(info->summary_flags & DBINFO_SUMMARY_BLANK_PADDING));
        const char* coll = text(info->collationnamebufptr, info->collationnamelen);
        if (coll[0])
            MessageByID(cb, 5391, coll);
        else
            MessageByID(cb, 5512);
        const char* cs = text(info->charsetnamebufptr, info->charsetnamelen);
        const char* ncoll = text(info->ncharcollationnamebufptr, info->ncharcollationnamelen);
        const char* ncs = text(info->ncharcharsetnamebufptr, info->ncharcharsetnamelen);
        if (cs[0]) MessageByID(cb, 25201, cs);
        if (ncoll[0]) MessageByID(cb, 25202, ncoll);
        if (ncs[0]) MessageByID(cb, 25203, ncs);
        MessageByID(cb, 14559, yn(info->flags & DBINFO_FLAG_CHECKSUM));
        MessageByID(cb, 14903, yn(info->flags & DBINFO_FLAG_TABLE_ENCRYPTION));
        if (info->version >= 16001 && (info->flags & DBINFO_FLAG_TIMELINE)) {
            const struct {
                unsigned id;
                const char* b;
                uint64_t n;
            } tl[] = {{29273, info->curr_timeline_id, info->curr_timeline_id_len},
                      {29274, info->curr_timeline_time, info->curr_timeline_time_len},
                      {29275, info->prev_timeline_id, info->prev_timeline_id_len},
                      {29276, info->prev_timeline_time, info->prev_timeline_time_len}};
            // The raw pointer can be passed on because the test has just shown it to be non-null
            // and not empty.
            for (const auto& t : tl)
                if (text(t.b, t.n)[0]) MessageByID(cb, t.id, t.b);
            char pos[80];
            if (info->timeline_branch_offset &&
                RedoPosToString(info->timeline_branch_offset, pos, sizeof pos) && pos[0])
                MessageByID(cb, 29277, pos);
            if (text(info->curr_log_id, info->curr_log_id_len)[0]) MessageByID(cb, 29281, info->curr_log_id);
            if (text(info->prev_log_id, info->prev_log_id_len)[0]) MessageByID(cb, 29282, info->prev_log_id);
        }
    } else {
        MessageByID(cb, 5520);
    }
    if (usage) {
        Message(cb, "");
        Message(cb, "");
        MessageByID(cb, 10284);
        MessageByID(cb, 10285);
        Message(cb, "     -----  --------  -----  --------  -----  -------  ----");
        // Sums of many 32-bit page counts can pass 32 bits.
        uint64_t table_sum = 0, index_sum = 0;
        for (const a_table_info* t = info->totals; t; t = t->next) {
            table_sum += t->table_pages;
            index_sum += t->index_pages;
            // A table with neither table nor index pages gets no line. For the rest the share is
            // rounded down: 30 table and 20 index pages in a file of 400 give 5000 / 400 = 12
            // percent.
            if (!t->table_pages && !t->index_pages) continue;
            // No pages in the file divides nothing.
            uint64_t share =
                info->totalpages
                    ? (100ull * (static_cast<uint64_t>(t->table_pages) + t->index_pages) / info->totalpages) &
                          0xFFFF
                    : 0;
            char line[400];
            snprintf(line, sizeof line, "%10u %9u  (%3u) %9u  (%3u)    %3u    %s", t->table_id,
                     t->table_pages, t->table_used_pct, t->index_pages, t->index_used_pct,
                     static_cast<unsigned>(share), t->table_name);
            // The line goes in as an argument, not as the format, so a percent sign in a table
            // name is not read as a placeholder.
            Message(cb, "%1", line);
        }
        Message(cb, "            ========         ========");
        char ts[24], is[24];
        // The 64-bit sums are turned into text for the message; the longest has 20 digits and fits
        // in 24 bytes.
        snprintf(ts, sizeof ts, "%9llu", static_cast<unsigned long long>(table_sum));
        snprintf(is, sizeof is, "%9llu", static_cast<unsigned long long>(index_sum));
        // The marker of unknown free pages is no count (5384 has said they are unknown).
        const uint32_t free_pages = info->freepages == 0xFFFFFFFFu ? 0 : info->freepages;
        MessageByID(cb, 15169, ts, is, free_pages, info->bitmappages, info->otherpages, info->totalpages);
    }
    return 0;
}

// The head is cleared before the entries are released, so a second call finds nothing to do. The
// record itself and the caller's buffers are not freed. totals must be null or a list built by
// page_usage.
int FreeDBInfo(a_db_info* info) {
    if (info == nullptr) return 0;
    a_table_info* t = info->totals;
    info->totals = nullptr;
    while (t) {
        // Read before the entry is freed, since the link goes with it.
        a_table_info* next = t->next;
        ut_free(t->table_name);
        ut_free(t);
        t = next;
    }
    return 0;
}
