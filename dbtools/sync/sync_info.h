// SyncInfo: the synchronization client's cache of its metadata, loaded through its SyncDB from the
// catalogue: the SYSSYNC rows (publication nodes, remote-user nodes, subscription nodes), the
// published tables (articles) with their columns and foreign keys, the scripted-upload procedures,
// and the remote id. Lookups by key are binary searches over arrays sorted once per load; all texts
// of a load live in one block. Used by the worker thread only (thread-compatible); the log scanner
// reaches GetArticle through AttachToScan on that thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_db.h"
#include "dbtools/sync/sync_options.h"

struct CharsetInfo;
struct a_log_table;
struct a_scan_log;
class SyncInfo;
class TableSortBase;

struct Column {
    const char* name = nullptr;  // in the column name block
    uint16_t domain = 0;
    uint32_t width = 0;  // bytes
    uint16_t char_length = 0;
    uint16_t scale = 0;
    uint8_t flags = 0;
    enum : uint8_t { NULLABLE = 1, PRIMARY_KEY = 2, CHAR_LENGTH_SEMANTICS = 4, NAME_OWNED = 8 };
};

struct ForeignKeyEntry {
    uint32_t foreign_index_id = 0, foreign_table_id = 0, primary_table_id = 0;
    char index_name[129] = {};
};

struct Article {
    uint32_t index = 0;
    uint32_t table_id = 0;
    char table_name[129] = {};
    char owner_name[129] = {};
    Column* columns = nullptr;
    uint32_t column_count = 0;
    ForeignKeyEntry* foreign_keys = nullptr;
    uint32_t foreign_key_count = 0;
    uint16_t bitmap_bytes = 0;
    uint16_t key_bits = 0;
    uint32_t key_column_count = 0;
    uint32_t bit_count = 0;  // bit-map bits of all columns so far (while loading)

    // Adds a column's bit-map bits (and key bits for a key column).
    void AddColumnBits(const Column& col);
    // A table definition met in the log, against this article (sync_progress.cpp). The count of its
    // published columns goes to `published`.
    bool IsTableDefTheSame(SyncInfo* info, const a_log_table* table, uint32_t* published) const;
    // Takes over the log's definition when it is this table's and differs; 1 when it did.
    int RedefineTable(SyncInfo* info, const a_log_table* table);
};

enum ScriptType : uint32_t { SCRIPT_INSERT = 0, SCRIPT_DELETE = 1, SCRIPT_UPDATE = 2, SCRIPT_UNREAD = 256 };

struct Script {
    char owner[129] = {};
    char procedure[129] = {};
    uint32_t type = SCRIPT_UNREAD;
    uint32_t table_id = 0;
    uint32_t publication_id = 0;
};

// A publication's kind of synchronization (`sync_type` of its subscription rows).
enum : uint32_t { kSyncTypeLogScanned = 0, kSyncTypeScripted = 1, kSyncTypeDownloadOnly = 2 };

struct SyssyncRow {
    uint32_t publication_id = 0;
    std::unique_ptr<TransString> publication_name;
    std::unique_ptr<TransString> subscription_name;
    uint32_t sync_id = 0;
    const char* site_name = nullptr;
    uint64_t progress = ~0ull;
    const char* option = nullptr;
    const char* server_connect = nullptr;
    const char* server_conn_type = nullptr;
    uint32_t sync_type = 3;
    uint64_t server_protocol = 0;
    const char* extended_state = nullptr;
    uint32_t article_count = 0;
    Article** articles = nullptr;
    std::string last_download_time, last_upload_time;
    std::string last_download_time_saved;  // what a rollback gives back
    std::string owned_extended_state;      // extended_state points here once the client changed it
    uint64_t created = ~0ull, log_sent = ~0ull, effective_log_sent = ~0ull;
    int32_t generation_number = 0;
    std::vector<uint32_t>
        table_bits;  // one bit per article of the publication (bit k%4 of word k/4... as used)
};

class SyncInfo {
  public:
    enum LoadError : uint16_t { LOAD_OK = 0, LOAD_NO_MEMORY = 1, LOAD_CONNECT = 2, LOAD_FAILED = 4 };

