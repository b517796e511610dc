// The scripted upload: publications whose upload comes from stored procedures instead of the
// transaction log. For each table (in the run's table order), each publication of the upload that
// carries it and each operation (insert, update, delete), the procedure the metadata names is
// called with a "#hook_dict" describing the upload; every row of its result sets is checked
// against the table's columns, packed into the upload's row records and sent as an upload row
// (long values read from the result piece by piece), each table ended by a byte 0.
//
// Generating (a download-only synchronization or an offline download file): the same rows only
// record their keys in the upload's merge table, so that the download refuses rows with an upload
// pending; nothing is sent.
//
// Used by the synchronization worker only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_options.h"
#include "esqlrt.h"

class HookObject;
class SyncDB;
class TableSortBase;
struct PubInfo;
struct TableSort_Table;
struct UploadData;

struct ScriptedUploadRun {
    SyncInfo* info = nullptr;
    HookObject* hooks = nullptr;
    VerbosityInfo verbosity = 0;
    UploadData* upload = nullptr;  // the current upload: its publications and merge table
    TableSortBase* tables = nullptr;
    std::string script_version;
    bool generating = false;
    // Appends bytes to the open ROWPACK_TABLE_DATA command: nonzero when written.
    std::function<int(const void* bytes, uint32_t n)> write;
    // A write to the server was cut.
    std::function<bool()> comm_error;
    // The user's stop (false: stop).
    std::function<bool()> keep_going;
};

class ScriptedUpload {
  public:
    explicit ScriptedUpload(const ScriptedUploadRun& run) : run_(run) {}

    // Every table's rows: nonzero on success, 0 after a reported failure. Null counters are left
    // out.
    uint32_t dumpScriptGeneratedOperations(uint32_t* inserts, uint32_t* updates, uint32_t* deletes);
    // One procedure's rows: 1 on success (also without a procedure), 0 on failure.
    uint32_t dumpAnOpType(TableSort_Table* table, PubInfo* publication, uint64_t end_progress,
                          ScriptType type);
    // The row records of one result row (two for an update): false after a reported error.
    bool packRow(const Article* article, uint8_t code, const sqlda* row, std::vector<uint8_t>* records);
    // 1 when every value fits its column (else reported).
    uint32_t checkForInvalidColValues(const sqlda* row, const Article* article, uint8_t code);
    // Sends the whole long value of one result column: 1, or 0 when a write or a read failed.
    uint32_t writeSQLDABlobBytes(const sqlda* row, uint32_t column);

  private:
    // The value of a result column as the row pack takes it: false when it cannot be had.
    bool columnValue(const Column& c, const a_sqlvar& v, uint32_t column, std::string* bytes, bool* is_null);
    bool packImage(const Article* article, const sqlda* row, uint32_t first, std::vector<uint8_t>* out,
                   std::vector<uint32_t>* blobs);
    // The key of the image at result column first, as "column=value, ..." in the operating
    // system's set; and the report that names the refused row by it.
    std::string keyText(const Article* article, const sqlda* row, uint32_t first);
    void refuseRow(const Article* article, const sqlda* row, uint32_t first);
    bool sendRow(const Article* article, uint8_t code, const sqlda* row, const std::vector<uint8_t>& records);
    bool fillDictionary(PubInfo* publication, uint64_t end_progress);

    ScriptedUploadRun run_;
    uint32_t counts_[3] = {};  // inserts, updates, deletes
};
