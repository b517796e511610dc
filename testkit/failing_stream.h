// Partner streams for tests of stream layers: targets that fail after a given number of
// bytes, and sources that deliver in small or random pieces.
#pragma once
#include <cstdint>
#include <string>

#include "utils/streams/ut_stream.h"

namespace testkit {

constexpr uint64_t kNoLimit = UINT64_MAX;

// Piece sizes for a stream: fixed (max_step) or, with a seed, random in 1..max_step.
class StepSizes {
  public:
    explicit StepSizes(uint64_t max_step = kNoLimit, uint64_t seed = 0)
        : max_(max_step ? max_step : 1), state_(seed) {}
    uint64_t next(uint64_t wanted);

  private:
    uint64_t max_;
    uint64_t state_;  // 0: fixed steps
};

// Unbuffered output that keeps what it takes. It takes the first `limit` bytes and then
// refuses: the put that crosses the limit takes what fits and sets eof, as a full disk does.
// Each put takes at most a step (short counts without eof are allowed by the framework).
class FailingOStream : public UTOStream {
  public:
    explicit FailingOStream(uint64_t limit = kNoLimit, StepSizes steps = StepSizes());
    uint64_t do_put(const unsigned char* bytes, uint64_t n) override;

    const std::string& data() const { return data_; }
    uint64_t calls() const { return calls_; }
    uint64_t flushes() const { return flushes_; }
    bool flush() override;

  private:
    uint64_t limit_;
    StepSizes steps_;
    std::string data_;
    uint64_t calls_ = 0;
    uint64_t flushes_ = 0;
};

// Buffered output with a window of `window` bytes (at least 1) that keeps what it is handed
// and refuses everything past `limit` bytes, like FailingOStream.
class FailingBufferedOStream : public UTBufferedOStream {
  public:
    explicit FailingBufferedOStream(uint64_t limit = kNoLimit, uint64_t window = 16);
    ~FailingBufferedOStream() override;
    void make_room() override;
    bool flush() override;

    // What was handed over so far; the window's bytes arrive at make_room, flush or
    // destruction.
    const std::string& data() const { return data_; }
    uint64_t hand_overs() const { return hand_overs_; }

  private:
    bool hand_over();

    uint64_t limit_;
    std::string window_;
    std::string data_;
    uint64_t hand_overs_ = 0;
};

// Unbuffered input over a copy of bytes, delivering at most a step per get. With fail_after
// set, the stream stops (eof, failed()) once that many bytes have been delivered.
class ChunkedIStream : public UTIStream {
  public:
    explicit ChunkedIStream(std::string bytes, StepSizes steps = StepSizes(), uint64_t fail_after = kNoLimit);
    uint64_t do_get(unsigned char* buffer, uint64_t n) override;

    bool failed() const { return failed_; }
    uint64_t calls() const { return calls_; }

  private:
    std::string bytes_;
    StepSizes steps_;
    uint64_t fail_after_;
    uint64_t pos_ = 0;
    uint64_t calls_ = 0;
    bool failed_ = false;
};

// Buffered input over a copy of bytes whose windows are one step long each.
class ChunkedBufferedIStream : public UTBufferedIStream {
  public:
    explicit ChunkedBufferedIStream(std::string bytes, StepSizes steps = StepSizes());
    void refill() override;

    uint64_t refills() const { return refills_; }

  private:
    std::string bytes_;
    StepSizes steps_;
    uint64_t pos_ = 0;
    uint64_t refills_ = 0;
};

// Random bytes for round trips (deterministic per seed).
std::string random_bytes(uint64_t n, uint64_t seed);

}  // namespace testkit
