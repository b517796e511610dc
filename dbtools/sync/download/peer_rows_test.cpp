// The test peer's own rows against a client database: uploads built by the test kit reach the
// peer over "tcpip" and change its SQLite rows; the download it builds from them is read by the
// client's response reader and applied by the client's row operators, after which the rows of the
// peer and of the database agree.
#include <random>

#include "dbtools/sync/download/download_test_util.h"
#include "dbtools/sync/wire/command_writer.h"
#include "testkit/stream_stack.h"
#include "testkit/sync_peer.h"
#include "testkit/sync_peer_rows.h"
#include "testkit/watchdog.h"

namespace {

using namespace dltest;

// One remote's connection to the peer.
class Remote {
  public:
    // Connects and introduces the user in one go. ok() is true only when the user information was
    // sent and answered with VZRESP_OK.
    Remote(uint16_t port, const std::string& user)
        : stack_("host=127.0.0.1;port=" + std::to_string(port) + ";timeout=20", "tcpip", true) {
        // Without a top stream the access and the reader stay null, so a test has to check ok()
        // before it calls anything else.
        if (!stack_.top()) return;
        access_ = std::make_unique<VZPlainStreamAccess>(stack_.top());
        reader_ = std::make_unique<VZResponseReader>(access_.get(), &run_);
        ok_ = send(VZCMD_USER_INFO,
                   [&](VZProtocolCommand& c) {
                       return c.WriteSmallStr(user.c_str()) && c.WriteSmallStr("v1") &&
                              c.WriteSmallStr("rid") && c.WritePassword("pw");
                   }) &&
              answer() == VZRESP_OK;
    }
    bool ok() const { return ok_; }
    // The id of the answer to an upload.
    uint32_t upload(const std::string& rows) {
        // The rows must hold both tables in order, each ended by a zero byte. A result of 0 means
        // that sending or reading failed, not that the peer refused.
        if (!send(VZCMD_ROWPACK_TABLE_DATA,
                  [&](VZProtocolCommand& c) { return c.WriteRawData(rows.data(), rows.size()) != 0; }))
            return 0;
        return answer();
    }
    // The download response, positioned at the download's rows; null when it did not come.
    VZResponseReader* download() {
        if (!send(VZCMD_DO_GENERATE_DOWNLOAD, [](VZProtocolCommand& c) { return c.WriteUint8(1) != 0; }) ||
            answer() != VZRESP_ROWPACK_DOWNLOAD)
            return nullptr;
        // The values are not used, but the four fields have to be read in this order to bring the
        // reader to the first row.
        uint32_t a, b, c;
        uint64_t d;
        const bool header = reader_->ReadUint32(&a) && reader_->ReadUint32(&b) && reader_->ReadUint32(&c) &&
                            reader_->ReadUint64(&d);
        return header ? reader_.get() : nullptr;
    }

    // Tells the peer the download was applied: from now on it is taken as held.
    bool acknowledge() {
        // Meant to be called after the commit, as apply_download does; otherwise the peer would
        // count rows as held that the database could still lose.
        return send(VZCMD_ACK_DOWNLOAD, [](VZProtocolCommand&) { return true; }) && answer() == VZRESP_OK;
    }

