/*
 * Implements output streams that refuse bytes past a limit and input streams that deliver in
 * chosen steps. StepSizes picks each piece's length for the unbuffered streams and the buffered
 * input; the buffered output moves its whole window through hand_over. Counters record how often
 * the framework called in.
 */
#include "testkit/failing_stream.h"

#include <algorithm>
#include <utility>

namespace testkit {

namespace {

// Advances the state in place. A nonzero state never becomes zero, so a seeded StepSizes does not
// slip into fixed steps.
uint64_t xorshift(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

}  // namespace

uint64_t StepSizes::next(uint64_t wanted) {
    uint64_t step = max_;
    // With max_ 4 the remainder is 0 to 3, hence steps of 1 to 4.
    if (state_) step = 1 + xorshift(state_) % max_;
    return std::min(step, wanted);
}

// ---- FailingOStream ----

FailingOStream::FailingOStream(uint64_t limit, StepSizes steps) : limit_(limit), steps_(steps) {}

uint64_t FailingOStream::do_put(const unsigned char* bytes, uint64_t n) {
    ++calls_;
    if (eof || n == 0) return 0;
    // Cannot wrap, since data_ never grows past limit_.
    uint64_t room = limit_ - data_.size();
    uint64_t take = std::min(steps_.next(n), room);
    data_.append(reinterpret_cast<const char*>(bytes), take);
    // With limit 10 and 8 bytes held, a put of 5 takes 2 and sets eof. A put that ends exactly at
    // the limit succeeds; the next one fails.
    if (take < n && data_.size() == limit_) set_eof();
    return take;
}

bool FailingOStream::flush() {
    ++flushes_;
    return eof == 0;
}

// ---- FailingBufferedOStream ----

FailingBufferedOStream::FailingBufferedOStream(uint64_t limit, uint64_t window)
    : limit_(limit), window_(std::max<uint64_t>(window, 1), '\0') {
    cursor = reinterpret_cast<unsigned char*>(window_.data());
    end = cursor + window_.size();
}

FailingBufferedOStream::~FailingBufferedOStream() {
    if (!eof) hand_over();
}

// Rewinds the cursor in any case, so bytes beyond the limit are dropped; false says that some
// were.
bool FailingBufferedOStream::hand_over() {
    auto* start = reinterpret_cast<unsigned char*>(window_.data());
    uint64_t n = static_cast<uint64_t>(cursor - start);
    cursor = start;
    ++hand_overs_;
    uint64_t take = std::min(n, limit_ - data_.size());
    data_.append(window_.data(), take);
    return take == n;
}

void FailingBufferedOStream::make_room() {
    if (!hand_over()) {
        set_eof();
        return;
    }
    end = cursor + window_.size();
}

bool FailingBufferedOStream::flush() {
    if (eof) return false;
    if (!hand_over()) {
        set_eof();
        return false;
    }
    return true;
}

// ---- ChunkedIStream ----

ChunkedIStream::ChunkedIStream(std::string bytes, StepSizes steps, uint64_t fail_after)
    : bytes_(std::move(bytes)), steps_(steps), fail_after_(fail_after) {}

uint64_t ChunkedIStream::do_get(unsigned char* buffer, uint64_t n) {
    ++calls_;
    if (eof || n == 0) return 0;
    // Tested before the end of the data: with fail_after equal to the size, the get after the last
    // byte reports a failure, not a plain end.
    if (pos_ >= fail_after_) {
        failed_ = true;
        set_eof();
        return 0;
    }
    uint64_t left = std::min<uint64_t>(bytes_.size(), fail_after_) - std::min<uint64_t>(pos_, bytes_.size());
    if (left == 0) {
        set_eof();
        return 0;
    }
    uint64_t take = std::min(steps_.next(n), left);
    std::memcpy(buffer, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
}

// ---- ChunkedBufferedIStream ----

ChunkedBufferedIStream::ChunkedBufferedIStream(std::string bytes, StepSizes steps)
    : bytes_(std::move(bytes)), steps_(steps) {
    // The window starts empty, at the first byte.
    cursor = end = reinterpret_cast<const unsigned char*>(bytes_.data());
}

// The window lies in bytes_ itself, so refilling only moves end: 10 bytes in steps of 4 give ends
// at 4, 8 and 10.
void ChunkedBufferedIStream::refill() {
    ++refills_;
    pos_ = static_cast<uint64_t>(cursor - reinterpret_cast<const unsigned char*>(bytes_.data()));
    if (pos_ >= bytes_.size()) {
        set_eof();
        return;
    }
    uint64_t take = steps_.next(bytes_.size() - pos_);
    end = cursor + take;
}

std::string random_bytes(uint64_t n, uint64_t seed) {
    std::string out(n, '\0');
    // The added constant keeps seed 0 away from the all-zero state, which xorshift cannot leave.
    uint64_t s = seed * 2654435761u + 88172645463325252ull;
    for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>(xorshift(s) >> 24);
    return out;
}

}  // namespace testkit
