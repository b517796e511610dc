// "@" file expansion: the input becomes up to three argument files (split at 0x01 bytes) in a
// scratch directory that name each other; expansion must end with a result, never a crash,
// a hang or unbounded recursion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    const char* args[] = {"first", "@a", "@b", nullptr};
    int argc = 0;
    char** argv = nullptr;
    char last[64];
    if (FilenameExpandForTool(args, &argc, &argv, last, sizeof last, "unload")) {
        if (!argv || argv[argc] != nullptr) std::abort();
    }
    FilenameContract(argv);

    std::string line = input.substr(0, input.find('\0'));
    char** split = nullptr;
    int n = make_argv(line.data(), "prog", &split);
    if (n > 0 && split[n] != nullptr) std::abort();
    unmake_argv(n, split);
    return 0;
}
