/*
 * Two threads share one run. The caller's thread builds the parts in QuillanSQL, then counts
 * seconds through the wait callback and watches for a message, while main_dbquillan_loop decides
 * when to wait, receive and send. They meet in a_sleep_parms and a_loop: the loop posts a number
 * of seconds and sleeps on a semaphore, the caller's thread counts them down and wakes it, and the
 * loop signals a second semaphore at its end. Errors and warnings are counted per run on their way
 * to the caller's callbacks. Teardown starts only once the loop thread has ended.
 */
#include "dbtools/agent/agent_main.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/agent/agent_hooks.h"
#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/agent_util.h"
#include "dbtools/agent/http_msg.h"
#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_fail.h"
#include "dbtools/agent/msg_layer.h"
#include "dbtools/agent/oob_msg.h"
#include "dbtools/agent/receive_side.h"
#include "dbtools/agent/remote_options.h"
#include "dbtools/agent/remote_users.h"
#include "dbtools/agent/send_side.h"
#include "dbtools/support/output_rule.h"
#include "frame/backoff.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "kxversion.h"
#include "osthreads.h"
#include "utils/locale/banner.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"

enum : unsigned {
    kMsgAgentBanner = 9428,     // the banner's title
    kMsgAgentCopyright = 5002,  // the first of the lines under it, up to an empty one
    kMsgAgentArgument = 8958,   // (d,s)
    kMsgAgentEnded = 6676,      // ()
    kMsgAgentStopped = 9392,    // ()
    kMsgAgentShutdown = 9404,   // ()
    kMsgAgentNoPublisher = 5518,
    kMsgAgentWaiting = 9389,
    kMsgAgentPass = 9041,
    kMsgAgentLoopEnd = 9042,
};

namespace {

// Progress of both sides, as the scanner and the receive side report it (the scanner's
// a_update_gui_parms, which stays opaque to it).
struct a_quillan_gui {
    uint64_t start = 0;
    double scale = 100;
    unsigned last = 0;
    std::atomic<bool>* stop = nullptr;
    std::string database;
    const a_quillan_sql* record = nullptr;
};

// A run's errors and warnings: counted (the out-of-band sender sends the log after them), then
// given to the caller's callbacks. The callbacks below the agent carry no context of their own, so
// each run binds its record to one of a fixed set of entry points for as long as it runs: two runs
// in one process never see each other's errors.
struct a_run_messages {
    std::atomic<unsigned> count{0};
    a_message_callback error = nullptr, warning = nullptr;
};

// Each slot is its own set of compiled functions, so the number of runs at one time is fixed here;
// a seventeenth finds no slot and is refused.
constexpr size_t kRunSlots = 16;
std::atomic<a_run_messages*> g_runs[kRunSlots];

// The slot number is part of the function itself, which is how a callback that receives only a
// text finds its run. With no run bound the text is dropped and 0 returned.
template <size_t K>
short slot_error(const char* text) {
    a_run_messages* r = g_runs[K].load();
    if (r == nullptr) return 0;
    ++r->count;
    return r->error != nullptr ? r->error(text) : 0;
}
template <size_t K>
short slot_warning(const char* text) {
    a_run_messages* r = g_runs[K].load();
    if (r == nullptr) return 0;
    ++r->count;
    return r->warning != nullptr ? r->warning(text) : 0;
}
// Errors and warnings since the last call.
template <size_t K>
unsigned slot_reset() {
    // Reading and clearing are one atomic step, so a message counted meanwhile by another thread
    // falls into this call or the next and is not lost.
    a_run_messages* r = g_runs[K].load();
    return r != nullptr ? r->count.exchange(0) : 0;
}

struct a_run_entries {
    a_message_callback error, warning;
    unsigned (*reset)();
};
// Expands the slot numbers 0 to 15 into one row of three functions each, so that row k of the
// table works on g_runs[k].
template <size_t... K>
constexpr std::array<a_run_entries, sizeof...(K)> run_entries(std::index_sequence<K...>) {
    return {{{slot_error<K>, slot_warning<K>, slot_reset<K>}...}};
}
constexpr std::array<a_run_entries, kRunSlots> kRunEntries =
    run_entries(std::make_index_sequence<kRunSlots>());

// The entry points of one run while it lives; none when every one is taken.
class RunMessages {
  public:
    RunMessages(a_message_callback error, a_message_callback warning) {
        state_.error = error;
        state_.warning = warning;
        for (size_t k = 0; k < kRunSlots && slot_ == kRunSlots; ++k) {
            // A failed exchange writes the slot's present owner into the expected value, so null
            // has to be set again for each slot tried.
            a_run_messages* none = nullptr;
            if (g_runs[k].compare_exchange_strong(none, &state_)) slot_ = k;
        }
    }
    // The slot is emptied before state_ goes away; an entry point called after that finds null and
    // does nothing.
    ~RunMessages() {
        if (slot_ < kRunSlots) g_runs[slot_].store(nullptr);
    }
    RunMessages(const RunMessages&) = delete;
    RunMessages& operator=(const RunMessages&) = delete;
    // Must be true before error, warning or reset is used: an unbound object has slot_ at 16, one
    // past the end of the table.
    bool bound() const { return slot_ < kRunSlots; }
    a_message_callback error() const { return kRunEntries[slot_].error; }
    a_message_callback warning() const { return kRunEntries[slot_].warning; }
    unsigned (*reset() const)() { return kRunEntries[slot_].reset; }

