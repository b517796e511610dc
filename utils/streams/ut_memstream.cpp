/*
 * Implements the streams by moving cursor and end over a window of bytes. When a window is used
 * up, make_room or refill either opens the next one or stops the stream. The layers that pass
 * bytes on share one step, deliver, between make_room, flush, set_eof and the destructor.
 */
#include "utils/streams/ut_memstream.h"

#include "utils/text/ut_string.h"

// ---- UTBufIStream ----

void UTBufIStream::refill() {
    set_eof();
}

// ---- UTBufOStream ----

UTBufOStream::UTBufOStream(void* buffer, uint64_t size)
    : UTBufferedOStream(buffer, size), start_(static_cast<unsigned char*>(buffer)) {}

void UTBufOStream::set_eof() {
    // count() reads stop_ once eof is set, so the position is saved before the base stops the
    // stream, and a repeated call must not overwrite it.
    if (!eof) stop_ = cursor;
    UTBufferedOStream::set_eof();
}

void UTBufOStream::make_room() {
    set_eof();
}

// ---- UTStrOStream ----

UTStrOStream::UTStrOStream(char* buffer, uint64_t size) : start_(reinterpret_cast<unsigned char*>(buffer)) {
    if (size == 0) {
        // There is no room even for the terminator: eof keeps the destructor and set_eof from
        // writing, and stop_ keeps length() at 0.
        eof = 1;
        stop_ = start_;
        return;
    }
    cursor = start_;
    end = start_ + size - 1;  // one byte stays free for the terminator
}

UTStrOStream::~UTStrOStream() {
    if (!eof) *cursor = 0;
}

void UTStrOStream::set_eof() {
    if (!eof) {
        *cursor = 0;
        stop_ = cursor;
    }
    UTBufferedOStream::set_eof();
}

void UTStrOStream::make_room() {
    set_eof();
}

bool UTStrOStream::flush() {
    if (eof) return false;
    *cursor = 0;
    return true;
}

// ---- UTStringOStream ----

UTStringOStream::UTStringOStream(UTString& target)
    : UTBufferedOStream(window_, sizeof window_), target_(&target) {}

UTStringOStream::~UTStringOStream() {
    if (!eof) deliver();
}

bool UTStringOStream::deliver() {
    uint64_t n = static_cast<uint64_t>(cursor - window_);
    // The window is emptied before the outcome is known, so refused bytes are not offered a second
    // time.
    cursor = window_;
    if (n == 0) return true;
    // Success is judged by growth: 1024 bytes held and 1024 appended must give 2048.
    uint64_t before = target_->length();
    target_->append(window_, n);
    if (target_->length() != before + n) {
        failed_ = true;
        return false;
    }
    return true;
}

void UTStringOStream::set_eof() {
    if (!eof) deliver();
    UTBufferedOStream::set_eof();
}

void UTStringOStream::make_room() {
    if (!deliver()) {
        // The window was just delivered, so the base is stopped directly; this class's set_eof
        // would deliver again.
        UTBufferedOStream::set_eof();
        return;
    }
    end = window_ + sizeof window_;
}

bool UTStringOStream::flush() {
    if (eof) return false;
    if (!deliver()) {
        UTBufferedOStream::set_eof();
        return false;
    }
    return true;
}

// ---- UTIStreamBuffer ----

UTIStreamBuffer::UTIStreamBuffer(UTIStream* source, void* buffer, uint64_t size)
    : source_(source), buffer_(static_cast<unsigned char*>(buffer)), size_(size) {}

void UTIStreamBuffer::refill() {
    // A short get is enough to go on, since end is set to the n bytes received. Zero bytes, or a
    // buffer of size 0, ends the stream.
    uint64_t n = size_ ? source_->get(buffer_, size_) : 0;
    if (n == 0) {
        set_eof();
        return;
    }
    cursor = buffer_;
    end = buffer_ + n;
}

// ---- UTOStreamBuffer ----

UTOStreamBuffer::UTOStreamBuffer(UTOStream* target, void* buffer, uint64_t size)
    : target_(target), buffer_(static_cast<unsigned char*>(buffer)), size_(size) {
    if (size == 0) {
        eof = 1;
        return;
    }
    cursor = buffer_;
    end = buffer_ + size;
}

UTOStreamBuffer::~UTOStreamBuffer() {
    if (!eof) deliver();
}

bool UTOStreamBuffer::deliver() {
    uint64_t n = static_cast<uint64_t>(cursor - buffer_);
    cursor = buffer_;
    if (n == 0) return true;
    if (target_->put_all(buffer_, n) != n) {
        failed_ = true;
        return false;
    }
    return true;
}

void UTOStreamBuffer::set_eof() {
    if (!eof) deliver();
    UTBufferedOStream::set_eof();
}

void UTOStreamBuffer::make_room() {
    if (!deliver()) {
        UTBufferedOStream::set_eof();
        return;
    }
    end = buffer_ + size_;
}

bool UTOStreamBuffer::flush() {
    if (eof) return false;
    // The target is flushed only after it has taken the whole window.
    if (!deliver() || !target_->flush()) {
        // The target's failure is this layer's too: nothing more can get through.
        failed_ = true;
        UTBufferedOStream::set_eof();
        return false;
    }
    return true;
}
