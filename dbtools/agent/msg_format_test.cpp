/*
 * Runs the message operations against expected bytes and strings, either spelled out in tables or
 * built by testkit. Bodies go through parse_all, which drives next_operation to the end and checks
 * its position bookkeeping on the way; the parser tests and the zip round trip both rely on it.
 * Each coding is tried in both directions, then with damage, where the answer must be kMsgCorrupt,
 * and at its size limit. The limit tests depend on exact byte counts: an operation costs its
 * letter, its text and one terminator, so a change to a limit rule means recounting them.
 */
#include "dbtools/agent/msg_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testkit/msg_capture.h"
#include "testkit/repl_message.h"

namespace {

using Ops = std::vector<std::pair<char, std::string>>;
// Upper bound on the decoded length for the pre60 tests, far above the messages they build, so
// that a refusal there comes from the damage and not from the length.
constexpr size_t kMax = 100000;

// Parses the whole body; the operations read and the message number of a failure (0 if none).
std::pair<Ops, unsigned> parse_all(const std::string& body) {
    testkit::MessageCapture cap;
    an_op_info* op = OpInfoInit();
    Ops ops;
    const char* p = body.data();
    size_t left = body.size();
    unsigned failure = 0;
    while (left > 0) {
        char letter = 0;
        // Kept because a refused operation must leave both the position and the count as they
        // were.
        const char* before = p;
        size_t before_left = left;
        if (next_operation(testkit::MessageCapture::callback(), &p, &left, &letter, op) != 1) {
            EXPECT_EQ(p, before);
            EXPECT_EQ(left, before_left);
            // A refusal without a message gives ~0, which matches no expected number in the
            // tables, so a silent failure cannot pass for a reported one.
            failure = cap.messages().empty() ? ~0u : cap.messages().back().id;
            break;
        }
        // Consumed and remaining characters must add up to the body: after "Uname?" of
        // "Uname?Vabc" the position has moved 6 and 4 are left.
        EXPECT_EQ(left, body.size() - size_t(p - body.data()));
        // A text with a zero byte inside would fail here, so bodies given to parse_all must not
        // contain one.
        EXPECT_EQ(op->text.used, strlen(op->text.data));
        ops.emplace_back(letter, std::string(op->text.data, op->text.used));
    }
    OpInfoFini(op);
    return {ops, failure};
}

// What ends a text depends on the letter. In "Va?b1?1?V?x?" the first two '?' are followed by 'b'
// and '1' and belong to the value, the third stands before a capital and ends it; the last
// character of the body ends the second value. In P and E texts two '?' stand for one, so the four
// in the E case come back as two. Cases with a failure also list the operations read before it.
TEST(NextOperation, TerminatorRulesPerLetter) {
    struct Case {
        const char* name;
        std::string body;
        Ops want;
        unsigned failure;
    } cases[] = {
        {"sql keeps ? in quotes and line comments",
         "SSELECT 'a?b' -- c?\nFROM t?M?",
         {{'S', "SELECT 'a?b' -- c?\nFROM t"}, {'M', ""}},
         0},
        {"sql keeps ? in block comments and double quotes", "S/* ? */\"x?\"?", {{'S', "/* ? */\"x?\""}}, 0},
        {"a closed comment ends the shelter", "Sa /* x */ b? c?", {{'S', "a /* x */ b"}, {' ', "c"}}, 0},
        {"open values also track quotes", "Oselect 'x?'?C?", {{'O', "select 'x?'"}, {'C', ""}}, 0},
        {"user text tracks nothing", "USELECT 'a?b'?", {{'U', "SELECT 'a"}, {'b', "'"}}, 0},
        {"doubled ? in pieces and escaped values",
         "Pa??b?Ec????d?D?",
         {{'P', "a?b"}, {'E', "c??d"}, {'D', ""}},
         0},
        {"value keeps ? before a non-capital", "Va?b1?1?V?x?", {{'V', "a?b1?1"}, {'V', "?x"}}, 0},
        {"value ends before a capital", "Va?Bc?", {{'V', "a"}, {'B', "c"}}, 0},
        {"empty texts", "N?M?C?D?", {{'N', ""}, {'M', ""}, {'C', ""}, {'D', ""}}, 0},
        {"last character always ends", "Vx?", {{'V', "x"}}, 0},
        {"terminator missing", "Uname?Vabc", {{'U', "name"}}, kMsgAgentOpTruncated},
        {"letter alone", "Uname?S", {{'U', "name"}}, kMsgAgentOpTruncated},
        {"quote never closes", "S'abc?", {}, kMsgAgentOpTruncated},
        {"line comment to the end", "Sx --?", {}, kMsgAgentOpTruncated},
        {"doubled ? at the end of a piece", "Pab??", {}, kMsgAgentOpTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ops, failure] = parse_all(c.body);
        EXPECT_EQ(ops, c.want);
        EXPECT_EQ(failure, c.failure);
    }
}

// A statement or query text that ends inside a comment or a quote gets what closes it, so that the
// operation after it is read as written; other letters and closed texts stay as they are.
TEST(SqlTextCloser, TheReaderFindsTheTerminator) {
    // A carriage return ends a line comment just as a line break does, so the text ending in '\r'
    // needs no closer, and "--" inside quotes opens no comment.
    struct Case {
        char letter;
        const char* text;
        const char* closer;
    } cases[] = {
        {'S', "DELETE FROM t WHERE id=1", ""},
        {'S', "DELETE FROM t WHERE id=1 -- why?", "\n"},
        {'S', "DELETE FROM t // note", "\n"},
        {'S', "DELETE FROM t -- note\r", ""},
        {'S', "DELETE FROM t /* open", "*/"},
        {'S', "DELETE FROM t /* x */ -- y\nWHERE a = '--'", ""},
        {'S', "UPDATE t SET a = 'it", "'"},
        {'O', "SELECT \"col", "\""},
        {'O', "SELECT a FROM t -- all", "\n"},
        {'V', "-- a value", ""},
        {'U', "--", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(sql_text_closer(c.letter, c.text, strlen(c.text)), c.closer);
        const std::string text = std::string(c.text) + c.closer;
        // The C operation after the text is the real check: with a comment or quote still open,
        // the reader would take "?C?" as part of the text and C would not appear.
        auto [ops, failure] = parse_all(std::string(1, c.letter) + text + "?C?");
        EXPECT_EQ(ops, (Ops{{c.letter, text}, {'C', ""}}));
        EXPECT_EQ(failure, 0u);
    }
}

TEST(NextOperation, LongTextGrowsTheBuffer) {
    std::string text(5000, 'x');
    text[4000] = '?';  // literal: a lower-case letter follows
    auto [ops, failure] = parse_all("V" + text + "?");
    ASSERT_EQ(ops.size(), 1u);
    // The whole text is compared, so bytes stored before the buffer grew are checked as well as
    // those added afterwards.
    EXPECT_EQ(ops[0].second, text);
    EXPECT_EQ(failure, 0u);
}

// parse_all makes no call once nothing is left, so a count of zero is tried here directly; it must
// be refused with a message.
TEST(NextOperation, EmptyBodyFails) {
    testkit::MessageCapture cap;
    an_op_info* op = OpInfoInit();
    const char* p = "";
    size_t left = 0;
    char letter;
    EXPECT_EQ(next_operation(testkit::MessageCapture::callback(), &p, &left, &letter, op), 0);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].id, kMsgAgentOpTruncated);
    OpInfoFini(op);
}

