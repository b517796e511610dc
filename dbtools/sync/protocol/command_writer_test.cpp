/*
 * Checks byte for byte what VZProtocolCommand sends, copies, traces or hashes for one command. The
 * tests build commands over a Wire, whose stream keeps the written bytes and counts write calls,
 * and whose run counts communication errors and gathers the trace. The usual order is constructor,
 * SetCmd, Write calls, Send; chunks_of then splits the written bytes into chunks to compare.
 * Digest mode leaves out SetCmd and Send and asks for a hash instead. Handle counters and the
 * password key outlive a single command, so they carry over from one test to the next.
 */
#include "dbtools/sync/wire/command_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbtools/sync/protocol/protocol_test_util.h"
#include "streams/stream_test_util.h"
#include "testkit/files.h"
#include "testkit/resfile_writer.h"
#include "testkit/sync_peer_codec.h"

namespace sp = testkit::sync;

namespace {

// Takes the bytes as unsigned char because a negative char would shift to a negative index into
// the digits. 0xFE gives "FE", and a space goes before each byte but the first.
std::string hex(const std::string& s) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the repeat, so data taken from
// the wrong place is likely to show. Byte 0 is 0, but byte 256 is 1792 + 1 = 1793, which is 1
// modulo 256.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
    return s;
}

// A chunk's length leaves out its own two bytes. The first header counts 5 (handle, flags, id) and
// a later one 7 (handle, flags, four bytes of sequence). Flag 1 marks the first chunk, 2 the last,
// 3 a command in a single chunk.
TEST(CommandWriter, ChunkBoundaries) {
    struct Case {
        const char* what;
        size_t raw;                                 // WriteRawData of this many bytes
        bool binary;                                // WriteBinary instead (4 more bytes of length)
        // The binary case has 100000 + 4 = 100004 body bytes. The first chunk takes 65535 - 5 =
        // 65530, the second the other 34474 (34474 + 7 = 34481), and Send closes with an empty
        // chunk of length 7.
        std::vector<std::vector<unsigned>> chunks;  // length, flags, sequence (later chunks)
    } cases[] = {
        {"no body", 0, false, {{5, 3, 0}}},
        {"4096 bytes stay in the buffer", 4096, false, {{4101, 3, 0}}},
        {"4097 bytes go at once", 4097, false, {{4102, 1, 0}, {7, 2, 1}}},
        {"100000 bytes of binary", 100000, true, {{65535, 1, 0}, {34481, 0, 1}, {7, 2, 2}}},
    };
    for (const Case& c : cases) {
        Wire w;
        VZProtocolCommand cmd(&w.access, &w.run, -1, false);
        cmd.SetCmd(VZCMD_ROWPACK_TABLE_DATA);
        std::string body = pattern(c.raw);
        ASSERT_TRUE(c.binary ? cmd.WriteBinary(body.data(), uint32_t(body.size()))
                             : cmd.WriteRawData(body.data(), body.size()));
        ASSERT_TRUE(cmd.Send());
        std::vector<sp::Chunk> got = chunks_of(w.stream->written);
        ASSERT_EQ(got.size(), c.chunks.size()) << c.what;
        std::string joined;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].length, c.chunks[k][0]) << c.what << " chunk " << k;
            EXPECT_EQ(got[k].flags, c.chunks[k][1]) << c.what << " chunk " << k;
            EXPECT_EQ(got[k].handle, cmd.GetCmdHdl());
            // Only a first chunk carries the command id; later ones have a sequence number in its
            // place, so the third number of a case is not compared for chunk 0.
            if (k == 0)
                EXPECT_EQ(got[k].id, VZCMD_ROWPACK_TABLE_DATA);
            else
                EXPECT_EQ(got[k].sequence, c.chunks[k][2]) << c.what;
            joined += got[k].data;
        }
        // 100000 is 0x000186A0, so its length prefix is A0 86 01 00, low byte first. The explicit
        // 4 keeps the zero byte in the string.
        EXPECT_EQ(joined, c.binary ? std::string("\xA0\x86\x01\x00", 4) + body : body) << c.what;
    }
    Wire w;
    VZProtocolCommand cmd(&w.access, &w.run, -1, false);
    cmd.SetCmd(VZCMD_FLUSH);
    ASSERT_TRUE(cmd.Send());
    uint16_t h = cmd.GetCmdHdl();
    // The handle depends on how many commands ran before, so it is taken from the command. The
    // rest is fixed: length 5, flags 3, and the id in two bytes.
    EXPECT_EQ(hex(w.stream->written),
              "05 00 " + hex(std::string{char(h & 0xFF), char(h >> 8)}) + " 03 0C 00");
}

