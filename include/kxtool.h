/* The public interface of libkxtool17_r.so: parameter records, callback types and entry points.
 *
 * A front end calls DBToolsInit once before its first tool and DBToolsFini after its last, from
 * one thread. Each tool takes a record whose first field is its version: the library accepts
 * DB_TOOLS_VERSION_OLDEST to DB_TOOLS_VERSION_NUMBER and refuses others with a message. */
#ifndef KXTOOL_H
#define KXTOOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* A message callback: receives one zero-terminated text (null for a missing message) and
 * returns a 16-bit answer. Calls of all threads are serialised by the library; a callback must
 * not call DBToolsInit or DBToolsFini. */
typedef short (*a_message_callback)(const char* text);

/* Versions of the tools' parameter records that this library accepts. */
#define DB_TOOLS_VERSION_OLDEST 16000
#define DB_TOOLS_VERSION_NUMBER 17008

/* The record of DBToolsInit and DBToolsFini. */
typedef struct a_tools_init_parms {
    a_message_callback errorrtn; /* why start-up failed; may be null */
} a_tools_init_parms;

/* Client-id code: passed to DBToolsInit in place of a record, it sets the one-byte id the tools
 * hand to the embedded-SQL runtime (25 until set) and returns 1; nothing is started or counted. */
#define DB_TOOLS_CLIENT_ID_CODE(id) ((a_tools_init_parms*)(unsigned long)(0xDB0001UL | (((id)&0xFFUL) << 8)))

/* Starts the library's services. 0 on success (also for every caller after the first); 1 when
 * the crypto environment cannot start, or for a client-id code; 2 when the language resource
 * file has a version this library does not accept, 3 when it is missing or cannot be used.
 * A failed start leaves nothing started: a later call tries again. */
int DBToolsInit(a_tools_init_parms* parms);
/* Matches one DBToolsInit that returned 0; the last one stops the services. Always 0; calls
 * beyond the starts are ignored. The argument is not read. */
int DBToolsFini(a_tools_init_parms* parms);
/* Version of the tools' parameter records that this library speaks at most. */
unsigned short DBToolsVersion(void);
/* The library's release, as its banners show it ("17.1.2.2044"): a text of the library's own. */
const char* DBToolsRelease(void);
/* Which argument of a command line (argv from element 1, ending with a null entry) is a secret or
 * holds one, by the one rule the library masks secrets by wherever it shows a text: the value
 * after a switch that takes one ("-mp", "-mn", "-ek", "-ap", ...; any case), or a text that gives a
 * password or key a value, its name read as the option parser reads names ("PWD=", "pwd#",
 * "FerrantPwd =", "MP=", "AuthParms=", "\"DatabaseKey\"="; any case; inside brackets and quotes
 * too). Its index, or 0 when there is none. Nothing is changed, kept or shown. A front end refuses
 * such a command line: every user of the machine sees it in the process list. */
unsigned int DBToolsSecretArgument(char* const* argv);

/* The result of DBValidate, DBUnload, DBTranslateLog and DBCreate when a table, index or collation
 * the caller named does not exist (said through the error callback): nothing of it was damaged. */
#define DB_TOOLS_NOT_FOUND 6

/* A list of names: each node holds the next node's address, then the name, terminated, in the
 * same allocation. Null is the empty list. */
typedef struct a_name {
    struct a_name* next;
    char name[1];
} a_name, *p_name;

/* Database validation (DBValidate). */
#define VALIDATE_NORMAL 0
#define VALIDATE_EXPRESS 3 /* tables with the express check */
#define VALIDATE_CHECKSUM 5
#define VALIDATE_DATABASE 6
#define VALIDATE_COMPLETE 7 /* the database, then every table */
#define VALIDATE_FLAG_QUIET 1
#define VALIDATE_FLAG_INDEX 2 /* the names of the list are indexes */
/* While the run lasts, statusrtn is called with an empty text before each check and every 20 ms
 * (also from a thread of the library's): a non-zero answer stops the run, the running check
 * cancelled, and DBValidate returns 5. */
#define VALIDATE_FLAG_POLL_STATUS 4
#define VALIDATE_ISOLATION_DATA_LOCK 1
#define VALIDATE_ISOLATION_SNAPSHOT 2 /* isolation is read from version 17000 on */

typedef struct a_validate_parms {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;    /* each statement before it runs, the summary */
    a_message_callback statusrtn; /* given a null text at the end */
    const char* connectparms;
    p_name tables; /* null: every table of the database */
    unsigned char type;
    unsigned char flags;
    unsigned char isolation;
} a_validate_parms;

/* 0 every check passed; 1 a check failed (or the version is refused); 2 the server failed
 * during a check; 5 stopped by the caller (VALIDATE_FLAG_POLL_STATUS); 7, 9, 11 or 12 when the
 * connection failed. */
int DBValidate(a_validate_parms* parms);

/* Backup of a running database (DBBackup) and truncation of its transaction log (DBTruncateLog). */
#define BACKUP_CHKPT_LOG_COPY 0
#define BACKUP_CHKPT_LOG_NOCOPY 1
#define BACKUP_CHKPT_LOG_RECOVER 2
#define BACKUP_CHKPT_LOG_AUTO 3
#define BACKUP_CHKPT_LOG_DEFAULT 4 /* no clause */

#define BACKUP_FLAG_DATABASE 0x01
#define BACKUP_FLAG_LOG 0x02
#define BACKUP_FLAG_NO_CONFIRM 0x04 /* replace existing files without asking */
#define BACKUP_FLAG_QUIET 0x08
#define BACKUP_FLAG_RENAME_LOG 0x10
#define BACKUP_FLAG_TRUNCATE_LOG 0x20
#define BACKUP_FLAG_RENAME_LOCAL_LOG 0x40 /* the local copy of the log takes the renamed log's name */
#define BACKUP_FLAG_SERVER_SIDE 0x80

#define BACKUP_FLAG2_PROGRESS_MESSAGES 0x01
#define BACKUP_FLAG2_WAIT_BEFORE_START 0x02
#define BACKUP_FLAG2_WAIT_AFTER_END 0x04

