/*
 * Reads and writes link settings kept as remote options in the database catalogue, and collects
 * the message keys stored there. A read looks for the publisher's own setting, then for one of its
 * groups', and fetches the text by the id it found. RemoteOptionSettings puts an in-memory overlay
 * in front: a value there wins, otherwise the database is asked. Its objects share one static
 * connection, opened by the first constructor that can, counted, and closed with the last counted
 * object. After a failed database call, db_off_ keeps that object away from the database.
 */
#include "dbtools/agent/remote_options.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbtools/agent/agent_rows.h"
#include "utils/config/ini_scramble.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// The publisher is the user named by the PUBLIC option DB_PUBLISHER, or, on older servers, the
// one with the publish permission; a setting of one of its groups serves when it has none.
const char kOwnByOption[] =
    "SELECT count(*), min(sup.user_id)\n FROM SYS.SYSUSERPERM sup,\n SYS.SYSREMOTEOPTIONTYPE srot,\n "
    "SYS.SYSREMOTEOPTION sro,\n SYS.SYSREMOTETYPE srt,\n SYS.SYSOPTIONS so\n WHERE sup.user_id = "
    "sro.user_id\n AND "
    "srot.option_id = sro.option_id\n AND srt.type_id = srot.type_id\n AND CAST( sup.user_id AS VARCHAR(128) "
    ") = "
    "so.\"setting\"\n AND UCASE( so.user_name ) = 'PUBLIC'\n AND UCASE( so.\"option\" ) = 'DB_PUBLISHER'\n "
    "AND "
    "UCASE( srt.type_name ) = ucase( ? )\n AND UCASE( srot.\"option\" ) = ucase( ? )";
// Returns the group's id where the query above returns the user's own, so read_option can pass
// either one to kSetting. When several groups of the publisher have the option, the lowest group
// id wins. Only direct membership is followed, one SYSGROUP row deep.
const char kGroupByOption[] =
    "SELECT count(*), min( sro.user_id )\n FROM SYS.SYSUSERPERM sup,\n SYS.SYSREMOTEOPTIONTYPE srot,\n "
    "SYS.SYSREMOTEOPTION sro,\n SYS.SYSREMOTETYPE srt,\n SYS.SYSGROUP ssg,\n SYS.SYSOPTIONS so\n WHERE "
    "sro.user_id = "
    "ssg.group_id\n AND ssg.group_member = sup.user_id\n AND CAST( sup.user_id AS VARCHAR(128) ) = "
    "so.\"setting\"\n "
    "AND UCASE( so.user_name ) = 'PUBLIC'\n AND UCASE( so.\"option\" ) = 'DB_PUBLISHER'\n AND srot.option_id "
    "= "
    "sro.option_id\n AND srt.type_id = srot.type_id\n AND UCASE( srt.type_name ) = ucase( ? )\n AND UCASE( "
    "srot.\"option\" ) = ucase( ? )";
const char kOwnByPermission[] =
    "SELECT count(*), min(sup.user_id)\n FROM SYS.SYSUSERPERM sup,\n SYS.SYSREMOTEOPTIONTYPE srot,\n "
    "SYS.SYSREMOTEOPTION sro,\n SYS.SYSREMOTETYPE srt\n WHERE sup.user_id = sro.user_id\n AND srot.option_id "
    "= "
    "sro.option_id\n AND srt.type_id = srot.type_id\n AND sup.publishauth = 'Y'\n AND UCASE( srt.type_name ) "
    "= ucase( "
    "? )\n AND UCASE( srot.\"option\" ) = ucase( ? )";
const char kGroupByPermission[] =
    "SELECT count(*), min( sro.user_id )\n FROM SYS.SYSUSERPERM sup,\n SYS.SYSREMOTEOPTIONTYPE srot,\n "
    "SYS.SYSREMOTEOPTION sro,\n SYS.SYSREMOTETYPE srt,\n SYS.SYSGROUP ssg\n WHERE sro.user_id = "
    "ssg.group_id\n AND "
    "ssg.group_member = sup.user_id\n AND sup.publishauth = 'Y'\n AND srot.option_id = sro.option_id\n AND "
    "srt.type_id = srot.type_id\n AND UCASE( srt.type_name ) = ucase( ? )\n AND UCASE( srot.\"option\" ) = "
    "ucase( ? )";
