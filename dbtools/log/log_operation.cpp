/*
 * Keeps what is known while log operations are read: the definitions of tables, procedures and
 * classes, and the column and parameter values of the current operation. Definitions live on the
 * heap in rings hanging off a_log_operation and last until they are removed or LogOpFini runs.
 * Value lists and temporary values live in a chunked arena that LogOpMemReset empties for reuse,
 * so a definition must be added before values that point at it, and those lists must not be used
 * after its removal. A value's flags tell whether its bytes are owned on the heap, taken from the
 * arena or merely referenced, and the LogOpValue functions choose their buffer by them.
 */
#include "dbtools/log/log_operation.h"

#include <cstring>

#include "dbtools/log/sql_table.h"
#include "frame/std_messages.h"
#include "utils/text/ascii.h"
#include "utils/ut_alloc.h"

namespace {

constexpr uint64_t CHUNK = 5000;

// An empty ring is a head pointing at itself, so append and unlink need no null checks, and a walk
// ends when it comes back to the head.
void ring_init(a_log_ring* head) {
    head->next = head->prev = head;
}
// Adds at the tail, so walks from head->next meet entries in the order they were added. head->prev
// is overwritten last because the lines before still need the old tail.
void ring_append(a_log_ring* head, a_log_ring* e) {
    e->prev = head->prev;
    e->next = head;
    head->prev->next = e;
    head->prev = e;
}
void ring_unlink(a_log_ring* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // Pointing the entry at itself makes a second unlink harmless and leaves no link into the
    // ring.
    e->next = e->prev = e;
}

// Header and data are separate allocations. LogOpFree releases both, which is also what lets
// LogOpAutoFreeMem put a header in front of a buffer allocated elsewhere.
an_op_memory* new_chunk(uint64_t size) {
    an_op_memory* m = static_cast<an_op_memory*>(ut_malloc(sizeof(an_op_memory)));
    if (m == nullptr) return nullptr;
    m->data = static_cast<char*>(ut_malloc(size));
    if (m->data == nullptr) {
        ut_free(m);
        return nullptr;
    }
    m->size = size;
    m->used = 0;
    m->next = nullptr;
    return m;
}

// Bytes for a value: from the arena when it is temporary, else the heap.
char* value_buffer(a_log_operation* op, const a_log_value* v, uint64_t size) {
    if (v->flags & LOGVAL_TEMP) return static_cast<char*>(LogOpMemAlloc(op, size));
    char* b = static_cast<char*>(ut_malloc(size));
    // op may be null for a heap value; the shortage is then reported without a callback. A
    // temporary value needs a real op, as its bytes come from that operation's arena.
    if (b == nullptr) NoMemory(static_cast<unsigned long>(size), op ? op->message_callback : nullptr);
    return b;
}

void clear_list(a_val_list* list) {
    std::memset(list, 0, sizeof *list);
}

}  // namespace

// Null text becomes a reference of length 0, as strlen must not be given null.
void LogOpValueInitRefString(a_log_value* v, char* text) {
    LogOpValueInitRef(v, text, text ? std::strlen(text) : 0);
}

// Only owned bytes are freed; referenced and arena bytes are just forgotten, since others release
// them. Clearing LOGVAL_OWNED makes a second call harmless. Length and the null flag stay as they
// were.
void LogOpValueFini(a_log_value* v) {
    if (v->flags & LOGVAL_OWNED) ut_free(v->bytes);
    v->bytes = nullptr;
    v->capacity = 0;
    v->flags &= ~LOGVAL_OWNED;
}

// Makes the value null but keeps bytes, capacity and LOGVAL_OWNED, so the next LogOpValueSet can
// write into the same heap buffer instead of allocating.
void LogOpValueReset(a_log_value* v) {
    v->length = 0;
    v->national_charset = nullptr;
    v->bit_count = 0;
    v->flags &= ~(LOGVAL_NEEDS_QUOTES | LOGVAL_BINARY | LOGVAL_IDENTIFIER | LOGVAL_TEMP | LOGVAL_SQL_PLAIN);
    v->flags |= LOGVAL_NULL;
}