typedef struct a_backup_parms {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    a_message_callback confirmrtn; /* a non-zero answer means yes */
    a_message_callback statusrtn;  /* progress, and the server's messages during the run */
    const char* output_dir;        /* local directory, or the server's with BACKUP_FLAG_SERVER_SIDE */
    const char* connectparms;
    /* set: a live backup of the log into output_dir under this name. A live backup follows the log
     * for as long as the database runs: DBBackup returns only when the server stops the database
     * or the caller sets backup_interrupted (from another thread), so offer the user a stop. A stop
     * ends it well (0): the copy holds the log up to the last page read. */
    const char* hotlog_filename;
    int page_blocksize;                        /* pages per read; 0 means 128 */
    unsigned char chkpt_log_type;              /* BACKUP_CHKPT_LOG_... */
    volatile unsigned char backup_interrupted; /* set non-zero by the caller to stop the run */
    unsigned char flags;                       /* BACKUP_FLAG_... */
    unsigned char flags2;                      /* BACKUP_FLAG2_... */
    const char* comment;                       /* server-side only */
    unsigned char auto_tune_writers;           /* 0 server default, 1 on, 2 off */
    unsigned char backup_history;              /* 0 server default, 1 on, 2 off */
} a_backup_parms;

/* 0 done; 1 failed (or a refused version); 2 a page of the database or its log fails its check (also
 * when the server refuses the database for it); 3 the backup directory or the audit record; 5
 * cancelled; 9 no connection; 255 rename and truncate asked together, or a change of a log the run
 * does not copy (truncated; renamed client-side). */
int DBBackup(a_backup_parms* parms);

#define TRUNCATE_LOG_FLAG_QUIET 0x01
#define TRUNCATE_LOG_FLAG_SERVER_SIDE 0x02

typedef struct a_truncate_log_parms {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    const char* connectparms;
    volatile unsigned char truncate_interrupted;
    unsigned char flags; /* TRUNCATE_LOG_FLAG_... */
} a_truncate_log_parms;

/* 0, 1, 3, 5 or 9 as DBBackup. */
int DBTruncateLog(a_truncate_log_parms* parms);

/* Starting and stopping a database for a caller that owns the communication area. */
struct a_sqlca;
typedef struct a_start_db_parms {
    unsigned short version; /* the only field the caller fills; the rest starts zeroed */
    char unused[8];         /* the library's: where the collation-name readers keep their texts */
    struct a_sqlca* sqlca;
    char* connect;
    a_message_callback msgrtn;
    unsigned char state; /* bit 0 connected, bit 1 runtime started */
    char* collation_label;
    char* collation_name;
    unsigned int collation_cursor_open;
} a_start_db_parms;

/* 0 connected; 1 a refused version or a runtime that cannot start; 9 the connect failed. */
int StartDatabaseWithCA(a_start_db_parms* parms, struct a_sqlca* sqlca, const char* connect,
                        a_message_callback cb);
void StopDatabase(a_start_db_parms* parms);
void DisconnectFromDatabase(a_start_db_parms* parms);

/* Entries kept for old front ends: they do nothing and return 14. */
int DBCreateWriteFile(void* parms);
int DBChangeWriteFile(void* parms);
int DBStatusWriteFile(void* parms);
int DBCompress(void* parms);
int DBExpand(void* parms);

/* Header offsets of a database or transaction-log file (log positions; all bits set: none). */
typedef struct a_db_offset_info {
    unsigned short header_word;
    unsigned long long offset_172;
    unsigned long long offset_192;
    unsigned long long offset_212;
    unsigned long long log_start_offset;
    unsigned long long offset_352;
} a_db_offset_info;

/* 3 when the file is a transaction-log file of the current format, else -1. */
int IsDBLogFile(const char* name, a_message_callback cb);
/* 1 with the record filled from the file's header; 0 when the file is missing or not a database
 * or transaction-log file of the current format. */
int GetDBOffsetInfo(const char* name, a_db_offset_info* info, a_message_callback cb);

/* The major release that created a database file (DBCreatedVersion), read offline. */
typedef struct a_created_version_parms {
    unsigned short version;
    a_message_callback errorrtn;
    const char* dbname;
    unsigned char created_version; /* out: 9 to 17; 0 when the file names no known store */
} a_created_version_parms;

/* 0 done; 1 a refused version; 2 no store could be attached to the file (the release is still
 * set); 3 the header page could not be read; 4 out of memory. */
int DBCreatedVersion(a_created_version_parms* parms);

/* Erasing a database file with its transaction log and mirror (DBErase), offline. A log or
 * mirror is erased only when its header names the database; symbolic links are never erased. */
#define ERASE_FLAG_QUIET 1
#define ERASE_FLAG_NO_CONFIRM 2 /* erase without asking */

typedef struct an_erase_parms {
    unsigned short version;
    a_message_callback confirmrtn; /* asked before each file; non-zero means yes */
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    const char* dbname;
    const char* encryption_key; /* may be null */
    unsigned char flags;
} an_erase_parms;

/* 0 done (also when a file was declined); 1 a refused version or a file not erased; 3 the log
 * names could not be read; 4 out of memory. */
int DBErase(an_erase_parms* parms);

/* Creating a database (DBCreate) through a private utility server. */
#define CREATE_UNIT_PAGES 1
#define CREATE_UNIT_BYTES 2
#define CREATE_UNIT_KB 3
#define CREATE_UNIT_MB 4
#define CREATE_UNIT_GB 5
#define CREATE_UNIT_TB 6
#define CREATE_FLAG_BLANK_PADDING 0x03 /* both bits */
#define CREATE_FLAG_CASE_RESPECT 0x04
#define CREATE_FLAG_ENCRYPTED 0x08
#define CREATE_FLAG_ZEB 0x10
#define CREATE_FLAG_KORBIN 0x20
#define CREATE_FLAG_CHECKSUM 0x40
#define CREATE_FLAG_TABLE_ENCRYPTION 0x80
#define CREATE_MORE_NO_CASE 0x01
#define CREATE_MORE_PROC_AS_DEFINER 0x02
#define CREATE_MIN_PASSWORD_NOT_GIVEN 65535

/* Options of the KX store; sizes in the units above, 0: no clause. */
typedef struct a_create_kx_parms {
    const char* kx_path;
    unsigned int kx_size, kx_size_unit;
    unsigned int kx_page_size, kx_page_size_unit;
    unsigned int block_size, block_size_unit;
    unsigned int kx_reserve, kx_reserve_unit;
    const char* message_path;
    const char* temp_path;
    unsigned int temp_size, temp_size_unit;
    unsigned int temp_reserve, temp_reserve_unit;
} a_create_kx_parms;

