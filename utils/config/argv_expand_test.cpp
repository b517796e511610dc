/*
 * Checks "@" expansion, tool blocks and command-line splitting through the public calls. The
 * ArgFiles tests write real files and environment variables, then go through expand(), which makes
 * the call, copies what came back and frees it, so that a test compares plain values. The ToolScan
 * and CommandLine tests need no files and work mainly from tables of cases. "@" references inside
 * files use full paths, so a test that builds a loop works out the path before it writes the file.
 */
#include "utils/config/argv_expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit/heap_fault.h"
#include "utils/config/ini_scramble.h"
#include "utils/ut_alloc.h"

namespace {

using Words = std::vector<std::string>;

// A scratch directory of "@" files, removed afterwards.
class ArgFiles : public ::testing::Test {
  protected:
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a literal.
    void SetUp() override {
        char pattern[] = "/tmp/kx_argv_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Files go first because rmdir removes only an empty directory. A name written twice is listed
    // twice, and its second unlink simply fails. Variables are unset so that later tests in the
    // same process do not see them.
    void TearDown() override {
        for (const auto& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
        for (const auto& v : vars_) unsetenv(v.c_str());
    }
    // Writing a name again replaces its contents. Binary mode and the explicit size keep CR
    // characters and zero bytes exactly as given, which the line-end and scrambled-file tests
    // depend on.
    std::string file(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        files_.push_back(path);
        return path;
    }
    void var(const std::string& name, const std::string& value) {
        setenv(name.c_str(), value.c_str(), 1);
        vars_.push_back(name);
    }
    // Holds copies, so it stays valid after expand() has freed the argument vector.
    struct Result {
        int code;
        int error;
        Words words;
        std::string last;
    };
    // Runs one expansion. argc and argv start with values that no result can have, so the checks
    // on failure prove that the call itself reset them to 0 and null.
    Result expand(const Words& args, const char* tool = nullptr) {
        std::vector<const char*> list;
        for (const auto& a : args) list.push_back(a.c_str());
        list.push_back(nullptr);
        int argc = -1;
        char** argv = reinterpret_cast<char**>(1);
        char last[256];
        errno = 0;
        Result r{};
        r.code = FilenameExpandForTool(list.data(), &argc, &argv, last, sizeof last, tool);
        // Saved directly after the call, before string copies or later library calls can change
        // errno.
        r.error = errno;
        r.last = last;
        if (r.code == 0) {
            EXPECT_EQ(argv, nullptr);
            EXPECT_EQ(argc, 0);
        } else {
            for (int i = 0; i < argc; ++i) r.words.push_back(argv[i]);
            EXPECT_EQ(argv[argc], nullptr);
        }
        // Runs on both paths, so after a failure it is called with null.
        FilenameContract(argv);
        return r;
    }
    std::string dir_;
    std::vector<std::string> files_;
    std::vector<std::string> vars_;
};

TEST_F(ArgFiles, WordsOfVariablesAndFiles) {
    var("KX_TEST_ARGS", "a b \"c d\"");
    // Within quotes, an escaped quote and an escaped backslash each lose one backslash, while \n
    // stays as two characters. The empty pair of quotes still counts as a word.
    std::string f = file("args", "-x 1\n  -y \"two words\" \"\"\n\"esc \\\" \\\\ \\n\"");
    Result r = expand({"first", "@KX_TEST_ARGS", "@" + f, "last"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.words,
              (Words{"first", "a", "b", "c d", "-x", "1", "-y", "two words", "", "esc \" \\ \\n", "last"}));
    // The plain word "last" follows the file but is no reference, so the file's name remains the
    // last one met.
    EXPECT_EQ(r.last, f);
    r = expand({"@KX_TEST_ARGS"});
    EXPECT_EQ(r.last, "a b \"c d\"");  // for a variable, its value
}

TEST_F(ArgFiles, WordSplitting) {
    // An "&" after white space at the end of a line glues the next word on; with text after it, or
    // none of that space before it, it is an ordinary character. A quote groups only where it
    // opens a word: x"y"z keeps its quotes, while "ab"cd gives two words.
    const struct {
        const char* text;
        bool ok;
        Words words;
    } cases[] = {
        {"abc &\ndef", true, {"abcdef"}},
        {"abc \t& \r\n  def ghi", true, {"abcdef", "ghi"}},
        {"abc & def", true, {"abc", "&", "def"}},
        {"abc&\ndef", true, {"abc&", "def"}},
        {"a &\n  b &\n c", true, {"abc"}},
        {"a &\n", true, {"a"}},
        {"x\"y\"z", true, {"x\"y\"z"}},
        {"\"ab\"cd", true, {"ab", "cd"}},
        {"\"open", false, {}},
        {"", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string f = file("w", c.text);
        Result r = expand({"@" + f});
        EXPECT_EQ(r.code, c.ok ? 1 : 0);
        EXPECT_EQ(r.words, c.words);
        int argc = -1;
        char** argv = nullptr;
        // The same text goes through the direct call as well, which must split it alike and put
        // the program name in front.
        EXPECT_EQ(StringToArgvForTool(c.text, &argc, &argv, "prog"), c.ok ? 1 : 0);
        if (c.ok) {
            Words got;
            for (int i = 0; i < argc; ++i) got.push_back(argv[i]);
            Words want = {"prog"};
            want.insert(want.end(), c.words.begin(), c.words.end());
            EXPECT_EQ(got, want);
        } else {
            EXPECT_EQ(argc, 0);
            EXPECT_EQ(argv, nullptr);
        }
        FilenameContract(argv);
    }
}

TEST_F(ArgFiles, LineEndsDoNotMatter) {
    std::string unix = file("u", "#if tool=unload\n-a 1\n#else\n-b\n#endif\n-c");
    std::string dos = file("d", "#if tool=unload\r\n-a 1\r\n#else\r\n-b\r\n#endif\r\n-c");
    std::string mac = file("m", "#if tool=unload\r-a 1\r#else\r-b\r#endif\r-c");
    for (const char* tool : {"unload", "other"}) {
        Result u = expand({"@" + unix}, tool);
        EXPECT_EQ(expand({"@" + dos}, tool).words, u.words);
        EXPECT_EQ(expand({"@" + mac}, tool).words, u.words);
    }
    // The comparisons above only show that the three forms agree, so this one fixes the actual
    // words, and also that tool names match in any case.
    EXPECT_EQ(expand({"@" + unix}, "UNLOAD").words, (Words{"-a", "1", "-c"}));
}

TEST_F(ArgFiles, Failures) {
    Result r = expand({"a", "@" + dir_ + "/missing"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_EQ(r.last, dir_ + "/missing");
    // The tool matches here, so the block is being copied when the text ends; the absent #endif
    // must still fail the whole file.
    std::string unclosed = file("unclosed", "#if tool=x\n-a\n");
    EXPECT_EQ(expand({"@" + unclosed}, "x").code, 0);
    std::string stray = file("stray", "-a\n#endif\n");
    EXPECT_EQ(expand({"@" + stray}).code, 0);
}

TEST_F(ArgFiles, ReferencesBackToThemselvesStop) {
    std::string self = dir_ + "/self";
    file("self", "-a @" + self);
    Result r = expand({"@" + self});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.error, ELOOP);
    EXPECT_EQ(r.last, self);

    std::string a = dir_ + "/a", b = dir_ + "/b";
    // Neither file names itself. The loop closes only when b leads back to a, so comparing a file
    // with its direct parent would not be enough.
    file("a", "1 @" + b);
    file("b", "2 @" + a);
    r = expand({"@" + a});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.error, ELOOP);

    var("KX_TEST_LOOP", "x @KX_TEST_LOOP");
    r = expand({"@KX_TEST_LOOP"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.error, ELOOP);

    // The same file twice side by side is no loop.
    std::string leaf = file("leaf", "w");
    std::string twice = file("twice", "@" + leaf + " @" + leaf);
    // Two arguments times two references read leaf four times, giving four words. What counts is
    // whether a file is still being expanded, not whether it was seen before.
    r = expand({"@" + twice, "@" + twice});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.words, (Words{"w", "w", "w", "w"}));
}

TEST_F(ArgFiles, NestingDepthAndFanOutAreBounded) {
    // A chain of distinct files one deeper than allowed.
    for (int i = 0; i <= ARGV_EXPAND_MAX_DEPTH; ++i)
        file("c" + std::to_string(i), "w" + std::to_string(i) + " @" + dir_ + "/c" + std::to_string(i + 1));
    // With a limit of 16 this is c17. The chain from c0 then has 18 files and the one from c2 has
    // 16.
    file("c" + std::to_string(ARGV_EXPAND_MAX_DEPTH + 1), "end");
    Result r = expand({"@" + dir_ + "/c0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.error, ELOOP);
    r = expand({"@" + dir_ + "/c2"});  // two shorter: fits
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.words.back(), "end");

    // Each level names the next one four times: 4^12 references without any loop.
    for (int i = 0; i < 12; ++i) {
        std::string next = "@" + dir_ + "/f" + std::to_string(i + 1);
        // The chain f0 to f12 is 13 files deep, within the depth limit, so only a bound on the
        // total work can stop it. The error is therefore E2BIG and not ELOOP.
        file("f" + std::to_string(i), next + " " + next + " " + next + " " + next);
    }
    file("f12", "x");
    r = expand({"@" + dir_ + "/f0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.error, E2BIG);
}

TEST_F(ArgFiles, ScrambledFiles) {
    std::string text = "-c \"UID=dba;PWD=sql\"";
    size_t size = 0;
    // The call with a null buffer only reports the size needed; the second call fills a buffer of
    // that size.
    encryptIniFile(text.data(), text.size(), nullptr, &size, INI_BIND_MACHINE_USER);
    std::string scrambled(size, '\0');
    ASSERT_EQ(encryptIniFile(text.data(), text.size(), scrambled.data(), &size, INI_BIND_MACHINE_USER), 1);
    std::string s = file("s", scrambled);
    std::string plain = file("p", "-v @" + s);

    Result r = expand({"@" + s});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.words, (Words{"-c", "UID=dba;PWD=sql"}));
    // Only the arguments given count, not files named inside them.
    EXPECT_EQ(expand({"@" + plain}).code, 1);
    EXPECT_EQ(expand({"@" + s, "@" + plain}).code, 1);  // the last file read was plain
    EXPECT_EQ(expand({"@" + plain, "@" + s}).code, 2);

    // Bound to another user: not readable here.
    encryptIniFile(text.data(), text.size(), nullptr, &size, INI_BIND_USER);
    std::string other(size, '\0');
    ASSERT_EQ(encryptIniFile(text.data(), text.size(), other.data(), &size, INI_BIND_USER), 1);
    std::string o = file("o", other);
    // Static so that the lambda can read it without a capture, since only a lambda without
    // captures converts to a plain function pointer.
    static uint32_t stranger = 0;
    stranger = static_cast<uint32_t>(geteuid()) + 1;
    const an_ini_identity id = {nullptr, [] { return stranger; }};
    IniScrambleSetIdentity(&id);
    r = expand({"@" + o});
    // Put back before the checks, so that the identity does not leak into later tests. expand()
    // has already saved errno by then.
    IniScrambleSetIdentity(nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.error, EACCES);
    // The same bytes read well again under the real user, so the failure above came from the
    // identity alone.
    EXPECT_EQ(expand({"@" + o}).code, 2);
}

TEST_F(ArgFiles, OutOfMemory) {
    testkit::FatalCapture quiet;
    std::string f = file("m", "a b \"c\" d");
    // Moves the failure point along the expansion. Success is allowed too, since a late point may
    // never be reached; on failure, expand() checks that no vector is left behind.
    for (int64_t skip = 0; skip < 12; ++skip) {
        SCOPED_TRACE(skip);
        int code;
        {
            testkit::HeapFault fault(skip, 1);
            code = expand({"x", "@" + f}).code;
        }
        EXPECT_TRUE(code == 0 || code == 1);
    }
}

TEST(ToolScan, Blocks) {
    // The first matching branch wins, and directives inside a skipped branch are only counted for
    // nesting, so a bad list there is no error. A bare name may be followed by other words, but a
    // tool= list only by a # comment. Names compare whole: tool a does not match ab.
    const struct {
        const char* text;
        const char* tool;
        int result;
        const char* out;
    } cases[] = {
        {"a\n  b\n", "t", 1, "a\n  b\n"},
        {"a\n \t \nb", "t", 1, "a\n\nb\n"},
        {"# comment\n  #another\na", "t", 1, "a\n"},
        {"#if t\nyes\n#else\nno\n#endif", "t", 1, "yes\n"},
        {"#IF T\nyes\n#ELSE\nno\n#ENDIF", "t", 1, "yes\n"},
        {"#if t\nyes\n#else\nno\n#endif", "u", 1, "no\n"},
        {"#if t\nyes\n#else\nno\n#endif", "", 1, "no\n"},
        {"#if t\n1\n#elif u\n2\n#elif u\n3\n#else\n4\n#endif", "u", 1, "2\n"},
        {"#if tool=a,b,c\nin\n#endif", "b", 1, "in\n"},
        {"#if tool=a,b,c\nin\n#endif", "c", 1, "in\n"},
        {"#if tool=a,b #only for a and b\nin\n#endif", "b", 1, "in\n"},
        {"#if tool=ab\nin\n#endif", "a", 1, ""},
        {"#if x\n#if t\ninner\n#else\nelse\n#endif\n#endif\nafter", "t", 1, "after\n"},
        {"#if x\n#if tool=,bad\n#endif\n#else\nok\n#endif", "t", 1, "ok\n"},  // skipped whole
        {"#if t\n#if u\nu\n#elif t\nt\n#endif\n#endif", "t", 1, "t\n"},
        {"#if t more words\nyes\n#endif", "t", 1, "yes\n"},
        {"#if t,u\n#endif", "t", 0, ""},
        {"#if tool=,a\n#endif", "a", 0, ""},
        {"#if tool=a,\n#endif", "a", 0, ""},
        {"#if tool=\n#endif", "a", 0, ""},
        {"#if tool=a b\n#endif", "a", 0, ""},
        {"#if toolx\n#endif", "a", 0, ""},
        {"#if\nx\n#endif", "a", 0, ""},
        {"#ifdef x\n#endif", "a", 0, ""},
        {"#else\n", "a", 0, ""},
        {"#elif a\n", "a", 0, ""},
        {"#endif\n", "a", 0, ""},
        {"#if a\n", "a", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char out[256];
        EXPECT_EQ(tool_scan(out, sizeof out, c.text, c.tool, 1), c.result);
        // After a failure out may hold partial text, so it is compared only on success.
        if (c.result) {
            EXPECT_STREQ(out, c.out);
        }
    }
}

TEST(ToolScan, OutputBounds) {
    char out[8];
    // Without keep_newlines each line end becomes a blank. In the next call, eight letters meet a
    // buffer with room for seven and the terminator.
    EXPECT_EQ(tool_scan(out, sizeof out, "a\nb\n", "t", 0), 1);
    EXPECT_STREQ(out, "a b ");
    EXPECT_EQ(tool_scan(out, sizeof out, "abcdefgh\n", "t", 1), 0);  // does not fit: refused
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_EQ(tool_scan(out, 0, "a", "t", 1), 0);
    EXPECT_EQ(tool_scan(nullptr, 8, "a", "t", 1), 0);
    EXPECT_EQ(tool_scan(out, 8, nullptr, "t", 1), 0);
    EXPECT_EQ(tool_scan(out, 8, "a", nullptr, 1), 0);
}

TEST(CommandLine, SplitInPlace) {
    // This splitter differs from the one for files: a tab does not separate words. In a quoted
    // word a doubled backslash becomes one, unless the word looks like a network path, with a
    // leading pair, a later single backslash and no other pair. After "@" the quotes go but
    // doubled backslashes stay.
    const struct {
        const char* line;
        Words words;
    } cases[] = {
        {"a  b", {"a", "b"}},
        {"a\tb c", {"a\tb", "c"}},
        {"\"\" x", {"", "x"}},
        {"\"a b\"c", {"a b", "c"}},
        {"\"open end", {"open end"}},
        {"say\\\"hi\\\" c:\\dir\\", {"say\"hi\"", "c:\\dir\\"}},
        {"\"a\\\\b\\\"c\"", {"a\\b\"c"}},
        {"\"\\\\server\\share\\dir\"", {"\\\\server\\share\\dir"}},
        {"\"\\\\server\\\\share\"", {"\\server\\share"}},  // another pair: no network path
        {"\"\\\\server\"", {"\\server"}},                  // no further backslash
        {"@\"my file\" x", {"@my file", "x"}},
        {"@\"a\\\"b\\\\c\"", {"@a\"b\\\\c"}},
        {"a\r\nb\n", {"a", "b"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A writable copy, because the split cuts the line in place. The words point into it, so
        // it must outlive argv.
        std::string line = c.line;
        char** argv = nullptr;
        int argc = make_argv(line.data(), "prog", &argv);
        ASSERT_EQ(argc, static_cast<int>(c.words.size()) + 1);
        Words got;
        for (int i = 1; i < argc; ++i) got.push_back(argv[i]);
        EXPECT_STREQ(argv[0], "prog");
        EXPECT_EQ(argv[argc], nullptr);
        EXPECT_EQ(got, c.words);
        unmake_argv(argc, argv);
    }
    char** argv = nullptr;
    EXPECT_EQ(make_argv(nullptr, "p", &argv), 1);
    unmake_argv(1, argv);
}

TEST(CommandLine, ExpandAppends) {
    char** argv = nullptr;
    std::string first = "a b", second = "c";
    int argc = make_argv(first.data(), "p", &argv);
    ASSERT_EQ(argc, 3);
    // Takes the address of argv because growing the array may move it. Both strings have to stay
    // alive, since the words now point into each of them.
    argc = expand_argv(second.data(), &argv, argc);
    ASSERT_EQ(argc, 4);
    EXPECT_STREQ(argv[3], "c");
    EXPECT_EQ(argv[4], nullptr);
    unmake_argv(argc, argv);

    testkit::FatalCapture quiet;
    testkit::HeapFault fault;
    std::string line = "x y";
    // argv still holds the pointer freed above, so the null check below shows that a failed call
    // overwrites it.
    EXPECT_EQ(make_argv(line.data(), "p", &argv), 0);
    EXPECT_EQ(argv, nullptr);
}

}  // namespace
