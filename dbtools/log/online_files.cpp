// Old log files on the server's machine, reached through the scan's connection with the server's
// own file functions: its log directory listed, a file's header and pages read in windows of one
// cursor each (fetched a chunk at a time), a file deleted.
#include <cstdio>
#include <cstring>
#include <new>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/offline_log.h"
#include "dbtools/log/online_state.h"
#include "dbtools/log/timeline_info.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/locale/langstring.h"
#include "utils/text/ut_str.h"
#include "utils/time/date_parse.h"
#include "utils/ut_alloc.h"

namespace {

constexpr const char* kModule = "online";
constexpr const char* kListCursor = "CUR_READ_LIST";
constexpr const char* kReadCursor = "CUR_READ_LOG";
constexpr uint32_t kLongHead = sizeof(a_long_value_header);
// The most one cursor covers: 1 GiB. Together with page sizes of 65536 at most, it keeps a
// window's length in bytes within 32 bits.
constexpr uint64_t kWindowBytes = uint64_t(1) << 30;
// At least two pages of the largest size accepted, 65536; with pages of 4096 one chunk is 32
// pages.
constexpr uint32_t kChunkBytes = 131072;
constexpr unsigned long kMinLogBytes = 2048;
constexpr int kDone = 1, kNoMore = 5, kFailed = 0;

void trim_right(char* s) {
    size_t n = std::strlen(s);
    while (n && s[n - 1] == ' ') s[--n] = 0;
}

// 1 success or a warning, 5 no more rows, 0 an error (reported unless quiet).
int outcome(a_readlog_info* info, _sqlca* ca, bool report = true) {
    // Tested first because the code for no more rows is positive, and the next test would take it
    // for plain success.
    if (ca->sqlcode == SQLE_NOTFOUND) return kNoMore;
    if (ca->sqlcode >= 0) return kDone;
    if (report) {
        MessageByID(info->errorrtn, kMsgLogServerStatement, int(ca->sqlcode), RuntimeErrorText(ca).c_str());
    }
    return kFailed;
}

// A descriptor of one text host value: a file or directory name.
sqlda* name_value(const char* name) {
    // The descriptor only points at the name, so the caller keeps the text alive until the
    // statement has run, and frees the descriptor itself.
    sqlda* d = alloc_sqlda(1);
    if (d == nullptr) return nullptr;
    const size_t n = std::strlen(name) + 1;
    d->sqld = 1;
    // The length counts the terminator and is capped because the field is a signed 16-bit number.
    d->sqlvar[0] = {
        ESQL_TYPE_STRING, static_cast<int16_t>(n > 32767 ? 32767 : n), const_cast<char*>(name), nullptr, {}};
    return d;
}

// A long-binary buffer of capacity bytes behind its header, and its descriptor.
bool long_binary(uint32_t capacity, sqlda** descriptor, uint8_t** buffer) {
    *descriptor = alloc_sqlda(1);
    *buffer = static_cast<uint8_t*>(ut_calloc(uint64_t(kLongHead) + capacity));
    // Both come back or neither: after a failure the two pointers are null, so a later release
    // does not free them a second time.
    if (*descriptor == nullptr || *buffer == nullptr) {
        free_sqlda(*descriptor);
        ut_free(*buffer);
        *descriptor = nullptr;
        *buffer = nullptr;
        return false;
    }
    // The header tells the server how much room follows it; the stored length starts at 0, so a
    // call that delivers nothing reads as empty.
    a_long_value_header h{capacity, 0, 0};
    std::memcpy(*buffer, &h, sizeof h);
    (*descriptor)->sqld = 1;
    (*descriptor)->sqlvar[0] = {ESQL_TYPE_LONGBINARY, 0, *buffer, nullptr, {}};
    return true;
}

// Takes the smaller of the length the server reports and the room there is, since callers copy
// that many bytes. With room for 131072 and a reported 200000 the answer is 131072.
uint32_t stored_length(const uint8_t* buffer) {
    a_long_value_header h;
    std::memcpy(&h, buffer, sizeof h);
    return h.stored_len < h.array_len ? h.stored_len : h.array_len;
}

// Does nothing unless the cursor is open, so it may be called again freely. It runs statements
// through the same SQLCA, so callers take the outcome of their own statement before calling it.
void close_read_cursor(an_online_info* o, an_engine_file_info* f) {
    if (!f->cursor_open) return;
    dbpp_close(&o->ca, kReadCursor);
    dbpp_dropstmt(&o->ca, kModule, &f->read_statement);
    f->read_statement = 0;
    f->cursor_open = false;
}

// Reads the first size bytes of a server file in a single statement with buffers of its own, so it
// needs neither a server_file nor an open window. With report false the failures are silent; the
// length is 0 on failure.
int read_def_page(a_readlog_info* info, const char* name, char* buffer, unsigned long size,
                  unsigned long* length, bool report) {
    *length = 0;
    an_online_info* o = info->online;
    // The size later goes through a 32-bit capacity and a signed long, hence the upper bound.
    if (o == nullptr || size == 0 || size > 0x7FFFFFFF) return kFailed;
    sqlda* out = nullptr;
    uint8_t* bytes = nullptr;
    if (!long_binary(static_cast<uint32_t>(size), &out, &bytes)) {
        if (report) NoMemory(size, info->errorrtn);
        return kFailed;
    }
    sqlda* in = name_value(name);
    int result = kFailed;
    if (in != nullptr) {
        char sql[80];
        std::snprintf(sql, sizeof sql, "select read_server_file( ?, 1, %ld )", static_cast<long>(size));
        dbpp_prepare_exec_drop(&o->ca, sql, in, out);
        result = outcome(info, &o->ca, report);
        if (result != kFailed) {
            *length = stored_length(bytes);
            // The caller's buffer must hold size bytes; stored_length never gives more, as that
            // was the capacity asked for.
            std::memcpy(buffer, bytes + kLongHead, *length);
        }
    }
    free_sqlda(in);
    free_sqlda(out);
    ut_free(bytes);
    return result;
}

}  // namespace

