// Machine, user and system information.
#include "utils/os/sysinfo.h"

#include <fcntl.h>
#include <mntent.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "utils/os/dynlib.h"
#include "utils/os/posix_io.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"

namespace {

// ---- Seams ----------------------------------------------------------------------------------

std::atomic<const UTSysInfoCalls*> g_calls{nullptr};
// system_path puts this in front of each system file: with "/fake", "/etc/mtab" is read from
// "/fake/etc/mtab". Empty means the real files.
char g_root[4096];  // set only by tests, while nothing else runs

// Pairs with the release store in ut_sysinfo_set_calls, so a thread that sees the table also sees
// the functions written into it before.
const UTSysInfoCalls* calls() {
    return g_calls.load(std::memory_order_acquire);
}

// As in the wrappers below, a table may replace just some calls: a null member falls through to
// the real one.
int sys_uname(struct utsname* out) {
    const UTSysInfoCalls* c = calls();
    return c && c->uname_fn ? c->uname_fn(out) : uname(out);
}
int sys_sysinfo(struct sysinfo* out) {
    const UTSysInfoCalls* c = calls();
    return c && c->sysinfo_fn ? c->sysinfo_fn(out) : sysinfo(out);
}
int sys_getrlimit(int resource, struct rlimit* out) {
    const UTSysInfoCalls* c = calls();
    return c && c->getrlimit_fn ? c->getrlimit_fn(resource, out)
                                : getrlimit(static_cast<__rlimit_resource>(resource), out);
}
int sys_getpwuid_r(uid_t uid, struct passwd* record, char* buffer, size_t length, struct passwd** result) {
    const UTSysInfoCalls* c = calls();
    return c && c->getpwuid_r_fn ? c->getpwuid_r_fn(uid, record, buffer, length, result)
                                 : getpwuid_r(uid, record, buffer, length, result);
}
// Falls back to 4096 when the size is unknown, so callers can multiply by it without checking for
// zero or -1.
uint64_t page_size() {
    const UTSysInfoCalls* c = calls();
    long size = c && c->page_size_fn ? c->page_size_fn() : sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}
// On other architectures all registers come back zero. The highest leaf is then 0, so GetCPUID
// refuses every leaf above it and the vendor and feature checks answer no.
void sys_cpuid(uint32_t leaf, uint32_t subleaf, a_cpuid_output* out) {
    const UTSysInfoCalls* c = calls();
    if (c && c->cpuid_fn) {
        c->cpuid_fn(leaf, subleaf, out);
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, out->eax, out->ebx, out->ecx, out->edx);
#else
    (void)leaf;
    (void)subleaf;
    *out = a_cpuid_output{0, 0, 0, 0};
#endif
}

// A system file's path below the root; false when it does not fit.
bool system_path(char* out, size_t size, const char* path) {
    return ut_snprintf(out, size, "%s%s", g_root, path) >= 0;
}

// Reads up to max bytes of a system file; the count read, or -1.
ssize_t read_system_file(const char* path, char* buf, size_t max) {
    // The root takes at most 4095 characters; the 64 extra bytes hold the longest path asked for
    // here, "/proc/<pid>/statm".
    char full[4096 + 64];
    if (!system_path(full, sizeof full, path)) return -1;
    int fd = _posix_open(full, O_RDONLY, 0);
    if (fd < 0) return -1;
    // One read only. The text may be cut at max bytes and gets no terminating zero, so callers
    // work with an end pointer instead of string functions.
    int32_t n = _posix_read(fd, buf, max);
    _posix_close(fd);
    return n;
}

// Largest page-aligned 64-bit figure: what a count too large for 64 bits becomes.
uint64_t too_large() {
    // Unsigned wrap-around: with pages of 4096 bytes this is 0xFFFFFFFFFFFFF000.
    return 0 - page_size();
}

// Saturates instead of wrapping, so a huge count cannot turn into a small size: 2^60 pages of 4096
// bytes would be 2^72 and become too_large().
uint64_t times_or_too_large(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? too_large() : product;
}

// Decimal digits at p into *value; false when there are none or they overflow.
bool parse_u64(const char* p, const char* end, uint64_t* value, const char** stop) {
    uint64_t v = 0;
    const char* q = p;
    for (; q < end && *q >= '0' && *q <= '9'; ++q)
        if (__builtin_mul_overflow(v, 10, &v) ||
            __builtin_add_overflow(v, static_cast<uint64_t>(*q - '0'), &v))
            return false;
    // Stops at the first character that is no digit, so "42 kB" gives 42 with stop at the blank.
    // On failure neither value nor stop is written.
    if (q == p) return false;
    *value = v;
    if (stop) *stop = q;
    return true;
}

// ---- Per-process caches ------------------------------------------------------------------
// Filled without a lock: the first caller to claim a cache fills it, others that arrive
// meanwhile compute their own copy.

enum : int { kEmpty = 0, kFilling = 1, kReady = 2 };

// Goes from kEmpty through kFilling to kReady. Only the thread that makes the first step writes
// g_user_name, and others read it only once they see kReady.
std::atomic<int> g_user_state{kEmpty};
char g_user_name[64];
// -1 means not asked yet; 0 and 1 are the answers of IsThreaded.
std::atomic<int> g_threaded{-1};

// Needed whenever the seams change: a cached name may come from a getpwuid_r that has since been
// replaced.
void clear_caches() {
    g_user_state.store(kEmpty);
    g_threaded.store(-1);
}

// Without a usable record the decimal user id stands in, such as "1000". That also covers a record
// too long for the 300 bytes, for which getpwuid_r reports an error.
void compute_user_name(char* out, size_t size) {
    struct passwd record;
    struct passwd* found = nullptr;
    char work[300];
    uid_t uid = getuid();
    if (sys_getpwuid_r(uid, &record, work, sizeof work, &found) == 0 && found != nullptr && found->pw_name)
        ut_strcpy(out, size, found->pw_name);
    else
        ut_snprintf(out, size, "%d", static_cast<int>(uid));
}

// ---- Architectures ------------------------------------------------------------------------

#if defined(__x86_64__)
constexpr const char* kBuildArch = "X86_64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "ARM64";
#elif defined(__i386__)
constexpr const char* kBuildArch = "X86";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kBuildArch = "PPC64LE";
#elif defined(__arm__)
constexpr const char* kBuildArch = "ARM";
#else
#error "unknown build architecture"
#endif

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// ---- Mounts ---------------------------------------------------------------------------------

struct MountEntry {
    char device[4096];
    char type[4096];
};

// The mount holding the path: the longest mount directory that contains the canonical path.
// 0 found, 1 no entry, -1 no canonical path.
int find_mount(const char* path, MountEntry* entry) {
    // Links and ".." are resolved first, because the mount directories are compared as plain text.
    // A path that does not exist has no canonical form and ends here with -1.
    char canonical[PATH_MAX];
    if (path == nullptr || realpath(path, canonical) == nullptr) return -1;
    char mtab[4096 + 64];
    if (!system_path(mtab, sizeof mtab, "/etc/mtab")) return 1;
    FILE* f = _posix_fopen(mtab, "r");
    if (f == nullptr) return 1;
    struct mntent m;
    char line[16384];
    size_t best = 0;
    bool found = false;
    while (getmntent_r(f, &m, line, sizeof line) != nullptr) {
        const char* dir = m.mnt_dir;
        size_t n = strlen(dir);
        while (n > 1 && dir[n - 1] == '/') --n;  // "/mnt/x/" holds what "/mnt/x" holds
        if (strncmp(canonical, dir, n) != 0) continue;
        // "/home" holds "/home/a" but not "/homework".
        if (!(n == 1 && dir[0] == '/') && canonical[n] != '\0' && canonical[n] != '/') continue;
        // The longest match wins: for "/home/a" the entry "/" scores 1 and "/home" scores 5, in
        // whatever order the table lists them.
        if (found && n <= best) continue;
        found = true;
        best = n;
        // The strings of m point into line, which the next getmntent_r overwrites, so they are
        // copied out now.
        ut_strcpy(entry->device, sizeof entry->device, m.mnt_fsname);
        ut_strcpy(entry->type, sizeof entry->type, m.mnt_type);
    }
    _posix_fclose(f);
    return found ? 0 : 1;
}

}  // namespace

