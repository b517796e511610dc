// The server's answers, read in the order of the response queue and handed to each command's
// handler. Every count the server sends is checked against what its answer can still hold before
// it sizes anything; every field that cannot be read fails the list (a connection cut inside an
// answer surfaces as the reader's failure, reported where it was met).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/protocol/sync_session.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_exit_codes.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_records.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "dbtools/sync/wire/response_reader.h"
#include "utils/ut_alloc.h"

namespace {

// GeneralErrorMsg takes the message number first and the output number second; OutputMsgByID takes
// them the other way round. The arguments after them must keep the count and order the message
// text expects.
enum : unsigned {
    kMsgUnexpected = 15031,          // output 1299: response id, response name, command name
    kMsgWrongHandle = 15032,         // output 1300: the answer's handle, the entry's, the command name
    kMsgNoCommonVersion = 26724,     // output 1451
    kMsgServerSqlCode = 15056,       // output 1315
    kMsgServerText = 15036,          // output 1304
    kMsgWarnCode = 15060,            // output 1326
    kMsgWarnText = 15061,            // output 1327
    kMsgServerBits = 26719,          // output 1446
    kMsgServerVersion = 26720,       // output 1447
    kMsgTimeout = 15150,             // output 1319
    kMsgNoSchema = 18396,            // output 1167
    kMsgAuthValue = 10334,           // output 1078
    kMsgAuthInfo = 25798,            // output 1439
    kMsgPasswordExpiresSoon = 8972,  // output 1080
    kMsgPasswordExpired = 8971,      // output 1079
    kMsgBadLogin = 9913,             // output 1077
    kMsgRemoteIdInUse = 25181,       // output 1082
    kMsgRemoteAhead = 9698,          // output 1089
    kMsgRemoteBehind = 8988,         // output 1088
    kMsgGeneration = 19901,          // output 1213
    kMsgLastUpload = 13354,          // output 1280
    kMsgDownloadDamaged = 8913,      // output 1015
    kMsgCannotResume = 15041,        // output 1308
    kMsgStopped = 13959,             // output 1139
    kMsgLogSentNotStored = 11201,    // output 1087
    kMsgProgressNotStored = 8987,    // output 1086
    kMsgProgressPastLog = 29112,     // output 1460: publication, the server's progress, the log's end
};

// Longest text accepted in a VZRESP_AUTH2 answer. It is compared before the string is sized, so
// 4096 passes and 4097 fails the answer without an allocation.
constexpr uint32_t kMaxAuthInfo = 4096;
constexpr uint16_t kReconnectIdMax = 18;
// Left in protocol.startup_error when the server turns down the login (status 4).
constexpr uint16_t kStartupLoginRefused = 25206;

const char* cmd_name(uint32_t id) {
    return VZProtocolCmdName(id);
}

// A count of fixed-size items the answer must still hold; false when it cannot.
bool fits(VZResponseReader* r, uint64_t count, uint64_t size) {
    // The callers pass a 16-bit count and a size of 4, so the 64-bit product cannot wrap: at most
    // 65535 * 4 = 262140.
    return r->MayHold(count * size);
}

}  // namespace

// The command is named only when the handles agree. An answer that came under another handle is
// traced as "unknown", just before processResponseList fails the list for it.
void SyncSession::logResponse(uint16_t handle, uint32_t response_id, const ResponseQueueItem* entry) {
    char line[160];
    snprintf(line, sizeof line, "RESPONSE TO handle %d (%s): %s", int(handle),
             entry && entry->handle == handle ? cmd_name(entry->command) : "unknown",
             VZResponseName(response_id));
    SyncOutput::OutputMsg(DBSYNC_LOG, 9999, "%1!s!", line);
}

// ---- The list ----------------------------------------------------------------------------------------