typedef struct a_create_parms {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    const char* dbname;
    const char* logname;    /* null or empty: no log */
    const char* start_line; /* of the utility server */
    const char* collation;
    const char* nchar_collation;
    const char* encoding;
    const char* mirrorname;
    const char* store_type; /* a plain identifier */
    const char* encryption_key;
    const char* encryption_algorithm;
    a_create_kx_parms* kx; /* read, never written */
    unsigned int db_size_unit;
    unsigned int db_size;
    unsigned short page_size;
    unsigned char verbose;
    unsigned char accent; /* 0 no clause, 'y' respect, 'f' French, other: ignore */
    const char* dba_user;
    const char* dba_password;
    unsigned char flags;
    unsigned char more_flags;
    unsigned short min_password_length; /* from version 17000 */
    unsigned int kdf_iterations;        /* from version 17004 */
} a_create_parms;

/* 0 created; 1 a refused version or choice, or a failed creation; 3 a file already exists. A
 * missing DBA user is refused unless KX_ENFORCE_NO_DEFAULT_DBA starts with N (with a warning). */
int DBCreate(a_create_parms* parms);

/* Database information (DBInfo, DBInfoDump, DBInfoFree). */
#define DBINFO_FLAG_QUIET 0x01
#define DBINFO_FLAG_PAGE_USAGE 0x02 /* input: read the page usage of every table */
#define DBINFO_FLAG_CHECKSUM 0x04
#define DBINFO_FLAG_TABLE_ENCRYPTION 0x08
#define DBINFO_FLAG_TIMELINE 0x10
#define DBINFO_SUMMARY_READ 0x01
#define DBINFO_SUMMARY_BLANK_PADDING 0x02
#define DBINFO_SUMMARY_CASE_SENSITIVE 0x04
#define DBINFO_SUMMARY_ENCRYPTED 0x08

/* One table's page usage; byte counts saturate at the largest value. */
typedef struct a_table_info {
    struct a_table_info* next;
    char* table_name;
    unsigned int table_id;
    unsigned int table_pages;
    unsigned int index_pages;
    unsigned int table_used; /* bytes */
    unsigned int index_used; /* bytes */
    unsigned int table_used_pct;
    unsigned int index_used_pct;
} a_table_info;

typedef struct a_db_info {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    a_message_callback statusrtn; /* not used */
    a_table_info* totals;         /* out: the page usage, owned until DBInfoFree */
    const char* connectparms;
    char* dbbufptr;
    char* logbufptr;
    char* mirrorbufptr;
    char* collationnamebufptr;
    char* charsetnamebufptr;
    char* ncharcollationnamebufptr;
    char* ncharcharsetnamebufptr;
    unsigned short dbnamelen; /* sizes of the buffers above; 0 leaves a buffer untouched */
    unsigned short lognamelen;
    unsigned short mirrornamelen;
    unsigned short collationnamelen;
    unsigned short charsetnamelen;
    unsigned short ncharcollationnamelen;
    unsigned short ncharcharsetnamelen;
    unsigned short page_size;
    char collationlabel[11];
    unsigned char summary_flags;
    unsigned int totalpages;
    unsigned int freepages; /* all bits set: unknown */
    unsigned int bitmappages;
    unsigned int otherpages;
    unsigned char flags;
    /* From version 16001 on. */
    char* curr_timeline_id;
    unsigned long long curr_timeline_id_len;
    char* curr_timeline_time;
    unsigned long long curr_timeline_time_len;
    char* prev_timeline_id;
    unsigned long long prev_timeline_id_len;
    char* prev_timeline_time;
    unsigned long long prev_timeline_time_len;
    unsigned long long timeline_branch_offset;
    char* curr_log_id;
    unsigned long long curr_log_id_len;
    char* prev_log_id;
    unsigned long long prev_log_id_len;
} a_db_info;

/* 0 success; 1 a refused version, no runtime, a failed summary, or page usage asked for and not read
 * whole (the summary is kept); 9 no connection. What the server says on the connection (a transaction
 * log it had to start anew) reaches msgrtn while DBInfo runs. */
int DBInfo(a_db_info* info);
/* Shows what DBInfo gathered through the message callback (nothing when quiet). 0. */
int DBInfoDump(a_db_info* info);
/* Frees the page-usage list and leaves it empty. 0. */
int DBInfoFree(a_db_info* info);

/* Upgrading a database's system objects (DBUpgrade). */
#define UPGRADE_FLAG_QUIET 0x01
#define UPGRADE_FLAG_KORBIN 0x02
#define UPGRADE_FLAG_RESTART 0x04
#define UPGRADE_DEFINER_ON 1
#define UPGRADE_DEFINER_OFF 2

typedef struct an_upgrade_parms {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    a_message_callback statusrtn; /* not used */
    const char* connectparms;
    unsigned char flags;
    unsigned short sys_proc_definer; /* 1 on, 2 off, other: no clause */
} an_upgrade_parms;

/* 0 upgraded; 1 a refused version or a failed statement; 9 no connection. */
int DBUpgrade(an_upgrade_parms* parms);

/* Writing a database's collation into a text file (DBCollate). */
#define COLLATE_FLAG_EMPTY_POSITIONS 0x01 /* also write sort positions that no byte has */
#define COLLATE_FLAG_HEX_HIGH 0x02        /* write bytes from 0x80 up in hexadecimal */
#define COLLATE_FLAG_NO_CONFIRM 0x04      /* replace the output file without asking */
#define COLLATE_FLAG_QUIET 0x08

typedef struct a_collate_parms {
    unsigned short version;
    const char* connectparms;
    const char* output_file;
    a_message_callback confirmrtn; /* asked before an existing file is replaced; non-zero means yes */
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    unsigned char flags; /* COLLATE_FLAG_... */
} a_collate_parms;

/* 0 written; 1 a refused version, a declined replacement or a failure while reading or writing; 2 a
 * page of the database read that fails its check; otherwise the result of StartDatabaseWithCA. */
int DBCollate(a_collate_parms* parms);

