/*
 * Turns downloaded rows into upserts, deletes by key and whole-table deletes, each through one
 * prepared statement. A factory has init() prepare the statement and allocate its descriptor. The
 * caller then sets the input ordering, and the first inputColumns() points the input array at the
 * descriptor's own buffers, so decoding a row also binds it. execute() sends the row, or for an
 * insert holds it until the batch is full, and fini() sends what is left. Operators on one SyncDB
 * share its a_sqlca, which the next statement overwrites, so each SQLCODE is examined or saved
 * before anything else runs.
 */
#include "dbtools/sync/download/row_operators.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbtools/support/sqlhelpers.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_info.h"
#include "esqlrt.h"
#include "frame/std_messages.h"
#include "utils/ut_exit.h"

// Shared by the whole process: fetch_add hands each operator a different number, and that number
// inside the variable names keeps two operators on one connection from creating the same variable.
std::atomic<uint32_t> SQLRowOperator::_nextID{0};

namespace {

// The code conflictDetected() tests for. run() gives it no special treatment, so it is reported
// and recorded like other failures.
constexpr int32_t kConflict = -828;

// The runtime's buffer for a binding once the descriptor is filled: what an element not bound
// in the statement needs of the scratch buffer.
size_t buffer_size(const ColumnBinding& b) {
    // Dates, times, timestamps and variable names take one byte more than the length BindingOf
    // gives them, 26 becoming 27 for a timestamp. Fixed-size types take their plain size.
    switch (b.sqltype) {
        case ESQL_TYPE_SMALLINT:
        case ESQL_TYPE_UNSSMALLINT:
            return 2;
        case ESQL_TYPE_INT:
        case ESQL_TYPE_UNSINT:
        case ESQL_TYPE_FLOAT:
            return 4;
        case ESQL_TYPE_DOUBLE:
        case ESQL_TYPE_BIGINT:
        case ESQL_TYPE_UNSBIGINT:
            return 8;
        case ESQL_TYPE_TINYINT:
        case ESQL_TYPE_BIT:
            return 1;
        // The low byte of sqllen is the precision. NUMERIC(12,3) gets 12 + 3 = 15 bytes, which
        // holds the 14 characters of -123456789.125 and one more.
        case ESQL_TYPE_DECIMAL:
            return size_t(b.sqllen & 0xff) + 3;
        case ESQL_TYPE_DATE:
            return 11;
        case ESQL_TYPE_TIME:
            return 16;
        case ESQL_TYPE_TIMESTAMP:
            return 27;
        case ESQL_TYPE_VARCHAR:
        case ESQL_TYPE_NVARCHAR:
        case ESQL_TYPE_BINARY:
            return size_t(b.sqllen) + 2 > 32767 ? 32767 : size_t(b.sqllen) + 2;
        case ESQL_TYPE_VARIABLE:
            return 129;
        default:
            return 0;
    }
}

// Capped at 32765 so that the two extra bytes buffer_size() adds still end at 32767, the int16_t
// limit. A width of 0 becomes 1, so the entry never has length zero.
int16_t width_of(const Column& c) {
    return int16_t(c.width > 32765 ? 32765 : c.width == 0 ? 1 : c.width);
}

// Appends to what out already holds, so names can be built into a longer statement. A name a"b
// comes out as "a""b".
void quote(std::string* out, const char* name) {
    out->push_back('"');
    for (const char* p = name; *p; ++p) {
        if (*p == '"') out->push_back('"');
        out->push_back(*p);
    }
    out->push_back('"');
}

}  // namespace

