// kxsyncserver: a small synchronization server on the loopback, for trying `kxfront sync` (the
// README's walk-through): the protocol peer of the tests (testkit/sync_peer.h) as a command. It
// keeps the rows of the tables its clients synchronize in DIRECTORY/rows.sqlite (a SQLite file of
// its own, never a database of this library), learns the tables from the first client that sends
// them, applies each upload and sends each client what it does not hold yet.
//
//   kxsyncserver serve DIRECTORY [--port=N] [--user=NAME (--password-env=NAME | --password-file=PATH)]
//   kxsyncserver rows DIRECTORY
//   kxsyncserver put DIRECTORY TABLE VALUE...
//   kxsyncserver delete DIRECTORY TABLE KEY...
//
// serve listens on 127.0.0.1 (a port of the system's choosing unless --port), writes the port into
// DIRECTORY/port once it listens, and serves one client at a time until Ctrl-C or TERM. rows
// prints the rows kept; put and delete change them as a server's own users would (the next
// download of each client carries the change); put takes its texts in the terminal's character set
// and keeps them in the one the clients' databases name, those of national columns in UTF-8 (the
// national set every client's national columns hold). Statuses: 0 done, 1 failed, 64 usage.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/sync_peer.h"
#include "testkit/sync_peer_codec.h"
#include "testkit/sync_peer_rows.h"

namespace sp = testkit::sync;

namespace {

// The constant the client scrambles passwords on the wire with, unless set otherwise: the value a
// server shares with it (docs/formats.md).
constexpr uint32_t kPasswordKey = 0x6B3A9D57u;

// Set by Ctrl-C or TERM; an upload being applied is given up at once (sp::PeerRows::set_stop).
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_stop(int) {
    g_stop = true;
}

int usage(const char* why) {
    fprintf(stderr,
            "kxsyncserver: %s\n"
            "Usage: kxsyncserver serve DIRECTORY [--port=N] [--user=NAME (--password-env=NAME | "
            "--password-file=PATH)]\n"
            "       kxsyncserver rows DIRECTORY\n"
            "       kxsyncserver put DIRECTORY TABLE VALUE...\n"
            "       kxsyncserver delete DIRECTORY TABLE KEY...\n",
            why);
    return 64;
}

// The server's file: the rows (sp::PeerRows) and, beside them, the tables they belong to and the
// schema digests clients named them by.
class Store {
  public:
    explicit Store(const std::string& directory) : path_(directory + "/rows.sqlite") {}
    ~Store() { sqlite3_close(db_); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool open(std::string* why) {
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            *why = path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot be opened");
            return false;
        }
        sqlite3_busy_timeout(db_, 10000);
        if (!exec("CREATE TABLE IF NOT EXISTS kx_schema (tables BLOB NOT NULL)") ||
            !exec("CREATE TABLE IF NOT EXISTS kx_digests (digest BLOB PRIMARY KEY)") ||
            !exec("CREATE TABLE IF NOT EXISTS kx_charset (name TEXT NOT NULL)")) {
            *why = path_ + ": " + sqlite3_errmsg(db_);
            return false;
        }
        std::string stored;
        if (!one_blob("SELECT tables FROM kx_schema", &stored)) return true;
        if (!sp::decode_tables(stored, &tables_)) {
            *why = path_ + ": the tables it keeps do not read back";
            return false;
        }
        return make_rows(why);
    }
    // The rows, once a client has sent the tables (null before).
    sp::PeerRows* rows() { return rows_.get(); }
    const std::vector<sp::Table>& tables() const { return tables_; }

    sp::PeerRows* known(const std::string& digest) {
        if (!rows_) return nullptr;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT 1 FROM kx_digests WHERE digest = ?", -1, &st, nullptr);
        if (st) sqlite3_bind_blob(st, 1, digest.data(), int(digest.size()), SQLITE_TRANSIENT);
        const bool found = st && sqlite3_step(st) == SQLITE_ROW;
        sqlite3_finalize(st);
        return found ? rows_.get() : nullptr;
    }

    // The tables a client sent: the first kept, the same again taken, others refused (the rows of
    // one set of tables are all this server keeps).
    sp::PeerRows* learn(const std::string& digest, const std::vector<sp::Table>& tables, std::string* why) {
        if (!rows_) {
            tables_ = tables;
            for (sp::Table& t : tables_) {
                t.subscriptions = 0;
                t.membership.clear();
            }
            const std::string encoded = sp::encode_tables(tables_);
            if (!insert("INSERT INTO kx_schema (tables) VALUES (?)", encoded) || !make_rows(why)) {
                if (why->empty()) *why = sqlite3_errmsg(db_);
                tables_.clear();
                return nullptr;
            }
            fprintf(stderr, "kxsyncserver: keeps the tables %s\n", names(tables_).c_str());
        } else if (!same(tables)) {
            *why = "this server keeps the tables " + names(tables_) + ", not " + names(tables);
            return nullptr;
        }
        if (!digest.empty()) insert("INSERT OR IGNORE INTO kx_digests (digest) VALUES (?)", digest);
        return rows_.get();
    }

