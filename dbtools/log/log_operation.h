// The decoded log operation of a scan (a_log_operation): the table, procedure and class
// definitions learned from the log, the value lists of the operation in hand, and the arena from
// which everything that lives for one operation is taken. Values (a_log_value) either refer to
// bytes someone else owns or hold bytes of their own.
//
// One record per scan; thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kxtool.h"
#include "utils/containers/bitset.h"

// Value flags.
enum : uint32_t {
    LOGVAL_NEEDS_QUOTES = 0x01,
    LOGVAL_BINARY = 0x02,
    LOGVAL_IDENTIFIER = 0x04,
    LOGVAL_NULL = 0x08,
    LOGVAL_OWNED = 0x10,
    LOGVAL_TEMP = 0x20,
    LOGVAL_SQL_PLAIN = 0x40,  // a name SQL takes as it stands (decided once, when it is defined)
};

struct a_log_value {
    char* bytes;
    char* national_charset;
    uint64_t length;
    uint64_t capacity;
    uint32_t flags;
    uint32_t bit_count;
};

// Which image of a row a column value belongs to.
enum a_val_id : uint32_t { VAL_NEW = 1, VAL_OLD = 2, VAL_VERIFY = 3 };

// Ring links: the first member of every dictionary record; the head lives in the owner.
struct a_log_ring {
    a_log_ring* next;
    a_log_ring* prev;
};

struct a_domain_def {
    uint32_t domain;
    uint8_t width[2];  // width, or precision and scale for domains 3 and 27
};

enum : uint8_t {
    LOGCOL_PRIMARY_KEY = 0x01,
    LOGCOL_BINARY = 0x02,
    LOGCOL_NULLABLE = 0x20,
    // From the column details of a log whose header carries them (LOGTAB_COLUMN_DETAIL): the column
    // belongs to the table's articles; its width counts characters, not bytes.
    LOGCOL_PUBLISHED = 0x40,
    LOGCOL_CHAR_LENGTH = 0x80,
};
struct a_log_column {
    uint32_t column_number;
    a_log_value name;
    char* national_charset;
    uint32_t width;
    a_domain_def domain;
    uint8_t flags;
};

struct a_log_article {
    a_log_ring links;
    uint32_t publication_id;
    a_set* columns;
    a_log_value where_clause;
    a_log_value subscribe_by;
    uint32_t unused[3];
    a_log_value new_subscription;
    a_log_value old_subscription;
    uint8_t row_state;
    uint8_t changed_columns_touch : 1;
};

enum : uint32_t {
    LOGTAB_PRIMARY_KEY = 0x1,
    LOGTAB_REPLICATED = 0x2,
    LOGTAB_ARTICLES = 0x4,
    LOGTAB_SELECTED = 0x8,
    LOGTAB_COLUMN_DETAIL = 0x10,  // the definition says which columns are published and how wide
};
struct a_log_table {
    a_log_ring links;
    uint32_t table_id;
    a_log_value name;
    a_log_value owner;
    uint32_t article_count;
    a_log_ring articles;
    uint32_t column_count;
    a_log_column* columns;
    uint64_t defined_at;
    void* sync_article;
    uint32_t flags;
};

struct a_log_parm {
    uint32_t parm_number;
    a_log_value name;
    uint32_t attribute;
};
struct a_log_proc {
    a_log_ring links;
    uint32_t proc_id;
    a_log_value name;
    uint32_t parm_count;
    a_log_parm* parms;
    a_log_value owner;
    uint32_t value;
};
struct a_log_class {
    a_log_ring links;
    uint32_t class_id;
    a_log_value name;
    uint64_t defined_at;
};

struct a_column_value {
    a_column_value* next;
    a_log_column* column;
    a_log_table* table;
    a_log_value value;
    a_val_id image;
    int32_t variable_number;
    uint8_t in_variable : 1;
};

struct a_val_list {
    uint32_t count;
    uint32_t variable_count;
    a_column_value* first;
    a_column_value* last;
    a_column_value* entries;
    uint8_t* present;
};

struct a_parm_value {
    a_log_parm* parm;
    a_log_proc* proc;
    a_log_value* value;
};
struct a_parm_val_list {
    uint32_t count;
    a_parm_value* values;
};

