#include "dbfile/header_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "dbfile/dbfile_layout.h"

namespace dbpage {
namespace {

// The side file: "KXDBDEF1", u32 page size, u32 CRC-32 of the page replaced (its bytes before its
// checksum: over a whole page with its checksum every CRC-32 comes out the same), u32 CRC-32 of the
// 16 bytes before it and the page, then the page. A retired copy has its first 20 bytes zeroed.
constexpr char kMagic[8] = {'K', 'X', 'D', 'B', 'D', 'E', 'F', '1'};
constexpr size_t kHead = 20;
// Bytes of page 0 that no write in place changes: the magic, the database stamp, the page IV base.
// A torn page 0 still has them, and a side copy of another file has others.
constexpr size_t kSame[][2] = {{20, 24}, {42, 46}, {108, 124}};

bool read_at(int fd, uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

uint32_t crc(const uint8_t* p, size_t n, uint32_t start = 0) {
    uLong c = start ? start : crc32(0, nullptr, 0);
    return static_cast<uint32_t>(crc32(c, p, static_cast<uInt>(n)));
}

bool lock(int fd, short type) {
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &l) == 0) return true;
        if (errno != EINTR) return false;
    }
}

class Held {
  public:
    Held(int fd, short type) : fd_(fd), held_(fd >= 0 && lock(fd, type)) {}
    ~Held() {
        if (held_) lock(fd_, F_UNLCK);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_;
};

// The side copy's page when the record is whole and names a page of this size.
bool read_record(int fd, size_t size, std::vector<uint8_t>* record) {
    record->assign(kHead + size, 0);
    if (!read_at(fd, record->data(), record->size())) return false;
    const uint8_t* r = record->data();
    uint32_t c = crc(r, 16);
    c = crc(r + kHead, size, c);
    return std::memcmp(r, kMagic, 8) == 0 && get32(r, 8) == size && get32(r, 16) == c &&
           header_whole(r + kHead, size);
}

// Page 0 as read, or the side copy where it is the newer: page 0 is torn (and the copy is of
// this file), or page 0 is still the page the copy replaced.
bool choose(const std::vector<uint8_t>& in_place, bool read_ok, const std::vector<uint8_t>& record,
            bool have_copy, std::vector<uint8_t>* page, bool* from_copy) {
    const size_t size = in_place.size();
    const bool whole = read_ok && header_whole(in_place.data(), size);
    bool take_copy = false;
    if (have_copy) {
        const uint8_t* copy = record.data() + kHead;
        if (whole) {
            take_copy = crc(in_place.data(), size - 4) == get32(record.data(), 12);
        } else if (read_ok) {
            take_copy = true;
            for (const auto& r : kSame)
                take_copy = take_copy && std::memcmp(in_place.data() + r[0], copy + r[0], r[1] - r[0]) == 0;
        }
    }
    if (from_copy) *from_copy = take_copy;
    if (take_copy) {
        page->assign(record.begin() + kHead, record.end());
        return true;
    }
    if (!whole) return false;
    *page = in_place;
    return true;
}

}  // namespace

std::string header_copy_path(const std::string& file) {
    return file + "-def";
}

std::vector<std::string> side_files(const std::string& file) {
    return {header_copy_path(file), file + "-journal"};
}

bool header_whole(const uint8_t* page, size_t size) {
    return size > 4 && get32(page, size - 4) == crc(page, size - 4);
}

bool header_write_all(const HeaderIO& io, int fd, const void* data, size_t n, off_t at) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n) {
        const ssize_t w = io.pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

HeaderCopy::HeaderCopy(std::string file, const HeaderIO& io) : path_(header_copy_path(file)), io_(io) {}

HeaderCopy::~HeaderCopy() {
    if (fd_ >= 0) ::close(fd_);
}

bool HeaderCopy::open_file(bool create) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    return fd_ >= 0;
}

