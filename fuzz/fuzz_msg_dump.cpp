// DBMsgDmp over a file link's inbox: a file any sender could have put there, or a message the
// message layer built from operations and sent. Checks: the dump only reads (the inbox file stays,
// byte for byte); it leaves nothing in its folder but "0.dmp", and that only whole; a run that
// fails says so through the callback, one that succeeds dumped the message; a dump begins with the
// header's fields and ends them; a message the layer built is dumped with one section per operation
// appended, in order, each under its operation's name and, for the texts shown as they stand, with
// the text appended. A damaged message waiting after it fails the dump, is said, and leaves no dump.
//
// Input: a control byte (bit 0: a link that takes bytes; bit 1: the rest are operations to build
// and send, else the file's bytes; bits 2-3: compression 0, 6, 9 or the pre60 coding; bit 4: a
// damaged message waits after it), then the file, or operations: a byte for the letter, a length
// byte, the text.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_dump.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/msg_layer.h"
#include "fuzz_msg_ops.h"

namespace {

constexpr size_t kMax = 200000;
int g_messages;

short quiet(const char*) {
    return 0;
}
short count(const char*) {
    ++g_messages;
    return 0;
}

std::string g_root, g_inbox, g_out;

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
        closedir(d);
    }
    return v;
}

void empty(const std::string& dir) {
    mkdir(dir.c_str(), 0700);
    for (const std::string& n : names(dir)) unlink((dir + "/" + n).c_str());
}

// The operations, as the dump should show them: the letter and the text it prints (none for the
// operations shown by name alone or by a value read from the text).
fuzzmsg::Ops g_sent;

bool build_and_send(uint8_t control, int compression, const std::string& rest) {
    RegistrySettingsFactory factory;
    factory.writeGlobalOverlaySetting("directory", g_root.c_str());
    factory.writeGlobalOverlaySetting("accepts_binary", control & 1 ? "yes" : "no");
    a_link_init init = {"file", "", "outbox"};
    a_message_layer* layer = MessageInit(quiet, quiet, &factory, &init, 1, nullptr, kMax, 1 << 20, "pub",
                                         compression, 0, 0, nullptr);
    if (layer == nullptr) abort();
    a_send_message* m = nullptr;
    if (MessageNew(layer, compression, &m) != kMsgOk) abort();
    const bool appended = fuzzmsg::append_ops(layer, &m, rest, &g_sent);
    a_msg_header h;
    h.revision = 10;
    h.type = 1;
    h.last = 0x100;
    const bool sent = appended && MessageSend(layer, "user", "file", "inbox", h, m, 1) == kMsgOk;
    MessageFree(layer, m);
    MessageFini(layer);
    return sent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzmsg::find_plugins();
    char pattern[] = "/tmp/kx_fuzz_msg_dump_XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    g_root = pattern;
    atexit([] { std::filesystem::remove_all(g_root); });
    g_inbox = g_root + "/inbox";
    g_out = g_root + "/out";
    mkdir(g_out.c_str(), 0700);
    if (chdir(g_out.c_str()) != 0) abort();  // the dump writes into the current folder
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    static const int kCompression[] = {0, 6, 9, -1};
    const int compression = kCompression[(control >> 2) & 3];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool build = control & 2;
    empty(g_inbox);
    empty(g_out);
    g_sent.clear();
    setenv("KX_FILE_ACCEPTS_BINARY", control & 1 ? "yes" : "no", 1);
    if (build) {
        if (!build_and_send(control, compression, rest)) return 0;
    } else {
        std::ofstream(g_inbox + "/0000000000000001-00000001-00000001", std::ios::binary) << rest;
    }
    const std::vector<std::string> inbox = names(g_inbox);
    if (inbox.size() != 1) abort();
    const std::string file = fuzztools::read(g_inbox + "/" + inbox[0]);
    // Names sort in the order messages arrived: the damaged one comes after.
    const bool damaged = control & 0x10;
    const std::string damaged_name = "ffffffffffffffff-ffffffff-ffffffff";
    if (damaged) std::ofstream(g_inbox + "/" + damaged_name, std::ios::binary) << "damaged";

    g_messages = 0;
    a_msg_dump_parms p = {1, count, g_inbox.c_str()};
    const int rc = MsgDump(&p);
    if (fuzztools::read(g_inbox + "/" + inbox[0]) != file) abort();  // only read
    if (names(g_inbox).size() != inbox.size() + (damaged ? 1 : 0)) abort();
    const std::vector<std::string> out = names(g_out);
    if (damaged) {
        // Failed, said (the texts are not loaded here: the unit test reads the name), and nothing of
        // the run left in the way of the next.
        if (rc == 0 || !out.empty() || g_messages == 0) abort();
        return 0;
    }
    if (out.size() > 1 || (out.size() == 1 && out[0] != "0.dmp")) abort();  // no part left behind
    if (rc != 0 && g_messages == 0) abort();                                // a failure says why
    if (rc == 0 && out.empty()) abort();                                    // a success dumped it
    if (build && rc != 0) abort();                                          // what the layer built, it reads
    if (out.empty()) return 0;
    const std::string dump = fuzztools::read(g_out + "/0.dmp");
    const std::string head = "MSG HEADER\n==========\nrevision: ", end = "END HEADER\n==========\n";
    const size_t end_at = dump.find(end);
    if (dump.compare(0, head.size(), head) != 0 || end_at == std::string::npos) abort();
    if (!build) return 0;
    // One section per operation, in order, under its name.
    size_t at = end_at + end.size();
    for (const auto& [letter, text] : g_sent) {
        const std::string title = std::string("***") + op_code_name(letter, false) + "\n";
        if (dump.compare(at, title.size(), title) != 0) abort();
        at = dump.find('\n', at + title.size());  // the underline
        if (at == std::string::npos) abort();
        ++at;
        if (strchr("ENVOPSU", letter) != nullptr) {
            // The text as appended, up to a zero byte (a text is printed as a C string); a text
            // the layer had to close may go on after it.
            const std::string shown = text.substr(0, text.find('\0'));
            if (dump.compare(at, shown.size(), shown) != 0) abort();
            at = dump.find("\n***", at + shown.size());
            at = at == std::string::npos ? dump.size() : at + 1;
        } else if (letter == 'R' || letter == 'T') {
            at = dump.find("\n***", at);
            at = at == std::string::npos ? dump.size() : at + 1;
        }
    }
    if (at != dump.size()) abort();  // nothing beyond the operations sent
    return 0;
}
