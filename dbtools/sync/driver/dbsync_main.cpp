#include "dbtools/sync/driver/dbsync_main.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dbtools/log/scan_range.h"
#include "dbtools/log/vcache.h"
#include "dbtools/log/vstore.h"
#include "dbtools/support/output_rule.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/driver/server_schedule.h"
#include "dbtools/sync/driver/sync_entry.h"
#include "dbtools/sync/driver/sync_schedule.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/protocol/server_connection.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/sync_upload.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/os/ut_log.h"
#include "utils/text/ascii.h"
#include "utils/text/option_words.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

constexpr int32_t kDefaultConflictRetries = 5;
// Times one synchronization is scanned and sent again because the server asked for it.
constexpr int kMaxServerRescans = 5;
constexpr const char* kTempPrefix = "VZSY";
// A synchronization of subscriptions without names is said by its publications (our own numbers).
constexpr unsigned kMsgSyncPublications = 29861, kMsgSyncPublicationsDone = 29862;
constexpr uint32_t kFixedCacheDefault = 524288;  // a fixed cache's bytes when no size is given

const char* text_db(const DbsyncTextPair& p) {
    return p.db ? p.db : p.os;
}
const char* text_os(const DbsyncTextPair& p) {
    return p.os ? p.os : p.db;
}
bool given(const DbsyncTextPair& p) {
    return (p.db && *p.db) || (p.os && *p.os);
}

// The upload output file's temporary name until the synchronization that writes it is complete.
thread_local UserOutput t_upload_output;

constexpr unsigned kMsgUploadCopyFailed = 29783;  // (s,s) the upload copy, the system's reason
constexpr unsigned kMsgRescansGivenUp = 29863;    // (u) the scans made again

}  // namespace

DbsyncMain::DbsyncMain() = default;

DbsyncMain::~DbsyncMain() {
    session_.vzDisconnect();
    closeUploadOutput();
    freeAuthParms();
}

void DbsyncMain::freeAuthParms() {
    for (p_name n = auth_parms_; n; n = n->next) explicit_bzero(n->name, strlen(n->name));
    FreeNameList(auth_parms_);
    auth_parms_ = nullptr;
}

// ---- Small services --------------------------------------------------------------------------------

int DbsyncMain::UpdateGui(int status, uint64_t a, uint64_t b, const char* text) {
    // A server-mode cancel stops the running synchronization wherever it polls, also in a wait for
    // the server's answer.
    if (status == SYNC_GUI_MAY_GO_ON && server_cancel != 0) return 0;
    if (!gui_) return 1;
    return doUpdateGui(gui_, status, a, b, text);
}

void DbsyncMain::RaiseEvent(uint32_t code, const void* data, uint32_t size) {
    if (gui_ && gui_->event_rtn) gui_->event_rtn(code, const_cast<void*>(data), size);
}

bool DbsyncMain::AbortRequested() const {
    return (gui_ && gui_->stopped) || server_cancel != 0;
}

bool DbsyncMain::abortPoll(void* self) {
    return static_cast<const DbsyncMain*>(self)->AbortRequested();
}

void DbsyncMain::sayWaiting(void*, const char* target) {
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1451, kMsgWaitingForReader, target);
}

int DbsyncMain::SleepForSeconds(int seconds) {
    return DbsyncSleepForSeconds(args_, seconds);
}

void DbsyncMain::SetOutputLogUploadStart() {
    output_log_size_ = 0;
    const char* name = startup_ ? startup_->output_log_name : nullptr;
    if (!name || !*name) return;
    struct stat st {};
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode))
        output_log_size_ = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
}

void DbsyncMain::LogLongMessage(unsigned indent, const char* text, bool mask, unsigned number) {
    if (!text || !*text) return;
    if (indent > 200) indent = 200;
    const size_t piece = 255 - indent;
    const size_t len = strlen(text);
    for (size_t at = 0; at < len; at += piece) {
        std::string line(indent, ' ');
        const size_t n = len - at < piece ? len - at : piece;
        if (mask)
            line.append(n, '*');
        else
            line.append(text + at, n);
        SyncOutput::OutputMsg(DBSYNC_MESSAGE, number, "%1!s!", line.c_str());
    }
}

