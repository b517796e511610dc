// Moving every table's rows from the old database to the new one during a reload: in batch mode
// through the client (wide fetches into an insert cursor), in pipe mode server to server through
// a named pipe, the old server unloading into it in a worker thread while the new server loads
// from it in the caller's thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/support/sql_text.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/reload.h"
#include "dbtools/unload/statements.h"
#include "dbtools/unload/text_utils.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "osthreads.h"
#include "utils/containers/dynbuf.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"
#include "utils/os/prodfile.h"
#include "utils/ut_alloc.h"
#include "utils/ut_cas.h"
#include "utils/ut_exit.h"

namespace {

// Messages of the data load's own.
constexpr unsigned kMsgReloadBusy = 29610;
constexpr unsigned kMsgPipeDirectory = 29611;

// The table being moved in pipe mode, shared by the caller's thread and the worker: written by
// the caller only while the worker waits on EStmtReady.
struct a_table_info {
    // The strings are copies, so the worker doesn't depend on the caller's buffers. An empty
    // select means the statement is built without one, for the whole table.
    an_unload_info* run;
    std::string table, owner, pipe, select;
    bool stop;
};

// One data load in pipe mode per process: its state is process-wide.
std::atomic<bool> g_pipe_load_busy{false};
a_table_info TableInfo;
// Signalled by the caller when TableInfo describes the next table or asks the worker to stop.
a_ut_pthread_semaphore EStmtReady;
// Signalled by the worker once per table, when it has finished with TableInfo. The caller must
// take each signal, or the next table would seem done before it began.
a_ut_pthread_semaphore EStmtExecuted;
// Set to zero for each table and raised when that side's statement has ended, whether it worked or
// not. They are polled rather than waited on because the waiting side has to go on cancelling
// meanwhile.
uint32_t load_done;
uint32_t unload_done;
// Null when no worker runs, which is how pipe_table knows that it must start one.
an_os_thread g_worker;
uint64_t g_fifo_counter = 0;

// Adds one by compare and swap, trying again when another thread got in between. The loop needs
// CSwap to leave the current value in e when it fails.
void raise(uint32_t* counter) {
    uint32_t e = __atomic_load_n(counter, __ATOMIC_SEQ_CST);
    while (!CSwap(counter, &e, e + 1)) {
    }
}

bool is_set(uint32_t* counter) {
    return __atomic_load_n(counter, __ATOMIC_SEQ_CST) != 0;
}

void sleep_ms(unsigned ms) {
    usleep(ms * 1000);
}

// Opening the pipe at both ends at once frees a partner blocked in opening it.
void release_fifo(const std::string& pipe) {
    if (pipe.empty()) return;
    // On Linux a FIFO opened for reading and writing doesn't block and counts as both ends, so it
    // wakes a partner waiting in open at either one. The pause gives that partner time to get
    // through before this descriptor closes.
    int fd = _posix_open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
    sleep_ms(100);
    if (fd >= 0) _posix_close(fd);
}

// The directory of the pipes: the user's own, 0700, not reached through a link, so that no other
// user can read the rows passing through or put a pipe of theirs in place of ours.
bool pipe_directory(an_unload_info* run, std::string* dir) {
    char root[4097];
    GetUnixResourceRoot(root, sizeof root);
    *dir = std::string(root) + "/kxunload-" + std::to_string(static_cast<unsigned long>(getuid()));
    mkdir(root, 0777);
    // Results of mkdir are not looked at, since the directories may exist from earlier runs. An
    // existing one keeps its owner and mode, so the lstat below decides: 0700 passes, while 0755
    // leaves 055 under the mask and is refused.
    mkdir(dir->c_str(), 0700);
    struct stat st;
    if (lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        MessageByID(run->db->error_callback, kMsgPipeDirectory, dir->c_str());
        return false;
    }
    return true;
}

// Has the signature spawnp calls, so that an exit taken while the statement is built comes back to
// the worker as a nonzero result.
int do_MakeUnloadStatement(void* statement) {
    a_table_info& t = TableInfo;
    MakeUnloadStatement(t.run, static_cast<a_dynb*>(statement), t.owner.c_str(), t.table.c_str(),
                        t.pipe.c_str(), t.select.empty() ? nullptr : t.select.c_str());
    return 0;
}

// Each turn waits for EStmtReady, unloads one table into its pipe, raises unload_done and signals
// EStmtExecuted. The unload blocks while the pipe has no reader or is full, so it depends on the
// load running in the caller's thread at the same time.
void LoadTblThread(void*) {
    // A writer whose reader went away gets EPIPE here rather than a signal that ends the process
    // (a server in this process writes the pipe from this thread).
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    a_dynb statement{};
    for (;;) {
        ut_pthread_waiton_semaphore(&EStmtReady);
        a_table_info& t = TableInfo;
        if (t.stop) break;
        an_unload_info* run = t.run;
        bool ok = spawnp(do_MakeUnloadStatement, &statement) == 0 && dynb_null(&statement) &&
                  ExecImmediateNoSuicide(run->old_conn, statement.data, 0);
        // Raised before the wait for load_done below. When both statements fail, each side waits
        // for the other's flag, and raising it later would leave both waiting for ever.
        raise(&unload_done);
        if (!ok) {
            // The load may wait for rows that will not come: stop it and free its open.
            CancelDBRequest(run->new_conn);
            release_fifo(t.pipe);
            // The cancel is repeated every second because an earlier one may have come before the
            // load was under way.
            while (!is_set(&load_done)) {
                sleep_ms(1000);
                CancelDBRequest(run->new_conn);
            }
        }
        ut_pthread_signal_semaphore(&EStmtExecuted);
    }
    // Clears the whole capacity and not just the current length, because a longer statement of an
    // earlier table may have left its end in the same buffer.
    if (statement.data) explicit_bzero(statement.data, statement.capacity);
    dynb_fini(&statement);
}

bool start_worker(an_unload_info* run) {
    // Set before the thread begins, so the worker finds them in place. It's started attachable so
    // that stop_worker can wait for its end.
    TableInfo.stop = false;
    TableInfo.run = run;
    g_worker = OS_Begin_Thread_Attachable(LoadTblThread, nullptr, 16384, nullptr, "load_table_thread", 0);
    return g_worker != nullptr;
}

// May be called only while the worker waits on EStmtReady, that is after the last table's
// EStmtExecuted was taken. Without a worker it does nothing, so LoadData can call it after
// pipe_table has already stopped one.
void stop_worker() {
    if (!g_worker) return;
    TableInfo.table.clear();
    TableInfo.owner.clear();
    TableInfo.pipe.clear();
    TableInfo.select.clear();
    TableInfo.stop = true;
    ut_pthread_signal_semaphore(&EStmtReady);
    // Once this returns, nothing else uses TableInfo or the semaphores, and LoadData may close
    // them.
    OS_WaitOnThreadTermination(g_worker);
    g_worker = nullptr;
}

// One table through a pipe; false when it failed.
bool pipe_table(an_unload_info* run, const char* owner, const char* table, const char* table_id,
                const std::string& dir) {
    std::string select;
    if (run->db->extracting) {
        char* s = BuildSelect(run, owner, table, table_id, nullptr, nullptr, 0);
        if (s) select = s;
        ut_free(s);
    }
    // The process number and a counter that is never reset give each table its own name.
    const std::string pipe = dir + "/pipe-" + std::to_string(getpid()) + "-OTYNP_table-extrbld-" +
                             std::to_string(++g_fifo_counter);
    // mkfifo fails on an existing name, and an ended process with the same number may have left
    // one.
    _posix_unlink(pipe.c_str());
    if (mkfifo(pipe.c_str(), 0600) != 0) {
        CantOpen(pipe.c_str(), 3, run->db->error_callback, OSLangString);
        return false;
    }
    // A failed load stops its worker, so the table after it finds none and starts a new one here.
    if (!g_worker && !start_worker(run)) {
        _posix_unlink(pipe.c_str());
        WriteError(run, 29528, 0);
        return false;
    }
    // The worker is idle at this point. Flags left from the previous table would end the failure
    // loops before the other side had really finished.
    __atomic_store_n(&load_done, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&unload_done, 0u, __ATOMIC_SEQ_CST);
    a_dynb load{};
    MakeLoadTable(run, &load, owner, table, nullptr, pipe.c_str(), nullptr, 1);
    TableInfo.table = table;
    TableInfo.owner = owner;
    TableInfo.pipe = pipe;
    TableInfo.select = select;
    // From here until EStmtExecuted is taken, TableInfo belongs to the worker and must not be
    // written.
    ut_pthread_signal_semaphore(&EStmtReady);
    const bool loaded = load.data && ExecImmediateNoSuicide(run->new_conn, load.data, 1);
    // Raised on failure too, since a worker whose unload failed waits for this flag.
    raise(&load_done);
    bool ok = loaded;
    if (!loaded) {
        // The unload may be blocked in opening the pipe or in writing to it, so its request is
        // cancelled and the pipe is opened from here. Both are repeated each second until the
        // worker reports its end.
        CancelDBRequest(run->old_conn);
        release_fifo(pipe);
        while (!is_set(&unload_done)) {
            sleep_ms(1000);
            CancelDBRequest(run->old_conn);
            release_fifo(pipe);
        }
    }
    // Taken on success and on failure alike, which keeps the two semaphores in step and hands
    // TableInfo back to the caller.
    ut_pthread_waiton_semaphore(&EStmtExecuted);
    // An unload that failed fails the table even when the load saw a clean end of its rows.
    if (DisplayIfSQLError(run->old_conn, 1)) ok = false;
    if (!loaded) stop_worker();  // the next table gets a worker of its own
    dynb_fini(&load);
    // The name goes only after both servers have finished with the pipe.
    _posix_unlink(pipe.c_str());
    return ok;
}

// The names of the columns moved, in the order of the SELECT.
std::string column_names(an_unload_info* run, const char* table_id, unsigned* count) {
    // Ordering by column_id matters: batch_table binds the fetched values to this list by
    // position, so another order would put values into the wrong columns.
    std::string query = run->db->extracting
                            ? std::string("SELECT column_name FROM ty_extract_columns WHERE table_id = ") +
                                  table_id + " ORDER BY column_id "
                            : std::string("SELECT column_name FROM SYSCOLUMN WHERE table_id = ") + table_id +
                                  " ORDER BY column_id";
    std::string list;
    *count = 0;
    OpenCursor(run->old_conn, CURSOR_COLUMNS, query.c_str(), 0);
    while (NextRow(run->old_conn, CURSOR_COLUMNS)) {
        if (*count) list += ", ";
        list += SqlQuotedName(Field(run->old_conn, CURSOR_COLUMNS, 0));
        ++*count;
    }
    CloseCursor(run->old_conn, CURSOR_COLUMNS);
    return list;
}

// Packs the arguments, because spawnp hands its function a single pointer.
struct BatchTable {
    an_unload_info* run;
    const char* owner;
    const char* table;
    const char* table_id;
};

// One table through the client; leaves through the exit point on an SQL error.
int batch_table(void* arg) {
    auto* b = static_cast<BatchTable*>(arg);
    an_unload_info* run = b->run;
    a_cursor_state* old = run->old_conn;
    a_dynb order{};
    // Collects the primary key columns as the order of the SELECT. For a key of id and no the text
    // grows to "id, no, " and loses its last two characters; a table without a key leaves it
    // empty.
    if (!run->db->unordered) {
        std::string q =
            std::string("SELECT column_name, pkey, column_id FROM SYS.SYSCOLUMN c WHERE table_id = ") +
            b->table_id + " " +
            (run->db->extracting ? "AND column_id IN (SELECT ec.column_id FROM ty_extract_columns ec "
                                   "WHERE ec.table_id = c.table_id) "
                                 : "") +
            "ORDER BY column_id";
        OpenCursor(old, CURSOR_COLUMNS, q.c_str(), 0);
        while (NextRow(old, CURSOR_COLUMNS)) {
            const char* pkey = NullField(old, CURSOR_COLUMNS, 1);
            if (!pkey || (pkey[0] != 'Y' && pkey[0] != 'y')) continue;
            AppendIdent(&order, Field(old, CURSOR_COLUMNS, 0), 1);
            dynb_appstr(&order, ", ");
        }
        CloseCursor(old, CURSOR_COLUMNS);
        if (order.length >= 2) order.length -= 2;
    }
    unsigned columns = 0;
    // Releases the text on each of the returns below, as FreeSelect does for the SELECT.
    struct FreeOrder {
        a_dynb* order;
        ~FreeOrder() { dynb_fini(order); }
    } free_order{&order};
    char* select = BuildSelect(run, b->owner, b->table, b->table_id, &order, &columns, 1);
    if (!select) {
        NoMemory(1, run->db->error_callback);
        return 1;
    }
    if (run->db->verbosity == 2 && run->db->extracting) Message(run->db->message_callback, "%1!s!", select);
    unsigned names = 0;
    const std::string list = column_names(run, b->table_id, &names);
    struct FreeSelect {
        char* text;
        ~FreeSelect() { ut_free(text); }
    } free_select{select};
    OpenCursor(old, CURSOR_TABLEDATA, select, 0);
    const int per_fetch = RowsPerFetch(RowSize(old, CURSOR_TABLEDATA, 0), NBFields(old, CURSOR_TABLEDATA));
    columns = NBFields(old, CURSOR_TABLEDATA);
    std::string insert =
        "INSERT INTO " + SqlQuotedName(b->owner) + "." + SqlQuotedName(b->table) + " (" + list + ") VALUES (";
    // One marker for each fetched column: three columns give "?, ?, ?".
    for (unsigned i = 0; i < columns; ++i) insert += i ? ", ?" : "?";
    insert += ")";
    // The same cursor number is open on both connections at once, the SELECT on the old one and
    // the INSERT on the new one.
    OpenCursor(run->new_conn, CURSOR_TABLEDATA, insert.c_str(), 0);
    int n = per_fetch;
    long moved = 0;
    for (bool first = true;; first = false) {
        // Zero ends the rows and a positive result is the number fetched. -1 is a single row with
        // a cut value, which is passed on and counted as one; anything lower means several rows,
        // which are fetched again singly.
        int got = WideFetch(old, CURSOR_TABLEDATA, first ? 1 : 0, n);
        if (got == 0) break;
        if (got < -1) {
            // Several rows, one value cut: those rows again, one at a time from now on.
            if (!Refetch(old, CURSOR_TABLEDATA, got)) return 1;
            // Stays at one for the rest of the table, so the slower way is taken only by tables
            // that need it.
            n = 1;
            continue;
        }
        if (!WidePut(run->new_conn, old, CURSOR_TABLEDATA, first ? 1 : 0, static_cast<int>(columns), n, got))
            return 1;
        moved += got == -1 ? 1 : got;
        if (run->db->verbosity == 2)
            UIMessageByID(run, run->db->message_callback, 5561, 2, b->table, std::to_string(moved).c_str());
    }
    CloseCursor(run->new_conn, CURSOR_TABLEDATA);
    // Commits table by table, and only on the new connection; the old one is just read.
    DoCommit(run->new_conn);
    CloseCursor(old, CURSOR_TABLEDATA);
    return 0;
}

// found stays false when the table has no catalogue row or its count is null, and LoadData then
// shows the message without a count.
struct RowCount {
    an_unload_info* run;
    const char* owner;
    const char* table;
    std::string rows;
    bool found;
};

// The old table's row count as the catalogue holds it.
int row_count(void* arg) {
    auto* rc = static_cast<RowCount*>(arg);
    a_cursor_state* old = rc->run->old_conn;
    a_dynb q{};
    // The flag tells which catalogue view holds the user names: SYSUSER or SYSUSERPERM.
    dynb_appstr(&q, (rc->run->flags & UNLOAD_NEW_CATALOGUE)
                        ? "select t.count from SYS.SYSTABLE t join SYS.SYSUSER u on t.creator=u.user_id "
                          "where u.user_name="
                        : "select t.count from SYS.SYSTABLE t join  SYS.SYSUSERPERM u on "
                          "t.creator=u.user_id where u.user_name=");
    DynBAppStrSingleQuoted(&q, rc->owner);
    dynb_appstr(&q, " and t.table_name=");
    DynBAppStrSingleQuoted(&q, rc->table);
    // Terminates the text, which is handed on as a C string.
    dynb_null(&q);
    OpenCursor(old, CURSOR_TEMP, q.data, 0);
    dynb_fini(&q);
    if (NextRow(old, CURSOR_TEMP)) {
        if (const char* rows = NullField(old, CURSOR_TEMP, 0)) {
            rc->rows = rows;
            rc->found = true;
        }
    }
    CloseCursor(old, CURSOR_TEMP);
    return 0;
}

}  // namespace

