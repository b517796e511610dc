#include "dbtools/admin/validate.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "dbtools/support/sql_text.h"
#include "dbtools/support/sqlhelpers.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/os/version_record.h"
#include "utils/ut_alloc.h"

namespace {

constexpr int kNameBuffer = 32767;                 // whole names: a cut name would validate another object
constexpr unsigned kMsgValidationStopped = 18066;  // ()
constexpr unsigned kMsgSameDamage = 18067;         // (s) the check that reported it
constexpr unsigned kMsgNotFound = 29901;           // (d) objects named that do not exist

// With VALIDATE_FLAG_POLL_STATUS the caller's status routine is asked, every 20 ms while the run
// lasts and before each check, whether to go on (an empty text; a non-zero answer stops): the
// statement running is cancelled and no further one starts. The routine is called from this
// watcher's thread (message delivery serialises it with the run's own messages).
class StopPoll {
  public:
    explicit StopPoll(a_validate_info* info) : info_(info) {
        if (info->parms->flags & VALIDATE_FLAG_POLL_STATUS && info->parms->statusrtn)
            thread_ = std::thread([this] { run(); });
    }
    ~StopPoll() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    StopPoll(const StopPoll&) = delete;
    StopPoll& operator=(const StopPoll&) = delete;

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; })) {
            lock.unlock();
            if (!info_->stopped.load() && Message(info_->parms->statusrtn, "%1!s!", "") != 0)
                info_->stopped.store(true);
            // Asked again until no request runs: one may start just after a cancel found none.
            if (info_->stopped.load()) db_cancel_request(info_->engine->GetSQLCA());
            lock.lock();
        }
    }
    a_validate_info* info_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

bool quiet(const a_validate_info* info) {
    return (info->parms->flags & VALIDATE_FLAG_QUIET) != 0;
}

// Counts a failed step and shows it (the in-use code is only counted apart).
void count_failure(a_validate_info* info) {
    const int code = info->engine->GetSQLCode();
    if (code == SQLE_TABLE_NOT_FOUND) {
        // Shown, but a name that names nothing is no failed check.
        info->engine->GetError();
        ++info->not_found;
        return;
    }
    if (code == -720) {
        ++info->in_use;
    } else {
        info->engine->GetError();
        if (code == SQLE_ERROR) ++info->fatal;
    }
    ++info->failures;
}

// Damage is counted once per problem the server names (a line of its text), however many checks
// meet it; false when every problem of this failure was reported before (said so, not counted).
bool same_damage(a_validate_info* info, const char* statement) {
    _sqlca* ca = info->engine->GetSQLCA();
    const std::string text = RuntimeErrorText(ca);
    unsigned added = 0, known = 0;
    const char* reported_by = nullptr;
    for (const char* p = text.data(); *p;) {
        const char* end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        if (end > p) {
            const auto found = info->damage.emplace(std::string(p, end), statement);
            if (found.second) {
                ++added;
            } else if (!reported_by) {
                reported_by = found.first->second.c_str();
                ++known;
            }
        }
        p = *end ? end + 1 : end;
    }
    if (added == 0 && known > 0) {
        if (!quiet(info)) MessageByID(info->parms->msgrtn, kMsgSameDamage, reported_by);
        return false;
    }
    // The failure shown counts one; each further new problem in it one more.
    if (added > 1) info->failures += added - 1;
    return true;
}

