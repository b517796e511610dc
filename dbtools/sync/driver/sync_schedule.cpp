/*
 * Decides which upload runs next and when, by pairing a list of upload items with a queue of due
 * times sorted earliest first. The list owns the items and the queue's nodes merely point at them,
 * so nodes must go before their items. After Init has filled both, the methods fit one cycle:
 * WaitForNextSync leaves the item it returns at the head of the queue, BeginningSync stamps that
 * head, and NextPublication removes it and queues its next turn. A change in the named sync
 * profile rebuilds the command and adjusts the list during a wait.
 */
#include "dbtools/sync/driver/sync_schedule.h"

#include <cstring>
#include <mutex>

#include "dbtools/support/random_source.h"
#include "dbtools/sync/driver/dbsync_main.h"
#include "dbtools/sync/hook_object.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_cmdline.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_options.h"
#include "dbtools/sync/sync_output.h"
#include "utils/config/option_list.h"
#include "utils/config/value_parse.h"
#include "utils/locale/langstring.h"
#include "utils/text/ascii.h"
#include "utils/text/option_words.h"
#include "utils/text/secret_text.h"
#include "utils/text/ut_str.h"
#include "utils/time/date_format.h"
#include "utils/time/jdate.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

// Stands both for a due minute that never comes and for a delay allowance without limit. As the
// largest uint32_t it sorts behind real minutes.
constexpr uint32_t kNever = 0xFFFFFFFFu;
constexpr int64_t kMinuteUs = 60000000;
constexpr int64_t kLongSleepUs = 300 * 1000000ll;  // the longest sleep of a wait

std::mutex g_random_lock;
ScheduleRandomFn g_random;

// From 0 to range, from the tools' random bytes (0 when there are none).
uint32_t tools_random(uint32_t range) {
    uint32_t r = 0;
    if (!ToolsRandomBytes(&r, sizeof r)) return 0;
    // Multiplies instead of taking a remainder, and both 0 and range can come out: with range 9
    // and r 0x80000000 the upper half of the product is 5. The 64-bit casts keep range + 1 from
    // wrapping to 0 when range is 0xFFFFFFFF.
    return static_cast<uint32_t>((static_cast<uint64_t>(r) * (static_cast<uint64_t>(range) + 1)) >> 32);
}

std::string to_os(const char* db_text) {
    if (!db_text) return std::string();
    char* os = SyncStringTranslator::GetTranslator()->DBToOSCharsetAlloc(db_text, 0);
    std::string s = os ? os : db_text;
    ut_free(os);
    return s;
}

const char* text_db(const DbsyncTextPair& p) {
    return p.db ? p.db : p.os;
}

const char* ext_value(const a_string_parms* ext, unsigned row) {
    return ext && ext->values && ext->count > row ? ext->values[row] : nullptr;
}
bool ext_yes(const a_string_parms* ext, unsigned row) {
    return ProcessYesOrNo(ext_value(ext, row)) == 1;
}

// One scale of microseconds, so that times can be subtracted: 2 minutes and 500000 give 120500000.
// The cast comes before the multiplication because the product would not fit 32 bits.
int64_t us_of(const a_timestamp& t) {
    return static_cast<int64_t>(t.minutes) * kMinuteUs + t.subminute;
}
bool earlier(const a_timestamp& a, const a_timestamp& b) {
    return a.minutes != b.minutes ? a.minutes < b.minutes : a.subminute < b.subminute;
}

}  // namespace

// Affects schedules built afterwards, since the constructor takes a copy; an empty function brings
// tools_random back.
void SetScheduleRandom(ScheduleRandomFn fn) {
    std::lock_guard<std::mutex> g(g_random_lock);
    g_random = std::move(fn);
}

void ScheduleTimeNow(a_timestamp* now) {
    timestampnow(now);
}

// ---- Upload items ---------------------------------------------------------------------------------

int UploadItem::InitFromSubscriptions(const char* subscriptions, const char* extended, SyncInfo* info,
                                      uint32_t est_rows) {
    return init(subscriptions, true, nullptr, extended, info, est_rows);
}

int UploadItem::InitFromPublications(const char* publications, const char* user, const char* extended,
                                     SyncInfo* info, uint32_t est_rows) {
    return init(publications, false, user, extended, info, est_rows);
}

