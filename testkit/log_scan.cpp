/*
 * Prepares the message texts the log readers use and runs the reader so that an exit comes back as
 * a return value. LogMessages loads the texts and starts the tools library for as long as it
 * lives. LogScan fills a request from a file or directory name, open starts the reader on it, and
 * run calls reading code under spawnp. What was reported meanwhile is looked up by number through
 * ids, saw and text.
 */
#include "testkit/log_scan.h"

#include <algorithm>

#include "dbtools/log/log_messages.h"
#include "frame/frame.h"
#include "testkit/numbered_messages.h"
#include "utils/ut_exit.h"

namespace testkit {

LogMessages::LogMessages() {
    // Each text holds only the message's arguments, divided by bars, so tests can check numbers
    // and arguments without depending on wording: with a and b the pattern |%1|%2 gives |a|b. A
    // plain %1 takes a string, while forms such as %1!d! take a number, so each pattern has to
    // agree with what the reader passes.
    static const std::vector<NumberedText> kTexts = {
        {kMsgLogOpUnknown, "|%1!d!"},
        {kMsgLogPageId, ""},
        {kMsgLogNotLog, "|%1"},
        {kMsgLogOpened, "|%1|%2"},
        {kMsgLogFileEnd, "|%1"},
        {kMsgLogDirBad, "|%1"},
        {kMsgLogCantOpen, "|%1"},
        {kMsgLogReading, "|%1"},
        {kMsgLogReadingLive, "|%1!llu!"},
        {kMsgLogListing, "|%1"},
        {kMsgLogDuplicate, "|%1"},
        {kMsgLogDomain, "|%1!d!"},
        {kMsgLogKxStore, ""},
        {kMsgLogVersion, ""},
        {kMsgLogNotJoined, "|%1|%2"},
        {kMsgLogBeforeFirst, "|%1|%2"},
        {kMsgLogBetween, "|%1|%2|%3|%4"},
        {kMsgLogCantStart, "|%1"},
        {kMsgLogColumn, ""},
        {kMsgLogDamagedAt, "|%1"},
        {kMsgLogArticleState, "|%1!u!|%2"},
        {kMsgLogColumnType, "|%1!d!"},
        {kMsgLogParmType, "|%1!d!"},
        {kMsgLogCheckpointChain, ""},
        {kMsgLogCapability, "|%1"},
        {kMsgLogUsedLength, ""},
        {kMsgLogAbandoned, "|%1"},
        {kMsgLogOtherDatabase, "|%1"},
        {kMsgLogDirNeeded, "|%1"},
        {kMsgLogNoDirNeeded, ""},
        {kMsgLogRenamedAtLimit, "|%1"},
        {kMsgLogServerStatement, "|%1!d!|%2"},
        {kMsgLogServerListing, "|%1"},
        {kMsgLogServerKept, "|%1"},
        {kMsgLogServerDeleted, "|%1"},
        {kMsgLogRangeLabel, ""},
        {kMsgLogRangeFrom, ""},
        {kMsgLogRangeTo, ""},
        {kMsgLogRangeFromStart, ""},
        {kMsgLogRangeToEnd, ""},
        {kMsgLogNoPosition, ""},
        {kMsgLogRangeNotNumber, "|%1"},
        {kMsgLogRangeBackwards, "|%1"},
        {kMsgLogRangeAfterLast, "|%1"},
        {kMsgLogNoConnection, ""},
        {kMsgLogStartingUp, ""},
        {kMsgLogDamagedBetween, "|%1|%2"},
        {kMsgLogStopNotFound, "|%1"},
        {kMsgLogStartNotFound, "|%1"},
        {kMsgLogLiveEnd, ""},
        {kMsgAuditTimeFormat, "|YYYY-MM-DD HH:NN:SS.SSSSSS|"},
        {kMsgAuditOn, ""},
        {kMsgAuditOff, ""},
        {kMsgAuditStatement, "|%1"},
        {kMsgAuditStatementText, ""},
        {kMsgAuditDone, ""},
        {kMsgAuditFailed, ""},
        {kMsgAuditGranted, ""},
        {kMsgAuditDenied, ""},
        {kMsgAuditObject3, "|%1|%2|%3|%4"},
        {kMsgAuditObject2, "|%1|%2|%3"},
        {kMsgAuditObject1, "|%1|%2"},
        {kMsgAuditYes, ""},
        {kMsgAuditNo, ""},
        {kMsgAuditAuthority, "|%1|%2"},
        {kMsgAuditConnect, "|%1|%2|%3"},
        {kMsgAuditConnectFailed, "|%1|%2"},
        {kMsgAuditNoUser, ""},
        {kMsgAuditCall, "|%1"},
        {kMsgAuditBegin, "|%1"},
        {kMsgAuditEnd, "|%1"},
        {kMsgAuditNote, "|%1"},
        {kMsgAuditEvent, "|%1|%2"},
        {29273, "|%1"},
        {29274, "|%1"},
        {29275, "|%1"},
        {29276, "|%1"},
        {29277, "|%1"},
        {29281, "|%1"},
        {29282, "|%1"},
    };
    // Created before ToolsInit, and deleted by the destructor only after the library has been shut
    // down, so the texts are present for as long as the library runs.
    ScopedResources* res = new ScopedResources(numbered_messages(kTexts));
    res_ = res;
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
}

// Repeats ToolsFini until the start count is 0, which also undoes starts that code under test made
// and did not match.
LogMessages::~LogMessages() {
    while (ToolsStartCount() > 0) ToolsFini(nullptr);
    delete static_cast<ScopedResources*>(res_);
}

LogScan::LogScan(const std::string& file, const std::string& directory, uint32_t client_kind)
    : file_(file), directory_(directory) {
    request.client_kind = client_kind;
    request.source_mode = 1;
    request.errorrtn = request.msgrtn = request.logrtn = request.warningrtn = MessageCapture::callback();
    // The request points into this object's own strings, so they must not change while it is in
    // use. An empty name becomes a null pointer.
    request.log_file_name = file_.empty() ? nullptr : &file_[0];
    request.log_directory = directory_.empty() ? nullptr : &directory_[0];
    request.inline_limit = 256;
    ReadLogInfoFromRequest(&info, &request);
}

LogScan::~LogScan() {
    if (opened_) RL_Fini(&info);
}

int LogScan::open() {
    // Filled a second time because a test may change the public request after construction, and
    // those changes have to reach the reader.
    ReadLogInfoFromRequest(&info, &request);
    int code = RL_Init(&info);
    // The destructor calls RL_Fini only when RL_Init answered 0.
    opened_ = code == 0;
    return code;
}

// spawnp takes a plain function and one pointer, so the lambda cannot capture; the address of fn
// travels in call instead. Both stay alive because spawnp has finished before this returns.
int LogScan::run(const std::function<void()>& fn) {
    struct Call {
        const std::function<void()>* fn;
    } call{&fn};
    return spawnp(
        [](void* arg) -> int {
            (*static_cast<Call*>(arg)->fn)();
            return 0;
        },
        &call);
}

// Keeps the order of arrival, and a number reported twice appears twice.
std::vector<unsigned> LogScan::ids() const {
    std::vector<unsigned> out;
    for (const CapturedMessage& m : messages.messages()) out.push_back(m.id);
    return out;
}

// Later messages with the same number are ignored. A message with an empty text looks the same as
// none, which saw can tell apart.
std::string LogScan::text(unsigned id) const {
    for (const CapturedMessage& m : messages.messages())
        if (m.id == id) return m.text;
    return "";
}

bool LogScan::saw(unsigned id) const {
    std::vector<unsigned> all = ids();
    return std::find(all.begin(), all.end(), id) != all.end();
}

}  // namespace testkit