  private:
    a_run_messages state_;
    size_t slot_ = kRunSlots;
};

// Shared by both threads: the loop sets left and waits on wake; the caller's thread counts left
// down and slept up, and signals.
struct a_sleep_parms {
    std::atomic<bool> stop{false};
    std::atomic<int> left{0};
    std::atomic<int> slept{0};
    std::atomic<bool> watch{false};    // a receive waits and the last pass went well
    std::atomic<bool> arrived{false};  // a message came while waiting: receive now
    a_ut_pthread_semaphore wake{};
};

// Filled by the caller's thread before the loop thread starts. get or put is null when that side
// does not run, and oob when there is no out-of-band sender.
struct a_loop {
    a_sql_connect* main = nullptr;
    a_sleep_parms* sleep = nullptr;
    a_quillan_gui* gui = nullptr;
    std::atomic<bool> done{false};
    int result = 0;
    a_ut_pthread_semaphore done_sem{};
    a_dbget_state* get = nullptr;
    a_dbput_state* put = nullptr;
    a_putoob_state* oob = nullptr;
    MsgFail* fail = nullptr;
    ToolHookList* hooks = nullptr;
    bool shutdown_asked = false;
};

// Takes one progress report by its status: 0 opens a range from a to b, 1 gives a position in it,
// 2 shows a text, 3 sets the title, 4 asks whether to go on. Only 4 answers a stop with 0; the
// others just stay silent.
unsigned RmtUpdateGuiCallback(a_quillan_gui* p, int status, uint64_t a, uint64_t b, char* text) {
    if (status > 4) return 1;
    if (p == nullptr) return 1;
    const bool stopped = p->stop != nullptr && p->stop->load();
    const a_quillan_sql* r = p->record;
    switch (status) {
        case 0:
            if (stopped || r->progressrtn == nullptr) return 1;
            p->start = a;
            p->last = 0;
            // An empty or reversed range keeps 100: b - a would be zero or, being unsigned, wrap
            // to a huge number.
            p->scale = a < b ? 100.0 / double(b - a) : 100.0;
            r->progressrtn(0, 100, a, b > a ? b - a : 0, p->scale);
            return 1;
        case 1: {
            if (stopped || r->progressrtn == nullptr) return 1;
            unsigned percent = unsigned(p->scale * double(a - p->start));
            // Only a percentage above the last one is passed on: in a range of 200 the scale is
            // 0.5, so position 2 reports 1, while position 3 gives 1 again and stays silent.
            if (percent > p->last) {
                r->progressrtn(percent, 0, a - p->start, b, p->scale);
                p->last = percent;
            }
            return 1;
        }
        case 2:
            if (!stopped && r->displayrtn != nullptr && text != nullptr) r->displayrtn(text);
            return 1;
        case 3:
            if (!stopped && r->titlertn != nullptr && r->title_suffix != nullptr) {
                std::string t = p->database + " ";
                if (text != nullptr && *text) t += std::string(text) + " ";
                t += "- ";
                t += r->title_suffix;
                return unsigned(r->titlertn(t.c_str()));
            }
            return 1;
        default:
            return stopped ? 0 : 1;
    }
}

// 0 when the agent is stopping.
int SleepForSeconds(a_sleep_parms* s, int seconds) {
    // Posting the seconds starts the wait: the caller's thread takes one off left after each wait
    // callback and signals wake at 0. For 0 seconds no signal would come, so the semaphore is not
    // waited on.
    s->left = seconds;
    s->slept = 0;
    if (seconds > 0) ut_pthread_waiton_semaphore(&s->wake);
    return s->stop ? 0 : 1;
}

// Asks the shutdown hook whether to end, telling it which sides still run. Without such a hook the
// call does nothing and the 0 set here stands, so the loop goes on.
bool shutdown_hook(a_loop* l, bool send, bool receive) {
    uint32_t shutdown = 0;
    CallDbquillanHook(l->main, l->hooks, "sp_hook_dbquillan_shutdown", 0, "send", send ? "TRUE" : "FALSE",
                      "receive", receive ? "TRUE" : "FALSE", nullptr, "shutdown", kHookOutFlag, &shutdown,
                      nullptr);
    if (shutdown) l->shutdown_asked = true;
    return shutdown != 0;
}

// Body of the loop thread. Each turn waits for the side due soonest, receives, sends, polls the
// out-of-band sender and lets PauseCheck adjust the next waits. Each way out of the loop leads to
// the signal at the end, which the caller's thread waits for.
void main_dbquillan_loop(void* arg) {
    a_loop* l = static_cast<a_loop*>(arg);
    // Seconds until each side is due: 0 is now, -1 means that it does not run. A side that runs
    // starts at 0, so the first pass comes without a wait.
    int get_countdown = l->get ? 0 : -1, put_countdown = l->put ? 0 : -1;
    int result = 1;
    bool by_stop = false;
    // A pass that failed of a lock another connection held (a busy writer) waits its turn and runs
    // again, as long as it takes: its failed part changed nothing the next run would not do again.
    Backoff turn(100, 2000);
    for (;;) {
        int sleep = 0;
        if (get_countdown != -1) sleep = get_countdown;
        if (put_countdown != -1 && (get_countdown == -1 || put_countdown < sleep)) sleep = put_countdown;
        std::string waiting = lang_text(kMsgAgentWaiting);
        RmtUpdateGuiCallback(l->gui, 2, 0, 0, waiting.data());
        RmtUpdateGuiCallback(l->gui, 0, 0, uint64_t(sleep), nullptr);
        const bool send = put_countdown != -1, receive = get_countdown != -1;
        // Asked before a long wait too, so that a shutdown need not sit through it: a wait of 300
        // asks before and after, one of 30 only after.
        if (sleep >= 62 && shutdown_hook(l, send, receive)) break;
        // After a failed pass the wait is the one the failure handling chose.
        l->sleep->watch = get_countdown > 0 && result == 1;
        if (!SleepForSeconds(l->sleep, sleep)) {
            by_stop = true;
            break;
        }
        if (shutdown_hook(l, send, receive)) break;
        // A wait ended early by a message counts what it lasted, and brings the receive forward.
        const int slept = l->sleep->arrived ? std::min(sleep, l->sleep->slept.load()) : sleep;
        // The time waited comes off both sides. With receive at 30 and send at 90, a full wait
        // leaves 0 and 60; a message after 12 seconds leaves 18 and 78, and the next step turns
        // the 18 into 0.
        if (get_countdown > 0) get_countdown -= std::min(get_countdown, slept);
        if (put_countdown > 0) put_countdown -= std::min(put_countdown, slept);
        if (l->sleep->arrived.exchange(false) && get_countdown > 0) get_countdown = 0;
        bool skip_send = false, get_failed = false, put_failed = false;
        const unsigned locks = l->main->info->locks_met.load();
        int pass = 1;
        if (get_countdown == 0) {
            CallDbquillanHook(l->main, l->hooks, "sp_hook_dbquillan_receive_begin", 0, nullptr, nullptr);
            l->fail->ReceiveAttempted();
            unsigned received = 0;
            int rc = DBGetPoll(l->get, &get_countdown, &received);
            CallDbquillanHook(l->main, l->hooks, "sp_hook_dbquillan_receive_end", 0, nullptr, nullptr);
            if (rc != 1) {
                l->fail->DBGetFailed();
                // A failed receive, or a failed commit after a good one, keeps the send out of
                // this pass. The send's countdown is left as it was, so a send that was due stays
                // due.
                skip_send = get_failed = true;
                pass = 0;
            } else if (SQL_Commit(l->main) != kSqlOk) {
                skip_send = get_failed = true;
                pass = 0;
            }
            // Asked to stop while it applied: the receive ended cleanly, and the agent ends here.
            if (rc == 1 && l->sleep->stop) {
                by_stop = true;
                break;
            }
        }
        if (put_countdown == 0 && !skip_send) {
            CallDbquillanHook(l->main, l->hooks, "sp_hook_dbquillan_send_begin", 0, nullptr, nullptr);
            l->fail->SendAttempted();
            int sent = 0;
            if (DBPutPoll(l->put, &put_countdown, &sent) != 1) {
                l->fail->DBPutFailed();
                put_failed = true;
                pass = 0;
            }
            CallDbquillanHook(l->main, l->hooks, "sp_hook_dbquillan_send_end", 0, nullptr, nullptr);
        }
        // Reached even when the receive or send failed. A failure here marks the pass as failed
        // but does not by itself lead to the repeat below.
        if (l->oob != nullptr && PutOOBPoll(l->oob) != 1) pass = 0;
        result = pass;
        // The repeat goes round PauseCheck. Only the side that failed is made due at once: after a
        // failed receive its countdown goes to 0 while the send keeps its own.
        if ((get_failed || put_failed) && l->main->info->locks_met.load() != locks && !l->sleep->stop) {
            turn.pause();
            if (get_failed) get_countdown = 0;
            if (put_failed) put_countdown = 0;
            continue;
        }
        turn.reset();
        if (get_countdown == -1 && put_countdown == -1) break;
        std::string passing = lang_text(kMsgAgentPass);
        RmtUpdateGuiCallback(l->gui, 3, 0, 0, passing.data());
        // PauseCheck works on unsigned seconds, so -1 is passed as 0. Below, a side at -1 is not
        // written back, or it would start to run again.
        uint32_t s = uint32_t(std::max(put_countdown, 0)), r = uint32_t(std::max(get_countdown, 0));
        // Stopped here the run ends unfinished (a failed pass, or retries spent): not a success.
        if (l->fail->PauseCheck(pass, &s, &r) == 0) {
            result = 0;
            break;
        }
        if (put_countdown != -1) put_countdown = int(s);
        if (get_countdown != -1) get_countdown = int(r);
    }
    if (!by_stop) {
        std::string end = lang_text(kMsgAgentLoopEnd);
        RmtUpdateGuiCallback(l->gui, 3, 0, 0, end.data());
    }
    // Here 1 is success. A stop asked for by the caller counts as success even when an earlier
    // pass failed.
    l->result = by_stop ? 1 : result;
    l->done = true;
    ut_pthread_signal_semaphore(&l->done_sem);
}

void show_banner(a_message_callback cb) {
    char banner[BANNER_SIZE] = {};
    GetBanner(&OSLangString, kMsgAgentBanner, KX_VERSION_TEXT, 0, 0, banner);
    Message(cb, "%1!s!", banner);
    Message(cb, "%1!s!", "");
    // The number of lines is not fixed: ids are read upwards from 5002 until one has no text.
    for (unsigned id = kMsgAgentCopyright;; ++id) {
        char text[256] = {};
        if (OSLangString.GetString(id, text, sizeof text) == 0 || !text[0]) break;
        Message(cb, "%1!s!", text);
    }
    Message(cb, "%1!s!", "");
}

// Lists the arguments after the program name in verbose runs. The one that follows -c, -cq or -ek
// is shown as asterisks, one per character: after "-c", "uid=a" is printed as "*****".
void show_arguments(const a_quillan_sql* r) {
    if (!(r->flags & QUILLAN_FLAG_VERBOSE) || r->argv == nullptr || r->argv[0] == nullptr) return;
    bool hide = false;
    for (int i = 1; r->argv[i] != nullptr; ++i) {
        std::string shown = hide ? std::string(strlen(r->argv[i]), '*') : r->argv[i];
        MessageByID(r->msgrtn, kMsgAgentArgument, i, shown.c_str());
        const char* a = r->argv[i];
        hide = ascii::compare_nocase(a, "-c") == 0 || ascii::compare_nocase(a, "-cq") == 0 ||
               ascii::compare_nocase(a, "-ek") == 0;
    }
}

// The remote users' message keys, for the layer to tag what it sends them and check what they send.
bool load_message_keys(a_sql_connect* main, a_message_layer* layer) {
    std::vector<std::pair<std::string, std::string>> keys;
    // After the first failure no more keys are handed over, but the loop still goes through every
    // pair so that each key is wiped.
    bool ok = SQL_GetMessageKeys(main, &keys) == kSqlOk;
    for (auto& [user, key] : keys) {
        ok = ok && MessageSetUserKey(layer, user.c_str(), key.c_str());
        explicit_bzero(&key[0], key.size());
    }
    return ok;
}

unsigned ScanGuiCallback(a_update_gui_parms* p, int status, uint64_t a, uint64_t b, char* text) {
    return RmtUpdateGuiCallback(reinterpret_cast<a_quillan_gui*>(p), status, a, b, text);
}

// The out-of-band file is appended to or replaced: never a file of the database, nor the output log
// whose lines the send side reads. True, said, when it may be written (or none is named).
bool oob_file_allowed(a_sql_connect* main, const a_quillan_sql* record, a_message_callback err) {
    if (record->oob_file == nullptr || *record->oob_file == '\0') return true;
    std::vector<std::string> inputs;
    if (!ConnectedDatabaseFiles(&main->ca, &inputs)) {
        MessageByID(err, kMsgFilesUnknown, record->oob_file);
        return false;
    }
    if (record->output_log_file != nullptr) AddFileWithSides(&inputs, record->output_log_file);
    return !OutputIsInput(record->oob_file, inputs, err);
}

}  // namespace