/* Listing the collations of a database connected with StartDatabaseWithCA, one per call. The
 * label and name texts live in buffers that belong to the record: each read overwrites them, and
 * FiniReadCollationNamesWithCA frees them. Two records may be read from two threads. Each returns
 * 0 on success, else 1: the setup also when the database has no collation table (without a
 * message), the read also at the end of the list (without a message). */
int SetupReadCollationNamesWithCA(a_start_db_parms* parms, struct a_sqlca* sqlca, a_message_callback cb);
int ReadCollationNameWithCA(a_start_db_parms* parms, struct a_sqlca* sqlca, a_message_callback cb);
/* Closes the list, disconnects and ends the runtime for the area. 0, or 1 when the list could not
 * be closed (the connection is then kept). */
int FiniReadCollationNamesWithCA(a_start_db_parms* parms, struct a_sqlca* sqlca, a_message_callback cb);

/* Translation of transaction logs into an SQL script (DBTranslateLog). Option bytes: see
 * TRANSLATE_OPT_... (byte index, bit). */
#define TRANSLATE_OPT1_QUIET 0x01
#define TRANSLATE_OPT1_DISCARD_ROLLBACKS 0x02
#define TRANSLATE_OPT1_LARGE_VALUES_INLINE 0x04
#define TRANSLATE_OPT1_FROM_LAST_CHECKPOINT 0x08
#define TRANSLATE_OPT1_OVERWRITE 0x10
#define TRANSLATE_OPT1_MARK_TRIGGERS 0x20
#define TRANSLATE_OPT1_COMMENT_TRIGGERS 0x40
#define TRANSLATE_OPT1_KEEP_ON_FAILURE 0x80
#define TRANSLATE_OPT2_VERBOSE 0x01
#define TRANSLATE_OPT2_REPLICATION_COMMENTS 0x02
#define TRANSLATE_OPT2_HEX_DUMP 0x04
#define TRANSLATE_OPT2_CHAR_DUMP 0x08
#define TRANSLATE_OPT2_POS_PAGES 0x10
#define TRANSLATE_OPT2_NO_COMMENTS 0x20
#define TRANSLATE_OPT2_POS_HEX 0x40
#define TRANSLATE_OPT2_POS_RELATIVE 0x80
#define TRANSLATE_OPT3_AUDIT 0x01
#define TRANSLATE_OPT3_SINGLE_STREAM 0x02
#define TRANSLATE_OPT3_RECOVERY 0x04
#define TRANSLATE_OPT3_SOURCE_SELECTION 0x08
#define TRANSLATE_OPT3_REPLAY_ALWAYS 0x10
#define TRANSLATE_OPT3_REVERSE 0x20
#define TRANSLATE_OPT3_STOP_AFTER_CONFIRMATION 0x40
#define TRANSLATE_OPT3_UNDO_AS_COMMENT 0x80
#define TRANSLATE_OPT4_NUMBER_AUDIT 0x01
#define TRANSLATE_OPT4_COMMIT_SCAN 0x02 /* version 17004 and later */
/* Version 17004 and later: the scan calls statusrtn with an empty text, at most every 20 ms, and
 * ends as cancelled (the scan's result -101, the script removed) on a non-zero answer. */
#define TRANSLATE_OPT4_POLL_STATUS 0x04

typedef struct a_translate_log_parms {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    a_message_callback confirmrtn; /* non-zero means yes */
    a_message_callback statusrtn;  /* progress */
    a_message_callback logrtn;     /* the scan's log and warnings */
    char* connectparms;            /* the running database; offline, its DBKEY opens encrypted logs */
    char* logname;                 /* the log file to translate */
    char* sqlname;                 /* the SQL script */
    char* mirrorname;
    char* logdir;         /* a directory of logs to translate */
    char* sources;        /* null: "all" */
    char* sources2;       /* only checked; null: "all" */
    char* range;          /* start,stop */
    char* excluded_users; /* null: "dbmaint,sa" */
    char* tables;
    char* pub_filter;
    char* unused;
    char* confirm_offset;
    char* timeline_json;
    char* timeline_text;
    char* timeline_id;
    p_name userlist;
    unsigned int since_date;
    unsigned int dump_length;
    unsigned int recovery_ops;
    unsigned int recovery_bytes;
    unsigned char userlisttype; /* 1 include, 2 exclude, 0 none */
    unsigned char options[4];   /* TRANSLATE_OPT<byte>_... */
    void (*commit_callback)(void* context, unsigned long long position, unsigned char kind, void* transaction,
                            unsigned short connection);
    void* commit_context;
} a_translate_log_parms;

/* 0 translated; 1 a refused version or option combination, a declined confirmation or a scan
 * that did not start; 3 the output file cannot be created; 255 a bad source list or range (no
 * output made); otherwise the scan's result. A failure removes the script unless
 * TRANSLATE_OPT1_KEEP_ON_FAILURE is set. */
int DBTranslateLog(a_translate_log_parms* parms);

/* The message-replication agent (DBQuillanSQL). While it runs, the caller's thread calls waitrtn
 * with 1000 (milliseconds) again and again; an answer of 0 stops the agent. */
#define QUILLAN_FLAG_RECEIVE 0x01 /* neither RECEIVE nor SEND: both */
#define QUILLAN_FLAG_SEND 0x02
#define QUILLAN_FLAG_VERBOSE 0x04
#define QUILLAN_FLAG_DELETE_MESSAGES 0x08
#define QUILLAN_FLAG_APPLY 0x10
#define QUILLAN_FLAG_ONCE 0x20
#define QUILLAN_FLAG_MAX_LENGTH 0x40 /* max_message_length is valid; else 25000 */
#define QUILLAN_FLAG_TRIGGERS 0x80
#define QUILLAN_MORE_LIST_OPERATIONS 0x01
#define QUILLAN_MORE_RENAME_LOG 0x02
#define QUILLAN_MORE_BACKED_UP_ONLY 0x04
#define QUILLAN_MORE_LAYER_OPTION 0x10
#define QUILLAN_MORE_SUPPRESS_DIALOGS 0x40
#define QUILLAN_POSITION_HEX 0x01
#define QUILLAN_POSITION_PAGES 0x04

typedef short (*a_quillan_wait_callback)(int milliseconds);
/* A range starts with (0, 100, start, length, scale); a position follows as
 * (percent, 0, done, length, scale). */
