/*
 * Opens database and log files through their header page and reads and writes their pages. OpenDB
 * reads the header, lets OpenDefPage choose the store interface and fill the caller's
 * a_dbtools_vars, then checks the header as a full page. The page functions work on the
 * descriptor, page size and support interface kept in that structure, so they need a successful
 * open before them and CloseDB after them. The queries by file name wrap this sequence: they open,
 * take their answer from the header and close again. Failures come back as a return value and an
 * error code, with messages sent to the callback unless the caller asks for quiet.
 */
#include "dbfile/dbfile_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/header_copy.h"
#include "dbfile/store_iface.h"
#include "dbfile/tool_support.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/locale/langstring.h"
#include "utils/os/db_path.h"
#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

using namespace dbpage;

// Pins the layout that DBGetDBOffsetInfoImpl fills: a field moved or resized stops the build.
static_assert(sizeof(a_db_offset_info) == 48 && offsetof(a_db_offset_info, offset_172) == 8 &&
                  offsetof(a_db_offset_info, offset_352) == 40,
              "a_db_offset_info is a binary contract");

namespace {

constexpr unsigned kMsgNoFile = 5417;
constexpr unsigned kMsgNotDatabase = 5449;  // (s) the file
constexpr unsigned kMsgShortWrite = 5421;
constexpr unsigned kMsgWriteFailed = 5443;
constexpr unsigned kMsgRollback = 5369;

// A record opened by name for one query (current format only, read-only) and closed again.
struct scoped_open {
    a_dbtools_vars vars;
    void* header = nullptr;
    // This runs after a failed open too. OpenDB then leaves fd at -1, so the descriptor is not
    // closed a second time.
    ~scoped_open() {
        CloseDB(&vars);
        ut_free(header);
    }
    bool open(const char* name, const char* key, int mode, bool quiet, a_message_callback cb);
};

}  // namespace

// Reads the start of the file into buffer, which must hold vars->page_size bytes if
// page_size_known is set and MaxDefPageSize() bytes otherwise; read_size reports which. On success
// the descriptor belongs to vars, or is already closed if close_after_read is set. On failure
// nothing stays open, fd is -1 and err is set.
int OpenAndReadDefPage(const char* name, int open_flags, a_dbtools_vars* vars, bool quiet,
                       bool close_after_read, a_message_callback cb, void* buffer, UTErrorCode* err,
                       uint32_t* read_size) {
    vars->fd = -1;
    uint32_t size = vars->page_size_known ? vars->page_size : MaxDefPageSize();
    if (read_size) *read_size = size;
    err->clear();
    // A size given by the caller must be a power of two within the limits. size & (size - 1) is
    // zero only for powers of two: 4096 & 4095 is 0, but 6144 & 6143 is 4096.
    if (vars->page_size_known &&
        (size < DEF_PAGE_BYTES || size > (1u << MAX_PAGE_EXP) || (size & (size - 1)))) {
        *err = MakeDBError(DBERR_REFUSED);
        return 0;
    }
    int fd = name ? _posix_open(name, open_flags, 0) : -1;
    if (fd < 0) {
        // Only a file that is not there is missing: one that cannot be read says why.
        const int why = name ? errno : ENOENT;
        if (!quiet && why == ENOENT) MessageByID(cb, kMsgNoFile, name ? name : "");
        if (!quiet && why != ENOENT) {
            errno = why;
            CantOpen(name, 1, cb, OSLangString);
        }
        err->kind = UT_ERROR_KIND_ERRNO;
        err->code = why;
        return 0;
    }
    int32_t n = _posix_read(fd, buffer, size);
    if (n != static_cast<int32_t>(size)) {
        // A file whose first bytes are no header of a database is none, however short: only one that
        // starts as a database was cut short.
        // The header test reads fixed offsets: what the file did not fill must not be an earlier
        // read's bytes.
        if (n >= 0) memset(static_cast<char*>(buffer) + n, 0, size - static_cast<uint32_t>(n));
        int exp = 0;
        unsigned flag = 0;
        a_db_store_version version = -1;
        // This only chooses the message. err becomes DBERR_NOT_HEADER in each case, also when the
        // read itself failed and n is negative.
        if (!quiet && n >= 0 && !IsPelmarDB50(buffer, n, &exp, &flag, &version, nullptr, false))
            MessageByID(cb, kMsgNotDatabase, name);
        else if (!quiet)
            BadReadSize(n, cb);
        _posix_close(fd);
        *err = MakeDBError(DBERR_NOT_HEADER);
        return 0;
    }
    if (close_after_read)
        _posix_close(fd);
    else
        vars->fd = fd;
    return 1;
}

