/*
 * Feeds a table of names, bases, extensions and buffer sizes to MakeDBFullPath and compares the
 * result with the expected one.
 */
#include "utils/os/db_path.h"

#include <gtest/gtest.h>

TEST(DatabasePaths, MakeDBFullPath) {
    struct Case {
        const char* name;
        const char* base;
        const char* extension;
        // Passed as the buffer size whatever the real one is: with 12, "/data/db/log" already
        // needs 13 bytes with its terminator, so the call fails before the extension is reached.
        size_t size;
        int result;
        const char* path;
    } cases[] = {
        {"log", "/data/db/demo.db", ".log", 64, 1, "/data/db/log.log"},
        {"log.x", "/data/db/demo.db", ".log", 64, 1, "/data/db/log.x"},
        {"other/log", "/data/db/demo.db", ".log", 64, 1, "other/log.log"},
        {"/abs/log", "/data/db/demo.db", nullptr, 64, 1, "/abs/log"},
        {"log", "demo.db", ".log", 64, 1, "log.log"},
        {"log", nullptr, ".log", 64, 1, "log.log"},
        {"a.b/log", "/d/x.db", ".log", 64, 1, "a.b/log.log"},  // a dot in a directory is no extension
        {"", "/d/x.db", ".log", 64, 0, ""},
        {nullptr, "/d/x.db", ".log", 64, 0, ""},
        {"log", "/data/db/demo.db", ".log", 12, 0, ""},  // never a cut name
    };
    for (const Case& c : cases) {
        char out[64] = "#";
        EXPECT_EQ(MakeDBFullPath(out, c.size, c.name, c.base, c.extension), c.result)
            << (c.name ? c.name : "null");
        // Compared only on success: a null or empty name returns before the buffer is written, so
        // "#" is still there.
        if (c.result) {
            EXPECT_STREQ(out, c.path);
        }
    }
}
