#include "dbtools/log/scan_entry.h"

#include <cstring>
#include <string>

#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_decoder.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/online_log.h"
#include "dbtools/log/page_source.h"
#include "dbtools/log/readlog.h"
#include "dbtools/log/scan_loop.h"
#include "dbtools/log/scan_pass.h"
#include "frame/messages.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

namespace {

uint64_t here(a_readlog_info* info) {
    uint64_t p = 0;
    RL_GetCurrentRedoPos(info, &p);
    return p;
}

void show(a_message_callback cb, const char* text) {
    Message(cb, "%1!s!", text);
}

// The table list, copied and split: elements at commas, owner and name at the first dot.
bool split_table_list(a_readlog_info* info, const char* list) {
    if (list == nullptr || *list == 0) return true;
    const size_t n = strlen(list);
    char* text = static_cast<char*>(ut_malloc(n + 1));
    uint32_t count = 1;
    for (size_t i = 0; i < n; ++i) count += list[i] == ',';
    a_scan_table_name* names = static_cast<a_scan_table_name*>(ut_calloc(uint64_t(count) * sizeof *names));
    if (text == nullptr || names == nullptr) {
        ut_free(text);
        ut_free(names);
        return false;
    }
    memcpy(text, list, n + 1);
    uint32_t k = 0;
    for (char* element = text;;) {
        char* comma = strchr(element, ',');
        if (comma) *comma = 0;
        char* dot = strchr(element, '.');
        if (dot) {
            *dot = 0;
            names[k].owner = element;
            names[k].name = dot + 1;
        } else {
            names[k].name = element;
        }
        ++k;
        if (comma == nullptr) break;
        element = comma + 1;
    }
    info->table_list_text = text;
    info->table_names = names;
    info->table_name_count = k;
    return true;
}

void free_handle(a_readlog_info* info) {
    RL_Fini(info);
    ut_free(info->dump);
    ut_free(info->table_list_text);
    ut_free(info->table_names);
    ut_free(info->probe_ids);
    ut_free(info);
}

void announce_users(a_readlog_info* info, const a_scan_log* r) {
    if (!(info->flags & SCAN_VERBOSE) || info->quiet) return;
    const a_name* list = static_cast<const a_name*>(r->user_list);
    if (list == nullptr || r->user_list_kind == 0) {
        show(info->msgrtn, "Logging for all users");
        return;
    }
    show(info->msgrtn, r->user_list_kind == 2 ? "exclude users:" : "include users:");
    for (; list; list = list->next) show(info->msgrtn, list->name);
}

int run(int (*fn)(void*), void* arg) {
    return static_cast<int16_t>(spawnp(fn, arg));
}

uint32_t checkpoint_flag(a_readlog_info* info) {
    return info->client_kind == LOG_CLIENT_TRANSLATOR ? info->in_checkpoint_pair : 0;
}

uint64_t stop_position(a_readlog_info* info) {
    const uint64_t p = here(info);
    return info->backed_up_only && p > info->live_start ? info->live_start : p;
}

struct PollArgs {
    a_readlog_info* info;
    int message;
    uint64_t* start;
    uint64_t* stop;
    int result;
};

int poll(void* arg) {
    PollArgs* a = static_cast<PollArgs*>(arg);
    a_readlog_info* info = a->info;
    const a_scan_log* r = info->request;
    const bool has_start = a->start && *a->start != 0;
    const uint64_t first = has_start ? *a->start : here(info);
    const uint64_t requested = has_start ? *a->start : REDO_POS_NONE;
    const uint64_t stop = a->stop ? *a->stop : REDO_POS_NONE;
    // The end of the log serves progress reports only: online it is a question to the server.
    info->range_end = stop != 0 && stop != REDO_POS_NONE && stop != requested ? stop
                      : r->progress_callback                                  ? RP_GetLogEndPos(info)
                                                                              : REDO_POS_NONE;
    if (r->progress_callback) {
        r->progress_callback(r->progress_context, 0, first, info->range_end, nullptr);
        r->progress_callback(r->progress_context, 1, first, 0, nullptr);
    }
    RL_ResetPageValid(info);
    info->listing = (info->flags & SCAN_VERBOSE) != 0;
    if (requested != REDO_POS_NONE) {
        if (a->message > 0)
            log_show_pos(info, 0, static_cast<uint32_t>(a->message), requested, REDO_POS_NONE);
        info->table->SetMoveTo(info->state, 1);
        info->positioning = 1;
        info->requested_start = requested;
        int code = scan_log(info, requested);
        info->positioning = 0;
        if ((info->flags & SCAN_VERBOSE) && !info->quiet) show(info->msgrtn, "Moving complete");
        // A single log file ends with 253 where a directory or the live log has no more. A start
        // at the log's end (nothing written since, the usual case of a recorded progress) is found
        // though no entry begins there yet; the end may be told as the next page's first slot. So
        // is a start at a checkpoint that ends the log (a database writes one when it closes): the
        // start's positioning read it, and nothing follows it. So is the start of a live log that
        // holds no entry yet (the end of the log renamed before it): its entries begin after its
        // header page.
        if (code == LOG_EXIT_NO_MORE || code == LOG_EXIT_FILE_END) {
            const uint64_t end = RP_GetLogEndPos(info);
            if (end == requested || RL_NextProbe(info, end) == RL_NextProbe(info, requested) ||
                RL_GetSafeDestinationPos(info, requested) == end || info->start_checkpoint == requested)
                code = LOG_EXIT_STOP;
        }
        info->start_checkpoint = 0;  // the start's positioning is used up
        if (code == LOG_EXIT_NO_MORE || code == LOG_EXIT_FILE_END) {
            log_show_pos(info, 1, kMsgLogStartNotFound, requested, REDO_POS_NONE);
            info->table->SetMoveTo(info->state, 0);
            a->result = LOG_EXIT_NOT_FOUND;
            return 0;
        }
        if (code != 0 && code != LOG_EXIT_STOP) {
            info->table->SetMoveTo(info->state, 0);
            a->result = code;
            return 0;
        }
        a->result = code;
    }
    if (info->listing && !info->quiet) {
        show(info->logrtn, "Position   Operation\t\t Len CID TID");
        show(info->logrtn, "========   =========\t\t === === ===");
    }
    info->table->SetMoveTo(info->state, 0);
    info->positioning = 0;
    if (!(requested != REDO_POS_NONE && a->stop && *a->stop == requested)) a->result = scan_log(info, stop);
    if (a->result == LOG_EXIT_STOP) a->result = 0;
    return 0;
}

}  // namespace

