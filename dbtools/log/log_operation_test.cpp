/*
 * Exercises the log operation record through its public calls: arena allocation, value buffers,
 * value lists and the table, procedure and class dictionaries. Each test builds a fresh record, so
 * no state passes from one test to another, but within a test the order matters, since later
 * checks rest on the chunks, capacities and definitions left by earlier calls. Most names and
 * values merely refer to string literals, which outlive the record.
 */
#include "dbtools/log/log_operation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Ties a record to a test's scope. A failed ASSERT returns from the test early, and the destructor
// still releases the record then.
struct Op {
    a_log_operation* op = LogOpInit(nullptr);
    ~Op() { LogOpFini(op); }
};

size_t chunks(const an_op_memory* m) {
    size_t n = 0;
    for (; m; m = m->next) ++n;
    return n;
}

TEST(LogOperationTest, ArenaServesSmallRequestsFromOneChunk) {
    Op o;
    // The first request sizes the first chunk.
    Op big;
    ASSERT_NE(nullptr, LogOpMemAlloc(big.op, 6000));
    EXPECT_EQ(6000u, big.op->memory->size);

    // This small request creates the current chunk that the cases below measure against.
    ASSERT_NE(nullptr, LogOpMemAlloc(o.op, 8));
    an_op_memory* first = o.op->memory;
    // The boundary lies in the rounded size: 496 is already a multiple of 8 and stays under
    // kOpMemOwnChunkAbove (500), while 497 rounds up to 504 and gets its own chunk. 496 exceeds
    // the inline limit of 493, so it takes the slow path and must still land in the current chunk.
    struct Case {
        uint64_t size;
        bool own_chunk;
    } cases[] = {{496, false}, {497, true}, {3, false}};
    for (const Case& c : cases) {
        size_t before = chunks(o.op->memory);
        uint64_t used = first->used;
        void* p = LogOpMemAlloc(o.op, c.size);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8) << c.size;
        EXPECT_EQ(first, o.op->memory) << c.size;  // the current chunk stays current
        EXPECT_EQ(before + (c.own_chunk ? 1 : 0), chunks(o.op->memory)) << c.size;
        // A chunk of its own is linked behind the current one, so the room left in the current
        // chunk stays usable.
        if (c.own_chunk)
            EXPECT_EQ(504u, first->next->size);
        else
            EXPECT_EQ(used + ((c.size + 7) & ~7ull), first->used);
    }
    // A small request that no longer fits starts a new current chunk.
    while (o.op->memory == first) ASSERT_NE(nullptr, LogOpMemAlloc(o.op, 400));
    // Reset keeps a single chunk and rewinds it, so pointers handed out earlier must not be used
    // afterwards.
    LogOpMemReset(o.op);
    EXPECT_EQ(1u, chunks(o.op->memory));
    EXPECT_EQ(0u, o.op->memory->used);
}

TEST(LogOperationTest, ValuesReuseOrGrowTheirBuffer) {
    Op o;
    a_log_value v;
    LogOpValueInit(&v);
    EXPECT_TRUE(v.flags & LOGVAL_NULL);
    ASSERT_TRUE(LogOpValueSet(o.op, &v, "abcd", 4));
    EXPECT_EQ(LOGVAL_OWNED, v.flags);
    char* buffer = v.bytes;
    ASSERT_TRUE(LogOpValueSet(o.op, &v, "wxyz", 4));  // capacity - 1: reused
    EXPECT_EQ(buffer, v.bytes);
    ASSERT_TRUE(LogOpValueAppend(o.op, &v, "12", 2));
    EXPECT_STREQ("wxyz12", v.bytes);
    // Capacity counts the terminator: six characters plus one make 7.
    EXPECT_EQ(7u, v.capacity);

    // A null source leaves the target's bytes and marks it null.
    a_log_value null_source;
    LogOpValueInit(&null_source);
    ASSERT_TRUE(LogOpValueCopy(o.op, &v, &null_source));
    EXPECT_TRUE(v.flags & LOGVAL_NULL);
    EXPECT_STREQ("wxyz12", v.bytes);

    // A temporary copy lands in the arena and owns nothing.
    a_log_value t;
    a_log_value src;
    LogOpValueInitRef(&src, const_cast<char*>("temp"), 4);
    ASSERT_TRUE(LogOpValueTempCopy(o.op, &t, &src));
    EXPECT_FALSE(t.flags & LOGVAL_OWNED);
    EXPECT_STREQ("temp", t.bytes);
    // Growing a temporary value takes arena bytes again, so it still owns nothing.
    ASSERT_TRUE(LogOpValueAppend(o.op, &t, "!", 1));
    EXPECT_FALSE(t.flags & LOGVAL_OWNED);
    EXPECT_STREQ("temp!", t.bytes);
    LogOpValueFini(&t);  // arena bytes are not freed here
    LogOpValueFini(&v);

    // The setters return the previous state, hence 0 first and then 1.
    EXPECT_EQ(0u, LogOpValueSetBinary(&v, 1));
    EXPECT_EQ(1u, LogOpValueSetBinary(&v, 0));
}

