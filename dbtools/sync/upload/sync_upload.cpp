/*
 * Builds the log-scanned upload of a synchronization run and writes its rows to the wire. One
 * UploadData is made per scheduled item and shares a PubInfo with other uploads of the same
 * publication; then syncUpload polls the log scan, which hands its records to OrderTables. Each
 * reassembled entry goes through processOperation and addToUploadStreams into per-table stores and
 * the upload's merger, and dumpLogScannedOperations later reads those stores back through
 * SyncOutputToTCPIP and writeUploadRow. The scan and the dump use the same reassembly buffer, so
 * one must have finished its record before the other starts. max_commit and last_op mark how far
 * an upload has come, and isRescanRequired decides afterwards whether the open scan can go on or
 * prepareForLogRescan must start it afresh.
 */
#include "dbtools/sync/upload/sync_upload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dbtools/log/log_decoder.h"
#include "dbtools/log/redo_pos.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_range.h"
#include "dbtools/support/hooks.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "dbtools/sync/sync_records.h"
#include "dbtools/sync/table_sorter.h"
#include "dbtools/sync/upload/upload_row.h"
#include "dbtools/sync/wire/command_writer.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"
#include "utils/wipe.h"

namespace {

constexpr uint16_t kNoMemory = 4;
constexpr uint32_t kRescanLimit = 64;  // restarts after the log moved under the scan
// The largest length the two-byte prefix written by writeBlobBytes can hold.
constexpr uint32_t kMaxBlobChunk = 65535;
constexpr int kSyncTruncation = 113;   // the truncation offset the log keeps for the synchronization
constexpr uint32_t kDumpLength = 256;  // bytes of each log entry the debug listing shows

// Little-endian, put together byte by byte because the ids of a publication list may stand at any
// alignment: 01 02 00 00 reads as 513.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A null name matches nothing, not even another null.
bool sameName(const char* a, const char* b) {
    return a != nullptr && b != nullptr && ut_stricmp(a, b) == 0;
}

void fatalAccounts(int code) {
    _log_suicide(code);
}

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// The walk of an upload entry's publication lists: each list is u8 code, u32 count, count ids.
struct PubList {
    uint8_t code;
    uint32_t count;
    const uint8_t* ids;
};

// Lists from `at` up to the end mark; false for lists that run past the entry.
bool nextList(const uint8_t** at, const uint8_t* end, PubList* list) {
    const uint8_t* p = *at;
    // The five bytes are the code and the count. The caller's pointer moves only on success, so
    // after a failed call it still shows where the walk stopped and processOperation can tell an
    // end mark from a broken list.
    if (p >= end || *p == UPLOAD_NONE || end - p < 5) return false;
    list->code = p[0];
    list->count = get32(p + 1);
    // Dividing the room left, rather than multiplying the count, keeps a huge count from wrapping.
    // With 8 bytes after the head, 8 / 4 = 2, so a count of 2 passes and 3 is refused.
    if (uint64_t(end - p - 5) / 4 < list->count) return false;
    list->ids = p + 5;
    *at = p + 5 + 4 * uint64_t(list->count);
    return true;
}

}  // namespace

// ---- UploadData -------------------------------------------------------------------------------

UploadData::~UploadData() {
    // The merger goes before the stores it was given rows for. resetUploadInfo and
    // recreateEmptyMergeObjs keep the same order.
    merger.reset();
    freeAccMan();
}

// Empties the account manager one account at a time and returns each table store to the admin that
// made it. The manager itself stays, empty; callers that go on using the upload put a new one in
// its place.
void UploadData::freeAccMan() {
    if (!accounts) return;
    while (!accounts->isEmpty()) {
        accounts->activateFirstAccount();
        auto* store = static_cast<VStore*>(accounts->destroyActive());
        if (store && admin) admin->destroy(store);
    }
}

// Finds the table's store or makes it on first use. A new store that cannot be registered is
// destroyed at once, since nothing else would own it. Null means there is no account manager or
// the store could not be made.
VStore* UploadData::tableStore(uint32_t table_id) {
    if (!accounts) return nullptr;
    if (accounts->accountExists(table_id)) {
        accounts->activateAccount(table_id);
        return static_cast<VStore*>(accounts->getActiveData());
    }
    VStore* store = admin ? admin->create(TC_PAGE_STORE) : nullptr;
    if (store == nullptr) return nullptr;
    if (!accounts->create(table_id, store)) {
        admin->destroy(store);
        return nullptr;
    }
    return store;
}

// Keeps pubs ordered by publication id, which CheckPubList relies on: with 3 and 7 present, 5 goes
// between them. An equal id goes after those already there, and a missing subscription counts as
// id 0.
uint32_t UploadData::AddPubInfo(PubInfo* pub) {
    const uint32_t id = pub->subscription ? pub->subscription->publication_id : 0;
    auto at = std::upper_bound(pubs.begin(), pubs.end(), id, [](uint32_t v, const PubInfo* p) {
        return v < (p->subscription ? p->subscription->publication_id : 0);
    });
    pubs.insert(at, pub);
    return 1;
}

// Compares a comma-separated list with pubs position by position and byte for byte, so the names
// must come in publication id order and in the same case. A null list counts as empty and matches
// only an upload without publications; one trailing comma is accepted, since the walk then ends at
// the terminator.
uint32_t UploadData::CheckPubList(const char* list) const {
    const char* p = list ? list : "";
    size_t i = 0;
    while (*p != '\0') {
        const char* comma = strchr(p, ',');
        const size_t n = comma ? size_t(comma - p) : strlen(p);
        if (i >= pubs.size() || pubs[i]->subscription == nullptr || !pubs[i]->subscription->publication_name)
            return 0;
        const char* name = pubs[i]->subscription->publication_name->db();
        if (strlen(orEmpty(name)) != n || memcmp(name, p, n) != 0) return 0;
        ++i;
        p += n;
        if (*p == ',') ++p;
    }
    return i == pubs.size() ? 1 : 0;
}

uint32_t UploadData::ContainsPub(const char* name) const {
    for (const PubInfo* pub : pubs)
        if (pub->subscription && pub->subscription->publication_name &&
            sameName(pub->subscription->publication_name->db(), name))
            return 1;
    return 0;
}

// ---- The run's upload ---------------------------------------------------------------------------

SyncUpload::SyncUpload(SyncUploadHost* host, SyncInfo* info, HookObject* hooks, VAdmin* admin,
                       const SyncUploadSettings& settings)
    : host_(host), info_(info), hooks_(hooks), admin_(admin), settings_(settings) {
    if (admin_) blobs_ = std::make_unique<SyncBlobMgrLite>(admin_->manager(), settings_.free_store_memory);
}

// The scan is closed first, with the end hook disarmed, because its callbacks use this object. The
// uploads go before blobs_, which their mergers were given a pointer to, and the connect string is
// wiped because it carries the login.
SyncUpload::~SyncUpload() {
    if (handle_) syncScanLogFini(0, 0);
    freeUploadInfo();
    blobs_.reset();
    ut_free(buffer_);
    cfg_wipe(&connect_);
}

// Numbers the uploads 0, 1, 2 and so on across the schedule; the numbers serve as bit positions in
// op_applied_, which is sized once all of them are known. On a failure the uploads made so far
// stay until freeUploadInfo.
uint16_t SyncUpload::fillUploadInfo(const std::vector<ScheduledUpload*>& schedule) {
    uint32_t index = 0;
    for (ScheduledUpload* item : schedule) {
        const uint16_t code = createSingleUpload(item, &index);
        if (code != 0) return code;
    }
    allocOpAppliedVector(index);
    current_ = firstUpload();
    return 0;
}

