// Writes database files for the runtime stand-in's server: a SQLite file holding the system
// catalogue as docs/formats.md describes it, filled from a spec. Independent of the runtime.
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

struct EsqlCollationMapping {
    std::string label;
    std::string cs_label;
    std::string jdk_label;
};

// A role held by a user or a role; grant_type "NO ADMIN", "WITH ADMIN" or "ADMIN ONLY".
struct EsqlRoleGrant {
    std::string grantee;
    std::string role;
    std::string grant_type = "NO ADMIN";
};

// A database as the server makes one by default on this machine: UTF-8 texts in the UCA order.
struct EsqlDbSpec {
    int page_size = 4096;
    std::string collation_label = "UCA";
    std::string collation_name = "UCA";
    std::vector<uint8_t> collation_order;  // 1280 bytes; empty: byte i holds i & 0xff
    char case_sensitivity = 'N';
    std::optional<char> accent_sensitivity;  // 'Y', 'N', 'F' or none
    char blank_padding = 'N';
    std::string encryption = "None";
    std::string char_set = "UTF-8";
    std::string nchar_set = "UTF-8";
    bool with_mappings = true;  // creates SYSCOLLATIONMAPPINGS
    std::vector<EsqlCollationMapping> mappings;
    // Users and their passwords (kept as PBKDF2-SHA-256 with a random salt); an empty list leaves
    // the database without its user table.
    std::vector<std::pair<std::string, std::string>> users = {{"DBA", "sql"}};
    std::vector<std::pair<std::string, std::string>> public_options = {{"isolation_level", "0"},
                                                                       {"Blob_threshold", "256"},
                                                                       {"Verify_threshold", "10000"},
                                                                       {"quoted_identifier", "On"}};
    // Role grants: SYSROLEGRANT exists only when there are some.
    std::vector<EsqlRoleGrant> role_grants;
};

// The label this machine's locale gives its character set (the first of LC_ALL, LC_CTYPE and LANG
// that is set, after its "." and before an "@"), "UTF-8" when it gives none: the set a client that
// names none speaks, and a new database's when its statement names none.
std::string machine_charset_label();

// Creates the file (it must not exist). False with a reason in error.
bool make_esql_database(const std::string& path, const EsqlDbSpec& spec, std::string* error);
// Runs SQL on the file directly (fixture tables and rows). False with a reason in error.
bool esql_db_exec(const std::string& path, const std::string& sql, std::string* error);

}  // namespace testkit
