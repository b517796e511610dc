// Fuzz targets over replication messages of the file link: the build's link and encoder plug-ins,
// and operations from the input appended to a message as the send side appends them.
#pragma once
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/agent/msg_layer.h"
#include "fuzz_tools.h"

namespace fuzzmsg {

// <build>/platform/msglink and msgcodec, loaded once for the process: every run's layers load and
// unload them again, which would otherwise map them (and their coverage counters) anew each time.
inline void find_plugins() {
    const std::string dir = fuzztools::build_dir();
    setenv("LD_LIBRARY_PATH", (dir + "/platform/msglink:" + dir + "/platform/msgcodec").c_str(), 1);
    for (const char* lib :
         {"/platform/msglink/libmsglnkfile17_r.so", "/platform/msgcodec/libmsgcodec17_r.so"})
        if (dlopen((dir + lib).c_str(), RTLD_NOW) == nullptr) abort();
}

using Ops = std::vector<std::pair<char, std::string>>;

// Operations as a byte for the letter, a length byte and the text; each appended goes to sent with
// its text as it should read back. False when the layer refused one.
inline bool append_ops(a_message_layer* layer, a_send_message** m, const std::string& rest, Ops* sent) {
    for (size_t at = 0; at + 2 <= rest.size();) {
        static const char kLetters[] = "USOVENPDCRMT";
        const char letter = kLetters[uint8_t(rest[at]) % 12];
        const size_t n = std::min(size_t(uint8_t(rest[at + 1])), rest.size() - at - 2);
        std::string text = rest.substr(at + 2, n);
        at += 2 + n;
        // The send side doubles '?' in escaped pieces and values; other texts hold none.
        std::string wire;
        if (letter == 'P' || letter == 'E') {
            for (char c : text) wire += c == '?' ? "??" : std::string(1, c);
        } else {
            text.erase(std::remove(text.begin(), text.end(), '?'), text.end());
            wire = text;
        }
        if (MessageAppend(layer, m, letter, wire.data(), wire.size(), false) != kMsgOk) return false;
        sent->emplace_back(letter, text);
    }
    return true;
}

}  // namespace fuzzmsg
