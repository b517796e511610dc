/*
 * Writes and checks the header of a download file, and carries its output from creation to its
 * final name. The header is a fixed sequence of little-endian fields with no tags, so the writing
 * and reading sides must stay in step field by field. When creating, Create opens the output,
 * WriteHeader fills in the header, and Commit finishes and publishes the file. When applying,
 * ReadPubs must come first and leaves the descriptor just past the publication list; VerifyHeader
 * continues from there, and IsOkToApply then judges the values gathered in info_. Failures are
 * reported where they are found, and callers see only a result code.
 */
#include "dbtools/sync/download/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "dbtools/sync/download/download_messages.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/wire/dbsync_protocol.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/text/ascii.h"
#include "utils/time/date_format.h"

namespace dnldfile {

namespace {

constexpr unsigned kVerboseDownload = 6;

// The shift binds before the mask, so this tests bit 6 alone: 0x40 gives true, 0x3F and 0x80 give
// false.
bool verbose(VerbosityInfo v) {
    return (v >> kVerboseDownload & 1) != 0;
}

// A database text as messages show it.
std::string os_text(const char* db_text) {
    // A null text becomes an empty string. The result serves messages only; table names are
    // matched in their untranslated database form.
    TransString t(db_text ? db_text : "", true);
    return t.str() ? t.str() : "";
}

// Decides, with has_width, which bytes follow a column's kind byte. WriteTableInfo and
// VerifyTableInfo both ask here, so a domain added to one list changes the file layout for both,
// and files written earlier would no longer line up.
bool has_precision(uint8_t domain) {
    return domain == 3 || domain == 27;
}
// These domains are followed by one 16-bit width. The set shares no member with has_precision, and
// a domain in neither adds nothing after the kind byte.
bool has_width(uint8_t domain) {
    switch (domain) {
        case 7:
        case 8:
        case 9:
        case 11:
        case 28:
        case 30:
        case 33:
        case 34:
        case 35:
            return true;
        default:
            return false;
    }
}

// Falls back to an empty name when a link in the chain is null, so a mismatch message can still be
// built if the file's charset number finds no entry or the run has no charset.
const char* charset_name(const CharsetInfo* cs) {
    return cs && cs->_primary && cs->_primary->label ? cs->_primary->label : "";
}

void read_failed() {
    SyncError::GeneralErrorMsg(kMsgDownloadFileRead, 1233);
}

}  // namespace

// ---- Fields ---------------------------------------------------------------------------------------

void FileWriter::u16(uint16_t v) {
    // Low byte first, built by shifts so that the host's byte order does not matter: 0x1234 is
    // written as 34 12.
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    bytes(b, 2);
}

void FileWriter::u32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    bytes(b, 4);
}

// With a sink, bytes go straight to it and the descriptor is not used. Otherwise they gather in
// buf_ until it reaches 65536 bytes. A failed Flush here is not returned, but it stays recorded in
// ok_, so the caller's last Flush reports it.
void FileWriter::bytes(const void* p, size_t n) {
    if (sink_) {
        sink_->append(static_cast<const char*>(p), n);
        return;
    }
    buf_.append(static_cast<const char*>(p), n);
    if (buf_.size() >= 65536) Flush();
}

// Drains the buffer, going round again after partial writes. Once a write has failed, ok_ stays
// false and later calls write nothing. The buffer is emptied even on failure, while done_ grows
// only by the bytes the descriptor accepted.
bool FileWriter::Flush() {
    if (sink_) return ok_;
    size_t at = 0;
    while (ok_ && at < buf_.size()) {
        // The cap keeps a single request within what the signed 32-bit result can report.
        const size_t n = buf_.size() - at < 0x40000000 ? buf_.size() - at : 0x40000000;
        const int32_t w = _posix_write(fd_, buf_.data() + at, uint32_t(n));
        // Zero counts as failure too; otherwise a descriptor that accepts nothing would keep this
        // loop running for ever.
        if (w <= 0) {
            ok_ = false;
            break;
        }
        at += size_t(w);
    }
    done_ += at;
    buf_.clear();
    return ok_;
}

