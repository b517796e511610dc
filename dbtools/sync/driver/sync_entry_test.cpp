/*
 * Runs DBSynchronizeLogImpl with small substitute drivers and scripted queue routines, then
 * compares the texts, progress values and exit codes that come back through the callbacks. The
 * catalogue is replaced by numbered messages, so a text reads "#number|arguments" whatever the
 * real wording is. Callbacks, queue routine, driver and test body meet in globals, which is why
 * the fixture resets the slots, the script and the sleeping flag before a test. The later tests
 * use SyncSink, which makes an output sink and error reporter without a run and checks listeners,
 * hooks and blocking routines directly.
 */
#include "dbtools/sync/driver/sync_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_cmd.h"
#include "dbtools/sync/sync_cmdline.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_db_test_util.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_output.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "streams/css_stream.h"
#include "testkit/esql_db.h"
#include "testkit/files.h"
#include "testkit/heap_fault.h"
#include "testkit/numbered_messages.h"
#include "testkit/watchdog.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/ut_alloc.h"

namespace {

// Texts per callback and per run slot: two runs record into different slots.
struct Slot {
    std::mutex lock;
    std::vector<std::string> errors, messages, warnings, logs;
    std::vector<std::pair<unsigned, unsigned>> progress;
    // The lock is needed because callbacks may write from the worker while the test's thread reads
    // or clears.
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        errors.clear();
        messages.clear();
        warnings.clear();
        logs.clear();
        progress.clear();
    }
    // The result is grouped by kind, errors first and logs last, so it does not show the order in
    // which texts of different kinds arrived.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> v = errors;
        v.insert(v.end(), messages.begin(), messages.end());
        v.insert(v.end(), warnings.begin(), warnings.end());
        v.insert(v.end(), logs.begin(), logs.end());
        return v;
    }
};
// Slot 0 belongs to the fixture's record r, slot 1 to the record that second_run() makes.
Slot g_slots[2];

// The callbacks carry no context argument, so the slot and the list are fixed as template
// arguments and each pair becomes a function of its own. A null text is stored as "(null)",
// because a std::string must not be built from a null pointer.
template <int N, std::vector<std::string> Slot::*List>
short on_text(const char* t) {
    std::lock_guard<std::mutex> g(g_slots[N].lock);
    (g_slots[N].*List).push_back(t ? t : "(null)");
    return 1;
}
template <int N>
constexpr auto on_error = on_text<N, &Slot::errors>;
template <int N>
constexpr auto on_message = on_text<N, &Slot::messages>;
template <int N>
constexpr auto on_warning = on_text<N, &Slot::warnings>;
template <int N>
constexpr auto on_log = on_text<N, &Slot::logs>;
// Writes to slot 0 whichever run calls it: second_run() copies this routine along with the rest of
// r.
short on_progress(unsigned a, unsigned b) {
    std::lock_guard<std::mutex> g(g_slots[0].lock);
    g_slots[0].progress.emplace_back(a, b);
    return 1;
}

// The queue routine's script: answers by call number (1-based); keep-waiting after the script.
std::atomic<int> g_calls{0};
// A plain vector is enough, since it is filled before the run starts and then read by the queue
// routine on the caller's thread.
std::vector<unsigned short> g_script;
// The queue routines spin until this is true. A driver that sleeps raises it itself; with a driver
// that does not, the test has to raise it before the run, or the run would hang.
std::atomic<bool> g_worker_sleeping{false};
unsigned short scripted_queue(unsigned) {
    int n = ++g_calls;
    // Countdown steps count only once the worker sleeps; wait for it so the counts are exact.
    while (!g_worker_sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<size_t>(n) <= g_script.size() ? g_script[static_cast<size_t>(n - 1)] : 1;
}
// Should it be called after all, the 0 ends the run at once and the count in g_calls gives it
// away.
unsigned short never_called_queue(unsigned) {
    ++g_calls;
    return 0;
}

class SyncRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pattern is what follows the number: 25718 with "abc" reads "#25718|abc", while one
        // with an empty pattern, such as 5521, reads just "#5521".
        res_ = std::make_unique<testkit::ScopedResources>(testkit::numbered_messages({
            {5521, ""},
            {9433, ""},
            {9408, ""},
            {25720, "|%1"},
            {13949, ""},
            {25963, "|%1|%2"},
            {25964, "|%1"},
            {25696, ""},
            {25697, ""},
            {25698, "|%1!u!|%2"},
            {25718, "|%1"},
            {25719, "|%1"},
            {14508, ""},
            {8888, "|%1"},
        }));
        a_tools_init_parms init = {nullptr};
        ToolsInit(&init);
        for (Slot& s : g_slots) s.clear();
        g_calls = 0;
        g_script.clear();
        g_worker_sleeping = false;
        // Zeroing leaves the routines and texts that a test does not set at null, which the run
        // has to cope with.
        memset(&r, 0, sizeof r);
        r.version = 17008;
        r.hide_connect_string = r.hide_passwords = 1;
        r.errorrtn = on_error<0>;
        r.msgrtn = on_message<0>;
        r.warningrtn = on_warning<0>;
        r.logrtn = on_log<0>;
        r.progress_index_rtn = on_progress;
    }
    void TearDown() override {
        // The driver is process-wide, so the default goes back in place before the next test; the
        // rest is undone in the reverse order of SetUp.
        SetDbsyncDriver(nullptr);
        a_tools_init_parms init = {nullptr};
        ToolsFini(&init);
        res_.reset();
    }
    // A record like r whose routines record into the second slot.
    a_sync_db second_run() const {
        // A shallow copy: texts already set in r are shared by both records, and fields set in r
        // later do not reach the copy. Tests set the queue routine and the run's own texts
        // afterwards.
        a_sync_db second = r;
        second.errorrtn = on_error<1>;
        second.msgrtn = on_message<1>;
        second.warningrtn = on_warning<1>;
        second.logrtn = on_log<1>;
        return second;
    }
    // Looks through the texts of all four kinds and matches at the start only, so a number is
    // found whatever its arguments are.
    bool has_message(int slot, const std::string& prefix) {
        for (const std::string& t : g_slots[slot].all())
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::unique_ptr<testkit::ScopedResources> res_;
    a_sync_db r;
};

