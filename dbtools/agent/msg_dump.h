// DBMsgDmp: every message waiting at a file link written into a numbered text file ("%d.dmp" in
// the current directory), its header fields and its operations by name. Nothing is deleted.
#pragma once
#include "kxtool.h"

int MsgDump(a_msg_dump_parms* parms);
