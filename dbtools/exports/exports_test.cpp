// The product library as a front end sees it: loaded with dlopen, driven through its exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kxbuildinfo.h"
#include "kxtool.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "testkit/product_library.h"

using testkit::MessageCapture;
using testkit::ScopedResources;

// The record is a binary contract with C front ends.
static_assert(offsetof(a_tools_init_parms, errorrtn) == 0);
static_assert(sizeof(a_tools_init_parms) == sizeof(void*));
static_assert(offsetof(a_validate_parms, errorrtn) == 8 && offsetof(a_validate_parms, connectparms) == 32 &&
              offsetof(a_validate_parms, tables) == 40 && offsetof(a_validate_parms, type) == 48 &&
              offsetof(a_validate_parms, flags) == 49 && offsetof(a_validate_parms, isolation) == 50 &&
              sizeof(a_validate_parms) == 56);
static_assert(offsetof(a_name, name) == sizeof(void*));
static_assert(offsetof(a_start_db_parms, sqlca) == 16 && offsetof(a_start_db_parms, state) == 40 &&
              offsetof(a_start_db_parms, collation_cursor_open) == 64 && sizeof(a_start_db_parms) == 72);
// Every record as the library's compiler lays it out: the list the C test of the header asserts.
#define KX_RECORD_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define KX_FIELD_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
#include "kxtool_layout.inc"
#undef KX_RECORD_SIZE
#undef KX_FIELD_AT

namespace {

struct Library {
    void* handle = nullptr;
    int (*init)(a_tools_init_parms*) = nullptr;
    int (*fini)(a_tools_init_parms*) = nullptr;
    unsigned short (*version)() = nullptr;

    Library() {
        handle = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "DBToolsInit"));
        fini = reinterpret_cast<decltype(fini)>(dlsym(handle, "DBToolsFini"));
        version = reinterpret_cast<decltype(version)>(dlsym(handle, "DBToolsVersion"));
    }
    ~Library() {
        if (handle) dlclose(handle);
    }
};

// A good resource file, a refused one, and none at all.
testkit::ResFileSpec good_resources() {
    return testkit::numbered_messages({{5521, ""}});
}
testkit::ResFileSpec old_resources() {
    testkit::ResFileSpec spec = good_resources();
    spec.texts[5000] = "100";  // a version this library refuses
    return spec;
}

class Exports : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(lib_.handle, nullptr) << dlerror();
        ASSERT_TRUE(lib_.init && lib_.fini && lib_.version);
    }
    // Every test leaves the library stopped: one more stop than needed is harmless.
    void TearDown() override {
        for (int i = 0; i < 8; ++i) lib_.fini(nullptr);
    }
    int init() { return lib_.init(&parms_); }
    int fini() { return lib_.fini(&parms_); }

    Library lib_;
    MessageCapture cap_;
    a_tools_init_parms parms_ = {MessageCapture::callback()};
};

}  // namespace

TEST_F(Exports, VersionAndObsoleteEntries) {
    EXPECT_EQ(lib_.version(), DB_TOOLS_VERSION_NUMBER);
    for (const char* name :
         {"DBCreateWriteFile", "DBChangeWriteFile", "DBStatusWriteFile", "DBCompress", "DBExpand"}) {
        auto entry = reinterpret_cast<int (*)(void*)>(dlsym(lib_.handle, name));
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry(nullptr), 14) << name;
        EXPECT_EQ(entry(reinterpret_cast<void*>(0x10)), 14) << name;  // never read
    }
}

TEST_F(Exports, ClientIdCodesAreNotStarts) {
    ScopedResources none;
    for (uintptr_t code : {uintptr_t{0x00DB1901}, uintptr_t{0x00DB3201}, uintptr_t{0x00DBFF01}}) {
        EXPECT_EQ(lib_.init(reinterpret_cast<a_tools_init_parms*>(code)), 1) << std::hex << code;
    }
    EXPECT_TRUE(cap_.messages().empty());
    // Nothing was counted: the next call really starts, and fails for want of resources.
    EXPECT_EQ(init(), 3);
}

TEST_F(Exports, UnusableResourcesAreReportedThroughTheCallback) {
    const struct {
        const char* what;
        bool file;
        bool refused_version;
        int result;
    } cases[] = {{"missing file", false, false, 3}, {"refused version", true, true, 2}};
    for (const auto& c : cases) {
        cap_.clear();
        {
            std::unique_ptr<ScopedResources> res =
                c.file ? std::make_unique<ScopedResources>(c.refused_version ? old_resources()
                                                                             : good_resources())
                       : std::make_unique<ScopedResources>();
            EXPECT_EQ(init(), c.result) << c.what;
            // A failed start leaves nothing started: the next caller is told the truth.
            EXPECT_EQ(init(), c.result) << c.what;
            EXPECT_EQ(lib_.init(nullptr), c.result) << c.what;  // no callback: nothing to tell
        }
        ASSERT_EQ(cap_.messages().size(), 2u) << c.what;
        for (const auto& m : cap_.messages()) {
            EXPECT_FALSE(m.null_text);
            EXPECT_FALSE(m.text.empty());
        }
        // A stop after failed starts owes nothing: the next good start is the first again.
        EXPECT_EQ(fini(), 0);
        ScopedResources good(good_resources());
        EXPECT_EQ(init(), 0) << c.what;
        EXPECT_EQ(fini(), 0);
    }
}

TEST_F(Exports, OnlyTheOutermostPairStartsAndStops) {
    {
        ScopedResources good(good_resources());
        EXPECT_EQ(init(), 0);
    }
    ScopedResources none;
    EXPECT_EQ(init(), 0);  // already started: nothing is looked for again
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(init(), 0);  // still started after the inner stop
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(fini(), 0);  // the last stop
    EXPECT_EQ(init(), 3);  // really stopped: a new start looks for the resources
    EXPECT_EQ(cap_.messages().size(), 1u);
}

TEST_F(Exports, StopsWithoutAStartStayAtZero) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fini(), 0);
    {
        ScopedResources good(good_resources());
        EXPECT_EQ(init(), 0);
    }
    ScopedResources none;
    EXPECT_EQ(init(), 0);  // the first start counted as one: this one is nested
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(fini(), 0);  // two starts, two stops: stopped, whatever came before
    EXPECT_EQ(init(), 3);
}

// Run in a child process: only loads the library.
TEST(LoadTrace, Child) {
    if (!getenv("KX_EXPORTS_TEST_CHILD")) GTEST_SKIP() << "runs as a child of LoadTrace.PrintsTheSystemName";
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
}

TEST(LoadTrace, PrintsTheSystemNameOnlyWhenAsked) {
    for (bool asked : {false, true}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("KX_EXPORTS_TEST_CHILD", "1", 1);
            unsetenv("GTEST_SHARD_INDEX");  // the child runs its one test whichever part of the suite asks
            unsetenv("GTEST_TOTAL_SHARDS");
            if (asked) {
                setenv("OTYTESS_VERSION_INFO", "", 1);  // any value, even empty
            } else {
                unsetenv("OTYTESS_VERSION_INFO");
            }
            execl("/proc/self/exe", "exports_test", "--gtest_filter=LoadTrace.Child",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        std::vector<std::string> traces;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (line.rfind("UNAME=", 0) == 0) traces.push_back(line);
            start = end + 1;
        }
        if (asked) {
            ASSERT_EQ(traces.size(), 1u) << text;
            EXPECT_EQ(traces[0], "UNAME=" KX_BUILD_UNAME);
        } else {
            EXPECT_TRUE(traces.empty()) << text;
        }
    }
}
