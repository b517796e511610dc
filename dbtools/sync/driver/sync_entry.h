// DBSynchronizeLog: one run of the synchronization client. The caller's thread checks the
// record, makes the run's output sink, splits the record into the run's options, shows the banner
// and (on request) the command line with its secrets masked, starts the worker "dbsync_main" and
// then polls the caller's message-queue routine until the worker ends or the caller stops the run;
// it also counts the worker's sleeps down. Everything the run allocates is freed before it returns.
#pragma once
#include <atomic>
#include <cstdint>

#include "dbtools/sync/sync_records.h"
#include "kxtool.h"
#include "osthreads.h"

class SyncOutput;
struct DbsyncStartupCmd;
struct DbsyncSyncCmd;

// Hand-over between the worker's sleep and the caller's countdown. Wake-ups coalesce: a wake-up
// that finds one already pending signals nothing more.
struct DbsyncSleepState {
    std::atomic<uint32_t> sync_now{0};
    std::atomic<int32_t> seconds_left{0};
    std::atomic<int32_t> seconds_done{0};
    std::atomic<uint32_t> wake_pending{0};
    a_ut_pthread_semaphore wakeup{};
};

struct SyncUpdateGuiParms {
    uint64_t range_start = 0;
    double scale = 100.0;
    int32_t last_percent = 0;
    std::atomic<uint32_t> stopped{0};
    const char* title_prefix = nullptr;
    const char* title_name = nullptr;
    short (*progress_text_rtn)(const char*) = nullptr;
    short (*progress_rtn)(unsigned, unsigned) = nullptr;
    short (*title_rtn)(const char*) = nullptr;
    a_sync_event_callback event_rtn = nullptr;
};

struct DbsyncThreadArgs {
    DbsyncStartupCmd* startup = nullptr;
    DbsyncSyncCmd* sync_cmd = nullptr;
    SyncUpdateGuiParms* gui = nullptr;
    DbsyncSleepState* sleep = nullptr;
    std::atomic<uint32_t> worker_done{0};
    std::atomic<uint16_t> exit_code{1};
    uint32_t output_log_size = 0;
    SyncOutput* output = nullptr;  // the run's sink, bound to the worker thread
    void* caller_context = nullptr;
};

// A context of the caller's thread that the run's worker takes over, for caller routines that
// have no argument to carry it (the in-server entry's log).
void* DbsyncCallerContext();
void DbsyncSetCallerContext(void* context);

// The driver the worker runs; returns the run's exit code. The default builds a DbsyncMain and
// runs it (DbsyncRunDriver); tests install their own.
using DbsyncDriverFn = uint16_t (*)(DbsyncThreadArgs* args);
uint16_t DbsyncRunDriver(DbsyncThreadArgs* args);
DbsyncDriverFn SetDbsyncDriver(DbsyncDriverFn driver);  // null restores the default; returns the previous

int DBSynchronizeLogImpl(a_sync_db* record);
unsigned short DefMsgQueueRtn(unsigned milliseconds);
void DBSyncMainStub(void* args);
int doUpdateGui(SyncUpdateGuiParms* parms, int status, uint64_t a, uint64_t b, const char* text);
// The worker's sleep: 0 when the run is stopped, 2 for a synchronization asked for now, else 1.
int DbsyncSleepForSeconds(DbsyncThreadArgs* args, int seconds);
// Wakes the worker (coalesced).
void DbsyncWake(DbsyncSleepState* sleep);