// Each part is made only if those before it succeeded, and result stays 1 unless the loop ran and
// ended well, so a run that breaks off during setup returns 1.
int QuillanSQL(a_quillan_sql* record) {
    if (ToolsVersionRefused(record->version, record->errorrtn)) return 1;
    show_banner(record->msgrtn);
    show_arguments(record);
    a_message_callback caller_error = record->errorrtn;
    RunMessages run_messages(caller_error, record->warningrtn);
    if (!run_messages.bound()) {
        MessageByID(caller_error, kMsgAgentOpNoMemory);
        return 1;
    }
    const a_message_callback counting_error = run_messages.error();
    const a_message_callback counting_warning = run_messages.warning();
    // The record is handed to the parts below, so its error callback is swapped for the counting
    // one, and put back before each later return.
    record->errorrtn = counting_error;
    if (!(record->flags & (QUILLAN_FLAG_SEND | QUILLAN_FLAG_RECEIVE)))
        record->flags |= QUILLAN_FLAG_SEND | QUILLAN_FLAG_RECEIVE;
    const bool send = record->flags & QUILLAN_FLAG_SEND, receive = record->flags & QUILLAN_FLAG_RECEIVE;
    const size_t max_length = (record->flags & QUILLAN_FLAG_MAX_LENGTH) ? record->max_message_length : 25000;
    const int dump =
        (record->flags & QUILLAN_FLAG_MAX_LENGTH) && (record->more_flags & QUILLAN_MORE_LIST_OPERATIONS);
    int result = 1;
    OS_Init();
    a_sql_info* info =
        SQL_Init(counting_error, record->msgrtn, record->logrtn ? record->logrtn : record->msgrtn,
                 counting_warning, record->connectparms ? record->connectparms : "");
    a_sql_connect* main = info ? SQL_Connect(info, kConnMain, "dbquillan_main", record) : nullptr;
    if (main == nullptr) {
        MessageByID(caller_error, kMsgAgentNoErrorConn);
        if (info) SQL_Fini(info);
        OS_Fini();
        record->errorrtn = caller_error;
        return 1;
    }
    // Judged before anything runs: a refused file leaves the run without its parts (it fails).
    ToolHookList* hooks =
        oob_file_allowed(main, record, counting_error) ? InitDbquillanHookList(main, record) : nullptr;
    a_link_init links[kMaxLinks] = {};
    unsigned link_count = 0;
    MsgFail* fail = nullptr;
    LinkSettingsFactory* factory = nullptr;
    a_http_msg_info* http = nullptr;
    a_message_layer* layer = nullptr;
    a_dbget_state* get = nullptr;
    a_dbput_state* put = nullptr;
    a_putoob_state* oob = nullptr;
    // gui, sleep and loop live on this stack frame while the other thread uses them by address, so
    // the function may not return before that thread has ended.
    a_quillan_gui gui;
    a_sleep_parms sleep;
    a_loop loop;
    bool started = false;
    gui.record = record;
    gui.stop = &sleep.stop;
    if (hooks != nullptr) {
        CallDbquillanHook(main, hooks, "sp_hook_dbquillan_begin", 0, "send", send ? "TRUE" : "FALSE",
                          "receive", receive ? "TRUE" : "FALSE", nullptr, nullptr);
        gui.database = SQL_GetDatabaseName(main) ? SQL_GetDatabaseName(main) : "";
        char publisher[129] = {};
        unsigned always = 0;
        int period = 60;
        bool ok = SQL_GetLinks(main, links, &link_count) == kSqlOk;
        if (ok && SQL_GetPublisher(main, publisher) != kSqlOk) {
            MessageByID(counting_error, kMsgAgentNoPublisher);
            ok = false;
        }
        ok = ok && SQL_GetRemoteUserInfo(main, &always, &period) == kSqlOk;
        // The flag goes into the record that DBGetInit and DBPutInit are given, so it has to be
        // set before they run.
        if (ok && always && send) record->flags |= QUILLAN_FLAG_ONCE;
        unsigned send_period = record->send_period != 0 ? record->send_period : unsigned(period);
        if (ok) {
            fail = new (std::nothrow) MsgFail(record->msgrtn);
            if (fail == nullptr) MessageByID(counting_error, kMsgAgentOpNoMemory);
            if (SQL_GetExternalRemoteOptions(main))
                factory = new (std::nothrow) RegistrySettingsFactory;
            else
                factory = new (std::nothrow) RemoteOptionSettingsFactory(info);
            ok = fail != nullptr && factory != nullptr;
        }
        if (ok) http = InitHttpMsgLink(info, counting_error, publisher, max_length);
        if (ok && factory != nullptr) {
            // These settings have to be written before MessageInit, which is given the factory.
            factory->writeGlobalOverlaySetting("save_remote_passwords",
                                               SQL_GetSaveRemotePasswords(main) ? "On" : "Off");
            if (record->more_flags & QUILLAN_MORE_SUPPRESS_DIALOGS)
                factory->writeGlobalOverlaySetting("suppress_dialogs", "On");
            if (!receive)
                factory->writeGlobalOverlaySetting("send_only", "on");
            else if (!send)
                factory->writeGlobalOverlaySetting("receive_only", "on");
            layer = MessageInit(counting_error, record->msgrtn, factory, links, link_count, fail, max_length,
                                record->memory_limit, publisher, SQL_GetCompression(main), dump, 0, http);
            ok = layer != nullptr && load_message_keys(main, layer);
        }
        // The out-of-band sender is made only when this run sends, the database has a consolidated
        // one and an output log is named. Otherwise oob stays null and the loop leaves it out.
        if (ok && send && SQL_HasConsolidate(main) && record->output_log_file != nullptr &&
            *record->output_log_file)
            ok = PutOOBInit(&oob, counting_error, record->msgrtn, layer, max_length, SQL_GetCompression(main),
                            factory, record->output_log_file, publisher, SQL_GetConsolidateId(main),
                            SQL_GetConsolidateLinkType(main), SQL_GetConsolidateAddr(main),
                            run_messages.reset()) == 1;
        if (ok && receive)
            ok = DBGetInit(&get, record, info, main, hooks, layer, ScanGuiCallback,
                           reinterpret_cast<a_update_gui_parms*>(&gui), oob, record->truncate_oob_file & 1,
                           record->oob_file, &sleep.stop) == 1;
        if (ok && send)
            ok = DBPutInit(&put, record, info, main, hooks, layer, ScanGuiCallback,
                           reinterpret_cast<a_update_gui_parms*>(&gui), record->waitrtn, send_period,
                           record->rescan_interval, fail) == 1;
        if (ok) {
            loop.main = main;
            loop.sleep = &sleep;
            loop.gui = &gui;
            loop.get = get;
            loop.put = put;
            loop.oob = oob;
            loop.fail = fail;
            loop.hooks = hooks;
            ut_pthread_open_semaphore(&sleep.wake, 0);
            ut_pthread_open_semaphore(&loop.done_sem, 0);
            an_os_thread t =
                OS_Begin_Thread_Attachable(main_dbquillan_loop, nullptr, 65536, &loop, "dbquillan_loop", 0);
            started = t != nullptr;
            bool stopped_by_caller = false;
            while (started) {
                // Each turn stands for one second, by the 1000 milliseconds asked of the callback.
                // A missing callback, or 0 from it, is a request to stop.
                if (record->waitrtn == nullptr || record->waitrtn(1000) == 0) {
                    sleep.stop = true;
                    stopped_by_caller = !loop.done;
                    break;
                }
                if (loop.done) break;
                if (sleep.left > 0) {
                    --sleep.left;
                    ++sleep.slept;
                    RmtUpdateGuiCallback(&gui, 1, uint64_t(sleep.slept.load()), 0, nullptr);
                    // The loop waits (it is woken only from here): a link that can tell a message
                    // has come ends the wait instead of the receive delay.
                    if (sleep.left > 0 && sleep.watch && MessagePending(layer) == 1) {
                        sleep.arrived = true;
                        sleep.left = 0;
                    }
                    // Given once per wait, whether the count ran out or a message cut it short: a
                    // wait of 3 is signalled in the third turn.
                    if (sleep.left == 0) ut_pthread_signal_semaphore(&sleep.wake);
                }
            }
            if (started) {
                // Wakes a loop in the middle of a wait, which then sees the stop flag. If it is
                // busy instead, the semaphore keeps the signal and its next wait ends at once.
                ut_pthread_signal_semaphore(&sleep.wake);
                ut_pthread_waiton_semaphore(&loop.done_sem);
                OS_WaitOnThreadTermination(t);
                // Turns the loop's 1 for success into the 0 of an exit code. A receive side that
                // has set refused makes the run fail even when the loop ended well.
                result = loop.result == 1 && !(get != nullptr && get->refused.load()) ? 0 : 1;
                if (stopped_by_caller)
                    MessageByID(record->msgrtn, kMsgAgentStopped);
                else if (loop.shutdown_asked)
                    MessageByID(record->msgrtn, kMsgAgentShutdown);
            } else {
                MessageByID(counting_error, kMsgAgentStopped);
            }
            ut_pthread_close_semaphore(&sleep.wake);
            ut_pthread_close_semaphore(&loop.done_sem);
        } else {
            // A part could not be made: the loop would end at once with nothing done.
            MessageByID(counting_error, kMsgAgentStopped);
        }
    }
    // Parts go before what they were given: the sides before the layer, the layer before fail,
    // factory and http. Those that were never made are still null here.
    DBPutFini(put);
    DBGetFini(get);
    PutOOBFini(oob);
    MessageFini(layer);
    delete fail;
    SQL_FreeLinks(links, link_count);
    // Comes after the sides are closed, when the exit code is settled, but while the hook list and
    // the connection it needs still exist.
    if (hooks != nullptr)
        CallDbquillanHook(main, hooks, "sp_hook_dbquillan_end", 0, "exit code", result == 0 ? "0" : "1",
                          "send", send ? "TRUE" : "FALSE", "receive", receive ? "TRUE" : "FALSE", nullptr,
                          nullptr);
    delete hooks;
    delete factory;
    FiniHttpMsgLink(http);
    // The progress interface ends at its end: the closing text, and the whole of a range of one.
    std::string ended = lang_text(kMsgAgentEnded);
    RmtUpdateGuiCallback(&gui, 3, 0, 0, ended.data());
    RmtUpdateGuiCallback(&gui, 2, 0, 0, ended.data());
    RmtUpdateGuiCallback(&gui, 0, 0, 1, nullptr);
    RmtUpdateGuiCallback(&gui, 1, 1, 0, nullptr);
    SQL_Disconnect(main);
    SQL_Fini(info);
    OS_Fini();
    MessageByID(record->msgrtn, kMsgAgentEnded);
    // The counting callback loses its slot when run_messages is destroyed on return, so the record
    // must not keep it.
    record->errorrtn = caller_error;
    return result;
}
