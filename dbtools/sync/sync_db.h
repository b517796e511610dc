// SyncDB: every statement the synchronization client runs against its database. Three kinds of
// connection to the one database: the main connection "DBVZsync_main" (all the work of a
// synchronization), the error connection "DBVZsync_error" (opened on the same area while error
// and hook procedures need a transaction of their own; current while open) and the
// authentication connections "DBVZsync_auth" (one per user check, on an area of their own).
//
// Every failing statement is reported once through the run's SyncError (message 8888; -1344 only
// the first time after a Connect, with 19939), the first failing code is kept, and SQLCODE is left
// in the area for the caller. Results are 1 for success and 0 for failure unless said otherwise.
// Used by the worker thread only, except AuthenticateUser (under the authentication lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dbtools/sync/sync_options.h"
#include "esqlrt.h"
#include "utils/config/connect_string.h"

struct Article;
struct CharsetInfo;
class SyncError;
class TableSortBase;

class SyncDB {
  public:
    // Connection status word.
    enum : uint32_t { STATUS_REGISTERED = 3, STATUS_REGISTRATION_FAILED = 0xFFFFFFFEu };
    // State bits.
    enum : uint8_t { STATE_RECORDING_COMMITS = 2, STATE_SCHEMA_LOCKED = 4 };
    static constexpr unsigned short kNoStatement = 65535;

    SyncDB(const VerbosityInfo* verbosity, SyncError* errors, const char* database_key);
    ~SyncDB();
    SyncDB(const SyncDB&) = delete;
    SyncDB& operator=(const SyncDB&) = delete;

    int Initialize(const char* connect_string);
    int Connect();
    int Disconnect();
    int ChangeConnectParms(const char* user_id, const char* password);
    // connect_string with the user and password the run's own connection uses now (a control
    // program may have handed over others); as given when it does not parse.
    std::string WithConnectionCredentials(const std::string& connect_string);

    int OpenErrorConnect(unsigned isolation_zero);
    int CloseErrorConnect();

    int SetBackgroundConn(unsigned on);
    int TemporarilyDisableBackgroundConn(unsigned disable);
    int SetTempWaitForCommitOption();
    int SetTempFireTriggersOption(unsigned fire);
    int ExecImmediateNoSuicide(const char* sql);
    int Commit();
    int Rollback();
    void SetLastSqlcode(int32_t code);
    // Reports a failed statement of another layer on an area of this connection, as its own.
    void ReportSqlError(_sqlca* ca) { report(ca); }

    int GetDBF(char* buffer, size_t size);
    int GetRemoteID(char* buffer, size_t size);
    int SetRemoteID(const char* id);
    // A new text (ut_free), or null.
    char* GetSyncProfile(const char* name);
    // A new buffer (ut_free) with the certificate's bytes and their count, or null (a missing
    // certificate is not reported).
    unsigned char* GetCertificate(const char* name, uint32_t* length);
    int GetTableName(uint32_t table_id, char* owner, size_t owner_size, char* table, size_t table_size);
    int CalculateTimestampPrecision(uint16_t* digits);

    // Hook procedures: the probe (texts of the list) and the dictionary "#hook_dict".
    int OpenHookList(class ToolHookList* list);
    int GetNextHook(char* owner, size_t owner_size, char* procedure, size_t procedure_size, unsigned* error);
    int CloseHookList(class ToolHookList* list);
    int SetHookDictEntry(const char* name, const char* value);
    int OpenHookDictEntries();
    // 1 with a row (value cut to value_size - 1 bytes), 0 at the end or on a failure.
    int GetNextHookDictEntry(char* name, size_t name_size, char* value, size_t value_size);
    int CloseHookDictEntries();
    int ClearHookDict();
    // Drops "#hook_dict" on the main connection with the insert prepared over it.
    int DropHookDict();
    // Runs a statement on the current connection; 0 for failure (reported), else 1.
    int Exec(const char* sql) { return ExecImmediateNoSuicide(sql); }