// Sets up a single upload outside the schedule. one_off_ makes isRescanRequired skip the hovering
// tests, so a rescan is asked for only when the upload stopped with type 1.
uint16_t SyncUpload::prepForOneOffSync(ScheduledUpload* item) {
    uint32_t index = 0;
    const uint16_t code = createSingleUpload(item, &index);
    current_ = firstUpload();
    allocOpAppliedVector(index);
    one_off_ = true;
    return code;
}

// uploads_ owns the new upload from the start, and the scheduled item holds only a plain pointer
// to it, so an early return leaks nothing. Returns 0, kNoMemory, or 1 for a mix of subscriptions
// that one upload cannot carry.
uint16_t SyncUpload::createSingleUpload(ScheduledUpload* item, uint32_t* index) {
    if (admin_ == nullptr || blobs_ == nullptr || !blobs_->ok()) return kNoMemory;
    auto u = std::make_unique<UploadData>();
    UploadData* upload = u.get();
    uploads_.push_back(std::move(u));
    item->SetUserData(upload);
    upload->item = item;
    upload->index = (*index)++;
    upload->admin = admin_;
    upload->estimated_rows = item->GetEstRowCnt();
    upload->user_db = orEmpty(item->GetVZUserDB());
    upload->user_os = orEmpty(item->GetVZUserOS());
    upload->pub_names_db = orEmpty(item->GetPubNamesDB());
    upload->pub_names_os = orEmpty(item->GetPubNamesOS());
    upload->sub_names_db = orEmpty(item->GetSubNamesDB());
    upload->sub_names_os = orEmpty(item->GetSubNamesOS());
    upload->accounts = std::make_unique<AccountManager>();
    upload->accounts->init(fatalAccounts);
    upload->merger = std::make_unique<UpdateMerger>(admin_->manager(), blobs_.get(), upload->estimated_rows);
    if (!upload->merger->ready()) return kNoMemory;
    // One word for every four articles, rounded up: 5 articles give (5 + 3) >> 2 = 2 words, 4 give
    // 1 and none gives 0.
    const uint32_t words = uint32_t((info_->article_count() + 3) >> 2);
    upload->table_bits.assign(words, 0);

    const SyssyncRow* first = nullptr;
    for (SyssyncRow* row = item->GetFirstSubscription(); row != nullptr; row = item->GetNextSubscription()) {
        if (first == nullptr) first = row;
        if (row->sync_type == 0) upload->has_log_scanned = 1;
        if (row->sync_type == 1) upload->has_scripted = 1;
        if (row->sync_type == 2) upload->has_download_only = 1;
        // Checked after each row, so the loop stops at the first subscription that brings in the
        // second kind. The message names that row and the item's first one.
        if (upload->has_log_scanned && upload->has_scripted) {
            const char* a = row->subscription_name ? row->subscription_name->os() : "";
            const char* b = first->subscription_name ? first->subscription_name->os() : "";
            SyncError::GeneralErrorMsg(19915, 1226, orEmpty(a), orEmpty(b));
            SyncError::GeneralErrorMsg(14777, 1147);
            return 1;
        }
        for (size_t w = 0; w < row->table_bits.size() && w < upload->table_bits.size(); ++w)
            upload->table_bits[w] |= row->table_bits[w];
        PubInfo* pub = findPub(row->publication_id);
        // A publication that another scheduled upload already uses keeps its one PubInfo, with
        // this upload added to its list. Two uploads of publication 7 thus share one scan window,
        // and an operation on it reaches both through pub->uploads.
        if (pub == nullptr) {
            auto made = std::make_unique<PubInfo>();
            pub = made.get();
            pub->subscription = row;
            resetPubOffsets(pub);
            pub->log_sent_to_restore = row->log_sent;
            pub_store_.push_back(std::move(made));
            // pubs_ must stay sorted by publication id because findPub searches it by halves.
            auto at = std::lower_bound(
                pubs_.begin(), pubs_.end(), row->publication_id,
                [](const PubInfo* p, uint32_t id) { return p->subscription->publication_id < id; });
            pubs_.insert(at, pub);
        }
        pub->uploads.push_back(upload);
        if (!upload->AddPubInfo(pub)) return kNoMemory;
    }
    return 0;
}

// The window runs from the subscription's confirmed progress to an open end, unless a range was
// set for the first synchronization. Without a subscription the start is ~0, and then
// OpNeedsProcessing lets no commit through.
void SyncUpload::resetPubOffsets(PubInfo* pub) {
    if (const char* range = explicitRange()) {
        DBSetScanRange(SyncOutput::LogScanMsg, range, &pub->scan_start, &pub->scan_end);
        return;
    }
    pub->scan_start = pub->subscription ? pub->subscription->progress : ~0ull;
    pub->scan_end = ~0ull;
}

void SyncUpload::freeUploadInfo() {
    // The uploads are dropped before the blobs are deleted, as their mergers still refer to them.
    // pubs_ holds plain pointers into pub_store_, so both are cleared together.
    uploads_.clear();
    pubs_.clear();
    pub_store_.clear();
    op_applied_.clear();
    if (blobs_) blobs_->DeleteAll();
    current_ = nullptr;
    merge_overflow_ = 0;
    one_off_ = false;
}

// Compares addresses without following the given pointer, so a pointer to an upload already freed
// simply yields null.
UploadData* SyncUpload::owned(void* data) const {
    for (const auto& u : uploads_)
        if (u.get() == data) return u.get();
    return nullptr;
}

// Empties the uploads for a new scan but keeps them, their publications and their links to the
// schedule. prepareForLogRescan calls it after closing the scan; with a scan still open the long
// values are left in place. Positions go to ~0, meaning unknown, and ScanLogPoll sets them again
// when it opens the next scan.
uint16_t SyncUpload::resetUploadInfo() {
    // No merge table holds a row any more, nor does a scan hold an operation: no long value is kept.
    if (blobs_ && handle_ == nullptr) blobs_->DeleteAll();
    merge_overflow_ = 0;
    for (auto& u : uploads_) {
        u->merger.reset();
        u->freeAccMan();
        u->accounts = std::make_unique<AccountManager>();
        u->accounts->init(fatalAccounts);
        u->merger = std::make_unique<UpdateMerger>(admin_->manager(), blobs_.get(), u->estimated_rows);
        if (!u->merger->ready()) return kNoMemory;
        u->upload_type = 0;
        u->has_script_version = false;
        u->script_version.clear();
        u->max_commit = u->last_op = ~0ull;
        for (PubInfo* pub : u->pubs) {
            resetPubOffsets(pub);
            pub->log_sent_to_restore = ~0ull;
        }
    }
    return 0;
}

PubInfo* SyncUpload::findPub(uint32_t publication) {
    auto at = std::lower_bound(pubs_.begin(), pubs_.end(), publication, [](const PubInfo* p, uint32_t id) {
        return p->subscription->publication_id < id;
    });
    return at != pubs_.end() && (*at)->subscription->publication_id == publication ? *at : nullptr;
}

uint64_t SyncUpload::GetStartOffset(uint32_t publication) {
    PubInfo* pub = findPub(publication);
    return pub ? pub->scan_start : ~0ull;
}

bool SyncUpload::isPubOfCurrentUser(const SyssyncRow* row) const {
    return current_ != nullptr && sameName(row->site_name, current_->user_db.c_str());
}

// ---- The scan -----------------------------------------------------------------------------------

