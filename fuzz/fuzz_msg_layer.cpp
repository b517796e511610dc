// The agent's message layer over the file link, as the receive side reads an inbox: a file any
// sender could have put there, or a message the layer itself built and sent, taken from the link,
// decoded (with or without the encoder of text-only links) and checked for its authentication tag.
// Checks: a decoded message starts with a header of 64 hexadecimal digits; a message is authentic
// for a user with a key only when its coded bytes end with the tag made under that key over them
// (a forged or missing tag never passes); a message the layer built reads back with every
// operation's letter and text as appended, authentic exactly when the sender tagged it under the
// receiver's key; every message read is deleted from the inbox.
//
// Input: a control byte (bit 0: a link that takes bytes; bit 1: through the encoder; bit 2: the
// receiver holds a key for the sender; bit 3: the sender tags under that key; bit 4: the rest are
// operations to build and send, else the file's bytes; bits 5-6:
// compression 0, 6, 9 or the pre60 coding), then the file, or operations: a byte for the letter, a length
// byte, the text (as it should read back; the send side's escaping is applied).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_auth.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/msg_layer.h"
#include "fuzz_msg_ops.h"

namespace {

constexpr size_t kMax = 200000;
const char kKey[] = "fuzz message key";
const char kOtherKey[] = "another key";

short quiet(const char*) {
    return 0;
}

std::string g_root;

struct Layer {
    RegistrySettingsFactory factory;
    a_message_layer* layer = nullptr;
    Layer(const char* address, uint8_t control, int compression) {
        factory.writeGlobalOverlaySetting("directory", g_root.c_str());
        factory.writeGlobalOverlaySetting("accepts_binary", control & 1 ? "yes" : "no");
        if (control & 2) factory.writeGlobalOverlaySetting("encode_dll", "libmsgcodec17_r.so");
        a_link_init init = {"file", "", address};
        layer = MessageInit(quiet, quiet, &factory, &init, 1, nullptr, kMax, 1 << 20, "pub", compression, 0,
                            0, nullptr);
    }
    ~Layer() { MessageFini(layer); }
};

std::vector<std::string> inbox(const char* address) {
    std::vector<std::string> names;
    if (DIR* d = opendir((g_root + "/" + address).c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A run that stopped early may have left a message behind.
void empty(const char* address) {
    const std::string dir = g_root + "/" + address;
    mkdir(dir.c_str(), 0700);
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

std::vector<std::pair<char, std::string>> parse_ops(const char* body, size_t left) {
    std::vector<std::pair<char, std::string>> ops;
    an_op_info* op = OpInfoInit();
    if (op == nullptr) abort();
    char letter;
    while (left > 0 && next_operation(quiet, &body, &left, &letter, op) == 1)
        ops.emplace_back(letter, std::string(op->text.data, op->text.used));
    OpInfoFini(op);
    return ops;
}

bool hex_header(const char* data, size_t length) {
    if (length < kMsgHeaderLength) return false;
    for (size_t i = 0; i < kMsgHeaderLength; ++i) {
        const char c = data[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzmsg::find_plugins();
    char pattern[] = "/tmp/kx_fuzz_msg_layer_XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    g_root = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    static const int kCompression[] = {0, 6, 9, -1};
    const int compression = kCompression[(control >> 5) & 3];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool receiver_key = control & 4, sender_tags = control & 8, build = control & 16;

    empty("a");
    empty("b");
    Layer b("b", control, compression);
    if (b.layer == nullptr) abort();
    if (receiver_key && !MessageSetUserKey(b.layer, "user", kKey)) abort();

    std::vector<std::pair<char, std::string>> sent;
    if (build) {
        Layer a("a", control, compression);
        if (a.layer == nullptr) abort();
        if (sender_tags && !MessageSetUserKey(a.layer, "user", receiver_key ? kKey : kOtherKey)) abort();
        a_send_message* m = nullptr;
        if (MessageNew(a.layer, compression, &m) != kMsgOk) abort();
        const bool appended = fuzzmsg::append_ops(a.layer, &m, rest, &sent);
        a_msg_header h;
        h.revision = 10;
        h.type = 1;
        h.last = 0x100;
        const unsigned short rc = appended ? MessageSend(a.layer, "user", "file", "b", h, m, 1) : 1;
        MessageFree(a.layer, m);
        if (rc != kMsgOk) return 0;
    } else {
        std::ofstream(g_root + "/b/0000000000000001-00000001-00000001", std::ios::binary) << rest;
    }

    a_receive_message* r = nullptr;
    if (MessageReceive(b.layer, &r) != kMsgOk) abort();  // one file is in the inbox
    const char* content = nullptr;
    size_t length = 0;
    const unsigned short rc = MessageContent(b.layer, r, &content, &length);
    if (rc == kMsgOk) {
        if (!hex_header(content, length)) abort();
        const bool authentic = MessageAuthentic(b.layer, r, "USER");
        if (!receiver_key && !authentic) abort();  // a user without a key takes every message
        if (build) {
            if (receiver_key && authentic != sender_tags) abort();
            const auto ops = parse_ops(content + kMsgHeaderLength, length - kMsgHeaderLength);
            // The layer closes a text that ends inside a comment or quote: what was appended comes first.
            if (ops.size() != sent.size()) abort();
            for (size_t i = 0; i < ops.size(); ++i)
                if (ops[i].first != sent[i].first ||
                    ops[i].second.compare(0, sent[i].second.size(), sent[i].second))
                    abort();
        } else if (receiver_key && authentic && !(control & 2)) {
            // Only the key's holder makes a tag that passes: the file ends with that tag over the rest.
            if (rest.size() < kMsgAuthTrailer) abort();
            const size_t coded = rest.size() - kMsgAuthTrailer;
            if (rest.compare(coded, kMsgAuthTrailer, msg_auth_trailer(kKey, rest.data(), coded)) != 0)
                abort();
        }
    } else if (build) {
        abort();  // what the layer built, it reads
    }
    if (MessageDelete(b.layer, r) != kMsgOk || !inbox("b").empty()) abort();
    return 0;
}