    // Catalogue reads of the metadata loader (sync_db_catalogue.cpp). The records are SyncInfo's.
    struct SyssyncLenInfo {
        uint32_t site_name, option, server_connect, server_conn_type, extended_state, subscription_name,
            publication_name, row_count, text_sum;
    };
    struct SyssyncFetch {
        uint32_t sync_id, publication_id, sync_type;
        bool publication_null, progress_null, created_null, log_sent_null, protocol_null, sync_type_null;
        bool truncated;  // a text longer than its measured room: the row changed since it was measured
        uint64_t progress, created, log_sent, server_protocol;
        int32_t generation_number;
        // Texts: null when NULL. They point into the fetch area, valid until the next fetch.
        const char *site_name, *option, *server_connect, *server_conn_type, *extended_state,
            *subscription_name, *publication_name;
        char last_download_time[40], last_upload_time[40];
    };
    struct ColumnDefn {
        uint32_t publication_id, table_id;
        const char* name;
        uint16_t domain, scale;
        uint32_t width;  // a long column's is past 16 bits
        uint32_t primary_key, nullable;
    };
    struct FKeyRow {
        uint32_t foreign_table_id, foreign_index_id, primary_table_id;
        char index_name[129];
    };
    struct ScriptRow {
        uint32_t publication_id, table_id, type;
        char owner[129], procedure[129];
    };
    int GetSysSyncLenInfo(SyssyncLenInfo* info);
    // -1 when the fetch area cannot be allocated.
    int OpenSyssyncRows(const SyssyncLenInfo& lengths);
    int NextSyssyncRow(SyssyncFetch* row, unsigned* end);
    int CloseSyssyncRows();
    int FillSchemaTempTables();
    int OpenTableList();
    int NextTable(uint32_t* table_id, char* name, char* owner, unsigned* end);  // name, owner: 129 bytes
    int CloseTableList();
    int OpenColList();
    // name_block receives the name; the caller advances it by the name's length + 1.
    int NextColumn(ColumnDefn* column, char* name_block, size_t room, unsigned* end);
    int CloseColList();
    int OpenFKeyList();
    int NextFKey(FKeyRow* row, unsigned* end);
    int CloseFKeyList();
    int OpenScriptList();
    int NextScript(ScriptRow* row, unsigned* end);
    int CloseScriptList();

    // Upload side (sync_upload_ops.cpp): locks, commit recording, subscription state, offsets.
    enum : uint64_t { kNoOffset = ~0ull };
    enum : uint32_t { STATUS_FILTERING = 0x1000000 };
    int LockSyncSchema(unsigned lock);
    // mode 1: share, else exclusive; with drop_blocking the holders' connections are ended.
    int LockTable(const char* table, const char* owner, unsigned mode, unsigned drop_blocking,
                  unsigned quiet);
    int BeginRecordingCommits(uint64_t* offset);
    int StopRecordingCommits();
    int UpdateProgress(uint32_t publication_id, const char* site, uint64_t progress);
    int UpdateLogSent(uint32_t publication_id, const char* site, uint64_t offset);
    // Times as texts the server reads as timestamps.
    int UpdateLastDownloadTime(uint32_t publication_id, const char* site, const char* time);
    int UpdateGenNumAndLUT(uint32_t publication_id, const char* site, int32_t generation, const char* time);
    int SetUserExtendedState(const char* user, const char* state);
    int SetProtocolBits(const char* user, uint64_t bits);
    int GetTruncationPos(uint64_t* offset);
    // The offset the database's transaction log has reached: no progress lies beyond it.
    int GetCurrentLogPos(uint64_t* offset);
    int GetMinConfirmSent(uint64_t* offset);
    int GetScriptVersion(uint32_t sync_id, char* buffer, size_t size, unsigned* present);
    // Whether the subscriptions (sync ids, names for the report) share one script version; *error
    // is 1 when the check itself failed.
    int IsScriptVerConsistent(const uint32_t* sync_ids, const char* const* names, size_t count,
                              unsigned* error);
    // Scripted-upload result sets: the procedure's rows, one descriptor per row, typed from the
    // article's columns (twice over with both images). A procedure may give its rows in several
    // result sets of that shape. NextScriptRow: the descriptor with a row, or with *end set after
    // the last; null on a failure (reported). GetScriptBlobData: one piece of a long column of the
    // current row into buffer (a long-value header, then length - 13 bytes).
    int OpenScriptResultSet(const char* owner, const char* procedure, const Article* article,
                            bool both_images);
    sqlda* NextScriptRow(unsigned* end);
    sqlda* GetScriptBlobData(uint32_t column, uint32_t offset, int column_type, void* buffer, uint32_t length,
                             int16_t* indicator);
    int CloseScriptResultSet();
    int SetHookDictProgress(uint64_t progress, const char* name, const char* timestamp_name);
    int SetHookDictProgressFromCurrentTime(const char* name);
    int ConvertTimestampToProgress(const char* time, uint64_t* progress);
    int GetCurTimeProgress(uint64_t* progress);

