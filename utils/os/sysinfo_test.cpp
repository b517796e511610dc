/*
 * Checks the system information functions against prepared input, mostly table by table. Two
 * process-wide hooks make this possible: a directory put in front of system file paths and a table
 * of function pointers for system calls, each installed by a scope object whose destructor resets
 * it to null. The table holds plain functions, so the fakes keep their answers in static members
 * that outlive a test, and a test sets the ones it relies on before calling. Tests that install
 * neither hook ask the real machine.
 */
#include "utils/os/sysinfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// The page size that fixed_page reports, so expected byte counts do not depend on the machine
// running the tests.
constexpr uint64_t kPage = 4096;

// A directory standing for "/" of the system files, removed afterwards.
class SystemRoot {
  public:
    SystemRoot() {
        // Must be a writable array: mkdtemp replaces the six X characters in place and returns the
        // same pointer.
        char pattern[] = "/tmp/kxsysinfoXXXXXX";
        root_ = mkdtemp(pattern);
        ut_sysinfo_set_root(root_.c_str());
    }
    ~SystemRoot() {
        // The hook is reset before the tree goes, so no later lookup points into a removed
        // directory.
        ut_sysinfo_set_root(nullptr);
        // With an error code, a failed removal is reported here and ignored instead of being
        // thrown out of a destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const std::string& path() const { return root_; }
    // Plain concatenation, so rel has to begin with a slash.
    std::string at(const std::string& rel) const { return root_ + rel; }
    // Creates missing parent directories and replaces an existing file. The stream is a temporary
    // that closes at the end of its statement, so the content is complete before the code under
    // test opens the file.
    void write(const std::string& rel, const std::string& content) const {
        fs::create_directories(fs::path(at(rel)).parent_path());
        std::ofstream(at(rel), std::ios::binary) << content;
    }
    void mkdir(const std::string& rel) const { fs::create_directories(at(rel)); }
    // The path is relative to the root, ready to be passed to write(). It carries the real process
    // id, since no slot of the call table replaces getpid.
    std::string self(const char* file) const { return "/proc/" + std::to_string(getpid()) + "/" + file; }

  private:
    std::string root_;
};

// Installs a table of system calls for the scope.
class Calls {
  public:
    // The address of the member is registered, not that of the argument, which is usually a
    // temporary that ends with the declaration.
    explicit Calls(const UTSysInfoCalls& c) : calls_(c) { ut_sysinfo_set_calls(&calls_); }
    // Resets to null, not to a table installed earlier, so two of these objects must follow each
    // other and not nest.
    ~Calls() { ut_sysinfo_set_calls(nullptr); }

  private:
    // Filled by position in the tests: uname, sysinfo, resource limit, password entry, cpuid, page
    // size.
    UTSysInfoCalls calls_;
};

long fixed_page() {
    return static_cast<long>(kPage);
}

// ---- Memory files ----------------------------------------------------------------------------

TEST(SysInfoMemory, AvailablePhysicalMemoryFromMeminfo) {
    std::string filler;
    // The lines take 10 * 16 + 50 * 17 = 1010 bytes. After the 14 bytes of "MemFree: 4 kB\n" the
    // Cached line of the "beyond the window" row therefore starts at offset 1024.
    for (int i = 0; i < 60; ++i) filler += "Filler" + std::to_string(i) + ":   1 kB\n";
    // In the row cut by the window, 14 + 999 + 10 bytes make exactly 1023, so the text ends inside
    // a Cached line that must not count. In "bytes too large", 18014398509481984 is 2^54, and
    // times 1024 that is 2^64, one more than 64 bits hold. A bad MemFree value makes the whole
    // answer 0, even where a good Cached line follows.
    struct {
        const char* what;
        std::optional<std::string> meminfo;  // none: no file
        uint64_t expected;
    } cases[] = {
        {"free and cached", "MemTotal: 8000 kB\nMemFree:    1000 kB\nBuffers: 7 kB\nCached:  500 kB\n",
         1500 * 1024},
        {"cached first", "Cached: 500 kB\nMemFree: 1000 kB\n", 1500 * 1024},
        {"look-alike names do not count", "SwapCached: 9 kB\nMemFreeX: 9 kB\nMemFree: 2 kB\nCached: 3 kB\n",
         5 * 1024},
        {"only the first of each", "MemFree: 2 kB\nMemFree: 100 kB\nCached: 3 kB\n", 5 * 1024},
        {"one of them only", "MemTotal: 1 kB\nMemFree: 4 kB\n", 4 * 1024},
        {"last line without newline", "MemFree: 4 kB\nCached: 6 kB", 10 * 1024},
        {"beyond the window", "MemFree: 4 kB\n" + filler + "Cached: 6 kB\n", 4 * 1024},
        {"cut by the window",
         std::string("MemFree: 4 kB\n") + std::string(1023 - 14 - 10, 'x') + "\nCached: 6", 4 * 1024},
        {"neither", "MemTotal: 8000 kB\n", 0},
        {"empty line first", "\nMemFree: 4 kB\nCached: 6 kB\n", 0},
        {"blank line first", "   \nMemFree: 4 kB\n", 0},
        {"no number", "MemFree: lots\nCached: 6 kB\n", 0},
        {"value too large", "MemFree: 99999999999999999999 kB\nCached: 6 kB\n", 0},
        {"bytes too large", "MemFree: 18014398509481984 kB\nCached: 1 kB\n", 0},
        {"empty file", "", 0},
        {"no file", std::nullopt, 0},
    };
    Calls calls({nullptr, nullptr, nullptr, nullptr, nullptr, fixed_page});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case, so the "no file" row cannot find the file of the row before
        // it.
        SystemRoot root;
        if (c.meminfo) root.write("/proc/meminfo", *c.meminfo);
        EXPECT_EQ(OS_AvailablePhysicalMemory(), c.expected);
    }
}