// Delivers all n bytes or fails; the end of the file counts as failure. The failure sticks in ok_,
// so a caller may make several reads and test once. Nothing is read ahead, which lets a second
// FileReader on the same descriptor continue exactly where this one stopped.
bool FileReader::read(void* p, size_t n) {
    uint8_t* to = static_cast<uint8_t*>(p);
    while (ok_ && n > 0) {
        const int32_t got = _posix_read(fd_, to, uint32_t(n < 0x40000000 ? n : 0x40000000));
        if (got <= 0) {
            ok_ = false;
            break;
        }
        to += got;
        n -= size_t(got);
    }
    return ok_;
}

bool FileReader::u8(uint8_t* v) {
    *v = 0;
    return read(v, 1);
}

bool FileReader::u16(uint16_t* v) {
    uint8_t b[2] = {};
    const bool r = read(b, 2);
    *v = r ? uint16_t(b[0] | b[1] << 8) : 0;
    return r;
}

// Rebuilds the value from low byte to high, the reverse of FileWriter::u32. On a short read the
// result is 0, not a partly assembled number.
bool FileReader::u32(uint32_t* v) {
    uint8_t b[4] = {};
    const bool r = read(b, 4);
    *v = r ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24 : 0;
    return r;
}

// Reads n bytes in pieces; 10000 bytes come as 4096, 4096 and 1808. On failure out keeps the
// pieces that arrived whole, so its content counts only when the result is true.
bool FileReader::text(size_t n, std::string* out) {
    out->clear();
    // Grown as the bytes arrive, so that a length beyond the file's end sizes nothing.
    char piece[4096];
    while (n > 0) {
        const size_t k = n < sizeof piece ? n : sizeof piece;
        if (!read(piece, k)) return false;
        out->append(piece, k);
        n -= k;
    }
    return ok_;
}

// ---- Publication and table lists ------------------------------------------------------------------

std::string PublicationList(const std::vector<SyssyncRow*>& subscriptions) {
    std::string list;
    for (const SyssyncRow* s : subscriptions) {
        if (!list.empty()) list += ',';
        if (s->publication_name && s->publication_name->db()) list += s->publication_name->db();
    }
    return list;
}

void WritePubList(FileWriter* w, const std::vector<SyssyncRow*>& subscriptions) {
    const std::string list = PublicationList(subscriptions);
    // The length goes first and no terminator follows, so the reader depends on this count alone.
    w->u32(uint32_t(list.size()));
    w->bytes(list.data(), list.size());
}

// Returns 1 for a list, 0 when the file ends or cannot be read, and -1 when the length is beyond
// the limit. ReadPubs turns -1 into "not a download file" and 0 into a read failure.
int ReadPubList(FileReader* r, std::string* list) {
    uint32_t length = 0;
    if (!r->u32(&length)) return 0;
    if (length == 0xFFFFFFFFu || length > kMaxPubListLength) return -1;
    return r->text(length, list) ? 1 : 0;
}

// Compares without regard to ASCII case but with regard to order: A,b equals a,B, while a,b and
// b,a differ.
bool SamePubList(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ascii::ncompare_nocase(a.data(), b.data(), a.size()) == 0;
}

void WriteTableInfo(FileWriter* w, TableSortBase* tables) {
    uint16_t count = 0;
    // The count stands before the tables in the file, so the list is walked once to count and
    // again from the start to write.
    for (TableSort_Table* t = tables->GetFirstTable(); t; t = tables->GetNextTable()) ++count;
    w->u16(count);
    for (TableSort_Table* t = tables->GetFirstTable(); t; t = tables->GetNextTable()) {
        // A table without an article still takes its place, with an empty name and no columns, to
        // keep the count true.
        const Article* a = t->article;
        const char* name = a ? a->table_name : "";
        w->u16(uint16_t(strlen(name)));
        w->bytes(name, strlen(name));
        const uint32_t columns = a ? a->column_count : 0;
        w->u16(uint16_t(columns));
        for (uint32_t i = 0; i < columns; ++i) {
            const Column& c = a->columns[i];
            const uint8_t domain = uint8_t(c.domain & 0x3F);
            // Packs the domain into the low six bits, with nullable at 0x80 and primary key at
            // 0x40. A nullable key column of domain 9 and width 200 becomes C9, then C8 00. Column
            // names are not written, so columns are matched by position.
            w->u8(uint8_t(domain | ((c.flags & Column::NULLABLE) ? 0x80 : 0) |
                          ((c.flags & Column::PRIMARY_KEY) ? 0x40 : 0)));
            if (has_precision(domain)) {
                w->u8(uint8_t(c.width));
                w->u8(uint8_t(c.scale));
            } else if (has_width(domain)) {
                w->u16(uint16_t(c.width));
            }
        }
    }
}