void SyncUpload::initScanLogInfo() {
    // The request keeps plain pointers into the member strings filled below, so those strings must
    // not be changed or reassigned while a scan opened with it is running.
    request_ = a_scan_log{};
    // The scan logs in as the run's own connection does now, not as the run started.
    cfg_wipe(&connect_);
    connect_ = info_->db()->WithConnectionCredentials(settings_.connect_string);
    key_ = settings_.encryption_key;
    app_name_ = "DBVZsync_scan";
    ts_format_ = "YYYY-MM-DD HH:NN:SS.Ssssss";
    date_format_ = "YYYY-MM-DD";
    time_format_ = "HH:NN:SS.Ssssss";
    request_.client_kind = LOG_CLIENT_SYNC;
    request_.version = 17008;
    request_.connect_string = &connect_[0];
    request_.output_callback = OrderTables;
    // The pointer is converted to LogSyncRun first, and OrderTables goes back by the same route.
    // Skipping that step on one side could give a wrong address, because the base need not lie at
    // the start of the object.
    request_.output_param = reinterpret_cast<a_output_param*>(static_cast<LogSyncRun*>(this));
    request_.handlers = &LogSync;
    if (a_update_gui_parms* progress = host_ ? host_->ProgressContext() : nullptr) {
        request_.progress_callback = SyncUpdateGuiCallback;
        request_.progress_context = progress;
    }
    request_.errorrtn = SyncOutput::LogScanErr;
    request_.msgrtn = SyncOutput::LogScanMsg;
    request_.logrtn = SyncOutput::LogScanLog;
    request_.warningrtn = SyncOutput::LogScanWarn;
    request_.timestamp_format = &ts_format_[0];
    request_.date_format = &date_format_[0];
    request_.time_format = &time_format_[0];
    request_.application_name = &app_name_[0];
    // An empty key is passed as null, so the scan sees no key rather than one of length zero.
    request_.encryption_key = key_.empty() ? nullptr : &key_[0];
    // The handlers stage long values and take raw values; rows stay in the store whole.
    request_.inline_limit = 256;
    request_.raw_values = 1;
    request_.stage_long_values = 1;
    request_.keep_long_inline = 1;
    // Without a log directory the server hands the scan its logs; with one they are read there.
    log_dir_ = settings_.log_directory;
    mirror_dir_ = settings_.mirror_log_directory;
    request_.log_directory = log_dir_.empty() ? nullptr : &log_dir_[0];
    request_.source_mode = log_dir_.empty() ? 0 : 1;
    request_.mirror_log_directory = mirror_dir_.empty() ? nullptr : &mirror_dir_[0];
    if (settings_.scan_debug) request_.flags |= SCAN_VERBOSE;
    if (settings_.send_triggers) request_.flags |= SCAN_KEEP_TRIGGER_OPS;
    request_.quiet = settings_.scan_debug ? 0 : 1;
    if (settings_.log_rename) {
        request_.source_flags |= SCAN_SOURCE_RENAME_AT_LIMIT;
        request_.size_limit = settings_.log_rename_size;
    }
    request_.char_dump = settings_.dump_chars;
    request_.hex_dump = settings_.dump_hex;
    request_.dump_length = settings_.dump_chars || settings_.dump_hex ? kDumpLength : 0;
    request_.pos_relative = settings_.relative_positions;
    info_->AttachToScan(&request_);
}

// Opens the scan and places it at start. A null handle without a code counts as out of memory.
// When the start is not found the handle stays open and the code goes up to syncUpload, which
// closes the scan; other placing failures close it here.
uint16_t SyncUpload::syncScanLogInit(uint64_t* start) {
    int16_t code = 0;
    init_no_memory_ = false;
    handle_ = DBScanLogInit(&request_, &code);
    if (handle_ == nullptr) {
        if (code == 0 || init_no_memory_) return LOG_EXIT_NO_MEMORY;
        return uint16_t(code);
    }
    const int set = DBScanLogSetStart(handle_, start);
    if (set == 0) return 0;
    if (set == LOG_EXIT_NOT_FOUND) return uint16_t(set);
    end_hook_armed_ = 0;
    syncScanLogFini(0, int16_t(set));
    return uint16_t(set);
}

void SyncUpload::setTruncation(uint64_t position) {
    if (handle_ != nullptr && position != ~0ull) DBScanLogSetTrunc(handle_, kSyncTruncation, position);
}

// The arming flag is set first because OrderTables reads it when the closing record arrives.
// handle_ is cleared before the call, so a second close, even from within a callback, finds
// nothing to do and returns 0.
uint16_t SyncUpload::syncScanLogFini(uint32_t arm_end_hook, int16_t code) {
    end_hook_armed_ = arm_end_hook;
    if (handle_ == nullptr) return 0;
    void* h = handle_;
    handle_ = nullptr;
    return uint16_t(DBScanLogFini(h, code, 1));
}

// Null once syncUpload has cleared first_sync_, so a configured range applies to the first scan
// and later ones start from the confirmed progress.
const char* SyncUpload::explicitRange() const {
    return first_sync_ && !settings_.scan_range.empty() ? settings_.scan_range.c_str() : nullptr;
}

// The start is the lowest progress among the current user's log-scanned subscriptions that are
// part of the run. It is lowered further for a subscription outside the run that lies behind it
// and shares a table with it. With run members at 500 and 800 and outsiders at 300 (no shared
// table) and 400 (a shared one), the scan starts at 400.
void SyncUpload::getLogScanOffsets(const char* range, uint64_t* start, uint64_t* end) {
    if (range != nullptr) {
        DBSetScanRange(SyncOutput::LogScanMsg, range, start, end);
        return;
    }
    *end = ~0ull;
    *start = ~0ull;
    if (current_ == nullptr) return;
    std::vector<uint32_t> bits(current_->table_bits.size(), 0);
    std::vector<SyssyncRow*> others;
    for (size_t i = 0; i < info_->subscription_count(); ++i) {
        SyssyncRow* row = info_->subscription_at(i);
        if (row->sync_type != 0 || !isPubOfCurrentUser(row)) continue;
        if (findPub(row->publication_id) != nullptr) {
            if (row->progress < *start) *start = row->progress;
            for (size_t w = 0; w < bits.size() && w < row->table_bits.size(); ++w)
                bits[w] |= row->table_bits[w];
        } else if (row->progress < *start) {
            others.push_back(row);
        }
    }
    // Sorting by progress makes the first outsider that shares a table also the furthest behind,
    // so the loop can stop there. The progress is compared again because the start may have fallen
    // after the row was collected.
    std::sort(others.begin(), others.end(),
              [](const SyssyncRow* a, const SyssyncRow* b) { return a->progress < b->progress; });
    for (SyssyncRow* row : others) {
        if (row->progress >= *start) break;
        bool shared = false;
        for (size_t w = 0; w < bits.size() && w < row->table_bits.size() && !shared; ++w)
            shared = (bits[w] & row->table_bits[w]) != 0;
        if (shared) {
            *start = row->progress;
            break;
        }
    }
}

// Tells whether an operation still has to be taken for a publication. The window leaves out its
// start and includes its end. Within it the first upload's position decides: with max_commit 900
// and last_op 40, commit 950 is taken, 850 is not, and commit 900 only for operations beyond 40.
// An unknown position (~0) lets the operation through.
uint32_t SyncUpload::OpNeedsProcessing(uint32_t publication, uint64_t op_offset, uint64_t commit_offset) {
    PubInfo* pub = findPub(publication);
    if (pub == nullptr || pub->uploads.empty()) return 0;
    if (commit_offset <= pub->scan_start || commit_offset > pub->scan_end) return 0;
    const UploadData* u = pub->uploads.front();
    if (u->max_commit == ~0ull || commit_offset > u->max_commit) return 1;
    if (commit_offset < u->max_commit) return 0;
    return op_offset > u->last_op || u->last_op == ~0ull ? 1 : 0;
}

// Moves each upload's position forward only, or sets it if unknown, and not past the end of its
// first publication's window.
void SyncUpload::UpdateMaxLogOffset(uint64_t offset) {
    for (auto& u : uploads_) {
        if (u->pubs.empty()) continue;
        if ((u->max_commit == ~0ull || offset > u->max_commit) && offset <= u->pubs.front()->scan_end)
            u->max_commit = offset;
    }
}