uint16_t SyncSession::processResponseList(DbsyncSyncCmd* cmd, int release) {
    // info.state steers the loop. While it is kAsExpected, answers go to their handlers. After
    // kErrorAnswer the remaining answers are still read, but passed over, so that the stream stays
    // in step with the queue. After kFailed nothing more is read. Entries marked call_always get
    // their handler in all three states, so such a handler must look at info->state before it
    // touches the reader.
    ResponseHandlerInfo info;
    info.cmd = cmd;
    bool stopped = false;
    // May be reached twice: once when a read is cut short, and again at the next entry, where
    // UpdateGui still returns 0. The flag keeps the message and the failure cause from being given
    // a second time.
    auto stop = [&] {
        if (stopped) return;
        SyncError::GeneralErrorMsg(kMsgStopped, 1139);
        protocol.SetFailureCause("UPLD_ERR_USER_ABORT_REQUEST");
        info.Raise(ResponseHandlerInfo::kFailed);
        stopped = true;
        stopped_ = true;
    };
    if (!protocol.stream) {
        info.Raise(ResponseHandlerInfo::kFailed);
    } else {
        VZResponseReader reader(protocol.stream, this);
        // The queue is asked afresh on each turn because handlers change it: handleRestartResponse
        // appends the saved entries, and handleDoGenDownloadResponse takes out the FLUSH it has
        // already answered for.
        while (ResponseQueueItem* entry = protocol.queue.Next()) {
            info.item = entry;
            if (entry->command == VZCMD_ABORT) continue;  // the server answers ABORT by closing
            if (run_->UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) == 0) {
                stop();
                break;
            }
            // The stream's position can no longer be relied on, so the rest of the queue is walked
            // without reading, just to give the call_always handlers their turn.
            if (info.state == ResponseHandlerInfo::kFailed) {
                if (entry->handler && entry->call_always) (this->*entry->handler)(&reader, &info);
                continue;
            }
            uint32_t id = 0;
            for (;;) {
                int ok;
                // A saved position means the download is taken up in its middle, under the entry's
                // own handle. With sequence and offset both 0 the answer is read from its head
                // like the others.
                if (entry->command == VZCMD_DO_GENERATE_DOWNLOAD &&
                    (entry->restart_sequence || entry->restart_offset))
                    ok = reader.RestartResponse(entry->handle, VZRESP_ROWPACK_DOWNLOAD,
                                                entry->restart_sequence, entry->restart_offset);
                else
                    ok = reader.ReadResponse(true);
                if (!ok) {
                    info.Raise(ResponseHandlerInfo::kFailed);
                    // A wait the caller's stop cut short is the stop, not a broken answer.
                    if (run_->UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) == 0) stop();
                    break;
                }
                uint16_t handle = 0;
                reader.GetCmdHdl(&handle);
                reader.GetResponseId(&id);
                if (TraceProtocol()) logResponse(handle, id, entry);
                // Answers are matched to commands purely by order, so a wrong handle means the two
                // sides have lost step. This is tested before the warning check, so a warning must
                // carry the right handle too.
                if (handle != entry->handle) {
                    SyncError::GeneralErrorMsg(kMsgWrongHandle, 1300, int(handle), int(entry->handle),
                                               cmd_name(entry->command));
                    info.Raise(ResponseHandlerInfo::kFailed);
                    break;
                }
                // Warnings precede the real answer under the same handle: for WARNING, WARNING, OK
                // the loop runs three times and leaves with id set to OK.
                if (id != VZRESP_WARNING) break;
                doHandleWarningResponse(&reader);  // then the real answer of the same command
            }
            if (info.state == ResponseHandlerInfo::kFailed) {
                if (entry->handler && entry->call_always) (this->*entry->handler)(&reader, &info);
                continue;
            }
            if (entry->handler && entry->call_always) {
                (this->*entry->handler)(&reader, &info);
            } else if (info.state == ResponseHandlerInfo::kAsExpected) {
                // The order matters. General errors are taken first, so the handlers below need
                // not know them; then leftovers of a first schema try are dropped; then the
                // command's own handler runs. A command without a handler accepts nothing but
                // VZRESP_OK.
                if (defaultErrorResponseHandler(&reader, &info)) {
                    // consumed
                } else if (id == VZRESP_NO_SCHEMA && info.schema_resend) {
                    // an answer of the first try, before the tables were sent again
                } else if (entry->handler) {
                    (this->*entry->handler)(&reader, &info);
                } else if (id != VZRESP_OK) {
                    // Milder than unexpected(), which raises kFailed: the answer itself arrived
                    // whole, so the ones behind it can still be read past.
                    info.Raise(ResponseHandlerInfo::kErrorAnswer);
                    SyncError::GeneralErrorMsg(kMsgUnexpected, 1299, int(id), VZResponseName(id),
                                               cmd_name(entry->command));
                }
            } else if (!reader.ReadPastResponse()) {
                info.Raise(ResponseHandlerInfo::kFailed);
            }
        }
    }
    // Skipped once the conversation is already ending. The flush is tried only if the abort could
    // be written, and its failure is logged without changing the result.
    if (info.state == ResponseHandlerInfo::kFailed && protocol.stream && !protocol.ending) {
        if (sendAbort(nullptr) && !flushStream()) LogIOError();
    }
    uint16_t result = 0;
    // The most specific reason wins: a result set by a handler, such as DBSYNC_BAD_OPTIONS for a
    // refused login, then a stop, then plain failure. A list that merely met an error answer
    // counts as failed as well.
    if (info.result)
        result = info.result;
    else if (stopped)
        result = DBSYNC_STOPPED;
    else if (info.state != ResponseHandlerInfo::kAsExpected)
        result = DBSYNC_FAILED;
    // This loop reads no more answers, so the liveness thread may now read the ones to its own
    // keep-alives. The response guard is held while that changes hands.
    if (release && protocol.stream) {
        VZResponseGuard g(protocol.stream);
        protocol.stream->SetPending(1);
    }
    return result;
}

// The caller must have checked protocol.stream, as both callers here do. The access lock is taken
// before the underlying stream is fetched and kept through the flush; a missing underlying stream
// counts as a failed flush.
bool SyncSession::flushStream() {
    VZAccessGuard g(protocol.stream);
    ClientSyncStream* s = protocol.stream->Stream();
    return s && s->Flush(false);
}

// ---- Shared handling -----------------------------------------------------------------------------------

