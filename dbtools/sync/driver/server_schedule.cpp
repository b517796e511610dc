/*
 * Runs synchronizations on request in server mode. Init builds the queue, the listener and the
 * channel. WaitForNextSync waits for a request, attaches the listener and has prepareRequest turn
 * the profile and options into cmd_, a database connection and an upload item. NextPublication
 * then finishes the request and marks the next one as new, while RestartingSync only detaches the
 * listener, so the following wait skips the new-request setup. ShutDown answers the requests still
 * queued before it closes the channel.
 */
#include "dbtools/sync/driver/server_schedule.h"

#include <cstring>
#include <new>

#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/driver/server_listener.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/server/server_comm.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_cmdline.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "utils/config/option_list.h"
#include "utils/locale/langstring.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

constexpr const char* kFilesSetting = "KX_SYNC_SERVER_FILES";
constexpr uint32_t kDefaultPort = 4433;

// The database text wins over the system text; the result is null only when both are.
const char* text_db(const DbsyncTextPair& p) {
    return p.db ? p.db : p.os;
}

// What a control program may set for one synchronization. Left out: the extended options (they
// reach streams, certificates and folders) and every option of the run as a whole.
constexpr const char* kAllowed[] = {
    "publication",        "Subscription",          "VZUser",           "Ping",
    "UploadOnly",         "DownloadOnly",          "ContinueDownload", "KeepPartialDownload",
    "IgnoreHookErrors",   "IgnoreScheduling",      "KillConnections",  "TransactionalUpload",
    "UploadRowCnt",       "DownloadReadSize",      "DnldFailLen",      "UploadFailLen",
    "InsertWidth",        "NoStreamCompress",      "NoSchemaCache",    "RemoteProgressGreater",
    "RemoteProgressLess", "StrictlyIgnoreTrigger", "Verbosity",        "ApplyDnldFile",
    "CreateDnldFile",     "DnldFileExtra",         "UpdateGenNum",     "UploadOutputFile",
    "FerrantPwd",         "NewFerrantPwd",         "AuthParms",        "Background",
    "BackgroundRetry",
};

// The name is first resolved to its table entry and then judged by the entry's long name, so every
// spelling the lookup accepts gets the same answer. Unknown names are refused.
bool allowed(const char* name) {
    const int id = FindDbsyncOption(name, false);
    if (id < 0 || !OptData[id].long_name) return false;
    for (const char* a : kAllowed)
        if (strcmp(OptData[id].long_name, a) == 0) return true;
    return false;
}

// Accepts a single name of 1 to 255 bytes that cannot lead to another folder: a.dnl passes, while
// ../a fails on its slash and .. is refused outright.
bool plain_file_name(const char* name) {
    const size_t n = strlen(name);
    if (n == 0 || n > 255 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, are not taken for negative
    // values below 0x20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p < 0x20 || *p == 0x7F || *p == '/' || *p == '\\') return false;
    return true;
}

// Puts a file option inside the configured folder: 0, or 1 (reported).
int confine(DbsyncTextPair* p, const char* option) {
    const char* name = text_db(*p);
    // An option that was not given, or is empty, stays as it is and needs no configured folder.
    if (!name || !*name) return 0;
    const char* dir = ut_getenv2(kFilesSetting);
    // A file option needs an absolute folder in the setting; with none configured, every file name
    // is refused.
    if (!dir || dir[0] != '/' || !plain_file_name(name)) {
        SyncError::GeneralErrorMsg(25774, 1450, name, option);
        return 1;
    }
    // The folder /srv/files and the name a.dnl give /srv/files/a.dnl; a slash already at the
    // folder's end is not doubled.
    std::string full = dir;
    if (full.back() != '/') full += '/';
    full += name;
    // The pair's two texts are freed separately, so each needs its own copy. Both are made before
    // the old texts go, which leaves the pair unchanged when memory runs out.
    char* copy = ut_strdup(full.c_str());
    char* copy2 = copy ? ut_strdup(full.c_str()) : nullptr;
    if (!copy2) {
        ut_free(copy);
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(full.size()));
        return 1;
    }
    // name points into one of these two texts and must not be used after this.
    ut_free(p->db);
    ut_free(p->os);
    p->db = copy;
    p->os = copy2;
    return 0;
}

}  // namespace

// Names are checked before any path is changed. A null list skips the name check but still
// confines the three file options. Call it once per command: a confined path contains slashes and
// would be refused a second time. Returns 0, or 1 after a report.
int ConfineServerRequestOptions(DbsyncSyncCmd* cmd, const OptionList* list) {
    if (list) {
        for (const OptionListNode* n = list->first(); n; n = n->next()) {
            if (!allowed(n->name())) {
                SyncError::GeneralErrorMsg(25773, 1449, n->name());
                return 1;
            }
        }
    }
    if (confine(&cmd->apply_dnld_file, "ApplyDnldFile")) return 1;
    if (confine(&cmd->create_dnld_file, "CreateDnldFile")) return 1;
    if (confine(&cmd->upload_output_file, "UploadOutputFile")) return 1;
    return 0;
}

