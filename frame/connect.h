// The runtime's calls that take a connect text, as the library makes them: the text merged with
// SQLCONNECT and the data source it names (utils/config/data_source.h) and handed on without the
// data-source names. A text whose data source (or SQLCONNECT) cannot be read is refused here as
// the runtime refuses a connect string it cannot read: the call gives 0 with SQLE_CONNECT_STRING in
// the area, and RuntimeErrorText gives the reason (the data source named).
#pragma once
#include "esqlrt.h"

unsigned short ToolsStringConnect(_sqlca* ca, const char* text);
unsigned short ToolsStringDisconnect(_sqlca* ca, const char* text);
unsigned int ToolsStartDatabase(_sqlca* ca, const char* text);
unsigned int ToolsStopDatabase(_sqlca* ca, const char* text);
unsigned int ToolsStopEngine(_sqlca* ca, const char* text);

// The reason this thread's last call above refused its text on ca, while the area still holds
// that refusal; null otherwise.
const char* ConnectRefusal(const _sqlca* ca);
