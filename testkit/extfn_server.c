/*
 * Plays the server for one external-function call. The test prepares a kx_extfn_call, passes it as
 * the handle with the table from kx_extfn_api, and reads the result fields afterwards. All state
 * lives in that call, so the one static table serves any number of them.
 */
#include "testkit/extfn_server.h"

#include <string.h>

static short get_value(void* handle, unsigned int n, an_extfn_value* out) {
    kx_extfn_call* call = (kx_extfn_call*)handle;
    if (n >= call->count) {
        /* Zeroed so that an entry ignoring the return value sees no leftover data. */
        memset(out, 0, sizeof *out);
        return 0;
    }
    *out = call->values[n];
    return 1;
}

/* The setters below store each value as a single whole piece, so the answer is the same at any
   offset. */
static short get_piece(void* handle, unsigned int n, an_extfn_value* out, unsigned int offset) {
    (void)offset;
    return get_value(handle, n, out);
}

static short set_value(void* handle, unsigned int n, an_extfn_value* value, short append) {
    kx_extfn_call* call = (kx_extfn_call*)handle;
    unsigned int len;
    /* Only a complete result for value 0, delivered in one piece, is accepted. */
    if (n != 0 || append || !value || value->piece_len != value->total_len) {
        call->bad_request = 1;
        return 0;
    }
    len = value->piece_len < KX_EXTFN_RESULT_SIZE - 1 ? value->piece_len : KX_EXTFN_RESULT_SIZE - 1;
    if (value->data) memcpy(call->result, value->data, len);
    call->result[len] = '\0';
    /* The full length is kept even when the copy is cut: 2000 bytes store 1023 but report 2000. */
    call->result_len = value->piece_len;
    call->result_type = value->type;
    call->result_set++;
    return 1;
}

static void set_cancel(void* handle, void* cancel) {
    (void)handle;
    (void)cancel;
}

static an_extfn_api g_api = {get_value, get_piece, set_value, set_cancel};

void kx_extfn_call_init(kx_extfn_call* call) {
    memset(call, 0, sizeof *call);
    call->count = 1;
    call->values[0].type = EXTFN_TYPE_CHAR;
}

void kx_extfn_set_text(kx_extfn_call* call, unsigned int n, const char* text, unsigned short type) {
    an_extfn_value* v = &call->values[n];
    v->data = (void*)text;
    v->piece_len = v->total_len = text ? (unsigned int)strlen(text) : 0;
    v->type = type;
    /* Setting value 3 first makes the count 4, with 1 and 2 present but zeroed. n may be 4 at
       most. */
    if (call->count < n + 1) call->count = n + 1;
}

void kx_extfn_set_int(kx_extfn_call* call, unsigned int n, const int* value, unsigned short type) {
    an_extfn_value* v = &call->values[n];
    v->data = (void*)value;
    v->piece_len = v->total_len = sizeof *value;
    v->type = type;
    if (call->count < n + 1) call->count = n + 1;
}

an_extfn_api* kx_extfn_api(void) {
    return &g_api;
}
