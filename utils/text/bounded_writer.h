// Appends text into a fixed buffer and never past it. Builders that size a buffer in a separate
// length pass write through one and then check that the two passes agree, so a disagreement is
// caught as a wrong length instead of a write past the buffer. Thread-compatible.
#pragma once
#include <cstddef>
#include <cstring>

class UTBoundedWriter {
  public:
    // size counts the terminator; the buffer is terminated from the start (when size > 0).
    UTBoundedWriter(char* buffer, size_t size) : buffer_(buffer), size_(buffer ? size : 0) {
        if (size_ > 0) buffer_[0] = '\0';
    }
    // Continues a text already in the buffer (its terminator within size).
    static UTBoundedWriter after_text(char* buffer, size_t size) {
        UTBoundedWriter w(nullptr, 0);
        w.buffer_ = buffer;
        w.size_ = buffer ? size : 0;
        w.length_ = w.size_ > 0 ? strnlen(buffer, w.size_ - 1) : 0;
        if (w.size_ > 0) buffer[w.length_] = '\0';
        return w;
    }

    void put(char c) { put(&c, 1); }
    void put(const char* text) { put(text, strlen(text)); }
    // Whatever does not fit is dropped and marks the writer as overflowed.
    void put(const char* text, size_t n) {
        size_t room = size_ > length_ ? size_ - 1 - length_ : 0;
        if (n > room) {
            overflowed_ = true;
            n = room;
        }
        if (n > 0) memcpy(buffer_ + length_, text, n);
        length_ += n;
        if (size_ > 0) buffer_[length_] = '\0';
    }

    size_t length() const { return length_; }  // without the terminator
    bool overflowed() const { return overflowed_; }

  private:
    char* buffer_;
    size_t size_;
    size_t length_ = 0;
    bool overflowed_ = false;
};
