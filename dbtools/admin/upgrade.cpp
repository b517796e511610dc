// Upgrading a database's system objects.
#include "dbtools/admin/upgrade.h"

#include "dbtools/support/engine.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"

// Composes a single ALTER DATABASE UPGRADE statement from the caller's record and runs it over a
// connection of its own, returning 0 when it succeeds, 9 when connecting fails and 1 otherwise.
std::string UpgradeStatement(const an_upgrade_parms* p) {
    std::string sql = "ALTER DATABASE UPGRADE ";
    sql += p->flags & UPGRADE_FLAG_KORBIN ? "KORBIN ON " : "KORBIN OFF ";
    // Any value but these two adds no clause, which leaves the choice to the server.
    if (p->sys_proc_definer == UPGRADE_DEFINER_ON) sql += "SYSTEM PROC AS DEFINER ON ";
    if (p->sys_proc_definer == UPGRADE_DEFINER_OFF) sql += "SYSTEM PROC AS DEFINER OFF ";
    if (!(p->flags & UPGRADE_FLAG_RESTART)) sql += "RESTART OFF ";
    return sql;
}

int UpgradeDatabase(an_upgrade_parms* parms) {
    if (parms == nullptr) return 1;
    const bool quiet = parms->flags & UPGRADE_FLAG_QUIET;
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    an_engine engine(parms->errorrtn, parms->msgrtn, quiet);
    if (!engine.Connect(parms->connectparms)) return 9;
    // Set on the same connection before the upgrade; its result is ignored, so a failure here does
    // not stop the upgrade.
    engine.SendStmt("SET TEMPORARY OPTION Progress_Messages='Formatted'", 0);
    const bool ok = engine.SendStmt(UpgradeStatement(parms).c_str(), 1) != 0;
    if (!quiet) MessageByID(parms->msgrtn, ok ? 5595 : 5596);
    engine.Disconnect();
    return ok ? 0 : 1;
}
