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

#ifdef __cplusplus
}
#endif

#endif
