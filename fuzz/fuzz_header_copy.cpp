// A file's page 0 and its side copy as a crash, a torn write or anyone may leave them: reading
// them gives a whole page or a refusal, never bytes outside what was read.
//
// Input: byte 0 the length of the side file in steps of 64 bytes (0: none), then page 0 (1024
// bytes, zeros where the input ends) and then the side file's bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The reader the server and the offline tools share.
#include "dbfile/header_copy.h"
#include "fuzz_accept.h"

namespace {

const std::string& scratch() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/kx_fuzz_header_XXXXXX";
        if (!mkdtemp(pattern)) abort();
        return std::string(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    constexpr size_t kPage = 1024;
    std::vector<uint8_t> page(kPage, 0);
    std::memcpy(page.data(), data + 1, std::min(kPage, size - 1));
    const std::string file = scratch() + "/f.db";
    const std::string copy = dbpage::header_copy_path(file);
    unlink(copy.c_str());
    if (data[0] != 0) {
        const size_t want = size_t{data[0]} * 64;
        const size_t at = 1 + kPage;
        std::vector<uint8_t> side(want, 0);
        if (size > at) std::memcpy(side.data(), data + at, std::min(want, size - at));
        const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, side.data(), side.size()) != static_cast<ssize_t>(side.size())) abort();
        close(fd);
    }
    std::vector<uint8_t> out;
    bool from_copy = false;
    const bool ok = dbpage::read_header(
        file, kPage,
        [&page](uint8_t* p, size_t n) {
            if (n != kPage) abort();
            std::memcpy(p, page.data(), n);
            return true;
        },
        &out, &from_copy);
    if (ok) fuzzaccept::take();
    if (ok && (out.size() != kPage || !dbpage::header_whole(out.data(), kPage))) abort();
    if (ok && !from_copy && out != page) abort();
    return 0;
}
