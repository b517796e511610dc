// Transaction-log pages through the log byte reader: any page contents are read item by item
// (entry headers, definitions, rows, changed columns, long and bit strings, audit records) and end in a
// stated exit code, never outside a buffer, never in a loop that does not end. The input is the pages after
// the header; the first byte picks narrow or wide identifiers and the extended column form.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbtools/log/audit_text.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_operation.h"
#include "fuzz_file.h"
#include "utils/text/ut_string.h"
#include "utils/ut_exit.h"

namespace {

constexpr uint32_t kPage = 1024;
std::string g_path;

std::vector<uint8_t> header_page(uint8_t options) {
    using namespace dbpage;
    std::vector<uint8_t> p(kPage, 0);
    put16(p.data(), FILE_NO, FILE_LOG);
    p[PAGE_TYPE] = TYPE_DEFINITION;
    put16(p.data(), FREE, HEAD_SIZE);
    put32(p.data(), MAGIC, MAGIC_DB);
    put16(p.data(), STORE_VERSION, 200);
    put16(p.data(), PAGE_SIZE_EXP, 10);
    put64(p.data(), LOG_START, 1u << 20);
    put32(p.data(), FLAG_WORD, FW_CAPS_PRESENT);
    // Capability 70 (store version 5, plain layout); 3 makes identifiers wide.
    p[CAPS + 2] |= 1u << 0;  // 16
    p[CAPS + 8] |= 1u << 6;  // 70
    if (options & 1) p[CAPS] |= 1u << 3;
    put32(p.data(), 240, (options & 2) ? 0x80u : 0u);
    p[FLAGS] |= FLAG_ALWAYS_SUM;
    put32(p.data(), kPage - 4, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p.data(), kPage - 4)));
    return p;
}

void read_entries(a_readlog_info* info) {
    uint64_t zero = 0;
    if (!RL_SetStartPosition(info, &zero)) return;
    for (int n = 0; n < 2000; ++n) {
        uint32_t op;
        if (!RL_ProcessLogEntry(info, &op)) return;
        if (op == 41) {  // an audit record
            UTString text;
            LogAuditText(info, &text);
            LogOpMemReset(info->op);
            continue;
        }
        a_log_string* s;
        id_value v{};
        switch (op % 6) {
            case 0:
                RL_ReadTableDefinition(info, RL_EntryTable(info));
                break;
            case 1:
            case 2: {
                TableDef* t = RL_FindTable(info, RL_EntryTable(info), 0);
                if (t == nullptr) break;
                a_log_cursor* c = RL_MakeCursor(info, t);
                if (!RL_ReadArticles(info, t)) break;
                if (op % 6 == 1)
                    RL_ReadRow(info, c);
                else if (RL_ReadIdentity(info, c, 0))
                    RL_ReadModCols(info, op & 1, c);
                break;
            }
            case 3:
                RL_ReadProcedureDefinition(info);
                break;
            case 4:
                RL_ReadLString(info, &s, nullptr);
                break;
            default:
                RL_ReadBitString(info, &s, &v);
                break;
        }
        LogOpMemReset(info->op);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzfile::make("logpages");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> file = header_page(data[0]);
    // Whole pages of the rest; each gets its place as page id so that reading goes past the id check
    // unless the input's last byte is odd.
    const uint8_t* body = data + 1;
    size_t n = size - 1;
    for (uint32_t page = 1; n > 0 && page < 64; ++page) {
        std::vector<uint8_t> p(kPage, 0);
        size_t take = n < kPage ? n : kPage;
        std::memcpy(p.data(), body, take);
        body += take;
        n -= take;
        if (!(data[size - 1] & 1)) {
            dbpage::put32(p.data(), dbpage::PAGE_NO, page);
            dbpage::put16(p.data(), dbpage::FILE_NO, dbpage::FILE_LOG);
            p[dbpage::FLAGS] = 0;
        }
        file.insert(file.end(), p.begin(), p.end());
    }
    fuzzfile::write(g_path, file.data(), file.size());

    a_scan_log request{};
    request.client_kind = 1;
    request.source_mode = 1;
    request.log_file_name = g_path.data();
    request.inline_limit = 256;
    request.quiet = 1;
    request.flags = SCAN_NUMBER_AUDIT;
    a_readlog_info info{};
    ReadLogInfoFromRequest(&info, &request);
    if (RL_Init(&info) != 0) return 0;
    spawnp(
        [](void* arg) -> int {
            read_entries(static_cast<a_readlog_info*>(arg));
            return 0;
        },
        &info);
    RL_Fini(&info);
    return 0;
}