bool LogOpValueSet(a_log_operation* op, a_log_value* v, const char* bytes, uint64_t length) {
    // One byte more than the length for the closing zero: 5 bytes of text need 6. The zero is not
    // counted in length.
    const uint64_t need = length + 1;
    // Only an owned buffer that is big enough is written in place. A referenced buffer belongs to
    // someone else and must not be changed, however large it is.
    if (!((v->flags & LOGVAL_OWNED) && v->capacity >= need)) {
        char* b;
        if (v->flags & LOGVAL_TEMP) {
            b = value_buffer(op, v, need);
            if (b == nullptr) return false;
            v->flags &= ~LOGVAL_OWNED;
        } else if (v->flags & LOGVAL_OWNED) {
            // The result goes to b first, so that on failure v still holds its old bytes and stays
            // usable.
            b = static_cast<char*>(ut_realloc(v->bytes, need));
            if (b == nullptr) {
                NoMemory(static_cast<unsigned long>(need), op ? op->message_callback : nullptr);
                return false;
            }
        } else {
            b = value_buffer(op, v, need);
            if (b == nullptr) return false;
            v->flags |= LOGVAL_OWNED;
        }
        v->bytes = b;
        v->capacity = need;
    }
    // memmove rather than memcpy because the source may overlap the buffer being kept, as when a
    // value is cut down to a part of itself. With length 0 the source is not touched and may be
    // null.
    if (length) std::memmove(v->bytes, bytes, length);
    v->bytes[length] = 0;
    // New content ends the null state, and the earlier finding that the text needs no quotes no
    // longer holds for it.
    v->flags &= ~(LOGVAL_NULL | LOGVAL_SQL_PLAIN);
    v->length = length;
    return true;
}

bool LogOpValueSetString(a_log_operation* op, a_log_value* v, const char* text) {
    return LogOpValueSet(op, v, text, text ? std::strlen(text) : 0);
}

// Joins bytes to the end of the value. An owned buffer grows by realloc; otherwise the old content
// is first copied to a new buffer, so referenced bytes are never written to. Example: length 3
// plus 2 more gives need 6, length 5 and the zero at index 5.
bool LogOpValueAppend(a_log_operation* op, a_log_value* v, const char* bytes, uint64_t length) {
    const uint64_t need = v->length + length + 1;
    if (v->flags & LOGVAL_OWNED) {
        if (v->capacity < need) {
            char* b = static_cast<char*>(ut_realloc(v->bytes, need));
            if (b == nullptr) {
                NoMemory(static_cast<unsigned long>(need), op ? op->message_callback : nullptr);
                return false;
            }
            v->bytes = b;
        }
    } else {
        char* b = value_buffer(op, v, need);
        if (b == nullptr) return false;
        if (v->length) std::memcpy(b, v->bytes, v->length);
        v->bytes = b;
    }
    if (length) std::memcpy(v->bytes + v->length, bytes, length);
    v->length += length;
    v->bytes[v->length] = 0;
    v->capacity = v->length + 1;
    v->flags &= ~LOGVAL_NULL;
    if (v->flags & LOGVAL_TEMP)
        v->flags &= ~LOGVAL_OWNED;
    else
        v->flags |= LOGVAL_OWNED;
    return true;
}

bool LogOpValueAppendString(a_log_operation* op, a_log_value* v, const char* text) {
    return LogOpValueAppend(op, v, text, text ? std::strlen(text) : 0);
}

// Copies the content and the flags that describe it. LOGVAL_OWNED and LOGVAL_TEMP are not taken
// over, because they tell where the target's own buffer lives. A null source skips the byte copy
// and only marks the target null.
bool LogOpValueCopy(a_log_operation* op, a_log_value* to, const a_log_value* from) {
    if (!(from->flags & LOGVAL_NULL) && !LogOpValueSet(op, to, from->bytes, from->length)) return false;
    const uint32_t copied = LOGVAL_NEEDS_QUOTES | LOGVAL_BINARY | LOGVAL_IDENTIFIER | LOGVAL_NULL;
    to->flags = (to->flags & ~copied) | (from->flags & copied);
    // Only the pointer is copied, and LogOpValueFini does not free it, so the charset text must
    // outlive both values.
    to->national_charset = from->national_charset;
    to->bit_count = from->bit_count;
    return true;
}

