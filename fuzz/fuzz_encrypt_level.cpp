// The encryption level of a connection as a user writes it ("none", "simple", "tls(...)", or a
// comma list of them), read as a connection reads it, and the algorithm a stream is then asked for.
// Checks: an accepted level is a known level with a name of its own, TLS exactly for the TLS levels;
// the same name and parameters given apart give the same level; a copy and an assignment keep it;
// every TLS parameter is a text or absent; a level accepted as RSA TLS never asks a stream for
// another algorithm, and asks for FIPS exactly when the level is the FIPS one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/encrypt_level.h"
#include "utils/config/conn_tables.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

bool same_level(const c_encrypt_level& a, const c_encrypt_level& b) {
    return a.level() == b.level() && a.known() == b.known() && a.is_tls() == b.is_tls() &&
           a.is_fips() == b.is_fips();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first zero byte, as a C caller passes it

    c_encrypt_level level(c_encrypt_level::LEVEL_NONE, nullptr);
    const int accepted = level.set_level(text.c_str());
    if (accepted != 0 && accepted != 1) std::abort();
    for (uint16_t i = 0; i <= TLS_ROWS; ++i) {
        if (const char* v = level.find_parm(i)) {
            if (i >= TLS_ROWS) std::abort();
            (void)std::strlen(v);
        }
    }
    if (!accepted) return 0;

    const uint32_t l = level.level();
    if (!level.known() || level.name() == nullptr || level.get_level_name() == nullptr) std::abort();
    if (l != c_encrypt_level::LEVEL_NONE && l != c_encrypt_level::LEVEL_SIMPLE &&
        l != c_encrypt_level::LEVEL_RSA_TLS && l != c_encrypt_level::LEVEL_RSA_TLS_FIPS)
        std::abort();
    if (level.is_tls() != (l >= c_encrypt_level::LEVEL_RSA_TLS)) std::abort();
    if (level.is_fips() != (l == c_encrypt_level::LEVEL_RSA_TLS_FIPS)) std::abort();

    c_encrypt_level apart(level.name(), level.parameters());
    if (!same_level(apart, level)) std::abort();
    c_encrypt_level copy(level);
    if (!same_level(copy, level) || std::strcmp(copy.name(), level.name()) != 0) std::abort();
    c_encrypt_level assigned(c_encrypt_level::LEVEL_SIMPLE, nullptr);
    assigned = level;
    if (!same_level(assigned, level)) std::abort();

    uint32_t fips = 0;
    char* algorithm = TYCI_LevelAlgorithmName(level, &fips);
    if (algorithm == nullptr) std::abort();  // an accepted level always has a name
    if (level.is_tls()) {
        if (ut_stricmp(algorithm, "rsa") != 0) std::abort();
        if ((fips != 0) != level.is_fips()) std::abort();
    }
    ut_free(algorithm);
    return 0;
}