void* DBScanLogInit(a_scan_log* request, int16_t* code) {
    a_readlog_info* info = static_cast<a_readlog_info*>(ut_calloc(sizeof(a_readlog_info)));
    if (info == nullptr) {
        *code = LOG_EXIT_NO_MEMORY;
        return nullptr;
    }
    if ((request->flags & SCAN_VERBOSE) && request->dump_length) {
        info->dump = static_cast<uint8_t*>(ut_malloc(uint64_t(request->dump_length) + 1));
        if (info->dump == nullptr) {
            ut_free(info);
            *code = LOG_EXIT_NO_MEMORY;
            return nullptr;
        }
        info->dump_length = request->dump_length;
    }
    ReadLogInfoFromRequest(info, request);
    info->current_date = LOG_NO_DATE;
    info->tolerant_stop = request->tolerant_stop;
    info->backed_up_only = (request->source_flags & 0x2) != 0;
    info->live_start = REDO_POS_NONE;
    info->table = request->handlers;
    if (info->table == nullptr || !split_table_list(info, request->table_list)) {
        *code = info->table == nullptr ? LOG_EXIT_FAILURE : LOG_EXIT_NO_MEMORY;
        ut_free(info->dump);
        ut_free(info);
        return nullptr;
    }
    const int opened = RL_Init(info);
    if (opened != 0) {
        *code = static_cast<int16_t>(opened);
        ut_free(info->dump);
        ut_free(info->table_list_text);
        ut_free(info->table_names);
        ut_free(info);
        return nullptr;
    }
    if (info->source_mode == 0 && request->application_name && *request->application_name &&
        !AuditUsageOnline(request->application_name, static_cast<void*>(info->online))) {
        *code = LOG_EXIT_FAILURE;
        RL_Fini(info);
        ut_free(info->dump);
        ut_free(info->table_list_text);
        ut_free(info->table_names);
        ut_free(info);
        return nullptr;
    }
    RL_GetGeneration(info, &request->generation);
    const a_log_header* h = info->active;
    request->version = h->version;
    request->log_start = h->start;
    request->page_size = h->page_size;
    info->pos_format.base_offset = h->start;
    info->pos_format.page_size = h->page_size;
    info->requested_start = h->start;
    RL_MoveToStart(info);
    info->state = info->table->Init(request, info->op, info->source_mode == 0 ? info->server_option : 0,
                                    info->source_mode == 0 ? info->collation : nullptr);
    if (info->state == nullptr) {
        *code = LOG_EXIT_FAILURE;
        free_handle(info);
        return nullptr;
    }
    if (request->language_level != 0) info->inline_limit = request->inline_limit;
    RL_SetUserList(info, request->user_list_kind == 1 ? 1 : 0, static_cast<a_name*>(request->user_list));
    announce_users(info, request);
    if (info->table->ScanStart(info->state, h->start) == 0) {
        info->table->Fini(info->state);
        *code = LOG_EXIT_FAILURE;
        free_handle(info);
        return nullptr;
    }
    return info;
}

