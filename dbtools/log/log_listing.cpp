// The listing of old log files: every transaction log of the log directories, sorted by
// timeline and start offset, optional reports of the timelines (text and JSON), and the chain
// of one timeline's history in log order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "dbtools/log/log_messages.h"
#include "dbtools/log/offline_log.h"
#include "dbtools/log/online_log.h"
#include "dbtools/log/page_source.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/codec/uuid.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/temp_files.h"
#include "utils/streams/json_encode.h"
#include "utils/streams/ut_memstream.h"
#include "utils/text/ut_str.h"
#include "utils/text/ut_string.h"
#include "utils/time/date_format.h"
#include "utils/ut_alloc.h"

namespace {

struct TimelineOrder {
    bool operator()(const a_timeline_id& a, const a_timeline_id& b) const { return TimelineLess(a, b); }
};
// The files of one timeline, linked by rising start with no two starts equal. RP_SerializeListing
// empties first and sets taken when it moves the files to the chain, so a second visit through the
// parent links ends its walk instead of looping.
struct FileList {
    logfile_entry* first = nullptr;
    bool taken = false;
};

}  // namespace

struct a_timeline_map {
    std::map<a_timeline_id, FileList, TimelineOrder> lists;
};

namespace {

void free_entry(logfile_entry* e) {
    ut_free(e->name);
    ut_free(e);
}

void free_list(logfile_entry* e) {
    while (e) {
        logfile_entry* next = e->next;
        free_entry(e);
        e = next;
    }
}

a_timeline_map* map_of(a_readlog_info* info) {
    a_readpage_info* rp = info->rp;
    if (rp->timeline_map == nullptr) rp->timeline_map = new (std::nothrow) a_timeline_map;
    return rp->timeline_map;
}

std::string uuid_text(const uint8_t* id) {
    char t[37];
    UUIDToString(id, t);
    return t;
}

std::string time_text(const a_timestamp& ts) {
    datetime dt;
    timestamptotime(&ts, &dt);
    char out[128];
    timetostring_nullterm_ex(&dt, out, sizeof out, "YYYY-MM-DD HH:NN:SS.SSS+HH:NN", nullptr, nullptr);
    return out;
}

// Deleting a node deletes everything below it, but files is only borrowed from the map and has to
// outlive the tree.
struct TimelineTreeEntry {
    std::vector<TimelineTreeEntry*> children;
    TimelineTreeEntry* parent = nullptr;
    a_timeline_id timeline;
    logfile_entry* files = nullptr;
    ~TimelineTreeEntry() {
        for (TimelineTreeEntry* c : children) delete c;
    }
};

bool has_parent_info(const logfile_entry* f) {
    return !TimelineIsZero(f->parent) || f->branch_offset != 0;
}

// Searches depth first for a node with both the id and the creation time that the file names as
// its parent. Only nodes already placed can be found, so a timeline whose parent comes later in
// the map becomes a root.
TimelineTreeEntry* FindParentInTree(const std::vector<TimelineTreeEntry*>& list, const logfile_entry* file) {
    for (TimelineTreeEntry* node : list) {
        if (has_parent_info(file) && std::memcmp(node->timeline.id, file->parent.id, 16) == 0 &&
            timestamp_CMP(&node->timeline.created, &file->parent.created) == 0)
            return node;
        if (TimelineTreeEntry* found = FindParentInTree(node->children, file)) return found;
    }
    return nullptr;
}

std::string tabs(unsigned n) {
    return std::string(n, '\t');
}

void PrintText(const TimelineTreeEntry* e, std::string& out, unsigned depth) {
    const std::string t = time_text(e->timeline.created);
    out += tabs(depth) + "[" + std::to_string(e->files ? e->files->start : 0) + "] " +
           uuid_text(e->timeline.id) + " (" + t + ") ";
    for (const logfile_entry* f = e->files; f; f = f->next)
        out += "\n" + tabs(depth) + "\\_ [" + std::to_string(f->start) + "] " + f->name + " (" + t + ")";
    out += "\n\n";
    for (const TimelineTreeEntry* c : e->children) PrintText(c, out, depth + 1);
}

std::string json_text(const char* s) {
    std::string out(std::strlen(s) * 6 + 1, '\0');
    UTBufOStream o(&out[0], out.size());
    json_encode(s, std::strlen(s), o);
    out.resize(o.count());
    return out;
}

void PrintJSON(const TimelineTreeEntry* e, std::string& out, unsigned d) {
    const std::string t = time_text(e->timeline.created);
    out += tabs(d) + "{ \n";
    out += tabs(d + 1) + "\"timeline id\" : \"" + uuid_text(e->timeline.id) + "\",\n";
    out += tabs(d + 1) + "\"creation date\" : \"" + t + "\",\n";
    out +=
        tabs(d + 1) + "\"timeline branchpoint\" : " + std::to_string(e->files ? e->files->start : 0) + ",\n";
    out += tabs(d + 1) + "\"files\" : [\n";
    for (const logfile_entry* f = e->files; f; f = f->next) {
        if (f != e->files) out += ",\n";
        out += tabs(d + 2) + "{\n";
        out += tabs(d + 3) + "\"filename\" :  \"" + json_text(f->name) + "\",\n";
        out += tabs(d + 3) + "\"redo begin\" : " + std::to_string(f->start) + ",\n";
        out += tabs(d + 3) + "\"creation date\" : \"" + t + "\"\n";
        out += tabs(d + 2) + "}";
    }
    out += "\n" + tabs(d + 1) + "]";
    if (!e->children.empty()) {
        out += ",\n" + tabs(d + 1) + "\"children\" : [\n";
        for (size_t i = 0; i < e->children.size(); ++i) {
            if (i) out += ",\n";
            PrintJSON(e->children[i], out, d + 2);
        }
    }
    out += "\n";
    if (!e->children.empty()) out += tabs(d + 1) + "]\n";
    out += tabs(d) + "}";
}

// Goes on after short writes until all of s is out; a result of zero or less fails it, and an
// empty string succeeds without a write. Pieces stop at 1 GiB because the count comes back in an
// int32_t: 2.5 GiB takes at least three writes.
bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const size_t piece = s.size() - done < (size_t(1) << 30) ? s.size() - done : size_t(1) << 30;
        const int32_t n = _posix_write(fd, s.data() + done, piece);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Has to run before RP_SerializeListing, which empties the map these reports are drawn from. A
// failure is told through errorrtn alone and does not change the result of the listing.
void write_reports(a_readlog_info* info) {
    const char* json_name = info->timeline_json_file;
    const char* text_name = info->timeline_text_file;
    const bool want_json = json_name && *json_name, want_text = text_name && *text_name;
    if (!want_json && !want_text) return;
    std::vector<TimelineTreeEntry*> roots;
    for (auto& kv : map_of(info)->lists) {
        if (kv.second.first == nullptr) continue;
        TimelineTreeEntry* node = new TimelineTreeEntry;
        node->timeline = kv.first;
        node->files = kv.second.first;
        TimelineTreeEntry* parent = FindParentInTree(roots, node->files);
        std::vector<TimelineTreeEntry*>& siblings = parent ? parent->children : roots;
        node->parent = parent;
        // Siblings are ordered by the start of their first file, and <= puts a newcomer behind its
        // equals: with 100 and 300 in place, another 100 goes between them.
        auto at = siblings.begin();
        while (at != siblings.end() && (*at)->files->start <= node->files->start) ++at;
        siblings.insert(at, node);
    }
    std::string js = "[\n", tx;
    for (size_t i = 0; i < roots.size(); ++i) {
        if (i) js += ",\n";
        PrintJSON(roots[i], js, 1);
        PrintText(roots[i], tx, 0);
    }
    js += "\n]";
    for (TimelineTreeEntry* r : roots) delete r;

    // Each report is written beside its name (owner read-write, group read, never through a link)
    // and takes the name only when both are whole: an earlier report is never left half replaced.
    struct Report {
        const char* name;
        const std::string* content;
        std::string temp;
        bool written = false;
    } reports[] = {{want_json ? json_name : nullptr, &js, {}}, {want_text ? text_name : nullptr, &tx, {}}};
    bool ok = true;
    for (Report& r : reports) {
        if (!r.name || !ok) continue;
        const int fd = OpenTempBeside(r.name, &r.temp);
        // An empty temp tells the second loop that there is nothing to rename or remove.
        if (fd < 0) r.temp.clear();
        // The content is synced before the rename further down, so the name does not come to stand
        // for data that has not reached the disk. An opened file is closed whatever failed, and a
        // failed close counts as a failed write.
        r.written = fd >= 0 && fchmod(fd, 0640) == 0 && write_all(fd, *r.content) && _posix_fsync(fd) == 0;
        if (fd >= 0 && _posix_close(fd) != 0) r.written = false;
        if (!r.written) {
            CantOpen(r.name, 4, info->errorrtn, OSLangString);
            ok = false;
        }
    }
    // Renames start only after every wanted report was written. Once one step fails, the remaining
    // temporary files are removed, but a rename that already went through stays.
    for (Report& r : reports) {
        if (r.temp.empty()) continue;
        if (ok && CommitTempFile(-1, r.temp, r.name) != 0) {
            CantOpen(r.name, 4, info->errorrtn, OSLangString);
            ok = false;
        }
        if (!ok) _posix_unlink(r.temp.c_str());
    }
}

// localtime_r gives years since 1900 and months from 0 to 11; the year is corrected, the month is
// passed on as it is. The result is local time.
a_timestamp modified_of(const struct stat& st) {
    struct tm local;
    time_t t = st.st_mtime;
    localtime_r(&t, &local);
    datetime dt{};
    dt.year = static_cast<uint16_t>(local.tm_year + 1900);
    dt.month = static_cast<uint8_t>(local.tm_mon);
    dt.day = static_cast<uint8_t>(local.tm_mday);
    dt.hour = static_cast<uint8_t>(local.tm_hour);
    dt.minute = static_cast<uint8_t>(local.tm_min);
    dt.second = static_cast<uint8_t>(local.tm_sec);
    a_timestamp ts;
    timetotimestamp(&dt, &ts);
    return ts;
}

}  // namespace