// ---- Environment --------------------------------------------------------------------------------

char* ut_getenv(const char* name, char* buf, size_t size) {
    // When the variable is unset the result is null and buf keeps its old content; a caller must
    // look at the result, not at the buffer.
    const char* value = name != nullptr ? getenv(name) : nullptr;
    if (value == nullptr) return nullptr;
    ut_strcpy(buf, size, value);
    return buf;
}

// Points into the environment itself, so a later setenv or unsetenv of the same name can
// invalidate it. Callers that keep the value need ut_getenv.
const char* ut_getenv2(const char* name) {
    return name != nullptr ? getenv(name) : nullptr;
}

// ---- Host and system --------------------------------------------------------------------------

char* GetMachineHostName(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return buf;
    buf[0] = '\0';
    char name[64];
    if (gethostname(name, sizeof name) != 0) return buf;
    // gethostname may leave out the terminating zero when it cuts a long name.
    name[sizeof name - 1] = '\0';
    ut_strcpy(buf, size, name);
    return buf;
}

char* GetOSVersionString(char* buf, size_t size) {
    struct utsname u;
    // The caller gets an empty text when uname fails, never old buffer content.
    if (sys_uname(&u) != 0) {
        ut_strcpy(buf, size, "");
        return buf;
    }
    ut_snprintf(buf, size, "%s %s %s", u.sysname, u.release, u.version);
    return buf;
}