std::atomic<int> g_driver_runs{0};
uint16_t quick_driver(DbsyncThreadArgs*) {
    ++g_driver_runs;
    return 0;
}

TEST_F(SyncRun, RefusedVersionsStartNothing) {
    // One version below and one above the accepted span. The refusal gives its error and code 1
    // before the banner, the queue routine or the driver come into play, hence the empty message
    // list.
    for (unsigned short v : {15999, 17009}) {
        SCOPED_TRACE(v);
        g_slots[0].clear();
        g_driver_runs = 0;
        SetDbsyncDriver(quick_driver);
        r.version = v;
        r.msgqueuertn = never_called_queue;
        EXPECT_EQ(DBSynchronizeLogImpl(&r), 1);
        EXPECT_EQ(g_driver_runs, 0);
        EXPECT_EQ(g_calls, 0);
        EXPECT_EQ(g_slots[0].errors, std::vector<std::string>{"#5521"});
        EXPECT_TRUE(g_slots[0].messages.empty());
    }
}

TEST_F(SyncRun, BannerThenTheDriversCodeWithoutTheStopMessage) {
    // The unusual 19 shows that the code comes from the driver and not from one of the entry's own
    // 0, 1 or 4. As the worker ends by itself, message 25696 must be absent.
    SetDbsyncDriver([](DbsyncThreadArgs*) -> uint16_t { return 19; });
    g_worker_sleeping = true;
    r.msgqueuertn = scripted_queue;
    EXPECT_EQ(DBSynchronizeLogImpl(&r), 19);
    ASSERT_GE(g_slots[0].messages.size(), 5u);
    EXPECT_EQ(g_slots[0].messages[0].rfind("#25720|#9433 #9408 17.1.2.2044", 0), 0u)
        << g_slots[0].messages[0];
    EXPECT_EQ(g_slots[0].messages[1], "#13949");
    EXPECT_FALSE(has_message(0, "#25696"));
}

// The profile's name reaches the run in both forms, made by the translator from the caller's text.
TEST_F(SyncRun, TheProfileNameReachesTheRunInBothForms) {
    SyncStringTranslator latin;
    ASSERT_EQ(latin.SetCharsets(UTLocale::GetCharsetInfoFromID(CSID_ISO_8859_1),
                                UTLocale::GetCharsetInfoFromID(CSID_UTF8)),
              1);
    // Has to be in place before the run, which makes both forms of the name while it builds its
    // options. It is taken out again before latin goes out of scope.
    SyncStringTranslator::SetTranslator(&latin);
    // Static because a lambda with captures cannot become the plain function pointer that
    // SetDbsyncDriver takes.
    static std::string seen_os, seen_db;
    static unsigned seen_direction;
    SetDbsyncDriver([](DbsyncThreadArgs* a) -> uint16_t {
        seen_os = a->startup->sync_profile_name->os();
        seen_db = a->startup->sync_profile_name->db();
        seen_direction = a->startup->sync_profile_name->direction();
        return 0;
    });
    g_worker_sleeping = true;
    r.msgqueuertn = scripted_queue;
    char name[] = "caf\xc3\xa9";
    r.sync_profile_name = name;
    EXPECT_EQ(DBSynchronizeLogImpl(&r), 0);
    SyncStringTranslator::SetTranslator(nullptr);
    EXPECT_EQ(seen_os, "caf\xc3\xa9");
    // The same letter is the two bytes C3 A9 in UTF-8 and the single byte E9 in ISO 8859-1.
    EXPECT_EQ(seen_db, "caf\xe9");
    EXPECT_EQ(seen_direction, 0u);
    EXPECT_STREQ(name, "caf\xc3\xa9");  // the caller's text untouched
}

