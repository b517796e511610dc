/*
 * Checks the buffer encoder and decoder and their single-group functions against literal tables
 * and a simple reference encoder. The helper wrappers give each call a buffer of just the size it
 * should need and turn a negative return into "<error>", so results and refusals compare as plain
 * strings. The random test ties the pieces together: reference text, announced length, and
 * decoding back to the input.
 */
#include "utils/codec/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The index of a character is its six-bit value; the two alphabets differ only at 62 and 63.
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Six bits at a time, written out as plainly as possible.
std::string plain_encode(const std::string& in, size_t line, bool url, bool pad) {
    const char* chars = url ? kUrl : kStd;
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t v = 0;
        // Missing bytes enter as zeros, so v holds 24 bits with the first byte on top: "f" gives
        // 0x660000, whose first two six-bit values, 25 and 32, are Z and g.
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
        std::string group;
        for (size_t k = 0; k < n + 1; ++k) group += chars[(v >> (18 - 6 * k)) & 63];
        if (pad) group.resize(4, '=');
        out += group;
        col += group.size();
        if (line != 0 && col == line) {
            out += "\r\n";
            col = 0;
        }
    }
    return out;
}

std::string encode(const std::string& in, unsigned long line, bool url, bool pad, long* ret = nullptr) {
    std::vector<char> buf(base64_encoded_length(in.size(), line, pad));
    long r = base64_encode(buf.data(), in.data(), in.size(), line, url, pad);
    if (ret) *ret = r;
    if (r < 0) return "<error>";
    return std::string(buf.data(), static_cast<size_t>(r));
}

// Room for exactly 3 bytes per (completed) group, so that ASan sees any overrun.
std::string decode(const std::string& in, bool url, bool strict) {
    size_t chars = 0;
    for (char c : in) chars += (c != '\r' && c != '\n');
    // Rounds up to whole groups: the 3 characters of "Zm8" give (3 + 3) / 4 * 3 = 3 bytes. Text
    // without characters gets one byte, so that data() points at real storage.
    std::vector<unsigned char> buf((chars + 3) / 4 * 3 + (chars == 0));
    long r = base64_decode(buf.data(), in.data(), in.size(), url, strict);
    if (r < 0) return "<error>";
    return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r));
}

