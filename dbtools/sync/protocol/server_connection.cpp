// The session's connection to the synchronization server: stream set-up, connect (with the hooks
// that choose the address and retry), reuse, close, and stream errors.
#include "dbtools/sync/protocol/server_connection.h"

#include <cstring>
#include <string>

#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/protocol/sync_session.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_exit_codes.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_records.h"
#include "kxversion.h"
#include "utils/config/connect_string.h"
#include "utils/config/option_list.h"
#include "utils/os/ut_log.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// Serves as both the ceiling and the default for the liveness time-out: an asked value of 0 or
// above 240 ends up as 240, while 30 stays 30.
constexpr uint16_t kLongestLivenessTimeout = 240;

// "Not given" equals only "not given": a null b never matches a kept text, not even an empty one,
// so null and "" count as different connections.
bool same_text(bool has_a, const std::string& a, const char* b) {
    if (!has_a || !b) return !has_a && !b;
    return a == b;
}

// A null value, such as an entry missing from a hook's results, counts as not true; "true" and
// "True" match as well as "TRUE".
bool is_true(const char* value) {
    return value && ascii::equal_nocase(value, "TRUE");
}

// The location a parse error names, masked like any option text.
void report_error_location(const char* location) {
    if (!location) return;
    // Masking rewrites the text in place, so it works on a copy and leaves the parser's own text
    // alone.
    std::string shown = location;
    SyncSession::MaskOptionText(&shown);
    SyncError::GeneralErrorMsg(kMsgAddressErrorAt, 1295, shown.c_str());
}

}  // namespace

// ---- Set-up --------------------------------------------------------------------------------------

uint32_t SyncSession::initStreams() {
    // Process-wide crypto options go to the factory before the linked streams are registered and
    // checked. Each failure returns 0 with streams_ready still unset.
    VZServerConnection& s = server();
    const char* crypto = ctx_.startup ? ctx_.startup->stream_extra : nullptr;
    if (crypto && *crypto) {
        OptionList* list = CreateOptionList();
        if (!list) {
            SyncError::GeneralErrorMsg(kMsgCryptoOptionsUnreadable, 1294);
            return 0;
        }
        if (list->Parse(crypto, true) != OPTION_OK) {
            SyncError::GeneralErrorMsg(kMsgCryptoOptionsUnreadable, 1294);
            // The location is asked of the list, so it has to be reported before the list is
            // destroyed.
            report_error_location(list->GetParseErrorLocation());
            list->Destroy();
            return 0;
        }
        // The result is held in a variable so that the temporary list is destroyed on success and
        // on failure alike.
        const bool ok = stream_factory_.SetGlobalTyciOpts(list);
        list->Destroy();
        if (!ok) {
            SyncError::GeneralErrorMsg(kMsgCryptoOptionsUnreadable, 1294);
            return 0;
        }
    }
    CSSRegisterLinkedStreams(&stream_factory_);
    // The first unavailable stream ends the set-up: these ids are required together, whichever
    // type the connection later uses.
    for (uint32_t id : {1u, 2u, 5u, 6u, 7u})
        if (!stream_factory_.IsStreamAvailable(id, &stream_error_)) {
            LogIOError(false);
            return 0;
        }
    s.streams_ready = true;
    return 1;
}

