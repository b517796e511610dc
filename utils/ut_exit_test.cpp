/*
 * Exercises exit points, assertion text, fatal reporting and the tracer check. The exit-point
 * tests leave nested functions through suicide and check the returned code, the depth afterwards
 * and that destructors ran, also with eight threads competing for one mutex. The remaining tests
 * compare exact texts or feed the tracer check prepared status contents.
 */
#include "utils/ut_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/heap_fault.h"

namespace {

int die_with(void* arg) {
    suicide(*static_cast<int*>(arg));
}
int return_normally(void*) {
    return 42;
}

TEST(ExitPoints, CodesAndNormalReturn) {
    struct {
        int code;
        int expected;
    } cases[] = {{0, 1}, {7, 7}, {-3, -3}, {1, 1}};
    for (auto c : cases) {
        EXPECT_EQ(spawnp(die_with, &c.code), c.expected);
        EXPECT_FALSE(spawned());
    }
    // The function's own result, 42 here and 5 below, is discarded: a normal return is reported as
    // 0.
    EXPECT_EQ(spawnp(return_normally, nullptr), 0);
    EXPECT_EQ(spawn([] { return 5; }), 0);
    EXPECT_EQ(spawn([]() -> int { suicide(9); }), 9);
}

struct Guard {
    int* counter;
    ~Guard() { ++*counter; }
};

// The Guard is alive when suicide throws, so the counter reaches 1 only if the exception unwinds
// this frame.
int inner(void* arg) {
    Guard g{static_cast<int*>(arg)};
    suicide(3);
}

int outer(void* arg) {
    int* counter = static_cast<int*>(arg);
    EXPECT_TRUE(spawned());
    EXPECT_EQ(spawnp(inner, counter), 3);
    EXPECT_TRUE(spawned()) << "the outer exit point is active again";
    EXPECT_EQ(*counter, 1) << "destructors between suicide and spawnp ran";
    // The inner exit has been consumed by the nested spawnp, so this second one travels to the
    // test's own spawnp and yields 11.
    suicide(11);
}

TEST(ExitPoints, NestedInnerReturnsOnlyInnerAndUnwinds) {
    int counter = 0;
    EXPECT_EQ(spawnp(outer, &counter), 11);
    EXPECT_FALSE(spawned());
}

TEST(ExitPoints, PerThreadAndLocksReleased) {
    std::mutex mu;
    std::atomic<bool> inside{false}, release{false};
    std::thread holder([&] {
        std::pair<std::atomic<bool>*, std::atomic<bool>*> flags(&inside, &release);
        spawnp(
            [](void* a) -> int {
                auto* flags = static_cast<std::pair<std::atomic<bool>*, std::atomic<bool>*>*>(a);
                // The flags hold this thread inside its exit point until the main thread has
                // checked its own depth.
                flags->first->store(true);
                while (!flags->second->load()) std::this_thread::yield();
                return 0;
            },
            &flags);
    });
    while (!inside.load()) std::this_thread::yield();
    EXPECT_FALSE(spawned()) << "another thread's exit point is not ours";
    release = true;
    holder.join();

    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                struct Arg {
                    std::mutex* mu;
                    // Codes are distinct per thread and round, from 1 (t 0, i 0) to 7200 (t 7, i
                    // 199). The + 1 avoids code 0, which spawnp would report as 1.
                    int code;
                } arg{&mu, t * 1000 + i + 1};
                int rc = spawnp(
                    [](void* a) -> int {
                        auto* x = static_cast<Arg*>(a);
                        std::lock_guard<std::mutex> lock(*x->mu);
                        int c = x->code;
                        int r = spawnp([](void* p) -> int { suicide(*static_cast<int*>(p)); }, &c);
                        // A wrong inner code ends in a normal return, so the outer spawnp gives 0,
                        // which matches no code, and ok stays behind.
                        if (r != c) return 0;
                        suicide(c);  // leaves while holding the lock: the guard must release it
                    },
                    &arg);
                if (rc == arg.code) ok.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 8 * 200);
    // All threads have joined, so a failed try_lock could only mean that an exit left the mutex
    // locked.
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}

// Turns variable arguments into the va_list the formatter takes; the buffer must hold the 256
// bytes it may fill.
std::string assert_text(const char* message, const char* file, int line, ...) {
    char out[256];
    va_list args;
    va_start(args, line);
    ut_format_assert_text(out, message, file, line, args);
    va_end(args);
    return out;
}

TEST(Assertions, TextLayout) {
    EXPECT_EQ(assert_text("", "a.cpp", 12), "File 'a.cpp' at line #12\nAborting execution...");
    EXPECT_EQ(assert_text(nullptr, "a.cpp", 12), "File 'a.cpp' at line #12\nAborting execution...");
    EXPECT_EQ(assert_text("bad %d", "b.cpp", 7, 42),
              "bad 42\nFile 'b.cpp' at line #7\nAborting execution...");
    // Of 400 characters, 255 fit beside the terminator, which leaves no room for even the newline
    // that follows the message.
    std::string long_msg(400, 'x');
    std::string t = assert_text(long_msg.c_str(), "c.cpp", 1);
    EXPECT_EQ(t.size(), 255u);
    EXPECT_EQ(t, std::string(255, 'x')) << "file and line are dropped when there is no room";
}

TEST(AssertionsDeathTest, AbortsWithTheMessageOnStandardError) {
    // The call runs in a child process, since it aborts. The pattern is a regular expression,
    // hence the escaped asterisks.
    EXPECT_DEATH(UT_AssertStrFn("broken %s", "x.cpp", 3, "rule"),
                 "\\*\\*\\* Assertion Failure \\*\\*\\*\nbroken rule\nFile 'x.cpp' at line #3\nAborting "
                 "execution...\nY");
}

TEST(Fatal, NullBecomesUnknownError) {
    testkit::FatalCapture fatal;
    ut_fatal(nullptr);
    ut_fatal("disk gone");
    EXPECT_EQ(fatal.count(), 2);
    EXPECT_STREQ(fatal.last(), "disk gone");
    EXPECT_EQ(ut_out_of_memory(), 0);
}

TEST(Debugger, TracerPidParsing) {
    const struct {
        const char* content;
        int present;
    } cases[] = {
        {"Name:\tx\nTracerPid:\t0\n", 0},
        {"Name:\tx\nTracerPid:\t1234\n", 1},
        {"Name:\tx\nTracerPid: \t 9\n", 1},
        {"Name:\tx\n", 0},
    };
    std::string path = ::testing::TempDir() + "/status_fixture";
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before ut_debugger_present opens it.
        std::ofstream(path) << c.content;
        ut_set_status_file(path.c_str());
        EXPECT_EQ(ut_debugger_present(), c.present) << c.content;
    }
    // A status file that cannot be opened counts as no debugger.
    ut_set_status_file("/nonexistent/status");
    EXPECT_EQ(ut_debugger_present(), 0);
    // Restores the default path; the setter keeps only the pointer, which must not outlive the
    // local string.
    ut_set_status_file(nullptr);
    EXPECT_EQ(ut_start_debugger("x"), 0);
}

}  // namespace
