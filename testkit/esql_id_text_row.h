// The input descriptor of a row of (INTEGER id, text) host values, as tools bind them: set by
// execute(), which runs the prepared statement with them.
#pragma once
#include <stdint.h>
#include <string.h>

#include <string>

#include "esqlrt.h"

namespace testkit {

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

    // Runs the statement with the id and the text (cut to 63 bytes); its SQLCODE.
    int32_t execute(_sqlca* ca, unsigned short* stmt, int32_t id, const std::string& text) {
        id_ = id;
        const size_t n = text.size() < sizeof text_ ? text.size() : sizeof text_ - 1;
        memcpy(text_, text.data(), n);
        text_[n] = 0;
        dbpp_execute_into(ca, nullptr, stmt, in_, nullptr);
        return ca->sqlcode;
    }

  private:
    sqlda* in_;
    int32_t id_ = 0;
    char text_[64];
};

}  // namespace testkit