// Every secret-bearing argument, in every form, is masked in the echo of the command line.
TEST_F(SyncRun, EchoNeverShowsASecret) {
    struct Case {
        std::vector<const char*> args;
        bool show_connect, show_passwords;
        std::vector<std::string> shown;  // "#25698|n|text" for each argument
    };
    // A switch for a secret hides the whole next argument as "***", while a value inside an
    // argument is replaced by as many asterisks as it has characters: "s1cret" gives six. Quotes
    // that enclose the whole value stay, as in '*******'; when text follows the closing quote, as
    // in 's1 c'ret, all nine characters are masked. Showing connect strings or passwords in full
    // does not lift the masking of password values.
    const std::vector<Case> cases = {
        {{"-c", "uid=dba;pwd=s1cret"}, false, false, {"#25698|1|-c", "#25698|2|***"}},
        {{"-C", "uid=dba;pwd=s1cret"}, true, true, {"#25698|1|-C", "#25698|2|uid=dba;pwd=******"}},
        // A bracket before a name belongs to the name as the option parser reads the text: the
        // value runs on past its close.
        {{"-c", "(UID=dba;PWD=\"s1 cret\")"},
         true,
         false,
         {"#25698|1|-c", "#25698|2|(UID=dba;PWD=**********"}},
        {{"-mp", "s1cret"}, false, true, {"#25698|1|-mp", "#25698|2|***"}},
        {{"-MN", "s1cret"}, false, true, {"#25698|1|-MN", "#25698|2|***"}},
        {{"-mv", "s1cret"}, false, false, {"#25698|1|-mv", "#25698|2|***"}},
        {{"-ek", "s1cret"}, true, true, {"#25698|1|-ek", "#25698|2|***"}},
        {{"-e", "http_password=s1cret;sv=v1"},
         false,
         false,
         {"#25698|1|-e", "#25698|2|http_password=******;sv=v1"}},
        {{"-E", "{http_proxy_password=s1cret}"},
         false,
         false,
         {"#25698|1|-E", "#25698|2|{http_proxy_password=*******"}},
        {{"-e", "identity_password='s1 cret';x=y"},
         false,
         false,
         {"#25698|1|-e", "#25698|2|identity_password='*******';x=y"}},
        {{"-sp", "FerrantPwd=s1cret;VZUser=u"},
         false,
         false,
         {"#25698|1|-sp", "#25698|2|FerrantPwd=******;VZUser=u"}},
        {{"-e", "MP=s1cret;mn=s1cret2;sv=v1"},
         false,
         false,
         {"#25698|1|-e", "#25698|2|MP=******;mn=*******;sv=v1"}},
        {{"-mp", "-c"}, false, false, {"#25698|1|-mp", "#25698|2|***"}},
        // A value runs as far as the option parser reads it, commas, blanks and brackets included.
        {{"-sp", "FerrantPwd=ab,s1cret;VZUser=u"},
         false,
         false,
         {"#25698|1|-sp", "#25698|2|FerrantPwd=*********;VZUser=u"}},
        {{"-e", "{http_password=(x)s1 cret};sv=v1"},
         false,
         false,
         {"#25698|1|-e", "#25698|2|{http_password=***********;sv=v1"}},
        {{"-e", "sv=v1;adr={http_password=(x)s1 cret};x=y"},
         false,
         false,
         {"#25698|1|-e", "#25698|2|sv=v1;adr={http_password=**********};x=y"}},
        {{"-e", "identity_password='s1 c'ret;sv=v1"},
         false,
         false,
         {"#25698|1|-e", "#25698|2|identity_password=*********;sv=v1"}},
    };
    SetDbsyncDriver(quick_driver);
    g_worker_sleeping = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + std::string(" ") + c.args[1]);
        g_slots[0].clear();
        // Element 0 stands for the program name, which the echo skips, and the closing null ends
        // its loop.
        std::vector<char*> argv{const_cast<char*>("dbsync")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        r.argv = argv.data();
        r.verbose_options = 1;
        r.hide_connect_string = !c.show_connect;
        r.hide_passwords = !c.show_passwords;
        r.msgqueuertn = scripted_queue;
        EXPECT_EQ(DBSynchronizeLogImpl(&r), 0);
        std::vector<std::string> echo;
        for (const std::string& t : g_slots[0].all()) {
            // The secrets in the table are spelled with "s1", so finding it in a text of any kind
            // means that a part of one got out.
            EXPECT_EQ(t.find("s1"), std::string::npos) << t;
            if (t.rfind("#25698", 0) == 0) echo.push_back(t);
        }
        EXPECT_EQ(echo, c.shown);
    }
}

TEST_F(SyncRun, EchoNumbersAcrossBothVectorsAndSplitsLongArguments) {
    SetDbsyncDriver(quick_driver);
    g_worker_sleeping = true;
    // The two lengths sit on either side of the limit: 246 characters still fit on the numbered
    // line, 247 leave that line empty and move to a continuation line. The "x" that opens the
    // second vector is not numbered, so its first argument gets 2.
    std::string a246(246, 'a'), b247(247, 'b');
    char* argv[] = {const_cast<char*>("dbsync"), a246.data(), nullptr};
    char* extra[] = {const_cast<char*>("x"), b247.data(), const_cast<char*>("-ek"), const_cast<char*>("k3y"),
                     nullptr};
    r.argv = argv;
    r.extra_argv = extra;
    r.verbose_all = 1;
    r.msgqueuertn = scripted_queue;
    EXPECT_EQ(DBSynchronizeLogImpl(&r), 0);
    std::vector<std::string> echo;
    for (const std::string& t : g_slots[0].messages)
        if (t.rfind("#25698", 0) == 0 || t.rfind("        ", 0) == 0) echo.push_back(t);
    EXPECT_EQ(echo, (std::vector<std::string>{"#25698|1|" + a246, "#25698|2|", "        " + b247,
                                              "#25698|3|-ek", "#25698|4|***"}));
}

