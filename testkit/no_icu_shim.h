// A locale object that cannot load the ICU shim, as on an installation without it: the search
// paths that lead to the build's shim are cleared while it is made (and restored afterwards).
#pragma once
#include "testkit/resfile_writer.h"
#include "utils/locale/conv/locale.h"

namespace testkit {

struct LocaleWithoutIcu {
    ScopedEnv no_library_path{"LD_LIBRARY_PATH", nullptr};
    ScopedEnv no_root{"KXDIR17", nullptr};
    UTLocale locale;
};

}  // namespace testkit
