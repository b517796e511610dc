/*
 * Routes a log scan between three sources: the live log through the server, a log file opened on
 * this machine, and an old log read through the server's file functions. RP_Init allocates
 * info->rp and adopts a first header; RP_SetStartPosition then picks the source for a position,
 * and RP_ReadPage fetches from whichever rp->mode (0 live, 1 old log) and rp->server_file select.
 * Where one source ends, the next start position is looked up in rp->chain, the listing of old
 * logs ordered by start. info->active borrows the header of the open source, so it is cleared or
 * replaced when that source is closed. RP_Fini does the last deletion of old logs before it closes
 * the connection.
 */
#include "dbtools/log/page_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dbfile/dbfile_access.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/offline_log.h"
#include "dbtools/log/online_log.h"
#include "frame/messages.h"
#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// REDO_POS_NONE stands for "not set", so it loses to a real position: min_set(REDO_POS_NONE, 500)
// gives 500, and two unset values give REDO_POS_NONE.
uint64_t min_set(uint64_t a, uint64_t b) {
    if (a == REDO_POS_NONE) return b;
    if (b == REDO_POS_NONE) return a;
    return a < b ? a : b;
}

// out must have room for 23 bytes, the size handed on to RedoPosToString.
void offset_text(uint64_t pos, char* out) {
    RedoPosToString(pos, out, 23);
}

// Closes the server file being read, when there is one.
void close_server_file(a_readlog_info* info) {
    // RP_Fini calls this without testing rp, which is null after a failed RP_Init.
    if (info->rp == nullptr || !info->rp->server_file) return;
    OfflineEng_Fini(info);
    info->rp->server_file = 0;
}

// Online, the server's log directory is listed once when no listed file holds a position (never
// while a server file is being read: one is open at a time). True when a listing was made.
bool list_server_files(a_readlog_info* info) {
    a_readpage_info* rp = info->rp;
    if (info->source_mode != 0 || !rp->server_listing_pending || info->no_old_log_listing ||
        rp->server_file || !info->online)
        return false;
    // Cleared before the listing starts, so a listing that fails is not tried again and the loop
    // in RP_FindOfflineLogFile comes to an end.
    rp->server_listing_pending = 0;
    if (!info->quiet) MessageByID(info->logrtn, kMsgLogServerListing, rp->server_log_directory);
    return RP_AddLogFilesToList(info) != 0;
}

// Online without a log directory named, the old logs were looked for only beside the live log:
// the caller is told where, and what to give when they lie elsewhere.
void ask_for_log_directory(a_readlog_info* info) {
    // The request is tested rather than info->log_directory, because online_init fills the latter
    // with the server's directory when the caller named none.
    const a_scan_log* r = info->request;
    if (info->source_mode != 0 || (r && r->log_directory && *r->log_directory)) return;
    if (info->rp->server_log_directory[0])
        MessageByID(info->errorrtn, kMsgLogDirNeeded, info->rp->server_log_directory);
    else
        MessageByID(info->errorrtn, kMsgLogNoDirNeeded);
}

// The chain hangs from rp, so it is freed before rp itself. Leaving rp null lets the public calls
// recognise a scan that has no page source.
void release(a_readlog_info* info) {
    RP_FreeChain(info);
    RP_FreeTimelineMap(info);
    ut_free(info->rp);
    info->rp = nullptr;
}

// The live log's header made the active one, its start the live log's.
int read_from_online_log(a_readlog_info* info) {
    a_log_header* h = Online_Active_hdinfo(info);
    if (h == nullptr) return 0;
    info->rp->mode = 0;
    info->rp->server_file = 0;
    RP_AdoptHeader(info, h);
    h->start = info->rp->live_start;
    // Nothing follows the live log, so the bound left by an old log read before it must go.
    info->next_file_start = REDO_POS_NONE;
    if (!info->quiet)
        MessageByID(info->logrtn, kMsgLogReadingLive, static_cast<unsigned long long>(h->start));
    // RL_MoveToStart gets only info, so the active header, its start and the next file's start are
    // put in place first.
    RL_MoveToStart(info);
    return 1;
}

