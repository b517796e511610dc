/*
 * Drives a scan of the transaction log as a series of passes. scan_log starts log_process under
 * spawnp; the pass handles entry after entry until something ends it with an exit code, which
 * scan_log turns into another pass, a recovery or its own result. On damage, recover runs the same
 * pass in probing mode from later and later positions until enough entries make sense. All state
 * between passes lives in the a_readlog_info, so every switch that recover changes has to be put
 * back before the normal pass resumes.
 */
#include "dbtools/log/scan_loop.h"

#include <cstdio>

#include "dbtools/log/account_manager.h"
#include "dbtools/log/byte_reader.h"
#include "dbtools/log/log_decoder.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/page_source.h"
#include "dbtools/log/scan_pass.h"
#include "dbtools/log/stub_tables.h"
#include "frame/messages.h"
#include "utils/ut_exit.h"

namespace {

// Marks an id that the entry's header did not supply. An entry that really carried this value
// would be taken as leaving its id out.
constexpr uint32_t NO_ID = 0xFFFFFFFFu;

uint64_t here(a_readlog_info* info) {
    uint64_t p = 0;
    RL_GetCurrentRedoPos(info, &p);
    return p;
}

[[noreturn]] void end_pass(int code) {
    suicide(code);
}

// Stands in for the error callback while probing, when failed reads are expected and should not
// reach the user.
short silent(const char*) {
    return 0;
}

// Exit codes travel as 16-bit values, so the cast restores the sign: 65436 becomes -100, which is
// LOG_EXIT_NO_MORE.
int16_t run_pass(a_readlog_info* info) {
    return static_cast<int16_t>(spawnp(log_process, info));
}

// Where the entries of the log begin: no probe starts before them.
uint64_t first_entry(a_readlog_info* info) {
    const a_log_header* h = info->active;
    if (h == nullptr) return 0;
    // Skips the first page and then the head of the next one; the bracket is what remains of a
    // page without its data and trailer. Without a header there is no lower bound, hence the 0
    // above.
    return h->start + h->page_size + (h->page_size - h->data_size - h->trailer_size);
}

void show(a_message_callback cb, const char* text) {
    // The text is passed as an argument, not as the format, so a percent sign in a table name is
    // printed as it is.
    Message(cb, "%1!s!", text);
}

void position_text(a_readlog_info* info, uint64_t pos, char* out, size_t size) {
    RedoPosCustomString(pos, out, size, &info->pos_format);
}

// Must run before log_process clears entry_length and dump_count, since both the line and the
// dumps use them.
void list_entry(a_readlog_info* info, uint64_t start, uint32_t op) {
    char line[200];
    LogListingLine(info, start, op, static_cast<uint32_t>(info->entry_length),
                   static_cast<int32_t>(info->listing_connection), RL_EntryTable(info), line, sizeof line);
    show(info->logrtn, line);
    const a_scan_log* r = info->request;
    if (r && r->dump_length && info->dump) {
        if (r->hex_dump)
            log_dump_bytes(info, info->dump, info->dump_count, r->dump_length, info->entry_length, 1);
        if (r->char_dump)
            log_dump_bytes(info, info->dump, info->dump_count, r->dump_length, info->entry_length, 0);
    }
}

// The header of an entry, with the ids it leaves out taken from before it. While a probe
// restarts, or while entries may carry a wrong connection, the ids it does carry are told apart.
uint32_t read_header(a_readlog_info* info) {
    const bool watch_table = info->recovering != 0;
    const bool watch_connection = info->recovering || info->wrong_connection;
    const uint32_t table_before = RL_EntryTable(info);
    const uint32_t connection_before = info->entry_connection;
    // The marker goes in before the header is parsed; if it is still there afterwards, the entry
    // left the id out.
    if (watch_table) RL_SetEntryTable(info, NO_ID);
    if (watch_connection) info->entry_connection = NO_ID;
    uint32_t op = 0;
    if (!RL_ProcessLogEntry(info, &op)) end_pass(LOG_EXIT_NO_MORE);
    if (watch_table) {
        if (RL_EntryTable(info) == NO_ID) {
            // The first entry after a jump has no trustworthy predecessor, so it inherits the
            // table in use when the damage was met; later ones inherit from the entry before.
            RL_SetEntryTable(info, info->first_after_restart ? info->saved_table : table_before);
        } else if (op != 0 && RL_FindTable(info, RL_EntryTable(info), 0) == nullptr) {
            // A table id nobody has defined means the probe landed on bytes that only look like an
            // entry.
            end_pass(LOG_EXIT_CORRUPT);
        }
    }
    if (watch_connection) {
        if (info->entry_connection == NO_ID) {
            if (info->recovering && info->first_after_restart) {
                info->entry_connection = info->saved_connection;
                // The saved connection is just an assumption here. The mark outlives the recovery,
                // and the first header of the normal pass that names a connection clears it.
                info->wrong_connection = 1;
            } else {
                info->entry_connection = connection_before;
            }
        } else if (!info->recovering && info->wrong_connection) {
            info->wrong_connection = 0;
            if (info->listing && !info->quiet)
                show(info->msgrtn, "The following ops ARE associated with the correct connection");
        }
    }
    info->first_after_restart = 0;
    return op;
}

// Called after an entry is handled, so the entry at the stop position is still processed, and a
// stop of 0 ends the pass after one entry. With stop 500 and entries at 480 and 510, the scan goes
// on after 480; after 510 a tolerant scan stops normally, while a strict one reports not found
// unless 510 is the safe destination for 500.
void stop_rule(a_readlog_info* info, uint64_t start) {
    const uint64_t stop = info->stop_offset;
    // Tolerant positioning is ended in log_process before the entry is handled, so nothing is left
    // to decide here.
    if (info->positioning && info->tolerant_stop) return;
    if (info->tolerant_stop) {
        if (start >= stop) end_pass(LOG_EXIT_STOP);
        return;
    }
    if (stop == 0 || start == stop) end_pass(LOG_EXIT_STOP);
    if (start < stop) return;
    if ((info->positioning && info->started_at_checkpoint) || RL_GetSafeDestinationPos(info, stop) == start)
        end_pass(LOG_EXIT_STOP);
    end_pass(LOG_EXIT_NOT_FOUND);
}

// Row entries whose handlers take no values (the commit scan), read straight from the page while
// they come: the loop's bookkeeping of each entry without the calls of handlers that do nothing.
// An entry the stop rules may end on, or that needs more than the page in hand, is left to the
// entry-by-entry loop.
void pass_rows(a_readlog_info* info, a_row_skim& run) {
    // An unconfirmed connection needs read_header to watch every id, and a stop of 0 needs
    // stop_rule after the first entry; neither happens on this path.
    if (info->wrong_connection || info->stop_offset == 0) return;
    run.limit = info->stop_offset;
    if (info->backed_up_only && info->live_start < run.limit) run.limit = info->live_start;
    // Table and data end are not carried over from the last call, because the entry-by-entry loop
    // has handled entries in between.
    run.table = nullptr;
    run.data_end_known = 0;
    const a_scan_log* r = info->request;
    a_row_entry e;
    while (RL_SkimRowEntry(info, &run, &e)) {
        // These assignments mirror those in log_process. A field that the loop resets or sets per
        // entry must be kept up here too, or the next ordinary entry and recover would see stale
        // values.
        info->op_start = e.start;
        if (r && r->progress_callback)
            r->progress_callback(r->progress_context, 1,
                                 e.start < info->range_end ? e.start : info->range_end, 0, nullptr);
        info->replay_depth = 0;
        info->replay_budget = 0;
        info->first_after_restart = 0;
        info->current_before_entry = info->current_connection != 0;
        log_enter_connection(info, info->entry_connection);
        info->listing_connection = info->entry_connection;
        info->op->current_table = e.table;
        info->entry_length = 0;
        if (r && r->cancel_callback && r->cancel_callback(r->cancel_arg)) end_pass(LOG_EXIT_CANCELLED);
        info->last_op_start = e.start;
    }
}

}  // namespace

