/*
 * Writes a log file page by page and leaves the header for last: the constructor puts a blank page
 * at offset 0, flush moves full pages out of the writer's stream, and finish writes the remainder,
 * then seeks back to fill in the header. finish closes the file, so nothing is written after it.
 */
#include "testkit/log_file_stream.h"

#include <vector>

namespace testkit {

LogFileStream::LogFileStream(const DbFileSpec& spec, const std::string& path) : spec_(spec), pages_(spec) {
    file_ = std::fopen(path.c_str(), "wb");
    // Room for the header, written last once the log is complete.
    if (file_) std::fwrite(std::vector<uint8_t>(spec_.page_size).data(), 1, spec_.page_size, file_);
}

LogFileStream::~LogFileStream() {
    if (file_) std::fclose(file_);
}

void LogFileStream::page(const std::vector<uint8_t>& data) {
    Page p = pages_.seal(pages_.log_page(page_no_, data), page_no_);
    if (file_) std::fwrite(p.data(), 1, p.size(), file_);
    ++page_no_;
}

void LogFileStream::flush(LogWriter& w) {
    const uint32_t data_size = spec_.page_size - 24;
    size_t at = 0;
    // With 4096-byte pages 4072 bytes of data fit, so a 10000-byte stream gives two pages and
    // keeps 1856 bytes for the next call.
    while (w.bytes.size() - at >= data_size) {
        page(std::vector<uint8_t>(w.bytes.begin() + at, w.bytes.begin() + at + data_size));
        at += data_size;
    }
    w.bytes.erase(w.bytes.begin(), w.bytes.begin() + at);
}

uint64_t LogFileStream::finish(LogWriter& w) {
    flush(w);
    if (!w.bytes.empty()) page(w.bytes);
    w.bytes.clear();
    Page h = pages_.seal(pages_.header_page(), 0);
    if (file_) {
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite(h.data(), 1, h.size(), file_);
        std::fclose(file_);
        // Null keeps the destructor from closing the file again.
        file_ = nullptr;
    }
    return size();
}

}  // namespace testkit
