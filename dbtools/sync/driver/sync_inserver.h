// The in-server entry: the database server calls the synchronization client as an external
// function with four texts (connection parameters, publication, extended options, log file). The
// entry runs one DBSynchronizeLog on the calling thread, appends what the client reports to the
// log file, and returns a one-line result text as value 0. Each call keeps its own log.
//
// Who may call it is the server's business (its EXECUTE right on the function); the log file is a
// plain name inside the folder KX_SYNC_LOG_DIRECTORY names, never a path a caller chooses.
#pragma once
#include <cstdint>

#include "kxtool.h"

void InternalDBSynchronizeLogImpl(an_extfn_api* api, void* arg_handle);
// The record's message-queue routine: 1 once the time asked for has passed.
unsigned short InServerMsgQueueRtn(unsigned milliseconds);
