/*
 * Builds the two sides of an agent test separately: a transaction log written record by record,
 * and a database catalogue made by running SQL. Both describe the same table "places", published
 * by region, so a change to its columns or publication has to be made in both.
 */
#include "testkit/agent_log.h"

#include "testkit/log_append.h"

namespace testkit {

bool write_places_log(const std::string& path, const std::vector<PlacesRows>& transactions,
                      uint32_t page_size, std::vector<uint64_t>* ends) {
    DbFileSpec spec;
    spec.file_no = 13;
    spec.page_size = page_size;
    spec.log_start = 1 << 20;
    LogWriter w(spec);
    LogTable t;
    t.name = "places";
    LogColumn id, region;
    id.name = "id";
    region.name = "region";
    region.domain = 7;
    region.width = 40;
    t.columns = {id, region};
    t.key = {0};
    LogArticle a;
    a.publication = 1;
    a.has_subscribe_by = true;
    a.subscribe_by = "region";
    a.columns = {0, 1};
    t.articles = {a};
    w.connect(3, "joe", 224472120);
    w.define_table(7, t);
    for (const PlacesRows& tran : transactions) {
        for (const auto& [n, r] : tran) {
            // The last argument of insert takes the addresses of these two, in column order, so
            // they are kept as locals that live through the call. The id is written in 4 bytes.
            const std::vector<uint8_t> key = log_int(n, 4), value = log_lstring(r);
            w.insert(7, 3, {{1, log_lstring(r)}}, t, {&key, &value});
        }
        w.commit(3);
        // Taken after the commit, so each end position includes the transaction's commit record.
        if (ends != nullptr) ends->push_back(w.position());
    }
    return w.write(path);
}

bool make_places_catalogue(_sqlca* ca, unsigned users, unsigned values, std::string* error) {
    std::vector<std::string> s = {"CREATE TABLE places (id INTEGER PRIMARY KEY, region VARCHAR(40))",
                                  "CREATE PUBLICATION pub (TABLE places SUBSCRIBE BY region)"};
    for (unsigned u = 1; u <= users; ++u)
        s.push_back("GRANT REMOTE TO r" + std::to_string(u) + " TYPE file ADDRESS 'r" + std::to_string(u) +
                    "'");
    for (unsigned v = 0; v < values; ++v) {
        // Values are dealt out to the users in turn: with 3 users, v0 goes to r1, v1 to r2, v2 to
        // r3 and v3 to r1 again. users must not be 0 when there are values.
        const std::string who = "r" + std::to_string(v % users + 1), value = "'v" + std::to_string(v) + "'";
        s.push_back("CREATE SUBSCRIPTION TO pub (" + value + ") FOR " + who);
        s.push_back("START SUBSCRIPTION TO pub (" + value + ") FOR " + who);
    }
    for (const std::string& sql : s) {
        dbpp_execute_imm(ca, sql.c_str(), 0);
        // Only a negative code stops the run; warnings, which are positive, pass. The return comes
        // before the commit, which covers all statements together.
        if (ca->sqlcode < 0) {
            char buf[256];
            *error = sql + ": " + sqlerror_message(ca, buf, sizeof buf);
            return false;
        }
    }
    dbpp_commit(ca, 0);
    return ca->sqlcode >= 0;
}

std::vector<std::pair<std::string, std::string>> agent_public_options() {
    return {{"wait_for_commit", "Off"},  {"chained", "On"},
            {"delayed_commits", "Off"},  {"delayed_commit_timeout", "500"},
            {"tsql_hex_constant", "On"}, {"Compression", ""},
            {"Send_5002", ""},           {"Bouncing_deletes", ""},
            {"Replication_error", ""},   {"Replication_error_piece", ""},
            {"QN_date_format", ""}};
}

}  // namespace testkit