typedef short (*a_quillan_progress_callback)(unsigned percent, unsigned total, unsigned long long done,
                                             unsigned long long length, double scale);

typedef struct a_quillan_sql {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    a_quillan_wait_callback waitrtn;
    const char* connectparms;
    const char* log_directory; /* old transaction logs for the send side's scan */
    unsigned char flags;       /* QUILLAN_FLAG_... */
    unsigned char more_flags;  /* QUILLAN_MORE_... */
    unsigned int max_message_length;
    unsigned int memory_limit; /* content cache and messages held by the send side, in bytes */
    unsigned int worker_count;
    unsigned int commit_group_size; /* 20 when 0 */
    unsigned int receive_delay;     /* seconds between receive polls */
    unsigned int keep_polls;
    a_message_callback logrtn;    /* applied and sent statements; msgrtn when null */
    unsigned char position_flags; /* QUILLAN_POSITION_... */
    unsigned int send_period;     /* seconds; 0: the database's */
    unsigned int rescan_interval;
    const char* scan_range; /* "start,stop" of the send side's scan; null: from the smallest sent */
    a_message_callback titlertn;
    const char* title_suffix;
    a_message_callback displayrtn;
    a_quillan_progress_callback progressrtn;
    const char* const* argv; /* ends with a null entry */
    unsigned int size_limit; /* live-log rename size */
    const char* encryption_key;
    const char* output_log_file;
    unsigned char truncate_oob_file;
    const char* oob_file;
    a_message_callback warningrtn;
    const char* mirror_log_directory;
} a_quillan_sql;

int DBQuillanSQL(a_quillan_sql* record);

/* The message dump (DBMsgDmp): each message waiting at a file link is written to "<n>.dmp" in
 * the current directory, numbered from 0; nothing is deleted. The version is 32 bits and 1: a
 * larger or a zero version is reported through msgrtn and the dump goes on. Returns 0, or 1 (the
 * reason said through msgrtn) when the link did not start, a waiting message could not be read or
 * a dump could not be written; the dump stops at the first dump that cannot be written. */
typedef struct a_msg_dump_parms {
    unsigned int version;
    a_message_callback msgrtn;
    const char* address; /* the file link's address to read */
} a_msg_dump_parms;

int DBMsgDmp(a_msg_dump_parms* parms);

/* Unloading a database into a reload script and data files, and reloading it into a new
 * database (DBUnload). */
typedef struct a_sysinfo {
    unsigned short page_size;
    char collation[11];  /* label of up to 10 characters; empty for the built-in collation */
    unsigned char flags; /* 1 valid, 2 blank padding, 4 case sensitive, 8 encrypted */
} a_sysinfo;

#define UNLOAD_KIND_ALL 0
#define UNLOAD_KIND_DATA 1
#define UNLOAD_KIND_SCHEMA 2
#define UNLOAD_KIND_SCHEMA_FULL 3
#define UNLOAD_KIND_SCHEMA_NAME_ORDER 4

typedef struct an_unload_db {
    unsigned short version; /* fields marked 17004 or 17008 are read only from that version on */
    a_message_callback error_callback;
    a_message_callback message_callback; /* messages, server messages, echoed SQL */
    a_message_callback status_callback;  /* progress of the data unload */
    a_message_callback confirm_callback; /* before an existing reload script is replaced; 0 declines */
    const char* connect_string;          /* of the database to unload; null counts as "" */
    const char* data_directory;
    const char* reload_script_file;
    const char* new_kx_main_file; /* null: "new_main_store.kx" */
    const char* server_data_directory;
    const char* remote_user;
    const char* site_name;
    void* reserved1;
    char* encryption_key; /* from malloc: the tool wipes and frees it at the end and sets it to null */
    const char* encryption_algorithm;
    void* reserved2;
    const char* new_engine_switches;
    const char* support_engine_switches;
    char* reload_connect_string;
    const char* reload_database_file;
    const char* reload_log_file;
    p_name table_list;
    a_sysinfo source_info; /* out */
    long long kx_notemp_value;
    int kx_reserve;
    int kx_main_size;
    unsigned short isolation_level;
    unsigned short page_size;  /* 0: the old database's */
    unsigned char unload_kind; /* UNLOAD_KIND_... */
    unsigned char verbosity;   /* 0 quiet, 1 normal, 2 verbose */
    char escape_character;
    volatile unsigned char cancel_requested; /* set to 1 by the caller, from any thread, to cancel */
    /* flag byte 1 */
    unsigned int unordered : 1;
    unsigned int replace_script_without_asking : 1;
    unsigned int server_side_unload : 1;
    unsigned int refresh_mat_views : 1;
    unsigned int table_list_given : 1;
    unsigned int exclude_listed_tables : 1;
    unsigned int preserve_ids : 1;
    unsigned int rebuild_in_place : 1;
    /* flag byte 2 */
    unsigned int use_escape_character : 1;
    unsigned int server_side_reload : 1;
    unsigned int recompute_values : 1;
    unsigned int make_auxiliary : 1;
    unsigned int single_dbspace : 1;
    unsigned int encrypt_tables : 1;
    unsigned int remove_table_encryption : 1;
    unsigned int extracting : 1;
    /* flag byte 3 */
    unsigned int reset_remote_user : 1;
    unsigned int exclude_foreign_keys : 1;
    unsigned int exclude_procedures : 1;
    unsigned int exclude_triggers : 1;
    unsigned int exclude_views : 1;
    unsigned int use_isolation_level : 1;
    unsigned int include_where_subscribe : 1;
    unsigned int : 1;
    /* flag byte 4 */
    unsigned int compress_data : 1;
    unsigned int mask_key : 1;
    unsigned int : 2;
    unsigned int no_progress : 1;
    unsigned int engine_name_given : 1;
    unsigned int echo_sql : 1; /* every statement text through the message callback */
    unsigned int direct_reload : 1;
    /* flag byte 5 */
    unsigned int script_with_markers : 1;
    unsigned int reload_existing_script : 1;
    unsigned int exclude_statistics : 1;
    unsigned int dbdiff_annotations : 1;
    unsigned int unload_password_hashes : 1;
    unsigned int user_list_given : 1;
    unsigned int names_are_patterns : 1;
    unsigned int continue_after_errors : 1;
    p_name user_list;
    const char* null_string; /* null: "NULL" */
    const char* force_data_format;
    p_name table_data_list;
    /* option byte */
    unsigned int table_data_list_given : 1;
    unsigned int online_rebuild : 1;
    unsigned int online_rebuild_2 : 1; /* either bit asks for an online rebuild */
    unsigned int parallel_work_statements : 1;
    unsigned int : 4;
    void* reserved3;
    void* reserved4;
    const char* unprocessed_directory;
    unsigned long long key_iterations; /* 17004; its low 32 bits are used */
    const char* unprocessed_file;      /* 17008; null: "unprocessed.sql" */
} an_unload_db;

