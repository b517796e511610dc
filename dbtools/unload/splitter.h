// Reads a reload script through a fixed buffer and cuts it into statements, each ending at a line
// that holds only "go" (lower case), or hands it out line by line. Comments and quoted strings
// are copied into the statement unchanged, so a "go" inside them ends nothing. The caller owns
// the buffer; a scanner belongs to one thread.
#pragma once
#include <cstddef>

#include "dbtools/unload/unload_info.h"

class FileScan {
  public:
    // Opens file read-only; failing, the end and error flags are set and CantOpen reported, except
    // for a data-only run, where a missing file is silent. A capacity below 4 bytes reads nothing.
    FileScan(an_unload_info* run, const char* file, unsigned char* buffer, unsigned long capacity);
    // Scans a text already in memory (kept by the caller while the scanner reads it); `file` names it
    // in messages.
    FileScan(an_unload_info* run, const char* file, const char* text, unsigned long length);
    ~FileScan();
    FileScan(const FileScan&) = delete;
    FileScan& operator=(const FileScan&) = delete;

    void Close();
    // 1 with the next statement (terminated), 0 at the end or after a read error. A "go" line
    // ends a statement also when the file ends right after it.
    int GetCommand(a_dynb* command);
    // 1 with the next line, its line feed included when it has one (a last line without a line
    // feed is a line too), 0 at the end or after a read error.
    int GetLine(a_dynb* line);

    bool at_end() const { return end_ && pos_ == valid_; }
    bool failed() const { return error_; }
    unsigned long line() const { return line_; }
    unsigned long column() const { return column_; }
    // The line the last statement GetCommand gave starts on.
    unsigned long start_line() const { return start_line_; }

  private:
    int get(unsigned char& c);
    int peek(unsigned char& c, unsigned long ahead);
    void refill();
    void skip_to_eol();
    bool copy_to_eol(a_dynb* out);
    void skip_whitespace();
    bool copy_c_style_comment(a_dynb* out);
    bool copy_quoted(a_dynb* out, unsigned char quote);

    an_unload_info* run_;
    const char* file_;
    int fd_ = -1;
    unsigned char* buffer_;
    unsigned long pos_ = 0;
    unsigned long valid_ = 0;
    unsigned long capacity_;
    bool end_ = false;
    bool error_ = false;
    unsigned long line_ = 1;
    unsigned long column_ = 0;
    unsigned long start_line_ = 0;
};