  private:
    // Each step runs only if the one before it succeeded. The flush pushes the command out before
    // answer() waits for a reply.
    bool send(uint32_t id, const std::function<bool(VZProtocolCommand&)>& fields) {
        VZProtocolCommand cmd(access_.get(), &run_, -1, false);
        cmd.SetCmd(id, false);
        return fields(cmd) && cmd.Send() && stack_.top()->Flush(false);
    }
    // 0 stands for a response that could not be read.
    uint32_t answer() {
        uint32_t id = 0;
        if (!reader_->ReadResponse(true)) return 0;
        reader_->GetResponseId(&id);
        return id;
    }
    // Members are destroyed in reverse order: the reader goes before the access and the run it
    // points to, and the access before the stack whose top stream it uses. Keep this order.
    StreamMessages messages_;
    testkit::StreamStack stack_;
    RecordingRun run_;
    std::unique_ptr<VZPlainStreamAccess> access_;
    std::unique_ptr<VZResponseReader> reader_;
    bool ok_ = false;
};

// Holds both sides of the comparison: the client database from the base fixture and the peer's
// rows in a SQLite file. Index 0 means table a and index 1 table b in articles_, tables_ and the
// peer's rows alike.
class PeerRowsTest : public DownloadFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(load(
            published({"CREATE TABLE DBA.a (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(40) NULL, "
                       "doc LONG VARCHAR NULL)",
                       "CREATE TABLE DBA.b (k1 INTEGER NOT NULL, k2 VARCHAR(10) NOT NULL, n BIGINT NULL, "
                       "PRIMARY KEY (k1, k2))"},
                      "TABLE DBA.a, TABLE DBA.b")));
        // This order fixes the table indexes, and also the order in which uploads are composed and
        // downloads applied.
        for (const char* name : {"a", "b"}) {
            Article* art = article(name);
            ASSERT_NE(art, nullptr);
            articles_.push_back(art);
            sp::Table t;
            t.name = name;
            // Key columns come first, so in table b the values are k1, k2 and n, and db_row can
            // take the key from the front of a row.
            t.columns = peer_columns(art, false);
            // The peer's images and the client's reader agree on the bitmap.
            ASSERT_EQ(sp::image_bitmap(t.columns), art->bitmap_bytes) << name;
            tables_.push_back(t);
        }
        rows_ = std::make_unique<sp::PeerRows>(dir_.file("peer.sqlite"), tables_);
        ASSERT_TRUE(rows_->ok());
        sp::PeerSetup setup;
        setup.rows = rows_.get();
        peer_ = std::make_unique<sp::SyncPeer>(setup);
        ASSERT_NE(peer_->port(), 0);
    }

    // The client's download applied in one transaction: "ok" or what stopped it.
    std::string apply_download(Remote* remote) {
        // Applies the tables in the order of articles_ from one stream, so a table that stops
        // early leaves the rest unread. Commit comes before the acknowledgement: if anything
        // fails, the peer is not told that the rows are held.
        VZResponseReader* reader = remote->download();
        if (!reader) return "no download";
        DirectReadSyncStream s(reader);
        if (s.Init() != 0) return "stream";
        for (Article* a : articles_) {
            const std::string r = apply_table(&s, a);
            if (r != "ok") return std::string(a->table_name) + ": " + r;
        }
        if (db()->Commit() != 1) return "commit";
        return remote->acknowledge() ? "ok" : "acknowledgement";
    }

    // A row as the database shows it, in the peer's column order; "" when it is not there.
    std::string db_row(size_t table, const std::vector<sp::Value>& key) {
        // Row 7 of table a with a null name and the text abcdefg shows as "7|~|7:abcde". An empty
        // name leaves nothing between the bars, so it differs from a null.
        std::string sql;
        // (concatenation takes a null as an empty text, so nulls are spelled out)
        if (table == 0)
            sql =
                "select string(id) || '|' || (case when name is null then '~' else name end) || '|' || "
                "(case when doc is null then '~' else string(length(doc)) || ':' || left(doc, 5) end) "
                "from DBA.a where id = " +
                std::to_string(key[0].number);
        else
            sql =
                "select string(k1) || '|' || k2 || '|' || (case when n is null then '~' else string(n) end) "
                "from DBA.b where k1 = " +
                std::to_string(key[0].number) + " and k2 = '" + key[1].bytes + "'";
        // A text starting with '#' is taken as no row, like an empty one. Rows that exist start
        // with a number, so they are not caught by this.
        const std::string t = text(sql);
        return t.empty() || t[0] == '#' ? "" : t;
    }
    // Builds the same text as the SQL in db_row, so the two have to change together. The database
    // counts characters and this counts bytes; they agree because the tests use ASCII letters
    // only.
    static std::string peer_row(size_t table, const std::vector<sp::Value>& v) {
        auto or_null = [](const sp::Value& x, const std::string& s) { return x.null ? std::string("~") : s; };
        if (table == 0)
            return std::to_string(v[0].number) + "|" + or_null(v[1], v[1].bytes) + "|" +
                   or_null(v[2], std::to_string(v[2].bytes.size()) + ":" + v[2].bytes.substr(0, 5));
        return std::to_string(v[0].number) + "|" + v[1].bytes + "|" +
               or_null(v[2], std::to_string(v[2].number));
    }
    // The rows of the peer and of the database are the same.
    void expect_agree() {
        // Equal counts, together with each peer row being found by its key, leave no room for
        // extra rows on the database's side.
        for (size_t t = 0; t < tables_.size(); ++t) {
            const auto peer = rows_->rows(t);
            EXPECT_EQ(text(t == 0 ? "select count(*) from DBA.a" : "select count(*) from DBA.b"),
                      std::to_string(peer.size()));
            for (const auto& row : peer) EXPECT_EQ(db_row(t, row), peer_row(t, row));
        }
    }

    std::vector<Article*> articles_;
    std::vector<sp::Table> tables_;
    // The peer is given a plain pointer to these rows, so they have to outlive it. Being declared
    // before peer_, they are destroyed after it.
    std::unique_ptr<sp::PeerRows> rows_;
    std::unique_ptr<sp::SyncPeer> peer_;
};