const char kSetting[] =
    "SELECT sro.\"setting\"\n FROM SYS.SYSREMOTEOPTIONTYPE srot,\n SYS.SYSREMOTEOPTION sro,\n "
    "SYS.SYSREMOTETYPE "
    "srt\n WHERE srot.option_id = sro.option_id\n AND srt.type_id = srot.type_id\n AND UCASE( srt.type_name "
    ") = "
    "ucase( ? )\n AND UCASE( srot.\"option\" ) = ucase( ? )\n AND sro.user_id = ?";

// A scrambled password as stored: this prefix, then the value form of the house's scrambler.
const char kScrambled[] = "scrambled:";

// Finds whose setting applies, then fetches it. A missing setting still gives kSqlOk with an empty
// value, so a caller cannot tell it from a setting that is stored empty.
int read_option(a_sql_connect* conn, const char* own, const char* group, const char* link, const char* option,
                char* value, int size) {
    value[0] = 0;
    std::vector<std::string> row;
    bool found;
    int rc;
    std::string link_name = std::string(link).substr(0, 200),
                option_name = std::string(option).substr(0, 200);
    SQL_QueryTexts(conn, own, {link_name, option_name}, &row, 2, &found, &rc);
    if (rc != kSqlOk) return rc;
    // count(*) yields a row even when nothing matches, so the count decides: 0 in the own query
    // leads to the group query, and 0 there too ends with an empty value. row[1] holds an id only
    // when the count is at least 1.
    if (!found || atoi(row[0].c_str()) < 1) {
        SQL_QueryTexts(conn, group, {link_name, option_name}, &row, 2, &found, &rc);
        if (rc != kSqlOk) return rc;
        if (!found || atoi(row[0].c_str()) < 1) return kSqlOk;
    }
    std::string id = row[1];
    SQL_QueryTexts(conn, kSetting, {link_name, option_name, id}, &row, 1, &found, &rc);
    if (rc != kSqlOk || !found) return rc;
    // Two limits apply, 255 characters here and then size: a 300-character setting read with size
    // 256 gives 255 characters and the closing zero at value[255].
    std::string setting = row[0].substr(0, 255);
    size_t n = setting.size() < size_t(size) ? setting.size() : size_t(size);
    memcpy(value, setting.data(), n);
    value[n] = 0;
    return kSqlOk;
}

void print_into_buffer(const char* bytes, size_t count, void* context) {
    static_cast<std::string*>(context)->append(bytes, count);
}

// Tries the word at each position of text. Setting bit 0x20 on both sides folds ASCII letters to
// lower case, so "Smtp_PASSWORD" matches "password" at index 5. The test of text[i] ends the inner
// loop at the closing zero, before it can read past it.
bool ascii_contains_nocase(const char* text, const char* word) {
    size_t n = strlen(word);
    for (; *text; ++text) {
        size_t i = 0;
        while (i < n && text[i] && ((text[i] | 0x20) == (word[i] | 0x20))) ++i;
        if (i == n) return true;
    }
    return false;
}

}  // namespace

// The capability flag picks the pair of queries that can find the publisher on this server.
// Running out of memory becomes a result code with an emptied value, so no bad_alloc reaches the
// caller.
int SQL_GetRemoteOption(a_sql_connect* conn, const char* link, const char* option, char* value, int size) {
    try {
        if (conn->info->publisher_capability)
            return read_option(conn, kOwnByOption, kGroupByOption, link, option, value, size);
        return read_option(conn, kOwnByPermission, kGroupByPermission, link, option, value, size);
    } catch (const std::bad_alloc&) {
        value[0] = 0;
        return kSqlNoMemory;
    }
}

int SQL_SetRemoteOption(a_sql_connect* conn, const char* link, const char* option, const char* value) {
    std::string text = "SET REMOTE ";
    print_ascii_string(link, strlen(link), "\"", '\\', 1, 1, print_into_buffer, &text);
    text += " OPTION ";
    print_ascii_string(option, strlen(option), "\"", '\\', 1, 1, print_into_buffer, &text);
    text += " = ";
    print_ascii_string(value, strlen(value), "'", '\\', 1, 1, print_into_buffer, &text);
    if (text.size() < 1024) SQL_ExecuteImmediate(conn, text.c_str());
    // The statement may carry a password setting, so its text is overwritten before the string
    // releases its memory.
    if (!text.empty()) explicit_bzero(&text[0], text.size());
    return kSqlOk;
}