int DBScanLogSetStart(void* handle, uint64_t* start) {
    a_readlog_info* info = static_cast<a_readlog_info*>(handle);
    if (info == nullptr || start == nullptr) return LOG_EXIT_FAILURE;
    if (info->active && info->active->version > 38 && *start != 0 && *start != REDO_POS_NONE &&
        info->accounts == nullptr)
        run(
            [](void* p) -> int {
                do_startup(static_cast<a_readlog_info*>(p));
                return 0;
            },
            info);
    info->requested_start = *start;
    struct Args {
        a_readlog_info* info;
        uint64_t* start;
    } args{info, start};
    const int code = run(
        [](void* p) -> int {
            Args* a = static_cast<Args*>(p);
            suicide(RL_SetStartPosition(a->info, a->start) ? LOG_EXIT_FILE_END : LOG_EXIT_NOT_FOUND);
        },
        &args);
    if (*start == REDO_POS_NONE) *start = 0;
    // Positioned before the start (at a checkpoint or the log start): the positioning pass may
    // pass the start inside an entry.
    info->started_at_checkpoint = here(info) != *start;
    return code == LOG_EXIT_FILE_END ? 0 : code;
}

int DBScanLogPoll(void* handle, int message, uint64_t* start, uint64_t* stop) {
    a_readlog_info* info = static_cast<a_readlog_info*>(handle);
    if (info == nullptr) return LOG_EXIT_FAILURE;
    PollArgs args{info, message, start, stop, 0};
    const int code = run(poll, &args);
    return code != 0 ? code : args.result;
}

int DBScanLogSetStop(void* handle, int16_t code) {
    a_readlog_info* info = static_cast<a_readlog_info*>(handle);
    if (info == nullptr) return code;
    if (info->table->ScanStop(info->state, stop_position(info), code == 0, checkpoint_flag(info)) == 0)
        return 1;
    return code;
}

int DBScanLogReset(void* handle, int16_t code) {
    a_readlog_info* info = static_cast<a_readlog_info*>(handle);
    if (info == nullptr || info->table == nullptr) return code;
    if (info->table->ScanReset(info->state, info->request ? info->request->sync_metadata : nullptr) == 0)
        return 1;
    return code;
}

int DBScanLogSetTrunc(void* handle, int kind, uint64_t position) {
    a_readlog_info* info = static_cast<a_readlog_info*>(handle);
    if (info == nullptr) return 0;
    return RP_SetTruncationPos(info, kind, position);
}

int DBScanLogFini(void* handle, int16_t code, uint32_t report) {
    a_readlog_info* info = static_cast<a_readlog_info*>(handle);
    if (info == nullptr) return code;
    int result = code;
    uint32_t normal = code == 0;
    if (code != LOG_EXIT_NO_CLOSE && code != LOG_EXIT_CANCELLED) {
        // A connection still open where the log ended is closed at the end that was said, not at
        // the page the reader would have read next.
        if (code == LOG_EXIT_FILE_END || code == LOG_EXIT_NO_MORE) {
            if (info->table && info->state) info->table->SetOperationPos(info->state, RL_EndMet(info));
        }
        run(
            [](void* p) -> int {
                do_shutdown(static_cast<a_readlog_info*>(p));
                return 0;
            },
            info);
        if (code == LOG_EXIT_STOP || code == LOG_EXIT_FILE_END || code == LOG_EXIT_NO_MORE ||
            code == LOG_EXIT_MOVED || code == LOG_EXIT_SYNC_END) {
            result = 0;
            normal = 1;
        }
    }
    // Whatever an interrupted shutdown left, and everything after a failure of the consumer.
    log_drop_connections(info);
    // A table named that the whole scan never met is no table of this log: an output without it
    // would look like one of a table nobody changed.
    if (result == 0 && normal) {
        for (uint32_t i = 0; i < info->table_name_count; ++i) {
            const a_scan_table_name& e = info->table_names[i];
            if (e.seen) continue;
            const std::string name = e.owner ? std::string(e.owner) + "." + e.name : std::string(e.name);
            MessageByID(info->errorrtn, kMsgLogNoSuchTable, name.c_str());
            result = DB_TOOLS_NOT_FOUND;
        }
    }
    const uint64_t position = report ? stop_position(info) : REDO_POS_NONE;
    if (info->table && info->state) {
        // The consumer's last output is written as the scan stops; when that fails (a full disk) it
        // leaves through the exit point, caught here so that the scan's state is freed all the same.
        struct Stop {
            a_readlog_info* info;
            uint64_t position;
            uint32_t normal;
            int stopped;
        } stop{info, position, normal, 0};
        const int left = run(
            [](void* p) -> int {
                auto* s = static_cast<Stop*>(p);
                s->stopped = s->info->table->ScanStop(s->info->state, s->position, s->normal,
                                                      checkpoint_flag(s->info));
                return 0;
            },
            &stop);
        if (left != 0)
            result = left;
        else if (stop.stopped == 0)
            result = 1;
        info->table->Fini(info->state);
    }
    free_handle(info);
    return result;
}
