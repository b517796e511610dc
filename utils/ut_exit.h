// Exit points, assertions and fatal errors.
// spawnp/spawn register a per-thread exit point; suicide(code) leaves to the innermost
// one. The exit is a C++ exception so that destructors run and locks are released on
// the way out; it must never cross a C frame (callbacks into callers, zlib, plug-ins).
#pragma once
#include <cstdarg>
#include <cstdint>

typedef int (*a_spawn_fn)(void);
typedef int (*a_spawnp_fn)(void*);

int spawnp(a_spawnp_fn fn, void* arg);
int spawn(a_spawn_fn fn);
bool spawned();
[[noreturn]] void suicide(int code);

// Thrown by suicide; caught only by spawnp/spawn. Code that catches everything must rethrow it.
struct UTSuicide {
    int code;
};

typedef void (*a_assert_message_fn)(const char* text, const char* title, int interactive, int* out_continue);

extern "C" {
void UT_AssertStrFn(const char* message, const char* file, int line, ...);
void UT_AssertSetMessageFn(a_assert_message_fn fn);
void ut_assert_message(const char* text, const char* title, int interactive, int* out_continue);
void show_assert_message(const char* text, const char* title, int interactive, int* out_continue);
void ut_fatal(const char* text);
void GenerateErrorLog(const char* text, const char* ident);
int ut_out_of_memory(void);
int ut_debugger_present(void);
int ut_enter_debugger(const char* text);
int ut_start_debugger(const char* text);
void ut_set_debugger_thread_name(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

#define UT_ASSERT(cond)                                         \
    do {                                                        \
        if (!(cond)) UT_AssertStrFn(#cond, __FILE__, __LINE__); \
    } while (0)

// Test seams: where fatal lines go besides the system log (null: standard output), and
// the file read for the tracer check (null: "/proc/self/status").
typedef void (*a_fatal_sink_fn)(const char* text);
void ut_set_fatal_sink(a_fatal_sink_fn fn);
void ut_set_status_file(const char* path);
// Builds the assertion text as UT_AssertStrFn does (256 bytes at most, truncated).
void ut_format_assert_text(char* out, const char* message, const char* file, int line, va_list args);