// Adds one pair per usable row to whatever keys already holds. The query does not restrict the
// link type, so a user with a key for two types appears twice. After an error, the pairs read
// before it stay in keys.
int SQL_GetMessageKeys(a_sql_connect* conn, std::vector<std::pair<std::string, std::string>>* keys) {
    static const char kKeys[] =
        "SELECT u.user_name, sro.\"setting\"\n FROM SYS.SYSREMOTEOPTIONTYPE srot,\n SYS.SYSREMOTEOPTION "
        "sro,\n "
        "SYS.SYSUSERPERM u\n WHERE srot.option_id = sro.option_id\n AND sro.user_id = u.user_id\n AND UCASE( "
        "srot.\"option\" ) = 'MESSAGE_KEY'";
    unsigned columns = 0;
    int rc = SQL_Open(conn, "KEY_CRS", kKeys, &columns, 0, 0);
    if (rc != kSqlOk) return rc;
    try {
        while (columns >= 2 && (rc = SQL_Fetch(conn, "KEY_CRS")) == kSqlOk) {
            a_value user{}, key{};
            if ((rc = SQL_GetValue(conn, 0, &user)) != kSqlOk || (rc = SQL_GetValue(conn, 1, &key)) != kSqlOk)
                break;
            if (user.is_null || key.is_null || key.length == 0) continue;
            std::string plain(key.data, key.length);
            // sizeof counts the closing zero, so the prefix length is sizeof kScrambled - 1, here
            // 10. A shorter text compares unequal and is taken as plain.
            if (plain.compare(0, sizeof kScrambled - 1, kScrambled) == 0) {
                char* clear = IniDecryptBlock(plain.c_str() + sizeof kScrambled - 1);
                explicit_bzero(&plain[0], plain.size());
                // A key that cannot be unscrambled is still listed, with an empty text.
                plain = clear != nullptr ? clear : "";
                if (clear != nullptr) {
                    explicit_bzero(clear, strlen(clear));
                    ut_free(clear);
                }
            }
            keys->emplace_back(std::string(user.data, user.length), plain);
            if (!plain.empty()) explicit_bzero(&plain[0], plain.size());
        }
    } catch (const std::bad_alloc&) {
        // Caught here so that the cursor is still closed below.
        rc = kSqlNoMemory;
    }
    int closed = SQL_Close(conn, "KEY_CRS");
    // kSqlNoRows is the normal end of the fetch loop. An earlier error takes precedence over one
    // from the close.
    if (rc == kSqlNoRows) rc = kSqlOk;
    return rc != kSqlOk ? rc : closed;
}

int SQL_NoRemoteOptionsSet(a_sql_connect* conn) {
    std::vector<std::string> row;
    bool found;
    int rc;
    SQL_QueryTexts(conn, "SELECT count(*) FROM SYS.SYSREMOTEOPTIONTYPE", {}, &row, 1, &found, &rc);
    if (rc != kSqlOk) return rc;
    return found && atoi(row[0].c_str()) < 1 ? 1 : 0;
}

bool IsPasswordSetting(const char* name) {
    return name != nullptr && ascii_contains_nocase(name, "password");
}

// Recursive, so a thread that holds the lock can enter another locked method without blocking
// itself.
std::recursive_mutex RemoteOptionSettings::_connection_mutex;
a_sql_connect* RemoteOptionSettings::_connection = nullptr;
unsigned RemoteOptionSettings::_connection_user_count = 0;
bool RemoteOptionSettings::_first_settings = true;
bool RemoteOptionSettings::_copy_reg_settings = false;

void RemoteOptionSettings::reset_for_tests() {
    std::lock_guard<std::recursive_mutex> guard(_connection_mutex);
    _first_settings = true;
    _copy_reg_settings = false;
}