bool LogOpValueInitCopy(a_log_operation* op, a_log_value* to, const a_log_value* from) {
    LogOpValueInit(to);
    return LogOpValueCopy(op, to, from);
}

bool LogOpValueTempCopy(a_log_operation* op, a_log_value* to, const a_log_value* from) {
    LogOpValueInit(to);
    // Must be set before the copy, since LogOpValueSet looks at this flag to take the bytes from
    // the arena. The copy then lasts only until the arena is reset or freed.
    to->flags |= LOGVAL_TEMP;
    return LogOpValueCopy(op, to, from);
}

uint32_t LogOpValueSetIdentifier(a_log_value* v, uint32_t on) {
    return LogOpValueSetFlag(v, LOGVAL_IDENTIFIER, on);
}
uint32_t LogOpValueSetTemp(a_log_value* v, uint32_t on) {
    return LogOpValueSetFlag(v, LOGVAL_TEMP, on);
}
// Hands back the former pointer so that a caller can restore it later; neither string is copied or
// freed.
char* LogOpValueSetNChar(a_log_value* v, char* charset) {
    char* was = v->national_charset;
    v->national_charset = charset;
    return was;
}
a_log_operation* LogOpInit(a_message_callback cb) {
    // Zeroed memory gives empty value lists and a null arena; the first arena request creates its
    // first chunk. The rings cannot start as zeros and are set up one by one.
    a_log_operation* op = static_cast<a_log_operation*>(ut_calloc(sizeof(a_log_operation)));
    if (op == nullptr) return nullptr;
    ring_init(&op->tables);
    ring_init(&op->procedures);
    ring_init(&op->classes);
    op->message_callback = cb;
    return op;
}

// Each remove function unlinks its entry, so the loops advance by taking the first one until the
// ring is empty. The casts from ring entry to definition rely on links being the first member of
// those structs.
void LogOpFini(a_log_operation* op) {
    if (op == nullptr) return;
    while (op->tables.next != &op->tables) LogOpRemoveTable(reinterpret_cast<a_log_table*>(op->tables.next));
    while (op->procedures.next != &op->procedures)
        LogOpRemoveProcedure(reinterpret_cast<a_log_proc*>(op->procedures.next));
    while (op->classes.next != &op->classes)
        LogOpRemoveClass(reinterpret_cast<a_log_class*>(op->classes.next));
    LogOpMemFree(op);
    ut_free(op);
}

void* LogOpMemAllocSlow(a_log_operation* op, uint64_t size) {
    // Without this test the rounding below would wrap for sizes near the 64-bit limit and yield a
    // tiny block.
    if (size > ~uint64_t(0) - 7) return nullptr;
    // Rounds up to a multiple of 8 so that each block starts 8-aligned within its chunk: 13
    // becomes 16, 16 stays 16, 17 becomes 24.
    const uint64_t rounded = (size + 7) & ~uint64_t(7);
    an_op_memory* cur = op->memory;
    if (cur == nullptr) {
        // The first chunk is made larger than CHUNK when the first request does not fit in it, so
        // the common path at the end can serve it.
        cur = new_chunk(rounded > CHUNK ? rounded : CHUNK);
        if (cur == nullptr) {
            NoMemory(static_cast<unsigned long>(size), op->message_callback);
            return nullptr;
        }
        op->memory = cur;
    } else if (rounded > kOpMemOwnChunkAbove) {
        // A chunk of its own behind the current one, which keeps serving small requests.
        an_op_memory* own = new_chunk(rounded);
        if (own == nullptr) {
            NoMemory(static_cast<unsigned long>(size), op->message_callback);
            return nullptr;
        }
        // Marks the chunk as full; nothing else is to be carved from it.
        own->used = rounded;
        own->next = cur->next;
        cur->next = own;
        return own->data;
    } else if (cur->size - cur->used < rounded) {
        an_op_memory* fresh = new_chunk(CHUNK);
        if (fresh == nullptr) {
            NoMemory(static_cast<unsigned long>(size), op->message_callback);
            return nullptr;
        }
        // The new chunk becomes the head, the only one small requests are served from. What was
        // left in the old chunk stays unused until the chain is freed.
        fresh->next = cur;
        op->memory = cur = fresh;
    }
    void* p = cur->data + cur->used;
    cur->used += rounded;
    return p;
}