// Runs only under spawnp: the loop has no normal way out, and each end, good or bad, is an exit
// code. The position it starts from is whatever the reader was left at.
int log_process(void* arg) {
    a_readlog_info* info = static_cast<a_readlog_info*>(arg);
    const a_scan_log* r = info->request;
    info->dump_count = 0;
    info->entry_length = 0;
    info->in_checkpoint_pair = 0;
    a_row_skim run{};
    // Skimming is allowed only if nobody needs to see the single entries: probes count them,
    // listings print them, positioning checks them against the stop, and a dump collects their
    // bytes.
    if (!info->recovering && !info->listing && !info->positioning && info->dump == nullptr)
        run.ops = log_row_ops_without_handler(info);
    for (;;) {
        if (run.ops) pass_rows(info, run);
        const uint64_t start = here(info);
        info->op_start = start;
        if (r && r->progress_callback)
            r->progress_callback(r->progress_context, 1, start < info->range_end ? start : info->range_end, 0,
                                 nullptr);
        info->table->SetOperationPos(info->state, start);
        if (info->positioning && info->tolerant_stop && start >= info->stop_offset) end_pass(LOG_EXIT_STOP);
        // Tested before the entry is read, so nothing from live_start onwards reaches a handler.
        if (info->backed_up_only && start >= info->live_start) end_pass(LOG_EXIT_STOP);
        info->replay_depth = 0;
        info->replay_budget = 0;
        const uint32_t op = read_header(info);
        const uint32_t c = info->entry_connection;
        // While probing, only a connection the log has opened is taken for one.
        const bool known = info->recovering && info->accounts && info->accounts->accountExists(c);
        // Op 8 is exempt because it may carry a connection that is not known yet; for any other op
        // an unknown connection means the probe is out of step.
        if (info->recovering && info->accounts && c != 0 && !known && op != 8) end_pass(LOG_EXIT_CORRUPT);
        // Noted before log_enter_connection, which can change the current connection.
        info->current_before_entry = info->current_connection != 0;
        if (c != 0 && op != 8 && (!info->recovering || known)) log_enter_connection(info, c);
        info->listing_connection = info->entry_connection;
        RedoOperation[op](info, RL_EntryTable(info));
        RL_FiniCursor(info);
        LogOpMemReset(info->op);
        if (info->recovering) {
            // Remembers where the first accepted entry of this probe began; recover compares it
            // with the failing position to decide which entry to blame.
            if (info->recovered_ops == 0) info->first_recognised = start;
            info->recovered_ops++;
            info->recovered_bytes += info->entry_length;
            const uint32_t want_ops = r ? r->recovery_ops : 0;
            const uint32_t want_bytes = r ? r->recovery_bytes : 0;
            // Both thresholds must be met. With 3 ops and 0 bytes wanted, the third entry ends the
            // probe; with both 0, a single entry is enough.
            if (info->recovered_ops >= want_ops && info->recovered_bytes >= want_bytes)
                end_pass(LOG_EXIT_RECOVERED);
        } else if (info->listing) {
            list_entry(info, start, op);
        }
        info->entry_length = 0;
        info->dump_count = 0;
        stop_rule(info, start);
        if (r && r->cancel_callback && r->cancel_callback(r->cancel_arg)) end_pass(LOG_EXIT_CANCELLED);
        // Set only once an entry has passed completely. When a later one fails, this is the last
        // good position and op_start the failing one.
        info->last_op_start = start;
    }
}