// Reads back what WriteTableInfo wrote and compares it with the tables of this run, stopping at
// the first difference. Returns 0 when all agree and 1 otherwise. Tables are handed over in file
// order between StartTableOrder and EndTableOrder.
int VerifyTableInfo(FileReader* r, TableSortDummy* tables, VerbosityInfo verbosity) {
    uint16_t count = 0;
    if (!r->u16(&count)) {
        read_failed();
        return 1;
    }
    if (count != tables->used()) {
        SyncError::GeneralErrorMsg(kMsgFileTableCount, 1240, unsigned(count), unsigned(tables->used()));
        return 1;
    }
    tables->StartTableOrder();
    std::string name;
    for (uint16_t t = 0; t < count; ++t) {
        uint16_t length = 0;
        if (!r->u16(&length) || !r->text(length, &name)) {
            read_failed();
            return 1;
        }
        const Article* a = nullptr;
        // The name from the file is resolved to the run's own article, whose columns the rest of
        // this pass is compared with.
        if (!tables->AddTable(name.c_str(), &a) || a == nullptr) return 1;
        const std::string table = os_text(a->table_name);
        if (verbose(verbosity)) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1270, kMsgFileTable, table.c_str());
        uint16_t columns = 0;
        if (!r->u16(&columns)) {
            read_failed();
            return 1;
        }
        // Must be settled before the loop, which counts by the table's columns; a different count
        // in the file would make it read bytes belonging to the next table.
        if (columns != a->column_count) {
            SyncError::GeneralErrorMsg(kMsgFileColumnCount, 1241, unsigned(columns), table.c_str(),
                                       unsigned(a->column_count));
            return 1;
        }
        for (uint32_t i = 0; i < a->column_count; ++i) {
            const Column& c = a->columns[i];
            uint8_t kind = 0;
            if (!r->u8(&kind)) {
                read_failed();
                return 1;
            }
            const std::string column = os_text(c.name);
            const bool table_null = (c.flags & Column::NULLABLE) != 0, file_null = (kind & 0x80) != 0;
            const bool table_key = (c.flags & Column::PRIMARY_KEY) != 0, file_key = (kind & 0x40) != 0;
            const uint8_t domain = uint8_t(c.domain & 0x3F), file_domain = kind & 0x3F;
            if (table_null != file_null) {
                // The message speaks of the file's side: if the table's column allows null and the
                // file's does not, it says the file's is not nullable.
                SyncError::GeneralErrorMsg(table_null ? kMsgFileNotNullable : kMsgFileNullable,
                                           table_null ? 1243 : 1242, column.c_str(), table.c_str());
                return 1;
            }
            if (table_key != file_key) {
                SyncError::GeneralErrorMsg(table_key ? kMsgFileNotKey : kMsgFileKey, table_key ? 1245 : 1244,
                                           column.c_str(), table.c_str());
                return 1;
            }
            // Must come before the width or precision is read. The table's domain chooses how many
            // bytes follow, and that is right for the file only once both domains are known to be
            // equal.
            if (domain != file_domain) {
                SyncError::GeneralErrorMsg(kMsgFileDomain, 1246, column.c_str(), table.c_str(),
                                           unsigned(domain));
                SyncError::GeneralErrorMsg(kMsgFileDomains, 1247, unsigned(domain), unsigned(file_domain));
                return 1;
            }
            if (has_precision(domain)) {
                uint8_t precision = 0, scale = 0;
                if (!r->u8(&precision) || !r->u8(&scale)) {
                    read_failed();
                    return 1;
                }
                // The table's values are narrowed to one byte just as WriteTableInfo narrowed
                // them, so equal definitions compare equal.
                if (precision != uint8_t(c.width) || scale != uint8_t(c.scale)) {
                    SyncError::GeneralErrorMsg(kMsgFilePrecision, 1248, column.c_str(), table.c_str());
                    SyncError::GeneralErrorMsg(kMsgFileTablePrecision, 1249, unsigned(uint8_t(c.width)),
                                               unsigned(uint8_t(c.scale)));
                    SyncError::GeneralErrorMsg(kMsgFileFilePrecision, 1250, unsigned(precision),
                                               unsigned(scale));
                    return 1;
                }
            } else if (has_width(domain)) {
                uint16_t width = 0;
                if (!r->u16(&width)) {
                    read_failed();
                    return 1;
                }
                // The second test catches a table width that 16 bits cannot hold: 65546 would
                // narrow to 10 and seem to match a file width of 10.
                if (width != uint16_t(c.width) || c.width > 0xFFFF) {
                    SyncError::GeneralErrorMsg(kMsgFileWidth, 1251, column.c_str(), table.c_str(),
                                               unsigned(c.width), unsigned(width));
                    return 1;
                }
            }
        }
    }
    // Even when every table matched, EndTableOrder has the last word on whether the order is
    // accepted.
    return tables->EndTableOrder() ? 0 : 1;
}