// A transactional run gives 1 and the configured increment is not consulted.
uint32_t SyncUpload::GetTranVolumeLimit() {
    return settings_.transactional ? 1 : settings_.increment;
}

// With several users in the run, a publication counts only if the current user subscribes to it
// and that subscription is not download-only (type 2).
bool SyncUpload::IncludePubOps(uint32_t publication) {
    if (!multi_user_) return true;
    if (current_ == nullptr) return false;
    SyssyncRow* row = info_->GetSubscription(publication, current_->user_db.c_str());
    return row != nullptr && row->sync_type != 2;
}

bool SyncUpload::IsPubBeingUploaded(uint32_t publication) {
    return findPub(publication) != nullptr;
}

Article* SyncUpload::GetArticle(uint32_t table_id) {
    return info_->GetArticle(table_id);
}

uint16_t SyncUpload::MapLogDomainId(uint16_t domain, bool char_length_semantics, uint8_t precision,
                                    uint8_t scale) {
    return info_->MapLogDomainId(domain, char_length_semantics, precision, scale);
}

void SyncUpload::RedefineTable(a_log_table* table) {
    info_->RedefineTable(table);
}

bool SyncUpload::needProgressCheck() {
    if (current_ == nullptr) return false;
    const bool applying = host_ && host_->ApplyingDownloadFile();
    return NeedCheckLastStatus(info_, current_->user_db, !settings_.scan_range.empty(), applying,
                               rescan_reason_ == 2) != 0;
}

// Opens the scan if none is open, reads the log until the scan stops, and reopens it when the log
// files move underneath. An open scan is reused, which is how hovering goes on between
// synchronizations. start and end may be null; locals then take their place. Returns 0 for an
// ordinary stop and otherwise a failure code, which the caller answers by closing the scan.
uint16_t SyncUpload::ScanLogPoll(uint64_t* start, uint64_t* end, uint32_t all, uint32_t reset,
                                 uint32_t verbose, uint32_t* stopped, DbsyncSyncCmd* cmd, uint32_t hovering) {
    if (stopped) *stopped = 0;
    uint64_t local_start = ~0ull, local_end = ~0ull;
    // A scan is opened with the database's confirmed offsets: between synchronizations the run's
    // connection may be closed, and is then opened for it alone.
    struct Connection {
        SyncDB* db;
        bool opened = false;
        bool need() {
            if (db->connected()) return true;
            opened = db->Connect() != 0;
            return opened;
        }
        ~Connection() {
            if (opened) db->Disconnect();
        }
    } connection{info_->db()};
    if (handle_ == nullptr && !connection.need()) return 1;
    if (handle_ == nullptr) {
        // Offsets worked out here are worked out again after the progress check, since that check
        // can move the subscriptions' progress. Offsets passed in by the caller are left as they
        // are.
        const bool computed = start == nullptr;
        if (computed) {
            getLogScanOffsets(explicitRange(), &local_start, &local_end);
            start = &local_start;
            if (end == nullptr) end = &local_end;
        }
        // An upload sent but never confirmed: the server says how far it got before the log is
        // scanned again, so that what it applied is not sent twice.
        if (needProgressCheck()) {
            // While hovering, a failed check is not an error: the call returns 0 with no scan
            // opened. Otherwise it ends the poll with 1. Either way the start is set to the
            // position last reached.
            if (!host_->CheckProgress(cmd)) {
                if (current_) *start = current_->max_commit;
                return hovering ? 0 : 1;
            }
            if (computed) getLogScanOffsets(explicitRange(), &local_start, &local_end);
        }
        // Without all, only the current upload starts over; the others keep their positions and
        // windows.
        for (auto& u : uploads_) {
            if (!all && u.get() != current_) continue;
            u->max_commit = 0;
            u->last_op = 0;
            for (PubInfo* pub : u->pubs) {
                resetPubOffsets(pub);
                pub->log_sent_to_restore = pub->subscription ? pub->subscription->log_sent : ~0ull;
            }
        }
    } else if (reset) {
        DBScanLogReset(handle_, 0);
    }
    if (end == nullptr) end = &local_end;
    if (start == nullptr) start = &local_start;
    // An open scan reads on from where it is: there is no start to show.
    if (verbose && *start != ~0ull) {
        char text[23];
        RedoPosToString(*start, text, sizeof text);
        SyncOutput::OutputMsgByID(DbsyncMsgType(3), 1049, 9820, text);
    }
    for (uint32_t restarts = 0;; ++restarts) {
        if (handle_ == nullptr) {
            if (!connection.need()) return 1;
            // Old logs go only as far as every consumer of the log (the synchronization's
            // subscriptions and the message-replication remotes) confirmed them.
            request_.deletion_limit = info_->GetLogConfirmed();
            uint16_t code = 0;
            uint32_t tries = 0;
            // The log may move while it is being opened, so that one code is tried again, 64 times
            // at most. It is compared in its unsigned 16-bit form because that is how
            // syncScanLogInit returns it.
            do {
                code = syncScanLogInit(start);
            } while (code == uint16_t(int16_t(LOG_EXIT_MOVED)) && ++tries < kRescanLimit);
            if (code != 0) {
                // Recorded so that the failure syncUpload reports names the position that was
                // looked for.
                if (code == LOG_EXIT_NOT_FOUND && current_) current_->max_commit = *start;
                if (code == LOG_EXIT_NO_MEMORY) SyncError::GeneralErrorMsg(8813, 1402);
                return code;
            }
            if (current_) {
                // Commits up to the start count as done, so OpNeedsProcessing turns them away for
                // this upload.
                current_->max_commit = *start;
                current_->last_op = 0;
            }
        }
        const int polled = DBScanLogPoll(handle_, 0, start, end);
        volume_stop_ = 0;
        switch (polled) {
            case 0:
            case LOG_EXIT_NO_MORE:
            case LOG_EXIT_STOP:
            case LOG_EXIT_FILE_END:
                if (verbose && all) SyncOutput::OutputMsgByID(DbsyncMsgType(3), 1392, 25697);
                return 0;
            // Only this stop sets volume_stop_, which later lets isRescanRequired keep the scan
            // open and go on from here.
            case LOG_EXIT_SYNC_END:
                if (stopped) *stopped = 1;
                volume_stop_ = 1;
                return 0;
            case 246:
                if (stopped) *stopped = 1;
                return 0;
            case LOG_EXIT_NO_MEMORY:
                SyncError::GeneralErrorMsg(8813, 1402);
                return kNoMemory;
            case LOG_EXIT_NO_CLOSE:
                SyncError::GeneralErrorMsg(8949, 1052);
                return 3;
            case LOG_EXIT_MOVED:
            case LOG_EXIT_RENAMED:
                // The log the rename was asked of is gone: the scan that follows renames nothing.
                request_.source_flags &= uint8_t(~SCAN_SOURCE_RENAME_AT_LIMIT);
                syncScanLogFini(0, 0);
                // The 64th move in one poll gives up. Before that the scan is reopened from the
                // last commit reached, not from the first start, so what was already taken in is
                // not gathered a second time.
                if (restarts + 1 >= kRescanLimit) return 1;
                if (current_) *start = current_->max_commit;
                continue;
            default:
                return uint16_t(polled);
        }
    }
}

