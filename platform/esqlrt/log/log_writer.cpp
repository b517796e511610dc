#include "log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "platform/esqlrt/log/log_entries.h"
#include "platform/esqlrt/log/log_tables.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/dbstore.h"
#include "platform/esqlrt/store/header_copy.h"
#include "testkit/log_append.h"

namespace esqlrt {
namespace {

using namespace dbpage;
using testkit::LogStream;

constexpr uint32_t kPageHead = HEAD_SIZE;
// Among the timeline fields of a header (capability 40): the ids of the log and of the one before.
constexpr unsigned kLogId = 772, kPreviousLogId = 788, kLogIdsEnd = 804;
// As long as the engine waits for a lock (its busy timeout).
constexpr int kLockWaitMs = kStoreLockWaitMs;
// A transaction's operations are kept in blocks of this size. Emptied blocks are kept for the
// process's next transactions, up to a bound: memory touched the first time costs more than the
// encoding that fills it.
constexpr size_t kBlock = 1 << 20;
constexpr size_t kSpareBlocks = 64;

std::mutex g_spare_lock;
std::vector<std::vector<uint8_t>> g_spare;

std::vector<uint8_t> take_block() {
    {
        std::lock_guard<std::mutex> guard(g_spare_lock);
        if (!g_spare.empty()) {
            std::vector<uint8_t> b = std::move(g_spare.back());
            g_spare.pop_back();
            return b;
        }
    }
    std::vector<uint8_t> b;
    b.reserve(kBlock + kBlock / 8);
    return b;
}

void give_block(std::vector<uint8_t>&& b) {
    // A block that grew past its size for a long value is not kept.
    if (b.capacity() < kBlock + kBlock / 8 || b.capacity() > 2 * kBlock) return;
    b.clear();
    std::lock_guard<std::mutex> guard(g_spare_lock);
    if (g_spare.size() < kSpareBlocks) g_spare.push_back(std::move(b));
}

// The log's pages go out through the server's own calls, as its page 0 writes do: tests fail them.
bool write_all(int fd, const uint8_t* p, size_t n, off_t at) {
    return header_pwrite(fd, p, n, at);
}

bool read_all(int fd, uint8_t* p, size_t n, off_t at) {
    while (n) {
        ssize_t r = ::pread(fd, p, n, at);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

// A new file holding bytes, made whole and flushed under a name of its own (the one rule for
// temporaries) before it takes path: a crash leaves either no file at path or the whole one.
// Replaces a file at path only when replace is set; otherwise an existing file is left (exists is
// then set).
bool write_new_file(const std::string& path, const std::vector<uint8_t>& bytes, bool replace,
                    bool* exists = nullptr) {
    std::string temp;
    if (!write_temp_beside(path, bytes.data(), bytes.size(), &temp)) return false;
    bool ok = false;
    if (replace) {
        ok = ::rename(temp.c_str(), path.c_str()) == 0 && flush_folder_of(path);
    } else {
        ok = place_new_file(temp, path);
        if (!ok && errno == EEXIST && exists) *exists = true;
    }
    // The caller says why it failed: the clean-up's own errno is not the reason.
    const int err = errno;
    ::unlink(temp.c_str());
    // The side copy of a file that went away is no copy of this one.
    if (ok) ::unlink(header_copy_path(path).c_str());
    errno = err;
    return ok;
}

uint32_t crc_page(const std::vector<uint8_t>& page) {
    return static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), page.data(), static_cast<uInt>(page.size() - CHECKSUM_SIZE)));
}

// The current time as a stored log date (minutes since 29 February 1600, UTC).
int32_t log_now() {
    const int64_t t = static_cast<int64_t>(time(nullptr));
    const int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    return log_minutes(day_number(1970, 1, 1) + days, static_cast<int>((t - days * 86400) / 60));
}

bool has_timeline(const std::vector<uint8_t>& header) {
    uint32_t caps[4];
    for (unsigned i = 0; i < 4; ++i) caps[i] = get32(header.data(), CAPS + 4 * i);
    return (get32(header.data(), FLAG_WORD) & FW_CAPS_PRESENT) && has_cap(caps, CAP_40);
}

// Identifiers widen with these capabilities, as the log's readers take them.
bool wide_identifiers(const std::vector<uint8_t>& header) {
    uint32_t caps[4];
    for (unsigned i = 0; i < 4; ++i) caps[i] = get32(header.data(), CAPS + 4 * i);
    return has_cap(caps, 1) || has_cap(caps, 3) || has_cap(caps, 48) || has_cap(caps, 64);
}

Outcome failed(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

// A file that could not be opened, made or written, with the system's reason (a read-only folder,
// a full disk, no descriptor left). errno is cleared before the step and read right after it.
Outcome failed_open(std::string text) {
    if (errno) text += ": " + write_error_text(errno);
    return failed(SQLE_DEVICE_ERROR, std::move(text));
}

// A checkpoint entry at offset at: no transaction is open in the log at a checkpoint, as each is
// written whole as it commits.
LogStream checkpoint_entry(bool wide_ids, uint64_t previous, uint64_t at) {
    LogStream s;
    s.wide_ids = wide_ids;
    s.header(testkit::LOG_CHECKPOINT, -1, -1);
    s.checkpoint_date(static_cast<uint32_t>(log_now()));
    s.u64(previous);
    s.u64(at);
    return s;
}

// How many connections record commits (read without a lock).
std::atomic<int> g_recordings{0};

// One log file and its mirror, shared by the connections of the process that write to it.
class LogFile {
  public:
    LogFile(std::string path, std::string mirror)
        : path_(std::move(path)), mirror_(std::move(mirror)), header_copy_(path_), mirror_copy_(mirror_) {}
    ~LogFile() { close_files(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The definitions of tables by id, for entries whose own definitions lie before what is read.
    using TableLookup = std::function<const testkit::LogTable*(uint32_t)>;

    std::mutex lock;
    int users = 0;
    std::string key;  // the log's real path: followers wait on its changes
    // The last open found the log missing and may not start it anew, or shorter than what the
    // database committed: the database is refused.
    bool refused = false;
    bool started_anew = false;  // the last open found the log missing and made it anew
    // The last judgment of the log's end found a transaction the database holds without its commit
    // entry, which it could not add then (only the exclusive lock lets it).
    bool needs_completion = false;

    // How far a judgment of the log's last transaction may change the file: not at all (no lock
    // keeps other processes' commits out), cut a transaction the database does not hold (a read
    // keeps them out), or also add the commit entry of one it holds (the exclusive lock every
    // commit's write takes).
    enum class Turn { Look, Cut, Write };

    // Reads the log's state from the file (and makes the mirror its copy); a missing log is
    // first created when asked, as a server does on start.
    Outcome open(sqlite3* db, bool create_missing = false);
    // At the log's start in this process: the log's last transaction judged (turn), then the log's
    // end taken as the database's.
    Outcome recover(sqlite3* db, Turn turn, const TableLookup& tables);
    // The connection's engine undid a transaction whose writer died: when that one had written its
    // entries, they are cut off (under a read of the database).
    Outcome drop_undone(sqlite3* db, const TableLookup& tables);
    // Before a connection writes: every transaction in the log has ended, and the database records
    // the log's end as its own. A transaction cut off before it reached the log is then never
    // taken for one that reached it, and the log is not cut back over commits.
    Outcome confirm(sqlite3* db, const TableLookup& tables);
    // Writes one connection's transaction.
    struct Span {
        const uint8_t* p;
        size_t n;
    };
    // Writes one connection's transaction: its operations, in pieces, from *from to the log's end.
    // Its commit entry waits for the engine's commit, which marks the database with that end, unless
    // whole: a transaction that changed no page of the database, whose commit nothing can stop.
    Outcome commit(sqlite3* db, uint16_t conn, const std::string& user, const std::vector<Span>& ops,
                   const std::map<uint32_t, testkit::LogTable>& used, const TableLookup& tables, bool whole,
                   uint64_t* from);
    // After the engine's commit of the transaction written from `from`: its commit entry when the
    // database holds it, else its entries cut off.
    Outcome finish(sqlite3* db, uint16_t conn, uint64_t from, bool held);
    Outcome checkpoint(sqlite3* db, const TableLookup& tables);
    // The end of the log's whole transactions (whole). A transaction at the log's end without its
    // commit entry is the database's when the commit mark on its page 1 is where its entries end:
    // its commit entry is added (Turn::Write); any other is no part of the log (a write cut off, a
    // commit the engine undid or never made, its writer gone or not) and is cut off the file
    // (Turn::Cut and Write). tables: the definitions of tables the entries read have not defined,
    // by id.
    Outcome settle(sqlite3* db, Turn turn, uint64_t* whole, const TableLookup& tables);
    // Once a transaction written up to position is known to be committed: the database's header
    // records it (unless it records a later one already).
    Outcome committed(sqlite3* db, uint64_t position);
    uint64_t end() const {
        if (tail_.empty() && page_ > 1) return start_ + uint64_t(page_ - 1) * ps_ + ps_ - CHECKSUM_SIZE;
        return next_position();
    }
    Outcome rename(sqlite3* db, const std::string& renamed);
    uint64_t start() const { return start_; }
    bool wide_ids() const { return wide_ids_; }
    // Written to since it was opened or last checkpointed.
    bool dirty() const { return dirty_; }
    // The log as another process or a rename may have left it: read again when it changed.
    Outcome sync(sqlite3* db);
    // Where other processes' commits lie in the log (from, to), in order, as found when it was read
    // again; kept while connections record commits.
    std::vector<std::pair<uint64_t, uint64_t>> foreign;
    // Where the log ended when it was last found to have changed under the process otherwise (another
    // file in its place): what other processes committed before is not known row by row.
    std::atomic<uint64_t> unfollowed_end{0};
    // Hands fn each entry in [from, to), reading definitions into defined (tables defined before: from
    // tables); false when they cannot all be read.
    bool read_entries(sqlite3* db, uint64_t from, uint64_t to, std::map<uint32_t, testkit::LogTable>* defined,
                      const TableLookup& tables, const std::function<void(const LogEntry&)>& fn) const;

  private:
    void close_files() {
        if (fd_ >= 0) ::close(fd_);
        if (mirror_fd_ >= 0) ::close(mirror_fd_);
        fd_ = mirror_fd_ = -1;
    }
    uint32_t data_size() const { return ps_ - kPageHead - CHECKSUM_SIZE; }
    // The log position of the next byte, and the end of the last entry (at a full page, the
    // page's used length).
    uint64_t next_position() const { return start_ + uint64_t(page_) * ps_ + kPageHead + tail_.size(); }
    // trim: a page a cut-off write left unfinished at the end is taken off the file (else only
    // passed over, torn_tail_ set).
    Outcome load(sqlite3* db, bool trim = true);
    // A log that ends before what the database committed would have its lost offsets used again.
    Outcome short_of_database(sqlite3* db);
    Outcome may_start(sqlite3* db);
    Outcome create(sqlite3* db);
    // Writes the entries after the log's end, whole or not at all.
    Outcome append(sqlite3* db, const std::vector<Span>& spans);
    // The log (and mirror) back to size bytes, its last page last (when not empty) at last_no.
    bool put_back(uint64_t size, const std::vector<uint8_t>& last, uint32_t last_no);
    Outcome truncate_to(sqlite3* db, uint64_t position);
    // The log's data up to end, read through the database's page transformation.
    LogData data(sqlite3* db, uint64_t end) const;
    uint32_t log_flags() const { return get32(header_.data(), LOG_FLAGS); }
    bool write_pages(const std::vector<uint8_t>& pages, uint32_t first);
    bool write_header();
    bool write_header_to(HeaderCopy& copy, int fd);
    // log_ids: also the ids of the log and of the one before it, as the log's header has them.
    // writing: a transaction is being written after the last checkpoint, which the database then
    // records as none until the next statement finds it committed (a missing log is not clean).
    Outcome set_database_position(sqlite3* db, uint64_t position, bool log_ids = false, bool writing = false);
    bool copy_to_mirror();

    std::string path_, mirror_;
    HeaderCopy header_copy_, mirror_copy_;  // the headers are written in place through them
    int fd_ = -1, mirror_fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint32_t ps_ = 0;
    unsigned exp_ = 0;
    std::vector<uint8_t> header_;  // the log's definition page
    uint64_t start_ = 0;
    uint32_t page_ = 1;          // the page the next byte goes to
    std::vector<uint8_t> tail_;  // the bytes that page holds so far
    std::vector<uint8_t> last_stored_;
    std::vector<uint8_t> chunk_;  // pages on their way to the file
    uint64_t size_ = 0;
    bool torn_tail_ = false;
    bool wide_ids_ = true;
    uint32_t column_detail_ = 0;  // the header's flag that table definitions carry column details
    bool dirty_ = false;
    // The transaction this process appended last, whole with its commit (none once the file is read
    // again).
    uint64_t appended_from_ = 0, appended_to_ = 0;
    uint64_t last_checkpoint_ = 0;
    std::map<uint32_t, std::vector<uint8_t>> defined_;  // table id: its definition in this file
    std::set<uint16_t> connected_;
};

Outcome LogFile::open(sqlite3* db, bool create_missing) {
    close_files();
    dirty_ = false;
    refused = false;
    started_anew = false;
    needs_completion = false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT && create_missing) {
        Outcome o = may_start(db);
        refused = o.sqlcode != 0;
        if (o.sqlcode == 0) o = create(db);
        if (o.sqlcode) return o;
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd_ < 0) return failed_open("cannot open the transaction log " + path_);
    // Nothing is written to a log (or its mirror) shorter than what the database committed.
    Outcome o = load(db, false);
    if (o.sqlcode == 0) {
        o = short_of_database(db);
        refused = o.sqlcode != 0;
    }
    if (o.sqlcode == 0 && torn_tail_ && ftruncate(fd_, off_t(size_)) != 0)
        o = failed(SQLE_DEVICE_ERROR, "cannot write the transaction log " + path_);
    torn_tail_ = false;
    if (o.sqlcode) return o;
    if (!mirror_.empty()) {
        errno = 0;
        mirror_fd_ = ::open(mirror_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (mirror_fd_ < 0 || !copy_to_mirror()) return failed_open("cannot write the mirror log " + mirror_);
    }
    return Outcome();
}

// Where an entry of n bytes that starts at pos ends: it runs on from one page's data into the next
// page's, past the page's checksum and the next one's head.
uint64_t entry_end(uint64_t pos, uint64_t n, uint64_t start, uint32_t ps) {
    while (pos >= start && n > 0) {
        const uint64_t in = (pos - start) % ps;
        if (in < kPageHead || in > ps - CHECKSUM_SIZE) break;
        const uint64_t room = ps - CHECKSUM_SIZE - in;
        if (n <= room) return pos + n;
        n -= room;
        pos += room + CHECKSUM_SIZE + kPageHead;
    }
    return pos + n;
}

// The database's definition page and its page-size exponent; false when it cannot be read or is damaged.
static bool definition_page(sqlite3* db, std::vector<uint8_t>* h, unsigned* exp) {
    if (!read_definition_page(db, h) || h->size() < DEF_PAGE_BYTES) return false;
    *exp = get16(h->data(), PAGE_SIZE_EXP);
    return *exp >= MIN_PAGE_EXP && *exp <= MAX_PAGE_EXP && (1u << *exp) == h->size();
}

// A missing log may be started anew only where nothing in it can be lost: the database records
// that its log ended with the checkpoint of a clean stop (a transaction being written clears the
// checkpoint the database records), or that nothing was ever written to the log it names (a database that
// never had one, or one whose log start was set past its position offline, which is how a new log is asked
// for). Otherwise the transactions the log held after the database's last checkpoint would be gone without a
// word.
Outcome LogFile::may_start(sqlite3* db) {
    std::vector<uint8_t> h;
    unsigned exp = 0;
    if (!definition_page(db, &h, &exp))
        return failed(SQLE_DATABASE_CORRUPT, "the definition page is damaged");
    const uint32_t ps = 1u << exp;
    const uint64_t held = uint64_t(get32(h.data(), LOG_PAGE)) << exp | get16(h.data(), LOG_OFFSET);
    const uint64_t start = get64(h.data(), LOG_START);
    const uint64_t checkpoint = get64(h.data(), OFFSET_204);
    if (held <= start + ps + kPageHead) return Outcome();
    const uint64_t size = checkpoint_entry(wide_identifiers(h), 0, checkpoint).size();
    if (checkpoint != 0 && held == entry_end(checkpoint, size, start, ps)) return Outcome();
    return failed(SQLE_DEVICE_ERROR,
                  "the transaction log " + path_ +
                      " is missing and the database did not stop cleanly: its transactions "
                      "since the last checkpoint are only there. Put the log back in place, "
                      "or give the database a new log start offline to start a new log");
}

// What the database committed lies in the log that starts at start and ends at end: the end of the last
// transaction it knows is there (its definition page's position) and where the entries of the last one it
// committed end (its commit mark). A log that ends before either lost its tail (a copy cut short, a file
// truncated): opened as it is, the next transactions would take offsets that name other operations
// wherever replication, log transfer or synchronization keeps one. Empty when whole.
std::string log_short_of_database(sqlite3* db, const std::string& log, uint64_t start, uint32_t ps,
                                  uint64_t end) {
    // Only a read of the database keeps a commit of another process from moving both ends meanwhile.
    if (store_lock_level(db) < SQLITE_LOCK_SHARED) return std::string();
    std::vector<uint8_t> def;
    unsigned exp = 0;
    if (!definition_page(db, &def, &exp) || (1u << exp) != ps) return std::string();
    const uint64_t held = uint64_t(get32(def.data(), LOG_PAGE)) << exp | get16(def.data(), LOG_OFFSET);
    uint64_t mark = 0;
    read_commit_mark(db, &mark);
    const uint64_t committed = std::max(held, mark);
    if (committed <= end || committed <= start + ps + kPageHead) return std::string();
    return "The transaction log " + log + " ends at offset " + std::to_string(end) + ", before offset " +
           std::to_string(committed) +
           " the database has committed up to: the end of the log is lost. Put the whole log back in "
           "place (its mirror or a copy), or move it away and give the database a new log start offline "
           "past that offset to start a new log";
}

Outcome LogFile::short_of_database(sqlite3* db) {
    const std::string text = log_short_of_database(db, path_, start_, ps_, end());
    return text.empty() ? Outcome() : failed(SQLE_DATABASE_CORRUPT, text);
}

// The log the database names is missing (a database given a new log name, or its log taken
// away after a clean stop): a new one in sequence, its header the database's own definition
// (its stamp, capabilities and key check name this database), starting where the database's log
// stood, so that its offsets go on past every offset the database has seen.
Outcome LogFile::create(sqlite3* db) {
    std::vector<uint8_t> h;
    unsigned exp = 0;
    if (!definition_page(db, &h, &exp))
        return failed(SQLE_DATABASE_CORRUPT, "the definition page is damaged");
    const uint64_t held = uint64_t(get32(h.data(), LOG_PAGE)) << exp | get16(h.data(), LOG_OFFSET);
    uint64_t mark = 0;
    read_commit_mark(db, &mark);
    const uint64_t start = std::max({get64(h.data(), LOG_START), held, mark});
    put32(h.data(), PAGE_NO, 0);
    put16(h.data(), FILE_NO, FILE_LOG);
    put32(h.data(), DBSPACE_SIZE, 1);
    put32(h.data(), LOG_PAGE, 0);
    put16(h.data(), LOG_OFFSET, 0);
    // A log names itself in its header, never on a page of its own.
    const uint32_t flags = get32(h.data(), FLAG_WORD);
    if (flags & FW_LOG_NAMES_PAGE) {
        put32(h.data(), FLAG_WORD, flags & ~FW_LOG_NAMES_PAGE);
        const std::string base = path_.substr(path_.find_last_of('/') + 1);
        std::memset(h.data() + LOG_NAME, 0, LOG_NAME_SIZE);
        std::memcpy(h.data() + LOG_NAME, base.data(), std::min<size_t>(base.size(), LOG_NAME_SIZE));
    }
    put64(h.data(), LOG_START, start);
    put32(h.data(), LOG_START_LOW, static_cast<uint32_t>(start));
    put64(h.data(), OFFSET_204, 0);
    put32(h.data(), uint32_t(h.size()) - CHECKSUM_SIZE, crc_page(h));
    // Another process starting on the database at the same time may have made it first.
    bool exists = false;
    errno = 0;
    if (!write_new_file(path_, h, false, &exists) && !exists)
        return failed(SQLE_DEVICE_ERROR,
                      "cannot create the transaction log " + path_ + ": " + write_error_text(errno));
    started_anew = !exists;
    return Outcome();
}

bool LogFile::copy_to_mirror() {
    struct stat a, b;
    if (fstat(fd_, &a) != 0 || fstat(mirror_fd_, &b) != 0) return false;
    std::vector<uint8_t> buf(1 << 16);
    for (off_t at = 0; at < a.st_size;) {
        size_t n = static_cast<size_t>(std::min<off_t>(a.st_size - at, off_t(buf.size())));
        if (!read_all(fd_, buf.data(), n, at) || !write_all(mirror_fd_, buf.data(), n, at)) return false;
        at += off_t(n);
    }
    return ftruncate(mirror_fd_, a.st_size) == 0 && header_flush(mirror_fd_) == 0;
}

Outcome LogFile::load(sqlite3* db, bool trim) {
    defined_.clear();
    connected_.clear();
    appended_from_ = appended_to_ = 0;
    struct stat st;
    errno = 0;
    if (fstat(fd_, &st) != 0) return failed_open("cannot read the transaction log " + path_);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    ps_ = store_page_size(db);
    if (ps_ == 0) return failed(SQLE_NOT_SUPPORTED, "the database's pages cannot be read");
    exp_ = 0;
    while ((1u << exp_) < ps_) ++exp_;
    header_.assign(ps_, 0);
    bool from_copy = false;
    const int fd = fd_;
    if (st.st_size < off_t(ps_) ||
        !read_header(
            path_, ps_, [fd](uint8_t* p, size_t n) { return read_all(fd, p, n, 0); }, &header_, &from_copy) ||
        get32(header_.data(), MAGIC) != MAGIC_DB || get16(header_.data(), FILE_NO) != FILE_LOG ||
        get16(header_.data(), PAGE_SIZE_EXP) != exp_)
        return failed(SQLE_DATABASE_CORRUPT, path_ + " is not a transaction log of the database");
    // A header a crash cut off in its write is made whole again from its side copy.
    if (from_copy && !write_header_to(header_copy_, fd_))
        return failed(SQLE_DEVICE_ERROR, "cannot write the transaction log " + path_);
    start_ = get64(header_.data(), LOG_START);
    last_checkpoint_ = get64(header_.data(), OFFSET_204);
    wide_ids_ = wide_identifiers(header_);
    column_detail_ = get32(header_.data(), LOG_FLAGS) & LF_COLUMN_DETAIL;
    // A page a cut-off write left unfinished at the end is no page of the log.
    uint64_t pages = uint64_t(st.st_size) / ps_;
    page_ = 1;
    tail_.clear();
    last_stored_.clear();
    size_ = pages * ps_;
    torn_tail_ = uint64_t(st.st_size) != size_;
    if (trim && torn_tail_ && ftruncate(fd_, off_t(size_)) != 0)
        return failed(SQLE_DEVICE_ERROR, "cannot write the transaction log " + path_);
    if (pages <= 1) return Outcome();
    const uint32_t last = static_cast<uint32_t>(pages - 1);
    std::vector<uint8_t> page(ps_);
    if (!read_all(fd_, page.data(), ps_, off_t(uint64_t(last) * ps_)))
        return failed(SQLE_DEVICE_ERROR, "cannot read the transaction log " + path_);
    last_stored_ = page;
    const uint16_t used = open_log_page(db, page.data(), last) ? get16(page.data(), FREE) : 0;
    if (used < kPageHead || used > ps_ - CHECKSUM_SIZE)
        return failed(SQLE_DATABASE_CORRUPT, "the last page of the transaction log " + path_ + " is damaged");
    page_ = last;
    tail_.assign(page.begin() + kPageHead, page.begin() + used);
    if (tail_.size() == data_size()) {
        ++page_;
        tail_.clear();
    }
    return Outcome();
}

// The log as another process or a rename may have left it: read again when it changed.
Outcome LogFile::sync(sqlite3* db) {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0)
        return failed(SQLE_DEVICE_ERROR, "the transaction log " + path_ + " is gone");
    const uint64_t before = end();
    const bool other_file = st.st_dev != dev_ || st.st_ino != ino_;
    Outcome o;
    if (other_file) {
        o = open(db);
    } else {
        bool same = uint64_t(st.st_size) == size_;
        if (same && !last_stored_.empty()) {
            std::vector<uint8_t> now(ps_);
            same = read_all(fd_, now.data(), ps_, off_t(size_ - ps_)) && now == last_stored_;
        }
        if (same) return o;
        o = load(db);
        // What grew is other processes' commits, for connections that record commits to read.
        if (o.sqlcode == 0 && end() > before && g_recordings.load() > 0) foreign.emplace_back(before, end());
    }
    if (o.sqlcode == 0 && end() > before && other_file) unfollowed_end = end();
    if (g_recordings.load() == 0) foreign.clear();
    return o;
}

bool LogFile::read_entries(sqlite3* db, uint64_t from, uint64_t to,
                           std::map<uint32_t, testkit::LogTable>* defined, const TableLookup& tables,
                           const std::function<void(const LogEntry&)>& fn) const {
    if (to > end()) return false;
    LogData d = data(db, to);
    if (!d.seek(from)) return false;
    LogEntryReader reader(d, wide_ids_, log_flags(), defined);
    reader.fallback = tables;
    LogEntry e;
    for (;;) {
        const LogEntryReader::Result r = reader.next(&e);
        if (r == LogEntryReader::End) return true;
        if (r != LogEntryReader::Entry) return false;
        fn(e);
    }
}

bool LogFile::write_pages(const std::vector<uint8_t>& pages, uint32_t first) {
    const off_t at = off_t(uint64_t(first) * ps_);
    if (!write_all(fd_, pages.data(), pages.size(), at) || header_flush(fd_) != 0) return false;
    if (mirror_fd_ >= 0 &&
        (!write_all(mirror_fd_, pages.data(), pages.size(), at) || header_flush(mirror_fd_) != 0))
        return false;
    return true;
}

Outcome LogFile::append(sqlite3* db, const std::vector<Span>& spans) {
    // What the log was, to put back when a write fails: its size, and its last page when the
    // transaction goes on in it (that page is written again in place).
    const uint64_t size_before = size_, end_before = end();
    const uint32_t page_before = page_;
    const std::vector<uint8_t> stored_before = last_stored_;
    // Pages go out a chunk at a time through one buffer: a large transaction needs no second copy.
    constexpr uint32_t kChunkPages = 64;
    chunk_.resize(size_t(kChunkPages) * ps_);
    std::vector<uint8_t> tail = tail_;
    tail.reserve(data_size());
    uint32_t page_no = page_, chunk_first = page_, in_chunk = 0;
    bool ok = true;
    int err = 0;
    auto check = [&](bool step) {
        if (ok && !step) {
            ok = false;
            err = errno;
        }
    };
    auto seal = [&] {
        uint8_t* page = chunk_.data() + size_t(in_chunk) * ps_;
        std::memset(page, 0, kPageHead);
        put32(page, PAGE_NO, page_no);
        put16(page, FILE_NO, FILE_LOG);
        put16(page, FREE, static_cast<uint16_t>(kPageHead + tail.size()));
        std::memcpy(page + kPageHead, tail.data(), tail.size());
        std::memset(page + kPageHead + tail.size(), 0, ps_ - kPageHead - tail.size());
        if (ok) check(seal_log_page(db, page, page_no));
        ++in_chunk;
    };
    auto flush = [&] {
        const size_t n = size_t(in_chunk) * ps_;
        const off_t at = off_t(uint64_t(chunk_first) * ps_);
        if (ok) check(write_all(fd_, chunk_.data(), n, at));
        if (ok && mirror_fd_ >= 0) check(write_all(mirror_fd_, chunk_.data(), n, at));
        if (in_chunk) last_stored_.assign(chunk_.data() + n - ps_, chunk_.data() + n);
        chunk_first += in_chunk;
        in_chunk = 0;
    };
    errno = 0;
    for (const Span& span : spans) {
        for (size_t done = 0; ok && done < span.n;) {
            const size_t take = std::min<size_t>(data_size() - tail.size(), span.n - done);
            tail.insert(tail.end(), span.p + done, span.p + done + take);
            done += take;
            if (tail.size() < data_size()) continue;
            seal();
            if (in_chunk == kChunkPages) flush();
            tail.clear();
            ++page_no;
        }
    }
    if (!tail.empty()) seal();
    flush();
    if (ok) check(header_flush(fd_) == 0);
    if (ok && mirror_fd_ >= 0) check(header_flush(mirror_fd_) == 0);
    if (!ok) {
        // All or nothing: the log (and mirror) back to its last whole entry, so that the next
        // transaction follows it and every reader reads on.
        std::string text = "cannot write the transaction log " + path_ + ": " + write_error_text(err);
        if (put_back(size_before, tail_.empty() ? std::vector<uint8_t>() : stored_before, page_before)) {
            last_stored_ = stored_before;
        } else {
            // What reached the file is read again before the next write, and the next commit cuts
            // it (it is no whole transaction).
            size_ = 0;
            last_stored_.clear();
            text += "; what was written of the transaction is taken away by the next commit";
        }
        return failed(SQLE_DEVICE_ERROR, text);
    }
    page_ = page_no;
    tail_ = std::move(tail);
    dirty_ = true;
    size_ = std::max<uint64_t>(size_, uint64_t(chunk_first) * ps_);
    appended_from_ = end_before;
    appended_to_ = end();
    return Outcome();
}

bool LogFile::put_back(uint64_t size, const std::vector<uint8_t>& last, uint32_t last_no) {
    bool ok = true;
    for (const int fd : {fd_, mirror_fd_}) {
        if (fd < 0) continue;
        ok = ::ftruncate(fd, off_t(size)) == 0 &&
             (last.empty() || write_all(fd, last.data(), last.size(), off_t(uint64_t(last_no) * ps_))) &&
             header_flush(fd) == 0 && ok;
    }
    return ok;
}

// The copy is retired once the header in place is on the disk: every write of a log's header in
// place is flushed before its writer lets go of the side file.
bool LogFile::write_header_to(HeaderCopy& copy, int fd) {
    auto read = [fd](uint8_t* p, size_t n) { return read_all(fd, p, n, 0); };
    if (!copy.write(header_, read, [fd](const uint8_t* p, size_t n) {
            return header_pwrite(fd, p, n, 0) && header_flush(fd) == 0;
        }))
        return false;
    copy.retire(header_.size(), read, nullptr);
    return true;
}

bool LogFile::write_header() {
    put32(header_.data(), ps_ - CHECKSUM_SIZE, crc_page(header_));
    return write_header_to(header_copy_, fd_) &&
           (mirror_fd_ < 0 || write_header_to(mirror_copy_, mirror_fd_));
}

// The database's definition page records where the log stands: its current position (the end of
// the last transaction the database holds), its start, its generation and its last checkpoint.
Outcome LogFile::set_database_position(sqlite3* db, uint64_t position, bool log_ids, bool writing) {
    std::vector<uint8_t> def;
    if (!read_definition_page(db, &def))
        return failed(SQLE_DATABASE_CORRUPT, "the definition page is damaged");
    const std::vector<uint8_t> was = def;
    put32(def.data(), LOG_PAGE, static_cast<uint32_t>(position >> exp_));
    put16(def.data(), LOG_OFFSET, static_cast<uint16_t>(position & (ps_ - 1)));
    put64(def.data(), LOG_START, start_);
    put32(def.data(), LOG_START_LOW, static_cast<uint32_t>(start_));
    put64(def.data(), OFFSET_204, writing ? 0 : last_checkpoint_);
    if (log_ids && has_timeline(def) && has_timeline(header_))
        std::copy(header_.begin() + kLogId, header_.begin() + kLogIdsEnd, def.begin() + kLogId);
    // A database only read is left as it is.
    if (def == was) return Outcome();
    errno = 0;
    if (!write_definition_page(db, &def)) return failed_open("cannot write the definition page");
    return Outcome();
}

Outcome LogFile::committed(sqlite3* db, uint64_t position) {
    std::vector<uint8_t> def;
    if (!read_definition_page(db, &def))
        return failed(SQLE_DATABASE_CORRUPT, "the definition page is damaged");
    const uint64_t held = uint64_t(get32(def.data(), LOG_PAGE)) << exp_ | get16(def.data(), LOG_OFFSET);
    if (held >= position || position > end() || get64(def.data(), LOG_START) != start_) return Outcome();
    return set_database_position(db, position);
}

Outcome LogFile::truncate_to(sqlite3* db, uint64_t position) {
    const uint64_t at = position - start_;
    const uint32_t page_no = static_cast<uint32_t>(at / ps_);
    const uint32_t used = static_cast<uint32_t>(at % ps_);
    if (page_no < 1 || used < kPageHead || used > ps_ - CHECKSUM_SIZE || uint64_t(page_no + 1) * ps_ > size_)
        return failed(SQLE_DATABASE_CORRUPT, "the database's log position lies outside " + path_);
    std::vector<uint8_t> page(ps_);
    if (!read_all(fd_, page.data(), ps_, off_t(uint64_t(page_no) * ps_)) ||
        !open_log_page(db, page.data(), page_no))
        return failed(SQLE_DATABASE_CORRUPT, "a page of the transaction log " + path_ + " is damaged");
    std::fill(page.begin() + used, page.end(), 0);
    put16(page.data(), FREE, static_cast<uint16_t>(used));
    if (!seal_log_page(db, page.data(), page_no))
        return failed(SQLE_DEVICE_ERROR, "cannot seal a page of the transaction log");
    const off_t keep = off_t(uint64_t(page_no + 1) * ps_);
    if (!write_pages(page, page_no) || ftruncate(fd_, keep) != 0 ||
        (mirror_fd_ >= 0 && ftruncate(mirror_fd_, keep) != 0))
        return failed(SQLE_DEVICE_ERROR, "cannot write the transaction log " + path_);
    return load(db);
}

LogData LogFile::data(sqlite3* db, uint64_t end) const {
    const int fd = fd_;
    const uint32_t ps = ps_;
    return LogData(start_, ps_, end, [db, fd, ps](uint32_t n, std::vector<uint8_t>* page) {
        page->resize(ps);
        return read_all(fd, page->data(), ps, off_t(uint64_t(n) * ps)) && open_log_page(db, page->data(), n);
    });
}

Outcome LogFile::settle(sqlite3* db, Turn turn, uint64_t* whole, const TableLookup& tables) {
    *whole = end();
    // Only a read of the database keeps other processes' commits out; only the exclusive lock their
    // readers too.
    const int level = store_lock_level(db);
    if (level < SQLITE_LOCK_SHARED) turn = Turn::Look;
    if (turn == Turn::Write && level < SQLITE_LOCK_EXCLUSIVE) turn = Turn::Cut;
    // Every writer records where the log ends before it writes its transaction: a transaction without
    // its commit lies after that position, and the entries from there are read to find where it
    // starts (never before the end of a whole one).
    std::vector<uint8_t> def;
    if (!read_definition_page(db, &def) || get64(def.data(), LOG_START) != start_) return Outcome();
    const uint64_t held = uint64_t(get32(def.data(), LOG_PAGE)) << exp_ | get16(def.data(), LOG_OFFSET);
    if (held >= end() || held < start_ + ps_ + kPageHead) return Outcome();
    // What this process appended itself is whole.
    if (held == appended_from_ && end() == appended_to_) return Outcome();
    LogData d = data(db, end());
    LogWalk w = walk_log_entries(d, held, wide_ids_, log_flags(), tables);
    if (w.kind == LogWalk::Whole || w.kind == LogWalk::Unjudged) return Outcome();
    // Not read whole with the connection's definitions of tables defined before: judged as the
    // database's check judges it, with the log's own definitions from its first entry, before
    // anything is cut (the log may define a table otherwise than the catalogue does now).
    LogData all = data(db, end());
    w = walk_log_entries(all, all.first(), wide_ids_, log_flags());
    if (w.kind != LogWalk::CutOff || w.at < held) return Outcome();
    // The database holds the transaction when its commit marked page 1 with the end of its entries,
    // which is the log's end (no offset names two places). The mark is the committed one: under any
    // lock of the database no commit is under way and a journal left is undone first.
    uint64_t mark = 0;
    if (!read_commit_mark(db, &mark))
        return turn == Turn::Look ? Outcome()
                                  : failed(SQLE_DEVICE_ERROR, "the database's first page cannot be read");
    const bool holds = w.commit_missing && w.conn >= 0 && mark == end();
    if (holds && turn == Turn::Write) {
        LogStream s;
        s.header(testkit::LOG_COMMIT, -1, w.conn);
        Outcome o = append(db, {{s.bytes.data(), s.size()}});
        if (o.sqlcode == 0) *whole = end();
        needs_completion = o.sqlcode != 0;
        return o;
    }
    needs_completion = holds;
    // The position stays where it is until a turn that may change the log: that one reads from
    // there again.
    if (holds || turn == Turn::Look) {
        *whole = held;
        return Outcome();
    }
    Outcome o = truncate_to(db, w.at);
    if (o.sqlcode == 0) *whole = end();
    return o;
}

Outcome LogFile::recover(sqlite3* db, Turn turn, const TableLookup& tables) {
    uint64_t whole = 0;
    Outcome o = settle(db, turn, &whole, tables);
    return o.sqlcode ? o : set_database_position(db, whole);
}

Outcome LogFile::drop_undone(sqlite3* db, const TableLookup& tables) {
    Outcome o = sync(db);
    uint64_t whole = 0;
    if (o.sqlcode == 0) o = settle(db, Turn::Cut, &whole, tables);
    return o;
}

Outcome LogFile::confirm(sqlite3* db, const TableLookup& tables) {
    Outcome o = sync(db);
    uint64_t whole = 0;
    if (o.sqlcode == 0) o = settle(db, Turn::Look, &whole, tables);
    return o.sqlcode ? o : committed(db, whole);
}

Outcome LogFile::commit(sqlite3* db, uint16_t conn, const std::string& user, const std::vector<Span>& ops,
                        const std::map<uint32_t, testkit::LogTable>& used, const TableLookup& tables,
                        bool whole_now, uint64_t* from) {
    Outcome o = sync(db);
    // A transaction left without its commit is judged first: this one follows whole ones.
    uint64_t whole = 0;
    if (o.sqlcode == 0) o = settle(db, Turn::Write, &whole, tables);
    // Every transaction written before this one is now in the database, or gone from the log.
    if (o.sqlcode == 0) o = set_database_position(db, end(), false, true);
    if (o.sqlcode) return o;
    LogStream s;
    s.wide_ids = wide_ids_;
    if (!connected_.count(conn)) {
        s.header(testkit::LOG_CONNECT, -1, conn);
        s.ident(user);
        s.date(log_now());
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> definitions;
    for (const auto& u : used) {
        LogStream d;
        d.wide_ids = wide_ids_;
        d.log_flags = column_detail_;
        d.table_definition(u.second);
        auto it = defined_.find(u.first);
        if (it != defined_.end() && it->second == d.bytes) continue;
        s.header(testkit::LOG_DEFINE_TABLE, u.first, -1);
        s.raw(d.bytes);
        // A published table goes to the replication server too: its readers take it as
        // replicated from its definition on.
        if (!u.second.articles.empty()) s.header(testkit::LOG_REPLICATE_TABLE, u.first, -1);
        definitions.emplace_back(u.first, std::move(d.bytes));
    }
    s.header(testkit::LOG_BEGIN_TRANSACTION, -1, conn);
    LogStream commit_entry;
    commit_entry.header(testkit::LOG_COMMIT, -1, conn);
    std::vector<Span> spans = {{s.bytes.data(), s.size()}};
    spans.insert(spans.end(), ops.begin(), ops.end());
    if (whole_now) spans.push_back({commit_entry.bytes.data(), commit_entry.size()});
    *from = end();
    o = append(db, spans);
    if (o.sqlcode) return o;
    // The commit entry waits for the engine's commit, which marks the database with where these
    // entries end: until then no reader takes them for committed, and a writer that dies leaves
    // what its mark decides.
    if (!whole_now) appended_from_ = appended_to_ = 0;
    if (!whole_now && !arm_commit_mark(db, end())) {
        truncate_to(db, *from);
        return failed(SQLE_DEVICE_ERROR, "the database's first page cannot be read");
    }
    connected_.insert(conn);
    for (auto& d : definitions) defined_[d.first] = std::move(d.second);
    return Outcome();
}

Outcome LogFile::finish(sqlite3* db, uint16_t conn, uint64_t from, bool held) {
    if (!held) return truncate_to(db, from);
    LogStream s;
    s.header(testkit::LOG_COMMIT, -1, conn);
    Outcome o = append(db, {{s.bytes.data(), s.size()}});
    appended_from_ = o.sqlcode ? 0 : from;
    appended_to_ = o.sqlcode ? 0 : end();
    return o;
}

Outcome LogFile::checkpoint(sqlite3* db, const TableLookup& tables) {
    Outcome o = sync(db);
    // A checkpoint marks a clean end: none after a transaction that is not whole.
    uint64_t whole = 0;
    if (o.sqlcode == 0) o = settle(db, Turn::Write, &whole, tables);
    if (o.sqlcode || whole != end()) return o;
    o = set_database_position(db, end());
    if (o.sqlcode) return o;
    const uint64_t at = next_position();
    LogStream s = checkpoint_entry(wide_ids_, last_checkpoint_, at);
    o = append(db, {{s.bytes.data(), s.size()}});
    if (o.sqlcode) return o;
    last_checkpoint_ = at;
    dirty_ = false;
    put64(header_.data(), OFFSET_204, at);
    errno = 0;
    if (!write_header()) return failed_open("cannot write the transaction log " + path_);
    return set_database_position(db, end());
}

Outcome LogFile::rename(sqlite3* db, const std::string& renamed) {
    Outcome o = sync(db);
    if (o.sqlcode) return o;
    const uint64_t next_start = end();
    // The next log's own id, before anything moves.
    uint8_t next_id[16];
    const bool timeline = has_timeline(header_);
    if (timeline && !new_uuid(next_id)) return failed(SQLE_ERROR, "no random numbers");
    // The log keeps its name until the next one, whole, replaces it in one step: a crash leaves
    // either log in place, never none.
    if (::link(path_.c_str(), renamed.c_str()) != 0)
        return failed(SQLE_DEVICE_ERROR,
                      "cannot rename " + path_ + " to " + renamed + ": " + write_error_text(errno));
    const std::vector<uint8_t> was = header_;
    // The next log in sequence: the header of this one, starting where it ended, no checkpoint yet,
    // the generation the database records.
    std::vector<uint8_t> def;
    if (read_definition_page(db, &def)) put16(header_.data(), WORD_B, get16(def.data(), WORD_B));
    put64(header_.data(), LOG_START, next_start);
    put32(header_.data(), LOG_START_LOW, static_cast<uint32_t>(next_start));
    put64(header_.data(), OFFSET_204, 0);
    if (timeline) {
        std::memcpy(header_.data() + kPreviousLogId, header_.data() + kLogId, 16);
        std::memcpy(header_.data() + kLogId, next_id, 16);
    }
    put32(header_.data(), ps_ - CHECKSUM_SIZE, crc_page(header_));
    close_files();
    errno = 0;
    const bool replaced = write_new_file(path_, header_, true);
    const bool ok = replaced && (mirror_.empty() || write_new_file(mirror_, header_, true));
    if (!ok) {
        const std::string why = write_error_text(errno);
        // The log is put back under its own name alone: the renamed one is no second name of it.
        if (replaced)
            ::rename(renamed.c_str(), path_.c_str());
        else
            ::unlink(renamed.c_str());
        header_ = was;
        open(db);
        return failed(SQLE_DEVICE_ERROR, "cannot create " + (replaced ? mirror_ : path_) + ": " + why);
    }
    o = open(db);
    if (o.sqlcode) return o;
    return set_database_position(db, end(), true);
}

// ---- Connections -------------------------------------------------------------------------------

struct ConnectionLog {
    Connection* conn = nullptr;
    std::shared_ptr<LogFile> file;
    std::map<std::string, LoggedTable, std::less<>> tables;
    sqlite3_stmt* version = nullptr;
    int64_t schema_version = -1;
    // The open transaction's operations: full blocks, then the block being filled (a large
    // transaction is never moved as a whole).
    std::vector<std::vector<uint8_t>> full;
    size_t full_size = 0;
    LogStream ops;
    std::map<uint32_t, testkit::LogTable> used;
    // The table changed last, found again without a lookup while its rows change in a row.
    std::string last_name;
    const LoggedTable* last_table = nullptr;
    bool last_used = false;         // already among the used
    std::vector<uint32_t> changed;  // an update's changed columns
    size_t statement_start = 0;
    std::vector<std::pair<std::string, size_t>> savepoints;  // name, where its changes start
    // Bodies of triggers running, and where the Trigger_Begin of the outermost one was written
    // (none yet: npos; a begin that a statement's undo cut away is written again).
    int trigger_depth = 0;
    size_t trigger_begin_at = std::string::npos;
    bool trigger_open() const { return trigger_begin_at != std::string::npos && trigger_begin_at < size(); }
    uint64_t written_to = 0;  // the end of its last transaction in the log, until the header has it
    // The commit under way: the process's turn at the log, held from the writing of the transaction's
    // entries until the engine's commit of it is over, and where the entries start.
    std::unique_lock<std::mutex> committing;
    uint64_t commit_from = 0;
    Outcome error;     // a change the log cannot carry: the commit fails
    Outcome unusable;  // the log could not be opened: a commit of changes fails
    bool attached = false;
    Outcome failure;  // why the last commit failed
    // The publications as last read, and whether the open transaction changed them.
    uint64_t articles_seen = 0;
    bool articles_touched = false;
    uint32_t remote_user = 0xFFFFFFFFu;  // whose messages the connection applies
    // The connection's synchronization state, and the state the log holds for it.
    uint32_t status = 0, logged_status = 0;
    std::string application, information;
    bool deletes_stopped = false, logged_deletes_stopped = false;
    // The rows of published tables the open transaction changed (where its operations stood then,
    // the row's identity), for the connections that record commits.
    std::vector<std::pair<size_t, std::string>> changed_rows;
    std::vector<uint8_t> key_bytes;
    // Commit recording, under g_recording_lock: the identities of the rows other connections
    // committed since it started, and the first of them a statement of this connection changed.
    std::atomic<bool> recording{false};
    uint64_t recording_from = 0;
    std::set<std::string> recorded;
    std::string conflict;
    // Other processes' commits since the recording started: read up to foreign_to, with the table
    // definitions met there; foreign_unknown once some could not be read row by row.
    uint64_t foreign_to = 0;
    bool foreign_unknown = false;
    std::map<uint32_t, testkit::LogTable> foreign_defined;

    ~ConnectionLog() {
        sqlite3_finalize(version);
        clear();
        give_block(std::move(ops.bytes));
    }
    size_t size() const { return full_size + ops.bytes.size(); }
    // Moves the filled block aside once it holds a block's worth.
    void next_block() {
        if (ops.bytes.size() < kBlock) return;
        full.push_back(std::move(ops.bytes));
        full_size += full.back().size();
        ops.bytes = take_block();
    }
    // Back to size n (not more than it holds).
    void cut(size_t n) {
        while (full_size > n && !full.empty()) {
            give_block(std::move(ops.bytes));
            ops.bytes = std::move(full.back());
            full.pop_back();
            full_size -= ops.bytes.size();
        }
        if (n - full_size < ops.bytes.size()) ops.bytes.resize(n - full_size);
        while (!changed_rows.empty() && changed_rows.back().first >= n) changed_rows.pop_back();
    }
    void clear() {
        for (auto& b : full) give_block(std::move(b));
        full.clear();
        full_size = 0;
        if (ops.bytes.capacity() > 2 * kBlock) std::vector<uint8_t>().swap(ops.bytes);
        ops.bytes.clear();
        used.clear();
        changed_rows.clear();
        last_used = false;
        statement_start = 0;
        savepoints.clear();
        trigger_begin_at = std::string::npos;
        error = Outcome();
        articles_touched = false;
    }
    // What a rolled-back transaction took back of the state goes with the next one.
    void restate() {
        const uint16_t id = static_cast<uint16_t>(conn->id);
        if (status != logged_status) ops.generic_op0(id, application, information, conn->name, status);
        if (deletes_stopped != logged_deletes_stopped) ops.synchronization(id, 0, deletes_stopped ? 0 : 1);
    }
};

// The connection's definitions of its tables by id, for entries of the log whose table definitions
// lie before what is read of it.
LogFile::TableLookup tables_of(const ConnectionLog& c) {
    return [&c](uint32_t id) -> const testkit::LogTable* {
        for (const auto& t : c.tables)
            if (t.second.id == id && t.second.unusable.empty()) return &t.second.def;
        return nullptr;
    };
}

std::mutex g_lock;
std::map<std::string, std::weak_ptr<LogFile>> g_files;  // by the log's real path
std::map<const Connection*, std::unique_ptr<ConnectionLog>> g_connections;
// The size of g_connections, read without its lock.
std::atomic<size_t> g_logging_connections{0};
// Commit recording: the recording connections' sets (how many record: g_recordings).
std::mutex g_recording_lock;
// Counts the commits that changed publications or articles: every connection reads its tables'
// articles again before its next statement.
std::atomic<uint64_t> g_articles_generation{0};

bool article_catalogue(const char* name) {
    return sqlite3_stricmp(name, "SYSPUBLICATION") == 0 || sqlite3_stricmp(name, "SYSARTICLE") == 0 ||
           sqlite3_stricmp(name, "SYSARTICLECOL") == 0;
}

ConnectionLog* find(const Connection& conn) {
    // Most statements run where no connection writes a log: they take no lock for it.
    if (g_logging_connections.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_connections.find(&conn);
    return it == g_connections.end() ? nullptr : it->second.get();
}

bool same_value(sqlite3_value* a, sqlite3_value* b) {
    const int t = sqlite3_value_type(a);
    const int u = sqlite3_value_type(b);
    // A column of real affinity may hand out a whole number as either.
    if ((t == SQLITE_INTEGER && u == SQLITE_FLOAT) || (t == SQLITE_FLOAT && u == SQLITE_INTEGER))
        return sqlite3_value_double(a) == sqlite3_value_double(b);
    if (t != u) return false;
    switch (t) {
        case SQLITE_NULL:
            return true;
        case SQLITE_INTEGER:
            return sqlite3_value_int64(a) == sqlite3_value_int64(b);
        case SQLITE_FLOAT: {
            const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
            return memcmp(&x, &y, sizeof x) == 0;
        }
        default: {
            const void* pa = t == SQLITE_BLOB ? sqlite3_value_blob(a) : sqlite3_value_text(a);
            const int na = sqlite3_value_bytes(a);
            const void* pb = t == SQLITE_BLOB ? sqlite3_value_blob(b) : sqlite3_value_text(b);
            return na == sqlite3_value_bytes(b) && (na == 0 || memcmp(pa, pb, size_t(na)) == 0);
        }
    }
}

typedef int (*a_value_reader)(sqlite3*, int, sqlite3_value**);

// Appends values of the columns given (a row with its null bits, or key values without).
bool put_values(ConnectionLog& c, sqlite3* db, a_value_reader read, const testkit::LogTable& t,
                const std::vector<uint32_t>& columns, bool null_bits) {
    std::vector<uint8_t>& out = c.ops.bytes;
    size_t bits_at = out.size();
    size_t nullable = 0;
    if (null_bits) {
        for (uint32_t i : columns) nullable += t.columns[i].nullable;
        out.resize(out.size() + (nullable + 7) / 8, 0);
    }
    size_t bit = 0;
    std::string why;
    for (uint32_t i : columns) {
        const testkit::LogColumn& col = t.columns[i];
        sqlite3_value* v = nullptr;
        if (read(db, static_cast<int>(i), &v) != SQLITE_OK) {
            c.error = failed(SQLE_ERROR, "the change of table " + t.name + " cannot be read");
            return false;
        }
        const bool is_null = sqlite3_value_type(v) == SQLITE_NULL;
        if (null_bits && col.nullable) {
            if (!is_null) out[bits_at + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            ++bit;
        }
        if (is_null && (!null_bits || !col.nullable)) {
            c.error =
                failed(SQLE_COLUMN_CANNOT_BE_NULL, "table " + t.name + ", column " + col.name + ": null");
            return false;
        }
        if (!is_null && !encode_value(col, v, &out, &why)) {
            c.error = failed(SQLE_CONVERSION_ERROR, "table " + t.name + ", " + why);
            return false;
        }
    }
    return true;
}

// The row's identity: its key values, or the whole row for a table without a key.
bool put_identity(ConnectionLog& c, sqlite3* db, const LoggedTable& table) {
    const testkit::LogTable& t = table.def;
    // A published table's rows are told apart by all their values, as its readers take them.
    if (!t.key.empty() && t.articles.empty())
        return put_values(c, db, sqlite3_preupdate_old, t, t.key, false);
    return put_values(c, db, sqlite3_preupdate_old, t, table.all, true);
}

// Whether the row (old or new values) belongs to article k, and its subscription value (empty for
// a null).
bool test_row(ConnectionLog& c, sqlite3* db, a_value_reader read, const LoggedTable& table, size_t k,
              bool* in, std::string* value) {
    sqlite3_stmt* q = table.tests[k].query.get();
    int rc = SQLITE_OK;
    for (size_t i = 0; rc == SQLITE_OK && i < table.def.columns.size(); ++i) {
        sqlite3_value* v = nullptr;
        rc = read(db, static_cast<int>(i), &v);
        if (rc == SQLITE_OK) rc = sqlite3_bind_value(q, static_cast<int>(i + 1), v);
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(q);
    *in = rc == SQLITE_ROW;
    if (*in) {
        const unsigned char* t = sqlite3_column_text(q, 0);
        value->assign(t ? reinterpret_cast<const char*>(t) : "",
                      static_cast<size_t>(sqlite3_column_bytes(q, 0)));
    }
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (!ok)
        c.error = failed(engine_shortage(db, rc) ? SQLE_DEVICE_ERROR : SQLE_ERROR,
                         "the publications of table " + table.def.name +
                             " cannot be evaluated for a row: " + engine_text(db, rc));
    sqlite3_reset(q);
    return ok;
}

// Each article's state for the row, with the subscription values it carries: 0 the row is not
// the article's; 1 it is (the value); an update that brings it in 2 (the new value), takes it out 3
// (the old value), moves it to another value 4 (old, then new).
bool put_articles(ConnectionLog& c, sqlite3* db, int op, const LoggedTable& table) {
    std::string was, now;
    for (size_t k = 0; k < table.tests.size(); ++k) {
        bool old_in = false, new_in = false;
        if (op != SQLITE_INSERT && !test_row(c, db, sqlite3_preupdate_old, table, k, &old_in, &was))
            return false;
        if (op != SQLITE_DELETE && !test_row(c, db, sqlite3_preupdate_new, table, k, &new_in, &now))
            return false;
        const bool by = table.tests[k].subscribe_by;
        uint8_t state = 0;
        if (op == SQLITE_DELETE) {
            state = old_in ? 1 : 0;
            now = was;
        } else if (op == SQLITE_INSERT) {
            state = new_in ? 1 : 0;
        } else if (old_in && new_in) {
            state = by && was != now ? 4 : 1;
        } else {
            state = new_in ? 2 : old_in ? 3 : 0;
        }
        c.ops.u8(state);
        if (!by) continue;
        if (state == 3 || state == 4) c.ops.lstring(was);
        if (state == 1 || state == 2 || state == 4) c.ops.lstring(now);
    }
    return true;
}

// A row's identity for commit recording: its table's id, then its key's values (every value of a
// table without a key), each marked null or followed by its bytes as the log has them.
bool row_identity(ConnectionLog& c, sqlite3* db, a_value_reader read, const LoggedTable& table,
                  std::string* identity) {
    const testkit::LogTable& t = table.def;
    std::vector<uint8_t>& out = c.key_bytes;
    out.assign({uint8_t(table.id), uint8_t(table.id >> 8), uint8_t(table.id >> 16), uint8_t(table.id >> 24)});
    std::string why;
    for (uint32_t i : t.key.empty() ? table.all : t.key) {
        sqlite3_value* v = nullptr;
        if (read(db, static_cast<int>(i), &v) != SQLITE_OK) return false;
        const bool is_null = sqlite3_value_type(v) == SQLITE_NULL;
        out.push_back(is_null ? 0 : 1);
        if (!is_null && !encode_value(t.columns[i], v, &out, &why)) return false;
    }
    identity->assign(out.begin(), out.end());
    return true;
}

// The identity of a row of the table as an entry of the log gives its values (the same bytes as
// row_identity makes of the engine's); false when the entry lacks one of them.
bool logged_identity(const LoggedTable& table, const std::vector<LogValue>& values, std::string* identity) {
    const testkit::LogTable& t = table.def;
    if (values.size() != t.columns.size()) return false;
    identity->assign({char(table.id), char(table.id >> 8), char(table.id >> 16), char(table.id >> 24)});
    for (uint32_t i : t.key.empty() ? table.all : t.key) {
        if (values[i].state == LogValue::Absent) return false;
        identity->push_back(values[i].state == LogValue::Null ? 0 : 1);
        identity->append(values[i].bytes);
    }
    return true;
}

// The rows of published tables other processes committed since the recording started, read from
// what they wrote to the log: recorded as the commits of the process's own connections are. What
// cannot be read row by row leaves every published row a possible conflict. Under the log's lock.
void record_foreign(ConnectionLog& c) {
    std::set<std::string> rows;
    std::map<uint32_t, const LoggedTable*> published;
    for (const auto& t : c.tables)
        if (!t.second.def.articles.empty()) published[t.second.id] = &t.second;
    bool known = true;
    for (const auto& stretch : c.file->foreign) {
        if (stretch.second <= c.foreign_to || !known) continue;
        const uint64_t from = std::max(stretch.first, std::max(c.foreign_to, c.recording_from));
        known = c.file->read_entries(c.conn->db, from, stretch.second, &c.foreign_defined, tables_of(c),
                                     [&](const LogEntry& e) {
                                         if (e.op < testkit::LOG_INSERT || e.op > testkit::LOG_DELETE) return;
                                         auto it = published.find(static_cast<uint32_t>(e.table));
                                         if (it == published.end()) return;
                                         std::string id;
                                         for (const auto* values : {&e.before, &e.after}) {
                                             if (values->empty()) continue;
                                             if (logged_identity(*it->second, *values, &id))
                                                 rows.insert(id);
                                             else
                                                 known = false;
                                         }
                                     }) &&
                known;
        c.foreign_to = stretch.second;
    }
    std::lock_guard<std::mutex> guard(g_recording_lock);
    c.recorded.insert(rows.begin(), rows.end());
    if (!known) c.foreign_unknown = true;
}

// A change of a published table's row: kept for the commit, and, on a connection that records
// commits, a conflict when another connection committed the row since the recording started.
void note_row(ConnectionLog& c, sqlite3* db, int op, const LoggedTable& table, size_t mark) {
    std::string was, now;
    const bool old_row = op != SQLITE_INSERT && row_identity(c, db, sqlite3_preupdate_old, table, &was);
    const bool new_row = op != SQLITE_DELETE && row_identity(c, db, sqlite3_preupdate_new, table, &now);
    if (c.recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(g_recording_lock);
        const bool recorded = (old_row && c.recorded.count(was)) || (new_row && c.recorded.count(now));
        // Commits of another process that could not be read row by row: any row may hold one of them.
        const bool foreign = c.foreign_unknown || c.file->unfollowed_end.load() > c.recording_from;
        if (c.conflict.empty() && (recorded || foreign))
            c.conflict = "A row of " + table.def.owner + "." + table.def.name +
                         (recorded ? " was changed by another connection"
                                   : " may hold a change another process committed") +
                         " while commits were recorded";
    }
    if (old_row) c.changed_rows.emplace_back(mark, std::move(was));
    if (new_row && (!old_row || now != c.changed_rows.back().second))
        c.changed_rows.emplace_back(mark, std::move(now));
}

// The published rows a commit wrote go to every other connection of the log that records commits.
// Under the log's lock, as the recordings start: a commit is either before a recording's offset
// or recorded.
void record_for_others(const ConnectionLog& c) {
    if (c.changed_rows.empty() || g_recordings.load() == 0) return;
    std::lock_guard<std::mutex> guard(g_lock);
    std::lock_guard<std::mutex> recording(g_recording_lock);
    for (const auto& entry : g_connections) {
        ConnectionLog& other = *entry.second;
        if (&other == &c || !other.recording || other.file != c.file) continue;
        for (const auto& row : c.changed_rows) other.recorded.insert(row.second);
    }
}

void stop_recording(ConnectionLog& c) {
    std::lock_guard<std::mutex> guard(g_recording_lock);
    if (!c.recording) return;
    c.recording = false;
    --g_recordings;
    c.recorded.clear();
    c.conflict.clear();
    c.foreign_defined.clear();
}

void on_change(void* ctx, sqlite3* db, int op, const char* schema, const char* name, sqlite3_int64,
               sqlite3_int64) {
    ConnectionLog& c = *static_cast<ConnectionLog*>(ctx);
    if (c.error.sqlcode || sqlite3_stricmp(schema, "temp") == 0 || !name) return;
    if (c.unusable.sqlcode) {
        if (is_logged_table(name)) c.error = c.unusable;
        return;
    }
    if (!c.last_table || strcmp(c.last_name.c_str(), name) != 0) {
        auto it = c.tables.find(name);
        if (it == c.tables.end()) {
            if (is_logged_table(name))
                c.error = failed(SQLE_ERROR, std::string("the log has no definition of table ") + name);
            else if (article_catalogue(name))
                c.articles_touched = true;
            return;
        }
        c.last_name = name;
        c.last_table = &it->second;
        c.last_used = c.used.count(it->second.id) > 0;
    }
    const LoggedTable& table = *c.last_table;
    const testkit::LogTable& t = table.def;
    if (!table.unusable.empty()) {
        c.error = failed(SQLE_ERROR, table.unusable);
        return;
    }
    if (static_cast<size_t>(sqlite3_preupdate_count(db)) != t.columns.size()) {
        c.error = failed(SQLE_ERROR, "the log's definition of table " + t.name + " is out of date");
        return;
    }
    c.next_block();
    if (c.remote_user != 0xFFFFFFFFu && c.size() == 0) {
        c.ops.header(testkit::LOG_FILTER_USER, -1, static_cast<uint16_t>(c.conn->id));
        c.ops.sysnum(c.remote_user);
    }
    const uint16_t conn = static_cast<uint16_t>(c.conn->id);
    if (c.trigger_depth > 0 && !c.trigger_open()) {
        c.trigger_begin_at = c.size();
        c.ops.header(testkit::LOG_TRIGGER_BEGIN, -1, conn);
    }
    const size_t mark = c.size(), at = c.ops.bytes.size();
    bool ok = true, conflict = false;
    if (op == SQLITE_INSERT) {
        c.ops.header(testkit::LOG_INSERT, table.id, conn);
        ok = put_articles(c, db, op, table) && put_values(c, db, sqlite3_preupdate_new, t, table.all, true);
    } else if (op == SQLITE_DELETE) {
        c.ops.header(testkit::LOG_DELETE, table.id, conn);
        ok = put_articles(c, db, op, table) && put_identity(c, db, table);
    } else {
        std::vector<uint32_t>& changed = c.changed;
        changed.clear();
        for (uint32_t i = 0; i < t.columns.size(); ++i) {
            sqlite3_value *was = nullptr, *now = nullptr;
            if (sqlite3_preupdate_old(db, int(i), &was) != SQLITE_OK ||
                sqlite3_preupdate_new(db, int(i), &now) != SQLITE_OK) {
                c.error = failed(SQLE_ERROR, "the change of table " + t.name + " cannot be read");
                return;
            }
            if (!same_value(was, now)) changed.push_back(i);
        }
        // A row the update found otherwise than its sender saw it: the update resolves the conflict,
        // and what resolves one goes to every subscriber, the sender too.
        conflict = c.conn->verify_conflict;
        c.conn->verify_conflict = false;
        if (changed.empty()) return;
        if (conflict) c.ops.header(testkit::LOG_RESOLVE_BEGIN, -1, conn);
        c.ops.header(testkit::LOG_UPDATE, table.id, conn);
        ok = put_articles(c, db, op, table) && put_identity(c, db, table);
        for (size_t k = 0; ok && k < changed.size(); ++k) {
            sqlite3_value* now = nullptr;
            sqlite3_preupdate_new(db, int(changed[k]), &now);
            const bool is_null = sqlite3_value_type(now) == SQLITE_NULL;
            uint16_t word = static_cast<uint16_t>(changed[k]);
            if (is_null) word |= 1u << 14;
            if (k + 1 == changed.size()) word |= 1u << 15;
            c.ops.u16(word);
            if (is_null) {
                if (!t.columns[changed[k]].nullable) {
                    c.error = failed(SQLE_COLUMN_CANNOT_BE_NULL,
                                     "table " + t.name + ", column " + t.columns[changed[k]].name + ": null");
                    ok = false;
                }
                continue;
            }
            std::string why;
            if (!encode_value(t.columns[changed[k]], now, &c.ops.bytes, &why)) {
                c.error = failed(SQLE_CONVERSION_ERROR, "table " + t.name + ", " + why);
                ok = false;
            }
        }
    }
    if (!ok) {
        c.ops.bytes.resize(at);
        return;
    }
    if (conflict) c.ops.header(testkit::LOG_RESOLVE_END, -1, conn);
    if (!t.articles.empty()) note_row(c, db, op, table, mark);
    if (!c.last_used) {
        c.used.emplace(table.id, t);
        c.last_used = true;
    }
}

// The connection's transaction is in the log whole, with its commit: told while its turn at the log
// lasts, which then ends.
void committed_whole(ConnectionLog& c) {
    c.written_to = c.file->end();
    record_for_others(c);
    c.committing.unlock();
    log_changed_at(c.file->key);
    c.logged_status = c.status;
    c.logged_deletes_stopped = c.deletes_stopped;
    c.clear();
}

int on_commit(void* ctx) {
    ConnectionLog& c = *static_cast<ConnectionLog*>(ctx);
    c.failure = Outcome();
    if (c.error.sqlcode) {
        c.failure = c.error;
        return 1;
    }
    if (c.size() == 0 && !c.articles_touched) {
        c.clear();
        return 0;
    }
    // The engine may still find the database busy with readers when it commits, and keep the
    // transaction open: the log is written once nothing but a failing disk can stop the commit.
    int rc = SQLITE_BUSY;
    for (int waited = 0; waited < kLockWaitMs; ++waited) {
        rc = lock_store(c.conn->db, SQLITE_LOCK_EXCLUSIVE);
        if (rc != SQLITE_BUSY) break;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    if (rc != SQLITE_OK) {
        c.failure = failed(SQLE_LOCKED, "the commit waited in vain for the database's readers");
        return 1;
    }
    // Told under the exclusive lock: a connection that reads the articles again now waits for the
    // commit.
    if (c.articles_touched) ++g_articles_generation;
    if (c.size() == 0) {
        c.clear();
        return 0;
    }
    // The process's turn at the log lasts until the engine's commit is over (commit_over): no other
    // connection of the process writes, renames or reads the log in between.
    c.committing = std::unique_lock<std::mutex>(c.file->lock);
    std::vector<LogFile::Span> ops;
    for (const auto& b : c.full) ops.push_back({b.data(), b.size()});
    ops.push_back({c.ops.bytes.data(), c.ops.bytes.size()});
    // A transaction that changed no page of the database (replication events alone) commits whatever
    // happens to the disk: it is written whole at once, its commit needing no mark.
    const bool whole = !store_journal_open(c.conn->db);
    Outcome o = c.file->commit(c.conn->db, static_cast<uint16_t>(c.conn->id), c.conn->user, ops, c.used,
                               tables_of(c), whole, &c.commit_from);
    if (o.sqlcode == 0 && !whole) return 0;
    if (o.sqlcode == 0) {
        committed_whole(c);
        return 0;
    }
    c.committing.unlock();
    c.clear();
    c.restate();
    c.failure = o;
    return 1;
}

// The engine's commit of the connection's transaction is over, the exclusive lock still held: the
// database holds the transaction when the commit marked page 1 with where its entries end and left no
// journal to undo it. Then the log gets its commit entry; else (a commit that failed, for want of room or
// an error, and was undone or is left to undo) its entries are cut off again. A commit entry that cannot
// be written is added by the next writer, the next open or the last close, which find the mark.
void commit_over(void* ctx) {
    ConnectionLog& c = *static_cast<ConnectionLog*>(ctx);
    if (!c.committing.owns_lock()) return;
    sqlite3* db = c.conn->db;
    uint64_t mark = 0;
    bool journal = true;
    const bool known = read_commit_mark(db, &mark, &journal);
    const bool held = known && mark == c.file->end() && !journal;
    Outcome o;
    // Not known: the next judgment of the log reads the mark again.
    if (known) o = c.file->finish(db, static_cast<uint16_t>(c.conn->id), c.commit_from, held);
    if (held && o.sqlcode == 0) {
        committed_whole(c);
        return;
    }
    if (held) {
        c.file->needs_completion = true;
        c.conn->notices.push_back(
            {MESSAGE_TYPE_WARNING, "The transaction committed, but " + o.text +
                                       ": its commit is added to the log by the next commit or opening of "
                                       "the database, and readers of the log leave it out until then."});
    }
    c.committing.unlock();
    c.clear();
    if (!held) c.restate();
}

void on_rollback(void* ctx) {
    // A commit whose end the file's lock did not tell is judged now.
    commit_over(ctx);
    ConnectionLog& c = *static_cast<ConnectionLog*>(ctx);
    c.clear();
    c.restate();
}

Outcome read_definitions(ConnectionLog& c) {
    sqlite3* db = c.conn->db;
    if (!c.version) {
        int rc = sqlite3_prepare_v3(db, "PRAGMA schema_version", -1, SQLITE_PREPARE_PERSISTENT, &c.version,
                                    nullptr);
        if (rc != SQLITE_OK) return engine_outcome(db, rc);
    }
    int rc = sqlite3_step(c.version);
    const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(c.version, 0) : -1;
    sqlite3_reset(c.version);
    if (rc != SQLITE_ROW) return engine_outcome(db, rc);
    const uint64_t generation = g_articles_generation.load();
    if (version == c.schema_version && generation == c.articles_seen) return Outcome();
    std::string error;
    c.last_table = nullptr;
    int32_t sqlcode = 0;
    if (!read_logged_tables(*c.conn, &c.tables, &error, &sqlcode)) return failed(sqlcode, error);
    c.schema_version = version;
    c.articles_seen = generation;
    return Outcome();
}

std::shared_ptr<LogFile> file_for(const std::string& log, const std::string& mirror, bool* first) {
    const std::string key = resolved_path(log);
    auto& slot = g_files[key];
    std::shared_ptr<LogFile> f = slot.lock();
    *first = !f;
    if (!f) {
        f = std::make_shared<LogFile>(log, mirror);
        f->key = key;
        slot = f;
    }
    return f;
}

// The engine of the connection undid a transaction whose writer died (found in the journal, which
// alone cannot tell a dead writer's transaction from a live one in another process): the entries that
// transaction wrote go too. Under a read of the file, so that no writer commits meanwhile.
Outcome drop_undone(ConnectionLog& c) {
    uint64_t at = 0;
    if (!c.attached || !take_rolled_back(c.conn->db, &at)) return Outcome();
    // Paused on its row, the statement keeps the read open (without it, nothing is cut).
    if (c.version) sqlite3_step(c.version);
    Outcome o;
    {
        std::lock_guard<std::mutex> guard(c.file->lock);
        o = c.file->drop_undone(c.conn->db, tables_of(c));
    }
    if (c.version) sqlite3_reset(c.version);
    return o;
}

// The connection takes the reserved lock, ahead of its first change: no writer of any process is
// inside a commit now. A log that cannot be cut fails the transaction's commit; a position not
// recorded stays as it was (the commit's own write of the log reports a log gone bad).
void on_write_start(void* ctx) {
    ConnectionLog& c = *static_cast<ConnectionLog*>(ctx);
    if (!c.attached) return;
    std::lock_guard<std::mutex> guard(c.file->lock);
    uint64_t at = 0;
    if (!take_rolled_back(c.conn->db, &at)) {
        c.file->confirm(c.conn->db, tables_of(c));
    } else {
        Outcome o = c.file->drop_undone(c.conn->db, tables_of(c));
        if (o.sqlcode && !c.error.sqlcode) c.error = o;
    }
    // No other process commits while this one writes: what they committed before is in the log now.
    if (c.recording) record_foreign(c);
}

std::string log_file_damage(sqlite3* db, const std::string& log, bool every_page) {
    // A log that is not there is another check's to report (the database's open refuses or starts
    // it); one that is there but cannot be read passes no check of its pages.
    const auto unread = [&](int err) {
        return every_page && err != ENOENT
                   ? "The transaction log " + log + " cannot be checked: " + write_error_text(err)
                   : std::string();
    };
    errno = 0;
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return unread(errno);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closing{fd};
    const uint32_t ps = store_page_size(db);
    if (ps == 0) return std::string();
    struct stat st;
    errno = 0;
    if (fstat(fd, &st) != 0) return unread(errno);
    const std::string head = "The transaction log " + log + " is damaged: ";
    std::vector<uint8_t> page(ps);
    unsigned exp = 0;
    while ((1u << exp) < ps) ++exp;
    if (st.st_size < off_t(ps) ||
        !read_header(
            log, ps, [fd](uint8_t* p, size_t n) { return read_all(fd, p, n, 0); }, &page) ||
        get32(page.data(), MAGIC) != MAGIC_DB || get16(page.data(), FILE_NO) != FILE_LOG ||
        get16(page.data(), PAGE_SIZE_EXP) != exp)
        return head + "its header (page 0) fails its check";
    const std::vector<uint8_t> header = page;
    // The log's end: its last whole page's used length (a page a write cut off at the end is no page of
    // the log yet); a last page that fails its check is the page check's to report.
    const uint64_t whole_pages = uint64_t(st.st_size) / ps;
    const uint64_t log_start = get64(header.data(), LOG_START);
    uint64_t log_end = log_start + ps + kPageHead;
    bool end_known = whole_pages <= 1;
    if (whole_pages > 1 && read_all(fd, page.data(), ps, off_t((whole_pages - 1) * ps)) &&
        open_log_page(db, page.data(), uint32_t(whole_pages - 1))) {
        log_end = log_start + (whole_pages - 1) * ps + get16(page.data(), FREE);
        end_known = true;
    }
    const std::string short_of = end_known ? log_short_of_database(db, log, log_start, ps, log_end) : "";
    if (!short_of.empty()) return short_of;
    std::string found;
    const uint64_t pages = every_page ? whole_pages : 0;
    uint16_t last_used = 0;
    for (uint64_t n = 1; n < pages; ++n) {
        const bool read = read_all(fd, page.data(), ps, off_t(n * ps));
        const uint16_t used =
            read && open_log_page(db, page.data(), uint32_t(n)) ? get16(page.data(), FREE) : 0;
        last_used = used;
        if (used >= kPageHead && used <= ps - CHECKSUM_SIZE) continue;
        found += (found.empty() ? "" : "\n") + head + "page " + std::to_string(n) +
                 (read ? " fails its check" : " cannot be read");
    }
    // Its entries, when every page opens: transactions whole, up to the end.
    if (found.empty() && pages > 1) {
        const uint64_t start = get64(header.data(), LOG_START);
        const bool wide = wide_identifiers(header);
        const uint32_t flags = get32(header.data(), LOG_FLAGS);
        LogData data(start, ps, start + (pages - 1) * ps + last_used,
                     [db, fd, ps](uint32_t n, std::vector<uint8_t>* p) {
                         p->resize(ps);
                         return read_all(fd, p->data(), ps, off_t(uint64_t(n) * ps)) &&
                                open_log_page(db, p->data(), n);
                     });
        uint64_t mark = 0;
        read_commit_mark(db, &mark);
        const std::string problem = log_entries_damage(data, wide, flags, mark);
        if (!problem.empty()) found = head + problem;
    }
    return found;
}

}  // namespace

std::string log_damage(sqlite3* db, const std::string& log, bool every_page, const std::string& writer_log) {
    // The log is read while no transaction is being written to it, of this process (its writer's
    // turn) or of another (a read of the database keeps their commits out): its end is then where the
    // transactions the database holds end. A header alone is looked at before the connection's first
    // statement: its read is taken beside the engine.
    sqlite3_stmt* read = nullptr;
    if (every_page && sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &read, nullptr) == SQLITE_OK)
        sqlite3_step(read);
    const bool beside = !every_page && take_store_read(db);
    std::string found;
    const auto check = [&] { found = log_file_damage(db, log, every_page); };
    if (every_page)
        log_quiet(writer_log.empty() ? log : writer_log, check);
    else
        check();
    sqlite3_finalize(read);
    if (beside) drop_store_read(db);
    return found;
}

Outcome log_attach(Connection& conn, const std::string& log, const std::string& mirror, bool read_only) {
    if (log.empty() || read_only || !conn.db) return Outcome();
    auto c = std::make_unique<ConnectionLog>();
    c->conn = &conn;
    Outcome o = read_definitions(*c);
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        c->file = file_for(log, mirror, &first);
    }
    // Under a read of the file: no writer of another process is inside a commit meanwhile, and
    // the log's end is the end of the transactions the database holds, but for one whose writer
    // died: undone by this connection's engine by now if it was the one to find it, or left in
    // the journal without a page changed.
    if (o.sqlcode == 0 && c->version) sqlite3_step(c->version);
    bool complete = false;
    {
        std::lock_guard<std::mutex> guard(c->file->lock);
        uint64_t undone_at = 0;
        const bool undone = o.sqlcode == 0 && (take_rolled_back(conn.db, &undone_at) ||
                                               take_cut_off_journal(conn.db, &undone_at));
        if (o.sqlcode == 0 && (first || c->file->users == 0)) {
            o = c->file->open(conn.db, true);
            // Said to the connection's first request: nothing was lost, but the old log is gone.
            if (o.sqlcode == 0 && c->file->started_anew)
                conn.notices.push_back(
                    {MESSAGE_TYPE_WARNING, "The transaction log " + log +
                                               " was missing: a new one was started at offset " +
                                               std::to_string(c->file->start()) + "."});
            if (o.sqlcode == 0) o = c->file->recover(conn.db, LogFile::Turn::Cut, tables_of(*c));
        } else if (o.sqlcode == 0 && undone) {
            o = c->file->drop_undone(conn.db, tables_of(*c));
        }
        // A log that may not be started anew, or that lost its end, refuses the database: its
        // transactions would be lost, or offsets used twice.
        if (c->file->refused) {
            if (c->version) sqlite3_reset(c->version);
            return o;
        }
        // Reading goes on without the log; work that would have to be logged cannot commit.
        c->unusable = o;
        c->attached = o.sqlcode == 0;
        if (c->attached) ++c->file->users;
        complete = c->attached && c->file->needs_completion;
        // Read under the file's lock: another connection's attach may be opening the file anew.
        c->ops.wide_ids = c->file->wide_ids();
    }
    if (c->version) sqlite3_reset(c->version);
    if (c->attached) {
        watch_store_writes(conn.db, on_write_start, c.get());
        watch_store_commits(conn.db, commit_over, c.get());
    }
    // A transaction the database holds whose commit entry its writer could not add gets it now, under
    // the lock every commit's write takes (a writer that holds it adds it itself).
    if (complete && sqlite3_exec(conn.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        if (lock_store(conn.db, SQLITE_LOCK_EXCLUSIVE) == SQLITE_OK) {
            std::lock_guard<std::mutex> guard(c->file->lock);
            if (c->file->sync(conn.db).sqlcode == 0)
                c->file->recover(conn.db, LogFile::Turn::Write, tables_of(*c));
        }
        sqlite3_exec(conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_preupdate_hook(conn.db, on_change, c.get());
    sqlite3_commit_hook(conn.db, on_commit, c.get());
    sqlite3_rollback_hook(conn.db, on_rollback, c.get());
    std::lock_guard<std::mutex> guard(g_lock);
    g_connections[&conn] = std::move(c);
    g_logging_connections.store(g_connections.size(), std::memory_order_release);
    return Outcome();
}

void log_detach(Connection& conn) {
    std::unique_ptr<ConnectionLog> c;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_connections.find(&conn);
        if (it == g_connections.end()) return;
        c = std::move(it->second);
        g_connections.erase(it);
        g_logging_connections.store(g_connections.size(), std::memory_order_release);
    }
    stop_recording(*c);
    if (conn.db) {
        watch_store_writes(conn.db, nullptr, nullptr);
        watch_store_commits(conn.db, nullptr, nullptr);
        sqlite3_preupdate_hook(conn.db, nullptr, nullptr);
        sqlite3_commit_hook(conn.db, nullptr, nullptr);
        sqlite3_rollback_hook(conn.db, nullptr, nullptr);
    }
    if (!c->attached) return;
    // A close that may be the last of this process (and so write a checkpoint) takes the exclusive
    // lock, as every commit appends under it: under a read only, two processes whose last connections
    // closed at once both wrote theirs at the same end of the log. Other closes only read the file.
    // Either reads it first (a dead writer's transaction undone), before this process's lock of the
    // log, which its own writers take under the exclusive lock.
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(c->file->lock);
        last = c->file->users == 1 && c->file->dirty();
    }
    bool exclusive = false, reading = false;
    if (conn.db && last)
        exclusive = reading =
            sqlite3_exec(conn.db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    else if (conn.db && c->version)
        reading = sqlite3_step(c->version) == SQLITE_ROW;
    {
        std::lock_guard<std::mutex> guard(c->file->lock);
        // The last connection ends the log's stretch of this process with a checkpoint, when it
        // wrote; without the exclusive lock it leaves the log as it is (a checkpoint only marks a
        // clean end). A dead writer's transaction the read undid leaves the log first, as at any
        // statement.
        uint64_t at = 0;
        if (reading && take_rolled_back(conn.db, &at)) c->file->drop_undone(conn.db, tables_of(*c));
        if (--c->file->users == 0 && exclusive && c->file->dirty()) {
            c->file->checkpoint(conn.db, tables_of(*c));
            log_changed_at(c->file->key);
        }
    }
    if (exclusive) sqlite3_exec(conn.db, "COMMIT", nullptr, nullptr, nullptr);
    if (c->version) sqlite3_reset(c->version);
}

void log_statement_start(Connection& conn) {
    conn.verify_conflict = false;
    ConnectionLog* c = find(conn);
    if (!c) return;
    c->statement_start = c->size();
    Outcome o;
    if (c->written_to && conn.db) {
        // The connection's last commit has ended: the header follows the log up to it.
        std::lock_guard<std::mutex> guard(c->file->lock);
        o = c->file->committed(conn.db, c->written_to);
        c->written_to = 0;
    }
    if (o.sqlcode == 0 && !c->unusable.sqlcode) o = read_definitions(*c);
    if (o.sqlcode == 0) o = drop_undone(*c);
    if (o.sqlcode && !c->error.sqlcode) c->error = o;
}

void log_statement_failed(Connection& conn) {
    ConnectionLog* c = find(conn);
    if (!c || !conn.db || sqlite3_get_autocommit(conn.db)) return;
    if (c->statement_start <= c->size()) c->cut(c->statement_start);
}

size_t log_mark(Connection& conn) {
    ConnectionLog* c = find(conn);
    if (!c) return 0;
    if (!c->unusable.sqlcode && !c->error.sqlcode) c->error = read_definitions(*c);
    return c->size();
}

void log_undo_to(Connection& conn, size_t mark) {
    ConnectionLog* c = find(conn);
    if (c && mark <= c->size()) c->cut(mark);
}

void log_trigger_enter(Connection& conn) {
    if (ConnectionLog* c = find(conn)) ++c->trigger_depth;
}

void log_trigger_leave(Connection& conn) {
    ConnectionLog* c = find(conn);
    if (!c || c->trigger_depth == 0 || --c->trigger_depth > 0) return;
    if (c->trigger_open()) {
        c->next_block();
        c->ops.header(testkit::LOG_TRIGGER_END, -1, static_cast<uint16_t>(conn.id));
    }
    c->trigger_begin_at = std::string::npos;
}

namespace {

// The latest savepoint of the name, or none.
std::vector<std::pair<std::string, size_t>>::iterator find_savepoint(ConnectionLog& c,
                                                                     const std::string& name) {
    for (auto it = c.savepoints.end(); it != c.savepoints.begin();) {
        --it;
        if (sqlite3_stricmp(it->first.c_str(), name.c_str()) == 0) return it;
    }
    return c.savepoints.end();
}

}  // namespace

void log_savepoint(Connection& conn, const std::string& name) {
    if (ConnectionLog* c = find(conn)) c->savepoints.emplace_back(name, c->size());
}

void log_rollback_to_savepoint(Connection& conn, const std::string& name) {
    ConnectionLog* c = find(conn);
    if (!c) return;
    auto it = find_savepoint(*c, name);
    if (it == c->savepoints.end()) return;
    if (it->second <= c->size()) c->cut(it->second);
    c->savepoints.erase(it + 1, c->savepoints.end());
}

void log_release_savepoint(Connection& conn, const std::string& name) {
    ConnectionLog* c = find(conn);
    if (!c) return;
    auto it = find_savepoint(*c, name);
    if (it != c->savepoints.end()) c->savepoints.erase(it, c->savepoints.end());
}

// ---- Commit recording --------------------------------------------------------------------------

Outcome log_start_recording(Connection& conn, uint64_t* offset) {
    ConnectionLog* c = find(conn);
    if (!c) return failed(SQLE_ERROR, "The database has no transaction log");
    if (!c->attached) return c->unusable;
    // The log's end as it is, under a read of the file: no writer of another process is inside a
    // commit meanwhile.
    if (c->version) sqlite3_step(c->version);
    Outcome o;
    {
        std::lock_guard<std::mutex> file(c->file->lock);
        o = c->file->sync(conn.db);
        *offset = c->file->end();
        std::lock_guard<std::mutex> guard(g_recording_lock);
        if (o.sqlcode == 0) {
            if (!c->recording) ++g_recordings;
            c->recording = true;
            c->recording_from = *offset;
            c->recorded.clear();
            c->conflict.clear();
            c->foreign_to = *offset;
            c->foreign_unknown = false;
            c->foreign_defined.clear();
        }
    }
    if (c->version) sqlite3_reset(c->version);
    return o;
}

void log_stop_recording(Connection& conn) {
    if (ConnectionLog* c = find(conn)) stop_recording(*c);
}

int log_step(Connection& conn, sqlite3_stmt* stmt, Outcome* conflict, bool own_entries) {
    ConnectionLog* c = g_recordings.load() ? find(conn) : nullptr;
    if (!c || !c->recording || sqlite3_stmt_readonly(stmt) || sqlite3_get_autocommit(conn.db) ||
        sqlite3_exec(conn.db, "SAVEPOINT kx_recorded_rows", nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqlite3_step(stmt);
    {
        std::lock_guard<std::mutex> guard(g_recording_lock);
        c->conflict.clear();
    }
    const int step = sqlite3_step(stmt);
    std::string met;
    {
        std::lock_guard<std::mutex> guard(g_recording_lock);
        met.swap(c->conflict);
    }
    if (!met.empty() && step == SQLITE_DONE) {
        sqlite3_reset(stmt);
        sqlite3_exec(conn.db, "ROLLBACK TO kx_recorded_rows", nullptr, nullptr, nullptr);
        if (own_entries) log_statement_failed(conn);
        *conflict = failed(SQLE_DOWNLOAD_CONFLICT, met);
    }
    sqlite3_exec(conn.db, "RELEASE kx_recorded_rows", nullptr, nullptr, nullptr);
    return step;
}

std::string log_failure(sqlite3* db, int32_t* sqlcode) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& entry : g_connections) {
        if (entry.first->db != db || !entry.second->failure.sqlcode) continue;
        *sqlcode = entry.second->failure.sqlcode;
        return entry.second->failure.text;
    }
    return std::string();
}

Outcome log_rename(sqlite3* db, const std::string& log, const std::string& mirror,
                   const std::string& renamed) {
    return log_rename(db, log, mirror, renamed, nullptr);
}

Outcome log_rename(sqlite3* db, const std::string& log, const std::string& mirror, const std::string& renamed,
                   const std::function<bool()>& ready) {
    bool first = false;
    std::shared_ptr<LogFile> f;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        f = file_for(log, mirror, &first);
    }
    std::lock_guard<std::mutex> guard(f->lock);
    if (f->users == 0) {
        Outcome o = f->open(db);
        if (o.sqlcode) return o;
    }
    if (ready && !ready()) return Outcome();
    Outcome o = f->rename(db, renamed);
    log_changed_at(f->key);
    return o;
}

}  // namespace esqlrt

namespace esqlrt {

void log_quiet(const std::string& log, const std::function<void()>& fn) {
    std::shared_ptr<LogFile> f;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_files.find(resolved_path(log));
        if (it != g_files.end()) f = it->second.lock();
    }
    if (!f) return fn();
    std::lock_guard<std::mutex> guard(f->lock);
    fn();
}

void log_remote_user(Connection& conn, uint32_t user) {
    if (ConnectionLog* c = find(conn)) c->remote_user = user;
}

bool log_current_end(const std::string& log, uint64_t* end) {
    std::shared_ptr<LogFile> f;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_files.find(resolved_path(log));
        if (it != g_files.end()) f = it->second.lock();
    }
    if (!f) return false;
    std::lock_guard<std::mutex> guard(f->lock);
    if (f->users == 0) return false;
    *end = f->end();
    return true;
}

// ---- Replication events ------------------------------------------------------------------------

namespace {

// The connection's log for an entry of its own; none without a log. A log that could not be opened
// fails the commit, as a row change would.
ConnectionLog* entry_log(Connection& conn) {
    ConnectionLog* c = find(conn);
    if (!c || c->error.sqlcode) return nullptr;
    if (c->unusable.sqlcode) {
        c->error = c->unusable;
        return nullptr;
    }
    c->next_block();
    return c;
}

}  // namespace

void log_subscription(Connection& conn, uint32_t publication, const std::string& value, bool unsubscribe,
                      bool subscribe, const std::vector<uint32_t>& users) {
    ConnectionLog* c = entry_log(conn);
    if (!c) return;
    // The agent copies the rows of the tables whose definitions before the entry carry the
    // publication's articles: a table not changed since it was published has them written with it
    // (read again here: the statement may be the first since the publication changed).
    if (unsubscribe || subscribe) {
        if ((c->error = read_definitions(*c)).sqlcode) return;
        for (const auto& t : c->tables)
            for (const testkit::LogArticle& a : t.second.def.articles)
                if (a.publication == publication && t.second.unusable.empty())
                    c->used.emplace(t.second.id, t.second.def);
    }
    c->ops.subscription(static_cast<uint16_t>(conn.id), publication, value, unsubscribe, subscribe, users);
}

void log_remote(Connection& conn, uint32_t user, uint8_t kind, const std::vector<uint64_t>& offsets) {
    ConnectionLog* c = entry_log(conn);
    if (!c) return;
    const uint16_t id = static_cast<uint16_t>(conn.id);
    // A reader learns whose received position it is from the user the transaction names; the
    // connection's own user is named again for what follows.
    const bool received = (kind & 0xF0) == 0x10;
    if (received) {
        c->ops.header(testkit::LOG_FILTER_USER, -1, id);
        c->ops.sysnum(user);
    }
    c->ops.remote(id, user, kind, offsets);
    if (received && c->remote_user != user) {
        c->ops.header(testkit::LOG_FILTER_USER, -1, id);
        c->ops.sysnum(c->remote_user);
    }
}

// ---- Synchronization state ---------------------------------------------------------------------

void log_connection_status(Connection& conn, uint32_t status, const std::string& application,
                           const std::string& information) {
    ConnectionLog* c = entry_log(conn);
    if (!c) return;
    c->status = status;
    c->application = application;
    c->information = information;
    c->ops.generic_op0(static_cast<uint16_t>(conn.id), application, information, conn.name, status);
}

void log_synchronize_deletes(Connection& conn, bool start) {
    ConnectionLog* c = entry_log(conn);
    if (!c || c->deletes_stopped == !start) return;
    c->deletes_stopped = !start;
    c->ops.synchronization(static_cast<uint16_t>(conn.id), 0, start ? 1 : 0);
}

}  // namespace esqlrt
