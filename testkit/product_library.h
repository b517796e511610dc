// Where the product library is for tests that load it as a front end does.
#pragma once
#include <string>

// In KX_BUILD_DIR when set, else beside the test program.
std::string product_library_path();

// The build's folders of the message link and encoder plug-ins, as a search-path value: the
// plug-in search reads it from LD_LIBRARY_PATH, and the library loads what it finds there by path.
std::string message_plugin_path();