char* GetCompactOSVersionString(char* buf, size_t size) {
    struct utsname u;
    if (sys_uname(&u) != 0) {
        ut_strcpy(buf, size, "");
        return buf;
    }
    ut_snprintf(buf, size, "%s %s %s %s", u.sysname, u.release, u.version, u.machine);
    return buf;
}

// Each row is id, name and whether the architecture is big-endian. The row with the null name ends
// the loop in same_endian_as_current and must stay last.
const an_arch_data arch_data[] = {
    {0, "X86", 0}, {1, "IA64", 0},  {2, "X86_64", 0}, {3, "SPARC", 1},   {4, "PPC", 1},   {5, "PPC64LE", 0},
    {6, "ARM", 0}, {7, "ARM64", 0}, {8, "MIPS", 0},   {9, "PA_RISC", 1}, {0, nullptr, 0},
};

// This and GetNativeProcessorArchitecture report what the program was built for. Only
// GetOSProcessorArchitecture asks the running kernel.
char* GetExeProcessorArchitecture(char* buf, size_t size) {
    ut_strcpy(buf, size, kBuildArch);
    return buf;
}

char* GetNativeProcessorArchitecture(char* buf, size_t size) {
    ut_strcpy(buf, size, kBuildArch);
    return buf;
}

// Maps the kernel's machine name to a name in arch_data. The match is exact and case-sensitive, so
// "ppc64le" and "ppc64" stay apart: the first becomes PPC64LE, the second plain PPC. Null means
// the name is not known.
const char* ut_arch_from_machine(const char* m) {
    if (m == nullptr) return nullptr;
    static const struct {
        const char* machine;
        const char* arch;
    } kExact[] = {
        {"x86_64", "X86_64"},   {"ia64", "IA64"},      {"i386", "X86"},         {"i486", "X86"},
        {"i586", "X86"},        {"i686", "X86"},       {"ARM64", "ARM64"},      {"ARM", "ARM"},
        {"ppc64le", "PPC64LE"}, {"aarch64", "ARM64"},  {"arm64", "ARM64"},      {"ppc", "PPC"},
        {"ppc64", "PPC"},       {"sparc", "SPARC"},    {"sparc64", "SPARC"},    {"mips", "MIPS"},
        {"mips64", "MIPS"},     {"parisc", "PA_RISC"}, {"parisc64", "PA_RISC"},
    };
    for (const auto& e : kExact)
        if (strcmp(m, e.machine) == 0) return e.arch;
    if (starts_with(m, "armv")) return "ARM";  // armv6l, armv7l, armv8l: 32-bit ARM
    return nullptr;
}

char* GetOSProcessorArchitecture(char* buf, size_t size) {
    struct utsname u;
    if (sys_uname(&u) != 0) {
        ut_strcpy(buf, size, "");
        return buf;
    }
    const char* arch = ut_arch_from_machine(u.machine);
    // An unknown machine is reported under its own name: "riscv64" stays "riscv64".
    ut_strcpy(buf, size, arch != nullptr ? arch : u.machine);
    return buf;
}

int GetOSIs64Bit() {
    struct utsname u;
    if (sys_uname(&u) != 0) return 0;
    const char* arch = ut_arch_from_machine(u.machine);
    if (arch != nullptr && (strcmp(arch, "X86_64") == 0 || strcmp(arch, "IA64") == 0 ||
                            strcmp(arch, "ARM64") == 0 || strcmp(arch, "PPC64LE") == 0))
        return 1;
    // Catches 64-bit machines whose mapped name does not say so: "ppc64" maps to PPC but contains
    // "64". "s390x" is 64-bit without having the digits in its name.
    return strstr(u.machine, "64") != nullptr || strcmp(u.machine, "s390x") == 0;
}

