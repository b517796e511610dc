// The download apply: one download into the synchronized database inside one transaction, table
// by table in the run's order, each table's deletes, upserts and delete-all operations through
// the row operators, then the last download time, the referential-integrity pass and the commit.
// Any failure rolls everything back; the database is then as it was.
//
// What belongs to the run is reached through two narrow interfaces that the driver serves:
// `DownloadApplyRun` (stop polls, progress, hooks, the metadata's conflict and last-download-time
// updates, the I/O error report) and `DownloadIntegrity` (the server's view of foreign-key
// violations and their deletion). The connection carries the filtering mark while rows are
// applied. Used by the synchronization worker only.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dbtools/sync/download/domain_mappers.h"
#include "dbtools/sync/download/download_stream.h"
#include "dbtools/sync/hook_object.h"

struct Article;
class SyncInfo;
class SyncDB;
class RowOperator;

// The hooks of the download, with how they are called.
struct DownloadHook {
    const char* name;
    uint32_t bit, disarm;
    bool commit, error_connection;
};
extern const DownloadHook kHookDownloadBegin, kHookDownloadTableBegin, kHookDownloadTableEnd,
    kHookDownloadEnd, kHookDownloadLogRIViolation, kHookDownloadRIViolation;

class DownloadApplyRun {
  public:
    virtual ~DownloadApplyRun() = default;
    // The user's stop request (the progress poll).
    virtual bool StopRequested() = 0;
    virtual void ShowTableCount(unsigned tables) = 0;
    virtual void ShowTablesDone(unsigned tables) = 0;
    virtual void ShowTableProgress(const char* table, unsigned processed) = 0;
    // false when the hook failed (it reported why).
    virtual bool CallHook(const DownloadHook& hook, std::initializer_list<HookArg> entries) = 0;
    // The caller's events: started, and ended with the totals.
    virtual void DownloadStarted() = 0;
    virtual void DownloadEnded(uint32_t upserts, uint32_t deletes) = 0;
    // A statement of the download failed: the metadata's download-conflict flag, and the commit
    // recording stopped.
    virtual void SetDownloadConflict(bool conflict) = 0;
    virtual void StopRecordingCommits() = 0;
    // Stores the download's next last download time for every subscription of the upload.
    virtual bool SetLastDownloadTime() = 0;
    virtual void LogIOError() = 0;
};

class DownloadIntegrity {
  public:
    virtual ~DownloadIntegrity() = default;
    // Whether committing now would violate a foreign key: the child table's name and the key's
    // role. false when the question failed.
    virtual bool AnyRIConflicts(bool* found, std::string* foreign_table, std::string* role) = 0;
    // Deletes the child rows without a parent; false when it failed or deleted nothing (then the
    // violation stays: it is left to the commit).
    virtual bool ResolveRIViolation(Article* primary, Article* foreign, const std::string& role) = 0;
};

// The questions answered by the synchronized database itself (SyncDB's statements).
class SyncDBIntegrity : public DownloadIntegrity {
  public:
    explicit SyncDBIntegrity(SyncDB* db) : db_(db) {}
    bool AnyRIConflicts(bool* found, std::string* foreign_table, std::string* role) override;
    bool ResolveRIViolation(Article* primary, Article* foreign, const std::string& role) override;

  private:
    SyncDB* db_;
};

struct DownloadApplyOptions {
    unsigned wide_rows = 10;  // 0 stands for 10
    bool no_execute = false;  // a download file is written: decode and count only
    // Download-only runs and applied download files check rows against the pending upload.
    PendingUploadRows* pending = nullptr;
    // The stream failure's message: the server's download, or a download file's.
    unsigned stream_error = 8954, stream_error_output = 1055;
};

class DownloadApply {
  public:
    enum : int { kOk = 0, kError = 1, kStopped = 5, kStreamFailed = 6, kDamaged = 8 };
    struct Counts {
        uint32_t upserts = 0, deletes = 0, not_found = 0, processed = 0;
    };

    DownloadApply(SyncInfo* info, const VerbosityInfo* verbosity, DownloadApplyRun* run,
                  DownloadIntegrity* integrity, const DownloadApplyOptions& options);

    // The whole download: 0 when committed, else the failure's code (rolled back).
    int Apply(const std::vector<Article*>& tables, RPInputSyncStream* stream);
    // One table's part: a code, and its counts in every case.
    int ApplyTable(Article* table, RPInputSyncStream* stream, Counts* counts);

    // The pass before the commit: while committing would break a foreign key of a downloaded
    // child table, the violation is shown to the two hooks and the child rows without a parent are
    // deleted. false when the question or a hook failed; a violation that cannot be resolved here
    // is left to the commit to refuse.
    bool ResolveIntegrity(const std::vector<Article*>& tables);

    uint32_t upserts() const { return upserts_; }
    uint32_t deletes() const { return deletes_; }

  private:
    int run_tables(const std::vector<Article*>& tables, RPInputSyncStream* stream);
    int table_ops(Article* table, RPInputSyncStream* stream, Counts* c, RowOperator* insert,
                  RowOperator* remove, RowOperator* all, unsigned* removed, const DnLdPKInfo& key);
    // 0 after a row, else the code.
    int read_row(RPInputSyncStream* stream, RowOperator* op, const DnLdPKInfo& key, bool long_values,
                 Article* table, bool print, unsigned log_msg, unsigned log_output);
    // The stream failed (reported once) or its content is damaged: the code.
    int stream_failure();
    int broken(RPInputSyncStream* stream);
    // A national value of the row's element that is no UTF-8: reported with its column, the code.
    int notNational(const Article* table, int element);
    bool verbose(unsigned bit) const;

    SyncInfo* info_;
    const VerbosityInfo* verbosity_;
    DownloadApplyRun* run_;
    DownloadIntegrity* integrity_;
    DownloadApplyOptions options_;
    uint32_t upserts_ = 0, deletes_ = 0;
    bool stream_reported_ = false;
};