// Builds the list in a local variable and stores it in the connection only when complete, so a
// failure never leaves a half-built list in s.options. The order matters: parse, refuse internal
// names, resolve the certificate, then append the client's own options.
uint32_t SyncSession::createStreamOptList(const char* type, const char* address, DbsyncSyncCmd* cmd) {
    VZServerConnection& s = server();
    // An existing list is kept as it is and the arguments are ignored. A change of type or address
    // therefore needs destroyStreamOpts first, which vzDisconnect and dropFailedConnection both
    // call.
    if (s.options) return 1;
    if (!type) return 0;
    OptionList* list = CreateOptionList();
    if (!list) {
        SyncError::GeneralErrorMsg(kMsgAddressUnreadable, 1293);
        return 0;
    }
    // Until the last step the list belongs to this method alone, so each failure after its
    // creation must pass through here. The list goes first because it may still point into the
    // certificate text.
    auto fail = [&]() -> uint32_t {
        list->Destroy();
        s.certificate.clear();
        return 0;
    };
    if (address && list->Parse(address, true) != OPTION_OK) {
        SyncError::GeneralErrorMsg(kMsgAddressUnreadable, 1293);
        report_error_location(list->GetParseErrorLocation());
        return fail();
    }
    // Names with a leading underscore carry what the client itself hands the streams (addresses of
    // its memory among them): never the caller's.
    for (const OptionListNode* o = list->first(); o; o = o->next())
        if (o->name() && o->name()[0] == '_') {
            SyncError::GeneralErrorMsg(kMsgInternalOption, 1144, o->name());
            return fail();
        }
    const char* cert_name = nullptr;
    list->GetValue(&cert_name, "trusted_certificate_name", OPTION_MARK_USED);
    if (cert_name) {
        // The named certificate is turned into a trusted_certificates value below, so giving both
        // would leave two values for one option.
        const char* given = nullptr;
        if (list->GetValue(&given, "trusted_certificates", 0) == OPTION_OK) {
            SyncError::GeneralErrorMsg(kMsgCertificateTwice, 1442, "trusted_certificate_name",
                                       "trusted_certificates");
            return fail();
        }
        // The lookup uses the name in the database's character set, or the name as typed when the
        // translation returns null. Messages keep the typed form.
        char* db_name = SyncStringTranslator::GetTranslator()->OSToDBCharsetAlloc(cert_name, 0);
        uint32_t length = 0;
        // With no database connection the result is null too, and is reported just like a
        // certificate that isn't found.
        unsigned char* bytes =
            ctx_.db ? ctx_.db->GetCertificate(db_name ? db_name : cert_name, &length) : nullptr;
        ut_free(db_name);
        if (!bytes) {
            SyncError::GeneralErrorMsg(kMsgNoCertificate, 1443, cert_name);
            return fail();
        }
        // The copy lives in the connection because the list borrows the text; the buffer from the
        // database can then be freed at once.
        s.certificate.assign(reinterpret_cast<const char*>(bytes), length);
        ut_free(bytes);
        // The TLS layer takes the certificates as PEM text in this option (an option list carries
        // any bytes in a value that is appended rather than parsed).
        if (list->Delete("trusted_certificate_name") != OPTION_OK ||
            list->Append("trusted_certificates", s.certificate.c_str(), false) != OPTION_OK) {
            SyncError::GeneralErrorMsg(kMsgAddressUnreadable, 1293);
            return fail();
        }
    }
    // A given buffer_size is carried over to the internal option, so buffer_size=8192 yields
    // _write_buffer_size=8192; without it the value is 4096. These underscore names are appended
    // after the check above, which would otherwise refuse them.
    const char* buffer_size = nullptr;
    list->GetValue(&buffer_size, "buffer_size", 0);
    // Compression is on unless the command turns it off; a null command leaves it on.
    const bool compress = !cmd || !cmd->no_stream_compress;
    if (list->Append("_client_", "1", true) != OPTION_OK ||
        list->Append("_write_buffer_size", buffer_size ? buffer_size : "4096", true) != OPTION_OK ||
        (compress && list->Append("_default_compression", "zlib", true) != OPTION_OK)) {
        SyncError::GeneralErrorMsg(kMsgAddressUnreadable, 1293);
        return fail();
    }
    const uint32_t id = CSSFactory::StreamNameToId(type);
    if (id == CSS_USER_NONE) {
        SyncError::GeneralErrorMsg(kMsgUnknownCommType, 1085, type);
        return fail();
    }
    // Only the HTTP types get the client id and user agent. A missing remote id is passed as an
    // empty text, so the option is present either way.
    if (id == CSS_USER_HTTP || id == CSS_USER_HTTPS) {
        const char* rid = ctx_.info ? ctx_.info->remote_id() : nullptr;
        const char* agent = nullptr;
        if (list->Append("_client_id_", rid ? rid : "", true) != OPTION_OK ||
            (list->GetValue(&agent, "_user_agent", 0) != OPTION_OK &&
             list->Append("_user_agent", "DBVZSync/" KX_VERSION_TEXT, true) != OPTION_OK)) {
            SyncError::GeneralErrorMsg(kMsgAddressUnreadable, 1293);
            return fail();
        }
    }
    // From here the connection owns the list, and destroyStreamOpts is what releases it.
    s.options = list;
    return 1;
}

