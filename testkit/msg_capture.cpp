/*
 * Records messages through a plain function pointer, which can carry no object, so the list and
 * the answer are process-wide and guarded by one mutex. Constructing a capture empties the list
 * and sets the answer, so two alive at once would share both.
 */
#include "testkit/msg_capture.h"

#include <mutex>

#include "frame/messages.h"

namespace testkit {

namespace {

std::mutex g_mutex;
std::vector<CapturedMessage> g_messages;
short g_answer = 0;

short capture(const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The flag keeps a null text distinct from an empty one, since both are stored as "".
    g_messages.push_back(CapturedMessage{text == nullptr, text ? text : "", GetLastMessageId()});
    return g_answer;
}

}  // namespace

MessageCapture::MessageCapture(short answer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.clear();
    g_answer = answer;
}

MessageCapture::~MessageCapture() {
    clear();
}

a_message_callback MessageCapture::callback() {
    return capture;
}

std::vector<CapturedMessage> MessageCapture::messages() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_messages;
}

void MessageCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.clear();
}

}  // namespace testkit
