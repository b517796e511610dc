// Fixtures of the replication agent's tests and benchmarks: a log of table "places" (id, region)
// published by region, written from the format; and the replication catalogue of a stand-in
// database built through the server's own statements.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "esqlrt.h"

namespace testkit {

using PlacesRows = std::vector<std::pair<uint64_t, std::string>>;  // id, region

// A log of table 7 "places" published as publication 1 with SUBSCRIBE BY region: connection 3
// inserts the rows of each transaction and commits. *ends gets where each transaction ends.
bool write_places_log(const std::string& path, const std::vector<PlacesRows>& transactions,
                      uint32_t page_size, std::vector<uint64_t>* ends);

// Through the server, on an open connection with DBA authority: the table "places" published by
// region as "pub", `users` remote users "r1".. of link type "file" (address their name), and user
// u subscribed (started) to the values "v<k>" for k below `values` with k % users == u - 1. The
// database needs the users already. False with the server's text in error.
bool make_places_catalogue(_sqlca* ca, unsigned users, unsigned values, std::string* error);

// The PUBLIC options a created database has that the agent's connections read and set (the agent's
// own empty, as good as unset).
std::vector<std::pair<std::string, std::string>> agent_public_options();

}  // namespace testkit