// Returns 0 on success and 1 on failure, the reverse of resolve. Names are cut at commas without
// trimming: "a,,b" gives three entries, the middle one empty, and an empty list still gives one.
// An empty publication reaches InferSubscription as null, which leaves the choice to it.
int UploadItem::init(const char* list, bool subscriptions, const char* user, const char* extended,
                     SyncInfo* info, uint32_t est_rows) {
    est_rows_ = est_rows;
    extended_ = extended ? extended : "";
    subs_.clear();
    const std::string names = list ? list : "";
    size_t at = 0;
    for (;;) {
        size_t comma = names.find(',', at);
        SubItem s;
        std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (subscriptions) {
            s.has_subscription = true;
            s.subscription_db = name;
            s.subscription_os = to_os(name.c_str());
        } else {
            s.publication = name;
        }
        subs_.push_back(std::move(s));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (!resolve(info, user, false)) {
        subs_.clear();
        return 1;
    }
    // Without a given user the whole list must belong to one. A row without a site name counts as
    // the empty name, and case is ignored. A mismatch leaves the item empty and unresolved.
    if (!user) {
        const char* first = subs_[0].row->site_name ? subs_[0].row->site_name : "";
        for (const SubItem& s : subs_) {
            const char* other = s.row->site_name ? s.row->site_name : "";
            if (!ascii::equal_nocase(first, other)) {
                if (subscriptions)
                    SyncError::GeneralErrorMsg(19911, 1222, s.subscription_os.c_str(),
                                               subs_[0].subscription_os.c_str());
                else
                    SyncError::GeneralErrorMsg(19910, 1221, pubs_os_.c_str());
                subs_.clear();
                resolved_ = false;
                return 1;
            }
        }
        user_db_ = first;
    } else {
        user_db_ = user;
    }
    user_os_ = to_os(user_db_.c_str());
    return 0;
}

int UploadItem::ResolveSubscriptions(SyncInfo* info, bool warn_only) {
    return resolve(info, user_db_.empty() ? nullptr : user_db_.c_str(), warn_only);
}

// Returns 1 when the whole item resolves. It stops at the first entry that has no row and leaves
// that row null, which is what handleDroppedSub looks for. resolved_ is cleared first and set at
// the very end, so an item that fails halfway reads as unresolved.
int UploadItem::resolve(SyncInfo* info, const char* user, bool warn_only) {
    resolved_ = false;
    for (SubItem& s : subs_) {
        s.row = nullptr;
        if (s.has_subscription) {
            s.row = info->GetSubscription(s.subscription_db.c_str());
            if (!s.row) {
                if (warn_only)
                    SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1223, 19912, s.subscription_os.c_str());
                else
                    SyncError::GeneralErrorMsg(19912, 1223, s.subscription_os.c_str());
                return 0;
            }
        } else {
            s.row = info->InferSubscription(s.publication.empty() ? nullptr : s.publication.c_str(), user,
                                            warn_only);
            if (!s.row) return 0;
        }
    }
    pubs_db_.clear();
    subs_db_.clear();
    for (const SubItem& s : subs_) {
        if (!pubs_db_.empty()) pubs_db_ += ",";
        if (!subs_db_.empty()) subs_db_ += ",";
        if (s.row->publication_name) pubs_db_ += s.row->publication_name->db();
        if (s.row->subscription_name) subs_db_ += s.row->subscription_name->db();
    }
    pubs_os_ = to_os(pubs_db_.c_str());
    subs_os_ = to_os(subs_db_.c_str());
    resolved_ = true;
    return 1;
}

// Shares the cursor position_ with GetNextSubscription, so a walk nested in another over the same
// item disturbs it; mergeItemOptions rewinds the cursor too.
SyssyncRow* UploadItem::GetFirstSubscription() {
    position_ = 0;
    return subs_.empty() ? nullptr : subs_[0].row;
}

SyssyncRow* UploadItem::GetNextSubscription() {
    if (position_ + 1 >= subs_.size()) return nullptr;
    return subs_[++position_].row;
}

// ---- Parse data and the base ----------------------------------------------------------------------

ParseData::ParseData() {
    DbvzsyncInitCmdObjImpl(&record);
}

ParseData::~ParseData() {
    Reset();
}

// Initialises the record again after freeing it, so the object can take another parse and the
// destructor may follow an explicit Reset. The text is wiped before clear(), which does not
// overwrite its storage.
void ParseData::Reset() {
    DbvzsyncFreeCmdMemImpl(&record);
    DbvzsyncInitCmdObjImpl(&record);
    delete list;
    list = nullptr;
    cfg_wipe(&text);
    text.clear();
}

uint16_t SyncBaseSchedule::Init(DbsyncMain* driver, HookObject* hooks, uint32_t*, DbsyncSyncCmd* cmd) {
    driver_ = driver;
    info_ = driver->GetSyncInfo();
    startup_ = driver->GetStartupCmd();
    run_cmd_ = cmd;
    hooks_ = hooks;
    return 0;
}

// Returns 0 on success and 1 after reporting an error. out is freed and rebuilt once the parse and
// the checks have passed, so a text they reject leaves out as it was; parse, by contrast, is reset
// at the start.
int SyncBaseSchedule::parseSyncCmd(const char* text, ParseData* parse, DbsyncSyncCmd* out,
                                   bool server_request) {
    parse->Reset();
    parse->list = new OptionList();
    parse->text = text ? text : "";
    std::vector<char> buffer(parse->text.begin(), parse->text.end());
    buffer.push_back('\0');
    // The parse works on a copy of a text that may hold passwords.
    struct WipeBuffer {
        std::vector<char>* b;
        ~WipeBuffer() { cfg_wipe(b->data(), b->size()); }
    } wipe_buffer{&buffer};
    char* bad = nullptr;
    DbsyncParseCmdlineInfo info{};
    if (ParseSyncProfile(&parse->record, parse->list, buffer.data(), &bad, &info) != 1) {
        std::string shown = bad ? bad : parse->text;
        WipeOnExit wipe_shown(&shown);
        SecretMaskInPlace(shown.data(), shown.size());
        SyncError::GeneralErrorMsg(17936, 1347, shown.c_str());
        return 1;
    }
    // A server request may name no upload at all. Other texts may name one, which can still hold a
    // comma-separated list, but a second is refused.
    if (parse->record.upload_defs) {
        if (server_request) {
            SyncError::GeneralErrorMsg(25183, 1365);
            return 1;
        }
        if (parse->record.upload_defs->next) {
            SyncError::GeneralErrorMsg(18026, 1364);
            return 1;
        }
    }
    FreeSyncCmd(out);
    if (!BuildSyncCmd(&parse->record, out)) {
        SyncError::GeneralErrorMsg(25732, 1418, static_cast<unsigned>(parse->text.size()));
        return 1;
    }
    return 0;
}