// Holds the result of the worker's first sleep; -1 means that no sleep has returned yet.
std::atomic<int> g_sleep_result{-1};
std::atomic<int> g_now_wakes{0};
uint16_t sleeping_driver(DbsyncThreadArgs* args) {
    g_worker_sleeping = true;
    int rc;
    // Goes back to sleep after a request for a synchronization now, so one run can take several.
    // Any other result ends the driver with 5, a code the entry does not produce itself.
    while ((rc = DbsyncSleepForSeconds(args, 3600)) == 2) {
        if (g_sleep_result < 0) g_sleep_result = 2;
        ++g_now_wakes;
    }
    if (g_sleep_result < 0) g_sleep_result = rc;
    return 5;
}

// Answers by script; after a request for a synchronization now, waits until the worker took it.
unsigned short now_queue(unsigned) {
    int n = ++g_calls;
    while (!g_worker_sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counts the requests among the answers given before this call. Waiting until the worker has
    // taken that many keeps two requests from merging into one wake-up, which would make the
    // expected count depend on timing.
    int asked = 0;
    for (int i = 0; i < n - 1 && static_cast<size_t>(i) < g_script.size(); ++i) asked += g_script[i] == 2;
    while (g_now_wakes < asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<size_t>(n) <= g_script.size() ? g_script[static_cast<size_t>(n - 1)] : 1;
}

TEST_F(SyncRun, StopAndSynchronizeNowReachTheSleepingWorker) {
    testkit::Watchdog dog("stop and synchronize-now of the sync worker", std::chrono::seconds(60));
    // In the second script the third answer wakes the worker with 2, it sleeps again, and the
    // sixth answer stops the run; the first result is therefore 2 with one wake. In the third
    // script three requests in a row give three wakes, as now_queue waits for each to be taken.
    struct Case {
        std::vector<unsigned short> script;
        int first_sleep_result, now_wakes;
    } cases[] = {
        {{0}, 0, 0},
        {{1, 1, 2, 1, 1, 0}, 2, 1},
        {{2, 2, 2, 0}, 2, 3},
    };
    for (const Case& c : cases) {
        g_slots[0].clear();
        g_calls = 0;
        g_worker_sleeping = false;
        g_sleep_result = -1;
        g_now_wakes = 0;
        g_script = c.script;
        SetDbsyncDriver(sleeping_driver);
        r.msgqueuertn = now_queue;
        EXPECT_EQ(DBSynchronizeLogImpl(&r), 5);
        EXPECT_EQ(g_sleep_result, c.first_sleep_result);
        EXPECT_EQ(g_now_wakes, c.now_wakes);
        // The 0 must be the last answer asked for: a further call to the routine would show up in
        // this count.
        EXPECT_EQ(static_cast<size_t>(g_calls.load()), c.script.size());
        // The caller ended these runs, so the message for a stopped run is due although the driver
        // returned a code of its own.
        EXPECT_TRUE(has_message(0, "#25696"));
    }
}

// A request for a synchronization now that arrives while the worker is busy is kept: its next
// sleep returns at once, and several such requests make one wake-up.
TEST_F(SyncRun, RequestsWhileBusyCoalesceIntoOneWakeUp) {
    // Built by hand without a run or a worker: the sleep needs just these two records and an open
    // semaphore.
    DbsyncSleepState sleep;
    SyncUpdateGuiParms gui;
    DbsyncThreadArgs args;
    args.sleep = &sleep;
    args.gui = &gui;
    ASSERT_EQ(ut_pthread_open_semaphore(&sleep.wakeup, 0), 0);
    for (int i = 0; i < 3; ++i) {
        sleep.sync_now = 1;
        DbsyncWake(&sleep);
    }
    testkit::Watchdog dog("coalesced wake-ups", std::chrono::seconds(30));
    // Returns without waiting, because sync_now is checked before the semaphore. The one signal
    // from the three wake-ups therefore stays behind for the next sleep.
    EXPECT_EQ(DbsyncSleepForSeconds(&args, 3600), 2);
    // Nothing is left over: the next sleep waits for its own reason, here the countdown at zero.
    // The countdown starts only once that sleep has set its own (the first one's is still there).
    sleep.seconds_left = 0;
    std::thread countdown([&] {
        while (sleep.seconds_left.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Zero is stored before the wake-up; the other way round the sleeper could wake, find no
        // reason and go back to waiting.
        sleep.seconds_left = 0;
        DbsyncWake(&sleep);
    });
    // The left-over signal wakes this sleep once, finds no reason and is used up, so the result 1
    // can only come from the countdown.
    EXPECT_EQ(DbsyncSleepForSeconds(&args, 5), 1);
    countdown.join();
    gui.stopped = 1;
    // With zero seconds nothing is waited for, and the stop alone decides the result.
    EXPECT_EQ(DbsyncSleepForSeconds(&args, 0), 0);
    ut_pthread_close_semaphore(&sleep.wakeup);
}

std::atomic<int> g_calls_at_wake{0};
std::atomic<int> g_countdown_result{-1};
// Raises the flag before it sleeps, so the queue routine starts answering about when the countdown
// is set. The number of calls is noted right after the wake-up.
uint16_t countdown_driver(DbsyncThreadArgs* args) {
    g_worker_sleeping = true;
    g_countdown_result = DbsyncSleepForSeconds(args, 2);
    g_calls_at_wake = g_calls.load();
    return 0;
}

TEST_F(SyncRun, EveryEleventhKeepWaitingAnswerCountsTheSleepDown) {
    testkit::Watchdog dog("countdown of the sync worker", std::chrono::seconds(60));
    SetDbsyncDriver(countdown_driver);
    r.msgqueuertn = scripted_queue;
    EXPECT_EQ(DBSynchronizeLogImpl(&r), 0);
    EXPECT_EQ(g_countdown_result, 1);
    // Two steps of eleven answers make 22. More are possible, since the caller's thread goes on
    // polling until the worker has read the counter.
    EXPECT_GE(g_calls_at_wake, 22);
    // The driver sets no range, so the start is 0 and the scale 100: one second done is reported
    // as 100 and two as 200.
    EXPECT_EQ(g_slots[0].progress, (std::vector<std::pair<unsigned, unsigned>>{{100, 0}, {200, 0}}));
    EXPECT_FALSE(has_message(0, "#25696"));
}

TEST_F(SyncRun, OutOfMemoryGivesCodeFour) {
    SetDbsyncDriver(quick_driver);
    g_worker_sleeping = true;
    r.msgqueuertn = scripted_queue;
    r.user_name = const_cast<char*>("u");
    r.password = const_cast<char*>("p");
    // A stored subscription makes the run copy upload definitions too, which adds the last two of
    // the allocations listed below.
    ASSERT_EQ(DbvzsyncStoreSubImpl(&r, "sub"), 1);
    // The sink, the two texts, the definitions' array and the subscription's copy.
    for (int skip : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(skip);
        testkit::FatalCapture quiet;
        // Lives for one pass of the loop, so the normal run after it has working memory again.
        testkit::HeapFault fault(skip, -1);
        EXPECT_EQ(DBSynchronizeLogImpl(&r), 4);
    }
    // The same record must still run after five failed attempts, which shows that they left it
    // usable.
    EXPECT_EQ(DBSynchronizeLogImpl(&r), 0);
    DbvzsyncFreeUploadDefsImpl(&r);
}

uint16_t reporting_driver(DbsyncThreadArgs* args) {
    // Fifty reports give two runs time to overlap. The text is the run's own user name, so a
    // report that ends in the other run's slot is recognized.
    for (int i = 0; i < 50; ++i) SyncError::GeneralErrorMsg(25718, 1431, args->sync_cmd->user_name.os);
    return 0;
}

TEST_F(SyncRun, TwoRunsReportThroughTheirOwnRoutines) {
    testkit::Watchdog dog("two sync runs", std::chrono::seconds(60));
    SetDbsyncDriver(reporting_driver);
    g_worker_sleeping = true;
    // Copied before the names are set, so the two records differ in their routines and in their
    // user name.
    a_sync_db second = second_run();
    r.user_name = const_cast<char*>("first");
    second.user_name = const_cast<char*>("second");
    r.msgqueuertn = second.msgqueuertn = scripted_queue;
    int rc1 = -1, rc2 = -1;
    std::thread t([&] { rc2 = DBSynchronizeLogImpl(&second); });
    rc1 = DBSynchronizeLogImpl(&r);
    t.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    // Comparing the whole list catches a lost text as well as one that strayed in from the other
    // run.
    EXPECT_EQ(g_slots[0].errors, std::vector<std::string>(50, "#25718|first"));
    EXPECT_EQ(g_slots[1].errors, std::vector<std::string>(50, "#25718|second"));
}

// Two runs at once on databases of two character sets: each connects (which sets its run's
// translator from its database), waits until both have, then translates the same text of the
// operating system's set for its database, over and over. Each run's database form is its own set's.
struct TwoCharsets {
    std::mutex lock;
    std::condition_variable changed;
    int connected = 0;
};
TwoCharsets g_two;

uint16_t translating_driver(DbsyncThreadArgs* args) {
    VerbosityInfo verbosity = 0;
    SyncDB db(&verbosity, SyncError::GetSyncError(), nullptr);
    if (!db.Initialize(args->startup->connect_string) || !db.Connect()) return 1;
    {
        // A meeting point: neither run translates before both have connected, so a translator
        // shared between the runs would show in the results. The time limit lets a run go on if
        // its partner failed to connect.
        std::unique_lock<std::mutex> g(g_two.lock);
        ++g_two.connected;
        g_two.changed.notify_all();
        g_two.changed.wait_for(g, std::chrono::seconds(30), [] { return g_two.connected == 2; });
    }
    for (int i = 0; i < 50; ++i) {
        char* made = SyncStringTranslator::GetTranslator()->OSToDBCharsetAlloc("r\xc3\xa9mi", 0);
        // The bytes are reported as hexadecimal digits, which are the same in either character set
        // and cannot be changed on their way to the callback. A null result would give an empty
        // text and fail the comparison.
        std::string hex;
        for (const char* p = made; p && *p; ++p) {
            char two[3];
            snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(*p));
            hex += two;
        }
        ut_free(made);
        SyncError::GeneralErrorMsg(25718, 1431, hex.c_str());
        // Gives way to the other run after a report, so that their translations alternate more
        // often.
        std::this_thread::yield();
    }
    db.Disconnect();
    return 0;
}

TEST_F(SyncRun, TwoRunsOnDatabasesOfTwoCharacterSetsTranslateEachWithItsOwn) {
    testkit::Watchdog dog("two character sets", std::chrono::seconds(120));
    const CharsetInfo* os = Locale.os_charset();
    // The literal in the driver is UTF-8, so its expected forms hold only where the operating
    // system's set is UTF-8 as well.
    if (!os || os != UTLocale::GetCharsetInfoFromID(CSID_UTF8)) GTEST_SKIP() << "the texts are UTF-8";
    testkit::TempDir dir;
    std::string connect[2];
    const char* sets[2] = {"windows-1252", "UTF-8"};
    for (int i = 0; i < 2; ++i) {
        testkit::EsqlDbSpec spec = synctest::client_database_spec();
        spec.char_set = sets[i];
        const std::string path = dir.file("db" + std::to_string(i) + ".db");
        std::string error;
        ASSERT_TRUE(testkit::make_esql_database(path, spec, &error)) << error;
        connect[i] = "UID=DBA;PWD=sql;DBF=" + path;
    }
    // Cleared by hand since the fixture does not know g_two; a left-over count would spoil the
    // meeting of the two runs.
    g_two.connected = 0;
    SetDbsyncDriver(translating_driver);
    g_worker_sleeping = true;
    a_sync_db second = second_run();
    // The records point into the strings of connect, which must stay unchanged until both runs
    // have returned.
    r.connect_string = connect[0].data();
    second.connect_string = connect[1].data();
    r.msgqueuertn = second.msgqueuertn = scripted_queue;
    int rc1 = -1, rc2 = -1;
    std::thread t([&] { rc2 = DBSynchronizeLogImpl(&second); });
    rc1 = DBSynchronizeLogImpl(&r);
    t.join();
    EXPECT_EQ(rc1, 0) << testing::PrintToString(g_slots[0].all());
    EXPECT_EQ(rc2, 0) << testing::PrintToString(g_slots[1].all());
    // In windows-1252 the accented letter is the one byte E9; in UTF-8 it stays C3A9, so the
    // second list is two digits longer per text.
    EXPECT_EQ(g_slots[0].errors, std::vector<std::string>(50, "#25718|72E96D69"));
    EXPECT_EQ(g_slots[1].errors, std::vector<std::string>(50, "#25718|72C3A96D69"));
}

// ---- Output sink and error reporter ------------------------------------------------------------

class Recorder : public ListenerItem {
  public:
    Recorder(std::vector<std::string>* log, const char* name) : log_(log), name_(name) {}
    void HandleError(const char* t, unsigned n, unsigned f) override { add("E", t, n, f); }
    void HandleWarning(const char* t, unsigned n, unsigned f) override { add("W", t, n, f); }
    void HandleMsg(const char* t, unsigned n, unsigned f) override { add("M", t, n, f); }
    void HandleLog(const char* t, unsigned n, unsigned f) override { add("L", t, n, f); }
    void SetTitle(const char*) override {}
    void SetProgressMsg(const char*) override {}
    void SetProgress(unsigned, unsigned) override {}
    void SyncStart() override {}
    void SyncEnd(int16_t code) override { log_->push_back(name_ + " end " + std::to_string(code)); }
    void VZConnect(const char*, const char*) override {}
    void UploadCommitted() override {}
    void DownloadCommitted(unsigned, unsigned) override {}
    void DownloadStart() override {}
    void UploadStart() override {}
    void UploadSent(unsigned, unsigned, unsigned) override {}
    // A listener may report an error while it handles a text (the lock is re-entrant).
    bool report_on_message = false;

  private:
    // Entries read "name kind text number/flags", for example "a M #25718|abc 1431/1".
    void add(const char* kind, const char* t, unsigned n, unsigned f) {
        log_->push_back(name_ + " " + kind + " " + t + " " + std::to_string(n) + "/" + std::to_string(f));
        // Reacts to messages alone. The error it reports comes back here as kind E and raises no
        // further report, so the nesting ends after one level.
        if (report_on_message && kind[0] == 'M') SyncError::GeneralErrorMsg(25719, 1432, "from listener");
    }
    std::vector<std::string>* log_;
    std::string name_;
};

// Makes the sink and the reporter on the test's own thread, the way a run would, and frees the
// reporter first and the sink second, as the entry does.
class SyncSink : public SyncRun {
  protected:
    void SetUp() override {
        SyncRun::SetUp();
        out_ = SyncOutput::AllocOutputObj(on_error<0>, on_warning<0>, on_log<0>, on_message<0>, nullptr,
                                          nullptr, nullptr, 0);
        ASSERT_NE(out_, nullptr);
        SyncError::GetSyncError();
    }
    void TearDown() override {
        SyncError::FreeSyncError();
        SyncOutput::FreeOutputObj();
        SyncRun::TearDown();
    }
    SyncOutput* out_ = nullptr;
};

TEST_F(SyncSink, NumberingListenersAndLongTexts) {
    std::vector<std::string> log;
    Recorder a(&log, "a"), b(&log, "b"), c(&log, "c");
    // The flags choose which kinds reach a listener: all three take messages, only the first one
    // takes errors too.
    a.messages = b.messages = c.messages = 1;
    a.errors = 1;
    out_->AddListener(&a);
    out_->AddListener(&b);
    out_->AddListener(&c);
    out_->RemoveListener(&b);  // a middle item
    Recorder stranger(&log, "x");
    // Removing a listener that was not added must leave the list as it is.
    out_->RemoveListener(&stranger);
    SyncOutput::OutputMsgByIDWithFlags(DBSYNC_MESSAGE, 1431, 1, 25718, "abc");
    // The listener added last is called first, and the caller's routine gets the text as well.
    EXPECT_EQ(log, (std::vector<std::string>{"c M #25718|abc 1431/1", "a M #25718|abc 1431/1"}));
    EXPECT_EQ(g_slots[0].messages, std::vector<std::string>{"#25718|abc"});
    out_->RemoveListener(&c);  // the head
    out_->RemoveListener(&a);

    // The last argument asks for message numbers, so texts now start with "(1431) ". There is no
    // warning routine this time, which makes the warning below disappear without an error.
    out_ = SyncOutput::AllocOutputObj(on_error<0>, nullptr, nullptr, on_message<0>, nullptr, nullptr, nullptr,
                                      1);
    g_slots[0].clear();
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1431, 25718, "abc");
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1000, 424242);  // unknown number: the bare prefix
    // Far longer than an ordinary message, to show that a text is neither cut nor split on its way
    // to the routine.
    std::string longer(5000, 'z');
    SyncOutput::OutputMsg(DBSYNC_MESSAGE, 1432, "%1!s!-%2!s!", longer.c_str(), "end");
    SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1433, 25718, "dropped: no warning routine");
    EXPECT_EQ(g_slots[0].messages,
              (std::vector<std::string>{"(1431) #25718|abc", "(1000) ", "(1432) " + longer + "-end"}));
}