int DbsyncMain::RemoveStaleTemporaries() {
    char dir[4096];
    if (UTGetTempDirOrDefault(dir, sizeof dir) == 0) return 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    int removed = 0;
    const uid_t me = geteuid();
    while (dirent* e = readdir(d)) {
        if (ascii::ncompare_nocase(e->d_name, kTempPrefix, 4) != 0) continue;
        // A download kept for a restart outlives the run that saved it.
        if (ascii::ncompare_nocase(e->d_name, "VZSYR", 5) == 0) continue;
        // Only this user's regular files: a link is looked at, never through.
        struct stat st {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (unlinkat(fd, e->d_name, 0) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

// ---- Checks and preparation ------------------------------------------------------------------------

void DbsyncMain::setProtocolBits() {
    protocol_features_[0] = protocol_features_[1] = 1;
    if (!startup_) return;
    if (startup_->proto_hpccx) protocol_features_[0] |= 2;
    if (startup_->proto_hpccb) protocol_features_[0] |= 2, protocol_features_[1] |= 2;
    if (startup_->proto_hpcsx) protocol_features_[0] |= 4;
    if (startup_->proto_hpcsb) protocol_features_[0] |= 4, protocol_features_[1] |= 4;
}

int DbsyncMain::initOutputParam() {
    output_log_size_ = args_->output_log_size;
    const bool applying = args_ && args_->sync_cmd && given(args_->sync_cmd->apply_dnld_file);
    dnld_text_[0] = applying ? 1233 : 1055;
    dnld_text_[1] = applying ? 11291 : 8954;
    return 0;
}

int DbsyncMain::validateStartupCmdLine() {
    int failed = 0;
    const DbsyncStartupCmd* s = startup_;
    if (s->server_mode) {
        if (s->first_sync_option)
            failed = 1, SyncError::GeneralErrorMsg(13846, 1131, "sm", s->first_sync_option);
        if (s->p_flag) failed = 1, SyncError::GeneralErrorMsg(13846, 1131, "sm", "p");
        if (s->polling_period) failed = 1, SyncError::GeneralErrorMsg(13846, 1131, "sm", "pp");
    } else if (s->server_port) {
        failed = 1, SyncError::GeneralErrorMsg(18017, 1360, "po");
    }
    struct Size {
        uint32_t value;
        uint8_t unit;
        const char* name;
    } sizes[] = {{s->cache_min, s->cache_min_unit, "cl"},
                 {s->cache_max, s->cache_max_unit, "cm"},
                 {s->cache_init, s->cache_init_unit, "ci"}};
    for (const Size& z : sizes)
        if (z.unit == 'P' && z.value > 100) failed = 1, SyncError::GeneralErrorMsg(18394, 1165, z.name);
    auto ordered = [&](const Size& small, const Size& big) {
        if (!small.unit || small.unit != big.unit || small.value <= big.value) return;
        failed = 1;
        SyncError::GeneralErrorMsg(18395, 1166, big.name, small.name);
    };
    // Minimum before initial, minimum before maximum, initial before maximum.
    const Size min{s->cache_min, s->cache_min_unit, "cl"}, init{s->cache_init, s->cache_init_unit, "ci"},
        max{s->cache_max, s->cache_max_unit, "cm"};
    ordered(min, init);
    ordered(min, max);
    ordered(init, max);
    return failed;
}

namespace {

// What the range's reader says of a range it refuses, said as the run's errors.
thread_local std::vector<std::string> g_range_texts;
short keep_range_text(const char* text) {
    if (text) g_range_texts.emplace_back(text);
    return 1;
}

}  // namespace

int DbsyncMain::validateCmdLine(DbsyncSyncCmd* c) {
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    for (DbsyncTextPair* p : {&c->apply_dnld_file, &c->create_dnld_file, &c->dnld_file_extra,
                              &c->extended_options, &c->upload_output_file, &c->auth_parms, &c->user_name})
        t->TranslateAString(&p->db, &p->os);
    int failed = 0;
    auto fail = [&](unsigned msg, unsigned number, const char* a, const char* b) {
        failed = 1;
        SyncError::GeneralErrorMsg(msg, number, a, b);
    };
    const bool apply = given(c->apply_dnld_file), create = given(c->create_dnld_file);
    if (given(c->dnld_file_extra) && !create) fail(18063, 1275, "be", "bc");
    if (c->update_gen_num && !create) fail(18063, 1275, "bg", "bc");
    if (apply && create) fail(18063, 1275, "ba", "bc");
    if (apply && c->upload_def_count) fail(13846, 1131, "n", "ba");
    if (create && c->continue_download) fail(13846, 1131, "dc", "bc");
    if (apply && c->continue_download) fail(13846, 1131, "dc", "ba");
    if (c->ping && c->continue_download) fail(13846, 1131, "dc", "pi");
    if (c->upload_only && c->continue_download) fail(13846, 1131, "uo", "dc");
    if (startup_->scan_option_do && c->log_rename) fail(13846, 1131, "do", "x");
    if (startup_->scan_range && *startup_->scan_range && c->upload_def_count > 1)
        fail(18064, 1276, "hir", "n");
    if (startup_->scan_range && *startup_->scan_range) {
        // Refused only where each scan is set up, a range would leave every publication nothing to
        // scan and the synchronization would end as if it had uploaded.
        g_range_texts.clear();
        uint64_t start = 0, stop = 0;
        if (DBSetScanRange(keep_range_text, startup_->scan_range, &start, &stop) != 0) {
            failed = 1;
            for (const std::string& text : g_range_texts) SyncOutput::LogScanErr(text.c_str());
        }
        g_range_texts.clear();
    }
    if (c->background_retry) {
        if (startup_->server_mode) SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1361, 25788, "bkr");
        if (!c->background) {
            SyncError::GeneralErrorMsg(18063, 1275, "bkr", "bk");
            return 1;
        }
    }
    if (!failed && c->new_password_given && !given(c->new_password)) {
        failed = 1;
        SyncError::GeneralErrorMsg(8973, 1083);
    }
    return failed;
}

int DbsyncMain::scriptedUpload() const {
    if (!current_item_) return 0;
    ScheduledUpload* item = current_item_;
    for (SyssyncRow* r = item->GetFirstSubscription(); r; r = item->GetNextSubscription())
        if (r->sync_type == kSyncTypeScripted) return 1;
    return 0;
}

// One upload carries one script version: subscriptions that name different ones are refused
// together (19725, reported by the check).
bool DbsyncMain::scriptVersionsAgree() {
    if (!current_item_) return true;
    std::vector<uint32_t> ids;
    std::vector<const char*> names;
    for (SyssyncRow* r = current_item_->GetFirstSubscription(); r; r = current_item_->GetNextSubscription()) {
        ids.push_back(r->sync_id);
        names.push_back(r->subscription_name ? r->subscription_name->os() : "");
    }
    unsigned error = 0;
    const int same = sync_db_->IsScriptVerConsistent(ids.data(), names.data(), ids.size(), &error);
    return same && !error;
}

int DbsyncMain::validateOptions() {
    if (!scriptedUpload()) return 0;
    int failed = 0;
    if (transactional_upload_) failed = 1, SyncError::GeneralErrorMsg(14793, 1151);
    if (increment_) failed = 1, SyncError::GeneralErrorMsg(14792, 1150);
    return failed;
}

int DbsyncMain::processCmdLine(DbsyncSyncCmd* c) {
    apply_dnld_file_ = text_os(c->apply_dnld_file) ? text_os(c->apply_dnld_file) : "";
    create_dnld_file_ = text_os(c->create_dnld_file) ? text_os(c->create_dnld_file) : "";
    download_file_ready_ = false;
    strictly_ignore_trigger_ = c->strictly_ignore_trigger;
    log_rename_ = c->log_rename;
    log_rename_size_ = c->log_rename_size;
    insert_width_ = c->insert_width;
    freeAuthParms();
    if (given(c->auth_parms)) {
        // A list of values, each sent to the server in the order given.
        auth_parms_ = ParseNameList(text_db(c->auth_parms), SyncError::AuthParmErr);
        if (!auth_parms_) {
            SyncError::GeneralErrorMsg(25693, 1394);
            return DBSYNC_NO_MEMORY;
        }
    }
    closeUploadOutput();
    // Neither output may be a file the run reads: the database's own, or the download file applied.
    std::vector<std::string> inputs;
    const std::string copy = given(c->upload_output_file) ? text_os(c->upload_output_file) : "";
    // Without the database's own names its side files and log could not be told from any other file.
    if ((!create_dnld_file_.empty() || !copy.empty()) && !ConnectedDatabaseFiles(sync_db_->ca(), &inputs)) {
        SyncError::GeneralErrorMsg(kMsgFilesUnknown, 1423,
                                   copy.empty() ? create_dnld_file_.c_str() : copy.c_str());
        return copy.empty() ? DBSYNC_FAILED : DBSYNC_UPLOAD_FILE;
    }
    inputs.push_back(apply_dnld_file_);
    for (const std::string* out : {static_cast<const std::string*>(&create_dnld_file_), &copy}) {
        std::string input;
        const unsigned refusal = JudgeOutput(out->c_str(), inputs, &input);
        if (refusal == 0) continue;
        SyncError::GeneralErrorMsg(refusal, 1423, out->c_str(), input.c_str());
        return out == &copy ? DBSYNC_UPLOAD_FILE : DBSYNC_FAILED;
    }
    if (copy.empty()) {
        upload_output_fd_ = -1;
        return 0;
    }
    // Written beside its name (a trusted link's file's) and put in place when the synchronization is
    // complete, the owner's alone (0600); a device or pipe is written as the upload is sent.
    int fd = OpenUserOutput(copy, &t_upload_output, nullptr, readerWait());
    if (fd < 0) {
        const int err = errno;
        char reason[256];
        OSLangString.Strerror(err, reason, sizeof reason);
        SyncError::GeneralErrorMsg(25710, 1423, copy.c_str(), reason);
        return DBSYNC_UPLOAD_FILE;
    }
    upload_output_fd_ = fd;
    return 0;
}

void DbsyncMain::closeUploadOutput() {
    if (upload_output_fd_ < 0) return;
    close(upload_output_fd_);
    upload_output_fd_ = -1;
    DropUserOutput(&t_upload_output);
}

int DbsyncMain::lockTables(int mode, uint32_t kill) {
    if (mode == 3)
        mode = scriptedUpload() || (hooks_ && hooks_->HookExists("sp_hook_dbvzsync_schema_upgrade")) ? 1 : 0;
    effective_lock_mode_ = mode;
    if (mode == 0) {
        tables_locked_ = 0;
        sync_info_->set_tables_locked(false);
        return 1;
    }
    int r = doLockTables(mode, kill, 1);
    if (!r) r = doLockTables(mode, kill, 0);
    tables_locked_ = static_cast<uint32_t>(mode);
    // Locked tables meet no conflicting change: nothing to retry.
    sync_info_->set_tables_locked(tables_locked_ != 0);
    return r;
}

int DbsyncMain::doLockTables(int mode, uint32_t kill, uint32_t first_pass) {
    if (mode == 0 || !current_item_) return 1;
    ScheduledUpload* item = current_item_;
    for (SyssyncRow* r = item->GetFirstSubscription(); r; r = item->GetNextSubscription()) {
        for (uint32_t i = 0; i < r->article_count; ++i) {
            const Article* a = r->articles[i];
            if (!sync_db_->LockTable(a->table_name, a->owner_name, unsigned(mode), kill, first_pass))
                return 0;
        }
    }
    return 1;
}

// ---- The temporary store and what the caller is shown ------------------------------------------------

int DbsyncMain::buildTemporaryStore() {
    store_env_ =
        VEnvironment{SyncOutput::VdataMsg, SyncError::VdataErr,  SyncOutput::VdataLog, SyncOutput::VdataWarn,
                     _log_suicide,         startup_->scan_debug, &OSLangString};
    const DbsyncStartupCmd* s = startup_;
    if (s->fixed_cache) {
        uint64_t bytes = s->cache_init ? s->cache_init : kFixedCacheDefault;
        if (s->cache_init_unit == 'P') bytes = OS_TotalPhysicalMemory() / 100 * s->cache_init;
        if (bytes > 0xFFFFFFFFull) bytes = 0xFFFFFFFFull;
        store_cache_.reset(new (std::nothrow) VDataStdCache(&store_env_, uint32_t(bytes), kTempPrefix));
    } else {
        store_cache_.reset(new (std::nothrow) VDataDynCache(
            &store_env_, s->cache_min, s->cache_min_unit != 0, s->cache_min_unit == 'P', s->cache_init,
            s->cache_init_unit != 0, s->cache_init_unit == 'P', s->cache_max, s->cache_max_unit != 0,
            s->cache_max_unit == 'P', kTempPrefix, s->cache_hcv));
    }
    upload_admin_.reset(new (std::nothrow) VAdmin);
    if (!store_cache_ || !store_cache_->IsReady() || !upload_admin_ ||
        !upload_admin_->init(&store_env_, nullptr, 1, 0, store_cache_.get())) {
        SyncError::GeneralErrorMsg(8813, 1402);
        return DBSYNC_NO_MEMORY;
    }
    return 0;
}

void DbsyncMain::setCacheForUpload() {
    if (!store_cache_) return;
    store_cache_->SetDesiredCacheComposition(21, 21, 21, 21, 11, 0, 5);
    store_cache_->EvalCacheSize();
}

void DbsyncMain::setCacheForDnld() {
    if (store_cache_) store_cache_->SetDesiredCacheComposition(0, 0, 0, 0, 5, 95, 0);
}

void DbsyncMain::setUIWaitingForDownload() {
    const bool download_only = download_only_ || continue_download_;
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, download_only ? 1111 : 1065, download_only ? 11218 : 8963);
    OSLangString.FormatMiscLangStr(10088, status_, sizeof status_);
    UpdateGui(SYNC_GUI_TEXT, 0, 0, status_);
    OSLangString.FormatMiscLangStr(10089, status_, sizeof status_);
    UpdateGui(SYNC_GUI_TITLE, 0, 0, status_);
    RaiseEvent(108, nullptr, 0);
}

void DbsyncMain::SetUIWaitingForServerReq() {
    OSLangString.FormatMiscLangStr(17953, status_, sizeof status_);
    UpdateGui(SYNC_GUI_TEXT, 0, 0, status_);
    OSLangString.FormatMiscLangStr(10089, status_, sizeof status_);
    UpdateGui(SYNC_GUI_TITLE, 0, 0, status_);
    UpdateGui(SYNC_GUI_RANGE, 0, 1, nullptr);
}

// ---- The run ---------------------------------------------------------------------------------------

void DbsyncMain::reportSubscriptions(unsigned output_number, unsigned msg_id, unsigned by_publications) {
    ScheduledUpload* item = current_item_;
    bool named = item != nullptr;
    for (SyssyncRow* r = item ? item->GetFirstSubscription() : nullptr; r && named;
         r = item->GetNextSubscription())
        named = r->subscription_name && r->subscription_name->os() && *r->subscription_name->os();
    if (named)
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, output_number, msg_id, item->GetSubNamesOS());
    else
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, output_number, by_publications,
                                  item ? item->GetPubNamesOS() : "");
}

