// Commands written by the client over a "tcpip" stack to the test peer, decoded field for field
// by the peer's own codec, and the peer's scripted answers read back by the client's reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/rowpack/rowpack_test_util.h"
#include "dbtools/sync/protocol/protocol_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "dbtools/sync/wire/response_reader.h"
#include "streams/stream_test_util.h"
#include "testkit/files.h"
#include "testkit/resfile_writer.h"
#include "testkit/stream_stack.h"
#include "testkit/sync_peer.h"
#include "testkit/watchdog.h"

namespace sp = testkit::sync;
using rp_test::as_stored;

namespace {

// Gives a braced list of fields a concrete vector type. The parentheses of the call also keep the
// commas inside the braces from being taken as separate macro arguments when the list stands in an
// EXPECT_EQ.
std::vector<sp::Field> f(std::initializer_list<sp::Field> fields) {
    return fields;
}

// Only the first column is changed: bit 0x40 is set and bit 0x80 cleared. The complement is
// computed as an int, so the cast narrows it back to 0x7F; flags of 0x80 would become 0xC0 and
// then 0x40.
std::vector<sp::Column> upload_columns() {
    std::vector<sp::Column> columns = rp_test::all_columns(true);
    columns[0].flags |= 0x40;  // the primary key
    columns[0].flags &= uint8_t(~0x80);
    return columns;
}

// Builds one value per column, in column order, so row[k] belongs to columns[k] in the comparisons
// later on.
std::vector<sp::Value> row_of(const std::vector<sp::Column>& columns, int seed) {
    std::vector<sp::Value> row;
    for (size_t k = 0; k < columns.size(); ++k) {
        row.push_back(rp_test::sample(columns[k].domain, seed));
        // The seed shifts which columns are null: with seed 1 the candidates are columns 3, 7, 11
        // and so on, with seed 2 they are 2, 6, 10. A column that isn't nullable keeps its value
        // whatever the seed.
        row.back().null = columns[k].nullable() && (k + size_t(seed)) % 4 == 0;
    }
    return row;
}

// The commands are all written before the first answer is read. The test then compares what the
// peer received with what was sent, and only at the end walks through the answers on the same
// connection.
TEST(SyncWire, CommandsReachThePeerFieldForFieldAndItsAnswersComeBack) {
    testkit::Watchdog dog("synchronization wire");
    StreamMessages messages;
    std::vector<sp::Column> columns = upload_columns();
    // The peer is built with this key and the client is given the same one through
    // VZSetPasswordKey; the password fields can only be compared as plain text if both sides agree
    // on it.
    const uint32_t key = 0x2468ACE1;

    // The peer's answers, in the order of the commands (NOOPs are answered on their own).
    std::string serv_info =
        sp::encode_fields({sp::num("u64", 0x0123456789ABCDEFull), sp::num("u64", 0x11), sp::num("u8", 17),
                           sp::num("u8", 1), sp::num("u8", 0), sp::num("u16", 2061), sp::num("u32", 0)});
    std::string download;  // rows, each after its u32 length (this test's own layout)
    std::vector<std::vector<sp::Value>> download_rows;
    // Seeds 7 to 306 are used here and 0 to 399 for the upload, so rows at the same position in
    // the two directions come from different seeds.
    for (int seed = 0; seed < 300; ++seed) {
        download_rows.push_back(row_of(columns, seed + 7));
        std::string image = sp::encode_row(columns, download_rows.back());
        // The length goes in front of each image because the reading side takes the body row by
        // row and must know how many bytes to ask for.
        sp::put_u32(&download, uint32_t(image.size()));
        download += image;
    }
    // One entry for each command sent through the send helper, counted from 0: HELLO3 is 0,
    // DO_GENERATE_DOWNLOAD is 9 and GOODBYE is 10. Adding or moving a command shifts these indexes
    // and the ones tested in the answer loop.
    std::vector<sp::Answer> script(11);
    script[0].response_id = VZRESP_SERV_INFO2;
    script[0].body = serv_info;
    script[0].per_chunk = 5;  // every field split, NOOP answers between the chunks
    script[0].keepalive = true;
    script[9].response_id = VZRESP_ROWPACK_DOWNLOAD;
    script[9].body = download;
    script[9].per_chunk = 4000;
    script[9].keepalive = true;
    sp::SyncPeer peer(script, key);
    ASSERT_NE(peer.port(), 0);

    testkit::StreamStack stack(peer.options("timeout=20"));
    ASSERT_NE(stack.top(), nullptr);
    VZPlainStreamAccess access(stack.top());
    RecordingRun run;
    VZSetPasswordKey(key);

    testkit::TempDir dir;
    std::string log_text(50000, 'L');
    testkit::write_text(dir.file("log"), log_text);

    std::vector<uint16_t> handles;
    // Writes one command from start to end. A failed field write skips Send, and the handle is
    // recorded in sending order either way. The NOOP below doesn't pass through here, so its
    // handle stays out of the list and position k in handles matches script[k].
    auto send = [&](uint32_t id, auto&& fields) {
        VZProtocolCommand cmd(&access, &run, -1, false);
        cmd.SetCmd(id);
        bool ok = fields(cmd) && cmd.Send();
        handles.push_back(cmd.GetCmdHdl());
        return ok;
    };
    ASSERT_TRUE(send(VZCMD_HELLO3, [](VZProtocolCommand& c) {
        return c.WriteUint64(0xFFull) && c.WriteUint8(2) && c.WriteUint8(17) && c.WriteUint8(1) &&
               c.WriteUint8(0) && c.WriteUint16(2061) && c.WriteVSmallStr("UTF-8") && c.WriteUint32(0x3011) &&
               c.WriteFlags8(10);
    }));
    ASSERT_TRUE(send(VZCMD_USER_INFO, [](VZProtocolCommand& c) {
        return c.WriteSmallStr("rem1") && c.WriteSmallStr("v1") && c.WriteSmallStr("rid-1") &&
               c.WritePassword("a password of 26 letters..");
    }));
    // An empty password is still a field: the peer has to decode one password of no characters,
    // not a command without fields.
    ASSERT_TRUE(send(VZCMD_CHANGE_PASS, [](VZProtocolCommand& c) { return c.WritePassword(""); }));
    ASSERT_TRUE(send(VZCMD_SET_AUTH_PARMS, [](VZProtocolCommand& c) {
        return c.WritePassword("p1") && c.WritePassword("second one");
    }));
    ASSERT_TRUE(send(VZCMD_SUBS, [](VZProtocolCommand& c) {
        return c.WriteUint16(2) && c.WriteUint32(11) && c.WriteSmallStr("pub_a") && c.WriteUint32(12) &&
               c.WriteSmallStr("pub_b") && c.WriteUint32(40) && c.WriteSmallStr("checked");
    }));
    // The largest 64-bit value sits between two small ones, so a field cut short or shifted would
    // show up in its neighbours too.
    ASSERT_TRUE(send(VZCMD_SUBS_PROGRESS, [](VZProtocolCommand& c) {
        return c.WriteFlags8(1) && c.WriteUint64(1000) && c.WriteUint64(~0ull) && c.WriteUint64(77);
    }));
    sp::Table table;
    table.name = "DBA.everything";
    table.subscriptions = 2;
    table.membership = "\x03";
    table.columns = columns;
    ASSERT_TRUE(send(VZCMD_TABLES, [&](VZProtocolCommand& c) {
        // The bit set has two members, both present, which makes the single byte 0x03.
        bool ok = c.WriteSmallStr(table.name.c_str()) && c.WriteBitSet(2, "\x03") &&
                  c.WriteUint16(uint16_t(columns.size()));
        for (const sp::Column& col : columns)
            ok = ok && c.WriteSmallStr(col.name.c_str()) && c.WriteUint8(col.domain) &&
                 c.WriteFlags8(col.flags) && c.WriteUint16(col.size);
        return ok;
    }));
    // The table data crosses several chunks, with a NOOP of the liveness side between two.
    std::vector<std::vector<sp::Value>> upload_rows;
    std::string upload_body;
    bool noop_sent = false;
    // Row images are written back to back with no length between them; the peer's side finds where
    // a row ends only by decoding it.
    ASSERT_TRUE(send(VZCMD_ROWPACK_TABLE_DATA, [&](VZProtocolCommand& c) {
        bool ok = true;
        for (int seed = 0; seed < 400 && ok; ++seed) {
            upload_rows.push_back(row_of(columns, seed));
            // An empty image means the packing failed; ok then turns false and the loop stops.
            std::string image = rp_test::client_pack(columns, upload_rows.back());
            ok = !image.empty() && c.WriteRawData(image.data(), image.size());
            upload_body += image;
            // The 400 rows must pack to more than 100000 bytes, over 250 a row on average. With
            // less, no NOOP is sent and the wait for 12 commands below can't succeed.
            if (upload_body.size() > 100000 && !noop_sent) {  // after the first write of chunks
                noop_sent = true;
                // A second command object sends over the same access while the table data command
                // is still open, so its bytes land between two chunks of that command.
                VZProtocolCommand noop(&access, &run, -1, false);
                noop.SetCmd(VZCMD_NOOP, true);
                ok = ok && noop.Send();
            }
        }
        return ok;
    }));
    // The descriptor stays open until the whole command has been sent, and the length given to
    // WriteString is the exact size of the text written to the file.
    int fd = open(dir.file("log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(send(VZCMD_UPLOAD_ERROR_LOG,
                     [&](VZProtocolCommand& c) { return c.WriteUint32(106) && c.WriteString(fd, 50000); }));
    close(fd);
    ASSERT_TRUE(send(VZCMD_DO_GENERATE_DOWNLOAD, [](VZProtocolCommand& c) { return c.WriteUint8(1); }));
    ASSERT_TRUE(send(VZCMD_GOODBYE, [](VZProtocolCommand&) { return true; }));
    ASSERT_TRUE(stack.top()->Flush(false));
    // The key is set outside any object of this test, so it is put back once the passwords are
    // sent; the abort test builds its peer with the default key.
    VZSetPasswordKey(VZ_DEFAULT_PASSWORD_KEY);

    // Twelve is the eleven commands of the send helper plus the NOOP.
    ASSERT_TRUE(peer.wait_for(12, 10000));
    std::vector<sp::Received> got = peer.received();
    // The message is evaluated only when the expectation fails, and then the list has a first
    // element.
    EXPECT_TRUE(peer.problems().empty()) << peer.problems()[0];
    std::vector<std::vector<sp::Field>> expected = {
        f({sp::num("u64", 0xFF), sp::num("u8", 2), sp::num("u8", 17), sp::num("u8", 1), sp::num("u8", 0),
           sp::num("u16", 2061), sp::text("str8", "UTF-8"), sp::num("u32", 0x3011), sp::num("u8", 10)}),
        f({sp::text("str16", "rem1"), sp::text("str16", "v1"), sp::text("str16", "rid-1"),
           sp::text("password", "a password of 26 letters..")}),
        f({sp::text("password", "")}),
        f({sp::text("password", "p1"), sp::text("password", "second one")}),
        f({sp::num("u16", 2), sp::num("u32", 11), sp::text("str16", "pub_a"), sp::num("u32", 12),
           sp::text("str16", "pub_b"), sp::num("u32", 40), sp::text("str16", "checked")}),
        f({sp::num("u8", 1), sp::num("u64", 1000), sp::num("u64", ~0ull), sp::num("u64", 77)}),
    };
    // The NOOP stands before the table data although that command was begun first: the data is
    // complete only after the NOOP that interrupted it. From here on, indexes into got are one
    // higher than those into script, so the table data is 8 here and 7 there.
    std::vector<uint32_t> ids = {VZCMD_HELLO3,
                                 VZCMD_USER_INFO,
                                 VZCMD_CHANGE_PASS,
                                 VZCMD_SET_AUTH_PARMS,
                                 VZCMD_SUBS,
                                 VZCMD_SUBS_PROGRESS,
                                 VZCMD_TABLES,
                                 VZCMD_NOOP,
                                 VZCMD_ROWPACK_TABLE_DATA,
                                 VZCMD_UPLOAD_ERROR_LOG,
                                 VZCMD_DO_GENERATE_DOWNLOAD,
                                 VZCMD_GOODBYE};
    // Fatal on purpose, since the checks below index got up to 11.
    ASSERT_EQ(got.size(), ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        EXPECT_EQ(got[k].id, ids[k]) << k;
        EXPECT_TRUE(got[k].decoded) << k;
    }
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(got[k].fields, expected[k]) << "command " << k;

    std::vector<sp::Table> tables;
    // These decoded columns are used again to decode the uploaded rows, so the rows are read by
    // the table description that travelled over the wire, not by the local one.
    ASSERT_TRUE(sp::decode_tables(got[6].body, &tables));
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].name, table.name);
    EXPECT_EQ(tables[0].membership, "\x03");
    ASSERT_EQ(tables[0].columns.size(), columns.size());
    for (size_t k = 0; k < columns.size(); ++k) {
        EXPECT_EQ(tables[0].columns[k].name, columns[k].name);
        EXPECT_EQ(tables[0].columns[k].domain, columns[k].domain);
        EXPECT_EQ(tables[0].columns[k].flags, columns[k].flags);
    }

    EXPECT_GE(got[7].handle, VZ_FIRST_NOOP_HANDLE);
    const sp::Received& data = got[8];
    EXPECT_GT(data.chunk_data.size(), 10u);
    EXPECT_EQ(data.noops_between, 1);
    EXPECT_EQ(data.body, upload_body);
    // Each decode reports the bytes it used, and the next row starts there: after a first row of
    // 260 bytes, the second is read from offset 260. Ending exactly at the body's size shows that
    // nothing is left over.
    size_t at = 0;
    for (const auto& row : upload_rows) {
        std::vector<sp::Value> decoded;
        size_t used = 0;
        ASSERT_TRUE(sp::decode_row(tables[0].columns, data.body.substr(at), &decoded, &used));
        for (size_t k = 0; k < columns.size(); ++k)
            EXPECT_TRUE(decoded[k] == as_stored(columns[k], row[k])) << k;
        at += used;
    }
    EXPECT_EQ(at, data.body.size());
    EXPECT_EQ(got[9].fields, f({sp::num("u32", 106), sp::text("str32", log_text)}));
    EXPECT_EQ(got[10].fields, f({sp::num("u8", 1)}));

    // The answers, one per command in order; NOOP answers are skipped.
    VZResponseReader reader(&access, &run);
    // The k-th answer must carry the handle of the k-th command, which ties the two together even
    // where the response id is the same for several.
    for (size_t k = 0; k < handles.size(); ++k) {
        ASSERT_TRUE(reader.ReadResponse(true)) << k;
        uint16_t h;
        uint32_t id;
        reader.GetCmdHdl(&h);
        reader.GetResponseId(&id);
        EXPECT_EQ(h, handles[k]) << k;
        if (k == 0) {
            EXPECT_EQ(id, uint32_t(VZRESP_SERV_INFO2));
            uint64_t bits, required;
            uint8_t major, minor, patch;
            uint16_t build;
            uint32_t unused;
            // Fields have no names on the wire, so the ones that aren't compared must still be
            // read to reach those behind them.
            ASSERT_TRUE(reader.ReadUint64(&bits) && reader.ReadUint64(&required) &&
                        reader.ReadUint8(&major) && reader.ReadUint8(&minor) && reader.ReadUint8(&patch) &&
                        reader.ReadUint16(&build) && reader.ReadUint32(&unused));
            EXPECT_EQ(bits, 0x0123456789ABCDEFull);
            EXPECT_EQ(required, 0x11u);
            EXPECT_EQ(major, 17);
            EXPECT_EQ(build, 2061);
        } else if (k == 9) {
            EXPECT_EQ(id, uint32_t(VZRESP_ROWPACK_DOWNLOAD));
            for (const auto& row : download_rows) {
                uint32_t n;
                ASSERT_TRUE(reader.ReadUint32(&n));
                // The length is checked before a string of that size is allocated, so a wrong one
                // fails the test here instead of asking for up to 4 GB.
                ASSERT_TRUE(reader.MayHold(n));
                std::string image(n, '\0');
                ASSERT_EQ(reader.ReadData(image.data(), n), int64_t(n))
                    << (run.errors.empty() ? "" : run.errors[0]);
                std::vector<sp::Value> values;
                std::vector<uint8_t> null_out;
                ASSERT_TRUE(rp_test::client_unpack(columns, image, &values, &null_out));
                for (size_t c = 0; c < columns.size(); ++c)
                    EXPECT_TRUE(values[c] == as_stored(columns[c], row[c]));
            }
            // After the 300 rows the body must be used up. The failed read must also leave no
            // error behind, because the list of errors is expected to be empty at the end.
            uint8_t more;
            EXPECT_FALSE(reader.ReadUint8(&more));
        } else {
            EXPECT_EQ(id, uint32_t(VZRESP_OK)) << k;
        }
    }
    EXPECT_TRUE(run.errors.empty()) << run.errors[0];
    EXPECT_EQ(run.comm_errors + run.io_errors, 0);
}

}  // namespace

