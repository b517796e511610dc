/*
 * Puts a write buffer and a read buffer between the caller of a client stream and the layer below.
 * Written bytes collect until the buffer is full or Flush is called, then go down through writeCB;
 * reads are served from memory, which readCB refills once it is used up. Each direction is
 * buffered only if its size option is present and above zero, otherwise calls pass straight down.
 * Flush has to come before Fini, which discards what is still held. Reading, writing and flushing
 * stop once an error is pending in the shared error_.
 */
#include "streams/css_buffer.h"

#include <cstring>

#include "utils/config/option_list.h"

// ---- Write buffer ---------------------------------------------------------------------------------

CSSWriteBuffer::~CSSWriteBuffer() {
    Fini();
}

bool CSSWriteBuffer::Init(size_t size, void* context, css_write_cb callback, const CSSCallbacks* callbacks) {
    // Frees an earlier buffer with the callbacks that allocated it, so it has to run before
    // callbacks_ is replaced.
    Fini();
    callbacks_ = callbacks;
    buffer_ = size ? static_cast<char*>(callbacks->Alloc(size)) : nullptr;
    if (!buffer_) return false;
    size_ = size;
    held_ = 0;
    context_ = context;
    callback_ = callback;
    failed_ = false;
    return true;
}

// Offers all held bytes to the callback once. With 10 held and 4 taken, the other 6 move to the
// front and held_ becomes 6. A callback that takes nothing still counts as success here; handOver
// limits how often.
bool CSSWriteBuffer::writeBuffer() {
    if (held_ == 0) return true;
    int64_t n = callback_(context_, buffer_, held_);
    // A count above held_ would make the subtraction below wrap. Once failed_ is set, Write and
    // Flush refuse until Init or Reset.
    if (n < 0 || static_cast<uint64_t>(n) > held_) {
        failed_ = true;
        return false;
    }
    held_ -= static_cast<uint64_t>(n);
    if (n > 0 && held_ > 0) memmove(buffer_, buffer_ + n, held_);
    return true;
}

// idle belongs to the calling Write or Flush and counts the hand-overs in a row that took nothing;
// any progress sets it back to 0.
bool CSSWriteBuffer::handOver(int* idle) {
    uint64_t before = held_;
    if (!writeBuffer()) return false;
    // A callback that keeps taking nothing must not hold the writer forever.
    *idle = held_ == before ? *idle + 1 : 0;
    if (*idle < kMaxIdleHandOvers) return true;
    failed_ = true;
    return false;
}

// With a size of 4 and an empty buffer, 10 bytes go down as 4 and 4 if the callback takes all it
// is offered, and 2 stay held. Success means accepted, not sent.
bool CSSWriteBuffer::Write(const void* data, size_t length) {
    if (failed_ || (!buffer_ && length)) return false;
    const char* p = static_cast<const char*>(data);
    int idle = 0;
    while (length > 0) {
        uint64_t room = size_ - held_;
        // room is 0 after a hand-over that took nothing; the loop then copies nothing and offers
        // the full buffer again.
        size_t n = length < room ? length : static_cast<size_t>(room);
        memcpy(buffer_ + held_, p, n);
        held_ += n;
        p += n;
        length -= n;
        if (held_ == size_ && !handOver(&idle)) return false;
    }
    return true;
}

bool CSSWriteBuffer::Flush() {
    if (failed_) return false;
    int idle = 0;
    // One hand-over may take only part of the bytes, so this repeats until none are left or
    // handOver gives up.
    while (held_ > 0)
        if (!handOver(&idle)) return false;
    return true;
}

// Drops the held bytes and the failure but keeps the allocation, so writing can go on without
// another Init.
void CSSWriteBuffer::Reset() {
    held_ = 0;
    failed_ = false;
}

// Sends nothing. Clearing buffer_ makes a second call harmless, as when the destructor follows an
// explicit Fini.
void CSSWriteBuffer::Fini() {
    if (buffer_) callbacks_->Free(buffer_);
    buffer_ = nullptr;
    size_ = held_ = 0;
}

// ---- Read buffer ----------------------------------------------------------------------------------

CSSReadBuffer::~CSSReadBuffer() {
    Fini();
}

bool CSSReadBuffer::Init(size_t size, void* context, css_read_cb callback, const CSSCallbacks* callbacks) {
    Fini();
    callbacks_ = callbacks;
    buffer_ = size ? static_cast<char*>(callbacks->Alloc(size)) : nullptr;
    if (!buffer_) return false;
    size_ = size;
    held_ = position_ = 0;
    context_ = context;
    callback_ = callback;
    return true;
}