// Returns out, or null when there is no connection or no such profile, and out then keeps its old
// text. The text from the database is released here once it is copied.
std::string* SyncBaseSchedule::getSyncProfile(const char* name, std::string* out) {
    SyncDB* db = info_->db();
    if (!db->connected() && !db->Connect()) return nullptr;
    char* text = db->GetSyncProfile(name);
    if (!text) {
        SyncError::GeneralErrorMsg(18027, 1366, to_os(name).c_str());
        return nullptr;
    }
    cfg_replace(out, text);
    cfg_free_text(text);
    return out;
}

// ---- The utility schedule -------------------------------------------------------------------------

SyncUtilSchedule::SyncUtilSchedule() {
    std::lock_guard<std::mutex> g(g_random_lock);
    random_ = g_random ? g_random : ScheduleRandomFn(tools_random);
}

SyncUtilSchedule::~SyncUtilSchedule() {
    cfg_wipe(&profile_text_);
    FreeStringParms(&ext_);
    freeUpldList();
    FreeSyncCmd(&profile_cmd_);
}

// Nodes go first because they point at the items. Clearing position_ makes a walk already begun
// end instead of following a deleted item.
void SyncUtilSchedule::freeUpldList() {
    while (queue_) removeHead();
    while (items_) {
        UtilUploadItem* next = items_->next;
        delete items_;
        items_ = next;
    }
    position_ = nullptr;
}

// Returns 0 when the set-up succeeds, but also when a hook asks for a stop, so the caller must
// look at *shutdown as well.
uint16_t SyncUtilSchedule::Init(DbsyncMain* driver, HookObject* hooks, uint32_t* shutdown,
                                DbsyncSyncCmd* cmd) {
    SyncBaseSchedule::Init(driver, hooks, shutdown, cmd);
    current_ = cmd;
    hovering_ = 1;
    if (uint16_t r = fillUpldList()) return r;
    for (UtilUploadItem* item = items_; item; item = item->next) {
        setHookUploadInfo(item);
        uint16_t r = schedulePublication(item, true, shutdown);
        if (r || *shutdown == 1) return r;
    }
    hovering_ = 1;
    // Polling the log between synchronizations is ruled out by the startup flag, by the option or
    // by canHover. The options read from here on are those left by the last item the loop
    // scheduled.
    if (startup_->p_flag || ext_yes(&ext_, EXTOPT_DISABLE_POLLING) || !canHover()) hovering_ = 0;
    // The startup command's period wins over the option, with 60 seconds when neither gives one; a
    // startup value of 0 counts as not given.
    if (startup_->polling_period) {
        polling_period_ = startup_->polling_period;
    } else if (const char* v = ext_value(&ext_, EXTOPT_POLLING_PERIOD)) {
        uint32_t seconds = 0;
        if (!ParseTimeValue(v, &seconds)) return 1;
        polling_period_ = seconds;
    } else {
        polling_period_ = 60;
    }
    return 0;
}

// A definition with a subscription is looked up by that name and its publication is ignored.
// Otherwise the publication list is resolved together with the user; a null def gives no names and
// leaves the subscription to be inferred.
uint16_t SyncUtilSchedule::initItem(UtilUploadItem* item, const DbsyncUploadDef* def) {
    const char* user = text_db(current_->user_name);
    if (def && (def->subscription.db || def->subscription.os)) {
        const char* subs = def->subscription.db ? def->subscription.db : def->subscription.os;
        const char* extra = def->extra.db ? def->extra.db : def->extra.os;
        return static_cast<uint16_t>(
            item->InitFromSubscriptions(subs, extra, info_, current_->upload_row_cnt));
    }
    const char* pubs = def ? (def->publication.db ? def->publication.db : def->publication.os) : nullptr;
    const char* extra = def ? (def->extra.db ? def->extra.db : def->extra.os) : nullptr;
    return static_cast<uint16_t>(
        item->InitFromPublications(pubs, user, extra, info_, current_->upload_row_cnt));
}

// Returns 0 on success, and 4 when the profile cannot be combined with the run's own command. With
// a profile, current_ moves to profile_cmd_ here, and later rereads rebuild that same object in
// place, so the pointer WaitForNextSync hands out stays good.
uint16_t SyncUtilSchedule::fillUpldList() {
    const char* profile = startup_->sync_profile_name ? startup_->sync_profile_name->db() : nullptr;
    if (profile && *profile) {
        std::string text;
        WipeOnExit wipe_text(&text);
        if (!getSyncProfile(profile, &text)) return 1;
        cfg_replace(&profile_text_, text);
        have_profile_ = true;
        if (parseSyncCmd(text.c_str(), &profile_parse_, &profile_cmd_, false)) return 1;
        if (!OverrideOpts(&profile_cmd_, run_cmd_)) return 4;
        current_ = &profile_cmd_;
    }
    // Items are linked in before initItem runs, so one that fails still belongs to the list and is
    // freed with it. The tail pointer keeps the order of the definitions.
    UtilUploadItem** tail = &items_;
    if (text_db(current_->apply_dnld_file)) {
        // The file's publications come with the download file, which is not read here yet.
        auto* item = new UtilUploadItem();
        *tail = item;
        return initItem(item, nullptr);
    }
    if (current_->upload_def_count == 0) {
        auto* item = new UtilUploadItem();
        *tail = item;
        return initItem(item, nullptr);
    }
    for (const DbsyncUploadDef* d = current_->upload_defs; d; d = d->next) {
        auto* item = new UtilUploadItem();
        *tail = item;
        tail = &item->next;
        if (uint16_t r = initItem(item, d)) return r;
    }
    return 0;
}

