// Test controls: scripted answers, the call record, injected server messages.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "esqlrt_control.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/tokens.h"
#include "platform/esqlrt/store/header_copy.h"

// Holds the process-wide state through which tests steer the runtime: scripted rules, queued
// messages, a backup capability, a few switches and a trace callback. The exported functions fill
// that state, and the functions of the esqlrt namespace hand it to the runtime. Rules, messages
// and the capability share one lock, while the trace callback and its context have another. Atomic
// flags beside the rules and messages let a call with nothing scripted return before it takes the
// lock. Exported functions that allocate catch exceptions and return 0.
#define ESQLRT_API extern "C" __attribute__((visibility("default")))

namespace esqlrt {
namespace {

// A rule counts each match in hits, whether it answers or not. With nth 0 it answers them all;
// with nth 2 it answers when hits reaches 2 and stays silent at 1 and 3.
struct Rule {
    int id;
    std::string pattern;
    unsigned nth;
    unsigned hits = 0;
    ScriptAnswer answer;
    std::string replacement;
};

// A null area means the message goes to whichever connection delivers next.
struct Message {
    const _sqlca* area;
    unsigned char type;
    int32_t code;
    std::string text;
};

std::mutex g_lock;
std::vector<Rule> g_rules;
std::deque<Message> g_messages;
int g_next_rule = 1;
// Above 9 the server reads blocks for the parallel backup; from 21 it also waits after the end.
const char kCapability[] = "20";
std::string g_capability = kCapability;
// This flag and the next are written under g_lock and read without it, so they must be stored
// again whenever their container gains its first entry or loses its last.
std::atomic<bool> g_has_rules{false};
std::atomic<bool> g_has_messages{false};
std::atomic<bool> g_plan_cache{true};
std::atomic<unsigned long> g_engine_prepares{0};

// Keeps the callback and its context a matching pair. The callback runs while this lock is held,
// so it must not set the trace or make a traced call itself.
std::mutex g_trace_lock;
std::atomic<esqlrt_trace_fn> g_trace{nullptr};
void* g_trace_context = nullptr;

// Script patterns: white space runs count as one blank, letters ignore case, '*' takes any text.
bool glob_match(std::string_view pattern, std::string_view text) {
    auto collapse = [](std::string_view s) {
        std::string out;
        bool space = false;
        for (char c : s) {
            if (sql::is_space(c)) {
                space = true;
                continue;
            }
            // A blank is written only once another character follows, so leading and trailing
            // white space vanish: "  SELECT  1 " becomes "select 1".
            if (space && !out.empty()) out.push_back(' ');
            space = false;
            out.push_back(ascii_lower(c));
        }
        return out;
    };
    std::string p = collapse(pattern), t = collapse(text);
    // Iterative wildcard match: remember the last star and retry from one character further.
    size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string::npos) {
            // The last star takes one character more and the rest of the pattern is tried again
            // behind it.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace

bool control_match(const std::string& text, std::string* replacement, ScriptAnswer* answer) {
    if (!g_has_rules.load()) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    // Rules are tried in the order they were added. One skipped because of nth has still counted
    // its hit, and a later rule may answer instead.
    for (Rule& r : g_rules) {
        if (!glob_match(r.pattern, text)) continue;
        ++r.hits;
        if (r.nth != 0 && r.hits != r.nth) continue;
        *replacement = r.replacement;
        *answer = r.answer;
        return true;
    }
    return false;
}

void control_deliver_messages(Connection& conn) {
    if (!g_has_messages.load()) return;
    std::vector<Message> due;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto it = g_messages.begin(); it != g_messages.end();) {
            if (!it->area || it->area == conn.area->ca) {
                due.push_back(std::move(*it));
                it = g_messages.erase(it);
            } else {
                ++it;
            }
        }
        // Messages for other areas may remain, so the flag follows the queue and is not simply
        // cleared.
        g_has_messages.store(!g_messages.empty());
    }
    // Outside the lock: the callback may call back into the runtime.
    for (const Message& m : due) send_message(conn, m.type, m.code, m.text);
}

std::string control_backup_capability() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_capability;
}

