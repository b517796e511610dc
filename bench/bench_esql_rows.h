// Rows of (INTEGER id, text) inserted through the runtime into a fresh stand-in database, as the
// benchmarks of inserted rows write them: the table made, its insert prepared once, host values
// bound through one input descriptor.
#pragma once
#include <string.h>

#include <string>

#include "esqlrt.h"
#include "testkit/esql_db.h"

// Makes the database at `file`, connects `ca` (initialised here) as DBA, runs `create` and prepares
// `insert` (markers for the id and the text) as `*stmt`; false on any failure.
inline bool esql_prepared_table(_sqlca* ca, const std::string& file, const char* create, const char* insert,
                                unsigned short* stmt) {
    std::string error;
    db_init(ca);
    if (!testkit::make_esql_database(file, testkit::EsqlDbSpec{}, &error) ||
        db_string_connect(ca, ("UID=DBA;PWD=sql;DBF=" + file).c_str()) != 1)
        return false;
    dbpp_execute_imm(ca, create, 0);
    if (ca->sqlcode != 0) return false;
    dbpp_prepare_describe_16(ca, nullptr, stmt, insert, nullptr, nullptr, 0);
    return ca->sqlcode == 0;
}

// The input descriptor of one row: set() fills the id and the text, execute() inserts it.
class EsqlIdTextRow {
  public:
    EsqlIdTextRow() : in_(alloc_sqlda(2)) {
        in_->sqld = 2;
        in_->sqlvar[0].sqltype = ESQL_TYPE_INT;
        in_->sqlvar[0].sqllen = 4;
        in_->sqlvar[0].sqldata = &id_;
        in_->sqlvar[1].sqltype = ESQL_TYPE_STRING;
        in_->sqlvar[1].sqllen = sizeof text_;
        in_->sqlvar[1].sqldata = text_;
    }
    ~EsqlIdTextRow() { free_sqlda(in_); }
    EsqlIdTextRow(const EsqlIdTextRow&) = delete;
    EsqlIdTextRow& operator=(const EsqlIdTextRow&) = delete;

    void execute(_sqlca* ca, unsigned short* stmt, int32_t id, const std::string& text) {
        id_ = id;
        const size_t n = text.size() < sizeof text_ ? text.size() : sizeof text_ - 1;
        memcpy(text_, text.data(), n);
        text_[n] = 0;
        dbpp_execute_into(ca, nullptr, stmt, in_, nullptr);
    }

  private:
    sqlda* in_;
    int32_t id_ = 0;
    char text_[64];
};