// Interprets a header already in memory and fills vars from it. It returns 1 only if err ends up
// with code 0. After a failure the store interface may already be attached, so the caller has to
// close vars, as OpenDB does.
int OpenDefPage(void* buffer, int length, UTErrorCode* err, a_dbtools_vars* vars, const char* key, int mode,
                a_db_store_version minimum) {
    int exp = 0;
    a_db_store_version version = 0;
    bool no_memory = false;
    // Has to come first, since the calls below go through vars->support. It also yields the page
    // size as a power of two: exp 12 means 4096 bytes.
    int32_t code = OpenStoreInterfaceForDB(buffer, length, vars, &exp, minimum, &version, &no_memory);
    *err = no_memory ? UTErrorCode::NoMemory() : MakeDBError(code);
    if (code != 0) return 0;
    vars->page_size = 1u << exp;
    a_page_id id;
    // Before version 4 the page and file numbers share one word. It is split here and packed again
    // below for the older attribute call.
    if (version >= 4)
        id = vars->support->GetPageId(buffer);
    else
        id = SplitPageWord(vars->support->GetPageNo(buffer));
    vars->header_page = id.page;
    vars->header_file = id.file;
    // For file numbers up to 12 the header must be page 0, so file 0 with page 5 is refused, as is
    // any number above FILE_REFUSED.
    if ((id.file <= 12 && id.page != 0) || id.file > FILE_REFUSED) {
        *err = MakeDBError(DBERR_NO_KEY_BACKUP);
        return 0;
    }
    if (version >= 4)
        *err = vars->support->GetDBAttributesWithPageId(vars, buffer, id, key);
    else
        *err = vars->support->GetDBAttributes(vars, buffer, PackPageId(id), 0, key);
    // The attributes' page size is the header's; the attachment's governs what is read.
    vars->page_size = 1u << exp;
    // Mode 2 accepts a database whose key was not given, which is enough for callers that need
    // only header fields. Other errors remain, and in other modes the lack of a key is a failure.
    if (mode == 2 && err->kind == UT_ERROR_KIND_DBINIT && err->code == DBERR_NO_KEY) err->clear();
    // Earlier versions get empty labels, so text left from an earlier use of vars cannot pass for
    // theirs.
    if (version >= 3) {
        vars->support->GetCharsetLabels(buffer, vars->label1, 50, vars->label2, 50);
    } else {
        vars->label1[0] = 0;
        vars->label2[0] = 0;
    }
    return err->code == 0 ? 1 : 0;
}

// Runs page through Decrypt as page 0 and returns its code, 0 meaning accepted. Decrypt works in
// the buffer, so the caller must not need the page as it was stored.
int32_t CheckHeaderPage(a_dbtools_vars* vars, void* page) {
    // Without an attached interface, or for a compressed file, nothing is checked and the header
    // counts as accepted.
    if (vars->store == nullptr || vars->support == nullptr || vars->compressed) return 0;
    if (vars->store->library_name != nullptr) return 0;  // the plug-in's formats check their own pages
    return vars->support->Decrypt(vars, page, 0, false).second;
}