struct an_op_memory {
    char* data;
    uint64_t size;
    uint64_t used;
    an_op_memory* next;
};

struct a_log_operation {
    a_log_ring tables;
    a_log_ring procedures;
    a_log_ring classes;
    an_op_memory* memory;
    a_message_callback message_callback;
    a_log_table* current_table;
    a_val_list new_values;
    a_val_list old_values;
    a_val_list verify_values;
    a_parm_val_list parm_values;
    // Bumped whenever a table or column is defined: what a consumer derives from the definitions
    // holds while it stays the same.
    uint64_t definitions;
};

// Values. The small ones are inline: every column value of every row passes through them.
inline void LogOpValueInit(a_log_value* v) {
    std::memset(v, 0, sizeof *v);
    v->flags = LOGVAL_NULL;
}
inline void LogOpValueInitRef(a_log_value* v, char* bytes, uint64_t length) {
    LogOpValueInit(v);
    if (bytes == nullptr) return;
    v->bytes = bytes;
    v->length = length;
    v->flags &= ~LOGVAL_NULL;
}
// The bytes are shared, never owned by the copy.
inline void LogOpValueRefCopy(a_log_operation*, a_log_value* to, const a_log_value* from) {
    *to = *from;
    to->capacity = 0;
    to->flags &= ~(LOGVAL_OWNED | LOGVAL_TEMP);
}
// Flag setters give the flag as it was.
inline uint32_t LogOpValueSetFlag(a_log_value* v, uint32_t flag, uint32_t on) {
    const uint32_t was = (v->flags & flag) ? 1 : 0;
    if (on & 1)
        v->flags |= flag;
    else
        v->flags &= ~flag;
    return was;
}
inline uint32_t LogOpValueSetNeedsQuotes(a_log_value* v, uint32_t on) {
    return LogOpValueSetFlag(v, LOGVAL_NEEDS_QUOTES, on);
}
inline uint32_t LogOpValueSetBinary(a_log_value* v, uint32_t on) {
    return LogOpValueSetFlag(v, LOGVAL_BINARY, on);
}
inline uint32_t LogOpValueSetNull(a_log_value* v, uint32_t on) {
    return LogOpValueSetFlag(v, LOGVAL_NULL, on);
}
inline uint32_t LogOpValueSetBitString(a_log_value* v, uint32_t bits) {
    const uint32_t was = v->bit_count;
    v->bit_count = bits;
    return was;
}
void LogOpValueInitRefString(a_log_value* v, char* text);
void LogOpValueFini(a_log_value* v);
void LogOpValueReset(a_log_value* v);
// Store or append a copy; false when memory ran out (the value is left as it was).
bool LogOpValueSet(a_log_operation* op, a_log_value* v, const char* bytes, uint64_t length);
bool LogOpValueSetString(a_log_operation* op, a_log_value* v, const char* text);
bool LogOpValueAppend(a_log_operation* op, a_log_value* v, const char* bytes, uint64_t length);
bool LogOpValueAppendString(a_log_operation* op, a_log_value* v, const char* text);
bool LogOpValueCopy(a_log_operation* op, a_log_value* to, const a_log_value* from);
bool LogOpValueInitCopy(a_log_operation* op, a_log_value* to, const a_log_value* from);
bool LogOpValueTempCopy(a_log_operation* op, a_log_value* to, const a_log_value* from);
uint32_t LogOpValueSetIdentifier(a_log_value* v, uint32_t on);
uint32_t LogOpValueSetTemp(a_log_value* v, uint32_t on);
char* LogOpValueSetNChar(a_log_value* v, char* charset);