int same_endian_as_current(const char* platform, const char* os, int* known) {
    *known = 0;
    // Null counts as empty, so both arguments can go to strstr below.
    if (platform == nullptr) platform = "";
    if (os == nullptr) os = "";
    if (strstr(platform, "X86_64") != nullptr) {
        *known = 1;
        return 1;
    }
    // The longest name the platform holds decides: "PPC64LE" holds "PPC" too.
    const an_arch_data* best = nullptr;
    // For "PPC64LE" both "PPC" (3 characters) and "PPC64LE" (7) match and the longer one is kept.
    // Taking the first match would call it big-endian. "ARM64" likewise beats "ARM".
    for (const an_arch_data* row = arch_data; row->name != nullptr; ++row)
        if (strstr(platform, row->name) != nullptr &&
            (best == nullptr || strlen(row->name) > strlen(best->name)))
            best = row;
    if (best != nullptr) {
        *known = 1;
        // The table lists IA64 as little-endian, but HP-UX runs it big-endian, so the operating
        // system overrides the row here.
        if (best->id == 1 && strstr(os, "HP-UX") != nullptr) return 0;
        return best->big_endian == 0;
    }
    // Reached only when no architecture name was recognised; the system name alone then decides.
    // For anything else known stays 0, and the returned 0 is no answer about byte order.
    if (strstr(os, "Linux") != nullptr) {
        *known = 1;
        return 1;
    }
    return 0;
}

// ---- User -----------------------------------------------------------------------------------

int ut_GetUserName(char* buf, size_t size) {
    int expected = kEmpty;
    // The acquire load pairs with the release store of kReady below, so the complete name is
    // visible here.
    if (g_user_state.load(std::memory_order_acquire) == kReady) {
        ut_strcpy(buf, size, g_user_name);
    } else if (g_user_state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) {
        // Only the thread that won the exchange gets here, so nobody else writes the shared
        // buffer. The state must not become kReady before the name is complete.
        compute_user_name(g_user_name, sizeof g_user_name);
        g_user_state.store(kReady, std::memory_order_release);
        ut_strcpy(buf, size, g_user_name);
    } else {
        // Another thread is filling the cache. Looking the name up again on the stack avoids both
        // waiting and reading a half-written name.
        char own[64];
        compute_user_name(own, sizeof own);
        ut_strcpy(buf, size, own);
    }
    return 1;
}

// Null stands for both a failed lookup and a user without a record. The strings of the result lie
// in buffer, which must live as long as they are used.
struct passwd* unix_getpwuid(uid_t uid, struct passwd* record, char* buffer, size_t buffer_length) {
    struct passwd* result = nullptr;
    if (sys_getpwuid_r(uid, record, buffer, buffer_length, &result) != 0) return nullptr;
    return result;
}

int get_user_home_directory(char* buf, int true_home) {
    // The size of buf is not passed in: callers must supply 4097 bytes. A home of 4097 characters
    // or more gives 0 and an empty buffer.
    constexpr size_t kSize = 4097;
    buf[0] = '\0';
    // With true_home the variable is ignored and the password database answers, whatever the user
    // has set HOME to.
    const char* value = true_home ? nullptr : ut_getenv2("HOME");
    // Declared out here, not in the branch below, because value may point into work until it is
    // copied.
    struct passwd record;
    char work[1024];
    if (value == nullptr) {
        struct passwd* pw = unix_getpwuid(getuid(), &record, work, sizeof work);
        if (pw == nullptr || pw->pw_dir == nullptr) return 0;
        value = pw->pw_dir;
    }
    size_t n = strlen(value);
    if (n >= kSize) return 0;
    memcpy(buf, value, n + 1);
    // One trailing slash goes, so callers can append "/" and a name. A home of "/" becomes empty,
    // and the appended name is then still absolute.
    if (n > 0 && buf[n - 1] == '/') buf[n - 1] = '\0';
    return 1;
}

int get_true_user_home_directory(char* buf) {
    return get_user_home_directory(buf, 1);
}

// ---- Files and memory -------------------------------------------------------------------------

void UTFileBitnessInfo::getBitnessInfo(const char* path) {
    // Stays 0 when the file cannot be opened, is too short, is no ELF file or has another class
    // byte.
    bitness = 0;
    if (path == nullptr) return;
    int fd = _posix_open(path, O_RDONLY, 0);
    if (fd < 0) return;
    unsigned char header[52];
    int32_t n = _posix_read(fd, header, sizeof header);
    _posix_close(fd);
    // Five bytes are enough: the mark takes 0 to 3 and the class is byte 4. The literal is split
    // because the E would otherwise be read as another hex digit of \x7f.
    if (n < 5 || memcmp(header,
                        "\x7f"
                        "ELF",
                        4) != 0)
        return;
    if (header[4] == 1)
        bitness = 32;
    else if (header[4] == 2)
        bitness = 64;
}

