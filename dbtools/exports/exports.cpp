// The exported entry points: thin C wrappers, nothing else of the library is visible.
#include <new>

#include "dbfile/dbfile_access.h"
#include "dbtools/admin/collate.h"
#include "dbtools/admin/collation_names.h"
#include "dbtools/admin/create.h"
#include "dbtools/admin/created_version.h"
#include "dbtools/admin/erase.h"
#include "dbtools/admin/info.h"
#include "dbtools/admin/upgrade.h"
#include "dbtools/admin/validate.h"
#include "dbtools/agent/agent_main.h"
#include "dbtools/agent/msg_dump.h"
#include "dbtools/backup/backup.h"
#include "dbtools/logtools/log_info.h"
#include "dbtools/logtools/transfer_manager.h"
#include "dbtools/logtools/translate_log.h"
#include "dbtools/support/output_rule.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/driver/sync_inserver.h"
#include "dbtools/sync/sync_cmdline.h"
#include "dbtools/unload/ext_unload_hdr.h"
#include "dbtools/unload/script_statements.h"
#include "dbtools/unload/unload.h"
#include "frame/frame.h"
#include "frame/std_messages.h"
#include "frame/version_record.h"
#include "kxtool.h"
#include "kxversion.h"
#include "utils/text/secret_text.h"

// Gives C front ends a stable set of plain-named symbols over the C++ implementations. A wrapper
// passes its arguments on untouched and hands back the implementation's result, so checks on
// records and version numbers happen further in. Some wrappers also turn std::bad_alloc into a
// message through the caller's errorrtn and a failure code. The retired entries and the version
// queries answer with constants. The one object here with a life of its own prints a build trace
// at load, before a front end can call anything. extern "C" keeps the names unmangled, which
// lookup by dlsym depends on.
#define KX_EXPORT extern "C" __attribute__((visibility("default")))

// Front ends put the header's number in a record's version field, while DBToolsVersion answers
// with the build's. Were the two to differ, a front end built from this header would disagree with
// its own library, so the build stops instead.
static_assert(KX_TOOLS_VERSION == DB_TOOLS_VERSION_NUMBER, "the public header and the build disagree");

namespace {
// At load, a trace of which build was loaded, for whoever set the variable.
struct PrintVersionAtLoad {
    PrintVersionAtLoad() { PrintVersionTraceIfAsked(); }
};
// Nothing refers to this object, yet it must stay: its constructor is what runs the trace, before
// dlopen returns. That is also before DBToolsInit, so the trace cannot count on loaded message
// resources.
PrintVersionAtLoad print_version_at_load;
}  // namespace

// Starts nest: only the outermost one looks for the resources, and a failed start is not counted.
// parms may be null, or a client id code such as 0x00DB1901 in place of an address, which gives 1
// and counts nothing, so it must not be dereferenced here.
KX_EXPORT int DBToolsInit(a_tools_init_parms* parms) {
    return ToolsInit(parms);
}
// Two starts need two stops before the library is really stopped. Surplus stops return 0 and leave
// the count at zero, and parms may be null.
KX_EXPORT int DBToolsFini(a_tools_init_parms* parms) {
    return ToolsFini(parms);
}
KX_EXPORT unsigned short DBToolsVersion(void) {
    return KX_TOOLS_VERSION;
}
KX_EXPORT const char* DBToolsRelease(void) {
    return KX_VERSION_TEXT;
}
KX_EXPORT unsigned int DBToolsSecretArgument(char* const* argv) {
    return SecretArgument(argv);
}

KX_EXPORT int DBValidate(a_validate_parms* parms) {
    return ValidateDatabase(parms);
}
KX_EXPORT int DBBackup(a_backup_parms* parms) {
    return BackupDatabase(parms);
}
KX_EXPORT int DBTruncateLog(a_truncate_log_parms* parms) {
    return TruncateLog(parms);
}

