/*
 * Keeps named text settings in a memory list and falls back to environment variables for names
 * without a value there. The factory copies its global values into the overlay of each object it
 * builds, so a global written later does not reach that object. ProfileAccessInit wraps a settings
 * object in a table of functions for link libraries, which turn an exception into the result 0,
 * and ProfileAccessFini deletes both.
 */
#include "dbtools/agent/link_settings.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "utils/text/ut_str.h"

RemoteSetting::RemoteSetting(const char* name, const char* value)
    : name_(strdup(name)), value_(strdup(value)) {}

RemoteSetting::~RemoteSetting() {
    free(name_);
    free(value_);
}

// The list handles keys as void**, so the name that key_of cast to that type is cast back here. 1
// means equal, 2 that this entry sorts before the key and 3 after it: entry "a" against key "b"
// gives 2.
int RemoteSetting::compare(void** key) {
    int c = ut_stricmp(name_, reinterpret_cast<const char*>(key));
    return c == 0 ? 1 : c < 0 ? 2 : 3;
}

namespace {
void copy_bounded(const char* value, char* buffer, size_t size) {
    if (size == 0) return;
    size_t n = strlen(value);
    if (n > size - 1) n = size - 1;
    memcpy(buffer, value, n);
    buffer[n] = 0;
}
void** key_of(const char* name) {
    return reinterpret_cast<void**>(const_cast<char*>(name));
}
}  // namespace

MemorySettings::~MemorySettings() {
    list_.deleteEntries();
}

void MemorySettings::readSetting(const char* name, char* buffer, size_t size) {
    auto* e = static_cast<RemoteSetting*>(list_.get(key_of(name)));
    copy_bounded(e != nullptr ? e->value() : "", buffer, size);
}

void MemorySettings::writeVolatileSetting(const char* name, const char* value) {
    // Removing first turns a second write into a replacement and an empty value into a removal.
    // The new entry takes the spelling of the latest write.
    delete static_cast<RemoteSetting*>(list_.remove(key_of(name)));
    if (value == nullptr || *value == 0) return;
    auto* e = new (std::nothrow) RemoteSetting(name, value);
    if (e == nullptr) return;
    // The list owns the entry only once add has succeeded.
    if (!e->ok() || !list_.add(e)) delete e;
}

RegistrySettings::RegistrySettings(const char* type_name) {
    // Cut to 19 characters; the cut name is also what goes into the environment variable's name.
    copy_bounded(type_name, type_, sizeof type_);
}

void RegistrySettings::readSetting(const char* name, char* buffer, size_t size) {
    overlay_.readSetting(name, buffer, size);
    // The overlay holds no empty values, so an empty buffer means that no volatile value is set.
    if (size == 0 || *buffer != 0) return;
    const std::string variable = EnvironmentName(type_, name);
    const char* env = getenv(variable.c_str());
    copy_bounded(env != nullptr ? env : "", buffer, size);
}

// A variable of the link's own: KX_<TYPE>_<SETTING> in capitals, any other character as '_'. A
// variable named as the bare setting ("directory") is too easily set for something else.
std::string RegistrySettings::EnvironmentName(const char* type_name, const char* setting) {
    // Type "http" with setting "max-retries" gives KX_HTTP_MAX_RETRIES.
    std::string out = "KX_";
    auto add = [&out](const char* text) {
        for (const char* p = text; *p; ++p) {
            const char c = *p;
            if (c >= 'a' && c <= 'z')
                out += char(c - 'a' + 'A');
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                out += c;
            else
                out += '_';
        }
    };
    add(type_name);
    out += '_';
    add(setting);
    return out;
}

void RegistrySettings::writeSetting(const char* name, const char*) {
    overlay_.writeVolatileSetting(name, "");
}

void LinkSettingsFactory::writeGlobalOverlaySetting(const char* name, const char* value) {
    global_.writeVolatileSetting(name, value);
}

void LinkSettingsFactory::initOverlaySettings(LinkSettings* settings) {
    MemorySettings::Enumerator it(&global_);
    while (RemoteSetting* e = it.next()) {
        // Only emptiness matters, so a short buffer will do: "Off" arrives as "Of" and still keeps
        // the global value out.
        char own[3];
        settings->readSetting(e->name(), own, sizeof own);
        if (own[0] == 0) settings->writeVolatileSetting(e->name(), e->value());
    }
}

LinkSettings* RegistrySettingsFactory::buildLinkSettings(const char* type_name) {
    auto* s = new (std::nothrow) RegistrySettings(type_name);
    if (s != nullptr) initOverlaySettings(s);
    return s;
}

namespace {
// Called from link libraries: nothing may escape but the result.
int read_string(void* s, const char* name, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = 0;
    if (name == nullptr) return 0;
    try {
        static_cast<LinkSettings*>(s)->readSetting(name, buffer, size);
    } catch (...) {
        buffer[0] = 0;
    }
    // An absent setting and an empty one both give 0.
    return buffer[0] != 0 ? 1 : 0;
}
int write_string(void* s, const char* name, const char* value) {
    if (name == nullptr) return 0;
    try {
        static_cast<LinkSettings*>(s)->writeSetting(name, value != nullptr ? value : "");
    } catch (...) {
        return 0;
    }
    // 1 says that the call ended without an exception, not that a value was stored.
    return 1;
}
int write_volatile(void* s, const char* name, const char* value) {
    if (name == nullptr) return 0;
    try {
        static_cast<LinkSettings*>(s)->writeVolatileSetting(name, value != nullptr ? value : "");
    } catch (...) {
        return 0;
    }
    return 1;
}
}  // namespace

a_profile_rw_access* ProfileAccessInit(LinkSettings* settings) {
    if (settings == nullptr) return nullptr;
    auto* a = new (std::nothrow) a_profile_rw_access{settings, read_string, write_string, write_volatile};
    // Ownership passes with the call, so the settings go even when the table cannot be made.
    if (a == nullptr) delete settings;
    return a;
}

void ProfileAccessFini(a_profile_rw_access* access) {
    if (access == nullptr) return;
    delete static_cast<LinkSettings*>(access->settings);
    delete access;
}