TEST(MessageHeader, WrittenAndReadBack) {
    a_msg_header h;
    h.revision = 10;
    h.type = 2;
    // Sixteen different digits here, and unequal halves in prev and last, make a swapped digit,
    // half or field show up in the comparison.
    h.confirm = 0x0123456789ABCDEFull;
    h.prev = 0xFFFFFFFF00000001ull;
    h.last = 0x100000000ull;
    h.serial = 0xBEEF;
    h.resend = 0xFEDCBA98;
    char text[65];
    format_header(h, text);
    testkit::ReplHeader r{10, 2, h.confirm, h.prev, h.last, 0xBEEF, 0xFEDCBA98};
    EXPECT_EQ(std::string(text), testkit::repl_header(r));
    a_msg_header back;
    ASSERT_TRUE(parse_header(text, 64, &back));
    EXPECT_EQ(back.revision, 10u);
    EXPECT_EQ(back.type, 2u);
    EXPECT_EQ(back.confirm, h.confirm);
    EXPECT_EQ(back.prev, h.prev);
    EXPECT_EQ(back.last, h.last);
    EXPECT_EQ(back.serial, h.serial);
    EXPECT_EQ(back.resend, h.resend);
    uint64_t pos = 0;
    // Two digits of revision and two of type come first, so confirm starts at character 4.
    ASSERT_TRUE(RedoPosValue(&pos, text + 4));
    EXPECT_EQ(pos, h.confirm);

    // Revision 2 and type 3 (kMsgOobMsg) give "02" and "03".
    format_oob_header(2, text);
    EXPECT_EQ(std::string(text), "0203" + std::string(60, '0'));
}

