/*
 * Text goes into the caller's memory under one counting rule: bytes that fit are copied, the rest
 * just add to length, and a zero ends the text or takes the last byte. One of the init calls must
 * come first, because the other buffer methods work on the pointer and sizes it sets. The streams
 * sit on top: writef() forwards to the virtual vwritef(), which checks writable() and hands the
 * arguments to the buffer or to stdio. A failed file operation sets the error bit in the shared
 * status, which mutes later writes.
 */
#include "utils/os/portab_io.h"

#include <cerrno>
#include <cstring>

#include "utils/os/portab.h"
#include "utils/os/posix_io.h"

// ---- fixed buffer ----

void ol_strfixbuf_t::terminate() {
    // With size 0 there is no byte to write, and size - 1 would wrap around.
    if (size == 0) return;
    buf[length < size ? length : size - 1] = '\0';
}

void ol_strfixbuf_t::init(char* buffer, size_t buffer_size) {
    buf = buffer;
    size = buffer_size;
    length = 0;
    terminate();
}

void ol_strfixbuf_t::init_append(char* buffer, size_t buffer_size) {
    buf = buffer;
    size = buffer_size;
    length = buffer_size > 0 ? strnlen(buffer, buffer_size) : 0;
    terminate();
}

void ol_strfixbuf_t::init_append_at(char* buffer, size_t buffer_size, size_t position) {
    buf = buffer;
    size = buffer_size;
    length = position;
    terminate();
}

void ol_strfixbuf_t::append(const void* bytes, size_t n) {
    if (length < size) {
        // The last byte is held back for the zero: with size 4 and length 0, "abcdef" gets room 3,
        // leaves "abc" and raises length to 6.
        size_t room = size - 1 - length;
        size_t copy = n < room ? n : room;
        if (copy > 0) memcpy(buf + length, bytes, copy);
        buf[length + copy] = '\0';
    }
    length += n;
}

void ol_strfixbuf_t::append(const char* text) {
    if (text != nullptr) append(text, strlen(text));
}

void ol_strfixbuf_t::append(char c) {
    append(&c, 1);
}

void ol_strfixbuf_t::vappendf(const char* format, va_list args) {
    int n;
    if (length < size) {
        // vsnprintf returns the length the whole text needs, so a cut text moves length past size
        // just as in append(). A negative result, an encoding error, leaves length as it was.
        n = vsnprintf(buf + length, size - length, format, args);
    } else {
        n = vsnprintf(nullptr, 0, format, args);
    }
    if (n > 0) length += static_cast<size_t>(n);
}

void ol_strfixbuf_t::appendf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vappendf(format, args);
    va_end(args);
}

void ol_strfixbuf_t::appendb(const void* bytes, size_t n) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        char pair[2] = {hex[p[i] >> 4], hex[p[i] & 15]};
        append(pair, 2);
    }
}

bool ol_strfixbuf_t::chomp(char c) {
    // Once length reaches size, buf[length - 1] is the terminator or lies outside the buffer, so
    // there is no last character to compare.
    if (length == 0 || length >= size || buf[length - 1] != c) return false;
    buf[--length] = '\0';
    return true;
}

void ol_strfixbuf_t::append_pathsep() {
    if (length == 0 || length >= size || buf[length - 1] != '/') append('/');
}

bool ol_strfixbuf_t::chomp_pathsep() {
    if (length >= size) return false;
    bool removed = false;
    // "a///" shrinks to "a", while "///" stops at "//" and "c:/" stays whole; length > 1 keeps a
    // lone "/".
    while (length > 1 && buf[length - 1] == '/') {
        if (buf[length - 2] == ':') break;        // a drive or scheme root such as c:/
        if (length == 2 && buf[0] == '/') break;  // "//" names a network root
        --length;
        removed = true;
    }
    if (removed) buf[length] = '\0';
    return removed;
}

void ol_strfixbuf_t::truncate(size_t n) {
    if (length <= n) return;
    length = n;
    terminate();
}

void ol_strfixbuf_t::write_overflow_indicator(const char* text, size_t n) {
    if (length < size || n + 1 > size) return;
    memcpy(buf + size - 1 - n, text, n);
    buf[size - 1] = '\0';
}