// A stat line whose fields after the name are numbered from 3; field 24 is the resident count.
std::string stat_line(const std::string& name, const std::string& rss, int fields_after_name = 50) {
    std::string s = std::to_string(getpid()) + " (" + name + ")";
    // Fifty fields run from 3 to 52, while twenty end at 22 and leave field 24 out. The other
    // numeric fields are f * 11, so reading a neighbour by mistake gives 253 or 275 pages instead
    // of the expected count.
    for (int f = 3; f < 3 + fields_after_name; ++f)
        s += " " + (f == 24 ? rss : f == 3 ? "S" : std::to_string(f * 11));
    return s + "\n";
}

// The name may itself hold blanks and parentheses, so fields can be counted only from the last
// closing parenthesis. The overflow row expects 0 - kPage, which is 2^64 - 4096, the largest
// multiple of the page size in 64 bits.
TEST(SysInfoMemory, WorkingSetFromStat) {
    struct {
        const char* what;
        std::optional<std::string> stat;
        uint64_t expected;
    } cases[] = {
        {"plain name", stat_line("kxtool", "25"), 25 * kPage},
        {"name with blanks and parentheses", stat_line("a b) c (d e)) f", "7"), 7 * kPage},
        {"name of many blanks", stat_line(") ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) ) )", "3"), 3 * kPage},
        {"too few fields", stat_line("kxtool", "25", 20), 0},
        {"resident count not a number", stat_line("kxtool", "x25"), 0},
        {"no closing parenthesis", std::to_string(getpid()) + " (kxtool S 1 2 3\n", 0},
        {"pages overflow", stat_line("kxtool", "18446744073709551615"), 0 - kPage},
        {"no file", std::nullopt, 0},
    };
    Calls calls({nullptr, nullptr, nullptr, nullptr, nullptr, fixed_page});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SystemRoot root;
        if (c.stat) root.write(root.self("stat"), *c.stat);
        EXPECT_EQ(OS_WorkingSetSize(), c.expected);
    }
}

// Answers the resource limit query from static values. They keep what the last test row left in
// them.
struct Limits {
    static inline int result = 0;
    static inline rlim_t soft = RLIM_INFINITY;
    static inline rlim_t hard = RLIM_INFINITY;
    static int get(int resource, struct rlimit* out) {
        // A query for another resource fails the running test from inside the fake.
        EXPECT_EQ(resource, RLIMIT_AS);
        // On failure the output stays unwritten, so a caller that used it anyway would read
        // whatever was there before.
        if (result != 0) return result;
        out->rlim_cur = soft;
        out->rlim_max = hard;
        return 0;
    }
};

TEST(SysInfoMemory, AddressSpace) {
    // The answer expected when no usable limit is lower. A row with a soft limit one below it gets
    // that limit back, and a soft limit equal to it or infinite gives this value.
    constexpr uint64_t kDefault = 0x7fffffe0000ull;
    constexpr uint64_t GiB = 1ull << 30;
    // The lower of the soft and hard limits decides: soft 2 GiB with hard 1 GiB gives 1 GiB. A
    // soft limit of 0 counts as no limit. The unreadable row sets both limits to 1 GiB to show
    // that they are ignored when the query fails.
    struct {
        const char* what;
        int result;
        rlim_t soft, hard;
        uint64_t total;
    } cases[] = {
        {"no limits", 0, RLIM_INFINITY, RLIM_INFINITY, kDefault},
        {"unlimited soft, hard 4 GiB", 0, RLIM_INFINITY, 4 * GiB, 4 * GiB},
        {"soft 1 GiB", 0, GiB, RLIM_INFINITY, GiB},
        {"soft above hard", 0, 2 * GiB, GiB, GiB},
        {"soft 0", 0, 0, RLIM_INFINITY, kDefault},
        {"largest soft", 0, 0x7fffffdffffull, RLIM_INFINITY, 0x7fffffdffffull},
        {"soft beyond the largest", 0, 0x7fffffe0000ull, RLIM_INFINITY, kDefault},
        {"limit unreadable", -1, GiB, GiB, kDefault},
    };
    Calls calls({nullptr, nullptr, Limits::get, nullptr, nullptr, fixed_page});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Limits::result = c.result;
        Limits::soft = c.soft;
        Limits::hard = c.hard;
        EXPECT_EQ(OS_TotalAddressSpace(), c.total);
    }

    // The last row above left a failing result behind. From here on the total is 1 GiB for each
    // row.
    Limits::result = 0;
    Limits::soft = GiB;
    Limits::hard = RLIM_INFINITY;
    // Only the first number of the file counts, in pages, and is taken off the total: 100 pages
    // leave 1 GiB - 409600 bytes. The whole space is 262144 pages, and one page more still gives 0
    // instead of wrapping round. A size that cannot be read counts as nothing used.
    struct {
        const char* what;
        std::optional<std::string> statm;
        uint64_t available;
    } sizes[] = {
        {"100 pages", "100 50 10 1 0 20 0\n", GiB - 100 * kPage},
        {"the whole space", std::to_string(GiB / kPage) + " 1\n", 0},
        {"more than the space", std::to_string(GiB / kPage + 1) + " 1\n", 0},
        {"unreadable size", "x 1\n", GiB},
        {"no file", std::nullopt, GiB},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.what);
        SystemRoot root;
        if (c.statm) root.write(root.self("statm"), *c.statm);
        EXPECT_EQ(OS_AvailableAddressSpace(), c.available);
    }
}

