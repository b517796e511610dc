/*
 * Builds a SQLite database file from a spec, and runs extra SQL on such a file. make_esql_database
 * creates the tables and rows inside one transaction, with ok carried from step to step so that
 * the first failure skips the remaining inserts. A failed build is closed and its file deleted, so
 * callers find either a committed database or none. The helpers report through fail(), which reads
 * the handle's latest message and therefore has to run before the handle is used again or closed.
 */
#include "testkit/esql_db.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

namespace testkit {
namespace {

const char kCatalogue[] =
    "CREATE TABLE SYSINFO (page_size INTEGER NOT NULL, encryption VARCHAR(20) NOT NULL,"
    " blank_padding CHAR(1) NOT NULL, case_sensitivity CHAR(1) NOT NULL,"
    " default_collation VARCHAR(128) NOT NULL, accent_sensitivity CHAR(1),"
    " default_char_set VARCHAR(128) NOT NULL, default_nchar_set VARCHAR(128) NOT NULL);"
    "CREATE TABLE SYSCOLLATION (collation_id INTEGER PRIMARY KEY, collation_label VARCHAR(128) NOT NULL "
    "UNIQUE,"
    " collation_name VARCHAR(128) NOT NULL, collation_order BINARY(1280) NOT NULL);"
    "CREATE TABLE SYSOPTIONS (user_name VARCHAR(128) NOT NULL, \"option\" VARCHAR(128) NOT NULL,"
    " setting LONG VARCHAR NOT NULL, PRIMARY KEY (user_name, \"option\"));";

const char kMappings[] =
    "CREATE TABLE SYSCOLLATIONMAPPINGS (collation_label VARCHAR(128) PRIMARY KEY, collation_name "
    "VARCHAR(128),"
    " cs_label VARCHAR(128), so_case_label VARCHAR(128), so_caseless_label VARCHAR(128),"
    " jdk_label VARCHAR(128));";

// NOCASE makes names that differ only in ASCII case collide, so a spec with "DBA" and "dba" fails
// at the second insert.
const char kUsers[] =
    "CREATE TABLE SYSLOGIN (user_id INTEGER PRIMARY KEY, user_name VARCHAR(128) NOT NULL UNIQUE COLLATE "
    "NOCASE,"
    " password_hash VARCHAR(200));";

// The key leaves out grant_type: the same role granted twice to one grantee is refused even when
// the types differ.
const char kRoleGrants[] =
    "CREATE TABLE SYSROLEGRANT (grantee VARCHAR(128) NOT NULL COLLATE NOCASE, role_name VARCHAR(128) NOT NULL"
    " COLLATE NOCASE, grant_type VARCHAR(20) NOT NULL, PRIMARY KEY (grantee, role_name));";

// Two lower-case digits per byte, high half first: 0x3a gives "3a".
std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>", as docs/formats.md gives it.
std::string password_hash(const std::string& password) {
    const int iterations = 4096;
    unsigned char salt[16], key[32];
    // An empty string stands for failure, which the caller tests before inserting. The salt is
    // drawn anew each time, so equal passwords give different texts.
    if (RAND_bytes(salt, sizeof salt) != 1) return std::string();
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, iterations,
                          EVP_sha256(), sizeof key, key) != 1)
        return std::string();
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + hex(salt, sizeof salt) + "$" +
           hex(key, sizeof key);
}

// Returns false in all cases so that callers can report and fail in one expression. The handle is
// null when SQLite could not even allocate it.
bool fail(sqlite3* db, std::string* error) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open";
    return false;
}

bool bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the call.
    return sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Runs one statement that returns no rows: anything but SQLITE_DONE from the single step counts as
// failure. The args fill parameters 1, 2 and so on; the blob goes to blob_at, which has to be a
// number the args do not use.
bool run(sqlite3* db, const char* sql, const std::vector<std::string>& args, std::string* error,
         const std::vector<uint8_t>* blob = nullptr, int blob_at = 0) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return fail(db, error);
    for (size_t i = 0; i < args.size(); ++i) bind_text(st, static_cast<int>(i + 1), args[i]);
    if (blob) sqlite3_bind_blob(st, blob_at, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return fail(db, error);
    return true;
}

}  // namespace

