// What the operation store's tests share: an output sink that records every piece handed to
// the callback, and the pieces joined back into whole entries.
#pragma once
#include <string>
#include <vector>

#include "dbtools/log/vstore.h"

namespace vstore_test {

struct Piece {
    std::string data;
    uint8_t type;
    uint32_t value;
    uint32_t next, prev, group_on, group_later, trigger, unit, row_ops;
    uint32_t total_before;
    uint32_t page;
    uint16_t desc;
    uint32_t blob_length, blob_kind;
};

struct Sink {
    std::vector<Piece> pieces;
    int fail_at = -1;  // the piece whose callback takes a wrong length
};

inline int collect(a_output_param* param, a_output_share*, void* record) {
    auto* sink = reinterpret_cast<Sink*>(param);
    auto* r = static_cast<a_output_data*>(record);
    Piece p{std::string(static_cast<const char*>(r->data), r->length),
            r->op_type,
            r->op_value,
            r->continues_next,
            r->continues_prev,
            r->group_continues,
            r->group_later,
            r->in_trigger,
            r->undo_start,
            r->row_ops,
            r->total,
            r->page_index,
            r->desc_number,
            r->blob_length,
            r->blob_kind};
    sink->pieces.push_back(p);
    if (sink->fail_at >= 0 && int(sink->pieces.size()) - 1 == sink->fail_at) return int(r->length) + 1;
    return int(r->length);
}

inline a_output_param* as_param(Sink* sink) {
    return reinterpret_cast<a_output_param*>(sink);
}

// Whole entries from the pieces: a piece that continues the previous one is appended to it.
struct Whole {
    std::string data;
    uint8_t type;
    uint32_t value;
};
inline std::vector<Whole> join(const std::vector<Piece>& pieces) {
    std::vector<Whole> out;
    for (const Piece& p : pieces) {
        if (p.prev && !out.empty())
            out.back().data += p.data;
        else
            out.push_back(Whole{p.data, p.type, p.value});
    }
    return out;
}

inline std::vector<std::string> texts(const std::vector<Piece>& pieces) {
    std::vector<std::string> out;
    for (const Whole& w : join(pieces)) out.push_back(w.data);
    return out;
}

}  // namespace vstore_test