TEST(Base64, EncodeCases) {
    struct Case {
        const char* name;
        std::string in;
        unsigned long line;
        bool url, pad;
        std::string out;
        long ret;
    };
    // The bytes fb ff split into the six-bit values 62, 63 and 60, so this pair shows both
    // characters that tell the alphabets apart. A bad line length is refused even when there is
    // nothing to encode.
    const Case cases[] = {
        {"empty", "", 0, false, true, "", 0},
        {"one byte", "f", 0, false, true, "Zg==", 4},
        {"two bytes", "fo", 0, false, true, "Zm8=", 4},
        {"two bytes, no pad", "fo", 0, false, false, "Zm8", 3},
        {"one byte, no pad", "f", 0, false, false, "Zg", 2},
        {"three bytes", "foo", 0, false, true, "Zm9v", 4},
        {"four bytes", "foob", 0, false, true, "Zm9vYg==", 8},
        {"five bytes", "fooba", 0, false, true, "Zm9vYmE=", 8},
        {"six bytes", "foobar", 0, false, true, "Zm9vYmFy", 8},
        {"break after each line", "foobar", 4, false, true, "Zm9v\r\nYmFy\r\n", 12},
        {"padded last group ends a line", "foob", 8, false, true, "Zm9vYg==\r\n", 10},
        {"unpadded last group does not", "foob", 8, false, false, "Zm9vYg", 6},
        {"partial last line", "foobarfo", 8, false, true, "Zm9vYmFy\r\nZm8=", 14},
        {"standard alphabet", "\xfb\xff", 0, false, true, "+/8=", 4},
        {"url alphabet", "\xfb\xff", 0, true, true, "-_8=", 4},
        {"line not a multiple of 4", "foobar", 6, false, true, "<error>", -1},
        {"line not a multiple of 4, no input", "", 5, false, true, "<error>", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long ret = 0;
        EXPECT_EQ(encode(c.in, c.line, c.url, c.pad, &ret), c.out);
        EXPECT_EQ(ret, c.ret);
    }
}

TEST(Base64, DecodeCases) {
    struct Case {
        const char* name;
        std::string in;
        bool url, strict;
        std::string out;
    };
    // Padding does not end the input here: "Zg==Zm8=" gives "ffo", while the stream form stops
    // after "f". Lenient mode accepts a last group of two or three characters, but one character
    // carries only six bits and fails. In "Zh==" only the top two bits of h (33, binary 100001)
    // reach the byte, which stays f.
    const Case cases[] = {
        {"empty", "", false, true, ""},
        {"only breaks", "\r\n\r\n", false, true, ""},
        {"lines", "Zm9v\r\nYmFy", false, true, "foobar"},
        {"break inside a group", "Zm\r\n9v\nYm\rFy\r\n", false, true, "foobar"},
        {"short group, strict", "Zm8", false, true, "<error>"},
        {"short group, lenient", "Zm8", false, false, "fo"},
        {"two of four, lenient", "Zg", false, false, "f"},
        {"one of four, lenient", "Zm9vZ", false, false, "<error>"},
        {"groups after padding", "Zg==Zm8=", false, true, "ffo"},
        {"unused low bits ignored", "Zh==Zm9=", false, true, "ffo"},
        {"pad then character", "Zg=A", false, true, "<error>"},
        {"pad first", "=AAA", false, true, "<error>"},
        {"pad second", "A=AA", false, true, "<error>"},
        {"blank", "Zm9v YmFy", false, true, "<error>"},
        {"high byte", "Zm9\xe9", false, true, "<error>"},
        {"nul", std::string("Zm\0v", 4), false, true, "<error>"},
        {"url alphabet", "-_8=", true, true, "\xfb\xff"},
        {"url characters in the standard alphabet", "-_8=", false, true, "<error>"},
        {"standard characters in the url alphabet", "+/8=", true, true, "<error>"},
        {"bad character after good groups", "Zm9vYmFy*", false, false, "<error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.in, c.url, c.strict), c.out);
    }
}

TEST(Base64, GroupFunctions) {
    char chars[4];
    const unsigned char bytes[] = {'f', 'o', 'o'};
    // The return value counts the characters written, and the buffer has no room for a terminator,
    // so each check reads just that many.
    EXPECT_EQ(base64_encode_group(chars, bytes, 1, false, true), 4);
    EXPECT_EQ(std::string(chars, 4), "Zg==");
    EXPECT_EQ(base64_encode_group(chars, bytes, 2, false, false), 3);
    EXPECT_EQ(std::string(chars, 3), "Zm8");

    struct Case {
        const char* in;
        int ret;
    };
    // The padding sets the byte count. A line break is an error at this level, though
    // base64_decode skips it.
    for (const Case& c : {Case{"Zm9v", 3}, Case{"Zm8=", 2}, Case{"Zg==", 1}, Case{"Z===", -1},
                          Case{"Zg=v", -1}, Case{"Zm9\n", -1}}) {
        SCOPED_TRACE(c.in);
        unsigned char out[3];
        EXPECT_EQ(base64_decode_group(out, c.in, false), c.ret);
    }
}

// Random data, every length up to a few lines, all option combinations: the encoding matches
// the plain six-bits-at-a-time version, the length helper is exact, and decoding gives the
// data back.
TEST(Base64, RandomRoundTrips) {
    std::mt19937 gen(5);
    for (size_t n = 0; n <= 200; ++n) {
        std::string data(n, '\0');
        for (auto& ch : data) ch = static_cast<char>(gen());
        for (unsigned long line : {0ul, 4ul, 8ul, 76ul}) {
            for (int flags = 0; flags < 4; ++flags) {
                bool url = flags & 1, pad = flags & 2;
                SCOPED_TRACE(testing::Message()
                             << "n " << n << " line " << line << " url " << url << " pad " << pad);
                long ret = 0;
                std::string text = encode(data, line, url, pad, &ret);
                ASSERT_EQ(text, plain_encode(data, line, url, pad));
                ASSERT_EQ(static_cast<unsigned long>(ret), base64_encoded_length(n, line, pad));
                ASSERT_EQ(decode(text, url, false), data);
                // Strict decoding needs a complete last group, which unpadded text has only when n
                // is a multiple of 3.
                ASSERT_EQ(decode(text, url, true), (pad || n % 3 == 0) ? data : "<error>");
            }
        }
    }
}

}  // namespace
