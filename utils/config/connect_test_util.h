// Helpers of the connection-string tests: a parameter record freed on scope exit, and built
// texts taken into strings.
#pragma once
#include <string>

#include "utils/config/connect_string.h"

namespace conntest {

struct Parms {
    a_string_parms p{};
    ~Parms() { FreeStringParms(&p); }
    const char* at(unsigned i) const { return p.values[i]; }
    std::string error() const { return StringParmsErrorText(&p); }
};

// The text as a string ("<null>" for none), freed.
inline std::string take(char* text) {
    std::string out = text ? text : "<null>";
    FreeConnectString(text);
    return out;
}

}  // namespace conntest
