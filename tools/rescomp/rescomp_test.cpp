// The resource compiler, run as the build runs it: refused catalogues, and files the library's
// reader (written separately from the compiler) reads back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/resfile_writer.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/locale/langres.h"

using testkit::TempDir;

namespace {

struct Outcome {
    // The compiler's exit code, or -1 when it was ended by a signal. A failed launch gives 126 or
    // 127, which matches none of the 0, 1 and 2 the tests expect.
    int status;
    std::string errors;
};

// Empty when KX_BUILD_DIR is unset, which SetUp turns into a skip.
std::string compiler() {
    const char* build = getenv("KX_BUILD_DIR");
    return build ? std::string(build) + "/tools/rescomp/rescomp" : "";
}

// Writes the catalogue to in.msg, runs the compiler in a child process with its stderr sent to a
// file, and reads that file back once the child has ended. The options go ahead of -o, and output
// is a name inside dir.
Outcome run(const TempDir& dir, const std::string& catalogue, std::vector<std::string> options,
            const std::string& output = "out.res") {
    std::string in = dir.write("in.msg", std::vector<unsigned char>(catalogue.begin(), catalogue.end()));
    std::string err = dir.file("stderr.txt");
    std::vector<std::string> args = {compiler()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-o");
    args.push_back(dir.file(output));
    args.push_back(in);
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves by _exit on failure, so it neither flushes the stdio buffers it
        // inherited from the test process nor runs that process's exit handlers.
        if (!freopen(err.c_str(), "w", stderr)) _exit(126);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change between here and
        // execv.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream f(err);
    std::stringstream text;
    text << f.rdbuf();
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

const char kHeader[] = "8643 () charset=utf8;language=en\n";

class Compiler : public ::testing::Test {
  protected:
    void SetUp() override {
        if (compiler().empty() || access(compiler().c_str(), X_OK) != 0) GTEST_SKIP() << "compiler not built";
    }
    // A new fixture object is made for each test, but the runs within one test share this
    // directory and so the same out.res.
    TempDir dir_;
};

}  // namespace

TEST_F(Compiler, RefusesFaultyCatalogues) {
    struct Case {
        const char* what;
        std::string catalogue;
        int line;  // of the fault
    } cases[] = {
        {"type differs from the signature", std::string(kHeader) + "1 (s) a %1!d!\n", 2},
        {"64-bit placeholder for a 32-bit argument", std::string(kHeader) + "1 (d) %1!lld!\n", 2},
        {"text placeholder for a number", std::string(kHeader) + "1 (u) size %1\n", 2},
        {"placeholder beyond the signature", std::string(kHeader) + "1 (s) %1 %2\n", 2},
        {"placeholder without arguments", std::string(kHeader) + "1 () %1\n", 2},
        {"unknown placeholder type", std::string(kHeader) + "1 (s) %1!x!\n", 2},
        {"number used twice", std::string(kHeader) + "1 (s) %1 and %1\n", 2},
        {"duplicate message number", std::string(kHeader) + "7 () a\n\n7 () b\n", 4},
        {"non-ASCII text", std::string(kHeader) + "1 () caf\xc3\xa9\n", 2},
        {"control character", std::string(kHeader) + "1 () a\x01z\n", 2},
        {"empty text", std::string(kHeader) + "1 ()\n", 2},
        {"text too long", std::string(kHeader) + "1 () " + std::string(512, 'x') + "\n", 2},
        {"number 0", std::string(kHeader) + "0 () zero\n", 2},
        {"number above 16 bits", std::string(kHeader) + "70000 () big\n", 2},
        {"bad signature", std::string(kHeader) + "1 (s,q) a\n", 2},
        {"no signature", std::string(kHeader) + "1 a\n", 2},
        {"no number", std::string(kHeader) + "x () a\n", 2},
        {"unknown escape", std::string(kHeader) + "1 () a\\q\n", 2},
        {"malformed charset text", "8643 () charset=utf8\n", 1},
        {"empty charset label", "8643 () charset=;language=en\n", 1},
        {"missing charset text", "1 () a\n", 0},
    };
    for (const Case& c : cases) {
        Outcome r = run(dir_, c.catalogue, {});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.errors.find("in.msg:" + std::to_string(c.line) + ":"), std::string::npos)
            << c.what << ": " << r.errors;
        // Holds only while no run in this directory has succeeded: one case wrongly accepted would
        // leave its out.res behind and could fail the later cases here too.
        EXPECT_NE(access(dir_.file("out.res").c_str(), F_OK), 0) << c.what << ": nothing is written";
    }
    // The version given on the command line may not also be in the catalogue.
    Outcome r = run(dir_, std::string(kHeader) + "5000 () 170\n", {"--version", "170"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("in.msg:2:"), std::string::npos) << r.errors;
}

TEST_F(Compiler, RefusesBadUsage) {
    // Widths must add up to 16 bits: 8,7 gives 15 and 17 is too many. 0,16 and 8,0,8 do add up but
    // have a zero ahead of a used level; zeros at the end are accepted, as 16,0,0,0 below shows.
    const std::vector<std::vector<std::string>> options = {
        {"--widths", "8,7"},   {"--widths", "0,16"}, {"--widths", "8,0,8"}, {"--widths", "17"},
        {"--widths", "8,8,x"}, {"--version", "1a"},  {"--version", ""},     {"--unknown"},
    };
    // Status 2 keeps usage errors apart from the 1 of a faulty catalogue; an output path that
    // cannot be created counts as usage too.
    for (const auto& o : options) EXPECT_EQ(run(dir_, kHeader, o).status, 2) << o[0] << " " << o.back();
    EXPECT_EQ(run(dir_, kHeader, {}, "no-such-dir/out.res").status, 2);
}

TEST_F(Compiler, ReaderReadsWhatItWritesInEveryLayout) {
    // Numbers are out of order on purpose of coverage, and spaces vary: those around the number
    // and inside the signature are ignored, one space after the signature is a separator and a
    // second belongs to the text (301), and trailing ones are dropped (4464). Message 300 leaves
    // two of its arguments unused, which is allowed.
    std::string catalogue = std::string("# comment\n\n") + kHeader +
                            "1 () first\n"
                            "   2 ( s , d ) %2!d! of %1!s!, 100%% and 50% off\n"
                            "256 (u,llu,c) %1!8x! %2!16x! %3!c!\n"
                            "4464 () tab\\there\\nnext \\\\ end   \n"
                            "65535 (s) last %1!at!\n"
                            "300 (s,s,s) only %3 is shown\n"
                            "301 (d)  (code %1!d!)\n";
    const char* layouts[] = {"8,8", "4,4,4,4", "16", "5,5,6", "1,1,1,13", "16,0,0,0"};
    // Escapes are resolved by the compiler, while placeholders and %% are stored as written. 5000
    // is not in the catalogue; it comes from --version.
    const std::pair<unsigned, const char*> expected[] = {
        {1, "first"},
        {2, "%2!d! of %1!s!, 100%% and 50% off"},
        {256, "%1!8x! %2!16x! %3!c!"},
        {4464, "tab\there\nnext \\ end"},
        {65535, "last %1!at!"},
        {300, "only %3 is shown"},
        {301, " (code %1!d!)"},
        {5000, "172"},
    };
    for (const char* widths : layouts) {
        Outcome r = run(dir_, catalogue, {"--widths", widths, "--version", "172"});
        // Must end the test: after a failed run, out.res could still be the previous layout's
        // file, and the checks below would read that.
        ASSERT_EQ(r.status, 0) << widths << ": " << r.errors;
        UTTYResFile f;
        ASSERT_EQ(f.Open(dir_.file("out.res").c_str()), 1) << widths;
        EXPECT_EQ(f.charset(), UTLocale::GetCharsetInfoFromID(CSID_UTF8));
        EXPECT_EQ(f.GetVersion(), 172u);
        for (const auto& e : expected) {
            char buf[600];
            size_t n = f.GetString(e.first, buf, sizeof buf);
            EXPECT_EQ(std::string(buf, n), e.second) << widths << " #" << e.first;
        }
        char buf[8];
        // Each is next to a number that exists, so with widths 8,8 the lookup reaches a table that
        // is present and finds an empty slot: 257 shares the table of 256, and 65534 that of
        // 65535.
        for (unsigned absent : {3u, 255u, 257u, 4465u, 65534u})
            EXPECT_EQ(f.GetString(absent, buf, sizeof buf), 0u);
    }
}

TEST_F(Compiler, WritesTheLayoutByteForByte) {
    // Two levels of 8 bits: header, root table, one table per high byte in number order, then
    // the leaves in number order, each 2-aligned; integers in this machine's order.
    ASSERT_EQ(run(dir_, std::string(kHeader) + "257 () ab\n", {"--widths", "8,8"}).status, 0);
    std::ifstream in(dir_.file("out.res"), std::ios::binary);
    std::vector<unsigned char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string charset = "charset=utf8;language=en";  // message 8643 = 0x21C3
    // The header takes 20 bytes and a table 256 offsets of 4 bytes, so the tables start at 20,
    // 1044 and 2068 and the first leaf at 3092. That leaf is a 2-byte length plus "ab", already
    // even, which puts the next at 3096.
    const uint32_t root = 20, table01 = root + 1024, table21 = table01 + 1024;
    const uint32_t leaf257 = table21 + 1024, leaf8643 = leaf257 + 4;
    // Zero-filled, so header bytes not set below, the two unused widths and the empty table slots
    // are all required to be 0.
    std::vector<unsigned char> want(leaf8643 + 2 + charset.size(), 0);
    auto u32 = [&](size_t at, uint32_t v) { memcpy(&want[at], &v, 4); };
    auto u16 = [&](size_t at, uint16_t v) { memcpy(&want[at], &v, 2); };
    u32(0, 0x4F534552);
    u32(4, 0x12345678);
    want[12] = 8;
    want[13] = 8;
    u32(16, root);
    u32(root + 4 * 0x01, table01);
    u32(root + 4 * 0x21, table21);
    u32(table01 + 4 * 0x01, leaf257);
    u32(table21 + 4 * 0xC3, leaf8643);
    u16(leaf257, 2);
    memcpy(&want[leaf257 + 2], "ab", 2);
    u16(leaf8643, static_cast<uint16_t>(charset.size()));
    memcpy(&want[leaf8643 + 2], charset.data(), charset.size());
    // Stops the test on a short file, as the memcmp below reads four bytes of got.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(memcmp(got.data(), "RESO", 4), 0);  // the magic as this little-endian machine stores it
}