// Failure is reported as null instead of MAP_FAILED, so callers test the result as they would any
// pointer.
void* unix_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    void* p = mmap(address, length, protection, flags, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
}

int unix_munmap(void* address, size_t length) {
    return munmap(address, length);
}

uint64_t OS_PageSize() {
    return page_size();
}

namespace {
enum class SysCount { total_ram, total_swap, free_swap };

uint64_t system_count(SysCount which) {
    struct sysinfo info;
    if (sys_sysinfo(&info) != 0) return 0;
    // The counts of sysinfo are in units of mem_unit bytes, and a unit of 0 is taken as 1. A count
    // of 1000 with a unit of 4096 gives 4096000 bytes.
    uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    uint64_t count = which == SysCount::total_ram    ? info.totalram
                     : which == SysCount::total_swap ? info.totalswap
                                                     : info.freeswap;
    return times_or_too_large(count, unit);
}
}  // namespace

namespace {
std::atomic<const UTMemoryProbes*> g_memory_probes{nullptr};

// The test's answer when it gave one.
bool probe(uint64_t (*UTMemoryProbes::*member)(), uint64_t* out) {
    // Returns false when no table is set or the member is null; the caller then measures the real
    // system.
    const UTMemoryProbes* p = g_memory_probes.load(std::memory_order_acquire);
    if (p == nullptr || p->*member == nullptr) return false;
    *out = (p->*member)();
    return true;
}
}  // namespace

// Keeps the pointer, not a copy: the table must outlive its use, and null switches the probes off.
void ut_sysinfo_set_memory_probes(const UTMemoryProbes* probes) {
    g_memory_probes.store(probes, std::memory_order_release);
}

uint64_t OS_TotalPhysicalMemory() {
    uint64_t answer;
    if (probe(&UTMemoryProbes::total_physical_fn, &answer)) return answer;
    return system_count(SysCount::total_ram);
}
uint64_t OS_TotalSwap() {
    return system_count(SysCount::total_swap);
}
uint64_t OS_AvailableSwap() {
    return system_count(SysCount::free_swap);
}

uint64_t OS_AvailablePhysicalMemory() {
    uint64_t answer;
    if (probe(&UTMemoryProbes::available_physical_fn, &answer)) return answer;
    // Adds up the MemFree and Cached lines of this text: 1000 kB and 500 kB give 1536000 bytes.
    // Only the first 1023 bytes are read, so both lines must lie within them to be counted.
    char data[1023];
    ssize_t n = read_system_file("/proc/meminfo", data, sizeof data);
    if (n <= 0) return 0;
    const char* p = data;
    const char* end = data + n;
    // A last line cut by a full window is not read.
    bool whole = static_cast<size_t>(n) < sizeof data;
    bool free_seen = false, cached_seen = false;
    uint64_t sum = 0;
    while (p < end) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (eol == nullptr) {
            // After a full read the last line may stop inside a number, and "1234" could look like
            // 12. Leaving it out gives a sum that is too small but not made of a cut figure.
            if (!whole) break;
            eol = end;
        }
        const char* w = p;
        while (w < eol && ascii::is_blank(*w)) ++w;
        if (w == eol) return 0;  // a line without a word: the data is broken
        const char* we = w;
        while (we < eol && !ascii::is_blank(*we)) ++we;
        size_t wl = static_cast<size_t>(we - w);
        // The whole first word must match, so "SwapCached:" is not taken for "Cached:".
        bool is_free = wl == 8 && memcmp(w, "MemFree:", 8) == 0;
        bool is_cached = wl == 7 && memcmp(w, "Cached:", 7) == 0;
        // Only the first line of each kind counts; a repeated one is passed over and not added
        // twice.
        if ((is_free && !free_seen) || (is_cached && !cached_seen)) {
            while (we < eol && ascii::is_blank(*we)) ++we;
            uint64_t kb, bytes;
            // The figure is in kB. A missing number or an overflow in either step gives 0 for the
            // whole answer, not a partial sum.
            if (!parse_u64(we, eol, &kb, nullptr) || __builtin_mul_overflow(kb, 1024, &bytes) ||
                __builtin_add_overflow(sum, bytes, &sum))
                return 0;
            (is_free ? free_seen : cached_seen) = true;
            // Both figures are in, so the rest of the text is not looked at. When only one line
            // turns up, the sum after the loop holds that one alone.
            if (free_seen && cached_seen) return sum;
        }
        // After an unterminated last line this is one past end, which ends the loop. It still lies
        // within data, since such a line is accepted only when the read left room.
        p = eol + 1;
    }
    return sum;
}

