// Fuzz targets that read transaction logs: a log file made from the input. The first byte picks
// narrow or wide identifiers (bit 0) and the extended column form (bit 1); the rest fills whole
// 1024-byte pages after the header, each given its place as page id so that reading goes past
// the id check unless the input's last byte is odd.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_log.h"
#include "fuzz_file.h"

namespace fuzzlog {

constexpr uint32_t kPage = 1024;
constexpr uint64_t kLogStart = 1u << 20;

inline std::vector<uint8_t> header_page(uint8_t options) {
    using namespace dbpage;
    std::vector<uint8_t> p(kPage, 0);
    put16(p.data(), FILE_NO, FILE_LOG);
    p[PAGE_TYPE] = TYPE_DEFINITION;
    put16(p.data(), FREE, HEAD_SIZE);
    put32(p.data(), MAGIC, MAGIC_DB);
    put16(p.data(), STORE_VERSION, 200);
    put16(p.data(), PAGE_SIZE_EXP, 10);
    put64(p.data(), LOG_START, kLogStart);
    put32(p.data(), FLAG_WORD, FW_CAPS_PRESENT);
    // Capability 70 (store version 5, plain layout); 3 makes identifiers wide.
    p[CAPS + 2] |= 1u << 0;  // 16
    p[CAPS + 8] |= 1u << 6;  // 70
    if (options & 1) p[CAPS] |= 1u << 3;
    put32(p.data(), 240, (options & 2) ? 0x80u : 0u);
    p[FLAGS] |= FLAG_ALWAYS_SUM;
    put32(p.data(), kPage - 4, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p.data(), kPage - 4)));
    return p;
}

// At most max_pages pages after the header.
inline std::vector<uint8_t> log_file(const uint8_t* data, size_t size, uint32_t max_pages) {
    std::vector<uint8_t> file = header_page(data[0]);
    const uint8_t* body = data + 1;
    size_t n = size - 1;
    for (uint32_t page = 1; n > 0 && page <= max_pages; ++page) {
        std::vector<uint8_t> p(kPage, 0);
        size_t take = n < kPage ? n : kPage;
        std::memcpy(p.data(), body, take);
        body += take;
        n -= take;
        if (!(data[size - 1] & 1)) {
            dbpage::put32(p.data(), dbpage::PAGE_NO, page);
            dbpage::put16(p.data(), dbpage::FILE_NO, dbpage::FILE_LOG);
            p[dbpage::FLAGS] = 0;
        }
        file.insert(file.end(), p.begin(), p.end());
    }
    return file;
}

// Writes the log made from the input to path and fills an offline request for it (quiet, inline
// limit 256, log translator).
inline a_scan_log offline_request(std::string& path, const uint8_t* data, size_t size) {
    std::vector<uint8_t> file = log_file(data, size, 63);
    fuzzfile::write(path, file.data(), file.size());
    a_scan_log request{};
    request.client_kind = 1;
    request.source_mode = 1;
    request.log_file_name = path.data();
    request.inline_limit = 256;
    request.quiet = 1;
    return request;
}

// Scans the whole log file at path offline with the handler table given, as the translator reads
// it (inline limit 256), its messages to the callback given: false when the scan did not start;
// else the poll's result and Fini's.
inline bool scan_file(const std::string& path, a_logop_interface* table, a_message_callback messages,
                      int* polled, int* finished) {
    a_scan_log request{};
    request.client_kind = 1;
    request.source_mode = 1;
    request.log_file_name = const_cast<char*>(path.c_str());
    request.inline_limit = 256;
    request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn = messages;
    request.handlers = table;
    int16_t code = 0;
    void* scan = DBScanLogInit(&request, &code);
    if (scan == nullptr) return false;
    *polled = DBScanLogPoll(scan, 0, nullptr, nullptr);
    *finished = DBScanLogFini(scan, static_cast<int16_t>(*polled), 1);
    return true;
}

}  // namespace fuzzlog
