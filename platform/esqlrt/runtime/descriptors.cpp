// The runtime's descriptor areas: allocated, filled with buffers, freed.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "esqlrt.h"
#include "platform/esqlrt/runtime/call.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/runtime/values.h"

using namespace esqlrt;

// Builds and tears down SQLDA areas, the arrays of variable slots that tell the runtime where
// column values go. An area starts zeroed with a fixed capacity in sqln. Once sqld, the types and
// the lengths are set, fill_sqlda gives each slot in use a data buffer and an indicator, sized by
// buffer_size_for. An area filled this way goes to free_filled_sqlda, which releases the buffers
// and the area together, while free_sqlda releases the area alone. The descriptor handle functions
// wrap such an area in a small heap object that owns it.
ESQLRT_API sqlda* alloc_sqlda(unsigned int count) {
    return guarded(nullptr, static_cast<sqlda*>(nullptr), [&]() -> sqlda* {
        if (count > 32767) return nullptr;
        size_t size = SQLDA_HEADER_SIZE + SQLDA_VAR_SIZE * size_t(count ? count : 1);
        auto* d = static_cast<sqlda*>(calloc(1, size));
        if (!d) return nullptr;
        memcpy(d->sqldaid, "SQLDA   ", 8);
        d->sqldabc = static_cast<int32_t>(SQLDA_HEADER_SIZE + SQLDA_VAR_SIZE * size_t(count));
        d->sqln = static_cast<int16_t>(count);
        return d;
    });
}

ESQLRT_API void free_sqlda(sqlda* d) {
    free(d);
}

namespace {
// Returns the bytes to allocate for one slot and, for some types, rewrites sqllen to match, so
// calling it twice on a slot enlarges it twice. A VARCHAR of length 10 becomes sqllen 12 and 12
// bytes; a STRING of 10 becomes 11.
size_t buffer_size_for(a_sqlvar& v) {
    int type = ESQL_TYPE_BASE(v.sqltype);
    int len = v.sqllen < 0 ? 0 : v.sqllen;
    auto grow = [&](int extra) {
        int n = len + extra;
        // sqllen is a signed 16-bit field, so the grown length is capped: a VARCHAR of 32766 gets
        // 32767, not 32768.
        if (n > 32767) n = 32767;
        v.sqllen = static_cast<int16_t>(n);
        return size_t(n);
    };
    switch (type) {
        case ESQL_TYPE_VARCHAR:
        case ESQL_TYPE_BINARY:
        case ESQL_TYPE_NVARCHAR:
            return grow(2);
        case ESQL_TYPE_STRING:
        case ESQL_TYPE_NSTRING:
            return grow(1);
        case ESQL_TYPE_DATE:
        case ESQL_TYPE_TIME:
        case ESQL_TYPE_TIMESTAMP:
        case ESQL_TYPE_DECIMAL: {
            // Fetched as text: room for the text form and its terminator.
            v.sqllen = static_cast<int16_t>(string_length_of(type, len) + 1);
            return size_t(v.sqllen);
        }
        case ESQL_TYPE_FIXCHAR:
        case ESQL_TYPE_NFIXCHAR:
            return size_t(len ? len : 1);
        case ESQL_TYPE_LONGVARCHAR:
        case ESQL_TYPE_LONGBINARY:
        case ESQL_TYPE_LONGNVARCHAR:
            // sqllen stays as it was here; a zero length selects 32767 bytes of data after the
            // header.
            return sizeof(a_long_value_header) + size_t(len ? len : 32767);
        case ESQL_TYPE_INT:
        case ESQL_TYPE_UNSINT:
        case ESQL_TYPE_FLOAT:
            return 4;
        case ESQL_TYPE_SMALLINT:
        case ESQL_TYPE_UNSSMALLINT:
            return 2;
        case ESQL_TYPE_TINYINT:
        case ESQL_TYPE_BIT:
            return 1;
        case ESQL_TYPE_BIGINT:
        case ESQL_TYPE_UNSBIGINT:
        case ESQL_TYPE_DOUBLE:
            return 8;
        default:
            return size_t(len ? len : 1);
    }
}
}  // namespace

