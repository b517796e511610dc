// Logins: the database's users and their passwords, and the utility database of a server.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which from_hex
// takes as a refusal.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads two digits a byte, high one first: "1f" gives 1 * 16 + 15 = 31. Empty text is valid and
// gives no bytes; after a false return, out may hold the bytes read before the bad pair.
bool from_hex(std::string_view hex, std::vector<unsigned char>* out) {
    if (hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// Logins verified in this process: tools connect many times a run with the password they gave
// before, and the stretched derivation is what makes each connect slow. What is kept is a digest
// keyed by a secret of this process over the stored hash and the password, never the password; a
// changed password has a new stored hash (a fresh salt), and a wrong one always pays the derivation.
class VerifiedLogins {
  public:
    using Digest = std::array<unsigned char, 32>;
    // One instance for the whole process, made at the first call; the language makes that first
    // call safe between threads, so key_ is drawn once and not written again.
    static VerifiedLogins& instance() {
        static VerifiedLogins logins;
        return logins;
    }
    bool digest(const std::string& stored, const std::string& password, Digest* out) {
        // Without a random key no digest is made, and password_matches then derives the key at
        // every login instead of using the kept digests.
        if (!keyed_) return false;
        std::string text = stored;
        // The zero byte marks where the stored hash ends, so that moving characters from one part
        // to the other changes the text that is digested.
        text.push_back('\0');
        text += password;
        unsigned int n = 0;
        bool ok = HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), out->data(), &n) != nullptr &&
                  n == out->size();
        // The joined text holds the password in clear, so it is wiped before its memory is
        // released.
        OPENSSL_cleanse(text.data(), text.size());
        return ok;
    }
    bool holds(const Digest& d) {
        std::lock_guard<std::mutex> hold(lock_);
        return known_.count(d) != 0;
    }
    void add(const Digest& d) {
        std::lock_guard<std::mutex> hold(lock_);
        // Two connects may verify the same login at once and both come here. The second must not
        // be queued again: order_ and known_ have to hold the same digests, each once.
        if (!known_.insert(d).second) return;
        order_.push_back(d);
        // With 256 digests kept, a 257th pushes out the one added first, however often it was used
        // since. That login is derived again at its next connect, so what is lost is time and not
        // access.
        if (order_.size() > kKept) {
            known_.erase(order_.front());
            order_.pop_front();
        }
    }

  private:
    static constexpr size_t kKept = 256;
    VerifiedLogins() { keyed_ = RAND_bytes(key_, sizeof key_) == 1; }
    unsigned char key_[32];
    bool keyed_ = false;
    // Guards known_ and order_, which change together. The key needs no lock, being set in the
    // constructor.
    std::mutex lock_;
    std::set<Digest> known_;
    std::deque<Digest> order_;
};

// Stored form: "pbkdf2-sha256$<iterations>$<salt in hex>$<32-byte key in hex>".
bool password_matches(const std::string& stored, const std::string& password) {
    // The parts are views into stored and copy nothing, so stored must outlive them. The text
    // after the last '$' is added after the loop, and a well-formed value gives exactly four
    // parts.
    std::vector<std::string_view> parts;
    std::string_view rest = stored;
    for (size_t at; (at = rest.find('$')) != std::string_view::npos; rest.remove_prefix(at + 1))
        parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    long iterations = 0;
    for (char c : parts[1]) {
        // The limit is tested before each multiplication, so the number never passes 10000000 * 10
        // + 9 = 100000009, which fits a long of 32 bits. An empty count stays 0 and is refused
        // below.
        if (c < '0' || c > '9' || iterations > 10000000) return false;
        iterations = iterations * 10 + (c - '0');
    }
    std::vector<unsigned char> salt, key;
    if (iterations < 1 || iterations > 10000000 || !from_hex(parts[2], &salt) || !from_hex(parts[3], &key) ||
        key.size() != 32)
        return false;
    VerifiedLogins& verified = VerifiedLogins::instance();
    // Filled in when digest succeeds; keyed guards both later uses, so an unset digest is neither
    // looked up nor added.
    VerifiedLogins::Digest seen;
    bool keyed = verified.digest(stored, password, &seen);
    if (keyed && verified.holds(seen)) return true;
    // The slow path: derives 32 bytes from the password with the stored salt and count, and
    // compares them in a time that does not tell where they differ. Only a match is remembered, so
    // wrong passwords do not push out good entries.
    unsigned char derived[32];
    bool ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                sizeof derived, derived) == 1 &&
              CRYPTO_memcmp(derived, key.data(), sizeof derived) == 0;
    OPENSSL_cleanse(derived, sizeof derived);
    if (ok && keyed) verified.add(seen);
    return ok;
}

}  // namespace