// The record and its arena.
a_log_operation* LogOpInit(a_message_callback cb);
void LogOpFini(a_log_operation* op);
// Everything that lives for one operation comes from here, a few times per column value: the
// room left in the current chunk is taken inline, a new chunk out of line.
// A request above this size gets a chunk of its own.
constexpr uint64_t kOpMemOwnChunkAbove = 500;
void* LogOpMemAllocSlow(a_log_operation* op, uint64_t size);
inline void* LogOpMemAlloc(a_log_operation* op, uint64_t size) {
    an_op_memory* cur = op->memory;
    if (cur != nullptr && size <= kOpMemOwnChunkAbove - 7) {
        const uint64_t rounded = (size + 7) & ~uint64_t(7);
        if (cur->size - cur->used >= rounded) {
            void* p = cur->data + cur->used;
            cur->used += rounded;
            return p;
        }
    }
    return LogOpMemAllocSlow(op, size);
}
inline void* LogOpMemCalloc(a_log_operation* op, uint64_t size) {
    void* p = LogOpMemAlloc(op, size);
    if (p) std::memset(p, 0, size);
    return p;
}
void LogOpMemReset(a_log_operation* op);
void LogOpMemFree(a_log_operation* op);
an_op_memory* LogOpGetOpMem(a_log_operation* op);
void LogOpFree(a_log_operation* op, an_op_memory* chain);
int LogOpAutoFreeMem(a_log_operation* op, void* buffer, uint64_t size);

// Value lists.
// The column's entry at the end of the list, its place, column, table and image set and its
// value and variable left to the caller (a decoder writes the value straight into it); null
// when the column is not the table's or memory ran out.
a_column_value* LogOpAddEntry(a_log_operation* op, a_val_list* list, a_log_table* table, uint32_t column,
                              a_val_id image);
a_column_value* LogOpAddValue(a_log_operation* op, a_val_list* list, a_log_table* table, uint32_t column,
                              const a_log_value* value, a_val_id image, uint32_t variable, uint32_t is_null,
                              uint32_t in_variable);
a_parm_value* LogOpAddParmValue(a_log_operation* op, a_parm_val_list* list, a_log_proc* proc, uint32_t parm,
                                a_log_value* value);
void LogOpRemoveValues(a_log_operation* op, a_val_list* list);

// Dictionaries. Adding does not look for an earlier definition of the same id.
a_log_table* LogOpAddTable(a_log_operation* op, uint32_t id, const a_log_value* name,
                           const a_log_value* owner, uint32_t has_primary_key, uint32_t replicated,
                           uint32_t columns, uint64_t defined_at, void* sync_article);
void LogOpSetTableInfo(a_log_operation* op, a_log_table* table, uint32_t replicated);
a_log_column* LogOpAddColumn(a_log_operation* op, a_log_table* table, uint32_t column,
                             const a_log_value* name, a_domain_def domain, uint32_t width,
                             uint32_t primary_key, uint32_t binary, char* national_charset, uint32_t flag4,
                             uint32_t flag8, uint32_t flag10, uint32_t nullable, uint32_t flag40,
                             uint32_t flag80);
void LogOpSetColumnNullable(a_log_operation* op, a_log_table* table, uint32_t column, a_log_value* unused,
                            uint32_t nullable);
a_log_article* LogOpAddArticle(a_log_operation* op, a_log_table* table, uint32_t publication,
                               const a_log_value* where, const a_log_value* subscribe_by, a_set* columns);
void LogOpSetArticleInfo(a_log_operation* op, a_log_article* article, char state,
                         const a_log_value* new_value, const a_log_value* old_value);
a_log_proc* LogOpAddProcedure(a_log_operation* op, uint32_t id, const a_log_value* name,
                              const a_log_value* owner, uint32_t parms, uint32_t value);
a_log_parm* LogOpAddParm(a_log_operation* op, a_log_proc* proc, uint32_t number, const a_log_value* name,
                         uint32_t attribute);
a_log_class* LogOpAddClass(a_log_operation* op, uint32_t id, const a_log_value* name, uint64_t defined_at);
a_log_table* LogOpFindTable(a_log_operation* op, uint32_t id);
a_log_proc* LogOpFindProcedure(a_log_operation* op, uint32_t id);
a_log_class* LogOpFindClass(a_log_operation* op, uint32_t id);
a_log_table* LogOpFindTableByName(a_log_operation* op, const char* owner, const char* name);
void LogOpRemoveTable(a_log_table* table);
void LogOpRemoveArticle(a_log_table* table, a_log_article* article);
void LogOpRemoveColumn(a_log_table* table, a_log_column* column);
void LogOpRemoveParm(a_log_proc* proc, a_log_parm* parm);
void LogOpRemoveProcedure(a_log_proc* proc);
void LogOpRemoveClass(a_log_class* cls);
