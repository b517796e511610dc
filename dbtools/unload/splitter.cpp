/*
 * Cuts a script into statements ended by "go" lines, or into single lines, reading a file through
 * the caller's buffer or a text already in memory. GetCommand and GetLine take their bytes through
 * get and peek, which call refill when the unread part between pos_ and valid_ runs short; a text
 * in memory has end_ set from the start, so refill leaves it alone. Comments and quoted strings
 * are copied whole, so a "go" inside them ends nothing. A result of 0 means the end or a failure,
 * and error_ tells which.
 */
#include "dbtools/unload/splitter.h"

#include <fcntl.h>

#include <cerrno>

#include "dbtools/unload/text_utils.h"
#include "frame/std_messages.h"
#include "utils/containers/dynbuf.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

FileScan::FileScan(an_unload_info* run, const char* file, unsigned char* buffer, unsigned long capacity)
    : run_(run), file_(file), buffer_(buffer), capacity_(capacity) {
    // peek looks one byte past the next, and a refill keeps what is unread: fewer bytes than
    // this could never hold a "go" decision.
    if (!buffer_ || capacity_ < 4) {
        end_ = error_ = true;
        return;
    }
    fd_ = file_ ? _posix_open(file_, O_RDONLY, 0) : -1;
    if (fd_ < 0) {
        end_ = error_ = true;
        // A data unload gets no message here, but error_ is set all the same.
        if (run_->db->unload_kind != UNLOAD_KIND_DATA)
            CantOpen(file_ ? file_ : "", 0, run_->db->error_callback, OSLangString);
    }
}

// The text is borrowed, not copied, and must stay in place and unchanged while the scan is in use.
// A null text scans as empty.
FileScan::FileScan(an_unload_info* run, const char* file, const char* text, unsigned long length)
    // Never refilled (its end is known), so never written.
    : run_(run),
      file_(file),
      buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(text))),
      valid_(text ? length : 0),
      capacity_(valid_),
      end_(true) {}

FileScan::~FileScan() {
    Close();
}

// The buffer belongs to the caller and is only forgotten. With pos_ equal to valid_ and end_ set,
// later reads give nothing, and error_ keeps its value.
void FileScan::Close() {
    if (fd_ >= 0) _posix_close(fd_);
    fd_ = -1;
    pos_ = valid_ = capacity_ = 0;
    buffer_ = nullptr;
    file_ = nullptr;
    end_ = true;
}

// Moves the unread bytes to the front, then fills the rest. With capacity 8, pos_ 6 and valid_ 8,
// two bytes move to 0 and 1 and up to six are read behind them.
void FileScan::refill() {
    if (end_) return;
    if (pos_ > 0) {
        for (unsigned long i = pos_; i < valid_; ++i) buffer_[i - pos_] = buffer_[i];
        valid_ -= pos_;
        pos_ = 0;
    }
    // A read may return fewer bytes than asked for, so only a count of 0 is taken as the end.
    while (valid_ < capacity_) {
        int32_t n = _posix_read(fd_, buffer_ + valid_, capacity_ - valid_);
        if (n < 0) {
            UIMessageByID(run_, run_->db->error_callback, 5548, 1, file_);
            error_ = end_ = true;
            // Dropping the unread bytes makes get and peek fail at once, so nothing after the
            // error is parsed.
            pos_ = valid_ = 0;
            return;
        }
        if (n == 0) {
            end_ = true;
            return;
        }
        valid_ += static_cast<unsigned long>(n);
    }
}

// The one place that consumes input, which keeps line_ and column_ right. Column 0 means the next
// byte starts a line, and GetCommand relies on that to recognize "go".
int FileScan::get(unsigned char& c) {
    if (pos_ == valid_) refill();
    if (pos_ == valid_) return 0;
    c = buffer_[pos_++];
    if (c == '\n') {
        ++line_;
        column_ = 0;
    } else {
        ++column_;
    }
    return 1;
}

// Consumes nothing, but a refill may shift the buffer, so positions in it must not be held across
// a call.
int FileScan::peek(unsigned char& c, unsigned long ahead) {
    if (pos_ + ahead >= valid_) refill();
    if (pos_ + ahead >= valid_) return 0;
    c = buffer_[pos_ + ahead];
    return 1;
}

