// Offline access to database and transaction-log files: opening a file and its header page,
// attaching the page support (which reads the header fields and sets up page decryption),
// reading and writing whole pages, the recorded log names, the end of a transaction log, and the
// queries behind IsDBLogFile and GetDBOffsetInfo.
//
// A record serves one open file and one thread at a time. Messages go to the callback given (a
// null callback reports nothing); failures are also described by a UTErrorCode.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbfile/dbtools_vars.h"
#include "kxtool.h"

// Opens the file and reads its first bytes (the page size when the record knows it, else 1024).
int OpenAndReadDefPage(const char* name, int open_flags, a_dbtools_vars* vars, bool quiet,
                       bool close_after_read, a_message_callback cb, void* buffer, UTErrorCode* err,
                       uint32_t* read_size);
// Recognises the header in buffer and attaches the support; mode 2 takes a missing key as success.
int OpenDefPage(void* buffer, int length, UTErrorCode* err, a_dbtools_vars* vars, const char* key, int mode,
                a_db_store_version minimum);
// Both of the above, and for the built-in formats a check of the whole header page (checksum).
int OpenDB(const char* name, const char* key, int mode, void* buffer, UTErrorCode* err, a_dbtools_vars* vars,
           a_message_callback cb, bool quiet, int open_flags, a_db_store_version minimum);
void CloseDBFile(a_dbtools_vars* vars);
void CloseDefPage(a_dbtools_vars* vars);
// The header page (a whole page in page, changed in place) checked as any page is, after
// OpenDefPage: 0, or the store's error code for a damaged header. Formats that check their own
// pages (plug-ins, compressed files) pass.
int32_t CheckHeaderPage(a_dbtools_vars* vars, void* page);
void CloseDB(a_dbtools_vars* vars);

int ReadPage(a_dbtools_vars* vars, void* buffer, uint32_t page_no, a_message_callback cb);
// 1 for a page read, checked and decrypted; 0 for a short read or a page that fails its checks
// (the reason, when wanted, through code).
int ReadDBPage(a_dbtools_vars* vars, void* buffer, uint32_t page_no, a_message_callback cb, bool fixup,
               int32_t* code = nullptr);
// Writes an encrypted, checksummed copy of the page; the caller's page is left as it was.
int WriteDBPage(a_dbtools_vars* vars, const void* page, uint32_t page_no, a_message_callback cb, bool fixup);
// Page 0 of the file name (open in vars for writing) through the one writer of page 0: its side
// copy first, flushed, then page 0 in place, flushed, then the copy retired (dbfile/header_copy.h),
// so that a crash or a power cut at any byte leaves a page 0 the server reads whole. A page 0 of
// another layout (no checksum of ours) is written in place as it is. 1, or 0 (reported).
int WriteDBHeaderPage(a_dbtools_vars* vars, const char* name, const void* page, a_message_callback cb,
                      bool fixup);
int ReadAndUncompressDBPage(int fd, void* buffer, uint32_t page_no, a_dbtools_vars* vars);
void Unfix_ptr(void* page);
bool DBIsDBLog(a_dbtools_vars* vars, const void* page);
// Who a database or log file is: its definition page's stamp and, where it has a timeline, the id
// of the log (a log's own, or the one a database writes to).
struct a_db_identity {
    bool is_log = false;
    uint32_t stamp = 0;
    bool has_log_id = false;
    uint8_t log_id[16] = {};
};
// A file's identity, read without following a link; false when it is no file of ours (or the key
// does not open it).
bool ReadDBIdentity(const char* name, const char* key, a_db_identity* out);
// Whether log is a transaction log of database: the same stamp and, where both have a timeline, the
// log the database writes to.
bool IsLogOfDatabase(const a_db_identity& log, const a_db_identity& database);
int DBHasRollback(a_dbtools_vars* vars, const void* page, a_message_callback cb);

int GetLogFilenames(char* log_name, size_t log_size, char* mirror_name, size_t mirror_size, char* db_name,
                    const char* key, a_dbtools_vars* vars, a_message_callback cb, bool allow_log_file,
                    a_db_store_version minimum, uint32_t* has_rollback);
int GetLogFilenamesFromDB(char* log_name, size_t log_size, char* mirror_name, size_t mirror_size,
                          char* db_name, a_message_callback cb, bool allow_log_file);
int GetLogFileInfo(a_dbtools_vars* vars, uint64_t* end_offset, uint32_t* page_count, uint32_t* last_page,
                   uint32_t* last_free);

int DBIsDBLogFileImpl(const char* name, a_message_callback cb);
int DBGetDBOffsetInfoImpl(const char* name, a_db_offset_info* out, a_message_callback cb);
int GetPageSizeFromDB(const char* name, a_message_callback cb, uint16_t* page_size, const char* key);

// Whether a running server holds the file open: it keeps a lock on the files it runs on, and a
// tool that changes or removes a file offline leaves such a file alone. By name the file is opened
// without following a link (false when it cannot be opened).
bool DBFileHeldByServer(int fd);
bool DBFileHeldByServer(const char* name);
