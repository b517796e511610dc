// The committed charset data must be what the generator writes from the catalogue today.
#include <gtest/gtest.h>

#include "testkit/generator_check.h"

TEST(CharsetTables, CommittedDataMatchesTheGenerator) {
    expect_generated_data_current("tools/charset_tables/gen_charset_tables",
                                  "utils/locale/catalogue_charset_data.inc");
}