// Only lowercase letters, so the text needs no escaping inside SQL quotes and cannot contain the
// '|' or '~' of the row texts. A length of 0 gives an empty string.
std::string letters(std::mt19937& rng, size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s.push_back(char('a' + rng() % 26));
    return s;
}

// In each round rem1 changes the database and uploads the same changes, rem2 then changes the
// peer's rows, and rem1 downloads and applies the result. The rounds of a seed build on each
// other, so updates and deletes meet rows left by earlier rounds.
TEST_F(PeerRowsTest, RandomWorkloadsOfTwoRemotesConverge) {
    testkit::Watchdog dog("peer rows");
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // A fixed seed repeats the same choices, so the seed and round in the trace are enough to
        // run a failure again.
        std::mt19937 rng(seed);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // rem1 changes its own database and uploads what it did (the peer serves one connection
            // at a time).
            auto one = std::make_unique<Remote>(peer_->port(), "rem1");
            ASSERT_TRUE(one->ok());
            ASSERT_EQ(db()->Commit(), 1);  // the client's connection holds no lock meanwhile
            std::string up_a, up_b;
            for (int k = 0; k < 12; ++k) {
                // rem1 works on ids 0 to 19 and rem2 on 20 to 29, so the two do not change the
                // same row of table a.
                const int id = int(rng() % 20);
                const std::vector<sp::Value> key = {number(id)};
                // Names have 0 to 40 letters, which just fits VARCHAR(40), and are null one time
                // in four. Documents have 0 to 2999 letters and are null one time in three.
                std::vector<sp::Value> row = {number(id),
                                              rng() % 4 ? bytes(letters(rng, rng() % 41)) : null_value(),
                                              rng() % 3 ? bytes(letters(rng, rng() % 3000)) : null_value()};
                const std::string old = db_row(0, key);
                // The old image is taken from the peer's rows, not from the database, so the
                // upload describes the row exactly as the peer has it.
                std::vector<sp::Value> old_row;
                if (!old.empty())
                    for (const auto& r : rows_->rows(0))
                        if (r[0].number == id) old_row = r;
                if (!old.empty() && old_row.empty()) continue;  // a row the peer has not had yet
                const bool remove = !old.empty() && rng() % 3 == 0;
                auto literal = [](const sp::Value& v) {
                    return v.null ? std::string("NULL") : "'" + v.bytes + "'";
                };
                if (remove) {
                    ASSERT_EQ(admin_.run("DELETE FROM DBA.a WHERE id = " + std::to_string(id)), 0);
                    // The first argument is the operation: 1 carries the new row, 2 the old row,
                    // and 3 the old row followed by the new one.
                    up_a += sp::encode_upload_row(2, tables_[0].columns, old_row, articles_[0]->bitmap_bytes);
                } else if (old.empty()) {
                    ASSERT_EQ(admin_.run("INSERT INTO DBA.a (id, name, doc) VALUES (" + std::to_string(id) +
                                         ", " + literal(row[1]) + ", " + literal(row[2]) + ")"),
                              0);
                    up_a += sp::encode_upload_row(1, tables_[0].columns, row, articles_[0]->bitmap_bytes);
                } else {
                    ASSERT_EQ(admin_.run("UPDATE DBA.a SET name = " + literal(row[1]) +
                                         ", doc = " + literal(row[2]) + " WHERE id = " + std::to_string(id)),
                              0);
                    up_a += sp::encode_upload_row(3, tables_[0].columns, old_row, articles_[0]->bitmap_bytes,
                                                  &row);
                }
                ASSERT_EQ(admin_.run("COMMIT"), 0);
                // the peer takes this upload before the next change is made from its rows
                ASSERT_EQ(one->upload(up_a + '\0' + up_b + '\0'), uint32_t(VZRESP_OK));
                // The changes in up_a have been taken; without this the next upload would send
                // them again. up_b stays empty here, so table b contributes only its end byte.
                up_a.clear();
            }
            one.reset();
            // rem2 changes the peer's rows: long values over several chunks, composite keys, deletes.
            std::string two_a, two_b;
            // Read before rem2 uploads, so the deletes below name rows that the peer had before
            // this round's inserts.
            std::vector<std::vector<sp::Value>> peer_b = rows_->rows(1);
            for (int k = 0; k < 8; ++k) {
                const int id = 20 + int(rng() % 10);
                // Documents run from 65535 to 135534 bytes, each filled with one letter from A to
                // H. Ten ids serve 24 draws per seed, so some inserts name an id that is already
                // there, and the peer is expected to accept them.
                two_a += sp::encode_upload_row(1, tables_[0].columns,
                                               {number(id), bytes(letters(rng, 5)),
                                                bytes(std::string(65535 + rng() % 70000, char('A' + k)))},
                                               articles_[0]->bitmap_bytes);
                // The key text has 1 to 9 letters and fits VARCHAR(10). The shift by 20 takes most
                // numbers beyond 32 bits, so n is tested as a real BIGINT.
                two_b += sp::encode_upload_row(1, tables_[1].columns,
                                               {number(int(rng() % 5)), bytes(letters(rng, 1 + rng() % 9)),
                                                rng() % 2 ? number(int64_t(rng()) << 20) : null_value()},
                                               articles_[1]->bitmap_bytes);
            }
            // Deletes every third row: of seven rows, those at 0, 3 and 6.
            for (size_t k = 0; k < peer_b.size(); k += 3)
                two_b += sp::encode_upload_row(2, tables_[1].columns, peer_b[k], articles_[1]->bitmap_bytes);
            {
                // The block ends this connection before rem1 connects again, since the peer serves
                // one at a time.
                Remote two(peer_->port(), "rem2");
                ASSERT_TRUE(two.ok());
                ASSERT_EQ(two.upload(two_a + '\0' + two_b + '\0'), uint32_t(VZRESP_OK));
            }
            one = std::make_unique<Remote>(peer_->port(), "rem1");

            ASSERT_EQ(apply_download(one.get()), "ok") << testing::PrintToString(errors());
            expect_agree();
            // expect_agree does not stop the test by itself. Later rounds would start from rows
            // that already differ and only repeat the failure.
            if (HasFailure()) return;
        }
        ASSERT_EQ(admin_.run("DELETE FROM DBA.a"), 0);
        ASSERT_EQ(admin_.run("DELETE FROM DBA.b"), 0);
        ASSERT_EQ(admin_.run("COMMIT"), 0);
        // the peer's copies start afresh with the next peer
        peer_.reset();
        // The peer is gone by now, so nothing points to these rows any more. They are released
        // before their file is removed, and the new ones then start from a new file.
        rows_.reset();
        ::remove((dir_.file("peer.sqlite")).c_str());
        rows_ = std::make_unique<sp::PeerRows>(dir_.file("peer.sqlite"), tables_);
        sp::PeerSetup setup;
        setup.rows = rows_.get();
        peer_ = std::make_unique<sp::SyncPeer>(setup);
    }
    EXPECT_TRUE(peer_->problems().empty()) << peer_->problems()[0];
}

