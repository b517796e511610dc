#include "dbtools/log/page_source.h"

#include <cstring>

#include "dbfile/dbfile_access.h"
#include "dbtools/frame/messages.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/offline_log.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

uint64_t min_set(uint64_t a, uint64_t b) {
    if (a == REDO_POS_NONE) return b;
    if (b == REDO_POS_NONE) return a;
    return a < b ? a : b;
}

void pos_text(uint64_t pos, char* out) {
    RedoPosToString(pos, out, 23);
}

void release(a_readlog_info* info) {
    RP_FreeChain(info);
    RP_FreeTimelineMap(info);
    ut_free(info->rp);
    info->rp = nullptr;
}

}  // namespace

void RP_AdoptHeader(a_readlog_info* info, a_log_header* h) {
    info->active = h;
    info->wide_ids = info->wide_proc_ids = 0;
    if (info->rp) info->rp->file_aware_truncation = 0;
    if (h == nullptr) return;
    uint32_t file_aware = 0;
    if (!(h->flags & LOGHDR_CAPS_PRESENT)) {
        info->wide_ids = h->version > 1006;
    } else if (h->cap(48) || h->cap(64)) {
        info->wide_ids = info->wide_proc_ids = file_aware = 1;
    } else {
        info->wide_ids = h->cap(1) || h->cap(3);
        info->wide_proc_ids = h->cap(12);
        file_aware = h->cap(16);
    }
    if (info->rp) info->rp->file_aware_truncation = file_aware;
}

int RP_Init(a_readlog_info* info) {
    info->rp = static_cast<a_readpage_info*>(ut_calloc(sizeof(a_readpage_info)));
    if (info->rp == nullptr) return LOG_EXIT_NO_MEMORY;
    a_readpage_info* rp = info->rp;
    rp->mode = info->source_mode;
    if (info->source_mode != 1) {
        // The live log is read through a server connection, which this source does not make.
        release(info);
        return 1;
    }
    // A failed listing goes on to the open, which fails without a file name.
    if (info->directory_mode && RP_CreateLogFileListing(info)) {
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
        logfile_entry* first = RP_FindOfflineLogFile(info, 0);
        if (first == nullptr) {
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
    rp->live_start = h->start;
    rp->back_position = h->back_position;
    rp->back_limit = h->back_limit;
    rp->truncation_minimum =
        min_set(min_set(h->ltm_truncation, h->replication_truncation), h->sync_truncation);
    rp->sent_position = rp->file_aware_truncation ? h->sent_position : h->ltm_truncation;
    return 0;
}

int RP_Fini(a_readlog_info* info) {
    if (info->offline) Offline_Fini(info);
    info->active = nullptr;
    if (info->rp) release(info);
    return 1;
}

int RP_ReadPage(a_readlog_info* info, void* page, a_page_id id) {
    if (info->rp == nullptr || info->rp->mode != 1) return 0;
    return Offline_ReadPage(info, page, id, 0);
}

int RP_CurrentMode(a_readlog_info* info) {
    return info->rp && info->rp->mode == 1 ? 1 : 0;
}

logfile_entry* RP_FindOfflineLogFile(a_readlog_info* info, uint64_t pos) {
    logfile_entry* e = info->rp ? info->rp->chain : nullptr;
    if (e == nullptr || pos == 0) return e;
    if (pos < e->start) return nullptr;  // the server's directory is listed only online
    logfile_entry* found = e;
    for (; e && e->start <= pos; e = e->next) found = e;
    return found;
}

int RP_ReadFromOfflineDirectory(a_readlog_info* info, uint64_t pos) {
    logfile_entry* e = RP_FindOfflineLogFile(info, pos);
    if (e == nullptr || e->done) return 0;
    ut_strcpy(info->log_file_name, sizeof info->log_file_name, e->name);
    if (Offline_Init(info) != 0) {
        MessageByID(info->errorrtn, kMsgLogCantOpen, e->name);
        return 0;
    }
    a_log_header* h = Offline_Active_hdinfo(info);
    if (h == nullptr) return 0;
    info->rp->mode = 1;
    info->rp->server_file = 0;
    RP_AdoptHeader(info, h);
    info->next_file_start = e->next ? e->next->start : REDO_POS_NONE;
    RL_MoveToStart(info);
    e->done = 1;
    if (!info->quiet) MessageByID(info->logrtn, kMsgLogReading, e->name);
    info->reader_flags |= READER_SWITCHED_FILE;
    return 1;
}

int RP_SetStartPosition(a_readlog_info* info, uint64_t* start, uint64_t* effective) {
    if (info->rp == nullptr) return 0;
    if (!info->directory_mode) {
        RL_MoveToStart(info);
        return 1;
    }
    const bool had_timelines = info->active && info->active->cap(40);
    if (info->rp->mode == 1 && info->offline) Offline_Fini(info);
    info->active = nullptr;
    if (*start == REDO_POS_NONE) *start = 0;
    uint64_t pos = *start;
    if (effective) *effective = pos;
    char previous[4096] = "";
    if (pos != 0) ut_strcpy(previous, sizeof previous, info->log_file_name);
    if (RP_ReadFromOfflineDirectory(info, pos)) {
        logfile_entry* now = RP_FindOfflineLogFile(info, pos);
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
            pos_text(chain->start, a);
            MessageByID(info->errorrtn, kMsgLogBeforeFirst, chain->name, a);
            if (had_timelines) info->next_file_start = chain->start;
            shown = true;
        } else {
            logfile_entry* e = RP_FindOfflineLogFile(info, pos);
            if (e && e->next) {
                pos_text(pos, a);
                pos_text(e->next->start, b);
                MessageByID(info->errorrtn, kMsgLogBetween, e->name, a, e->next->name, b);
                if (had_timelines) info->next_file_start = e->next->start;
                shown = true;
            }
        }
    }
    if (shown && !info->quiet) {
        pos_text(pos, a);
        MessageByID(info->logrtn, kMsgLogCantStart, a);
    }
    return 0;
}

uint64_t RP_GetLogEndPos(a_readlog_info* info) {
    if (info->directory_mode && info->rp && info->rp->directory_end) return info->rp->directory_end;
    return Offline_GetEndPos(info);
}

int RP_GetLatestBackup(a_readlog_info*) {
    return 0;  // online only
}

int RP_SetTruncationPos(a_readlog_info*, int, uint64_t) {
    return 0;  // a log read offline is never truncated
}

int RP_SetLogSentPos(a_readlog_info*, int, uint64_t) {
    return 0;
}

void RP_GetSentPos(a_readlog_info* info, uint64_t* out) {
    *out = info->rp ? info->rp->sent_position : REDO_POS_NONE;
}

void RP_SetSentPos(a_readlog_info* info, uint64_t pos) {
    if (info->rp) info->rp->sent_position = pos;
}
