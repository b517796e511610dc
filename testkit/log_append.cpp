#include "testkit/log_append.h"

#include <fcntl.h>
#include <unistd.h>

#include "testkit/dbfile_writer.h"

namespace testkit {

bool write_log_page(const std::string& log, uint32_t page_no, const std::vector<uint8_t>& records,
                    std::string* error) {
    int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + log;
        return false;
    }
    uint8_t head[240];
    bool ok = ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head);
    const unsigned exp = head[26] | head[27] << 8;
    if (!ok || exp < 10 || exp > 16 || head[236] != 0) {
        ::close(fd);
        *error = "not a plain log: " + log;
        return false;
    }
    DbFileSpec spec;
    spec.page_size = 1u << exp;
    spec.file_no = 13;
    spec.db_stamp = head[42] | head[43] << 8 | head[44] << 16 | uint32_t(head[45]) << 24;
    spec.caps.clear();
    for (unsigned bit = 0; bit < 128; ++bit)
        if (head[220 + bit / 8] >> (bit % 8) & 1) spec.caps.push_back(bit);
    if (records.size() > spec.page_size - 24) {
        ::close(fd);
        *error = "more records than a page holds";
        return false;
    }
    DbFileWriter writer(spec);
    Page page = writer.seal(writer.log_page(page_no, records), page_no);
    ok = ::pwrite(fd, page.data(), page.size(), off_t(uint64_t(page_no) * spec.page_size)) ==
         ssize_t(page.size());
    ::close(fd);
    if (!ok) *error = "cannot write " + log;
    return ok;
}

std::vector<uint8_t> log_records(uint32_t page_no, unsigned round, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(page_no * 31 + round * 7 + i);
    return out;
}

}  // namespace testkit
