// The server's files: a database is one file in our on-disk format (docs/formats.md, "Stand-in
// server's database files"). Its fixed pages at the start are written by the database-file writer;
// SQLite's pages follow, each carried in one of our pages by the VFS "kxdb": page head, checksum
// and, with a key, page encryption. The transaction log the header names is created beside it.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// What CREATE DATABASE asks for.
struct StoreSpec {
    std::string file;
    std::string log;     // empty: no transaction log
    std::string mirror;  // needs a log
    uint32_t page_size = 4096;
    bool checksum = true;
    bool encrypted = false;
    std::string key;              // wiped by the destructor
    unsigned key_bytes = 16;      // 16 AES-128, 32 AES-256
    uint32_t kdf_thousands = 10;  // key derivation iterations in thousands
    std::string dba_user = "DBA";
    std::string dba_password;  // wiped by the destructor
    char case_sensitivity = 'N';
    char blank_padding = 'N';
    // "" when the statement names none: the set its collation implies, else the machine's (UTF-8
    // when that cannot serve a database), and the set's own collation.
    std::string collation;
    std::string char_set;

    StoreSpec() = default;
    StoreSpec(const StoreSpec&) = delete;
    StoreSpec& operator=(const StoreSpec&) = delete;
    ~StoreSpec();
};

// The stored form of a login's password: "pbkdf2-sha256$<iterations>$<salt>$<key>" with a fresh
// random salt. False when no random bytes can be had.
bool password_hash(const std::string& password, std::string* out);

// The path with its links and dots resolved (as given when it cannot be).
std::string resolved_path(const std::string& path);
// A random (version 4) UUID; false without random numbers.
bool new_uuid(uint8_t id[16]);
// Now in UTC as a stored timestamp: day number (1 March of year 0 is day 1) x 1440 + minute of the
// day, then seconds x 1000000 + microseconds.
void utc_timestamp_now(uint32_t out[2]);

// A file read beside the engine's own handles of it in this process. Its reads and its close go
// through the engine's file layer, which keeps a descriptor open while the process holds locks on
// the file: closing a descriptor of our own would drop every lock the process holds on it (they
// belong to the process), and with them the read transaction that keeps other processes' writers
// out of a backup. Thread-compatible.
class StoreFileReader {
  public:
    StoreFileReader() = default;
    ~StoreFileReader() { close(); }
    StoreFileReader(const StoreFileReader&) = delete;
    StoreFileReader& operator=(const StoreFileReader&) = delete;
    // False when the file cannot be opened for reading (errno tells why). A file the engine never
    // locks (a transaction log) is read through a descriptor of its own: plain: true.
    bool open(const std::string& path, bool plain = false);
    void close();
    bool is_open() const { return file_ != nullptr || fd_ >= 0; }
    // Exactly n bytes from offset; false when fewer are there or the read failed.
    bool read(void* out, size_t n, uint64_t offset) const;
    // The file's size now; false when it cannot be had.
    bool size(uint64_t* out) const;
    // Whether any connection, of this process or another, holds the lock a writer takes first.
    bool check_reserved(int* held) const;
    const std::string& path() const { return path_; }

  private:
    std::string path_;  // the engine's file keeps a pointer to it
    sqlite3_file* file_ = nullptr;
    int fd_ = -1;
};

// True when the file starts with our definition page (then it opens through the VFS). open_error:
// the errno of an open that failed, else 0.
bool is_store_file(const std::string& path, int* open_error = nullptr);

// Whether the file's journal holds a transaction a writer that died left there: begun, and no
// process holds the lock every writer holds. The engine undoes it at the first open that may write;
// an open that only reads cannot.
bool store_journal_left(const std::string& path);

// Holds each file open with a read lock of its own open file, as a server holds the files it runs
// on, so that offline tools see that they are in use; the descriptors to release. Missing files
// are skipped. The lock covers byte 0 only: the engine's own locks lie from 1 GiB on. A file that is
// there but cannot be opened (no descriptor left) holds nothing: *failed names it, errno says why.
std::vector<int> hold_store_files(const std::vector<std::string>& paths, std::string* failed);
void release_store_files(std::vector<int>* held);

// How long a connection waits for another's lock on the file (the engine's busy time-out).
constexpr int kStoreLockWaitMs = 10000;

// Why the path cannot be opened by its length, empty when it can: a component over NAME_MAX or the
// whole over PATH_MAX in the system's words, beyond the engine's own limit on names with that limit.
// `extra` is what a name made from it adds (a temporary name's end).
std::string path_refusal(const std::string& path, size_t extra = 0);

// Opens a store file through the VFS. A missing or wrong key fails with SQLE_BAD_ENCRYPTION_KEY,
// never an open of pages it cannot read; a damaged definition page with SQLE_DATABASE_CORRUPT.
// Visible outside the runtime for tests.
__attribute__((visibility("default"))) Outcome open_store(const std::string& path, const std::string& key,
                                                          sqlite3** db, bool read_only = false);

// The server's text for the last page this thread read that failed its check, naming the page of
// the file.
std::string failed_check_text();