namespace {

TEST(SyncWire, AbortGetsNoAnswerAndEndsTheConnection) {
    testkit::Watchdog dog("abort");
    StreamMessages messages;
    // The script is empty because no answer is expected.
    sp::SyncPeer peer({}, VZ_DEFAULT_PASSWORD_KEY);
    testkit::StreamStack stack(peer.options("timeout=20"));
    ASSERT_NE(stack.top(), nullptr);
    VZPlainStreamAccess access(stack.top());
    RecordingRun run;
    VZProtocolCommand cmd(&access, &run, -1, false);
    cmd.SetCmd(VZCMD_ABORT);
    ASSERT_TRUE(cmd.WriteUint32(100) && cmd.WriteUint16(1) && cmd.WriteSmallStr("Dbvzsync error") &&
                cmd.Send());
    ASSERT_TRUE(stack.top()->Flush(false));
    ASSERT_TRUE(peer.wait_for(1, 10000));
    EXPECT_EQ(peer.received()[0].fields,
              f({sp::num("u32", 100), sp::num("u16", 1), sp::text("str16", "Dbvzsync error")}));
    VZResponseReader reader(&access, &run);
    EXPECT_FALSE(reader.ReadResponse(true));  // the connection ends without an answer
    // Fatal, because the next line takes the first error.
    ASSERT_FALSE(run.errors.empty());
    EXPECT_EQ(run.errors[0], "17348/1161 2 0");
}

}  // namespace
