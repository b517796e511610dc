// Page 0 of a database or log file is rewritten in place (where the log stands, its checkpoint),
// and such a write may be cut off at any byte by a crash. Each new page 0 therefore goes whole
// to a side file "<file>-def" first, with the checksum of the page it replaces; only then is page
// 0 itself written. A reader takes page 0 unless it fails its checksum or is still the page the
// side copy replaces: then the side copy, written whole before, is the newer one (docs/formats.md,
// "Page 0 written in place"). Writers and readers of one file take turns through a lock on the side
// file, so that no reader meets a page half written. The file's format is unchanged: the offline
// tools read page 0 as ever. Thread-safe; one HeaderCopy per open file.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace esqlrt {

// Every write of a page 0 in place that is not the engine's, of its side copy and of a new log
// file goes through this call (the system's pwrite unless a test sets another: tests cut writes
// off). header_pwrite goes on after a short write; false on a failure.
using HeaderWrite = ssize_t (*)(int fd, const void* buf, size_t n, off_t at);
void set_header_writes(HeaderWrite fn);
bool header_pwrite(int fd, const void* data, size_t n, off_t at);

// The side file of a database or log file.
std::string header_copy_path(const std::string& file);

class HeaderCopy {
  public:
    explicit HeaderCopy(std::string file) : path_(header_copy_path(file)) {}
    ~HeaderCopy();
    HeaderCopy(const HeaderCopy&) = delete;
    HeaderCopy& operator=(const HeaderCopy&) = delete;

    // Writes page (its checksum in its last 4 bytes already set): the side copy (flushed to the
    // disk first when sync is set), then page 0 through write_in_place; read_in_place reads page 0
    // as it stands (for the checksum it replaces). False when either write fails (page 0 may then
    // hold either page).
    bool write(const std::vector<uint8_t>& page, const std::function<bool(uint8_t*, size_t)>& read_in_place,
               const std::function<bool(const uint8_t*, size_t)>& write_in_place, bool sync = false);

  private:
    std::string path_;
    int fd_ = -1;
};

// Page 0 of size bytes as the file holds it: read_in_place reads the page (false when it cannot);
// the side copy replaces it where it is newer. from_copy tells which one it is. False when neither
// is whole.
bool read_header(const std::string& file, size_t size,
                 const std::function<bool(uint8_t*, size_t)>& read_in_place, std::vector<uint8_t>* page,
                 bool* from_copy = nullptr);

// Whether a page passes its checksum (CRC-32 of all bytes before the last 4, stored there).
bool header_whole(const uint8_t* page, size_t size);

}  // namespace esqlrt
