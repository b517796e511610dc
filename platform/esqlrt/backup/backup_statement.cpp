// BACKUP DATABASE DIRECTORY 'dir' ...: the server copies its own files into a directory of its
// machine (a relative one beside the database file): the database file and its transaction log,
// byte for byte, while a read transaction keeps writers out; then renames or truncates the log
// as asked. Clauses the in-process server has no use for (checkpoint log, writers, waits, history,
// comment) are read and accepted.
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/header_copy.h"
#include "platform/esqlrt/backup/backup_state.h"
#include "platform/esqlrt/catalogue/catalogue.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/store/header_copy.h"
#include "utils/os/same_file.h"
#include "utils/os/temp_files.h"

namespace esqlrt {
namespace {

struct Plan {
    std::string directory;
    bool db_only = false, log_only = false;
    bool rename = false, match = false, truncate = false;
    bool existing_error = false;
};

Outcome fail(int32_t code, std::string text) {
    Outcome o;
    o.sqlcode = code;
    o.text = std::move(text);
    return o;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The clauses in any order, each at most once.
bool parse(const std::vector<std::string>& t, Plan* plan, std::string* why) {
    size_t i = 0;
    auto word = [&](const char* w) {
        if (i < t.size() && t[i][0] == 'w' && t[i].compare(1, std::string::npos, w) == 0) {
            ++i;
            return true;
        }
        return false;
    };
    auto words = [&](std::initializer_list<const char*> ws) {
        size_t at = i;
        for (const char* w : ws)
            if (!word(w)) {
                i = at;
                return false;
            }
        return true;
    };
    auto string = [&](std::string* out) {
        if (i >= t.size() || t[i][0] != 's') return false;
        *out = t[i++].substr(1);
        return true;
    };
    if (!word("DIRECTORY") || !string(&plan->directory)) {
        *why = "BACKUP DATABASE needs DIRECTORY and a quoted directory";
        return false;
    }
    std::vector<std::string> seen;
    std::string ignored;
    while (i < t.size()) {
        const size_t at = i;
        if (words({"DBFILE", "ONLY"})) {
            plan->db_only = true;
        } else if (words({"TRANSACTION", "LOG", "ONLY"})) {
            plan->log_only = true;
        } else if (words({"TRANSACTION", "LOG", "RENAME"})) {
            plan->rename = true;
            plan->match = word("MATCH");
        } else if (words({"TRANSACTION", "LOG", "TRUNCATE"})) {
            plan->truncate = true;
        } else if (words({"WITH", "CHECKPOINT", "LOG"})) {
            if (!word("COPY") && !words({"NO", "COPY"}) && !word("RECOVER") && !word("AUTO")) break;
        } else if (words({"ON", "EXISTING", "ERROR"})) {
            plan->existing_error = true;
        } else if (words({"WITH", "COMMENT"})) {
            if (!string(&ignored)) break;
        } else if (words({"AUTO", "TUNE", "WRITERS"}) || word("HISTORY")) {
            if (!word("ON") && !word("OFF")) break;
        } else if (words({"WAIT", "BEFORE", "START"}) || words({"WAIT", "AFTER", "END"})) {
        } else {
            break;
        }
        std::string clause;
        for (size_t k = at; k < i && k < at + 3; ++k) clause += t[k].substr(1) + " ";
        for (const std::string& s : seen)
            if (iequals(s, clause)) {
                *why = "BACKUP DATABASE: a clause given twice";
                return false;
            }
        seen.push_back(clause);
    }
    if (i < t.size()) {
        *why = "BACKUP DATABASE: unexpected text at '" + t[i].substr(1) + "'";
        return false;
    }
    if (plan->rename && plan->truncate) {
        *why = "BACKUP DATABASE: the log cannot be renamed and truncated at once";
        return false;
    }
    // Truncating a log that is not copied would throw away the only record of its transactions.
    if (plan->db_only && plan->truncate) {
        *why = "BACKUP DATABASE: the transaction log is truncated only when it is backed up too";
        return false;
    }
    if (plan->db_only && plan->log_only) {
        *why = "BACKUP DATABASE: DBFILE ONLY and TRANSACTION LOG ONLY exclude each other";
        return false;
    }
    return true;
}

// Copies src into a fresh file beside dst (*temp, by the one rule for temporaries), synced, with the
// source's modification time; dst itself is untouched until the whole run has succeeded. A
// database copied alone (alone) asks for a new log where its log stood, so that it opens by itself.
Outcome copy_file(const std::string& src, const std::string& dst, bool is_log, bool alone,
                  const std::atomic<bool>& cancel, std::string* temp_name) {
    StoreFileReader in;
    uint64_t size = 0;
    struct stat st;
    if (!in.open(src, is_log) || !in.size(&size) || ::stat(src.c_str(), &st) != 0)
        return fail(SQLE_DEVICE_ERROR, "cannot open " + src + ": " + strerror(errno));
    std::string temp;
    int out = CreateTempBeside(dst, &temp);
    if (out < 0)
        return fail(SQLE_DEVICE_ERROR,
                    "cannot create a file in " + dir_of(dst) + ": " + write_error_text(errno));
    std::vector<char> buf(1 << 20);
    bool ok = true;
    int err = 0;
    bool stopped = false;
    for (uint64_t at = 0; ok && at < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
        if (cancel.load()) {
            stopped = true;
            ok = false;
            break;
        }
        if (!in.read(buf.data(), n, at)) {
            err = errno ? errno : EIO;
            ok = false;
            break;
        }
        // The definition page as the copy gets it (as a reader takes it: a pending side copy
        // stays behind), its size from the page itself; a file of another layout is copied as it is.
        if (at == 0 && n >= dbpage::DEF_PAGE_BYTES) {
            const unsigned exp = dbpage::get16(buf.data(), dbpage::PAGE_SIZE_EXP);
            uint8_t* page = reinterpret_cast<uint8_t*>(buf.data());
            if (dbpage::valid_page_exp(exp) && n >= size_t{1} << exp) {
                backup_current_page0(in, src, page, size_t{1} << exp);
                if (alone) dbpage::ask_new_log(page, size_t{1} << exp);
            }
        }
        for (size_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = w < 0 ? errno : ENOSPC;
                ok = false;
            }
            done += w > 0 ? size_t(w) : 0;
        }
        at += n;
    }
    if (ok) {
        const struct timespec times[2] = {st.st_mtim, st.st_mtim};
        futimens(out, times);
        ok = fsync(out) == 0;
        if (!ok) err = errno;
    }
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        if (stopped) return fail(SQLE_INTERRUPTED, "Statement interrupted by user");
        return fail(SQLE_DEVICE_ERROR, "cannot write " + dst + ": " + strerror(err ? err : EIO));
    }
    *temp_name = temp;
    return Outcome();
}

// True when the replication agent still needs the log that ends where the live log starts: the
// least its remote users have confirmed (those with started subscriptions first), or what the agent
// recorded in the database when that is less, lies before that end.
bool replication_holds(Connection& conn, uint64_t* point, uint64_t* live_start) {
    std::vector<uint8_t> def;
    if (!read_definition_page(conn.db, &def)) return true;
    *live_start = dbpage::get64(def.data(), dbpage::LOG_START);
    *point = dbpage::get64(def.data(), dbpage::OFFSET_192);
    Value v;
    if (!query_value(conn.db,
                     "SELECT min(confirm_sent) FROM SYS.SYSREMOTEUSER ru, SYS.SYSSUBSCRIPTION sub"
                     " WHERE ru.user_id = sub.user_id AND sub.started IS NOT NULL",
                     nullptr, &v))
        return true;
    if (v.kind == Value::Null &&
        !query_value(conn.db, "SELECT min(confirm_sent) FROM SYS.SYSREMOTEUSER", nullptr, &v))
        return true;
    if (v.kind != Value::Null) {
        const long long confirmed = std::strtoll(v.as_text().c_str(), nullptr, 10);
        if (confirmed >= 0 && uint64_t(confirmed) < *point) *point = uint64_t(confirmed);
    }
    return *point < *live_start;
}

void progress(Connection& conn, const std::string& what) {
    std::string mode;
    if (get_option(conn, "Progress_Messages", &mode).sqlcode == 0 && iequals(mode, "Formatted"))
        send_message(conn, 3, 0, what);
}

Outcome run(Connection& conn, const Plan& plan) {
    uint32_t page_size = 0;
    std::string log, mirror;
    bool checksums = false;
    if (!database_log(conn, &page_size, &log, &mirror, &checksums))
        return backup_unreadable(conn, "the database file cannot be backed up");
    if (log.empty() && (plan.log_only || plan.rename || plan.truncate))
        return fail(SQLE_ERROR, "the database has no transaction log");
    const bool copies = !plan.directory.empty() || !(plan.log_only && plan.truncate);
    std::string made_dir;  // made by this run: removed again when the run fails and it is empty
    std::vector<std::pair<std::string, std::string>> files;  // source, copy
    if (copies) {
        if (plan.directory.empty()) return fail(SQLE_ERROR, "BACKUP DATABASE needs a directory");
        std::string dir = plan.directory[0] == '/' ? plan.directory : dir_of(conn.file) + plan.directory;
        if (dir.back() != '/') dir += '/';
        if (!plan.log_only) files.emplace_back(conn.file, dir + base_name(conn.file));
        if (!plan.db_only && !log.empty()) files.emplace_back(log, dir + base_name(log));
        for (const auto& f : files) {
            struct stat st;
            // A copy in place of the server's own file would destroy what it is to keep.
            for (const std::string& own : {conn.file, log, mirror})
                for (const std::string& file : {own, header_copy_path(own), own + "-journal"})
                    if (!own.empty() && SameFileName(f.second, file))
                        return fail(SQLE_ERROR,
                                    "the backup file " + f.second + " is a file of the running database");
            if (plan.existing_error && lstat(f.second.c_str(), &st) == 0)
                return fail(SQLE_ERROR, "the backup file " + f.second + " exists");
        }
        if (::mkdir(dir.c_str(), 0700) == 0)
            made_dir = dir;
        else if (errno != EEXIST)
            return fail(SQLE_DEVICE_ERROR, "cannot make the directory " + dir + ": " + strerror(errno));
    }
    // The files are copied in one read transaction: no writer commits between them.
    Outcome began = server_work(conn, Work::Definition);
    if (began.sqlcode == 0) began = begin_snapshot(conn);
    if (began.sqlcode) return began;
    Outcome out;
    std::vector<std::string> temps;
    for (const auto& f : files) {
        // A damaged page fails the backup: it must not pass for a good one.
        out = backup_check_file(f.first, page_size, checksums, f.first == log, &conn.cancel);
        if (out.sqlcode) break;
        std::string temp;
        out = copy_file(f.first, f.second, f.first == log, plan.db_only, conn.cancel, &temp);
        if (out.sqlcode) break;
        temps.push_back(temp);
        progress(conn, "Backed up " + base_name(f.first));
    }
    // The log is renamed before any copy replaces an earlier one: a run whose new log cannot be
    // started leaves the earlier copies as they were.
    std::string renamed;
    if (!out.sqlcode && (plan.rename || plan.truncate))
        out = rename_server_log(conn.db, log, mirror, &renamed);
    // Every copy is whole: only now does each replace the old one.
    for (size_t k = 0; k < temps.size(); ++k) {
        if (!out.sqlcode && ::rename(temps[k].c_str(), files[k].second.c_str()) != 0)
            out = fail(SQLE_DEVICE_ERROR, "cannot write " + files[k].second + ": " + strerror(errno));
        if (out.sqlcode) ::unlink(temps[k].c_str());
    }
    // The new names last through a crash once the folder is flushed.
    if (!out.sqlcode && !files.empty() && !flush_folder_of(files.front().second))
        out =
            fail(SQLE_DEVICE_ERROR, "cannot write " + dir_of(files.front().second) + ": " + strerror(errno));
    // The old log goes only once its copy is in place; a run that failed after the renaming keeps it.
    if (!out.sqlcode && !renamed.empty()) {
        if (plan.match && !files.empty() && files.back().first == log) {
            std::string copy = files.back().second;
            if (::rename(copy.c_str(), (dir_of(copy) + base_name(renamed)).c_str()) != 0)
                out = fail(SQLE_DEVICE_ERROR, "cannot rename " + copy + ": " + strerror(errno));
        }
        uint64_t point = 0, live_start = 0;
        if (!out.sqlcode && plan.truncate && replication_holds(conn, &point, &live_start)) {
            // The replication agent reads what its remote users have not confirmed from the old log.
            send_message(conn, 0, 0,
                         "The transaction log " + renamed +
                             " is kept: the replication agent has confirmed it up to offset " +
                             std::to_string(point) + " only, and it ends at offset " +
                             std::to_string(live_start) + ".");
        } else if (!out.sqlcode && plan.truncate && ::unlink(renamed.c_str()) != 0) {
            out = fail(SQLE_DEVICE_ERROR, "cannot delete " + renamed + ": " + strerror(errno));
        }
    }
    end_transaction(conn, true);
    if (out.sqlcode && !made_dir.empty()) ::rmdir(made_dir.c_str());
    return out;
}

}  // namespace

Outcome backup_statement(Connection& conn, const std::vector<std::string>& args) {
    Plan plan;
    std::string why;
    if (!parse(args, &plan, &why)) return fail(SQLE_SYNTAX_ERROR, why);
    return run(conn, plan);
}

}  // namespace esqlrt
