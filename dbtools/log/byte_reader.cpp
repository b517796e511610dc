#include "dbtools/log/byte_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dbfile/dbfile_layout.h"
#include "dbfile/store_iface.h"
#include "dbfile/tool_support.h"
#include "dbtools/log/bitstring.h"
#include "dbtools/log/log_messages.h"
#include "dbtools/log/log_operation.h"
#include "dbtools/log/page_source.h"
#include "dbtools/log/vstore.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "utils/decimal/ap.h"
#include "utils/streams/ut_memstream.h"
#include "utils/text/ascii.h"
#include "utils/time/jdate.h"
#include "utils/ut_alloc.h"

namespace {

constexpr uint32_t NO_DATE = 999218880u;
constexpr uint32_t LONG_COLUMN = 32768;
const char kDiscarded[] = "Warning: Blob data discarded";

// Staging needs the temporary operation store of the scan; without it values are inline or dropped.
enum : uint32_t { RF_STAGING_POSSIBLE = 0x2 };

struct UserNames {
    Log_ident** names;
    uint32_t count, capacity;
};

}  // namespace

struct a_log_reader {
    uint8_t* page;
    uint32_t page_alloc;
    uint32_t page_index;
    uint16_t page_tag;
    uint32_t offset;
    uint32_t page_valid;
    uint32_t page_used;  // the valid page's used length
    uint32_t used_page;  // the page page_used belongs to
    uint32_t header_size;
    uint64_t after_last_read;
    uint64_t end_of_data;
    uint32_t file_ended;
    uint32_t pages_skipped;
    uint32_t bad_page;  // the last page that failed its checks (0: none)
    TableDef* tables;
    ProcDef* procs;
    uint32_t new_tables;
    UserNames users;
    a_name* include_list;
    a_name* exclude_list;
    uint16_t* selected;
    uint32_t selected_count, selected_capacity;
    uint32_t flags;
    uint32_t reading_header_byte;
    uint64_t entry_start;
    uint32_t entry_table;
    uint32_t start_date;
    uint32_t owns_op;
    uint32_t reread_after_move;  // 1 + the page read again once the live log moved
};

namespace {

a_log_reader* R(a_readlog_info* info) {
    return info->reader;
}

uint64_t current_offset(a_readlog_info* info) {
    const a_log_reader* r = info->reader;
    if (info->active == nullptr) return 0;
    return info->active->start + (uint64_t(r->page_index) << info->active->page_shift) + r->offset;
}

void pos_text(uint64_t pos, char* out) {
    RedoPosToString(pos, out, 23);
}

// Reports the damage and leaves with code 2; outside an exit point it returns false and the
// caller gives up what it was reading.
bool corrupt_at(a_readlog_info* info, uint64_t pos) {
    char t[23];
    pos_text(pos, t);
    MessageByID(info->errorrtn, kMsgLogDamagedAt, t);
    _log_suicide(LOG_EXIT_CORRUPT);
    return false;
}

// Where the bytes the log can hand over end (the end of the open file, or in directory mode of the
// directory's newest file); none for the live log, which grows while it is read: its pages bound
// what is read.
uint64_t data_end(a_readlog_info* info) {
    if (info->source_mode == 0 && RP_CurrentMode(info) == 0) return REDO_POS_NONE;
    return RP_GetLogEndPos(info);
}

// Bytes the log can still hand over from the read position.
uint64_t remaining(a_readlog_info* info) {
    const uint64_t end = data_end(info);
    const uint64_t at = current_offset(info);
    if (end == REDO_POS_NONE) return ~uint64_t(0);
    return end > at ? end - at : 0;
}

// An entry that runs past the end of a log file whose writer is still appending to it: the read
// ends before the entry, where the last whole one ends, as the live log's read ends at the bytes
// the server has. False (damage) when the file does not grow; outside an exit point it returns
// true, and the caller gives up what it was reading.
bool cut_by_writer(a_readlog_info* info) {
    if (info->recovering || info->source_mode == 0 || info->directory_mode || !RP_BeingWritten(info))
        return false;
    RL_SetRedoPosition(info, info->op_start);
    _log_suicide(LOG_EXIT_FILE_END);
    return true;
}

// A length read from the log must fit the data that remains.
bool check_length(a_readlog_info* info, uint64_t n) {
    if (n <= remaining(info)) return true;
    return !cut_by_writer(info) && corrupt_at(info, current_offset(info));
}

// At the start of the page after a partly filled last page of the live log: the reader goes back to
// where that page's bytes end, where the next read starts.
bool back_to_page_end(a_readlog_info* info) {
    a_log_reader* r = R(info);
    if (r->page_index > 1 && r->used_page + 1 == r->page_index && r->offset == r->header_size &&
        r->page_used < r->header_size + info->active->data_size) {
        r->page_index--;
        r->offset = r->page_used;
        return true;
    }
    return false;
}

bool read_page(a_readlog_info* info) {
    a_log_reader* r = R(info);
    bool ok = !r->file_ended && RP_ReadPage(info, r->page, a_page_id{r->page_index, r->page_tag});
    bool switched = false;
    if (!ok) {
        if (!info->recovering && !info->quiet) {
            char t[23];
            pos_text(RL_EndMet(info), t);
            MessageByID(info->logrtn, kMsgLogFileEnd, t);
        }
        r->file_ended = 0;
        if (info->source_mode == 0 && RP_CurrentMode(info) == 0) {
            // The live log has no more yet. Its last page may still grow: the next read starts
            // again where that page's bytes ended.
            back_to_page_end(info);
            _log_suicide(r->reading_header_byte ? LOG_EXIT_NO_MORE : LOG_EXIT_CORRUPT);
            return false;
        }
        if (!info->directory_mode && info->source_mode != 0) {
            if (r->reading_header_byte || !cut_by_writer(info))
                _log_suicide(r->reading_header_byte ? LOG_EXIT_FILE_END : LOG_EXIT_CORRUPT);
            return false;
        }
        // The next file holds what follows where this one ended: a file that ended before its first
        // entry ended where it was read, not at the log's start.
        uint64_t pos = RL_EndMet(info);
        if (!RP_SetStartPosition(info, &pos, nullptr)) {
            // Offline in a folder, no file after this one is the end of the log. Online every old
            // file is followed by another or the live log, and a position that lies in a gap between
            // files (said why) is log that cannot be read: the scan fails rather than ending early.
            // While a requested start is looked for, a start no log holds is one not found (said
            // why), as a resume inside a log truncated without a copy is told.
            const bool gap = info->rp && info->rp->start_refused;
            const bool failed = !info->positioning && (info->source_mode == 0 || gap);
            _log_suicide(failed                   ? LOG_EXIT_FAILURE
                         : r->reading_header_byte ? LOG_EXIT_NO_MORE
                                                  : LOG_EXIT_CORRUPT);
            return false;
        }
        if (info->active == nullptr || !RP_ReadPage(info, r->page, a_page_id{r->page_index, r->page_tag}))
            return false;
        switched = true;
    }
    a_dbtools_vars* vars = info->active->vars;
    vars->support->Decrypt(vars, r->page, r->page_index, true);
    a_page_id id = GetPageId(vars, r->page);
    if (id.page != r->page_index || id.file != r->page_tag) {
        r->pages_skipped = 1;
        r->bad_page = r->page_index;
        MessageByID(info->errorrtn, kMsgLogPageId);
        return corrupt_at(info, current_offset(info) - 1);
    }
    // A page written since the scan found the log's end is read as it was then.
    const uint16_t used = static_cast<uint16_t>(
        std::min<uint32_t>(vars->support->GetFree(r->page), RP_UsedLimit(info, r->page_index)));
    if (used > r->header_size + info->active->data_size || used < r->header_size) {
        r->pages_skipped = 1;
        r->bad_page = r->page_index;
        MessageByID(info->errorrtn, kMsgLogUsedLength);
        return corrupt_at(info, current_offset(info) - 1);
    }
    r->page_valid = 1;
    r->page_used = used;
    r->used_page = r->page_index;
    if (switched) {
        _log_suicide(r->reading_header_byte ? LOG_EXIT_SWITCHED : LOG_EXIT_CORRUPT);
        return false;
    }
    return true;
}

char* arena(a_readlog_info* info, uint64_t size) {
    void* p = LogOpMemAlloc(info->op, size);
    if (p == nullptr) _log_suicide(LOG_EXIT_NO_MEMORY);
    return static_cast<char*>(p);
}

a_log_string* new_string(a_readlog_info* info, uint32_t length) {
    a_log_string* s =
        reinterpret_cast<a_log_string*>(arena(info, offsetof(a_log_string, bytes) + uint64_t(length) + 1));
    if (s == nullptr) return nullptr;
    s->length = length;
    s->bytes[length] = 0;
    return s;
}

uint32_t read_length(a_readlog_info* info) {
    uint32_t n = RL_ReadChar(info);
    if (n == 255) n = RL_ReadLong(info);
    return n;
}

// The most bytes a value of the column takes: a national column's width counts characters, as does
// one the definition says counts them (flag 0x8), each up to four bytes of UTF-8.
uint64_t max_bytes(const TableColumn* c) {
    const bool characters = (c->domain >= 33 && c->domain <= 35) || (c->flags & 0x8) != 0;
    return characters ? uint64_t(c->max_length) * 4 : c->max_length;
}

bool is_long_column(a_readlog_info* info, const id_value* v) {
    const a_log_reader* r = R(info);
    return v && v->column && (r->flags & RF_STAGING_POSSIBLE) && info->keep_long_inline &&
           v->column->max_length > LONG_COLUMN;
}

// The choice once the bytes of a value are known to be n long: inline, staged as a blob of the
// scan's temporary store (column values only), or dropped.
enum Choice { INLINE, STAGE, DISCARD };
Choice choose(a_readlog_info* info, uint64_t n, const id_value* v) {
    const bool long_value = info->stage_long_values && is_long_column(info, v);
    if (!long_value && (n < info->inline_limit || info->keep_long_inline)) return INLINE;
    if (v && (R(info)->flags & RF_STAGING_POSSIBLE) && info->admin) return STAGE;
    return DISCARD;
}

// A blob for a value of n bytes; the value is then held in a variable, the blob's address.
VStore* new_blob(a_readlog_info* info, uint64_t n, id_value* v) {
    const uint32_t d = v->column ? v->column->domain : 0;
    const char kind = (d == 11 || d == 12 || d == 16 || d == 28) ? 2 : 1;
    VStore* blob = n <= 0xFFFFFFFFu ? info->admin->createBlob(static_cast<uint32_t>(n), kind) : nullptr;
    if (blob == nullptr) _log_suicide(LOG_EXIT_NO_MEMORY);
    return blob;
}

void held(id_value* v, VStore* blob) {
    v->flags |= IDVAL_IN_VARIABLE;
    v->variable_number = static_cast<int32_t>(blob->storeToAddress());
}

// n bytes of the log into a blob, a page's worth at a time.
bool stage(a_readlog_info* info, uint64_t n, id_value* v) {
    VStore* blob = new_blob(info, n, v);
    if (blob == nullptr) return false;
    uint8_t chunk[4096];
    while (n > 0) {
        const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, sizeof chunk));
        if (!RL_Read(info, chunk, k)) return false;
        blob->opInit(1, 0, 0);
        blob->write(chunk, static_cast<int>(k));
        n -= k;
    }
    held(v, blob);
    return true;
}

