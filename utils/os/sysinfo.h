// Machine, user and system information: environment, host and system names, processor
// architecture, user name and home directory, ELF class of a file, memory mapping, drive kinds,
// memory and address-space figures, CPU identification, the threaded-runtime question.
// Every function may run in any thread. Text results are bounded copies into the caller's
// buffer (cut to fit, terminated when the size allows).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct passwd;
struct rlimit;
struct sysinfo;
struct utsname;

// ---- Environment ------------------------------------------------------------------------------

// Null when the variable is unset; otherwise its value (an empty one included) copied into buf.
char* ut_getenv(const char* name, char* buf, size_t size);
const char* ut_getenv2(const char* name);  // the value itself, or null

// ---- Host and system ------------------------------------------------------------------------

char* GetMachineHostName(char* buf, size_t size);  // empty when the name cannot be read
// System name, release and version (the compact form adds the machine), separated by blanks.
// Empty when the system cannot be asked.
char* GetOSVersionString(char* buf, size_t size);
char* GetCompactOSVersionString(char* buf, size_t size);

// Architecture names: X86, IA64, X86_64, SPARC, PPC, PPC64LE, ARM, ARM64, MIPS, PA_RISC.
struct an_arch_data {
    int32_t id;
    const char* name;
    int32_t big_endian;
};
extern const an_arch_data arch_data[];  // ended by a row with a null name

// This build's architecture.
char* GetExeProcessorArchitecture(char* buf, size_t size);
char* GetNativeProcessorArchitecture(char* buf, size_t size);
// The running system's architecture, from its machine name. A machine name that names none
// of the table's architectures is given as it stands (never as this build's architecture).
char* GetOSProcessorArchitecture(char* buf, size_t size);
// The table name of a machine name as the system reports it, or null.
const char* ut_arch_from_machine(const char* machine);
// 1 on a 64-bit system (X86_64, IA64, ARM64, PPC64LE, or another machine name with "64").
int GetOSIs64Bit();
// Whether data written on the platform (an architecture name) under the system os has this
// build's byte order. *known: 1 when the answer rests on the names, else 0 (result 0).
int same_endian_as_current(const char* platform, const char* os, int* known);

// ---- User -------------------------------------------------------------------------------------

// The real user's login name (the user id in decimal when the password database has none),
// found once per process (at most 63 characters). Returns 1.
int ut_GetUserName(char* buf, size_t size);
// The re-entrant password lookup: the record, or null.
struct passwd* unix_getpwuid(uid_t uid, struct passwd* record, char* buffer, size_t buffer_length);
// buf holds at least 4097 bytes. true_home 0: HOME when set, else the password database;
// 1: the password database only. One trailing "/" is removed. 1, or 0 (empty) for no value or
// a value of 4097 bytes or more.
int get_user_home_directory(char* buf, int true_home);
int get_true_user_home_directory(char* buf);

// ---- Files and memory -------------------------------------------------------------------------

struct UTFileBitnessInfo {
    uint32_t bitness = 0;  // 32, 64, or 0 when it cannot be told
    void getBitnessInfo(const char* path);
};

void* unix_mmap(void* address, size_t length, int protection, int flags, int fd,
                off_t offset);  // null on failure
int unix_munmap(void* address, size_t length);

// Memory figures in bytes. 0 means unknown (the system could not be asked or answered
// nonsense); a figure too large for 64 bits is 2^64 minus the page size.
uint64_t OS_PageSize();
uint64_t OS_TotalPhysicalMemory();
uint64_t OS_TotalSwap();
uint64_t OS_AvailableSwap();
uint64_t OS_AvailablePhysicalMemory();  // free plus cached, from the memory information file
uint64_t OS_WorkingSetSize();           // resident pages of this process
// The address-space limit (8 TiB less 128 KiB when there is none), lowered to the hard limit.
uint64_t OS_TotalAddressSpace();
// The total less this process's size; the total when the size cannot be read.
uint64_t OS_AvailableAddressSpace();

// ---- Drives -----------------------------------------------------------------------------------

// Drive kinds: 0 no answer (no such path), 1 unknown, 2 CD, 3 remote, 4 removable, 5 fixed,
// 6 RAM disk, 7 memory file system.
int get_drive_type_for_filename(const char* path);
// The kind's text ("CD", "REMOTE", "REMOVABLE", "FIXED", "RAMDISK", "UNKNOWN"): 1, or 0 with buf
// untouched when there is no answer.
int drive_type_prop(const char* path, char* buf, size_t size);
// The kind of a device by its major number; block and character tell the device file's type.
int ut_drive_type_of_device(unsigned major, bool block, bool character);
// The physical disk of the path: its device's major number << 16 | the disk's index among the
// disks of that major (a partition gives its disk). -1 when unknown.
int get_drive(const char* path);

// ---- CPU --------------------------------------------------------------------------------------

struct a_cpuid_output {
    uint32_t eax, ebx, ecx, edx;
};

// The highest standard and extended leaves, read once (when the library loads).
class CPUIDInfo {
  public:
    static void Initialize();
    static bool initialized();
    static uint32_t max_leaf();
    static uint32_t max_extended_leaf();
};

// 0 (out untouched) for a leaf above the highest of its range; else 1.
int GetCPUID(uint32_t leaf, uint32_t subleaf, a_cpuid_output* out);
int GetCPUID(uint32_t leaf, a_cpuid_output* out);
bool IsIntelCPU();
bool IsAMDCPU();
// The 48-character brand text; buf needs 49 bytes (else 0, nothing written). 0 when unknown.
int GetCPUBrandString(char* buf, size_t size);
bool IsAESNISupported();  // Intel or AMD only
bool IsRTMSupported();

// ---- Runtime ----------------------------------------------------------------------------------

// Whether the threaded runtime is active; asked once.
int IsThreaded();
void ODBCThreadMain();

// ---- Test seams -------------------------------------------------------------------------------

// Files under "/proc" and "/etc" are read below this root (null or "": the real root). Clears
// the per-process caches.
void ut_sysinfo_set_root(const char* root);
// The system calls below this layer; a null member, or a null table, means the system's own.
// The table must outlive its use. Installing one clears the per-process caches and reads the
// CPU's leaves again.
struct UTSysInfoCalls {
    int (*uname_fn)(struct utsname* out);
    int (*sysinfo_fn)(struct sysinfo* out);
    int (*getrlimit_fn)(int resource, struct rlimit* out);
    int (*getpwuid_r_fn)(uid_t uid, struct passwd* record, char* buffer, size_t length,
                         struct passwd** result);
    void (*cpuid_fn)(uint32_t leaf, uint32_t subleaf, a_cpuid_output* out);
    long (*page_size_fn)();
};
void ut_sysinfo_set_calls(const UTSysInfoCalls* calls);
// The three memory figures the page caches ask for, answered by the test instead of the system.
// A null member, or a null table, means the system's answer. The table must outlive its use.
struct UTMemoryProbes {
    uint64_t (*total_physical_fn)();
    uint64_t (*available_physical_fn)();
    uint64_t (*working_set_fn)();
};
void ut_sysinfo_set_memory_probes(const UTMemoryProbes* probes);
