/*
 * Joins the domains' procedure lists into one vector on the first call and gives every later
 * caller that same vector, which is never freed.
 */
#include "platform/esqlrt/procedures/registry.h"

namespace esqlrt {

const std::vector<ServerProcedure>& registry() {
    static const std::vector<ServerProcedure>* all = [] {
        auto* v = new std::vector<ServerProcedure>;
        for (const auto* domain : {&core_procedures(), &log_procedures(), &unload_procedures(),
                                   &replication_procedures(), &sync_procedures()})
            v->insert(v->end(), domain->begin(), domain->end());
        return v;
    }();
    return *all;
}

}  // namespace esqlrt
