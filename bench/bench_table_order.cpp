// The synchronization's table order over 10,000 published tables and 50,000 foreign keys (a random
// graph without cycles, KX_BENCH_ORDER_TABLES / KX_BENCH_ORDER_KEYS for other sizes): the client's
// orderer filled as the metadata fills it and sorted, against a directed graph of the same tables
// and keys built and sorted with Boost.Graph's topological_sort.
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/topological_sort.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/table_sorter.h"

namespace {

uint32_t setting(const char* name, uint32_t fallback) {
    const char* v = getenv(name);
    return v && *v ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : fallback;
}

struct Graph {
    uint32_t tables = setting("KX_BENCH_ORDER_TABLES", 10000);
    std::deque<Article> articles;
    std::vector<std::vector<ForeignKeyEntry>> keys;
    std::vector<std::pair<uint32_t, uint32_t>> edges;  // child, parent (indexes)
    Graph() {
        const uint32_t n_keys = setting("KX_BENCH_ORDER_KEYS", 50000);
        std::mt19937 random(63);
        keys.resize(tables);
        for (uint32_t t = 0; t < tables; ++t) {
            Article a;
            a.table_id = 100 + t;
            snprintf(a.table_name, sizeof a.table_name, "t%u", t);
            snprintf(a.owner_name, sizeof a.owner_name, "DBA");
            articles.push_back(a);
        }
        // A parent always has a smaller index than its child: no cycles.
        for (uint32_t k = 0; k < n_keys; ++k) {
            const uint32_t child = 1 + random() % (tables - 1);
            const uint32_t parent = random() % child;
            edges.emplace_back(child, parent);
            ForeignKeyEntry e;
            e.foreign_table_id = 100 + child;
            e.primary_table_id = 100 + parent;
            keys[child].push_back(e);
        }
        for (uint32_t t = 0; t < tables; ++t) {
            articles[t].foreign_keys = keys[t].data();
            articles[t].foreign_key_count = static_cast<uint32_t>(keys[t].size());
        }
    }
};

const Graph& graph() {
    static const Graph g;
    return g;
}

void BM_TableOrder_ours(benchmark::State& state) {
    const Graph& g = graph();
    for (auto _ : state) {
        TableSorter sorter(1, g.tables);
        for (const Article& a : g.articles) {
            bool is_new = false;
            TableSort_Table* t = sorter.AddTable(&a, &is_new);
            sorter.AddMembership(t->slot, 0);
            if (is_new)
                for (uint32_t k = 0; k < a.foreign_key_count; ++k)
                    sorter.AddForeignKey(t, a.foreign_keys[k].primary_table_id);
        }
        if (sorter.Sort(nullptr) != TableSortBase::SORT_DONE) state.SkipWithError("not sorted");
        benchmark::DoNotOptimize(sorter.GetFirstTable());
    }
    state.SetItemsProcessed(state.iterations() * g.tables);
}

void BM_TableOrder_ref(benchmark::State& state) {
    using G = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
    const Graph& g = graph();
    for (auto _ : state) {
        G graph(g.tables);
        for (const auto& e : g.edges) boost::add_edge(e.first, e.second, graph);
        std::vector<G::vertex_descriptor> order;
        order.reserve(g.tables);
        // Parents come out before the children that refer to them.
        boost::topological_sort(graph, std::back_inserter(order));
        benchmark::DoNotOptimize(order.data());
    }
    state.SetItemsProcessed(state.iterations() * g.tables);
}

}  // namespace

BENCHMARK(BM_TableOrder_ours)->Name("TableOrder/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableOrder_ref)->Name("TableOrder/ref")->Unit(benchmark::kMillisecond);
