// The server's writes of page 0 of its files go through the one writer of page 0 and its side copy
// (dbfile/header_copy.h), with the server's own calls: every write of a page 0 in place that is not
// the engine's, of its side copy, of a new log file and of a log's pages goes through header_pwrite,
// every flush of a side copy or a log through header_flush (the system's calls unless a test sets
// others: tests cut writes off, fail them and drop what was not flushed).
#pragma once
#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "dbfile/header_copy.h"

namespace esqlrt {

using HeaderWrite = ssize_t (*)(int fd, const void* buf, size_t n, off_t at);
using HeaderFlush = int (*)(int fd);
void set_header_writes(HeaderWrite fn);
void set_header_flushes(HeaderFlush fn);
// header_pwrite goes on after a short write; false on a failure.
bool header_pwrite(int fd, const void* data, size_t n, off_t at);
int header_flush(int fd);
const dbpage::HeaderIO& server_header_io();

// A new file of the server's (a database's first pages, a log), made whole under a temporary name
// beside path by the library's one rule (CreateTempBeside) through header_pwrite and flushed:
// true with its name in temp, or false with errno and nothing left. place_new_file then gives it
// its name, never over an existing file (false with EEXIST), and flushes the folder.
bool write_temp_beside(const std::string& path, const void* data, size_t n, std::string* temp);
bool place_new_file(const std::string& temp, const std::string& path);
// Flushes the folder that holds path.
bool flush_folder_of(const std::string& path);
// Why a write failed, for a message: "the disk is full" and the like, else the system's text.
std::string write_error_text(int err);

using dbpage::header_copy_path;
using dbpage::header_whole;
using dbpage::read_header;

// A side copy written through the server's calls.
class HeaderCopy : public dbpage::HeaderCopy {
  public:
    explicit HeaderCopy(std::string file) : dbpage::HeaderCopy(std::move(file), server_header_io()) {}
};

}  // namespace esqlrt