int SyncSession::defaultErrorResponseHandler(VZResponseReader* reader, ResponseHandlerInfo* info) {
    // Returns 1 when the answer was one of the general errors and has been dealt with. 0 means it
    // is untouched, its body still unread, and the caller must go on with it.
    uint32_t id = 0;
    reader->GetResponseId(&id);
    switch (id) {
        case VZRESP_BAD_STATE:
            info->Raise(ResponseHandlerInfo::kErrorAnswer);
            // doHandleSubMismatchResponse clears this flag, so complaints that follow a mismatch
            // stay silent. The state is raised either way.
            if (protocol.report_unexpected)
                SyncError::GeneralErrorMsg(kMsgUnexpected, 1299, int(id), VZResponseName(id),
                                           cmd_name(info->item ? info->item->command : 0));
            return 1;
        case VZRESP_UNSUPPORTED_VERSION:
            // handleHelloResponse sets renegotiate when the server lacks a feature that was asked
            // for. The refusal is then expected and not reported, though the list still fails.
            if (!protocol.renegotiate) SyncError::GeneralErrorMsg(kMsgNoCommonVersion, 1451);
            info->Raise(ResponseHandlerInfo::kFailed);
            return 1;
        case VZRESP_ERROR: {
            int32_t code = 0;
            uint16_t length = 0;
            char text[1024] = {};
            const bool have_code = reader->ReadInt32(&code) != 0;
            bool have_text = have_code && reader->ReadSmallStrLen(&length);
            // A longer text than we show is read past, not refused.
            const uint32_t keep = length < sizeof text ? length : uint32_t(sizeof text - 1);
            have_text = have_text && reader->ReadSmallStr(text, keep, sizeof text);
            if (have_text && length > keep) {
                // With a text of 1500 bytes, keep is 1023, which leaves room for the terminator in
                // the 1024-byte buffer, and the other 477 are read into this scratch buffer and
                // dropped.
                std::vector<char> rest(length - keep);
                have_text = reader->ReadSmallStr(rest.data(), uint32_t(rest.size()), rest.size()) != 0;
            }
            if (have_code && protocol.report_unexpected) {
                SyncError::GeneralErrorMsg(kMsgServerSqlCode, 1315, int(code));
                if (have_text) {
                    // The converted copy belongs to this function and is released below. When
                    // there is none, the text is shown in the database's character set.
                    char* os = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(text, 0);
                    SyncError::GeneralErrorMsg(kMsgServerText, 1304, os ? os : text);
                    ut_free(os);
                }
            }
            if (have_code) {
                // The prefix takes 17 characters and the longest int 11, so 40 is enough. The
                // cause is kept even when the message was held back, because the upload-end hook
                // receives it.
                char cause[40];
                snprintf(cause, sizeof cause, "UPLD_ERR_SQLCODE_%d", int(code));
                protocol.SetFailureCause(cause);
            }
            // An error answer read whole leaves the stream at a known place, and the list may go
            // on. One that broke off does not, so it fails the list even if its code was shown.
            info->Raise(have_code && have_text ? ResponseHandlerInfo::kErrorAnswer
                                               : ResponseHandlerInfo::kFailed);
            return 1;
        }
        default:
            return 0;
    }
}

int SyncSession::doHandleWarningResponse(VZResponseReader* reader) {
    // A warning leaves info alone: fields that cannot be read are simply not shown. A text beyond
    // 1023 bytes is cut, and ReadPastResponse drops the remainder so that the next read starts at
    // the real answer.
    int32_t code = 0;
    if (reader->ReadInt32(&code)) SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1326, kMsgWarnCode, int(code));
    uint16_t length = 0;
    char text[1024] = {};
    if (reader->ReadSmallStrLen(&length)) {
        const uint32_t keep = length < sizeof text ? length : uint32_t(sizeof text - 1);
        if (reader->ReadSmallStr(text, keep, sizeof text)) {
            char* os = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(text, 0);
            SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1327, kMsgWarnText, os ? os : text);
            ut_free(os);
        }
    }
    reader->ReadPastResponse();
    return 1;
}

// Another answer than the handler expects: reported, and the list fails.
static int unexpected(VZResponseReader* reader, ResponseHandlerInfo* info) {
    // Also used by handlers when the right answer has a body they cannot read, so the id in the
    // message may be the very one they wanted. The 0 returned lets a handler end with "return
    // unexpected(...)".
    uint32_t id = 0;
    reader->GetResponseId(&id);
    SyncError::GeneralErrorMsg(kMsgUnexpected, 1299, int(id), VZResponseName(id),
                               cmd_name(info->item ? info->item->command : 0));
    info->Raise(ResponseHandlerInfo::kFailed);
    return 0;
}

static uint32_t response_id(VZResponseReader* reader) {
    uint32_t id = 0;
    reader->GetResponseId(&id);
    return id;
}

// Returns 0 when the answer could not be read; whether the login was accepted is told through
// *rejected. That starts as 1 and is cleared for status 1 and 2 alone, so an unknown status such
// as 9 is a refusal, without a message of its own.
int SyncSession::doHandleAuthResponse(VZResponseReader* reader, int* rejected, int is_auth2,
                                      ResponseHandlerInfo* info) {
    *rejected = 1;
    uint16_t status = 0;
    if (!reader->ReadUint16(&status)) return 0;
    int64_t value = 0;
    if (is_auth2) {
        uint32_t v = 0, length = 0;
        if (!reader->ReadUint32(&v) || !reader->ReadStringLen(&length)) return 0;
        if (length > kMaxAuthInfo || !reader->MayHold(length)) {
            SyncError::GeneralErrorMsg(kMsgDownloadDamaged, 1015);
            return 0;
        }
        std::string text(length, '\0');
        if (length && !reader->ReadStringPiece(&text[0], length)) return 0;
        protocol.auth_info = text;
        // The long form is signed: 0xFFFFFFFF becomes -1. The short form's 16 bits are not, so
        // 65535 stays 65535.
        value = int32_t(v);
    } else {
        uint16_t v = 0;
        if (!reader->ReadUint16(&v)) return 0;
        value = v;
    }
    // Kept as text, for a rejected login too, because the upload-end hook is given it in that
    // form.
    protocol.auth_value = std::to_string(value);
    // Said only when the server's authentication gave something: 0 and no text are its answer when
    // it has none.
    if (value != 0)
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1078, kMsgAuthValue, protocol.auth_value.c_str());
    if (is_auth2 && !protocol.auth_info.empty())
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1439, kMsgAuthInfo, protocol.auth_info.c_str());
    switch (status) {
        case 1:
            *rejected = 0;
            break;
        case 2:
            *rejected = 0;
            SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1080, kMsgPasswordExpiresSoon);
            break;
        case 3:
            SyncError::GeneralErrorMsg(kMsgPasswordExpired, 1079);
            protocol.SetFailureCause("UPLD_ERR_USERID_OR_PASSWORD_EXPIRED");
            break;
        case 4:
            SyncError::GeneralErrorMsg(kMsgBadLogin, 1077);
            protocol.SetFailureCause("UPLD_ERR_INVALID_USERID_OR_PASSWORD");
            protocol.startup_error = kStartupLoginRefused;
            // processResponseList puts this ahead of its general failure code, so the caller can
            // tell a wrong login from a broken synchronization.
            info->result = DBSYNC_BAD_OPTIONS;
            break;
        case 5:
            SyncError::GeneralErrorMsg(kMsgRemoteIdInUse, 1082, ctx_.info ? ctx_.info->remote_id() : "");
            protocol.SetFailureCause("UPLD_ERR_REMOTE_ID_ALREADY_IN_USE");
            break;
        default:
            break;
    }
    return 1;
}

