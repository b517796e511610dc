// Rows of (INTEGER id, text) inserted through the runtime into a fresh stand-in database, as the
// benchmarks of inserted rows write them: the table made, its insert prepared once, host values
// bound through one input descriptor.
#pragma once
#include <string.h>

#include <string>

#include "esqlrt.h"
#include "testkit/esql_db.h"
#include "testkit/esql_id_text_row.h"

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

using testkit::EsqlIdTextRow;
