// The metadata that fuzz_sync_download_file and fuzz_sync_restart_file check their inputs against,
// shared with the seed writer: two published tables (a key, a nullable varchar, a numeric; a
// two-column key, a char, a long binary) in two publications, a UTF-8 database keeping times to
// the microsecond.
#pragma once
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dbtools/sync/download/download_file.h"
#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/table_sorter.h"
#include "utils/locale/catalogue/catalogue.h"

namespace fuzz_dnld {

struct Metadata {
    Column parent[3], child[4];
    Article articles[2];
    std::vector<SyssyncRow> rows;
    dnldfile::RunView run;

    Metadata() : rows(2) {
        parent[0] = Column{"id", 2, 4, 0, 0, Column::PRIMARY_KEY};
        parent[1] = Column{"name", 9, 20, 0, 0, Column::NULLABLE};
        parent[2] = Column{"amount", 3, 10, 0, 2, 0};
        child[0] = Column{"id", 2, 4, 0, 0, Column::PRIMARY_KEY};
        child[1] = Column{"parent", 2, 4, 0, 0, Column::PRIMARY_KEY};
        child[2] = Column{"code", 7, 4, 0, 0, 0};
        child[3] = Column{"picture", 12, 0, 0, 0, Column::NULLABLE};
        const char* names[] = {"parent", "child"};
        Column* columns[] = {parent, child};
        const uint32_t counts[] = {3, 4};
        for (int i = 0; i < 2; ++i) {
            articles[i].table_id = uint32_t(i + 1);
            snprintf(articles[i].table_name, sizeof articles[i].table_name, "%s", names[i]);
            snprintf(articles[i].owner_name, sizeof articles[i].owner_name, "DBA");
            articles[i].columns = columns[i];
            articles[i].column_count = counts[i];
        }
        const char* pubs[] = {"p1", "p2"};
        for (int i = 0; i < 2; ++i) {
            rows[i].publication_name = std::make_unique<TransString>(pubs[i], false);
            rows[i].subscription_name = std::make_unique<TransString>(pubs[i], false);
            run.subscriptions.push_back(&rows[i]);
        }
        run.charset = UTLocale::GetCharsetInfoFromLabel("UTF-8", ~0u);
        run.timestamp_precision = 6;
    }
    // The orderer of a check: both tables, as the metadata adds them.
    template <class Sorter>
    std::unique_ptr<Sorter> order() const {
        auto s = std::make_unique<Sorter>(1, 4);
        for (const Article& a : articles) {
            bool is_new = false;
            TableSort_Table* t = s->TableSortBase::AddTable(&a, &is_new);
            s->AddMembership(t->slot, 0);
        }
        s->Sort(nullptr);
        return s;
    }
};

// The tables of an orderer, by id, in its order.
inline std::vector<uint32_t> order_of(TableSortBase* tables) {
    std::vector<uint32_t> ids;
    for (TableSort_Table* t = tables->GetFirstTable(); t; t = tables->GetNextTable()) ids.push_back(t->id());
    return ids;
}

// What a file holds from its position on.
inline std::string rest(int fd) {
    std::string out;
    char block[4096];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n <= 0) return out;
        out.append(block, size_t(n));
    }
}

}  // namespace fuzz_dnld
