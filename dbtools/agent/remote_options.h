// Link settings held in the database as remote options (per link type, option and user or group),
// read for the publisher and written with SET REMOTE; and the settings objects over them, which
// share one connection under one lock. A link's password setting is stored scrambled and read back
// plain; with "save_remote_passwords" off it is kept for the run only.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/link_settings.h"

// value holds size + 1 bytes. 0, or an error result of the SQL layer.
int SQL_GetRemoteOption(a_sql_connect* conn, const char* link, const char* option, char* value, int size);
// SET REMOTE "link" OPTION "option" = 'value'; 0 (the statement's own result is not examined).
int SQL_SetRemoteOption(a_sql_connect* conn, const char* link, const char* option, const char* value);
// Every user's remote option "message_key" (any link type), unscrambled: (user, key) pairs.
int SQL_GetMessageKeys(a_sql_connect* conn, std::vector<std::pair<std::string, std::string>>* keys);
// 1 when no remote option is defined at all, 0 when some are, else an error result.
int SQL_NoRemoteOptionsSet(a_sql_connect* conn);

// True for a setting that holds a password ("password" in its name, any case).
bool IsPasswordSetting(const char* name);

// Thread-safe: every database read and write, and the counting of the shared connection's users,
// happens under one lock.
class RemoteOptionSettings : public LinkSettingsWithMemoryOverlay {
  public:
    RemoteOptionSettings(a_sql_info* info, const char* type_name);
    ~RemoteOptionSettings() override;
    void readSetting(const char* name, char* buffer, size_t size) override;
    void writeSetting(const char* name, const char* value) override;
    bool database_off() const { return db_off_; }

    // Test seam: forget the process's first-object state.
    static void reset_for_tests();

  private:
    static std::recursive_mutex _connection_mutex;
    static a_sql_connect* _connection;
    static unsigned _connection_user_count;
    static bool _first_settings;
    static bool _copy_reg_settings;

    std::string type_;
    bool db_off_ = false;
    bool save_passwords_ = true;
};

class RemoteOptionSettingsFactory : public LinkSettingsFactory {
  public:
    explicit RemoteOptionSettingsFactory(a_sql_info* info) : info_(info) {}
    LinkSettings* buildLinkSettings(const char* type_name) override;

  private:
    a_sql_info* info_;
};