void DbsyncMain::raiseSyncStartEvent() {
    if (!gui_ || !gui_->event_rtn) return;
    char data[384] = {};
    if (current_item_) {
        if (const char* u = current_item_->GetVZUserOS()) ut_snprintf(data, 128, "%s", u);
        ut_snprintf(data + 128, 256, "%s", current_item_->GetPubNamesOS());
    }
    gui_->event_rtn(101, data, sizeof data);
}

void DbsyncMain::showExtendedOptions() {
    a_string_parms* ext = schedule_->GetExtendedOpts();
    if (!verbosity_ || !(*verbosity_ & VERB_OPTIONS) || !ext || !ext->values) return;
    char* text = BuildDBTString(ext);
    if (!text) return;
    std::string shown = text;
    ut_free(text);
    SyncSession::MaskOptionText(&shown);
    char* os = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(shown.c_str(), 0);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1059, 9848);
    LogLongMessage(8, os ? os : shown.c_str(), false, 1290);
    ut_free(os);
}

void DbsyncMain::enableStartHooks() {
    hooks_->arm(HOOK_MASK_START);
    hooks_->disarm(~HOOK_MASK_START);
}

int DbsyncMain::setUp(uint16_t* code) {
    if (startup_->server_mode)
        schedule_ = new (std::nothrow) SyncServerSchedule();
    else
        schedule_ = new (std::nothrow) SyncUtilSchedule();
    if (!schedule_) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(SyncServerSchedule)));
        *code = DBSYNC_NO_MEMORY;
        return 1;
    }
    if (int r = initOutputParam()) {
        *code = static_cast<uint16_t>(r);
        return 1;
    }
    SyncSessionContext context;
    context.verbosity = verbosity_;
    context.startup = startup_;
    context.output = output_;
    context.features[0] = protocol_features_[0];
    context.features[1] = protocol_features_[1];
    session_.Bind(context);
    if (validateStartupCmdLine() || !session_.initStreams()) {
        *code = DBSYNC_FAILED;
        return 1;
    }
    RemoveStaleTemporaries();
    sync_info_ = new (std::nothrow) SyncInfo(verbosity_, errors_, startup_->encryption_key);
    if (!sync_info_) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(SyncInfo)));
        *code = DBSYNC_NO_MEMORY;
        return 1;
    }
    if (!sync_info_->Initialize(startup_->connect_string)) {
        *code = DBSYNC_FAILED;
        return 1;
    }
    sync_db_ = sync_info_->db();
    hooks_ = new (std::nothrow) HookObject(sync_info_, verbosity_, &tables_locked_);
    if (!hooks_) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(sizeof(HookObject)));
        *code = DBSYNC_NO_MEMORY;
        return 1;
    }
    context.info = sync_info_;
    context.db = sync_db_;
    context.hooks = hooks_;
    session_.Bind(context);
    const bool connected = sync_db_->Connect() != 0;
    const bool probed = connected && hooks_->InitHooks() != 0;
    errors_->BindHooks(hooks_);
    if (!probed) {
        *code = DBSYNC_FAILED;
        return 1;
    }
    if (!sync_info_->LoadSyncInfo(false)) {
        const int e = sync_info_->GetErrorAsExitCode();
        *code = static_cast<uint16_t>(e ? e : DBSYNC_FAILED);
        return 1;
    }
    return 0;
}