// Decides both how prepare() describes an entry and how mapColumnData() describes the matching
// input element, so the two agree as long as both take it from here. A domain not known here gives
// type 0, which mapColumnData() sends to the scratch buffer.
ColumnBinding BindingOf(const Column& c) {
    switch (c.domain) {
        case DOM_SMALLINT:
            return {ESQL_TYPE_SMALLINT, 2};
        case DOM_INTEGER:
            return {ESQL_TYPE_INT, 4};
        case DOM_NUMERIC:
        case DOM_DECIMAL: {
            // The decimal travels as its text: precision and scale give its room.
            const uint32_t precision = c.width == 0 ? 1 : c.width > 126 ? 126 : c.width;
            // Precision sits in the low byte and scale in the high one: NUMERIC(12,3) gives 12 + 3
            // * 256 = 780. The cap of 126 keeps the largest pair, 126 + 126 * 256 = 32382, within
            // int16_t.
            const uint32_t scale = c.scale > precision ? precision : c.scale;
            return {ESQL_TYPE_DECIMAL, int16_t(precision | scale << 8)};
        }
        case DOM_FLOAT:
            return {ESQL_TYPE_FLOAT, 4};
        case DOM_DOUBLE:
            return {ESQL_TYPE_DOUBLE, 8};
        case DOM_DATE:
            return {ESQL_TYPE_DATE, 10};
        case DOM_TIME:
            return {ESQL_TYPE_TIME, 15};
        case DOM_TIMESTAMP:
        case DOM_TIMESTAMP_INTERNAL:
            return {ESQL_TYPE_TIMESTAMP, 26};
        case DOM_CHAR:
        case DOM_CHAR2:
        case DOM_VARCHAR:
        case DOM_VARBIT:
        case DOM_NCHAR:
            return {ESQL_TYPE_VARCHAR, width_of(c)};
        case DOM_NCHAR2:
        case DOM_NVARCHAR:
            return {ESQL_TYPE_NVARCHAR, width_of(c)};
        case DOM_BINARY:
        case DOM_VARBINARY:
            return {ESQL_TYPE_BINARY, width_of(c)};
        case DOM_UUID:
            return {ESQL_TYPE_BINARY, 16};
        case DOM_TIMESTAMP_TZ:
            return {ESQL_TYPE_VARCHAR, 33};
        case DOM_TINYINT:
            return {ESQL_TYPE_TINYINT, 1};
        case DOM_BIGINT:
            return {ESQL_TYPE_BIGINT, 8};
        case DOM_UNSIGNED_INT:
            return {ESQL_TYPE_UNSINT, 4};
        case DOM_UNSIGNED_SMALLINT:
            return {ESQL_TYPE_UNSSMALLINT, 2};
        case DOM_UNSIGNED_BIGINT:
            return {ESQL_TYPE_UNSBIGINT, 8};
        case DOM_BIT:
            return {ESQL_TYPE_BIT, 1};
        default:
            // A long value is not bound itself: the entry carries the name of a connection
            // variable, for which 128 characters are kept.
            if (IsLongDomain(c.domain)) return {ESQL_TYPE_VARIABLE, 128};
            return {0, 0};
    }
}

// Reads the SQLCODE when the scope closes, not when the guard is made. That is why each runtime
// call has a block of its own: in a wider scope a later call would replace the code first. Without
// a db_ nothing is reported.
DbsyncCheckSQLError::~DbsyncCheckSQLError() {
    const int32_t code = ca_->sqlcode;
    if (code == 0 || code == tolerated_ || db_ == nullptr) return;
    db_->ReportSqlError(ca_);
}

// ---- SQLRowOperator ----

SQLRowOperator::SQLRowOperator(SyncDB* db, int columns)
    : ca_(db->ca()), db_(db), input_(columns, 1), id_(_nextID.fetch_add(1)) {}

int SQLRowOperator::conflictDetected() {
    return ca_->sqlcode == kConflict;
}

int32_t SQLRowOperator::getLastSqlError() {
    return ca_->sqlcode;
}

std::string SQLRowOperator::getLastSqlMsg() {
    return RuntimeErrorText(ca_);
}

