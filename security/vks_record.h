/* The record request of the secure-store library (libvornvks.so) and its six entry points, as
 * this library calls them. Shared with the stand-in in platform/vks. */
#ifndef KX_VKS_RECORD_H
#define KX_VKS_RECORD_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Obtained from RSecVKsGetRecordAPIGet, given back with RSecVKsGetRecordAPIRelease. The caller
 * sets the name; the library fills the rest on RSecVKsGetRecord and owns the storage. */
typedef struct RSecVKsGetRecordAPI {
    const char* name;
    uint32_t* result;       /* 0 success, 1 no such record, other values failures */
    const char* text_value; /* when not binary */
    uint8_t is_binary;
    const uint8_t* binary_value;
    uint64_t binary_length;
} RSecVKsGetRecordAPI;

typedef void (*a_vks_trace_callback)(int level, const char* text);

typedef int (*a_vks_shared_lib_init)(int);
typedef int (*a_vks_set_configuration)(const char* system_id, const char* data_dir, const char* key_dir);
typedef RSecVKsGetRecordAPI* (*a_vks_get_record_api_get)(void);
typedef int (*a_vks_get_record)(RSecVKsGetRecordAPI* request);
typedef void (*a_vks_get_record_api_release)(RSecVKsGetRecordAPI* request);
typedef void (*a_vks_set_trace_callback)(a_vks_trace_callback callback, int level);

#ifdef __cplusplus
}
#endif
#endif