// Calls the callback at most once, and only when all held bytes are consumed, so it can return
// less than asked: with 5 held and 3 consumed, a request for 10 gives 2.
int64_t CSSReadBuffer::ReadImmediate(void* buffer, size_t length) {
    if (!buffer_) return -1;
    if (position_ >= held_) {
        position_ = held_ = 0;
        int64_t n = callback_(context_, buffer_, size_);
        // Both counters are already 0, so the next call asks the callback again.
        if (n <= 0) return n;
        // Capped at the buffer size, so that later copies stay inside the buffer whatever count is
        // reported.
        held_ = static_cast<uint64_t>(n) < size_ ? static_cast<uint64_t>(n) : size_;
    }
    uint64_t available = held_ - position_;
    size_t n = length < available ? length : static_cast<size_t>(available);
    memcpy(buffer, buffer_ + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

// Repeats ReadImmediate until length bytes have arrived. A 0 ends it early with the shorter total;
// a negative result gives -1 even if some bytes were already copied.
int64_t CSSReadBuffer::Read(void* buffer, size_t length) {
    char* p = static_cast<char*>(buffer);
    size_t total = 0;
    while (total < length) {
        int64_t n = ReadImmediate(p + total, length - total);
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(total);
}

void CSSReadBuffer::Fini() {
    if (buffer_) callbacks_->Free(buffer_);
    buffer_ = nullptr;
    size_ = held_ = position_ = 0;
}

// ---- Buffer stream --------------------------------------------------------------------------------

BufferClientSyncStream::BufferClientSyncStream(ClientSyncStream* lower, CSSError* error,
                                               const CSSCallbacks* callbacks, UTLog* log)
    : ClientSyncStreamBase(lower, error, callbacks, log) {}

bool BufferClientSyncStream::Init(OptionList* options) {
    if (error_->pending()) return false;
    getLoggingOption(options, "_log_buffer", "buffer");
    uint32_t size = 0;
    bool ok = true;
    // A missing option or a size of 0 is no error; writes then stay unbuffered.
    if (getValue(options, &size, "_write_buffer_size", false) == OPTION_OK && size > 0) {
        if (write_buffer_.Init(size, this, writeCB, callbacks_)) {
            writes_buffered_ = true;
            WriteLine(CSS_LOG_PROGRESS, "created write buffer (size=%ld)", static_cast<long>(size));
        } else {
            error_->Set(CSS_ERR_NO_MEMORY, 0);
            ok = false;
        }
    }
    size = 0;
    if (ok && getValue(options, &size, "_read_buffer_size", false) == OPTION_OK && size > 0) {
        if (read_buffer_.Init(size, this, readCB, callbacks_)) {
            reads_buffered_ = true;
            read_size_ = size;
            WriteLine(CSS_LOG_PROGRESS, "created read buffer (size=%ld)", static_cast<long>(size));
        } else {
            error_->Set(CSS_ERR_NO_MEMORY, 0);
            ok = false;
        }
    }
    if (ok && !option_error_) {
        WriteLine(CSS_LOG_DETAIL, "Init");
        if (lower_->Init(options)) return true;
    }
    // Frees whichever buffer was already made. The lower layer's Fini runs too, even when its Init
    // was not reached.
    Fini();
    return false;
}

bool BufferClientSyncStream::Fini() {
    WriteLine(CSS_LOG_DETAIL, "Fini");
    write_buffer_.Fini();
    read_buffer_.Fini();
    writes_buffered_ = reads_buffered_ = false;
    return lower_->Fini();
}

bool BufferClientSyncStream::OpenConnection() {
    if (error_->pending()) return false;
    WriteLine(CSS_LOG_DETAIL, "OpenConnection");
    return lower_->OpenConnection();
}

// Closes the lower layer even with an error pending, which only turns the result to false, whereas
// OpenConnection refuses to start. Held writes are not sent from here.
bool BufferClientSyncStream::CloseConnection() {
    WriteLine(CSS_LOG_DETAIL, "CloseConnection");
    bool ok = lower_->CloseConnection();
    return ok && !error_->pending();
}

// context is the stream itself, given to write_buffer_.Init as this. in_lower_write_ covers just
// the call down, so a WriteImmediate arriving from inside it is caught before it alters the buffer
// being sent.
int64_t BufferClientSyncStream::writeCB(void* context, const void* data, size_t length) {
    auto* self = static_cast<BufferClientSyncStream*>(context);
    self->WriteWritingBytes("writeCB", data, static_cast<int64_t>(length));
    self->in_lower_write_ = true;
    int64_t n = self->lower_->Write(data, length);
    self->in_lower_write_ = false;
    self->WriteWroteBytes("writeCB", data, n);
    return n;
}

int64_t BufferClientSyncStream::readCB(void* context, void* buffer, size_t size) {
    auto* self = static_cast<BufferClientSyncStream*>(context);
    self->WriteRequestingBytes("readCB", buffer, static_cast<int64_t>(size));
    self->in_lower_read_ = true;
    // A short count is enough, as the read buffer serves whatever arrived.
    int64_t n = self->lower_->ReadImmediate(buffer, size);
    self->in_lower_read_ = false;
    self->WriteReadBytes("readCB", buffer, n, static_cast<int64_t>(size));
    return n;
}

int64_t BufferClientSyncStream::WriteImmediate(const void* data, size_t length) {
    if (error_->pending()) return 0;
    if (in_lower_write_)
        return Reentered("WriteImmediate: internal error - stream reentered while doing network write");
    if (!writes_buffered_) {
        WriteLine(CSS_LOG_DETAIL, "WriteImmediate: not buffering writes (len=%ld)",
                  static_cast<long>(length));
        return lower_->WriteImmediate(data, length);
    }
    if (log_) {
        // Held over both calls so that the line and its dump stay together in the log.
        log_->AcquireLock();
        WriteLine(CSS_LOG_DETAIL, "WriteImmediate: buffering %ld (0x%lx) %s", static_cast<long>(length),
                  static_cast<unsigned long>(length), css_bytes(length));
        WriteDump(data, static_cast<int64_t>(length));
        log_->ReleaseLock();
    }
    if (!write_buffer_.Write(data, length)) {
        WriteLine(CSS_LOG_ERROR, "WriteImmediate: failed (len=%ld)", static_cast<long>(length));
        // The layer below records why; a buffer whose callback stopped taking bytes records it here.
        error_->Set(CSS_ERR_WRITE, 0, static_cast<int64_t>(length));
        return -1;
    }
    // The buffer takes everything or fails, so there is no partial count; some of the bytes may
    // still be held.
    return static_cast<int64_t>(length);
}

int64_t BufferClientSyncStream::ReadImmediate(void* buffer, size_t length) {
    // 0 is also what a read without data returns, so a caller has to look at the error to tell
    // them apart.
    if (error_->pending()) return 0;
    if (in_lower_read_)
        return Reentered("ReadImmediate: internal error - stream reentered while doing network read");
    if (!reads_buffered_) {
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: not buffering reads (len=%ld)", static_cast<long>(length));
        return lower_->ReadImmediate(buffer, length);
    }
    WriteLine(CSS_LOG_DETAIL, "ReadImmediate: requesting %ld %s", static_cast<long>(length),
              css_bytes(length));
    int64_t n = read_buffer_.ReadImmediate(buffer, length);
    if (n == -1) {
        WriteLine(CSS_LOG_ERROR, "ReadImmediate: failed (len=%ld)", static_cast<long>(length));
    } else if (log_) {
        log_->AcquireLock();
        WriteLine(CSS_LOG_DETAIL, "ReadImmediate: read %ld (0x%lx) %s", static_cast<long>(n),
                  static_cast<unsigned long>(n), css_bytes(n));
        WriteDump(buffer, n);
        log_->ReleaseLock();
    }
    return n;
}

bool BufferClientSyncStream::Flush(bool final) {
    if (error_->pending()) return false;
    WriteLine(CSS_LOG_DETAIL, "Flush");
    // The lower layer may have recorded its own error during the hand-over; that one is kept, and
    // the general write error is set only when none is pending.
    if (writes_buffered_ && !write_buffer_.Flush() && !error_->pending()) error_->Set(CSS_ERR_WRITE, 0);
    return lower_->Flush(final);
}

// Options, properties and liveness pass straight through, without the pending-error check made for
// data.
bool BufferClientSyncStream::SetOption(css_internal_stream_id id, CSSOption option, void* value,
                                       size_t size) {
    return lower_->SetOption(id, option, value, size);
}

intptr_t BufferClientSyncStream::GetProperty(css_internal_stream_id id, CSSProperty property,
                                             void* argument) {
    return lower_->GetProperty(id, property, argument);
}

bool BufferClientSyncStream::DoLiveness() {
    return lower_->DoLiveness();
}

ClientSyncStream* CreateBufferStream(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks,
                                     UTLog* log) {
    // The first callbacks argument is for css_new itself; the remaining four go to the
    // constructor.
    return css_new<BufferClientSyncStream>(callbacks, lower, error, callbacks, log);
}