// Returns 0 when the file is accepted, 1 with the reason in err, LOG_EXIT_NO_MEMORY, or else the
// number of a message. On success the header points at the vars inside f, so f must stay where it
// is.
unsigned OpenServerLogHeader(an_engine_file_info* f, unsigned long got, const char* key, bool kx_store_check,
                             unsigned* bit, UTErrorCode* err) {
    using namespace dbpage;
    const uint8_t* page = f->first_bytes;
    if (got > sizeof f->first_bytes) got = sizeof f->first_bytes;
    // The fields below are read from fixed places, so a file too short to hold them is turned away
    // before anything is read.
    if (got < kMinLogBytes || get16(page, FILE_NO) != FILE_LOG ||
        (get32(page, MAGIC) != MAGIC_DB && get32(page, MAGIC) != MAGIC_ALT))
        return kMsgLogNotLog;
    // The log tools' own checks come first: the store refuses what they would name.
    ReadLogHeader(page, &f->header);
    if (const unsigned msg = CheckLogHeader(f->header, kx_store_check, bit)) return msg;
    // A power of two has a single bit set, so ps & (ps - 1) is 0 for 4096 but not for 5000. A page
    // larger than what was read is accepted only if the first bytes were filled; otherwise the
    // file ends inside its own header page.
    const uint32_t ps = f->header.page_size;
    if (ps < 1024 || ps > 65536 || (ps & (ps - 1)) || (ps > got && got < sizeof f->first_bytes))
        return kMsgLogNotLog;
    // The store works on a copy: the first bytes stay as the server sent them.
    uint8_t* copy = static_cast<uint8_t*>(ut_malloc(got));
    if (copy == nullptr) return LOG_EXIT_NO_MEMORY;
    std::memcpy(copy, page, got);
    const int opened = OpenDefPage(copy, static_cast<int>(got), err, &f->vars, key ? key : "", 0, 3);
    // The header page checked whole, as a log opened on this machine is: a damaged header is
    // refused the same way. (A page beyond the first bytes is checked with the log's pages.)
    const int32_t damaged = opened && ps <= got ? CheckHeaderPage(&f->vars, copy) : 0;
    ut_free(copy);
    if (!opened) return err->out_of_memory() ? LOG_EXIT_NO_MEMORY : 1;
    if (damaged != 0) {
        *err = MakeDBError(damaged);
        // The page did open, so its vars are closed again before it is refused.
        CloseDefPage(&f->vars);
        return 1;
    }
    if (!DBIsDBLog(&f->vars, page)) return kMsgLogNotLog;
    f->header.vars = &f->vars;
    return 0;
}

