/*
 * Checks a paged blob store through its public calls: values of chosen sizes are built in pieces,
 * read back through ReadBlob and DumpBlob, shared by reference counts and released. The fixture
 * takes the manager's page count once the empty store stands, so each test can say exactly how
 * many pages its blobs cost and when they come back. The manager must be ready before the store
 * and outlive it. The last test feeds bit strings through a store that records the size of each
 * piece it is given.
 */
#include "dbtools/sync/upload/blob_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit/temp_store_env.h"

namespace {

using testkit::TempStoreEnv;

// The i / 4085 term shifts the sequence at each page's worth of bytes, so that pages swapped or
// repeated show up. With seed 0, byte 0 is 0 and byte 4085 is 96.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + i / 4085) & 0xff);
    return s;
}

struct Chunk {
    std::string data;
    bool more, continues;
};

// Returns the full length, which tells DumpBlob that the chunk was taken. The strings copy the
// bytes, so chunks stay valid after the call. An empty blob still gives one chunk, of length 0.
int collect(a_output_param* param, a_output_share*, void* record) {
    auto* r = static_cast<a_output_data*>(record);
    reinterpret_cast<std::vector<Chunk>*>(param)->push_back(
        {std::string(static_cast<const char*>(r->data), r->length), r->continues_next != 0,
         r->continues_prev != 0});
    return int(r->length);
}
// One less than the length is never the expected answer, even for an empty chunk, where it is -1;
// DumpBlob must then return 0.
int refuse(a_output_param*, a_output_share*, void* record) {
    return int(static_cast<a_output_data*>(record)->length) - 1;
}

class Blobs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(manager.init(&t.env, 65536, nullptr, nullptr), 1);
        blobs.reset(new SyncBlobMgrLite(&manager, 0));
        ASSERT_TRUE(blobs->ok());
        // Taken after the store is built, so pages() leaves out whatever the manager and the empty
        // store hold themselves.
        base = manager.stats().in_use;
    }
    void TearDown() override {
        // The store works on the manager's pages and so has to go before fini.
        blobs.reset();
        manager.fini();
        EXPECT_TRUE(t.errors.empty());  // every page given back
        EXPECT_TRUE(t.fatals.empty());
    }
    // Leaves the blob with one reference, owned by the caller. Empty input adds no piece but still
    // makes a blob. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    a_hash_pos make(const std::string& bytes, size_t piece = 1000) {
        EXPECT_EQ(blobs->CreateBlob(), 1);
        for (size_t at = 0; at < bytes.size(); at += piece) {
            size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
            EXPECT_EQ(blobs->AddToBlob(bytes.data() + at, uint32_t(n)), 1);
        }
        uint32_t length = 0;
        a_hash_pos at = blobs->CloseBlob(&length);
        EXPECT_EQ(length, bytes.size());
        return at;
    }
    std::string read(a_hash_pos at, uint32_t max) {
        std::string out(max, '\0');
        // Cuts the string to the count ReadBlob returns, so a position that names nothing gives an
        // empty string.
        out.resize(blobs->ReadBlob(at, reinterpret_cast<uint8_t*>(&out[0]), max));
        return out;
    }
    uint32_t pages() const { return manager.stats().in_use - base; }

    TempStoreEnv t;
    VFileManager manager;
    std::unique_ptr<SyncBlobMgrLite> blobs;
    uint32_t base = 0;
};