TEST(LogOperationTest, ValueListsChainInOrderOfAddition) {
    Op o;
    a_log_value name, owner;
    LogOpValueInitRefString(&name, const_cast<char*>("t"));
    LogOpValueInitRefString(&owner, const_cast<char*>("DBA"));
    a_log_table* t = LogOpAddTable(o.op, 7, &name, &owner, 1, 0, 10, 100, nullptr);
    ASSERT_NE(nullptr, t);
    a_log_value v;
    LogOpValueInitRef(&v, const_cast<char*>("x"), 1);
    // The variable number ~0u is stored in a signed field and reads back as -1.
    ASSERT_NE(nullptr, LogOpAddValue(o.op, &o.op->new_values, t, 9, &v, VAL_NEW, ~0u, 0, 0));
    ASSERT_NE(nullptr, LogOpAddValue(o.op, &o.op->new_values, t, 0, &v, VAL_NEW, ~0u, 0, 0));
    // The table has 10 columns, numbered 0 to 9, so 10 is refused and the count stays at 2.
    EXPECT_EQ(nullptr, LogOpAddValue(o.op, &o.op->new_values, t, 10, &v, VAL_NEW, ~0u, 0, 0));
    a_val_list& l = o.op->new_values;
    EXPECT_EQ(2u, l.count);
    EXPECT_EQ(0x01, l.present[0]);
    // One bit per column number: column 9 is byte 9 / 8 = 1, bit 9 % 8 = 1, giving 0x02.
    EXPECT_EQ(0x02, l.present[1]);
    EXPECT_EQ(9u, l.first->column - t->columns);
    EXPECT_EQ(0u, l.first->next->column - t->columns);
    EXPECT_EQ(v.bytes, l.first->value.bytes);  // referenced, not copied
    EXPECT_EQ(-1, l.first->variable_number);
}

TEST(LogOperationTest, DictionariesFindTheEarlierDefinition) {
    Op o;
    a_log_value a, b, owner;
    LogOpValueInitRefString(&a, const_cast<char*>("Orders"));
    LogOpValueInitRefString(&b, const_cast<char*>("later"));
    LogOpValueInitRefString(&owner, const_cast<char*>("DBA"));
    a_log_table* first = LogOpAddTable(o.op, 3, &a, &owner, 0, 0, 1, 0, nullptr);
    a_log_table* second = LogOpAddTable(o.op, 3, &b, &owner, 0, 1, 2, 0, nullptr);
    EXPECT_EQ(first, LogOpFindTable(o.op, 3));
    // The name matches regardless of case, and an owner that differs does not prevent the match.
    EXPECT_EQ(first, LogOpFindTableByName(o.op, "nobody", "ORDERS"));
    EXPECT_EQ(nullptr, LogOpFindTableByName(o.op, "DBA", "Order"));
    EXPECT_TRUE(second->flags & LOGTAB_REPLICATED);
    // Passing replicated as 1 also marks the table selected.
    EXPECT_TRUE(second->flags & LOGTAB_SELECTED);
    a_set* cols = SetEmpty(2);
    a_log_article* art = LogOpAddArticle(o.op, second, 5, &a, nullptr, cols);
    ASSERT_NE(nullptr, art);
    EXPECT_EQ(1u, second->article_count);
    EXPECT_TRUE(second->flags & LOGTAB_ARTICLES);
    LogOpRemoveTable(first);
    // Removing the earlier definition uncovers the later one with the same id.
    EXPECT_EQ(second, LogOpFindTable(o.op, 3));

    a_log_proc* p = LogOpAddProcedure(o.op, 9, &a, &owner, 2, 77);
    ASSERT_NE(nullptr, p);
    EXPECT_NE(nullptr, LogOpAddParm(o.op, p, 1, &b, 4));
    // Parameters are numbered from 0, so a procedure with two accepts 0 and 1 only.
    EXPECT_EQ(nullptr, LogOpAddParm(o.op, p, 2, &b, 4));
    EXPECT_EQ(p, LogOpFindProcedure(o.op, 9));
    ASSERT_NE(nullptr, LogOpAddClass(o.op, 1, &a, 55));
    EXPECT_EQ(55u, LogOpFindClass(o.op, 1)->defined_at);
}

}  // namespace