TEST_F(SyncSink, EndOfSyncAfterAFailedEventWrite) {
    std::vector<std::string> log;
    Recorder a(&log, "a");
    a.start_end = 1;
    out_->AddListener(&a);
    // A failed event write changes the next end code once: 0 becomes 245, the call after it
    // reports a plain 0 again, and a code that was already an error, here 3, becomes 244.
    out_->SetEventLoggingFailed();
    out_->EndOfSync(0);
    out_->EndOfSync(0);
    out_->SetEventLoggingFailed();
    out_->EndOfSync(3);
    EXPECT_EQ(log, (std::vector<std::string>{"a end 245", "a end 0", "a end 244"}));
    out_->RemoveListener(&a);
}

// Stands in for the hooks of a run. It reports an error from inside a hook, which would recurse
// without end if such a report ran the hooks again.
class CountingHooks : public SyncErrorHooks {
  public:
    void RunErrorHooks(SyncErrorKind kind, const char* text, unsigned n, const a_sqlca*, const CSSError*,
                       int32_t* state) override {
        calls.push_back(std::to_string(kind) + " " + text + " " + std::to_string(n));
        // The state belongs to the reporter and is carried from call to call, so five hook runs
        // bring it to 5.
        ++*state;
        SyncError::GeneralErrorMsg(25719, 1432, "hook failed");  // shown, runs no hooks
    }
    std::vector<std::string> calls;
};