// Opens a plain SQLite file (not of our format) as the engine would, with the store's journal
// mode; the engine's result code. Only a file that holds the server's catalogue (SYSINFO or
// SYSLOGIN) opens: any other gives SQLITE_NOTADB with nothing written to it.
int open_plain(const std::string& path, sqlite3** db, bool read_only = false);

// Closes a connection opened by open_store or open_plain; the journal kept between its
// transactions goes with it unless another connection is writing.
__attribute__((visibility("default"))) void close_store(sqlite3* db);

// A fixed page of an open database file after its definition page (the log-names page), checked
// and in clear: the page's checksum, decryption with the connection's key, and its number.
Outcome read_fixed_page(sqlite3* db, uint32_t page_no, std::vector<uint8_t>* page);

// The page transformation of an open database file, for its transaction log's pages (file 13):
// a page in clear sealed into its stored form, and a stored page opened (checked, decrypted, its
// number and file number verified). False when the connection's file is not of our format or the
// page fails.
uint32_t store_page_size(sqlite3* db);
// The fixed pages ahead of the engine's first page (0 for a file not of our format).
uint32_t store_fixed_pages(sqlite3* db);
bool seal_log_page(sqlite3* db, uint8_t* page, uint32_t page_no);
bool open_log_page(sqlite3* db, uint8_t* page, uint32_t page_no);
// Takes a lock of the engine's on the connection's main file ahead of the engine (SQLITE_LOCK_*):
// the engine, asking for it later, finds it held.
int lock_store(sqlite3* db, int level);
// Whether the connection met a transaction that a writer which died left in the database's
// journal, since last asked (asking clears it): the engine undid it (its own decision, as it plays
// the journal back under the exclusive lock), or the connection found it begun as it started to
// write. log_end: where the definition page recorded the log's
// end at that moment. False too when that page could not be read then.
__attribute__((visibility("default"))) bool take_rolled_back(sqlite3* db, uint64_t* log_end);
// Whether the database's journal holds a transaction whose writer died (the reserved lock free,
// the journal begun), asked while the connection reads the file; log_end as take_rolled_back.
__attribute__((visibility("default"))) bool take_cut_off_journal(sqlite3* db, uint64_t* log_end);
// Whether another connection of this process holds the file's write lock (its reserved lock or
// more): waiting for it could wait for a transaction the waiting thread itself keeps open.
bool store_written_elsewhere(sqlite3* db);
// fn(arg) runs each time the connection starts to write (takes the reserved lock, which no other
// process holds then), before its first change; null stops it.
void watch_store_writes(sqlite3* db, void (*fn)(void*), void* arg);
// fn(arg) runs each time the connection lets go of the exclusive lock, once its commit, or the undoing
// of it, is over (the lock still held); null stops it.
void watch_store_commits(sqlite3* db, void (*fn)(void*), void* arg);
// The engine's lock the connection holds on its file (SQLITE_LOCK_*).
int store_lock_level(sqlite3* db);
// The commit mark: page 1 of the database carries where the entries of the last logged transaction it
// holds end in the log, written by that transaction's own commit (so an undone commit leaves the mark
// before it). arm_commit_mark, under the exclusive lock the commit holds, has the next commit's write of
// page 1 carry mark; read_commit_mark reads it from the file, and whether the journal holds a
// transaction begun (then the file may hold pages of a commit the journal undoes).
bool arm_commit_mark(sqlite3* db, uint64_t mark);
bool read_commit_mark(sqlite3* db, uint64_t* mark, bool* journal_open = nullptr);
// A read of the file taken beside the engine, which holds no lock on it: no other process commits while it
// lasts. False when none could be had within the lock wait, or when a journal a writer that died left is
// there (the file may hold pages the engine's first read undoes). drop_store_read lets it go.
bool take_store_read(sqlite3* db);
void drop_store_read(sqlite3* db);
// Whether the database's journal holds a transaction begun: under a write, whether it changed a page.
bool store_journal_open(sqlite3* db);
// The definition page of the connection's file (checksum verified), and written back with a new
// checksum.
// Visible outside the runtime for tests.
__attribute__((visibility("default"))) bool read_definition_page(sqlite3* db, std::vector<uint8_t>* page);
__attribute__((visibility("default"))) bool write_definition_page(sqlite3* db, std::vector<uint8_t>* page);

// Makes the database file, its log and the server's catalogue. The file must not exist.
Outcome create_store(const StoreSpec& spec);

// CREATE DATABASE 'file' [LOG ON ['log'] [MIRROR 'mirror'] | LOG OFF] [PAGE SIZE n] [ENCRYPTED
// ON|OFF] [KEY 'key'] [ALGORITHM 'AES'|'AES256'] [KEY DERIVATION ITERATIONS n] [CHECKSUM ON|OFF]
// [DBA USER 'u'] [DBA PASSWORD 'p'] [CASE RESPECT|IGNORE] [BLANK PADDING ON|OFF] [COLLATION 'c']
// [ENCODING 'e']; other clauses of the tools' statement are taken and ignored. Relative names are
// placed beside base_file (no current directory). clauses: the file, then the statement's clauses,
// each 'w' and an upper-cased word, 's' and a string or 'n' and a number.
Outcome create_database_statement(const std::vector<std::string>& clauses, const std::string& base_file);

}  // namespace esqlrt
