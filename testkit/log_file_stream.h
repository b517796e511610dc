// A transaction log of any size written to a file a page at a time (benchmarks of the log
// readers): entries go into a LogWriter's stream as usual, and every full page is sealed and
// written out, so memory stays flat whatever the file's size.
//
//   testkit::LogFileStream out(spec, path);
//   testkit::LogWriter w(spec);
//   ... w.insert(...); out.flush(w); ...
//   uint64_t bytes = out.finish(w);
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "testkit/dbfile_writer.h"
#include "testkit/log_append.h"

namespace testkit {

class LogFileStream {
  public:
    LogFileStream(const DbFileSpec& spec, const std::string& path);
    ~LogFileStream();
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;

    // Writes the full pages the stream holds and removes them from it.
    void flush(LogWriter& w);
    // Writes the rest and the header page; the file's size in bytes.
    uint64_t finish(LogWriter& w);
    // Bytes written so far, the header page counted.
    uint64_t size() const { return uint64_t(page_no_) * spec_.page_size; }

  private:
    void page(const std::vector<uint8_t>& data);
    DbFileSpec spec_;
    DbFileWriter pages_;
    FILE* file_ = nullptr;
    uint32_t page_no_ = 1;
};

}  // namespace testkit