void DbsyncMain::Main(DbsyncThreadArgs* a) {
    args_ = a;
    startup_ = a->startup;
    gui_ = a->gui;
    output_ = a->output;
    setProtocolBits();
    VerbosityInfo verbosity = ComputeVerbosity(a->sync_cmd);
    verbosity_ = &verbosity;
    errors_ = SyncError::GetSyncError();

    uint16_t final_code = 0;
    bool hook_disabled = false;
    uint32_t shutdown = 0;
    bool set_up = setUp(&final_code) == 0;
    bool schedule_ready = false, schedule_tried = false;
    if (set_up) {
        schedule_tried = true;
        uint16_t r = schedule_->Init(this, hooks_, &shutdown, a->sync_cmd);
        schedule_ready = r == 0;
        if (r) {
            final_code = r;
            set_up = false;
        } else if (shutdown) {
            final_code = 0;
            set_up = false;
        } else if (int built = buildTemporaryStore()) {
            final_code = static_cast<uint16_t>(built);
            set_up = false;
        }
    }
    // A schedule whose own start failed has no control channel to answer on; started again it
    // would only fail again.
    if (!set_up && !shutdown && startup_->server_mode && schedule_ && (schedule_ready || !schedule_tried))
        waitAfterFailedStart(schedule_ready);
    int32_t exit_code = 0;
    if (set_up) {
        runLoop(&final_code, &hook_disabled);
        exit_code = static_cast<int32_t>(a->exit_code);
        // A control program's shutdown ends a server-mode run as a success.
        if (startup_->server_mode && server_shutdown_requested) exit_code = 0;
    }
    // The final process-exit-code step: a non-zero final code is the exit code unless the hook
    // chooses another; without hooks (set-up failed before them) the final code stands.
    if (!hooks_) {
        exit_code = final_code;
    } else if (hook_disabled) {
        // After the schedule's last item the run's code stands as the synchronizations left it.
    } else {
        // A wait closes the connection; the hook needs it again.
        if (sync_db_ && !sync_db_->connected() && hooks_->HookExists("sp_hook_dbvzsync_process_exit_code"))
            sync_db_->Connect();
        int32_t chosen = 0;
        if (hooks_->CallProcessRetHook(final_code, exit_code, &chosen, true, false))
            exit_code = chosen;
        else
            exit_code = final_code ? final_code : 1;
    }
    a->exit_code = static_cast<uint16_t>(exit_code);
    finishRun(static_cast<uint16_t>(exit_code), hook_disabled);
}

// A server that could not start still answers its control programs, so that they learn it failed
// (and may shut it down) instead of finding no server at all; it waits until it is stopped.
void DbsyncMain::waitAfterFailedStart(bool schedule_ready) {
    uint32_t shutdown = 0;
    if (!schedule_ready && (schedule_->Init(this, hooks_, &shutdown, args_->sync_cmd) != 0 || shutdown))
        return;
    server_startup_failed = 1;
    SyncError::GeneralErrorMsg(19992, 1228);
    // The first reminder goes at once, also when a control program stops the run straight away.
    constexpr int kRepeatSeconds = 120;
    SyncError::GeneralErrorMsg(19993, 1229);
    for (int waited = 1; !(gui_ && gui_->stopped); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (waited % kRepeatSeconds == 0 && !(gui_ && gui_->stopped)) SyncError::GeneralErrorMsg(19993, 1229);
    }
}

// ---- One synchronization after another ------------------------------------------------------------
//
// Each synchronization takes these steps, in order; a step that fails skips to the end of the
// synchronization (`to_end`), whose hooks and exit code every path reaches:
//  1. waitForNext: the schedule's next item (unless the last one is repeated at once), its command
//     checked and taken;
//  2. takeOptions: the extended options over the command, the option checks, the fire-triggers
//     setting;
//  3. beginSynchronization: what the caller and the hooks are told, the begin hook;
//  4. lockForSynchronization: the synchronization schema and the published tables;
//  5. synchronize: the upload prepared and scanned, the conversation with the server, the upload
//     ended (below);
//  6. afterSynchronization: the schema lock let go, the subscriptions reported, a pending schema
//     upgrade;
//  7. endSynchronization: the end hook, the exit-code hook, the upload output file;
//  8. moveOn: the same synchronization again, or the schedule's next, or the end of the run.

void DbsyncMain::runLoop(uint16_t* final_code, bool* hook_disabled) {
    Loop loop;
    loop.cmd = args_->sync_cmd;
    // A server's first request is not its run's first wait: the metadata may have changed since
    // the run started, and is loaded again as before every later request.
    loop.first_wait = !startup_->server_mode;
    args_->exit_code = 0;
    for (;;) {
        Sync s;
        session_.set_upload_status(loop.sync_again ? "failed" : "not sent");
        sync_db_->ClearFirstError();
        setCacheForUpload();
        const Next next = loop.sync_again ? Next::kSynchronize : waitForNext(&loop, &s, final_code);
        if (next == Next::kEndRun) break;
        // A repetition after a lost connection needs a new one: the schedule, which opens it for
        // every other synchronization, is not asked.
        if (loop.sync_again && !sync_db_->connected() && !sync_db_->Connect()) {
            loop.run_exit = DBSYNC_CONNECTION_LOST;
            *final_code = DBSYNC_CONNECTION_LOST;
            break;
        }
        if (next == Next::kSkip) continue;
        // The attempt is the item's start, also when it fails before it begins: a periodic
        // schedule's next try then waits its interval instead of coming at once.
        schedule_->BeginningSync();
        takeOptions(&loop, &s);
        beginSynchronization(&loop, &s);
        lockForSynchronization(&loop, &s);
        if (!s.to_end) {
            session_.set_rescan_request(0);
            s.result = synchronize(current_item_, loop.cmd);
            afterSynchronization(&s);
        }
        endSynchronization(&loop, &s);
        if (!moveOn(&loop, &s, final_code, hook_disabled)) break;
    }
    args_->exit_code = static_cast<uint16_t>(loop.run_exit);
}