TEST_F(SyncSink, ErrorsAreWholeUnchangedAndRunTheHooksOnce) {
    CountingHooks hooks;
    SyncError::GetSyncError()->BindHooks(&hooks);
    std::string longer(700, 'q');
    SyncError::GeneralErrorMsg(25718, 1431, longer.c_str());
    // An argument that looks like an insert has to come out as it is and must not be expanded a
    // second time.
    SyncError::GeneralErrorMsg(25718, 1431, "%1!s!");
    // Cleared first, so the 8888 below can only come from the SQL error. The general error that
    // follows must leave that number alone.
    SetLastMessageId(0);
    SyncError::SQLErrorMsg(nullptr, 8888, 1401, "bad");
    EXPECT_EQ(GetLastMessageId(), 8888u);
    SyncError::GeneralErrorMsg(25718, 1431, "after");
    EXPECT_EQ(GetLastMessageId(), 8888u);
    CSSCallbacks callbacks;
    CSSError none(&callbacks);
    SyncError::CommErrorMsg(none);
    // Ten texts for five errors: each error is shown before its hook runs, and the hook's own
    // report follows directly.
    EXPECT_EQ(g_slots[0].errors, (std::vector<std::string>{
                                     "#25718|" + longer, "#25719|hook failed", "#25718|%1!s!",
                                     "#25719|hook failed", "#8888|bad", "#25719|hook failed", "#25718|after",
                                     "#25719|hook failed", "#14508", "#25719|hook failed"}));
    ASSERT_EQ(hooks.calls.size(), 5u);
    EXPECT_EQ(hooks.calls[4], "0 #14508 1292");
    EXPECT_EQ(SyncError::GetSyncError()->user_state(), 5);
    // The reporter lives until TearDown while hooks is a local, so the link has to be cut before
    // it goes out of scope.
    SyncError::GetSyncError()->BindHooks(nullptr);
}