void SyncBaseSchedule::setHookUploadInfo(UploadItem* item, const DbsyncSyncCmd* cmd,
                                         const a_string_parms* ext) {
    std::vector<HookPublication> subs;
    for (const SubItem& s : item->sub_items()) {
        if (!s.row) continue;
        HookPublication p;
        if (s.row->publication_name) p.publication = s.row->publication_name->db();
        if (s.row->subscription_name) p.subscription = s.row->subscription_name->db();
        p.publication_id = s.row->publication_id;
        subs.push_back(std::move(p));
    }
    hooks_->SetUploadInfo(item->GetVZUserDB(), subs, cmd, ext);
}

// Gathers option texts from the first subscription's metadata, the command, the item and, with
// hook_call, the hook. An unresolved item brings no stored options. Returns 1 when the hook fails
// and DBSYNC_BAD_OPTIONS when the texts do not parse.
uint16_t SyncBaseSchedule::mergeItemOptions(UploadItem* item, const DbsyncSyncCmd* cmd, bool hook_call,
                                            a_string_parms* ext) {
    DbsyncOptionSources sources;
    SyssyncRow* row = item->resolved() ? item->GetFirstSubscription() : nullptr;
    if (row) info_->FillOptionSources(row, &sources);
    sources.sync_text = text_db(cmd->extended_options);
    sources.schedule_text = item->extended().empty() ? nullptr : item->extended().c_str();
    std::string hook_text;
    if (hook_call) {
        if (!hooks_->CallSetExtendedOptionsHook(&hook_text)) return 1;
        if (!hook_text.empty()) sources.hook_text = hook_text.c_str();
    }
    VerbosityInfo* v = driver_->GetVerbosityInfo();
    if (!ParseDbsyncOptions(sources, v ? *v : 0, ext)) return DBSYNC_BAD_OPTIONS;
    return 0;
}

uint16_t SyncBaseSchedule::parseItemOptions(UploadItem* item, DbsyncSyncCmd* cmd, bool hook_call,
                                            a_string_parms* ext, OptionReports reports) {
    if (uint16_t r = mergeItemOptions(item, cmd, hook_call, ext)) return r;
    return static_cast<uint16_t>(driver_->SetDbsyncOptions(ext, cmd, reports));
}

// Works out the item's next due time and queues it. An item that has run and is not on a schedule
// is not queued again; once the queue is empty, WaitForNextSync ends the run. first is true for an
// item not yet run. The abort hook is called after queuing, so 0 can come back with *shutdown set.
uint16_t SyncUtilSchedule::schedulePublication(UtilUploadItem* item, bool first, uint32_t* shutdown) {
    // A value the driver refuses (1: without the hook nothing else gives 1) ends the run while the
    // schedule is set up, before any synchronization. Once an item has run, a refusal ends only its
    // synchronizations: the item is queued by its Schedule, and each try says why it cannot start.
    const uint16_t r = parseOptions(item, false, first ? OptionReports::kRefusals : OptionReports::kNone);
    if (r && (first || r != 1)) return r;
    const char* schedule = ext_value(&ext_, EXTOPT_SCHEDULE);
    const char* ignore = ext_value(&ext_, EXTOPT_IGNORE_SCHEDULING);
    bool at_once = false;
    if (text_db(current_->apply_dnld_file) || text_db(current_->create_dnld_file)) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1273, 13338);
        at_once = true;
    } else if (current_->ping) {
        SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1305, 15037);
        at_once = true;
    } else if (!ext_.values || ProcessYesOrNo(ignore) == 1 || (!ignore && current_->ignore_scheduling) ||
               !schedule) {
        // The item's option outranks the command's flag: an explicit no keeps the schedule even
        // with ignore_scheduling set, because the flag counts just while the option is absent.
        at_once = true;
    }
    a_timestamp now_ts{};
    if (at_once) {
        if (!first) return 0;
        // A due time of zero sorts ahead of computed ones, and the wait for it ends at once.
        scheduleSync(item, a_timestamp{0, 0}, 0);
        return static_cast<uint16_t>(hooks_->CallAbortHook(shutdown));
    }
    ScheduleTimeNow(&now_ts);
    const uint32_t now = jnow();
    // Starts past the window used last time if that is still ahead, so a synchronization that ran
    // early in its window does not meet the same window again.
    const uint32_t base = item->earliest_next > now ? item->earliest_next : now;
    uint32_t periodic = 0, low = 0, high = 0;
    if (!parseSchedule(nullptr, nullptr, schedule, base, &periodic, &low, &high)) {
        SyncError::GeneralErrorMsg(8989, 1090, schedule);
        return DBSYNC_BAD_SCHEDULE;
    }
    if (periodic) {
        item->earliest_next = 0;
        // Without a synchronization at start, each one comes an interval after the previous one
        // ended (base is now), the first an interval after the start of the run.
        if (ext_yes(&ext_, EXTOPT_NO_SYNC_ON_STARTUP)) {
            item->last_start = base;
        } else if (first) {
            scheduleSync(item, a_timestamp{0, 0}, 0);
            return static_cast<uint16_t>(hooks_->CallAbortHook(shutdown));
        }
        // Counted from the start of the last synchronization, unless the branch above moved
        // last_start: with an interval of 30, a start at 1000 gives 1030 even if the run ended at
        // 1010. A run that lasted until 1045 leaves 1030 in the past, so the next follows without
        // a wait.
        uint32_t at = low == kNever ? kNever : item->last_start + low;
        if (low != kNever && at < item->last_start) at = kNever;  // past the end of the scale
        scheduleSync(item, a_timestamp{at, 0}, 1);
    } else {
        // Picks a random minute within the window: base 1000 with offsets 5 and 15 has a span of
        // 10, a due minute from 1005 to 1015, and 1016 as the earliest base for the next turn.
        // Equal offsets draw no random number.
        const uint32_t span = high - low;
        uint32_t r = span ? random_(span) : 0;
        // random_ may be a function set through SetScheduleRandom that does not keep to the range.
        if (r > span) r = span;
        scheduleSync(item, a_timestamp{base + low + r, 0}, 1);
        item->earliest_next = base + high + 1;
    }
    return static_cast<uint16_t>(hooks_->CallAbortHook(shutdown));
}

