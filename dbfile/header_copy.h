// Page 0 of a database or log file is rewritten in place (where the log stands, its checkpoint, its
// names), and a crash or a power cut may cut such a write off at any byte. Each new page 0 therefore
// goes whole to a side file "<file>-def" first, with the checksum of the page it replaces, and page 0
// itself is written only once that copy is on the disk (flushed). A reader takes page 0 unless it
// fails its checksum or is still the page the copy replaces: then the copy, written whole and
// flushed before, is the newer one. Once page 0 in place is flushed the copy is retired (its head
// zeroed), so that a file put back from a backup beside it is read as it is, not as the copy. Writers and
// readers of one file take turns through a lock on the side file. docs/formats.md, "Page 0 written in place".
//
// One writer for all: the server (the runtime stand-in, which compiles this file in) and the
// offline tools, each through its own calls for the side file's writes and flushes (HeaderIO), so
// that tests cut writes off and drop what was not flushed. Thread-safe; one HeaderCopy per open file.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace dbpage {

// The calls the side file is written and flushed with: a short count or -1 with errno fails.
struct HeaderIO {
    ssize_t (*pwrite)(int fd, const void* data, size_t n, off_t at);
    int (*flush)(int fd);
};

using PageReader = std::function<bool(uint8_t*, size_t)>;
using PageWriter = std::function<bool(const uint8_t*, size_t)>;

// The side file of a database or log file.
std::string header_copy_path(const std::string& file);
// What the server keeps beside a database or log file: the side copy of its page 0, and its journal.
std::vector<std::string> side_files(const std::string& file);

// Whether a page passes its checksum (CRC-32 of all bytes before the last 4, stored there).
bool header_whole(const uint8_t* page, size_t size);

// n bytes at offset at through io, going on after short writes; false on a failure.
bool header_write_all(const HeaderIO& io, int fd, const void* data, size_t n, off_t at);

class HeaderCopy {
  public:
    HeaderCopy(std::string file, const HeaderIO& io);
    ~HeaderCopy();
    HeaderCopy(const HeaderCopy&) = delete;
    HeaderCopy& operator=(const HeaderCopy&) = delete;

    // Writes page (its checksum in its last 4 bytes set) as the file's new page 0: whole into the
    // side copy, which is flushed, and only then in place through write_in_place (read_in_place reads
    // page 0 as it stands, for the checksum it replaces). False when a step failed (page 0 then holds
    // either page, and a reader takes the newer). The copy stays until retire.
    bool write(const std::vector<uint8_t>& page, const PageReader& read_in_place,
               const PageWriter& write_in_place);
    // Retires the copy unless it holds a newer page (or page 0 of size bytes is not whole): page 0 in
    // place is flushed first through flush_in_place, under the lock that keeps other writers out
    // (null where every write in place is flushed as it is made). True when the side file holds no
    // copy any more.
    bool retire(size_t size, const PageReader& read_in_place, const std::function<bool()>& flush_in_place);
    // Whether the side file holds a copy not yet retired.
    bool pending();

  private:
    bool open_file(bool create);
    std::string path_;
    HeaderIO io_;
    int fd_ = -1;
};

// Page 0 of size bytes as the file holds it: read_in_place reads the page (false when it cannot);
// the side copy replaces it where it is newer. from_copy tells which one it is. False when neither
// is whole.
bool read_header(const std::string& file, size_t size, const PageReader& read_in_place,
                 std::vector<uint8_t>* page, bool* from_copy = nullptr);

// A database file copied without its log: its definition page (size bytes, whole) is made to ask
// for a new log where its log stood (the log start set to its current position, as an offline
// change of the log start asks for one), so that the copy opens by itself. False when the page is
// not a whole definition page of a database.
bool ask_new_log(uint8_t* page, size_t size);

}  // namespace dbpage