// Must run after RP_AdoptHeader for the same header: the choice of sent_position depends on
// file_aware_truncation, which that call sets. Offline, live_start is simply the start of the
// opened file.
void take_header_values(a_readpage_info* rp, const a_log_header* h) {
    rp->live_start = h->start;
    rp->back_position = h->back_position;
    rp->back_limit = h->back_limit;
    // The lowest of the three positions that are set: 900, unset and 400 give 400; with none set
    // the result is REDO_POS_NONE, and RP_DeleteOldLogs then deletes nothing.
    rp->truncation_minimum =
        min_set(min_set(h->ltm_truncation, h->replication_truncation), h->sync_truncation);
    rp->sent_position = rp->file_aware_truncation ? h->sent_position : h->ltm_truncation;
}

// Returns 0, the code of Online_Init, or 1 when the listing fails. On failure rp is released here,
// so RP_Init can pass the code straight on.
int online_init(a_readlog_info* info) {
    a_readpage_info* rp = info->rp;
    int code = Online_Init(info);
    if (code != 0) {
        release(info);
        return code;
    }
    a_log_header* h = Online_Active_hdinfo(info);
    RP_AdoptHeader(info, h);
    rp->mode = 0;
    take_header_values(rp, h);
    ut_strcpy(rp->server_log_directory, sizeof rp->server_log_directory, Online_GetTransLogPath(info));
    // The pointer now leads into rp, so it holds only as long as rp does; the same goes for the
    // mirror directory below.
    if (info->log_directory == nullptr || !*info->log_directory)
        info->log_directory = rp->server_log_directory;
    if ((info->mirror_log_directory == nullptr || !*info->mirror_log_directory) &&
        Online_GetMirrorLogPath(info)) {
        ut_strcpy(rp->server_mirror_directory, sizeof rp->server_mirror_directory,
                  Online_GetMirrorLogPath(info));
        info->mirror_log_directory = rp->server_mirror_directory;
    }
    if (!RP_CreateLogFileListing(info)) {
        Online_Fini(info);
        info->active = nullptr;
        release(info);
        return 1;
    }
    // Comes after the listing and take_header_values, since it walks the chain and compares it
    // with truncation_minimum.
    RP_DeleteOldLogs(info);
    return 0;
}

}  // namespace

// Makes h the active header and derives from it how wide the ids in the log are and whether
// truncation goes by whole files. A null h leaves no active header and the three flags at 0.
void RP_AdoptHeader(a_readlog_info* info, a_log_header* h) {
    info->active = h;
    info->wide_ids = info->wide_proc_ids = 0;
    if (info->rp) info->rp->file_aware_truncation = 0;
    if (h == nullptr) return;
    uint32_t file_aware = 0;
    if (!(h->flags & LOGHDR_CAPS_PRESENT)) {
        // Without capability words only the version can tell: of 10, 41 and 1007, just 1007 has
        // wide ids.
        info->wide_ids = h->version > 1006;
    } else if (h->cap(48) || h->cap(64)) {
        // Either of these two capabilities stands for all three properties, whatever the other
        // bits say.
        info->wide_ids = info->wide_proc_ids = file_aware = 1;
    } else {
        // Otherwise each property has its own bits: capabilities 3 and 16 without 12 give wide_ids
        // and file-aware truncation, but not wide_proc_ids.
        info->wide_ids = h->cap(1) || h->cap(3);
        info->wide_proc_ids = h->cap(12);
        file_aware = h->cap(16);
    }
    if (info->rp) info->rp->file_aware_truncation = file_aware;
}