void RP_FreeChain(a_readlog_info* info) {
    if (info->rp == nullptr) return;
    free_list(info->rp->chain);
    info->rp->chain = nullptr;
    info->rp->entry_count = 0;
}

// Frees only the entries still held by the map. Those that RP_SerializeListing moved to the chain
// are gone from the lists, so this and RP_FreeChain can be called in either order without freeing
// an entry twice.
void RP_FreeTimelineMap(a_readlog_info* info) {
    if (info->rp == nullptr || info->rp->timeline_map == nullptr) return;
    for (auto& kv : info->rp->timeline_map->lists) free_list(kv.second.first);
    delete info->rp->timeline_map;
    info->rp->timeline_map = nullptr;
}

// Files a log under its timeline with a copy of the name. Returns 1 when it was added, 0 when it
// was passed over or memory ran out, and 2 when the timeline already has a log with the same
// start, which the directory scan treats as an error.
int RP_AddToList(a_readlog_info* info, const char* name, const a_timestamp& modified, const a_log_header& h,
                 uint32_t server_file) {
    a_readpage_info* rp = info->rp;
    if (!info->directory_mode && info->active && h.start == info->active->start) return 0;
    // Online, the live log (and its mirror) and anything newer are no old logs.
    if (info->source_mode == 0 && rp && h.start >= rp->live_start) return 0;
    // A folder may hold the logs of other databases: their offsets mean nothing here.
    if (info->source_mode == 0 && info->online && h.db_stamp != Online_DatabaseStamp(info)) {
        MessageByID(info->warningrtn, kMsgLogOtherDatabase, name);
        return 0;
    }
    a_timeline_map* map = map_of(info);
    logfile_entry* e = static_cast<logfile_entry*>(ut_calloc(sizeof(logfile_entry)));
    char* copy = e ? static_cast<char*>(ut_memdup(name, std::strlen(name) + 1)) : nullptr;
    if (map == nullptr || e == nullptr || copy == nullptr) {
        ut_free(e);
        return 0;
    }
    e->name = copy;
    rp->entry_count++;
    e->start = h.start;
    e->back_position = h.back_position;
    e->back_limit = h.back_limit;
    e->modified = modified;
    e->server_file = server_file;
    // Without cap 40 the timeline fields keep the zeros of ut_calloc, so all such logs share the
    // zero key.
    if (h.cap(40)) {
        e->timeline = h.timeline;
        e->parent = h.parent;
        e->branch_offset = h.branch_offset;
    }
    FileList* list;
    try {
        list = &map->lists[e->timeline];
    } catch (const std::bad_alloc&) {
        free_entry(e);
        return 0;
    }
    // at points to the link to be changed, not to an entry, so the head of the list needs no case
    // of its own. Adding 200 to 100 and 300 stops at the next field of 100, with prev at 100 and
    // *at at 300.
    logfile_entry** at = &list->first;
    logfile_entry* prev = nullptr;
    while (*at && (*at)->start < e->start) {
        prev = *at;
        at = &(*at)->next;
    }
    if (*at && (*at)->start == e->start) {
        free_entry(e);
        return 2;
    }
    e->next = *at;
    e->prev = prev;
    if (*at) (*at)->prev = e;
    *at = e;
    // newest only moves up in TimelineLess order. RP_SerializeListing starts from it when neither
    // a live log nor a requested timeline decides.
    if (TimelineIsZero(rp->newest) || TimelineLess(rp->newest, e->timeline)) rp->newest = e->timeline;
    return 1;
}