// Picks the rows per fetch for a row size r and c columns so that a batch stays within 24576
// bytes. For r = 100 and c = 5 the first guess is 24576 / 172 = 142; at 391 bytes a row plus 72 it
// goes down to 62, and half of that, 31, is returned. A row too large for the first guess gives 1
// at once.
int RowsPerFetch(unsigned int r, unsigned int c) {
    long n = 24576L / (static_cast<long>(r) + 72);
    if (n <= 1) return 1;
    bool at_one = false;
    while ((static_cast<long>(r) + 1) * n + 58L * c * n + 72 > 24576) {
        if (--n <= 1) {
            n = 1;
            at_one = true;
            break;
        }
    }
    // A count that was brought down to one isn't halved, since the result must be at least one
    // row.
    if (!at_one) n /= 2;
    return n < 1 ? 1 : static_cast<int>(n);
}

// Returns 1 when the reload may go on and 0 when it must stop. Failed tables still give 1 if
// errors are to be passed over, but a cancelled run gives 0 in any case.
int LoadData(an_unload_info* run) {
    an_unload_db* db = run->db;
    if (db->unload_kind >= UNLOAD_KIND_SCHEMA) return 1;
    const bool pipe_mode = db->server_side_unload || db->rebuild_in_place;
    std::string dir;
    if (pipe_mode) {
        bool expected = false;
        // Claims the process-wide state in one atomic step. Every way out after this has to clear
        // the flag, or later pipe loads in this process would be refused.
        if (!g_pipe_load_busy.compare_exchange_strong(expected, true)) {
            MessageByID(db->error_callback, kMsgReloadBusy);
            return 0;
        }
        if (!pipe_directory(run, &dir)) {
            g_pipe_load_busy = false;
            return 0;
        }
    }
    OS_Init();
    if (pipe_mode) {
        // Both start at zero, so each side blocks until the other signals.
        ut_pthread_open_semaphore(&EStmtReady, 0);
        ut_pthread_open_semaphore(&EStmtExecuted, 0);
        if (!start_worker(run)) {
            ut_pthread_close_semaphore(&EStmtReady);
            ut_pthread_close_semaphore(&EStmtExecuted);
            OS_Fini();
            g_pipe_load_busy = false;
            WriteError(run, 29528, 0);
            return db->continue_after_errors ? 1 : 0;
        }
    } else {
        // Only in batch mode do the rows pass through this client, so both connections are set to
        // the same character set for national strings.
        SetNCharCharset(run->old_conn, "utf-8");
        SetNCharCharset(run->new_conn, "utf-8");
    }
    std::string count_text;
    OpenCursor(run->old_conn, CURSOR_TEMP, "SELECT count(*) from ty_unload_data", 0);
    if (NextRow(run->old_conn, CURSOR_TEMP)) count_text = Field(run->old_conn, CURSOR_TEMP, 0);
    CloseCursor(run->old_conn, CURSOR_TEMP);
    // Used for the progress message alone. With no row the text is empty, atol gives 0 and the
    // message is left out.
    const long count = atol(count_text.c_str());
    // This cursor stays open on the old connection for the whole loop. In pipe mode the worker
    // uses that connection too, so the next row is fetched only after pipe_table has waited for
    // it.
    OpenCursor(run->old_conn, CURSOR_TABLES,
               "select table_id, user_name, table_name from ty_unload_data order by table_id", 0);
    bool success = true;
    for (long n = 1; NextRow(run->old_conn, CURSOR_TABLES); ++n) {
        const std::string id = Field(run->old_conn, CURSOR_TABLES, 0);
        const std::string owner = Field(run->old_conn, CURSOR_TABLES, 1);
        const std::string table = Field(run->old_conn, CURSOR_TABLES, 2);
        if (db->verbosity) {
            bool shown = false;
            if (db->verbosity == 2) {
                RowCount rc{run, owner.c_str(), table.c_str(), {}, false};
                if (spawnp(row_count, &rc) == 0 && rc.found) {
                    UIMessageByID(run, db->message_callback, 17215, 3, owner.c_str(), table.c_str(),
                                  rc.rows.c_str());
                    shown = true;
                }
            }
            if (!shown && !db->no_progress)
                UIMessageByID(run, db->message_callback, 15402, 2, owner.c_str(), table.c_str());
        }
        // Looked at between tables only; a table already under way isn't interrupted here. Code 5
        // makes the final return 0 even when errors are to be passed over.
        if (run->cancel && *run->cancel == 1) {
            success = false;
            run->code = 5;
            break;
        }
        bool moved;
        if (pipe_mode) {
            moved = pipe_table(run, owner.c_str(), table.c_str(), id.c_str(), dir);
        } else {
            BatchTable b{run, owner.c_str(), table.c_str(), id.c_str()};
            moved = spawnp(batch_table, &b) == 0;
            if (!moved) {
                // batch_table may leave with either cursor open, and the next table opens the same
                // cursor numbers again.
                CloseCursor(run->new_conn, CURSOR_TABLEDATA);
                CloseCursor(run->old_conn, CURSOR_TABLEDATA);
            }
        }
        if (!moved) {
            WriteError(run, 29527, 1, table.c_str());
            success = false;
            if (!db->continue_after_errors) break;
            continue;
        }
        // Shown at every fiftieth table: with 120 tables, at 50 and 100. A failed table is counted
        // in n but skips this line.
        if (count && db->verbosity && n % 50 == 0)
            MessageByID(db->message_callback, 17214, static_cast<int>(n), static_cast<int>(count));
    }
    CloseCursor(run->old_conn, CURSOR_TABLES);
    bool skip_test = false;
    if (pipe_mode) {
        // The worker must have ended before the semaphores it waits on are closed.
        stop_worker();
        ut_pthread_close_semaphore(&EStmtReady);
        ut_pthread_close_semaphore(&EStmtExecuted);
        TableInfo.run = nullptr;
        // An error still standing on the new connection fails the load even when every table was
        // reported as moved.
        if (DisplayIfSQLError(run->new_conn, 1)) {
            WriteError(run, 29528, 0);
            skip_test = true;
            success = false;
        }
        // Cleared after the worker, the semaphores and TableInfo are done with, because another
        // load may start as soon as it's false.
        g_pipe_load_busy = false;
    }
    OS_Fini();
    if (success && !skip_test) return 1;
    if (!db->continue_after_errors) return 0;
    return run->code == 5 ? 0 : 1;
}
