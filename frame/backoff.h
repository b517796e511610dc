// The pause the tools take before asking again for what is not there yet (a lock another
// connection holds, pages another process is writing, what the server cannot give yet): it doubles
// from the first pause to the cap while nothing comes, so a long wait costs next to no CPU.
// Thread-compatible.
#pragma once

class Backoff {
  public:
    constexpr Backoff(unsigned first_ms, unsigned cap_ms) : first_(first_ms), cap_(cap_ms) {}
    // Milliseconds of the next pause; each call doubles the one after up to the cap.
    unsigned next();
    // Sleeps the next pause.
    void pause();
    void reset() { ms_ = 0; }

  private:
    unsigned first_, cap_, ms_ = 0;
};
