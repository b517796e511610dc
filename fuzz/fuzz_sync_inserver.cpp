// The in-server entry's values as a server hands them over: the first byte says how many values
// the server has (0 to 5) and, bit by bit, which parameters are of a number type or SQL NULL; the
// rest is split at 0x01 bytes into the four texts (connection parameters, publication, extended
// options, log file name). Every call sets the result exactly once, whole and of a character type,
// and a log file only ever appears inside the log folder, as a regular file of the owner alone.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/driver/sync_inserver.h"

namespace {

struct Call {
    unsigned count = 1;
    an_extfn_value values[5] = {};
    int result_set = 0;
    bool result_whole = true;
    unsigned short result_type = 0;
    unsigned result_len = 0;
};

short get_value(void* handle, unsigned n, an_extfn_value* out) {
    Call* c = static_cast<Call*>(handle);
    if (n >= c->count) return 0;
    *out = c->values[n];
    return 1;
}
short get_piece(void* handle, unsigned n, an_extfn_value* out, unsigned) {
    return get_value(handle, n, out);
}
short set_value(void* handle, unsigned n, an_extfn_value* v, short append) {
    Call* c = static_cast<Call*>(handle);
    if (n != 0 || append) std::abort();
    ++c->result_set;
    c->result_whole = v->piece_len == v->total_len && (v->piece_len == 0 || v->data);
    c->result_type = v->type;
    c->result_len = v->piece_len;
    return 1;
}
void set_cancel(void*, void*) {}
an_extfn_api g_api = {get_value, get_piece, set_value, set_cancel};

std::string log_folder() {
    static std::string folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/kxfuzz_inserverXXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        folder = made;
        setenv("KX_SYNC_LOG_DIRECTORY", folder.c_str(), 1);
    }
    return folder;
}

// Empties the folder; aborts on anything but the owner's regular files.
void check_and_empty(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d) std::abort();
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string path = folder + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600)
            std::abort();
        unlink(path.c_str());
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string folder = log_folder();
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> texts;
    size_t start = 0;
    while (texts.size() < 4) {
        const size_t end = input.find('\x01', start);
        texts.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    texts.resize(4);
    Call call;
    call.count = 1 + (shape & 7) % 5;
    call.values[0].type = 452;
    const int number = 7;
    for (unsigned i = 1; i <= 4; ++i) {
        an_extfn_value& v = call.values[i];
        const bool numeric = (shape >> (2 + i)) & 1;
        if (numeric) {
            v.data = const_cast<int*>(&number);
            v.piece_len = v.total_len = sizeof number;
            v.type = 496;
        } else {
            v.data = texts[i - 1].empty() && (shape & 0x80) ? nullptr : texts[i - 1].data();
            v.piece_len = v.total_len = static_cast<unsigned>(texts[i - 1].size());
            v.type = (shape & 0x40) ? 452 : 448;
        }
    }
    InternalDBSynchronizeLogImpl(&g_api, &call);
    if (call.result_set != 1 || !call.result_whole || call.result_type != 452 || call.result_len == 0)
        std::abort();
    check_and_empty(folder);
    return 0;
}
