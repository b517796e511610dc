/* The public interface of libkxtool17_r.so: parameter records, callback types and entry points. */
#ifndef KXTOOL_H
#define KXTOOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the tools' parameter records that this library speaks at most. */
unsigned short DBToolsVersion(void);

#ifdef __cplusplus
}
#endif

#endif