// Values are kept page by page and come back whole, in order, through both readers.
TEST_F(Blobs, ValuesComeBackWholeAcrossPages) {
    const struct {
        size_t length;
        uint32_t pages;
    } cases[] = {{0, 1}, {1, 1}, {4085, 1}, {4086, 2}, {8170, 2}, {8171, 3}, {100000, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string value = pattern(c.length, unsigned(c.length));
        uint32_t before = pages();
        a_hash_pos at = make(value, 777);
        ASSERT_FALSE(HashPosEmpty(at));
        EXPECT_EQ(pages() - before, c.pages);
        uint32_t length = 0;
        EXPECT_EQ(blobs->GetBlobLen(at, &length), 1u);
        EXPECT_EQ(length, c.length);
        // Ten bytes of spare room show that the count returned is the value's length and not the
        // room offered.
        EXPECT_TRUE(read(at, uint32_t(c.length) + 10) == value);
        EXPECT_TRUE(read(at, 5000) == value.substr(0, 5000));
        std::vector<Chunk> chunks;
        EXPECT_EQ(blobs->DumpBlob(at, collect, reinterpret_cast<a_output_param*>(&chunks)), 1u);
        ASSERT_EQ(chunks.size(), c.pages);
        std::string joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            joined += chunks[i].data;
            EXPECT_EQ(chunks[i].more, i + 1 < chunks.size());
            EXPECT_EQ(chunks[i].continues, i > 0);
        }
        EXPECT_TRUE(joined == value);
        EXPECT_EQ(blobs->DumpBlob(at, refuse, nullptr), 0u);
        EXPECT_EQ(blobs->ReleaseBlob(at, 1), 0u);
        EXPECT_EQ(pages(), before);
    }
}

// A blob lives while any row holds it; the last release frees its pages at once, and its
// position then names nothing (a stale position must never free pages twice).
TEST_F(Blobs, ReferencesKeepABlobUntilTheLastRelease) {
    const std::string value = pattern(9000, 1);
    a_hash_pos at = make(value);
    a_hash_pos other = make(pattern(9000, 2));
    const uint32_t held = pages();
    // CloseBlob left one reference, and two more make three. The 9000 bytes take three pages,
    // which is the 3 subtracted below.
    EXPECT_EQ(blobs->ReferenceBlob(at, 2), 3u);
    EXPECT_EQ(blobs->ReleaseBlob(at, 1), 2u);
    EXPECT_EQ(blobs->ReleaseBlob(at, 1), 1u);
    EXPECT_EQ(pages(), held);
    EXPECT_TRUE(read(at, 9000) == value);
    EXPECT_EQ(blobs->ReleaseBlob(at, 1), 0u);
    EXPECT_EQ(pages(), held - 3);
    EXPECT_EQ(blobs->liveBlobs(), 1u);
    uint32_t length = 0;
    EXPECT_EQ(blobs->GetBlobLen(at, &length), 0u);
    EXPECT_EQ(length, 0xffffffffu);
    // 0 is the answer both for the last release and for a position that names nothing, so the page
    // count is what tells the two apart.
    EXPECT_EQ(blobs->ReleaseBlob(at, 1), 0u);
    EXPECT_EQ(blobs->ReferenceBlob(at, 1), 0u);
    blobs->deleteBlob(at);
    EXPECT_EQ(pages(), held - 3);
    EXPECT_TRUE(read(other, 9000) == pattern(9000, 2));  // its neighbour is untouched
}

// Positions that name no record read as nothing and change nothing.
TEST_F(Blobs, PositionsThatNameNoBlobAreRefused) {
    a_hash_pos real = make(pattern(5000, 3));
    const uint32_t held = pages();
    // In turn: the empty position, page 0, the right page at an offset where no record starts, a
    // page well past the blob's own, and an offset near the page's end.
    const a_hash_pos wrong[] = {HASH_POS_EMPTY,
                                {0, 2},
                                {real.page, uint16_t(real.offset + 4)},
                                {real.page + 50, 2},
                                {real.page, 4095}};
    for (const a_hash_pos& at : wrong) {
        SCOPED_TRACE(testing::Message() << at.page << ":" << at.offset);
        uint32_t length = 0;
        EXPECT_EQ(blobs->GetBlobLen(at, &length), 0u);
        EXPECT_EQ(length, 0xffffffffu);
        EXPECT_TRUE(read(at, 100).empty());
        EXPECT_EQ(blobs->ReferenceBlob(at, 1), 0u);
        EXPECT_EQ(blobs->ReleaseBlob(at, 5), 0u);
        // The null param would crash collect, so this also shows that the callback is not reached.
        EXPECT_EQ(blobs->DumpBlob(at, collect, nullptr), 0u);
        blobs->deleteBlob(at);
    }
    EXPECT_EQ(pages(), held);
    EXPECT_TRUE(read(real, 5000) == pattern(5000, 3));
}

