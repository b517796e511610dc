// Transaction-log pages through the log byte reader: any page contents are read item by item, each entry's
// body by what its operation says it holds (table and procedure definitions, rows through a cursor with
// articles, identities and changed columns, audit records; long and bit strings for the rest). Checked:
// reading ends at the end of the log or its file, or leaves with an exit code of the scan (damaged, out of
// memory, failure) after a message; entries start strictly further on; a table definition read is the one
// found under its id afterwards; never outside a buffer, never in a loop that does not end. The input is
// the pages after the header; the first byte picks narrow or wide identifiers and the extended column
// form.
#include <cstdint>
#include <cstdlib>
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
int g_messages;

// Message texts come from the resource file, which a fuzz run does not load: the call is the message.
short record(const char*) {
    ++g_messages;
    return 0;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "log pages: %s\n", what);
    std::abort();
}

// A row change: articles unless a conflict, the identity (the whole row for Update_All_Cols), and
// changed columns unless a move (a conflict adds verify columns).
void row_change(a_readlog_info* info, a_log_cursor* c, TableDef* t, uint32_t op) {
    const bool wide = op == 58 || op == 59;
    if (op != 27 && !RL_ReadArticles(info, t)) return;
    c->image = 2;
    if (!RL_ReadIdentity(info, c, op == 14)) return;
    if (op == 3 || op == 32) return;
    c->image = 1;
    if (!RL_ReadModCols(info, wide, c) || op != 27) return;
    c->values = nullptr;
    c->image = 3;
    RL_ReadModCols(info, 0, c);
}

void read_entries(a_readlog_info* info) {
    uint64_t zero = 0;
    if (!RL_SetStartPosition(info, &zero)) return;
    uint64_t last_start = 0;
    bool first = true;
    for (int n = 0; n < 2000; ++n) {
        uint32_t op;
        if (!RL_ProcessLogEntry(info, &op)) return;
        const uint64_t start = RL_EntryStart(info);
        if (!first && start <= last_start) fail("an entry does not start after the one before");
        first = false;
        last_start = start;
        const uint32_t table = RL_EntryTable(info);
        a_log_string* s;
        id_value v{};
        switch (op) {
            case 0: {
                TableDef* t = RL_ReadTableDefinition(info, table);
                if (t != nullptr && RL_FindTable(info, table, 0) != t)
                    fail("a table read is not found by its id");
                break;
            }
            case 1:
            case 2:
            case 3:
            case 14:
            case 27:
            case 28:
            case 32:
            case 58:
            case 59: {
                TableDef* t = RL_FindTable(info, table, 0);
                if (t == nullptr) break;
                a_log_cursor* c = RL_MakeCursor(info, t);
                if (op != 1) {
                    row_change(info, c, t, op);
                } else if (RL_ReadArticles(info, t)) {
                    c->image = 1;
                    RL_ReadRow(info, c);
                }
                break;
            }
            case 24:
                RL_ReadProcedureDefinition(info);
                break;
            case 41: {
                UTString text;
                LogAuditText(info, &text);
                break;
            }
            default:
                if (op & 1)
                    RL_ReadLString(info, &s, nullptr);
                else
                    RL_ReadBitString(info, &s, &v);
                break;
        }
        RL_FiniCursor(info);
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
    request.quiet = 0;
    request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn = record;
    request.flags = SCAN_NUMBER_AUDIT;
    a_readlog_info info{};
    ReadLogInfoFromRequest(&info, &request);
    g_messages = 0;
    if (RL_Init(&info) != 0) {
        if (g_messages == 0) fail("a refused log says nothing");
        return 0;
    }
    const int code = spawnp(
        [](void* arg) -> int {
            read_entries(static_cast<a_readlog_info*>(arg));
            return 0;
        },
        &info);
    RL_Fini(&info);
    // The end of the log's data ends the reading as a normal end; failures have said why.
    const bool ended = code == 0 || code == LOG_EXIT_FILE_END || code == LOG_EXIT_NO_MORE;
    const bool failed = code == LOG_EXIT_FAILURE || code == LOG_EXIT_CORRUPT || code == LOG_EXIT_NO_MEMORY;
    if (!ended && !failed) {
        std::fprintf(stderr, "exit code %d\n", code);
        fail("an exit code the reader does not give");
    }
    if (failed && g_messages == 0) fail("the reader failed without a message");
    return 0;
}
