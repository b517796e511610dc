#include "frame/server_messages.h"

#include <map>
#include <mutex>
#include <string>

#include "frame/messages.h"

namespace {

// Which callback receives the server messages of each area.
std::mutex g_lock;
std::map<const _sqlca*, a_message_callback>& registry() {
    static std::map<const _sqlca*, a_message_callback> r;
    return r;
}

void deliver_server_message(_sqlca* area, unsigned char, int32_t, unsigned short length, const char* text) {
    a_message_callback cb = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = registry().find(area);
        if (it != registry().end()) cb = it->second;
    }
    if (!cb || !text) return;
    const std::string copy(text, length);
    Message(cb, "%1!s!", copy.c_str());
}

}  // namespace

void ForwardServerMessages(_sqlca* ca, a_message_callback cb) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        registry()[ca] = cb;
    }
    db_register_a_callback(ca, DB_CALLBACK_MESSAGE, reinterpret_cast<a_db_callback>(deliver_server_message));
}

void StopServerMessages(_sqlca* ca) {
    std::lock_guard<std::mutex> guard(g_lock);
    registry().erase(ca);
}