// The publications a download file holds (its header's first part, reported when unreadable).
int SyncReadDnldFilePubs(const char* file, std::string* publications) {
    return dnldfile::ReadFilePublications(file, publications);
}

// ---- The schedule ----------------------------------------------------------------------------------

SyncServerSchedule::SyncServerSchedule() : item_(new (std::nothrow) UploadItem()) {}

SyncServerSchedule::~SyncServerSchedule() {
    // Requests still queued hold sockets whose TLS belongs to the channel: they go first.
    delete listener_;
    delete queue_;
    delete channel_;
    delete item_;
    FreeStringParms(&ext_);
    FreeSyncCmd(&cmd_);
}

uint16_t SyncServerSchedule::Init(DbsyncMain* driver, HookObject* hooks, uint32_t* shutdown,
                                  DbsyncSyncCmd* cmd) {
    SyncBaseSchedule::Init(driver, hooks, shutdown, cmd);
    *shutdown = 0;
    queue_ = new (std::nothrow) SyncServerQueue();
    listener_ = new (std::nothrow) ServerListener(driver);
    // item_ is tested here because the constructor that allocates it cannot report a failure.
    // Whatever was allocated stays in its member for the destructor to delete.
    if (!queue_ || !listener_ || !item_) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(SyncServerQueue)));
        return DBSYNC_NO_MEMORY;
    }
    SyncServerHost host;
    DbsyncThreadArgs* args = driver->GetThreadArgs();
    host.stop = args && args->gui ? &args->gui->stopped : nullptr;
    // The host gets the addresses of the driver's flags, not their values, so changes made during
    // the run can be seen through it.
    host.shutdown_requested = &driver->server_shutdown_requested;
    host.cancel = &driver->server_cancel;
    host.startup_failed = &driver->server_startup_failed;
    SyncDB* db = info_ ? info_->db() : nullptr;
    // Without a database object the check answers 0 for every user.
    host.authenticate = [db](const char* user, const char* password) {
        return db ? db->AuthenticateUser(user, password) : 0;
    };
    host.trace = run_cmd_ && run_cmd_->verbose_server;
    host.output = SyncOutput::GetOutputObj();
    host.wake = [q = queue_] { q->Wake(); };
    // A port of 0 in the startup settings selects the default, 4433.
    const uint32_t port = startup_->server_port ? startup_->server_port : kDefaultPort;
    channel_ = new (std::nothrow) SyncServerComm(queue_, port, startup_->sg_flag, host);
    if (!channel_) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(SyncServerComm)));
        return DBSYNC_NO_MEMORY;
    }
    if (channel_->Init() != 0) {
        // The null pointer keeps ShutDown and the destructor from using a channel that did not
        // start.
        delete channel_;
        channel_ = nullptr;
        return DBSYNC_FAILED;
    }
    return 0;
}

// Opens a request that will only be answered, not run. Prepare comes before AddListener so that no
// notification meets the earlier request's flags, and StartOfSync comes last so that the listener
// is already attached for it.
void SyncServerSchedule::startRequest(SyncServerRequest* r) {
    listener_->Prepare(r);
    SyncOutput* out = SyncOutput::GetOutputObj();
    if (out) out->AddListener(listener_);
    if (SyncError* e = SyncError::GetSyncError()) e->set_user_state(0);
    if (out) out->StartOfSync();
}

uint16_t SyncServerSchedule::WaitForNextSync(ScheduledUpload** item_out, uint32_t not_first,
                                             uint32_t* shutdown, int16_t* exit_code, DbsyncSyncCmd** cmd_out,
                                             uint32_t* rescan) {
    *rescan = 1;
    *cmd_out = &cmd_;
    *shutdown = 0;
    *item_out = nullptr;
    driver_->SetUIWaitingForServerReq();
    // The database's own users go on while the client waits: it holds nothing of theirs (the
    // connection of the run's start kept its reads open, and other connections' commits waited).
    if (info_ && info_->db()->connected()) info_->db()->Disconnect();
    SyncServerRequest* r = nullptr;
    for (;;) {
        r = queue_->TakeFirst(500);
        if (r) break;
        // An empty wait does not end the loop by itself; only a result of 0 from this call is
        // taken as a shutdown.
        if (driver_->SleepForSeconds(0) == 0) {
            shut_down_ = 1;
            return 1;
        }
    }
    // The marker is only noticed here. ShutDown calls FinishFirst for it when it empties the
    // queue.
    if (r->shutdown_marker) {
        shut_down_ = 1;
        return 1;
    }
    current_ = r;
    SyncOutput* out = SyncOutput::GetOutputObj();
    // On a restart new_request_ is 0 and Prepare is skipped. start_sent_ then keeps its value, and
    // the requester does not get a second start event.
    if (new_request_) {
        listener_->Prepare(r);
    }
    // Needed on a restart too, because RestartingSync detached the listener.
    if (out) out->AddListener(listener_);
    if (new_request_) {
        if (SyncError* e = SyncError::GetSyncError()) e->set_user_state(0);
        if (out) out->StartOfSync();
        new_request_ = 0;
        if (exit_code) *exit_code = 0;
    }
    driver_->SetOutputLogUploadStart();
    // prepareRequest may delete item_ and put another in its place, so the caller's pointer is set
    // only after this call.
    const uint16_t result = prepareRequest(r, not_first, shutdown);
    *item_out = item_;
    return result;
}

