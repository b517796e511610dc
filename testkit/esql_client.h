// A test's own statements through the runtime, on an area it has started.
#pragma once
#include <string>

#include "esqlrt.h"

namespace testkit {

// The area's error text.
std::string esql_message(_sqlca* ca);

// Runs the statement; a failure fails the test with the statement and the error text.
void esql_exec(_sqlca* ca, const std::string& sql);

// The one text value the statement gives (up to 1024 bytes), or "#<SQLCODE>" when it fails.
std::string esql_text(_sqlca* ca, const char* sql);

}  // namespace testkit