void SyncSession::readTimeoutConnectParm() {
    VZServerConnection& s = server();
    unsigned int asked = 0;
    // No list, no timeout option or an unreadable value all count as 0, meaning nothing was asked.
    if (!s.options || s.options->GetValue(&asked, "timeout", false, 0) != OPTION_OK) asked = 0;
    // Two values come from one option: timeout_asked is only capped to 16 bits, while the liveness
    // time-out must lie in 1 to 240. Asking 100 gives 100 and 100; 300 gives 300 and 240; 70000
    // gives 65535 and 240.
    protocol.timeout_asked = asked > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(asked);
    protocol.SetLivenessTimeout(asked >= 1 && asked <= kLongestLivenessTimeout ? static_cast<uint16_t>(asked)
                                                                               : kLongestLivenessTimeout);
    protocol.timeout_accepted = 0;
}

// Called once the connection is open, when the streams have had their chance to read their
// options. It reports every leftover rather than stopping at the first, and returns 1 if there was
// one.
uint32_t SyncSession::reportUnusedConnectionOps() {
    VZServerConnection& s = server();
    if (!s.options) return 0;
    uint32_t any = 0;
    for (const OptionListNode* o = s.options->FindFirst(OPTION_UNUSED); o;
         o = s.options->FindNext(OPTION_UNUSED, o)) {
        // A misspelt secret is still a secret.
        const char* value = SecretIsName(o->name()) ? "********" : (o->value() ? o->value() : "");
        SyncError::GeneralErrorMsg(kMsgUnusedOption, 1143, o->name(), value);
        any = 1;
    }
    return any;
}

void SyncSession::destroyStreamOpts() {
    VZServerConnection& s = server();
    if (s.options) s.options->Destroy();
    s.options = nullptr;
    // The list borrowed the certificate text: it goes after the list.
    s.certificate.clear();
    // clear() alone may keep the buffer allocated; this asks for the memory back as well.
    s.certificate.shrink_to_fit();
}

// The flags keep null apart from an empty text for same_text. vzDisconnect leaves these fields
// alone, which is what lets reconnect mode 2 open the same connection again.
void SyncSession::setConnectInfo(const char* type, const char* address) {
    VZServerConnection& s = server();
    s.has_type = type != nullptr;
    s.type = type ? type : "";
    s.has_address = address != nullptr;
    s.address = address ? address : "";
}

// ---- Connect and disconnect -----------------------------------------------------------------------

void SyncSession::dropFailedConnection() {
    // Clears up after a failed attempt. The protocol's plain pointer goes before the stream it
    // refers to, and the liveness stream goes before the instance whose top it was built on.
    // Nothing here raises event 105.
    VZServerConnection& s = server();
    protocol.stream = nullptr;
    destroyStreamOpts();
    s.stream.reset();
    if (s.instance) stream_factory_.DestroyStream(s.instance);
    s.instance = nullptr;
}

