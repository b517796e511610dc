// The table order of a synchronization: the first bytes make up to eight published tables (names
// "A".."H", owner DBA or "o") and their foreign keys, the rest is the user's order text. The user's
// order gives a known result; when it is taken, every table is in it once and, with checking on, every
// parent comes first unless the two are in a cycle. The computed order puts every parent first, or
// reports a cycle that an independent count of the graph confirms.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/table_sorter.h"

namespace {

struct Graph {
    std::deque<Article> articles;
    std::vector<std::vector<ForeignKeyEntry>> keys;
};

// reach[a][b]: b is reachable from a through foreign keys (a refers, through a chain, to b).
std::vector<std::vector<bool>> closure(const Graph& g) {
    const size_t n = g.articles.size();
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (size_t i = 0; i < n; ++i)
        for (const ForeignKeyEntry& k : g.keys[i]) reach[i][k.primary_table_id - 1] = true;
    for (size_t m = 0; m < n; ++m)
        for (size_t i = 0; i < n; ++i)
            if (reach[i][m])
                for (size_t j = 0; j < n; ++j)
                    if (reach[m][j]) reach[i][j] = true;
    return reach;
}

void fill(const Graph& g, TableSortBase* sorter) {
    for (const Article& a : g.articles) {
        bool is_new = false;
        TableSort_Table* t = sorter->AddTable(&a, &is_new);
        if (!t) std::abort();
        sorter->AddMembership(t->slot, 0);
        if (is_new)
            for (uint32_t k = 0; k < a.foreign_key_count; ++k)
                sorter->AddForeignKey(t, a.foreign_keys[k].primary_table_id);
    }
}

std::vector<uint32_t> positions(TableSortBase* sorter, size_t n, bool* complete) {
    std::vector<uint32_t> pos(n, ~0u);
    uint32_t i = 0;
    *complete = true;
    for (TableSort_Table* t = sorter->GetFirstTable(); t; t = sorter->GetNextTable()) {
        if (pos[t->id() - 1] != ~0u) std::abort();  // a table twice
        pos[t->id() - 1] = i++;
    }
    for (uint32_t p : pos)
        if (p == ~0u) *complete = false;
    return pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t n = 1 + data[0] % 8;
    const bool check = data[0] & 0x80;
    const size_t key_bytes = std::min<size_t>(data[1] % 16, size - 2);
    Graph g;
    g.keys.resize(n);
    for (size_t i = 0; i < n; ++i) {
        Article a;
        a.table_id = static_cast<uint32_t>(i + 1);
        snprintf(a.table_name, sizeof a.table_name, "%c", static_cast<char>('A' + i));
        snprintf(a.owner_name, sizeof a.owner_name, "%s", i % 3 == 2 ? "o" : "DBA");
        g.articles.push_back(a);
    }
    for (size_t k = 0; k < key_bytes; ++k) {
        const uint8_t b = data[2 + k];
        ForeignKeyEntry e;
        e.foreign_table_id = static_cast<uint32_t>(1 + (b & 7) % n);
        e.primary_table_id = static_cast<uint32_t>(1 + (b >> 4) % n);
        g.keys[e.foreign_table_id - 1].push_back(e);
    }
    for (size_t i = 0; i < n; ++i) {
        g.articles[i].foreign_keys = g.keys[i].data();
        g.articles[i].foreign_key_count = static_cast<uint32_t>(g.keys[i].size());
    }
    const std::string text(reinterpret_cast<const char*>(data) + 2 + key_bytes, size - 2 - key_bytes);
    const std::string order = text.substr(0, text.find('\0'));
    const auto reach = closure(g);

    TableSortVerifier verifier(order.c_str(), 1, static_cast<uint32_t>(n), check);
    fill(g, &verifier);
    const unsigned v = verifier.Sort(nullptr);
    if (v != 0 && v != 2) std::abort();
    if (v == 0) {
        bool complete = false;
        const std::vector<uint32_t> pos = positions(&verifier, n, &complete);
        if (!complete) std::abort();
        for (size_t c = 0; c < n && check; ++c)
            for (const ForeignKeyEntry& k : g.keys[c]) {
                const size_t p = k.primary_table_id - 1;
                if (pos[p] > pos[c] && !reach[p][c]) std::abort();
            }
    }

    TableSorter sorter(1, static_cast<uint32_t>(n));
    fill(g, &sorter);
    const unsigned s = sorter.Sort(nullptr);
    bool cyclic = false;  // a cycle of two or more tables
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            if (i != j && reach[i][j] && reach[j][i]) cyclic = true;
    if (s == 0) {
        if (cyclic) std::abort();
        bool complete = false;
        const std::vector<uint32_t> pos = positions(&sorter, n, &complete);
        if (!complete) std::abort();
        for (size_t c = 0; c < n; ++c)
            for (const ForeignKeyEntry& k : g.keys[c])
                if (k.primary_table_id - 1 != c && pos[k.primary_table_id - 1] >= pos[c]) std::abort();
    } else if (s != 3 || !cyclic) {
        std::abort();
    }
    return 0;
}