// Undoes OfflineEng_Init at any stage of it. The cursor is closed while the connection still
// exists, and the destructor is called by hand because the object was built inside ut_calloc
// memory. Clearing server_file makes a second call harmless.
void OfflineEng_Release(an_online_info* o) {
    if (o == nullptr || o->server_file == nullptr) return;
    an_engine_file_info* f = o->server_file;
    CloseDefPage(&f->vars);
    close_read_cursor(o, f);
    free_sqlda(f->read_descriptor);
    ut_free(f->read_buffer);
    f->~an_engine_file_info();
    ut_free(f);
    o->server_file = nullptr;
}

int OfflineEng_ReadDirOpen(a_readlog_info* info, const char* directory) {
    an_online_info* o = info->online;
    if (o == nullptr) return kFailed;
    // A connection has one listing cursor name, so a listing still open is closed before the next
    // begins.
    OfflineEng_ReadDirClose(info);
    sqlda* in = name_value(directory);
    if (in == nullptr) return kFailed;
    // The directory is bound to the question mark when the cursor is opened, not put into the SQL
    // text, so quotes in a path need no escaping.
    dbpp_prepare_describe_16(&o->ca, kModule, &o->listing_statement,
                             "select file_path, file_type, file_size, cast( modified_date_time as "
                             "varchar(128) ) from dbo.sp_list_directory( ?, 1 )",
                             nullptr, nullptr, 0);
    int result = outcome(info, &o->ca);
    if (result != kFailed) {
        dbpp_declare(&o->ca, kListCursor, kModule, &o->listing_statement, 0);
        dbpp_open(&o->ca, kListCursor, in, 0, 0);
        result = outcome(info, &o->ca);
        if (result == kFailed) {
            // The cursor did not open, so only the statement is dropped. A zero listing_statement
            // is what tells the other two listing calls that nothing is open.
            dbpp_dropstmt(&o->ca, kModule, &o->listing_statement);
            o->listing_statement = 0;
        }
    } else {
        o->listing_statement = 0;
    }
    free_sqlda(in);
    return result == kFailed ? kFailed : kDone;
}

// Returns 1 with an entry, 5 after the last one and 0 on an error. The outputs are written only
// when it returns 1.
int OfflineEng_ReadDirGetNext(a_readlog_info* info, char* name, char* type, datetime* modified,
                              long long* size, unsigned long name_size, unsigned long type_size) {
    an_online_info* o = info->online;
    if (o == nullptr || o->listing_statement == 0 || name_size == 0 || type_size == 0) return kFailed;
    char path[4097], kind[11], when[129];
    uint64_t bytes = 0;
    int16_t ind[4] = {};
    sqlda* d = alloc_sqlda(4);
    if (d == nullptr) return kFailed;
    d->sqld = 4;
    // The low bit added to the type says that the value may be null, which the server then shows
    // as a negative indicator.
    d->sqlvar[0] = {ESQL_TYPE_STRING | 1, static_cast<int16_t>(sizeof path), path, &ind[0], {}};
    d->sqlvar[1] = {ESQL_TYPE_STRING | 1, static_cast<int16_t>(sizeof kind), kind, &ind[1], {}};
    d->sqlvar[2] = {ESQL_TYPE_UNSBIGINT | 1, 8, &bytes, &ind[2], {}};
    d->sqlvar[3] = {ESQL_TYPE_STRING | 1, static_cast<int16_t>(sizeof when), when, &ind[3], {}};
    dbpp_fetch(&o->ca, kListCursor, DB_FETCH_RELATIVE, 1, d, 0, 0);
    free_sqlda(d);
    const int result = outcome(info, &o->ca);
    if (result != kDone) return result;
    *size = ind[2] < 0 ? 0 : static_cast<long long>(bytes);
    *modified = datetime{};
    // An entry with a null path, type or time still counts as a row, given back with an empty name
    // and type I, so the caller can go on to the next one.
    if (ind[0] < 0 || ind[1] < 0 || ind[3] < 0) {
        ut_strcpy(type, type_size, "I");
        name[0] = 0;
        return kDone;
    }
    trim_right(path);
    trim_right(kind);
    trim_right(when);
    ut_strcpy(name, name_size, path);
    ut_strcpy(type, type_size, kind);
    // The server wrote the time as text in its own format, so it is read back with the format
    // Online_Init fetched. Text that does not parse leaves a zeroed time, not a failed row.
    if (!strtotimefmt_with_century_ex(when, modified, o->timestamp_format, nullptr, 50, nullptr))
        *modified = datetime{};
    return kDone;
}