// ---- Times ----------------------------------------------------------------------------------------

std::string TimeText(const a_timestamp& t) {
    datetime dt{};
    timestamptotime(&t, &dt);
    char text[64];
    timetostring_nullterm_ex(&dt, text, 33, "YYYY-MM-DD HH:NN:SS.Ssssss", nullptr, nullptr);
    return text;
}

// Text that does not parse yields an all-zero stamp; the reset discards anything the parser had
// already stored.
a_timestamp StampOf(const std::string& text) {
    a_timestamp t{};
    if (!VZTimestampFromText(text.c_str(), &t.minutes, &t.subminute)) t = a_timestamp{};
    return t;
}

// Sets only what SyncInfo supplies here. The subscriptions, remote user, hooks and verbosity of
// the view are left as they were.
void FillRunView(SyncInfo* info, RunView* run) {
    run->info = info;
    run->charset = info->db()->db_charset();
    run->timestamp_precision = info->timestamp_precision();
}

// ---- Creating -------------------------------------------------------------------------------------

DownloadFile::~DownloadFile() {
    Close();
    Abandon();
}

// Gives up an earlier output first, since the object holds one at a time. The returned descriptor
// still belongs to the object: callers write to it but leave closing to Finish, Commit or Abandon.
int DownloadFile::Create(const std::string& path, const OutputWait* wait) {
    Abandon();
    const int fd = OpenUserOutput(path, &out_, nullptr, wait);
    if (fd < 0) {
        SayDownloadFileFailure(kMsgDownloadFileCreate, 1232, path, errno);
        return -1;
    }
    out_fd_ = fd;
    out_name_ = path;
    return fd;
}

// The order of fields here is the file format; ReadPubs consumes it up to the publication list and
// VerifyHeader the rest. The descriptor comes from the caller, but failure messages use out_name_,
// which Create sets. On failure the output stays open for the caller to abandon.
int DownloadFile::WriteHeader(int fd, const RunView& run, TableSortBase* tables, const char* user_data,
                              const DnldFileInfo& info) {
    FileWriter w(fd);
    w.u32(kMagic);
    w.u16(kVersion);
    WritePubList(&w, run.subscriptions);
    w.u32(info.sets_generation_numbers ? kFlagSetsGenerations : 0);
    w.u32(run.charset ? uint32_t(run.charset->_norvak_id) : 0);
    w.u16(run.timestamp_precision);
    WriteTableInfo(&w, tables);
    const size_t extra = user_data ? strlen(user_data) : 0;
    // The length field has 16 bits, so user data of 70000 bytes is cut to its first 65535, and the
    // length and the bytes are limited alike.
    w.u16(uint16_t(extra > 0xFFFF ? 0xFFFF : extra));
    w.bytes(user_data ? user_data : "", extra > 0xFFFF ? 0xFFFF : extra);
    // One number per subscription, with 0 where none was supplied. No count is stored, so the
    // reader must walk the same subscriptions in the same order.
    for (size_t i = 0; i < run.subscriptions.size(); ++i)
        w.u32(i < info.generation_numbers.size() ? uint32_t(info.generation_numbers[i]) : 0);
    w.stamp(info.creation_time);
    w.stamp(info.last_download_time);
    w.stamp(info.next_last_download_time);
    // One check covers the whole header, because an earlier write failure is remembered by the
    // writer. It also pushes out what is still buffered before w goes away.
    if (!w.Flush()) {
        SayDownloadFileFailure(kMsgDownloadNotWritten, 1231, out_name_, errno);
        return 1;
    }
    return 0;
}

