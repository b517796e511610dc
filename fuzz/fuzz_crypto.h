// Fuzz targets that encrypt or decrypt: one started crypto environment per process (the built-in
// provider), kept to the end.
#pragma once
#include <cstdlib>

#include "security/tyci_env.h"

namespace fuzzcrypto {

inline DBTYCIEnvironment& environment() {
    static DBTYCIEnvironment* env = [] {
        auto* e = new DBTYCIEnvironment(&tyci_callbacks, nullptr);
        DBTYCIError error;
        if (e->Init(0, "fuzz", nullptr, &error) != 0) std::abort();
        return e;
    }();
    return *env;
}

}  // namespace fuzzcrypto