// The statement is dropped whether or not it ran, so a failed execute leaves no prepared statement
// behind. Each of the three calls reports its own failure.
bool SQLRowOperator::run_once(const char* sql) {
    unsigned short statement = 0;
    {
        DbsyncCheckSQLError check(ca_, 0, db_);
        if (!prepareStatement(ca_, sql, &statement, 0)) return false;
    }
    bool ok;
    {
        DbsyncCheckSQLError check(ca_, 0, db_);
        ok = executeStatement(ca_, statement, nullptr, 1) != 0;
    }
    // The drop sets the SQLCODE anew, so the code of a failed execute is kept and put back for
    // callers that read it afterwards.
    const int32_t code = ca_->sqlcode;
    {
        DbsyncCheckSQLError check(ca_, 0, db_);
        dropStatement(ca_, statement);
    }
    if (!ok) ca_->sqlcode = code;
    return ok;
}

// Operator 0x1a and its third variable give __V_DBSYNC_0000001a_2. The longest name is 11 + 8 + 1
// + 10 = 30 characters. The counter moves on even when the create fails, so a name is not tried
// twice.
bool SQLRowOperator::nextVariable(uint32_t domain, char* name, size_t size) {
    snprintf(name, size, "__V_DBSYNC_%08x_%u", id_, variables_++);
    char sql[160];
    snprintf(sql, sizeof sql, "create variable %s %s", name,
             domain == DOM_LONG_VARBIT ? "long varchar" : "long binary");
    return run_once(sql);
}

void SQLRowOperator::cleanupVariable(const char* name) {
    char sql[160];
    snprintf(sql, sizeof sql, "drop variable %s", name);
    run_once(sql);
}

// ---- SQLDMLStatement ----

SQLDMLStatement::SQLDMLStatement(SyncDB* db, Article* article, unsigned no_execute)
    : SQLRowOperator(db, int(article->column_count)),
      key_count_(article->key_column_count),
      article_(article),
      no_execute_(no_execute) {}

SQLDMLStatement::~SQLDMLStatement() {
    release();
}

// Safe to call again, as each part is cleared once given up; prepare() starts with it and the
// destructor ends with it. The variables go first, because their names are stored in the
// descriptor's buffers.
void SQLDMLStatement::release() {
    if (descriptor_) {
        if (mapped_) {
            for (int i = 0; i < descriptor_->sqln; ++i) {
                const a_sqlvar& v = descriptor_->sqlvar[i];
                // An empty name marks an entry whose variable could not be created, so there is
                // nothing to drop.
                if (v.sqltype == ESQL_TYPE_VARIABLE && v.sqldata && *static_cast<const char*>(v.sqldata))
                    cleanupVariable(static_cast<const char*>(v.sqldata));
            }
        }
        // The count is set to the full allocation before freeing, since run() narrows it for part
        // batches.
        descriptor_->sqld = descriptor_->sqln;
        free_filled_sqlda(descriptor_);
        descriptor_ = nullptr;
    }
    mapped_ = false;
    free(scratch_);
    scratch_ = nullptr;
    if (prepared_) {
        DbsyncCheckSQLError check(ca_, 0, db_);
        dropStatement(ca_, statement_);
        prepared_ = false;
    }
}

std::string SQLDMLStatement::table_name() const {
    std::string out;
    quote(&out, article_->owner_name);
    out.push_back('.');
    quote(&out, article_->table_name);
    return out;
}