DbsyncMain::Next DbsyncMain::waitForNext(Loop* loop, Sync* s, uint16_t* final_code) {
    ScheduledUpload* item = nullptr;
    int16_t unused = 0;
    uint32_t rescan = 0, shutdown = 0;
    const uint16_t r =
        schedule_->WaitForNextSync(&item, loop->first_wait ? 0 : 1, &shutdown, &unused, &loop->cmd, &rescan);
    loop->first_wait = false;
    current_item_ = item;
    // In server mode a request that cannot start ends alone; the server takes the next.
    const bool serving = startup_->server_mode && !schedule_->IsSyncListEmpty();
    auto end_request = [&](uint16_t code) {
        loop->run_exit = code;
        args_->exit_code = code;
        if (output_) output_->EndOfSync(static_cast<int16_t>(code));
        uint32_t ignored = 0;
        schedule_->NextPublication(&ignored);
        if (sync_db_->connected() && sync_db_->first_error() != -1344) sync_db_->Disconnect();
        return Next::kSkip;
    };
    const bool stopped = gui_ && gui_->stopped;
    if (r) {
        if (serving && !shutdown && !stopped) return end_request(r);
        *final_code = stopped || startup_->server_mode ? 0 : r;
        return Next::kEndRun;
    }
    if (shutdown) {
        *final_code = 0;
        return Next::kEndRun;
    }
    if (rescan) RescanLog();
    if (validateCmdLine(loop->cmd)) {
        if (serving) return end_request(DBSYNC_FAILED);
        *final_code = DBSYNC_FAILED;
        return Next::kEndRun;
    }
    *verbosity_ = ComputeVerbosity(loop->cmd);
    s->result = processCmdLine(loop->cmd);
    if (s->result) s->to_end = true;
    return Next::kSynchronize;
}

void DbsyncMain::takeOptions(Loop* loop, Sync* s) {
    DbsyncSyncCmd* cmd = loop->cmd;
    if (!s->to_end && cmd->background &&
        (loop->retry_count < cmd->background_retry || static_cast<int32_t>(cmd->background_retry) <= 0))
        sync_db_->SetBackgroundConn(1);
    if (s->to_end) return;
    // The schedule applied the options as it handed the item out.
    if (options_refused_) {
        s->result = DBSYNC_FAILED;
        s->to_end = true;
        return;
    }
    *verbosity_ = settings_.verbosity;
    upload_only_ = settings_.upload_only;
    download_only_ = settings_.download_only;
    transactional_upload_ = settings_.transactional_upload;
    increment_ = settings_.increment;
    fire_triggers_ = settings_.fire_triggers;
    lock_mode_ = settings_.lock_mode;
    sync_info_->set_conflict_retry_limit(settings_.conflict_retries < 0 ? kDefaultConflictRetries
                                                                        : settings_.conflict_retries);
    // Once an option names the script version it stays for the run.
    if (settings_.script_version_given) session_.SetScriptVersion(settings_.script_version, true);
    if (!scriptVersionsAgree()) {
        s->result = DBSYNC_FAILED;
        s->to_end = true;
        return;
    }
    continue_download_ = settings_.continue_download || resume_download_ ? 1 : 0;
    if (int r = validateOptions()) {
        s->result = r;
        s->to_end = true;
        return;
    }
    if (cmd->ping) {
        // A ping is the whole synchronization: nothing is locked, scanned or announced for it.
        s->result = pingServer(cmd);
        s->to_end = true;
        return;
    }
    if (!sync_db_->SetTempFireTriggersOption(fire_triggers_)) {
        s->result = DBSYNC_FAILED;
        s->to_end = true;
    }
}

int DbsyncMain::SetDbsyncOptions(a_string_parms* ext, DbsyncSyncCmd* cmd, OptionReports reports) {
    settings_ = DbsyncOptionSettings{};
    options_refused_ = ::SetDbsyncOptions(ext, cmd, startup_, &settings_, reports) != 0;
    return options_refused_ ? 1 : 0;
}

void DbsyncMain::beginSynchronization(Loop* loop, Sync* s) {
    if (s->to_end) return;
    restartable_in_progress_ = continue_download_ != 0;
    restartable_received_ = -1;
    reportSubscriptions(1224, 19913, kMsgSyncPublications);
    raiseSyncStartEvent();
    showExtendedOptions();
    title_prefix_ = current_item_ ? current_item_->GetPubNamesOS() : "";
    title_prefix_ = title_prefix_.substr(0, title_prefix_.find(','));
    if (gui_) gui_->title_prefix = title_prefix_.c_str();
    enableStartHooks();
    if (download_only_) SyncOutput::OutputMsgByID(DBSYNC_LOG, 1109, 11216);
    // A repetition is the same synchronization: its begin hook ran before the first try.
    if (!loop->sync_again &&
        !hooks_->GenericCallHook("sp_hook_dbvzsync_begin", HOOK_BIT_BEGIN, 0, true, false, nullptr, {})) {
        s->result = DBSYNC_FAILED;
        s->to_end = true;
    }
    hooks_->arm(HOOK_BIT_END);
}

void DbsyncMain::lockForSynchronization(Loop* loop, Sync* s) {
    if (s->to_end) return;
    // The schema-upgrade hook runs after the synchronization, while the tables are still locked.
    schema_upgrade_pending_ = hooks_->HookExists("sp_hook_dbvzsync_schema_upgrade") ? 1 : 0;
    if (!sync_db_->LockSyncSchema(1) || !lockTables(lock_mode_, loop->cmd->kill_connections)) {
        s->result = DBSYNC_FAILED;
        s->to_end = true;
    }
}

void DbsyncMain::afterSynchronization(Sync* s) {
    // A schema lock that will not go is tried again at the synchronization's end.
    sync_db_->LockSyncSchema(0);
    // A piece of the upload: what follows a synchronization comes after its last piece.
    if (upload_continues_ && session_.protocol.incremental_piece) return;
    // A download that met rows changed since the upload is tried again, as often as ConflictRetries
    // allows in a row.
    if (!upload_only_) {
        if (s->result != 0 && sync_info_->GetShouldDoConflictRetry())
            s->conflict_retry_now = true;
        else
            sync_info_->ResetConflictRetryState();
    }
    reportSubscriptions(1225, 19914, kMsgSyncPublicationsDone);
    if (upload_continues_) return;
    if (!download_only_ && create_dnld_file_.empty() && apply_dnld_file_.empty() && schema_upgrade_pending_) {
        const int up = hooks_->CallSchemaUpgrade();
        if (s->result == 0) s->result = up;
    }
}

