/*
 * Runs a synchronization on two threads that share one DbsyncThreadArgs and the option, gui and
 * sleep records it points to, all of them locals of DBSynchronizeLogImpl. The worker executes the
 * installed driver, which can sleep in DbsyncSleepForSeconds; the caller's thread turns the
 * answers of its queue routine into a stop, a wake-up or a countdown step. Whoever gives a reason
 * to wake stores it first and signals afterwards, because the sleeper checks its reasons anew
 * after a signal. The worker must be joined before those locals, the semaphore or the output sink
 * go away.
 */
#include "dbtools/sync/driver/sync_entry.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "kxversion.h"
#include "utils/locale/banner.h"
#include "utils/locale/langstring.h"
#include "utils/os/ut_log.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"
#include "utils/text/ut_str.h"
#include "utils/wipe.h"

namespace {

constexpr unsigned kWorkerStack = 65536;
constexpr unsigned kPollMilliseconds = 100;
// Eleven answers at 100 ms make one countdown step, about 1.1 seconds with the default routine, so
// a 2 second sleep takes 22 answers.
constexpr unsigned kCallsPerCountdown = 10;  // the eleventh keep-waiting answer counts down
constexpr size_t kEchoLine = 246;            // longer arguments continue on further lines
constexpr size_t kEchoContinuation = 247;

std::atomic<DbsyncDriverFn> g_driver{DbsyncRunDriver};
thread_local void* t_caller_context = nullptr;

// ---- Banner ------------------------------------------------------------------------------------

void report_banner() {
    char banner[BANNER_SIZE];
    GetBanner(&OSLangString, 9433, KX_VERSION_TEXT, 0, 0, banner);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1433, 25720, banner);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1289, 13949);
    // The extra lines are numbered without gaps from 5002; the first missing or empty text ends
    // the list.
    for (unsigned id = 5002;; ++id) {
        char text[256];
        if (OSLangString.GetString(id, text, sizeof text) == 0 || !text[0]) break;
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1434, 25721, text);
    }
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1289, 13949);
    struct utsname u {};
    char os[256] = "";
    char arch[20] = "";
    if (uname(&u) == 0) {
        ut_snprintf(os, sizeof os, "%s %s", u.sysname, u.release);
        ut_snprintf(arch, sizeof arch, "%s", u.machine);
    }
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1440, 25963, os, arch);
#if defined(__x86_64__)
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1441, 25964, "x86_64");
#elif defined(__aarch64__)
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1441, 25964, "aarch64");
#else
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1441, 25964, "unknown");
#endif
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1289, 13949);
}

// ---- Echo of the command line -------------------------------------------------------------------

enum an_echo_state { ECHO_PLAIN, ECHO_CONNECT, ECHO_SECRET, ECHO_EXTENDED };

void echo_argument(unsigned number, const char* arg, an_echo_state state, bool hide_connect) {
    // Secrets are never shown, whatever the verbosity: a masked argument is "***".
    bool masked = state == ECHO_SECRET || (state == ECHO_CONNECT && hide_connect);
    std::string shown = masked ? "***" : arg;
    // Password-like values inside any argument (connect strings, extended options, profiles).
    if (!masked) SecretMaskInPlace(shown.data(), shown.size());
    // Split only after masking, so a secret that would cross a line end is already hidden as a
    // whole.
    if (shown.size() <= kEchoLine) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1391, 25698, number, shown.c_str());
    } else {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1391, 25698, number, "");
        for (size_t at = 0; at < shown.size(); at += kEchoContinuation) {
            std::string line = "        " + shown.substr(at, kEchoContinuation);
            // The text goes in as an insert, since a percent sign in it could otherwise be read as
            // part of a format.
            SyncOutput::OutputMsg(DBSYNC_MESSAGE, 1391, "%1!s!", line.c_str());
        }
    }
    cfg_wipe(shown.data(), shown.size());
}

// The argument just shown decides how the next one is treated. With "-mp" "-c" the second is
// masked as a value, because state is applied before it is worked out again from the current
// argument.
void echo_command_line(const a_sync_db* r) {
    an_echo_state state = ECHO_PLAIN;
    unsigned number = 0;
    for (char** v : {r->argv, r->extra_argv}) {
        if (!v || !v[0]) continue;
        // Element 0 of either vector is skipped, and the numbers run on from the first vector into
        // the second.
        for (char** p = v + 1; *p; ++p) {
            echo_argument(++number, *p, state, r->hide_connect_string);
            const char* a = *p;
            if (ascii::equal_nocase(a, "-c"))
                state = ECHO_CONNECT;
            else if (a[0] == '-' && SecretIsSwitch(a + 1))
                state = ECHO_SECRET;
            else if (ascii::equal_nocase(a, "-e"))
                state = ECHO_EXTENDED;
            else
                state = ECHO_PLAIN;
        }
    }
}