bool HeaderCopy::write(const std::vector<uint8_t>& page, const PageReader& read_in_place,
                       const PageWriter& write_in_place) {
    const size_t size = page.size();
    if (size <= kHead || !open_file(true)) return false;
    Held held(fd_, F_WRLCK);
    if (!held.held()) return false;
    std::vector<uint8_t> was(size);
    if (!read_in_place(was.data(), size)) return false;
    std::vector<uint8_t> record(kHead + size);
    std::memcpy(record.data(), kMagic, 8);
    put32(record.data(), 8, static_cast<uint32_t>(size));
    put32(record.data(), 12, crc(was.data(), size - 4));
    std::memcpy(record.data() + kHead, page.data(), size);
    put32(record.data(), 16, crc(record.data() + kHead, size, crc(record.data(), 16)));
    // Whole in the side file, and on the disk, before page 0 is touched: a crash or a power cut in
    // either write leaves one whole.
    return header_write_all(io_, fd_, record.data(), record.size(), 0) && io_.flush(fd_) == 0 &&
           write_in_place(page.data(), size);
}

bool HeaderCopy::retire(size_t size, const PageReader& read_in_place,
                        const std::function<bool()>& flush_in_place) {
    if (!open_file(false)) return errno == ENOENT;
    Held held(fd_, F_WRLCK);
    if (!held.held()) return false;
    std::vector<uint8_t> in_place(size), record, page;
    const bool read_ok = read_in_place(in_place.data(), size);
    const bool have_copy = read_record(fd_, size, &record);
    if (!have_copy) return true;
    bool from_copy = false;
    // A copy newer than page 0 stays, and so does one beside a page 0 that is not whole.
    if (!choose(in_place, read_ok, record, true, &page, &from_copy)) return false;
    if (from_copy && page != in_place) return false;
    if (flush_in_place && !flush_in_place()) return false;
    const uint8_t zeros[kHead] = {};
    return header_write_all(io_, fd_, zeros, kHead, 0);
}

bool HeaderCopy::pending() {
    if (!open_file(false)) return false;
    Held held(fd_, F_RDLCK);
    uint8_t head[kHead];
    return held.held() && read_at(fd_, head, kHead) && std::memcmp(head, kMagic, 8) == 0;
}

bool read_header(const std::string& file, size_t size, const PageReader& read_in_place,
                 std::vector<uint8_t>* page, bool* from_copy) {
    const std::string copy_path = header_copy_path(file);
    std::vector<uint8_t> in_place(size), record;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(copy_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && attempt == 0) {
            // No side copy, so no write in place has begun yet, unless one starts now: a page 0
            // found torn is read again once its copy is there.
            const bool ok = read_in_place(in_place.data(), size);
            if (ok && header_whole(in_place.data(), size)) {
                if (from_copy) *from_copy = false;
                *page = in_place;
                return true;
            }
            continue;
        }
        bool have_copy = false, read_ok = false;
        {
            Held held(fd, F_RDLCK);
            read_ok = read_in_place(in_place.data(), size);
            have_copy = fd >= 0 && read_record(fd, size, &record);
        }
        if (fd >= 0) ::close(fd);
        return choose(in_place, read_ok, record, have_copy, page, from_copy);
    }
    return false;
}

bool ask_new_log(uint8_t* page, size_t size) {
    if (size < DEF_PAGE_BYTES || !header_whole(page, size) || get32(page, MAGIC) != MAGIC_DB ||
        get16(page, FILE_NO) != 0 || (size_t{1} << get16(page, PAGE_SIZE_EXP)) != size)
        return false;
    const uint64_t position =
        uint64_t(get32(page, LOG_PAGE)) << get16(page, PAGE_SIZE_EXP) | get16(page, LOG_OFFSET);
    if (position > get64(page, LOG_START)) {
        put64(page, LOG_START, position);
        put32(page, LOG_START_LOW, static_cast<uint32_t>(position));
    }
    put32(page, static_cast<unsigned>(size - 4), crc(page, size - 4));
    return true;
}

}  // namespace dbpage