// Syncs and closes the output without giving it its final name; that is left to Commit. Calling it
// with no open output returns 1.
int DownloadFile::Finish() {
    if (out_fd_ < 0) return 1;
    // Every byte on the disk before the file may take its name; a device or pipe has had them all.
    bool ok = out_.temp.empty() || _posix_fsync(out_fd_) == 0;
    // Saved now because the close below may change errno. The descriptor is closed even after a
    // failed sync, and the sync's error is the one reported.
    int err = ok ? 0 : errno;
    if (_posix_close(out_fd_) != 0 && ok) ok = false, err = errno;
    out_fd_ = -1;
    if (ok) return 0;
    SayDownloadFileFailure(kMsgDownloadNotWritten, 1231, out_name_, err);
    DropUserOutput(&out_);
    return 1;
}

// Runs Finish itself if the output is still open, so a separate call to Finish is optional.
int DownloadFile::Commit() {
    if (out_fd_ >= 0 && Finish() != 0) return 1;
    // Without a temporary file, as with a device or pipe, there is nothing to rename and the bytes
    // are already in place.
    if (out_.temp.empty()) return 0;
    // Synced, renamed, and the rename itself made to last before success is reported.
    if (CommitUserOutput(-1, &out_) == 0) return 0;
    SayDownloadFileFailure(kMsgDownloadNotWritten, 1231, out_name_, errno);
    DropUserOutput(&out_);
    return 1;
}

// Discards the output without reporting anything. Resetting out_fd_ keeps a later call, such as
// the destructor's, from closing a descriptor number that may have been reused.
void DownloadFile::Abandon() {
    if (out_fd_ >= 0) _posix_close(out_fd_);
    out_fd_ = -1;
    DropUserOutput(&out_);
}

// ---- Applying -------------------------------------------------------------------------------------

void DownloadFile::Close() {
    if (fd_ >= 0) _posix_close(fd_);
    fd_ = -1;
}

// Opens the file and reads only as far as the publication list. On success it stays open at the
// flags field for VerifyHeader; on failure it is closed and 1 is returned.
int DownloadFile::ReadPubs(const char* path, VerbosityInfo verbosity) {
    Close();
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1268, kMsgFileReading, path ? path : "");
    fd_ = path ? _posix_open(path, O_RDONLY | O_CLOEXEC, 0) : -1;
    if (fd_ < 0) {
        // A file that is not there is told from one that cannot be read.
        if (path == nullptr || errno == ENOENT)
            SyncError::GeneralErrorMsg(kMsgDownloadFileMissing, 1232, path ? path : "");
        else
            SayDownloadFileFailure(kMsgDownloadFileUnread, 1232, path, errno);
        return 1;
    }
    FileReader r(fd_);
    uint32_t magic = 0;
    // A short read does not enter this branch. It marks r as failed, the version read then fails
    // as well, and the got == 0 case below reports a single read failure.
    if (r.u32(&magic) && magic != kMagic) {
        SyncError::GeneralErrorMsg(kMsgFileNotDownloadFile, 1234);
        Close();
        return 1;
    }
    // Only versions above kVersion are refused; lower ones pass and are read with the same layout.
    if (r.u16(&info_.version) && info_.version > kVersion) {
        SyncError::GeneralErrorMsg(kMsgFileNewerVersion, 1235, unsigned(info_.version));
        Close();
        return 1;
    }
    const int got = r.ok() ? ReadPubList(&r, &info_.publications) : 0;
    if (got < 0) {
        SyncError::GeneralErrorMsg(kMsgFileNotDownloadFile, 1234);
        Close();
        return 1;
    }
    if (got == 0) {
        read_failed();
        Close();
        return 1;
    }
    if (verbose(verbosity)) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1263, kMsgFileVersion, unsigned(info_.version));
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1271, kMsgFilePublications,
                                  os_text(info_.publications.c_str()).c_str());
    }
    return 0;
}