a_log_string* discarded(a_readlog_info* info) {
    if (info->stage_long_values) return new_string(info, 0);
    if (!info->quiet) Message(info->logrtn, "%s", kDiscarded);
    a_log_string* s = new_string(info, sizeof kDiscarded - 1);
    if (s) std::memcpy(s->bytes, kDiscarded, sizeof kDiscarded - 1);
    return s;
}

void free_table_parts(TableDef* t) {
    for (TableColumn* c = t->columns; c;) {
        TableColumn* n = c->next;
        ut_free(c);
        c = n;
    }
    for (TableArticle* a = t->articles; a;) {
        TableArticle* n = a->next;
        if (a->columns) SetFree(a->columns);
        ut_free(a->where_text);
        ut_free(a->subscribe_by);
        ut_free(a);
        a = n;
    }
    ut_free(t->key);
    t->columns = nullptr;
    t->articles = nullptr;
    t->key = nullptr;
    t->key_count = t->column_count = t->nullable_count = 0;
}

void free_proc_parts(ProcDef* p) {
    ut_free(p->parm_names);
    ut_free(p->parm_types);
    p->parm_names = nullptr;
    p->parm_types = nullptr;
    p->parm_count = 0;
}

void* must_alloc(a_readlog_info* info, uint64_t size) {
    void* p = ut_calloc(size);
    if (p == nullptr) {
        NoMemory(static_cast<unsigned long>(size), info->errorrtn);
        _log_suicide(LOG_EXIT_NO_MEMORY);
    }
    return p;
}

// A heap copy of a long string read from the log (definitions outlive the arena).
a_log_string* heap_lstring(a_readlog_info* info) {
    uint32_t n = read_length(info);
    if (!check_length(info, n)) return nullptr;
    a_log_string* s =
        static_cast<a_log_string*>(must_alloc(info, offsetof(a_log_string, bytes) + uint64_t(n) + 1));
    if (s == nullptr) return nullptr;
    s->length = n;
    if (!RL_Read(info, s->bytes, n)) {
        ut_free(s);
        return nullptr;
    }
    return s;
}

id_value* new_value(a_readlog_info* info, TableDef* t, TableColumn* c, uint32_t image) {
    id_value* v = reinterpret_cast<id_value*>(arena(info, sizeof(id_value)));
    if (v == nullptr) return nullptr;
    std::memset(v, 0, sizeof *v);
    v->table = t;
    v->column = c;
    v->column_number = c ? c->column_number : 0;
    v->image = image;
    v->variable_number = -1;
    return v;
}

// The end of a value list, where the next value is linked.
id_value** last_link(id_value** list) {
    while (*list) list = &(*list)->next;
    return list;
}

void link(id_value**& tail, id_value* v) {
    *tail = v;
    tail = &v->next;
}

// How a value of each domain is laid out in the log: a fixed number of bytes (dates and times with
// the date in their first four), a packed decimal, a long string or a bit string. The item-by-item
// reading and the in-place skim of rows read values by this one table.
enum class ValueKind : uint8_t { kInvalid, kFixed, kDate, kTime, kDecimal, kString, kBits };
struct ValueLayout {
    ValueKind kind;
    uint8_t size;  // of a fixed item
};
constexpr unsigned kDomains = 45;
constexpr std::array<ValueLayout, kDomains> make_layouts() {
    std::array<ValueLayout, kDomains> l{};
    for (unsigned d : {19, 24}) l[d] = {ValueKind::kFixed, 1};
    for (unsigned d : {1, 22}) l[d] = {ValueKind::kFixed, 2};
    for (unsigned d : {2, 4, 21, 42}) l[d] = {ValueKind::kFixed, 4};
    for (unsigned d : {5, 20, 23}) l[d] = {ValueKind::kFixed, 8};
    l[6] = {ValueKind::kDate, 4};
    for (unsigned d : {13, 14}) l[d] = {ValueKind::kTime, 8};
    l[26] = {ValueKind::kTime, 10};
    for (unsigned d : {3, 27}) l[d] = {ValueKind::kDecimal, 0};
    for (unsigned d : {7, 8, 9, 10, 11, 12, 16, 28, 29, 32, 33, 34, 35, 36}) l[d] = {ValueKind::kString, 0};
    for (unsigned d : {30, 31}) l[d] = {ValueKind::kBits, 0};
    return l;
}
constexpr std::array<ValueLayout, kDomains> kLayouts = make_layouts();

ValueLayout layout(uint32_t domain) {
    return domain < kDomains ? kLayouts[domain] : ValueLayout{ValueKind::kInvalid, 0};
}