// An upload must take effect completely or not at all. Most cases put a good row in front of the
// damage, so a peer that stored rows as it read them would be caught by the row count.
TEST_F(PeerRowsTest, AnUploadThatDoesNotDecodeIsRefusedWhole) {
    testkit::Watchdog dog("peer rows");
    Remote one(peer_->port(), "rem1");
    ASSERT_TRUE(one.ok());
    const auto& a = tables_[0].columns;
    const size_t bitmap = articles_[0]->bitmap_bytes;
    // The long value is the last column, so cutting 100 bytes off the end of this row falls within
    // its 70000 bytes.
    const std::string first =
        sp::encode_upload_row(1, a, {number(1), bytes("one"), bytes(std::string(70000, 'x'))}, bitmap);
    ASSERT_EQ(one.upload(first + '\0' + '\0'), uint32_t(VZRESP_OK));
    // Row 2 is valid by itself and must still be missing after each refusal.
    const std::string second = sp::encode_upload_row(1, a, {number(2), bytes("two"), null_value()}, bitmap);
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"cut inside a long value", second + first.substr(0, first.size() - 100)},
        {"unknown operation", second + "\x07" + '\0' + '\0'},
        {"no end of the last table", second + '\0'},
        {"bytes after the last table", second + '\0' + '\0' + "x"},
        {"update without its new row",
         second + sp::encode_upload_row(3, a, {number(1), bytes("one"), null_value()}, bitmap) + '\0' + '\0'},
    };
    // All cases use the same connection, so the peer also has to keep answering properly after it
    // has refused an upload.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(one.upload(c.body), uint32_t(VZRESP_ERROR));
        const auto rows = rows_->rows(0);
        // This has to stop the test on failure, because the next lines index the first row. The
        // size of the document also shows that the incomplete update, whose old image has a null
        // there, changed nothing.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][1].bytes, "one");
        EXPECT_EQ(rows[0][2].bytes.size(), 70000u);
    }
    // Each refused upload adds exactly one problem, and the accepted one at the start adds none.
    EXPECT_EQ(peer_->problems().size(), std::size(cases));
}

}  // namespace