// Prepares for the next operation. The lists are cleared first because their entries lie in the
// arena. The head chunk is kept and rewound, so small operations can follow one another without
// heap calls; the chunks behind it are freed. Every arena pointer handed out earlier is invalid
// afterwards.
void LogOpMemReset(a_log_operation* op) {
    clear_list(&op->new_values);
    clear_list(&op->old_values);
    clear_list(&op->verify_values);
    op->parm_values.count = 0;
    op->parm_values.values = nullptr;
    if (op->memory == nullptr) return;
    LogOpFree(op, op->memory->next);
    op->memory->next = nullptr;
    op->memory->used = 0;
}

// Like LogOpMemReset, but gives up the head chunk too. The operation stays usable: with memory
// null, the next request starts a new chain.
void LogOpMemFree(a_log_operation* op) {
    clear_list(&op->new_values);
    clear_list(&op->old_values);
    clear_list(&op->verify_values);
    op->parm_values.count = 0;
    op->parm_values.values = nullptr;
    LogOpFree(op, op->memory);
    op->memory = nullptr;
}

// Passes ownership of the whole chain to the caller, who must release it with LogOpFree. The value
// lists are not cleared and still point into the chain, so they hold good only while the caller
// keeps it.
an_op_memory* LogOpGetOpMem(a_log_operation* op) {
    an_op_memory* chain = op->memory;
    op->memory = nullptr;
    return chain;
}

void LogOpFree(a_log_operation*, an_op_memory* chain) {
    while (chain) {
        // Read before the header is freed, as the link lies in it.
        an_op_memory* next = chain->next;
        ut_free(chain->data);
        ut_free(chain);
        chain = next;
    }
}

// Hands a heap buffer to the arena, to be freed with it; the buffer must be one ut_free accepts.
// It is linked behind the head, so the arena must already have a chunk. On a return of 0 the
// buffer still belongs to the caller.
int LogOpAutoFreeMem(a_log_operation* op, void* buffer, uint64_t size) {
    an_op_memory* m = op->memory ? static_cast<an_op_memory*>(ut_malloc(sizeof(an_op_memory))) : nullptr;
    if (m == nullptr) {
        NoMemory(static_cast<unsigned long>(sizeof(an_op_memory)), op->message_callback);
        return 0;
    }
    m->data = static_cast<char*>(buffer);
    // Size and used are equal, so no request is served from the adopted buffer.
    m->size = m->used = size;
    m->next = op->memory->next;
    op->memory->next = m;
    return 1;
}

// Finds or creates the entry of a column. Entries are an array indexed by column number, while
// first, last and next link the present ones in order of arrival. Columns 4, 1 added in turn thus
// sit at indexes 4 and 1 but are walked as 4, 1. A column number outside the table yields null.
a_column_value* LogOpAddEntry(a_log_operation* op, a_val_list* list, a_log_table* table, uint32_t column,
                              a_val_id image) {
    const uint32_t columns = table ? table->column_count : column + 1;
    if (column >= columns) return nullptr;
    if (list->entries == nullptr) {
        // Every field of an entry is set when its column is added, and an entry is read only
        // when its present bit says so: the entries need no clearing.
        list->entries =
            static_cast<a_column_value*>(LogOpMemAlloc(op, uint64_t(columns) * sizeof(a_column_value)));
        list->present = static_cast<uint8_t*>(LogOpMemCalloc(op, columns / 8 + 1));
        if (list->entries == nullptr || list->present == nullptr) {
            // Both pointers are dropped together, because a non-null entries is taken as proof
            // that present exists too. A later call can then try again.
            list->entries = nullptr;
            list->present = nullptr;
            return nullptr;
        }
    }
    a_column_value* e = &list->entries[column];
    // One bit per column: column 10 is bit 2 of byte 1, mask 4.
    const uint8_t bit = static_cast<uint8_t>(1u << (column % 8));
    e->column = table ? &table->columns[column] : nullptr;
    e->table = table;
    e->image = image;
    // A column a damaged entry names again keeps its place in the list and takes the later value:
    // linked again, it would point at itself or cut off the columns after it.
    if (list->present[column / 8] & bit) return e;
    // The array is not cleared, so the end of the chain has to be written here.
    e->next = nullptr;
    list->present[column / 8] |= bit;
    if (list->last)
        list->last->next = e;
    else
        list->first = e;
    list->last = e;
    list->count++;
    return e;
}

