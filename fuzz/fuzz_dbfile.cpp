// Database and transaction-log files: any file opens or is refused, and every page read is
// refused or handed out whole, never read or written outside its buffer.
#include <fcntl.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/store_iface.h"
#include "dbfile/tool_support.h"
#include "fuzz_file.h"
#include "security/block_cipher.h"

namespace {

std::string g_path;

// A cipher that only XORs, so that the page forms run without a crypto provider.
struct toy {
    uint32_t id;
    uint8_t k;
};
void* create(uint32_t id, const void* key, size_t length, a_cipher_key_form, const uint8_t*, size_t, uint32_t,
             a_cipher_error* err) {
    if (id != CIPHER_AES128 && id != CIPHER_AES256) {
        err->code = 21;
        return nullptr;
    }
    if (key == nullptr) {
        err->code = 29;
        return nullptr;
    }
    return new toy{id, length ? static_cast<const uint8_t*>(key)[0] : uint8_t{0}};
}
int32_t xor_run(void* c, void* data, size_t length) {
    if (length % 16) return 58;
    uint8_t* d = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) d[i] ^= static_cast<toy*>(c)->k;
    return 0;
}
int32_t by_sector(void* c, void* d, size_t n, uint32_t) {
    return xor_run(c, d, n);
}
int32_t by_iv(void* c, void* d, size_t n, const uint8_t*) {
    return xor_run(c, d, n);
}
uint32_t id_of(const void* c) {
    return static_cast<const toy*>(c)->id;
}
void destroy(void* c) {
    delete static_cast<toy*>(c);
}
bool hash(const void*, size_t, uint8_t out[32]) {
    std::memset(out, 0, 32);
    return true;
}
const a_block_cipher_provider kToy = {create, by_sector, by_sector, by_iv, by_iv, id_of, destroy, hash};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("dbfile");
    BindBlockCipherProvider(&kToy);
    return 0;
}

// An odd last byte asks for every whole page to get a fresh checksum, so that mutations reach
// past the checksum check into the page forms and the page support.
std::vector<uint8_t> with_checksums(const uint8_t* data, size_t size) {
    std::vector<uint8_t> v(data, data + size);
    if (size < 28 || !(data[size - 1] & 1)) return v;
    unsigned exp = data[26] | data[27] << 8;
    if (exp < 10 || exp > 16) return v;
    size_t ps = size_t{1} << exp;
    for (size_t at = 0; at + ps <= size; at += ps) {
        uint32_t c = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), &v[at], static_cast<uInt>(ps - 4)));
        for (int i = 0; i < 4; ++i) v[at + ps - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file = with_checksums(data, size);
    fuzzfile::write(g_path, file.data(), file.size());
    a_db_offset_info info;
    (void)DBIsDBLogFileImpl(g_path.c_str(), nullptr);
    (void)DBGetDBOffsetInfoImpl(g_path.c_str(), &info, nullptr);

    a_dbtools_vars vars;
    std::vector<uint8_t> header(1024);
    UTErrorCode err;
    if (!OpenDB(g_path.c_str(), "k", 2, header.data(), &err, &vars, nullptr, true, O_RDONLY, 0)) return 0;
    std::vector<uint8_t> page(vars.page_size);
    uint32_t pages = static_cast<uint32_t>(size / vars.page_size);
    for (uint32_t p = 0; p < pages && p < 16; ++p) {
        if (!ReadDBPage(&vars, page.data(), p, nullptr, true)) continue;
        a_page_info pi{};
        vars.support->GetPageInfo(page.data(), &pi);
        uint16_t rows = static_cast<uint16_t>(page[22] | page[23] << 8);
        for (unsigned r = 0; r < rows && r < 64; ++r) {
            uint16_t off;
            const void* row;
            if (vars.support->AccessRow(page.data(), r, &off, &row) && row) {
                a_row_info ri;
                vars.support->GetRowInfo(row, &ri);
            }
        }
    }
    const char *log, *mirror;
    void* names = nullptr;
    if (vars.support->GetLogNames(header.data(), &vars, &log, &mirror, &names) == 0 && names)
        vars.tools->Unfix_ptr(names);
    if (DBIsDBLog(&vars, header.data())) {
        uint64_t end;
        uint32_t count, last, free;
        (void)GetLogFileInfo(&vars, &end, &count, &last, &free);
    }
    CloseDB(&vars);
    return 0;
}