KX_EXPORT int StartDatabaseWithCA(a_start_db_parms* parms, struct a_sqlca* ca, const char* connect,
                                  a_message_callback cb) {
    return StartDatabaseWithCAImpl(parms, ca, connect, cb);
}
KX_EXPORT void StopDatabase(a_start_db_parms* parms) {
    StopDatabaseImpl(parms);
}
KX_EXPORT void DisconnectFromDatabase(a_start_db_parms* parms) {
    DisconnectFromDatabaseImpl(parms);
}

// Kept for old front ends.
KX_EXPORT int DBCreateWriteFile(void*) {
    // The parameter has no name because it is not read: null or an invalid address gives 14 just
    // the same.
    return 14;
}
KX_EXPORT int DBChangeWriteFile(void*) {
    return 14;
}
KX_EXPORT int DBStatusWriteFile(void*) {
    return 14;
}
KX_EXPORT int DBCompress(void*) {
    return 14;
}
KX_EXPORT int DBExpand(void*) {
    return 14;
}

KX_EXPORT int IsDBLogFile(const char* name, a_message_callback cb) {
    return DBIsDBLogFileImpl(name, cb);
}

KX_EXPORT int GetDBOffsetInfo(const char* name, a_db_offset_info* info, a_message_callback cb) {
    return DBGetDBOffsetInfoImpl(name, info, cb);
}

KX_EXPORT int DBCreatedVersion(a_created_version_parms* parms) {
    return CreatedVersion(parms);
}
// A result of 1 does not mean that nothing was erased: if the log carries another database's
// stamp, the database file goes and the log stays. Files kept because the user declined still give
// 0, and a missing or unreadable database gives 3.
KX_EXPORT int DBErase(an_erase_parms* parms) {
    return EraseDatabase(parms);
}
KX_EXPORT int DBCreate(a_create_parms* parms) {
    return CreateDatabase(parms);
}
// Comes first of the three calls on one record: DBInfoDump prints what this left there, and
// DBInfoFree ends the use of the totals list. If only the page usage cannot be read, the result is
// 1 with totals null and the summary kept.
KX_EXPORT int DBInfo(a_db_info* info) {
    return GetDBInfo(info);
}
KX_EXPORT int DBInfoDump(a_db_info* info) {
    return DumpDBInfo(info);
}
// Accepts a record whose totals is null, even twice in a row, so a front end can call it after a
// failed DBInfo too.
KX_EXPORT int DBInfoFree(a_db_info* info) {
    return FreeDBInfo(info);
}
KX_EXPORT int DBUpgrade(an_upgrade_parms* parms) {
    return UpgradeDatabase(parms);
}
KX_EXPORT int DBCollate(a_collate_parms* parms) {
    return CollateDatabase(parms);
}
KX_EXPORT int DBMsgDmp(a_msg_dump_parms* parms) {
    return MsgDump(parms);
}
KX_EXPORT int DBQuillanSQL(a_quillan_sql* record) {
    return QuillanSQL(record);
}
KX_EXPORT int SetupReadCollationNamesWithCA(a_start_db_parms* parms, struct a_sqlca* ca,
                                            a_message_callback cb) {
    return SetupReadCollationNames(parms, ca, cb);
}
KX_EXPORT int ReadCollationNameWithCA(a_start_db_parms* parms, struct a_sqlca* ca, a_message_callback cb) {
    return ReadCollationName(parms, ca, cb);
}
KX_EXPORT int FiniReadCollationNamesWithCA(a_start_db_parms* parms, struct a_sqlca* ca,
                                           a_message_callback cb) {
    return FiniReadCollationNames(parms, ca, cb);
}
KX_EXPORT int DBUnload(an_unload_db* parms) {
    return internal_DBUnload(parms);
}
KX_EXPORT int DBCheckDataFileKey(const char* file, const char* key) {
    return CheckDataFileKey(file, key);
}
KX_EXPORT int DBReloadScriptStatements(a_script_statements* read) {
    // An exception must not unwind into a C caller, which has no handler for it. Only running out
    // of memory is translated here.
    try {
        return ReloadScriptStatements(read);
    } catch (const std::bad_alloc&) {
        // The record may itself be null, so it is tested before its callback is read.
        NoMemory(1, read ? read->errorrtn : nullptr);
        return 1;
    }
}
KX_EXPORT int DBCheckOutput(an_output_check* check) {
    try {
        return CheckOutput(check);
    } catch (const std::bad_alloc&) {
        NoMemory(1, check ? check->errorrtn : nullptr);
        return 1;
    }
}