// One value of a column (null handled by the caller), linked at the list's end.
bool read_value(a_readlog_info* info, a_log_cursor* cursor, TableColumn* c, id_value**& tail) {
    if (cursor->skim) {
        id_value v;
        v.column_number = c->column_number;
        v.table = cursor->table;
        v.column = c;
        v.flags = IDVAL_SKIM;
        v.image = cursor->image;
        v.variable_number = -1;
        v.bit_count = 0;
        v.next = nullptr;
        if (is_long_column(info, &v)) cursor->long_columns++;
        return RL_ReadExpr(info, c->domain, &v.value, &v) != 0;
    }
    id_value* v = new_value(info, cursor->table, c, cursor->image);
    if (v == nullptr) return false;
    if (is_long_column(info, v)) cursor->long_columns++;
    if (!RL_ReadExpr(info, c->domain, &v->value, v)) return false;
    link(tail, v);
    return true;
}

// RL_Read of an item of N bytes that lies inside the page in hand, before the end of the page
// and of the file, with no dump to capture (most items); false leaves the work to RL_Read.
template <unsigned N>
bool read_in_page(a_readlog_info* info, uint8_t* out) {
    a_log_reader* r = info->reader;
    if (info->dump != nullptr || !r->page_valid || r->offset >= r->page_used || N >= r->page_used - r->offset)
        return false;
    const uint64_t after = current_offset(info) + N;
    if (after >= info->next_file_start) return false;
    std::memcpy(out, r->page + r->offset, N);
    r->offset += N;
    r->after_last_read = after;
    info->entry_length += N;
    return true;
}

// The bytes about to be read, as far as the dump takes them (the listing shows them).
void capture(a_readlog_info* info, a_log_reader* r, uint64_t n) {
    uint32_t offset = r->offset;
    while (n > 0 && info->dump_count < info->dump_length && r->page_valid && offset < r->page_used) {
        info->dump[info->dump_count++] = r->page[offset++];
        --n;
    }
}

}  // namespace

int RL_Init(a_readlog_info* info) {
    int code = RP_Init(info);
    if (code != 0) return code;
    a_log_reader* r = static_cast<a_log_reader*>(ut_calloc(sizeof(a_log_reader)));
    const uint32_t ps = info->active->page_size;
    uint8_t* page = static_cast<uint8_t*>(ut_malloc(ps));
    uint16_t* selected = static_cast<uint16_t*>(ut_calloc(50 * sizeof(uint16_t)));
    if (r == nullptr || page == nullptr || selected == nullptr) {
        ut_free(r);
        ut_free(page);
        ut_free(selected);
        RP_Fini(info);
        return LOG_EXIT_NO_MEMORY;
    }
    r->page = page;
    r->page_alloc = ps;
    r->selected = selected;
    r->selected_capacity = 50;
    r->page_tag = dbpage::FILE_LOG;
    r->header_size = info->active->vars->support->GetLogFreeForEmptyPage();
    r->offset = r->header_size;
    r->start_date = NO_DATE;
    info->reader = r;
    if (info->op == nullptr) {
        info->op = LogOpInit(info->errorrtn);
        if (info->op == nullptr) {
            RL_Fini(info);
            return LOG_EXIT_NO_MEMORY;
        }
        r->owns_op = 1;
    }
    return 0;
}

int RL_Fini(a_readlog_info* info) {
    RP_Fini(info);
    a_log_reader* r = info->reader;
    if (r == nullptr) return 1;
    while (r->tables) {
        TableDef* n = r->tables->next;
        free_table_parts(r->tables);
        ut_free(r->tables);
        r->tables = n;
    }
    while (r->procs) {
        ProcDef* n = r->procs->next;
        free_proc_parts(r->procs);
        ut_free(r->procs);
        r->procs = n;
    }
    for (uint32_t i = 0; i < r->users.count; ++i) ut_free(r->users.names[i]);
    ut_free(r->users.names);
    ut_free(r->selected);
    ut_free(r->page);
    if (r->owns_op) {
        LogOpFini(info->op);
        info->op = nullptr;
    }
    ut_free(r);
    info->reader = nullptr;
    return 1;
}

void RL_MoveToStart(a_readlog_info* info) {
    a_log_reader* r = R(info);
    if (r == nullptr) return;
    r->page_index = 1;
    r->offset = r->header_size;
    r->page_valid = 0;
    r->file_ended = 0;
}

int RL_SetRedoPosition(a_readlog_info* info, uint64_t offset) {
    a_log_reader* r = R(info);
    if (offset == REDO_POS_NONE) return 0;
    if (offset == 0) {
        RL_MoveToStart(info);
        return 1;
    }
    r->page_valid = 0;
    r->file_ended = 0;
    const a_log_header* h = info->active;
    if (h == nullptr || offset < h->start || ((offset - h->start) >> h->page_shift) > 0xFFFFFFFFull) {
        r->page_index = 0;  // outside this log: no position
        return 1;
    }
    r->page_index = static_cast<uint32_t>((offset - h->start) >> h->page_shift);
    r->offset = static_cast<uint32_t>((offset - h->start) & (h->page_size - 1));
    return 1;
}

void RL_GetCurrentRedoPos(a_readlog_info* info, uint64_t* out) {
    *out = current_offset(info);
}

void RL_GetRelevantOffset(a_readlog_info* info, uint64_t* out) {
    *out = R(info)->after_last_read;
}

uint64_t RL_EndMet(a_readlog_info* info) {
    const a_log_reader* r = R(info);
    return r->after_last_read ? r->after_last_read : current_offset(info);
}

void RL_SetRelevantOffset(a_readlog_info* info, uint64_t offset) {
    R(info)->after_last_read = offset;
}

uint64_t RL_GetLogEndPos(a_readlog_info* info) {
    return RP_GetLogEndPos(info);
}

uint64_t RL_EndOfData(a_readlog_info* info) {
    return R(info)->end_of_data;
}

uint32_t RL_StartDate(a_readlog_info* info) {
    return R(info)->start_date;
}

uint64_t RL_GetSafeDestinationPos(a_readlog_info* info, uint64_t stop) {
    if (stop == 0 || info->active == nullptr) return stop;
    const a_log_header* h = info->active;
    const uint64_t hs = R(info)->header_size;
    uint64_t r = (stop - h->start) & (h->page_size - 1);
    uint64_t d = stop;
    if (r == h->page_size - h->trailer_size)
        d = stop + hs + h->trailer_size;
    else if (r == 0)
        d = stop + hs;
    if (stop == h->start) d += h->page_size;
    return d;
}

void RL_GetGeneration(a_readlog_info* info, uint16_t* out) {
    *out = info->active ? info->active->generation : 0;
}

int RL_EndOfRedo(a_readlog_info* info) {
    return R(info)->page_index == 0 ? 1 : 0;
}

int RL_Read(a_readlog_info* info, void* out, uint64_t n) {
    a_log_reader* r = R(info);
    if (n == 0) return 1;
    info->entry_length += n;
    if (info->dump != nullptr && info->dump_count < info->dump_length) capture(info, r, n);
    // Most items lie inside the page in hand and end before it and before the next file.
    if (r->page_valid && r->offset < r->page_used && n < r->page_used - r->offset) {
        const uint64_t after = current_offset(info) + n;
        if (after < info->next_file_start) {
            if (out) std::memcpy(out, r->page + r->offset, n);
            r->offset += static_cast<uint32_t>(n);
            r->after_last_read = after;
            return 1;
        }
    }
    if (r->page_index == 0 || info->active == nullptr) return 0;
    if (!r->page_valid && !read_page(info)) return 0;
    uint8_t* dst = static_cast<uint8_t*>(out);
    const uint64_t previous = r->after_last_read;
    for (;;) {
        const uint32_t used = r->page_used;
        const uint64_t avail = used > r->offset ? used - r->offset : 0;
        const uint64_t take = std::min(avail, n);
        if (take && dst) {
            std::memcpy(dst, r->page + r->offset, take);
            dst += take;
        }
        r->offset += static_cast<uint32_t>(take);
        n -= take;
        bool ended = false;
        if (n == 0) {
            r->after_last_read = current_offset(info);
            if (r->after_last_read >= info->next_file_start)
                ended = true;
            else if (r->offset < used)
                return 1;
            // The live log's last page may still grow: the reader stays at the end of its bytes, so
            // that the position after an entry is where the next one starts, not a page ahead.
            else if (info->source_mode == 0 && RP_CurrentMode(info) == 0 &&
                     used < r->header_size + info->active->data_size)
                return 1;
        } else if (previous >= info->next_file_start) {
            ended = true;
        }
        r->page_valid = 0;
        if (used <= info->active->page_size - info->active->trailer_size || ended)
            r->end_of_data = current_offset(info);
        r->file_ended = ended;
        r->page_index++;
        r->offset = r->header_size;
        if (n == 0) return 1;
        if (!read_page(info)) return 0;
    }
}

