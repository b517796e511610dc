// Transaction logs for tests, written from the format (docs/formats.md, "Transaction-log header,
// entries and items") without the library: entries built item by item, every operation's
// encoder, the layout of the entry bytes on pages (sealed as the header says: checksums,
// encryption), checkpoint chains, file sequences, timelines, mirror logs and damage.
//
//   testkit::LogWriter w;                       // a plain log of the current format
//   w.define_table(7, table);  w.insert(7, 1, {}, row);  w.commit(1);
//   uint64_t cp = w.checkpoint(date, 0);
//   w.write(dir + "/a.log");
//
// Also the older helpers that append sealed pages to a log the stand-in server wrote.
#pragma once
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testkit/dbfile_writer.h"

namespace testkit {

// Writes page page_no of the log with records from byte 20. False with a reason in error.
bool write_log_page(const std::string& log, uint32_t page_no, const std::vector<uint8_t>& records,
                    std::string* error);

// Some record bytes: n bytes that tell the page and round they were made for.
std::vector<uint8_t> log_records(uint32_t page_no, unsigned round, size_t n);

// Operation numbers of entry headers.
enum LogOp : uint8_t {
    LOG_DEFINE_TABLE = 0,
    LOG_INSERT,
    LOG_UPDATE,
    LOG_DELETE,
    LOG_TEXT,
    LOG_UNDO,
    LOG_COMMIT,
    LOG_ROLLBACK,
    LOG_CONNECT,
    LOG_RELEASE,
    LOG_STARTUP,
    LOG_SHUTDOWN,
    LOG_CHECKPOINT,
    LOG_TEXT_NO_COMMIT,
    LOG_UPDATE_ALL_COLS,
    LOG_TRIGGER_BEGIN,
    LOG_TRIGGER_END,
    LOG_ADJUST_UNDO,
    LOG_FILTER_USER,
    LOG_CALL_BEGIN,
    LOG_CALL_END,
    LOG_BEGIN_TRANSACTION,
    LOG_MARKER,
    LOG_REPLICATE_TABLE,
    LOG_DEFINE_PROC,
    LOG_SUBSCRIPTION,
    LOG_PASS_SUB,
    LOG_CONFLICT,
    LOG_UNFILTERED_UPDATE,
    LOG_RESOLVE_BEGIN,
    LOG_RESOLVE_END,
    LOG_REMOTE,
    LOG_MOVE,
    LOG_COMMIT_WITH_KX,
    LOG_EXT_DDL_BEGIN,
    LOG_EXT_DDL_END,
    LOG_EXT_TEXT_DDL,
    LOG_DEFINE_CLASS,
    LOG_INSTALL_CLASS,
    LOG_NOP,
    LOG_REPLAY,
    LOG_AUDIT,
    LOG_SYNCHRONIZATION,
    LOG_MTS_PREPARE,
    LOG_MTS_FORGET,
    LOG_GENERIC_OP,
    LOG_MTS_BEGIN_TRANSACTION,
    LOG_USER,
    LOG_STARTUP_AFTER_RN,
    LOG_CONT_TRANS,
    LOG_START_CHECKPOINT,
    LOG_FINISH_CHECKPOINT,
    LOG_BEGIN_LOAD_TABLE,
    LOG_END_LOAD_TABLE,
    LOG_BEGIN_REFRESH_MATVIEW,
    LOG_END_REFRESH_MATVIEW,
    LOG_SYNC_SCRIPT_VERS,
    LOG_SET_SEQ_VAL,
    LOG_UPDATE_WIDETABLE,
    LOG_UNFILTERED_UPDATE_WIDETABLE,
    LOG_UPGRADE_DATABASE,
    LOG_AUTOCOMMIT_DDL,
    LOG_OP_COUNT  // 62
};

// A column and a table as a table definition entry describes them.
struct LogColumn {
    std::string name;
    uint16_t domain = 2;
    uint32_t width = 4;  // for domains 3 and 27: precision in the low byte, scale in the next
    bool nullable = false;
    uint32_t extended_width = 0;  // with log flag 0x80
    uint16_t second = 0;
};
struct LogArticle {
    uint32_t publication = 1;
    bool has_where = false, has_subscribe_by = false;
    std::string where, subscribe_by;
    std::vector<uint32_t> columns;  // empty: all
};
struct LogTable {
    std::string owner = "DBA";
    std::string name = "t";
    std::vector<LogColumn> columns;
    std::vector<uint32_t> key;  // column numbers; empty: no primary key
    std::vector<LogArticle> articles;
    std::vector<uint32_t> listed;  // trailing column list (log flag 0x80)
};

// The bytes of a log entry stream and their encoders.
class LogStream {
  public:
    bool wide_ids = false;       // table and user ids of 4 bytes
    bool wide_proc_ids = false;  // procedure ids of 4 bytes
    uint32_t log_flags = 0;      // 0x80 extended columns; 0x400000 | 0x8000000 timestamp checkpoints
    uint16_t version = 41;