// Returns 0 with a header adopted, else an exit code with rp released. The allocation is zeroed,
// which the code below counts on: the chain starts empty, directory_end unknown and no server file
// open.
int RP_Init(a_readlog_info* info) {
    info->rp = static_cast<a_readpage_info*>(ut_calloc(sizeof(a_readpage_info)));
    if (info->rp == nullptr) return LOG_EXIT_NO_MEMORY;
    a_readpage_info* rp = info->rp;
    rp->mode = info->source_mode;
    if (info->source_mode > 1) {
        release(info);
        return 1;
    }
    if (info->source_mode == 0) return online_init(info);
    // A failed listing said why: there is nothing to open.
    if (info->directory_mode && !RP_CreateLogFileListing(info)) {
        release(info);
        return 1;
    }
    if (info->directory_mode) {
        // The end of the whole directory is the end of its last file, so that file is opened
        // briefly just to read it. If it can't be opened, directory_end stays 0 and
        // RP_GetLogEndPos asks the file being read instead.
        if (rp->chain) {
            logfile_entry* last = rp->chain;
            while (last->next) last = last->next;
            if (an_offline_file* f =
                    OpenLogFile(last->name, info->encryption_key, nullptr, true, false, false)) {
                uint32_t pages, last_page, last_free;
                GetLogFileInfo(&f->vars, &rp->directory_end, &pages, &last_page, &last_free);
                CloseLogFile(f);
            }
        }
        // Position 0 asks for the first file of the chain. Its name goes into log_file_name before
        // Offline_Init, which is given nothing but info.
        logfile_entry* first = RP_FindOfflineLogFile(info, 0);
        if (first == nullptr) {
            MessageByID(info->errorrtn, kMsgLogDirNoLog, info->log_directory);
            release(info);
            return 1;
        }
        ut_strcpy(info->log_file_name, sizeof info->log_file_name, first->name);
        info->next_file_start = first->next ? first->next->start : REDO_POS_NONE;
    }
    int code = Offline_Init(info);
    if (code != 0) {
        release(info);
        return code;
    }
    a_log_header* h = Offline_Active_hdinfo(info);
    if (h == nullptr) {
        release(info);
        return LOG_EXIT_NO_MEMORY;
    }
    RP_AdoptHeader(info, h);
    rp->mode = 1;
    take_header_values(rp, h);
    return 0;
}

// The order matters. The server file is closed first because RP_DeleteOldLogs skips server files
// while one is open, and the deletion comes before Online_Fini because it still works through the
// connection. The second close does nothing when the first has run. Returns 1 in every case.
int RP_Fini(a_readlog_info* info) {
    if (info->source_mode == 0 && info->rp && info->rp->delete_at_finish) {
        close_server_file(info);
        RP_DeleteOldLogs(info);
    }
    close_server_file(info);
    if (info->online) Online_Fini(info);
    if (info->offline) Offline_Fini(info);
    info->active = nullptr;
    if (info->rp) release(info);
    return 1;
}

// Returns 1 when page was filled and 0 when there is no such page yet. Both kinds of old log have
// mode 1, so server_file is tested before the local read. A null active header passes a page size
// of 0.
int RP_ReadPage(a_readlog_info* info, void* page, a_page_id id) {
    if (info->rp == nullptr) return 0;
    if (info->rp->mode == 1 && info->rp->server_file)
        return OfflineEng_ReadPage(info, info->log_file_name, page, id,
                                   info->active ? info->active->page_size : 0);
    if (info->rp->mode == 1) return Offline_ReadPage(info, page, id, 0);
    switch (Online_ReadPage(info, page, id, info->active ? info->active->page_size : 0)) {
        case 1:
            return 1;
        case 3:
            return 0;  // not written yet
        case 2:
            // The live log is no longer the one being read; RL_LiveLogMoved settles how the scan
            // goes on, and its result becomes the result of this read.
            return RL_LiveLogMoved(info, LOG_EXIT_MOVED, page);
        case 4:
            return RL_LiveLogMoved(info, LOG_EXIT_RENAMED, page);
        default:
            // A result other than 1 to 4 ends the scan as a failure instead of passing for the end
            // of the log.
            _log_suicide(LOG_EXIT_FAILURE);
            return 0;
    }
}

int RP_CurrentMode(a_readlog_info* info) {
    return info->rp && info->rp->mode == 1 ? 1 : 0;
}

