// Bounds how long a test may block. A thread stuck in a lost wake-up cannot be freed, so when
// the limit passes the whole test program stops with a message naming what hung.
#pragma once
#include <chrono>

namespace testkit {

class Watchdog {
  public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(120));
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    struct State;
    State* state_;
};

}  // namespace testkit