    std::vector<uint8_t> bytes;
    size_t size() const { return bytes.size(); }

    // An entry header; a negative table or connection leaves the id out.
    void header(uint8_t op, int64_t table = -1, int32_t connection = -1);
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void sysnum(uint32_t v);                                   // 2 or 4 bytes
    void short_or_long(uint32_t v);                            // 2 or 4 bytes (no mapping)
    void proc_id(uint32_t v);                                  // 2 or 4 bytes
    void ident(const std::string& text, bool quotes = false);  // 128 characters at most
    void length(uint32_t n);                                   // a long-string length
    void lstring(const std::string& text);
    void raw(const std::vector<uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    // The run-length form of a bit string of that many bits over its words (stored byte order).
    static std::vector<uint8_t> bit_serial(uint32_t bits, const std::vector<uint32_t>& words);
    void bitstring(uint32_t bits, const std::vector<uint32_t>& words);
    void date(int32_t stored) { u32(static_cast<uint32_t>(stored)); }
    void checkpoint_date(uint32_t date_or_minutes, uint32_t micros = 0);

    // Item bodies.
    void table_definition(const LogTable& t);
    // One row: values given in column order, already encoded for their domain; an empty
    // optional (none) is a null of a nullable column.
    void row(const LogTable& t, const std::vector<const std::vector<uint8_t>*>& values);
    // Changed-column words with their values; null words carry none.
    struct Changed {
        uint32_t column;
        bool null;
        std::vector<uint8_t> value;
    };
    void changed_columns(const std::vector<Changed>& cols, bool wide);
    // Article state bytes, each followed by what it carries (already encoded).
    void articles(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& states);

    // Whole entries the server writes too: a Subscription (its users ended by ~0) and a Remote
    // record (the kind byte, then the offsets given).
    void subscription(uint16_t conn, uint32_t publication, const std::string& value, bool unsubscribe,
                      bool subscribe, const std::vector<uint32_t>& users);
    void remote(uint16_t conn, uint32_t user, uint8_t kind, const std::vector<uint64_t>& offsets);
    // A Synchronization entry (deletes stopped: flag 0) and the generic connection operation of
    // kind 0 (three texts and the connection's status word).
    void synchronization(uint16_t conn, uint32_t id, uint8_t flag);
    void generic_op0(uint16_t conn, const std::string& a, const std::string& b, const std::string& c,
                     uint32_t status);
};

// Encoded values for rows and changed columns.
std::vector<uint8_t> log_int(uint64_t v, unsigned width);
std::vector<uint8_t> log_lstring(const std::string& text);
// A NUMERIC(precision, scale) value as a row carries it (docs/formats.md, "Packed decimal
// NUMERIC(P, S)"): a length byte, precision / 2 + 1 bytes. The stand-in's log writes its decimals
// with it too. digits: the value times 10^scale, without sign; false when they are more than the
// precision (nothing appended). log_decimal takes a text such as "-12.34" (at most scale
// decimals) and gives nothing when it does not fit.
bool log_decimal_digits(const std::string& digits, bool negative, unsigned precision,
                        std::vector<uint8_t>* out);
std::vector<uint8_t> log_decimal(const std::string& text, unsigned precision, unsigned scale);

// A log file: the header of a DbFileSpec (file 13) and the entries laid out on pages of
// page size - 24 bytes each, from page 1.
class LogWriter : public LogStream {
  public:
    LogWriter();
    explicit LogWriter(const DbFileSpec& spec);
    DbFileSpec spec;

    uint32_t data_size() const { return spec.page_size - 24; }
    // Log offset of stream byte i, and the end offset of an entry whose last byte is i - 1 (at a
    // full page, the page's used length, not the next page).
    uint64_t offset_of(size_t i) const;
    uint64_t end_of(size_t i) const;
    uint64_t position() const { return offset_of(size()); }
    uint64_t end() const { return end_of(size()); }