namespace {

// The header page read whole and checked as any page is: a damaged header is refused. ENOMEM
// when its buffer cannot be had.
int32_t verify_header_page(a_dbtools_vars* vars) {
    if (vars->store == nullptr || vars->support == nullptr || vars->compressed || vars->fd < 0) return 0;
    if (vars->store->library_name != nullptr) return 0;
    uint32_t ps = vars->page_size;
    // The caller's buffer may hold only the first DEF_PAGE_BYTES of a larger page, and decrypting
    // there would change the header it is about to use. The check therefore reads the whole page
    // into a buffer of its own.
    void* page = ut_malloc(ps);
    if (page == nullptr) return ENOMEM;
    // Stays in force if the file is too short to hold one full page.
    int32_t code = DBERR_NOT_HEADER;
    if (_posix_pread(vars->fd, page, ps, 0) == static_cast<int32_t>(ps)) code = CheckHeaderPage(vars, page);
    ut_free(page);
    return code;
}

}  // namespace

// On success vars owns the open file and the store interface until CloseDB. On failure both are
// released and err says why. The size that buffer needs is the one described at
// OpenAndReadDefPage.
int OpenDB(const char* name, const char* key, int mode, void* buffer, UTErrorCode* err, a_dbtools_vars* vars,
           a_message_callback cb, bool quiet, int open_flags, a_db_store_version minimum) {
    uint32_t size = 0;
    // Nothing is open at this point and any message has been sent, so there is nothing to close or
    // report again.
    if (!OpenAndReadDefPage(name, open_flags, vars, quiet, false, cb, buffer, err, &size)) return 0;
    if (OpenDefPage(buffer, static_cast<int>(size), err, vars, key, mode, minimum)) {
        // Possible only now, because the check needs the page size and the support interface that
        // OpenDefPage has just set.
        int32_t code = verify_header_page(vars);
        if (code == 0) return 1;
        *err = code == ENOMEM ? UTErrorCode::NoMemory() : MakeDBError(code);
    }
    if (!quiet) CantOpenUTError(name, 1, *err, cb, OSLangString);
    CloseDB(vars);
    return 0;
}

// The -1 marks the file as closed, so a second call does nothing and cannot close a descriptor
// number that has since been reused.
void CloseDBFile(a_dbtools_vars* vars) {
    if (vars == nullptr || vars->fd == -1) return;
    _posix_close(vars->fd);
    vars->fd = -1;
}

void CloseDefPage(a_dbtools_vars* vars) {
    CloseStoreInterfaceForDB(vars);
}

void CloseDB(a_dbtools_vars* vars) {
    if (vars == nullptr) return;
    CloseDBFile(vars);
    CloseDefPage(vars);
}

// Reads the page as stored, without decrypting or checking it. A page cut off by the end of the
// file counts as a failure.
int ReadPage(a_dbtools_vars* vars, void* buffer, uint32_t page_no, a_message_callback cb) {
    uint32_t ps = vars->page_size;
    // The offset is computed in 64 bits: page 1048576 of 4096 bytes starts at 2^32, which 32 bits
    // cannot hold.
    int32_t n = _posix_pread(vars->fd, buffer, ps, static_cast<int64_t>(page_no) * ps);
    if (n == static_cast<int32_t>(ps)) return 1;
    if (cb) BadReadSize(n, cb);
    return 0;
}

// Returns 1 only for a page that was read and accepted by Decrypt. When it returns 0, code tells
// the two failures apart: 0 means the read failed, any other value is what Decrypt reported.
int ReadDBPage(a_dbtools_vars* vars, void* buffer, uint32_t page_no, a_message_callback cb, bool fixup,
               int32_t* code) {
    if (code) *code = 0;
    if (!ReadPage(vars, buffer, page_no, cb)) return 0;
    int32_t r = vars->support->Decrypt(vars, buffer, page_no, fixup).second;
    if (code) *code = r;
    return r == 0 ? 1 : 0;
}