// Returns 1 for an open or reused connection. *unconsumed can be set along with a result of 1, and
// the caller must then disconnect; *reported marks a failure at the option list, before any stream
// was created, so that the caller adds no stream error.
uint32_t SyncSession::doVZConnect(const char* type, const char* address, uint32_t* unconsumed,
                                  uint32_t* reported, DbsyncSyncCmd* cmd) {
    VZServerConnection& s = server();
    *unconsumed = 0;
    *reported = 0;
    if (s.stream) {
        // A matching live connection is reused whole: its options and time-outs stay, and event
        // 104 isn't raised. The comparison uses the address as passed in, before its translation
        // below.
        if (same_text(s.has_type, s.type, type) && same_text(s.has_address, s.address, address)) {
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1321, kMsgConnectionOpen);
            if (s.stream->ClearPendingAndCheckAlive()) {
                SyncOutput::OutputMsgByID(DBSYNC_LOG, 1322, kMsgConnectionReused);
                return 1;
            }
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1324, kMsgConnectionDead);
        } else {
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1323, kMsgConnectionChanged);
        }
        // This also drops the old option list; otherwise createStreamOptList would hand back the
        // options of the previous address.
        vzDisconnect();
    }
    bool ok = false;
    char* os_address =
        address ? SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(address, 0) : nullptr;
    const char* use_address = os_address ? os_address : address;
    if (!createStreamOptList(type, use_address, cmd)) {
        *reported = 1;
    } else {
        // Raised before each attempt to open. Its counterpart, 105, comes from vzDisconnect only
        // if a stream was open, so a failed attempt has 104 alone.
        run_->RaiseEvent(104, nullptr, 0);
        std::string shown = use_address ? use_address : "";
        MaskOptionText(&shown);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1020, kMsgConnecting, shown.c_str(), type);
        s.instance =
            stream_factory_.CreateStream(type, &stream_error_, s.options, &stream_callbacks_, nullptr);
        if (s.instance) {
            // The time-out is passed as a function, so a value set later, as by
            // readTimeoutConnectParm after the open, is seen at the next call. With nothrow,
            // running out of memory gives a null stream, which is turned into a stream error
            // below.
            s.stream.reset(new (std::nothrow) LivenessSyncStream(
                s.instance->top, [this] { return protocol.LivenessTimeout(); }, s.tick_ms));
            if (s.stream && s.stream->OpenConnection()) {
                // A missing liveness thread is only a warning; the connection is used all the
                // same.
                if (!s.stream->thread_started())
                    SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1320, kMsgNoLivenessThread);
                readTimeoutConnectParm();
                // The protocol borrows the stream and s.stream owns it, so this pointer must be
                // cleared before the owner lets go. With ending at 0, EndConversation knows that a
                // GOODBYE is still due.
                protocol.stream = s.stream.get();
                protocol.ending = 0;
                *unconsumed = reportUnusedConnectionOps();
                if (ctx_.output) ctx_.output->VZConnect(shown.c_str(), type);
                ok = true;
            } else if (!s.stream) {
                stream_error_.Set(CSS_ERR_NO_MEMORY, 0);
            }
        }
    }
    if (!ok) {
        // When a failure hook exists it may still ask for a retry, so the failure is logged as a
        // warning and the stream error as information. Without one, vzConnect reports the error.
        if (ctx_.hooks && ctx_.hooks->HookExists("sp_hook_dbvzsync_vz_connect_failed")) {
            std::string shown = use_address ? use_address : "";
            MaskOptionText(&shown);
            SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1400, kMsgConnectFailedHook, type ? type : "",
                                      shown.c_str());
            if (!*reported) LogIOError(true);
        }
        dropFailedConnection();
    }
    ut_free(os_address);
    return ok ? 1 : 0;
}