TEST(CommandWriter, TypedFieldsAsWorkedOutByHand) {
    Wire w;
    VZProtocolCommand cmd(&w.access, &w.run, -1, false);
    cmd.SetCmd(VZCMD_HELLO3);
    const uint8_t bits[2] = {0xA5, 0x01};
    ASSERT_TRUE(cmd.WriteUint8(0xFE) && cmd.WriteFlags8(3) && cmd.WriteUint16(0x1234) &&
                cmd.WriteUint32(0x01020304) && cmd.WriteInt32(-2) && cmd.WriteUint64(0x1122334455667788ull) &&
                cmd.WriteString("abc") && cmd.WriteSmallStr("de") && cmd.WriteVSmallStr("f") &&
                cmd.WriteBinary("\0\1", 2) && cmd.WriteSmallBinary("\2", 1) && cmd.WriteBitSet(9, bits));
    ASSERT_TRUE(cmd.Send());
    // The first 7 bytes are the header: length 2, handle 2, flags 1, id 2. In the body, String and
    // Binary have four length bytes, SmallStr and SmallBinary two, VSmallStr one, and a bit set
    // its bit count (9) in two bytes before the bits.
    EXPECT_EQ(hex(w.stream->written.substr(7)),
              "FE 03 34 12 04 03 02 01 FE FF FF FF 88 77 66 55 44 33 22 11 03 00 00 00 61 62 63 "
              "02 00 64 65 01 66 02 00 00 00 00 01 01 00 02 09 00 A5 01");
}

TEST(CommandWriter, OverlongTextsFailWithoutWritingAnything) {
    Wire w;
    VZProtocolCommand cmd(&w.access, &w.run, -1, false);
    cmd.SetCmd(VZCMD_USER_INFO);
    // One character more than a two-byte or one-byte length can count. The refused calls must
    // leave the command usable, since the same command then takes the longest texts that fit.
    EXPECT_FALSE(cmd.WriteSmallStr(std::string(65536, 'x').c_str()));
    EXPECT_FALSE(cmd.WriteVSmallStr(std::string(256, 'x').c_str()));
    EXPECT_TRUE(cmd.WriteSmallStr(std::string(65535, 'x').c_str()));
    EXPECT_TRUE(cmd.WriteVSmallStr(std::string(255, 'x').c_str()));
    ASSERT_TRUE(cmd.Send());
    std::string body;
    for (const sp::Chunk& c : chunks_of(w.stream->written)) body += c.data;
    // Just the two accepted texts with their lengths. A length or text left behind by a refused
    // call would make the sum larger.
    EXPECT_EQ(body.size(), 2u + 65535 + 1 + 255);
}

// Sends two password blocks behind a user name and compares three outputs: the wire holds
// scrambled blocks, the trace shows stars for them, and the copy file holds zeros.
TEST(CommandWriter, PasswordBlocksAreScrambledAndNeverTracedOrCopied) {
    VZSetPasswordKey(0x01020304);
    Wire w;
    w.run.trace = true;
    testkit::TempDir dir;
    std::string copy_path = dir.path() + "/copy";
    int fd = open(copy_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        // The inner scope ends the command before its copy descriptor is closed.
        VZProtocolCommand cmd(&w.access, &w.run, fd, false);
        cmd.SetCmd(VZCMD_USER_INFO);
        ASSERT_TRUE(cmd.WriteSmallStr("user") && cmd.WritePassword("ab") && cmd.WritePassword(""));
        ASSERT_TRUE(cmd.Send());
    }
    close(fd);
    VZSetPasswordKey(VZ_DEFAULT_PASSWORD_KEY);
    std::string body = w.stream->written.substr(7);
    // Block of "ab": 02 00 61 62 and eight zeros, XOR 04 03 02 01 | 08 06 04 02 | 0C 09 06 03.
    std::string ab = "0C 00 06 03 63 63 08 06 04 02 0C 09 06 03";
    std::string empty = "0C 00 04 03 02 01 08 06 04 02 0C 09 06 03";
    EXPECT_EQ(hex(body), "04 00 75 73 65 72 " + ab + " " + empty);
    // The user name takes 2 + 4 bytes and the block's length 2, so the first block starts at body
    // byte 8.
    EXPECT_EQ(sp::unscramble_password(body.substr(8, 12), 0x01020304), "ab");
    // The trace shows the lengths but no byte of either block.
    EXPECT_TRUE(w.run.traced("04 00 75 73 65 72 0C 00 ** ** ** ** ** ** ** **  ----"));
    EXPECT_TRUE(w.run.traced("** ** ** ** 0C 00 ** ** ** ** ** ** ** ** ** **  ----"));
    // These are scrambled bytes of "ab"; even in that form they must stay out of the trace.
    EXPECT_FALSE(w.run.traced("06 03 63 63"));
    EXPECT_TRUE(w.run.traced("SEND HDL: "));
    EXPECT_TRUE(w.run.traced(" FLAGS: 3 CMD: VZCMD_USER_INFO"));
    std::string copied = testkit::read_text(copy_path);
    ASSERT_EQ(copied.size(), w.stream->written.size());
    EXPECT_EQ(copied.substr(0, 15), w.stream->written.substr(0, 15));
    // Wire offset 15 is 7 header bytes, 6 for the user name and 2 for the block length. The copy
    // keeps the length and has zeros for the 12 bytes after it.
    EXPECT_EQ(copied.substr(15, 12), std::string(12, '\0'));
}