// Encrypts and writes a copy, so the caller's page stays in the clear and can be used further.
// There is no fsync here: a return of 1 means written, not yet forced to the disk.
int WriteDBPage(a_dbtools_vars* vars, const void* page, uint32_t page_no, a_message_callback cb, bool fixup) {
    uint32_t ps = vars->page_size;
    void* copy = ut_malloc(ps);
    if (copy == nullptr) return 0;
    std::memcpy(copy, page, ps);
    int result = 0;
    // A page that could not be encrypted is never written in the clear.
    if (vars->support->Encrypt(vars, copy, page_no, fixup) == 0) {
        int32_t n = _posix_pwrite(vars->fd, copy, ps, static_cast<int64_t>(page_no) * ps);
        if (n < 0)
            MessageByID(cb, kMsgWriteFailed, std::strerror(errno));
        else if (n != static_cast<int32_t>(ps))
            MessageByID(cb, kMsgShortWrite);
        else
            result = 1;
    }
    // The copy may still hold the page in the clear if encryption failed. Unlike a memset just
    // before a free, explicit_bzero is not optimised away.
    explicit_bzero(copy, ps);
    ut_free(copy);
    return result;
}

namespace {
// Gives the file layer's write the signature that HeaderIO asks for, with an off_t as the
// position.
ssize_t file_layer_pwrite(int fd, const void* data, size_t n, off_t at) {
    return _posix_pwrite(fd, data, n, static_cast<int64_t>(at));
}
// The offline tools write the side copy through the file-system call layer (and its test seam).
const dbpage::HeaderIO kFileLayerIO = {file_layer_pwrite, _posix_fsync};
}  // namespace

// Replaces page 0 by way of a side copy. HeaderCopy::write gets the sealed page and two functions,
// one to read page 0 in place and one to write it. The result is 1 only if that whole sequence
// succeeded.
int WriteDBHeaderPage(a_dbtools_vars* vars, const char* name, const void* page, a_message_callback cb,
                      bool fixup) {
    const uint32_t ps = vars->page_size;
    // Sealed as WriteDBPage seals it: the copy is the page as the file holds it.
    std::vector<uint8_t> stored(static_cast<const uint8_t*>(page), static_cast<const uint8_t*>(page) + ps);
    if (vars->support->Encrypt(vars, stored.data(), 0, fixup) != 0) {
        explicit_bzero(stored.data(), ps);
        return 0;
    }
    // A page that does not pass this test is written directly. The original page is handed on, not
    // stored, because WriteDBPage encrypts by itself and would otherwise encrypt twice.
    if (!dbpage::header_whole(stored.data(), ps)) {
        explicit_bzero(stored.data(), ps);
        return WriteDBPage(vars, page, 0, cb, fixup);
    }
    const int fd = vars->fd;
    int err = 0;
    auto read_in_place = [fd](uint8_t* p, size_t n) {
        return _posix_pread(fd, p, n, 0) == static_cast<int32_t>(n);
    };
    // Page 0 counts as written only once fsync has succeeded. errno is saved at once, since the
    // calls that follow may change it before the message is made.
    auto write_in_place = [&](const uint8_t* p, size_t n) {
        const bool ok = _posix_pwrite(fd, p, n, 0) == static_cast<int32_t>(n) && _posix_fsync(fd) == 0;
        if (!ok) err = errno;
        return ok;
    };
    dbpage::HeaderCopy copy(name, kFileLayerIO);
    // Cleared so that an error left from before cannot be reported as the cause of a failure here.
    errno = 0;
    const bool ok = copy.write(stored, read_in_place, write_in_place);
    // A failure outside write_in_place is taken from errno. A short write sets no errno at all, so
    // EIO stands in when nothing was recorded.
    if (!ok && err == 0) err = errno ? errno : EIO;
    // Page 0 is on the disk: the copy, which a file put back beside it would otherwise outlive, goes.
    if (ok) copy.retire(ps, read_in_place, nullptr);
    if (!ok) MessageByID(cb, kMsgWriteFailed, std::strerror(err));
    explicit_bzero(stored.data(), ps);
    return ok ? 1 : 0;
}

