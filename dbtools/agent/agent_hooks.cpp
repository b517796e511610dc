#include "dbtools/agent/agent_hooks.h"

#include <cstdarg>
#include <string>

#include "dbtools/agent/agent_rows.h"
#include "frame/backoff.h"
#include "utils/text/ut_str.h"

namespace {

std::string text_of(const a_value& v) {
    if (v.is_null || v.data == nullptr) return {};
    return std::string(v.data, v.length);
}

// Long columns of the dictionary come in pieces.
std::string column_text(a_sql_connect* conn, unsigned column) {
    a_value v{};
    int rc = SQL_GetValue(conn, column, &v);
    if (rc == kSqlOk) return text_of(v);
    if (rc != kSqlLongColumn) return {};
    std::string whole;
    for (unsigned offset = 0; SQL_GetPiece(conn, column, offset, &v) == kSqlOk;) {
        whole.append(v.data, v.length);
        offset += v.length;
        if (v.length < kPieceSize) break;
    }
    return whole;
}

}  // namespace

namespace {

// The hooks the database holds, or null (reported).
// `table_left` says an earlier probe could not drop its table (a lock stopped the drop too).
ToolHookList* probe_hooks(a_sql_connect* conn, const a_quillan_sql* record, bool* table_left) {
    a_message_callback log = record->logrtn != nullptr ? record->logrtn : record->msgrtn;
    auto* hooks =
        new (std::nothrow) ToolHookList(log, (record->flags & QUILLAN_FLAG_VERBOSE) ? 1 : 0, 0, "dbquillan");
    if (hooks == nullptr) return nullptr;
    if (*table_left) {
        if (SQL_ExecuteImmediate(conn, "DROP TABLE IF EXISTS tmpSyncHooks") != kSqlOk) {
            delete hooks;
            return nullptr;
        }
        *table_left = false;
    }
    if (SQL_ExecuteImmediate(conn, hooks->initHookProbeSqlTmpTable()) != kSqlOk) {
        delete hooks;
        return nullptr;
    }
    bool ok = SQL_ExecuteImmediate(conn, hooks->initHookProbeSql()) == kSqlOk;
    unsigned columns = 0;
    if (ok) ok = SQL_Open(conn, "ProcHookProbe", hooks->getHookProbeSql(), &columns, 0, 0) == kSqlOk;
    if (ok) {
        int rc;
        while ((rc = SQL_Fetch(conn, "ProcHookProbe")) == kSqlOk) {
            std::string owner = column_text(conn, 0).substr(0, 255),
                        proc = column_text(conn, 1).substr(0, 255);
            hooks->addProbedHook(owner.c_str(), proc.c_str());
        }
        ok = rc == kSqlNoRows;
        hooks->finiHookProbe();
        if (SQL_Close(conn, "ProcHookProbe") != kSqlOk) ok = false;
    }
    // The table goes whatever the probe gave: a probe made again makes it again.
    if (SQL_ExecuteImmediate(conn, hooks->finiHookProbeSql()) != kSqlOk) {
        ok = false;
        *table_left = true;
    }
    if (!ok) {
        delete hooks;
        return nullptr;
    }
    return hooks;
}

}  // namespace

ToolHookList* InitDbquillanHookList(a_sql_connect* conn, const a_quillan_sql* record) {
    // The probe reads the database into a table of the connection's own: when a lock another
    // connection held stopped it, it waits its turn and is made again.
    Backoff turn(100, 2000);
    bool table_left = false;
    for (unsigned attempt = 0;; ++attempt) {
        const unsigned locks = conn->info->locks_met.load();
        ToolHookList* hooks = probe_hooks(conn, record, &table_left);
        if (hooks != nullptr || conn->info->locks_met.load() == locks || attempt == kLockTurns) return hooks;
        turn.pause();
    }
}

void ExecAndFetchDictEntries(a_sql_connect* conn, HookCall* call) {
    // A failing step is reported where it fails; the rest still runs so the table goes.
    SQL_ExecuteImmediate(
        conn, "create table #hook_dict( name varchar(128) not null unique, value varchar(10240) not null )");
    if (const char* fill = call->getFillDictEntrySql()) SQL_ExecuteImmediate(conn, fill);
    SQL_ExecuteImmediate(conn, call->getCallSql());
    unsigned columns = 0;
    if (SQL_Open(conn, "DictEntries", "select * from #hook_dict", &columns, 0, 0) == kSqlOk) {
        while (SQL_Fetch(conn, "DictEntries") == kSqlOk) {
            std::string name = column_text(conn, 0), value = column_text(conn, 1);
            call->setResultDictEntry(name.c_str(), value.c_str());
        }
        call->doneResults();
        SQL_Close(conn, "DictEntries");
    }
    SQL_ExecuteImmediate(conn, "drop table #hook_dict");
}

void CallDbquillanHook(a_sql_connect* conn, ToolHookList* hooks, const char* hook, size_t text_size, ...) {
    if (hooks == nullptr) return;
    HookCall* call = hooks->initHookCall(hook);
    if (call == nullptr) return;
    va_list args;
    va_start(args, text_size);
    while (const char* name = va_arg(args, const char*)) {
        const char* value = va_arg(args, const char*);
        call->setInputDictEntry(name, value);
    }
    ExecAndFetchDictEntries(conn, call);
    while (const char* name = va_arg(args, const char*)) {
        int kind = va_arg(args, int);
        const char* value = call->getResultDictEntry(name);
        if (kind == kHookOutFlag) {
            uint32_t* flag = va_arg(args, uint32_t*);
            *flag = value != nullptr && ut_stricmp(value, "TRUE") == 0 ? 1 : 0;
        } else {
            char* text = va_arg(args, char*);
            ut_strcpy(text, text_size, value != nullptr ? value : "");
        }
    }
    va_end(args);
    SQL_Commit(conn);
    delete call;
}