// Runs the begin hook, the scan and the end hook for one upload. A begin hook that fails returns 1
// before anything is scanned and leaves first_sync_ set, so a configured range still applies to
// the next attempt.
uint16_t SyncUpload::syncUpload(uint64_t* start, uint64_t* end, uint32_t all, uint32_t verbose,
                                uint32_t event_value, DbsyncSyncCmd* cmd) {
    const char* retry = rescan_reason_ == 2 ? "TRUE" : "FALSE";
    if (hooks_ && !hooks_->GenericCallHook("sp_hook_dbvzsync_logscan_begin", HOOK_BIT_LOGSCAN_BEGIN, 0, true,
                                           false, nullptr, {HookArg("log scan retry", retry)}))
        return 1;
    end_hook_armed_ = 1;
    if (host_) {
        char text[256];
        OSLangString.FormatMiscLangStr(10091, text, sizeof text);
        host_->ProgressText(text);
        host_->RaiseEvent(102, event_value);
    }
    uint16_t result = 0;
    // ScriptVersionChange reads this flag during the poll: while it is set, a change stops the
    // scan only if it concerns the current upload.
    in_scan_ = 1;
    const uint16_t code = ScanLogPoll(start, end, all, 1, verbose, nullptr, cmd, 0);
    in_scan_ = 0;
    const uint64_t reached = [this] { return current_ ? current_->max_commit : 0; }();
    if (code != 0) {
        // After a failed scan the end hook is not called, neither by the closing record nor below.
        end_hook_armed_ = 0;
        syncScanLogFini(0, int16_t(code));
        reportScanFailure(reached);
        result = code;
    } else {
        end_hook_armed_ = 1;
        const int stop = DBScanLogSetStop(handle_, 0);
        if (stop == 0) {
            char text[23];
            RedoPosToString(current_ ? current_->max_commit : 0, text, sizeof text);
            SyncOutput::OutputMsgByID(DbsyncMsgType(3), 1050, 8945, text);
        } else {
            reportScanFailure(current_ ? current_->max_commit : 0);
            result = uint16_t(stop);
        }
    }
    // Still armed only if OrderTables has not already called the hook on the scan's closing
    // record, so it runs once per scan. Its failure turns a success into 1 but does not replace an
    // earlier code.
    if (end_hook_armed_ && callLogscanEndHook() != 0 && result == 0) result = 1;
    first_sync_ = false;
    return result;
}

// Disarms before anything else so the hook cannot be entered twice for one scan. The event is
// raised even without hooks. The result is the reverse of GenericCallHook's: 0 for success and 1
// for failure.
int SyncUpload::callLogscanEndHook() {
    end_hook_armed_ = 0;
    if (host_) host_->RaiseEvent(103, 0);
    if (hooks_ == nullptr) return 0;
    char text[23];
    RedoPosToString(current_ ? current_->max_commit : 0, text, sizeof text);
    const char* retry = rescan_reason_ == 2 ? "TRUE" : "FALSE";
    return hooks_->GenericCallHook("sp_hook_dbvzsync_logscan_end", HOOK_BIT_LOGSCAN_END, 0, true, false,
                                   nullptr,
                                   {HookArg("ending log offset", text), HookArg("log scan retry", retry)})
               ? 0
               : 1;
}

namespace {
bool hasArticleFor(const SyssyncRow* row, uint32_t table_id) {
    for (uint32_t i = 0; i < row->article_count; ++i)
        if (row->articles[i] && row->articles[i]->table_id == table_id) return true;
    return false;
}
}  // namespace

// Decides whether an upload must wait for others at a script version change, given a table's
// subscriptions behind the change and exactly at it. With A and B behind, an upload owning only A
// waits, and waited_for names B. With only A behind, an upload owning C at the change waits for A.
// An upload that owns every subscription behind the change does not wait.
bool SyncUpload::uploadMustWait(UploadData* upload, const std::vector<SyssyncRow*>& before,
                                const std::vector<SyssyncRow*>& equal) {
    auto own = [upload](const SyssyncRow* row) {
        for (const PubInfo* pub : upload->pubs)
            if (pub->subscription && pub->subscription->sync_id == row->sync_id) return true;
        return false;
    };
    bool own_before = false, other_before = false, own_equal = false;
    for (const SyssyncRow* row : before) {
        if (own(row)) {
            own_before = true;
        } else {
            other_before = true;
            upload->waited_for = row->sync_id;
        }
    }
    for (const SyssyncRow* row : equal) own_equal = own_equal || own(row);
    return (own_before && other_before) || (!own_before && own_equal);
}

// Looks at each changed table for log-scanned subscriptions that stand on different sides of the
// change, and turns tentative uploads (type 3) that must wait into type 2. A table tells nothing
// if nobody is behind the change or only one subscription uses it. Returns 1 if some upload was
// made to wait.
uint32_t SyncUpload::markOverlappingPubsForScriptVerChange(const a_sv_table_list* tables, uint64_t offset) {
    uint32_t waits = 0;
    if (tables == nullptr || info_ == nullptr) return 0;
    for (uint32_t t = 0; t < tables->count; ++t) {
        std::vector<SyssyncRow*> before, equal;
        bool past = false;
        for (size_t i = 0; i < info_->subscription_count() && !past; ++i) {
            SyssyncRow* row = info_->subscription_at(i);
            if (row->sync_type != 0 || !hasArticleFor(row, tables->ids[t])) continue;
            if (row->progress < offset)
                before.push_back(row);
            else if (row->progress == offset)
                equal.push_back(row);
            else
                past = true;  // one subscription already beyond the change: the table tells nothing
        }
        if (past || before.empty() || before.size() + equal.size() <= 1) continue;
        for (auto& u : uploads_)
            if (u->upload_type == 3 && uploadMustWait(u.get(), before, equal)) {
                u->upload_type = 2;
                waits = 1;
            }
    }
    return waits;
}

// Sorts the uploads at a script version change: 1 for one with a publication behind the change,
// which takes the new version; 2 for one that waits for others; 0 for one not concerned. Type 3
// exists only inside this call. Returns 1 when the scan must stop here.
uint32_t SyncUpload::ScriptVersionChange(an_sv_change_list* changes, a_sv_table_list* tables,
                                         uint64_t offset) {
    // Texts from an earlier change must not stay behind on publications that this change does not
    // mention.
    for (PubInfo* pub : pubs_) pub->sv_first = pub->sv_second = nullptr;
    if (changes != nullptr)
        for (uint32_t i = 0; i < changes->count; ++i)
            for (PubInfo* pub : pubs_)
                if (pub->subscription && pub->subscription->sync_id == changes->changes[i].number) {
                    pub->sv_first = changes->changes[i].text1;
                    pub->sv_second = changes->changes[i].text2;
                }
    // Two nulls are equal, while null and an empty string differ.
    auto differ = [](const char* a, const char* b) {
        return (a == nullptr) != (b == nullptr) || (a && strcmp(a, b));
    };
    bool some_type1 = false;
    for (auto& u : uploads_) {
        if (u->pubs.empty()) continue;
        const PubInfo* f = u->pubs.front();
        bool before = false, at = false;
        for (const PubInfo* pub : u->pubs) {
            // One upload can carry only one script version, so its publications must agree with
            // the first. Unless the setting allows a mismatch, it is reported and ends the run.
            if (!settings_.ignore_script_version_mismatch &&
                (differ(pub->sv_first, f->sv_first) || differ(pub->sv_second, f->sv_second))) {
                SyncError::GeneralErrorMsg(
                    19725, 1199,
                    orEmpty(f->subscription->subscription_name ? f->subscription->subscription_name->os()
                                                               : nullptr),
                    orEmpty(pub->subscription->subscription_name ? pub->subscription->subscription_name->os()
                                                                 : nullptr));
                _log_suicide(LOG_EXIT_FAILURE);
            }
            if (f->sv_first || f->sv_second) {
                if (pub->subscription->progress == offset) at = true;
                if (pub->subscription->progress < offset) before = true;
            }
        }
        if (before) {
            u->upload_type = 1;
            u->has_script_version = f->sv_first != nullptr;
            u->script_version = orEmpty(f->sv_first);
            some_type1 = true;
        } else if (at && changes && changes->count > 1) {
            u->upload_type = 3;  // tentative: the schedule decides below
        } else {
            u->upload_type = 0;
        }
    }
    bool tentative = false;
    for (auto& u : uploads_) tentative = tentative || u->upload_type == 3;
    if (tentative) {
        markOverlappingPubsForScriptVerChange(tables, offset);
        // Tentative uploads that were not made to wait are free to go on.
        for (auto& u : uploads_)
            if (u->upload_type == 3) u->upload_type = 0;
    }
    // Inside syncUpload only the current upload's type matters, waiting included. In a poll
    // outside it, an upload of type 1 anywhere in the run stops the scan.
    const bool stop = in_scan_ ? (current_ && current_->upload_type != 0) : some_type1;
    if (stop) SyncOutput::OutputMsgByID(DbsyncMsgType(2), 1204, 19744);
    return stop ? 1 : 0;
}

