// The hook probe's catalogue query, answered by the server (the procedures themselves are run by
// the language, language.h).
#pragma once
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// The hook probe's insert from SYS.SYSPROCEDURE and SYS.SYSUSER: args is the LIKE pattern.
bool match_hook_probe(const std::string& text, std::vector<std::string>* args);
Outcome hook_probe(Connection& conn, const std::vector<std::string>& args);

}  // namespace esqlrt
