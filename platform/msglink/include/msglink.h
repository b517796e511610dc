/* The entry points of a message link library ("libmsglnk" + type + "17_r.so") and of a message
 * encoder library, as the agent's message layer calls them. Both are loaded at run time; a link
 * reads its settings through the access table the layer hands it. Codes are 16-bit: 0 success,
 * 3 no message waiting on a link; anything else is a failure of the library's own. */
#ifndef KX_MSGLINK_H
#define KX_MSGLINK_H
#include <stddef.h>
#include <stdint.h>

#include "kxtool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A link's settings: the object is the layer's, the library only passes it back. */
typedef struct a_profile_rw_access {
    void* settings;
    /* 1 when the value is not empty; at most size - 1 characters, always terminated. */
    int (*SettingReadString)(void* settings, const char* name, char* buffer, size_t size);
    int (*SettingWriteString)(void* settings, const char* name, const char* value);
    /* A value kept for this run only, never stored. */
    int (*SettingWriteVolatileString)(void* settings, const char* name, const char* value);
} a_profile_rw_access;

/* The functions an HTTP link library uses to keep its messages in the agent's database (made by
 * the agent, handed to every link). Every text reaches the server as a bound value. Codes: 0
 * success, 1 failure (reported), 2 no memory, 4 end of the list. */
typedef struct a_http_msg_info {
    uint32_t version; /* 1 */
    void* sql_info;
    void* connection; /* null until the first HttpConnect */
    const char* publisher;
    char* statement; /* 10001 bytes */
    char* data;      /* data_size + 17 bytes */
    size_t data_size;
    a_message_callback errorrtn;
    unsigned short (*HttpConnect)(struct a_http_msg_info* table, const char* text1, const char* text2,
                                  const char* text3, const char* text4, const char* text5, int number);
    unsigned short (*HttpDisconnect)(struct a_http_msg_info* table);
    unsigned short (*HttpReadListOpen)(struct a_http_msg_info* table);
    unsigned short (*HttpReadListClose)(struct a_http_msg_info* table);
    unsigned short (*HttpReadListGetNext)(struct a_http_msg_info* table, char* name, size_t name_size,
                                          int* length, char* text2, size_t text2_size, char* text3,
                                          size_t text3_size);
    unsigned short (*HttpReadMsg)(struct a_http_msg_info* table, const char* name, size_t size, void* out);
    unsigned short (*HttpWriteMsg)(struct a_http_msg_info* table, const char* text1, const char* text2,
                                   size_t size, const void* data);
    unsigned short (*HttpDeleteMsg)(struct a_http_msg_info* table, const char* name);
} a_http_msg_info;

typedef void* (*a_msg_init_link_v3)(const char* publisher_address, a_message_callback cb,
                                    a_profile_rw_access* settings, struct a_http_msg_info* http);
typedef void (*a_msg_fini_link)(void* link);
/* A text owned by the library; "Accepts Binary" answers "Yes" when the link carries any byte. */
typedef const char* (*a_msg_query_value)(void* link, const char* name);
typedef int (*a_msg_verify_setting)(const char* name, const char* value);
/* The names of the settings the library reads, ending with a null. */
typedef const char* const* (*a_msg_supported_settings)(void);
typedef unsigned short (*a_msg_send_v3)(void* link, const char* user, const char* address, const void* data,
                                        size_t length, uint32_t send_count, int reserved);
typedef unsigned short (*a_msg_receive)(void* link, void** message);
/* The bytes stay the library's until the message is deleted or the link ends. */
typedef unsigned short (*a_msg_content)(void* link, void* message, const void** data, size_t* length);
typedef unsigned short (*a_msg_delete)(void* link, void* message);
/* Optional: 1 when a message this link has not handed out may be waiting, 0 when none is; cheap
 * enough to ask every second. A library without it is only ever asked by receiving. */
typedef int (*a_msg_pending)(void* link);
/* Optional: the caller is done with the message and leaves it where it is; the library frees what
 * it held for it and never hands it out again. Without it a message is freed when deleted or when
 * the link ends. */
typedef void (*a_msg_release)(void* link, void* message);
/* Optional: how many messages the library keeps something of (handed out and not yet deleted or
 * released, or remembered so as not to hand them out again). */
typedef size_t (*a_msg_held)(void* link);
/* Optional: where the message lies at its link (for a file link, the file's path), so that one the
 * caller cannot read can be named; null when the link cannot tell. Valid until the message is
 * deleted or released. */
typedef const char* (*a_msg_name)(void* link, void* message);

/* Encoder: *max_plain, when smaller than max_length, is the most a message may hold before it is
 * encoded into max_length bytes. */
typedef void* (*a_encode_init)(size_t max_length, size_t* max_plain, a_message_callback cb,
                               const char* publisher);
typedef void (*a_encode_fini)(void* handle);
typedef int (*a_encode_message)(void* handle, const char* user, const void* data, size_t length, void* out,
                                size_t size, size_t* out_length);
typedef int (*a_decode_message)(void* handle, const void* data, size_t length, void* out, size_t size,
                                size_t* out_length);

#ifdef __cplusplus
}
#endif
#endif