// Finds the last file that starts at or before pos; the chain must be in rising order of start.
// With starts 100, 500 and 900, 650 gives the file at 500 and 5000 the one at 900. The file's end
// is not looked at, so a position in a gap gives the file before the gap. Position 0 means the
// first file.
logfile_entry* RP_FindOfflineLogFile(a_readlog_info* info, uint64_t pos) {
    if (info->rp == nullptr) return nullptr;
    for (;;) {
        // Read afresh on each pass, because the listing made below changes the chain.
        logfile_entry* e = info->rp->chain;
        if (e != nullptr && pos == 0) return e;
        if (e != nullptr && pos >= e->start) {
            logfile_entry* found = e;
            for (; e && e->start <= pos; e = e->next) found = e;
            return found;
        }
        // Nothing here holds the position: the server's own log directory may, once.
        if (!list_server_files(info)) return nullptr;
    }
}

// Opens each candidate through the server just long enough to copy its header. Returns 1 only when
// the directory was read to its end; entries added before a break stay in the chain. No server
// file may be open on entry, since this opens and closes its own.
int RP_AddLogFilesToList(a_readlog_info* info) {
    a_readpage_info* rp = info->rp;
    if (!OfflineEng_ReadDirOpen(info, rp->server_log_directory)) return 0;
    int result = 0;
    char name[4096], type[10];
    for (;;) {
        datetime modified{};
        long long size = 0;
        const int row =
            OfflineEng_ReadDirGetNext(info, name, type, &modified, &size, sizeof name, sizeof type);
        // 5 marks the end of the directory and 1 a row; another value breaks off with the result
        // still 0.
        if (row == 5) result = 1;
        if (row != 1) break;
        if (std::strcmp(type, "F") != 0 || size < 2048) continue;
        const int opened = OfflineEng_Init(info, name, 1);
        // Lack of memory ends the listing, while a file that doesn't open as a log is just passed
        // over.
        if (opened == LOG_EXIT_NO_MEMORY) break;
        if (opened != 0) continue;
        // Copied by value, because the file that owns the header is closed on the next line.
        const a_log_header h = *OfflineEng_Active_hdinfo(info);
        OfflineEng_Fini(info);
        a_timestamp stamp{};
        // A year of 0 means the row carried no time; the stamp then stays zero.
        if (modified.year != 0) timetotimestamp(&modified, &stamp);
        // One readable log is enough for RP_Fini to run the deletion again, now with the server's
        // files in the chain.
        rp->delete_at_finish = 1;
        // 2 reports a file that duplicates one already listed; which of them to read is unclear,
        // so the listing stops.
        if (RP_AddToList(info, name, stamp, h, 1) == 2) {
            MessageByID(info->errorrtn, kMsgLogDuplicate, name);
            break;
        }
    }
    OfflineEng_ReadDirClose(info);
    RP_SerializeListing(info);
    return result;
}

// Switches the scan to the old log that holds pos. Returns 0 when there is none, when it can't be
// opened, or when it is marked done. That last test keeps a position past a file's end, for which
// the lookup gives the same file again, from reading it twice.
int RP_ReadFromOfflineDirectory(a_readlog_info* info, uint64_t pos) {
    logfile_entry* e = RP_FindOfflineLogFile(info, pos);
    if (e == nullptr || e->done) return 0;
    ut_strcpy(info->log_file_name, sizeof info->log_file_name, e->name);
    const int opened = e->server_file ? OfflineEng_Init(info, e->name, 0) : Offline_Init(info);
    if (opened != 0) {
        MessageByID(info->errorrtn, kMsgLogCantOpen, e->name);
        return 0;
    }
    a_log_header* h = e->server_file ? OfflineEng_Active_hdinfo(info) : Offline_Active_hdinfo(info);
    if (h == nullptr) return 0;
    // Set only once the file is open, so that RP_ReadPage isn't sent to a source that failed to
    // open.
    info->rp->mode = 1;
    info->rp->server_file = e->server_file;
    RP_AdoptHeader(info, h);
    // Where reading of this file must stop. With files at 100 and 500 and the live log at 900, the
    // first gets 500; the second gets 900 online and no bound offline.
    info->next_file_start = e->next                  ? e->next->start
                            : info->source_mode == 0 ? info->rp->live_start
                                                     : REDO_POS_NONE;
    RL_MoveToStart(info);
    e->done = 1;
    if (!info->quiet) MessageByID(info->logrtn, kMsgLogReading, e->name);
    info->reader_flags |= READER_SWITCHED_FILE;
    return 1;
}