void SyncUtilSchedule::scheduleSync(UtilUploadItem* item, const a_timestamp& due, uint32_t scheduled) {
    auto* node = new ScheduleItem();
    node->due = due;
    node->item = item;
    node->scheduled = scheduled;
    insertNode(node);
}

// Goes past nodes with an equal due time, so items due together run in the order they were queued.
// At the start this keeps items with a zero due time in list order.
void SyncUtilSchedule::insertNode(ScheduleItem* node) {
    ScheduleItem** at = &queue_;
    while (*at && !earlier(node->due, (*at)->due)) at = &(*at)->next;
    node->next = *at;
    *at = node;
}

void SyncUtilSchedule::removeHead() {
    ScheduleItem* head = queue_;
    if (!head) return;
    queue_ = head->next;
    delete head;
}

// Has to run while the item is still the head, between WaitForNextSync and NextPublication. The
// stamp is what schedulePublication counts a periodic interval from.
void SyncUtilSchedule::BeginningSync() {
    if (queue_) queue_->item->last_start = jnow();
}

// Opens the head to delays again: with nothing accumulated and no limit, WaitForNextSync asks the
// delay hook anew even if an earlier allowance was used up.
void SyncUtilSchedule::RestartingSync() {
    if (!queue_) return;
    queue_->max_delay = kNever;
    queue_->accumulated = 0;
}

bool SyncUtilSchedule::HeadDue(a_timestamp* due) const {
    if (!queue_) return false;
    *due = queue_->due;
    return true;
}

ScheduledUpload* SyncUtilSchedule::GetFirstScheduledUpload() {
    position_ = items_;
    return GetNextScheduledUpload();
}

// The cursor moves on before the item is returned, so a caller may have that item dropped without
// losing its place. Unresolved items are skipped.
ScheduledUpload* SyncUtilSchedule::GetNextScheduledUpload() {
    while (position_) {
        UtilUploadItem* item = position_;
        position_ = position_->next;
        if (item->resolved()) return item;
    }
    return nullptr;
}

uint16_t SyncUtilSchedule::NextPublication(uint32_t* shutdown) {
    if (!queue_) return 1;
    ScheduleItem* head = queue_;
    queue_ = head->next;
    UtilUploadItem* item = head->item;
    delete head;
    uint16_t r = schedulePublication(item, false, shutdown);
    // Polling can be switched off here but not on again; from then on the waits merely sleep.
    if (hovering_) hovering_ = anyLogscanPubsLeft();
    return r;
}

// Moves the head to a time counted from now, not from its old due time. The queue must not be
// empty and item must be the head's. Sorted in again, it may land behind another item.
void SyncUtilSchedule::scheduleDelay(UtilUploadItem* item, uint32_t seconds, uint32_t maximum,
                                     uint32_t accumulated) {
    a_timestamp due{};
    ScheduleTimeNow(&due);
    due.minutes += seconds / 60;
    // The seconds can spill over: a delay of 90 from half past a minute adds 1 minute and makes
    // the rest 30000000 + 30000000, which the test below turns into another minute and 0.
    uint64_t sub = due.subminute + static_cast<uint64_t>(seconds % 60) * 1000000u;
    if (sub >= static_cast<uint64_t>(kMinuteUs)) {
        ++due.minutes;
        sub -= kMinuteUs;
    }
    due.subminute = static_cast<uint32_t>(sub);
    ScheduleItem* head = queue_;
    queue_ = head->next;  // the node being delayed goes; a new one takes its place
    auto* node = new ScheduleItem();
    node->due = due;
    node->item = item;
    node->scheduled = head->scheduled;
    node->max_delay = maximum;
    node->accumulated = seconds + accumulated;
    delete head;
    insertNode(node);
}

