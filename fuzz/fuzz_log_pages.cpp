// Transaction-log pages through the log byte reader: any page contents are read item by item
// (entry headers, definitions, rows, changed columns, long and bit strings, audit records) and end in a
// stated exit code, never outside a buffer, never in a loop that does not end. The input is the pages after
// the header; the first byte picks narrow or wide identifiers and the extended column form.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/log/audit_text.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_operation.h"
#include "fuzz_file.h"
#include "fuzz_log_file.h"
#include "utils/text/ut_string.h"
#include "utils/ut_exit.h"

namespace {

std::string g_path;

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
    a_scan_log request = fuzzlog::offline_request(g_path, data, size);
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