uint64_t OS_WorkingSetSize() {
    uint64_t answer;
    if (probe(&UTMemoryProbes::working_set_fn, &answer)) return answer;
    char path[64];
    ut_snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(getpid()));
    char data[4095];
    ssize_t n = read_system_file(path, data, sizeof data);
    if (n <= 0) return 0;
    // The name in parentheses may hold blanks and parentheses: count fields after the last ')'.
    const char* close = static_cast<const char*>(memrchr(data, ')', static_cast<size_t>(n)));
    if (close == nullptr) return 0;
    // Starts behind the name, so for "7 (a) b) S 1" field 0 is "S" although the name holds a blank
    // and a parenthesis.
    const char* p = close + 1;
    const char* end = data + n;
    constexpr int kResidentField = 21;  // fields after the name: state is 0, resident pages 21
    for (int field = 0;; ++field) {
        while (p < end && *p == ' ') ++p;
        // The text ended before the wanted field: no figure can be given.
        if (p >= end) return 0;
        // Leaves the loop with p at the start of the field, before the skip below would pass over
        // it.
        if (field == kResidentField) break;
        while (p < end && *p != ' ') ++p;
    }
    uint64_t pages;
    if (!parse_u64(p, end, &pages, nullptr)) return 0;
    // The field counts pages, so 250 pages of 4096 bytes give 1024000.
    return times_or_too_large(pages, page_size());
}

uint64_t OS_TotalAddressSpace() {
    constexpr uint64_t kLargestSoft = 0x7fffffdffffull;
    constexpr uint64_t kDefault = 0x7fffffe0000ull;
    struct rlimit limit;
    if (sys_getrlimit(RLIMIT_AS, &limit) != 0) return kDefault;
    // A soft limit counts only between 1 and kLargestSoft. RLIM_INFINITY is far above that and 0
    // below it, and both fall back to the default.
    uint64_t total = limit.rlim_cur >= 1 && limit.rlim_cur <= kLargestSoft ? limit.rlim_cur : kDefault;
    // A finite hard limit caps the result, whether it came from the soft limit or the default.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < total) total = limit.rlim_max;
    return total;
}

uint64_t OS_AvailableAddressSpace() {
    uint64_t total = OS_TotalAddressSpace();
    char path[64];
    ut_snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(getpid()));
    char data[256];
    ssize_t n = read_system_file(path, data, sizeof data);
    uint64_t pages;
    // The first number in statm is the size of the whole process in pages. If it cannot be read,
    // nothing is subtracted and the full space is returned.
    if (n <= 0 || !parse_u64(data, data + n, &pages, nullptr)) return total;
    uint64_t size = times_or_too_large(pages, page_size());
    // The size in use can exceed the limit, for instance when the limit was lowered later. The
    // unsigned subtraction would then wrap to a huge figure, so 0 is returned.
    return size > total ? 0 : total - size;
}

// ---- Drives -------------------------------------------------------------------------------------

int ut_drive_type_of_device(unsigned major, bool block, bool character) {
    // The codes are those drive_type_prop turns into text: 2 CD, 4 REMOVABLE, 5 FIXED, 6 RAMDISK
    // and 1 UNKNOWN. Block and character devices number their majors separately, so both the
    // number and the kind of file decide: major 8 is FIXED as a block device and UNKNOWN as a
    // character device.
    switch (major) {
        case 1:
            return block ? 6 : 1;
        case 2:
            return block ? 4 : 1;
        case 9:
        case 37:
        case 206:
            return character ? 4 : block ? 5 : 1;
        case 11:
        case 15:
        case 16:
        case 17:
        case 18:
        case 20:
        case 23:
        case 24:
        case 25:
        case 26:
        case 27:
        case 28:
        case 29:
        case 32:
            return block ? 2 : 4;
        default:
            return block ? 5 : 1;
    }
}

int get_drive_type_for_filename(const char* path) {
    MountEntry entry;
    int found = find_mount(path, &entry);
    int result;
    if (found < 0) {
        // 0 says that the path itself could not be resolved, 1 below that its mount is not known.
        // drive_type_prop reports only the first as a failure.
        result = 0;
    } else if (found > 0) {
        result = 1;
    } else {
        // The layer's status record has no device number of a special file: ask the system.
        struct stat st;
        if (stat(entry.device, &st) != 0) {
            // A network share or a memory file system has no device file to look at, such as
            // "server:/export" or "tmpfs", so the type of the mount decides.
            const char* t = entry.type;
            if (!strcmp(t, "nfs") || !strcmp(t, "smb") || !strcmp(t, "smbfs") || !strcmp(t, "cifs"))
                result = 3;
            else if (!strcmp(t, "tmpfs"))
                result = 7;
            else
                result = 1;
        } else {
            // st_rdev is the device this special file stands for; st_dev would be the file system
            // on which the device file lies.
            result = ut_drive_type_of_device(major(st.st_rdev), S_ISBLK(st.st_mode), S_ISCHR(st.st_mode));
        }
    }
    return result;
}

