// Fixed-size text buffers that count past their end, and small formatted output streams
// that report to an error status instead of failing loudly.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// A caller-owned buffer. length keeps counting when text does not fit, so overflow shows as
// length >= size; the text stays terminated within size (unless size is 0).
struct ol_strfixbuf_t {
    char* buf = nullptr;
    size_t size = 0;
    size_t length = 0;

    void init(char* buffer, size_t buffer_size);
    void init_append(char* buffer, size_t buffer_size);  // continues after the text in buffer
    void init_append_at(char* buffer, size_t buffer_size, size_t position);

    bool overflowed() const { return length >= size; }

    void append(const char* text);
    void append(const void* bytes, size_t n);
    void append(char c);
    void vappendf(const char* format, va_list args);
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void appendb(const void* bytes, size_t n);  // lower-case hexadecimal, two digits a byte

    bool chomp(char c);
    void append_pathsep();
    bool chomp_pathsep();
    void truncate(size_t n);
    // After an overflow, shows text[0..n) at the cut end, just before the terminator.
    void write_overflow_indicator(const char* text, size_t n);

    // Ends the current text with a zero byte and returns where the next one begins (the
    // start for an empty buffer unless forced); null after an overflow.
    char* buffer_split_string(bool force);
    // Room after the text for a caller that writes directly (null and 0 after an overflow);
    // buffer_resync() then takes over what was written, buffer_resync(n) adds n bytes.
    char* buffer_target(size_t* room);
    void buffer_resync();
    void buffer_resync(size_t n);

  private:
    void terminate();
};

// Status shared by a stream and its caller. A write does nothing once either low bit is set.
struct ol_ios_status {
    static constexpr uint32_t stop_bit = 1;
    static constexpr uint32_t error_bit = 2;

    uint32_t flags = 0;
    int32_t code = 0;
    char text[80] = {};

    bool failed() const { return (flags & error_bit) != 0; }
    void signal_error(int error_code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void signal_error_errno(int error_code);
};

class ol_outstream {
  public:
    virtual ~ol_outstream();
    virtual void writeb(const void* data, size_t length) = 0;
    virtual void vwritef(const char* format, va_list args) = 0;
    virtual void flush() = 0;

    void init(ol_ios_status* status) { status_ = status; }
    void writef(const char* format, ...) __attribute__((format(printf, 2, 3)));

  protected:
    // False when the stream must not write: no status given, or it says stop or error.
    bool writable() const;
    ol_ios_status* status_ = nullptr;
};

class ol_outstream_strfixbuf : public ol_outstream {
  public:
    ol_outstream_strfixbuf(ol_ios_status* status, ol_strfixbuf_t* buffer);
    void writeb(const void* data, size_t length) override;
    void vwritef(const char* format, va_list args) override;
    void flush() override {}

  private:
    ol_strfixbuf_t* buffer_;
};

// Flag bits of the path constructor: append instead of truncate, binary mode.
constexpr unsigned ol_outstream_file_append = 1;
constexpr unsigned ol_outstream_file_binary = 2;

// The status must outlive the stream: closing an owned file reports a failed final flush.
class ol_outstream_file : public ol_outstream {
  public:
    ol_outstream_file(ol_ios_status* status, const char* path, unsigned flags);  // owns the file
    ol_outstream_file(ol_ios_status* status, FILE* file);                        // does not own it
    ~ol_outstream_file() override;
    ol_outstream_file(const ol_outstream_file&) = delete;
    ol_outstream_file& operator=(const ol_outstream_file&) = delete;

    void writeb(const void* data, size_t length) override;
    void vwritef(const char* format, va_list args) override;
    void flush() override;
    void close();
    FILE* file() const { return file_; }

  private:
    FILE* file_ = nullptr;
    bool owns_ = false;
};