void FileScan::skip_to_eol() {
    unsigned char c;
    while (get(c))
        if (c == '\n') return;
}

// False means only that the buffer could not grow; running out of input counts as success. The
// line feed is copied too.
bool FileScan::copy_to_eol(a_dynb* out) {
    unsigned char c;
    while (get(c)) {
        if (!dynb_appchr(out, static_cast<char>(c))) return false;
        if (c == '\n') break;
    }
    return true;
}

void FileScan::skip_whitespace() {
    unsigned char c;
    while (peek(c, 0) && is_space(c)) get(c);
}

bool FileScan::copy_c_style_comment(a_dynb* out) {
    int depth = 1;
    unsigned char c, n;
    while (depth > 0 && get(c)) {
        if (!dynb_appchr(out, static_cast<char>(c))) return false;
        if ((c == '/' || c == '*') && peek(n, 0) && n == (c == '/' ? '*' : '/')) {
            get(n);
            if (!dynb_appchr(out, static_cast<char>(n))) return false;
            depth += c == '/' ? 1 : -1;
        }
    }
    return true;
}

bool FileScan::copy_quoted(a_dynb* out, unsigned char quote) {
    unsigned char c, n;
    while (get(c)) {
        if (!dynb_appchr(out, static_cast<char>(c))) return false;
        if (c != quote) continue;
        // A doubled quote stands for a quote inside the string, so 'it''s' is copied as one
        // string. Any other byte, or the end of input, after a quote closes it.
        if (!peek(n, 0) || n != quote) break;
        get(n);
        if (!dynb_appchr(out, static_cast<char>(n))) return false;
    }
    return true;
}

int FileScan::GetCommand(a_dynb* command) {
    command->length = 0;
    bool ok = true;
    skip_whitespace();
    unsigned char c, n, n2;
    for (;;) {
        // Read before get, which moves column_ on.
        const bool line_start = column_ == 0;
        if (!get(c)) break;
        // Only a lowercase "go" at column 0 with nothing after it counts; "goto" and an indented
        // "go" are ordinary text.
        if (c == 'g' && line_start && peek(n, 0) && n == 'o' && (!peek(n2, 1) || n2 == '\r' || n2 == '\n')) {
            // A "go" line ends the statement, also as the file's last line without a line feed.
            skip_to_eol();
            if (command->length > 0) break;
            // Nothing was collected yet, so repeated "go" lines yield no empty statements.
            skip_whitespace();
            continue;
        }
        if (command->length == 0) start_line_ = line_;
        ok = dynb_appchr(command, static_cast<char>(c)) != nullptr;
        if (ok && (c == '-' || c == '/') && peek(n, 0) && n == c) {
            ok = copy_to_eol(command);
        } else if (ok && c == '%') {
            ok = copy_to_eol(command);
        } else if (ok && c == '/' && peek(n, 0) && n == '*') {
            get(n);
            ok = dynb_appchr(command, '*') && copy_c_style_comment(command);
        } else if (ok && (c == '\'' || c == '"')) {
            ok = copy_quoted(command, c);
        }
        if (!ok) break;
    }
    if (!ok) {
        NoMemory(command->capacity ? command->capacity * 2UL : 64UL, run_->db->error_callback);
        error_ = end_ = true;
        command->length = 0;
        return 0;
    }
    // Text left at the end without a "go" is still returned as the last statement, but after a
    // read error the partial one is withheld.
    if (command->length == 0 || error_) return 0;
    if (!dynb_null(command)) {
        error_ = true;
        return 0;
    }
    return 1;
}

// The line keeps its line feed, so an empty line has length 1 and is not mistaken for the end.
int FileScan::GetLine(a_dynb* line) {
    line->length = 0;
    unsigned char c;
    if (!peek(c, 0)) return 0;
    if (!copy_to_eol(line) || !dynb_null(line)) {
        NoMemory(line->capacity ? line->capacity * 2UL : 64UL, run_->db->error_callback);
        error_ = end_ = true;
        return 0;
    }
    return error_ ? 0 : 1;
}
