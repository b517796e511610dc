/*
 * Feeds hand-built chunk sequences through an in-memory stream to a VZResponseReader and checks
 * the values, return codes and recorded errors. Each test gives the bytes to an Answers, calls
 * ReadResponse or RestartResponse to take up a response, then reads its body with the typed or raw
 * reads. The stream's read_calls counter shows whether a call went to the stream, and the run
 * collects error texts, I/O error counts and trace lines. A chunk here is a 2-byte length, a
 * 2-byte handle, a flag byte (1 first, 2 last, 3 both, 0 between), then a 2-byte response id in a
 * first chunk or a 4-byte sequence number in a later one.
 */
#include "dbtools/sync/wire/response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/sync/protocol/protocol_test_util.h"
#include "streams/stream_test_util.h"
#include "testkit/sync_peer_codec.h"

namespace sp = testkit::sync;

namespace {

// A reader over bytes the test peer's codec made.
struct Answers {
    // The members are already built when this body runs, so the reader exists before its input
    // does; the bytes are in place before a test's first read.
    explicit Answers(const std::string& input) { stream->input = input; }
    // No member owns the stream, so it is released here, while the callbacks it was created with
    // are still alive.
    ~Answers() { stream->Destroy(); }
    // Members are initialized in declaration order, which must stay: the stream needs callbacks
    // and error, access needs the stream, and the reader takes the addresses of access and run.
    CSSCallbacks callbacks;
    CSSError error{&callbacks};
    MemoryStream* stream = css_new<MemoryStream>(&callbacks, &error, &callbacks, nullptr, nullptr);
    VZPlainStreamAccess access{stream};
    RecordingRun run;
    VZResponseReader reader{&access, &run};
};

using sp::chunk;

// Flag 3 with no data already tells the reader that the body is over, so a read fails as a plain
// end of data and records no error.
TEST(ResponseReader, AnEmptyResponseFailsEveryReadWithoutTouchingTheStream) {
    Answers a(sp::encode_chunk(chunk(7, 3, VZRESP_OK, "")));
    ASSERT_TRUE(a.reader.ReadResponse(true));
    uint16_t h;
    uint32_t id;
    a.reader.GetCmdHdl(&h);
    a.reader.GetResponseId(&id);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(id, uint32_t(VZRESP_OK));
    // Counted after the header was read, so that a difference can come only from the body read.
    int calls = a.stream->read_calls;
    uint8_t b;
    EXPECT_FALSE(a.reader.ReadUint8(&b));
    EXPECT_EQ(a.stream->read_calls, calls);
    EXPECT_TRUE(a.run.errors.empty());
}

TEST(ResponseReader, FieldsSplitOverChunksWithKeepAlivesBetween) {
    // A u32 split 2 + 2, a u64 split 1 + 7, NOOP answers between the chunks; at stream steps of
    // any size the same values come back.
    std::string input = sp::encode_chunk(chunk(9, 1, VZRESP_UPLOAD, "\x01\x02")) +
                        sp::encode_chunk(chunk(65520, 3, VZRESP_OK, "")) +
                        sp::encode_chunk(chunk(9, 0, 1, std::string("\x03\x04\x11", 3))) +
                        sp::encode_chunk(chunk(65521, 1, VZRESP_OK, "x")) +
                        sp::encode_chunk(chunk(65521, 2, 1, "yz")) +
                        sp::encode_chunk(chunk(9, 2, 2, std::string("\x22\x33\x44\x55\x66\x77\x88", 7)));
    // Step 1 splits even the 2-byte length field; size_t(-1) is the largest value and so sets no
    // practical limit.
    for (size_t step : {size_t(1), size_t(3), size_t(-1)}) {
        Answers a(input);
        a.stream->step = step;
        ASSERT_TRUE(a.reader.ReadResponse(true));
        uint32_t v32;
        uint64_t v64;
        // Bytes 01 02 end the first chunk and 03 04 open the one with sequence 1; lowest byte
        // first they give 0x04030201.
        ASSERT_TRUE(a.reader.ReadUint32(&v32));
        EXPECT_EQ(v32, 0x04030201u);
        ASSERT_TRUE(a.reader.ReadUint64(&v64));
        EXPECT_EQ(v64, 0x8877665544332211ull);
        // The skipped NOOP answer had a chunk with sequence 1 of its own; the position still
        // counts the chunks of handle 9 alone.
        EXPECT_EQ(a.reader.RestartSequence(), 2u);
        EXPECT_EQ(a.reader.RestartOffset(), 65535);
        uint8_t b;
        EXPECT_FALSE(a.reader.ReadUint8(&b));
        EXPECT_TRUE(a.run.errors.empty()) << a.run.errors[0];
    }
}

TEST(ResponseReader, NoopAnswersAreSkippedOnlyWhenAsked) {
    // The handle marks a NOOP answer, not the id: VZRESP_OK under handle 7 is returned by a
    // skipping read in the first test.
    std::string input = sp::frame_message(65530, VZRESP_OK, "", 100) +
                        sp::frame_message(3, VZRESP_TIMEOUT, std::string("\x1E\x00", 2), 100);
    Answers skipping(input);
    ASSERT_TRUE(skipping.reader.ReadResponse(true));
    uint16_t h;
    skipping.reader.GetCmdHdl(&h);
    EXPECT_EQ(h, 3);
    Answers taking(input);
    ASSERT_TRUE(taking.reader.ReadResponse(false));
    taking.reader.GetCmdHdl(&h);
    EXPECT_EQ(h, 65530);
    // A response not read to its end is dropped before the next.
    Answers rest(sp::frame_message(4, VZRESP_ERROR, std::string(9000, 'e'), 4000) + input);
    // 9000 bytes in pieces of 4000 make three chunks. Only 4 bytes are read, so the next
    // ReadResponse must pass the other 8996 and then the NOOP answer to reach handle 3.
    ASSERT_TRUE(rest.reader.ReadResponse(true));
    uint32_t code;
    ASSERT_TRUE(rest.reader.ReadUint32(&code));
    ASSERT_TRUE(rest.reader.ReadResponse(true));
    rest.reader.GetCmdHdl(&h);
    EXPECT_EQ(h, 3);
    uint16_t seconds;
    ASSERT_TRUE(rest.reader.ReadUint16(&seconds));
    EXPECT_EQ(seconds, 30);
}

TEST(ResponseReader, ChunksThatDoNotContinueTheResponseAreRefused) {
    struct Case {
        const char* what;
        std::string second;
        // The numbers after the code are the message's arguments: "3 9 2" is sequence 3 received
        // for handle 9 where 2 was due, and "7 4" a length of 4 where a later chunk's header alone
        // takes 7.
        const char* error;
    } cases[] = {
        {"sequence 3 after 1",
         sp::encode_chunk(chunk(9, 0, 1, "ab")) + sp::encode_chunk(chunk(9, 2, 3, "cd")), "15044/1311 3 9 2"},
        {"another handle", sp::encode_chunk(chunk(8, 2, 1, "ab")), "15043/1310 9 8"},
        {"a new response before the last chunk", sp::encode_chunk(chunk(10, 3, VZRESP_OK, "ab")),
         "15046/1313 10 9 0"},
        {"a chunk length shorter than its header", std::string("\x04\x00\x09\x00\x02\x01\x00\x00\x00", 9),
         "17348/1161 7 4"},
    };
    // The first chunk carries no data: a refused header that left the chunk's count beyond its
    // length made the next read take the following answer's bytes as body.
    const std::string next = sp::encode_chunk(chunk(11, 3, VZRESP_OK, std::string(40, 'z')));
    for (const Case& c : cases) {
        Answers a(sp::encode_chunk(chunk(9, 1, VZRESP_UPLOAD, "")) + c.second + next);
        ASSERT_TRUE(a.reader.ReadResponse(true));
        char buffer[8];
        int error = 0;
        EXPECT_LT(a.reader.ReadData(buffer, 6, &error), 6) << c.what;
        // A reader of the body must not take the cut for its end.
        EXPECT_EQ(error, 1) << c.what;
        ASSERT_FALSE(a.run.errors.empty()) << c.what;
        EXPECT_EQ(a.run.errors[0], c.error) << c.what;
        // Where the next chunk starts is lost: nothing more is read, nor reported again.
        const int calls = a.stream->read_calls;
        // Larger than all the input left, so a reader that carried on would return some of the 40
        // 'z' bytes.
        std::vector<char> rest(1000);
        int again = 0;
        EXPECT_EQ(a.reader.ReadData(rest.data(), uint32_t(rest.size()), &again), 0) << c.what;
        EXPECT_EQ(again, 1) << c.what;
        EXPECT_FALSE(a.reader.ReadResponse(true)) << c.what;
        EXPECT_FALSE(a.reader.ReadPastResponse()) << c.what;
        EXPECT_EQ(a.stream->read_calls, calls) << c.what;
        EXPECT_EQ(a.run.errors.size(), 1u) << c.what;
    }
    // After a last chunk only a first chunk can follow, so a continuation is refused by
    // ReadResponse itself, even with the same handle and the next sequence number.
    Answers after_last(sp::encode_chunk(chunk(9, 3, VZRESP_OK, "")) + sp::encode_chunk(chunk(9, 2, 1, "")));
    ASSERT_TRUE(after_last.reader.ReadResponse(true));
    EXPECT_FALSE(after_last.reader.ReadResponse(true));
    EXPECT_EQ(after_last.run.errors.at(0), "15045/1312 1 9 0");
}

TEST(ResponseReader, ACutOrFailingStreamIsReported) {
    // The message is 2 + 5 + 20 = 27 bytes. Cuts at 0, 1 and 6 fall before the header is complete,
    // those at 10 and 26 within the data.
    std::string whole = sp::frame_message(5, VZRESP_SERV_INFO2, std::string(20, 'x'), 100);
    for (size_t cut : {size_t(0), size_t(1), size_t(6), size_t(10), whole.size() - 1}) {
        Answers a(whole.substr(0, cut));
        int error = 0;
        char buffer[20];
        bool header = a.reader.ReadResponse(true);
        if (header) {
            EXPECT_LT(a.reader.ReadData(buffer, 20, &error), 20);
        }
        // When the header fails, ReadData is not called and error keeps its initial 0.
        EXPECT_EQ(error, header ? 1 : 0) << cut;
        ASSERT_FALSE(a.run.errors.empty()) << cut;
        // Only the 10 characters of the code are compared, since the arguments may differ with the
        // place of the cut.
        EXPECT_EQ(a.run.errors[0].substr(0, 10), "17348/1161") << cut;
        EXPECT_GE(a.run.io_errors, 1) << cut;
    }
    Answers failing(whole);
    failing.stream->read_results = {2, -1};
    failing.stream->step = 2;
    EXPECT_FALSE(failing.reader.ReadResponse(true));
    EXPECT_EQ(failing.run.io_errors, 1);
    // The failure was reported once: later reads neither touch the stream nor report again.
    int calls = failing.stream->read_calls;
    EXPECT_FALSE(failing.reader.ReadResponse(true));
    EXPECT_EQ(failing.stream->read_calls, calls);
    EXPECT_EQ(failing.run.io_errors, 1);
}

TEST(ResponseReader, StringsAreBoundedByTheCallersBuffer) {
    std::string body;
    sp::put_u16(&body, 5);
    body += "hello";
    sp::put_u32(&body, 6);
    body += "abcdef";
    // The 17 body bytes go out in pieces of 3, so lengths and strings run across chunk borders.
    Answers a(sp::frame_message(2, VZRESP_ERROR, body, 3));
    ASSERT_TRUE(a.reader.ReadResponse(true));
    uint16_t n;
    // The zeroed buffer gives EXPECT_STREQ a terminator after the 5 copied characters in either
    // case.
    char small[4], big[16] = {};
    ASSERT_TRUE(a.reader.ReadSmallStrLen(&n));
    int calls = a.stream->read_calls;
    // 5 characters do not fit in 4 bytes. The refusal comes before any read, so the string is
    // still there for the larger buffer below.
    EXPECT_FALSE(a.reader.ReadSmallStr(small, n, sizeof small));
    EXPECT_EQ(a.stream->read_calls, calls);
    ASSERT_TRUE(a.reader.ReadSmallStr(big, n, sizeof big));
    EXPECT_STREQ(big, "hello");
    uint32_t length;
    ASSERT_TRUE(a.reader.ReadStringLen(&length));
    // A piece longer than the 6 bytes left is refused without using any up; the 5 taken next
    // therefore leave 1.
    EXPECT_FALSE(a.reader.ReadStringPiece(big, 7));
    ASSERT_TRUE(a.reader.ReadStringPiece(big, 5));
    EXPECT_EQ(a.reader.StringRemaining(), 1u);
    // 16 of the 17 bytes are read, and the sixth and last chunk holds the one that remains.
    EXPECT_TRUE(a.reader.MayHold(1));
    EXPECT_FALSE(a.reader.MayHold(2));  // the last chunk is current
}

TEST(ResponseReader, AResponseIsTakenUpWhereItBroke) {
    // The first connection broke in chunk 1 of the download after 4 of its data bytes (offset
    // 7 + 4 = 11); the server sends that chunk again whole, then the rest.
    std::string again =
        sp::encode_chunk(chunk(12, 0, 1, "ABCDefgh")) + sp::encode_chunk(chunk(12, 2, 2, "ij"));
    Answers a(sp::encode_chunk(chunk(65522, 3, VZRESP_OK, "")) + again);
    // The caller supplies the response id because a chunk sent again carries its sequence number
    // in that place. The NOOP answer in front is skipped here too.
    ASSERT_TRUE(a.reader.RestartResponse(12, VZRESP_ROWPACK_DOWNLOAD, 1, 11));
    uint32_t id;
    a.reader.GetResponseId(&id);
    EXPECT_EQ(id, uint32_t(VZRESP_ROWPACK_DOWNLOAD));
    char buffer[6];
    // The first 4 data bytes, "ABCD", were received before the break and are passed over; the read
    // then runs on from "efgh" into the next chunk.
    ASSERT_EQ(a.reader.ReadData(buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), "efghij");

    // In turn: another handle, a sequence other than the chunk's 1, an offset inside the 7-byte
    // header, and one beyond the chunk's end at 7 + 8 = 15.
    struct Case {
        uint16_t handle;
        uint32_t sequence;
        uint16_t offset;
    } wrong[] = {{13, 1, 11}, {12, 2, 11}, {12, 1, 3}, {12, 1, 16}};
    for (const Case& c : wrong) {
        Answers b(again);
        EXPECT_FALSE(b.reader.RestartResponse(c.handle, VZRESP_ROWPACK_DOWNLOAD, c.sequence, c.offset));
        ASSERT_FALSE(b.run.errors.empty());
        EXPECT_EQ(b.run.errors[0].substr(0, 10), "15047/1314");
        // The chunk that did not fit is not taken for the answer's body.
        const int calls = b.stream->read_calls;
        EXPECT_EQ(b.reader.ReadData(buffer, 6), 0);
        EXPECT_EQ(b.stream->read_calls, calls);
    }
    // Offset 65535: the chunk was read whole, the next one follows.
    Answers whole(again);
    ASSERT_TRUE(whole.reader.RestartResponse(12, VZRESP_ROWPACK_DOWNLOAD, 1, 65535));
    ASSERT_EQ(whole.reader.ReadData(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "ij");
}

TEST(ResponseReader, TheTraceShowsEveryByteRead) {
    Answers a(sp::frame_message(2, VZRESP_OK, std::string(20, '\x5A'), 100));
    // Set before the first read, because the length field is read within ReadResponse.
    a.run.trace = true;
    ASSERT_TRUE(a.reader.ReadResponse(true));
    char buffer[20];
    ASSERT_EQ(a.reader.ReadData(buffer, 20), 20);
    // 0x19 is 25, the 5 header bytes after the length field plus 20 of data, low byte first.
    EXPECT_TRUE(a.run.traced("READ: 19 00  ----"));
    // A trace line holds 16 bytes, so the 20 data bytes need more than one.
    EXPECT_TRUE(a.run.traced("READ: 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A  ----"));
}

}  // namespace
