/*
 * Checks the shared parts of the client streams: how errors are recorded and turned into text, how
 * the base class moves bytes and reads options, and how records and numbers are converted. Each
 * stream or error test builds its own callbacks and error object, then drives a memory-backed
 * stream whose step size and results are set by hand, so the base's loops can be followed exactly.
 * Option tests parse a text into an option list, read it through the stream and look at the
 * returned value, the recorded error and the captured log. An option list is destroyed by the test
 * that created it.
 */
#include "streams/css_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "streams/stream_test_util.h"
#include "utils/config/option_list.h"
#include "utils/os/portab_io.h"

namespace {

// The second Set must change nothing, not even add its text: parm(0) stays null although "later"
// was passed. Only Clear makes room for another error.
TEST(CSSError, TheFirstFailureStays) {
    CSSCallbacks cb;
    CSSError e(&cb);
    e.Set(63, ECONNREFUSED);
    e.Set(9, EPIPE, "later");
    EXPECT_EQ(e.code(), 63);
    EXPECT_EQ(e.system(), ECONNREFUSED);
    EXPECT_EQ(e.parm(0), nullptr);
    e.Clear();
    EXPECT_FALSE(e.pending());
    e.Set(248, 0, 1, 13, 2, 7);
    char parms[32];
    e.GetParms(parms, sizeof parms, false);
    EXPECT_STREQ(parms, "1,13,2,7");
    // Size 4 leaves room for three characters and the NUL, so "1,13,2,7" becomes "1,1".
    e.GetParms(parms, 4, false);
    EXPECT_STREQ(parms, "1,1");  // cut at the size, terminated
}

// The rows sit mostly at the edges of runs of codes, where a wrong bound shows. The offset is not
// constant: 57 gives 4057, but 58 gives 4060 and 241 gives 4131. Neighbours such as 22 and 239
// fall back to 9952.
TEST(CSSError, MessageNumbersOfCodes) {
    const struct {
        uint16_t code;
        unsigned message;
    } cases[] = {{0, 4000},   {21, 4021},  {22, 9952},  {24, 4024},  {57, 4057},  {58, 4060},  {70, 4072},
                 {71, 4059},  {72, 4058},  {73, 4074},  {74, 4073},  {89, 4089},  {90, 9952},  {199, 9952},
                 {200, 4090}, {218, 4108}, {238, 4128}, {239, 9952}, {241, 4131}, {246, 9952}, {262, 9952},
                 {266, 4156}, {267, 9952}, {277, 4157}, {311, 4191}, {312, 4286}, {320, 4294}, {321, 9952}};
    for (const auto& c : cases) EXPECT_EQ(CSSError::MessageOf(c.code), c.message) << c.code;
}

// In the expected texts each message starts with # and its number, and each parameter follows a
// bar. The system error's messages are appended directly after the stream's own.
TEST(CSSError, TextsCarryParametersAndTheSystemError) {
    StreamMessages messages;
    ASSERT_TRUE(messages.ok());
    CSSCallbacks cb;
    CSSError e(&cb);
    // The system's error with its text where the library has one, else its number alone.
    e.Set(8, 104, static_cast<int64_t>(12));
    EXPECT_EQ(error_text(e), "#4008|12#29925|104|#29920");
    e.Clear();
    e.Set(8, 5000, static_cast<int64_t>(12));
    EXPECT_EQ(error_text(e), "#4008|12#10008|5000");
    e.Clear();
    // 321 has no message of its own, so the generic one receives the code as its parameter.
    e.Set(321, 0);
    EXPECT_EQ(error_text(e), "#9952|321");
    e.Clear();
    e.Set(22, 0, "the reason");  // the generic message names the code, then the reason
    EXPECT_EQ(error_text(e), "#9952|22: the reason");
    e.Clear();
    e.Set(71, 0);
    EXPECT_EQ(error_text(e), "#4059");

    // A buffer the first message fills gets nothing appended.
    e.Clear();
    e.Set(8, 104, static_cast<int64_t>(12));
    // Nine bytes hold exactly the eight characters of "#4008|12" and the NUL, which leaves no room
    // for the system error's part.
    char small[9] = "";
    e.CreateErrorString(small, sizeof small);
    EXPECT_STREQ(small, "#4008|12");
    char untouched[4] = "abc";
    // With size 0 not even a terminator may be written, so the old content survives.
    e.CreateErrorString(untouched, 0);
    EXPECT_STREQ(untouched, "abc");

    // Values form: the parameter text is cut at its first four commas.
    char text[128];
    // Four cuts give five pieces, the last being "extra,more"; this message shows only the first
    // four.
    CSSError::CreateErrorString(text, sizeof text, 248, 0, "1,13,2,7,extra,more");
    EXPECT_STREQ(text, "#4138|1|13|2|7");
    // A null parameter text counts as one empty parameter, hence the bar with nothing after it.
    CSSError::CreateErrorString(text, sizeof text, 226, 0, nullptr);
    EXPECT_STREQ(text, "#4116|");
}

// A bottom stream over MemoryStream, so that the base's loops run on known steps.
TEST(ClientSyncStreamBase, WriteAndReadLoopOverShortSteps) {
    CSSCallbacks cb;
    CSSError e(&cb);
    const struct {
        const char* what;
        size_t step;
        std::vector<int64_t> results;
        int64_t expected;
        size_t moved;
    } cases[] = {
        {"whole", 100, {}, 10, 10},
        {"one byte a step", 1, {}, 10, 10},
        {"nothing moves", 100, {0}, 0, 0},
        {"failure", 3, {-1}, -1, 0},
    };
    // Every row uses fresh streams, one for each direction, because the scripted results and moved
    // bytes belong to the stream. A row's expected value is what the loop returns; moved is what
    // actually arrived.
    for (const auto& c : cases) {
        MemoryStream w(&e, &cb);
        w.step = c.step;
        w.write_results = c.results;
        EXPECT_EQ(w.Write("0123456789", 10), c.expected) << c.what;
        EXPECT_EQ(w.written.size(), c.moved) << c.what;

        MemoryStream r(&e, &cb);
        r.step = c.step;
        r.input = "0123456789";
        r.read_results = c.results;
        char buffer[10];
        EXPECT_EQ(r.Read(buffer, sizeof buffer), c.expected) << c.what;
    }
    MemoryStream w(&e, &cb);
    // A length of 0 must return before the loop reaches WriteImmediate, which the call count
    // proves.
    EXPECT_EQ(w.Write("x", 0), 0);
    EXPECT_EQ(w.write_calls, 0);
    MemoryStream r(&e, &cb);
    r.input = "abcd";
    char buffer[10];
    EXPECT_EQ(r.Read(buffer, sizeof buffer), 4);  // the peer's end after 4
}

// Exposes the option readers of the base.
class OptionReader : public MemoryStream {
  public:
    using ClientSyncStreamBase::getLoggingOption;
    using ClientSyncStreamBase::getValue;
    using MemoryStream::MemoryStream;
    bool option_error() const { return option_error_; }
    uint32_t filter() const { return log_context_.filter(); }
};

// The reads share one stream and one error, so their order matters: the good options come first,
// then the bad port, then the bad flag, whose own error can no longer be recorded.
TEST(ClientSyncStreamBase, OptionsAreReadMarkedAndConverted) {
    CSSCallbacks cb;
    CSSError e(&cb);
    CaptureLog log;
    OptionReader s(&e, &cb, &log);
    OptionList* options = CreateOptionList();
    ASSERT_EQ(options->Parse(
                  "host=HTTPS://server.example;proxy_host=http://proxy;port=12x;flag=maybe;range=5-9", true),
              0);
    const char* text = nullptr;
    EXPECT_EQ(s.getValue(options, &text, "host"), 0);
    EXPECT_STREQ(text, "server.example");
    EXPECT_EQ(s.getValue(options, &text, "proxy_host"), 0);
    EXPECT_STREQ(text, "proxy");
    // A missing option returns 3 but is no mistake: option_error stays false below.
    EXPECT_EQ(s.getValue(options, &text, "absent"), 3);
    uint32_t low = 0, high = 0;
    EXPECT_EQ(s.getValue(options, &low, &high, "range"), 0);
    EXPECT_EQ(low, 5u);
    EXPECT_EQ(high, 9u);
    EXPECT_FALSE(s.option_error());

    uint32_t number = 7;
    // "12x" is refused as a whole instead of being read as 12, and the caller's 7 is left in
    // place.
    EXPECT_EQ(s.getValue(options, &number, "port", false), 2);
    EXPECT_EQ(number, 7u);
    EXPECT_TRUE(s.option_error());
    EXPECT_EQ(e.code(), 2);
    EXPECT_STREQ(e.parm(0), "12x");
    bool flag = false;
    s.getValue(options, &flag, "flag");
    EXPECT_EQ(e.code(), 2);                                 // the first error stays
    // Options whose conversion failed count as looked at too, so port and flag are not reported as
    // unused.
    EXPECT_EQ(options->FindFirst(OPTION_UNUSED), nullptr);  // every option was looked at
    options->Destroy();
}

TEST(ClientSyncStreamBase, SecretOptionsNeverReachTheLog) {
    CSSCallbacks cb;
    CSSError e(&cb);
    CaptureLog log;
    OptionReader s(&e, &cb, &log);
    OptionList* options = CreateOptionList();
    const char* names[] = {"http_password", "HTTP_Proxy_Password", "identity_password",
                           "_auth_content", "custom_header",       "set_cookie",
                           "cookies"};
    std::string text;
    for (const char* n : names) text += std::string(n) + "=s3cret-" + n + ";";
    text += "host=visible";
    ASSERT_EQ(options->Parse(text.c_str(), true), 0);
    // Masking concerns the log alone; the caller must still receive the real value.
    for (const char* n : names) {
        const char* value = nullptr;
        ASSERT_EQ(s.getValue(options, &value, n), 0) << n;
        EXPECT_EQ(std::string(value), std::string("s3cret-") + n);  // the caller gets the value
    }
    const char* host = nullptr;
    s.getValue(options, &host, "host");
    // All secret values share the prefix "s3cret", so one search catches a leak of any of them.
    // The visible host below shows that the log was really being written.
    EXPECT_EQ(log.all().find("s3cret"), std::string::npos) << log.all();
    EXPECT_TRUE(log.contains("getOptions: http_password = ********"));
    EXPECT_TRUE(log.contains("getOptions: host = visible"));
    options->Destroy();
}

// The level maps to a mask of level bits: 1 gives 1, 3 gives 7 and 9 gives 63, all six bits. The
// layer's own option wins over _log_all, as the second row shows with 1 against 5.
TEST(ClientSyncStreamBase, LoggingLevelComesFromTheLayerOrFromAll) {
    CSSCallbacks cb;
    CSSError e(&cb);
    const struct {
        const char* options;
        uint32_t mask;
        const char* line;
    } cases[] = {{"_log_all=3", 7, "[http] Logging enabled (level 3)"},
                 {"_log_http=1;_log_all=5", 1, nullptr},
                 {"_log_http=9", 63, "Logging enabled (level 9)"},
                 {"", 0, nullptr}};
    for (const auto& c : cases) {
        CaptureLog log;
        OptionReader s(&e, &cb, &log);
        OptionList* options = CreateOptionList();
        ASSERT_EQ(options->Parse(c.options, true), 0);
        EXPECT_TRUE(s.getLoggingOption(options, "_log_http", "http"));
        EXPECT_EQ(s.filter(), c.mask) << c.options;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.all();
        }
        options->Destroy();
    }
    // Without a log there is nothing to enable, so the reader answers false.
    OptionReader quiet(&e, &cb, nullptr);
    OptionList* options = CreateOptionList();
    EXPECT_FALSE(quiet.getLoggingOption(options, "_log_http", "http"));
    options->Destroy();
}

