// Runs a fuzz target over saved inputs without libFuzzer: every file named, and every file in each
// folder named, in name order. Lets any compiler build the targets and CTest replay the committed
// seed corpus (fuzz/seeds/<target>/); finding new inputs stays with scripts/fuzz.
// The replay fails on an empty seed (one that exercises nothing but the size check) unless it is
// named below, and, for a target that reports acceptance (fuzz_accept.h), on a seed its first
// stage refused unless the seed's name starts with "refused_". KX_FUZZ_ANY_INPUTS set (to any
// value) lifts both rules, for a campaign's corpus (scripts/fuzz-coverage).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Defined by the targets that include fuzz_accept.h.
extern "C" __attribute__((weak)) unsigned long kx_fuzz_accepted;

namespace {

// Seeds that are empty on purpose, as "<target folder>/<file>".
const char* const kEmptyOnPurpose[] = {
    "fuzz_sync_catalogue/no_edits",  // a run with no edits of the catalogue rows
};

std::string seed_name(const std::filesystem::path& p) {
    return p.parent_path().filename().string() + "/" + p.filename().string();
}

bool empty_on_purpose(const std::filesystem::path& p) {
    for (const char* name : kEmptyOnPurpose)
        if (seed_name(p) == name) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        fs::path p = fs::absolute(argv[i]);  // a target may change the working directory
        if (fs::is_directory(p)) {
            std::vector<fs::path> found;
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) found.push_back(e.path());
            std::sort(found.begin(), found.end());
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else {
            inputs.push_back(p);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    const bool seeds = std::getenv("KX_FUZZ_ANY_INPUTS") == nullptr;
    const bool reports = seeds && &kx_fuzz_accepted != nullptr;
    int faults = 0;
    for (const fs::path& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", p.c_str());
            return 2;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A copy of exactly the input's size, so reads past it show under AddressSanitizer.
        std::vector<uint8_t> exact(bytes);
        if (seeds && bytes.empty() && !empty_on_purpose(p)) {
            std::fprintf(stderr, "empty seed %s (name it in replay_main.cpp if it is empty on purpose)\n",
                         p.c_str());
            ++faults;
        }
        const unsigned long before = reports ? kx_fuzz_accepted : 0;
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
        if (reports && kx_fuzz_accepted == before && p.filename().string().rfind("refused_", 0) != 0) {
            std::fprintf(stderr, "seed %s is refused by the target's first stage\n", p.c_str());
            ++faults;
        }
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return faults == 0 ? 0 : 1;
}