int RL_Skip(a_readlog_info* info, uint64_t n) {
    return RL_Read(info, nullptr, n);
}

uint8_t RL_ReadChar(a_readlog_info* info) {
    uint8_t b = 0;
    return read_in_page<1>(info, &b) || RL_Read(info, &b, 1) ? b : 0;
}

uint16_t RL_ReadShort(a_readlog_info* info) {
    uint8_t b[2] = {0, 0};
    if (!read_in_page<2>(info, b)) RL_Read(info, b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t RL_ReadLong(a_readlog_info* info) {
    uint8_t b[4] = {0, 0, 0, 0};
    if (!read_in_page<4>(info, b)) RL_Read(info, b, 4);
    return dbpage::get32(b, 0);
}

uint64_t RL_ReadSignedBig(a_readlog_info* info) {
    uint8_t b[8] = {};
    if (!read_in_page<8>(info, b)) RL_Read(info, b, 8);
    return dbpage::get64(b, 0);
}

uint32_t RL_ReadSysNum(a_readlog_info* info) {
    if (info->wide_ids) return RL_ReadLong(info);
    uint16_t v = RL_ReadShort(info);
    return v == 0xFFFF ? 0xFFFFFFFFu : v;
}

uint32_t RL_ReadShortOrLong(a_readlog_info* info) {
    return info->wide_ids ? RL_ReadLong(info) : RL_ReadShort(info);
}

uint32_t RL_ReadProcIDShortOrLong(a_readlog_info* info) {
    return info->wide_proc_ids ? RL_ReadLong(info) : RL_ReadShort(info);
}

uint64_t RL_ReadTimestamp(a_readlog_info* info) {
    uint64_t low = RL_ReadLong(info);
    uint64_t high = RL_ReadLong(info);
    return low | high << 32;
}

uint32_t RL_ReadDate(a_readlog_info* info) {
    return jdate_from_db(static_cast<int32_t>(RL_ReadLong(info)));
}

int RL_ReadID(a_readlog_info* info, Log_ident* out) {
    out->length_byte = RL_ReadChar(info);
    unsigned n = out->length();
    int ok = RL_Read(info, out->text, n);
    out->text[ok ? n : 0] = 0;
    return ok;
}

int RL_ReadLString(a_readlog_info* info, a_log_string** out, id_value* v) {
    *out = nullptr;
    const uint32_t n = read_length(info);
    if (RL_EndOfRedo(info)) return 0;
    if (v && v->column && n > max_bytes(v->column)) return corrupt_at(info, current_offset(info));
    if (!check_length(info, n)) return 0;
    const Choice how = choose(info, n, v);
    if (how == INLINE && v && (v->flags & IDVAL_SKIM)) return RL_Read(info, nullptr, n);
    if (how == INLINE) {
        a_log_string* s = new_string(info, n);
        if (s == nullptr || !RL_Read(info, s->bytes, n)) return 0;
        *out = s;
        return 1;
    }
    if (how == STAGE) {
        if (!stage(info, n, v)) return 0;
        *out = new_string(info, 0);
        return *out != nullptr;
    }
    if (!RL_Skip(info, n)) return 0;
    *out = discarded(info);
    return *out != nullptr;
}

int RL_ReadBitString(a_readlog_info* info, a_log_string** out, id_value* v) {
    *out = nullptr;
    const uint32_t n = read_length(info);
    if (RL_EndOfRedo(info) || !check_length(info, n)) return 0;
    char* serial = arena(info, n ? n : 1);
    if (serial == nullptr || !RL_Read(info, serial, n)) return 0;
    UTBufIStream in(serial, n);
    InputBitString bits(in);
    const uint32_t count = bits.bit_count();
    if (v) v->bit_count = count;
    const uint64_t bytes = (uint64_t(count) + 7) / 8;
    if (v && v->column && bytes > v->column->max_length) return corrupt_at(info, current_offset(info));
    const Choice how = choose(info, bytes, v);
    if (how == STAGE) {
        VStore* blob = new_blob(info, bytes, v);
        if (blob == nullptr) return 0;
        uint8_t chunk[4096 + 4];
        for (uint64_t left = bytes; left > 0;) {
            const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(left, 4096));
            std::memset(chunk, 0, sizeof chunk);
            bits.ReadWords(chunk, (k + 3) / 4);
            blob->opInit(1, 0, 0);
            blob->write(chunk, static_cast<int>(k));
            left -= k;
        }
        held(v, blob);
        *out = new_string(info, 0);
        if (*out) (*out)->length = static_cast<uint32_t>(bytes);
        return *out != nullptr;
    }
    if (how != INLINE) {
        if (info->stage_long_values) {
            *out = new_string(info, 0);
            if (*out) (*out)->length = static_cast<uint32_t>(bytes);
        } else {
            *out = discarded(info);
        }
        return *out != nullptr;
    }
    const uint64_t words = (uint64_t(count) + 31) / 32;
    a_log_string* s =
        reinterpret_cast<a_log_string*>(arena(info, offsetof(a_log_string, bytes) + words * 4 + 1));
    if (s == nullptr) return 0;
    std::memset(s->bytes, 0, words * 4 + 1);
    bits.ReadWords(reinterpret_cast<uint8_t*>(s->bytes), words);
    s->length = static_cast<uint32_t>(bytes);
    s->bytes[bytes] = 0;
    *out = s;
    return 1;
}

int RL_ReadExpr(a_readlog_info* info, uint32_t domain, an_expr_value* out, id_value* v) {
    std::memset(out, 0, sizeof *out);
    const ValueLayout l = layout(domain);
    switch (l.kind) {
        case ValueKind::kFixed:
            switch (l.size) {
                case 1:
                    out->integer = RL_ReadChar(info);
                    break;
                case 2:
                    out->integer = RL_ReadShort(info);
                    break;
                case 4:
                    out->integer = RL_ReadLong(info);
                    break;
                default:
                    out->integer = RL_ReadSignedBig(info);
                    break;
            }
            break;
        case ValueKind::kDate:
            out->date = RL_ReadDate(info);
            break;
        case ValueKind::kTime: {
            uint8_t b[10] = {};
            if (!RL_Read(info, b, l.size)) return 0;
            uint32_t d = jdate_from_db(static_cast<int32_t>(dbpage::get32(b, 0)));
            dbpage::put32(b, 0, d);
            std::memcpy(out->bytes, b, l.size);
            break;
        }
        case ValueKind::kDecimal: {
            // A value that is no number of its column is damage, never a number printed otherwise.
            const uint64_t at = current_offset(info);
            uint32_t n = RL_ReadChar(info) + 1u;
            a_log_string* s = new_string(info, n);
            if (s == nullptr || !RL_Read(info, s->bytes, n)) return 0;
            ap number[AP_MAX_BYTES];
            if (!RL_EndOfRedo(info) && !RL_DecimalValue(s, v ? v->column : nullptr, number))
                return corrupt_at(info, at);
            out->string = s;
            break;
        }
        case ValueKind::kString:
            return RL_ReadLString(info, &out->string, v);
        case ValueKind::kBits:
            return RL_ReadBitString(info, &out->string, v);
        case ValueKind::kInvalid:
            MessageByID(info->errorrtn, kMsgLogDomain, static_cast<int>(domain));
            _log_suicide(LOG_EXIT_CORRUPT);
            return 0;
    }
    return RL_EndOfRedo(info) ? 0 : 1;
}

int RL_DecimalValue(const a_log_string* packed, const TableColumn* column, unsigned char* out) {
    const uint32_t n = packed ? packed->length : 0;
    // docs/formats.md, "Packed decimal NUMERIC(P, S)": P / 2 + 1 bytes.
    int precision = static_cast<int>(2 * n - 1), scale = 0;
    if (column) {
        precision = column->width & 0xFF;
        scale = column->width >> 8 & 0xFF;
        if (precision == 0 || scale > precision || uint32_t(precision / 2 + 1) != n) {
            out[0] = 0;
            out[1] = 0x80;
            return 0;
        }
    }
    if (n == 0) {
        out[0] = 0;
        out[1] = 0x80;
        return 0;
    }
    return pack_to_num(reinterpret_cast<const uint8_t*>(packed->bytes), precision, scale, out, AP_MAX_DIGITS);
}

namespace {

// The bytes of the page in hand from the read position on, as far as an item may reach without a
// page read (the end of the page's data or of the file, as in RL_Read's own fast path); false when
// there is no such stretch or a dump is to be captured.
struct InPage {
    const uint8_t* start;
    const uint8_t* end;
    uint64_t at;  // the log offset of start
};
bool in_page(a_readlog_info* info, InPage& w) {
    a_log_reader* r = R(info);
    if (info->dump != nullptr || !r->page_valid || r->offset >= r->page_used || info->active == nullptr)
        return false;
    w.at = current_offset(info);
    if (w.at >= info->next_file_start) return false;
    w.start = r->page + r->offset;
    w.end = w.start + std::min<uint64_t>(r->page_used - r->offset, info->next_file_start - w.at);
    return true;
}

// Values passed over in place, each checked as RL_ReadExpr checks it. Every item must end before
// the stretch does; a value that is not plain (staged, dropped, damaged, a bit string) stops the
// skim, and the item-by-item reading takes the values from their start again.
struct Skim {
    a_readlog_info* info;
    const uint8_t* p;
    const uint8_t* end;
    uint32_t long_columns = 0;
    bool strings = false;

    bool take(uint64_t n) {
        if (n == 0) return true;
        if (n >= uint64_t(end - p)) return false;
        p += n;
        return true;
    }
    // Fixed items, the most common, are taken here; the rest in value_of.
    bool value(const TableColumn* c) {
        const ValueLayout l = layout(c->domain);
        return l.size ? take(l.size) : value_of(c, l);
    }
    bool value_of(const TableColumn* c, ValueLayout l) {
        switch (l.kind) {
            case ValueKind::kFixed:
            case ValueKind::kDate:
            case ValueKind::kTime:
                return take(l.size);
            case ValueKind::kDecimal: {
                const uint8_t* length = p;
                if (!take(1)) return false;
                const uint32_t n = *length + 1u;
                struct {
                    a_log_string s;
                    char rest[256];
                } packed;
                packed.s.length = n;
                std::memcpy(packed.s.bytes, p, std::min<uint64_t>(n, end - p));
                ap number[AP_MAX_BYTES];
                return take(n) && RL_DecimalValue(&packed.s, c, number);
            }
            case ValueKind::kString: {
                const uint8_t* length = p;
                if (!take(1)) return false;
                uint32_t n = *length;
                if (n == 255) {
                    length = p;
                    if (!take(4)) return false;
                    n = dbpage::get32(length, 0);
                }
                id_value v;
                v.column = const_cast<TableColumn*>(c);
                v.flags = IDVAL_SKIM;
                if (is_long_column(info, &v)) ++long_columns;
                if (n > max_bytes(c) || choose(info, n, &v) != INLINE || !take(n)) return false;
                strings = true;
                return true;
            }
            case ValueKind::kBits:
            case ValueKind::kInvalid:
                break;
        }
        return false;
    }
    // A row: its null bits, then the value of every column present.
    bool row(const TableDef* t) {
        const uint8_t* nulls = p;
        const uint32_t null_bytes = (t->nullable_count + 7) / 8;
        if (null_bytes > 8192 / 8 || !take(null_bytes)) return false;  // too many: damage, told the other way
        uint32_t bit = 0;
        for (const TableColumn* c = t->columns; c; c = c->next) {
            if (c->flags & 0x1) {
                const bool present = nulls[bit / 8] & (0x80 >> (bit % 8));
                ++bit;
                if (!present) continue;
            }
            if (!value(c)) return false;
        }
        return true;
    }
    // A row's identity: the whole row, or the values of its key columns in key order.
    bool identity(const TableDef* t) {
        if ((t->flags & TABLE_WHOLE_ROW) || t->key == nullptr) return row(t);
        for (uint32_t i = 0; i < t->key_count; ++i)
            if (!value(t->key[i])) return false;
        return true;
    }
    // The changed columns of an update, as RL_ReadModCols reads them in their narrow form: words of
    // a column number with a null and a last flag, each word not null followed by its value.
    bool changed(const TableDef* t) {
        for (;;) {
            const uint8_t* w = p;
            if (!take(2)) return false;
            const uint32_t word = uint32_t(w[0] | w[1] << 8);
            const TableColumn* c = RL_ColDef(const_cast<TableDef*>(t), word & 0x1FFFu);
            if (c == nullptr) return false;  // damage, told the other way
            if (!(word & 1u << 14) && !value(c)) return false;
            if (word & 1u << 15) return true;
        }
    }
    // The lengths read must fit the data that remains (check_length).
    bool fits(uint64_t n) const { return !strings || n <= remaining(info); }
    // The same, where the data ends at end.
    bool fits(uint64_t at, uint64_t n, uint64_t end) const {
        return !strings || end == REDO_POS_NONE || (end > at && n <= end - at);
    }
};

// The reader moves over n bytes of the page in hand that were read in place.
void pass_in_page(a_readlog_info* info, const InPage& w, uint64_t n) {
    a_log_reader* r = R(info);
    r->offset += static_cast<uint32_t>(n);
    r->after_last_read = w.at + n;
    info->entry_length += n;
}

// A row, or a row's identity, read for a handler that takes no values (the commit scan), when it
// lies whole inside the page in hand: passed over in place and checked as the item-by-item reading
// checks it. False, with nothing read, leaves it to that reading: a value that is not plain or an
// item that reaches the page's end, where the next page is read.
bool skim_in_page(a_readlog_info* info, a_log_cursor* cursor, bool identity) {
    InPage w;
    if (!in_page(info, w)) return false;
    Skim skim{info, w.start, w.end};
    if (!(identity ? skim.identity(cursor->table) : skim.row(cursor->table))) return false;
    const uint64_t n = static_cast<uint64_t>(skim.p - w.start);
    if (!skim.fits(n)) return false;
    if (n == 0) return true;
    pass_in_page(info, w, n);
    cursor->long_columns += skim.long_columns;
    return true;
}

}  // namespace

int RL_ReadRow(a_readlog_info* info, a_log_cursor* cursor) {
    if (cursor->skim && skim_in_page(info, cursor, false)) return 1;
    TableDef* t = cursor->table;
    uint8_t nulls[8192 / 8];
    const uint32_t null_bytes = (t->nullable_count + 7) / 8;
    if (null_bytes > sizeof nulls) return corrupt_at(info, current_offset(info));
    if (!RL_Read(info, nulls, null_bytes)) return 0;
    uint32_t bit = 0;
    id_value** tail = last_link(&cursor->values);
    for (TableColumn* c = t->columns; c; c = c->next) {
        if (c->flags & 0x1) {
            const bool present = nulls[bit / 8] & (0x80 >> (bit % 8));
            ++bit;
            if (!present) {
                if (cursor->skim) continue;
                id_value* v = new_value(info, t, c, cursor->image);
                if (v == nullptr) return 0;
                v->flags |= IDVAL_NULL;
                link(tail, v);
                continue;
            }
        }
        if (!read_value(info, cursor, c, tail)) return 0;
    }
    return 1;
}

int RL_ReadIdentity(a_readlog_info* info, a_log_cursor* cursor, uint32_t whole_row) {
    TableDef* t = cursor->table;
    if ((t->flags & TABLE_WHOLE_ROW) || whole_row || t->key == nullptr) {
        id_value* saved = cursor->values;
        cursor->values = nullptr;
        int ok = RL_ReadRow(info, cursor);
        cursor->identity = cursor->values;
        cursor->values = saved;
        return ok;
    }
    if (cursor->skim && skim_in_page(info, cursor, true)) return 1;
    id_value** tail = last_link(&cursor->identity);
    for (uint32_t i = 0; i < t->key_count; ++i)
        if (!read_value(info, cursor, t->key[i], tail)) return 0;
    return 1;
}

int RL_ReadModCols(a_readlog_info* info, uint32_t wide, a_log_cursor* cursor) {
    const uint32_t number_mask = wide ? 0x1FFFFFFFu : 0x1FFFu;
    const uint32_t null_bit = wide ? 1u << 30 : 1u << 14;
    const uint32_t last_bit = wide ? 1u << 31 : 1u << 15;
    id_value** tail = last_link(&cursor->values);
    for (;;) {
        uint32_t w = wide ? RL_ReadLong(info) : RL_ReadShort(info);
        if (RL_EndOfRedo(info)) return 0;
        TableColumn* c = RL_ColDef(cursor->table, w & number_mask);
        if (c == nullptr) {
            MessageByID(info->errorrtn, kMsgLogColumn);
            _log_suicide(LOG_EXIT_CORRUPT);
            return 0;
        }
        if (w & null_bit) {
            if (cursor->skim) {
                if (w & last_bit) return 1;
                continue;
            }
            id_value* v = new_value(info, cursor->table, c, cursor->image);
            if (v == nullptr) return 0;
            v->flags |= IDVAL_NULL;
            link(tail, v);
        } else if (!read_value(info, cursor, c, tail)) {
            return 0;
        }
        if (w & last_bit) return 1;
    }
}

int RL_ReadArticles(a_readlog_info* info, TableDef* t) {
    for (TableArticle* a = t->articles; a; a = a->next) {
        a->new_value = a->old_value = nullptr;
        a->state = RL_ReadChar(info);
        if (RL_EndOfRedo(info)) return 0;
        if (a->state > 4) {
            char where[23];
            pos_text(R(info)->entry_start, where);
            MessageByID(info->errorrtn, kMsgLogArticleState, t->table_id, where);
            if (!(info->flags & SCAN_VERBOSE)) {
                _log_suicide(LOG_EXIT_CORRUPT);
                return 0;
            }
            // Listing: every article gets state 0 and the byte is read again by the next one.
            a->state = 0;
            a_log_reader* r = R(info);
            if (r->offset > r->header_size) r->offset--;
            continue;
        }
        if (a->subscribe_by == nullptr) continue;
        switch (a->state) {
            case 1:
            case 2:
                if (!RL_ReadLString(info, &a->new_value, nullptr)) return 0;
                break;
            case 3:
                if (!RL_ReadLString(info, &a->old_value, nullptr)) return 0;
                break;
            case 4:
                if (!RL_ReadLString(info, &a->old_value, nullptr) ||
                    !RL_ReadLString(info, &a->new_value, nullptr))
                    return 0;
                break;
            default:
                break;
        }
    }
    return 1;
}

TableDef* RL_ReadTableDefinition(a_readlog_info* info, uint32_t table_id) {
    a_log_reader* r = R(info);
    Log_ident owner, name;
    if (!RL_ReadID(info, &owner) || !RL_ReadID(info, &name)) return nullptr;
    const uint32_t columns = RL_ReadShortOrLong(info);
    // Each column takes at least 8 bytes of the log.
    if (!check_length(info, uint64_t(columns) * 8)) return nullptr;
    TableDef* t = RL_FindTable(info, table_id, 0);
    if (t) {
        free_table_parts(t);
    } else {
        t = static_cast<TableDef*>(must_alloc(info, sizeof(TableDef)));
        if (t == nullptr) return nullptr;
        t->table_id = table_id;
        t->next = r->tables;
        r->tables = t;
        r->new_tables++;
    }
    t->owner = owner;
    t->name = name;
    t->owner_index = find_user(info, &owner);
    t->flags = 0;
    const bool extended = info->active->flags & LOGHDR_EXTENDED_COLUMNS;
    TableColumn** tail = &t->columns;
    for (uint32_t i = 0; i < columns; ++i) {
        TableColumn* c = static_cast<TableColumn*>(must_alloc(info, sizeof(TableColumn)));
        if (c == nullptr) return nullptr;
        *tail = c;
        tail = &c->next;
        t->column_count++;
        c->column_number = i;
        if (!RL_ReadID(info, &c->name)) return nullptr;
        c->domain = RL_ReadShort(info);
        uint32_t width = RL_ReadLong(info);
        if (width > LONG_COLUMN) width = 0x7fffffff;
        if (extended) {
            width = RL_ReadLong(info);
            if (RL_ReadShort(info) != 0) c->flags |= 0x8;
        }
        if (RL_ReadChar(info)) {
            c->flags |= 0x1;
            t->nullable_count++;
        }
        if (RL_EndOfRedo(info)) return nullptr;
        if (c->domain > 44) {
            MessageByID(info->errorrtn, kMsgLogColumnType, static_cast<int>(c->domain));
            corrupt_at(info, current_offset(info) - 1);
            return nullptr;
        }
        c->max_length = width;
        c->width = static_cast<uint16_t>(width);
    }
    const uint32_t keys = RL_ReadShortOrLong(info);
    if (keys > t->column_count) {
        corrupt_at(info, current_offset(info));
        return nullptr;
    }
    if (keys) {
        t->key = static_cast<TableColumn**>(must_alloc(info, uint64_t(keys) * sizeof(TableColumn*)));
        if (t->key == nullptr) return nullptr;
        for (uint32_t i = 0; i < keys; ++i) {
            TableColumn* c = RL_ColDef(t, RL_ReadShortOrLong(info));
            if (c == nullptr) {
                MessageByID(info->errorrtn, kMsgLogColumn);
                _log_suicide(LOG_EXIT_CORRUPT);
                return nullptr;
            }
            c->flags |= 0x2;
            t->key[t->key_count++] = c;
        }
    } else {
        t->flags |= TABLE_WHOLE_ROW;
        for (TableColumn* c = t->columns; c; c = c->next) c->flags |= 0x2;
    }
    TableArticle** atail = &t->articles;
    for (;;) {
        const uint32_t pub = RL_ReadSysNum(info);
        if (RL_EndOfRedo(info)) return nullptr;
        if (pub == 0xFFFFFFFFu) break;
        TableArticle* a = static_cast<TableArticle*>(must_alloc(info, sizeof(TableArticle)));
        if (a == nullptr) return nullptr;
        *atail = a;
        atail = &a->next;
        a->publication_id = pub;
        if (RL_ReadChar(info) && (a->where_text = heap_lstring(info)) == nullptr) return nullptr;
        if (RL_ReadChar(info) && (a->subscribe_by = heap_lstring(info)) == nullptr) return nullptr;
        for (;;) {
            uint32_t col = RL_ReadSysNum(info);
            if (RL_EndOfRedo(info)) return nullptr;
            if (col == 0xFFFFFFFFu) break;
            if (col >= t->column_count) {
                MessageByID(info->errorrtn, kMsgLogColumn);
                _log_suicide(LOG_EXIT_CORRUPT);
                return nullptr;
            }
            a_set* s = SetAddElement(a->columns ? a->columns : SetEmpty(t->column_count), col);
            if (s == nullptr) {
                NoMemory(t->column_count / 8 + 4, info->errorrtn);
                _log_suicide(LOG_EXIT_NO_MEMORY);
                return nullptr;
            }
            a->columns = s;
        }
        t->flags |= TABLE_WHOLE_ROW;
    }
    if (extended) {
        const uint32_t listed = RL_ReadLong(info);
        if (listed > t->column_count) {
            corrupt_at(info, current_offset(info));
            return nullptr;
        }
        for (uint32_t i = 0; i < listed; ++i) {
            TableColumn* c = RL_ColDef(t, RL_ReadLong(info));
            if (c == nullptr) {
                MessageByID(info->errorrtn, kMsgLogColumn);
                _log_suicide(LOG_EXIT_CORRUPT);
                return nullptr;
            }
            c->flags |= 0x4;
        }
    }
    return RL_EndOfRedo(info) ? nullptr : t;
}

ProcDef* RL_ReadProcedureDefinition(a_readlog_info* info) {
    a_log_reader* r = R(info);
    const uint32_t id = RL_ReadProcIDShortOrLong(info);
    Log_ident owner, name;
    if (!RL_ReadID(info, &owner) || !RL_ReadID(info, &name)) return nullptr;
    const uint32_t parms = RL_ReadShort(info);
    if (!check_length(info, uint64_t(parms) * 3)) return nullptr;
    ProcDef* p = RL_FindProc(info, id);
    if (p) {
        free_proc_parts(p);
    } else {
        p = static_cast<ProcDef*>(must_alloc(info, sizeof(ProcDef)));
        if (p == nullptr) return nullptr;
        p->proc_id = id;
        p->next = r->procs;
        r->procs = p;
    }
    p->name = name;
    p->owner_index = find_user(info, &owner);
    if (parms) {
        p->parm_names = static_cast<Log_ident*>(must_alloc(info, uint64_t(parms) * sizeof(Log_ident)));
        p->parm_types = static_cast<uint16_t*>(must_alloc(info, uint64_t(parms) * sizeof(uint16_t)));
        if (p->parm_names == nullptr || p->parm_types == nullptr) return nullptr;
    }
    for (uint32_t i = 0; i < parms; ++i) {
        if (!RL_ReadID(info, &p->parm_names[i])) return nullptr;
        p->parm_types[i] = RL_ReadShort(info);
        p->parm_count = i + 1;
        if (p->parm_types[i] > 44) {
            MessageByID(info->errorrtn, kMsgLogParmType, static_cast<int>(p->parm_types[i]));
            corrupt_at(info, current_offset(info) - 1);
            return nullptr;
        }
    }
    return RL_EndOfRedo(info) ? nullptr : p;
}

int RL_ProcessLogEntry(a_readlog_info* info, uint32_t* op) {
    a_log_reader* r = R(info);
    if (r->page_index == 0) return 0;
    r->entry_start = current_offset(info);
    uint8_t b;
    if (!read_in_page<1>(info, &b)) {
        // A page read for the header byte tells the end of the log from damage.
        r->reading_header_byte = 1;
        const int ok = RL_Read(info, &b, 1);
        r->reading_header_byte = 0;
        if (!ok) return 0;
    }
    // The entry starts where its first byte was (a page end may lie before it).
    if (r->offset > r->header_size) r->entry_start = current_offset(info) - 1;
    *op = b & 0x3Fu;
    if (*op > 61) {
        char t[23];
        MessageByID(info->errorrtn, kMsgLogOpUnknown, static_cast<int>(*op));
        pos_text(r->entry_start, t);
        MessageByID(info->errorrtn, kMsgLogDamagedAt, t);
        _log_suicide(LOG_EXIT_CORRUPT);
        return 0;
    }
    if (!(b & 0x40)) r->entry_table = RL_ReadSysNum(info);
    if (!(b & 0x80)) info->entry_connection = RL_ReadShort(info);
    return RL_EndOfRedo(info) ? 0 : 1;
}

uint32_t RL_EntryTable(a_readlog_info* info) {
    return R(info)->entry_table;
}

void RL_SetEntryTable(a_readlog_info* info, uint32_t table) {
    R(info)->entry_table = table;
}

namespace {
constexpr uint64_t kRowEntryOps =
    uint64_t(1) << LOG_OP_INSERT | uint64_t(1) << LOG_OP_UPDATE | uint64_t(1) << LOG_OP_DELETE;
}  // namespace

int RL_SkimRowEntry(a_readlog_info* info, a_row_skim* run, a_row_entry* e) {
    a_log_reader* r = R(info);
    InPage w;
    if (r->page_index == 0 || !in_page(info, w) || w.at >= run->limit) return 0;
    Skim skim{info, w.start, w.end};
    const uint8_t b = *skim.p;
    if (!skim.take(1)) return 0;
    const uint32_t op = b & 0x3Fu;
    if (!(run->ops & kRowEntryOps & uint64_t(1) << op)) return 0;
    // The header as RL_ProcessLogEntry reads it: the ids it leaves out are the last entry's.
    uint32_t table = r->entry_table, connection = info->entry_connection;
    if (!(b & 0x40)) {
        const uint8_t* id = skim.p;
        if (!skim.take(info->wide_ids ? 4 : 2)) return 0;
        if (info->wide_ids) {
            table = dbpage::get32(id, 0);
        } else {
            const uint16_t shorter = static_cast<uint16_t>(id[0] | id[1] << 8);
            table = shorter == 0xFFFF ? 0xFFFFFFFFu : shorter;
        }
    }
    if (!(b & 0x80)) {
        const uint8_t* id = skim.p;
        if (!skim.take(2)) return 0;
        connection = static_cast<uint16_t>(id[0] | id[1] << 8);
    }
    if (connection == 0) return 0;
    if (table != run->table_id || run->table == nullptr) {
        run->table = RL_FindTable(info, table, 0);
        run->op_table = run->table ? LogOpFindTable(info->op, table) : nullptr;
        run->table_id = table;
    }
    const TableDef* t = run->table;
    if (t == nullptr || run->op_table == nullptr || t->articles != nullptr) return 0;
    const bool read = op == LOG_OP_INSERT   ? skim.row(t)
                      : op == LOG_OP_UPDATE ? skim.identity(t) && skim.changed(t)
                                            : skim.identity(t);
    if (!read) return 0;
    const uint64_t n = static_cast<uint64_t>(skim.p - w.start);
    // Within a run, no page is read and the log's end stays where it was.
    if (skim.strings && !run->data_end_known) {
        run->data_end = data_end(info);
        run->data_end_known = 1;
    }
    if (!skim.fits(w.at, n, run->data_end)) return 0;
    r->entry_start = w.at;
    r->entry_table = table;
    info->entry_connection = connection;
    pass_in_page(info, w, n);
    e->start = w.at;
    e->op = op;
    e->table = run->op_table;
    return 1;
}

int RL_LiveLogMoved(a_readlog_info* info, int code, void* page) {
    a_log_reader* r = R(info);
    if (back_to_page_end(info) && code == LOG_EXIT_MOVED && r->reread_after_move != r->page_index + 1) {
        // Commits may have filled the page between its read and the move: the server still serves
        // the moved log's pages, so the page is read again, once.
        r->reread_after_move = r->page_index + 1;
        if (RP_ReadPage(info, page, a_page_id{r->page_index, r->page_tag})) return 1;
    }
    _log_suicide(code);
    return 0;
}

void RL_ResetPageValid(a_readlog_info* info) {
    a_log_reader* r = R(info);
    if (r && r->page_valid && r->page_used < info->active->page_size - info->active->trailer_size)
        r->page_valid = 0;
}

int RL_PagesSkipped(a_readlog_info* info) {
    return R(info)->pages_skipped ? 1 : 0;
}

void RL_ClearPagesSkipped(a_readlog_info* info) {
    R(info)->pages_skipped = 0;
}

void RL_AllowStaging(a_readlog_info* info) {
    if (info->stage_long_values && info->admin) R(info)->flags |= RF_STAGING_POSSIBLE;
}

void RL_FiniCursor(a_readlog_info* info) {
    if (info->admin && (R(info)->flags & RF_STAGING_POSSIBLE)) info->admin->destroyAllBlobs();
}

uint64_t RL_NextProbe(a_readlog_info* info, uint64_t pos) {
    a_log_reader* r = R(info);
    const a_log_header* h = info->active;
    if (h == nullptr || pos < h->start) return pos;
    const uint64_t page = (pos - h->start) >> h->page_shift;
    uint64_t in_page = (pos - h->start) & (h->page_size - 1);
    uint64_t next = pos;
    // A page that failed its checks holds no entry; nor do page heads and trailers.
    if ((r->bad_page != 0 && page == r->bad_page) || in_page >= h->page_size - h->trailer_size)
        next = h->start + ((page + 1) << h->page_shift) + r->header_size;
    else if (in_page < r->header_size)
        next = h->start + (page << h->page_shift) + r->header_size;
    r->bad_page = 0;
    return next;
}

uint32_t RL_NewTables(a_readlog_info* info) {
    return R(info)->new_tables;
}

void RL_ClearNewTables(a_readlog_info* info) {
    R(info)->new_tables = 0;
}

int RL_CheckLength(a_readlog_info* info, uint64_t n) {
    return check_length(info, n) ? 1 : 0;
}

uint64_t RL_EntryStart(a_readlog_info* info) {
    return R(info)->entry_start;
}

int RL_SetStartPosition(a_readlog_info* info, uint64_t* start) {
    a_log_reader* r = R(info);
    const uint32_t rename = info->reader_flags & READER_RENAME_AT_LIMIT;
    info->reader_flags &= ~READER_RENAME_AT_LIMIT;
    struct Restore {
        a_readlog_info* info;
        uint32_t flag;
        ~Restore() { info->reader_flags |= flag; }
    } restore{info, rename};
    if (!RP_SetStartPosition(info, start, nullptr) || info->active == nullptr) return 0;
    const a_log_header* h = info->active;
    if (r->page_alloc < h->page_size) {
        uint8_t* grown = static_cast<uint8_t*>(ut_realloc(r->page, h->page_size));
        if (grown == nullptr) {
            NoMemory(h->page_size, info->errorrtn);
            return 0;
        }
        r->page = grown;
        r->page_alloc = h->page_size;
    }
    r->start_date = NO_DATE;
    info->start_checkpoint = 0;
    if (h->version <= 38 || *start == 0 || *start == REDO_POS_NONE) return 1;
    uint64_t target = *start;
    uint64_t c = h->last_checkpoint;
    bool first = true;
    const bool utc = (h->flags & LOGHDR_UTC_TIMES) && (h->flags & LOGHDR_NEW_CHECKPOINTS);
    for (;;) {
        if (c == 0) {
            RL_MoveToStart(info);
            return 1;
        }
        RL_SetRedoPosition(info, c);
        uint32_t op = 0;
        if (!RL_ProcessLogEntry(info, &op) || (op != 12 && op != 50)) {
            char t[23];
            MessageByID(info->errorrtn, kMsgLogCheckpointChain);
            pos_text(current_offset(info) - 1, t);
            MessageByID(info->errorrtn, kMsgLogDamagedAt, t);
            return 0;
        }
        uint32_t date = utc ? static_cast<uint32_t>(RL_ReadTimestamp(info)) : RL_ReadDate(info);
        const uint64_t p = RL_ReadSignedBig(info);
        const uint64_t q = RL_ReadSignedBig(info);
        // Offsets only ever lead back: a chain that does not is taken to end here.
        const uint64_t back = p < c ? p : 0;
        if (c > target) {
            c = back;
            continue;
        }
        r->start_date = date;
        if (!first || q >= c) {
            info->start_checkpoint = c;
            return 1;
        }
        target = q;
        first = false;
        c = back;
    }
}

TableDef* RL_FindTable(a_readlog_info* info, uint32_t id, uint32_t must) {
    for (TableDef* t = R(info)->tables; t; t = t->next)
        if (t->table_id == id) return t;
    if (must) _log_suicide(LOG_EXIT_CORRUPT);
    return nullptr;
}

ProcDef* RL_FindProc(a_readlog_info* info, uint32_t id) {
    for (ProcDef* p = R(info)->procs; p; p = p->next)
        if (p->proc_id == id) return p;
    return nullptr;
}

TableColumn* RL_ColDef(TableDef* t, uint32_t column) {
    if (t == nullptr) return nullptr;
    for (TableColumn* c = t->columns; c; c = c->next)
        if (c->column_number == column) return c;
    return nullptr;
}

a_log_cursor* RL_MakeCursor(a_readlog_info* info, TableDef* t) {
    void* p = LogOpMemCalloc(info->op, sizeof(a_log_cursor));
    if (p == nullptr) {
        _log_suicide(LOG_EXIT_FAILURE);
        return nullptr;
    }
    a_log_cursor* c = static_cast<a_log_cursor*>(p);
    c->table = t;
    c->image = 1;
    return c;
}

void RL_FreeSomeTables(a_readlog_info* info, uint32_t n) {
    a_log_reader* r = R(info);
    while (n-- > 0 && r->tables) {
        TableDef* next = r->tables->next;
        free_table_parts(r->tables);
        ut_free(r->tables);
        r->tables = next;
        if (r->new_tables) r->new_tables--;
    }
}

void RL_SetUserList(a_readlog_info* info, uint32_t include, a_name* list) {
    a_log_reader* r = R(info);
    r->include_list = include == 1 ? list : nullptr;
    r->exclude_list = include == 1 ? nullptr : list;
}

namespace {
bool on_list(const a_name* list, const char* name) {
    for (; list; list = list->next)
        if (ascii::equal_nocase(list->name, name)) return true;
    return false;
}
}  // namespace

int RL_AddUser(a_readlog_info* info, const char* name) {
    a_log_reader* r = R(info);
    const bool add = r->include_list ? on_list(r->include_list, name) : on_list(r->exclude_list, name);
    if (!add) return 1;
    const uint16_t conn = static_cast<uint16_t>(info->entry_connection);
    for (uint32_t i = 0; i < r->selected_count; ++i)
        if (r->selected[i] == conn) return 1;
    if (r->selected_count == r->selected_capacity) {
        uint16_t* grown =
            static_cast<uint16_t*>(ut_realloc(r->selected, (r->selected_capacity + 10) * sizeof(uint16_t)));
        if (grown == nullptr) {
            NoMemory((r->selected_capacity + 10) * sizeof(uint16_t), info->errorrtn);
            _log_suicide(LOG_EXIT_NO_MEMORY);
            return 0;
        }
        r->selected = grown;
        r->selected_capacity += 10;
    }
    r->selected[r->selected_count++] = conn;
    return 1;
}

void RL_DropUser(a_readlog_info* info) {
    a_log_reader* r = R(info);
    const uint16_t conn = static_cast<uint16_t>(info->entry_connection);
    for (uint32_t i = 0; i < r->selected_count; ++i)
        if (r->selected[i] == conn) {
            r->selected[i] = r->selected[--r->selected_count];
            return;
        }
}

int RL_UserSelected(a_readlog_info* info, uint16_t connection) {
    a_log_reader* r = R(info);
    if (r->include_list == nullptr && r->exclude_list == nullptr) return 1;
    bool selected = false;
    for (uint32_t i = 0; i < r->selected_count; ++i) selected = selected || r->selected[i] == connection;
    return r->include_list ? selected : !selected;
}

uint32_t find_user(a_readlog_info* info, const Log_ident* name) {
    UserNames& u = R(info)->users;
    for (uint32_t i = 0; i < u.count; ++i)
        if (ascii::equal_nocase(u.names[i]->text, name->text)) return i;
    if (u.count == u.capacity) {
        Log_ident** grown =
            static_cast<Log_ident**>(ut_realloc(u.names, (u.capacity + 5) * sizeof(Log_ident*)));
        if (grown == nullptr) {
            NoMemory((u.capacity + 5) * sizeof(Log_ident*), info->errorrtn);
            _log_suicide(LOG_EXIT_NO_MEMORY);
            return 0;
        }
        u.names = grown;
        u.capacity += 5;
    }
    Log_ident* copy = static_cast<Log_ident*>(ut_malloc(sizeof(Log_ident)));
    if (copy == nullptr) {
        NoMemory(sizeof(Log_ident), info->errorrtn);
        _log_suicide(LOG_EXIT_NO_MEMORY);
        return 0;
    }
    *copy = *name;
    u.names[u.count] = copy;
    return u.count++;
}

const char* RL_UserName(a_readlog_info* info, uint32_t index) {
    const UserNames& u = R(info)->users;
    return index < u.count ? u.names[index]->text : nullptr;
}