// Builds everything one synchronization needs and returns 0, or an exit code as soon as a step
// fails. The order matters: the command must be complete before the connection is chosen, and the
// connection must be open before the item is filled.
uint16_t SyncServerSchedule::prepareRequest(SyncServerRequest* r, uint32_t not_first, uint32_t* shutdown) {
    DbsyncSyncCmd local{};
    // Frees what parsing put into local on every way out, including the early returns below.
    struct FreeLocal {
        DbsyncSyncCmd* c;
        ~FreeLocal() { FreeSyncCmd(c); }
    } free_local{&local};
    // Both parse states are reused from request to request. Names left in the options list would
    // be checked again as if this request had sent them.
    profile_parse_.Reset();
    options_parse_.Reset();
    const char* profile = r->profile_name ? r->profile_name->c_str() : nullptr;
    const char* options = r->options ? r->options->c_str() : nullptr;
    // What the request asked for is shown with its secrets masked.
    std::string shown_options;
    WipeOnExit wipe_shown(&shown_options);
    if (options) shown_options = SecretMasked(options);
    if (profile && !options)
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1351, 17951, profile, r->connection_number, r->tag);
    else if (profile)
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1352, 18010, profile, shown_options.c_str(),
                                  r->connection_number, r->tag);
    else
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1353, 18209, shown_options.c_str(), r->connection_number,
                                  r->tag);

    if (profile) {
        SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
        // The profile is looked up under its name in the database's character set, or under the
        // name as received when the conversion gives nothing.
        char* db_name = t->OSToDBCharsetAlloc(profile, 0);
        std::string text, masked;
        WipeOnExit wipe_texts(&text, &masked);
        const bool found = getSyncProfile(db_name ? db_name : profile, &text) != nullptr;
        ut_free(db_name);
        if (!found) return 1;
        masked = SecretMasked(text.c_str());
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1354, 17952, masked.c_str());
        // The wipe at scope exit would come only at the end of this block; wiping here keeps the
        // texts in memory no longer than they are needed.
        cfg_wipe(&masked);
        const int p = parseSyncCmd(text.c_str(), &profile_parse_, &cmd_, false);
        cfg_wipe(&text);
        if (p) return static_cast<uint16_t>(p);
        if (options) {
            if (int o = parseSyncCmd(options, &options_parse_, &local, true)) return static_cast<uint16_t>(o);
            // Only the request's own options are checked, and this has to happen before the merge.
            // Checked afterwards, the file options set by the profile would be confined as well.
            if (ConfineServerRequestOptions(&local, options_parse_.list)) return 1;
            // The profile fills cmd_ first and the request's options are laid over it, so where
            // both set a value the request has the last word.
            if (!OverrideOpts(&cmd_, &local)) {
                SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(strlen(options)));
                return DBSYNC_NO_MEMORY;
            }
        }
    } else {
        if (int o = parseSyncCmd(options, &options_parse_, &cmd_, false)) return static_cast<uint16_t>(o);
        if (ConfineServerRequestOptions(&cmd_, options_parse_.list)) return 1;
    }
    // The run's setting can turn the server trace on for a request but does not turn it off.
    if (run_cmd_ && run_cmd_->verbose_server) cmd_.verbose_server = 1;
    // The item below is built from the first upload definition alone, so a second one is refused
    // instead of being silently dropped.
    if (cmd_.upload_def_count > 1) {
        SyncError::GeneralErrorMsg(17938, 1349);
        return 1;
    }

    // The run's own connection: credentials an authenticated requester handed over come first.
    SyncDB* db = info_->db();
    if (channel_) {
        std::string user, password;
        if (channel_->TakeConnectCredentials(&user, &password)) {
            const int changed = db->ChangeConnectParms(user.c_str(), password.c_str());
            cfg_wipe(&user);
            cfg_wipe(&password);
            if (!changed) return 1;
            // A connection opened with the earlier credentials is closed, so that the steps below
            // do not carry on with it.
            if (db->connected()) db->Disconnect();
        }
    }
    // The first synchronization does not reload. Later ones do so when sc_flag is set or the table
    // definitions have changed; in all other cases an open connection is enough.
    if (not_first && (startup_->sc_flag || info_->table_defs_changed())) {
        if (!info_->ReloadSyncInfo()) return 1;
        if (int e = info_->GetErrorAsExitCode()) return static_cast<uint16_t>(e);
    } else if (!db->connected() && !db->Connect()) {
        return 1;
    }

    // A new item for each preparation keeps the previous one's contents out. If the allocation
    // fails item_ is null, so the destructor does not delete the old item twice.
    delete item_;
    item_ = new (std::nothrow) UploadItem();
    if (!item_) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(UploadItem)));
        return DBSYNC_NO_MEMORY;
    }
    int init = 0;
    const DbsyncUploadDef* def = cmd_.upload_defs;
    auto pick = [](const DbsyncUploadDefPair& p) { return p.db ? p.db : p.os; };
    // The sources have an order: a download file to apply names its own publications and the
    // upload definition is ignored; without a definition no publication is named; and within a
    // definition a subscription wins over a publication.
    if (text_db(cmd_.apply_dnld_file)) {
        std::string pubs;
        if (int e = SyncReadDnldFilePubs(text_db(cmd_.apply_dnld_file), &pubs))
            return static_cast<uint16_t>(e);
        init = item_->InitFromPublications(pubs.c_str(), text_db(cmd_.user_name), nullptr, info_,
                                           cmd_.upload_row_cnt);
    } else if (!def) {
        init = item_->InitFromPublications(nullptr, text_db(cmd_.user_name), nullptr, info_,
                                           cmd_.upload_row_cnt);
    } else if (pick(def->subscription)) {
        init = item_->InitFromSubscriptions(pick(def->subscription), pick(def->extra), info_,
                                            cmd_.upload_row_cnt);
    } else {
        init = item_->InitFromPublications(pick(def->publication), text_db(cmd_.user_name), pick(def->extra),
                                           info_, cmd_.upload_row_cnt);
    }
    if (init) return static_cast<uint16_t>(init);
    // The item is handed out only once it is whole.
    setHookUploadInfo(item_, &cmd_, &ext_);
    // Extended options left by an earlier request are freed before parseItemOptions fills the same
    // member.
    FreeStringParms(&ext_);
    if (uint16_t e = parseItemOptions(item_, &cmd_, true, &ext_, OptionReports::kAll)) return e;
    // Called last, when the hooks have this request's upload information and its options are
    // parsed. A nonzero result ends the request with that code.
    if (int e = hooks_->CallAbortHook(shutdown)) return static_cast<uint16_t>(e);
    // A schedule among the extended options only causes a warning, and preparation still succeeds.
    // The count is compared first because the array may be too short to hold that entry.
    if (ext_.values && ext_.count > EXTOPT_SCHEDULE && ext_.values[EXTOPT_SCHEDULE])
        SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1350, 17939);
    return 0;
}