void DbsyncMain::endSynchronization(Loop* loop, Sync* s) {
    const bool continues = upload_continues_ && s->result == 0;
    upload_continues_ = false;
    if (continues) {
        // The rest of the upload is sent at once, as the same synchronization: its end hooks and
        // its exit code come with its last part.
        loop->sync_again = 1;
        enableStartHooks();
        return;
    }
    server_cancel = 0;
    if (piece_pending_) {
        // The rest of a cut upload never went: the pieces sent are dropped with their connection,
        // and the next synchronization scans again from the progress the server confirmed.
        piece_pending_ = false;
        session_.vzDisconnect();
        endUpload();
    }
    sync_db_->LockSyncSchema(0);
    if (s->result == 0 && upload_output_fd_ >= 0) {
        // The synchronization is complete: its upload output file takes its name, every byte on the disk.
        bool put = CommitUserOutput(upload_output_fd_, &t_upload_output) == 0;
        int err = put ? 0 : errno;
        if (close(upload_output_fd_) != 0 && put) put = false, err = errno;
        upload_output_fd_ = -1;
        if (!put) {
            char reason[256];
            OSLangString.Strerror(err ? err : EIO, reason, sizeof reason);
            SyncError::GeneralErrorMsg(25710, 1423, t_upload_output.target.c_str(), reason);
            s->result = DBSYNC_UPLOAD_FILE;
        }
        DropUserOutput(&t_upload_output);
    }
    // The download file takes its name only when the synchronization ended well; a failed one leaves
    // the file an earlier run made there as it was.
    if (download_file_ready_) {
        if (s->result != 0)
            download_file_.Abandon();
        else if (download_file_.Commit() != 0)
            s->result = DBSYNC_FAILED;
        download_file_ready_ = false;
    }
    // What comes next: a repetition only when a conflict retry, the caller (event 112) or the end
    // hook asks for one; a failure alone is not repeated at once.
    bool again = s->conflict_retry_now;
    if (gui_ && gui_->event_rtn) {
        uint32_t data[2] = {static_cast<uint32_t>(s->result), 0};
        gui_->event_rtn(112, data, sizeof data);
        if (data[1]) again = true;
    }
    uint32_t restart = 0, restart_download = 0;
    const uint64_t received = restartable_in_progress_ ? restartableDnldReceived() : 0;
    if (!hooks_->CallEndHook(s->result, session_.upload_status().c_str(), restartable_in_progress_, received,
                             &restart, &restart_download)) {
        if (s->result == 0) s->result = DBSYNC_FAILED;
    } else {
        if (restart) again = true;
        resume_download_ = restart_download;
        if (again && !apply_dnld_file_.empty()) {
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1359, 18005);
            again = false;
        }
    }
    restartable_in_progress_ = false;
    restartable_received_ = -1;
    if (sync_db_->first_error() != -1344) {
        int32_t chosen = 0;
        // In server mode each request's end carries its own code, not the one before.
        if (hooks_->CallProcessRetHook(s->result, startup_->server_mode ? 0 : loop->run_exit, &chosen, false,
                                       false))
            loop->run_exit = chosen;
        else
            loop->run_exit = s->result ? s->result : 1;
    } else {
        // The server ended the connection: what is left of it is let go, and the next
        // synchronization (a repetition or the schedule's next) connects again.
        sync_db_->Disconnect();
        ++loop->retry_count;
        s->result = DBSYNC_CONNECTION_LOST;
        if (!loop->cmd->background_retry || loop->retry_count > loop->cmd->background_retry)
            loop->run_exit = DBSYNC_CONNECTION_LOST;
        else
            again = true;
    }
    loop->sync_again = again ? 1 : 0;
    args_->exit_code = static_cast<uint16_t>(loop->run_exit);
    enableStartHooks();
    char title[256];
    OSLangString.FormatMiscLangStr(25694, title, sizeof title);
    UpdateGui(3, 0, 0, title);
    // The end was said with the subscriptions (1225): this one is for the log.
    SyncOutput::OutputMsgByID(DBSYNC_LOG, 1106, 10914);
    closeUploadOutput();
}

bool DbsyncMain::moveOn(Loop* loop, Sync* s, uint16_t* final_code, bool* hook_disabled) {
    const bool stopped = gui_ && gui_->stopped;
    if (loop->sync_again) {
        schedule_->RestartingSync();
    } else {
        if (output_) output_->EndOfSync(static_cast<int16_t>(loop->run_exit));
        uint32_t shutdown = 0;
        const uint16_t r = schedule_->NextPublication(&shutdown);
        if (r) {
            *final_code = r;
            return false;
        }
        if (shutdown) {
            *final_code = 0;
            return false;
        }
        if (schedule_->IsSyncListEmpty()) {
            *final_code = static_cast<uint16_t>(s->result);
            *hook_disabled = true;
            return false;
        }
        if (sync_db_->first_error() != -1344) sync_db_->Disconnect();
    }
    ++loop->sync_count;
    if (stopped) {
        *final_code = 0;
        return false;
    }
    return true;
}

// ---- The synchronization itself --------------------------------------------------------------------

namespace {

// What the run's upload asks of the driver.
class DriverUploadHost : public SyncUploadHost {
  public:
    explicit DriverUploadHost(DbsyncMain* run) : run_(run) {}
    bool KeepGoing() override {
        return !run_->AbortRequested() && run_->UpdateGui(SYNC_GUI_MAY_GO_ON, 0, 0, nullptr) != 0;
    }
    void RaiseEvent(uint32_t code, uint32_t value) override { run_->RaiseEvent(code, &value, sizeof value); }
    void ProgressText(const char* text) override { run_->UpdateGui(SYNC_GUI_TEXT, 0, 0, text); }
    bool CheckProgress(DbsyncSyncCmd* cmd) override { return run_->session().verifyProgress(cmd) != 0; }
    bool ApplyingDownloadFile() override { return !run_->session().options().apply_file.empty(); }
    a_update_gui_parms* ProgressContext() override {
        return reinterpret_cast<a_update_gui_parms*>(run_->GetGuiParms());
    }

  private:
    DbsyncMain* run_;
};

}  // namespace

SyncSessionOptions DbsyncMain::sessionOptions(DbsyncSyncCmd*) const {
    SyncSessionOptions o;
    o.item = current_item_;
    o.settings = &settings_;
    o.extended = schedule_ ? schedule_->GetExtendedOpts() : nullptr;
    o.auth_parms = auth_parms_;
    o.upload_only = upload_only_ != 0;
    o.download_only = download_only_ != 0;
    o.continue_download = continue_download_ != 0;
    o.apply_file = apply_dnld_file_;
    o.create_file = create_dnld_file_;
    o.upload_output_fd = upload_output_fd_;
    o.output_log_size = output_log_size_;
    return o;
}