int OfflineEng_ReadDirClose(a_readlog_info* info) {
    an_online_info* o = info->online;
    if (o == nullptr || o->listing_statement == 0) return kDone;
    dbpp_close(&o->ca, kListCursor);
    dbpp_dropstmt(&o->ca, kModule, &o->listing_statement);
    o->listing_statement = 0;
    return kDone;
}

int OfflineEng_ReadDefPage(a_readlog_info* info, const char* name, char* buffer, unsigned long size,
                           unsigned long* length) {
    return read_def_page(info, name, buffer, size, length, true);
}

// Opens a window of length bytes from first_byte, counted from 1, and stops on its row without
// bringing any data over. OfflineEng_ReadLogFetch then takes pieces of the value, so the cursor
// must stay open between the two.
int OfflineEng_ReadLogOpen(a_readlog_info* info, const char* name, uint64_t first_byte, unsigned length) {
    an_online_info* o = info->online;
    an_engine_file_info* f = o ? o->server_file : nullptr;
    if (f == nullptr) return kFailed;
    close_read_cursor(o, f);
    sqlda* in = name_value(name);
    if (in == nullptr) return kFailed;
    char sql[96];
    std::snprintf(sql, sizeof sql, "select read_server_file( ?, %llu, %u )",
                  static_cast<unsigned long long>(first_byte), length);
    dbpp_prepare_describe_16(&o->ca, kModule, &f->read_statement, sql, nullptr, nullptr, 0);
    int result = outcome(info, &o->ca);
    if (result != kFailed) {
        dbpp_declare(&o->ca, kReadCursor, kModule, &f->read_statement, 0);
        dbpp_open(&o->ca, kReadCursor, in, 0, 0);
        // Set before the outcome of the open is known, so that the failure path below goes through
        // close_read_cursor and drops the prepared statement as well.
        f->cursor_open = true;
        result = outcome(info, &o->ca);
        if (result != kFailed) {
            // With no descriptor the fetch only moves to the row.
            dbpp_fetch(&o->ca, kReadCursor, DB_FETCH_RELATIVE, 1, nullptr, 0, 0);
            result = outcome(info, &o->ca);
        }
        // No row counts as failure here too, as there would be no value to take pieces from.
        if (result != kDone) close_read_cursor(o, f);
    }
    free_sqlda(in);
    return result == kDone ? kDone : kFailed;
}

// The offset is in bytes from the start of the window and counts from 0, unlike the first byte
// given to OfflineEng_ReadLogOpen.
int OfflineEng_ReadLogFetch(a_readlog_info* info, unsigned offset, unsigned long* got) {
    *got = 0;
    an_online_info* o = info->online;
    an_engine_file_info* f = o ? o->server_file : nullptr;
    if (f == nullptr || !f->cursor_open) return kFailed;
    // The header is written anew before each piece: the capacity for the server, and a zero length
    // to clear what the last piece left there.
    a_long_value_header h{f->read_capacity, 0, 0};
    std::memcpy(f->read_buffer, &h, sizeof h);
    dbpp_get_data(&o->ca, kReadCursor, 1, offset, f->read_descriptor, 0);
    const int32_t code = o->ca.sqlcode;
    // Truncation is the usual case, as the window's value is far longer than one chunk.
    if (code == 0 || code == SQLE_TRUNCATED) {
        *got = stored_length(f->read_buffer);
        return kDone;
    }
    // Other warnings give success with a length of 0, which OfflineEng_ReadPage takes as no page.
    return code > 0 ? kDone : outcome(info, &o->ca);
}