uint32_t SyncSession::vzConnect(DbsyncSyncCmd* cmd) {
    VZServerConnection& s = server();
    uint32_t unconsumed = 0, reported = 0;
    // Reconnects with the kept type and address: one attempt, with neither the connect-info hook
    // nor the retry loop.
    if (s.reconnect == 2) {
        const std::string type = s.type, address = s.address;
        const bool has_type = s.has_type, has_address = s.has_address;
        stream_error_.Clear();
        if (doVZConnect(has_type ? type.c_str() : nullptr, has_address ? address.c_str() : nullptr,
                        &unconsumed, &reported, cmd) &&
            !unconsumed)
            return 1;
        // The connection did open, but unknown options make it unacceptable. They have already
        // been reported, so no connect error is added.
        if (unconsumed) {
            vzDisconnect();
            return 0;
        }
        if (!reported) {
            LogIOError(false);
            SyncError::GeneralErrorMsg(kMsgCannotConnect, 1142);
        }
        return 0;
    }

    const a_string_parms* ext = opt_.extended;
    auto ext_value = [&](unsigned i) -> const char* {
        // An option array shorter than the index reads as "not given" instead of being read past
        // its end.
        return ext && ext->values && i < ext->count ? ext->values[i] : nullptr;
    };
    std::string type_text, address_text;
    bool has_type = ext_value(EXTOPT_COMMUNICATION_TYPE) != nullptr;
    bool has_address = ext_value(EXTOPT_COMMUNICATION_ADDRESS) != nullptr;
    if (has_type) type_text = ext_value(EXTOPT_COMMUNICATION_TYPE);
    if (has_address) address_text = ext_value(EXTOPT_COMMUNICATION_ADDRESS);
    // The command sets the starting values; the failure hook below can replace them before a
    // retry.
    protocol.remote_ahead = cmd ? cmd->remote_progress_greater : 0;
    protocol.remote_behind = cmd ? cmd->remote_progress_less : 0;

    if (ctx_.hooks) {
        HookCall* call = nullptr;
        const int r =
            ctx_.hooks->GenericCallHook("sp_hook_dbvzsync_set_vz_connect_info", 16384, 0, true, false, &call,
                                        {HookArg("connection address", address_text.c_str()),
                                         HookArg("connection type", type_text.c_str())});
        if (!r) {
            delete call;
            return 0;
        }
        if (call) {
            // Only entries present in the result replace the options. An address that was not
            // given stays so unless the hook supplies one, though the hook itself sees it as an
            // empty text.
            if (const char* v = call->getResultDictEntry("connection address")) {
                address_text = v;
                has_address = true;
            }
            if (const char* v = call->getResultDictEntry("connection type")) {
                type_text = v;
                has_type = true;
            }
        }
        delete call;
    }

    // Declared outside the loop so that the hook can carry its own state from one attempt to the
    // next, for example a count it raises from "1" to "2".
    std::string user_data;
    // The loop has no limit of its own: it ends on a connection or when the hook doesn't answer
    // retry with TRUE.
    for (;;) {
        stream_error_.Clear();
        if (doVZConnect(has_type ? type_text.c_str() : nullptr, has_address ? address_text.c_str() : nullptr,
                        &unconsumed, &reported, cmd)) {
            // Recorded only after success, so the kept texts describe a connection that really
            // opened, including whatever the hooks changed.
            setConnectInfo(has_type ? type_text.c_str() : nullptr,
                           has_address ? address_text.c_str() : nullptr);
            if (!unconsumed) return 1;
            vzDisconnect();
            return 0;
        }
        bool retry = false;
        if (ctx_.hooks && ctx_.hooks->HookExists("sp_hook_dbvzsync_vz_connect_failed")) {
            HookCall* call = nullptr;
            const int r = ctx_.hooks->GenericCallHook(
                "sp_hook_dbvzsync_vz_connect_failed", 0x800000, 0, true, false, &call,
                {HookArg("connection address", address_text.c_str()),
                 HookArg("connection type", type_text.c_str()), HookArg("user data", user_data.c_str()),
                 HookArg("allow remote ahead", protocol.remote_ahead ? "TRUE" : "FALSE"),
                 HookArg("allow remote behind", protocol.remote_behind ? "TRUE" : "FALSE"),
                 HookArg("retry", "FALSE")});
            // The other answers count only together with a retry. A missing address, type or user
            // data keeps its last value, but a missing allow flag is read as not TRUE and becomes
            // 0.
            if (r && call && is_true(call->getResultDictEntry("retry"))) {
                retry = true;
                if (const char* v = call->getResultDictEntry("connection address")) {
                    address_text = v;
                    has_address = true;
                }
                if (const char* v = call->getResultDictEntry("connection type")) {
                    type_text = v;
                    has_type = true;
                }
                if (const char* v = call->getResultDictEntry("user data")) user_data = v;
                protocol.remote_ahead = is_true(call->getResultDictEntry("allow remote ahead")) ? 1 : 0;
                protocol.remote_behind = is_true(call->getResultDictEntry("allow remote behind")) ? 1 : 0;
            }
            delete call;
        }
        if (!retry) {
            if (!reported) {
                LogIOError(false);
                SyncError::GeneralErrorMsg(kMsgCannotConnect, 1142);
            }
            return 0;
        }
    }
}

