// Small helpers the collation tests share.
#pragma once
#include "utils/etc/collation.h"
#include "utils/locale/conv/locale.h"

namespace collation_test {

inline const CollationInfo* row(const char* label) {
    return UTLocale::GetCollationInfoFromLabel(label);
}

inline int sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace collation_test
