// Row operators: each applies one kind of downloaded operation to one table through a prepared
// statement: the upsert of rows ("insert ... on existing update", sent in batches of up to the
// wide-insert width), the delete of a row by its key, the delete of every row. The apply asks an
// operator for its input columns, lets the decoders fill them (they are the statement's own bound
// buffers) and calls execute once per row. Long values are carried by connection variables
// "__V_DBSYNC_<operator id>_<n>" that the long-value decoder fills piece by piece.
//
// Identifiers are quoted (embedded quotes doubled); values only ever travel as bound values.
// Every failing prepare, execute or drop is reported once (8888) and the first SQLCODE is kept by
// the SyncDB. Used by the synchronization worker only.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/sync/download/variant_data.h"

struct Article;
struct Column;
struct a_sqlca;
struct sqlda;
class SyncDB;

// Which columns of a table, in which order (each group in table order).
enum a_column_ordering : uint32_t {
    ORDER_ALL = 0,
    ORDER_KEY = 1,
    ORDER_KEY_THEN_OTHERS = 2,
    ORDER_OTHERS = 3,
    ORDER_OTHERS_THEN_KEY = 4,
};

// Reports the statement's failure when the scope ends with an SQLCODE other than 0 and the
// tolerated one.
class DbsyncCheckSQLError {
  public:
    DbsyncCheckSQLError(a_sqlca* ca, int32_t tolerated, SyncDB* db)
        : ca_(ca), tolerated_(tolerated), db_(db) {}
    ~DbsyncCheckSQLError();
    DbsyncCheckSQLError(const DbsyncCheckSQLError&) = delete;
    DbsyncCheckSQLError& operator=(const DbsyncCheckSQLError&) = delete;

  private:
    a_sqlca* ca_;
    int32_t tolerated_;
    SyncDB* db_;
};

class RowOperator {
  public:
    virtual ~RowOperator() = default;
    virtual void setInputColumnOrdering(a_column_ordering ordering) = 0;
    virtual VariantDataArray* inputColumns() = 0;
    // Nonzero on success.
    virtual int execute() = 0;
    virtual int init() = 0;
    virtual int fini() = 0;
    virtual int conflictDetected() = 0;
    virtual int32_t getLastSqlError() = 0;
    virtual std::string getLastSqlMsg() = 0;
};

class SQLRowOperator : public RowOperator {
  public:
    SQLRowOperator(SyncDB* db, int columns);
    int fini() override { return 1; }
    int conflictDetected() override;
    int32_t getLastSqlError() override;
    std::string getLastSqlMsg() override;
    uint32_t id() const { return id_; }

    static std::atomic<uint32_t> _nextID;

  protected:
    // Makes a connection variable for a long column; its name into name (at least 64 bytes).
    bool nextVariable(uint32_t domain, char* name, size_t size);
    void cleanupVariable(const char* name);
    // One statement prepared, run once and dropped; false on failure (reported).
    bool run_once(const char* sql);

    a_sqlca* ca_;
    SyncDB* db_;
    uint32_t variables_ = 0;
    VariantDataArray input_;
    a_column_ordering input_ordering_ = ORDER_ALL;
    uint32_t id_;
};

class SQLDMLStatement : public SQLRowOperator {
  public:
    SQLDMLStatement(SyncDB* db, Article* article, unsigned no_execute);
    ~SQLDMLStatement() override;
    void setInputColumnOrdering(a_column_ordering ordering) override { input_ordering_ = ordering; }
    VariantDataArray* inputColumns() override;
    int execute() override;
    int init() override;

  protected:
    virtual bool createStatement() = 0;
    // Points the input's elements of one row at the descriptor's entries from `offset` on.
    bool mapColumnData(int row, int offset);
    // Rows of the input and of the descriptor: a wide statement's batch.
    virtual int batch_rows() const { return 1; }
    // Prepares text and, when keyed by ordering, a filled descriptor of rows x those columns.
    bool prepare(const std::string& text, a_column_ordering ordering, int rows);
    void release();
    std::string table_name() const;
    // Runs the statement over rows rows of the descriptor: the affected count, or -1 on failure.
    int64_t run(int rows, int32_t tolerated);
    std::vector<uint32_t> columns_of(a_column_ordering ordering) const;

    unsigned short statement_ = 0;
    bool prepared_ = false;
    sqlda* descriptor_ = nullptr;  // filled
    a_column_ordering statement_ordering_ = ORDER_ALL;
    uint32_t statement_columns_ = 0;
    bool mapped_ = false;
    uint32_t key_count_;
    Article* article_;
    uint8_t* scratch_ = nullptr;
    int16_t scratch_indicator_ = 0;
    unsigned no_execute_;
};

class SQLWideDMLStatement : public SQLDMLStatement {
  public:
    SQLWideDMLStatement(SyncDB* db, Article* article, unsigned no_execute, unsigned rows)
        : SQLDMLStatement(db, article, no_execute), batch_(uint16_t(rows == 0 ? 10 : rows)) {}
    int fini() override;
    uint16_t batch() const { return batch_; }

  protected:
    int batch_rows() const override { return batch_; }
    bool run_batch(int rows);
    uint16_t batch_;
};

class SQLInsert : public SQLWideDMLStatement {
  public:
    using SQLWideDMLStatement::SQLWideDMLStatement;
    int execute() override;

  protected:
    bool createStatement() override;
};

class SQLDelete : public SQLDMLStatement {
  public:
    using SQLDMLStatement::SQLDMLStatement;
    int execute() override;

  protected:
    bool createStatement() override;
};

class SQLDeleteAll : public SQLDMLStatement {
  public:
    SQLDeleteAll(SyncDB* db, Article* article, unsigned no_execute, unsigned* removed)
        : SQLDMLStatement(db, article, no_execute), removed_(removed) {
        *removed_ = 0;
    }
    int execute() override;

  protected:
    bool createStatement() override;
    unsigned* removed_;
};

// Factories: the operator prepared, or null (its failure reported) when it cannot be.
RowOperator* InsertRowOperator(SyncDB* db, Article* article, unsigned rows, unsigned no_execute);
RowOperator* DeleteRowOperator(SyncDB* db, Article* article, unsigned no_execute);
RowOperator* DeleteAllRowOperator(SyncDB* db, Article* article, unsigned no_execute, unsigned* removed);

// How a column's values are bound: the runtime's type and the length the descriptor entry gets
// before it is filled (type 0: not bound).
struct ColumnBinding {
    int16_t sqltype;
    int16_t sqllen;
};
ColumnBinding BindingOf(const Column& column);
