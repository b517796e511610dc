// The HTTP link's message store: calls of the server procedures qn_connect, qn_disconnect,
// qn_readmsglist, qn_readmsg, qn_writemsg and qn_deletemsg on a connection of their own, message
// data in and out through a long-binary variable over the caller's buffer, the list read through the
// cursor "CUR_READ_LIST"; the table of functions that the agent hands to link libraries. Every text
// is a bound value, never part of a statement. Used under the message layer's link lock.
#pragma once
#include <cstddef>

#include "dbtools/agent/agent_sql.h"
#include "msglink.h"

// 0 success, 1 failure, 4 the end of the list, 8 the connection is lost.
int SQL_HTTPServerConnect(a_sql_connect* conn, const char* text1, const char* text2, int number,
                          const char* text3, const char* text4, const char* text5, char* error,
                          size_t error_size);
int SQL_HTTPServerDisconnect(a_sql_connect* conn, char* error, size_t error_size);
int SQL_HTTPServerReadListOpen(a_sql_connect* conn, char* error, size_t error_size);
int SQL_HTTPServerReadListGetNext(a_sql_connect* conn, char* name, size_t name_size, int* length, char* text2,
                                  size_t text2_size, char* text3, size_t text3_size, char* error,
                                  size_t error_size);
int SQL_HTTPServerReadListClose(a_sql_connect* conn, char* error, size_t error_size);
// out holds size + 1 bytes; data is the caller's buffer of size + 17 bytes.
int SQL_HTTPServerReadMsg(a_sql_connect* conn, const char* name, size_t size, void* out, char* data,
                          size_t error_size);
int SQL_HTTPServerWriteMsg(a_sql_connect* conn, const char* text1, const char* text2, size_t length,
                           const void* message, char* data, size_t error_size);
int SQL_HTTPServerDeleteMsg(a_sql_connect* conn, const char* name, char* error, size_t error_size);

// Null after message 6661 when memory runs out.
a_http_msg_info* InitHttpMsgLink(a_sql_info* info, a_message_callback errorrtn, const char* publisher,
                                 size_t size);
void FiniHttpMsgLink(a_http_msg_info* table);
