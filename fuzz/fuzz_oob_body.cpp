// Out-of-band message bodies from a remote site: the entry walk, the first sender of the user
// path and the receiver's writing of the log. Every length is checked against the body; nothing
// is read past its end, and each entry lies within it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/agent/oob_msg.h"

namespace {

short quiet(const char*) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of its own size, so a read past the end is seen by the sanitizer.
    std::string copy(reinterpret_cast<const char*>(data), size);
    const char* body = copy.data();
    size_t left = copy.size();
    char letter = 0;
    const char* entry = nullptr;
    size_t length = 0;
    while (OOBNextEntry(&body, &left, &letter, &entry, &length)) {
        if (entry < copy.data() || entry + length > copy.data() + copy.size()) abort();
        if (size_t(body - copy.data()) + left != copy.size()) abort();
    }
    char name[129];
    OOBGetSender(copy.data(), copy.size(), name, sizeof name);
    if (strlen(name) > 128) abort();
    static a_getoob_state* receiver = [] {
        a_getoob_state* g = nullptr;
        GetOOBInit(&g, 0, "/dev/null", quiet, quiet);
        return g;
    }();
    if (receiver != nullptr) GetOOBMsg(receiver, copy.data(), copy.size());
    return 0;
}
