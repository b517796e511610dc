/*
 * Tests the loader with a real library, zlib, located through the running process and copied to a
 * temporary directory, and the monitor with a subclass that counts its hook calls. The trace
 * callback takes no context argument, so the lines it receives are collected in a global vector
 * that the test clears first.
 */
#include "utils/os/dynlib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/resfile_writer.h"
#include "testkit/version_record_writer.h"

namespace {

std::string zlib_path() {
    Dl_info info{};
    // dladdr turns the address of a zlib function into the name of the file that contains it, so
    // no install path is written here.
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
    return info.dli_fname ? info.dli_fname : "";
}

std::vector<unsigned char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> g_traced;
void record_trace(const char* text) {
    g_traced.emplace_back(text);
}

TEST(DynLib, LoadsResolvesAndReportsErrors) {
    a_ut_library h = UTLoadLibrary(zlib_path().c_str());
    ASSERT_NE(h, nullptr);
    // Prefilled so that the check below proves the buffer is emptied when there is no error.
    char error[256] = "stale";
    EXPECT_EQ(UTGetLoadError(error, sizeof error), 0);
    EXPECT_STREQ(error, "");
    auto version = UTGetProcAddressAs<const char* (*)()>(h, "zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), zlibVersion());
    EXPECT_EQ(UTGetProcAddress(h, "no_such_symbol_here"), nullptr);
    UTUnloadLibrary(h);
    UTUnloadLibrary(nullptr);
    // The process's global scope.
    EXPECT_NE(UTGetProcAddress(nullptr, "malloc"), nullptr);

    // Discards an error that the failed symbol lookup may have left, so that the text checked next
    // comes from the failed load.
    UTGetLoadError(nullptr, 0);
    EXPECT_EQ(UTLoadLibrary("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(UTGetLoadError(error, sizeof error), 1);
    EXPECT_NE(strstr(error, "libnothing"), nullptr);
    EXPECT_EQ(UTGetLoadError(error, sizeof error), 0);  // read once
}

TEST(DynLib, TraceNamesEachLibraryAndItsVersion) {
    testkit::TempDir dir;
    std::vector<unsigned char> plain = read_all(zlib_path());
    ASSERT_FALSE(plain.empty());
    std::string without = dir.write("libplain.so", plain);
    // A copy with a record appended: the dynamic linker ignores trailing bytes.
    std::vector<unsigned char> with = plain;
    // Gives the copy a version to report: 17, 1, 2 and 2061 appear in the trace as "17.1.2.2061".
    std::vector<unsigned char> record =
        testkit::version_record_bytes(testkit::version_record_of(17, 1, 2, 2061));
    with.insert(with.end(), record.begin(), record.end());
    std::string versioned = dir.write("libversioned.so", with);

    g_traced.clear();
    UTDumpDllNames(record_trace);
    a_ut_library a = UTLoadLibrary(without.c_str());
    a_ut_library b = UTLoadLibraryGlobal(versioned.c_str(), 1);
    // Made with the trace on, yet only two lines are expected below: a failed load returns before
    // the callback is reached.
    EXPECT_EQ(UTLoadLibrary(dir.file("missing.so").c_str()), nullptr);
    UTDumpDllNames(nullptr);
    // Takes a second reference to the library already held in a, which is why a is unloaded twice
    // at the end.
    UTLoadLibrary(without.c_str());  // not traced
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(g_traced.size(), 2u);
    EXPECT_EQ(g_traced[0], "Loading DLL \"" + without + "\", (Version info not available)");
    EXPECT_EQ(g_traced[1], "Loading DLL \"" + versioned + "\", 17.1.2.2061");
    UTUnloadLibrary(a);
    UTUnloadLibrary(a);
    UTUnloadLibrary(b);
}

class CountingMonitor : public DLLLoadingMonitor {
  public:
    std::atomic<int> loads{0}, unloads{0}, clears{0};
    std::atomic<bool> fail{false};
    // A gate inside _do_load; open by default so that single-threaded tests do not wait forever.
    std::atomic<bool> release{true};
    void* resource() const { return resource_; }

  protected:
    int _do_load() override {
        // Counted before the wait, so the test can see that a thread has entered the hook.
        ++loads;
        while (!release.load()) std::this_thread::yield();
        if (fail) return 0;
        // Any non-null value would do; the tests only check that fini sets it back to null.
        resource_ = this;
        return 1;
    }
    void _do_unload() override { ++unloads; }
    void _clear() override { ++clears; }
};

TEST(DynLib, MonitorLoadsOnceForConcurrentUsers) {
    CountingMonitor m;
    // Closed before the threads start: the first user stays inside the hook until the main thread
    // has seen it there, which gives the others time to arrive at init while the load is
    // unfinished.
    m.release = false;
    std::atomic<int> ok{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 8; ++i) users.emplace_back([&] { ok += m.init(); });
    while (m.loads.load() == 0) std::this_thread::yield();
    m.release = true;
    for (auto& t : users) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(m.loads.load(), 1);
    // Seven of the eight users leave, so the count is 1 and the resource has to stay.
    for (int i = 0; i < 7; ++i) m.fini();
    EXPECT_EQ(m.unloads.load(), 0);
    EXPECT_NE(m.resource(), nullptr);
    m.fini();
    EXPECT_EQ(m.unloads.load(), 1);
    EXPECT_EQ(m.clears.load(), 1);
    EXPECT_EQ(m.resource(), nullptr);
}

TEST(DynLib, MonitorRetriesAfterAFailedLoad) {
    CountingMonitor m;
    m.fail = true;
    EXPECT_EQ(m.init(), 0);
    m.fail = false;
    EXPECT_EQ(m.init(), 1);
    // The failed attempt put the count back to 0, so the second init was a first user again and
    // called the hook.
    EXPECT_EQ(m.loads.load(), 2);
    m.fini();
    EXPECT_EQ(m.unloads.load(), 1);
    m.fini();  // unpaired: ignored
    EXPECT_EQ(m.unloads.load(), 1);
}

}  // namespace
