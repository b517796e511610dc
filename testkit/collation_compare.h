// Whether two packed orders make collations that behave alike under the collation frame, with
// case respected: the same order of every pair of sample texts, the same case forms and the same
// character classes of every byte.
#pragma once
#include <string>

#include "utils/locale/catalogue/catalogue.h"

namespace testkit {

// "" when alike; else the first difference found. The row gives the charset (multibyte or not).
std::string compare_collations_by_frame(const CollationInfo* row, const a_packed_collation_order& expected,
                                        const a_packed_collation_order& actual);

}  // namespace testkit
