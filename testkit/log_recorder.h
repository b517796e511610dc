// A handler table for the tests of the log scanner that writes one line of text per slot call
// (the slot's name and its arguments, values as the decoder handed them), so that a scan of a
// generated log can be compared with the trace it must give.
//
//   testkit::LogRecorder rec;
//   rec.attach(&request);                 // request.handlers and request.output_param
//   ... scan ...
//   EXPECT_EQ(want, rec.trace);
//
// Positions (end offsets, commit and prepare offsets) are recorded only with positions set, so
// most traces do not depend on where entries fall. Thread-compatible; one scan at a time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbtools/log/scan_log.h"

namespace testkit {

class LogRecorder {
  public:
    LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    void attach(a_scan_log* request);

    a_logop_interface table;
    std::vector<std::string> trace;
    a_log_operation* op = nullptr;
    bool positions = false;         // record offsets
    bool connections = true;        // record SetConnection
    int scan_start_result = 1;      // what ScanStart answers
    int scan_stop_result = 1;       // what ScanStop answers
    uint64_t connection_value = 0;  // what GetConnection answers next
    // Called after every recorded line (a test may stop a scan from inside a slot).
    void (*after)(LogRecorder*) = nullptr;

    void add(const std::string& line);
    // The lines that start with prefix.
    std::vector<std::string> lines(const std::string& prefix) const;
};

// The scanner's calls for the whole of one log file, as a synchronization client's scan reads it
// (offsets included); scan failures are test failures.
std::vector<std::string> trace_whole_log(const std::string& log_file);

// A value as the trace shows it: NULL, 'quoted', 0xhex for binary, or plain.
std::string trace_value(const a_log_value* v);

}  // namespace testkit
