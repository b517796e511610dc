/*
 * Keeps one table, guarded by one mutex, from connection area to callback; the function registered
 * with the runtime looks the area up there and delivers the text.
 */
#include "frame/server_messages.h"

#include <map>
#include <mutex>
#include <string>

#include "frame/messages.h"

namespace {

struct a_forward {
    a_message_callback cb;
    bool warnings_only;
};

// Which callback receives the server messages of each area.
std::mutex g_lock;
std::map<const _sqlca*, a_forward>& registry() {
    static std::map<const _sqlca*, a_forward> r;
    return r;
}

void deliver_server_message(_sqlca* area, unsigned char type, int32_t, unsigned short length,
                            const char* text) {
    // Copied out under the lock so that the callback runs without it: one that called
    // StopServerMessages would otherwise wait on a mutex its own thread holds.
    a_forward to{nullptr, false};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = registry().find(area);
        if (it != registry().end()) to = it->second;
    }
    a_message_callback cb = to.warnings_only && type != MESSAGE_TYPE_WARNING ? nullptr : to.cb;
    if (!cb || !text) return;
    const std::string copy(text, length);
    Message(cb, "%1!s!", copy.c_str());
}

}  // namespace

void ForwardServerMessages(_sqlca* ca, a_message_callback cb, bool warnings_only) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Stored before the registration below, so that the first message already finds its entry.
        registry()[ca] = {cb, warnings_only};
    }
    db_register_a_callback(ca, DB_CALLBACK_MESSAGE, reinterpret_cast<a_db_callback>(deliver_server_message));
}

void StopServerMessages(_sqlca* ca) {
    std::lock_guard<std::mutex> guard(g_lock);
    registry().erase(ca);
}
