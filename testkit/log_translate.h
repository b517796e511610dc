// Drives the SQL handler table the way the scanner does, without a log: a table named by the
// test, operations built in an a_log_operation, and the stores handed to an output callback.
// Also a scan of that kind installed as the translation's scan entry points, so that
// DBTranslateLog runs whole over operations the test gives.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/log/log_operation.h"
#include "dbtools/log/scan_log.h"
#include "dbtools/log/vstore.h"
#include "testkit/temp_store_env.h"

namespace testkit {

struct ColumnSpec {
    std::string name;
    bool key = false;
    bool binary = false;
    uint32_t width = 4;
};

// One value of a row: text (quoted when asked), null, or a long value staged in a blob store
// in the pieces given.
struct Val {
    std::string text;
    bool quoted = false;
    bool null = false;
    std::vector<std::string> pieces;  // non-empty: a long value
};
inline Val num(const std::string& v) {
    return Val{v, false, false, {}};
}
inline Val str(const std::string& v) {
    return Val{v, true, false, {}};
}
inline Val null() {
    return Val{"", false, true, {}};
}
inline Val longv(std::vector<std::string> pieces) {
    return Val{"", false, false, std::move(pieces)};
}

class OpDriver {
  public:
    // drop_trigger_ops: the stores leave out what triggers do, as a scan that sends no
    // trigger operations makes them.
    explicit OpDriver(bool drop_trigger_ops = false);
    ~OpDriver();
    OpDriver(const OpDriver&) = delete;
    OpDriver& operator=(const OpDriver&) = delete;

    // Opens the table over the request (whose output callback and parameter are set).
    bool open(a_logop_interface* table, a_scan_log* request);
    void close();  // Fini

    a_log_table* define(uint32_t id, const std::string& owner, const std::string& name,
                        const std::vector<ColumnSpec>& cols, bool primary_key = true,
                        const std::vector<uint8_t>& name_flags = {});
    void connection(uint16_t conn);
    void at(uint64_t position);
    // Row operations on the table: values by column index; empty vectors leave a list empty.
    void insert(a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& row);
    void update(a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& new_values,
                const std::vector<std::pair<uint32_t, Val>>& old_values);
    void remove(a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& old_values);
    void commit();  // Commit and EndTransaction 2
    void checkpoint(uint32_t date, const std::string& text = "");

    a_logop_interface* table = nullptr;
    a_logop_state* state = nullptr;
    a_log_operation* op = nullptr;
    TempStoreEnv env;
    VAdmin admin;

  private:
    void values(a_val_list* list, a_log_table* t, const std::vector<std::pair<uint32_t, Val>>& vals,
                a_val_id image);
    void clear();
    std::vector<VStore*> stores_;
    std::vector<uint64_t> saved_;  // GetConnection's value for each connection
    VStore* current_ = nullptr;
    uint16_t conn_ = 0;
    uint64_t pos_ = 0;
    std::deque<std::string> keep_;  // stable addresses
};

// Installs scan entry points whose poll runs `body` over an OpDriver opened with the request's
// table; the scan's result is body's. Removed again by the destructor.
class FakeScan {
  public:
    explicit FakeScan(std::function<int(OpDriver&)> body);
    ~FakeScan();
    FakeScan(const FakeScan&) = delete;
    FakeScan& operator=(const FakeScan&) = delete;
    a_scan_log request;  // the last request seen
    bool started = false;
    uint64_t start = 0, stop = 0;                    // what poll was given
    std::string output_directory, application_name;  // texts of the request, which lives only for the run

  private:
    void* fake_;  // the newest scan made is the one installed
};

}  // namespace testkit
