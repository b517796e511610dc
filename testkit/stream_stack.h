// One client stream stack from the factory (linked-in layers registered) over an options text,
// opened on request; destroyed with the object. top() is null when it could not be made or opened.
// TLS stacks ("tls", "https") take the crypto environment they are to use.
#pragma once
#include <string>

#include "streams/factory/css_factory.h"

class OptionList;
class DBTYCIEnvironment;

namespace testkit {

class StreamStack {
  public:
    explicit StreamStack(const std::string& options, const char* protocol = "tcpip", bool open = true,
                         DBTYCIEnvironment* crypto = nullptr);
    ~StreamStack();
    StreamStack(const StreamStack&) = delete;
    StreamStack& operator=(const StreamStack&) = delete;
    ClientSyncStream* top() { return handle_ ? handle_->top : nullptr; }
    CSSError& error() { return error_; }
    // The layers keep a pointer to these: a blocking callback set after creation takes effect.
    CSSCallbacks& callbacks() { return callbacks_; }

  private:
    CSSCallbacks callbacks_;
    CSSError error_{&callbacks_};
    CSSFactory factory_;
    OptionList* options_ = nullptr;
    ClientUserStreamInstance* handle_ = nullptr;
    bool opened_ = false;
};

}  // namespace testkit