    // Operation encoders: the header and the body the format gives each operation.
    uint64_t define_table(uint32_t table, const LogTable& t);
    void insert(uint32_t table, uint16_t conn,
                const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& arts, const LogTable& t,
                const std::vector<const std::vector<uint8_t>*>& values);
    void simple(uint8_t op, int64_t table, int32_t conn) { header(op, table, conn); }
    void text(uint16_t conn, const std::string& user, const std::string& sql, uint8_t op = LOG_TEXT);
    void undo(uint16_t conn, uint32_t count);
    void commit(uint16_t conn, bool with_time = false, uint64_t time = 0);
    void connect(uint16_t conn, const std::string& user, int32_t date);
    void dated(uint8_t op, uint16_t conn, int32_t date);  // Release, Startup, Shutdown, Startup_After_Rn
    // A Checkpoint (or Start_Checkpoint) chained to the previous one; its offset, also recorded
    // as the header's last checkpoint.
    uint64_t checkpoint(uint32_t date, uint64_t open_from, uint8_t op = LOG_CHECKPOINT, uint32_t micros = 0);
    // Row changes: Update, Update_All_Cols, Conflict, Unfiltered_Update, Move, Update_WideTable,
    // Unfiltered_Update_WideTable take articles, an identity and (but Move) changed columns;
    // Conflict has no articles and adds verify columns. Delete: articles and an identity.
    void row_change(uint8_t op, uint32_t table, uint16_t conn, const std::vector<uint8_t>& articles,
                    const std::vector<uint8_t>& identity, const std::vector<Changed>& changed,
                    const std::vector<Changed>& verify = {});
    void remove(uint32_t table, uint16_t conn, const std::vector<uint8_t>& articles,
                const std::vector<uint8_t>& identity);
    void text_no_commit(uint16_t conn, const std::string& user, const std::string& sql);
    void ext_text_ddl(uint16_t conn, const std::string& user, const std::string& sql);
    void adjust_undo(uint16_t conn, uint32_t count);
    void system_number(uint8_t op, uint16_t conn, uint32_t id);  // Filter_User, Marker
    void define_procedure(uint32_t id, const std::string& owner, const std::string& name,
                          const std::vector<std::pair<std::string, uint16_t>>& parms);
    void pass_sub(uint16_t conn, uint32_t id, const std::string& text);
    void commit_with_kx(uint16_t conn, const std::vector<uint8_t>& prepared, bool with_time = false,
                        uint64_t time = 0);
    void install_class(uint16_t conn, const std::string& user, const std::string& name,
                       const std::string& bytes, uint8_t flag);
    void mts_prepare(uint16_t conn, uint16_t kind, const std::vector<uint8_t>& skipped,
                     const std::vector<uint8_t>& prepared);
    void generic_op1(uint16_t conn, uint32_t number, const std::string& a, const std::string& b,
                     const std::string& c);
    void user(uint16_t conn, const std::string& name);
    void cont_trans(uint16_t conn, const std::string& name, uint64_t position);
    void begin_load_table(const std::string& text);
    void define_class(uint32_t id, const std::string& name);
    void set_seq_val(const std::string& owner, const std::string& name, int64_t v);
    void autocommit_ddl(uint8_t v);
    // Any other operation: the header and a body given whole.
    void op(uint8_t op, int64_t table, int32_t conn, const std::vector<uint8_t>& body = {});

    // Damage, applied when the file is written.
    void bad_page_id(uint32_t page_no) { page_damage_[page_no] = DamageId; }
    void bad_used_length(uint32_t page_no) { page_damage_[page_no] = DamageUsed; }
    void cut_end(size_t n) { bytes.resize(bytes.size() > n ? bytes.size() - n : 0); }
    void garbage(size_t at, size_t n);

    uint32_t page_count() const;  // pages the file has, the header included
    std::vector<uint8_t> file_bytes() const;
    bool write(const std::string& path) const;
    // The same bytes as a mirror log beside the file ("x.log" -> mirror_dir/"x.mlg").
    bool write_mirror(const std::string& mirror_path) const { return write(mirror_path); }

  private:
    enum Damage { DamageId, DamageUsed };
    std::map<uint32_t, Damage> page_damage_;
    uint64_t last_checkpoint_ = 0;
};

// A spec for a log that follows another one: joined (start at its end), with a gap, or
// overlapping it (negative gap).
DbFileSpec next_log_spec(const LogWriter& before, int64_t gap = 0);

}  // namespace testkit