// Chooses the source that holds *start and makes it active; 1 when the scan can read on from
// there, 0 when not. start_refused tells the caller that a message has already given the reason.
// *start changes only from REDO_POS_NONE to 0; a position moved back is reported through
// effective.
int RP_SetStartPosition(a_readlog_info* info, uint64_t* start, uint64_t* effective) {
    if (info->rp == nullptr) return 0;
    info->rp->start_refused = 0;
    const bool online = info->source_mode == 0;
    // With a single file there is nothing to choose, so both positions are left as they are.
    if (!online && !info->directory_mode) {
        RL_MoveToStart(info);
        return 1;
    }
    // Taken now because the active header is dropped just below; the messages at the end need to
    // know whether the log read so far carried timelines.
    const bool had_timelines = info->active && info->active->cap(40);
    if (info->rp->mode == 1) {
        if (info->offline) Offline_Fini(info);
        close_server_file(info);
    }
    info->active = nullptr;
    if (*start == REDO_POS_NONE) *start = 0;
    uint64_t pos = *start;
    a_readpage_info* rp = info->rp;
    if (online) {
        if (pos == 0 && info->start_at_live_log) return read_from_online_log(info);
        // From the oldest log if one can be opened, else from the live log.
        if (pos == 0) return RP_ReadFromOfflineDirectory(info, 0) || read_from_online_log(info);
        bool moved = false;
        // Only a caller that passes effective can learn of a move, so only then is one made.
        if (effective) {
            uint64_t back = rp->back_position, limit = rp->back_limit;
            // A position before the live log is judged by the values of its own old file; without
            // such a file the position stays.
            if (pos < rp->live_start) {
                logfile_entry* e = RP_FindOfflineLogFile(info, pos);
                back = e ? e->back_position : REDO_POS_NONE;
                limit = e ? e->back_limit : 0;
            }
            // Moves back only from inside the range the header covers: with back 1000 and limit
            // 2000, 1500 becomes 1000, while 2500 stays. A back position of 0 or REDO_POS_NONE
            // means there is none.
            if (back != 0 && back != REDO_POS_NONE && pos < limit && back < pos) {
                pos = back;
                moved = true;
            }
            *effective = pos;
        }
        if (pos == rp->live_start) return read_from_online_log(info);
        if (pos > rp->live_start) {
            const a_scan_log* r = info->request;
            if (r && r->log_file_name && *r->log_file_name) {
                MessageByID(info->errorrtn, kMsgLogNotLive, r->log_file_name);
                rp->start_refused = 1;
                return 0;
            }
            return read_from_online_log(info);
        }
        if (moved) {
            char t[23];
            offset_text(pos, t);
            MessageByID(info->msgrtn, kMsgLogMovedBack, t);
        }
        // The lookup has to come first: it may list the server's directory, and only after that
        // does an empty chain mean that there are no old logs.
        if (RP_FindOfflineLogFile(info, pos) == nullptr && rp->chain == nullptr) {
            char t[23];
            offset_text(rp->live_start, t);
            MessageByID(info->errorrtn, kMsgLogBeforeLive, t);
            rp->start_refused = 1;
            ask_for_log_directory(info);
            if (!info->quiet) {
                offset_text(pos, t);
                MessageByID(info->logrtn, kMsgLogCantStart, t);
            }
            return 0;
        }
    }
    if (effective) *effective = pos;
    char previous[4096] = "";
    // Saved before the switch overwrites log_file_name, for the check on joined files below.
    if (pos != 0) ut_strcpy(previous, sizeof previous, info->log_file_name);
    if (RP_ReadFromOfflineDirectory(info, pos)) {
        logfile_entry* now = RP_FindOfflineLogFile(info, pos);
        // A start exactly at the end of the newest old log: the live log is next; read from that file,
        // its entries would come again. A start past its end lay in a log that is gone (below).
        if (online && now && now->next == nullptr && info->offline && Offline_GetEndPos(info) == pos) {
            Offline_Fini(info);
            info->active = nullptr;
            return read_from_online_log(info);
        }
        // Going on from one file into the next must land on the next one's start; landing inside
        // it means the two don't join. Only the position the scan was asked to start from may lie
        // within a file.
        if (previous[0] && now && pos != now->start && pos != info->requested_start) {
            MessageByID(info->errorrtn, kMsgLogNotJoined, previous, info->log_file_name);
            return 0;
        }
        return 1;
    }
    // Why no file could be used.
    info->next_file_start = REDO_POS_NONE;
    logfile_entry* chain = info->rp->chain;
    bool shown = false;
    char a[23], b[23];
    if (chain != nullptr) {
        if (pos < chain->start) {
            offset_text(chain->start, a);
            MessageByID(info->errorrtn, kMsgLogBeforeFirst, chain->name, a);
            // With timelines, the start of the next usable file is left for the caller even though
            // this call fails.
            if (had_timelines) info->next_file_start = chain->start;
            shown = true;
        } else {
            logfile_entry* e = RP_FindOfflineLogFile(info, pos);
            // The lookup gave a file that could not serve pos though another follows it, so pos is
            // reported as lying between the two.
            if (e && e->next) {
                offset_text(pos, a);
                offset_text(e->next->start, b);
                MessageByID(info->errorrtn, kMsgLogBetween, e->name, a, e->next->name, b);
                if (had_timelines) info->next_file_start = e->next->start;
                shown = true;
            } else if (e && info->source_mode == 0) {
                // Past the last old log and before the live one: what lay between is gone.
                char c[23];
                offset_text(pos, a);
                offset_text(info->rp->live_start, c);
                MessageByID(info->errorrtn, kMsgLogAfterLast, e->name, a, c);
                shown = true;
            }
        }
    }
    // With nothing shown, for example offline past the end of the last file, the caller sees a
    // plain end of the logs and not a refused start.
    info->rp->start_refused = shown ? 1 : 0;
    if (shown) ask_for_log_directory(info);
    if (shown && !info->quiet) {
        offset_text(pos, a);
        MessageByID(info->logrtn, kMsgLogCantStart, a);
    }
    return 0;
}