// Blobs whose lengths share a bucket, built with unequal pieces, all go with DeleteAll; so does
// a build left unfinished when the next one starts.
TEST_F(Blobs, DeleteAllFreesEveryBlob) {
    std::vector<a_hash_pos> made;
    // 268 and 531 are 5 plus 263 and 5 plus 526, and 4086 and 4349 are also 263 apart. The piece
    // size runs from 100 to 106 as the list grows.
    for (size_t length : {5u, 268u, 531u, 5u, 4086u, 4086u + 263u, 0u})
        made.push_back(make(pattern(length, unsigned(made.size())), 100 + made.size()));
    // Five references on this blob: DeleteAll must free it whatever its count.
    blobs->ReferenceBlob(made[1], 4);
    ASSERT_EQ(blobs->CreateBlob(), 1);
    ASSERT_EQ(blobs->AddToBlob(pattern(9000, 9).data(), 9000), 1);
    make("x");
    // Seven from the loop and "x" make eight; the unfinished 9000-byte build is not counted.
    EXPECT_EQ(blobs->liveBlobs(), 8u);
    blobs->DeleteAll();
    EXPECT_EQ(blobs->liveBlobs(), 0u);
    EXPECT_EQ(pages(), 0u);
    for (const a_hash_pos& at : made) EXPECT_TRUE(read(at, 10).empty());
    // The store goes on working.
    a_hash_pos again = make(pattern(7000, 4));
    EXPECT_TRUE(read(again, 7000) == pattern(7000, 4));
}

// Overrides the virtual AddToBlob to note each length before passing the piece on, which makes the
// splitting done by addToBitBlob visible.
class PieceRecorder : public SyncBlobMgrLite {
  public:
    using SyncBlobMgrLite::SyncBlobMgrLite;
    int AddToBlob(const void* data, uint32_t length) override {
        pieces.push_back(length);
        return SyncBlobMgrLite::AddToBlob(data, length);
    }
    std::vector<uint32_t> pieces;
};

// Long bit strings travel as text, most significant bit first, at most 1024 bits a piece.
TEST_F(Blobs, BitStringsBecomeTextInPieces) {
    PieceRecorder recorder(&manager, 0);
    const struct {
        std::vector<uint8_t> bits;
        uint32_t count;
        std::vector<uint32_t> pieces;
        std::string head;
    } cases[] = {
        {std::vector<uint8_t>(250, 0xA5), 2000, {1024, 976}, "1010010110100101"},
        {{0x80, 0x01}, 9, {9}, "100000000"},
        {{0xff}, 0, {}, ""},
        {std::vector<uint8_t>(128, 0x0f), 1024, {1024}, "00001111"},
    };
    for (const auto& c : cases) {
        recorder.pieces.clear();
        ASSERT_EQ(recorder.CreateBlob(), 1);
        EXPECT_EQ(addToBitBlob(&recorder, c.bits.data(), c.count), 1);
        uint32_t length = 0;
        a_hash_pos at = recorder.CloseBlob(&length);
        EXPECT_EQ(length, c.count);
        EXPECT_EQ(recorder.pieces, c.pieces);
        std::string text(c.count, '\0');
        text.resize(recorder.ReadBlob(at, reinterpret_cast<uint8_t*>(&text[0]), c.count));
        EXPECT_EQ(text.substr(0, c.head.size()), c.head);
        for (uint32_t k = 0; k < c.count; ++k)
            ASSERT_EQ(text[k], (c.bits[k / 8] >> (7 - k % 8)) & 1 ? '1' : '0') << k;
        recorder.ReleaseBlob(at, 1);
    }
}

}  // namespace