// ---- Worker -------------------------------------------------------------------------------------

struct a_worker_start {
    DbsyncThreadArgs* args;
};

uint32_t output_log_size(const char* name) {
    if (!name || !*name) return 0;
    FILE* f = fopen(name, "rbe");
    if (!f) return 0;
    uint32_t size = 0;
    if (fseek(f, 0, SEEK_END) == 0) {
        long at = ftell(f);
        if (at > 0) size = static_cast<uint32_t>(at);
    }
    fclose(f);
    return size;
}

}  // namespace

void* DbsyncCallerContext() {
    return t_caller_context;
}

void DbsyncSetCallerContext(void* context) {
    t_caller_context = context;
}

DbsyncDriverFn SetDbsyncDriver(DbsyncDriverFn driver) {
    return g_driver.exchange(driver ? driver : DbsyncRunDriver);
}

// Answers of a queue routine: 0 stops the run, 2 asks for a synchronization now, anything else
// keeps waiting. This default therefore leaves the end of the run to the worker.
unsigned short DefMsgQueueRtn(unsigned milliseconds) {
    delay(milliseconds);
    return 1;
}

void DbsyncWake(DbsyncSleepState* sleep) {
    if (sleep->wake_pending.exchange(1) == 0) ut_pthread_signal_semaphore(&sleep->wakeup);
}

// A stop wins over a request, and a request over the end of the countdown. With seconds at 0 or
// below it does not block and just reports which of these holds.
int DbsyncSleepForSeconds(DbsyncThreadArgs* args, int seconds) {
    DbsyncSleepState* s = args->sleep;
    if (seconds > 0) {
        // Reset before seconds_left, because the caller's thread starts counting as soon as that
        // is positive.
        s->seconds_done = 0;
        s->seconds_left = seconds;
        // Woken for a reason only: the stop, a request, or the countdown at zero. A wake-up left
        // over from an earlier sleep whose reason is gone sends the worker back to sleep.
        for (;;) {
            if (args->gui->stopped || s->sync_now || s->seconds_left <= 0) break;
            ut_pthread_waiton_semaphore(&s->wakeup);
            // Cleared before the reasons are checked again: a reason stored earlier is seen by
            // that check, a later one finds no wake-up pending and signals anew.
            s->wake_pending = 0;
        }
    }
    if (args->gui->stopped) return 0;
    // Taking the request clears it, so several that came before this point yield a single 2.
    if (s->sync_now.exchange(0)) return 2;
    return 1;
}

// Sink and caller context belong to a thread, so both are set up here before the driver can report
// or call back.
void DBSyncMainStub(void* p) {
    auto* args = static_cast<DbsyncThreadArgs*>(p);
    SyncOutput::BindToThread(args->output);
    DbsyncSetCallerContext(args->caller_context);
    SetAllowRecursiveMessages(1);
    SyncError::GetSyncError();
    uint16_t code = g_driver.load()(args);
    args->exit_code = code;
    SyncOutput::BindToThread(nullptr);
    args->worker_done = 1;
}

int doUpdateGui(SyncUpdateGuiParms* g, int status, uint64_t a, uint64_t b, const char* text) {
    // After a stop the display routines are no longer called from here; the answer stays 1 except
    // for SYNC_GUI_MAY_GO_ON.
    const bool go_on = g->stopped == 0;
    switch (status) {
        case SYNC_GUI_RANGE:
            if (g->progress_rtn && go_on) {
                g->range_start = a;
                g->last_percent = 0;
                // A range of 100 to 300 gives 0.5 percent per unit, so position 150 shows 25. An
                // empty or reversed range counts 100 per unit.
                g->scale = a < b ? 100.0 / static_cast<double>(b - a) : 100.0;
                g->progress_rtn(0, 100);
            }
            return 1;
        case SYNC_GUI_POSITION:
            if (g->progress_rtn && go_on) {
                int32_t percent = static_cast<int32_t>(g->scale * static_cast<double>(a - g->range_start));
                if (percent > g->last_percent) {
                    g->progress_rtn(static_cast<unsigned>(percent), 0);
                    g->last_percent = percent;
                }
            }
            return 1;
        case SYNC_GUI_TEXT:
            if (g->progress_text_rtn && go_on) g->progress_text_rtn(text);
            return 1;
        case SYNC_GUI_TITLE:
            if (g->title_rtn && g->title_name && go_on) {
                char title[256];
                ut_snprintf(title, sizeof title, "%s %s- %s", g->title_prefix ? g->title_prefix : "",
                            text ? text : "", g->title_name);
                return g->title_rtn(title);
            }
            return 1;
        case SYNC_GUI_MAY_GO_ON:
            return go_on ? 1 : 0;
        default:
            return 1;
    }
}

