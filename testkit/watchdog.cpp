/*
 * Runs a timer thread beside a test: the destructor disarms it in time, or the thread aborts the
 * process.
 */
#include "testkit/watchdog.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace testkit {

struct Watchdog::State {
    std::mutex lock;
    std::condition_variable cv;
    bool disarmed = false;
    std::thread thread;
};

Watchdog::Watchdog(const char* what, std::chrono::seconds limit) : state_(new State) {
    std::string label = what;
    State* s = state_;
    s->thread = std::thread([s, label, limit] {
        std::unique_lock<std::mutex> hold(s->lock);
        // The predicate covers spurious wake-ups and a disarm that happens before the wait begins.
        if (!s->cv.wait_for(hold, limit, [s] { return s->disarmed; })) {
            std::fprintf(stderr, "FAILED: watchdog: %s did not finish within %lld s\n", label.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->disarmed = true;
    }
    state_->cv.notify_one();
    // The thread uses the state's mutex and condition variable, so it must have ended before the
    // state is deleted.
    state_->thread.join();
    delete state_;
}

}  // namespace testkit