// The upload of the item scanned from the log, the conversation with the server that sends it and
// applies the download, and the upload ended. 0 success, else the exit code.
int DbsyncMain::synchronize(ScheduledUpload* item, DbsyncSyncCmd* cmd) {
    // A download kept from an earlier run is taken up only when asked for; else it is stale.
    if (!continue_download_) removeRestartableDnldState();
    session_.takeUploadCopyError();
    int result = 0;
    for (int rescans = 0;; ++rescans) {
        session_.BeginSynchronization(sessionOptions(cmd));
        result = item ? prepareUpload(item) : DBSYNC_FAILED;
        if (result == 0) result = scanUpload(cmd);
        if (result == 0 && !session_.processScriptVerInfo()) result = DBSYNC_FAILED;
        if (result == 0) result = session_.Exchange(cmd);
        // The server's progress of the subscriptions differs from ours: scanned again from
        // where it says, and sent again. A server that asks for ever is not followed for ever.
        if (!session_.rescan_request()) break;
        if (rescans >= kMaxServerRescans) {
            SyncError::GeneralErrorMsg(kMsgRescansGivenUp, 1093, static_cast<unsigned>(rescans));
            if (result == 0) result = DBSYNC_FAILED;
            break;
        }
        session_.set_rescan_request(0);
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1093, 10032);
        if (!prepareForLogRescan()) break;
    }
    // A copy of the upload that could not be written whole stopped the send: said with its reason, and
    // the run fails.
    if (const int err = session_.takeUploadCopyError()) {
        char reason[256];
        OSLangString.Strerror(err, reason, sizeof reason);
        SyncError::GeneralErrorMsg(kMsgUploadCopyFailed, 1423, t_upload_output.target.c_str(), reason);
        if (result == 0) result = DBSYNC_UPLOAD_FILE;
    }
    // The caller tells a refused login from refused options by the run's detail.
    if (session_.protocol.startup_error) startup_->result_detail = session_.protocol.startup_error;
    // Commits made while the tables were open to others are no longer watched.
    if (!tables_locked_ && !sync_db_->StopRecordingCommits() && result == 0) result = DBSYNC_FAILED;
    // What was sent is only part of the upload: a piece cut at the upload volume (Increment), whose
    // scan goes on where it stopped, or the part before a change of script version, after which the
    // log is scanned again. The rest follows at once.
    const bool piece = result == 0 && session_.protocol.incremental_piece;
    upload_continues_ = piece || (result == 0 && session_.protocol.upload_type == 1);
    piece_pending_ = piece;
    endUpload(result, piece);
    endRestartableDownload(result == 0);
    session_.EndSynchronization(result, piece);
    return result;
}

int DbsyncMain::pingServer(DbsyncSyncCmd* cmd) {
    session_.BeginSynchronization(sessionOptions(cmd));
    const int result = session_.syncPing(cmd);
    if (session_.protocol.startup_error) startup_->result_detail = session_.protocol.startup_error;
    session_.EndSynchronization(result);
    return result;
}

// Before the log is scanned again for the same synchronization: the server's connection closed,
// the upload's records reset, the commit recording stopped (it starts again with the scan). 1 when
// the scan may start again.
int DbsyncMain::prepareForLogRescan() {
    session_.EndSynchronization(1);
    if (upload_ && upload_->prepareForLogRescan() != 0) return 0;
    if (!sync_db_->StopRecordingCommits()) {
        SyncError::GeneralErrorMsg(8943, 1048);
        return 0;
    }
    return 1;
}

// Several remote users share the database, or some subscription only downloads: an operation is
// then uploaded only for the publications the current user subscribes to for upload.
bool DbsyncMain::uploadsOnlyOwnPublications() {
    const char* user = nullptr;
    for (size_t i = 0; i < sync_info_->subscription_count(); ++i) {
        const SyssyncRow* r = sync_info_->subscription_at(i);
        if (r->sync_type == kSyncTypeDownloadOnly) return true;
        if (!r->site_name) continue;
        if (!user) user = r->site_name;
        if (ascii::compare_nocase(user, r->site_name) != 0) return true;
    }
    return false;
}

int DbsyncMain::prepareUpload(ScheduledUpload* item) {
    // What triggers did is left out of the stores unless SendTriggers asks for it.
    upload_admin_->setOmitTriggerOps(settings_.send_triggers ? 0 : 1);
    if (!upload_) {
        upload_host_.reset(new (std::nothrow) DriverUploadHost(this));
        if (upload_host_)
            upload_.reset(new (std::nothrow) SyncUpload(upload_host_.get(), sync_info_, hooks_,
                                                        upload_admin_.get(), uploadSettings()));
        if (!upload_) {
            SyncError::GeneralErrorMsg(8813, 1402);
            return DBSYNC_NO_MEMORY;
        }
        // The hooks get the upload's starting log offsets.
        hooks_->SetStartOffsets(upload_.get());
    } else {
        upload_->setSettings(uploadSettings());
    }
    upload_->setMultiUser(uploadsOnlyOwnPublications());
    endScanForChangedOptions();
    // The records of the schedule's uploads live from one synchronization to the next (what the
    // scan read while the schedule waited is in them); they are built at the first synchronization
    // and again when the schedule's items changed. An item the schedule does not list (server mode)
    // gets records of its own.
    UploadData* u = upload_->owned(item->GetUserData());
    if (!u) {
        upload_->syncScanLogFini(0, 0);
        upload_->freeUploadInfo();
        if (uint16_t code = fillUploadInfo()) return code;
        u = upload_->owned(item->GetUserData());
    }
    if (u) {
        upload_->setCurrentUpload(u);
    } else {
        upload_->freeUploadInfo();
        if (uint16_t code = upload_->prepForOneOffSync(item)) return code;
    }
    // A scan left open goes on with the request it was opened with.
    if (!upload_->scanActive()) upload_->initScanLogInfo();
    return 0;
}

uint16_t DbsyncMain::fillUploadInfo() {
    std::vector<ScheduledUpload*> items;
    for (ScheduledUpload* i = schedule_->GetFirstScheduledUpload(); i;
         i = schedule_->GetNextScheduledUpload())
        items.push_back(i);
    const uint16_t code = upload_->fillUploadInfo(items);
    if (code) upload_->freeUploadInfo();
    return code;
}

void DbsyncMain::endScanForChangedOptions() {
    if (!upload_->scanActive() || upload_->scanSendsTriggers() == (settings_.send_triggers != 0)) return;
    upload_->syncScanLogFini(0, 0);
    upload_->resetUploadInfo();
    if (verbosity_ && (*verbosity_ & VERB_BASIC)) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1101, 10709);
}

SyncUploadSettings DbsyncMain::uploadSettings() const {
    SyncUploadSettings s;
    s.connect_string = startup_->connect_string ? startup_->connect_string : "";
    s.encryption_key = startup_->encryption_key ? startup_->encryption_key : "";
    s.scan_range = startup_->scan_range ? startup_->scan_range : "";
    s.increment = increment_;
    s.transactional = transactional_upload_;
    s.strictly_ignore_trigger = strictly_ignore_trigger_;
    s.row_count_verbosity = verbosity_ && (*verbosity_ & VERB_ROW_COUNTS) ? 1 : 0;
    s.hover_rescan_threshold = settings_.hover_rescan_threshold;
    s.log_directory = settings_.offline_directory;
    s.mirror_log_directory = settings_.mirror_log_directory;
    s.scan_debug = settings_.scan_debug;
    s.send_triggers = settings_.send_triggers;
    s.log_rename = log_rename_;
    s.log_rename_size = log_rename_size_;
    s.dump_chars = startup_->scan_flag_a;
    s.dump_hex = startup_->scan_flag_x;
    s.relative_positions = startup_->scan_flag_r;
    s.free_store_memory = startup_->free_store_memory;
    return s;
}