// Needs a successful ReadPubs on this object, since it starts at the descriptor's current
// position. Each early return gives 1 after an error and leaves the file open for Close or the
// destructor.
int DownloadFile::VerifyHeader(const RunView& run, TableSortDummy* tables) {
    FileReader r(fd_);
    const bool loud = verbose(run.verbosity);
    uint32_t flags = 0;
    if (!r.u32(&flags)) return read_failed(), 1;
    if (flags & kFlagNeverWritten) {
        SyncError::GeneralErrorMsg(kMsgFileBadFlags, 1237, unsigned(flags));
        return 1;
    }
    if (loud) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1265, kMsgFileFlags, unsigned(flags));
    info_.sets_generation_numbers = (flags & kFlagSetsGenerations) ? 1 : 0;

    uint32_t charset = 0;
    if (!r.u32(&charset)) return read_failed(), 1;
    const CharsetInfo* db_cs = run.charset;
    const CharsetInfo* file_cs = UTLocale::GetCharsetInfoFromNorvakCID(int(charset));
    // The charset must be the same, not merely compatible. A run without a charset is refused even
    // if the file holds 0, the value WriteHeader stores for that case.
    if (db_cs == nullptr || uint32_t(db_cs->_norvak_id) != charset) {
        SyncError::GeneralErrorMsg(kMsgFileCharset, 1238, charset_name(file_cs), unsigned(charset),
                                   charset_name(db_cs), unsigned(db_cs ? db_cs->_norvak_id : 0));
        return 1;
    }
    if (loud)
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1269, kMsgFileCharsetIs, charset_name(file_cs),
                                  unsigned(charset));

    uint16_t precision = 0;
    if (!r.u16(&precision)) return read_failed(), 1;
    if (precision != run.timestamp_precision) {
        SyncError::GeneralErrorMsg(kMsgFilePrecisionOfTimes, 1239, unsigned(precision),
                                   unsigned(run.timestamp_precision));
        return 1;
    }
    if (VerifyTableInfo(&r, tables, run.verbosity)) return 1;

    uint16_t extra = 0;
    if (!r.u16(&extra) || !r.text(extra, &info_.user_data)) return read_failed(), 1;
    // Cleared because the loop appends; entry i must belong to subscription i when IsOkToApply
    // compares them.
    info_.generation_numbers.clear();
    for (const SyssyncRow* s : run.subscriptions) {
        uint32_t g = 0;
        if (!r.u32(&g)) return read_failed(), 1;
        // Restores the sign lost when writing: 0xFFFFFFFF comes back as -1.
        info_.generation_numbers.push_back(int32_t(g));
        if (loud)
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1211, kMsgFileGeneration,
                                      s->subscription_name ? s->subscription_name->str() : "", int(g));
    }
    if (!r.stamp(&info_.creation_time) || !r.stamp(&info_.last_download_time) ||
        !r.stamp(&info_.next_last_download_time))
        return read_failed(), 1;
    if (loud) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1267, kMsgFileCreated,
                                  TimeText(info_.creation_time).c_str());
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1272, kMsgFileLastDownload,
                                  TimeText(info_.last_download_time).c_str());
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1266, kMsgFileNextLastDownload,
                                  TimeText(info_.next_last_download_time).c_str());
    }
    return 0;
}