TEST_F(SyncSink, AListenerMayReportWhileItHandlesAText) {
    std::vector<std::string> log;
    Recorder a(&log, "a");
    a.messages = a.errors = 1;
    a.report_on_message = true;
    out_->AddListener(&a);
    SyncOutput::VdataMsg("hello");
    // The message is noted first, then the error that the listener raised while handling it. Both
    // are delivered within the single call above.
    EXPECT_EQ(log, (std::vector<std::string>{"a M #25719|hello 1432/0", "a E #25719|from listener 1432/0"}));
    out_->RemoveListener(&a);
}

// A caller's routine that blocks holds up only the thread that reports: another thread of the
// run reports through the same routine meanwhile, and through a listener too.
std::mutex g_gate_lock;
std::condition_variable g_gate_changed;
bool g_gate_open = false, g_blocked = false;
// Holds back only texts that contain "hold", and does so before recording them; other texts pass
// straight through. The time limit keeps a failed test from blocking here for good.
short blocking_message(const char* text) {
    if (std::string(text).find("hold") != std::string::npos) {
        std::unique_lock<std::mutex> g(g_gate_lock);
        g_blocked = true;
        g_gate_changed.notify_all();
        g_gate_changed.wait_for(g, std::chrono::seconds(60), [] { return g_gate_open; });
    }
    return on_message<0>(text);
}