// The pointer must really be a SyncUpdateGuiParms; the cast only reverses the one that the
// callback's type asks for.
unsigned SyncUpdateGuiCallback(a_update_gui_parms* parms, int status, uint64_t a, uint64_t b, char* text) {
    return static_cast<unsigned>(
        doUpdateGui(reinterpret_cast<SyncUpdateGuiParms*>(parms), status, a, b, text));
}

// Returns 1 for a null or refused record, 4 when the sink or the command cannot be made, otherwise
// the exit code in args.
int DBSynchronizeLogImpl(a_sync_db* r) {
    if (!r) return 1;
    if (ToolsVersionRefused(r->version, r->errorrtn)) return 1;
    a_sync_msgqueue_callback queue = r->msgqueuertn ? r->msgqueuertn : DefMsgQueueRtn;

    DbsyncThreadArgs args;
    args.output_log_size = output_log_size(r->output_log_name);

    // The caller's name is in the operating system's set; the database form is the translator's.
    TransString profile = TransString::FromOS(r->sync_profile_name);
    SyncOutput* out =
        SyncOutput::AllocOutputObj(r->errorrtn, r->warningrtn, r->logrtn, r->msgrtn, r->titlertn,
                                   r->progress_msg_rtn, r->progress_index_rtn, r->verbose_msgid);
    if (!out) return 4;
    DbsyncStartupCmd startup;
    BuildStartupCmd(r, out, &profile, &startup);
    DbsyncSyncCmd sync_cmd;
    if (!BuildSyncCmd(r, &sync_cmd)) {
        SyncOutput::FreeOutputObj();
        return 4;
    }

    report_banner();
    if (r->verbose_options || r->verbose_all) echo_command_line(r);

    SyncUpdateGuiParms gui;
    gui.title_name = r->window_title;
    gui.progress_text_rtn = SyncOutput::SetProgressMsg;
    gui.progress_rtn = SyncOutput::SetProgress;
    gui.title_rtn = SyncOutput::SetTitle;
    gui.event_rtn = r->eventrtn;
    if (r->eventrtn) {
        uint32_t zero = 0;
        r->eventrtn(100, &zero, sizeof zero);
    }

    DbsyncSleepState sleep;
    args.startup = &startup;
    args.sync_cmd = &sync_cmd;
    args.gui = &gui;
    args.sleep = &sleep;
    args.output = out;
    // Read here because it is thread-local; the worker would find its own null.
    args.caller_context = DbsyncCallerContext();

    OS_Init();
    OS_Me();
    ut_pthread_open_semaphore(&sleep.wakeup, 0);
    // If no worker can be started, the loop is skipped and exit_code keeps its initial 1.
    an_os_thread worker =
        OS_Begin_Thread_Attachable(DBSyncMainStub, nullptr, kWorkerStack, &args, "dbsync_main", 0);

    unsigned calls = 0;
    while (worker) {
        unsigned short answer = queue(kPollMilliseconds);
        // Checked before the answer, so a worker that has ended counts as finished even if the
        // routine says stop.
        if (args.worker_done) break;
        if (answer == 0 || gui.stopped) break;
        if (answer == 2) {
            sleep.sync_now = 1;
            DbsyncWake(&sleep);
            continue;
        }
        if (calls < kCallsPerCountdown) {
            ++calls;
            continue;
        }
        calls = 0;
        if (sleep.seconds_left > 0) {
            int32_t left = --sleep.seconds_left;
            int32_t done = ++sleep.seconds_done;
            doUpdateGui(&gui, SYNC_GUI_POSITION, static_cast<uint64_t>(done), 0, nullptr);
            if (left == 0) DbsyncWake(&sleep);
        }
    }

    // Read before the stop is forced: after the join worker_done is set in either case and could
    // no longer tell a finished run from a stopped one.
    const bool finished_by_itself = args.worker_done != 0;
    gui.stopped = 1;
    ut_pthread_signal_semaphore(&sleep.wakeup);  // the stop always reaches a sleeping worker
    if (worker) OS_WaitOnThreadTermination(worker);
    ut_pthread_close_semaphore(&sleep.wakeup);
    if (!finished_by_itself) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1393, 25696);

    // Copied after the join, when the worker can no longer change startup; the early returns leave
    // the field untouched.
    r->result_detail = startup.result_detail;
    int code = args.exit_code;
    FreeSyncCmd(&sync_cmd);
    SyncError::FreeSyncError();
    SyncOutput::FreeOutputObj();
    OS_Fini();
    return code;
}