// For a directory, the end of its last file is wanted, not that of the file being read; 0 in
// directory_end means it could not be found out.
uint64_t RP_GetLogEndPos(a_readlog_info* info) {
    if (info->source_mode == 0) return Online_GetLastRedoPos(info);
    if (info->directory_mode && info->rp && info->rp->directory_end) return info->rp->directory_end;
    if (info->rp && info->rp->mode == 1 && info->rp->server_file) return OfflineEng_GetEndPos(info);
    return Offline_GetEndPos(info);
}

uint32_t RP_UsedLimit(a_readlog_info* info, uint32_t page) {
    const bool file = info->rp && info->rp->mode == 1 && !info->rp->server_file;
    return file ? Offline_UsedLimit(info, page) : ~0u;
}

bool RP_BeingWritten(a_readlog_info* info) {
    return info->rp && info->rp->mode == 1 && !info->rp->server_file && Offline_BeingWritten(info);
}

// Drops the connection and makes it again, so that the live log's header is read anew. Returns 1
// with a header adopted; on failure it returns 0, and rp stays for RP_Fini to free.
int RP_GetLatestBackup(a_readlog_info* info) {
    if (info->source_mode != 0 || info->rp == nullptr) return 0;
    // Kept for comparison only; after Online_Fini it must not be read through.
    a_log_header* was = info->online ? Online_Active_hdinfo(info) : nullptr;
    const bool live = info->rp->mode == 0;
    // The header belongs to the server file about to be closed, so active lets go of it first.
    if (info->rp->server_file && info->active == OfflineEng_Active_hdinfo(info)) info->active = nullptr;
    close_server_file(info);
    Online_Fini(info);
    if (live || info->active == was) info->active = nullptr;
    if (Online_Init(info) != 0) return 0;
    a_log_header* h = live ? Online_Active_hdinfo(info) : Offline_Active_hdinfo(info);
    if (h == nullptr) return 0;
    RP_AdoptHeader(info, h);
    // Not for an old file, whose start would otherwise replace live_start.
    if (live) take_header_values(info->rp, h);
    return 1;
}

