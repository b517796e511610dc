#include "utils/ut_delay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

namespace {

void on_alarm(int) {}

// Interrupting signals arrive during the sleep; it must still last the whole time asked for.
TEST(Delay, SignalsDoNotShortenTheSleep) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the sleep really is interrupted
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

    const struct {
        unsigned ms;
        long every_us;  // interval of the interrupting timer, 0 for none
    } cases[] = {{0, 0}, {30, 0}, {200, 20000}, {150, 7000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        itimerval timer{{0, c.every_us}, {0, c.every_us}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        auto start = std::chrono::steady_clock::now();
        delay(c.ms);
        auto slept = std::chrono::steady_clock::now() - start;
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        // One millisecond of slack: the remainder is counted in whole milliseconds.
        EXPECT_GE(slept + std::chrono::milliseconds(1), std::chrono::milliseconds(c.ms));
    }
    sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