namespace {

// Why the last log of a listing did not open, to be said with its name (one listing a thread).
thread_local std::string g_open_failure;

short keep_open_failure(const char* text) {
    if (g_open_failure.empty() && text) g_open_failure = text;
    return 0;
}

// The system's error when the file cannot be opened for want of descriptors now, else 0.
int open_shortage(const char* path) {
    // OpenLogFile returned only null, so the file is opened once more to learn the cause. If that
    // works now, or fails for another reason such as missing rights, the answer is 0 and the scan
    // passes over this one file.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

void say_unopened(a_readlog_info* info, unsigned message, const char* name, int err) {
    char reason[256];
    OSLangString.Strerror(err ? err : EIO, reason, sizeof reason);
    MessageByID(info->errorrtn, message, name, reason);
}

}  // namespace

// Returns 0 when the listing must fail and 1 otherwise, also for a folder that does not exist;
// found tells those apart. added is only ever set to 1, so the caller has to start it at 0. Logs
// added before a failure stay in the map.
int RP_CreateLogFileListingForDir(a_readlog_info* info, const char* directory, unsigned* found,
                                  unsigned* added) {
    char dir[4096];
    ut_strcpy(dir, sizeof dir - 1, directory);
    size_t n = std::strlen(dir);
    if (n == 0 || dir[n - 1] != '/') ut_strcat(dir, sizeof dir, "/");
    DIR* d = ::opendir(dir);
    *found = d != nullptr;
    if (d == nullptr) {
        // A folder that is not there is passed over; one that is there but cannot be read would
        // leave its logs out of the history, so the listing fails with the reason.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return 1;
        // found has to be 1 here although nothing was read: with 0 the caller would take the
        // folder for a missing one and could return 1, hiding this failure.
        say_unopened(info, kMsgLogDirUnopened, dir, err);
        *found = 1;
        return 0;
    }
    int result = 1;
    const bool offline = info->source_mode != 0;
    while (struct dirent* ent = ::readdir(d)) {
        // An output being written beside the logs (the translation's own among them) is no log.
        if (ent->d_name[0] == '.' || IsTempBeside(ent->d_name)) continue;
        std::string path = std::string(dir) + ent->d_name;
        struct stat st;
        // Only regular files: opening a FIFO or a device would hang or consume it.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Offline, what is passed over is named, a log that cannot be read with the reason (a gap it
        // leaves between the logs read still fails the scan).
        if (offline && !LooksLikeLogFile(path.c_str())) {
            MessageByID(info->warningrtn, kMsgLogPassedOver, path.c_str());
            continue;
        }
        g_open_failure.clear();
        an_offline_file* f = OpenLogFile(path.c_str(), info->encryption_key,
                                         offline ? keep_open_failure : nullptr, !offline, false, false);
        if (f == nullptr) {
            // Out of descriptors every log would be passed over: that is no reason to leave one out.
            if (const int err = open_shortage(path.c_str())) {
                say_unopened(info, kMsgLogFileUnopened, path.c_str(), err);
                result = 0;
                break;
            }
            if (offline)
                MessageByID(info->warningrtn, kMsgLogUnreadable, path.c_str(), g_open_failure.c_str());
            continue;
        }
        a_log_header h = f->header;
        CloseLogFile(f);
        int r = RP_AddToList(info, path.c_str(), modified_of(st), h, 0);
        if (r == 1) *added = 1;
        // Two logs of one timeline with the same start leave their order in the chain undecided,
        // so the whole scan stops.
        if (r == 2) {
            MessageByID(info->errorrtn, kMsgLogDuplicate, path.c_str());
            result = 0;
            break;
        }
    }
    ::closedir(d);
    return result;
}

// The order is fixed: drop the old chain, fill the map from the folders, write the reports, then
// turn the map into the new chain. A scan that ended with 0 still gets reports and a chain from
// the logs found so far, and the 0 is returned at the end.
int RP_CreateLogFileListing(a_readlog_info* info) {
    a_readpage_info* rp = info->rp;
    RP_FreeChain(info);
    if (info->no_old_log_listing || info->log_directory == nullptr || *info->log_directory == 0) return 1;
    unsigned found = 0, added = 0;
    int result = 1;
    if (info->client_kind == LOG_CLIENT_TRANSLATOR) {
        std::string text = info->log_directory;
        size_t at = 0;
        // For "a;;b" this lists a, skips the empty piece and lists b; at then lies past the end
        // and stops the loop. The first folder that fails ends it too, so its 0 is not overwritten
        // by a later success.
        while (at < text.size()) {
            size_t end = text.find(';', at);
            if (end == std::string::npos) end = text.size();
            std::string dir = text.substr(at, end - at);
            at = end + 1;
            if (dir.empty()) continue;
            if (!info->quiet) MessageByID(info->logrtn, kMsgLogListing, dir.c_str());
            unsigned f = 0, a = 0;
            result = RP_CreateLogFileListingForDir(info, dir.c_str(), &f, &a);
            found |= f;
            added |= a;
            if (result == 0) break;
        }
    } else {
        if (!info->quiet) MessageByID(info->logrtn, kMsgLogListing, info->log_directory);
        result = RP_CreateLogFileListingForDir(info, info->log_directory, &found, &added);
        // A missing folder fails the listing for LOG_CLIENT_LTM alone. The other kinds in this
        // branch get a warning and server_listing_pending, and return 1 without reports or a new
        // chain.
        if (!found) {
            if (info->client_kind == LOG_CLIENT_LTM) {
                MessageByID(info->errorrtn, kMsgLogDirBad, info->log_directory);
                return 0;
            }
            MessageByID(info->warningrtn, kMsgLogDirBad, info->log_directory);
            rp->server_listing_pending = 1;
            return 1;
        }
    }
    if (!added && (info->client_kind == LOG_CLIENT_AGENT || info->client_kind == LOG_CLIENT_SYNC))
        rp->server_listing_pending = 1;
    if (map_of(info) == nullptr) {
        NoMemory(sizeof(a_timeline_map), info->errorrtn);
        return 0;
    }
    write_reports(info);
    RP_SerializeListing(info);
    return result;
}

// Builds rp->chain from the wanted timeline back through its ancestors, putting each one's files
// in front, so the oldest timeline comes first. Take a parent with branch offset 0 and files at 0,
// 100, 200 and 300, and a child that branched at 250: the parent gives 0, 100 and 200, and 300 is
// freed. Entries move from the map to the chain without being copied, and the map is empty
// afterwards.
void RP_SerializeListing(a_readlog_info* info) {
    a_readpage_info* rp = info->rp;
    RP_FreeChain(info);
    a_timeline_map* map = map_of(info);
    if (map == nullptr) return;
    // Online, the history that leads to the live log, whatever newer timeline lies beside it.
    const a_log_header* live = info->source_mode == 0 ? Online_Active_hdinfo(info) : nullptr;
    a_timeline_id wanted = live && live->cap(40) ? live->timeline : rp->newest;
    if (info->timeline_id_text && *info->timeline_id_text) {
        for (auto& kv : map->lists) {
            if (uuid_text(kv.first.id) == info->timeline_id_text) {
                wanted = kv.first;
                break;
            }
        }
    }
    logfile_entry* chain = nullptr;
    uint64_t limit = REDO_POS_NONE;
    // A live log that began a timeline of its own has no old log on it: the history goes on with
    // the timeline it branched from.
    bool from_live = live && live->cap(40) && !(info->timeline_id_text && *info->timeline_id_text);
    for (;;) {
        auto it = map->lists.find(wanted);
        // Only the first lookup can be redirected like this. limit becomes the branch offset, as
        // it would after a walk through the live timeline, so logs of the parent that start there
        // or later are dropped.
        if (from_live && it == map->lists.end() && !TimelineIsZero(live->parent)) {
            wanted = live->parent;
            limit = live->branch_offset;
            from_live = false;
            continue;
        }
        from_live = false;
        if (it == map->lists.end() || it->second.taken) break;
        logfile_entry* files = it->second.first;
        it->second.first = nullptr;
        it->second.taken = true;
        if (files == nullptr) break;
        // Both are read now because the loop below may free the first file.
        const uint64_t branch = files->branch_offset;
        const a_timeline_id parent = files->parent;
        const bool zero_key = TimelineIsZero(it->first);
        logfile_entry* from = files;
        while (from && from->start < branch) from = from->next;
        logfile_entry* keep = nullptr;
        // The file before the first one at or past the branch offset is kept as well, since the
        // offset can lie inside it. Starts 100, 200 and 300 with branch 150 give from = 200 and
        // keep = 100.
        if (from != nullptr) keep = from->prev ? from->prev : from;
        // Release what lies before the kept files.
        for (logfile_entry* e = files; e && e != keep;) {
            logfile_entry* next = e->next;
            free_entry(e);
            e = next;
        }
        if (keep) {
            keep->prev = nullptr;
            // Files that start at limit or later lie past the point where the child left, so they
            // are cut off, except keep itself, which stays in any case. The zero key is not cut,
            // and the walk ends with it.
            if (!zero_key) {
                logfile_entry* e = keep;
                while (e->next && e->next->start < limit) e = e->next;
                free_list(e->next);
                e->next = nullptr;
            }
            logfile_entry* last = keep;
            while (last->next) last = last->next;
            last->next = chain;
            if (chain) chain->prev = last;
            chain = keep;
        }
        if (zero_key) break;
        wanted = parent;
        limit = branch;
    }
    for (auto& kv : map->lists) {
        if (kv.second.first == nullptr) continue;
        MessageByID(info->warningrtn, kMsgLogAbandoned, uuid_text(kv.first.id).c_str());
        free_list(kv.second.first);
        kv.second.first = nullptr;
    }
    map->lists.clear();
    rp->chain = chain;
    // RP_AddToList may have counted files that have since been freed, so the count is taken anew
    // from the chain.
    rp->entry_count = 0;
    for (logfile_entry* e = chain; e; e = e->next) rp->entry_count++;
}