// Adds a column's value, or notes that it is to come from a variable. value may be null when
// in_variable is set, or when is_null is set and variable is 0xFFFFFFFF.
a_column_value* LogOpAddValue(a_log_operation* op, a_val_list* list, a_log_table* table, uint32_t column,
                              const a_log_value* value, a_val_id image, uint32_t variable, uint32_t is_null,
                              uint32_t in_variable) {
    a_column_value* e = LogOpAddEntry(op, list, table, column, image);
    if (e == nullptr) return nullptr;
    // 0xFFFFFFFF means no variable number. With a number given, a value flagged null although the
    // column is said not to be null also counts as held in the variable.
    const bool held = in_variable || (variable != 0xFFFFFFFFu && (value->flags & LOGVAL_NULL) && !is_null);
    if (held || is_null) {
        LogOpValueInit(&e->value);
        LogOpValueSetNull(&e->value, is_null);
        e->value.bit_count = value ? value->bit_count : 0;
    } else {
        LogOpValueRefCopy(op, &e->value, value);
    }
    if (held) {
        list->variable_count++;
        e->variable_number = static_cast<int32_t>(variable);
    } else {
        // Entries are not cleared when allocated, so a column without a variable must be given its
        // -1 explicitly.
        e->variable_number = -1;
    }
    e->in_variable = in_variable & 1;
    return e;
}

a_parm_value* LogOpAddParmValue(a_log_operation* op, a_parm_val_list* list, a_log_proc* proc, uint32_t parm,
                                a_log_value* value) {
    if (proc == nullptr || parm >= proc->parm_count) return nullptr;
    if (list->values == nullptr) {
        // Cleared and sized for all parameters, so a parameter that was never added shows null
        // pointers.
        list->values =
            static_cast<a_parm_value*>(LogOpMemCalloc(op, uint64_t(proc->parm_count) * sizeof(a_parm_value)));
        if (list->values == nullptr) return nullptr;
    }
    a_parm_value* p = &list->values[parm];
    p->parm = &proc->parms[parm];
    p->proc = proc;
    // Only the pointer is kept; the value must live as long as the list is used.
    p->value = value;
    list->count++;
    return p;
}

// Only forgets the entries. Their memory stays in the arena until that is reset or freed.
void LogOpRemoveValues(a_log_operation*, a_val_list* list) {
    clear_list(list);
}

namespace {

// Names are written with every row: whether SQL must quote one is decided when it is defined.
void mark_plain(a_log_value* v) {
    // Cleared first because a column may be defined again under a name that does need quotes.
    v->flags &= ~LOGVAL_SQL_PLAIN;
    if (v->bytes && !(v->flags & (LOGVAL_NULL | LOGVAL_NEEDS_QUOTES)) &&
        !SqlNameNeedsQuotes(v->bytes, v->length))
        v->flags |= LOGVAL_SQL_PLAIN;
}

}  // namespace

