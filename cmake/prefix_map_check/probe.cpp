// Names its own file and a generated one, as assertion texts and debug information do.
#include "probe.h"

extern "C" __attribute__((visibility("default"))) const char* probe_files(int which) {
    return which ? generated_file() : __FILE__;
}
