// The files a rebuild creates and the backups it makes, and the in-place replacement of the old
// database's files by the new ones. A failed run removes what it created and puts every backup
// back, newest first, so the old files end as they were.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/log/redo_pos.h"
#include "dbtools/logtools/log_info.h"
#include "dbtools/support/toolsupport.h"
#include "dbtools/unload/names.h"
#include "dbtools/unload/probes.h"
#include "dbtools/unload/reload.h"
#include "dbtools/unload/text_utils.h"
#include "dbtools/unload/unload.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/os/posix_io.h"
#include "utils/ut_alloc.h"

namespace {

const char* const kVerifyFiles[] = {"old_SYSKXTABLE.dat",  "old_SYSTABLE.dat",   "old_SYSUSERPERM.dat",
                                    "old_SYSKXCOLUMN.dat", "old_SYSKXINDEX.dat", "old_SYSINDEX.dat",
                                    "old_SYSIXCOL.dat",    "old_SYSCOLUMN.dat",  "old_SYSKXFILE.dat",
                                    "old_SYSKXINFO.dat",   "old_dbspaces.dat",   "old_dbspace_mappings.dat",
                                    "old_KX_MPX_INFO.dat"};

bool exists(const char* path) {
    a_posix_statbuf st;
    return _posix_lstat(path, &st) == 0;
}

bool add_entry(an_unload_info* run, const char* name, const char* second, uint8_t flags) {
    auto* e = static_cast<reload_backup_entry*>(calloc(1, sizeof(reload_backup_entry)));
    if (e) {
        e->name = name ? strdup(name) : nullptr;
        e->second = strdup(second);
        if ((name && !e->name) || !e->second) {
            free(e->name);
            free(e->second);
            free(e);
            e = nullptr;
        }
    }
    if (!e) {
        NoMemory(sizeof(reload_backup_entry), run->db->error_callback);
        run->code = 1;
        return false;
    }
    e->flags = flags;
    e->next = run->reload_files;
    run->reload_files = e;
    return true;
}

// A name without a directory placed in dir (which ends without a separator).
std::string in_dir(const std::string& dir, const std::string& name) {
    if (name.find('/') != std::string::npos || dir.empty()) return name;
    return dir + "/" + name;
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool fail(an_unload_info* run) {
    run->code = 1;
    return false;
}

// Takes a file aside under a backup name that a failure puts back, and forgets it once the run
// no longer needs it: a log the new database does not take is not removed before the last step
// that can fail.
std::string set_aside(an_unload_info* run, const std::string& path) {
    if (path.empty() || !exists(path.c_str())) return std::string();
    if (!backup_file(run, path.c_str())) return std::string("\x01");
    return run->reload_files->second;
}

void drop_backup(an_unload_info* run, const std::string& backup) {
    for (reload_backup_entry** e = &run->reload_files; *e; e = &(*e)->next) {
        if (!((*e)->flags & 1) || backup != (*e)->second) continue;
        reload_backup_entry* gone = *e;
        *e = gone->next;
        EraseDBFile(gone->second, nullptr, 5);
        free(gone->name);
        free(gone->second);
        free(gone);
        return;
    }
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Beside the database a log keeps its own base name with the usual extension; elsewhere its whole
// name as it was.
std::string renamed_log(const std::string& db, const std::string& log, const char* extension) {
    const std::string dir = dir_of(log);
    if (dir != dir_of(db)) return log;
    return dir + (dir.empty() ? "" : "/") + base_of(log) + extension;
}

// The new database, now under the old name, takes the old log names. Its own logs go; the old log
// goes too unless replication or synchronization still needs its offsets: then it moves into the
// data directory (as base.olg, or .olh ... .olz when taken) and the new log starts where it ended.
bool point_at_old_logs(an_unload_info* run, const std::string& old_db, const std::string& log,
                       const std::string& mirror, bool offsets_needed) {
    an_unload_db* db = run->db;
    const char* new_log = run->names->LogName(NAME_OS_CHARSET, 1);
    const char* new_mirror = run->names->LogMirrorName(NAME_OS_CHARSET, 1);
    if (new_log && new_log[0]) EraseDBFile(new_log, nullptr, 5);
    std::vector<std::string> aside;
    if (new_mirror && new_mirror[0]) {
        EraseDBFile(new_mirror, nullptr, 5);
        const std::string b = set_aside(run, mirror);
        if (b == "\x01") return false;
        if (!b.empty()) aside.push_back(b);
    }
    std::string log_name, mirror_name, offset_text, timeline;
    if (!log.empty()) {
        if (!offsets_needed) {
            const std::string b = set_aside(run, log);
            if (b == "\x01") return false;
            if (!b.empty()) aside.push_back(b);
        } else {
            a_change_log_parms show{};
            show.version = 17008;
            show.errorrtn = db->error_callback;
            show.dbname = log.c_str();
            show.encryption_key = db->encryption_key;
            show.flags = CHANGE_LOG_SHOW_ONLY | CHANGE_LOG_QUIET;
            if (ChangeLogName(&show) != 0) return false;
            char text[23];
            if (!RedoPosToString(show.log_end_out, text, sizeof text)) return false;
            offset_text = text;
            timeline = LogTimelineText(log.c_str(), db->encryption_key);
            const std::string dir = run->data_directory ? run->data_directory : ".";
            bool moved = false;
            for (char letter = 'g'; letter <= 'z' && !moved; ++letter) {
                const std::string target = dir + "/" + base_of(log) + ".ol" + letter;
                moved = MoveDBFile(log.c_str(), target.c_str(), 1) == 0 &&
                        add_entry(run, log.c_str(), target.c_str(), 1);
            }
            if (!moved) {
                MessageByID(db->error_callback, 18213, log.c_str());
                return false;
            }
        }
        log_name = renamed_log(old_db, log, ".log");
        if (!mirror.empty()) mirror_name = renamed_log(old_db, mirror, ".mlg");
    }
    a_change_log_parms change{};
    change.version = 17008;
    change.errorrtn = db->error_callback;
    change.msgrtn = db->message_callback;
    change.dbname = old_db.c_str();
    change.logname = log_name.c_str();
    change.mirrorname = mirror_name.c_str();
    change.start_offset = offset_text.empty() ? nullptr : offset_text.c_str();
    change.timeline = timeline.empty() ? nullptr : timeline.c_str();
    change.encryption_key = db->encryption_key;
    change.flags = CHANGE_LOG_LOG | CHANGE_LOG_MIRROR | CHANGE_LOG_QUIET;
    if (ChangeLogName(&change) != 0) return false;
    for (const std::string& b : aside) drop_backup(run, b);
    return true;
}

}  // namespace

int backup_file(an_unload_info* run, const char* path) {
    std::string backup = std::string(path) + ".before_schema_reload";
    // Never over an existing file: an earlier run's backup is somebody's only copy.
    bool moved = MoveDBFile(path, backup.c_str(), 1) == 0;
    for (int i = 1; !moved && i <= 99; ++i) {
        backup = std::string(path) + ".before_schema_reload." + std::to_string(i);
        moved = MoveDBFile(path, backup.c_str(), 1) == 0;
    }
    if (!moved) {
        MessageByID(run->db->error_callback, 18213, path);
        return 0;
    }
    return add_entry(run, path, backup.c_str(), 1) ? 1 : 0;
}

int add_created_file(an_unload_info* run, const char* path) {
    return add_entry(run, nullptr, path, 0) ? 1 : 0;
}

void CleanupReloadFiles(an_unload_info* run) {
    const bool keep = getenv("kxunload_keep_gen") != nullptr;
    while (reload_backup_entry* e = run->reload_files) {
        run->reload_files = e->next;
        if (run->code != 0) {
            if (!(e->flags & 1)) {
                if (!keep) EraseDBFile(e->second, nullptr, 5);
            } else {
                _posix_unlink(e->name);
                if (MoveDBFile(e->second, e->name, 1) != 0)
                    MessageByID(run->db->error_callback, 18216, e->second, e->name);
            }
        }
        free(e->name);
        free(e->second);
        free(e);
    }
}

void CleanupVerifyFiles(an_unload_info* run) {
    const std::string dir = run->data_directory ? run->data_directory : "";
    for (const char* name : kVerifyFiles) {
        const std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
        EraseFile(path.c_str(), run->db->error_callback, 1);
    }
}

// Every step is listed before it is taken, so a failure at any point is undone by the cleanup.
int ReplaceFiles(an_unload_info* run, const char* const* old_files, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const std::string old = old_files[i];
        const std::string fresh = old + "R";
        if (exists(old.c_str()) && !backup_file(run, old.c_str())) return fail(run);
        if (!add_created_file(run, old.c_str())) return fail(run);
        // The new file's side files take the old one's names with it: none is left beside the name
        // it was built under.
        if (MoveDBFile(fresh.c_str(), old.c_str(), 1) != 0) {
            MessageByID(run->db->error_callback, 18213, fresh.c_str());
            return fail(run);
        }
    }
    return 1;
}

int ReplaceDatabaseFiles(an_unload_info* run) {
    dbunload_names* names = run->names;
    const char* old_file = names->File(NAME_OS_CHARSET, 0);
    if (!old_file) return fail(run);
    const std::string old_db = old_file;
    const char* old_log = names->LogName(NAME_OS_CHARSET, 0);
    const char* old_mirror = names->LogMirrorName(NAME_OS_CHARSET, 0);
    const std::string log = old_log ? old_log : "", mirror = old_mirror ? old_mirror : "";
    const std::string dir = dir_of(old_db);
    const bool offsets_needed = NeedLogOffsets(run) != 0;

    // The dbspace files: renamed in the new database's catalogue first, moved after the stop.
    std::vector<std::string> files{old_db};
    if (TableExists(run, "SYS", "SYSFILE")) {
        OpenCursor(run->new_conn, CURSOR_DBSPACES,
                   "SELECT file_name, dbspace_name FROM SYS.SYSFILE WHERE SYSFILE.file_id > 0 AND "
                   "dbspace_name <> 'temporary' AND store_type <> 2 ORDER BY SYSFILE.file_id",
                   0);
        std::vector<std::pair<std::string, std::string>> spaces;
        while (NextRow(run->new_conn, CURSOR_DBSPACES)) {
            const char* f = NullField(run->new_conn, CURSOR_DBSPACES, 0);
            const char* d = NullField(run->new_conn, CURSOR_DBSPACES, 1);
            if (f && d && f[0]) spaces.emplace_back(f, d);
        }
        CloseCursor(run->new_conn, CURSOR_DBSPACES);
        for (auto& [file, space] : spaces) {
            std::string name = file.substr(0, file.size() - 1);
            a_dynb sql{};
            dynb_appstr(&sql, "ALTER DBSPACE ");
            AppendIdent(&sql, space.c_str(), 1);
            dynb_appstr(&sql, " RENAME ");
            DynBAppStrSingleQuoted(&sql, name.c_str());
            dynb_appstr(&sql, " ");
            dynb_null(&sql);
            ExecImmediate(run->new_conn, sql.data);
            dynb_fini(&sql);
            files.push_back(in_dir(dir, name));
        }
    }
    UnloadStopDatabase(run->old_conn);
    FiniCursorState(run->old_conn);
    run->old_conn = nullptr;
    if (run->old_msg_file) {
        char* msg = GetFullyQualifiedFileName(run, run->old_msg_file);
        const bool ok = !msg || !exists(msg) || backup_file(run, msg);
        ut_free(msg);
        if (!ok) return fail(run);
    }
    // The new database's message store takes the old one's name; its own file is then not needed.
    ExecImmediate(run->new_conn, "call kx_reload_rename_kx_sys_msg_dbspace()");
    UnloadStopDatabase(run->new_conn);
    FiniCursorState(run->new_conn);
    run->new_conn = nullptr;
    if (run->new_msg_file) {
        char* msg = GetFullyQualifiedFileName(run, run->new_msg_file);
        if (msg) EraseDBFile(msg, nullptr, 5);
        ut_free(msg);
    }
    std::vector<const char*> names_list;
    for (const std::string& f : files) names_list.push_back(f.c_str());
    if (!ReplaceFiles(run, names_list.data(), names_list.size())) return 0;
    return point_at_old_logs(run, old_db, log, mirror, offsets_needed) ? 1 : fail(run);
}