void rtrim(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Every table of the database with its owner, in owner and name order.
void validate_all_tables(a_validate_info* info, unsigned no_commit, int express_allowed) {
    _sqlca* ca = info->engine->GetSQLCA();
    const char* sql =
        "SELECT table_name, user_name FROM SYS.SYSUSERPERMS KEY JOIN SYS.SYSTABLE WHERE table_type in "
        "('BASE', "
        "'MAT VIEW') AND server_type = 'TY' ORDER BY user_name, table_name ";
    unsigned short stmt = 0;
    dbpp_prepare_describe_16(ca, "dbvalid", &stmt, sql, nullptr, nullptr, 0);
    if (ca->sqlcode < 0) {
        count_failure(info);
        return;
    }
    dbpp_declare(ca, "C1", "dbvalid", &stmt, 0);
    if (ca->sqlcode >= 0) dbpp_open(ca, "C1", nullptr, 0, 0);
    if (ca->sqlcode < 0) {
        count_failure(info);
        dbpp_dropstmt(ca, "dbvalid", &stmt);
        return;
    }
    std::vector<char> table(kNameBuffer + 1), owner(kNameBuffer + 1);
    int16_t ind[2] = {0, 0};
    sqlda* d = alloc_sqlda(2);
    if (!d) {
        ca->sqlcode = SQLE_NO_MEMORY;
        count_failure(info);
    } else {
        d->sqld = 2;
        d->sqlvar[0] = {ESQL_TYPE_VARCHAR + 1, kNameBuffer, table.data(), &ind[0], {}};
        d->sqlvar[1] = {ESQL_TYPE_VARCHAR + 1, kNameBuffer, owner.data(), &ind[1], {}};
        for (;;) {
            dbpp_fetch(ca, "C1", DB_FETCH_RELATIVE, 1, d, 0, 0);
            if (ca->sqlcode == SQLE_NOTFOUND) break;
            if (ca->sqlcode < 0) {
                count_failure(info);
                break;
            }
            auto text = [](const std::vector<char>& b, int16_t i) {
                if (i < 0) return std::string();
                uint16_t n;
                memcpy(&n, b.data(), 2);
                return std::string(b.data() + 2, n);
            };
            std::string t = text(table, ind[0]), o = text(owner, ind[1]);
            rtrim(t);
            rtrim(o);
            if (info->stopped.load()) break;
            ValidateTable(o.c_str(), t.c_str(), info, no_commit, express_allowed);
        }
        free_sqlda(d);
    }
    dbpp_close(ca, "C1");
    dbpp_dropstmt(ca, "dbvalid", &stmt);
}

int run(a_validate_parms* parms) {
    if (ToolsVersionRefused(parms->version, parms->errorrtn)) return 1;
    an_engine engine(parms->errorrtn, parms->msgrtn);
    a_validate_info info;
    info.parms = parms;
    info.engine = &engine;

    // Connect read-only unless the caller asked for database switches, with no text conversion.
    char why[256] = "";
    char* connect = ReadingConnectString(parms->connectparms, "NONE", why, sizeof why);
    if (!connect) {
        MessageByID(parms->errorrtn, 5451, why);
        return MapConnectError(SQLE_CONNECT_STRING);
    }
    const unsigned connected = engine.Connect(connect);
    FreeConnectString(connect);
    if (!connected) return MapConnectError(engine.GetSQLCode());

    if (!quiet(&info) && !IsDBPropertyOn(&info, "ReadOnly")) MessageByID(parms->msgrtn, 18065);
    if (!setOption(engine.GetSQLCA(), nullptr, "quoted_identifier", "ON", 1)) count_failure(&info);
    const unsigned no_commit = IsDBPropertyOn(&info, "KXStore");
    int express_allowed = 1;
    if (GetEngineVersion(engine.GetSQLCA()) <= 9)
        express_allowed = IsDBPropertyOn(&info, "SeparateForeignKeys");

    StopPoll poll(&info);
    const unsigned char kind = parms->type;
    if (kind == VALIDATE_DATABASE || kind == VALIDATE_COMPLETE)
        ExecuteValidate(&info, no_commit, "VALIDATE DATABASE");
    if (kind == VALIDATE_CHECKSUM) ExecuteValidate(&info, no_commit, "VALIDATE CHECKSUM");
    if (kind != VALIDATE_CHECKSUM && kind != VALIDATE_DATABASE) {
        if (parms->tables) {
            // The names given are in the caller's set; the connection is in the database's.
            for (p_name n = parms->tables; n && !info.stopped.load(); n = n->next) {
                char name[1024];
                ValidateTable(nullptr, engine.ConnectionText(n->name, name, sizeof name), &info, no_commit,
                              express_allowed);
            }
        } else {
            validate_all_tables(&info, no_commit, express_allowed);
        }
    }
    if (!quiet(&info)) Message(parms->statusrtn, nullptr);
    if (!rollbackWork(engine.GetSQLCA())) count_failure(&info);
    if (info.stopped.load()) {
        // What was found before the stop is said; the run did not check everything.
        if (!quiet(&info) && info.failures)
            MessageByID(parms->msgrtn, info.failures == 1 ? 5368 : 5619, static_cast<int>(info.failures));
        MessageByID(parms->msgrtn, kMsgValidationStopped);
        engine.Disconnect();
        return 5;
    }

    unsigned failures = info.failures;
    if (!parms->tables) failures -= info.in_use;
    if (!quiet(&info)) {
        if (parms->tables && info.in_use) MessageByID(parms->msgrtn, 7931, static_cast<int>(info.in_use));
        const unsigned id = failures == 0 ? 5514 : failures == 1 ? 5368 : 5619;
        if (failures || !info.not_found) MessageByID(parms->msgrtn, id, static_cast<int>(failures));
        if (info.not_found) MessageByID(parms->msgrtn, kMsgNotFound, static_cast<int>(info.not_found));
    }
    engine.Disconnect();
    if (info.fatal) return 2;
    if (failures) return 1;
    // Damage found outranks a name that names nothing; the caller tells this from damage.
    return info.not_found ? DB_TOOLS_NOT_FOUND : 0;
}

}  // namespace

