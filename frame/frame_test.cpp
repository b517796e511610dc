/*
 * Checks that the library's services start and stop as a unit, that a failed start is undone, and
 * that the frame's messages and version record have the expected content. Most tests use a fixture
 * that installs numbered texts, act through ToolsInit or OSLangString.Init, then compare what
 * MessageCapture recorded; the number given to a capture is the answer its callback returns. The
 * start count, client id, language source, collation and crypto environment are process-wide, so
 * the fixture insists on a zero count first and unwinds starts afterwards. The step runner is
 * tested apart, with fake steps that only write a log.
 */
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "frame/std_messages.h"
#include "frame/version_record.h"
#include "security/tyci_env.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"
#include "testkit/resfile_writer.h"
#include "utils/etc/collation.h"
#include "utils/locale/langstring.h"
#include "utils/os/version_record.h"

using testkit::MessageCapture;
using testkit::ScopedResources;

namespace {

// Only the argument part is listed: the fixture puts "#" and the number in front, so 5381 with two
// arguments arrives as "#5381|first|second". The placeholder type has to match what the caller
// passes, hence !d! for error codes. Number 4242 is left out on purpose, as the tests use it for a
// missing text.
const std::vector<testkit::NumberedText> kTexts = {
    {5521, ""},       {5381, "|%1|%2"}, {5506, "|%1"},    {17587, "|%1!d!"}, {17588, "|%1!d!|%2"},
    {5300, "|%1|%2"}, {5031, "|%1!d!"}, {5039, "|%1!d!"}, {5019, "|%1!d!"},  {9000, "|%1|%2!d!"},
};

// Starts the library's services over the numbered texts; stops them at the end.
class Frame : public ::testing::Test {
  protected:
    // A start left over from another test would turn the next ToolsInit into a mere count
    // increase, and the start under test would not run.
    void SetUp() override { ASSERT_EQ(ToolsStartCount(), 0); }
    // A test may end with starts still counted, so this repeats until the count is zero.
    void TearDown() override {
        while (ToolsStartCount() > 0) ToolsFini(nullptr);
        // Tests that call OSLangString.Init themselves leave the count at zero, so the loop above
        // does not close the source for them.
        OSLangString.Fini();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the texts outlast the
    // services that read them.
    ScopedResources res_{testkit::numbered_messages(kTexts)};
};

}  // namespace

// The accepted values have 0x00DB on top and 01 in the lowest byte, with the id between them; the
// refused ones each break one part of that, including a bit above the pattern and the whole
// pattern shifted by a byte.
TEST(ClientId, CodesAreRecognisedByTheirPattern) {
    const struct {
        uintptr_t value;
        bool code;
    } cases[] = {
        {0x00DB1901, true},  {0x00DB3201, true},      {0x00DB0001, true},  {0x00DBFF01, true},
        {0x01DB3201, false}, {0x00DB3202, false},     {0x00DA3201, false}, {0x00DB3200, false},
        {0, false},          {0xDB0001u << 8, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsClientIdCode(c.value), c.code) << std::hex << c.value;
}

// The pointer argument carries a number here, so ToolsInit has to recognise it before reading it
// as a record. The answer 1 is distinct from the 0 of a real start.
TEST_F(Frame, ClientIdCodesSetTheIdAndStartNothing) {
    EXPECT_EQ(ToolsInit(DB_TOOLS_CLIENT_ID_CODE(50)), 1);
    EXPECT_EQ(dbtools_client_id.load(), 50);
    // The id is the middle byte: 0x19 is 25, as 0x32 would be 50.
    EXPECT_EQ(ToolsInit(reinterpret_cast<a_tools_init_parms*>(0x00DB1901)), 1);
    EXPECT_EQ(dbtools_client_id.load(), 25);
    EXPECT_EQ(ToolsStartCount(), 0);
    EXPECT_FALSE(OSLangString.initialised());
}

// The count runs 0, 1, 2, 1, 0 and stays there; the language source serves as the visible sign of
// whether the services are up.
TEST_F(Frame, NestedStartsAndStopsOnlyTheOutermostPairActs) {
    MessageCapture cap;
    a_tools_init_parms parms = {MessageCapture::callback()};
    EXPECT_EQ(ToolsFini(nullptr), 0);  // nothing started: stays at zero
    EXPECT_EQ(ToolsStartCount(), 0);
    EXPECT_EQ(ToolsInit(&parms), 0);
    EXPECT_TRUE(OSLangString.initialised());
    EXPECT_EQ(ToolsInit(nullptr), 0);  // a later caller's record is not read
    EXPECT_EQ(ToolsStartCount(), 2);
    EXPECT_EQ(ToolsFini(&parms), 0);
    EXPECT_TRUE(OSLangString.initialised());
    EXPECT_EQ(ToolsFini(&parms), 0);
    EXPECT_FALSE(OSLangString.initialised());
    // One stop more than there were starts: the count must not drop below zero, or the next start
    // would not be seen as the first.
    EXPECT_EQ(ToolsFini(&parms), 0);
    EXPECT_EQ(ToolsStartCount(), 0);
    EXPECT_TRUE(cap.messages().empty());
}

TEST_F(Frame, StartSetsTheOperatingSystemCollationIgnoringCase) {
    a_tools_init_parms parms = {MessageCapture::callback()};
    // Puts a collation in place that tells the two spellings apart, so that the equality checked
    // after ToolsInit can only come from the start itself.
    ASSERT_NE(OSCollation.set_os_collation('y'), 0);
    ASSERT_NE(OSCollation->trancmp("README", "readme"), 0);
    ASSERT_EQ(ToolsInit(&parms), 0);
    EXPECT_EQ(OSCollation->trancmp("README", "readme"), 0);
    EXPECT_EQ(ToolsFini(&parms), 0);
}

TEST_F(Frame, AFailedStartCountsNothingAndIsTriedAgain) {
    MessageCapture cap;
    a_tools_init_parms parms = {MessageCapture::callback()};
    {
        // Hides the fixture's texts until the block ends, which makes the start fail; afterwards
        // the same call succeeds.
        ScopedResources none;
        EXPECT_EQ(ToolsInit(&parms), 3);
        EXPECT_EQ(ToolsStartCount(), 0);
        EXPECT_EQ(ToolsInit(&parms), 3);   // not "already started"
        EXPECT_EQ(ToolsInit(nullptr), 3);  // no callback: nothing to tell, still a failure
    }
    // Three failed starts but two messages, since the last one had no callback to deliver to.
    ASSERT_EQ(cap.messages().size(), 2u);
    for (const auto& m : cap.messages()) {
        EXPECT_FALSE(m.null_text);
        EXPECT_FALSE(m.text.empty());
        EXPECT_EQ(m.id, 0u);  // a literal text, not a catalogue message
    }
    EXPECT_FALSE(OSLangString.initialised());
    EXPECT_EQ(ToolsInit(&parms), 0);
    // This start is left open; TearDown stops it.
    EXPECT_EQ(ToolsStartCount(), 1);
}

namespace {

// The fake steps are plain functions without a context argument, so their log and the failure to
// simulate are kept in globals that the test resets for each case.
std::vector<std::string> step_log;
// Index of the step that fails; -1 matches none.
int fail_at = -1;
int fail_result = 0;

// The index is a template parameter because nothing passed to a step tells it which one it is. The
// log entry is written before the result is chosen, so a failing start is logged too.
template <int N>
int fake_start(a_message_callback) {
    step_log.push_back("start" + std::to_string(N));
    return N == fail_at ? fail_result : 0;
}
template <int N>
void fake_stop() {
    step_log.push_back("stop" + std::to_string(N));
}

}  // namespace

// With a failure at step 2 the log reads start0, start1, start2, stop1, stop0. The failed step's
// own stop is not called, so a start that fails must itself release whatever it had taken.
TEST(StartupSteps, AFailedStepStopsTheStartedOnesInReverse) {
    const a_startup_step steps[] = {
        {"a", fake_start<0>, fake_stop<0>},
        {"b", fake_start<1>, fake_stop<1>},
        {"c", fake_start<2>, fake_stop<2>},
    };
    // Each failing case uses a different result, which shows that StartSteps hands back the step's
    // own value and not a fixed one.
    const struct {
        int fail_at;
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {-1, 0, {"start0", "start1", "start2"}},
        {0, 3, {"start0"}},
        {1, 2, {"start0", "start1", "stop0"}},
        {2, 1, {"start0", "start1", "start2", "stop1", "stop0"}},
    };
    for (const auto& c : cases) {
        step_log.clear();
        fail_at = c.fail_at;
        fail_result = c.result;
        EXPECT_EQ(StartSteps(steps, 3, nullptr), c.result);
        EXPECT_EQ(step_log, c.log) << c.fail_at;
    }
    step_log.clear();
    // Without a failure the whole table is stopped, again last to first.
    StopSteps(steps, 3);
    EXPECT_EQ(step_log, (std::vector<std::string>{"stop2", "stop1", "stop0"}));
}

// Position in the table matters, because a failing step has only the ones before it to undo. The
// crypto step must follow the language resources: its failure is reported as a numbered text.
TEST(StartupSteps, TheLibraryStartsItsServicesInOrder) {
    size_t count = 0;
    const a_startup_step* steps = ToolsStartupSteps(&count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back(steps[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{"threads library", "file layer", "data sources",
                                               "message buffer", "language resources", "crypto environment",
                                               "operating-system collation", "date names"}));
}

TEST_F(Frame, RecordVersionsOutsideTheRangeAreRefusedWith5521) {
    ASSERT_EQ(OSLangString.Init("en", nullptr, 0), LS_INIT_SUCCESS);
    MessageCapture cap(4);
    // Both edges are probed from either side: 16000 and 17008 are the first and last accepted
    // versions, 15999 and 17009 the nearest refused ones.
    const struct {
        unsigned short version;
        bool refused;
    } cases[] = {{0, true},      {15999, true}, {16000, false}, {17000, false},
                 {17008, false}, {17009, true}, {65535, true}};
    size_t refusals = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(ToolsVersionRefused(c.version, MessageCapture::callback()), c.refused) << c.version;
        // Adds one for a refused version and nothing for an accepted one, so the next check
        // catches a missing, doubled or unwanted message at the version that caused it.
        refusals += c.refused;
        ASSERT_EQ(cap.messages().size(), refusals);
    }
    for (const auto& m : cap.messages()) {
        EXPECT_EQ(m.id, 5521u);
        EXPECT_EQ(m.text, "#5521");  // the version is not part of the message
    }
    // The result is the callback's own answer, 4 from this capture, and 0 when there is no
    // callback.
    EXPECT_EQ(BadVersion(1, MessageCapture::callback()), 4);
    EXPECT_EQ(BadVersion(1, nullptr), 0);
}

TEST_F(Frame, StandardMessagesOfTheFrame) {
    ASSERT_EQ(OSLangString.Init("en", nullptr, 0), LS_INIT_SUCCESS);
    MessageCapture cap(7);
    auto cb = MessageCapture::callback();
    struct Expected {
        unsigned id;
        bool null_text;
        std::string text;
    };
    std::vector<Expected> expected;

    // CantMakeDirectory takes its reason from errno: EACCES is 13, which selects text 5019, and
    // that formatted text becomes the second argument of 5381.
    errno = EACCES;
    EXPECT_EQ(CantMakeDirectory("/x/d", cb), 7);
    expected.push_back({5381, false, "#5381|/x/d|#5019|13"});
    EXPECT_EQ(NotADirectory("/x/f", cb), 7);
    expected.push_back({5506, false, "#5506|/x/f"});
    // The explicit source: formatted from its text; a number it lacks arrives as null.
    EXPECT_EQ(MessageByID(OSLangString, cb, 9000, "a", 5), 7);
    expected.push_back({9000, false, "#9000|a|5"});
    EXPECT_EQ(MessageByID(OSLangString, cb, 4242, "a"), 7);
    expected.push_back({0, true, ""});
    EXPECT_EQ(MessageByID(OSLangString, nullptr, 9000, "a", 5), 0);
    // Crypto start-up failures: the provider's text first, else the code (and parameter).
    EXPECT_EQ(ReportCryptoStartFailure(cb, "provider says %1", 12, "p"), 7);
    expected.push_back({0, false, "provider says %1"});
    // An empty provider text counts as none, so the code and its parameter are shown; in the next
    // call the null parameter selects 17587, which has room for the code alone.
    ReportCryptoStartFailure(cb, "", 26, "libcrypto.so");
    expected.push_back({17588, false, "#17588|26|libcrypto.so"});
    ReportCryptoStartFailure(cb, nullptr, 58, nullptr);
    expected.push_back({17587, false, "#17587|58"});

    // Fatal on a mismatch, because the loop indexes both lists by the same position.
    ASSERT_EQ(cap.messages().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(cap.messages()[i].id, expected[i].id) << i;
        EXPECT_EQ(cap.messages()[i].null_text, expected[i].null_text) << i;
        EXPECT_EQ(cap.messages()[i].text, expected[i].text) << i;
    }
}

TEST_F(Frame, DatabaseOpenErrorsAsNumbersAndTexts) {
    ASSERT_EQ(OSLangString.Init("en", nullptr, 0), LS_INIT_SUCCESS);
    EXPECT_EQ(MapADBInitError(-29997), 5300u);
    EXPECT_EQ(MapADBInitError(ENOENT), UTLangStringBase::GetStrerrorStringID(ENOENT));
    EXPECT_EQ(MapADBInitError(-29967), UTLangStringBase::GetStrerrorStringID(-29967));  // 5096: none
    char buf[64];
    EXPECT_STREQ(MapADBInitErrorToString(OSLangString, -29997, buf, sizeof buf, "f.db", "x"), "#5300|f.db|x");
    // An errno value gets the operating system's reason with its number, so the file name and the
    // last argument do not appear.
    EXPECT_STREQ(MapADBInitErrorToString(OSLangString, ENOENT, buf, sizeof buf, "f.db", "x"), "#5031|2");
    // Six bytes hold the five characters "#5300" and the terminator; the rest is cut.
    EXPECT_STREQ(MapADBInitErrorToString(OSLangString, -29997, buf, 6, "f.db", "x"), "#5300");
}

TEST(VersionRecord, EntriesInTheirOrder) {
    const char* keys[] = {"@@==Version==@1@MODULE",
                          "VERSION_CLASS",
                          "VERSION_MAJOR",
                          "VERSION_MINOR",
                          "VERSION_PATCH",
                          "BUILD_NUMBER",
                          "POINTERSIZE",
                          "PLATFORM",
                          "DATE",
                          "TIME",
                          "HOST",
                          "THREADS",
                          "PRODUCTION",
                          "COMPILER",
                          "UNAME",
                          "IDENT",
                          "COPYRIGHT",
                          "EXTENSIONS"};
    for (unsigned i = 0; i < std::size(keys); ++i) {
        const char* entry = ToolsVersionEntry(i + 1);
        ASSERT_NE(entry, nullptr) << i;
        // With "=" included, a longer key that merely begins alike does not match.
        std::string key = std::string(keys[i]) + "=";
        EXPECT_EQ(std::string(entry).compare(0, key.size(), key), 0) << entry;
    }
    // Entries count from 1, so both 0 and the number after the last one give null.
    EXPECT_EQ(ToolsVersionEntry(std::size(keys) + 1), nullptr);
    EXPECT_EQ(ToolsVersionEntry(0), nullptr);
    EXPECT_STREQ(ToolsVersionEntry(1), "@@==Version==@1@MODULE=libkxtool17_r.so.1");
    EXPECT_STREQ(ToolsVersionEntry(3), "VERSION_MAJOR=17");
    EXPECT_STREQ(ToolsVersionEntry(18), "EXTENSIONS=A8");
    // After the closing empty entry come the 8 bytes of the extension item.
    size_t size = 0;
    const char* record = reinterpret_cast<const char*>(ut_own_version_record(&size));
    const char* last = ToolsVersionEntry(18);
    // The 2 covers the last entry's terminator and the empty entry that closes the list.
    // "EXTENSIONS=A8" has 13 characters, so the list ends 15 bytes after that entry begins.
    size_t end_of_list = static_cast<size_t>(last - record) + strlen(last) + 2;
    EXPECT_EQ(size, end_of_list + 8 + 1);  // and the literal's own terminator
    EXPECT_EQ(ToolsLoadCount(), 1u);
}

// The crypto step starts the process-wide environment (the built-in provider when no library is
// installed) and stops it; a provider library it cannot bind fails the start with its code and path.
TEST_F(Frame, TheCryptoEnvironmentStartsWithTheTools) {
    MessageCapture cap;
    a_tools_init_parms parms = {MessageCapture::callback()};
    testkit::TempDir root;
    // Points the installation root at an empty directory, so no provider library is found there.
    testkit::ScopedEnv kxdir("KXDIR17", root.path().c_str());
    DBTYCIEnvironment::_forgetProvidersForTests();
    ASSERT_EQ(ToolsInit(&parms), 0);
    DBTYCIError error;
    const uint8_t key[16] = {1};
    DBTYCIBlockEncrypter* e = TYCIEnv.CreateBlockEncrypter("AES", key, sizeof key, nullptr, &error);
    EXPECT_NE(e, nullptr);
    delete e;
    ToolsFini(nullptr);
    // The same request that succeeded a moment ago now yields null and code 58, since the last
    // stop also stopped the environment.
    EXPECT_EQ(TYCIEnv.CreateBlockEncrypter("AES", key, sizeof key, nullptr, &error), nullptr);
    EXPECT_EQ(error.code(), 58u);  // stopped

    std::string library = root.file("libcryptrsa17_r.so");
    std::filesystem::copy_file(std::string(KX_FAKE_TYCI_DIR) + "/libkxtest_tyci_noerror.so", library);
    // The first start has already settled on a provider, so that is dropped before the directory,
    // which now holds a library, is tried.
    DBTYCIEnvironment::_forgetProvidersForTests();
    EXPECT_EQ(ToolsInit(&parms), 1);
    EXPECT_EQ(ToolsStartCount(), 0);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].text, "#17588|26|" + library);
    // Keeps the failed library from influencing later tests in this process.
    DBTYCIEnvironment::_forgetProvidersForTests();
}