// Adds up the pages of every merger and table store, and the bytes of deleted rows in them.
// Walking the stores changes which account is active, so callers must activate the one they need
// afterwards.
void SyncUpload::getSwappedMemoryUsage(uint64_t* total, uint64_t* discarded) {
    *total = *discarded = 0;
    for (auto& u : uploads_) {
        if (u->merger) {
            *total += uint64_t(u->merger->numPages()) * V_PAGE_SIZE;
            *discarded += u->merger->deletedBytes();
        }
        if (!u->accounts) continue;
        for (unsigned i = 0; i < u->accounts->getCount(); ++i) {
            if (!u->accounts->activateAccountByIndex(i)) continue;
            auto* store = static_cast<VStore*>(u->accounts->getActiveData());
            if (store == nullptr) continue;
            *total += uint64_t(store->numPages()) * V_PAGE_SIZE;
            *discarded += store->deletedBytes();
        }
    }
}

// Gives back the space of uploads whose merger has no live entries left by building their merger
// and stores anew. Uploads that still hold entries keep theirs, as those rows have yet to be sent.
void SyncUpload::recreateEmptyMergeObjs() {
    for (auto& u : uploads_) {
        if (u->merger && u->merger->liveEntries() != 0) continue;
        u->merger.reset();
        u->freeAccMan();
        u->accounts = std::make_unique<AccountManager>();
        u->accounts->init(fatalAccounts);
        u->merger = std::make_unique<UpdateMerger>(admin_->manager(), blobs_.get(), u->estimated_rows);
    }
}

// Returns 1 when the log must be scanned again from the confirmed offsets and 0 when the open scan
// can go on. The tests run from the certain cases to the doubtful ones, and the hook is asked
// last, only when nothing else has decided.
uint32_t SyncUpload::isRescanRequired(uint16_t code, uint32_t again, const RescanContext& run,
                                      uint32_t verbose) {
    auto dropUploaded = [this] {
        if (current_ && current_->merger) current_->merger->RemoveUploadedOps(current_->accounts.get());
        recreateEmptyMergeObjs();
    };
    // Stopped at the volume limit: the next synchronization goes on from where the scan stopped.
    if (volume_stop_ && code == 0 && !merge_overflow_) {
        dropUploaded();
        return 0;
    }
    if (run.schedule_empty) return 0;
    // The scan stopped at a script version change, so the log beyond it has not been read for this
    // upload.
    if (current_ && current_->upload_type == 1) return 1;
    if (one_off_) return 0;
    if (!run.hovering) return 1;
    if (code != 0 && code != LOG_EXIT_SYNC_END) return 1;
    if (merge_overflow_) return 1;
    if (!again && run.done_after_this_sync) return 1;
    // The rows just sent are removed before measuring, so that their space counts in the figure
    // held against the threshold and shown to the hook.
    dropUploaded();
    uint64_t total = 0, discarded = 0;
    getSwappedMemoryUsage(&total, &discarded);
    char text[24];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(discarded));
    if (verbose) SyncOutput::OutputMsgByID(DbsyncMsgType(3), 1102, 10711, text);
    for (auto& u : uploads_)
        if (u.get() != current_ && u->upload_type != 0) return 1;
    if (discarded >= settings_.hover_rescan_threshold) return 1;
    if (hooks_ == nullptr) return 0;
    HookCall* call = nullptr;
    const int called = hooks_->GenericCallHook("sp_hook_dbvzsync_log_rescan", HOOK_BIT_LOG_RESCAN, 0, true,
                                               false, &call, {HookArg("discarded storage", text)});
    uint32_t rescan = 0;
    // Only an answer of TRUE, in whatever case, asks for a rescan; a failed call or a missing
    // entry means no. The call object belongs to this method and is deleted on both paths.
    if (called && call != nullptr) {
        const char* answer = call->getResultDictEntry("rescan");
        rescan = answer != nullptr && ascii::equal_nocase(answer, "TRUE");
    }
    delete call;
    return rescan;
}

// Closes the scan and empties the uploads; if the close fails they are left as they are. On both
// paths reason 2 is recorded, which makes the hooks report the next scan as a retry and is passed
// to the check of the last upload's status.
uint16_t SyncUpload::prepareForLogRescan() {
    if (current_ && current_->has_log_scanned && handle_ != nullptr) {
        const uint16_t code = syncScanLogFini(0, 0);
        if (code != 0) {
            rescan_reason_ = 2;
            return code;
        }
    }
    const uint16_t reset = resetUploadInfo();
    rescan_reason_ = 2;
    return reset;
}

void SyncUpload::reportScanFailure(uint64_t offset) {
    char text[23];
    RedoPosToString(offset, text, sizeof text);
    SyncError::GeneralErrorMsg(8952, 1053, text);
}

// ---- Scan output --------------------------------------------------------------------------------

bool SyncUpload::reassemble(const a_output_data* r) {
    // A record that does not continue the one before starts the buffer over, dropping what an
    // unfinished one left. The caller resets buffer_used_ once it has taken the whole record.
    if (!r->continues_prev) buffer_used_ = 0;
    const uint64_t need = uint64_t(buffer_used_) + r->length;
    if (need > 0xFFFFFFFFull) return false;
    if (need > buffer_cap_) {
        // Grows past the need by a step that doubles until it reaches 65536, so long records do
        // not reallocate for every piece. With an empty buffer and a step of 1024, a need of 3000
        // allocates 4024 and the next step is 2048.
        const uint64_t cap = need + buffer_step_;
        if (cap > 0xFFFFFFFFull) return false;
        auto* grown = static_cast<uint8_t*>(ut_realloc(buffer_, size_t(cap)));
        if (grown == nullptr) return false;
        buffer_ = grown;
        buffer_cap_ = uint32_t(cap);
        if (buffer_step_ < 0x10000) buffer_step_ *= 2;
    }
    if (r->length) memcpy(buffer_ + buffer_used_, r->data, r->length);
    buffer_used_ += r->length;
    return true;
}

