#include "platform/esqlrt/procedures/registry.h"

namespace esqlrt {

const std::vector<ServerProcedure>& replication_procedures() {
    static const std::vector<ServerProcedure> procedures;
    return procedures;
}

}  // namespace esqlrt
