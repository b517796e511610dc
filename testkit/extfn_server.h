/* The database server's side of the external-function interface, written in C as a server is:
 * it holds the values of one call (the result and up to four parameters), answers the entry's
 * get and set operations, and keeps the result the entry set. */
#ifndef KX_TESTKIT_EXTFN_SERVER_H
#define KX_TESTKIT_EXTFN_SERVER_H

#include "kxtool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_EXTFN_RESULT_SIZE 1024

typedef struct kx_extfn_call {
    unsigned int count; /* values the server has: 0 .. count - 1 */
    an_extfn_value values[5];
    char result[KX_EXTFN_RESULT_SIZE];
    unsigned int result_len;
    unsigned short result_type;
    int result_set;  /* times the entry set value 0 */
    int bad_request; /* a get or set outside the call's values */
} kx_extfn_call;

/* A call with the result slot only. */
void kx_extfn_call_init(kx_extfn_call* call);
/* Value n (1..4) as a text of the given type (EXTFN_TYPE_VARCHAR or EXTFN_TYPE_CHAR); a null text
 * is SQL NULL. The call keeps the pointer. Values up to n become present. */
void kx_extfn_set_text(kx_extfn_call* call, unsigned int n, const char* text, unsigned short type);
/* Value n as a 4-byte integer of the given type code. */
void kx_extfn_set_int(kx_extfn_call* call, unsigned int n, const int* value, unsigned short type);
/* The operations table the server hands to an external function. */
an_extfn_api* kx_extfn_api(void);

#ifdef __cplusplus
}
#endif

#endif