// Receives the scan's records. Returning the record's length accepts it; one less reports a
// failure, which for an empty record gives -1. Type 1 closes the scan's output: the buffer is
// released, a merge overflow is noted and the end hook runs if armed. Type 3 carries upload
// entries, and other types are accepted unread.
int SyncUpload::OrderTables(a_output_param* context, a_output_share*, void* record) {
    auto* self = static_cast<SyncUpload*>(reinterpret_cast<LogSyncRun*>(context));
    auto* r = static_cast<a_output_data*>(record);
    const int taken = int(r->length);
    if (r->op_type == 1) {
        ut_free(self->buffer_);
        self->buffer_ = nullptr;
        self->buffer_cap_ = self->buffer_used_ = 0;
        self->buffer_step_ = 1024;
        if (self->current_ && self->current_->merger && self->current_->merger->mergeOverflow())
            self->merge_overflow_ = 1;
        if (self->end_hook_armed_ && self->callLogscanEndHook() != 0) return taken - 1;
        return taken;
    }
    if (r->op_type != 3) return taken;
    if (self->host_ && !self->host_->KeepGoing()) {
        SyncError::GeneralErrorMsg(13959, 1139);
        return taken - 1;
    }
    if (!self->reassemble(r)) {
        SyncError::GeneralErrorMsg(8813, 1402);
        return taken - 1;
    }
    if (r->continues_next) return taken;
    const uint32_t length = self->buffer_used_;
    self->buffer_used_ = 0;
    if (self->processOperation(self->buffer_, length, r->op_value, r->position) != 0) return taken - 1;
    // The operation's offset follows the trigger byte. It is recorded for all uploads only after
    // the entry was processed, so OpNeedsProcessing can later tell apart operations of the same
    // commit.
    if (length >= kUploadEntryHead) {
        const uint64_t op = get64(self->buffer_ + 1);
        for (auto& u : self->uploads_) u->last_op = op;
    }
    return taken;
}

// True if a subscription of the current user to a listed publication has already confirmed this
// commit: progress 500 covers commit 450. Lists of other publications count here although
// processOperation takes no rows for them. An unknown progress (~0) confirms nothing.
bool SyncUpload::opAlreadySent(const uint8_t* lists, const uint8_t* end, uint64_t commit_offset) {
    if (current_ == nullptr) return false;
    PubList l;
    for (const uint8_t* p = lists; nextList(&p, end, &l);) {
        if (l.code != UPLOAD_INSERT && l.code != UPLOAD_DELETE && l.code != UPLOAD_UPDATE &&
            l.code != UPLOAD_OTHER_PUB)
            continue;
        for (uint32_t i = 0; i < l.count; ++i) {
            const SyssyncRow* row = info_->GetSubscription(get32(l.ids + 4 * i), current_->user_db.c_str());
            if (row && row->sync_type == 0 && row->progress != ~0ull && row->progress >= commit_offset)
                return true;
        }
    }
    return false;
}

// 0, or 1 for an entry that does not read (reported).
int SyncUpload::processOperation(const uint8_t* entry, uint32_t length, uint32_t table_id,
                                 uint64_t commit_offset) {
    // The smallest entry is the head, with its trigger flag and operation offset, followed by the
    // end mark alone.
    if (length < kUploadEntryHead + 1) {
        SyncError::GeneralErrorMsg(25760, 1053);
        return 1;
    }
    const uint8_t by_trigger = entry[0];
    const uint64_t op_offset = get64(entry + 1);
    const uint8_t* lists = entry + kUploadEntryHead;
    const uint8_t* end = entry + length;
    // Find the end mark: the row records follow it.
    const uint8_t* p = lists;
    uint32_t list_count = 0;
    PubList l;
    while (nextList(&p, end, &l)) ++list_count;
    // nextList also stops at a list that runs past the entry, so only finding the mark itself
    // proves the lists were read to their end.
    if (p >= end || *p != UPLOAD_NONE) {
        SyncError::GeneralErrorMsg(25760, 1053);
        return 1;
    }
    const uint8_t* rows = p + 1;
    const uint32_t row_length = uint32_t(end - rows);
    if (ignore_op_ || list_count == 0) {
        // Nobody takes this entry, so the reference it holds on its long values is given up.
        UpdateMerger::RefBlobs(blobs_.get(), rows, row_length, -1, -1);
        return 0;
    }
    const bool sent = opAlreadySent(lists, p, commit_offset);
    BlobRefCnt counters;
    int failed = 0;
    for (const uint8_t* q = lists; !failed && nextList(&q, p, &l);) {
        if (l.code == UPLOAD_OTHER_PUB) continue;
        // An operation the server already has is still added, under the code UPLOAD_SENT, so the
        // merger knows of it when later changes to the same row arrive. UPLOAD_SENT is not among
        // the codes writeUploadRow puts on the wire.
        const uint8_t code = sent ? uint8_t(UPLOAD_SENT) : l.code;
        // Cleared for each list: an upload with several publications in one list takes the row
        // once, but takes it again for a list with another code.
        std::fill(op_applied_.begin(), op_applied_.end(), 0);
        for (uint32_t i = 0; i < l.count && !failed; ++i) {
            const uint32_t publication = get32(l.ids + 4 * i);
            // The codes for rows outside a publication skip the position test. They lose that
            // exemption once replaced by UPLOAD_SENT.
            const bool outside = code == UPLOAD_INSERT_OUTSIDE || code == UPLOAD_UPDATE_OUTSIDE ||
                                 code == UPLOAD_DELETE_OUTSIDE;
            if (!outside && !OpNeedsProcessing(publication, op_offset, commit_offset)) continue;
            PubInfo* pub = findPub(publication);
            if (pub == nullptr) continue;
            failed = addToUploadStreams(table_id, code, row_length, rows, by_trigger, pub, &counters);
        }
    }
    // The entry's own reference is taken off the counts gathered while adding, so values no upload
    // kept get the same -1 as an ignored entry. This also runs after a failure.
    UpdateMerger::RefBlobs(blobs_.get(), rows, row_length, counters.first - 1, counters.second - 1);
    return failed;
}

// Adds the rows to every log-scanned upload of the publication that has not had them for the
// current list. The upload's index picks the bit: index 10 is byte 1, mask 4. Returns 0, or 1
// after reporting the failure.
int SyncUpload::addToUploadStreams(uint32_t table_id, uint8_t code, uint32_t row_length, const uint8_t* rows,
                                   uint8_t by_trigger, PubInfo* pub, BlobRefCnt* counters) {
    for (UploadData* u : pub->uploads) {
        if (!u->has_log_scanned || u->index >= op_applied_.size() * 8) continue;
        uint8_t& bit = op_applied_[u->index >> 3];
        const uint8_t mask = uint8_t(1u << (u->index & 7));
        if (bit & mask) continue;
        bit |= mask;
        VStore* store = u->tableStore(table_id);
        if (store == nullptr) {
            SyncError::GeneralErrorMsg(8813, 1402);
            return 1;
        }
        if (u == current_) op_applied_flag_ = 1;
        if (!u->merger->AddUpdate(store, rows, code, row_length, info_->GetArticle(table_id), counters,
                                  by_trigger)) {
            SyncError::GeneralErrorMsg(25760, 1053);
            return 1;
        }
    }
    return 0;
}

// ---- Emission -----------------------------------------------------------------------------------

int SyncUpload::writeRPTableData(const void* bytes, uint32_t n) {
    // Returns 1 for success and 0 for failure. comm_error_ is set when the writer itself fails,
    // which lets callers leave without reporting a data error on top.
    if (table_data_ == nullptr) return 0;
    if (n == 0) return 1;
    if (!table_data_->WriteRawData(bytes, n)) {
        comm_error_ = 1;
        return 0;
    }
    return 1;
}

