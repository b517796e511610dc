// Database validation: one VALIDATE statement per object over a utility connection, failures
// counted and summed up. A failing statement never stops the run. Names are quoted part by part,
// so no name adds SQL to a statement. Thread-compatible (one run per record).
#pragma once
#include <atomic>
#include <map>
#include <string>

#include "dbtools/support/engine.h"
#include "kxtool.h"

struct a_validate_info {
    a_validate_parms* parms;
    unsigned int failures = 0;
    unsigned int fatal = 0;   // SQLCODE -300
    unsigned int in_use = 0;  // SQLCODE -720
    // Objects named that the database does not have (SQLCODE -141): said, never counted as damage.
    unsigned int not_found = 0;
    an_engine* engine = nullptr;
    std::atomic<bool> stopped{false};  // the caller asked to stop (VALIDATE_FLAG_POLL_STATUS)
    // Damage already reported (each line of the server's text names one problem), with the check
    // that reported it: the database's check and a table's meet the same damaged page.
    std::map<std::string, std::string> damage;
};

int ValidateDatabase(a_validate_parms* parms);
unsigned int IsDBPropertyOn(a_validate_info* info, const char* property);
unsigned int ExecuteValidate(a_validate_info* info, unsigned no_commit, const char* statement);
unsigned int ValidateTable(const char* owner, const char* name, a_validate_info* info, unsigned no_commit,
                           int express_allowed);
// The object of a list entry (no owner): parts split at points outside double quotes, each
// written as a quoted name; false for an entry that is not a name of one to three parts.
bool ValidateObjectName(const char* owner, const char* name, std::string* out);