int drive_type_prop(const char* path, char* buf, size_t size) {
    int type = get_drive_type_for_filename(path);
    // buf is left as it was; only a result of 1 means that it holds a text.
    if (type == 0) return 0;
    const char* text = type == 2   ? "CD"
                       : type == 3 ? "REMOTE"
                       : type == 4 ? "REMOVABLE"
                       : type == 5 ? "FIXED"
                       : type == 6 ? "RAMDISK"
                                   : "UNKNOWN";
    ut_strcpy(buf, size, text);
    return 1;
}

// Numbers the disk that holds the path: the major number in the upper 16 bits, its place among the
// disks of that major in the lower ones, or -1. With sda, sda1 and sdb listed under major 8, a
// path on /dev/sda1 gives 8 * 65536 + 0 = 524288 and one on /dev/sdb1 gives 524289.
int get_drive(const char* path) {
    MountEntry entry;
    int result = -1;
    if (find_mount(path, &entry) == 0 && starts_with(entry.device, "/dev/")) {
        // Skips the 5 characters of "/dev/", since /proc/partitions lists bare names.
        const char* device = entry.device + 5;
        char partitions[4096 + 64];
        FILE* f = system_path(partitions, sizeof partitions, "/proc/partitions")
                      ? _posix_fopen(partitions, "r")
                      : nullptr;
        if (f != nullptr) {
            char line[512];
            char disk[256] = "";
            bool have_disk = false;
            long previous_major = -1;
            int counter = 0;
            // The list opens with a line of column titles and an empty line.
            for (int skip = 0; skip < 2 && _posix_fgets(line, sizeof line, f) != nullptr; ++skip) {
            }
            while (_posix_fgets(line, sizeof line, f) != nullptr) {
                unsigned major_number;
                char name[256];
                if (sscanf(line, "%u %*u %*u %255s", &major_number, name) != 2) continue;
                bool same_major = static_cast<long>(major_number) == previous_major;
                // Disks are counted separately for each major number.
                if (!same_major) counter = 0;
                previous_major = major_number;
                // The kernel lists a disk before its partitions, so "sda1" already matches at the
                // line of "sda" and yields the number of the whole disk.
                if (strncmp(device, name, strlen(name)) == 0) {
                    // The mask keeps the shifted major out of the sign bit, so a found disk never
                    // looks like the -1 for none. The counter still stands at the previous disk,
                    // hence the 1 added.
                    result = static_cast<int>((major_number & 0x7FFF) << 16) + (same_major ? counter + 1 : 0);
                    break;
                }
                // A name that does not extend the current disk's starts a new disk.
                if (!have_disk || !starts_with(name, disk)) {
                    // The first disk of a major keeps 0. Partitions do not get here, because
                    // "sda1" begins with the current disk "sda".
                    if (have_disk && same_major) ++counter;
                    ut_strcpy(disk, sizeof disk, name);
                    have_disk = true;
                }
            }
            _posix_fclose(f);
        }
    }
    return result;
}

// ---- CPU ------------------------------------------------------------------------------------------

namespace {
std::atomic<bool> g_cpu_ready{false};
std::atomic<uint32_t> g_max_leaf{0};
std::atomic<uint32_t> g_max_extended_leaf{0};

struct CPUIDAtLoad {
    // Reads the CPU limits while the library or program loads. Code that runs earlier is covered
    // too, since GetCPUID calls Initialize itself.
    CPUIDAtLoad() { CPUIDInfo::Initialize(); }
} g_cpuid_at_load;

bool vendor_is(const char* vendor) {
    a_cpuid_output r;
    if (!GetCPUID(0, &r)) return false;
    char text[12];
    // The processor spreads the vendor text over ebx, edx and ecx in this order. The 12 characters
    // have no terminating zero, hence memcmp.
    memcpy(text, &r.ebx, 4);
    memcpy(text + 4, &r.edx, 4);
    memcpy(text + 8, &r.ecx, 4);
    return memcmp(text, vendor, 12) == 0;
}
}  // namespace