// Takes over the server's idea of how far each subscription has come. With remote_ahead or
// remote_behind set the difference is an error instead, and neither the answer's body nor the
// stored progress is touched.
int SyncSession::doHandleSubMismatchResponse(VZResponseReader* reader) {
    if (protocol.remote_ahead) {
        SyncError::GeneralErrorMsg(kMsgRemoteAhead, 1089);
        return 0;
    }
    if (protocol.remote_behind) {
        SyncError::GeneralErrorMsg(kMsgRemoteBehind, 1088);
        return 0;
    }
    // Every progress is read before one is stored: one the log cannot hold stores none.
    std::vector<std::pair<SyssyncRow*, uint64_t>> given;
    // The answer holds bare 64-bit values without names or a count. They are matched by position,
    // uploaded subscriptions first (if their progress was known) and the checked ones after, so
    // both lists must still be in the order the command was sent with.
    if (protocol.progress_known)
        for (SyssyncRow* r : protocol.uploaded) given.emplace_back(r, 0);
    const size_t uploaded = given.size();
    for (SyssyncRow* r : protocol.check_subs) given.emplace_back(r, 0);
    for (auto& g : given)
        if (!reader->ReadUint64(&g.second)) return 0;
    // Nowhere to store the values, but they had to be read first so that the answer is used up.
    if (!ctx_.info) {
        protocol.report_unexpected = 0;
        return 1;
    }
    if (!progressWithinLog(given)) return 0;
    for (size_t k = 0; k < given.size(); ++k) {
        SyssyncRow* r = given[k].first;
        const uint64_t p = given[k].second;
        if (p == ~0ull) continue;
        // The server's progress equal to ours with more sent: only what was sent goes back.
        const bool sent_back = k >= uploaded && p == r->progress && p < r->log_sent;
        // Take a checked row with progress 5000 and log_sent 8000. If the server says 5000,
        // log_sent goes back to 5000 and the progress stays; if it says 4000, the progress itself
        // becomes 4000. An uploaded row takes the second way in both cases.
        if (!(sent_back ? ctx_.info->UpdateLogSent(r, p) : ctx_.info->UpdateProgress(r, p))) return 0;
    }
    // The commands already sent were built on the old progress, so defaultErrorResponseHandler
    // should not report the server's objections to them.
    protocol.report_unexpected = 0;
    return 1;
}

// A progress is an offset of this database's log: one beyond where the log now ends (a server's
// fault, or a value no log reaches) would leave the subscription where no scan can start, so it is
// refused and nothing is stored.
bool SyncSession::progressWithinLog(const std::vector<std::pair<SyssyncRow*, uint64_t>>& given) {
    // The log's end is asked for once, at the first real progress, and not at all if the server
    // gave none. With an end of 9000, a progress of 9000 is accepted and 9001 refuses the whole
    // set. ctx_.info must not be null here; doHandleSubMismatchResponse checks it first.
    uint64_t end = ~0ull;
    bool end_known = false;
    for (const auto& [row, p] : given) {
        if (p == ~0ull) continue;  // the server keeps no progress for it
        if (!end_known) {
            // Without the log's end, no offset a log can reach (below 2^63) is refused.
            if (!ctx_.info->db()->GetCurrentLogPos(&end)) end = (1ull << 63) - 1;
            end_known = true;
        }
        if (p <= end) continue;
        const char* pub = row->publication_name ? row->publication_name->os() : "";
        const std::string server = std::to_string(p), log = std::to_string(end);
        SyncError::GeneralErrorMsg(kMsgProgressPastLog, 1460, pub ? pub : "", server.c_str(), log.c_str());
        return false;
    }
    return true;
}

// ---- One handler per command ------------------------------------------------------------------------