// Reads one page of a compressed file into buffer, which must hold a full page. After the first
// page_size bytes comes a table of 4-byte file offsets; page n begins at entry n - 1 and ends
// where the next entry begins. Page 0 has no entry and is refused.
int ReadAndUncompressDBPage(int fd, void* buffer, uint32_t page_no, a_dbtools_vars* vars) {
    uint32_t ps = vars->page_size;
    if (page_no == 0) return 0;
    uint8_t entries[8];
    // With 4096-byte pages, the entry of page 5 lies at 4096 + 4*4 = 4112, and eight bytes from
    // there give both its start and its end.
    int64_t at = static_cast<int64_t>(ps) + static_cast<int64_t>(page_no - 1) * 4;
    if (_posix_pread(fd, entries, sizeof entries, at) != static_cast<int32_t>(sizeof entries)) return 0;
    uint32_t start = get32(entries, 0), end = get32(entries, 4);
    // The offsets come from the file: an end before the start would wrap to a huge length, and a
    // length above one page would overrun buffer.
    if (start > end || end - start > ps) return 0;
    uint32_t length = end - start;
    // Equal offsets mean that no bytes are stored. The read is skipped and decompress_page is
    // called with length 0.
    if (length != 0 && _posix_pread(fd, buffer, length, start) != static_cast<int32_t>(length)) return 0;
    return vars->support->decompress_page(vars, buffer, page_no >> 28, length, page_no);
}

void Unfix_ptr(void* page) {
    ut_free(page);
}

bool DBIsDBLog(a_dbtools_vars* vars, const void* page) {
    return GetPageId(vars, page).file == FILE_LOG;
}

// Opens with mode 2, so no key is needed to identify a file, and sends no messages. O_NOFOLLOW
// refuses a name that is itself a symbolic link. out is changed only when the result is true.
bool ReadDBIdentity(const char* name, const char* key, a_db_identity* out) {
    void* header = ut_malloc(DEF_PAGE_BYTES);
    if (header == nullptr) return false;
    a_dbtools_vars vars;
    UTErrorCode err;
    bool ok =
        OpenDB(name, key, 2, header, &err, &vars, nullptr, true, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0) != 0;
    if (ok) {
        out->is_log = DBIsDBLog(&vars, header);
        out->stamp = vars.db_stamp;
        out->has_log_id = vars.cap(CAP_40);
        // Copied in each case, but it has a meaning only when has_log_id is set.
        std::memcpy(out->log_id, vars.block_772, sizeof out->log_id);
        CloseDB(&vars);
    }
    ut_free(header);
    return ok;
}

// The stamps must match. The log ids are compared only when both files have one; if either lacks
// it, the stamp alone decides.
bool IsLogOfDatabase(const a_db_identity& log, const a_db_identity& database) {
    return log.is_log && !database.is_log && log.stamp == database.stamp &&
           (!log.has_log_id || !database.has_log_id ||
            std::memcmp(log.log_id, database.log_id, sizeof log.log_id) == 0);
}

int DBHasRollback(a_dbtools_vars* vars, const void* page, a_message_callback cb) {
    if (!vars->support->GetActiveBit(page, FILE_LOG)) return 0;
    MessageByID(cb, kMsgRollback);
    return 1;
}