// Serves one prepared record to the three queries of a row; on failure the caller's record stays
// unwritten.
struct FakeSysinfo {
    static inline int result = 0;
    static inline struct sysinfo info {};
    static int get(struct sysinfo* out) {
        if (result != 0) return result;
        *out = info;
        return 0;
    }
};

TEST(SysInfoMemory, SystemCountsTimesTheUnit) {
    // Counts are multiplied by the unit. In the "too large" row 2^40 * 2^30 is 2^70, so total swap
    // is held at 2^64 - 4096, while free swap of 2 * 2^30 fits and comes back exact: each value is
    // limited on its own.
    struct {
        const char* what;
        int result;
        unsigned long ram, swap, free_swap;
        unsigned unit;
        uint64_t total, total_swap, available_swap;
    } cases[] = {
        {"unit 1", 0, 1000, 200, 100, 1, 1000, 200, 100},
        {"unit 0 counts as 1", 0, 1000, 200, 100, 0, 1000, 200, 100},
        {"unit 4096", 0, 1000, 200, 100, 4096, 1000 * 4096, 200 * 4096, 100 * 4096},
        {"too large", 0, ~0ul, 1ul << 40, 2, 1u << 30, 0 - kPage, 0 - kPage, 2ull << 30},
        {"query fails", -1, 1000, 200, 100, 1, 0, 0, 0},
    };
    Calls calls({nullptr, FakeSysinfo::get, nullptr, nullptr, nullptr, fixed_page});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysinfo::result = c.result;
        // Clears the fields that the row does not set.
        FakeSysinfo::info = {};
        FakeSysinfo::info.totalram = c.ram;
        FakeSysinfo::info.totalswap = c.swap;
        FakeSysinfo::info.freeswap = c.free_swap;
        FakeSysinfo::info.mem_unit = c.unit;
        EXPECT_EQ(OS_TotalPhysicalMemory(), c.total);
        EXPECT_EQ(OS_TotalSwap(), c.total_swap);
        EXPECT_EQ(OS_AvailableSwap(), c.available_swap);
    }
    // Shows that the page size is taken from the last slot of the table and not from the system.
    EXPECT_EQ(OS_PageSize(), kPage);
}

// No root and no table are installed, so the answers come from the running system and can be
// checked only loosely.
TEST(SysInfoMemory, RealSystemAnswers) {
    EXPECT_EQ(OS_PageSize(), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_GT(OS_TotalPhysicalMemory(), 0u);
    EXPECT_GT(OS_AvailablePhysicalMemory(), 0u);
    EXPECT_GT(OS_WorkingSetSize(), 0u);
    // Less than total + 1 means at most the total; equality is allowed.
    EXPECT_LT(OS_AvailableAddressSpace(), OS_TotalAddressSpace() + 1);
}

// ---- Host, system and architecture -------------------------------------------------------------

struct FakeUname {
    static inline int result = 0;
    // Only the pointer is kept, so the text must outlive its use, as the string literals of the
    // tests do.
    static inline const char* machine = "x86_64";
    static int get(struct utsname* out) {
        if (result != 0) return result;
        // Fields not filled below, such as the node name, read as empty strings.
        memset(out, 0, sizeof *out);
        strcpy(out->sysname, "Linux");
        strcpy(out->release, "6.1.0-kx");
        strcpy(out->version, "#1 SMP");
        strcpy(out->machine, machine);
        return 0;
    }
};

TEST(SysInfoSystem, ArchitectureFromMachineName) {
    // Known machine names are mapped to a platform name, and others come back unchanged, as "m68k"
    // and "x86-64" do. The width is not tied to the platform name: "ppc" and "ppc64" both give PPC
    // but 0 and 1. "s390x" counts as 64-bit with no "64" in its name.
    struct {
        const char* machine;
        const char* arch;
        int is64;
    } cases[] = {
        {"x86_64", "X86_64", 1},   {"ia64", "IA64", 1},     {"i386", "X86", 0},
        {"i686", "X86", 0},        {"aarch64", "ARM64", 1}, {"arm64", "ARM64", 1},
        {"ARM64", "ARM64", 1},     {"ARM", "ARM", 0},       {"armv7l", "ARM", 0},
        {"ppc64le", "PPC64LE", 1}, {"ppc64", "PPC", 1},     {"ppc", "PPC", 0},
        {"sparc64", "SPARC", 1},   {"mips", "MIPS", 0},     {"parisc", "PA_RISC", 0},
        {"riscv64", "riscv64", 1}, {"s390x", "s390x", 1},   {"X86_64", "X86_64", 1},
        {"x86-64", "x86-64", 1},   {"m68k", "m68k", 0},
    };
    Calls calls({FakeUname::get, nullptr, nullptr, nullptr, nullptr, nullptr});
    FakeUname::result = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        FakeUname::machine = c.machine;
        char buf[32];
        EXPECT_STREQ(GetOSProcessorArchitecture(buf, sizeof buf), c.arch);
        EXPECT_EQ(GetOSIs64Bit(), c.is64);
    }
    char buf[32];
    // With uname failing, the name is empty and the width query says 0, the same value as for a
    // 32-bit system.
    FakeUname::result = -1;
    EXPECT_STREQ(GetOSProcessorArchitecture(buf, sizeof buf), "");
    EXPECT_EQ(GetOSIs64Bit(), 0);
    // Still answered while uname fails, so it does not depend on the running kernel. The expected
    // text ties this test to an x86-64 build.
    EXPECT_STREQ(GetExeProcessorArchitecture(buf, sizeof buf), "X86_64");
    EXPECT_STREQ(GetNativeProcessorArchitecture(buf, 4), "X86");  // cut to fit
}