// Nonzero is a failure; otherwise *delayed and *shutdown tell the outcome. node must be the
// queue's head, and a delay frees it, so it must not be used afterwards.
uint16_t SyncUtilSchedule::processDelayHook(ScheduleItem* node, bool* delayed, uint32_t* shutdown) {
    *delayed = false;
    int r = hooks_->CallAbortHook(shutdown);
    if (r || *shutdown == 1) return static_cast<uint16_t>(r);
    uint32_t delay_s = 0;
    uint64_t maximum = ~0ull;
    if (!hooks_->CallDelayHook(&delay_s, &maximum)) return 1;
    const uint32_t max32 = maximum > kNever ? kNever : static_cast<uint32_t>(maximum);
    // What is left of the allowance: with a maximum of 100 and 80 spent, a request for 60 is cut
    // to 20, and WaitForNextSync then stops asking the hook. The comparison comes first because
    // the hook may return a lower maximum than before, and the subtraction would wrap.
    const uint32_t left = node->accumulated >= max32 ? 0 : max32 - node->accumulated;
    if (delay_s > left) delay_s = left;
    if (delay_s == 0) return 0;
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1073, 9338, delay_s, "sp_hook_dbvzsync_delay");
    scheduleDelay(node->item, delay_s, max32, node->accumulated);
    *delayed = true;
    return 0;
}

// Returns 1 when the synchronization may go ahead and 0 when the wait is to be given up. From
// SleepForSeconds, 0 gives up, 2 counts as the target reached, and other results have the clock
// read again.
int SyncUtilSchedule::pauseTill(const a_timestamp& target) {
    for (;;) {
        a_timestamp now{};
        ScheduleTimeNow(&now);
        if (!earlier(now, target)) return 1;
        const int64_t rest = us_of(target) - us_of(now);
        const int64_t minutes = rest / kMinuteUs;
        int seconds;
        // From 5 minutes on the sleep is cut to 300 seconds, so that a changed clock is noticed: 7
        // minutes become 300 seconds and then about 120.
        if (minutes > 4) {
            seconds = static_cast<int>(kLongSleepUs / 1000000);
        } else {
            // Whole seconds, at least one, so that a wait under a second still ends.
            seconds = static_cast<int>((rest + 999999) / 1000000);
        }
        driver_->UpdateGui(0, 0, static_cast<uint64_t>(seconds), nullptr);
        int r = driver_->SleepForSeconds(seconds);
        if (r == 0) return 0;
        if (r == 2) return 1;
    }
}

// Returns what pauseTill returns, but uses the time to read the log ahead. Once ScanLogPoll sets
// log_at_end_, the loop just sleeps; a failed poll returns 0.
int SyncUtilSchedule::hoveringLogScan(const a_timestamp& target) {
    uint32_t polls = 0;
    int64_t next_poll = 0;  // when the next poll is due (us_of); a poll slower than the period is the last
    for (;;) {
        a_timestamp t0{};
        ScheduleTimeNow(&t0);
        if (!earlier(t0, target)) return 1;
        const int64_t period = static_cast<int64_t>(polling_period_) * 1000000;
        if (!log_at_end_ && us_of(t0) >= next_poll) {
            // The first poll of a wait has the scan take the metadata again and says where it reads.
            const uint32_t first = polls == 0 ? 1 : 0;
            if (driver_->ScanLogPoll(first, first, &log_at_end_, current_) != 0) return 0;
            ++polls;
            a_timestamp done{};
            ScheduleTimeNow(&done);
            // Counted from the start of this poll: with a period of 60 seconds, a poll of 5
            // seconds is followed by the next one 55 seconds after it ends. One that took 70
            // seconds moves the next to the target, so no other follows in this wait.
            next_poll = us_of(done) - us_of(t0) > period ? us_of(target) : us_of(t0) + period;
        }
        a_timestamp t1{};
        ScheduleTimeNow(&t1);
        if (!earlier(t1, target)) return 1;
        int64_t wait = us_of(target) - us_of(t1);
        if (!log_at_end_ && next_poll - us_of(t1) < wait) wait = next_poll - us_of(t1);
        // Long waits are cut as the sleeping wait cuts them: the wait is measured again after each,
        // so a clock change within it does not move the synchronization.
        if (wait > kLongSleepUs) wait = kLongSleepUs;
        if (wait < 1000000) {
            // Rounded up: a pause of 0 ms would turn this into a busy loop.
            delay(static_cast<uint32_t>(wait > 0 ? (wait + 999) / 1000 : 1));
            continue;
        }
        // Rounded down, unlike in pauseTill, because the short pause above takes the remainder:
        // 2.5 seconds become a sleep of 2 seconds and then about 500 ms.
        const int seconds = static_cast<int>(wait / 1000000);
        char text[256];
        OSLangString.FormatMiscLangStr(25695, text, sizeof text);
        driver_->UpdateGui(2, 0, 0, text);
        driver_->UpdateGui(0, 0, static_cast<uint64_t>(seconds), nullptr);
        int r = driver_->SleepForSeconds(seconds);
        if (r == 0) return 0;
        if (r == 2) return 1;
    }
}

// Needs a profile name, which WaitForNextSync checks first. An unchanged text leaves the command
// and the list alone. A profile that cannot be read or parsed empties the list and the queue.
uint16_t SyncUtilSchedule::readSyncProfile(bool* changed) {
    *changed = false;
    const char* name = startup_->sync_profile_name->db();
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1356, 18002, startup_->sync_profile_name->os());
    std::string text, shown;
    WipeOnExit wipe_texts(&text, &shown);
    if (!getSyncProfile(name, &text)) {
        freeUpldList();
        return 1;
    }
    shown = text;
    SecretMaskInPlace(shown.data(), shown.size());
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1354, 17952, to_os(shown.c_str()).c_str());
    if (have_profile_ && text == profile_text_) return 0;
    *changed = true;
    cfg_replace(&profile_text_, text);
    have_profile_ = true;
    if (parseSyncCmd(text.c_str(), &profile_parse_, &profile_cmd_, false)) {
        freeUpldList();
        return 1;
    }
    if (!OverrideOpts(&profile_cmd_, run_cmd_)) return 4;
    current_ = &profile_cmd_;
    return 0;
}