// Returns 0 when the file may be applied. Each subscription's last download must lie within the
// file's span, both ends included. With a span from 10 to 20, a subscription at 25 finds the file
// too old, one at 5 finds it too new, and 10, 15 and 20 pass.
int DownloadFile::IsOkToApply(const RunView& run) {
    const SyssyncRow* mismatch = nullptr;
    for (size_t i = 0; i < run.subscriptions.size(); ++i) {
        const SyssyncRow* s = run.subscriptions[i];
        const char* sub = s->subscription_name ? s->subscription_name->str() : "";
        const a_timestamp last = StampOf(s->last_download_time);
        if (timestamp_CMP(&last, &info_.next_last_download_time) == 1) {
            SyncError::GeneralErrorMsg(kMsgSubscriptionNewer, 1206, sub, TimeText(last).c_str(),
                                       TimeText(info_.next_last_download_time).c_str());
            SyncError::GeneralErrorMsg(kMsgFileTooOld, 1257);
            SyncError::GeneralErrorMsg(kMsgSubscriptionRefusesFile, 1207, sub);
            return 1;
        }
        if (timestamp_CMP(&last, &info_.last_download_time) == 2) {
            SyncError::GeneralErrorMsg(kMsgFileTooNew, 1252);
            SyncError::GeneralErrorMsg(kMsgFileStartsAt, 1253, TimeText(info_.last_download_time).c_str());
            SyncError::GeneralErrorMsg(kMsgPublicationLastDownload, 1254,
                                       s->publication_name ? s->publication_name->str() : "",
                                       TimeText(last).c_str());
            SyncError::GeneralErrorMsg(kMsgSynchronizeFirst, 1255);
            return 1;
        }
        // A different generation number is only noted here, because the hook below may waive that
        // check. If several subscriptions differ, the last one is reported.
        if (!info_.sets_generation_numbers && i < info_.generation_numbers.size() &&
            s->generation_number != info_.generation_numbers[i])
            mismatch = s;
    }
    // This result runs the other way round: 1 means acceptable and 0 means refused.
    if (!CheckLastUploadTime(run)) return 1;
    uint32_t apply = 1, check = 1;
    // The hook may decline the file through apply or waive the generation check through check.
    // Both start at 1, so without hooks the generation check stands. The time and upload checks
    // have already passed by now and cannot be waived.
    if (run.hooks && !run.hooks->CallValidateDnLdHook(&info_, &apply, &check)) return 1;
    if (!apply) {
        SyncError::GeneralErrorMsg(kMsgFileDeclined, 1259);
        return 1;
    }
    if (check && mismatch) {
        // Finds the position again, because the file's generation numbers are reached by index.
        // The search ends because mismatch was taken from this same vector.
        size_t i = 0;
        while (run.subscriptions[i] != mismatch) ++i;
        SyncError::GeneralErrorMsg(kMsgFileGenerationDiffers, 1256, int(info_.generation_numbers[i]),
                                   mismatch->publication_name ? mismatch->publication_name->str() : "",
                                   int(mismatch->generation_number));
        return 1;
    }
    return 0;
}

namespace {}  // namespace

// Looks at every subscription of the remote user that the SyncInfo holds, not just those in this
// run. Without a SyncInfo there is nothing to compare and the file passes.
int DownloadFile::CheckLastUploadTime(const RunView& run) {
    if (run.info == nullptr) return 1;
    for (size_t i = 0; i < run.info->subscription_count(); ++i) {
        const SyssyncRow* s = run.info->subscription_at(i);
        if (!SubscriptionOfUser(s, run.remote_user)) continue;
        const char* sub = s->subscription_name ? s->subscription_name->str() : "";
        // The two log positions must agree; a difference is treated as an unconfirmed upload, and
        // the file is refused before any times are compared.
        if (s->progress != s->effective_log_sent) {
            SyncError::GeneralErrorMsg(kMsgUploadUnconfirmed, 1212, sub);
            return 0;
        }
        const a_timestamp uploaded = StampOf(s->last_upload_time);
        // An upload later than the file's creation calls for a newer file; one at exactly the
        // creation time passes.
        if (timestamp_CMP(&uploaded, &info_.creation_time) == 1) {
            SyncError::GeneralErrorMsg(kMsgUploadAfterFile, 1208, sub, TimeText(uploaded).c_str(),
                                       TimeText(info_.creation_time).c_str());
            SyncError::GeneralErrorMsg(kMsgNeedNewerFile, 1258);
            return 0;
        }
    }
    return 1;
}

// Gets just the publication list, without checking the rest of the header. The output is cleared
// first, so it is empty after a failure, and the local object closes the file on return.
int ReadFilePublications(const char* path, std::string* publications, VerbosityInfo verbosity) {
    publications->clear();
    DownloadFile f;
    if (f.ReadPubs(path, verbosity)) return 1;
    *publications = f.info().publications;
    return 0;
}

}  // namespace dnldfile