TEST(SysInfoSystem, VersionStrings) {
    Calls calls({FakeUname::get, nullptr, nullptr, nullptr, nullptr, nullptr});
    FakeUname::result = 0;
    // Appears only in the compact string, which is how the two version functions are told apart.
    FakeUname::machine = "aarch64";
    char buf[64];
    EXPECT_STREQ(GetOSVersionString(buf, sizeof buf), "Linux 6.1.0-kx #1 SMP");
    EXPECT_STREQ(GetCompactOSVersionString(buf, sizeof buf), "Linux 6.1.0-kx #1 SMP aarch64");
    // Nine bytes hold eight characters and the terminator.
    EXPECT_STREQ(GetCompactOSVersionString(buf, 9), "Linux 6.");
    FakeUname::result = -1;
    EXPECT_STREQ(GetOSVersionString(buf, sizeof buf), "");
    EXPECT_STREQ(GetCompactOSVersionString(buf, sizeof buf), "");
}

// The expected results are those of a little-endian machine.
TEST(SysInfoSystem, SameEndian) {
    struct {
        const char* platform;
        const char* os;
        // An unknown platform gives 0 in both, while known 1 with result 0 means a certain
        // difference. IA64 is decided by the system: HP-UX differs, Linux matches. The system name
        // is compared by its beginning, as "HP-UX B.11" and "Linux 6" show, and Linux is enough to
        // settle riscv64.
        int known, result;
    } cases[] = {
        {"X86_64", "Linux", 1, 1},    {"X86_64", "SunOS", 1, 1},
        {"X86", "Windows", 1, 1},     {"SPARC", "SunOS", 1, 0},
        {"PPC", "AIX", 1, 0},         {"PPC64LE", "Linux", 1, 1},
        {"IA64", "HP-UX B.11", 1, 0}, {"IA64", "Linux", 1, 1},
        {"PA_RISC", "HP-UX", 1, 0},   {"ARM64", "Linux", 1, 1},
        {"MIPS", "", 1, 1},           {"riscv64", "Linux 6", 1, 1},
        {"riscv64", "Plan 9", 0, 0},  {"", "", 0, 0},
        {nullptr, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        // A std::string cannot be built from a null pointer, so the null row gets a printable
        // text.
        SCOPED_TRACE(std::string(c.platform ? c.platform : "(null)") + " / " + (c.os ? c.os : "(null)"));
        // Neither 0 nor 1, so a call that forgets to write the flag is noticed.
        int known = 7;
        EXPECT_EQ(same_endian_as_current(c.platform, c.os, &known), c.result);
        EXPECT_EQ(known, c.known);
    }
}

TEST(SysInfoSystem, HostName) {
    // Zero-filled and passed with one byte less, so the text is terminated even if gethostname
    // cuts it.
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    char buf[256];
    // At most 63 characters are expected although the buffer has room for more.
    EXPECT_STREQ(GetMachineHostName(buf, sizeof buf), std::string(expected).substr(0, 63).c_str());
    // Filled without a terminator, so the two characters compare equal only if the call writes the
    // closing zero itself.
    char small[3] = {'x', 'x', 'x'};
    GetMachineHostName(small, sizeof small);
    EXPECT_EQ(std::string(small), std::string(expected).substr(0, 2));
    // With a size of 0 not even a terminator may be written.
    char untouched = 'u';
    GetMachineHostName(&untouched, 0);
    EXPECT_EQ(untouched, 'u');
}

// ---- Environment and user -----------------------------------------------------------------------

class EnvVar {
  public:
    // Keeps the name pointer but copies the value, because later changes to the environment can
    // invalidate what getenv returned.
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = getenv(name)) saved_ = v;
    }
    ~EnvVar() {
        // An unset variable and one set to an empty string are different states, and the optional
        // restores each as it was.
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // Null removes the variable; an empty string sets it to empty.
    void set(const char* value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(SysInfoEnvironment, GetEnv) {
    EnvVar var("KX_SYSINFO_TEST");
    char buf[8];
    var.set(nullptr);
    EXPECT_EQ(ut_getenv("KX_SYSINFO_TEST", buf, sizeof buf), nullptr);
    EXPECT_EQ(ut_getenv2("KX_SYSINFO_TEST"), nullptr);
    var.set("");
    // A variable that is set but empty returns the buffer, while an unset one returned null above.
    // Callers can tell the two apart only by the pointer.
    EXPECT_EQ(ut_getenv("KX_SYSINFO_TEST", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "");
    var.set("0123456789");
    // The eight-byte buffer cuts the value to seven characters; ut_getenv2 takes no buffer and
    // gives it whole.
    EXPECT_STREQ(ut_getenv("KX_SYSINFO_TEST", buf, sizeof buf), "0123456");
    EXPECT_STREQ(ut_getenv2("KX_SYSINFO_TEST"), "0123456789");
    EXPECT_EQ(ut_getenv(nullptr, buf, sizeof buf), nullptr);
}

struct FakePasswd {
    static inline bool present = true;
    static inline std::string name = "kxuser";
    static inline std::string dir = "/home/kxuser";
    // Counts each lookup, also those that find nothing, so a test can show that a name was kept
    // and not asked for again.
    static inline int calls = 0;
    // Follows getpwuid_r: a missing entry is a return of 0 with a null result, not an error.
    static int get(uid_t uid, struct passwd* record, char* buffer, size_t length, struct passwd** result) {
        ++calls;
        *result = nullptr;
        if (!present) return 0;
        // Both strings and their terminators must fit: "kxuser" and "/home/kxuser" need 6 + 12 + 2
        // = 20 bytes.
        if (name.size() + dir.size() + 2 > length) return ERANGE;
        memset(record, 0, sizeof *record);
        record->pw_uid = uid;
        // The record points into the caller's buffer, which must therefore live as long as the
        // record is used. The directory starts right after the name's terminator.
        record->pw_name = strcpy(buffer, name.c_str());
        record->pw_dir = strcpy(buffer + name.size() + 1, dir.c_str());
        *result = record;
        return 0;
    }
};

TEST(SysInfoUser, HomeDirectory) {
    EnvVar home("HOME");
    // HOME wins unless the true home is asked for, and an empty HOME still counts as an answer,
    // with result 1. Exactly one trailing slash is dropped, so "/" becomes an empty string and
    // "/home/env//" keeps one slash.
    struct {
        const char* what;
        const char* home_env;  // null: unset
        bool pw_present;
        const char* pw_dir;
        int true_home;
        int result;
        const char* expected;
    } cases[] = {
        {"HOME first", "/home/env", true, "/home/pw", 0, 1, "/home/env"},
        {"one trailing slash removed", "/home/env//", true, "/home/pw", 0, 1, "/home/env/"},
        {"HOME of the root", "/", true, "/home/pw", 0, 1, ""},
        {"empty HOME", "", true, "/home/pw", 0, 1, ""},
        {"no HOME: password entry", nullptr, true, "/home/pw/", 0, 1, "/home/pw"},
        {"true home ignores HOME", "/home/env", true, "/home/pw", 1, 1, "/home/pw"},
        {"no entry", nullptr, false, "", 0, 0, ""},
        {"true home without entry", "/home/env", false, "", 1, 0, ""},
        {"entry too large for the work area", nullptr, true, nullptr, 0, 0, ""},
    };
    Calls calls({nullptr, nullptr, nullptr, FakePasswd::get, nullptr, nullptr});
    const std::string huge(1100, 'd');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        home.set(c.home_env);
        FakePasswd::present = c.pw_present;
        // A null directory in the table selects the long path of 1101 characters, for which the
        // lookup is expected to fail.
        FakePasswd::dir = c.pw_dir ? c.pw_dir : "/" + huge;
        char buf[4097];
        // Ensures that an empty result was really written by the call and was not there by chance.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(c.true_home ? get_true_user_home_directory(buf) : get_user_home_directory(buf, 0),
                  c.result);
        EXPECT_STREQ(buf, c.expected);
    }
    // A value that does not fit 4097 bytes is no value.
    home.set(("/" + std::string(4096, 'h')).c_str());
    char buf[4097];
    EXPECT_EQ(get_user_home_directory(buf, 0), 0);
    EXPECT_STREQ(buf, "");
    // One slash and 4095 letters make 4096 characters, which with the terminator fill the 4097
    // bytes exactly. The value before was one character longer.
    home.set(("/" + std::string(4095, 'h')).c_str());
    EXPECT_EQ(get_user_home_directory(buf, 0), 1);
    EXPECT_EQ(strlen(buf), 4096u);
}

// A found name is kept and reused. Each block ends its table and installs a new one, after which
// the name is looked up afresh; without that, the second and third blocks would still get the
// first name.
TEST(SysInfoUser, UserNameFoundOnce) {
    FakePasswd::present = true;
    FakePasswd::name = "kxuser";
    FakePasswd::dir = "/home/kxuser";
    {
        Calls calls({nullptr, nullptr, nullptr, FakePasswd::get, nullptr, nullptr});
        FakePasswd::calls = 0;
        char buf[64];
        EXPECT_EQ(ut_GetUserName(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "kxuser");
        // Changed after the first lookup: the next call must still give the old name, and the call
        // count must stay at 1.
        FakePasswd::name = "someone-else";
        EXPECT_EQ(ut_GetUserName(buf, 4), 1);
        EXPECT_STREQ(buf, "kxu");  // the kept name, cut to fit
        EXPECT_EQ(FakePasswd::calls, 1);
    }
    {
        Calls calls({nullptr, nullptr, nullptr, FakePasswd::get, nullptr, nullptr});
        FakePasswd::present = false;
        char buf[64];
        EXPECT_EQ(ut_GetUserName(buf, sizeof buf), 1);
        // Without an entry the user id in decimal serves as the name, and the call still reports
        // success.
        EXPECT_EQ(std::string(buf), std::to_string(getuid()));
    }
    {
        Calls calls({nullptr, nullptr, nullptr, FakePasswd::get, nullptr, nullptr});
        FakePasswd::present = true;
        FakePasswd::name = std::string(100, 'n');
        char buf[128];
        EXPECT_EQ(ut_GetUserName(buf, sizeof buf), 1);
        // The buffer has room for all 100 letters, but no more than 63 characters of the name are
        // given out.
        EXPECT_EQ(std::string(buf), std::string(63, 'n'));
    }
    struct passwd record;
    char work[1024];
    // No table is installed here, so this needs the user running the tests to have a real password
    // entry that fits 1024 bytes.
    EXPECT_NE(unix_getpwuid(getuid(), &record, work, sizeof work), nullptr);
}

// ---- Files ------------------------------------------------------------------------------------

TEST(SysInfoFiles, ElfBitness) {
    // Used here just as a temporary directory: the paths passed below are full paths, not names
    // under the root.
    SystemRoot dir;
    auto elf = [](unsigned char cls, size_t length) {
        // Split in two because a hex escape takes in all hex digits that follow, and the E of
        // "ELF" is one.
        std::string s(
            "\x7f"
            "ELF",
            4);
        // The byte after the four-byte signature decides: 2 gives 64 and 1 gives 32, other values
        // give 0.
        s += static_cast<char>(cls);
        // Pads with zeros or cuts. A length of 4 removes the class byte again, while 5 leaves just
        // enough to decide.
        s.resize(length, '\0');
        return s;
    };
    struct {
        const char* what;
        std::optional<std::string> content;
        uint32_t bitness;
    } cases[] = {
        {"64-bit", elf(2, 64), 64},
        {"32-bit", elf(1, 52), 32},
        {"five bytes suffice", elf(2, 5), 64},
        {"unknown class", elf(3, 64), 0},
        {"class 0", elf(0, 64), 0},
        {"four bytes", elf(2, 4), 0},
        {"not ELF", std::string("#!/bin/sh\necho\n"), 0},
        {"empty", std::string(), 0},
        {"missing", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.at("/file");
        // The directory is shared by the rows, so the file of the previous row must go before the
        // "missing" row can mean anything.
        fs::remove(path);
        if (c.content) dir.write("/file", *c.content);
        UTFileBitnessInfo info;
        // A value no row expects, so a failed read has to store 0 and cannot just leave the field
        // alone.
        info.bitness = 99;
        info.getBitnessInfo(path.c_str());
        EXPECT_EQ(info.bitness, c.bitness);
    }
    UTFileBitnessInfo self;
    self.getBitnessInfo("/proc/self/exe");
    // Holds only when the tests are built as a 64-bit program.
    EXPECT_EQ(self.bitness, 64u);
}

TEST(SysInfoFiles, MemoryMapping) {
    // Mapping zero bytes fails, and mmap itself reports failure with MAP_FAILED, which is not
    // null, so the wrapper has to translate it.
    EXPECT_EQ(unix_mmap(nullptr, 0, 0, 0, -1, 0), nullptr);  // the failure value is null
    void* p = unix_mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, nullptr);
    // Touches the page to show that the mapping is really writable.
    static_cast<char*>(p)[0] = 1;
    EXPECT_EQ(unix_munmap(p, kPage), 0);
}

// ---- Drives -------------------------------------------------------------------------------------

TEST(SysInfoDrives, DriveKindOfDevices) {
    struct {
        unsigned major;
        // The same major number means different things for block and character devices: 9 gives 5
        // as a block device and 4 as a character device. Both flags may be false, and then 32
        // still gives 4 but 2 gives 1.
        bool block, character;
        int kind;
    } cases[] = {
        {1, true, false, 6},  {1, false, true, 1},  {2, true, false, 4},   {2, false, false, 1},
        {9, false, true, 4},  {9, true, false, 5},  {37, false, false, 1}, {206, true, false, 5},
        {11, true, false, 2}, {11, false, true, 4}, {32, true, false, 2},  {32, false, false, 4},
        {8, true, false, 5},  {8, false, true, 1},  {259, true, false, 5}, {0, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major);
        EXPECT_EQ(ut_drive_type_of_device(c.major, c.block, c.character), c.kind);
    }
}

TEST(SysInfoDrives, DriveKindByMount) {
    SystemRoot root;
    const std::string r = root.path();
    for (const char* d : {"/mnt/home/a", "/mnt/homework", "/mnt/ram", "/mnt/smb", "/mnt/null", "/mnt/reg",
                          "/mnt/with space", "/mnt/deep/er"})
        root.mkdir(d);
    root.write("/device-file", "x");
    // The mount directories carry the full temporary path, because the lookup compares canonical
    // full paths. Only the place of this table itself is moved by the root.
    root.write("/etc/mtab",
               "tmpfs / tmpfs rw 0 0\n"
               "srv:/export " +
                   r +
                   "/mnt/home nfs rw 0 0\n"
                   "//srv/share " +
                   r +
                   "/mnt/smb cifs rw 0 0\n"
                   "none " +
                   r +
                   "/mnt/ram/ tmpfs rw 0 0\n"
                   "/dev/null " +
                   r + "/mnt/null ext4 rw 0 0\n" + r + "/device-file " + r +
                   "/mnt/reg ext4 rw 0 0\n"
                   "srv:/s " +
                   r +
                   "/mnt/with\\040space smbfs rw 0 0\n"
                   "srv:/d " +
                   r +
                   "/mnt nfs4 rw 0 0\n"
                   "srv:/e " +
                   r + "/mnt/deep smb rw 0 0\n");
    // A mount directory matches whole path components only, and the longest match decides. A
    // trailing slash in the table does not matter, and \040 stands for a blank in a mount name.
    // "/etc" matches nothing but "/" and so takes the kind of its tmpfs line.
    struct {
        const char* rel;
        int kind;
        const char* text;
    } cases[] = {
        {"/mnt/home/a", 3, "REMOTE"},     {"/mnt/home/a/../../home", 3, "REMOTE"},  // made canonical first
        {"/mnt/homework", 1, "UNKNOWN"},  // "/mnt" (nfs4), not "/mnt/home"
        {"/mnt/smb", 3, "REMOTE"},        {"/mnt/ram", 7, "UNKNOWN"},
        {"/mnt/null", 1, "UNKNOWN"},                                      // a character device of major 1
        {"/mnt/reg", 1, "UNKNOWN"},                                       // not a device
        {"/mnt/with space", 3, "REMOTE"}, {"/mnt/deep/er", 3, "REMOTE"},  // the longest mount directory wins
        {"/etc", 7, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        std::string path = r + c.rel;
        EXPECT_EQ(get_drive_type_for_filename(path.c_str()), c.kind);
        // Holds a known text, so the failing call further down can be shown to leave its buffer
        // alone.
        char buf[16] = "?";
        EXPECT_EQ(drive_type_prop(path.c_str(), buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.text);
    }
    std::string missing = r + "/no/such/file";
    EXPECT_EQ(get_drive_type_for_filename(missing.c_str()), 0);
    char buf[16] = "?";
    EXPECT_EQ(drive_type_prop(missing.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "?");
    EXPECT_EQ(get_drive_type_for_filename(nullptr), 0);
    char small[4];
    // Four bytes hold "REM" and the terminator; a cut text still counts as success.
    EXPECT_EQ(drive_type_prop((r + "/mnt/smb").c_str(), small, sizeof small), 1);
    EXPECT_STREQ(small, "REM");

    // Without the table an existing path gives kind 1, whereas a path that does not exist gave 0
    // above.
    fs::remove(root.at("/etc/mtab"));
    EXPECT_EQ(get_drive_type_for_filename((r + "/mnt/smb").c_str()), 1);  // no mount entry
}

TEST(SysInfoDrives, PhysicalDriveNumbers) {
    // The header, the empty line and the malformed line must be skipped without disturbing the
    // count of the disks after them.
    const char* partitions =
        "major minor  #blocks  name\n"
        "\n"
        "   7        0      100 loop0\n"
        "   8        0  1000000 sda\n"
        "   8        1   500000 sda1\n"
        "   8        2   500000 sda2\n"
        "   8       16  1000000 sdb\n"
        "   8       17  1000000 sdb1\n"
        "   8       32  1000000 sdc\n"
        "  bad line\n"
        " 259        0  1000000 nvme0n1\n"
        " 259        1   500000 nvme0n1p1\n"
        " 259        2  1000000 nvme1n1\n"
        " 259        3  1000000 nvme1n1p1\n";
    struct {
        const char* device;
        // The major number in the upper bits, and in the lower 16 the position of the whole disk
        // among the disks of that major, with partitions not counted. For sdb1 that is disk 1 of
        // major 8: 8 * 65536 + 1 = 524289. It is not the minor number, which is 16 for sdb.
        int drive;
    } cases[] = {
        {"/dev/sda", 8 << 16},
        {"/dev/sda2", 8 << 16},
        {"/dev/sdb1", (8 << 16) | 1},
        {"/dev/sdc", (8 << 16) | 2},
        {"/dev/loop0", 7 << 16},
        {"/dev/nvme0n1p1", 259 << 16},
        {"/dev/nvme1n1p1", (259 << 16) | 1},
        {"/dev/sdz1", -1},
        {"sda1", -1},  // not a device path
        {"srv:/export", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        SystemRoot root;
        root.mkdir("/mnt/disk");
        root.write("/proc/partitions", partitions);
        // Ties the mounted directory to the device of the row; get_drive is given only the
        // directory and has to find the device here.
        root.write("/etc/mtab", std::string(c.device) + " " + root.path() + "/mnt/disk ext4 rw 0 0\n");
        EXPECT_EQ(get_drive((root.path() + "/mnt/disk").c_str()), c.drive);
    }
    SystemRoot root;
    root.mkdir("/mnt/disk");
    root.write("/etc/mtab", "/dev/sda1 " + root.path() + "/mnt/disk ext4 rw 0 0\n");
    EXPECT_EQ(get_drive((root.path() + "/mnt/disk").c_str()), -1);  // no partitions file
    // The file now exists but lists no disk, which gives the same -1 as having no file.
    root.write("/proc/partitions", "major minor  #blocks  name\n");
    EXPECT_EQ(get_drive((root.path() + "/mnt/disk").c_str()), -1);
    EXPECT_EQ(get_drive((root.path() + "/missing").c_str()), -1);
}

// ---- CPU ----------------------------------------------------------------------------------------

struct FakeCPU {
    // Twelve characters and a terminator; the constructor copies just twelve, so the terminator
    // stays.
    static inline char vendor[13] = "GenuineIntel";
    static inline uint32_t max_leaf = 7;
    static inline uint32_t max_extended = 0x80000004u;
    static inline uint32_t leaf1_ecx = 0;
    static inline uint32_t leaf7_ebx = 0;
    // Leaves not handled below answer with zeros in all four registers. The fake does not check a
    // leaf against the maxima, so holding to them is left to the code under test.
    static void cpuid(uint32_t leaf, uint32_t subleaf, a_cpuid_output* out) {
        *out = {0, 0, 0, 0};
        if (leaf == 0) {
            out->eax = max_leaf;
            // The processor returns the vendor text in the order ebx, edx, ecx, so "GenuineIntel"
            // is split into "Genu", "ineI" and "ntel".
            memcpy(&out->ebx, vendor, 4);
            memcpy(&out->edx, vendor + 4, 4);
            memcpy(&out->ecx, vendor + 8, 4);
        } else if (leaf == 1) {
            out->ecx = leaf1_ecx;
        } else if (leaf == 7 && subleaf == 0) {
            out->ebx = leaf7_ebx;
        } else if (leaf == 0x80000000u) {
            out->eax = max_extended;
        } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
            // The 48 characters are spread over three leaves of 16 bytes: leaf 0x80000003 copies
            // from offset 16. The copy fills the four registers of the output in one go.
            static const char brand[49] = "KX Test Processor @ 1.00GHz                     ";
            memcpy(out, brand + 16 * (leaf - 0x80000002u), 16);
        }
    }
    // The object itself holds nothing: it sets the static answers, and a later one replaces them.
    // It has to be built before the table is installed, because the maxima are read at that
    // moment.
    explicit FakeCPU(const char* v, uint32_t ecx = 0, uint32_t ebx7 = 0, uint32_t max = 7,
                     uint32_t max_ext = 0x80000004u) {
        memcpy(vendor, v, 12);
        leaf1_ecx = ecx;
        leaf7_ebx = ebx7;
        max_leaf = max;
        max_extended = max_ext;
    }
};

TEST(SysInfoCPU, Features) {
    constexpr uint32_t kAES = 1u << 25;
    constexpr uint32_t kRTM = 1u << 11;
    // AES is reported only for the Intel and AMD vendor names, even when the bit is set, while RTM
    // depends on its bit alone. In the last row that bit is set too, but with a maximum leaf of 1
    // it must not be used.
    struct {
        const char* vendor;
        uint32_t ecx, ebx7, max;
        bool intel, amd, aes, rtm;
    } cases[] = {
        {"GenuineIntel", kAES, kRTM, 7, true, false, true, true},
        {"AuthenticAMD", kAES, 0, 7, false, true, true, false},
        {"CentaurHauls", kAES, kRTM, 7, false, false, false, true},
        {"GenuineIntel", 0, 0, 7, true, false, false, false},
        {"GenuineIntel", kAES, kRTM, 1, true, false, true, false},  // leaf 7 not offered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        FakeCPU cpu(c.vendor, c.ecx, c.ebx7, c.max);
        Calls calls({nullptr, nullptr, nullptr, nullptr, FakeCPU::cpuid, nullptr});  // reads the maxima
        EXPECT_TRUE(CPUIDInfo::initialized());
        EXPECT_EQ(CPUIDInfo::max_leaf(), c.max);
        EXPECT_EQ(IsIntelCPU(), c.intel);
        EXPECT_EQ(IsAMDCPU(), c.amd);
        EXPECT_EQ(IsAESNISupported(), c.aes);
        EXPECT_EQ(IsRTMSupported(), c.rtm);
    }
}

TEST(SysInfoCPU, LeavesAndBrand) {
    FakeCPU cpu("GenuineIntel", 0, 0, 7, 0x80000004u);
    {
        Calls calls({nullptr, nullptr, nullptr, nullptr, FakeCPU::cpuid, nullptr});
        // Distinct values make it visible that a refused leaf leaves the output as it was.
        a_cpuid_output out = {1, 2, 3, 4};
        EXPECT_EQ(GetCPUID(8, &out), 0);
        EXPECT_EQ(out.eax, 1u);  // untouched
        // Extended leaves have a maximum of their own, here 0x80000004, so this one is refused
        // just as leaf 8 is refused against 7.
        EXPECT_EQ(GetCPUID(0x80000005u, &out), 0);
        EXPECT_EQ(out.eax, 1u);
        EXPECT_EQ(GetCPUID(7, 0, &out), 1);
        EXPECT_EQ(GetCPUID(0x80000004u, &out), 1);

        char brand[49];
        memset(brand, 'z', sizeof brand);
        // The brand is all or nothing: 48 bytes leave no room for the terminator, so the call
        // fails and writes nothing instead of cutting the text.
        EXPECT_EQ(GetCPUBrandString(brand, 48), 0);
        EXPECT_EQ(brand[0], 'z');
        EXPECT_EQ(GetCPUBrandString(brand, 49), 1);
        EXPECT_EQ(std::string(brand), "KX Test Processor @ 1.00GHz                     ");
    }
    // One extended leaf too few, so the last third of the brand is not available. The table is
    // installed again afterwards to make the new maximum known.
    FakeCPU short_ext("GenuineIntel", 0, 0, 7, 0x80000003u);
    Calls calls({nullptr, nullptr, nullptr, nullptr, FakeCPU::cpuid, nullptr});
    char brand[64] = "unchanged";
    EXPECT_EQ(GetCPUBrandString(brand, sizeof brand), 0);
    EXPECT_STREQ(brand, "unchanged");
}

TEST(SysInfoCPU, RealProcessorAnswers) {
    a_cpuid_output out;
    EXPECT_EQ(GetCPUID(0, &out), 1);
    EXPECT_EQ(out.eax, CPUIDInfo::max_leaf());
    // Reads as an implication: if AES is reported, the vendor must be one of the two.
    EXPECT_TRUE(IsIntelCPU() || IsAMDCPU() || !IsAESNISupported());
}

// ---- Runtime ------------------------------------------------------------------------------------

TEST(SysInfoRuntime, ThreadedRuntimeIsFound) {
    EXPECT_EQ(IsThreaded(), 1);
    // Asked twice to show that the answer stays the same on repetition.
    EXPECT_EQ(IsThreaded(), 1);
    // Nothing is checked about its effect, only that the call returns.
    ODBCThreadMain();
}

}  // namespace
