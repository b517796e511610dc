/*
 * Runs the two environment readers over tables of values. A guard sets each value and unsets it at
 * the end of the row, so no row sees the one before.
 */
#include "utils/config/env_switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

namespace {

// The destructor unsets the variable; it does not bring back a value from before the test.
struct Env {
    const char* name;
    explicit Env(const char* n, const char* value) : name(n) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Env() { unsetenv(name); }
};

TEST(EnvSwitches, EnforceNoDefaultDBA) {
    const struct {
        const char* value;  // null: unset
        bool enforce;
    } cases[] = {{nullptr, true}, {"yes", true}, {"", true}, {"no", false}, {"N", false}, {"maybe", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Env e("KX_ENFORCE_NO_DEFAULT_DBA", c.value);
        EXPECT_EQ(EnvEnforceNoDefaultDBA(), c.enforce);
    }
}

TEST(EnvSwitches, AutoStartValue) {
    const struct {
        const char* value;
        long length;
    } cases[] = {{nullptr, -1}, {"abc", 3}, {"abc,de", 2}, {"abc,", -1}, {"ab-c", -1},
                 {",de", 2},    {"", -1},   {"a,b,c", -1}, {"a b", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Env e("KX_AUTO_START_SU_VALUE", c.value);
        EXPECT_EQ(EnvAutoStartSUValueLen(nullptr, 0), c.length);
        char buffer[32];
        EXPECT_EQ(EnvAutoStartSUValueLen(buffer, sizeof buffer), c.length);
        // For an unset variable there is no text to compare, so the buffer is left unchecked.
        if (c.value) {
            EXPECT_STREQ(buffer, c.value);
        }
    }
    // A small buffer reads a cut value.
    Env e("KX_AUTO_START_SU_VALUE", "abcdef");
    // Four bytes hold "abc" and the terminator, so the length is 3, that of the cut text, not 6.
    char small[4];
    EXPECT_EQ(EnvAutoStartSUValueLen(small, sizeof small), 3);
    EXPECT_STREQ(small, "abc");
}

}  // namespace
