// The entries the server writes to its transaction log, read back (docs/formats.md, "The stand-in's
// transaction log"): the server's check of a log walks them, its writer looks at the transaction
// last written before it writes its own, and commit recording learns from them which rows other
// processes committed. Only what the server writes is read; anything else is no entry of its log.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testkit/log_append.h"

namespace esqlrt {

// The data of a log file from a position on: each page's bytes after its head up to its used length,
// page after page, up to the log's end (a position, as the writer gives it). page(n, out) gives page
// n in clear, checked; false when it cannot be read.
class LogData {
  public:
    using PageFn = std::function<bool(uint32_t page_no, std::vector<uint8_t>* page)>;
    LogData(uint64_t start, uint32_t page_size, uint64_t end, PageFn page);
    // To a position of the log's data (false: none before its end, or its page cannot be read).
    bool seek(uint64_t position);
    // The position of the next byte: a page's used length when the data ends there.
    uint64_t position() const { return start_ + uint64_t(page_no_) * ps_ + off_; }
    bool at_end();
    // The next n bytes (out may be null); false when the data ends first or a page cannot be read.
    bool take(uint8_t* out, size_t n);
    // A page could not be read (rather than the data ending).
    bool unreadable() const { return unreadable_; }
    uint64_t end() const { return end_; }
    // Where the first entry starts.
    uint64_t first() const { return start_ + ps_ + 20; }

  private:
    bool load(uint32_t page_no);
    bool next_page();

    uint64_t start_, end_;
    uint32_t ps_, last_page_, last_used_;
    PageFn page_fn_;
    std::vector<uint8_t> page_;
    uint32_t page_no_ = 0, off_ = 0, used_ = 0;
    bool unreadable_ = false;
};

// A column's value as an entry holds it: not there, null, or its bytes in the stored form.
struct LogValue {
    enum State : uint8_t { Absent, Null, Given } state = Absent;
    std::string bytes;
};

struct LogEntry {
    uint64_t at = 0;   // its position
    uint64_t end = 0;  // the position after it
    uint8_t op = 0;    // testkit::LogOp
    int64_t table = -1;
    int32_t conn = -1;  // the connection id (-1: none)
    // Row changes: the table as the log defines it, and the row as it was (delete, update: the
    // columns of its identity) and as it is after the change (insert, update).
    const testkit::LogTable* def = nullptr;
    std::vector<LogValue> before, after;
};

// Reads entries one at a time from the data's position. Table definitions come from the Define_Table
// entries read (kept in defined when given, so that a later reader goes on with them); a change of a
// table not defined yet takes fallback's (none: the entry is bad).
class LogEntryReader {
  public:
    enum Result {
        Entry,       // one read
        End,         // the data ends where an entry would start
        Cut,         // the data ends inside the entry starting at entry->at
        Bad,         // the bytes at entry->at are no entry the server writes
        Unreadable,  // a page could not be read
    };
    // wide_ids: identifiers of four bytes; log_flags: the log header's format flags.
    LogEntryReader(LogData& data, bool wide_ids, uint32_t log_flags,
                   std::map<uint32_t, testkit::LogTable>* defined = nullptr);
    Result next(LogEntry* entry);
    std::function<const testkit::LogTable*(uint32_t table)> fallback;
    // Whether the values of row changes are kept in the entry (else only read past).
    bool keep_values = true;

  private:
    bool u8(uint8_t* v);
    bool u16(uint16_t* v);
    bool u32(uint32_t* v);
    bool sysnum(uint32_t* v);
    bool skip(size_t n) { return bytes(n, nullptr); }
    // n bytes appended to out (null: read past); false past the data's end.
    bool bytes(size_t n, std::string* out);
    // A long string's bytes (null: skipped), after its length when with_length is set.
    bool lstring(std::string* out, bool with_length = false);
    bool ident(std::string* out);
    // n column numbers below count, of two bytes (narrow) or four.
    bool columns(uint32_t n, uint32_t count, bool narrow, std::vector<uint32_t>* out);
    bool definition(testkit::LogTable* t);
    bool value(const testkit::LogColumn& c, LogValue* v);
    bool row(const testkit::LogTable& t, std::vector<LogValue>* values);
    bool articles(const testkit::LogTable& t, uint8_t op);
    bool row_change(LogEntry* e);

    LogData& data_;
    bool wide_;
    uint32_t flags_;
    bool bad_ = false;  // the bytes read are no part of an entry the server writes
    std::map<uint32_t, testkit::LogTable> own_;
    std::map<uint32_t, testkit::LogTable>& defined_;
};

// What a walk over the entries found: every transaction whole; the last one cut off by its write
// (at: where it starts); an entry that cannot be read (at: where it starts); or nothing to say, as a
// page could not be read.
struct LogWalk {
    enum Kind { Whole, CutOff, Damaged, Unjudged } kind = Whole;
    uint64_t at = 0;
    // Cut off: whether the data ends after a whole entry of the transaction begun (only its commit
    // missing there), and the connection that began it.
    bool commit_missing = false;
    int32_t conn = -1;
};

// Walks the entries from `from`, where no transaction is open, to the end, as the server writes
// them: transactions whole (a connect and definitions, the begin, the connection's entries, its
// commit) and checkpoints between them. A change of a table the entries read have not defined takes
// fallback's definition (none: the entry cannot be read).
LogWalk walk_log_entries(LogData& data, uint64_t from, bool wide_ids, uint32_t log_flags,
                         const std::function<const testkit::LogTable*(uint32_t)>& fallback = nullptr);

// The walk over the whole log as the server's check reports it: empty when sound (or a page cannot
// be read, which the page check reports), else the problem as a phrase. A last transaction whose
// entries end at the database's commit mark is the database's, its commit entry still to come: sound.
std::string log_entries_damage(LogData& data, bool wide_ids, uint32_t log_flags, uint64_t commit_mark = 0);

}  // namespace esqlrt