// Creates a table with all its column slots, still undefined, for LogOpAddColumn to fill by
// number. The table joins the ring only once everything has succeeded, so a failure returns null
// and leaves the operation's ring unchanged.
a_log_table* LogOpAddTable(a_log_operation* op, uint32_t id, const a_log_value* name,
                           const a_log_value* owner, uint32_t has_primary_key, uint32_t replicated,
                           uint32_t columns, uint64_t defined_at, void* sync_article) {
    a_log_table* t = static_cast<a_log_table*>(ut_calloc(sizeof(a_log_table)));
    a_log_column* cols =
        columns ? static_cast<a_log_column*>(ut_calloc(uint64_t(columns) * sizeof(a_log_column))) : nullptr;
    if (t == nullptr || (columns && cols == nullptr)) {
        NoMemory(static_cast<unsigned long>(sizeof(a_log_table) + uint64_t(columns) * sizeof(a_log_column)),
                 op->message_callback);
        ut_free(t);
        ut_free(cols);
        return nullptr;
    }
    LogOpValueInit(&t->name);
    LogOpValueInit(&t->owner);
    // Slots that never get a definition are still passed to LogOpValueFini on removal, so every
    // name must be a valid value from the start.
    for (uint32_t i = 0; i < columns; ++i) LogOpValueInit(&cols[i].name);
    if (!LogOpValueCopy(op, &t->name, name) || !LogOpValueCopy(op, &t->owner, owner)) {
        LogOpValueFini(&t->name);
        LogOpValueFini(&t->owner);
        ut_free(cols);
        ut_free(t);
        return nullptr;
    }
    mark_plain(&t->name);
    mark_plain(&t->owner);
    ring_init(&t->articles);
    t->table_id = id;
    t->column_count = columns;
    t->columns = cols;
    t->defined_at = defined_at;
    t->sync_article = sync_article;
    t->flags = LOGTAB_SELECTED;
    // Only the lowest bit of such arguments counts: 1 sets the flag, 2 does not.
    if (has_primary_key & 1) t->flags |= LOGTAB_PRIMARY_KEY;
    if (replicated & 1) t->flags |= LOGTAB_REPLICATED;
    ring_append(&op->tables, &t->links);
    ++op->definitions;
    return t;
}

void LogOpSetTableInfo(a_log_operation*, a_log_table* table, uint32_t replicated) {
    if (replicated & 1)
        table->flags |= LOGTAB_REPLICATED;
    else
        table->flags &= ~LOGTAB_REPLICATED;
}

// Fills, or on a repeated call overwrites, the slot of one column. A number at or past
// column_count returns null before anything is changed.
a_log_column* LogOpAddColumn(a_log_operation* op, a_log_table* table, uint32_t column,
                             const a_log_value* name, a_domain_def domain, uint32_t width,
                             uint32_t primary_key, uint32_t binary, char* national_charset, uint32_t flag4,
                             uint32_t flag8, uint32_t flag10, uint32_t nullable, uint32_t flag40,
                             uint32_t flag80) {
    if (column >= table->column_count) return nullptr;
    a_log_column* c = &table->columns[column];
    // Counts additions of tables and columns, including repeated ones, and is not lowered on
    // removal.
    ++op->definitions;
    if (!LogOpValueCopy(op, &c->name, name)) return nullptr;
    mark_plain(&c->name);
    c->column_number = column;
    // The charset is kept by pointer and is not freed with the column.
    c->national_charset = national_charset;
    c->width = width;
    c->domain = domain;
    // Packs one bit per argument, taking its lowest bit: primary_key and nullable alone give 1 +
    // 32 = 0x21. The positions must agree with the LOGCOL_ masks, such as the one
    // LogOpSetColumnNullable uses.
    c->flags =
        static_cast<uint8_t>((primary_key & 1) | (binary & 1) << 1 | (flag4 & 1) << 2 | (flag8 & 1) << 3 |
                             (flag10 & 1) << 4 | (nullable & 1) << 5 | (flag40 & 1) << 6 | (flag80 & 1) << 7);
    return c;
}

void LogOpSetColumnNullable(a_log_operation*, a_log_table* table, uint32_t column, a_log_value*,
                            uint32_t nullable) {
    if (column >= table->column_count) return;
    if (nullable & 1)
        table->columns[column].flags |= LOGCOL_NULLABLE;
    else
        table->columns[column].flags &= static_cast<uint8_t>(~LOGCOL_NULLABLE);
}

