// The built-in legacy orders must be what the generator makes from ICU today.
#include <gtest/gtest.h>

#include "testkit/generator_check.h"

TEST(LegacyCollations, CommittedOrdersMatchTheGenerator) {
    expect_generated_data_current("tools/legacy_collations/gen_legacy_collations",
                                  "utils/etc/legacy_collation_data.inc");
}
