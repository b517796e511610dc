/*
 * Checks the escaper by exact expected texts, by decoding random data back, and by outputs that
 * stop early. The testkit streams cut input and output into varying steps, so the result must not
 * depend on where a piece ends. The direct form serves as the reference for the stream form, which
 * has to give the same bytes when asked to escape the double quote.
 */
#include "utils/streams/json_encode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit/failing_stream.h"
#include "utils/streams/ut_memstream.h"

using namespace testkit;  // the stream doubles by their short names

namespace {

// Reverses the escaping, strictly: anything the encoder must not produce fails the test.
std::string json_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // Any byte below 0x20 and any double quote must have been escaped, so meeting one
            // unescaped is an encoder error, not data.
            EXPECT_GE(c, 0x20) << "raw control byte at " << i;
            EXPECT_NE(c, '"') << "raw quote at " << i;
            out.push_back(s[i]);
            continue;
        }
        if (++i >= s.size()) {
            ADD_FAILURE() << "dangling backslash";
            break;
        }
        switch (s[i]) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '\'':
                out.push_back('\'');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'u': {
                // Here i is at the 'u' and the digits occupy i+1 to i+4, so i+4 must still be a
                // valid index.
                if (i + 4 >= s.size()) {
                    ADD_FAILURE() << "short \\u escape";
                    return out;
                }
                std::string hex = s.substr(i + 1, 4);
                // Only bytes below 0x20 take this form, so the first two digits are 00.
                EXPECT_EQ(hex.substr(0, 2), "00");
                EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos) << "lower-case hex " << hex;
                out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
                // This leaves i on the last digit, and the loop's own increment then steps past
                // the escape.
                i += 4;
                break;
            }
            default:
                ADD_FAILURE() << "unknown escape \\" << s[i];
        }
    }
    return out;
}

TEST(JsonEncode, EscapesExactlyTheBytesThatNeedIt) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The zero byte needs an explicit length, because a plain literal would end at it and give an
    // empty string.
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x01\x07\x0b\x0e\x1b\x1f", "\\u0001\\u0007\\u000B\\u000E\\u001B\\u001F"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"'", "'"},
        {" ~\x7f", " ~\x7f"},
        {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},  // UTF-8 passes unchanged
        {"\x80\xff\xfe", "\x80\xff\xfe"},                  // so do bytes that are no valid UTF-8
        {"a\x01\"", "a\\u0001\\\""},
        {"line1\nline2\\end\"", "line1\\nline2\\\\end\\\""},
    };
    for (const auto& c : cases) {
        FailingOStream out;
        // The result counts bytes written, not bytes read: one newline in gives 2.
        EXPECT_EQ(json_encode(c.in.data(), c.in.size(), out), c.out.size());
        EXPECT_EQ(out.data(), c.out);
    }
    // Runs of unchanged bytes go out in one put each.
    FailingOStream out;
    json_encode("abc\ndef", 7, out);
    // The three puts are "abc", the two-character escape and "def".
    EXPECT_EQ(out.calls(), 3u);
}

TEST(JsonEncode, StreamFormEscapesTheQuoteItIsAskedFor) {
    struct Case {
        char quote;
        std::string out;
    };
    const std::string in = "say \"it's\"\t\\";
    // The tab and the backslash are escaped in each row; only the treatment of the quotes varies.
    // 0 escapes both kinds, and the backtick matches neither, so both pass unchanged.
    const Case cases[] = {
        {'"', "say \\\"it's\\\"\\t\\\\"},
        {'\'', "say \"it\\'s\"\\t\\\\"},
        {0, "say \\\"it\\'s\\\"\\t\\\\"},
        {'`', "say \"it's\"\\t\\\\"},
    };
    for (const auto& c : cases)
        for (int kind = 0; kind < 3; ++kind) {
            // The same text arrives through three kinds of source, and the output must be
            // identical for each.
            std::unique_ptr<UTIStream> src;
            if (kind == 0) src = std::make_unique<UTBufIStream>(in.data(), in.size());
            if (kind == 1) src = std::make_unique<ChunkedBufferedIStream>(in, StepSizes(2));
            if (kind == 2) src = std::make_unique<ChunkedIStream>(in, StepSizes(3));
            FailingOStream out;
            EXPECT_EQ(json_encode(*src, out, c.quote), c.out.size());
            EXPECT_EQ(out.data(), c.out) << "quote " << int(c.quote) << " kind " << kind;
            // The encoder must read on until the input reports its end, not merely until the last
            // byte has been delivered.
            EXPECT_TRUE(src->eof);
        }
}

TEST(JsonEncode, RandomBytesSurviveTheRoundTrip) {
    // 4095, 4096 and 4097 lie around the 4096-byte piece that the stream form uses for unbuffered
    // input, where a lost or doubled byte would show.
    for (uint64_t size : {uint64_t{1}, uint64_t{4095}, uint64_t{4096}, uint64_t{4097}, uint64_t{30000}}) {
        std::string data = random_bytes(size, size);
        FailingOStream direct;
        json_encode(data.data(), data.size(), direct);
        EXPECT_EQ(json_decode(direct.data()), data);

        ChunkedIStream src(data, StepSizes(5000, size));
        FailingBufferedOStream out(kNoLimit, 100);
        json_encode(src, out, '"');
        // Bytes may still sit in the output's buffer, so they are flushed before the comparison.
        out.flush();
        EXPECT_EQ(out.data(), direct.data()) << "size " << size;
    }
}

TEST(JsonEncode, StopsWithTheOutputAndCountsWhatItTook) {
    std::string data = random_bytes(3000, 8);
    FailingOStream full;
    json_encode(data.data(), data.size(), full);
    const std::string& escaped = full.data();
    // Each limit is smaller than the escaped text, so the output is sure to stop. A limit can fall
    // inside an escape, and the part already taken still counts.
    for (uint64_t limit :
         {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{1000}, uint64_t{escaped.size() - 1}}) {
        FailingOStream out(limit, StepSizes(50, limit + 1));
        EXPECT_EQ(json_encode(data.data(), data.size(), out), limit);
        // What was taken must be an exact prefix of the full result: nothing skipped, repeated or
        // written after the stop.
        EXPECT_EQ(out.data(), escaped.substr(0, limit));
        EXPECT_TRUE(out.eof);

        // The stream form must report the same count, although it consumes its input in whole
        // windows.
        UTBufIStream src(data.data(), data.size());
        FailingOStream out2(limit);
        EXPECT_EQ(json_encode(src, out2, '"'), limit);
        EXPECT_EQ(out2.data(), escaped.substr(0, limit));
    }
}

}  // namespace