ESQLRT_API sqlda* fill_sqlda(sqlda* d) {
    return guarded(nullptr, static_cast<sqlda*>(nullptr), [&]() -> sqlda* {
        if (!d) return nullptr;
        // sqld can exceed sqln when a result has more columns than the area has slots, so the
        // smaller bounds the loop: sqld 5 with sqln 3 fills 3.
        int n = d->sqld < d->sqln ? d->sqld : d->sqln;
        for (int i = 0; i < n; ++i) {
            a_sqlvar& v = d->sqlvar[i];
            int type = ESQL_TYPE_BASE(v.sqltype);
            // Saved before buffer_size_for changes sqllen, so the failure path can put it back.
            int len = v.sqllen;
            size_t size = buffer_size_for(v);
            void* data = calloc(1, size);
            auto* ind = static_cast<int16_t*>(calloc(1, sizeof(int16_t)));
            if (!data || !ind) {
                // Either pointer may be null here, which free accepts. The slot has not been given
                // them yet, so the loop below covers only earlier slots.
                free(data);
                free(ind);
                for (int j = 0; j < i; ++j) {
                    free(d->sqlvar[j].sqldata);
                    free(d->sqlvar[j].sqlind);
                    d->sqlvar[j].sqldata = nullptr;
                    d->sqlvar[j].sqlind = nullptr;
                }
                v.sqllen = static_cast<int16_t>(len);
                return nullptr;
            }
            // Long values carry their capacity in the buffer's own header: a length of 100 gives
            // array_len 100, excluding the header.
            if (type == ESQL_TYPE_LONGVARCHAR || type == ESQL_TYPE_LONGBINARY ||
                type == ESQL_TYPE_LONGNVARCHAR)
                static_cast<a_long_value_header*>(data)->array_len =
                    static_cast<uint32_t>(size - sizeof(a_long_value_header));
            v.sqldata = data;
            v.sqlind = ind;
        }
        return d;
    });
}

ESQLRT_API void free_filled_sqlda(sqlda* d) {
    guarded(nullptr, [&] {
        if (!d) return;
        // Must give the same bound as in fill_sqlda, so sqld and sqln should not change between
        // the two calls.
        int n = d->sqld < d->sqln ? d->sqld : d->sqln;
        for (int i = 0; i < n; ++i) {
            free(d->sqlvar[i].sqldata);
            free(d->sqlvar[i].sqlind);
        }
        free(d);
    });
}

ESQLRT_API unsigned long sqlda_string_length(const sqlda* d, int varno) {
    return guarded(nullptr, static_cast<unsigned long>(0), [&]() -> unsigned long {
        // The bound is the capacity sqln, not sqld, so a slot beyond those in use is still
        // accepted.
        if (!d || varno < 0 || varno >= d->sqln) return 0;
        return string_length_of(d->sqlvar[varno].sqltype, d->sqlvar[varno].sqllen);
    });
}

ESQLRT_API a_sql_descriptor_handle alloc_descriptor(_sqlca* ca, unsigned int count) {
    return guarded(ca, static_cast<a_sql_descriptor_handle>(nullptr), [&]() -> a_sql_descriptor_handle {
        Call call(ca, "alloc_descriptor", std::to_string(count), false);
        if (!call.ok()) return nullptr;
        auto* h = static_cast<a_sql_descriptor*>(calloc(1, sizeof(a_sql_descriptor)));
        if (h) h->area = alloc_sqlda(count);
        // One test covers both allocations; h may be null or hold no area. A count above 32767
        // also ends here, since alloc_sqlda returns null for it.
        if (!h || !h->area) {
            free(h);
            call.fail(SQLE_NO_MEMORY);
            return nullptr;
        }
        return h;
    });
}

ESQLRT_API unsigned int get_descriptor_count(_sqlca*, a_sql_descriptor_handle h) {
    // Reports the described field, which calloc leaves at 0 in a new descriptor, rather than the
    // capacity passed to alloc_descriptor.
    return h ? h->described : 0;
}

ESQLRT_API sqlda* get_descriptor_sqlda(a_sql_descriptor_handle h) {
    // The handle keeps ownership of the area, so the pointer is valid only until
    // dealloc_descriptor.
    return h ? h->area : nullptr;
}

ESQLRT_API void dealloc_descriptor(_sqlca*, a_sql_descriptor_handle h) {
    guarded(nullptr, [&] {
        if (!h) return;
        // The area goes first because its pointer is stored in the handle.
        free_sqlda(h->area);
        free(h);
    });
}