// Finds the log and mirror names of a database and makes them full paths relative to db_name.
// db_name is also an output: if it names a log and allow_log_file is set, the name moves to
// log_name and db_name becomes empty, while the mirror name and has_rollback are left untouched.
// vars is closed again on every path.
int GetLogFilenames(char* log_name, size_t log_size, char* mirror_name, size_t mirror_size, char* db_name,
                    const char* key, a_dbtools_vars* vars, a_message_callback cb, bool allow_log_file,
                    a_db_store_version minimum, uint32_t* has_rollback) {
    void* header = ut_malloc(DEF_PAGE_BYTES);
    if (header == nullptr) {
        NoMemory(DEF_PAGE_BYTES, cb);
        return 0;
    }
    UTErrorCode err;
    int result = 0;
    // Mode 0 makes a key that is needed but not given an error, unlike the queries that use mode
    // 2.
    if (!OpenDB(db_name, key, 0, header, &err, vars, cb, false, O_RDONLY, minimum)) {
        ut_free(header);
        return 0;
    }
    if (DBIsDBLog(vars, header)) {
        CloseDB(vars);
        if (allow_log_file) {
            // The copy has to come before the next line, which empties the source.
            if (log_name) ut_strcpy(log_name, log_size, db_name);
            db_name[0] = 0;
            result = 1;
        } else {
            NotADatabase(db_name, cb);
        }
        ut_free(header);
        return result;
    }
    // Only the file whose header is page 0 of file 0 is accepted as the database here.
    if (vars->header_page != 0 || vars->header_file != 0) {
        CloseDB(vars);
        NotADatabase(db_name, cb);
        ut_free(header);
        return 0;
    }
    const char* log = nullptr;
    const char* mirror = nullptr;
    void* names_page = nullptr;
    int32_t code = vars->support->GetLogNames(header, vars, &log, &mirror, &names_page);
    // DBERR_NO_LOG_NAMES is a valid answer and leaves both names empty. Other errors are fatal
    // only if no log name was obtained.
    if (code != 0 && code != DBERR_NO_LOG_NAMES && log == nullptr) {
        CloseDB(vars);
        NotADatabase(db_name, cb);
        ut_free(header);
        return 0;
    }
    if (log_name && log_size) {
        // Emptied first, so a database without a log gives an empty string and not what the
        // caller's buffer held.
        log_name[0] = 0;
        if (log && *log) MakeDBFullPath(log_name, log_size, log, db_name, nullptr);
    }
    if (mirror_name && mirror_size) {
        mirror_name[0] = 0;
        if (mirror && *mirror) MakeDBFullPath(mirror_name, mirror_size, mirror, db_name, nullptr);
    }
    // Released only after both paths are made, as the names may lie in this page.
    if (names_page) vars->tools->Unfix_ptr(names_page);
    if (has_rollback) *has_rollback = static_cast<uint32_t>(DBHasRollback(vars, header, nullptr));
    CloseDB(vars);
    ut_free(header);
    return 1;
}

// The same query without a key, for version 8 and later; vars lives only for this call.
int GetLogFilenamesFromDB(char* log_name, size_t log_size, char* mirror_name, size_t mirror_size,
                          char* db_name, a_message_callback cb, bool allow_log_file) {
    a_dbtools_vars vars;
    return GetLogFilenames(log_name, log_size, mirror_name, mirror_size, db_name, nullptr, &vars, cb,
                           allow_log_file, 8, nullptr);
}

// Finds where the log ends by walking back from its last page to the last one with content.
// Returns 1 with all outputs set, or 0 if the page count cannot be had or a page on the way back
// is not a sound log page.
int GetLogFileInfo(a_dbtools_vars* vars, uint64_t* end_offset, uint32_t* page_count, uint32_t* last_page,
                   uint32_t* last_free) {
    *end_offset = 0;
    *page_count = *last_page = *last_free = 0;
    uint32_t ps = vars->page_size;
    void* page = ut_malloc(ps);
    if (page == nullptr) return 0;
    uint32_t count = 0;
    bool ok = true;
    // If the flag is set, the count kept in page 0 is used, so that page must be readable.
    // Otherwise the file length decides.
    if (vars->flag_word & FW_PAGE_COUNT_VALID) {
        a_page_info info{};
        ok = ReadDBPage(vars, page, 0, nullptr, true) != 0;
        if (ok) {
            vars->support->GetPageInfo(page, &info);
            count = info.page_count;
        }
    } else {
        int64_t size = _posix_filelength(vars->fd);
        ok = size >= 0;
        // An incomplete page at the end is not counted: 10000 bytes with 4096-byte pages give 2.
        if (ok) count = static_cast<uint32_t>(static_cast<uint64_t>(size) / ps);
    }
    if (!ok) {
        ut_free(page);
        return 0;
    }
    if (count == 0) {
        *end_offset = vars->log_start_offset;
        ut_free(page);
        return 1;
    }
    uint16_t empty = vars->support->GetLogFreeForEmptyPage();
    // The decrement sits in the condition so that the unsigned counter reaches 0 without wrapping:
    // a count of 3 visits pages 2, 1 and 0.
    for (uint32_t p = count; p-- > 0;) {
        bool good =
            ReadPage(vars, page, p, nullptr) && vars->support->Decrypt(vars, page, p, true).second == 0;
        a_page_id id = good ? GetPageId(vars, page) : a_page_id{};
        uint16_t free = good ? vars->support->GetFree(page) : 0;
        // The page must carry the log's file number and its own position, and its fill mark must
        // lie between that of an empty page and that of a full one. The first page that does not
        // ends the search as a failure, as the end of the log can no longer be told.
        if (!good || id.file != FILE_LOG || id.page != p || free < empty ||
            free > empty + vars->usable_page_size)
            break;
        // Empty pages at the end are passed over. Page 0 is accepted even when empty, so a log
        // without records still has an end. With 4096-byte pages, page 2 and a fill mark of 100,
        // the end is 2*4096 + 100 = 8292 bytes after log_start_offset.
        if (free > empty || p == 0) {
            *page_count = count;
            *last_page = p;
            *last_free = free;
            *end_offset = vars->log_start_offset + (static_cast<uint64_t>(p) << vars->page_size_exp) + free;
            ut_free(page);
            return 1;
        }
    }
    *page_count = count;
    *last_page = count;
    // Only the break leads here, since page 0 either returns or breaks. A last_page equal to the
    // count names no existing page.
    ut_free(page);
    return 0;
}