    // The character set the clients' databases name (their texts travel in it), the last one kept.
    void remember_charset(const std::string& name) {
        if (name.empty() || name == charset()) return;
        exec("DELETE FROM kx_charset");
        insert("INSERT INTO kx_charset (name) VALUES (?)", name);
    }
    std::string charset() {
        std::string name;
        one_blob("SELECT name FROM kx_charset", &name);
        return name;
    }

    static std::string names(const std::vector<sp::Table>& tables) {
        std::string out;
        for (const sp::Table& t : tables) out += (out.empty() ? "" : ", ") + t.name;
        return out.empty() ? "(none)" : out;
    }

  private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool one_blob(const char* sql, std::string* out) {
        sqlite3_stmt* st = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const void* p = sqlite3_column_blob(st, 0);
            out->assign(static_cast<const char*>(p), size_t(sqlite3_column_bytes(st, 0)));
            found = true;
        }
        sqlite3_finalize(st);
        return found;
    }
    bool insert(const char* sql, const std::string& blob) {
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK;
        if (ok) sqlite3_bind_blob(st, 1, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }
    bool make_rows(std::string* why) {
        rows_ = std::make_unique<sp::PeerRows>(path_, tables_);
        rows_->set_stop(&g_stop);
        if (rows_->ok()) return true;
        *why = path_ + ": the rows cannot be kept there";
        rows_.reset();
        return false;
    }
    // The same tables: names and columns as they were kept (the subscriptions may differ).
    bool same(const std::vector<sp::Table>& tables) const {
        if (tables.size() != tables_.size()) return false;
        for (size_t t = 0; t < tables.size(); ++t) {
            const sp::Table& a = tables[t];
            const sp::Table& b = tables_[t];
            if (a.name != b.name || a.columns.size() != b.columns.size()) return false;
            for (size_t c = 0; c < a.columns.size(); ++c)
                if (a.columns[c].name != b.columns[c].name || a.columns[c].domain != b.columns[c].domain ||
                    a.columns[c].flags != b.columns[c].flags || a.columns[c].size != b.columns[c].size)
                    return false;
        }
        return true;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    std::vector<sp::Table> tables_;
    std::unique_ptr<sp::PeerRows> rows_;
};

// Domains this command reads and writes as text: the integers and the character strings, the
// national ones among them.
bool is_national(uint8_t domain) {
    return domain == 33 || domain == 34 || domain == 35 || domain == 36;
}
bool is_integer(uint8_t domain) {
    return domain == 1 || domain == 2 || domain == 19 || domain == 20 || domain == 21 || domain == 22 ||
           domain == 23;
}
bool is_text(uint8_t domain) {
    return domain == 7 || domain == 8 || domain == 9 || domain == 10 || is_national(domain);
}

std::string shown(const sp::Column& c, const sp::Value& v) {
    if (v.null) return "NULL";
    if (is_integer(c.domain)) return std::to_string(v.number);
    if (!is_text(c.domain)) return "?";
    std::string out = "'";
    for (char ch : v.bytes) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

// A value given as text for a column; false with why when it does not fit the column.
bool parse_value(const sp::Column& c, const std::string& text, sp::Value* v, std::string* why) {
    if (text == "NULL") {
        if (!c.nullable()) return *why = c.name + " takes no NULL", false;
        v->null = true;
        return true;
    }
    if (is_integer(c.domain)) {
        char* end = nullptr;
        errno = 0;
        const long long n = strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end || errno)
            return *why = "\"" + text + "\" is no whole number for " + c.name, false;
        v->number = n;
        return true;
    }
    if (is_text(c.domain)) {
        v->bytes = text;
        return true;
    }
    *why = "the column " + c.name + " is neither a number nor a text: this command cannot set it";
    return false;
}

// The text as the column's character set writes it (the database's, or UTF-8 for a national
// column), from the terminal's (the locale's); false with why when a character has no place there.
bool to_column_charset(const std::string& charset, std::string* text, std::string* why) {
    const char* from = nl_langinfo(CODESET);
    if (charset.empty() || !from || strcasecmp(from, charset.c_str()) == 0) return true;
    iconv_t cd = iconv_open(charset.c_str(), from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        *why = "cannot convert from " + std::string(from) + " to the column's character set " + charset;
        return false;
    }
    std::string out(text->size() * 4 + 16, '\0');
    char* in = &(*text)[0];
    size_t in_left = text->size();
    char* o = &out[0];
    size_t out_left = out.size();
    const bool ok = iconv(cd, &in, &in_left, &o, &out_left) != size_t(-1) &&
                    iconv(cd, nullptr, nullptr, &o, &out_left) != size_t(-1);
    iconv_close(cd);
    if (!ok) {
        *why = "\"" + *text + "\" cannot be written in the column's character set " + charset;
        return false;
    }
    out.resize(out.size() - out_left);
    *text = out;
    return true;
}

int open_store(Store* store) {
    std::string why;
    if (!store->open(&why)) {
        fprintf(stderr, "kxsyncserver: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

int find_table(Store& store, const std::string& name) {
    for (size_t t = 0; t < store.tables().size(); ++t)
        if (store.tables()[t].name == name) return int(t);
    fprintf(stderr, "kxsyncserver: no table %s here (the tables: %s)\n", name.c_str(),
            Store::names(store.tables()).c_str());
    return -1;
}

int print_rows(const std::string& directory) {
    Store store(directory);
    if (open_store(&store)) return 1;
    if (!store.rows()) {
        fprintf(stderr, "kxsyncserver: no client has synchronized yet: no tables are kept\n");
        return 1;
    }
    for (size_t t = 0; t < store.tables().size(); ++t) {
        const sp::Table& table = store.tables()[t];
        printf("%s:\n", table.name.c_str());
        for (const std::vector<sp::Value>& row : store.rows()->rows(t)) {
            std::string line;
            for (size_t c = 0; c < row.size(); ++c) line += (c ? "," : "") + shown(table.columns[c], row[c]);
            printf("%s\n", line.c_str());
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

// put and delete: a change of the server's own, made as one upload of a remote that holds nothing
// (its name starts with a character no synchronization user's name has), so that every client's
// next download carries it.
int change_rows(bool put, const std::string& directory, const std::string& name,
                const std::vector<std::string>& values) {
    Store store(directory);
    if (open_store(&store)) return 1;
    if (!store.rows()) {
        fprintf(stderr, "kxsyncserver: no client has synchronized yet: no tables are kept\n");
        return 1;
    }
    const int t = find_table(store, name);
    if (t < 0) return 1;
    const sp::Table& table = store.tables()[size_t(t)];
    std::vector<sp::Column> columns = table.columns;
    size_t keys = 0;
    for (const sp::Column& c : columns) keys += (c.flags & 0x40) ? 1 : 0;
    const size_t want = put ? columns.size() : keys;
    if (values.size() != want) {
        fprintf(stderr, "kxsyncserver: %s takes %zu value%s for %s (%s)\n", put ? "put" : "delete", want,
                want == 1 ? "" : "s", name.c_str(), put ? "every column, the key first" : "its key");
        return 64;
    }
    std::vector<sp::Value> row(columns.size());
    std::string why;
    const std::string charset = store.charset();
    for (size_t c = 0; c < values.size(); ++c) {
        if (!parse_value(columns[c], values[c], &row[c], &why)) {
            fprintf(stderr, "kxsyncserver: %s\n", why.c_str());
            return 64;
        }
        if (!row[c].null && is_text(columns[c].domain) &&
            !to_column_charset(is_national(columns[c].domain) ? "UTF-8" : charset, &row[c].bytes, &why)) {
            fprintf(stderr, "kxsyncserver: %s\n", why.c_str());
            return 1;
        }
    }
    // Deleting by key: the rest of the row as it is kept.
    if (!put) {
        bool found = false;
        for (const std::vector<sp::Value>& kept : store.rows()->rows(size_t(t))) {
            bool same = true;
            for (size_t c = 0; c < keys && same; ++c) same = kept[c] == row[c];
            if (same) {
                row = kept;
                found = true;
                break;
            }
        }
        if (!found) {
            fprintf(stderr, "kxsyncserver: no row of %s has that key\n", name.c_str());
            return 1;
        }
    }
    std::string body;
    for (size_t k = 0; k < store.tables().size(); ++k) {
        if (int(k) == t) {
            const size_t bitmap = sp::image_bitmap(columns);
            body += sp::encode_upload_row(put ? 1 : 2, columns, row, bitmap);
        }
        body.push_back(0);
    }
    if (!store.rows()->apply_upload("\x01server", body, &why)) {
        fprintf(stderr, "kxsyncserver: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

// Writes the port beside the rows, whole or not at all.
bool write_port(const std::string& directory, uint16_t port) {
    const std::string path = directory + "/port", temp = path + ".part";
    FILE* f = fopen(temp.c_str(), "we");
    if (!f) return false;
    const bool ok = fprintf(f, "%u\n", unsigned(port)) > 0 && fclose(f) == 0;
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

int serve(const std::string& directory, const std::vector<std::string>& options) {
    std::string user, password, port_text;
    for (const std::string& o : options) {
        const size_t eq = o.find('=');
        const std::string name = o.substr(0, eq), value = eq == std::string::npos ? "" : o.substr(eq + 1);
        if (eq == std::string::npos || value.empty())
            return usage(("\"" + o + "\": an option takes a value").c_str());
        if (name == "--port") {
            port_text = value;
        } else if (name == "--user") {
            user = value;
        } else if (name == "--password-env") {
            const char* v = getenv(value.c_str());
            if (!v) {
                fprintf(stderr, "kxsyncserver: the environment variable %s is not set\n", value.c_str());
                return 1;
            }
            password = v;
        } else if (name == "--password-file") {
            FILE* f = fopen(value.c_str(), "re");
            char line[1024] = "";
            if (!f || !fgets(line, sizeof line, f)) {
                fprintf(stderr, "kxsyncserver: %s: %s\n", value.c_str(),
                        f ? "the file is empty" : strerror(errno));
                if (f) fclose(f);
                return 1;
            }
            fclose(f);
            password = line;
            while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
                password.pop_back();
            explicit_bzero(line, sizeof line);
        } else {
            return usage(("unknown option \"" + o + "\"").c_str());
        }
    }
    if (user.empty() != password.empty())
        return usage("--user and its password (--password-env or --password-file) go together");
    long port = 0;
    if (!port_text.empty()) {
        char* end = nullptr;
        port = strtol(port_text.c_str(), &end, 10);
        if (*end || port < 1 || port > 65535) return usage("--port: a port number from 1 to 65535");
    }
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "kxsyncserver: %s: %s\n", directory.c_str(), strerror(errno));
        return 1;
    }
    Store store(directory);
    if (open_store(&store)) return 1;
    sp::PeerSetup setup;
    setup.password_key = kPasswordKey;
    setup.user = user;
    setup.password = password;
    setup.port = uint16_t(port);
    setup.rows = store.rows();
    setup.record = false;
    setup.known = [&store](const std::string& digest) { return store.known(digest); };
    setup.learn = [&store](const std::string& digest, const std::vector<sp::Table>& tables,
                           std::string* why) { return store.learn(digest, tables, why); };
    setup.client_charset = [&store](const std::string& name) { store.remember_charset(name); };
    if (!password.empty()) explicit_bzero(&password[0], password.size());
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    auto peer = std::make_unique<sp::SyncPeer>(setup);
    if (peer->port() == 0) {
        fprintf(stderr, "kxsyncserver: cannot listen on 127.0.0.1%s\n",
                port ? (" port " + std::to_string(port)).c_str() : "");
        return 1;
    }
    if (!write_port(directory, peer->port())) {
        fprintf(stderr, "kxsyncserver: %s/port: %s\n", directory.c_str(), strerror(errno));
        return 1;
    }
    fprintf(stderr, "kxsyncserver: serving on 127.0.0.1 port %u, the rows in %s (Ctrl-C or TERM stops it)\n",
            unsigned(peer->port()), directory.c_str());
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // What the clients did wrong, as the server sees it.
        for (const std::string& p : peer->take_problems()) fprintf(stderr, "kxsyncserver: %s\n", p.c_str());
    }
    // The exchange under way ends before the server says it stopped.
    peer.reset();
    unlink((directory + "/port").c_str());
    fprintf(stderr, "kxsyncserver: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage("a synchronization server for trying kxfront sync");
        return 0;
    }
    setlocale(LC_CTYPE, "");
    if (argc < 3) return usage("which command and which DIRECTORY?");
    const std::string command = argv[1], directory = argv[2];
    std::vector<std::string> rest(argv + 3, argv + argc);
    if (directory.empty()) return usage("an empty DIRECTORY");
    // "serve --help" is no folder to make: a folder of such a name is written ./--help.
    if (directory[0] == '-')
        return usage(("\"" + directory + "\" is an option, not a DIRECTORY (a folder of that name: ./" +
                      directory + ")")
                         .c_str());
    if (command == "serve") return serve(directory, rest);
    if (command == "rows") return rest.empty() ? print_rows(directory) : usage("rows takes only DIRECTORY");
    if (command == "put" || command == "delete") {
        if (rest.empty()) return usage("which TABLE?");
        const std::string table = rest.front();
        rest.erase(rest.begin());
        return change_rows(command == "put", directory, table, rest);
    }
    return usage(("unknown command \"" + command + "\"").c_str());
}