TEST(ClientSyncStreamBase, DestroyReleasesTheWholeStackThroughTheCallbacks) {
    // The counter is static because a lambda used as a plain function pointer cannot capture a
    // local.
    static int frees = 0;
    CSSCallbacks cb;
    cb.free_fn = [](void*, void* memory) {
        ++frees;
        free(memory);
    };
    CSSError e(&cb);
    // A static keeps its value when the test is repeated in one process, so the count starts over
    // here.
    frees = 0;
    auto* bottom = css_new<MemoryStream>(&cb, &e, &cb, static_cast<UTLog*>(nullptr));
    ASSERT_NE(bottom, nullptr);
    bottom->Destroy();
    EXPECT_EQ(frees, 1);
}

TEST(StreamConverters, HexDecimalAndRecords) {
    EXPECT_EQ(SSConvertAzToUL("2439abc"), 2439u);
    EXPECT_EQ(SSConvertAzToUL(""), 0u);
    // 4294967297 is 2^32 + 1, so 1 remains.
    EXPECT_EQ(SSConvertAzToUL("4294967297"), 1u);  // wraps
    char hex[20];
    SSConvertUint32ToZeroPaddedHexString(hex, 8, 1);
    EXPECT_STREQ(hex, "00000001");
    // Width 2 keeps the low 8 bits, so 0xABCD gives "cd".
    SSConvertUint32ToZeroPaddedHexString(hex, 2, 0xABCD);
    EXPECT_STREQ(hex, "cd");
    const unsigned char bytes[] = {0x00, 0x7f, 0xa5};
    SSConvertBytesToHexString(hex, bytes, sizeof bytes);
    EXPECT_STREQ(hex, "007fa5");

    char buffer[128];
    ol_strfixbuf_t fix;
    fix.init(buffer, sizeof buffer);
    ol_ios_status status;
    ol_outstream_strfixbuf out(&status, &fix);
    CSSOutRecord(&out, "a", "1", "2");
    // A null first value ends the record at once, and the second value is dropped with it.
    CSSOutRecord(&out, "b", nullptr, "ignored");
    CSSOutRecord(&out, "c", "v", 7u);
    // With a number, a null value is only skipped and the number still follows the name.
    CSSOutRecord(&out, "d", nullptr, 8u);
    // A begun record stays open: it ends in 0x1F, without 0x1E, so that more values can follow.
    CSSOutBeginRecord(&out, "e", "w");
    CSSOutBeginRecord(&out, "f", nullptr);
    // The expected text is split after separators because a hex escape takes in every hex digit
    // that follows: "\x1f1" would be read as one escape.
    EXPECT_EQ(std::string(buffer),
              "a\x1f"
              "1\x1f"
              "2\x1e"
              "b\x1e"
              "c\x1fv\x1f"
              "7\x1e"
              "d\x1f"
              "8\x1e"
              "e\x1fw\x1f"
              "f\x1f");
}

}  // namespace