bool make_esql_database(const std::string& path, const EsqlDbSpec& spec, std::string* error) {
    // Refusing an existing path also matters for the cleanup at the end, which unlinks this path
    // after a failure.
    if (access(path.c_str(), F_OK) == 0) {
        if (error) *error = "file exists: " + path;
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        fail(db, error);
        // SQLite can return a handle even when opening fails, and it has to be closed; the message
        // is fetched first because it belongs to that handle.
        sqlite3_close(db);
        return false;
    }
    // The page size has to be set before BEGIN and the first table, because SQLite fixes it once
    // the database has content.
    std::string pragma = "PRAGMA page_size = " + std::to_string(spec.page_size);
    bool ok = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, kCatalogue, nullptr, nullptr, nullptr) == SQLITE_OK &&
              (!spec.with_mappings || sqlite3_exec(db, kMappings, nullptr, nullptr, nullptr) == SQLITE_OK) &&
              (spec.users.empty() || sqlite3_exec(db, kUsers, nullptr, nullptr, nullptr) == SQLITE_OK);
    if (!ok) fail(db, error);
    // An absent value travels as an empty string, which nullif in the insert turns into NULL; 'F'
    // travels as "F".
    std::string accent = spec.accent_sensitivity ? std::string(1, *spec.accent_sensitivity) : std::string();
    ok = ok && run(db, "INSERT INTO SYSINFO VALUES (?1, ?2, ?3, ?4, ?5, nullif(?6, ''), ?7, ?8)",
                   {std::to_string(spec.page_size), spec.encryption, std::string(1, spec.blank_padding),
                    std::string(1, spec.case_sensitivity), spec.collation_label, accent, spec.char_set,
                    spec.nchar_set},
                   error);
    std::vector<uint8_t> order = spec.collation_order;
    // The cast wraps at 256, so the default order is the run 0 to 255 five times over. A given
    // order is stored at whatever length it has.
    if (order.empty())
        for (int i = 0; i < 1280; ++i) order.push_back(static_cast<uint8_t>(i));
    // The two names fill ?1 and ?2, which leaves ?3 for the blob.
    ok = ok && run(db, "INSERT INTO SYSCOLLATION VALUES (1, ?1, ?2, ?3)",
                   {spec.collation_label, spec.collation_name}, error, &order, 3);
    for (const auto& m : spec.mappings) {
        if (!ok || !spec.with_mappings) break;
        // ?1 serves as both label and name. Empty labels become NULL, as do the two so_ columns,
        // which the insert does not name.
        ok = run(db,
                 "INSERT INTO SYSCOLLATIONMAPPINGS (collation_label, collation_name, cs_label, jdk_label)"
                 " VALUES (?1, ?1, nullif(?2, ''), nullif(?3, ''))",
                 {m.label, m.cs_label, m.jdk_label}, error);
    }
    // The first user (the database's creator) has id 1, the n-th 100 + n.
    for (size_t n = 1; ok && n <= spec.users.size(); ++n) {
        const auto& u = spec.users[n - 1];
        std::string hash = password_hash(u.second);
        // Three users get the ids 1, 102 and 103. The id is bound as text and the INTEGER key
        // column converts it.
        const std::string id = std::to_string(n == 1 ? 1 : 100 + n);
        ok = !hash.empty() && run(db, "INSERT INTO SYSLOGIN VALUES (?1, ?2, ?3)", {id, u.first, hash}, error);
    }
    // The table is made inside the same transaction, ahead of the grants that need it.
    if (ok && !spec.role_grants.empty() &&
        sqlite3_exec(db, kRoleGrants, nullptr, nullptr, nullptr) != SQLITE_OK)
        ok = fail(db, error);
    for (const auto& g : spec.role_grants) {
        if (!ok) break;
        ok =
            run(db, "INSERT INTO SYSROLEGRANT VALUES (?1, ?2, ?3)", {g.grantee, g.role, g.grant_type}, error);
    }
    for (const auto& o : spec.public_options) {
        if (!ok) break;
        ok = run(db, "INSERT INTO SYSOPTIONS VALUES ('PUBLIC', ?1, ?2)", {o.first, o.second}, error);
    }
    // After an earlier failure no COMMIT is sent; closing the handle then rolls the open
    // transaction back before the file is removed.
    if (ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ok = fail(db, error);
    sqlite3_close(db);
    if (!ok) unlink(path.c_str());
    return ok;
}

std::string machine_charset_label() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = getenv(name);
        if (!v || !*v) continue;
        const std::string locale(v);
        const size_t dot = locale.find('.');
        // The first variable that is set and not empty decides, even without a character set:
        // LC_ALL "C" gives "UTF-8" whatever LANG says.
        if (dot == std::string::npos) break;
        // "de_DE.ISO-8859-15@euro" has its dot at 5 and its "@" at 17, so 11 characters are taken:
        // "ISO-8859-15". Without an "@" the count becomes huge and substr stops at the end of the
        // string.
        return locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
    }
    return "UTF-8";
}

bool esql_db_exec(const std::string& path, const std::string& sql, std::string* error) {
    sqlite3* db = nullptr;
    // Without the CREATE flag a missing file is an error rather than a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        fail(db, error);
        sqlite3_close(db);
        return false;
    }
    char* msg = nullptr;
    // The text may hold several statements. They run in order up to the first failure, and those
    // already done stay unless the SQL opens a transaction itself.
    bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
    if (!ok && error) *error = msg ? msg : "failed";
    // SQLite allocated the message, so it is released with SQLite's own function, after the copy
    // into error.
    sqlite3_free(msg);
    sqlite3_close(db);
    return ok;
}

}  // namespace testkit