int SyncSession::handleHelloResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    if (response_id(reader) != VZRESP_SERV_INFO2) return unexpected(reader, info);
    uint64_t server = 0, required = 0;
    uint8_t v[3] = {};
    uint16_t build = 0;
    uint32_t unused = 0;
    if (!reader->ReadUint64(&server) || !reader->ReadUint64(&required) || !reader->ReadUint8(&v[0]) ||
        !reader->ReadUint8(&v[1]) || !reader->ReadUint8(&v[2]) || !reader->ReadUint16(&build) ||
        !reader->ReadUint32(&unused))
        return unexpected(reader, info);
    if (TraceProtocol()) {
        char a[24], b[24];
        snprintf(a, sizeof a, "%" PRIX64, required);
        snprintf(b, sizeof b, "%" PRIX64, server);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1446, kMsgServerBits, a, b);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1447, kMsgServerVersion, unsigned(v[0]), unsigned(v[1]),
                                  unsigned(v[2]), unsigned(build));
    }
    // Remembered before the versions are compared, so the server's feature bits are kept even when
    // the two sides turn out not to fit.
    const char* user = opt_.item ? opt_.item->GetVZUserDB() : nullptr;
    if (ctx_.info && user) ctx_.info->SetProtocolBits(user, server);
    const uint64_t supported = ctx_.features[0], mine = ctx_.features[1];
    // Two separate demands: the server may not require a feature missing here, and it must have
    // the ones this side insists on. If it requires 0x7 and 0x5 is supported, 0x7 & ~0x5 leaves
    // 0x2 and the connection is given up.
    if ((required & ~supported) || (mine & ~server)) {
        SyncError::GeneralErrorMsg(kMsgNoCommonVersion, 1451);
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    // Features that were asked for but can be done without: asking 0x35 of a server with 0x31
    // leaves 0x4, which calls for another try with fewer. During such a try the flag is not raised
    // again, so the tries do not go round in circles.
    if (!protocol.negotiating && (protocol.bits_asked & ~server)) protocol.renegotiate = 1;
    return 1;
}

int SyncSession::handleSetTimeoutResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    if (response_id(reader) != VZRESP_TIMEOUT) return unexpected(reader, info);
    uint16_t seconds = 0;
    if (!reader->ReadUint16(&seconds)) return unexpected(reader, info);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1319, kMsgTimeout, unsigned(seconds));
    protocol.SetLivenessTimeout(seconds);
    {
        // The lock covers just the option call. The seconds travel as the pointer's own value, not
        // as the address of a variable, so nothing has to outlive the call.
        VZAccessGuard g(protocol.stream);
        if (ClientSyncStream* s = protocol.stream->Stream())
            s->SetOption(CSS_STREAM_TCPIP, CSS_OPT_TIMEOUT, reinterpret_cast<void*>(uintptr_t(seconds)), 0);
    }
    protocol.timeout_accepted = 1;
    return 1;
}

int SyncSession::handleTablesResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    if (response_id(reader) != VZRESP_OK) return unexpected(reader, info);
    // The tables sent again have been accepted. From here on VZRESP_NO_SCHEMA is no longer a
    // leftover of the first try and is treated as a real answer.
    info->schema_resend = 0;
    return 1;
}

int SyncSession::handleSchemaDigestResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    const uint32_t id = response_id(reader);
    if (id == VZRESP_OK) return 1;
    if (id != VZRESP_NO_SCHEMA) return unexpected(reader, info);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1167, kMsgNoSchema);
    if (!sendSyncCommands(info->cmd, 1)) {
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    // The first try's remaining answers are still queued ahead of the repeated commands' answers.
    // This flag lets their VZRESP_NO_SCHEMA pass without failing the list, until
    // handleTablesResponse clears it. It is set only after the repeat was sent.
    info->schema_resend = 1;
    return 1;
}

int SyncSession::handleReconnectIdResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    if (response_id(reader) != VZRESP_RECONNECT_ID) return unexpected(reader, info);
    uint16_t length = 0;
    // The length is checked against 18 before the bytes are read into the fixed buffer. On failure
    // the length is set to 0, so a half-read id is not taken for a usable one.
    if (!reader->ReadSmallBinaryLen(&length) || length > kReconnectIdMax ||
        !reader->ReadSmallBinary(protocol.reconnect_id, length, sizeof protocol.reconnect_id)) {
        protocol.reconnect_id_length = 0;
        return unexpected(reader, info);
    }
    protocol.reconnect_id_length = length;
    return 1;
}

int SyncSession::handleGetDnldFileInfoResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    if (response_id(reader) != VZRESP_DOWNLOAD_FILE_INFO) return unexpected(reader, info);
    uint16_t n = 0;
    bool ok = reader->ReadUint32(&protocol.file_last_download_time[0]) &&
              reader->ReadUint32(&protocol.file_last_download_time[1]) &&
              reader->ReadUint32(&protocol.file_last_upload_time[0]) &&
              reader->ReadUint32(&protocol.file_last_upload_time[1]) && reader->ReadUint16(&n);
    // Cleared before the count is looked at, so numbers from an earlier answer do not survive a
    // failure. A count of 1000 must then be backed by 4000 more bytes in the answer before the
    // loop starts.
    protocol.file_generations.clear();
    if (ok && !fits(reader, n, 4)) {
        SyncError::GeneralErrorMsg(kMsgDownloadDamaged, 1015);
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    for (uint16_t k = 0; ok && k < n; ++k) {
        uint32_t g = 0;
        ok = reader->ReadUint32(&g) != 0;
        if (ok) protocol.file_generations.push_back(g);
    }
    if (!ok) return unexpected(reader, info);
    return 1;
}

int SyncSession::handleStartActionsResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    protocol.auth_value.clear();
    const uint32_t id = response_id(reader);
    if (id == VZRESP_AUTH || id == VZRESP_AUTH2) {
        int rejected = 1;
        if (!doHandleAuthResponse(reader, &rejected, id == VZRESP_AUTH2, info))
            return unexpected(reader, info);
        if (rejected) {
            // The server took nothing, so what was marked as sent goes back to each uploaded row's
            // progress.
            dbsync_update_log_sent(1, info->cmd);
            info->Raise(ResponseHandlerInfo::kFailed);
            return 0;
        }
        return 1;
    }
    if (id == VZRESP_SUB_MISMATCH) {
        if (!doHandleSubMismatchResponse(reader)) {
            info->Raise(ResponseHandlerInfo::kFailed);
            return 0;
        }
        // Asks for the upload to be built again from the corrected progress;
        // handleDoApplyUploadResponse then reports "retry" instead of "failed". The state is
        // raised to kErrorAnswer, not kFailed, so the answers already on their way are still read
        // past.
        rescan_request_ = 1;
        dbsync_update_log_sent(1, info->cmd);
        info->Raise(ResponseHandlerInfo::kErrorAnswer);
        return 1;
    }
    return unexpected(reader, info);
}

int SyncSession::handleCheckSubOffsetsResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    const uint32_t id = response_id(reader);
    if (id == VZRESP_AUTH || id == VZRESP_AUTH2) {
        int rejected = 1;
        // Called for its messages, the failure cause and the stored authentication value. An
        // authentication answer to this command fails the list whatever its status says, so
        // neither result is looked at.
        doHandleAuthResponse(reader, &rejected, id == VZRESP_AUTH2, info);
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    if (id == VZRESP_OK) {
        // The server agrees with our progress, so log marked as sent beyond it did not count:
        // progress 5000 with log_sent 8000 goes back to 5000. Rows where the two are equal are not
        // written.
        if (protocol.progress_known && ctx_.info)
            for (const auto* list : {&protocol.uploaded, &protocol.check_subs})
                for (SyssyncRow* r : *list)
                    if (r->log_sent != r->progress && !ctx_.info->UpdateLogSent(r, r->progress)) {
                        info->Raise(ResponseHandlerInfo::kFailed);
                        return 0;
                    }
        return 1;
    }
    if (id == VZRESP_SUB_MISMATCH) {
        // Unlike in handleStartActionsResponse, the state stays as expected: once the corrected
        // progress is stored, the list simply goes on.
        if (doHandleSubMismatchResponse(reader)) return 1;
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    return unexpected(reader, info);
}

// Generation numbers belong to the uploaded subscriptions by position. A row beyond the numbers
// received gets 0: with three rows and the numbers 7 and 8, the third is stored as 0.
void SyncSession::storeGenNumAndLUT(ResponseHandlerInfo* info) {
    const std::string lut = VZTimestampText(protocol.last_upload_time[0], protocol.last_upload_time[1]);
    const bool shown = verbose(VERB_UPLOAD);
    bool ok = true;
    for (size_t k = 0; k < protocol.uploaded.size(); ++k) {
        SyssyncRow* r = protocol.uploaded[k];
        const char* pub = r->publication_name ? r->publication_name->os() : "";
        const int32_t g = k < protocol.generations.size() ? int32_t(protocol.generations[k]) : 0;
        if (shown) {
            if (k == 0) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1280, kMsgLastUpload, lut.c_str());
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1213, kMsgGeneration, pub ? pub : "", int(g));
        }
        // SyncInfo names the publication whose number it could not store.
        if (ctx_.info && !ctx_.info->UpdateGenNumAndLUT(r, g, lut.c_str())) ok = false;
    }
    // A row that could not be stored does not stop the others from being tried, but it does
    // prevent this commit and fails the list.
    if (ok && ctx_.info && !ctx_.info->Commit(false)) ok = false;
    if (!ok) info->Raise(ResponseHandlerInfo::kFailed);
}

// Made to run in every state, because the event and the upload-end hook at the bottom must learn
// how the upload ended even if its answer was not reached. The branches therefore set the status,
// the event code and info->state and fall through instead of returning.
int SyncSession::handleDoApplyUploadResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    upload_status_ = rescan_request_ == 1 ? "retry" : "failed";
    // Failure is assumed until an answer says otherwise: 0 stands for a committed upload, 248 for
    // one to be repeated after a progress mismatch.
    uint32_t event = 1;
    bool handled = false;
    // After a failure the reader may hold no answer to this command, so it is not asked; 0 matches
    // none of the ids below.
    const uint32_t id = info->state == ResponseHandlerInfo::kFailed ? 0 : response_id(reader);
    if (info->state == ResponseHandlerInfo::kFailed) {
        handled = true;  // nothing was read
    } else if (id == VZRESP_NO_SCHEMA && info->schema_resend) {
        handled = true;
    } else if (info->state == ResponseHandlerInfo::kErrorAnswer) {
        handled = true;
        if (!reader->ReadPastResponse()) info->Raise(ResponseHandlerInfo::kFailed);
    } else if (defaultErrorResponseHandler(reader, info)) {
        handled = true;
        dbsync_update_log_sent(1, info->cmd);
    } else if (id == VZRESP_UPLOAD) {
        handled = true;
        upload_status_ = "committed";
        event = 0;
        uint8_t unused = 0;
        uint16_t n = 0;
        bool ok = reader->ReadUint8(&unused) && reader->ReadUint32(&protocol.last_upload_time[0]) &&
                  reader->ReadUint32(&protocol.last_upload_time[1]) && reader->ReadUint16(&n);
        protocol.generations.clear();
        if (ok && !fits(reader, n, 4)) {
            SyncError::GeneralErrorMsg(kMsgDownloadDamaged, 1015);
            info->Raise(ResponseHandlerInfo::kFailed);
            ok = false;
        }
        for (uint16_t k = 0; ok && k < n; ++k) {
            int32_t g = 0;
            ok = reader->ReadInt32(&g) != 0;
            if (ok) protocol.generations.push_back(uint32_t(g));
        }
        if (!ok) {
            upload_status_ = "failed";
            event = 1;
            // A count that did not fit has already been reported and has raised kFailed, so one
            // damaged answer does not give two messages.
            if (info->state != ResponseHandlerInfo::kFailed) unexpected(reader, info);
        } else {
            // The order is generation numbers and upload time first, then progress, and progress
            // only if the first step succeeded. If storing fails here the status still says
            // "committed", since that is what the server did; the failure shows in info->state.
            storeGenNumAndLUT(info);
            if (info->state != ResponseHandlerInfo::kFailed) {
                if (!protocol.incremental_piece)
                    if (SyncOutput* out = SyncOutput::GetOutputObj()) out->UploadCommitted();
                // Here 0 means success, the reverse of the UpdateProgress calls it is made of.
                if (dbsync_update_progress(info->cmd) == 0)
                    protocol.upload_committed = 1;
                else
                    info->Raise(ResponseHandlerInfo::kFailed);
            }
        }
    } else if (id == VZRESP_SUB_MISMATCH) {
        handled = true;
        if (doHandleSubMismatchResponse(reader)) {
            event = 248;
            rescan_request_ = 1;
            upload_status_ = "retry";
            info->Raise(ResponseHandlerInfo::kErrorAnswer);
        } else {
            info->Raise(ResponseHandlerInfo::kFailed);
        }
        dbsync_update_log_sent(1, info->cmd);
    }
    run_->RaiseEvent(109, &event, sizeof event);
    // Called after the progress marks are settled, so the hook sees the final status. A hook that
    // fails also fails the list, even though the server has committed the upload.
    if (ctx_.hooks &&
        !ctx_.hooks->GenericCallHook("sp_hook_dbvzsync_upload_end", 2048, 2048, true, false, nullptr,
                                     {HookArg("upload status", upload_status_.c_str()),
                                      HookArg("failure cause", protocol.failure_cause.c_str()),
                                      HookArg("authentication value", protocol.auth_value.c_str()),
                                      HookArg("authentication info", protocol.auth_info.c_str())}))
        info->Raise(ResponseHandlerInfo::kFailed);
    // An answer of an unknown kind is reported only now, after the event and the hook have been
    // told "failed" or "retry".
    if (!handled) return unexpected(reader, info);
    return info->state != ResponseHandlerInfo::kFailed;
}