bool control_tracing() {
    return g_trace.load() != nullptr;
}

void control_trace(int phase, const char* call, const _sqlca* area, const std::string& text,
                   int32_t sqlcode) {
    std::lock_guard<std::mutex> guard(g_trace_lock);
    esqlrt_trace_fn fn = g_trace.load();
    if (fn) fn(g_trace_context, phase, call, area, text.c_str(), sqlcode);
}

}  // namespace esqlrt

using namespace esqlrt;

ESQLRT_API int esqlrt_control_script(const char* pattern, unsigned int nth, int phase, int32_t sqlcode,
                                     const char* message, const char* replacement) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        Rule r;
        r.id = g_next_rule++;
        r.pattern = pattern ? pattern : "*";
        r.nth = nth;
        r.answer.phase = phase;
        r.answer.sqlcode = sqlcode;
        r.answer.message = message ? message : "";
        r.replacement = replacement ? replacement : "";
        g_rules.push_back(std::move(r));
        g_has_rules.store(true);
        return g_rules.back().id;
    } catch (...) {
        return 0;
    }
}

// Counts matches, not answers; an unknown number, or one removed by a reset, gives 0.
ESQLRT_API unsigned int esqlrt_control_script_hits(int rule) {
    return guarded(nullptr, static_cast<unsigned int>(0), [&]() -> unsigned int {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Rule& r : g_rules)
            if (r.id == rule) return r.hits;
        return 0;
    });
}

// The trace callback, the prepare count and the next rule number are left alone, so a number from
// before the reset cannot name a later rule.
ESQLRT_API void esqlrt_control_reset(void) {
    guarded(nullptr, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        g_rules.clear();
        g_messages.clear();
        g_capability = kCapability;
        g_has_rules.store(false);
        g_has_messages.store(false);
        set_procedure_step_limit(0);
        set_header_writes(nullptr);
        set_header_flushes(nullptr);
        g_plan_cache.store(true);
    });
}

ESQLRT_API void esqlrt_control_plan_cache(int enabled) {
    g_plan_cache.store(enabled != 0);
}

ESQLRT_API unsigned long esqlrt_control_engine_prepares(void) {
    return g_engine_prepares.load();
}

bool esqlrt::control_plan_cache() {
    return g_plan_cache.load(std::memory_order_relaxed);
}

void esqlrt::control_count_prepare() {
    g_engine_prepares.fetch_add(1, std::memory_order_relaxed);
}

ESQLRT_API void esqlrt_control_procedure_steps(unsigned long steps) {
    set_procedure_step_limit(steps);
}

namespace {
esqlrt_write_fn g_file_write = nullptr;
ssize_t file_write(int fd, const void* data, size_t size, off_t offset) {
    return g_file_write(fd, data, size, offset);
}
}  // namespace

ESQLRT_API void esqlrt_control_file_writes(esqlrt_write_fn function) {
    g_file_write = function;
    // The wrapper is installed only with a function behind it, because it calls g_file_write
    // without a check.
    set_header_writes(function ? file_write : nullptr);
}

ESQLRT_API void esqlrt_control_file_flushes(esqlrt_flush_fn function) {
    set_header_flushes(function);
}

ESQLRT_API int esqlrt_control_inject_message(const _sqlca* area, unsigned char type, int32_t code,
                                             const char* text) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        g_messages.push_back(Message{area, type, code, text ? text : ""});
        g_has_messages.store(true);
        return 1;
    } catch (...) {
        return 0;
    }
}

ESQLRT_API int esqlrt_control_backup_capability(const char* value) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        // Null brings back the default capability.
        g_capability = value ? value : kCapability;
        return 1;
    } catch (...) {
        return 0;
    }
}

ESQLRT_API void esqlrt_control_trace(esqlrt_trace_fn function, void* context) {
    guarded(nullptr, [&] {
        std::lock_guard<std::mutex> guard(g_trace_lock);
        g_trace_context = context;
        g_trace.store(function);
    });
}
