/*
 * Runs a log scan from one parameter block and turns the records it reports into a SQL script, or
 * passes commit records to the caller. TranslateLog checks the parameters, opens a temporary
 * output, fills the scan request and runs the scan through a replaceable table of entry points.
 * The scan calls OutputToFile for each piece of text; filters, held text and a block buffer decide
 * what reaches the descriptor. One a_translate_output carries that state through the callbacks,
 * the set-aside and rejoin steps and the final flush. The script takes its name only after the
 * scan, flush and close have succeeded.
 */
#include "dbtools/logtools/translate_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbfile/dbfile_access.h"
#include "dbfile/dbtools_vars.h"
#include "dbfile/store_iface.h"
#include "dbtools/log/grouped_output.h"
#include "dbtools/log/scan_entry.h"
#include "dbtools/log/scan_range.h"
#include "dbtools/log/sql_table.h"
#include "dbtools/log/stub_tables.h"
#include "dbtools/log/vstore.h"
#include "dbtools/support/output_rule.h"
#include "dbtools/support/toolsupport.h"
#include "frame/frame.h"
#include "frame/std_messages.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/locale/langstring.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/text/ascii.h"
#include "utils/ut_exit.h"
#include "utils/wipe.h"

namespace {

constexpr unsigned kMsgReplaceOutput = 5559;  // (s) the output file exists: replace it?
constexpr unsigned kMsgReplaceReport = 5533;  // (s) a report file exists: replace it?
constexpr unsigned kMsgBadSources = 8055;     // (s) the source list
constexpr unsigned kMsgReplicationWarn = 8010;
constexpr unsigned kMsgBadCombination = 8284;
constexpr unsigned kMsgSingleStreamWarn = 8287;
constexpr unsigned kMsgProgress = 9388;  // (d) percent
constexpr unsigned kMsgUndoWarn = 9614;
constexpr unsigned kMsgCantRemove = 5383;      // (s)
constexpr unsigned kMsgOutputFailed = 5378;    // (s,s) file, reason
constexpr unsigned kMsgCopyFailed = 14848;     // (s,s) output, set-aside file
constexpr unsigned kMsgRenameFailed = 14849;   // (s,s) from, to
constexpr unsigned kMsgKeptPartial = 29660;    // (s) the incomplete script's own name
constexpr unsigned kMsgRewindsOutput = 29782;  // (s) a device or pipe for a script that is rewound

// Marks an absent user id in an entry and a comment that belongs to no particular user.
// parse_sources therefore refuses it as an id typed by the caller.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// The scanner reports its code in 16 bits while the entry-point table uses int, so this and the
// next three functions only convert between the two shapes.
void* scan_init(a_scan_log* request, int* code) {
    int16_t c = 0;
    void* handle = DBScanLogInit(request, &c);
    *code = c;
    return handle;
}
int scan_set_start(void* handle, uint64_t* start) {
    return DBScanLogSetStart(handle, start);
}
int scan_poll(void* handle, uint32_t flags, uint64_t* start, uint64_t* stop) {
    return DBScanLogPoll(handle, int(flags), start, stop);
}
int scan_fini(void* handle, int result, uint32_t report) {
    return DBScanLogFini(handle, int16_t(result), report);
}
const a_scan_entry_points kScanner = {scan_init, scan_set_start, scan_poll, scan_fini};
// Shared by the whole process: a replacement table stays in force for later TranslateLog calls
// until TranslateSetScanEntryPoints is called with null, which restores kScanner.
a_scan_entry_points g_points = kScanner;

}  // namespace

// Progress state kept between callbacks: the offset the scan began at, percent per byte, and the
// last percent told. A scale that is not positive means the range is unknown and no percent is
// sent.
struct a_update_gui_parms {
    a_message_callback progress;
    uint64_t start;
    double scale;
    int last;
};

void TranslateSetScanEntryPoints(const a_scan_entry_points* points) {
    g_points = points ? *points : kScanner;
}