int SyncSession::handleDoGenDownloadResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    if (response_id(reader) != VZRESP_ROWPACK_DOWNLOAD) return unexpected(reader, info);
    // Tells handleEndActionsResponse that there is a download to acknowledge or refuse. It is set
    // before the rows are read, so a download that breaks later is refused properly.
    protocol.download_generated = 1;
    // A resumed answer is taken up behind its head, so these fields do not come again and
    // next_last_download_time keeps what it already holds.
    if (!protocol.resuming) {
        uint32_t unused32 = 0;
        uint64_t unused64 = 0;
        if (!reader->ReadUint32(&protocol.next_last_download_time[0]) ||
            !reader->ReadUint32(&protocol.next_last_download_time[1]) || !reader->ReadUint32(&unused32) ||
            !reader->ReadUint64(&unused64))
            return unexpected(reader, info);
    }
    run_->setCacheForDnld();
    std::unique_ptr<RPInputSyncStream> stream = run_->DownloadStream(reader, info);
    if (!stream) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(RestartedSyncStream)));
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    // Whatever the end, the run learns that the download's stream is done with.
    struct AtStreamEnd {
        SyncSessionRun* run;
        RPInputSyncStream* stream;
        // at_end is declared after the unique_ptr and so is destroyed before it: the run is told
        // while the stream object still exists, on the early returns as well.
        ~AtStreamEnd() { run->DownloadStreamEnded(stream); }
    } at_end{run_, stream.get()};
    if (stream->Init() != 0) {
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    // A download read whole ahead: the FLUSH behind it is answered before the apply starts.
    ResponseQueueItem* next = protocol.queue.Peek();
    if (stream->StreamPrereadsEntireDownload() && !stream->incomplete() && next &&
        next->command == VZCMD_FLUSH) {
        uint32_t id = 0;
        uint16_t handle = 0;
        if (!reader->ReadResponse(true) || !reader->GetResponseId(&id) || !reader->GetCmdHdl(&handle) ||
            id != VZRESP_OK || handle != next->handle) {
            SyncError::GeneralErrorMsg(kMsgDownloadDamaged, 1015);
            info->Raise(ResponseHandlerInfo::kFailed);
            return 0;
        }
        // Taken out only after its answer has proved to be the right one. Left in the queue, it
        // would make processResponseList wait for a second answer that does not come.
        protocol.queue.Next();
    }
    const int code = run_->ApplyDownload(
        stream.get(), info, protocol.resuming || (info->cmd && info->cmd->keep_partial_download));
    if (code == 253 || code == 0) return 1;
    if (code == DBSYNC_NO_MEMORY)
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(RPInputSyncStream::kBufferSize));
    info->Raise(ResponseHandlerInfo::kFailed);
    return 0;
}