// Sends the tables in the sorter's order, each as its rows followed by a byte 0 standing where the
// next operation code would be. A table without changes still sends that byte, so the receiver can
// keep its place in the table order. Returns 1 or 0, and the totals are written only on success.
uint32_t SyncUpload::dumpLogScannedOperations(TableSortBase* sorter, uint32_t* inserts, uint32_t* updates,
                                              uint32_t* deletes) {
    rows_ = 0;
    uint32_t total_i = 0, total_u = 0, total_d = 0;
    for (TableSort_Table* t = sorter ? sorter->GetFirstTable() : nullptr; t != nullptr;
         t = sorter->GetNextTable()) {
        inserts_ = updates_ = deletes_ = 0;
        logTable(t->article, t->name());
        const uint32_t table_id = t->article ? t->article->table_id : t->table_id;
        if (current_ && current_->accounts && current_->accounts->accountExists(table_id)) {
            current_->accounts->activateAccount(table_id);
            // A refused row makes the store's environment leave through the exit point.
            struct Call {
                VStore* store;
                uint32_t table;
                SyncUpload* self;
            } call{static_cast<VStore*>(current_->accounts->getActiveData()), table_id, this};
            const int left = spawnp(
                [](void* arg) {
                    auto* c = static_cast<Call*>(arg);
                    c->store->filledStore();
                    return c->store->outputStore(~0ull, uint16_t(c->table), SyncOutputToTCPIP,
                                                 reinterpret_cast<a_output_param*>(c->self), nullptr);
                },
                &call);
            // Checked first because a broken connection or a cancelled run also cuts the output
            // short, and must not be reported as damaged rows.
            if (comm_error_ || abort_) return 0;
            if (left != 0) {
                buffer_used_ = 0;
                SyncError::GeneralErrorMsg(25760, 1053);
                return 0;
            }
            if (buffer_used_ != 0) {  // a row cut short in the store
                buffer_used_ = 0;
                SyncError::GeneralErrorMsg(25760, 1053);
                return 0;
            }
            total_i += inserts_;
            total_u += updates_;
            total_d += deletes_;
        }
        if (settings_.row_count_verbosity || verbosityAsks(VERB_ROW_COUNTS)) {
            const char* name = t->name();
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1043, 8936, inserts_, name);
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1013, 8910, deletes_, name);
            SyncOutput::OutputMsgByID(DBSYNC_LOG, 1044, 8937, updates_, name);
        }
        const uint8_t zero = 0;
        if (!writeRPTableData(&zero, 1) || comm_error_) return 0;
    }
    if (inserts) *inserts = total_i;
    if (updates) *updates = total_u;
    if (deletes) *deletes = total_d;
    return 1;
}

// Receives the pieces of stored rows and writes each row once it is whole; 0 stops the output. The
// context is a SyncUpload pointer passed directly by dumpLogScannedOperations, so unlike in
// OrderTables no base class conversion is needed.
int SyncUpload::SyncOutputToTCPIP(a_output_param* context, a_output_share*, void* record) {
    auto* self = reinterpret_cast<SyncUpload*>(context);
    auto* r = static_cast<a_output_data*>(record);
    if (self->comm_error_ || self->abort_) return 0;
    const bool row = r->op_type == 1 || r->op_type == 3 || r->op_type == 11 ||
                     (r->op_type == 9 && r->op_value != 1 && r->op_value != 2);
    if (!row) return int(r->length);
    if (!self->reassemble(r)) {
        SyncError::GeneralErrorMsg(8813, 1402);
        return 0;
    }
    if (r->continues_next) return int(r->length);
    const uint32_t length = self->buffer_used_;
    self->buffer_used_ = 0;
    if (!self->writeUploadRow(self->buffer_, length)) return 0;
    // A row whose last piece is empty returns 1, because its length of 0 would read as a failure.
    return r->length == 0 ? 1 : int(r->length);
}

namespace {

// Gathers a blob's pages into wire chunks of at most 65535 bytes.
struct BlobSink {
    SyncUpload* upload;
    uint8_t* chunk;
    uint32_t used = 0;
    bool failed = false;
    bool flush() {
        // Nothing is written for an empty chunk, because a length of zero on the wire ends the
        // value.
        if (used == 0) return true;
        const uint32_t n = used;
        used = 0;
        if (upload->writeBlobBytes(chunk, n) != n) failed = true;
        return !failed;
    }
};

// Copies the pages into the sink's chunk and sends it each time it is full; the caller flushes the
// rest. A value of 70000 bytes goes out as chunks of 65535 and 4465.
int OutputBlobToTCPIP(a_output_param* context, a_output_share*, void* record) {
    auto* sink = reinterpret_cast<BlobSink*>(context);
    auto* r = static_cast<a_output_data*>(record);
    const auto* p = static_cast<const uint8_t*>(r->data);
    uint32_t left = r->length;
    while (left > 0) {
        const uint32_t n = std::min(left, kMaxBlobChunk - sink->used);
        memcpy(sink->chunk + sink->used, p, n);
        sink->used += n;
        p += n;
        left -= n;
        if (sink->used == kMaxBlobChunk && !sink->flush()) return 0;
    }
    return int(r->length);
}

}  // namespace

// Writes each chunk behind its length, high byte first: 4465 goes out as 11 71 in hex. Returns the
// bytes sent, and a count below length tells the caller that a write failed.
uint32_t SyncUpload::writeBlobBytes(const void* data, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    while (sent < length) {
        const uint32_t n = std::min(length - sent, kMaxBlobChunk);
        const uint8_t head[2] = {uint8_t(n >> 8), uint8_t(n)};
        if (!writeRPTableData(head, 2) || !writeRPTableData(p + sent, n)) break;
        sent += n;
    }
    return sent;
}

// Writes one merged row: the operation code, the packed columns, then the long values. An update
// is stored as two records one after the other, the old image and the new, and both must parse
// before anything is written. Returns 1 also for rows that are skipped.
uint32_t SyncUpload::writeUploadRow(const uint8_t* row, uint32_t length) {
    RowRecordView first, second{};
    if (!ParseRowRecord(row, length, &first) ||
        (first.code == UPLOAD_UPDATE && !ParseRowRecord(row + first.total, length - first.total, &second))) {
        SyncError::GeneralErrorMsg(25760, 1053);
        return 0;
    }
    logUploadRow(first, &second);
    ++rows_;
    // Asked once every 32 rows to keep the cost down. abort_ makes the remaining output stop
    // without a further message.
    if ((rows_ & 31) == 0 && host_ && !host_->KeepGoing()) {
        SyncError::GeneralErrorMsg(13959, 1139);
        abort_ = 1;
        return 0;
    }
    const uint8_t op = first.code;
    switch (op) {
        case UPLOAD_INSERT:
            ++inserts_;
            break;
        case UPLOAD_DELETE:
            ++deletes_;
            break;
        case UPLOAD_UPDATE:
            ++updates_;
            break;
        default:
            return 1;  // history kept for merging, never sent
    }
    uint8_t* chunk = nullptr;
    // Sends the long values of one image in the order of their references, each ended by a zero
    // length. The chunk buffer is allocated at the first long value, reused for the second image
    // and freed once at the end.
    auto blobs = [&](const RowRecordView& v) -> bool {
        for (uint32_t k = 0; k < v.blob_count; ++k) {
            if (chunk == nullptr && (chunk = static_cast<uint8_t*>(ut_malloc(kMaxBlobChunk))) == nullptr) {
                SyncError::GeneralErrorMsg(8813, 1402);
                return false;
            }
            BlobSink sink{this, chunk};
            const a_hash_pos at = GetBlobRef(v.blobs + k * kBlobRef);
            if (!blobs_->DumpBlob(at, OutputBlobToTCPIP, reinterpret_cast<a_output_param*>(&sink)) ||
                !sink.flush() || sink.failed) {
                if (!comm_error_) SyncError::GeneralErrorMsg(25760, 1053);
                return false;
            }
            const uint8_t end[2] = {0, 0};
            if (!writeRPTableData(end, 2)) return false;
        }
        return true;
    };
    bool ok = writeRPTableData(&op, 1) && writeRPTableData(first.pack, first.pack_length);
    // A delete goes out without its long values. For an update the old image is sent with them,
    // then a byte 1 introduces the new image.
    if (ok && op != UPLOAD_DELETE) ok = blobs(first);
    if (ok && op == UPLOAD_UPDATE) {
        const uint8_t one = 1;
        ok = writeRPTableData(&one, 1) && writeRPTableData(second.pack, second.pack_length) && blobs(second);
    }
    ut_free(chunk);
    return ok ? 1 : 0;
}