// Looks for an item with the same subscription names or, when none are given, the same user and
// publications. Null and empty count as equal and case is ignored, but order matters: "a,b" does
// not match "b,a".
UtilUploadItem* SyncUtilSchedule::findUploadItem(const char* subscriptions, const char* publications,
                                                 const char* user) {
    auto equal = [](const char* a, const char* b) {
        if (!a || !*a) return !b || !*b;
        return b && *b && ascii::equal_nocase(a, b);
    };
    for (UtilUploadItem* i = items_; i; i = i->next) {
        if (subscriptions && *subscriptions) {
            std::string names;
            for (const SubItem& s : i->sub_items())
                if (s.has_subscription) names += (names.empty() ? "" : ",") + s.subscription_db;
            if (equal(names.c_str(), subscriptions)) return i;
        } else {
            std::string pubs;
            for (const SubItem& s : i->sub_items())
                if (!s.has_subscription) pubs += (pubs.empty() ? "" : ",") + s.publication;
            if (equal(i->GetVZUserDB(), user) && equal(pubs.c_str(), publications)) return i;
        }
    }
    return nullptr;
}

// Brings the list in line with the new definitions by marking what is found or added and then
// removing the rest. An item found again keeps its queue node and times and takes just the new
// extended options; a new one is scheduled as not yet run. *changed tells of items added or
// removed, not of changed options.
uint16_t SyncUtilSchedule::handleUploadChange(uint32_t* shutdown, bool* changed) {
    *changed = false;
    for (UtilUploadItem* i = items_; i; i = i->next) i->mark = false;
    uint16_t result = 0;
    const DbsyncUploadDef none{};
    const DbsyncUploadDef* first = current_->upload_defs ? current_->upload_defs : &none;
    for (const DbsyncUploadDef* d = first; d; d = d->next) {
        const char* subs = d->subscription.db ? d->subscription.db : d->subscription.os;
        const char* pubs = d->publication.db ? d->publication.db : d->publication.os;
        const char* extra = d->extra.db ? d->extra.db : d->extra.os;
        if (UtilUploadItem* found = findUploadItem(subs, pubs, text_db(current_->user_name))) {
            found->mark = true;
            found->set_extended(extra);
            continue;
        }
        auto* item = new UtilUploadItem();
        item->mark = true;
        item->next = items_;
        items_ = item;
        if (uint16_t r = initItem(item, d == &none ? nullptr : d)) return r;
        result = schedulePublication(item, true, shutdown);
        *changed = true;
    }
    // Nodes are removed before the items, because the mark is read through the node's item
    // pointer.
    for (ScheduleItem** at = &queue_; *at;) {
        if (!(*at)->item->mark) {
            ScheduleItem* gone = *at;
            *at = gone->next;
            delete gone;
        } else {
            at = &(*at)->next;
        }
    }
    for (UtilUploadItem** at = &items_; *at;) {
        if (!(*at)->mark) {
            UtilUploadItem* gone = *at;
            if (position_ == gone) position_ = gone->next;
            *at = gone->next;
            delete gone;
            *changed = true;
        } else {
            at = &(*at)->next;
        }
    }
    return result;
}

int SyncUtilSchedule::resolveSubscriptions(bool warn_only) {
    for (UtilUploadItem* i = items_; i; i = i->next)
        if (!i->ResolveSubscriptions(info_, warn_only)) return 0;
    return 1;
}

// The item's queue node must be gone already, or it would point at freed memory.
void SyncUtilSchedule::dropUpld(UtilUploadItem* item) {
    for (UtilUploadItem** at = &items_; *at; at = &(*at)->next) {
        if (*at == item) {
            if (position_ == item) position_ = item->next;
            *at = item->next;
            delete item;
            return;
        }
    }
}

// Acts on the head, so the queue must not be empty. The warning names the first entry without a
// row, provided it was given by subscription name.
void SyncUtilSchedule::handleDroppedSub() {
    UtilUploadItem* item = queue_->item;
    for (const SubItem& s : item->sub_items()) {
        if (s.row) continue;
        if (s.has_subscription && !s.subscription_os.empty())
            SyncOutput::OutputMsgByID(DBSYNC_WARNING, 1219, 19907, s.subscription_os.c_str());
        break;
    }
    removeHead();
    dropUpld(item);
    if (hovering_) hovering_ = anyLogscanPubsLeft();
}

// Judges a queued item by its first subscription, whose sync_type must be 0. Items no longer
// queued do not count.
int SyncUtilSchedule::anyLogscanPubsLeft() {
    for (ScheduleItem* n = queue_; n; n = n->next) {
        const std::vector<SubItem>& subs = n->item->sub_items();
        if (!subs.empty() && subs[0].row && subs[0].row->sync_type == 0) return 1;
    }
    return 0;
}

// Polling needs a single user: one pair of items whose users differ, or lack a name, rules it out.
// This must run after the items are queued, because the last test looks at the queue.
int SyncUtilSchedule::canHover() {
    for (UtilUploadItem* a = items_; a; a = a->next)
        for (UtilUploadItem* b = a->next; b; b = b->next) {
            const char* ua = a->GetVZUserDB();
            const char* ub = b->GetVZUserDB();
            if (!ua || !ub || !ascii::equal_nocase(ua, ub)) return 0;
        }
    return anyLogscanPubsLeft();
}