Outcome check_login(Connection& conn, const std::string& user, const std::string& password) {
    // One answer for every refusal: which part was wrong is not told.
    Outcome refused;
    refused.sqlcode = SQLE_INVALID_LOGON;
    refused.text = code_text(SQLE_INVALID_LOGON);
    if (user.empty()) return refused;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        conn.db, "SELECT user_name, password_hash FROM SYS.SYSLOGIN WHERE user_name = ?1 COLLATE NOCASE", -1,
        &stmt, nullptr);
    // A database without the login table or its columns answers like a wrong password; other
    // failures, such as a locked file, are reported as they are.
    if (rc != SQLITE_OK) {
        Outcome o = engine_outcome(conn.db, rc);
        return o.sqlcode == SQLE_TABLE_NOT_FOUND || o.sqlcode == SQLE_COLUMN_NOT_FOUND ? refused : o;
    }
    sqlite3_bind_text(stmt, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    // Starts as the refusal, so an unknown user, a hash that is not text and a wrong password all
    // leave with the same answer.
    Outcome out = refused;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        Value name = Value::from_column(stmt, 0);
        Value hash = Value::from_column(stmt, 1);
        if (hash.kind == Value::Text && password_matches(hash.bytes, password)) {
            out = Outcome();
            // The session takes the name as the table spells it, since the lookup ignores case and
            // the client may have typed it differently.
            conn.user = name.as_text();
        }
    } else if (rc != SQLITE_DONE) {
        out = engine_outcome(conn.db, rc);
    }
    sqlite3_finalize(stmt);
    return out;
}

// ---- Utility servers ----------------------------------------------------------------------------

namespace {

// Must be held for every use of the map below, including while an iterator into it is in use.
std::mutex g_utility_lock;
// Engine name (upper-cased) -> the utility password its start line gave.
std::map<std::string, std::string>& utility_servers() {
    static std::map<std::string, std::string> servers;
    return servers;
}

// Cuts at blanks, tabs and line ends, and a run of them gives no empty word, so callers may read
// the first character of each word. Quotes have no meaning here: a quoted value with a blank in it
// becomes two words.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The server's arguments with every @file replaced by the arguments the file holds.
bool expand_arguments(const std::string& line, std::vector<std::string>* out, std::string* error) {
    for (std::string& a : split_blanks(line)) {
        // A lone "@" names no file and stays an ordinary argument. Words read from a file are
        // added as they are, so an @file inside one is not opened.
        if (a.size() > 1 && a[0] == '@') {
            FILE* f = fopen(a.c_str() + 1, "re");
            if (!f) {
                *error = "cannot read the argument file " + a.substr(1);
                return false;
            }
            std::string text;
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            fclose(f);
            for (std::string& b : split_blanks(text)) out->push_back(std::move(b));
            explicit_bzero(text.data(), text.size());
        } else {
            out->push_back(std::move(a));
        }
    }
    return true;
}

}  // namespace

