// A scan handle over generated log files for the tests of the log readers: the request filled
// for an offline scan of one file or a directory, the reader opened, and every read run under
// an exit point so that the scanner's exit codes come back as values.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbtools/log/byte_reader.h"
#include "dbtools/log/readlog.h"
#include "testkit/msg_capture.h"

namespace testkit {

// Numbered texts of the log readers' messages (testkit/numbered_messages.h) loaded and the
// library started for the life of the object: texts read "#<number>|<arg>|...".
class LogMessages {
  public:
    LogMessages();
    ~LogMessages();
    LogMessages(const LogMessages&) = delete;
    LogMessages& operator=(const LogMessages&) = delete;

  private:
    void* res_;
};

class LogScan {
  public:
    // file: a log file; or, with directory set, the directory of old logs.
    explicit LogScan(const std::string& file, const std::string& directory = "", uint32_t client_kind = 1);
    ~LogScan();
    LogScan(const LogScan&) = delete;
    LogScan& operator=(const LogScan&) = delete;

    a_scan_log request{};
    a_readlog_info info{};

    // RL_Init's result.
    int open();
    // Runs fn under an exit point: 0 when it returned, else the exit code.
    int run(const std::function<void()>& fn);
    // Message numbers seen so far.
    std::vector<unsigned> ids() const;
    bool saw(unsigned id) const;
    // The text of the first message with that number (empty when none).
    std::string text(unsigned id) const;
    MessageCapture messages;

  private:
    std::string file_, directory_;
    bool opened_ = false;
};

}  // namespace testkit