KX_EXPORT int DBTranslateLog(a_translate_log_parms* parms) {
    try {
        return TranslateLog(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms ? parms->errorrtn : nullptr);
        return 1;
    }
}

KX_EXPORT int DBTDXKInit(void** handle, a_dxk_parms* parms) {
    try {
        return TDXKInit(handle, parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms ? parms->errorrtn : nullptr);
        // Running out of memory is 4 here and in DBTDXKProcessLog and DBChangeLogName, but 1 in
        // the other wrappers that catch it. Front ends see these values, so they are not
        // interchangeable.
        return 4;
    }
}
KX_EXPORT int DBTDXKProcessLog(void* handle, char* queue_id, unsigned int positioning) {
    try {
        return TDXKProcessLog(handle, queue_id, positioning);
    } catch (const std::bad_alloc&) {
        // This call gets a handle and no parms record, so there is no errorrtn at hand and the
        // code alone tells the caller.
        return 4;
    }
}
KX_EXPORT int DBTDXKSetTrunc(void* handle, char* queue_id) {
    return TDXKSetTrunc(handle, queue_id);
}
KX_EXPORT void DBTDXKFini(void* handle) {
    TDXKFini(handle);
}

KX_EXPORT int DBLogFileInfo(a_log_file_info_parms* parms) {
    try {
        return LogFileInfo(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms ? parms->errorrtn : nullptr);
        return 1;
    }
}

KX_EXPORT int DBChangeLogName(a_change_log_parms* parms) {
    try {
        return ChangeLogName(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms ? parms->errorrtn : nullptr);
        return 4;
    }
}

KX_EXPORT int DBSynchronizeLog(a_sync_db* record) {
    return DBSynchronizeLogImpl(record);
}
// A second spelling of DBSynchronizeLog with the same implementation; a front end that looks up
// this name fails without it.
KX_EXPORT int DBSyncronizeLog(a_sync_db* record) {
    return DBSynchronizeLogImpl(record);
}
// Returns nothing itself: arguments and any result travel through api and arg_handle.
KX_EXPORT void InternalDBSynchronizeLog(an_extfn_api* api, void* arg_handle) {
    InternalDBSynchronizeLogImpl(api, arg_handle);
}
KX_EXPORT unsigned int extfn_use_new_api(void) {
    return 2;
}
KX_EXPORT int DbvzsyncInitCmdObj(a_sync_db* record) {
    return DbvzsyncInitCmdObjImpl(record);
}
KX_EXPORT int DbvzsyncParseCmdline(a_sync_db* record, char** argv, unsigned int* bad_index,
                                   DbsyncParseCmdlineInfo* info) {
    return DbvzsyncParseCmdlineImpl(record, argv, bad_index, info);
}
KX_EXPORT int DbvzsyncStoreSub(a_sync_db* record, const char* subscription) {
    return DbvzsyncStoreSubImpl(record, subscription);
}
KX_EXPORT void DbvzsyncFreeUploadDefs(a_sync_db* record) {
    DbvzsyncFreeUploadDefsImpl(record);
}
// Neither this nor DbvzsyncFreeUploadDefs calls the other wrapper, and both need the record still
// alive.
KX_EXPORT void DbvzsyncFreeCmdMem(a_sync_db* record) {
    DbvzsyncFreeCmdMemImpl(record);
}
