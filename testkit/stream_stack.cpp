/*
 * Builds a client stream stack by registering the linked-in layers, parsing the options and asking
 * the factory for the protocol's stack, then opens it if asked; a failed parse, creation or
 * opening leaves the handle null.
 */
#include "testkit/stream_stack.h"

#include "utils/config/option_list.h"

namespace testkit {

StreamStack::StreamStack(const std::string& options, const char* protocol, bool open,
                         DBTYCIEnvironment* crypto) {
    CSSRegisterLinkedStreams(&factory_);
    if (crypto) factory_.SetCryptoEnvironment(crypto);
    options_ = CreateOptionList();
    if (options_->Parse(options.c_str(), true) == 0)
        handle_ = factory_.CreateStream(protocol, &error_, options_, &callbacks_, nullptr);
    if (handle_ && open) {
        opened_ = handle_->top->OpenConnection();
        if (!opened_) {
            factory_.DestroyStream(handle_);
            handle_ = nullptr;
        }
    }
}

StreamStack::~StreamStack() {
    if (handle_) {
        // Only a stack that was opened is closed before it is destroyed.
        if (opened_) handle_->top->CloseConnection();
        factory_.DestroyStream(handle_);
    }
    options_->Destroy();
}

}  // namespace testkit