// Returns the code that ended the scan. Switched and recovered passes are followed by another from
// the reader's current position, so callers never see those two codes.
int scan_log(a_readlog_info* info, uint64_t stop) {
    info->stop_offset = stop;
    info->recovered_ops = 0;
    info->recovered_bytes = 0;
    info->recovering = 0;
    info->recovery_floor = 0;
    for (;;) {
        const uint16_t version = info->active ? info->active->version : 0;
        info->table->Statistic(info->state, RP_CurrentMode(info) ? 1 : 0, version);
        int code = run_pass(info);
        if (code == LOG_EXIT_SWITCHED) continue;
        // The notice is disarmed once shown, so it appears at most once per arming.
        if ((code == LOG_EXIT_NO_MORE || code == LOG_EXIT_STOP) && info->end_notice_armed &&
            RP_CurrentMode(info) == 0) {
            MessageByID(info->logrtn, kMsgLogLiveEnd);
            info->end_notice_armed = 0;
        }
        if (code == LOG_EXIT_CORRUPT) {
            if (!(info->flags & SCAN_RECOVERY)) {
                log_show_pos(info, 1, kMsgLogDamagedBetween, here(info), info->op_start);
                return LOG_EXIT_CORRUPT;
            }
            // Recovery answers LOG_EXIT_RECOVERED, which falls through to the continue below and
            // starts a pass at the new position.
            code = recover(info);
        }
        if (code == LOG_EXIT_NOT_FOUND) {
            log_show_pos(info, 1, kMsgLogStopNotFound, info->stop_offset, ~0ull);
            return code;
        }
        if (code == 0 || code == LOG_EXIT_RECOVERED) continue;
        return code;
    }
}

