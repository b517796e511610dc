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
    for (const char* option :
         {"chained", "blocking_others_timeout", "Wait_for_commit", "Fire_triggers", "st_geometry_on_invalid",
          "st_geometry_asbinary_format", "timestamp_with_time_zone_format", "truncate_timestamp_values",
          "default_timestamp_increment", "vz_remote_id"})
        spec.public_options.emplace_back(option, "");
    return spec;
}

}  // namespace synctest
