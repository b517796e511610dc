// A database spec for the tests and benchmarks of the synchronization client: the PUBLIC settings of
// the options the client sets on its connections (an option with no PUBLIC setting does not exist),
// and the right to own hook procedures.
#pragma once
#include "testkit/esql_db.h"

namespace synctest {

inline testkit::EsqlDbSpec client_database_spec() {
    testkit::EsqlDbSpec spec;
    spec.users = {{"DBA", "sql"}, {"clerk", "pw"}};
    spec.role_grants = {{"DBA", "MANAGE REPLICATION", "NO ADMIN"}};
    const char* const options[][2] = {{"chained", "On"},
                                      {"blocking_others_timeout", "0"},
                                      {"Wait_for_commit", "Off"},
                                      {"Fire_triggers", "On"},
                                      {"st_geometry_on_invalid", "Error"},
                                      {"st_geometry_asbinary_format", "WKB"},
                                      {"timestamp_with_time_zone_format", "YYYY-MM-DD HH:NN:SS.SSS+HH:NN"},
                                      {"truncate_timestamp_values", "Off"},
                                      {"default_timestamp_increment", "1"},
                                      {"vz_remote_id", ""}};
    for (const auto& o : options) spec.public_options.emplace_back(o[0], o[1]);
    return spec;
}

}  // namespace synctest
