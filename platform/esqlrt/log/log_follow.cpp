// Commit notification for followers of a log: the writer counts the changes of each log file
// (by its real path) and wakes whoever waits for the next one, so that a reader at the end of
// the log sleeps until there is something to read instead of asking in a loop. A cancel of a
// request wakes every follower, each of which sees whether it is its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/esqlrt/log/log_writer.h"
#include "platform/esqlrt/store/dbstore.h"

namespace esqlrt {
namespace {

std::mutex g_change_lock;
std::condition_variable g_change;
std::map<std::string, uint64_t> g_changes;  // by the log's real path

}  // namespace

void log_changed_at(const std::string& key) {
    {
        std::lock_guard<std::mutex> guard(g_change_lock);
        ++g_changes[key];
    }
    g_change.notify_all();
}

std::string log_follow_key(const std::string& log) {
    return resolved_path(log);
}

uint64_t log_changes(const std::string& key) {
    std::lock_guard<std::mutex> guard(g_change_lock);
    auto it = g_changes.find(key);
    return it == g_changes.end() ? 0 : it->second;
}

bool log_wait_change(const std::string& key, uint64_t seen, int ms, const std::atomic<bool>& cancel) {
    std::unique_lock<std::mutex> guard(g_change_lock);
    bool changed = false;
    g_change.wait_for(guard, std::chrono::milliseconds(ms), [&] {
        auto it = g_changes.find(key);
        changed = it != g_changes.end() && it->second != seen;
        return changed || cancel.load();
    });
    return changed;
}

void log_wake_followers() {
    // Taken, so that a follower that has just found no cancel is already waiting when told.
    { std::lock_guard<std::mutex> guard(g_change_lock); }
    g_change.notify_all();
}

}  // namespace esqlrt
