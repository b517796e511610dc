// Stand-in for the secure store (libvornvks.so). Records live in the file "records" of the data
// directory given by RSecVKsSetConfiguration, one a line: NAME, a tab, T or B, a tab, then the
// text value or the binary value in hexadecimal. The file must belong to the user and be
// readable by nobody else; otherwise every read fails. Result codes: 0 found, 1 no such record,
// 2 the store cannot be read, 3 a malformed request.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "security/vks_record.h"

#define VKS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards the globals below and is held for the whole of a record read. It is not recursive, so a
// trace callback, which runs under it, must not call back into the exported functions.
std::mutex g_lock;
std::string g_data_dir;
// Set once RSecVKsSharedLibInit accepts the version; until then configuration, request creation
// and reads are refused.
bool g_ready = false;
a_vks_trace_callback g_trace = nullptr;
int g_trace_level = 0;

// What a caller's request pointer really points into. api must stay the first member, because the
// exported functions cast the pointer to api back to the whole structure.
struct request_storage {
    RSecVKsGetRecordAPI api;
    uint32_t result;
    std::string text;
    std::string binary;
};

// Overwrites the characters before clearing, since clear() alone only resets the length.
// explicit_bzero is used because the compiler may not drop it as a dead store.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void trace(const char* text) {
    if (g_trace && g_trace_level > 0) g_trace(1, text);
}

// Scans the file afresh on each call and lets the first line with a matching name decide. It fills
// r but sets no pointers in the api; RSecVKsGetRecord does that once the result is 0. The caller
// must hold g_lock.
uint32_t lookup(const char* name, request_storage* r) {
    std::string path = g_data_dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "records";
    struct stat st;
    // A failing stat counts as "no such record", while a file that is there but does not pass the
    // next check gives 2.
    if (stat(path.c_str(), &st) != 0) return 1;
    // The mask covers all group and other bits: mode 0600 passes, 0640 leaves 040 and is refused.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return 2;
    // The "e" flag closes the descriptor on exec, so a child program does not inherit it.
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return 2;
    char line[1024];
    uint32_t result = 1;
    size_t name_len = std::strlen(name);
    while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        // The three extra characters are the tab, the kind and the second tab. For the name "DB",
        // a line needs at least 5 characters, and the tab required at index 2 keeps "DBX" from
        // matching. A line of exactly 5 has an empty value.
        if (n < name_len + 3 || std::strncmp(line, name, name_len) != 0 || line[name_len] != '\t' ||
            line[name_len + 2] != '\t')
            continue;
        const char* value = line + name_len + 3;
        char kind = line[name_len + 1];
        if (kind == 'T') {
            r->text = value;
            r->api.is_binary = 0;
            result = 0;
        } else if (kind == 'B') {
            size_t len = std::strlen(value);
            if (len % 2) {
                result = 2;
                break;
            }
            // Sized up front and filled by index, two digits a byte: "4f" becomes 4 * 16 + 15 =
            // 79. A bad digit ends with result 2, and the bytes decoded so far are never handed
            // out; they stay until the next wipe.
            r->binary.assign(len / 2, '\0');
            result = 0;
            for (size_t i = 0; i < len / 2; ++i) {
                int hi = hex_digit(value[2 * i]), lo = hex_digit(value[2 * i + 1]);
                if (hi < 0 || lo < 0) {
                    result = 2;
                    break;
                }
                r->binary[i] = static_cast<char>(hi * 16 + lo);
            }
            r->api.is_binary = 1;
        } else {
            result = 2;
        }
        break;
    }
    // The buffer may still hold the value just read, so it is cleared before the stack frame is
    // given up.
    explicit_bzero(line, sizeof line);
    std::fclose(f);
    return result;
}

}  // namespace

VKS_EXPORT int RSecVKsSharedLibInit(int version) {
    std::lock_guard<std::mutex> l(g_lock);
    if (version != 235) return 1;
    g_ready = true;
    return 0;
}

VKS_EXPORT int RSecVKsSetConfiguration(const char* system_id, const char* data_dir, const char* key_dir) {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_ready || data_dir == nullptr) return 1;
    (void)system_id;
    (void)key_dir;
    g_data_dir = data_dir;
    return 0;
}

// The caller receives a pointer into a request_storage and must return it through
// RSecVKsGetRecordAPIRelease. The result reads 3 until a lookup has run.
VKS_EXPORT RSecVKsGetRecordAPI* RSecVKsGetRecordAPIGet(void) {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_ready) return nullptr;
    request_storage* r = new (std::nothrow) request_storage();
    if (r == nullptr) return nullptr;
    r->result = 3;
    r->api.result = &r->result;
    return &r->api;
}

// The return value only says whether the request was processed; the outcome of the lookup is in
// the request's result field. Value pointers refer to strings owned by the request and last until
// its next read or its release.
VKS_EXPORT int RSecVKsGetRecord(RSecVKsGetRecordAPI* request) {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_ready || request == nullptr) return 1;
    request_storage* r = reinterpret_cast<request_storage*>(request);
    wipe(r->text);
    wipe(r->binary);
    // The strings were just wiped, so the old pointers are dropped before anything can fail.
    r->api.text_value = nullptr;
    r->api.binary_value = nullptr;
    r->api.binary_length = 0;
    r->api.is_binary = 0;
    if (request->name == nullptr) {
        r->result = 3;
        return 0;
    }
    trace(request->name);
    r->result = lookup(request->name, r);
    if (r->result == 0) {
        if (r->api.is_binary) {
            r->api.binary_value = reinterpret_cast<const uint8_t*>(r->binary.data());
            r->api.binary_length = r->binary.size();
        } else {
            r->api.text_value = r->text.c_str();
        }
    }
    return 0;
}

// Wipes the values before the delete, since the string destructors free memory without clearing
// it. It does not depend on g_ready.
VKS_EXPORT void RSecVKsGetRecordAPIRelease(RSecVKsGetRecordAPI* request) {
    if (request == nullptr) return;
    std::lock_guard<std::mutex> l(g_lock);
    request_storage* r = reinterpret_cast<request_storage*>(request);
    wipe(r->text);
    wipe(r->binary);
    delete r;
}

// A null callback or a level of 0 or less turns tracing off.
VKS_EXPORT void RSecVKsSetTraceCallback(a_vks_trace_callback callback, int level) {
    std::lock_guard<std::mutex> l(g_lock);
    g_trace = callback;
    g_trace_level = level;
}