char* ol_strfixbuf_t::buffer_split_string(bool force) {
    if (length >= size) return nullptr;
    if (!force && length == 0) return buf;
    ++length;  // the terminator already there becomes the separator
    // If the separator took the last byte, length now equals size and the buffer counts as
    // overflowed: size 4 holding "abc" gives null.
    if (length >= size) return nullptr;
    buf[length] = '\0';
    return buf + length;
}

char* ol_strfixbuf_t::buffer_target(size_t* room) {
    if (length >= size) {
        if (room != nullptr) *room = 0;
        return nullptr;
    }
    if (room != nullptr) *room = size - length;
    return buf + length;
}

void ol_strfixbuf_t::buffer_resync() {
    if (length >= size) return;
    // The search stops at the remaining room. Text written without a zero makes length equal size,
    // and terminate() then cuts its last byte.
    length += strnlen(buf + length, size - length);
    terminate();
}

void ol_strfixbuf_t::buffer_resync(size_t n) {
    length += n;
    terminate();
}

// ---- status ----

void ol_ios_status::signal_error(int error_code, const char* format, ...) {
    code = error_code;
    text[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    flags |= error_bit;
}

void ol_ios_status::signal_error_errno(int error_code) {
    char reason[sizeof text];
    signal_error(error_code, "%s", ol_strerror(error_code, reason, sizeof reason));
}

// ---- streams ----

ol_outstream::~ol_outstream() = default;

bool ol_outstream::writable() const {
    return status_ != nullptr && (status_->flags & (ol_ios_status::stop_bit | ol_ios_status::error_bit)) == 0;
}

void ol_outstream::writef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vwritef(format, args);
    va_end(args);
}

ol_outstream_strfixbuf::ol_outstream_strfixbuf(ol_ios_status* status, ol_strfixbuf_t* buffer)
    : buffer_(buffer) {
    init(status);
}

void ol_outstream_strfixbuf::writeb(const void* data, size_t length) {
    // Text cut by the buffer sets no error in the status; it shows in the buffer's own length.
    if (buffer_ == nullptr || !writable()) return;
    buffer_->append(data, length);
}

void ol_outstream_strfixbuf::vwritef(const char* format, va_list args) {
    if (buffer_ == nullptr || !writable()) return;
    buffer_->vappendf(format, args);
}

ol_outstream_file::ol_outstream_file(ol_ios_status* status, const char* path, unsigned flags) {
    init(status);
    if (path == nullptr) return;
    char mode[3] = {(flags & ol_outstream_file_append) ? 'a' : 'w', 0, 0};
    if (flags & ol_outstream_file_binary) mode[1] = 'b';
    file_ = _posix_fopen(path, mode);
    if (file_ == nullptr) {
        if (status != nullptr) status->signal_error_errno(errno);
        return;
    }
    owns_ = true;
}

ol_outstream_file::ol_outstream_file(ol_ios_status* status, FILE* file) : file_(file) {
    init(status);
}

ol_outstream_file::~ol_outstream_file() {
    close();
}

void ol_outstream_file::close() {
    // A stream that was given a FILE* just drops the pointer, and buffered text stays with the
    // caller's file. An error already in the status is kept rather than replaced by the one from
    // closing.
    if (file_ != nullptr && owns_) {
        // Buffered text is written here: a failure is as much a lost write as any other.
        if (_posix_fclose(file_) != 0 && status_ != nullptr && !status_->failed())
            status_->signal_error_errno(errno);
    }
    file_ = nullptr;
    owns_ = false;
}

void ol_outstream_file::writeb(const void* data, size_t length) {
    if (file_ == nullptr || !writable() || length == 0) return;
    // Cleared first so that a stale errno is not reported; EIO stands in when the failure sets
    // none. status_ is not null below because writable() has checked it.
    errno = 0;
    if (fwrite(data, 1, length, file_) != length) status_->signal_error_errno(errno ? errno : EIO);
}

void ol_outstream_file::vwritef(const char* format, va_list args) {
    if (file_ == nullptr || !writable()) return;
    errno = 0;
    if (vfprintf(file_, format, args) < 0) status_->signal_error_errno(errno ? errno : EIO);
}

void ol_outstream_file::flush() {
    if (file_ == nullptr || !writable()) return;
    errno = 0;
    if (fflush(file_) != 0) status_->signal_error_errno(errno ? errno : EIO);
}
