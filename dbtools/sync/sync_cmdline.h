// The synchronization client's options: one table (OptData) that says, for every option, its
// profile name, its command-line switch, how its value is read and whether it belongs to the run
// (start-up), to one synchronization (sync) or to profiles only. The command line and profile
// texts fill an a_sync_db record through it.
//
// The record keeps pointers into the caller's strings (or the profile's option list); the
// caller's strings are never changed: a value whose outer brackets are removed is copied, and
// the copies are released by DbvzsyncFreeCmdMem. Nothing here reports: failures are returned
// with the offending position or text. Thread-compatible per record.
#pragma once
#include <cstddef>

#include "kxtool.h"

class OptionList;

enum DbsyncOptKind : unsigned {
    OPT_NUMBER = 0,
    OPT_TEXT = 2,
    OPT_TEXT_BRACKETED = 3,  // outer "(" ")" or "{" "}" removed
    OPT_BOOL = 4,
    OPT_BOOL_FRONT_END = 5,
    OPT_BOOL_INVERSE = 9,
    OPT_VALUE_FRONT_END = 6,
    OPT_VALUE_FRONT_END2 = 7,
    OPT_VALUE = 8,
};
enum DbsyncOptClass : unsigned { OPT_SYNC = 0, OPT_STARTUP = 1, OPT_PROFILE = 2 };

struct DbsyncOptRow {
    const char* long_name;  // null: command line only
    const char* sw;         // null: profiles only
    unsigned kind;
    unsigned cls;
};

// Row ids the code names.
enum DbsyncOptId : unsigned {
    OPTID_EU = 22,
    OPTID_LIST = 53,
    OPTID_VERBOSITY = 89,
    OPTID_X = 92,
    OPTID_COUNT = 94,
};

extern const DbsyncOptRow OptData[OPTID_COUNT];

// Stores one option: 1 accepted, 0 rejected. Ids above 92 are accepted and ignored. The value
// is not changed.
int storeOption(a_sync_db* record, unsigned id, char* value);
// "TRUE", "ON", "1", "YES" -> 1; "FALSE", "OFF", "0", "NO" -> 0 (any case); else *bad = 1.
unsigned parseBool(const char* text, unsigned* bad);
// "CacheMin/cl", "-c" or "Verbosity"; returns buffer.
char* FormatOptionForMsg(char* buffer, size_t size, unsigned id);
// The id of an option by long name (then by switch) or by switch; -1 when unknown.
int FindDbsyncOption(const char* name, bool by_switch);
// Fills the record from a profile text (name=value;...), parsed into `list` (which keeps the
// values the record then points to). 1 accepted; 2 rejected with *bad the offending name, or the
// whole text when it cannot be parsed.
int ParseSyncProfile(a_sync_db* record, OptionList* list, char* text, char** bad,
                     DbsyncParseCmdlineInfo* info);

int DbvzsyncInitCmdObjImpl(a_sync_db* record);
int DbvzsyncParseCmdlineImpl(a_sync_db* record, char** argv, unsigned* bad_index,
                             DbsyncParseCmdlineInfo* info);
int DbvzsyncStoreSubImpl(a_sync_db* record, const char* subscription);
void DbvzsyncFreeUploadDefsImpl(a_sync_db* record);
void DbvzsyncFreeCmdMemImpl(a_sync_db* record);
