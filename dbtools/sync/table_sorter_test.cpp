#include "dbtools/sync/table_sorter.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_test_util.h"

namespace {

// Published tables by name: "owner.name" or "name" (owner DBA), with the names of their parents.
struct TableSpec {
    const char* name;
    std::vector<const char*> parents;
};

class Tables {
  public:
    explicit Tables(const std::vector<TableSpec>& specs) {
        for (const TableSpec& s : specs) {
            Article a;
            a.table_id = next_id_++;
            const std::string full = s.name;
            const size_t dot = full.find('.');
            snprintf(a.owner_name, sizeof a.owner_name, "%s",
                     dot == std::string::npos ? "DBA" : full.substr(0, dot).c_str());
            snprintf(a.table_name, sizeof a.table_name, "%s",
                     dot == std::string::npos ? full.c_str() : full.substr(dot + 1).c_str());
            articles_.push_back(a);
        }
        for (size_t i = 0; i < specs.size(); ++i) {
            std::vector<ForeignKeyEntry>& keys = keys_.emplace_back();
            for (const char* p : specs[i].parents) {
                ForeignKeyEntry k;
                k.foreign_table_id = articles_[i].table_id;
                k.primary_table_id = id_of(p);
                keys.push_back(k);
            }
            articles_[i].foreign_keys = keys.data();
            articles_[i].foreign_key_count = static_cast<uint32_t>(keys.size());
        }
    }
    // Unknown names get an id no table has.
    uint32_t id_of(const char* name) const {
        for (const Article& a : articles_)
            if (std::string(a.table_name) == name) return a.table_id;
        return 9999;
    }
    // Adds the tables as the metadata does (each new table with its keys), in the order given.
    void fill(TableSortBase* sorter, const std::vector<const char*>& order) const {
        for (const char* name : order) {
            const Article* a = &articles_[id_of(name) - 1];
            bool is_new = false;
            TableSort_Table* t = sorter->AddTable(a, &is_new);
            ASSERT_NE(t, nullptr);
            sorter->AddMembership(t->slot, 0);
            if (is_new)
                for (uint32_t k = 0; k < a->foreign_key_count; ++k)
                    sorter->AddForeignKey(t, a->foreign_keys[k].primary_table_id);
        }
    }
    size_t size() const { return articles_.size(); }

