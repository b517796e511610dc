// Runs a data generator of tools/ in its check mode against the committed data it made: a hand
// edit of the data, or a change of the rules without regenerating, fails the calling test.
#pragma once

// generator: path below the build directory (KX_BUILD_DIR); data: path below the source root.
// Skips the test when the generator is not built or the data came from another ICU version.
void expect_generated_data_current(const char* generator, const char* data);
