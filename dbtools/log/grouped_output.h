// Two handler tables built from the SQL writer's handlers and the no-op ones: LogReciprocal
// (reverse mode: every transaction collected in one store that reaches the consumer, units in
// reverse order, when the scan ends) and LogTableInterface (only what changes rows of the
// selected tables). Also the transaction-grouped output behind reverse mode and the placeholder
// stable-queue functions handed to the temporary store, which never uses a stable queue here.
//
// One record per scan, in the scan's thread.
#pragma once
#include <cstdint>

#include "dbtools/log/scan_log.h"
#include "dbtools/log/vstore.h"

// The no-op handlers in every slot, for tables built at load time.
a_logop_interface LogStubHandlers();

extern a_logop_interface LogReciprocal;
extern a_logop_interface LogTableInterface;

struct a_reverse_output {
    VAdmin* admin;
    VStore* store;
    a_output_callback consumer;
    a_output_param* consumer_param;
    void** holder;  // the output parameter handed to RO_AppendTrans: points to this record
};

// Builds the record and swaps it in as the output callback and parameter; out of memory frees
// what was made and leaves with code 4.
void RO_Init(a_reverse_output** out, a_message_callback cb, a_output_callback* callback,
             a_output_param** param);
// Appends one entry of a finished connection store that holds row operations; the entry's length.
int RO_AppendTrans(a_output_param* holder, a_output_share*, void* entry);
// Hands the collected units to the consumer, last first, and frees the record (null: nothing).
void RO_Fini(a_reverse_output* ro);

// A disabled stable queue whose functions do nothing and return 1; from ut_alloc.
CustomOutput* RO_StubStableQueue();