// The header buffer stays with the object when the open fails too, so the destructor frees it and
// callers can simply return.
bool scoped_open::open(const char* name, const char* key, int mode, bool quiet, a_message_callback cb) {
    header = ut_malloc(DEF_PAGE_BYTES);
    if (header == nullptr) {
        NoMemory(DEF_PAGE_BYTES, cb);
        return false;
    }
    UTErrorCode err;
    return OpenDB(name, key, mode, header, &err, &vars, cb, quiet, O_RDONLY, 8) != 0;
}

// Returns 3 for a log and -1 for everything else, a file that cannot be opened included. The open
// is quiet and needs no key.
int DBIsDBLogFileImpl(const char* name, a_message_callback cb) {
    scoped_open o;
    if (!o.open(name, nullptr, 2, true, cb)) return -1;
    return DBIsDBLog(&o.vars, o.header) ? 3 : -1;
}

// Takes the fields straight from the header buffer at their fixed offsets. out stays unchanged
// when the result is 0.
int DBGetDBOffsetInfoImpl(const char* name, a_db_offset_info* out, a_message_callback cb) {
    scoped_open o;
    if (out == nullptr || !o.open(name, nullptr, 2, true, cb)) return 0;
    out->header_word = get16(o.header, WORD_B);
    out->offset_172 = get64(o.header, OFFSET_172);
    out->offset_192 = get64(o.header, OFFSET_192);
    out->offset_212 = get64(o.header, OFFSET_212);
    out->log_start_offset = get64(o.header, LOG_START);
    out->offset_352 = get64(o.header, OFFSET_352);
    return 1;
}

// The answer is 0 on each failure. Unlike the two queries above, this one reports a failed open to
// cb and requires the key of a database that needs one.
int GetPageSizeFromDB(const char* name, a_message_callback cb, uint16_t* page_size, const char* key) {
    *page_size = 0;
    scoped_open o;
    if (!o.open(name, key, 0, false, cb)) return 0;
    // A 64 KiB page does not fit the 16-bit answer.
    if (o.vars.page_size > 0xFFFFu) return 0;
    *page_size = static_cast<uint16_t>(o.vars.page_size);
    return 1;
}

// Asks whether a write lock on the whole file could be placed, without placing it. A write lock
// conflicts with read locks as well as write locks, so either kind held elsewhere is found. The
// kernel sets l_type to F_UNLCK if nothing conflicts. Locks held through this same open file
// description do not count as conflicts, and a failed query gives false.
bool DBFileHeldByServer(int fd) {
    struct flock lock = {};
    // The fields left at zero matter: start 0 with length 0 means the whole file, and F_OFD_GETLK
    // requires l_pid to be 0.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool DBFileHeldByServer(const char* name) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. A file that
    // cannot be opened gives false, the same answer as one that nobody holds.
    const int fd = _posix_open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool held = DBFileHeldByServer(fd);
    _posix_close(fd);
    return held;
}
