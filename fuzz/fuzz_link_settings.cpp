// Link settings as a link library reaches them (the access table of ProfileAccessInit over a
// settings object the registry factory built): values from the environment (KX_<TYPE>_<SETTING>, the
// type and setting in capitals, any other character as '_'), global values the factory holds, and the
// library's own reads, writes and volatile writes. Checked against a model: a link's own value (names
// without regard to case) wins over the environment, a global value applies where the link had no
// value when it was built, a write stores nothing and drops the link's own value, an empty value
// removes it; a read gives at most size - 1 bytes, terminated, and says whether it found any.
//
// Input: a control byte (the link type: "file" or "ftp"), then operations: a byte of kind, a byte
// for the name (an index into a few names that meet in the environment and in case), a length byte
// and the value (no zero bytes) or, for a read, the buffer size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dbtools/agent/link_settings.h"

namespace {

const char* const kNames[] = {"directory",    "DIRECTORY",    "dir-ectory", "dir_ectory", "dir.ectory",
                              "unlink_delay", "Unlink_Delay", "password",   "x"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

std::string lower(const char* s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string env_name(const char* type, const char* name) {
    std::string out = "KX_";
    for (const char* text : {type, "\x01", name})
        for (const char* p = text; *p; ++p) {
            const char c = *p;
            if (c == '\x01')
                out += '_';
            else if (c >= 'a' && c <= 'z')
                out += char(c - 'a' + 'A');
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                out += c;
            else
                out += '_';
        }
    return out;
}

std::string value_of(const uint8_t* p, size_t n) {
    std::string v(reinterpret_cast<const char*>(p), n);
    for (char& c : v)
        if (c == 0) c = '0';
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* type = data[0] & 1 ? "ftp" : "file";
    std::vector<std::string> set_env;
    std::map<std::string, std::string> own;     // the model: by lower-case name
    std::map<std::string, std::string> global;  // by lower-case name, as the factory holds it
    RegistrySettingsFactory factory;
    a_profile_rw_access* access = nullptr;
    auto env_value = [&](const char* name) {
        const char* v = getenv(env_name(type, name).c_str());
        return std::string(v ? v : "");
    };
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t kind = data[at] % 6;
        const char* name = kNames[data[at + 1] % kNameCount];
        const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
        const std::string value = value_of(data + at + 3, n);
        at += 3 + n;
        if (kind == 0 && access == nullptr) {
            // The environment before the link starts.
            const std::string var = env_name(type, name);
            setenv(var.c_str(), value.c_str(), 1);
            set_env.push_back(var);
        } else if (kind == 1 && access == nullptr) {
            factory.writeGlobalOverlaySetting(name, value.c_str());
            if (value.empty())
                global.erase(lower(name));
            else
                global[lower(name)] = value;
        } else if (access == nullptr) {
            // The link starts: a global value applies where it has none of its own (the environment's).
            access = ProfileAccessInit(factory.buildLinkSettings(type));
            if (access == nullptr) abort();
            for (const auto& [key, v] : global)
                if (env_value(key.c_str()).empty()) own[key] = v;
        } else if (kind == 2 || kind == 3) {
            const size_t room = n == 0 ? 1 : n;  // the buffer's size: the length byte
            std::vector<char> buffer(room + 1, '\x7f');
            const int found = access->SettingReadString(access->settings, name, buffer.data(), room);
            auto it = own.find(lower(name));
            std::string want = it != own.end() ? it->second : env_value(name);
            if (want.size() > room - 1) want.resize(room - 1);
            if (buffer[room] != '\x7f') abort();  // nothing past the buffer
            if (std::string(buffer.data()) != want || found != (want.empty() ? 0 : 1)) abort();
        } else if (kind == 4) {
            if (access->SettingWriteString(access->settings, name, value.c_str()) != 1) abort();
            own.erase(lower(name));
        } else {
            if (access->SettingWriteVolatileString(access->settings, name, value.c_str()) != 1) abort();
            if (value.empty())
                own.erase(lower(name));
            else
                own[lower(name)] = value;
        }
    }
    ProfileAccessFini(access);
    for (const std::string& var : set_env) unsetenv(var.c_str());
    return 0;
}
