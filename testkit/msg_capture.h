// Captures what reaches a message callback: each text (or that it was null) and the message
// number the library had set while the callback ran.
#pragma once
#include <string>
#include <vector>

#include "kxtool.h"

namespace testkit {

struct CapturedMessage {
    bool null_text;
    std::string text;
    unsigned id;  // GetLastMessageId() inside the callback
};

// While alive, callback() records into messages(); the callback answers `answer`.
class MessageCapture {
  public:
    explicit MessageCapture(short answer = 0);
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    static a_message_callback callback();
    // A copy: the capture is process-wide, and another thread may add to it or clear it.
    std::vector<CapturedMessage> messages() const;
    void clear();
};

}  // namespace testkit