// The listener is detached before FinishFirst because it still points to the request and would
// write to its socket. Always returns 0.
uint16_t SyncServerSchedule::NextPublication(uint32_t* shutdown) {
    if (SyncOutput* out = SyncOutput::GetOutputObj()) out->RemoveListener(listener_);
    queue_->FinishFirst();
    current_ = nullptr;
    hooks_->ResetUploadInfo();
    new_request_ = 1;
    *shutdown = 0;
    return 0;
}

// Leaves the request in the queue and new_request_ unchanged, so that WaitForNextSync can carry on
// with it.
void SyncServerSchedule::RestartingSync() {
    if (SyncOutput* out = SyncOutput::GetOutputObj()) out->RemoveListener(listener_);
}

// Stops at an empty queue or at the shutdown marker. Both null checks matter, since Init can fail
// before the queue or the channel exists.
void SyncServerSchedule::ShutDown() {
    if (queue_) {
        for (;;) {
            SyncServerRequest* r = queue_->TakeFirst(0);
            if (!r || r->shutdown_marker) {
                if (r) queue_->FinishFirst();
                break;
            }
            // The error needs the listener attached, and the end has to be announced before
            // NextPublication detaches it. In this order each waiting requester can be told why
            // its request did not run.
            startRequest(r);
            SyncError::GeneralErrorMsg(18210, 1387);
            if (SyncOutput* out = SyncOutput::GetOutputObj()) out->EndOfSync(DBSYNC_STOPPED);
            uint32_t ignored = 0;
            NextPublication(&ignored);
        }
    }
    // Closed last, because the answers above still go out over the requesters' sockets.
    if (channel_) channel_->Shutdown();
}