TEST(MessageHeader, DamagedFieldsRefused) {
    const std::string good = testkit::repl_header({});
    a_msg_header h;
    EXPECT_FALSE(parse_header(good.data(), 63, &h));
    // These positions lie mostly at the edges of fields: revision and type fill 0 to 3, confirm 4
    // to 19, prev 20 to 35, last 36 to 51, serial 52 to 55 and resend 56 to 63. A field read one
    // character short or shifted would let one of them through.
    for (size_t at : {0, 3, 4, 19, 20, 36, 51, 52, 55, 56, 63}) {
        // General conversions such as strtoull accept a leading blank, a minus sign or an 'x'
        // after a zero, so a parser resting on them would fail some of these.
        for (char bad : {'G', ' ', '-', '\0', 'x'}) {
            std::string s = good;
            s[at] = bad;
            EXPECT_FALSE(parse_header(s.data(), s.size(), &h)) << at << " " << int(bad);
        }
    }
    // The 7 must survive both refusals: a field that is refused leaves the output untouched.
    uint64_t v = 7;
    EXPECT_FALSE(HexField("12G4", 4, &v));
    EXPECT_FALSE(HexField("00000000000000000", 17, &v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(HexValue("12G4", 4), 0u);
    EXPECT_EQ(HexValue("ffFF", 4), 0xFFFFu);
    EXPECT_FALSE(RedoPosValue(&v, "0000000g00000000"));
}

TEST(EscapeText, DoublesQuestionMarks) {
    char* buf = nullptr;
    // n starts at 99 so that the 0 of the first call must really have been written; 0 tells the
    // caller to send the data as it stands. With force the same text is copied instead.
    size_t cap = 0, n = 99;
    ASSERT_TRUE(escape_text("abc", 3, &buf, &cap, &n, false));
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(escape_text("abc", 3, &buf, &cap, &n, true));
    EXPECT_EQ(std::string(buf, n), "abc");
    ASSERT_TRUE(escape_text("?a??", 4, &buf, &cap, &n, false));
    EXPECT_EQ(std::string(buf), "??a????");
    // Four characters, three of them '?', give 4 + 3 = 7.
    EXPECT_EQ(n, 7u);
    // One buffer served all the calls; it belongs to the caller, who releases it with free.
    free(buf);
}

TEST(MemBuffer, GrowsByTheRule) {
    a_mem_buffer b;
    ASSERT_TRUE(SqlBufferInit(&b, 10));
    // 1.4 times 10 is 14, enough for 12. For the 100 below, 1.4 times 14 is still too small, so
    // the need itself is multiplied: 140.
    ASSERT_TRUE(SqlBufferCheckLen(&b, 12));
    EXPECT_EQ(b.capacity, 14u);
    ASSERT_TRUE(SqlBufferCheckLen(&b, 100));
    EXPECT_EQ(b.capacity, 140u);
    ASSERT_TRUE(SqlBufferAppendMem(&b, "hello", -1));
    ASSERT_TRUE(BufferAppendChar(&b.iface, '!'));
    EXPECT_STREQ(b.data, "hello!");
    SqlBufferClear(&b);
    EXPECT_EQ(b.used, 0u);
    SqlBufferFini(&b);
    // After SqlBufferFini the buffer has no data, and a request for room is refused instead of
    // starting a new allocation.
    EXPECT_FALSE(SqlBufferCheckLen(&b, 1));
}

// ---- zip coding ---------------------------------------------------------------------------

const Ops kSample = {{'U', "pub"}, {'S', "insert into t values(1)"}, {'R', "0000000100000200"}, {'M', ""}};

TEST(ZipCoding, SameBytesAsTheFormatAndReadBack) {
    // Messages one after another at changing levels, and again at the same one: each packs as the
    // format's own zip stream at its level does.
    for (int level : {6, 1, 9, 9, 0, 6}) {
        SCOPED_TRACE(level);
        ZipMessage m(10000, level);
        for (size_t i = 0; i < kSample.size(); ++i)
            ASSERT_EQ(m.append(kSample[i].first, kSample[i].second.data(), kSample[i].second.size(), i == 3),
                      kMsgOk);
        a_msg_header h;
        // Revision 10 and type 1 are what repl_header writes for a default ReplHeader, so last is
        // the one field copied to r below.
        h.revision = 10;
        h.type = 1;
        h.last = 0x100000200ull;
        ASSERT_EQ(m.done(h), kMsgOk);
        testkit::ReplHeader r;
        r.last = h.last;
        const std::string body = testkit::repl_ops(kSample);
        // A comparison byte for byte pins the compressed stream itself; reading it back would also
        // succeed with a differently packed one.
        EXPECT_EQ(m.sent(), testkit::repl_zip(testkit::repl_header(r), body, level));

        std::string header, got;
        ASSERT_EQ(zip_decode(reinterpret_cast<const unsigned char*>(m.sent().data()), m.sent().size(), 10000,
                             &header, &got),
                  kMsgOk);
        EXPECT_EQ(header, testkit::repl_header(r));
        EXPECT_EQ(parse_all(got).first, kSample);

        // Completed: no more operations; a second recipient gets its own header on the same body.
        EXPECT_EQ(m.append('S', "x", 1, true), kMsgCompleted);
        EXPECT_EQ(m.partial_block_length(), 0u);
        h.serial = 3;
        r.serial = 3;
        ASSERT_EQ(m.done(h), kMsgOk);
        EXPECT_EQ(m.sent(), testkit::repl_zip(testkit::repl_header(r), body, level));
    }
}

TEST(ZipCoding, DamageRefused) {
    const std::string header = testkit::repl_header({});
    const std::string body = testkit::repl_ops(kSample);
    const std::string good = testkit::repl_zip(header, body);
    auto decode = [](const std::string& s, size_t max = 10000) {
        std::string h, b;
        return zip_decode(reinterpret_cast<const unsigned char*>(s.data()), s.size(), max, &h, &b);
    };
    ASSERT_EQ(decode(good), kMsgOk);
    // Flipping the lowest bit turns '0' into '1', still a hexadecimal digit, so in the header the
    // checksum is what must notice it. The range also takes in the first four bytes after the
    // header.
    for (size_t i = 0; i < 68; ++i) {
        std::string s = good;
        s[i] ^= 0x01;
        EXPECT_EQ(decode(s), kMsgCorrupt) << i;
    }
    // The zlib stream starts after 72 bytes: the header's 64 and two 4-byte numbers, the checksum
    // and the stored length. That length counts header and body together, so the cases miss it by
    // one in either direction, and 10 is less than the header alone.
    struct Case {
        const char* name;
        std::string data;
        size_t max;
    } cases[] = {
        {"72 bytes", good.substr(0, 72), 10000},
        {"empty body stream cut", good.substr(0, good.size() - 3), 10000},
        {"longer than the maximum", good, 64 + body.size() - 1},
        {"stored length too short", testkit::repl_zip(header, body, 6, uint32_t(64 + body.size() - 1)),
         10000},
        {"stored length too long", testkit::repl_zip(header, body, 6, uint32_t(64 + body.size() + 1)), 10000},
        {"stored length under the header", testkit::repl_zip(header, "", 6, 10), 10000},
        {"no zlib stream", good.substr(0, 72) + "not compressed", 10000},
        {"a header that is not hexadecimal", testkit::repl_zip(std::string(63, '0') + "g", body), 10000},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.data, c.max), kMsgCorrupt) << c.name;
    // A message without operations is valid as long as its empty stream is there; the bare 72
    // bytes above are not.
    EXPECT_EQ(decode(testkit::repl_zip(header, "")), kMsgOk);
}

TEST(ZipCoding, FullAndPartialBlocks) {
    // Limit: floor(0.99 * 200) - 12 = 186 bytes, 72 of them reserved: 114 for operations.
    ZipMessage a(200, 6);
    const std::string text(58, 's');
    ASSERT_EQ(a.append('S', text.data(), 50, true), kMsgOk);   // 52
    ASSERT_EQ(a.append('S', text.data(), 58, false), kMsgOk);  // 112
    EXPECT_EQ(a.append('M', "", 0, false), kMsgOk);            // 114
    EXPECT_EQ(a.append('M', "", 0, false), kMsgFull);
    // The boundary stands at 52 and 114 bytes are held, which leaves 62; the refused M added
    // nothing.
    EXPECT_EQ(a.partial_block_length(), 62u);

    ZipMessage b(200, 6);
    ASSERT_EQ(b.append('U', "pub", 3, true), kMsgOk);
    ASSERT_EQ(a.transfer_partial_block(&b), kMsgOk);
    EXPECT_EQ(a.partial_block_length(), 0u);
    EXPECT_EQ(b.partial_block_length(), 62u);
    ASSERT_EQ(b.done(a_msg_header{}), kMsgOk);
    std::string h, body;
    ASSERT_EQ(
        zip_decode(reinterpret_cast<const unsigned char*>(b.sent().data()), b.sent().size(), 200, &h, &body),
        kMsgOk);
    EXPECT_EQ(body, testkit::repl_ops({{'U', "pub"}, {'S', text}, {'M', ""}}));

    ZipMessage full(200, 6);
    ASSERT_EQ(full.append('S', text.data(), 50, false), kMsgOk);
    ASSERT_EQ(full.append('S', text.data(), 50, false), kMsgOk);
    // b was completed by done above, so it takes no block, whatever its size.
    ZipMessage one(200, 6);
    ASSERT_EQ(one.append('S', "x", 1, false), kMsgOk);
    EXPECT_EQ(one.transfer_partial_block(&b), kMsgCompleted);
    ZipMessage small(200, 6);
    ASSERT_EQ(small.append('S', text.data(), 50, true), kMsgOk);
    // small holds 52 bytes and the block has 104, together 156 against the 114 available. A
    // refused block stays whole in its source.
    EXPECT_EQ(full.transfer_partial_block(&small), kMsgFull);
    EXPECT_EQ(full.partial_block_length(), 104u);
}

// ---- pre60 coding ---------------------------------------------------------------------------

std::string pre60(const Ops& ops, unsigned revision, a_msg_header h = {}) {
    // The large maximum keeps kMsgFull out of the way of the tests that use this helper.
    Pre60Message m(100000, revision);
    for (const auto& [l, t] : ops) EXPECT_EQ(m.append(l, t.data(), t.size(), l == 'M'), kMsgOk);
    EXPECT_EQ(m.done(h), kMsgOk);
    return m.sent();
}

TEST(Pre60Coding, TextCodingPinned) {
    // In these cases a run is '~' and a character whose code is the number of repeats plus 32:
    // seven zeros are '0' and six repeats, 6 + 32 = 38, which is '&'. The longest run, 64, gives
    // 96, the '`'.
    struct Case {
        std::string plain, coded;
    } cases[] = {
        {"09AF", "09AF"},
        {" \t\n\r", "^`\\]"},
        {std::string("\0\x7f\x80\xff", 4), "{!|`}![`"},
        {"0000000", "0~&"},
        {std::string(70, '1'), "1~`~%"},  // 69 repeats: a run of 64, then one of 5
    };
    for (const auto& c : cases) {
        std::string out;
        encrypt_text(c.plain.data(), c.plain.size(), &out);
        EXPECT_EQ(out, c.coded);
        std::string back;
        ASSERT_TRUE(decrypt_text(out.data(), out.size(), &back));
        EXPECT_EQ(back, c.plain);
    }
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(char(i));
    // The 300 zeros are one byte and 299 repeats, more than four runs of 64 hold, so several runs
    // must follow each other without losing count.
    every += std::string(300, '\0') + "??" + std::string(3, '\xff');
    std::string out, back;
    encrypt_text(every.data(), every.size(), &out);
    for (char c : out) EXPECT_TRUE(c >= '!' && c <= '~') << int(c);
    ASSERT_TRUE(decrypt_text(out.data(), out.size(), &back));
    EXPECT_EQ(back, every);
    // "~!" is a run with nothing before it to repeat, and in "a~a" the count would be 97 - 32 =
    // 65, one past the longest run.
    for (const char* bad : {"~!", "a{", "a{a", "a~a", "[\x7f"}) {
        std::string ignored;
        EXPECT_FALSE(decrypt_text(bad, strlen(bad), &ignored)) << bad;
    }
}

TEST(Pre60Coding, RoundTripThroughLineBreaksAndRestartedHeader) {
    std::string binary;
    // Holds a zero byte and a '?' that is not doubled, neither of which parse_all would get
    // through, so the body is compared as a string instead.
    for (int i = 0; i < 256; ++i) binary.push_back(char(255 - i));
    const Ops ops = {{'U', "pub"}, {'E', "a??b"}, {'P', binary}, {'D', ""}, {'R', "0000000000000100"},
                     {'M', ""}};
    a_msg_header h;
    h.type = 1;
    h.last = 0x100;
    h.resend = 5;
    const std::string sent = pre60(ops, 2, h);
    testkit::ReplHeader r;
    // The header passed to done has revision 0, but the message writes its own: it began at 2 and
    // the P operation raised it to 4.
    r.revision = 4;
    r.last = 0x100;
    r.resend = 5;
    const std::string want_body = testkit::repl_ops(ops);
    // Each position is tried, the two ends included, so the break also falls between a run mark
    // and its count and inside the header and the sum.
    for (size_t at = 0; at <= sent.size(); ++at) {
        std::string s = sent;
        s.insert(at, at % 2 ? "\r\n" : "\n ");
        std::string header, body;
        ASSERT_EQ(pre60_decode(s.data(), s.size(), kMax, &header, &body), kMsgOk) << at;
        EXPECT_EQ(header, testkit::repl_header(r));
        EXPECT_EQ(body, want_body);
    }
    // The mail lines contain hexadecimal letters, such as the 'b' and 'e' of "Subject", so the
    // search for the header has to start over after a few digits that lead nowhere.
    const std::string lines = "Subject: replication\r\nTo: site one\r\n\r\n" + sent;
    std::string header, body;
    ASSERT_EQ(pre60_decode(lines.data(), lines.size(), kMax, &header, &body), kMsgOk);
    EXPECT_EQ(body, want_body);
}

TEST(Pre60Coding, DamagedCharacterRefused) {
    const std::string sent = pre60({{'U', "pub"}, {'S', "update t set a = 'x y'"}, {'M', ""}}, 2);
    std::string header, body;
    for (size_t at = 0; at < sent.size(); ++at) {
        std::string s = sent;
        // The replacement must differ from what was there, hence 'w' where the text already has a
        // 'q'. In the header 'q' is no digit; further on the coding or the sum has to give the
        // change away.
        s[at] = s[at] == 'q' ? 'w' : 'q';
        EXPECT_EQ(pre60_decode(s.data(), s.size(), kMax, &header, &body), kMsgCorrupt) << at;
    }
    EXPECT_EQ(pre60_decode(sent.data(), sent.size() - 1, kMax, &header, &body), kMsgCorrupt);
    EXPECT_EQ(pre60_decode("0A01", 4, kMax, &header, &body), kMsgCorrupt);
    EXPECT_EQ(pre60_decode("", 0, kMax, &header, &body), kMsgCorrupt);
}

// Runs expand a short text many times over: what would decode past the maximum length is refused
// before it is built, and the limit itself still decodes.
TEST(Pre60Coding, LongerThanMaximumRefused) {
    const std::string text(5000, 'x');
    const std::string sent = pre60({{'U', "pub"}, {'S', text}, {'M', ""}}, 2);
    ASSERT_LT(sent.size(), 1000u);
    // 64 for the header, 5 for U, 5002 for S and 2 for M make 5073. The sum at the end of the
    // message does not count towards the maximum.
    const size_t plain = kMsgHeaderLength + 2 + 3 + 2 + text.size() + 2;
    std::string header, body;
    EXPECT_EQ(pre60_decode(sent.data(), sent.size(), plain, &header, &body), kMsgOk);
    EXPECT_EQ(pre60_decode(sent.data(), sent.size(), plain - 1, &header, &body), kMsgCorrupt);
    std::string cut, whole;
    // One 'x' and two runs of 64 decode to 129 bytes, so 128 is one too few.
    EXPECT_FALSE(decrypt_text("x~`~`", 5, &cut, 128));
    EXPECT_TRUE(decrypt_text("x~`~`", 5, &whole, 129));
    EXPECT_EQ(whole.size(), 129u);
}

// E and V need revision 3 and P needs 4, while U and S leave it as it is. An E after a P must not
// bring it back down to 3.
TEST(Pre60Coding, RevisionOnlyRises) {
    struct Case {
        unsigned start;
        std::vector<char> letters;
        unsigned want;
    } cases[] = {
        {2, {'U', 'S'}, 2}, {1, {'U'}, 1},      {2, {'E'}, 3},
        {1, {'E', 'V'}, 3}, {2, {'E', 'P'}, 4}, {2, {'P', 'E'}, 4},
    };
    for (const auto& c : cases) {
        Pre60Message m(10000, c.start);
        for (char l : c.letters) ASSERT_EQ(m.append(l, "x", 1, false), kMsgOk);
        EXPECT_EQ(m.revision(), c.want);
        ASSERT_EQ(m.done(a_msg_header{}), kMsgOk);
        std::string header, body;
        ASSERT_EQ(pre60_decode(m.sent().data(), m.sent().size(), kMax, &header, &body), kMsgOk);
        EXPECT_EQ(HexValue(header.data(), 2), c.want);
    }
}

TEST(Pre60Coding, FullAndPartialBlocks) {
    Pre60Message a(120, 2);
    ASSERT_EQ(a.append('U', "pub", 3, true), kMsgOk);                            // plain 69
    ASSERT_EQ(a.append('E', "s?", 2, false), kMsgOk);                            // plain 73
    EXPECT_EQ(a.append('S', std::string(41, 'x').data(), 41, false), kMsgFull);  // 73 + 41 + 6 reaches 120
    ASSERT_EQ(a.append('S', "y", 1, false), kMsgOk);
    Pre60Message b(1000, 2);
    ASSERT_EQ(b.append('U', "other", 5, true), kMsgOk);
    EXPECT_GT(a.partial_block_length(), 0u);
    ASSERT_EQ(a.transfer_partial_block(&b), kMsgOk);
    EXPECT_EQ(a.partial_block_length(), 0u);
    // b was made with revision 2; the E operation in the moved block brings its need for 3 along.
    EXPECT_EQ(b.revision(), 3u);
    // Appending to b after the move, then decoding both messages, shows that the sums were divided
    // correctly as well as the text.
    ASSERT_EQ(b.append('M', "", 0, true), kMsgOk);
    ASSERT_EQ(a.done(a_msg_header{}), kMsgOk);
    ASSERT_EQ(b.done(a_msg_header{}), kMsgOk);
    std::string header, body;
    ASSERT_EQ(pre60_decode(a.sent().data(), a.sent().size(), kMax, &header, &body), kMsgOk);
    EXPECT_EQ(body, testkit::repl_ops({{'U', "pub"}}));
    ASSERT_EQ(pre60_decode(b.sent().data(), b.sent().size(), kMax, &header, &body), kMsgOk);
    EXPECT_EQ(body, testkit::repl_ops({{'U', "other"}, {'E', "s?"}, {'S', "y"}, {'M', ""}}));
    // tiny holds 64 + 3 = 67 plain bytes and the block has 22, which makes 89 against a maximum of
    // 80.
    Pre60Message tiny(80, 2);
    ASSERT_EQ(tiny.append('U', "p", 1, true), kMsgOk);
    Pre60Message c(1000, 2);
    ASSERT_EQ(c.append('S', "abcdefghijklmnopqrst", 20, false), kMsgOk);
    EXPECT_EQ(c.transfer_partial_block(&tiny), kMsgFull);
}

}  // namespace
