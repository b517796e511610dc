// A reload script's statements for a front end that runs them itself (DBReloadScriptStatements):
// read and cut as the library's own reload reads and cuts them.
#pragma once
#include "kxtool.h"

// See DBReloadScriptStatements in kxtool.h: 0, 1 refused (said), 2 stopped by the callback.
int ReloadScriptStatements(a_script_statements* read);