// Finds a place after the damage where the log can be read again, reports what is skipped and
// leaves the reader there. It tries positions one by one, each with a full log_process pass whose
// effects are discarded. The only return value is LOG_EXIT_RECOVERED, even if nothing was
// recognised; the next pass then meets the end itself.
int recover(a_readlog_info* info) {
    a_logop_interface* table = info->table;
    a_logop_state* state = info->state;
    const a_message_callback errorrtn = info->errorrtn;
    info->saved_table = RL_EntryTable(info);
    info->saved_connection = info->entry_connection;
    // Copied now because the probing passes overwrite both fields.
    const uint64_t last_good = info->last_op_start;
    const uint64_t failing = info->op_start;
    info->recovering = 1;
    info->recovered_ops = 0;
    info->recovered_bytes = 0;
    info->probe_id_count = 0;
    RL_ClearNewTables(info);
    info->first_after_restart = 1;
    info->errorrtn = silent;
    // The real handlers must not see entries that may turn out to be misread bytes, so the stub
    // table takes the calls until the end of the recovery.
    info->table = &LogSTUB;
    const uint64_t log_end = RL_GetLogEndPos(info);
    uint64_t probe = last_good + 1;
    if (probe < first_entry(info)) probe = first_entry(info);
    // A pass that fails again before it passes the last recovery's position must not lead the
    // probes back to the same place.
    if (info->recovery_floor && probe <= info->recovery_floor) probe = info->recovery_floor + 1;
    probe = RL_NextProbe(info, probe);
    RL_SetRedoPosition(info, probe);
    char text[256];
    for (;;) {
        const int code = run_pass(info);
        // The stop came first: the pass goes on from the probe and meets it again.
        if (code == LOG_EXIT_RECOVERED || code == LOG_EXIT_STOP) break;
        const bool ended = code == LOG_EXIT_FILE_END || code == LOG_EXIT_NO_MORE || probe >= log_end;
        if (ended) {
            // The real callback returns first, or the two messages below would go to the silent
            // one.
            info->errorrtn = errorrtn;
            const bool at_end = RL_EndOfData(info) >= probe || probe >= log_end;
            if (info->recovered_ops) {
                if (at_end) {
                    // Fewer entries than asked for is acceptable at the end of the log, since no
                    // more can come; the scan resumes from this probe.
                    snprintf(text, sizeof text,
                             "Warning: Only %u ops and %llu bytes were recognized before the log ended",
                             info->recovered_ops, static_cast<unsigned long long>(info->recovered_bytes));
                    show(info->errorrtn, text);
                    break;
                }
            } else if (at_end) {
                char a[51], b[51];
                position_text(info, failing, a, sizeof a);
                position_text(info, last_good, b, sizeof b);
                snprintf(text, sizeof text, "Entire log after %s (or possibly %s) seems corrupt", a, b);
                show(info->errorrtn, text);
                break;
            }
        }
        probe = RL_NextProbe(info, probe + 1);
        RL_SetRedoPosition(info, probe);
        if (code == LOG_EXIT_CORRUPT) {
            info->errorrtn = silent;
            // Entries accepted before a probe broke down prove nothing, so the count starts over,
            // and the next entry again counts as the first after a restart.
            info->recovered_ops = 0;
            info->recovered_bytes = 0;
            info->first_after_restart = 1;
            info->wrong_connection = 0;
        }
    }
    // What the probes left behind.
    RL_FreeSomeTables(info, RL_NewTables(info));
    RL_ClearNewTables(info);
    for (uint32_t i = 0; i < info->probe_id_count; ++i) {
        // An id may have no account left, for instance when it was noted twice and already removed
        // in this loop.
        if (info->accounts == nullptr || !info->accounts->accountExists(info->probe_ids[i])) continue;
        // destroyActive works on the active account, so the one to remove has to be activated
        // first.
        info->accounts->activateAccount(info->probe_ids[i]);
        log_free_connection_state(info, static_cast<a_connection_state*>(info->accounts->destroyActive()));
    }
    info->probe_id_count = 0;
    // The state just freed may be the current one, so nothing may keep pointing to it.
    info->current_connection = 0;
    info->current_state = nullptr;
    info->entry_connection = 0;
    info->errorrtn = errorrtn;

    char from[51], to[51];
    auto patch = [&](uint64_t start) {
        // The range ends on the byte before the first recognised entry: 1040 is shown as 1039.
        // This changes the field itself, so patch may run only once and after the comparison with
        // failing. It only prints the range; the log is not written.
        info->first_recognised -= 1;
        show(info->errorrtn, "Corruption in log file was detected");
        position_text(info, start, from, sizeof from);
        position_text(info, info->first_recognised, to, sizeof to);
        snprintf(text, sizeof text, "Patch from %s to %s using %s", from, to, "NOP");
        show(info->errorrtn, text);
    };
    auto skipped = [&]() {
        if (!RL_PagesSkipped(info)) return;
        show(info->errorrtn, "Warning: page(s) were skipped in recovery");
        // Clearing the mark keeps a later recovery from reporting the same skipped pages again.
        RL_ClearPagesSkipped(info);
    };
    // Good entries before the failing position mean that the last passed entry was itself wrong.
    // With last good 1000, failing 1100 and recognised 1040, the range is 1000 to 1039; with
    // recognised 1150, it starts at the failing entry and runs from 1100 to 1149.
    if (info->recovered_ops && info->first_recognised < failing) {
        patch(last_good);
        skipped();
        RL_SetRedoPosition(info, last_good);
        struct Suspect {
            a_readlog_info* info;
            uint32_t op;
        } suspect{info, 0};
        // The suspect header is read again only to describe it. It needs its own exit point,
        // because a failed read would otherwise leave recover before the handlers are restored; on
        // failure the details are left out.
        const int got = spawnp(
            [](void* p) -> int {
                Suspect* s = static_cast<Suspect*>(p);
                if (!RL_ProcessLogEntry(s->info, &s->op)) suicide(LOG_EXIT_NO_MORE);
                return 0;
            },
            &suspect);
        if (got == 0) {
            position_text(info, last_good, from, sizeof from);
            snprintf(text, sizeof text, "Suspect op starts at offset\t%s", from);
            show(info->errorrtn, text);
            snprintf(text, sizeof text, "Suspect op type is\t\t%s", Operation_Array[suspect.op]);
            show(info->errorrtn, text);
            const TableDef* t = RL_FindTable(info, RL_EntryTable(info), 0);
            snprintf(text, sizeof text, "Suspect op on table\t\t%s", t ? t->name.text : "(no definition)");
            show(info->errorrtn, text);
            snprintf(text, sizeof text, "Suspect op on connection\t%d",
                     static_cast<int>(info->entry_connection));
            show(info->errorrtn, text);
        }
    } else if (info->recovered_ops) {
        patch(failing);
        skipped();
    } else {
        skipped();
    }
    if (info->wrong_connection && info->listing && !info->quiet)
        show(info->msgrtn, "The following ops may be reported on the incorrect connection");
    info->recovering = 0;
    // Kept for the rest of this scan_log call, so each further recovery has to get past this
    // position.
    info->recovery_floor = probe;
    // Needed even if the probe was already there, because the last pass and the look at the
    // suspect entry moved the reader.
    RL_SetRedoPosition(info, probe);
    info->table = table;
    info->state = state;
    // The normal pass no longer fills in saved ids, so an entry that omits its table or connection
    // takes these instead of what the last probe left.
    RL_SetEntryTable(info, info->saved_table);
    info->entry_connection = info->saved_connection;
    return LOG_EXIT_RECOVERED;
}
