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
#define DB_TOOLS_CLIENT_ID_CODE(id) ((a_tools_init_parms*)(unsigned long)(0xDB0001UL | (((id) & 0xFFUL) << 8)))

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

#ifdef __cplusplus
}
#endif

#endif
