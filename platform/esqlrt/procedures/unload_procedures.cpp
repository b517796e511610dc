// The server's procedures of unloading: the unload scripts' (platform/esqlrt/unload/) and the
// permission listing the tools probe before an unload.
#include "platform/esqlrt/procedures/registry.h"
#include "platform/esqlrt/runtime/values.h"
#include "platform/esqlrt/sql/tree.h"
#include "platform/esqlrt/unload/reload_side.h"
#include "platform/esqlrt/unload/unload_scripts.h"

namespace esqlrt {
namespace {

// The current user's permissions on procedures, as rows (grantee, owner, object_name, object_type,
// permission): from the catalogue of procedure permissions where the database has one.
Outcome object_permission(ServerCall& call) {
    ResultSet set;
    set.names = {"grantee", "owner", "object_name", "object_type", "permission"};
    set.types = {"VARCHAR(128)", "VARCHAR(128)", "VARCHAR(128)", "VARCHAR(20)", "VARCHAR(20)"};
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        call.conn.db,
        "SELECT pp.grantee, p.creator, p.proc_name, 'PROCEDURE', 'EXECUTE' FROM SYS.SYSPROCPERM pp"
        " JOIN SYS.SYSPROCDEFS p ON p.proc_id = pp.proc_id WHERE pp.grantee IN (?1, 'PUBLIC')"
        " ORDER BY 2, 3",
        -1, &stmt, nullptr);
    // Without a catalogue of procedure permissions nothing was granted.
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, call.conn.user.data(), static_cast<int>(call.conn.user.size()),
                          SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<Value> row;
            for (int c = 0; c < 5; ++c) row.push_back(Value::from_column(stmt, c));
            set.rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return engine_outcome(call.conn.db, rc);
    }
    call.add_result(std::move(set));
    return Outcome();
}

}  // namespace

const std::vector<ServerProcedure>& unload_procedures() {
    static const std::vector<ServerProcedure> procedures = [] {
        std::vector<ServerProcedure> v = unload_script_procedures();
        // The reload scripts' procedures and functions.
        for (const ServerProcedure& p : reload_side_procedures()) v.push_back(p);
        v.push_back(
            {"sp_objectpermission",
             {},
             "RESULT (grantee VARCHAR(128), owner VARCHAR(128), object_name VARCHAR(128), object_type "
             "VARCHAR(20), permission VARCHAR(20))",
             object_permission,
             false});
        return v;
    }();
    return procedures;
}

}  // namespace esqlrt