/* 0 success; 1 failure (also a refused version); 2 a page of the database fails its check; 3 the
 * data directory or the temporary script files were not made; 5 cancelled (a cancel is seen between
 * the rows of a table too); 255 no data directory where one is needed. */
int DBUnload(an_unload_db* parms);

/* Whether key opens a data file an unload wrote encrypted, so that a reload can refuse a wrong key
 * before anything is loaded: 0 it does (or the file is not encrypted), 1 it does not, 2 the file
 * cannot be read (errno says why). */
int DBCheckDataFileKey(const char* file, const char* key);

/* One statement of a reload script: its text in UTF-8 and the line of the script it starts on.
 * Non-zero stops the reading. */
typedef int (*a_script_statement_callback)(void* context, const char* statement, unsigned long line);

/* The record of DBReloadScriptStatements. */
typedef struct a_script_statements {
    unsigned short version;                /* DB_TOOLS_VERSION_NUMBER */
    a_message_callback errorrtn;           /* why the script cannot be read */
    const char* script_file;               /* the script */
    a_script_statement_callback statement; /* each statement in turn */
    void* context;                         /* handed to it */
} a_script_statements;

/* Reads a reload script as the library's own reload reads it, for a front end that runs it itself:
 * in the set its opening comments name ("-- Character set: NAME"), else the system's; cut into
 * statements at the lines that hold only "go" (such a line inside a quoted text or a comment ends
 * nothing). Leading comment lines are left out of a statement, and a statement of nothing but
 * comments is not given; a line "PARAMETERS name, ...;" before a statement's text is given as a
 * statement of its own. The whole script is read before the first statement is given. 0 when every
 * statement was given; 1 when the script was refused, nothing given (the reason said: it cannot be
 * read, its set is not known here, it holds a byte that is no text of its set or a zero byte); 2
 * when the callback stopped the reading. */
int DBReloadScriptStatements(a_script_statements* read);

/* The library's rule for an output a front end writes itself (a log transfer's commands, an agent's
 * output log): it may be none of the files the run reads (the database a connect string names, with
 * its log, mirror and their side files; the files listed; every file of a folder of old logs), and
 * its name is judged as every tool's output is (a folder, a dangling link or a link not to be
 * trusted is refused; a link to be trusted leads to its file). */
typedef struct an_output_check {
    unsigned short version;      /* DB_TOOLS_VERSION_NUMBER */
    a_message_callback errorrtn; /* why an output is refused */
    const char* output;          /* as the user named it */
    const char* connectparms;    /* the database the run reads, or null */
    const char* const* inputs;   /* further files the run reads, up to a null; or null */
    const char* input_folder;    /* a folder whose logs the run reads, or null */
    char* target;                /* out: where the output's bytes go (the file a link leads to) */
    unsigned long long target_size;
    int in_place; /* out: 1 a device or pipe, written where it is; 0 a file, replaced or made whole */
    a_message_callback warningrtn; /* what the database says as it is opened to learn its files (a
                                    * log started anew); may be null */
} an_output_check;
/* 0 the output may be written (target and in_place set); 1 refused, the reason said. */
int DBCheckOutput(an_output_check* check);

/* ---- Log transfer to a replication server ------------------------------------------------ */

/* One command of the log transfer language as the host receives it. */
typedef struct a_dxg_info {
    char* text;
    unsigned int length; /* counting the terminating zero */
    unsigned int kind;   /* 0 begin, 100 operation, 200 commit */
} a_dxg_info;

/* What the older yield callback is given: itself and the stop flag it sets. */
typedef struct a_yield_parm {
    void (*yieldrtn)(struct a_yield_parm* parm);
    unsigned int* stop; /* non-zero cancels the scan */
} a_yield_parm;

#define DXK_OPT_FOR_CLAUSE 0x02   /* for_user and for_password are given */
#define DXK_OPT_INLINE_LIMIT 0x04 /* inline_limit is given: long values are staged */
#define DXK_OPT_LANGUAGE 0x08     /* language_level is given */
#define DXK_OPT_VERSION 0x10      /* version is given; otherwise the record counts as version 0 */
#define DXK_VERSION 10

/* The host's parameter record; a field is read only from the version noted. */
typedef struct a_dxk_parms {
    a_message_callback errorrtn;
    a_message_callback msgrtn;                                   /* also the listing below version 5 */
    int (*dxgrtn_old)(a_dxg_info* info, unsigned long long end); /* versions 0 to 4 */
    p_name excluded_users;
    char* connectparms;                   /* the database; its ServerName and DatabaseName name the origin */
    char* logdir;                         /* an empty text counts as none */
    unsigned char options;                /* DXK_OPT_... */
    unsigned int* stop;                   /* versions 0 to 4: set by yieldrtn */
    void (*yieldrtn)(a_yield_parm* parm); /* versions 0 to 4: after every operation */
    unsigned int listing;
    char* for_user;
    char* for_password;
    unsigned int inline_limit;   /* default 2097152 */
    unsigned int language_level; /* default 100 */
    unsigned int version;
    char* logname;                  /* 1: an offline scan of this file */
    unsigned int procedure_value;   /* 2, with a language level above 102 */
    unsigned int backed_up_only;    /* 3 */
    unsigned int keep_active_store; /* 3 */
    char* date_format;              /* 4 */
    char* time_format;
    char* timestamp_format;
    unsigned int (*cancelrtn)(unsigned long long arg); /* 5: in place of yieldrtn */
    unsigned long long cancel_arg;
    int (*dxgrtn_context)(void* context, a_dxg_info* info, unsigned long long end); /* 5 to 9 */
    void* dxg_context;
    a_message_callback listrtn;                    /* 5 */
    unsigned int pos_hex, pos_relative, pos_pages; /* 5 */
    unsigned int dump_length;                      /* 5 */
    char* range;                                   /* 3: start,stop */
    unsigned int (*progressrtn)(void* context, int status, unsigned long long position,
                                unsigned long long end, char* text); /* 6 */
    void* progress_context;
    char* mirror_logdir;                                                    /* 7 */
    unsigned int owner_qualified;                                           /* 8: bit 0 */
    a_message_callback warningrtn;                                          /* 9 */
    int (*dxgrtn)(void* context, a_dxg_info* info, unsigned long long end); /* 10, with dxg_context */
} a_dxk_parms;