TEST(CommandWriter, APasswordAcrossChunksIsZeroedInTheCopyAndTheHeadersAreNot) {
    Wire w;
    testkit::TempDir dir;
    std::string copy_path = dir.path() + "/copy";
    int fd = open(copy_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        VZProtocolCommand cmd(&w.access, &w.run, fd, false);
        cmd.SetCmd(VZCMD_SET_AUTH_PARMS);
        std::string raw = pattern(3000);
        // The body comes to 3000 + 2 + 65012 + 1 = 68015 bytes, more than the 65530 a first chunk
        // can carry, so chunk headers fall between body bytes.
        ASSERT_TRUE(cmd.WriteRawData(raw.data(), raw.size()));
        ASSERT_TRUE(cmd.WritePassword(std::string(65000, 'p').c_str()));  // a block of 65012 bytes
        ASSERT_TRUE(cmd.WriteUint8(7));
        ASSERT_TRUE(cmd.Send());
    }
    close(fd);
    // The expected copy: the wire with the block's bytes (body 3002 ... 68013) zeroed.
    std::string expected;
    size_t at = 0, body = 0;
    int chunks = 0;
    while (at < w.stream->written.size()) {
        sp::Chunk c;
        size_t used = 0;
        bool bad = false;
        ASSERT_TRUE(sp::decode_chunk(w.stream->written.substr(at), &used, &c, &bad));
        expected += w.stream->written.substr(at, used - c.data.size());
        // body counts bytes across chunks without the headers. The comma makes the increment a
        // separate step after the append, so the range test sees the current byte's position.
        for (char ch : c.data) expected += body >= 3002 && body < 3002 + 65012 ? '\0' : ch, ++body;
        at += used;
        ++chunks;
    }
    EXPECT_EQ(chunks, 3);
    EXPECT_TRUE(testkit::read_text(copy_path) == expected);
}

TEST(CommandWriter, HandlesWrapAtTheirLimits) {
    Wire w;
    uint16_t h = 0;
    // The counter is shared by the commands of the process and may start anywhere; 70000 rounds
    // are more than a 16-bit handle has values, so the last handle is reached from any start.
    for (int i = 0; i < 70000 && h != VZ_LAST_CMD_HANDLE; ++i) {
        VZProtocolCommand cmd(&w.access, &w.run, -1, false);
        cmd.SetCmd(VZCMD_FLUSH);
        h = cmd.GetCmdHdl();
    }
    ASSERT_EQ(h, VZ_LAST_CMD_HANDLE);
    VZProtocolCommand next(&w.access, &w.run, -1, false);
    next.SetCmd(VZCMD_NOOP);  // without the flag an ordinary handle
    EXPECT_EQ(next.GetCmdHdl(), 1);
    std::vector<uint16_t> noops;
    for (int i = 0; i < 17; ++i) {
        VZProtocolCommand cmd(&w.access, &w.run, -1, false);
        cmd.SetCmd(VZCMD_NOOP, true);
        noops.push_back(cmd.GetCmdHdl());
    }
    uint16_t first = noops[0];
    for (size_t i = 0; i < noops.size(); ++i) {
        EXPECT_GE(noops[i], VZ_FIRST_NOOP_HANDLE);
        // Flagged NOOP commands have 16 handles of their own, up to 65535. If the first is 65530,
        // i = 5 gives 65535 and i = 6 gives 65536 - 16 = 65520; the 17th command is back at the
        // first.
        EXPECT_EQ(noops[i], first + i > 65535 ? first + i - 16 : first + i);
    }
    VZProtocolCommand flagged(&w.access, &w.run, -1, false);
    flagged.SetCmd(VZCMD_FLUSH, true);  // the flag counts only for NOOP
    // The 17 flagged commands took nothing from the ordinary counter, which goes on from 1 to 2.
    EXPECT_EQ(flagged.GetCmdHdl(), 2);
}

