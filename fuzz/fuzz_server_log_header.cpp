// The first bytes of an old log file as the server hands them to a scan on another machine: any
// bytes end in an opened log header or a stated refusal, never outside the bytes read.
//
// Input: options (byte 0: the header's form, see fuzz_log_file.h), length (byte 1: how many
// bytes arrive; bit 6 puts the header's checksum right after the patches), then patches of three
// bytes each: a 16-bit offset into the bytes and the byte to put there.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbtools/log/online_state.h"
#include "fuzz_accept.h"
#include "fuzz_log_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto* f = new (std::nothrow) an_engine_file_info();
    if (f == nullptr) return 0;
    ClearDBToolsVars(&f->vars);
    std::memset(f->first_bytes, 0, sizeof f->first_bytes);
    const std::vector<uint8_t> header = fuzzlog::header_page(data[0]);
    std::memcpy(f->first_bytes, header.data(), header.size());
    for (size_t i = 2; i + 3 <= size; i += 3) {
        const size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8) % sizeof f->first_bytes;
        f->first_bytes[at] = data[i + 2];
    }
    if (data[1] & 0x40)
        dbpage::put32(f->first_bytes, fuzzlog::kPage - 4,
                      static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), f->first_bytes, fuzzlog::kPage - 4)));
    const unsigned long got = 2047 + 512ul * (data[1] & 0x3F) + (data[1] >> 7);
    unsigned bit = 0;
    UTErrorCode err{};
    const unsigned refused =
        OpenServerLogHeader(f, got, (data[1] & 1) ? "k" : nullptr, data[0] & 4, &bit, &err);
    if (refused == 0) {
        fuzzaccept::take();
        const uint32_t ps = f->header.page_size;
        if (got < 2048 || ps < 1024 || ps > 65536 || (ps & (ps - 1)) || f->header.vars != &f->vars)
            std::abort();
    }
    CloseDefPage(&f->vars);
    delete f;
    return 0;
}
