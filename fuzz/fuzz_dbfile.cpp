// Database and transaction-log files: any file opens or is refused with an error code, and every
// whole page of the file is refused with the reason its checks give or handed out whole: a row the
// page support hands out lies inside the page, and a page written back (encrypted and checksummed
// again) reads back as the same clear bytes (but for the marks of its stored form). Never read or written
// outside a buffer.
#include <fcntl.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbfile_layout.h"
#include "dbfile/store_iface.h"
#include "dbfile/tool_support.h"
#include "fuzz_accept.h"
#include "fuzz_checksums.h"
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

[[noreturn]] void fail(const char* what, uint32_t page) {
    std::fprintf(stderr, "dbfile: %s (page %u)\n", what, page);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file = fuzzfile::with_checksums(data, size);
    fuzzfile::write(g_path, file.data(), file.size());
    a_db_offset_info info;
    (void)DBIsDBLogFileImpl(g_path.c_str(), nullptr);
    (void)DBGetDBOffsetInfoImpl(g_path.c_str(), &info, nullptr);

    a_dbtools_vars vars;
    std::vector<uint8_t> header(1024);
    UTErrorCode err;
    // The scratch file is ours: open it for writing, so that pages can be written back.
    if (!OpenDB(g_path.c_str(), "k", 2, header.data(), &err, &vars, nullptr, true, O_RDWR, 0)) {
        if (!err.is_error()) fail("a file refused without an error code", 0);
        return 0;
    }
    fuzzaccept::take();
    const uint32_t ps = vars.page_size;
    std::vector<uint8_t> page(ps), again(ps);
    const uint32_t pages = static_cast<uint32_t>(size / ps);
    for (uint32_t p = 0; p < pages && p < 16; ++p) {
        int32_t code = 0;
        if (!ReadDBPage(&vars, page.data(), p, nullptr, true, &code)) {
            if (code == 0) fail("a whole page refused without a reason", p);
            continue;
        }
        a_page_info pi{};
        vars.support->GetPageInfo(page.data(), &pi);
        uint16_t rows = static_cast<uint16_t>(page[22] | page[23] << 8);
        for (unsigned r = 0; r < rows && r < 64; ++r) {
            uint16_t off;
            const void* row;
            if (vars.support->AccessRow(page.data(), r, &off, &row) && row) {
                const uint8_t* at = static_cast<const uint8_t*>(row);
                if (at < page.data() || at + 3 > page.data() + ps - 4) fail("a row outside its page", p);
                a_row_info ri;
                vars.support->GetRowInfo(row, &ri);
                // The whole head it read (9 bytes for a continued row) lies in the page too.
                if (at + ri.header_size > page.data() + ps - 4) fail("a row head outside its page", p);
            }
        }
        if (p == 0) continue;  // the definition page has a writer of its own
        if (!WriteDBPage(&vars, page.data(), p, nullptr, true)) continue;
        if (!ReadDBPage(&vars, again.data(), p, nullptr, true, &code))
            fail("a page written back is refused", p);
        // The stored form is the write's own, set as the database asks rather than as the page
        // read had it: the checksum field (the page's last 4 bytes) and the flag bits of the
        // checksum, the encryption and its form.
        constexpr uint8_t kForm = dbpage::FLAG_HAS_SUM | dbpage::FLAG_ENCRYPT | dbpage::FLAG_IV_FORM;
        page[dbpage::FLAGS] &= static_cast<uint8_t>(~kForm);
        again[dbpage::FLAGS] &= static_cast<uint8_t>(~kForm);
        if (std::memcmp(again.data(), page.data(), ps - 4) != 0) {
            size_t at = 0;
            while (again[at] == page[at]) ++at;
            std::fprintf(stderr, "byte %zu: %02x read first, %02x after the write\n", at, page[at],
                         again[at]);
            fail("a page written back reads back otherwise", p);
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
