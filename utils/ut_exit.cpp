/*
 * Gives each thread nested exit points and reports failed assertions and fatal errors. suicide
 * throws, and the innermost spawnp on that thread catches it and returns its code; a per-thread
 * depth tells whether such a catcher exists. A failed assertion is formatted into a fixed buffer,
 * then either traps into an attached debugger or goes to the installed message function before the
 * process aborts. The hooks shared between threads are atomics.
 */
#include "utils/ut_exit.h"

#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The innermost exit point of this thread; depth is enough because frames are strictly nested.
thread_local int t_exit_depth = 0;

std::atomic<a_assert_message_fn> g_assert_fn{&show_assert_message};
std::atomic<a_fatal_sink_fn> g_fatal_sink{nullptr};
std::atomic<const char*> g_status_file{nullptr};

constexpr size_t kAssertTextSize = 256;

// Appends as much of src as fits; the text stays terminated.
void bounded_append(char* out, size_t size, const char* src) {
    // With size 256 and 255 characters present nothing fits beside the terminator; with 250
    // present, room is 5 and src is cut to that.
    size_t len = strnlen(out, size);
    if (len + 1 >= size) return;
    size_t room = size - len - 1;
    size_t n = strnlen(src, room);
    memcpy(out + len, src, n);
    out[len + n] = '\0';
}

// The destructor does the decrement, so the depth also drops when suicide or another exception
// unwinds through spawnp.
struct ExitFrame {
    ExitFrame() { ++t_exit_depth; }
    ~ExitFrame() { --t_exit_depth; }
};
}  // namespace

int spawnp(a_spawnp_fn fn, void* arg) {
    ExitFrame frame;
    try {
        (void)fn(arg);
    } catch (const UTSuicide& s) {
        // 0 is kept for a normal return, so suicide(0) comes back as 1 and the caller still sees
        // an early exit.
        return s.code == 0 ? 1 : s.code;
    }
    return 0;
}

int spawn(a_spawn_fn fn) {
    return spawnp([](void* f) { return reinterpret_cast<a_spawn_fn>(f)(); }, reinterpret_cast<void*>(fn));
}

bool spawned() {
    return t_exit_depth > 0;
}

void suicide(int code) {
    if (!spawned()) {
        // Nothing would catch the exit: that is a broken internal rule, not a user error.
        UT_AssertStrFn("suicide(%d) without an exit point", __FILE__, __LINE__, code);
        // Reached when a debugger is attached, since UT_AssertStrFn then returns and this function
        // must not.
        abort();
    }
    throw UTSuicide{code};
}

void ut_set_fatal_sink(a_fatal_sink_fn fn) {
    g_fatal_sink.store(fn);
}
void ut_set_status_file(const char* path) {
    g_status_file.store(path);
}

void ut_format_assert_text(char* out, const char* message, const char* file, int line, va_list args) {
    out[0] = '\0';
    if (message != nullptr && message[0] != '\0') {
        // The message goes in first, so an overlong one pushes out the file and line. args is read
        // only here.
        vsnprintf(out, kAssertTextSize, message, args);
        bounded_append(out, kAssertTextSize, "\n");
    }
    char num[16];
    snprintf(num, sizeof num, "%d", line);
    bounded_append(out, kAssertTextSize, "File '");
    bounded_append(out, kAssertTextSize, file ? file : "");
    bounded_append(out, kAssertTextSize, "' at line #");
    bounded_append(out, kAssertTextSize, num);
    bounded_append(out, kAssertTextSize, "\n");
    bounded_append(out, kAssertTextSize, "Aborting execution...");
}

extern "C" {

void UT_AssertStrFn(const char* message, const char* file, int line, ...) {
    char text[kAssertTextSize];
    va_list args;
    va_start(args, line);
    ut_format_assert_text(text, message, file, line, args);
    va_end(args);
    // Under a debugger the trap has already stopped the thread; resuming returns to the caller
    // instead of aborting.
    if (ut_enter_debugger(text)) return;
    int cont = 0;
    ut_assert_message(text, "Assertion Failure", 0, &cont);
    abort();
}

void UT_AssertSetMessageFn(a_assert_message_fn fn) {
    g_assert_fn.store(fn);
}

void ut_assert_message(const char* text, const char* title, int interactive, int* out_continue) {
    // One load serves both check and call, so a concurrent change to null cannot slip in between.
    a_assert_message_fn fn = g_assert_fn.load();
    if (fn != nullptr) fn(text, title, interactive, out_continue);
}

namespace {

// Standard error directly: the base sits below the file layer, and a failing assertion should
// reach the terminal whatever state that layer is in.
void write_stderr(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(2, text, left);
        // An interrupted write is retried and a partial one continued; any other failure drops the
        // rest of the text.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void show_assert_message(const char* text, const char* title, int /*interactive*/, int* out_continue) {
    if (title == nullptr) title = "";
    if (text == nullptr) text = "";
    write_stderr("*** ");
    write_stderr(title);
    write_stderr(" ***\n");
    write_stderr(text);
    write_stderr("\nY\n");
    if (out_continue) *out_continue = 1;
}

void GenerateErrorLog(const char* text, const char* ident) {
    openlog(ident, 0, LOG_USER);
    syslog(LOG_ERR, "%s", text);
    closelog();
}

// Returns to its caller rather than ending the process. The system log gets the text whether or
// not a sink is set.
void ut_fatal(const char* text) {
    if (text == nullptr) text = "Unknown error";
    GenerateErrorLog(text, "SQLTessary");
    if (a_fatal_sink_fn sink = g_fatal_sink.load()) {
        sink(text);
        return;
    }
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

int ut_out_of_memory(void) {
    return 0;
}

int ut_debugger_present(void) {
    const char* path = g_status_file.load();
    int fd = open(path ? path : "/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[257];
    ssize_t n;
    do {
        // A single read of at most 256 bytes leaves room for the terminator; a TracerPid entry
        // beyond them counts as no debugger.
        n = read(fd, buf, 256);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* p = strstr(buf, "TracerPid:");
    if (p == nullptr) return 0;
    p += strlen("TracerPid:");
    while (*p == '\t' || *p == ' ') ++p;
    // Process ids carry no leading zero, so the first digit decides: "0" means untraced, "1234"
    // traced.
    return *p >= '1' && *p <= '9';
}

int ut_enter_debugger(const char* /*text*/) {
    // Without a tracer the trap signal would by default kill the process, so it is raised only
    // when one is attached.
    if (!ut_debugger_present()) return 0;
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#else
    raise(SIGTRAP);
#endif
    return 1;
}

int ut_start_debugger(const char* /*text*/) {
    return 0;
}

void ut_set_debugger_thread_name(const char* format, ...) {
    if (format == nullptr) return;
    // Linux allows 16 bytes for a thread name, terminator included; truncating here keeps
    // pthread_setname_np from rejecting a longer one.
    char name[16];
    va_list args;
    va_start(args, format);
    vsnprintf(name, sizeof name, format, args);
    va_end(args);
    pthread_setname_np(pthread_self(), name);
}
}