namespace {

// Repeats until every byte is taken, since one write may accept only part. On failure errno holds
// the reason, which the callers pass on to the message.
bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        // The count written comes back as an int32_t, so a single request is held to 1 GiB, which
        // that type can represent.
        const size_t piece = n < (size_t(1) << 30) ? n : size_t(1) << 30;
        const int32_t w = _posix_write(fd, data, piece);
        if (w <= 0) {
            // A write that takes nothing sets no errno, and repeating it could loop forever, so it
            // becomes an I/O error.
            if (w == 0) errno = EIO;
            return false;
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

// The script's first line says the set its texts are in, so that a reload reads them so.
bool write_charset_line(int fd, const std::string& charset) {
    if (charset.empty()) return true;
    const std::string line = "-- Character set: " + charset + "\n";
    return write_all(fd, line.data(), line.size());
}

// The file the script is written to: a temporary until the script is complete.
const std::string& file_of(const a_translate_output* o) {
    return o->output.temp.empty() ? o->name : o->output.temp;
}

// Says that the script could not be written, with the system's reason.
void say_output_failed(a_message_callback cb, const std::string& name, int err) {
    char text[256];
    // An err of 0 would give a text that speaks of success, so EIO stands in for it.
    OSLangString.Strerror(err ? err : EIO, text, sizeof text);
    MessageByID(cb, kMsgOutputFailed, name.c_str(), text);
}

// Used inside the scan's callbacks, where there is no result to hand back. It does not return, so
// code after a call to it may assume the write worked; TranslateLog picks up the exit code from
// spawnp.
[[noreturn]] void output_failed(a_translate_output* o, int err) {
    say_output_failed(o->errorrtn, o->name, err);
    _log_suicide(LOG_EXIT_NO_CLOSE);
    suicide(LOG_EXIT_NO_CLOSE);
}

void flush(a_translate_output* o) {
    if (!TranslateFlush(o)) output_failed(o, errno);
}

// The slow path of out: makes the buffer on first use, then fills and flushes block by block. With
// 10 bytes free and a text of 25, it copies 10, flushes, and leaves 15 buffered.
void out_filling(a_translate_output* o, const char* data, size_t n) {
    if (!o->buffer) {
        o->buffer.reset(new (std::nothrow) char[kTranslateBlock]);
        if (!o->buffer) output_failed(o, ENOMEM);
    }
    while (n > 0) {
        const size_t k = n < kTranslateBlock - o->buffered ? n : kTranslateBlock - o->buffered;
        memcpy(o->buffer.get() + o->buffered, data, k);
        o->buffered += k;
        data += k;
        n -= k;
        if (o->buffered == kTranslateBlock) flush(o);
    }
}
// Every entry of the script comes through here, most of them small.
inline void out(a_translate_output* o, const char* data, size_t n) {
    // The comparison is strict: a text that would exactly fill the block goes to out_filling,
    // which flushes it. Between calls the buffer is therefore never full.
    if (o->buffer && n < kTranslateBlock - o->buffered) {
        memcpy(o->buffer.get() + o->buffered, data, n);
        o->buffered += n;
        return;
    }
    out_filling(o, data, n);
}
void out(a_translate_output* o, const char* text) {
    out(o, text, strlen(text));
}

bool has_id(const std::vector<uint32_t>& ids, uint32_t id) {
    for (uint32_t v : ids)
        if (v == id) return true;
    return false;
}

// Decides by the first mark the entry carries: a user id, then a name, then neither, which counts
// as local. An empty id list lets through each id of a chosen source; a filled one only those
// listed.
bool passes_source(const a_translate_output* o, const a_output_data* e) {
    if (e->user_id != kNone)
        return (o->sources & SRC_QUILLAN) && (o->user_ids.empty() || has_id(o->user_ids, e->user_id));
    if (e->name && e->name[0]) {
        if (!(o->sources & SRC_FERRANT)) return false;
        if (o->sync_ids.empty()) return true;
        for (const std::string& id : o->sync_ids)
            if (id == e->name) return true;
        return false;
    }
    if (o->sources & SRC_LOCAL) return true;
    // With local work left out, a comment that has no mark of its own still passes if its op_value
    // is one of the listed users, so that user's statements keep their comments.
    return e->op_type == OP_COMMENT && has_id(o->user_ids, e->op_value);
}

// Closes an entry once its last piece is written. A statement arriving in three pieces gets its
// ending after the third only. Single-stream scripts and OP_ROW_ARTICLES get a bare newline, the
// rest a "go" line.
void end_of(a_translate_output* o, const a_output_data* e) {
    if (e->continues_next) return;
    if (o->single || e->op_type == OP_ROW_ARTICLES)
        out(o, "\n", 1);
    else
        out(o, "\ngo\n", 4);
}

void entry(a_translate_output* o, const a_output_data* e) {
    out(o, static_cast<const char*>(e->data), e->length);
    end_of(o, e);
}

// Writes the comments and subscription lines gathered while it was unknown whether their row
// passes the filter. It has to run before the row's own text so that they stand above it.
void flush_held(a_translate_output* o) {
    if (!o->held.empty()) out(o, o->held.data(), o->held.size());
    o->held.clear();
}

// Moves what is written so far to a second file and goes on in a new one under the same working
// name. Whether the earlier part is kept is decided in join_aside. An aside file from a previous
// call is removed first, so at most one exists.
void set_aside(a_translate_output* o) {
    // The buffer belongs to the part being set aside, so it must reach the old descriptor before
    // that is closed.
    flush(o);
    if (_posix_close(o->fd) != 0) output_failed(o, errno);
    o->fd = -1;
    if (!o->aside.empty() && _posix_unlink(o->aside.c_str()) != 0 && errno != ENOENT) {
        MessageByID(o->errorrtn, kMsgCantRemove, o->aside.c_str());
        _log_suicide(LOG_EXIT_NO_CLOSE);
    }
    // A name of the one rule for temporaries: what a killed run leaves is swept by the next.
    std::string tmp;
    int fd = OpenTempBeside(file_of(o), &tmp);
    if (fd < 0) output_failed(o, errno);
    // The descriptor served only to reserve an unused name; the rename below replaces the empty
    // file that holds it.
    _posix_close(fd);
    if (_posix_rename(file_of(o).c_str(), tmp.c_str()) != 0) {
        _posix_unlink(tmp.c_str());
        MessageByID(o->errorrtn, kMsgRenameFailed, file_of(o).c_str(), tmp.c_str());
        _log_suicide(LOG_EXIT_NO_CLOSE);
    }
    o->aside = tmp;
    // The rename has just freed this name, so O_EXCL makes the open fail if something else has
    // taken it meanwhile.
    o->fd = _posix_open(file_of(o).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (o->fd < 0) output_failed(o, errno);
    // join_aside may drop the earlier part and leave this file as the whole script, so it gets the
    // heading lines again.
    if (!write_charset_line(o->fd, o->charset)) output_failed(o, errno);
    if (o->single) WriteWarning(o->fd, kMsgSingleStreamWarn);
}

// The scan ended: the output written since the set-aside point follows what was set aside.
void join_aside(a_translate_output* o, bool drop) {
    flush(o);
    if (o->aside.empty()) return;
    // The scan wants only the newer output: the current file is already the script, and deleting
    // the aside file is enough.
    if (drop) {
        _posix_unlink(o->aside.c_str());
        o->aside.clear();
        return;
    }
    // The newer part is appended to the aside file, not the other way round, because the aside
    // text comes first in the script. The current file is reopened for reading, its own descriptor
    // being write-only.
    int from = _posix_open(file_of(o).c_str(), O_RDONLY | O_CLOEXEC, 0);
    int to = _posix_open(o->aside.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0);
    bool ok = from >= 0 && to >= 0;
    char block[4096];
    while (ok) {
        const int32_t n = _posix_read(from, block, sizeof block);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(to, block, size_t(n));
    }
    if (from >= 0) _posix_close(from);
    // A delayed write error may first show at close, so the result counts for the file that was
    // written and not for the one that was read.
    if (to >= 0 && _posix_close(to) != 0) ok = false;
    if (!ok) {
        MessageByID(o->errorrtn, kMsgCopyFailed, o->name.c_str(), o->aside.c_str());
        _log_suicide(LOG_EXIT_NO_CLOSE);
        return;
    }
    // This descriptor refers to the file that the rename is about to replace; text written through
    // it afterwards would be lost with that file.
    _posix_close(o->fd);
    o->fd = -1;
    if (_posix_rename(o->aside.c_str(), file_of(o).c_str()) != 0) {
        MessageByID(o->errorrtn, kMsgRenameFailed, o->aside.c_str(), file_of(o).c_str());
        _log_suicide(LOG_EXIT_NO_CLOSE);
        return;
    }
    o->aside.clear();
    // Opened for appending so that anything the scan still sends lands after the joined text.
    o->fd = _posix_open(file_of(o).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0);
}

}  // namespace

// Nothing buffered, or no open file as in a commit scan, counts as success. On failure errno is
// that of the write.
bool TranslateFlush(a_translate_output* o) {
    if (o->buffered == 0 || o->fd < 0) return true;
    const bool ok = write_all(o->fd, o->buffer.get(), o->buffered);
    // Emptied even when the write failed: part of the block may be in the file already, and a
    // second attempt would repeat those bytes.
    o->buffered = 0;
    return ok;
}

// Writes directly to the descriptor, past the block buffer. Call it only while that buffer is
// empty, as after a flush or before the scan starts; otherwise the warning lands ahead of earlier
// text.
void WriteWarning(int file, uint32_t message) {
    char text[501] = {};
    OSLangString.GetString(message, text, sizeof text);
    std::string block(41, '-');
    block += "\n-- ";
    block += text;
    block += "\n";
    block += std::string(41, '-');
    block += "\n\n";
    write_all(file, block.data(), block.size());
}

namespace {

// The full set of rules, used for filtered scripts and for entry types OutputToFile does not take
// itself. It returns the entry's length even when nothing is written, so a filtered entry looks
// consumed to the scan.
__attribute__((noinline)) int output_entry(a_translate_output* o, a_output_data* e) {
    const int done = int(e->length);
    if (o->selection && !passes_source(o, e)) return done;
    const uint8_t type = e->op_type;
    const bool first_piece = !e->continues_prev;
    switch (type) {
        case OP_SCAN_END:
            // A length of zero is the scan's sign that the part set aside is to be dropped instead
            // of joined.
            join_aside(o, e->length == 0);
            return done;
        case OP_COMMENT:
        case OP_AUDIT:
            // Under a subscription filter the comment cannot be written yet, as its row may be
            // refused. It waits in held until flush_held writes it or the row's end discards it.
            // Comments of users outside user_ids are not kept.
            if (!o->pub_filter)
                out(o, static_cast<const char*>(e->data), e->length);
            else if (e->op_value == kNone || has_id(o->user_ids, e->op_value))
                o->held.append(static_cast<const char*>(e->data), e->length);
            return done;
        case OP_ROW:
        case OP_ROW_ARTICLES:
        case OP_ROW_OLD:
        case OP_ROW_NEW:
            // An entry with no text and no further piece is skipped, because entry would still
            // write its ending and leave a lone "go".
            if (first_piece && e->length == 0 && !e->continues_next) return done;
            if (type != OP_ROW && !o->replication && !o->pub_filter) return done;
            if (o->pub_filter && first_piece) {
                // Picks the one form of the row that suits the subscription. If only the old
                // values matched, old_part is set and new_part is not: OP_ROW_OLD passes,
                // OP_ROW_NEW is refused, and a later OP_ROW is refused too because plain was just
                // cleared. With both set, OP_ROW passes instead.
                if (type == OP_ROW_OLD) {
                    if (!(o->old_part && !o->new_part)) return done;
                    o->plain = false;
                } else if (type == OP_ROW_NEW) {
                    if (!(o->new_part && !o->old_part)) return done;
                    o->plain = false;
                } else {
                    if (!((o->old_part && o->new_part) || o->plain)) return done;
                    o->old_part = o->new_part = false;
                }
                // The row has passed the filter, so its waiting comments are due now, before its
                // first piece.
                flush_held(o);
            }
            entry(o, e);
            return done;
        case OP_SETUSER:
            // The prefix goes before the first piece only; later pieces continue the same option
            // text.
            if (first_piece) out(o, "SETUSER WITH OPTION ");
            entry(o, e);
            return done;
        case OP_STATEMENT:
            if (e->op_value == 1 || e->op_value == 2) return done;
            // Comes before the test for empty text, so waiting comments are written even if the
            // statement itself has none.
            if (o->pub_filter && first_piece) flush_held(o);
            if (first_piece && e->length == 0 && !e->continues_next) return done;
            entry(o, e);
            return done;
        case OP_SETUSER_END:
            out(o, "SETUSER\ngo\n");
            return done;
        case OP_COMMIT:
            if (first_piece && e->length == 0 && !e->continues_next) return done;
            entry(o, e);
            return done;
        case OP_SUBSCRIBE_BY:
        case OP_OLD_SUBSCRIBE_BY:
        case OP_NEW_SUBSCRIBE_BY:
        case OP_SUBSCRIBE_BY_NULL:
        case OP_OLD_SUBSCRIBE_BY_NULL:
        case OP_NEW_SUBSCRIBE_BY_NULL:
            if (o->pub_filter) {
                // These entries come before the row they describe. The flags record which of its
                // values matched, the row cases above read them, and OP_ROW_END clears them.
                if (type == OP_SUBSCRIBE_BY || type == OP_SUBSCRIBE_BY_NULL) o->plain = true;
                if (type == OP_OLD_SUBSCRIBE_BY || type == OP_OLD_SUBSCRIBE_BY_NULL) o->old_part = true;
                if (type == OP_NEW_SUBSCRIBE_BY || type == OP_NEW_SUBSCRIBE_BY_NULL) o->new_part = true;
            }
            if (o->replication) {
                // The subscription line itself appears only in replication output. With a filter
                // it waits with the comments, as it must share the fate of its row.
                if (o->pub_filter) {
                    o->held.append(static_cast<const char*>(e->data), e->length);
                    o->held += "\n";
                } else {
                    out(o, static_cast<const char*>(e->data), e->length);
                    out(o, "\n");
                }
            }
            return done;
        case OP_CALL:
            if (first_piece) out(o, "--");
            out(o, static_cast<const char*>(e->data), e->length);
            return done;
        case OP_ROW_END:
        case OP_UPDATE_ROUTED:
            // Whatever is still held belongs to a row that was not written. Without this reset its
            // comments and flags would pass to the next row.
            o->plain = o->old_part = o->new_part = false;
            o->held.clear();
            return done;
        case OP_DISCARD:
            // Starts the script over. Buffered text is part of what is thrown away, so it is
            // dropped and not flushed.
            o->buffered = 0;
            // Truncating leaves the write position where it was. Without the seek the next write
            // would leave a gap of zero bytes at the start of the file.
            if (_posix_ftruncate(o->fd, 0) != 0 || _posix_lseek(o->fd, 0, SEEK_SET) != 0)
                output_failed(o, errno);
            if (!write_charset_line(o->fd, o->charset)) output_failed(o, errno);
            if (o->single) WriteWarning(o->fd, kMsgSingleStreamWarn);
            return done;
        case OP_SYNC_DELETE_START:
        case OP_SYNC_DELETE_STOP:
        case 45:
            entry(o, e);
            return done;
        case OP_SET_ASIDE:
            set_aside(o);
            return done;
        default:
            return done;
    }
}

}  // namespace

// The scan's output callback. The context is the a_translate_output that TranslateLog cast into
// the request, and the result is the number of bytes consumed.
int OutputToFile(a_output_param* context, a_output_share*, void* record) {
    auto* o = reinterpret_cast<a_translate_output*>(context);
    auto* e = static_cast<a_output_data*>(record);
    // A plain script is mostly comment headers, statements and their ends: these take the short way.
    if (!o->selection && !o->pub_filter) {
        // These cases repeat what output_entry does for the same types when neither selection nor
        // pub_filter is set. A change to either place has to be made in both.
        switch (e->op_type) {
            case OP_COMMENT:
                out(o, static_cast<const char*>(e->data), e->length);
                return int(e->length);
            case OP_ROW:
                if (e->continues_prev || e->length != 0 || e->continues_next) entry(o, e);
                return int(e->length);
            case OP_ROW_END:
                o->plain = o->old_part = o->new_part = false;
                o->held.clear();
                return int(e->length);
            default:
                break;
        }
    }
    return output_entry(o, e);
}

namespace {

// Takes the place of OutputToFile in a commit scan: each record goes to the caller's callback, or
// nowhere if none was given, and no script text is produced.
int OutputCommit(a_output_param* context, a_output_share*, void* record) {
    auto* o = reinterpret_cast<a_translate_output*>(context);
    auto* c = static_cast<a_commit_scan_record*>(record);
    if (o->commit_cb)
        o->commit_cb(o->commit_context, c->position, uint8_t(c->kind), c->transaction, c->connection);
    return 0;
}

// Status 0 opens the range and status 1 reports a position in it. From 1000 to 5000 the scale is
// 0.025, so position 3000 gives 50 percent. The result is 1 in every case, so this callback never
// asks for a stop.
unsigned UpdateStatusCallback(a_update_gui_parms* p, int status, uint64_t position, uint64_t end, char*) {
    if (p == nullptr) return 1;
    if (status == 0) {
        p->start = position;
        // An end that is not beyond the start gives -1, which avoids a division by zero and
        // silences the percents.
        p->scale = end > position ? 100.0 / double(end - position) : -1.0;
        p->last = 0;
    } else if (status == 1 && p->scale > 0 && position >= p->start) {
        double v = double(position - p->start) * p->scale;
        int percent = v > 100 ? 100 : int(v);
        // Only a rise is reported, so many calls within one percent give one message and the
        // figure never goes back.
        if (percent > p->last) {
            p->last = percent;
            MessageByID(p->progress, kMsgProgress, percent);
        }
    }
    return 1;
}

// TRANSLATE_OPT4_POLL_STATUS: the scan asks the caller's status routine (an empty text), at most
// every 20 ms, whether to go on; a non-zero answer ends the scan as cancelled.
struct a_stop_poll {
    a_message_callback statusrtn;
    std::chrono::steady_clock::time_point next;
    // Once set it stays set: later polls answer "stop" without asking the caller again.
    bool stopped = false;
};

// Returns 1 to stop. The time limit starts already expired, so the first call asks at once; with
// calls at 0, 5 and 21 ms the caller is asked at 0 and 21.
uint32_t PollCallerStop(uint64_t arg) {
    auto* poll = reinterpret_cast<a_stop_poll*>(static_cast<uintptr_t>(arg));
    if (poll->stopped) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (now < poll->next) return 0;
    poll->next = now + std::chrono::milliseconds(20);
    poll->stopped = Message(poll->statusrtn, "%1!s!", "") != 0;
    return poll->stopped ? 1 : 0;
}

// Gives PollCallerStop the signature ReaderWait expects, so waiting for a pipe's reader obeys the
// same answer as the scan.
bool stop_asked(void* poll) {
    return PollCallerStop(reinterpret_cast<uintptr_t>(poll)) != 0;
}

struct a_keyword {
    const char* word;
    uint32_t bit;
    int ids;  // 0 none, 1 numbers, 2 texts
};
// Both spellings of a source share one bit. The third value says what may stand in parentheses
// after the word, and keyword compares without regard to case.
const a_keyword kSources[] = {{"all", SRC_ALL, 0},    {"local", SRC_LOCAL, 0},
                              {"QN", SRC_QUILLAN, 1}, {"SQLQuillan", SRC_QUILLAN, 1},
                              {"VZ", SRC_FERRANT, 2}, {"Ferrant", SRC_FERRANT, 2},
                              {"CV", SRC_CORVANE, 0}, {"Corvane", SRC_CORVANE, 0}};

const a_keyword* keyword(const std::string& w) {
    for (const a_keyword& k : kSources)
        if (ascii::equal_nocase(k.word, w.c_str())) return &k;
    return nullptr;
}

std::string trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && ascii::is_space(s[a])) ++a;
    while (b > a && ascii::is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The first source list; false after message 8055.
bool parse_sources(const char* text, a_translate_output* o, bool* has_cv, bool* is_all,
                   a_message_callback cb) {
    // Reads elements such as "local,QN(3;7)", which sets the bits for local and QN and puts 3 and
    // 7 into user_ids. On failure the id lists may be partly filled, so the caller must give up
    // the run.
    std::string list = text;
    uint32_t bits = 0;
    *has_cv = false;
    size_t at = 0;
    // The bound is inclusive so that an empty last element is looked at as well: both "local," and
    // an empty list are refused.
    while (at <= list.size()) {
        size_t comma = at;
        int depth = 0;
        // A comma inside parentheses does not end the element, so "VZ(a,b;c)" is one element with
        // the ids "a,b" and "c".
        while (comma < list.size() && (list[comma] != ',' || depth)) {
            depth += list[comma] == '(' ? 1 : list[comma] == ')' ? -1 : 0;
            ++comma;
        }
        std::string element = trimmed(list.substr(at, comma - at));
        std::string word = element, ids;
        bool with_ids = false;
        size_t paren = element.find('(');
        if (paren != std::string::npos) {
            if (element.back() != ')') return MessageByID(cb, kMsgBadSources, text), false;
            word = trimmed(element.substr(0, paren));
            ids = element.substr(paren + 1, element.size() - paren - 2);
            with_ids = true;
        }
        const a_keyword* k = keyword(word);
        // Refuses unknown words and also ids on a source that takes none, such as "local(1)".
        if (k == nullptr || (with_ids && k->ids == 0)) return MessageByID(cb, kMsgBadSources, text), false;
        bits |= k->bit;
        if (k->bit == SRC_CORVANE) *has_cv = true;
        if (with_ids) {
            size_t p = 0;
            while (p <= ids.size()) {
                size_t semi = ids.find(';', p);
                if (semi == std::string::npos) semi = ids.size();
                std::string id = trimmed(ids.substr(p, semi - p));
                if (k->ids == 1) {
                    char* end = nullptr;
                    unsigned long v = id.empty() ? 0 : strtoul(id.c_str(), &end, 10);
                    // The empty test must come first, as end is still null then. "12x" stops at
                    // the x and is refused; 0 and values from kNone upward are no usable ids.
                    if (id.empty() || *end != 0 || v == 0 || v >= kNone)
                        return MessageByID(cb, kMsgBadSources, text), false;
                    o->user_ids.push_back(uint32_t(v));
                } else {
                    if (id.empty()) return MessageByID(cb, kMsgBadSources, text), false;
                    o->sync_ids.push_back(id);
                }
                p = semi + 1;
            }
        }
        at = comma + 1;
    }
    // Stored only when the whole list is valid. The "all" answer depends on the collected bits,
    // not on which words produced them.
    o->sources = bits;
    *is_all = bits == SRC_ALL;
    return true;
}

// Checks the words and stores nothing. An element with ids, such as "QN(3)", fails because it is
// looked up whole.
bool check_second_list(const char* text, a_message_callback cb) {
    std::string list = text;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const a_keyword* k = keyword(trimmed(list.substr(at, comma - at)));
        if (k == nullptr) return MessageByID(cb, kMsgBadSources, text), false;
        at = comma + 1;
    }
    return true;
}

bool exists(const char* path) {
    a_posix_statbuf st;
    // lstat examines the name itself, so a symbolic link counts as existing even if its target
    // does not. A null or empty path counts as absent.
    return path && *path && _posix_lstat(path, &st) == 0;
}

// Carries the arguments and the result through the single pointer that spawnp hands to run_scan.
struct a_scan_call {
    a_scan_log* request;
    uint64_t start, stop;
    int result;
};

// Runs init, set_start, poll and fini in that order. Once init gives a handle, every normal path
// ends in fini, which receives the code reached so far. The outcome goes into result; the returned
// 0 only says that the function ended normally.
int run_scan(void* arg) {
    auto* c = static_cast<a_scan_call*>(arg);
    int code = 0;
    void* handle = g_points.init(c->request, &code);
    if (handle == nullptr) {
        // Without a handle there is nothing to finish, so fini is left out and the run counts as
        // failed.
        c->result = 1;
        return 0;
    }
    if (code != 0) {
        c->result = code;
        g_points.fini(handle, code, 1);
        return 0;
    }
    int rc = g_points.set_start(handle, &c->start);
    if (rc != 0) {
        c->result = rc;
        g_points.fini(handle, rc, 1);
        return 0;
    }
    rc = g_points.poll(handle, 0, &c->start, &c->stop);
    c->result = g_points.fini(handle, rc, 1);
    return 0;
}

// True, said, when the script or a timeline report would be written over a file the scan reads: the
// log or the logs of its folder, or the running database's files (into inputs).
bool OutputsReadInputs(const a_translate_log_parms* p, bool offline, bool commit_scan,
                       std::vector<std::string>& inputs) {
    // Collects the input files as well as judging the outputs: TranslateLog later reads the
    // character set from this same list, so it must be filled before that.
    if (p->logname && *p->logname) AddFileWithSides(&inputs, p->logname);
    if (p->logdir && *p->logdir) AddFolderFiles(&inputs, p->logdir);
    if (p->mirrorname && *p->mirrorname) AddFolderFiles(&inputs, p->mirrorname);
    if (!offline) DatabaseFilesOf(p->connectparms, &inputs, p->logrtn, p->logrtn);
    // A commit scan writes no script, so its sqlname is not judged, while the timeline reports are
    // in either mode.
    if (!commit_scan && OutputIsInput(p->sqlname, inputs, p->errorrtn)) return true;
    for (const char* report : {p->timeline_json, p->timeline_text})
        if (OutputIsInput(report, inputs, p->errorrtn)) return true;
    return false;
}

// The set the script's texts are in, those of the log's database: named in the header of each of
// its files (the logs and the database), read from the first of the files the scan reads that
// opens. "" when none does.
std::string texts_charset(const std::vector<std::string>& files, const char* key) {
    std::vector<uint8_t> header(MaxDefPageSize(), 0);
    for (const std::string& f : files) {
        a_dbtools_vars vars;
        ClearDBToolsVars(&vars);
        UTErrorCode err{};
        if (!OpenDB(f.c_str(), key, 2, header.data(), &err, &vars, nullptr, true, O_RDONLY, 3)) continue;
        // Copied into a string of its own before CloseDB, so the answer does not depend on vars
        // staying filled.
        std::string label = vars.label1 ? vars.label1 : "";
        CloseDB(&vars);
        if (!label.empty()) return label;
    }
    return std::string();
}

}  // namespace

// Returns 0 when complete, 1 for a refused call or a declined replacement, 255 for a bad source
// list or range, 3 for trouble with an output, LOG_EXIT_CANCELLED for a stop while opening, and
// otherwise the scan's own code. The checks come before the output is opened, so a refusal leaves
// no temporary behind.
int TranslateLog(a_translate_log_parms* p) {
    if (p == nullptr) return 1;
    if (ToolsVersionRefused(p->version, p->errorrtn)) return 1;
    const uint8_t* opt = p->options;
    const bool quiet = opt[0] & 0x01;
    const bool single = opt[2] & 0x02;
    // The two bits are those that become SCAN_DISCARD_ROLLBACKS and SQL_COMMENTS_OFF below;
    // neither can be combined with a single-stream script.
    if (single && ((opt[0] & 0x02) || (opt[1] & 0x20))) {
        MessageByID(p->errorrtn, kMsgBadCombination);
        return 1;
    }
    // The bit is honoured only from version 17004 on; from an older caller it is ignored.
    const bool commit_scan = p->version > 17003 && (opt[3] & 0x02);
    // Without a log file or directory the log is the running database's, read through a connection.
    const bool offline = (p->logname && *p->logname) || (p->logdir && *p->logdir);
    a_translate_output o;
    o.errorrtn = p->errorrtn;
    o.single = single;
    o.replication = opt[1] & 0x02;
    o.selection = opt[2] & 0x08;
    o.pub_filter = p->pub_filter && *p->pub_filter;
    o.commit_cb = p->commit_callback;
    o.commit_context = p->commit_context;
    // Every output is judged against what the scan reads before anything is asked or written.
    std::vector<std::string> inputs;
    if (OutputsReadInputs(p, offline, commit_scan, inputs)) return 3;
    if (!commit_scan) {
        const char* file = p->sqlname ? p->sqlname : "";
        o.name = file;
        // Option bit 0x10 skips this question for the script only. The reports below are asked
        // about regardless, and an answer of 0 declines.
        if (exists(file) && !(opt[0] & 0x10) && MessageByID(p->confirmrtn, kMsgReplaceOutput, file) == 0)
            return 1;
    }
    for (const char* report : {p->timeline_json, p->timeline_text})
        if (exists(report) && MessageByID(p->confirmrtn, kMsgReplaceReport, report) == 0) return 1;
    // Sources before the output file, so a bad list leaves no file behind.
    bool has_cv = false, is_all = true;
    const char* sources = p->sources ? p->sources : "all";
    if (o.selection && !parse_sources(sources, &o, &has_cv, &is_all, p->errorrtn)) return 255;
    if (p->sources2 && !check_second_list(p->sources2, p->errorrtn)) return 255;
    // The range too: a range that is no pair of offsets is a refused parameter, like a bad list.
    uint64_t range_start = 0, range_stop = ~uint64_t(0);
    const bool ranged = p->range && *p->range;
    if (ranged && DBSetScanRange(p->msgrtn, p->range, &range_start, &range_stop) != 0) return 255;
    if (!commit_scan) {
        // The script is made beside its name and takes the name only when complete: an interrupted
        // or failed run leaves the earlier script as it was. A device or pipe is written as the scan
        // goes; a scan that rewinds its script (from the last checkpoint, since a date) needs a file.
        std::string target;
        if ((opt[0] & 0x08 || p->since_date) && OutputTarget(o.name, &target) == 0) {
            MessageByID(p->errorrtn, kMsgRewindsOutput, o.name.c_str());
            return 3;
        }
        // A pipe's reader is waited for until the caller's stop (its status routine, where it is asked).
        a_stop_poll asked{p->statusrtn, std::chrono::steady_clock::now()};
        const bool polled = p->version >= 17004 && (opt[3] & TRANSLATE_OPT4_POLL_STATUS) && p->statusrtn;
        const ReaderWait wait(p->msgrtn, polled ? stop_asked : nullptr, &asked);
        o.fd = OpenUserOutput(o.name, &o.output, nullptr, wait.wait());
        // EINTR here means the wait for a reader was ended by the caller's stop, so it is a
        // cancellation and gets no error message.
        if (o.fd < 0 && errno == EINTR) return LOG_EXIT_CANCELLED;
        if (o.fd < 0) {
            CantOpen(o.name.c_str(), 2, p->errorrtn, OSLangString);
            return 3;
        }
    }

    // Log files read offline open with the key the connection parameters name (DBKEY), as the
    // running database's log does.
    std::string key = offline ? ConnectDatabaseKey(p->connectparms) : std::string();
    // Set up right after the key, so the key's text is wiped on each return from here on.
    WipeOnExit wipe(&key);

    a_scan_log r;
    // Request fields that are not assigned below stay zero or null.
    memset(&r, 0, sizeof r);
    r.client_kind = LOG_CLIENT_TRANSLATOR;
    // The request points into the string itself, so key must not be changed or go away before the
    // scan has ended.
    if (!key.empty()) r.encryption_key = &key[0];
    r.version = 17008;
    r.connect_string = p->connectparms;
    r.output_callback = OutputToFile;
    r.output_param = reinterpret_cast<a_output_param*>(&o);
    r.errorrtn = p->errorrtn;
    r.msgrtn = p->msgrtn;
    r.logrtn = p->logrtn;
    r.warningrtn = p->logrtn;
    r.user_list = p->userlist;
    r.user_list_kind = p->userlisttype;
    r.table_option1 = p->since_date;
    r.log_file_name = p->logname;
    r.table_list = p->tables;
    r.source_filter = p->pub_filter;
    r.recovery_ops = p->recovery_ops;
    r.recovery_bytes = p->recovery_bytes;
    r.handlers = &LogSQL;
    r.source_flags = SQL_OWNER_QUALIFIED;
    r.source_mode = offline ? 1 : 0;
    // One option bit steers three fields together: with it, long values stay inline up to 2097152
    // and are not staged; without it the limit is 256 and they are staged.
    r.inline_limit = (opt[0] & 0x04) ? 2097152 : 256;
    r.stage_long_values = (opt[0] & 0x04) ? 0 : 1;
    r.keep_long_inline = (opt[0] & 0x04) ? 1 : 0;
    r.log_directory = p->logdir;
    r.mirror_log_directory = p->mirrorname;
    r.dump_length = p->dump_length;
    r.hex_dump = (opt[1] & 0x04) != 0;
    r.char_dump = (opt[1] & 0x08) != 0;
    r.pos_pages = (opt[1] & 0x10) != 0;
    r.pos_hex = (opt[1] & 0x40) != 0;
    r.pos_relative = (opt[1] & 0x80) != 0;
    r.deletion_limit = ~uint64_t(0);
    r.application_name = const_cast<char*>("DBTRAN");
    r.timestamp_format = const_cast<char*>("yyyy-mm-dd hh:nn:ss.Ssssss");
    r.timestamp_tz_format = const_cast<char*>("yyyy-mm-dd hh:nn:ss.Ssssss+hh:nn");
    r.time_format = const_cast<char*>("hh:nn:ss.Ssssss");
    r.date_format = const_cast<char*>("yyyy-mm-dd hh:nn");
    r.quiet = quiet;
    // Declared outside the block because the request keeps a pointer to its text. "/a/b.sql" gives
    // "/a", "/b.sql" gives "/", and "b.sql" gives ".".
    std::string out_dir;
    if (!commit_scan) {
        size_t slash = o.name.rfind('/');
        out_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : o.name.substr(0, slash);
        r.output_directory = out_dir.c_str();
    }
    r.timeline_json_file = p->timeline_json;
    r.timeline_text_file = p->timeline_text;
    r.timeline_id_text = p->timeline_id;
    r.stop_after_confirmation = (opt[2] & 0x40) != 0;
    if (r.stop_after_confirmation && p->confirm_offset)
        r.confirmation_offset = strtoull(p->confirm_offset, nullptr, 10);
    uint32_t f = 0;
    if (opt[1] & 0x01) f |= SCAN_VERBOSE;
    if (opt[0] & 0x02) f |= SCAN_DISCARD_ROLLBACKS;
    if (single) f |= SCAN_SINGLE_STORE;
    if (opt[2] & 0x04) f |= SCAN_RECOVERY;
    if (opt[2] & 0x08) f |= 1u << 4;
    if (opt[2] & 0x10) f |= SCAN_REPLAY_ALWAYS;
    if (opt[3] & 0x01) f |= SCAN_NUMBER_AUDIT;
    if (opt[0] & 0x80) f |= SCAN_KEEP_OUTPUT_ON_FAILURE;
    // If both trigger bits are set, marking wins and the comment form is ignored.
    if (opt[0] & 0x20)
        f |= SQL_TRIGGER_MARK;
    else if (opt[0] & 0x40)
        f |= SQL_TRIGGER_COMMENT;
    if (opt[0] & 0x04) f |= SQL_NO_FIRST;
    if (opt[0] & 0x08) f |= SQL_FROM_LAST_CHECKPOINT;
    if (opt[1] & 0x02) f |= SQL_REPLICATION;
    if (opt[1] & 0x20) f |= SQL_COMMENTS_OFF;
    if (opt[2] & 0x01) f |= SQL_AUDIT;
    if (opt[2] & 0x20) {
        f |= SQL_REVERSE;
        r.grouped_output = 1;
    }
    if (opt[2] & 0x80) f |= SQL_UNDO_AS_COMMENT;
    r.flags = f;
    // The scale begins at -1, so no percent is sent before the scan has reported its range.
    a_update_gui_parms gui = {p->statusrtn, 0, -1.0, 0};
    if (!quiet) {
        r.progress_callback = UpdateStatusCallback;
        r.progress_context = &gui;
    }
    a_stop_poll poll{p->statusrtn, std::chrono::steady_clock::now()};
    if (p->version >= 17004 && (opt[3] & TRANSLATE_OPT4_POLL_STATUS) && p->statusrtn) {
        r.cancel_callback = PollCallerStop;
        r.cancel_arg = reinterpret_cast<uintptr_t>(&poll);
    }
    a_scan_call call{&r, range_start, range_stop, 0};
    int result = 0;
    if (ranged) r.tolerant_stop = 1;
    if (result == 0 && !commit_scan) {
        // The character set line has to be the first in the file, so it precedes the warnings.
        // These writes bypass the buffer, which is still empty at this point.
        o.charset = texts_charset(inputs, key.c_str());
        if (!write_charset_line(o.fd, o.charset)) {
            say_output_failed(p->errorrtn, o.name, errno);
            result = 3;
        }
        if (single) {
            WriteWarning(o.fd, kMsgSingleStreamWarn);
            if (!quiet) MessageByID(p->msgrtn, kMsgSingleStreamWarn);
        }
        if (o.replication) {
            WriteWarning(o.fd, kMsgReplicationWarn);
            if (!quiet) MessageByID(p->msgrtn, kMsgReplicationWarn);
        }
        if (opt[2] & 0x80) WriteWarning(o.fd, kMsgUndoWarn);
    }
    // Remembered so that the merge below can be undone after the scan.
    const p_name caller_list = p->userlist;
    p_name extra = nullptr;
    if (result == 0 && o.selection) {
        // The excluded users join the user list as the list kind and the sources ask.
        bool add = is_all || !has_cv ? p->userlisttype != 1 : p->userlisttype == 1;
        // With "all", or a list without CV, the users are added unless the list kind is 1; with CV
        // named in a narrower list it is the reverse. So for kind 1, "local,CV" adds them and
        // "local" does not.
        if (add) {
            extra = ParseNameList(p->excluded_users ? p->excluded_users : "dbmaint,sa", p->errorrtn);
            p->userlist = MergeNameList(p->userlist, extra);
            // The request took the pointer before the merge, and a list that was null then has a
            // new head now.
            r.user_list = p->userlist;
        }
    }
    // The reverse and the table-filtered output have tables of their own.
    if (r.grouped_output)
        r.handlers = &LogReciprocal;
    else if ((p->tables && *p->tables) || (p->pub_filter && *p->pub_filter))
        r.handlers = &LogTableInterface;
    // Comes after the choice above because a commit scan overrides it, whatever tables or filters
    // were given.
    if (commit_scan) {
        r.handlers = &CommitScanInterface;
        r.output_callback = OutputCommit;
    }
    if (result == 0) {
        // A failure of the output's own (a full disk) leaves through the exit point, past run_scan.
        const int left = spawnp(run_scan, &call);
        // call.result is set only if run_scan ran to its end, so an exit code from spawnp takes
        // precedence.
        result = left != 0 ? left : call.result;
    }
    // Done after a failed scan too, because the incomplete script may be kept and should hold all
    // the text produced.
    bool flushed = o.fd < 0 || TranslateFlush(&o);
    // The script lasts through a power cut before it takes the name.
    if (flushed && result == 0 && o.fd >= 0 && !o.output.temp.empty() && _posix_fsync(o.fd) != 0)
        flushed = false;
    // Saved at once, since the close below may overwrite the reason the flush or sync failed.
    int err = errno;
    if (o.fd >= 0 && _posix_close(o.fd) != 0) {
        flushed = false;
        err = errno;
    }
    // A scan that already failed keeps its own code and gets no second message about the output.
    if (!flushed && result == 0) {
        say_output_failed(p->errorrtn, o.name, err);
        result = 3;
    }
    // The name is still set only if a set-aside was never joined, as when the scan ended early.
    if (!o.aside.empty()) _posix_unlink(o.aside.c_str());
    // The caller's list gets back what it was: the excluded users were added for this run.
    if (extra) {
        // The merged list is the caller's nodes followed by extra. A null list gets its null back;
        // otherwise the walk finds the node before extra and cuts there. The cut must precede
        // FreeNameList, or the caller's list would run into freed nodes.
        if (caller_list == nullptr) {
            p->userlist = nullptr;
        } else {
            p_name n = caller_list;
            while (n->next && n->next != extra) n = n->next;
            n->next = nullptr;
        }
        FreeNameList(extra);
    }
    // Output without a temporary, such as a pipe, has nothing to rename. A failed rename sets the
    // result to 3, which leads into the cleanup below.
    if (!o.output.temp.empty() && result == 0 && CommitUserOutput(-1, &o.output) != 0) {
        MessageByID(p->errorrtn, kMsgRenameFailed, o.output.temp.c_str(), o.name.c_str());
        result = 3;
    }
    if (!o.output.temp.empty() && result != 0) {
        // An incomplete script never takes the script's name; kept, it has a name of its own.
        const std::string partial = o.output.target + ".partial";
        // Option bit 0x80 keeps the incomplete text. If it is not set, or the rename fails, the
        // temporary is erased.
        if ((opt[0] & 0x80) && _posix_rename(o.output.temp.c_str(), partial.c_str()) == 0)
            MessageByID(p->errorrtn, kMsgKeptPartial, partial.c_str());
        else
            EraseFile(o.output.temp.c_str(), p->errorrtn, 1);
    }
    return result;
}