// Collects the database files of the start line with the switches that follow each, then picks the
// one the connect names, or the first when it names none. The results are written only when one is
// picked; otherwise error is set.
bool start_line_database(const ConnectParms& parms, std::string* file, std::string* key, bool* read_only,
                         Outcome* error) {
    std::vector<std::string> args;
    std::string why;
    if (!expand_arguments(parms.start, &args, &why)) {
        error->sqlcode = SQLE_ERROR;
        error->text = why;
        return false;
    }
    // The switches that take a value; the first word names the server's program.
    static const char* const kValued[] = {"-n",  "-su", "-ek", "-c",  "-ch", "-cl", "-o",  "-ot", "-x",
                                          "-xs", "-ti", "-tl", "-gp", "-gn", "-sb", "-ec", "-oe", "-dt"};
    auto valued = [](const std::string& a) {
        for (const char* v : kValued)
            if (iequals(a, v)) return true;
        return false;
    };
    struct Database {
        std::string file, name, key;
        bool read_only = false;
    };
    std::vector<Database> found;
    // A first word without '-' is the program and is skipped. In "srv -c 8M a.db -n x -r", 8M is
    // passed over as the value of -c, a.db becomes a database, and -n and -r give it the name x
    // and read-only access.
    for (size_t i = args.empty() || args[0][0] == '-' ? 0 : 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a[0] != '-') {
            found.push_back({a, std::string(), std::string()});
            continue;
        }
        // A valued switch that ends the line has no value, which keeps args[i + 1] within the
        // list.
        const bool has_value = valued(a) && i + 1 < args.size();
        if (!found.empty()) {
            // A switch after a file is the database's own.
            if (iequals(a, "-n") && has_value) found.back().name = args[i + 1];
            if (iequals(a, "-ek") && has_value) found.back().key = args[i + 1];
            if (iequals(a, "-r")) found.back().read_only = true;
        }
        // Steps over the value, which would otherwise be taken for a database file.
        if (has_value) ++i;
    }
    const Database* pick = found.empty() ? nullptr : &found[0];
    if (!parms.database.empty()) {
        pick = nullptr;
        for (const Database& d : found) {
            // Without -n a database goes by its file name less the directory and last extension:
            // "/data/sales.db" gives "sales". A path without '/' works too, as npos + 1 is 0.
            std::string stem = d.file.substr(d.file.find_last_of('/') + 1);
            stem = stem.substr(0, stem.rfind('.'));
            if (iequals(d.name.empty() ? stem : d.name, parms.database)) pick = &d;
        }
    }
    // pick points into found, so its fields are copied before the keys there are wiped below. The
    // connect's own key is used when the database has no -ek.
    if (pick) {
        *file = pick->file;
        *key = pick->key.empty() ? parms.key : pick->key;
        *read_only = pick->read_only;
    }
    for (std::string& a : args) explicit_bzero(a.data(), a.size());
    for (Database& d : found) explicit_bzero(d.key.data(), d.key.size());
    if (!pick) {
        error->sqlcode = SQLE_DATABASE_NOT_FOUND;
        error->text = parms.database.empty() ? "The start line names no database file"
                                             : "The start line names no database '" + parms.database + "'";
    }
    return pick != nullptr;
}

// Compares whole words without regard to case; an @file in the switches is not expanded.
bool has_switch(const std::string& switches, const char* which) {
    for (const std::string& s : split_blanks(switches))
        if (iequals(s, which)) return true;
    return false;
}

Outcome open_utility_database(const ConnectParms& parms, sqlite3** db) {
    *db = nullptr;
    Outcome out;
    // Upper case makes the map's key the same however a client spells the server's name.
    const std::string engine = upper(parms.server.empty() ? "kxsrv" : parms.server);
    std::string password;
    if (!parms.start.empty()) {
        std::vector<std::string> args;
        std::string error;
        if (!expand_arguments(parms.start, &args, &error)) {
            out.sqlcode = SQLE_ERROR;
            out.text = error;
            return out;
        }
        // The last -su wins. Stopping one short of the end leaves room for its value.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-su") password = args[i + 1];
        for (std::string& a : args) explicit_bzero(a.data(), a.size());
        if (password.empty()) {
            out.sqlcode = SQLE_ERROR;
            out.text = "the utility database needs a password (-su)";
            return out;
        }
        std::lock_guard<std::mutex> guard(g_utility_lock);
        // Replaces the password an earlier start line gave this engine; connects without a start
        // line are checked against it.
        utility_servers()[engine] = password;
    } else {
        std::lock_guard<std::mutex> guard(g_utility_lock);
        auto it = utility_servers().find(engine);
        if (it == utility_servers().end()) {
            out.sqlcode = -100;
            out.text = "database server not found";
            return out;
        }
        // Copied while the lock is held, because another connect may replace the entry afterwards.
        password = it->second;
    }
    const bool ok = iequals(parms.user, "DBA") && parms.password == password;
    explicit_bzero(password.data(), password.size());
    if (!ok) {
        out.sqlcode = SQLE_INVALID_LOGON;
        out.text = "invalid user ID or password";
        return out;
    }
    // Each connect gets a private, empty database in memory. NOMUTEX leaves out SQLite's own
    // locking of the connection, so two threads must not use it at the same time.
    int rc = sqlite3_open_v2(":memory:", db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails. The error is read from it first,
        // then it is closed, and the caller gets null.
        out = engine_outcome(*db, rc);
        sqlite3_close_v2(*db);
        *db = nullptr;
    }
    return out;
}

}  // namespace esqlrt
