// The list of the catalogue's tables.
#include "platform/esqlrt/catalogue/catalogue_tables.h"

#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/runtime/ascii.h"

namespace esqlrt {
namespace {

struct StoredTable {
    const char* name;
    const char* definition;  // null: made with the file (store/dbstore.cpp) or by its own module
};

// The tables the catalogue keeps rows in. Made with the file: the database's description, options,
// logins, log files and audit trail; made when first needed: grants, owners, procedures, triggers, and the
// replication catalogue (replication/replication_catalogue.cpp); SYSCOLLATIONMAPPINGS and
// SYSUSERPASSWORD are those of a newer catalogue that the tools read when a file has them.
const StoredTable kStored[] = {
    {"SYSINFO", nullptr},
    {"SYSCOLLATION", nullptr},
    {"SYSCOLLATIONMAPPINGS", nullptr},
    {"SYSOPTIONS", nullptr},
    {"SYSLOGIN", nullptr},
    {"SYSUSERPASSWORD", nullptr},
    {"SYSLOGFILES", nullptr},
    {"SYSAUDITING", nullptr},
    {"SYSTABLEPERM",
     "CREATE TABLE IF NOT EXISTS SYS.SYSTABLEPERM (grantee VARCHAR(128) NOT NULL COLLATE NOCASE,"
     " table_name VARCHAR(128) NOT NULL COLLATE NOCASE, selectauth CHAR(1) NOT NULL DEFAULT 'N',"
     " insertauth CHAR(1) NOT NULL DEFAULT 'N', updateauth CHAR(1) NOT NULL DEFAULT 'N',"
     " deleteauth CHAR(1) NOT NULL DEFAULT 'N', alterauth CHAR(1) NOT NULL DEFAULT 'N',"
     " referenceauth CHAR(1) NOT NULL DEFAULT 'N', PRIMARY KEY (grantee, table_name))"},
    {"SYSPROCPERM",
     "CREATE TABLE IF NOT EXISTS SYS.SYSPROCPERM (proc_id INTEGER NOT NULL, grantee VARCHAR(128) NOT NULL"
     " COLLATE NOCASE, PRIMARY KEY (proc_id, grantee))"},
    {"SYSROLEGRANT",
     "CREATE TABLE IF NOT EXISTS SYS.SYSROLEGRANT (grantee VARCHAR(128) NOT NULL COLLATE NOCASE, role_name"
     " VARCHAR(128) NOT NULL COLLATE NOCASE, grant_type VARCHAR(20) NOT NULL, PRIMARY KEY (grantee,"
     " role_name))"},
    {kOwnersTable,
     "CREATE TABLE IF NOT EXISTS SYS.SYSTABLEOWNER (stored VARCHAR(257) NOT NULL PRIMARY KEY COLLATE"
     " NOCASE, creator INTEGER NOT NULL, table_name VARCHAR(128) NOT NULL)"},
    {"SYSPROCDEFS",
     "CREATE TABLE IF NOT EXISTS SYS.SYSPROCDEFS (proc_id INTEGER PRIMARY KEY,"
     " creator VARCHAR(128) NOT NULL COLLATE NOCASE, proc_name VARCHAR(128) NOT NULL COLLATE NOCASE,"
     " proc_defn LONG VARCHAR NOT NULL, UNIQUE (creator, proc_name))"},
    {"SYSTRIGGER",
     "CREATE TABLE IF NOT EXISTS SYS.SYSTRIGGER (trigger_id INTEGER PRIMARY KEY, table_id INTEGER NOT NULL,"
     " event CHAR(1) NOT NULL, trigger_time CHAR(1) NOT NULL, trigger_order SMALLINT, foreign_table_id"
     " INTEGER, foreign_key_id SMALLINT, referential_action CHAR(1), trigger_name VARCHAR(128) NOT NULL"
     " COLLATE NOCASE, trigger_defn LONG VARCHAR NOT NULL, remarks LONG VARCHAR, source LONG VARCHAR,"
     " UNIQUE (table_id, trigger_name))"},
    {"SYSREMOTETYPE", nullptr},
    {"SYSREMOTEUSER", nullptr},
    {"SYSREMOTEOPTIONTYPE", nullptr},
    {"SYSREMOTEOPTION", nullptr},
    {"SYSPUBLICATION", nullptr},
    {"SYSARTICLE", nullptr},
    {"SYSARTICLECOL", nullptr},
    {"SYSSUBSCRIPTION", nullptr},
    {"SYSSYNC", nullptr},
    {"SYSMESSAGESTORE", nullptr},
    {"SYSSYNCPROFILE", nullptr},
    {"SYSCERTIFICATE", nullptr},
    {"SYSSYNCSCRIPT", nullptr},
    {"excludeobject", nullptr},
};

}  // namespace

bool catalogue_table(std::string_view stored) {
    if (stored.size() >= 7 && iequals(stored.substr(0, 7), "sqlite_")) return true;
    if (stored.size() < 4) return false;
    for (const StoredTable& t : kStored)
        if (iequals(stored, t.name)) return true;
    return computed_catalogue_table(std::string(stored));
}

const char* catalogue_definition(std::string_view name) {
    for (const StoredTable& t : kStored)
        if (iequals(name, t.name)) return t.definition;
    return nullptr;
}

}  // namespace esqlrt