// On success the article takes over the column set, which LogOpRemoveArticle frees. On failure the
// set is untouched and remains the caller's. Both clauses may be null and then keep their initial
// state.
a_log_article* LogOpAddArticle(a_log_operation* op, a_log_table* table, uint32_t publication,
                               const a_log_value* where, const a_log_value* subscribe_by, a_set* columns) {
    a_log_article* a = static_cast<a_log_article*>(ut_calloc(sizeof(a_log_article)));
    if (a == nullptr) {
        NoMemory(static_cast<unsigned long>(sizeof(a_log_article)), op->message_callback);
        return nullptr;
    }
    LogOpValueInit(&a->where_clause);
    LogOpValueInit(&a->subscribe_by);
    LogOpValueInit(&a->new_subscription);
    LogOpValueInit(&a->old_subscription);
    if ((where && !LogOpValueCopy(op, &a->where_clause, where)) ||
        (subscribe_by && !LogOpValueCopy(op, &a->subscribe_by, subscribe_by))) {
        LogOpValueFini(&a->where_clause);
        LogOpValueFini(&a->subscribe_by);
        ut_free(a);
        return nullptr;
    }
    a->publication_id = publication;
    a->columns = columns;
    ring_append(&table->articles, &a->links);
    table->article_count++;
    table->flags |= LOGTAB_ARTICLES;
    return a;
}

void LogOpSetArticleInfo(a_log_operation* op, a_log_article* article, char state,
                         const a_log_value* new_value, const a_log_value* old_value) {
    article->row_state = static_cast<uint8_t>(state);
    // A null argument leaves the value from an earlier call in place.
    if (new_value) LogOpValueCopy(op, &article->new_subscription, new_value);
    if (old_value) LogOpValueCopy(op, &article->old_subscription, old_value);
}

// Built like a table: all parameter slots are created at once, LogOpAddParm fills them by number,
// and the ring is joined last.
a_log_proc* LogOpAddProcedure(a_log_operation* op, uint32_t id, const a_log_value* name,
                              const a_log_value* owner, uint32_t parms, uint32_t value) {
    a_log_proc* p = static_cast<a_log_proc*>(ut_calloc(sizeof(a_log_proc)));
    a_log_parm* list =
        parms ? static_cast<a_log_parm*>(ut_calloc(uint64_t(parms) * sizeof(a_log_parm))) : nullptr;
    if (p == nullptr || (parms && list == nullptr)) {
        NoMemory(static_cast<unsigned long>(sizeof(a_log_proc) + uint64_t(parms) * sizeof(a_log_parm)),
                 op->message_callback);
        ut_free(p);
        ut_free(list);
        return nullptr;
    }
    LogOpValueInit(&p->name);
    LogOpValueInit(&p->owner);
    for (uint32_t i = 0; i < parms; ++i) LogOpValueInit(&list[i].name);
    if (!LogOpValueCopy(op, &p->name, name) || !LogOpValueCopy(op, &p->owner, owner)) {
        LogOpValueFini(&p->name);
        LogOpValueFini(&p->owner);
        ut_free(list);
        ut_free(p);
        return nullptr;
    }
    p->proc_id = id;
    p->parm_count = parms;
    p->parms = list;
    p->value = value;
    ring_append(&op->procedures, &p->links);
    return p;
}

a_log_parm* LogOpAddParm(a_log_operation* op, a_log_proc* proc, uint32_t number, const a_log_value* name,
                         uint32_t attribute) {
    if (number >= proc->parm_count) return nullptr;
    a_log_parm* p = &proc->parms[number];
    if (!LogOpValueCopy(op, &p->name, name)) return nullptr;
    p->parm_number = number;
    p->attribute = attribute;
    return p;
}

a_log_class* LogOpAddClass(a_log_operation* op, uint32_t id, const a_log_value* name, uint64_t defined_at) {
    a_log_class* c = static_cast<a_log_class*>(ut_calloc(sizeof(a_log_class)));
    if (c == nullptr) {
        NoMemory(static_cast<unsigned long>(sizeof(a_log_class)), op->message_callback);
        return nullptr;
    }
    LogOpValueInit(&c->name);
    if (!LogOpValueCopy(op, &c->name, name)) {
        ut_free(c);
        return nullptr;
    }
    c->class_id = id;
    c->defined_at = defined_at;
    ring_append(&op->classes, &c->links);
    return c;
}