int DbsyncMain::scanUpload(DbsyncSyncCmd* cmd) {
    UploadData* u = upload_->currentUpload();
    // While the tables are open to others, their commits from here on are recorded, so that a
    // download row changed meanwhile is met as a conflict; the scan ends where the recording starts.
    // Locked tables change under nobody else.
    uint64_t end = SyncDB::kNoOffset;
    const bool record = !tables_locked_;
    if (!u || !u->has_log_scanned) {
        if (record && !sync_db_->BeginRecordingCommits(nullptr)) return DBSYNC_FAILED;
        return 0;
    }
    if (u->upload_type == 1 || u->upload_type == 2 || !create_dnld_file_.empty()) return 0;
    if (record && !sync_db_->BeginRecordingCommits(&end)) return DBSYNC_FAILED;
    const uint32_t verbose = verbosity_ && (*verbosity_ & VERB_UPLOAD) ? 1 : 0;
    // While the schedule hovers, a scan it opens feeds every upload of the run.
    const uint32_t all = schedule_->Hovering() ? 1 : 0;
    const uint16_t code =
        upload_->syncUpload(nullptr, end == SyncDB::kNoOffset ? nullptr : &end, all, verbose, 0, cmd);
    if (code) return code;
    DbsyncProtocol& p = session_.protocol;
    if (u->max_commit != ~0ull) p.max_log_offset = u->max_commit;
    p.upload_type = u->upload_type;
    p.incremental_piece = upload_->volumeStop();
    return 0;
}

// The schedule found the subscriptions or the published tables changed: nothing scanned for the old
// ones is kept, the next scan starts from the progress of the subscriptions as they are now.
uint16_t DbsyncMain::RescanLog() {
    if (!upload_) return 0;
    if (verbosity_ && (*verbosity_ & VERB_UPLOAD)) SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1220, 19908);
    upload_->syncScanLogFini(0, 0);
    upload_->freeUploadInfo();
    return fillUploadInfo();
}

uint16_t DbsyncMain::ScanLogPoll(uint32_t reset, uint32_t verbose, uint32_t* stopped, DbsyncSyncCmd* cmd) {
    // Nothing to poll before a synchronization has prepared the upload and its scan request, nor
    // for an upload that is not scanned from the log.
    UploadData* u = upload_ ? upload_->currentUpload() : nullptr;
    if (!u || upload_->oneOff() || !u->has_log_scanned) {
        *stopped = 1;
        return 0;
    }
    return upload_->ScanLogPoll(nullptr, nullptr, 1, reset, verbose, stopped, cmd, 1);
}

// The end of the synchronization's upload: what it uploaded is dropped, and the rescan decision
// says whether its scan stays open for the next one or is ended, the records emptied and scanned
// again from the progress. A synchronization's own records go with it. A piece of an upload whose
// next piece follows keeps its scan and records; an upload dropped whole (result -1) is scanned
// again from the progress the server confirmed.
void DbsyncMain::endUpload(int result, bool next_piece_follows) {
    if (!upload_) return;
    if (result < 0) {
        upload_->syncScanLogFini(0, 0);
        upload_->resetUploadInfo();
    } else if (upload_->currentUpload()) {
        RescanContext run;
        run.schedule_empty = schedule_->IsSyncListEmpty() != 0;
        run.hovering = schedule_->Hovering() != 0;
        run.done_after_this_sync = schedule_->DoneAfterThisSync() != 0;
        const uint32_t verbose = verbosity_ && (*verbosity_ & VERB_UPLOAD) ? 1 : 0;
        if (upload_->isRescanRequired(static_cast<uint16_t>(result), 0, run, verbose)) {
            upload_->syncScanLogFini(0, 0);
            upload_->resetUploadInfo();
            // Said only where a synchronization follows.
            if (run.hovering && !run.done_after_this_sync && verbosity_ && (*verbosity_ & VERB_BASIC))
                SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1101, 10709);
        }
    }
    if (next_piece_follows && upload_->scanActive()) return;
    if (upload_->oneOff()) {
        upload_->syncScanLogFini(0, 0);
        if (current_item_) current_item_->SetUserData(nullptr);
        upload_->freeUploadInfo();
    }
}

// ---- What the conversation with the server asks of the run ------------------------------------------

UploadData* DbsyncMain::CurrentUpload() {
    return upload_ ? upload_->currentUpload() : nullptr;
}

int DbsyncMain::WriteUploadRows(VZProtocolCommand* table_data, TableSortBase* tables, uint32_t* inserts,
                                uint32_t* updates, uint32_t* deletes) {
    UploadData* u = CurrentUpload();
    if (u && u->has_scripted) return writeScriptedUpload(table_data, tables, inserts, updates, deletes);
    if (!upload_) return 1;
    upload_->openTableData(table_data);
    const int ok = upload_->dumpLogScannedOperations(tables, inserts, updates, deletes) != 0;
    upload_->openTableData(nullptr);
    return ok;
}

void DbsyncMain::SetLogTruncation(uint64_t position) {
    if (upload_) upload_->setTruncation(position);
}

std::unique_ptr<RPInputSyncStream> DbsyncMain::DownloadStream(VZResponseReader* reader,
                                                              ResponseHandlerInfo* info) {
    return allocSyncStrm(reader, info);
}

int DbsyncMain::ApplyDownload(RPInputSyncStream* stream, ResponseHandlerInfo* info, bool resumable) {
    return syncDownLoad(stream, info, resumable);
}

int DbsyncMain::ApplyDownloadFile(DbsyncSyncCmd* cmd) {
    return applyDownloadFileOffline(cmd);
}

int DbsyncMain::ContinueSavedDownload(DbsyncSyncCmd* cmd) {
    return continueSavedDownload(cmd);
}

void DbsyncMain::ForgetSavedDownload() {
    removeRestartableDnldState();
}

// ---- The end of the run --------------------------------------------------------------------------

void DbsyncMain::finishRun(uint16_t exit_code, bool) {
    if (gui_) gui_->title_prefix = nullptr;
    closeUploadOutput();
    // A connection kept from one synchronization to the next is left as every conversation is.
    session_.EndConversation();
    // Each synchronization ended its upload; the schedule's items may be gone by now.
    if (upload_) {
        upload_->syncScanLogFini(0, 0);
        upload_->freeUploadInfo();
    }
    if (hooks_) hooks_->SetStartOffsets(nullptr);
    upload_.reset();
    upload_host_.reset();
    if (upload_admin_) upload_admin_->fini();
    upload_admin_.reset();
    store_cache_.reset();
    if (schedule_) schedule_->ShutDown();
    if (errors_) errors_->BindHooks(nullptr);
    delete schedule_;
    schedule_ = nullptr;
    delete hooks_;
    hooks_ = nullptr;
    session_.Bind(SyncSessionContext{});
    delete sync_info_;
    sync_info_ = nullptr;
    sync_db_ = nullptr;
    const unsigned text = exit_code == 0 ? 8960 : exit_code == DBSYNC_STOPPED ? 9336 : 8961;
    OSLangString.FormatMiscLangStr(text, status_, sizeof status_);
    UpdateGui(2, 0, 0, status_);
    UpdateGui(0, 0, 1, nullptr);
    UpdateGui(1, 1, 0, nullptr);
    verbosity_ = nullptr;
}

uint16_t DbsyncRunDriver(DbsyncThreadArgs* args) {
    DbsyncMain driver;
    driver.Main(args);
    return args->exit_code;
}
