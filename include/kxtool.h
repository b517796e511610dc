/* The public interface of libkxtool17_r.so: parameter records, callback types and entry points. */
#ifndef KXTOOL_H
#define KXTOOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* A message callback: receives one zero-terminated text (null for a missing message) and
 * returns a 16-bit answer. Calls of all threads are serialised by the library. */
typedef short (*a_message_callback)(const char* text);

/* Version of the tools' parameter records that this library speaks at most. */
unsigned short DBToolsVersion(void);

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