void SyncSession::EndConversation() {
    if (protocol.stream) {
        // The answers are this thread's again; a conversation not yet ended is ended with GOODBYE.
        releaseAnswers();
        // A failed flush is logged as information only, and the disconnect below happens
        // regardless.
        if (!protocol.ending && sendGoodbye(nullptr) && !flushStream()) LogIOError(true);
    }
    vzDisconnect();
}

void SyncSession::vzDisconnect() {
    VZServerConnection& s = server();
    // Can be called with nothing open: it then only marks that a connect is needed and clears the
    // options and the asked time-out, with no message or event.
    s.need_connect = 1;
    if (s.stream) {
        SyncOutput::OutputMsgByID(DBSYNC_LOG, 1036, kMsgDisconnected);
        // The order is fixed: the borrowed pointer is cleared, the connection closed, the liveness
        // stream destroyed, and last the instance beneath it.
        protocol.stream = nullptr;
        s.stream->CloseConnection();
        s.stream.reset();
        if (s.instance) stream_factory_.DestroyStream(s.instance);
        s.instance = nullptr;
        run_->RaiseEvent(105, nullptr, 0);
    }
    destroyStreamOpts();
    protocol.timeout_asked = 0;
}

// ---- Errors and waits -----------------------------------------------------------------------------

void SyncSession::LogIOError(bool info_only) {
    // Only a pending stream error can be shown as information; with none pending, even an
    // info_only call goes on to LogIOError().
    if (info_only && stream_error_.pending()) {
        char text[512];
        stream_error_.CreateErrorString(text, sizeof text);
        // The text passes through "%s" so that a percent sign in it isn't taken for a format.
        SyncOutput::OutputMsg(DBSYNC_MESSAGE, 1285, "%s", text);
        return;
    }
    LogIOError();
}

bool SyncSession::continueBlocking(void* context) {
    auto* session = static_cast<SyncSession*>(context);
    // The stream may be null here: while CreateStream runs, the liveness stream has not been built
    // yet.
    LivenessSyncStream* stream = session->server_ ? session->server_->stream.get() : nullptr;
    // The liveness thread's own waits end when the connection closes; the caller's poll is the
    // worker's.
    if (stream && stream->OnLivenessThread()) return stream->HandOff();
    // On the worker, a 0 from the GUI stops the wait. Otherwise the wait goes on, whatever HandOff
    // returns.
    if (session->run_->UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) == 0) return false;
    if (stream) stream->HandOff();
    return true;
}

LivenessSyncStream* SyncSession::serverStream() {
    // Null both before the connection state exists and while no stream is open, so callers must
    // check.
    return server_ ? server_->stream.get() : nullptr;
}

void SyncSession::MaskOptionText(std::string* text) {
    // Overwrites the characters where they stand; the length of the string stays the same.
    SecretMaskInPlace(text->data(), text->size());
}
