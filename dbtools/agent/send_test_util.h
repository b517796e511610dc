// File links for the send side's tests: a layer that sends from one address, and the messages that
// reached an address read back in order as headers and operations.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/msg_layer.h"
#include "testkit/msg_capture.h"
#include "testkit/product_library.h"
#include "testkit/resfile_writer.h"

struct ReceivedMsg {
    a_msg_header header;
    std::vector<std::pair<char, std::string>> ops;
    // The S operations' texts, in order.
    std::vector<std::string> statements() const {
        std::vector<std::string> out;
        for (const auto& [letter, text] : ops)
            if (letter == 'S') out.push_back(text);
        return out;
    }
};

class FileLinks {
  public:
    struct Layer {
        RegistrySettingsFactory factory;
        a_message_layer* layer = nullptr;
        ~Layer() { MessageFini(layer); }
    };
    // A layer whose own address is `address`; messages of at most max_length bytes.
    a_message_layer* open(Layer* l, const char* address, int compression = 6, size_t max_length = 50000) {
        l->factory.writeGlobalOverlaySetting("directory", dir_.path().c_str());
        l->factory.writeGlobalOverlaySetting("accepts_binary", "yes");
        a_link_init init = {"file", "", address};
        l->layer =
            MessageInit(testkit::MessageCapture::callback(), testkit::MessageCapture::callback(), &l->factory,
                        &init, 1, nullptr, max_length, 1 << 20, "pub", compression, 0, 0, nullptr);
        return l->layer;
    }
    // Every message waiting at the address, oldest first; they are deleted.
    std::vector<ReceivedMsg> drain(const char* address) {
        std::vector<ReceivedMsg> out;
        Layer l;
        if (open(&l, address) == nullptr) {
            ADD_FAILURE() << "no layer at " << address;
            return out;
        }
        a_receive_message* r = nullptr;
        an_op_info* op = OpInfoInit();
        while (MessageReceive(l.layer, &r) == kMsgOk) {
            const char* data = nullptr;
            size_t length = 0;
            EXPECT_EQ(MessageContent(l.layer, r, &data, &length), kMsgOk);
            ReceivedMsg m;
            EXPECT_TRUE(parse_header(data, length, &m.header));
            const char* body = data + kMsgHeaderLength;
            size_t remaining = length - kMsgHeaderLength;
            char letter = 0;
            while (remaining > 0 && next_operation(nullptr, &body, &remaining, &letter, op) == 1)
                m.ops.emplace_back(letter, std::string(op->text.data, strnlen(op->text.data, op->text.used)));
            out.push_back(std::move(m));
            MessageDelete(l.layer, r);
        }
        OpInfoFini(op);
        return out;
    }
    const std::string& root() const { return dir_.path(); }

  private:
    testkit::ScopedEnv path_{"LD_LIBRARY_PATH", message_plugin_path().c_str()};
    testkit::TempDir dir_;
    testkit::MessageCapture cap_;
};