void CPUIDInfo::Initialize() {
    // Threads that get past this together each ask the processor and store the same values, so no
    // lock is needed.
    if (g_cpu_ready.load(std::memory_order_acquire)) return;
    a_cpuid_output r;
    sys_cpuid(0, 0, &r);
    g_max_leaf.store(r.eax, std::memory_order_relaxed);
    sys_cpuid(0x80000000u, 0, &r);
    g_max_extended_leaf.store(r.eax, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Set last: whoever sees true here also sees both limits stored above.
    g_cpu_ready.store(true, std::memory_order_release);
}

bool CPUIDInfo::initialized() {
    return g_cpu_ready.load(std::memory_order_acquire);
}
uint32_t CPUIDInfo::max_leaf() {
    return g_max_leaf.load(std::memory_order_relaxed);
}
uint32_t CPUIDInfo::max_extended_leaf() {
    return g_max_extended_leaf.load(std::memory_order_relaxed);
}

int GetCPUID(uint32_t leaf, uint32_t subleaf, a_cpuid_output* out) {
    CPUIDInfo::Initialize();
    // Extended leaves start at 0x80000000 and have a limit of their own; measured against the
    // basic limit they would all be refused.
    uint32_t limit = leaf >= 0x80000000u ? CPUIDInfo::max_extended_leaf() : CPUIDInfo::max_leaf();
    // Asked for a basic leaf above its limit, a processor may return data of another leaf, so the
    // request is refused and out is not written.
    if (leaf > limit) return 0;
    sys_cpuid(leaf, subleaf, out);
    return 1;
}

int GetCPUID(uint32_t leaf, a_cpuid_output* out) {
    return GetCPUID(leaf, 0, out);
}

bool IsIntelCPU() {
    return vendor_is("GenuineIntel");
}
bool IsAMDCPU() {
    return vendor_is("AuthenticAMD");
}

int GetCPUBrandString(char* buf, size_t size) {
    // Three leaves of 16 characters and the terminating zero make 49.
    if (buf == nullptr || size < 49) return 0;
    char brand[49];
    for (uint32_t i = 0; i < 3; ++i) {
        a_cpuid_output r;
        if (!GetCPUID(0x80000002u + i, &r)) return 0;
        // Copies the whole record at once, which relies on the four registers lying in the order
        // eax, ebx, ecx, edx with nothing between them.
        memcpy(brand + 16 * i, &r, 16);
    }
    brand[48] = '\0';
    // buf is written only after all three leaves have answered, so a failure leaves it untouched.
    memcpy(buf, brand, sizeof brand);
    return 1;
}

bool IsAESNISupported() {
    if (!IsIntelCPU() && !IsAMDCPU()) return false;
    a_cpuid_output r;
    // Bit 25 of ecx in leaf 1 reports the AES instructions. Processors of other vendors were
    // already turned away above, whatever their bit says.
    return GetCPUID(1, &r) && (r.ecx & (1u << 25)) != 0;
}

bool IsRTMSupported() {
    a_cpuid_output r;
    // Bit 11 of ebx in leaf 7, subleaf 0. A processor whose highest leaf is below 7 answers false
    // through GetCPUID.
    return GetCPUID(7, 0, &r) && (r.ebx & (1u << 11)) != 0;
}

// ---- Runtime ------------------------------------------------------------------------------------

int IsThreaded() {
    // Threads arriving before the answer is stored each work it out themselves.
    int cached = g_threaded.load(std::memory_order_acquire);
    if (cached >= 0) return cached;
    int answer;
    // Both functions are looked up by name at run time. OS_IsThreadedOSThreads decides when it is
    // present; otherwise a pthread_self that exists and returns a nonzero id counts as threaded.
    if (auto fn = UTGetProcAddressAs<int (*)()>(nullptr, "OS_IsThreadedOSThreads")) {
        answer = fn() != 0;
    } else {
        auto self = UTGetProcAddressAs<pthread_t (*)()>(nullptr, "pthread_self");
        answer = self != nullptr && self() != 0;
    }
    g_threaded.store(answer, std::memory_order_release);
    return answer;
}

void ODBCThreadMain() {}

// ---- Seams ----------------------------------------------------------------------------------------

void ut_sysinfo_set_root(const char* root) {
    // Null brings back the real system files.
    ut_strcpy(g_root, sizeof g_root, root != nullptr ? root : "");
    clear_caches();
}

void ut_sysinfo_set_calls(const UTSysInfoCalls* c) {
    // The new table must be in place before the caches are emptied, or they could be filled again
    // from the old calls. The table is kept by pointer and must outlive its use.
    g_calls.store(c, std::memory_order_release);
    clear_caches();
    // Without this Initialize would return at once and keep the limits read through the previous
    // table.
    g_cpu_ready.store(false, std::memory_order_release);
    CPUIDInfo::Initialize();
}