TEST_F(SyncSink, ARoutineThatBlocksDoesNotStopAnotherThreadsOutput) {
    testkit::Watchdog dog("a blocked output routine", std::chrono::seconds(120));
    // Replaces the fixture's sink by one whose message routine can block, so the reporter is
    // fetched again for it.
    out_ = SyncOutput::AllocOutputObj(on_error<0>, nullptr, nullptr, blocking_message, nullptr, nullptr,
                                      nullptr, 0);
    SyncError::GetSyncError();
    std::vector<std::string> log;
    Recorder listener(&log, "l");
    listener.errors = 1;
    out_->AddListener(&listener);
    g_gate_open = g_blocked = false;
    SyncOutput* run = out_;
    std::thread holder([run] {
        // The sink is bound per thread, so a new thread has to bind it before its texts can reach
        // this run, and unbinds it before it ends.
        SyncOutput::BindToThread(run);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1431, 25718, "hold");
        SyncOutput::BindToThread(nullptr);
    });
    {
        std::unique_lock<std::mutex> g(g_gate_lock);
        // Goes on only when the holder is known to be inside the routine; otherwise the second
        // thread might report before anything is blocked and prove nothing.
        ASSERT_TRUE(g_gate_changed.wait_for(g, std::chrono::seconds(30), [] { return g_blocked; }));
    }
    std::atomic<bool> through{false};
    // Tries a message through the very routine that is blocked, an error that also goes to the
    // listener, and a progress value for which no routine is set.
    std::thread other([run, &through] {
        SyncOutput::BindToThread(run);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1431, 25718, "meanwhile");
        SyncError::GeneralErrorMsg(25718, 1431, "an error meanwhile");
        SyncOutput::SetProgress(1, 2);
        SyncOutput::BindToThread(nullptr);
        through = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls with a limit shorter than that of the gate, so that a hang is reported by the check
    // below before the gate opens by itself.
    while (!through && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(through) << "the other thread's output waited for the blocked routine";
    {
        std::lock_guard<std::mutex> g(g_gate_lock);
        // Opened whether or not the check passed, because both threads have to finish before they
        // can be joined.
        g_gate_open = true;
        g_gate_changed.notify_all();
    }
    holder.join();
    other.join();
    // The held text comes second although it was sent first, which shows that the other one
    // overtook it.
    EXPECT_EQ(g_slots[0].messages, (std::vector<std::string>{"#25718|meanwhile", "#25718|hold"}));
    EXPECT_EQ(g_slots[0].errors, std::vector<std::string>{"#25718|an error meanwhile"});
    EXPECT_EQ(log, std::vector<std::string>{"l E #25718|an error meanwhile 1431/0"});
    out_->RemoveListener(&listener);
}

// Uses no fixture, so no sink is bound to the thread. Reports are then dropped quietly, there is
// no error reporter to fetch, and HookMsg still answers 1.
TEST(SyncSinkAbsent, ReportsWithoutARunDoNothing) {
    ASSERT_EQ(SyncOutput::GetOutputObj(), nullptr);
    EXPECT_EQ(SyncError::GetSyncError(), nullptr);
    SyncOutput::OutputMsgByID(DBSYNC_ERROR, 1000, 25718, "x");
    SyncError::GeneralErrorMsg(25718, 1431, "x");
    EXPECT_EQ(SyncOutput::HookMsg("x"), 1);
}

}  // namespace