// With the last constructor argument true the body is hashed with MD5 and no chunk header enters
// the hash. The 10000 bytes would otherwise go out at once, being more than 4096.
TEST(CommandWriter, DigestModeSendsNothing) {
    Wire w;
    VZProtocolCommand cmd(&w.access, &w.run, -1, true);
    std::string body = pattern(10000);
    ASSERT_TRUE(cmd.WriteSmallStr("t1") && cmd.WriteRawData(body.data(), body.size()));
    uint8_t digest[16];
    ASSERT_TRUE(cmd.GetHashVal(digest));
    EXPECT_TRUE(w.stream->written.empty());
    EXPECT_EQ(w.stream->write_calls, 0);
    std::string all = std::string("\x02\x00t1", 4) + body;
    unsigned char expected[16];
    unsigned int n = 0;
    ASSERT_TRUE(EVP_Digest(all.data(), all.size(), expected, &n, EVP_md5(), nullptr));
    EXPECT_EQ(memcmp(digest, expected, 16), 0);
}

TEST(CommandWriter, ShortAndFailingStreamSteps) {
    {
        Wire w;
        w.stream->step = 3;  // the stream takes three bytes a step: the bytes are the same
        VZProtocolCommand cmd(&w.access, &w.run, -1, false);
        cmd.SetCmd(VZCMD_ABORT);
        std::string body = pattern(5000);
        ASSERT_TRUE(cmd.WriteUint32(100) && cmd.WriteRawData(body.data(), body.size()) && cmd.Send());
        std::string joined;
        for (const sp::Chunk& c : chunks_of(w.stream->written)) joined += c.data;
        EXPECT_EQ(joined, std::string("\x64\0\0\0", 4) + body);
        EXPECT_EQ(w.run.comm_errors, 0);
    }
    {
        // Small fields gather into chunks that wait for the stream: the failure surfaces at Send.
        Wire w;
        w.stream->write_results = {-1};
        VZProtocolCommand cmd(&w.access, &w.run, -1, false);
        cmd.SetCmd(VZCMD_ROWPACK_TABLE_DATA);
        std::string row = pattern(100);
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(cmd.WriteRawData(row.data(), row.size()));
        // A hundred rows of 100 bytes pass 4096 in total, yet no single write does, so the stream
        // is not touched before Send.
        EXPECT_EQ(w.stream->write_calls, 0);
        EXPECT_FALSE(cmd.Send());
        EXPECT_EQ(w.run.comm_errors, 1);
        EXPECT_EQ(w.stream->write_calls, 1);
    }
    // A stream result of 0 counts as a failure just like -1. The 5000 bytes go at once, so here
    // the write itself reports it, and the later calls fail without a second stream call or a
    // second reported error.
    for (int64_t result : {int64_t(-1), int64_t(0)}) {
        Wire w;
        w.stream->write_results = {result};
        VZProtocolCommand cmd(&w.access, &w.run, -1, false);
        cmd.SetCmd(VZCMD_SUBS);
        std::string body = pattern(5000);
        EXPECT_FALSE(cmd.WriteRawData(body.data(), body.size()));
        EXPECT_EQ(w.run.comm_errors, 1);
        // Nothing more goes out once a write failed.
        EXPECT_FALSE(cmd.WriteUint8(1));
        EXPECT_FALSE(cmd.Send());
        EXPECT_EQ(w.run.comm_errors, 1);
        EXPECT_EQ(w.stream->write_calls, 1);
    }
}

TEST(CommandWriter, AFileGoesIntoTheBodyOrTheCommandFails) {
    testkit::TempDir dir;
    std::string path = dir.path() + "/log";
    std::string text = pattern(70000);
    testkit::write_text(path, text);
    {
        Wire w;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        VZProtocolCommand cmd(&w.access, &w.run, -1, false);
        cmd.SetCmd(VZCMD_UPLOAD_ERROR_LOG);
        ASSERT_TRUE(cmd.WriteString(fd, 70000) && cmd.Send());
        close(fd);
        std::string joined;
        for (const sp::Chunk& c : chunks_of(w.stream->written)) joined += c.data;
        // 70000 is 0x00011170, sent as 70 11 01 00 ahead of the file's bytes.
        EXPECT_EQ(joined, std::string("\x70\x11\x01\x00", 4) + text);
    }
    Wire w;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    VZProtocolCommand cmd(&w.access, &w.run, -1, false);
    cmd.SetCmd(VZCMD_UPLOAD_ERROR_LOG);
    // The length goes ahead of the text, so a file that ends early cannot fill what was announced
    // and the call has to fail.
    EXPECT_FALSE(cmd.WriteString(fd, 70001));  // the file is one byte short
    close(fd);
}

}  // namespace