// When truncation goes by whole files, pos is lowered to a point from which a file can be read
// again. Returns 0 without asking the server when no listed file holds pos.
int RP_SetTruncationPos(a_readlog_info* info, int kind, uint64_t pos) {
    a_readpage_info* rp = info->rp;
    if (info->source_mode != 0 || rp == nullptr) return 0;  // a log read offline is never truncated
    if (rp->file_aware_truncation && info->active) {
        const a_log_header* h = info->active;
        if (pos > h->start) {
            // With start 1000, back position 800 and limit 1500, 1200 becomes 800 and 1600 becomes
            // 1000.
            pos = h->back_position != REDO_POS_NONE && pos < h->back_limit ? h->back_position : h->start;
        } else {
            // The lookup needs a chain, so one is made if nothing has been listed yet.
            if (rp->entry_count == 0 && !RP_CreateLogFileListing(info)) return 0;
            logfile_entry* e = RP_FindOfflineLogFile(info, pos);
            if (e == nullptr) return 0;
            pos = e->back_position != REDO_POS_NONE && pos < e->back_limit ? e->back_position : e->start;
        }
    }
    return Online_SetTruncationPos(info, kind, pos);
}

// The position goes to the server unrounded, and only for logs with file-aware truncation.
int RP_SetLogSentPos(a_readlog_info* info, int kind, uint64_t pos) {
    if (info->source_mode != 0 || info->rp == nullptr || !info->rp->file_aware_truncation) return 0;
    return Online_SetTruncationPos(info, kind, pos);
}

void RP_GetSentPos(a_readlog_info* info, uint64_t* out) {
    *out = info->rp ? info->rp->sent_position : REDO_POS_NONE;
}

// Changes the scan's own copy only; RP_SetLogSentPos is the call that reaches the server.
void RP_SetSentPos(a_readlog_info* info, uint64_t pos) {
    if (info->rp) info->rp->sent_position = pos;
}

namespace {

// lstat doesn't follow links, so a symbolic link, like a directory or a pipe, is reported and left
// in place. True only when the file is gone.
bool delete_file(const char* path, a_readlog_info* info) {
    a_posix_statbuf st;
    if (_posix_lstat(path, &st) != 0 || !S_ISREG(mode_t(st.mode))) {
        if (!info->quiet) MessageByID(info->logrtn, kMsgLogDeleteFailed, path);
        return false;
    }
    _posix_chmod(path, S_IWUSR);
    const bool gone = _posix_unlink(path) == 0;
    // A file that stays keeps the permissions it had.
    if (!gone) _posix_chmod(path, mode_t(st.mode) & 07777);
    if (!info->quiet) MessageByID(info->logrtn, gone ? kMsgLogDeleted : kMsgLogDeleteFailed, path);
    return gone;
}

// Whole days between a file's modification and the server's time, as minutes / 1440.
bool kept_by_delay(a_readlog_info* info, const logfile_entry* e) {
    // True means keep. Without the server's time the age is unknown, so the file stays.
    datetime now{};
    if (!Online_GetCurrTime(info, &now)) return true;
    datetime modified{};
    timestamptotime(&e->modified, &modified);
    // This option goes by calendar day: a file modified at 23:59 is no longer kept at 00:01.
    if (Online_DelayDeleteOldLogs(info))
        return now.year == modified.year && now.month == modified.month && now.day == modified.day;
    a_timestamp t_now;
    timetotimestamp(&now, &t_now);
    // Signed, so a file dated after the server's time gives a negative age and is kept. With a
    // delay of 2 days, 4319 minutes make 2 days and keep the file; 4320 make 3 and let it go.
    const int64_t minutes = int64_t(t_now.minutes) - int64_t(e->modified.minutes);
    return minutes / 1440 <= int64_t(Online_GetDeleteOldLogDelayDays(info));
}

// The server file's header names this database and the start the listing saw.
bool server_file_is_ours(a_readlog_info* info, const logfile_entry* e, uint32_t stamp) {
    // Opens and closes a server file of its own, so none may be open when it is called.
    if (OfflineEng_Init(info, e->name, 1) != 0) return false;
    const a_log_header* h = OfflineEng_Active_hdinfo(info);
    const bool ours = h && h->vars && h->vars->db_stamp == stamp && h->start == e->start;
    OfflineEng_Fini(info);
    return ours;
}

}  // namespace