/* 0 and the handle; 4 out of memory; 1 the scan did not start (or its own code). */
int DBTDXKInit(void** handle, a_dxk_parms* parms);
/* Scans (positioning non-zero: only positions) to the point the queue id names; the scan's result,
 * or 2 for a queue id of an unknown type. */
int DBTDXKProcessLog(void* handle, char* queue_id, unsigned int positioning);
/* How far the server has safely received: 1 done (or nothing to do), 0 a queue id of an unknown type. */
int DBTDXKSetTrunc(void* handle, char* queue_id);
void DBTDXKFini(void* handle);
/* Log file information (DBLogFileInfo): the full names of the transaction log and mirror a
 * database file records, and with an extra record its capability bits, page size and format. */
#define LOG_FILE_EXTRA_MARKER 0xCAB1
typedef struct a_log_file_extra_info {
    unsigned short marker;    /* LOG_FILE_EXTRA_MARKER, else the record is not used */
    int version;              /* 1 or 2; a higher one is ignored */
    unsigned int store_flags; /* how the file is opened */
    unsigned long long capabilities_size;
    unsigned int* capabilities; /* out: four words of capability bits when the size is >= 16 */
    unsigned int log_active;    /* out */
    unsigned int page_size;     /* out */
    unsigned char format_level; /* out, version 2: 16, 12, 11 or 10 */
    unsigned char reserved;     /* out, version 2: 0 */
} a_log_file_extra_info;

typedef struct a_log_file_info_parms {
    unsigned short version;
    a_message_callback errorrtn;
    const char* dbname; /* a database or transaction-log file; left as it is */
    const char* encryption_key;
    char* logname;
    unsigned long long logname_size;
    char* mirrorname; /* untouched for a transaction-log file */
    unsigned long long mirrorname_size;
    a_log_file_extra_info* extra;
} a_log_file_info_parms;

/* 0 success; 1 failure; 3 the file is missing or no database or log file of this system; 4 the
 * file is encrypted and the key is missing or wrong. */
int DBLogFileInfo(a_log_file_info_parms* parms);

/* Log renaming (DBChangeLogName). */
#define CHANGE_LOG_SHOW_ONLY 0x01
#define CHANGE_LOG_QUIET 0x02
#define CHANGE_LOG_MIRROR 0x04
#define CHANGE_LOG_LOG 0x08
#define CHANGE_LOG_CLEAR_LTM 0x10
#define CHANGE_LOG_CLEAR_REPLICATION 0x20
#define CHANGE_LOG_GENERATION 0x40
#define CHANGE_LOG_CLEAR_SYNC 0x80

typedef struct a_change_log_parms {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    const char* dbname;
    const char* logname;          /* null counts as empty */
    const char* mirrorname;       /* null counts as empty */
    const char* current_position; /* a log offset text, may be null */
    const char* start_offset;     /* a log offset text, may be null */
    const char* timeline;         /* a UUID, one blank, a date and time; may be null */
    const char* encryption_key;
    unsigned short generation;               /* 65535 is refused */
    unsigned char flags;                     /* CHANGE_LOG_... */
    unsigned long long start_offset_out;     /* 17000 on */
    unsigned long long current_position_out; /* 17000 on */
    unsigned long long log_end_out;          /* 17000 on: a log file's end */
} a_change_log_parms;

/* 0 success; 1 a refused version or change, or a store failure; 2 the header page is a log's
 * although the file is not one; 3 an open or write failure or conflicting names (the file left
 * as it was); 4 out of memory; 15 a truncation offset keeps the log from being removed. A change
 * (not a show) of a database a server or another connection holds open is refused (1). */
int DBChangeLogName(a_change_log_parms* parms);

/* The synchronization client (DBSynchronizeLog). While it runs, the caller's thread calls
 * msgqueuertn with 100 (milliseconds) again and again: 0 stops the run, 2 asks for a
 * synchronization now, anything else keeps waiting. */
typedef unsigned short (*a_sync_msgqueue_callback)(unsigned int milliseconds);
typedef short (*a_sync_progress_callback)(unsigned int percent, unsigned int maximum);
typedef short (*a_sync_event_callback)(unsigned int code, void* data, unsigned int length);

/* One upload definition: a publication or a subscription (copies owned by the node), with the
 * caller's extra text. */
typedef struct a_sync_upload_def {
    struct a_sync_upload_def* next;
    char* publication;
    char* subscription;
    char* extra;
} a_sync_upload_def;

