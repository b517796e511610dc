// "@" file expansion: the input becomes up to three argument files (split at 0x01 bytes) in a
// scratch directory that name each other; expansion must end with a result, never a crash,
// a hang or unbounded recursion. Each argument is expanded on its own: a list expands to the
// expansions of its arguments one after another, or fails when one of them fails (a file named by
// two arguments is no loop). A line split into words keeps every word inside the line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/config/argv_expand.h"

namespace {

std::string g_dir;

void write_file(const std::string& name, const std::string& bytes) {
    FILE* f = std::fopen((g_dir + "/" + name).c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The expansion of args: true with its words, false when it failed.
bool expand(const char* const* args, std::vector<std::string>* words) {
    int argc = 0;
    char** argv = nullptr;
    char last[64];
    const int rc = FilenameExpandForTool(args, &argc, &argv, last, sizeof last, "unload");
    if (rc) {
        if (!argv || argc < 1 || argv[argc] != nullptr) std::abort();
        for (int i = 0; i < argc; ++i) words->push_back(argv[i]);
    }
    FilenameContract(argv);
    return rc != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/kx_fuzz_argv_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    g_dir = pattern;
    // References inside the files use the short names a, b and c.
    if (chdir(g_dir.c_str()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    const char* names[] = {"a", "b", "c"};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = i < 2 ? input.find('\x01', start) : std::string::npos;
        if (end == std::string::npos) end = input.size();
        write_file(names[i], start <= input.size() ? input.substr(start, end - start) : std::string());
        start = end + 1;
    }
    const char* both[] = {"first", "@a", "@b", nullptr};
    const char* only_a[] = {"first", "@a", nullptr};
    const char* only_b[] = {"first", "@b", nullptr};
    std::vector<std::string> all, a, b;
    const bool all_ok = expand(both, &all), a_ok = expand(only_a, &a), b_ok = expand(only_b, &b);
    if (all_ok != (a_ok && b_ok)) std::abort();
    if (all_ok) {
        a.insert(a.end(), b.begin() + 1, b.end());
        if (all != a) std::abort();
    }

    std::string line = input.substr(0, input.find('\0'));
    const std::string before = line;
    char** split = nullptr;
    int n = make_argv(line.data(), "prog", &split);
    if (n > 0 && split[n] != nullptr) std::abort();
    // The words are cut out of the line itself: each starts and ends inside it.
    for (int i = 1; i < n; ++i)
        if (split[i] < line.data() || split[i] + strlen(split[i]) > line.data() + before.size()) std::abort();
    unmake_argv(n, split);
    return 0;
}