int SyncSession::handleEndActionsResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    // The closing commands are sent first and this command's own answer is judged afterwards,
    // because the server must be told how the download ended even when the list has already
    // failed.
    const uint32_t id = info->state == ResponseHandlerInfo::kFailed ? 0 : response_id(reader);
    const bool ignore = id == VZRESP_NO_SCHEMA && info->schema_resend;
    // The end of a try the server asked to repeat with the whole schema: the repeat's own end
    // closes the conversation (a goodbye here would end it before the repeat is answered).
    if (ignore) return 1;
    const bool keep_open = ctx_.startup && ctx_.startup->persistent_connection;
    bool sent = true;
    // A download saved for a later restart is neither acknowledged nor refused; the conversation
    // is just broken off.
    if (protocol.restart_saved) {
        sent = sendAbort(nullptr) != 0;
    } else if (settings().send_download_ack && protocol.download_generated) {
        // The acknowledgement goes out only if everything up to here was as expected. After an
        // error answer or a failure the download is refused and the error log follows it.
        if (info->state == ResponseHandlerInfo::kAsExpected)
            sent = sendAckDownload(nullptr) != 0;
        else
            sent = sendNackDownload(nullptr) && sendUploadErrorLog(nullptr);
        // A persistent connection is flushed and stays open; otherwise the goodbye ends it.
        // Without a download to acknowledge, a persistent connection gets no closing command at
        // all.
        if (sent) sent = keep_open ? sendFlush(nullptr) != 0 : sendGoodbye(nullptr) != 0;
    } else if (!keep_open) {
        sent = sendGoodbye(nullptr) != 0;
    }
    if (sent && protocol.stream && !flushStream()) {
        LogIOError();
        info->Raise(ResponseHandlerInfo::kFailed);
    }
    if (!sent) info->Raise(ResponseHandlerInfo::kFailed);
    // From here on the reader is used, which needs a stream that is still in step.
    if (info->state == ResponseHandlerInfo::kFailed) return 0;
    if (info->state == ResponseHandlerInfo::kAsExpected && defaultErrorResponseHandler(reader, info))
        return 1;
    if (info->state == ResponseHandlerInfo::kErrorAnswer) {
        if (!reader->ReadPastResponse()) info->Raise(ResponseHandlerInfo::kFailed);
        return 1;
    }
    if (id != VZRESP_OK) return unexpected(reader, info);
    return 1;
}

int SyncSession::handleRestartResponse(VZResponseReader* reader, ResponseHandlerInfo* info) {
    // A download cannot be resumed halfway, so an error answer met earlier in the list counts as a
    // full failure here.
    if (info->state != ResponseHandlerInfo::kAsExpected) info->Raise(ResponseHandlerInfo::kFailed);
    if (defaultErrorResponseHandler(reader, info)) {
        // A server that will not resume makes the saved part useless. It is dropped, so that the
        // next run does not try to continue from it.
        info->Raise(ResponseHandlerInfo::kFailed);
        run_->ForgetSavedDownload();
        return 0;
    }
    if (response_id(reader) != VZRESP_RESTART) return unexpected(reader, info);
    uint16_t handle = 0;
    uint32_t marker = 0;
    if (!reader->ReadUint16(&handle) || !reader->ReadUint32(&marker)) return unexpected(reader, info);
    // The server must name the last saved command: with saved handles 4, 5 and 6 it has to answer
    // 6. The test for an empty queue comes first because back() needs an element.
    if (marker != 0xFFFFFFFFu || protocol.restart_queue.empty() ||
        handle != protocol.restart_queue.back().handle) {
        SyncError::GeneralErrorMsg(kMsgCannotResume, 1308);
        info->Raise(ResponseHandlerInfo::kFailed);
        return 0;
    }
    // The saved commands' answers follow on this connection, so their entries join the queue that
    // processResponseList is walking. Copying the whole entry also brings its restart sequence and
    // offset, which make the loop resume the download there. Append gives null when the queue is
    // full.
    for (const ResponseQueueItem& saved : protocol.restart_queue) {
        ResponseQueueItem* e = protocol.queue.Append(saved.command, saved.handle);
        if (!e) {
            SyncError::GeneralErrorMsg(25739, 1299, static_cast<unsigned>(ResponseQueue::kCapacity));
            info->Raise(ResponseHandlerInfo::kFailed);
            return 0;
        }
        *e = saved;
    }
    return 1;
}

// ---- Progress marks of the uploaded subscriptions ----------------------------------------------------

int SyncSession::dbsync_update_log_sent(int from_entries, DbsyncSyncCmd*) {
    // Returns 0 for success, also when there is nothing to mark: a download-only run, one that
    // works with a file, or one without sync information.
    if (opt_.download_only || !opt_.create_file.empty() || !opt_.apply_file.empty() || !ctx_.info) return 0;
    int failed = 0;
    // from_entries picks the direction. With progress 5000 and max_log_offset 9000, 1 takes
    // log_sent back to 5000 and 0 moves it on to 9000. A row that fails does not keep the rest
    // from being stored.
    for (SyssyncRow* r : protocol.uploaded)
        if (!ctx_.info->UpdateLogSent(r, from_entries ? r->progress : protocol.max_log_offset)) failed = 1;
    if (failed) SyncError::GeneralErrorMsg(kMsgLogSentNotStored, 1087);
    return failed;
}

// Moves the uploaded rows up to max_log_offset once the server has committed. Returns 0 for
// success; if some rows are stored and others not, it reports failure but keeps going to the end.
int SyncSession::dbsync_update_progress(DbsyncSyncCmd*) {
    if (!ctx_.info) return 0;
    int failed = 0, stored = 0;
    for (SyssyncRow* r : protocol.uploaded) {
        if (ctx_.info->UpdateProgress(r, protocol.max_log_offset))
            stored = 1;
        else
            failed = 1;
    }
    if (failed) SyncError::GeneralErrorMsg(kMsgProgressNotStored, 1086);
    // The log the synchronization no longer needs may be truncated.
    const UploadData* u = run_->CurrentUpload();
    // The limit is passed on only if at least one row was stored, the upload scanned the log and
    // the database gives a position. Otherwise the run's earlier limit stays as it was.
    uint64_t truncation = ~0ull;
    if (stored && u && u->has_log_scanned && ctx_.db && ctx_.db->GetTruncationPos(&truncation))
        run_->SetLogTruncation(truncation);
    return failed;
}
