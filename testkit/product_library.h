// Where the product library is for tests that load it as a front end does.
#pragma once
#include <string>

// In KX_BUILD_DIR when set, else beside the test program.
std::string product_library_path();