int OfflineEng_ReadLogClose(a_readlog_info* info) {
    an_online_info* o = info->online;
    if (o && o->server_file) close_read_cursor(o, o->server_file);
    return kDone;
}

// Makes the named server file the current one, dropping the one before. With listing_only set it
// reports nothing, so files that are not logs can be tried silently. It returns 0, 1 or
// LOG_EXIT_NO_MEMORY, and after a failure no file is current.
int OfflineEng_Init(a_readlog_info* info, const char* name, unsigned listing_only) {
    an_online_info* o = info->online;
    if (o == nullptr) return 1;
    OfflineEng_Release(o);
    const bool report = !listing_only;
    void* raw = ut_calloc(sizeof(an_engine_file_info));
    if (raw == nullptr) {
        if (report) NoMemory(sizeof(an_engine_file_info), info->errorrtn);
        return LOG_EXIT_NO_MEMORY;
    }
    an_engine_file_info* f = new (raw) an_engine_file_info();
    // Cleared before server_file is set, because every failure from there on goes through
    // OfflineEng_Release, which closes these vars.
    ClearDBToolsVars(&f->vars);
    o->server_file = f;
    if (!long_binary(an_engine_file_info::kFirstBytes, &f->read_descriptor, &f->read_buffer)) {
        OfflineEng_Release(o);
        if (report) NoMemory(an_engine_file_info::kFirstBytes, info->errorrtn);
        return LOG_EXIT_NO_MEMORY;
    }
    auto fail = [&](unsigned msg, const char* arg) {
        if (report && msg != 0) MessageByID(info->errorrtn, msg, arg);
        OfflineEng_Release(o);
        return 1;
    };
    unsigned long got = 0;
    // A query without a row passes this test and is then refused as no log for want of bytes.
    if (read_def_page(info, name, reinterpret_cast<char*>(f->first_bytes), sizeof f->first_bytes, &got,
                      report) == kFailed)
        return fail(0, nullptr);
    unsigned bit = 0;
    UTErrorCode err{};
    const unsigned refused =
        OpenServerLogHeader(f, got, info->encryption_key, info->kx_store_check != 0, &bit, &err);
    if (refused == LOG_EXIT_NO_MEMORY) {
        if (report) NoMemory(got, info->errorrtn);
        OfflineEng_Release(o);
        return LOG_EXIT_NO_MEMORY;
    }
    if (refused == 1) {
        if (report) {
            char text[256];
            OSLangString.FormatErrorMessage(err, text, sizeof text);
            Message(info->errorrtn, text);
        }
        return fail(0, nullptr);
    }
    if (refused == kMsgLogNotLog) return fail(refused, name);
    if (refused != 0) {
        char text[12];
        std::snprintf(text, sizeof text, "%u", bit);
        return fail(refused, text);
    }
    const uint32_t ps = f->header.page_size;
    f->page_size = ps;
    // With pages of 4096 a window is 262144 pages and a chunk 32; with pages of 65536 they are
    // 16384 and 2.
    f->window_pages = static_cast<uint32_t>(kWindowBytes / ps);
    f->chunk_pages = kChunkBytes / ps;
    // Now that the page size is known, the buffer is replaced by one that holds a whole number of
    // pages.
    free_sqlda(f->read_descriptor);
    ut_free(f->read_buffer);
    f->read_capacity = f->chunk_pages * ps;
    if (!long_binary(f->read_capacity, &f->read_descriptor, &f->read_buffer)) {
        if (report) NoMemory(f->read_capacity, info->errorrtn);
        OfflineEng_Release(o);
        return LOG_EXIT_NO_MEMORY;
    }
    if (report && !info->quiet) {
        char pos[256];
        a_redo_pos_format fmt = info->pos_format;
        fmt.page_size = ps;
        RedoPosCustomString(f->header.start, pos, sizeof pos, &fmt);
        MessageByID(info->logrtn, kMsgLogOpened, name, pos);
        if (f->vars.cap(dbpage::CAP_CREATED)) DisplayTimelineInfo(info->logrtn, f->vars);
    }
    return 0;
}