RemoteOptionSettings::RemoteOptionSettings(a_sql_info* info, const char* type_name) {
    std::lock_guard<std::recursive_mutex> guard(_connection_mutex);
    // A null info allows passwords to be saved. Otherwise this object's own info decides, even
    // when the connection was opened with another object's.
    save_passwords_ = info == nullptr || (info->more_flags & kMoreSaveRemotePasswords) != 0;
    if (_connection == nullptr && info != nullptr)
        _connection = SQL_Connect(info, kConnRemoteOption, "get_remote_option", nullptr);
    if (_connection == nullptr) {
        // This object is not counted. It keeps an empty type_ with db_off_ set, the pair the
        // destructor checks before it lowers the count.
        db_off_ = true;
        return;
    }
    ++_connection_user_count;
    type_ = type_name != nullptr ? type_name : "";
    // Asked once per process, by the first object that has a connection. An error result leaves
    // the copy flag false, since only 1 sets it.
    if (_first_settings) {
        _first_settings = false;
        _copy_reg_settings = SQL_NoRemoteOptionsSet(_connection) == 1;
    }
    // The environment-backed settings enumerate none, so nothing is copied.
}

RemoteOptionSettings::~RemoteOptionSettings() {
    std::lock_guard<std::recursive_mutex> guard(_connection_mutex);
    if (db_off_ && type_.empty()) return;
    // The pointer must return to null after the last user, because the constructor takes a
    // non-null pointer for an open connection.
    if (_connection_user_count > 0 && --_connection_user_count == 0) {
        SQL_Disconnect(_connection);
        _connection = nullptr;
    }
}

void RemoteOptionSettings::readSetting(const char* name, char* buffer, size_t size) {
    if (size == 0) return;
    overlay_.readSetting(name, buffer, size);
    // An empty overlay value counts as not set, so the database is asked for it.
    if (buffer[0] != 0 || db_off_) return;
    std::lock_guard<std::recursive_mutex> guard(_connection_mutex);
    std::vector<char> value(256 + 1, 0);
    if (SQL_GetRemoteOption(_connection, type_.c_str(), name, value.data(), 256) != kSqlOk) {
        db_off_ = true;
        return;
    }
    std::string plain = value.data();
    if (IsPasswordSetting(name) && plain.compare(0, sizeof kScrambled - 1, kScrambled) == 0) {
        char* clear = IniDecryptBlock(plain.c_str() + sizeof kScrambled - 1);
        plain = clear != nullptr ? clear : "";
        if (clear != nullptr) {
            explicit_bzero(clear, strlen(clear));
            ut_free(clear);
        }
    }
    ut_strncpy(buffer, size, plain.c_str(), size - 1);
    if (!plain.empty()) explicit_bzero(&plain[0], plain.size());
    explicit_bzero(value.data(), value.size());
}

void RemoteOptionSettings::writeSetting(const char* name, const char* value) {
    // The overlay is emptied first because readSetting prefers it: an old value left there would
    // hide the one written to the database.
    overlay_.writeVolatileSetting(name, "");
    if (db_off_) return;
    std::string stored = value != nullptr ? value : "";
    // An empty password skips the scrambling and is stored empty, without the prefix.
    if (IsPasswordSetting(name) && !stored.empty()) {
        // A password never reaches the catalogue in the clear, and not at all when it may not be saved.
        char save[8];
        overlay_.readSetting("save_remote_passwords", save, sizeof save);
        if (!save_passwords_ || ut_stricmp(save, "Off") == 0) {
            overlay_.writeVolatileSetting(name, stored.c_str());
            explicit_bzero(&stored[0], stored.size());
            return;
        }
        char* scrambled = IniEncryptBlock(stored.c_str(), 0);
        explicit_bzero(&stored[0], stored.size());
        if (scrambled == nullptr) return;
        // The prefix tells readSetting to unscramble the text; without it the scrambled block
        // itself would be handed out as the password.
        stored = std::string(kScrambled) + scrambled;
        ut_free(scrambled);
    }
    std::lock_guard<std::recursive_mutex> guard(_connection_mutex);
    if (SQL_SetRemoteOption(_connection, type_.c_str(), name, stored.c_str()) != kSqlOk) db_off_ = true;
    if (!stored.empty()) explicit_bzero(&stored[0], stored.size());
}

LinkSettings* RemoteOptionSettingsFactory::buildLinkSettings(const char* type_name) {
    auto* s = new (std::nothrow) RemoteOptionSettings(info_, type_name);
    if (s != nullptr) initOverlaySettings(s);
    return s;
}