  private:
    uint32_t next_id_ = 1;
    std::deque<Article> articles_;
    std::deque<std::vector<ForeignKeyEntry>> keys_;
};

std::vector<std::string> order_of(TableSortBase* sorter) {
    std::vector<std::string> out;
    for (TableSort_Table* t = sorter->GetFirstTable(); t; t = sorter->GetNextTable())
        out.push_back(t->name());
    return out;
}

using TableSorterTest = synctest::ClientFixture;

// Parents come first whatever the order of adding; independent tables come newest first; a table
// that refers to itself is a cycle of one (told) but sorted; a cycle of two stops the sort; a parent
// that is nowhere stops it with its own error.
TEST_F(TableSorterTest, ParentsComeFirstAndCyclesAreTold) {
    struct Case {
        const char* what;
        std::vector<TableSpec> tables;
        std::vector<const char*> added;
        unsigned result;
        std::vector<std::string> order;     // when sorted
        std::vector<std::string> messages;  // numbered, in order
        std::vector<std::string> errors;
    } cases[] = {
        {"parent added first", {{"A", {}}, {"B", {"A"}}}, {"A", "B"}, 0, {"A", "B"}, {}, {}},
        {"child added first", {{"A", {}}, {"B", {"A"}}}, {"B", "A"}, 0, {"A", "B"}, {}, {}},
        {"independent tables",
         {{"X", {}}, {"Y", {}}, {"Z", {}}},
         {"X", "Y", "Z"},
         0,
         {"Z", "Y", "X"},
         {},
         {}},
        {"a chain, grandchild first",
         {{"A", {}}, {"B", {"A"}}, {"C", {"B", "A"}}},
         {"C", "A", "B"},
         0,
         {"A", "B", "C"},
         {},
         {}},
        {"refers to itself",
         {{"A", {"A"}}, {"B", {"A"}}},
         {"B", "A"},
         0,
         {"A", "B"},
         {"#9890", "#9877", "#25730|DBA|A"},
         {}},
        {"two refer to each other",
         {{"A", {"B"}}, {"B", {"A"}}},
         {"A", "B"},
         3,
         {},
         {"#9890", "#9877", "#25730|DBA|B", "#25730|DBA|A"},
         {}},
        {"a parent nowhere", {{"A", {"Q"}}}, {"A"}, 1, {}, {}, {"#14518|A|9999"}},
    };
    for (const Case& c : cases) {
        synctest::g_texts.clear();
        Tables tables(c.tables);
        TableSorter sorter(1, static_cast<uint32_t>(tables.size()));
        tables.fill(&sorter, c.added);
        EXPECT_EQ(sorter.Sort(nullptr), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(order_of(&sorter), c.order) << c.what;
        }
        EXPECT_EQ(messages(), c.messages) << c.what;
        EXPECT_EQ(errors(), c.errors) << c.what;
        // A cycle stays a cycle: sorting again meets it again.
        if (c.result == 3) {
            EXPECT_EQ(sorter.Sort(nullptr), 3u) << c.what;
        }
    }
}

// The user's order: names separated by commas (runs of commas skipped, no blanks removed), an owner
// before a full stop; tables outside the publications skipped; checked against the foreign keys unless
// checking is off, a parent after its child accepted only inside a cycle.
TEST_F(TableSorterTest, TheUsersOrderIsReadAndChecked) {
    const std::vector<TableSpec> two = {{"A", {}}, {"B", {"A"}}};
    const std::vector<TableSpec> cycle = {{"A", {"B"}}, {"B", {"A"}}, {"C", {}}};
    struct Case {
        const char* text;
        const std::vector<TableSpec>* tables;
        bool check;
        unsigned result;
        std::vector<std::string> order;
        std::vector<std::string> errors;
    } cases[] = {
        {",,dba.A,,B", &two, true, 0, {"A", "B"}, {}},
        {"A,nosuch,B,", &two, true, 0, {"A", "B"}, {}},
        {"B,A", &two, false, 0, {"B", "A"}, {}},
        {"B,A", &two, true, 2, {"B", "A"}, {"#9906|DBA|A|DBA|B"}},
        {"A, B", &two, true, 2, {"A"}, {"#9905|DBA|B"}},
        {"A,other.B,B", &two, true, 0, {"A", "B"}, {}},
        {"A,B,dba.A", &two, true, 2, {}, {"#9907|dba|.|A"}},
        {"A,B,A", &two, true, 2, {}, {"#9907|||A"}},
        {"C", &two, true, 2, {}, {"#9905|DBA|A", "#9905|DBA|B"}},
        {"B,A,C", &cycle, true, 0, {"B", "A", "C"}, {}},
        {"C,A,B", &cycle, true, 0, {"C", "A", "B"}, {}},
    };
    for (const Case& c : cases) {
        synctest::g_texts.clear();
        Tables tables(*c.tables);
        TableSortVerifier sorter(c.text, 1, static_cast<uint32_t>(tables.size()), c.check);
        std::vector<const char*> all;
        for (const TableSpec& t : *c.tables) all.push_back(t.name);
        tables.fill(&sorter, all);
        EXPECT_EQ(sorter.Sort(nullptr), c.result) << c.text;
        if (!c.order.empty()) {
            EXPECT_EQ(order_of(&sorter), c.order) << c.text;
        }
        EXPECT_EQ(errors(), c.errors) << c.text;
    }
}

// The order a download lists: every table once, by name in any case.
TEST_F(TableSorterTest, ADownloadsOrderNamesEveryTableOnce) {
    Tables tables({{"A", {}}, {"B", {"A"}}, {"C", {}}, {"D", {}}});
    TableSortDummy sorter(1, 4);
    tables.fill(&sorter, {"A", "B", "C", "D"});
    EXPECT_EQ(sorter.Sort(nullptr), 0u);
    sorter.StartTableOrder();
    const Article* a = nullptr;
    EXPECT_EQ(sorter.AddTable("c", &a), 1);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->table_name, "C");
    EXPECT_EQ(sorter.AddTable("nosuch", &a), 0);
    EXPECT_EQ(sorter.AddTable("C", &a), 0);
    EXPECT_EQ(sorter.AddTable("b", &a), 1);
    EXPECT_EQ(sorter.AddTable("A", &a), 1);
    EXPECT_EQ(sorter.EndTableOrder(), 0);
    EXPECT_EQ(order_of(&sorter), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(errors(), (std::vector<std::string>{"#11283|nosuch", "#11284|C", "#11332|3|4"}));
}

// A table of several publications is one entry with a bit for each.
TEST_F(TableSorterTest, ATableOfSeveralPublicationsIsOneEntry) {
    Tables tables({{"A", {}}, {"B", {"A"}}});
    TableSorter sorter(10, 4);
    tables.fill(&sorter, {"A", "B"});
    bool is_new = true;
    Article probe;
    probe.table_id = tables.id_of("B");
    TableSort_Table* b = sorter.AddTable(&probe, &is_new);
    EXPECT_FALSE(is_new);
    sorter.AddMembership(b->slot, 9);
    const uint8_t* bits = sorter.GetMembershipBits(b->slot);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits[0], 1u);
    EXPECT_EQ(bits[1], 2u);
    EXPECT_EQ(sorter.used(), 2u);
}

}  // namespace