    SyncInfo(const VerbosityInfo* verbosity, SyncError* errors, const char* database_key);
    ~SyncInfo();
    SyncInfo(const SyncInfo&) = delete;
    SyncInfo& operator=(const SyncInfo&) = delete;

    int Initialize(const char* connect_string) { return db_.Initialize(connect_string); }
    // Connects and loads; 1 when the metadata is loaded.
    int LoadSyncInfo(bool reload = false);
    int ReloadSyncInfo();
    int GetErrorAsExitCode() const;
    SyncDB* db() { return &db_; }
    bool loaded() const { return loaded_; }
    // The run's verbosity bits (null: none), recomputed before each synchronization.
    const VerbosityInfo* verbosity() const { return verbosity_; }
    LoadError load_error() const { return load_error_; }

    // Lookups: pointers into the cache, or null.
    SyssyncRow* getUser(const char* name);
    SyssyncRow* getPubOptNode(uint32_t publication_id);
    SyssyncRow* GetSubscription(uint32_t publication_id, const char* site_name);
    SyssyncRow* GetSubscriptionBySyncId(uint32_t sync_id);
    SyssyncRow* GetSubscription(const char* name);  // database form, exact
    bool GetPublicationId(const char* name, uint32_t* id);
    Article* GetArticle(uint32_t table_id);
    Script* GetScript(uint32_t publication_id, uint32_t table_id, uint32_t type);

    SyssyncRow* InferSubscription(const char* publication, const char* site, bool warn_only);
    void GetSiteOption(const SyssyncRow* row, const char** subscription, const char** publication,
                       const char** user);
    void GetServerConnect(const SyssyncRow* row, ServerConnectInfo* info);
    // The sources of a synchronization's options from its subscription's rows.
    void FillOptionSources(const SyssyncRow* row, DbsyncOptionSources* sources);

    // Gives the log scan the articles of its table definitions.
    void AttachToScan(a_scan_log* request);
    static void* ArticleForScan(void* metadata, uint32_t table_id);

    void SetCharLenSemanticsInfo(uint16_t domain, uint32_t width, uint16_t semantics, Column* column);
    // The characters of a value of a column with character-length semantics, in the column's set
    // (the database's, or the national one); a character cut at the end counts as one.
    size_t CharacterCount(const Column& column, const uint8_t* bytes, size_t length);
    // The bytes at the end of a text of the domain that begin a character it does not hold whole:
    // what a piece of a long value must leave to the next. 0 for a set of single bytes, or a domain
    // that holds no text.
    size_t CutCharacterTail(uint16_t domain, const uint8_t* bytes, size_t length);
    uint16_t MapLogDomainId(uint16_t domain, bool char_length_semantics, uint8_t precision, uint8_t scale);

    const char* remote_id() const { return remote_id_; }
    uint16_t timestamp_precision() const { return timestamp_precision_; }
    uint32_t load_count() const { return load_count_; }
    // When the metadata was last loaded whole: a minute count of jnow (0 before).
    uint32_t load_time() const { return load_time_; }
    int32_t conflict_retry_limit() const { return conflict_retry_limit_; }
    void set_conflict_retry_limit(int32_t n) { conflict_retry_limit_ = n; }

    // Groups of the rows.
    size_t user_count() const { return users_; }
    size_t publication_count() const { return pubs_; }
    size_t subscription_count() const { return subs_; }
    SyssyncRow* subscription_at(size_t i) { return &rows_[pubs_ + users_ + i]; }
    size_t article_count() const { return articles_.size(); }
    Article* article_at(size_t i) { return &articles_[i]; }
    size_t script_count() const { return scripts_.size(); }
    const SyssyncRow* rows_data() const { return rows_.data(); }

