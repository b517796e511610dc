// Writes operation records into a transaction log of the stand-in server the way the server would
// while it runs: a log page holding the records (a new page past the end, or the last page again
// with more of them), sealed as the log's definition page says (layout, checksum). Plain logs only.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace testkit {

// Writes page page_no of the log with records from byte 20. False with a reason in error.
bool write_log_page(const std::string& log, uint32_t page_no, const std::vector<uint8_t>& records,
                    std::string* error);

// Some record bytes: n bytes that tell the page and round they were made for.
std::vector<uint8_t> log_records(uint32_t page_no, unsigned round, size_t n);

}  // namespace testkit