// Returns indexes into article_->columns. For columns (a, k) with k the key, ORDER_KEY_THEN_OTHERS
// gives 1, 0 and ORDER_ALL gives 0, 1.
std::vector<uint32_t> SQLDMLStatement::columns_of(a_column_ordering ordering) const {
    std::vector<uint32_t> keys, others, out;
    for (uint32_t i = 0; i < article_->column_count; ++i)
        ((article_->columns[i].flags & Column::PRIMARY_KEY) ? keys : others).push_back(i);
    auto add = [&](const std::vector<uint32_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
    switch (ordering) {
        case ORDER_KEY:
            return keys;
        case ORDER_KEY_THEN_OTHERS:
            add(keys), add(others);
            return out;
        case ORDER_OTHERS:
            return others;
        case ORDER_OTHERS_THEN_KEY:
            add(others), add(keys);
            return out;
        default:
            for (uint32_t i = 0; i < article_->column_count; ++i) out.push_back(i);
            return out;
    }
}

// Demands an SQLCODE of 0 as well, so a prepare that ends with a warning also fails the operator.
// SetLastSqlcode is called only while no earlier error is held, which keeps the first one.
int SQLDMLStatement::init() {
    if (createStatement() && ca_->sqlcode == 0) return 1;
    if (ca_->sqlcode != 0 && db_->first_error() == 0) db_->SetLastSqlcode(ca_->sqlcode);
    return 0;
}

bool SQLDMLStatement::prepare(const std::string& text, a_column_ordering ordering, int rows) {
    release();
    {
        DbsyncCheckSQLError check(ca_, 0, db_);
        if (!prepareStatement(ca_, text.c_str(), &statement_, 0)) return false;
    }
    prepared_ = true;
    statement_ordering_ = ordering;
    const std::vector<uint32_t> columns = columns_of(ordering);
    statement_columns_ = uint32_t(columns.size());
    // With rows 0, as the delete of all rows passes, there are no entries and the statement runs
    // without a descriptor.
    const size_t entries = columns.size() * size_t(rows);
    if (entries == 0) return true;
    if (entries > 32767) return false;  // more than a descriptor can number
    descriptor_ = alloc_sqlda(unsigned(entries));
    if (descriptor_ == nullptr) suicide(4);
    descriptor_->sqld = int16_t(entries);
    for (int r = 0; r < rows; ++r)
        for (size_t k = 0; k < columns.size(); ++k) {
            // Rows lie one after another: with 3 columns, column 1 of row 2 is entry 2 * 3 + 1 =
            // 7. inputColumns() counts its offsets the same way.
            a_sqlvar& v = descriptor_->sqlvar[size_t(r) * columns.size() + k];
            const ColumnBinding b = BindingOf(article_->columns[columns[k]]);
            v.sqltype = b.sqltype;
            v.sqllen = b.sqllen;
            v.sqldata = nullptr;
            v.sqlind = nullptr;
            v.sqlname.length = 0;
        }
    if (fill_sqlda(descriptor_) == nullptr) {
        free_sqlda(descriptor_);
        descriptor_ = nullptr;
        suicide(4);
    }
    return true;
}

// The mapping is made once, on the first call, so setInputColumnOrdering() must come before it: a
// later change does not move elements already mapped. Without a descriptor the input array is
// returned as constructed.
VariantDataArray* SQLDMLStatement::inputColumns() {
    if (!mapped_ && descriptor_ != nullptr) {
        const std::vector<uint32_t> inputs = columns_of(input_ordering_);
        const int rows = batch_rows();
        if (!input_.reinit(int(inputs.size()), rows)) suicide(4);
        // Columns the statement does not bind are decoded into one scratch buffer.
        const std::vector<uint32_t> bound = columns_of(statement_ordering_);
        // Sized for the largest unbound column. All unbound columns of all rows share it, so its
        // content means nothing after decoding.
        size_t scratch = 2;
        for (uint32_t c : inputs) {
            bool found = false;
            for (uint32_t b : bound) found = found || b == c;
            const size_t n = buffer_size(BindingOf(article_->columns[c]));
            if (!found && n > scratch) scratch = n;
        }
        scratch_ = static_cast<uint8_t*>(calloc(1, scratch));
        if (scratch_ == nullptr) suicide(4);
        // Set before the variables are created, so that release() also drops those made before a
        // failure part way.
        mapped_ = true;
        for (int r = 0; r < rows; ++r)
            if (!mapColumnData(r, r * int(statement_columns_))) break;
        input_.set_current_row(0);
    }
    return &input_;
}

// Matches input order to statement order by column index. An insert fed key first but bound in
// table order (a, k) gets input element 0 pointed at entry 1 and element 1 at entry 0.
bool SQLDMLStatement::mapColumnData(int row, int offset) {
    const std::vector<uint32_t> inputs = columns_of(input_ordering_);
    const std::vector<uint32_t> bound = columns_of(statement_ordering_);
    for (size_t k = 0; k < inputs.size(); ++k) {
        const Column& col = article_->columns[inputs[k]];
        VariantData* e = input_.at(row, int(k));
        *e = VariantData();
        const ColumnBinding b = BindingOf(col);
        e->domain = col.domain;
        e->bound_type = b.sqltype == 0             ? 0u
                        : IsLongDomain(col.domain) ? uint32_t(DOM_LONG)
                                                   : uint32_t(col.domain);
        if (col.flags & Column::NULLABLE) e->flags |= VariantData::NULLABLE;
        int position = -1;
        for (size_t p = 0; p < bound.size(); ++p)
            if (bound[p] == inputs[k]) position = int(p);
        if (b.sqltype == ESQL_TYPE_DECIMAL) {
            e->length = uint16_t(b.sqllen & 0xff);
            e->scale = uint16_t((b.sqllen >> 8) & 0xff);
        }
        if (position < 0 || b.sqltype == 0) {
            e->data = scratch_;
            e->indicator = &scratch_indicator_;
            if (b.sqltype != ESQL_TYPE_DECIMAL) e->length = uint16_t(buffer_size(b));
            continue;
        }
        a_sqlvar& v = descriptor_->sqlvar[offset + position];
        e->flags |= VariantData::BOUND;
        e->data = v.sqldata;
        e->indicator = v.sqlind;
        if (b.sqltype != ESQL_TYPE_DECIMAL) e->length = uint16_t(v.sqllen);
        if (b.sqltype == ESQL_TYPE_VARIABLE) {
            char* name = static_cast<char*>(v.sqldata);
            // The name is written straight into the entry's buffer, so the same bytes bind the
            // variable and tell the decoder which one to fill.
            if (!nextVariable(col.domain, name, 128)) {
                name[0] = 0;
                return false;
            }
        }
    }
    return true;
}

int64_t SQLDMLStatement::run(int rows, int32_t tolerated) {
    const int16_t all = descriptor_ ? descriptor_->sqld : 0;
    // A part batch describes only its own rows: with 3 columns and a batch of 10, the last 3 rows
    // use 9 of the 30 entries. The full count is put back after the call.
    if (descriptor_) descriptor_->sqld = int16_t(int(statement_columns_) * rows);
    bool ok;
    {
        DbsyncCheckSQLError check(ca_, tolerated, db_);
        ok = executeStatement(ca_, statement_, descriptor_, uint16_t(rows)) != 0;
    }
    if (descriptor_) descriptor_->sqld = all;
    const int32_t code = ca_->sqlcode;
    if (code != 0 && code != SQLE_NOTFOUND && db_->first_error() == 0) db_->SetLastSqlcode(code);
    if (!ok) return -1;
    return ca_->sqlerrd[SQLCA_ROW_COUNT];
}

int SQLDMLStatement::execute() {
    if (no_execute_) return 1;
    return run(1, 0) > 0;
}

// ---- SQLWideDMLStatement, SQLInsert ----

bool SQLWideDMLStatement::run_batch(int rows) {
    input_.set_current_row(0);
    return run(rows, 0) > 0;
}

// execute() moves the current row past each row it holds, so its index is also the number waiting.
// run_batch() sets it back to 0, and a second call then sends nothing.
int SQLWideDMLStatement::fini() {
    const int waiting = input_.current_row();
    if (no_execute_ || waiting == 0 || !mapped_) return 1;
    return run_batch(waiting);
}

// With a batch of 10 the first nine calls only move to the next row, and the tenth sends all ten.
// A bad row therefore shows up at the call that fills the batch or in fini(). Under no_execute_
// the row does not move, so each decoded row overwrites the one before.
int SQLInsert::execute() {
    if (no_execute_) return 1;
    const int next = input_.current_row() + 1;
    if (next < batch_) {
        input_.set_current_row(next);
        return 1;
    }
    return run_batch(batch_);
}

bool SQLInsert::createStatement() {
    if (article_->column_count == 0) return false;
    std::string sql = "insert into " + table_name() + " (";
    for (uint32_t i = 0; i < article_->column_count; ++i) {
        if (i) sql += ", ";
        quote(&sql, article_->columns[i].name);
    }
    sql += ") on existing update  values(?";
    for (uint32_t i = 1; i < article_->column_count; ++i) sql += ",?";
    sql += ")";
    // A batch is as wide as a descriptor can number.
    const unsigned widest = 32767 / article_->column_count;
    // 400 columns allow 32767 / 400 = 81 rows. Lowering batch_ has to happen before inputColumns()
    // runs, since that sizes the input array from it.
    if (batch_ > widest) batch_ = uint16_t(widest == 0 ? 1 : widest);
    return prepare(sql, ORDER_ALL, batch_);
}

// ---- SQLDelete ----

bool SQLDelete::createStatement() {
    // Without a key the where clause would be empty, so the operator is refused. The loop meets
    // the key columns in table order, the order ORDER_KEY binds them in, so each placeholder gets
    // its own column.
    if (article_->column_count == 0 || key_count_ == 0) return false;
    std::string sql = "delete " + table_name() + " where ";
    bool first = true;
    for (uint32_t i = 0; i < article_->column_count; ++i) {
        if (!(article_->columns[i].flags & Column::PRIMARY_KEY)) continue;
        if (!first) sql += " and ";
        first = false;
        quote(&sql, article_->columns[i].name);
        sql += " = ?";
    }
    return prepare(sql, ORDER_KEY, 1);
}

int SQLDelete::execute() {
    if (no_execute_) return 1;
    const int64_t n = run(1, SQLE_NOTFOUND);
    // The SQLCODE stays in place, so after a success the caller can still tell a missing row
    // through getLastSqlError().
    if (n > 0) return 1;
    // A row that is not there is no failure: the apply counts it.
    return ca_->sqlcode == SQLE_NOTFOUND;
}

// ---- SQLDeleteAll ----

bool SQLDeleteAll::createStatement() {
    return prepare("delete " + table_name(), ORDER_ALL, 0);
}

// The count goes to the caller's variable, which must outlive the operator. It is left alone when
// the statement fails or is not executed. An empty table is a success with a count of 0.
int SQLDeleteAll::execute() {
    if (no_execute_) return 1;
    const int64_t n = run(1, SQLE_NOTFOUND);
    if (n > 0) {
        *removed_ = unsigned(n);
        return 1;
    }
    if (ca_->sqlcode == SQLE_NOTFOUND || (n == 0 && ca_->sqlcode == 0)) {
        *removed_ = 0;
        return 1;
    }
    return 0;
}

// ---- Factories ----

namespace {
// init() calls the virtual createStatement(), which cannot reach the derived class from a base
// constructor, so it runs here on the finished object. On failure the delete releases whatever was
// already prepared; on success the caller owns the operator.
template <class T>
RowOperator* made(T* op) {
    if (op->init()) return op;
    delete op;
    return nullptr;
}
}  // namespace

RowOperator* InsertRowOperator(SyncDB* db, Article* article, unsigned rows, unsigned no_execute) {
    return made(new SQLInsert(db, article, no_execute, rows));
}

RowOperator* DeleteRowOperator(SyncDB* db, Article* article, unsigned no_execute) {
    return made(new SQLDelete(db, article, no_execute));
}

RowOperator* DeleteAllRowOperator(SyncDB* db, Article* article, unsigned no_execute, unsigned* removed) {
    return made(new SQLDeleteAll(db, article, no_execute, removed));
}