    // Progress, restart state and hashes (sync_progress.cpp).
    int UpdateProgress(SyssyncRow* row, uint64_t progress);
    int UpdateLogSent(SyssyncRow* row, uint64_t offset);
    // Reports 19897 with the publication when they cannot be stored.
    int UpdateGenNumAndLUT(SyssyncRow* row, int32_t generation, const char* last_upload_time);
    int UpdateLastDownloadTime(SyssyncRow* row, const char* time);
    int Commit(bool show);
    int Rollback();
    uint64_t GetLogConfirmed();
    // 1 with the full path of the user's restartable-download file.
    int GetRestartableDnldState(const char* user, char* buffer, size_t size);
    void SetRestartableDnldState(const char* user, const char* path);
    int ClearRestartableDnldState(const char* user);
    uint64_t GetProtocolBits(const char* user);
    void SetProtocolBits(const char* user, uint64_t bits);
    int GetShouldDoConflictRetry();
    void ResetConflictRetryState() { conflict_retrying_ = false; }
    void set_conflict_detected(bool detected) { conflict_detected_ = detected; }
    void set_tables_locked(bool locked) { tables_locked_ = locked; }
    void set_progress_updates_off(bool off) { progress_updates_off_ = off; }
    void getTableDefHash(unsigned char digest[16]);
    // A published table's definition met in the log scan: the article follows it, and a changed
    // digest of the definitions asks the schedule for a reload.
    void RedefineTable(const a_log_table* table);
    bool table_defs_changed() const { return table_defs_changed_; }
    // Room for an article's columns taken over from the log (valid until the next load).
    Column* RedefinedColumns(uint32_t table_id, uint32_t count, size_t name_bytes, char** names);
    void GetSchemaHash(unsigned char digest[16]);
    // Adds the subscription's articles (membership bit `bit`) and sorts; 1 when sorted or cyclic.
    int FillTableSorter(TableSortBase* sorter, SyssyncRow* row, uint32_t bit);

    // The remote id (loaded, created when missing, and copied into the file beside the database).
    int loadRemoteID();
    int createRemoteID();
    int writeRemoteIDFile();

  private:
    int load();
    int loadSyssyncRows(bool reload);
    enum RowsRead { ROWS_READ, ROWS_FAILED, ROWS_CHANGED };
    RowsRead readSyssyncRows(bool reload);
    int loadArticles();
    int loadColumnInfo();
    int loadForeignKeys();
    int loadScripts();
    void fillTableBitVectors();
    void sortGroups();
    void unloadRows(bool keep_array);
    void unloadAll();
    // Null when the block, sized from the measured rows, has no room left.
    const char* addToStrBlock(const char* text);
    const CharsetInfo* nationalCharset();
    // The set a text domain's values are in (the database's, or the national one); null for others.
    const CharsetInfo* textCharset(uint16_t domain);

    SyncDB db_;
    const VerbosityInfo* verbosity_;
    const CharsetInfo* db_charset_ = nullptr;
    const CharsetInfo* national_charset_ = nullptr;
    uint16_t timestamp_precision_ = 6;
    int32_t conflict_retry_limit_ = -1;
    uint32_t load_count_ = 0;
    uint32_t load_time_ = 0;
    bool loaded_ = false;
    LoadError load_error_ = LOAD_OK;
    std::vector<SyssyncRow> rows_;
    size_t pubs_ = 0, users_ = 0, subs_ = 0;
    std::vector<char> block_;
    size_t block_used_ = 0;
    std::vector<Article*> article_lists_;
    std::vector<Article> articles_;
    std::vector<Column> columns_;
    std::vector<char> column_names_;
    std::vector<ForeignKeyEntry> foreign_keys_;
    std::vector<Script> scripts_;
    struct Redefined {
        std::vector<Column> columns;
        std::vector<char> names;
    };
    std::map<uint32_t, Redefined> redefined_;  // by table id
    unsigned char table_def_hash_[16] = {};
    bool table_defs_changed_ = false;
    char remote_id_[128] = {};
    bool progress_updates_off_ = false;
    bool download_time_pending_ = false;
    bool conflict_retrying_ = false;
    bool conflict_detected_ = false;
    bool tables_locked_ = false;
    int32_t conflict_retries_left_ = 0;
};

// Binary search over count records of size bytes; the comparator gets the key and an element.
void* SyncinfoBSearch(const void* key, const void* array, size_t count, size_t size,
                      int (*compare)(const void* key, const void* element));

// Whether the subscription is the remote user's (site names compared without case).
bool SubscriptionOfUser(const SyssyncRow* s, const std::string& user);

// Whether the log scan must first confirm the progress with the server: the user has a
// subscription whose progress is below its confirmed log offset, and the run neither gives an
// explicit scan range, applies a download file nor rescans.
int NeedCheckLastStatus(SyncInfo* info, const std::string& remote_user, bool explicit_range,
                        bool applying_file, bool rescanning);