// Returns 1 with the page, 0 without. With pages of 4096, asking for page 100 opens a window at
// byte 409601 and fetches pages 100 to 131; page 132 fetches again at offset 131072 of the same
// window, and page 50 opens a new one. The name is not compared with the open window's, so another
// file needs OfflineEng_Init first.
int OfflineEng_ReadPage(a_readlog_info* info, const char* name, void* page, a_page_id id, unsigned long) {
    an_online_info* o = info->online;
    an_engine_file_info* f = o ? o->server_file : nullptr;
    if (f == nullptr) return 0;
    const uint32_t n = id.page, ps = f->page_size;
    // The first page is compared before the subtraction, which would wrap round for an earlier
    // page.
    if (!f->cursor_open || n < f->window_first || n - f->window_first >= f->window_count) {
        f->window_first = n;
        f->window_count = f->window_pages;
        f->chunk_count = 0;
        // The product is taken in 64 bits, since page 1048576 of 4096 bytes already starts 4 GiB
        // into the file. One is added because the server counts bytes from 1.
        if (OfflineEng_ReadLogOpen(info, name, uint64_t(n) * ps + 1, f->window_pages * ps) != kDone) return 0;
    }
    if (f->chunk_count == 0 || n < f->chunk_first || n - f->chunk_first >= f->chunk_count) {
        unsigned long got = 0;
        // Emptied before the fetch overwrites the buffer, so that after a failure no later call
        // takes pages from it.
        f->chunk_count = 0;
        if (OfflineEng_ReadLogFetch(info, (n - f->window_first) * ps, &got) != kDone) return 0;
        f->chunk_first = n;
        // Only whole pages count: 10000 bytes make two pages of 4096. Less than one page means the
        // file has ended.
        f->chunk_count = static_cast<uint32_t>(got / ps);
        if (f->chunk_count == 0) return 0;
    }
    std::memcpy(page, f->read_buffer + kLongHead + uint64_t(n - f->chunk_first) * ps, ps);
    return 1;
}

int OfflineEng_Fini(a_readlog_info* info) {
    OfflineEng_Release(info->online);
    return 1;
}

// The pointer leads into the current file's state and is dead after the next OfflineEng_Init or
// OfflineEng_Fini.
a_log_header* OfflineEng_Active_hdinfo(a_readlog_info* info) {
    return info->online && info->online->server_file ? &info->online->server_file->header : nullptr;
}

uint64_t OfflineEng_GetEndPos(a_readlog_info*) {
    return REDO_POS_NONE;
}

int OfflineEng_DeleteLog(a_readlog_info* info, const char* name) {
    return OfflineEng_DeleteLogFile(info, name);
}

int OfflineEng_DeleteLogFile(a_readlog_info* info, const char* name) {
    an_online_info* o = info->online;
    if (o == nullptr) return 0;
    sqlda* in = name_value(name);
    if (in == nullptr) return 0;
    int32_t deleted = 0;
    int16_t ind = 0;
    sqlda* out = alloc_sqlda(1);
    if (out == nullptr) {
        free_sqlda(in);
        return 0;
    }
    out->sqld = 1;
    // The function is run by a select, so its result needs a place to go even though the answer
    // below comes from the SQL code.
    out->sqlvar[0] = {ESQL_TYPE_INT | 1, 4, &deleted, &ind, {}};
    dbpp_prepare_exec_drop(&o->ca, "select sp_delete_file( ? )", in, out);
    free_sqlda(in);
    free_sqlda(out);
    return outcome(info, &o->ca) == kDone ? 1 : 0;
}