typedef struct a_sync_db {
    unsigned short version;
    a_message_callback errorrtn;
    a_message_callback msgrtn;
    a_message_callback spare_rtn1;
    a_message_callback logrtn;
    a_message_callback titlertn;
    a_sync_msgqueue_callback msgqueuertn;
    a_message_callback progress_msg_rtn;
    a_sync_progress_callback progress_index_rtn;
    a_message_callback spare_rtn2;
    a_sync_event_callback eventrtn;
    a_message_callback warningrtn;
    a_sync_upload_def* upload_defs;
    a_sync_upload_def* upload_defs_last;
    char* log_directory;
    char* scan_range;
    char* upload_output_file;
    char* output_log_name;
    char* apply_dnld_file;
    char* create_dnld_file;
    char* dnld_file_extra;
    char* stream_extra;
    char** argv; /* echoed from element 1; ends with a null entry */
    void* spare_ptr;
    char** extra_argv;
    char* connect_string;
    char* extended_options;
    char* window_title;
    char* password;
    char* new_password;
    char* encryption_key;
    char* user_name;
    char* auth_parms;
    char* pd_text;
    char* sync_profile_name;
    char* first_sync_option;
    unsigned int scan_option_do;
    unsigned int scan_value_a;
    unsigned int insert_width;
    unsigned int log_rename_size;
    unsigned int polling_period;
    unsigned int upload_row_cnt;
    unsigned int download_read_size;
    unsigned int dnld_fail_len;
    unsigned int upload_fail_len;
    unsigned int server_port;
    unsigned int result_detail;
    unsigned int cache_min;
    unsigned char cache_min_unit; /* 'B' bytes, 'P' per cent, 0 not given */
    unsigned int cache_max;
    unsigned char cache_max_unit;
    unsigned int cache_init;
    unsigned char cache_init_unit;
    unsigned int background_retry;
    /* byte 0 */
    unsigned int ping : 1;
    unsigned int update_gen_num : 1;
    unsigned int background : 1;
    unsigned int kill_connections : 1;
    unsigned int continue_download : 1;
    unsigned int download_only : 1;
    unsigned int ignore_hook_errors : 1;
    unsigned int ignore_scheduling : 1;
    /* byte 1 */
    unsigned int spare_bit1 : 1;
    unsigned int new_password_given : 1;
    unsigned int p_flag : 1;
    unsigned int persistent_connection : 1;
    unsigned int sc_flag : 1;
    unsigned int remote_progress_less : 1;
    unsigned int server_mode : 1;
    unsigned int transactional_upload : 1;
    /* byte 2 */
    unsigned int remote_progress_greater : 1;
    unsigned int upload_only : 1;
    unsigned int verbose : 1;
    unsigned int hide_connect_string : 1;
    unsigned int hide_passwords : 1;
    unsigned int verbose_row_cnt : 1;
    unsigned int verbose_options : 1;
    unsigned int verbose_row_data : 1;
    /* byte 3 */
    unsigned int verbose_hooks : 1;
    unsigned int verbose_upload : 1;
    unsigned int verbose_msgid : 1; /* also numbers every output line */
    unsigned int log_rename : 1;
    unsigned int keep_partial_download : 1;
    unsigned int sg_flag : 1;
    unsigned int cache_hcv : 1;
    unsigned int spare_bit3 : 1;
    /* byte 4 */
    unsigned int scan_debug : 1;
    unsigned int scan_value_b : 1;
    unsigned int scan_value_c : 1;
    unsigned int scan_flag_a : 1;
    unsigned int spare_bit4a : 1;
    unsigned int scan_value_d : 1;
    unsigned int spare_bit4b : 2;
    /* byte 5 */
    unsigned int no_schema_cache : 1;
    unsigned int no_stream_compress : 1;
    unsigned int upload_output : 1;
    unsigned int spare_bit5 : 1;
    unsigned int no_a : 1;
    unsigned int ep_flag : 1;
    unsigned int strictly_ignore_trigger : 1;
    unsigned int fixed_cache : 1;
    /* byte 6 */
    unsigned int scan_flag_x : 1;
    unsigned int scan_flag_r : 1;
    unsigned int spare_bit6 : 1;
    unsigned int verbose_all : 1;
    unsigned int verbose_download : 1;
    unsigned int verbose_bit_d : 1;
    unsigned int verbose_protocol : 1;
    unsigned int verbose_server : 1;
    /* byte 7 */
    unsigned int verbose_bit_e : 1;
    unsigned int proto_hpccx : 1;
    unsigned int proto_hpccb : 1;
    unsigned int proto_hpcsx : 1;
    unsigned int proto_hpcsb : 1;
    unsigned int proto_hpssx : 1;
    unsigned int proto_hpssb : 1;
    unsigned int free_store_memory : 1;
} a_sync_db;

/* The first synchronization-class and start-up-class arguments met by the parsers. */
typedef struct DbsyncParseCmdlineInfo {
    char* first_sync_arg;
    char* first_startup_arg;
} DbsyncParseCmdlineInfo;

/* 0 success, 1 failure, 4 out of memory, 5 stopped; a version outside 16000..17008 gives 1. */
int DBSynchronizeLog(a_sync_db* record);
int DBSyncronizeLog(a_sync_db* record);
/* Clears the record and sets the defaults; 0. */
int DbvzsyncInitCmdObj(a_sync_db* record);
/* Parses argv from element 1: 1 accepted; 2 with *bad_index the offending argument; 6 (and
 * *bad_index all ones) for -l. The caller's strings are never changed; the record points into
 * them (or into copies that DbvzsyncFreeCmdMem releases). */
int DbvzsyncParseCmdline(a_sync_db* record, char** argv, unsigned int* bad_index,
                         DbsyncParseCmdlineInfo* info);
/* 1 stored, 0 out of memory. */
int DbvzsyncStoreSub(a_sync_db* record, const char* subscription);
void DbvzsyncFreeUploadDefs(a_sync_db* record);
void DbvzsyncFreeCmdMem(a_sync_db* record);

/* The database server's external-function interface as the in-server entry uses it. Value 0 is
 * the function's result, values 1 to 4 its parameters. */
#define EXTFN_TYPE_VARCHAR 448
#define EXTFN_TYPE_CHAR 452
typedef struct an_extfn_value {
    void* data; /* null: SQL NULL */
    unsigned int piece_len;
    unsigned int total_len;
    unsigned short type;
} an_extfn_value;
typedef struct an_extfn_api {
    /* 0 when the server has no such value. */
    short (*get_value)(void* arg_handle, unsigned int arg_num, an_extfn_value* value);
    short (*get_piece)(void* arg_handle, unsigned int arg_num, an_extfn_value* value, unsigned int offset);
    short (*set_value)(void* arg_handle, unsigned int arg_num, an_extfn_value* value, short append);
    void (*set_cancel)(void* arg_handle, void* cancel_handle);
} an_extfn_api;
/* One synchronization from four texts (connection parameters, publication, extended options, log
 * file name or NULL); the result text is value 0. The log file is a plain name inside the folder
 * the variable KX_SYNC_LOG_DIRECTORY names; without that variable no log file is accepted. */
void InternalDBSynchronizeLog(an_extfn_api* api, void* arg_handle);
/* The version of the external-function interface the library expects: 2. */
unsigned int extfn_use_new_api(void);

#ifdef __cplusplus
}
#endif

#endif
