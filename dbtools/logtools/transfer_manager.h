// The log transfer manager: a replication-server host starts it with DBTDXKInit, asks it again and
// again to scan the log (DBTDXKProcessLog), receives every finished command of the log transfer
// language through its callback, says how far the server has safely received (DBTDXKSetTrunc) and
// ends it (DBTDXKFini). Positions travel as origin queue ids, 64 hexadecimal characters.
//
// A handle belongs to one thread at a time.
#pragma once
#include <cstdint>

#include "kxtool.h"

struct a_output_param;
struct a_output_share;

int TDXKInit(void** handle, a_dxk_parms* parms);
int TDXKProcessLog(void* handle, const char* queue_id, uint32_t positioning);
int TDXKSetTrunc(void* handle, const char* queue_id);
void TDXKFini(void* handle);

// The scan's output callback: one entry of a finished transaction's store.
int DXKDumpCallback(a_output_param* param, a_output_share* share, void* entry);

// A queue id's position: 1 with *position set (REDO_POS_NONE for no id: null, empty or only "0"
// characters; *all_zero then tells the two apart), 0 for a text that is not a queue id of a known
// type (message 8022 through cb when it has a type), and *long_part for an id of a part of a
// long value.
int DXKQueueIdPosition(const char* queue_id, uint64_t* position, bool* all_zero, bool* long_part,
                       a_message_callback cb);