bool ValidateObjectName(const char* owner, const char* name, std::string* out) {
    if (owner) {
        *out = SqlQuotedName(owner) + "." + SqlQuotedName(name);
        return true;
    }
    std::vector<std::string> parts(1);
    bool quoted = false, was_quoted = false;
    for (const char* p = name; *p; ++p) {
        if (quoted) {
            if (*p == '"') {
                if (p[1] == '"') {
                    parts.back() += '"';
                    ++p;
                } else {
                    quoted = false;
                }
            } else {
                parts.back() += *p;
            }
        } else if (*p == '"') {
            // A quoted part stands alone between points.
            if (!parts.back().empty() || was_quoted) return false;
            quoted = was_quoted = true;
        } else if (*p == '.') {
            parts.emplace_back();
            was_quoted = false;
        } else {
            if (was_quoted) return false;
            parts.back() += *p;
        }
    }
    if (quoted || parts.size() > 3) return false;
    out->clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) return false;
        if (i) *out += '.';
        *out += SqlQuotedName(parts[i].c_str());
    }
    return true;
}

unsigned int ValidateTable(const char* owner, const char* name, a_validate_info* info, unsigned no_commit,
                           int express_allowed) {
    const a_validate_parms* parms = info->parms;
    unsigned char kind = parms->type;
    if (kind == VALIDATE_EXPRESS && !express_allowed) kind = VALIDATE_NORMAL;
    std::string object;
    if (!ValidateObjectName(owner, name ? name : "", &object)) {
        // Refused rather than guessed at: a name that is no name adds a failure.
        MessageByID(parms->errorrtn, 5558, SQLE_SYNTAX_ERROR, name ? name : "");
        ++info->failures;
        return 0;
    }
    std::string stmt =
        std::string("VALIDATE ") + ((parms->flags & VALIDATE_FLAG_INDEX) ? "INDEX" : "TABLE") + " " + object;
    if (kind == VALIDATE_EXPRESS) stmt += " WITH EXPRESS CHECK";
    if (parms->version >= 17000) {
        if (parms->isolation == VALIDATE_ISOLATION_DATA_LOCK) stmt += " WITH DATA LOCK";
        if (parms->isolation == VALIDATE_ISOLATION_SNAPSHOT) stmt += " WITH SNAPSHOT";
    }
    return ExecuteValidate(info, no_commit, stmt.c_str());
}

unsigned int ExecuteValidate(a_validate_info* info, unsigned no_commit, const char* statement) {
    // Asked before each check as well: a stop between two short checks is not left to the watcher.
    const a_validate_parms* parms = info->parms;
    if (!info->stopped.load() && (parms->flags & VALIDATE_FLAG_POLL_STATUS) && parms->statusrtn &&
        Message(parms->statusrtn, "%1!s!", "") != 0)
        info->stopped.store(true);
    if (info->stopped.load()) return 0;
    if (!quiet(info)) {
        // The statement holds names as the database does; the line is in the messages' set.
        char shown[512];
        MessageByID(info->parms->msgrtn, 5599, info->engine->OSText(statement, shown, sizeof shown));
    }
    _sqlca* ca = info->engine->GetSQLCA();
    dbpp_execute_imm(ca, statement, 0);
    if (ca->sqlcode >= 0 && !no_commit) dbpp_commit(ca, 0);
    if (ca->sqlcode >= 0) return 1;
    // A check cancelled on the caller's word neither failed nor passed.
    if (info->stopped.load() && ca->sqlcode == SQLE_INTERRUPTED) return 0;
    if (ca->sqlcode == SQLE_DATABASE_CORRUPT && !same_damage(info, statement)) return 0;
    count_failure(info);
    return 0;
}

unsigned int IsDBPropertyOn(a_validate_info* info, const char* property) {
    _sqlca* ca = info->engine->GetSQLCA();
    sqlda* in = alloc_sqlda(1);
    sqlda* out = alloc_sqlda(1);
    int32_t value = 0;
    if (in && out) {
        in->sqld = 1;
        in->sqlvar[0] = {ESQL_TYPE_STRING,
                         static_cast<int16_t>(strlen(property) + 1),
                         const_cast<char*>(property),
                         nullptr,
                         {}};
        out->sqld = 1;
        out->sqlvar[0] = {ESQL_TYPE_INT, sizeof value, &value, nullptr, {}};
        dbpp_prepare_exec_drop(ca, "SELECT if upper(db_property(:prop)) = 'ON' then 1 else 0 endif\n ", in,
                               out);
    } else {
        ca->sqlcode = SQLE_NO_MEMORY;
    }
    if (in) free_sqlda(in);
    if (out) free_sqlda(out);
    if (ca->sqlcode < 0) {
        count_failure(info);
        return 0;
    }
    return value == 1 ? 1 : 0;
}

int ValidateDatabase(a_validate_parms* parms) {
    if (!parms) return 1;
    try {
        return run(parms);
    } catch (const std::bad_alloc&) {
        NoMemory(1, parms->errorrtn);
        return 1;
    }
}