// Runs when the scan starts and, if server files were listed, again when it ends. Deleted files
// stay in the chain marked done, so they are neither opened again for reading nor lost as links to
// the next entry.
void RP_DeleteOldLogs(a_readlog_info* info) {
    a_readpage_info* rp = info->rp;
    if (info->source_mode != 0 || rp == nullptr || !Online_DeleteOldLogs(info)) return;
    if (rp->truncation_minimum == REDO_POS_NONE) return;
    // A limit of 0 or REDO_POS_NONE means no limit. If the minimum has passed the limit, nothing
    // at all is deleted, not even the files below the limit.
    if (info->deletion_limit != REDO_POS_NONE && info->deletion_limit != 0 &&
        rp->truncation_minimum > info->deletion_limit) {
        if (!info->quiet) {
            char a[23], b[23];
            offset_text(rp->truncation_minimum, a);
            offset_text(info->deletion_limit, b);
            MessageByID(info->warningrtn, kMsgLogDeleteLimit, a, b);
        }
        return;
    }
    // Files of this database only; on this machine, in a directory the caller named, or the
    // server's own when the server's log is this machine's file.
    const a_scan_log* r = info->request;
    const bool named = r && r->log_directory && *r->log_directory;
    const bool local_allowed = named || Online_ServerIsLocal(info);
    const uint32_t stamp = Online_DatabaseStamp(info);
    // Past the live log's start, no old log is needed any more, the last one included.
    const bool all = rp->truncation_minimum > rp->live_start;
    for (logfile_entry* e = rp->chain; e; e = e->next) {
        // A file ends where the next begins. With starts 100, 500 and 900 and a minimum of 500,
        // the first may go and the loop stops at the second. The last has no successor to judge it
        // by, so it stays unless all may go.
        if (!all && (e->next == nullptr || e->next->start > rp->truncation_minimum)) break;
        if ((e->server_file && rp->server_file) || (!e->server_file && !local_allowed)) continue;
        if ((Online_DelayDeleteOldLogs(info) || Online_DelayDaysDeleteOldLogs(info)) &&
            kept_by_delay(info, e))
            continue;
        if (e->server_file) {
            // The name alone proves nothing, as the file may have changed since the listing; its
            // header is checked again just before the deletion.
            if (!server_file_is_ours(info, e, stamp)) continue;
            const bool gone = OfflineEng_DeleteLog(info, e->name) != 0;
            if (!info->quiet)
                MessageByID(info->logrtn, gone ? kMsgLogServerDeleted : kMsgLogServerKept, e->name);
            if (gone) e->done = 1;
            continue;
        }
        an_offline_file* f = OpenLogFile(e->name, info->encryption_key, nullptr, true, false, false);
        // Both values are read before the file is closed. A file that can't be opened counts as
        // foreign and is kept.
        const bool ours = f && f->vars.db_stamp == stamp && f->header.start == e->start;
        if (f) CloseLogFile(f);
        if (!ours) continue;
        if (!delete_file(e->name, info)) continue;
        const char* mirror_dir = info->mirror_log_directory;
        // The mirror copy goes only after the log itself is gone.
        if (mirror_dir && *mirror_dir && !Online_KeepOldMirrorLogs(info)) {
            const char* base = std::strrchr(e->name, '/');
            // The mirror has the log's name with the last extension replaced: /logs/0001.log and
            // the directory /mirror give /mirror/0001.mlg.
            std::string stem = base ? base + 1 : e->name;
            const size_t dot = stem.rfind('.');
            if (dot != std::string::npos) stem.erase(dot);
            std::string mirror = mirror_dir;
            if (mirror.back() != '/') mirror += '/';
            mirror += stem + ".mlg";
            delete_file(mirror.c_str(), info);
        }
        e->done = 1;
    }
}