// Waits until the head falls due and returns 0 with that item in *item_out, still queued. Nonzero
// ends the wait without a synchronization, and so does 0 with *shutdown at 1. The loop starts over
// when an item is dropped or delayed, as another may then be first. *rescan tells the caller that
// log data scanned earlier no longer fits.
uint16_t SyncUtilSchedule::WaitForNextSync(ScheduledUpload** item_out, uint32_t not_first, uint32_t* shutdown,
                                           int16_t*, DbsyncSyncCmd** cmd_out, uint32_t* rescan) {
    *rescan = 0;
    *cmd_out = current_;
    // On the first wait a reload becomes due just when the item has to wait past the current
    // minute; on later ones it is due from the start.
    bool reload_due = not_first != 0;
    UtilUploadItem* taken = nullptr;
    uint16_t result = 0;
    for (;;) {
        if (!queue_) {
            hooks_->disarm(HOOK_BIT_PROCESS_EXIT_CODE);
            taken = nullptr;
            result = 1;
            break;
        }
        taken = queue_->item;
        const a_timestamp due = queue_->due;
        const uint32_t now_min = jnow();
        if (due.minutes != kNever && due.minutes > now_min) reload_due = true;
        if (due.minutes == kNever) reload_due = true;
        // A wait that ends more than 2 minutes after the metadata was loaded holds no connection.
        const uint32_t loaded = info_->load_time();
        // The second test keeps the unsigned subtraction from wrapping. With metadata loaded at
        // 100, an item due at 102 keeps the connection and one due at 103 gives it up until the
        // wait is over.
        if (due.minutes > now_min && due.minutes > loaded && due.minutes - loaded > 2 &&
            info_->db()->connected())
            info_->db()->Disconnect();
        a_timestamp now{};
        ScheduleTimeNow(&now);
        if (due.minutes == kNever) {
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1071, 11229);
        } else if (!earlier(due, now)) {
            datetime dt{};
            timestamptotime(&due, &dt);
            char when[32] = "";
            timetostring_nullterm_ex(&dt, when, 18, "Mmm dd hh:nn:ssaa", nullptr, nullptr);
            static char msgBuf[256];
            OSLangString.FormatMiscLangStr(8966, msgBuf, sizeof msgBuf, when);
            driver_->UpdateGui(2, 0, 0, msgBuf);
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1070, 8966, when);
        }
        int waited;
        if (Hovering()) {
            // What was scanned for the items as they were is dropped before the scan reads on.
            if (*rescan) {
                if ((result = driver_->RescanLog()) != 0) break;
                *rescan = 0;
            }
            waited = hoveringLogScan(due);
        } else {
            waited = pauseTill(due);
        }
        if (!waited) {
            result = 1;
            break;
        }
        if (!info_->db()->connected() && !info_->db()->Connect()) {
            result = 1;
            break;
        }
        if (startup_->sync_profile_name && startup_->sync_profile_name->db() &&
            *startup_->sync_profile_name->db()) {
            bool changed = false;
            if ((result = readSyncProfile(&changed)) != 0) break;
            if (changed) {
                bool list_changed = false;
                if ((result = handleUploadChange(shutdown, &list_changed)) != 0) break;
                if (*shutdown == 1) {
                    result = 0;
                    break;
                }
                if (list_changed) *rescan = 1;
                if (!queue_) {
                    result = 1;
                    taken = nullptr;
                    break;
                }
                // The item held so far may have been deleted with the old list, so the head is
                // read again.
                taken = queue_->item;
            }
        }
        // Only a pass that read the metadata again leaves the next pass of this wait due for it.
        const bool reload = reload_due && (info_->table_defs_changed() || startup_->sc_flag);
        reload_due = reload;
        if (reload) {
            if (info_->table_defs_changed()) *rescan = 1;
            unsigned char before[16], after[16];
            info_->GetSchemaHash(before);
            if (!info_->ReloadSyncInfo()) {
                result = 1;
                break;
            }
            if ((result = static_cast<uint16_t>(info_->GetErrorAsExitCode())) != 0) break;
            // Subscriptions that changed since the last load: what was scanned for them is stale, and
            // the items take up the subscriptions as they are now.
            info_->GetSchemaHash(after);
            if (memcmp(before, after, sizeof before) != 0) {
                *rescan = 1;
                resolveSubscriptions(true);
            }
        }
        // The item's subscription could not be found again, so the item leaves the run and the
        // loop turns to the next one, or ends on an empty queue.
        if (!taken->resolved()) {
            handleDroppedSub();
            continue;
        }
        setHookUploadInfo(taken);
        if (queue_->accumulated < queue_->max_delay) {
            bool delayed = false;
            if ((result = processDelayHook(queue_, &delayed, shutdown)) != 0) break;
            if (*shutdown == 1) {
                result = 0;
                break;
            }
            // The head node was replaced and the order may have changed, so the item and its due
            // time are read afresh.
            if (delayed) continue;
        }
        // A value the driver refuses ends this synchronization, not the run (the driver knows it).
        if ((result = mergeItemOptions(taken, current_, true, &ext_)) != 0) break;
        driver_->SetDbsyncOptions(&ext_, current_, OptionReports::kAll);
        result = static_cast<uint16_t>(hooks_->CallAbortHook(shutdown));
        break;
    }
    *item_out = taken;
    // Lets the next wait poll the log again, which may have grown by then.
    log_at_end_ = 0;
    return result;
}
