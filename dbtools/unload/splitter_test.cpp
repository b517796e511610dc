// Reload scripts cut into statements and lines, through buffers small enough that every decision
// meets a refill.
#include "dbtools/unload/splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/unload/unload_test_util.h"
#include "utils/containers/dynbuf.h"

namespace {

// Writes a script to a temporary file, runs a FileScan over it and compares the statements or
// lines handed out with the expected text. The same scripts go through buffers of several sizes,
// so a cut must not depend on where the buffer ends. Messages are checked as well, since a file
// that cannot be opened or read yields the same empty result as an empty one.
class Splitter : public unload_test::RunSession {
  protected:
    std::string file(const std::string& text) {
        return dir_.write("script.sql", std::vector<unsigned char>(text.begin(), text.end()));
    }
    // Opens a new scanner on each call, so no position or error flag carries over between buffer
    // sizes. One command buffer serves the whole loop; each statement is copied out by its length
    // before GetCommand fills it again.
    std::vector<std::string> commands(const std::string& path, unsigned long capacity) {
        std::vector<unsigned char> buffer(capacity);
        FileScan scan(&run_, path.c_str(), buffer.data(), capacity);
        std::vector<std::string> out;
        a_dynb cmd{};
        while (scan.GetCommand(&cmd)) out.emplace_back(cmd.data, cmd.length);
        dynb_fini(&cmd);
        return out;
    }
};

TEST_F(Splitter, ScriptsCutIntoStatements) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> expected;
    } cases[] = {
        {"two statements", "select 1\ngo\nselect 2\ngo\n", {"select 1\n", "select 2\n"}},
        {"go with a trailing blank or in upper case is text",
         "select 1\ngo \nGO\nselect 2\ngo\n",
         {"select 1\ngo \nGO\nselect 2\n"}},
        {"a last go without line feed ends the statement",
         "select 1\ngo\nselect 2\ngo",
         {"select 1\n", "select 2\n"}},
        {"a last statement without go", "select 1\ngo\nselect 2", {"select 1\n", "select 2"}},
        {"carriage returns", "select 1\r\ngo\r\nselect 2\r\ngo\r\n", {"select 1\r\n", "select 2\r\n"}},
        {"go lines in a string",
         "insert into t values( 'it''s\ngo\n' )\ngo\n",
         {"insert into t values( 'it''s\ngo\n' )\n"}},
        {"go lines in a quoted name", "select \"a\ngo\nb\" from t\ngo\n", {"select \"a\ngo\nb\" from t\n"}},
        {"nested comments", "/* a /* b */\ngo\n*/ select 1\ngo\n", {"/* a /* b */\ngo\n*/ select 1\n"}},
        {"an unclosed comment runs to the end", "select 1 /* a\ngo\n", {"select 1 /* a\ngo\n"}},
        {"line comments",
         "select 1 -- 'x\ngo\n// \"\ngo\n% '\ngo\n",
         {"select 1 -- 'x\n", "// \"\n", "% '\n"}},
        {"go not at the start of a line", "select 1 go\ngo\n", {"select 1 go\n"}},
        {"go alone and blank lines give nothing", "\n\ngo\n  \ngo\n\n", {}},
        {"a word beginning with go", "select 1\ngone\ngo\n", {"select 1\ngone\n"}},
        {"an unclosed string runs to the end", "select 'abc\ngo\n", {"select 'abc\ngo\n"}},
        {"an empty file", "", {}},
    };
    // Four bytes is the smallest buffer that reads anything; 5 and 7 move the refills to other
    // places in the same script, and 32768 holds each script whole.
    for (const Case& c : cases) {
        const std::string path = file(c.script);
        for (unsigned long capacity : {4UL, 5UL, 7UL, 32768UL})
            EXPECT_EQ(commands(path, capacity), c.expected) << c.name << ", buffer of " << capacity;
    }
    EXPECT_TRUE(testkit::Captured::errors().empty());
}

// The first line has 19 bytes with its line feed, so with a buffer of 5 GetLine has to join pieces
// from several refills.
TEST_F(Splitter, LinesIncludeAnUnterminatedLastOne) {
    const std::string path = file("-- @post_load_line\nselect 1\nlast");
    unsigned char buffer[5];
    FileScan scan(&run_, path.c_str(), buffer, sizeof buffer);
    a_dynb line{};
    std::vector<std::string> lines;
    while (scan.GetLine(&line)) lines.emplace_back(line.data, line.length);
    dynb_fini(&line);
    EXPECT_EQ(lines, (std::vector<std::string>{"-- @post_load_line\n", "select 1\n", "last"}));
}

TEST_F(Splitter, AMissingFileIsReportedExceptForDataOnly) {
    const std::string missing = dir_.file("none.sql");
    for (unsigned char kind : {UNLOAD_KIND_ALL, UNLOAD_KIND_DATA}) {
        testkit::Captured::clear();
        // The kind is set before the scan because the constructor opens the file and decides there
        // whether to report it.
        db_.unload_kind = kind;
        EXPECT_TRUE(commands(missing, 64).empty());
        EXPECT_EQ(testkit::Captured::errors().empty(), kind == UNLOAD_KIND_DATA) << int(kind);
    }
}

TEST_F(Splitter, AReadErrorEndsTheStatementsWithAMessage) {
    // A directory opens but does not read.
    EXPECT_TRUE(commands(dir_.path(), 64).empty());
    EXPECT_TRUE(testkit::Captured::has(testkit::Captured::errors(), "#5548|"));
}

}  // namespace