    // Download side and server mode (sync_download_ops.cpp).
    // Marks the connection while downloaded rows are applied (set 1) or clears the mark (else),
    // keeping the word before for PopFiltering (pushes nest: a hook inside the download clears the
    // mark for its call).
    int PushSetFiltering(unsigned set);
    int PopFiltering();
    int AnyRIConflicts(unsigned* conflict, char* table, size_t table_size, char* key, size_t key_size);
    // Deletes the foreign table's rows that break the key; *deleted (when given) their count.
    int ResolveRIViolation(const Article* primary, const Article* foreign, const char* role,
                           int32_t* deleted = nullptr);
    // The same by table ids (the names are read from the catalogue).
    int ResolveRIViolationById(uint32_t primary_id, uint32_t foreign_id, const char* role,
                               int32_t* deleted = nullptr);
    int AddNonPubTables(TableSortBase* sorter);
    int AddSyncEvent(const char* code, uint32_t connection_id, uint64_t* row_id);
    int AddSyncEventParm(uint64_t row_id, uint32_t parm_id, const char* text);
    int AuthenticateUser(const char* user_id, const char* password);

    bool connected() const { return connected_ != 0; }
    bool schema_locked() const { return (state_ & STATE_SCHEMA_LOCKED) != 0; }
    const CharsetInfo* db_charset() const { return db_charset_; }
    int32_t first_error() const { return first_error_; }
    // Each synchronization is judged by its own failures, not by the run's first.
    void ClearFirstError() { first_error_ = 0; }
    uint32_t status() const { return status_; }
    _sqlca* ca() { return &ca_; }
    unsigned error_connect_count() const { return error_count_; }

  private:
    // The failure report after a statement on an area; true when it succeeded.
    bool check(_sqlca* ca, bool not_found_ok = false);
    void report(_sqlca* ca);
    int apply_background(unsigned on);
    // Makes the main connection current again (by its saved name).
    bool switch_to_main();
    bool set_temp_option(const char* name, const char* value);
    int version_check();
    int register_application();
    bool declare_work_tables();
    // One-row query with text inputs, its first column read as text (100 accepted when asked).
    bool select_text(const char* sql, char* out, size_t size, bool not_found_ok);
    // The one long column (runtime type `type`) of a query with one text input, read whole: 1 with
    // the value, 0 without a row (reported when asked), -1 on a failure (reported).
    int read_long_value(const char* sql, const char* input, int type, bool report_missing,
                        std::string* value);

    uint32_t connected_ = 0;
    uint32_t initialised_ = 0;
    bool areas_ = false;  // db_init was called on the areas
    uint32_t version_check_pending_ = 1;
    uint32_t background_ = 0;
    uint32_t reported_1344_ = 0;
    _sqlca ca_{};
    std::string main_connect_;
    bool credentials_handed_over_ = false;  // ChangeConnectParms gave the connection its user
    const char* database_key_;
    a_string_parms main_parms_{};
    int32_t first_error_ = 0;
    uint32_t status_ = 0;
    std::vector<uint32_t> saved_status_;
    uint8_t state_ = 0;
    const CharsetInfo* db_charset_ = nullptr;
    unsigned short hooklist_stmt_ = kNoStatement;
    unsigned short dict_stmt_ = kNoStatement;
    unsigned short dict_insert_ = kNoStatement;
    unsigned short saved_dict_insert_ = kNoStatement;
    unsigned short cursor_stmt_ = kNoStatement;  // the catalogue cursor open now
    bool cursor_open_ = false;
    const VerbosityInfo* verbosity_;
    SyncError* errors_;
    std::string error_connect_;
    unsigned error_count_ = 0;
    char main_name_[256] = {};
    _sqlca auth_ca_{};
    std::recursive_mutex auth_lock_;
    a_string_parms auth_parms_{};
    sqlda* row_da_ = nullptr;  // the catalogue cursors' row variables, made once
    sqlda* row_area();
    bool open_cursor(const char* name, const char* sql);
    int close_cursor(const char* name);
    int fetched(unsigned* end);

    // Runs a statement prepared with inputs and outputs (either may be null); the failure report.
    bool run_vars(const char* sql, sqlda* in, sqlda* out, bool not_found_ok = false);

    // The scripted upload's cursor: its statement, row descriptor and expected column count; the
    // one-column descriptors of a new result set's shape and of long pieces, allocated once.
    void release_script();
    unsigned short script_stmt_ = kNoStatement;
    sqlda* script_da_ = nullptr;
    sqlda* shape_da_ = nullptr;
    sqlda* blob_da_ = nullptr;
    uint32_t script_expected_ = 0;
    std::string script_owner_, script_procedure_;

    // The fetch area of the SYSSYNC cursor: room for each text at its longest.
    char* fetch_area_ = nullptr;
    size_t fetch_sizes_[7] = {};
};