// Walks from the oldest definition, so if an id was added twice the earlier one is returned. To
// replace a definition, remove the old one first.
a_log_table* LogOpFindTable(a_log_operation* op, uint32_t id) {
    for (a_log_ring* e = op->tables.next; e != &op->tables; e = e->next)
        if (reinterpret_cast<a_log_table*>(e)->table_id == id) return reinterpret_cast<a_log_table*>(e);
    return nullptr;
}

a_log_proc* LogOpFindProcedure(a_log_operation* op, uint32_t id) {
    for (a_log_ring* e = op->procedures.next; e != &op->procedures; e = e->next)
        if (reinterpret_cast<a_log_proc*>(e)->proc_id == id) return reinterpret_cast<a_log_proc*>(e);
    return nullptr;
}

a_log_class* LogOpFindClass(a_log_operation* op, uint32_t id) {
    for (a_log_ring* e = op->classes.next; e != &op->classes; e = e->next)
        if (reinterpret_cast<a_log_class*>(e)->class_id == id) return reinterpret_cast<a_log_class*>(e);
    return nullptr;
}

a_log_table* LogOpFindTableByName(a_log_operation* op, const char*, const char* name) {
    const size_t n = std::strlen(name);
    for (a_log_ring* e = op->tables.next; e != &op->tables; e = e->next) {
        a_log_table* t = reinterpret_cast<a_log_table*>(e);
        // Equal length is required first, so a prefix cannot match: "ord" does not find "orders".
        // The n == 0 test avoids comparing the bytes of an empty name, which may be null.
        if (t->name.length == n && (n == 0 || ascii::ncompare_nocase(t->name.bytes, name, n) == 0)) return t;
    }
    return nullptr;
}

void LogOpRemoveArticle(a_log_table* table, a_log_article* a) {
    LogOpValueFini(&a->where_clause);
    LogOpValueFini(&a->subscribe_by);
    LogOpValueFini(&a->new_subscription);
    LogOpValueFini(&a->old_subscription);
    // The set was handed over in LogOpAddArticle and ends with the article.
    if (a->columns) SetFree(a->columns);
    table->article_count--;
    ring_unlink(&a->links);
    ut_free(a);
}

// Frees only the name. The slot belongs to the table's column array and goes when LogOpRemoveTable
// frees that, so column_count stays the same.
void LogOpRemoveColumn(a_log_table*, a_log_column* column) {
    LogOpValueFini(&column->name);
}

void LogOpRemoveParm(a_log_proc*, a_log_parm* parm) {
    LogOpValueFini(&parm->name);
}

// Articles go first, since removing one updates the table's count and ring. Value entries hold
// bare pointers to the table and its columns and must not be read after this.
void LogOpRemoveTable(a_log_table* t) {
    while (t->articles.next != &t->articles)
        LogOpRemoveArticle(t, reinterpret_cast<a_log_article*>(t->articles.next));
    for (uint32_t i = 0; i < t->column_count; ++i) LogOpRemoveColumn(t, &t->columns[i]);
    ring_unlink(&t->links);
    LogOpValueFini(&t->name);
    LogOpValueFini(&t->owner);
    ut_free(t->columns);
    ut_free(t);
}

// Parameter names are released before the array that holds them. Parameter values still pointing
// at this procedure become invalid.
void LogOpRemoveProcedure(a_log_proc* p) {
    for (uint32_t i = 0; i < p->parm_count; ++i) LogOpRemoveParm(p, &p->parms[i]);
    ring_unlink(&p->links);
    LogOpValueFini(&p->name);
    LogOpValueFini(&p->owner);
    ut_free(p->parms);
    ut_free(p);
}

void LogOpRemoveClass(a_log_class* c) {
    // Unlinked before it is freed, as the neighbours' links are reached through this entry.
    ring_unlink(&c->links);
    LogOpValueFini(&c->name);
    ut_free(c);
}
