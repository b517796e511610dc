/*
 * Checks the page layers from the bottom up: page numbers and temporary files of VDataStdCache,
 * then the index chains of VFile and VFileManager, then file failures and encryption. Cache tests
 * that watch file traffic call hold_nothing, so that a write reaches the file at once, where a
 * PageIOFaults object records or fails it. TempStoreEnv collects messages and fatal codes, which
 * the tests compare with exact lists or expect to be empty. The PageFile tests use in_use, the
 * count of pages taken, to show that index pages come and go with the data pages they serve.
 */
#include "dbtools/log/vfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbtools/log/vcache.h"
#include "testkit/resfile_writer.h"
#include "testkit/temp_store_env.h"

namespace {

using testkit::PageIOFaults;
using testkit::TempStoreEnv;

std::vector<unsigned char> page_of(char c) {
    return std::vector<unsigned char>(V_PAGE_SIZE, static_cast<unsigned char>(c));
}

// A cache that holds nothing: every dirty page goes straight to its file.
void hold_nothing(VDataStdCache& cache) {
    cache.SetTypeAttribute(static_cast<a_tc_page_type>(0xffffffffu), 2, 0);
}

TEST(PageNumbers, StartAtOneAndFillTemporaryFilesOfHalfAMillionPages) {
    TempStoreEnv t;
    testkit::TempDir dir;
    // The variable is set before the cache exists and, being declared earlier, outlives it. The
    // temporary files thus land in dir and can be told from other opens by their path.
    testkit::ScopedEnv tmp("KXTMP17", dir.path().c_str());
    VDataStdCache cache(&t.env, 65536, "kxv");
    hold_nothing(cache);
    PageIOFaults io;
    EXPECT_EQ(cache.NewPage(), 1u);
    for (uint32_t n = 2; n < V_PAGES_PER_FILE; ++n) ASSERT_EQ(cache.NewPage(), n);
    ASSERT_EQ(cache.NewPage(), V_PAGES_PER_FILE);
    auto a = page_of('a');
    ASSERT_EQ(cache.WritePage(a.data(), 1, TC_PAGE_STORE, 1), 1);
    ASSERT_EQ(cache.WritePage(a.data(), V_PAGES_PER_FILE, TC_PAGE_STORE, 1), 1);
    EXPECT_EQ(cache.filesMade(), 2u);
    // Number n lies in file n / V_PAGES_PER_FILE at page n % V_PAGES_PER_FILE. Page 1 therefore
    // goes to byte 4096 of the first file, and page V_PAGES_PER_FILE to byte 0 of the second.
    EXPECT_EQ(io.write_offsets, (std::vector<int64_t>{4096, 0}));
    // Created new, exclusively, 0600, and already gone from the directory.
    std::vector<size_t> made;
    for (size_t i = 0; i < io.open_paths.size(); ++i)
        if (io.open_paths[i].rfind(dir.path() + "/", 0) == 0) made.push_back(i);
    ASSERT_EQ(made.size(), 2u);
    for (size_t i : made) {
        EXPECT_TRUE(io.open_flags[i] & O_EXCL);
        EXPECT_TRUE(io.open_flags[i] & O_CREAT);
        EXPECT_EQ(io.open_modes[i] & 0777, 0600u);
    }
    std::vector<unsigned char> back(V_PAGE_SIZE);
    ASSERT_EQ(cache.ReadPage(back.data(), V_PAGES_PER_FILE, TC_PAGE_STORE), 1);
    EXPECT_EQ(back, a);
    EXPECT_TRUE(t.fatals.empty());
}

TEST(PageNumbers, FreedNumbersComeBackAndTheHighestLowersTheCounter) {
    TempStoreEnv t;
    VDataStdCache cache(&t.env, 65536, nullptr);
    for (int i = 0; i < 3; ++i) cache.NewPage();
    // Three numbers are out, so 3 is the highest and freeing it just steps the counter back. Page
    // 0 and a number above the counter are refused with 0 and must leave the sequence alone, as
    // the 4 below shows.
    EXPECT_EQ(cache.FreePage(3), 1);
    EXPECT_EQ(cache.NewPage(), 3u);  // handed out again as a new number
    EXPECT_EQ(cache.FreePage(0), 0);
    EXPECT_EQ(cache.FreePage(99), 0);  // never handed out
    EXPECT_EQ(cache.NewPage(), 4u);
}

// 1023 numbers fit on one free-list page (the page and 1022 entries); the 1024th starts a
// second. Taking them back yields every number once, the list pages included.
TEST(PageNumbers, FreeListSpillsOntoPagesOfItsOwn) {
    TempStoreEnv t;
    VDataStdCache cache(&t.env, 65536, nullptr);
    hold_nothing(cache);
    PageIOFaults io;
    for (int i = 0; i < 1100; ++i) cache.NewPage();
    for (uint32_t n = 1; n <= 1023; ++n) cache.FreePage(n);
    // Page 1 has become the list page and 2 to 1023 its 1022 entries; it is filled in memory and
    // causes no write yet.
    EXPECT_EQ(io.writes, 0);
    cache.FreePage(1024);
    EXPECT_EQ(io.writes, 1);  // the full list page went out
    // A set is used because the order of reuse is not part of the check: 1024 distinct values
    // between 1 and 1024 show that no number was lost or given twice. The counter stayed at 1100,
    // so the next new number is 1101.
    std::set<uint32_t> back;
    for (int i = 0; i < 1024; ++i) back.insert(cache.NewPage());
    EXPECT_EQ(back.size(), 1024u);
    EXPECT_EQ(*back.begin(), 1u);
    EXPECT_EQ(*back.rbegin(), 1024u);
    EXPECT_EQ(cache.NewPage(), 1101u);
    EXPECT_TRUE(t.fatals.empty());
}

class PageFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(manager.init(&t.env, 8192 * 4, nullptr, nullptr), 1); }
    // Declared before manager and so destroyed after it: the environment outlives the manager that
    // was given its address.
    TempStoreEnv t;
    VFileManager manager;
};

TEST_F(PageFile, IndexPagesChainAndRollBack) {
    VFile* file = nullptr;
    ASSERT_NE(manager.create(&file, TC_PAGE_STORE), 0u);
    EXPECT_EQ(manager.stats().in_use, 2u);  // an index page and a data page
    for (uint32_t i = 0; i < 1020; ++i) {
        if (i > 0) {
            ASSERT_EQ(file->newPage(), 1);
        }
        memset(file->buffer(), 0, V_PAGE_SIZE);
        memcpy(file->buffer(), &i, sizeof i);
        ASSERT_EQ(file->writeCurrent(), 1);
    }
    EXPECT_EQ(file->numPages(), 1020u);
    // The first index page takes data pages 0 to 1018, and page 1019 needs a second one: 1020 + 2
    // = 1022.
    EXPECT_EQ(manager.stats().in_use, 1022u);  // two index pages
    // Every data page is found again through the chain, both ways.
    for (uint32_t i : {1019u, 0u, 1018u, 500u, 1u}) {
        ASSERT_EQ(file->readFromIndex(i), 1);
        uint32_t got;
        memcpy(&got, file->buffer(), sizeof got);
        EXPECT_EQ(got, i);
    }
    ASSERT_EQ(file->readFromIndex(3), 1);
    EXPECT_EQ(file->readFromIndex(1020), 0);
    EXPECT_EQ(file->currentIndex(), 3u);
    // rollbackPage removes the last page, 1019, although page 3 is current, and makes 1018
    // current. As 1019 was alone on its index page, both go: 1022 - 2 = 1020.
    ASSERT_EQ(file->rollbackPage(), 1);
    EXPECT_EQ(manager.stats().in_use, 1020u);  // the second index page went with the page
    EXPECT_EQ(file->currentIndex(), 1018u);
    ASSERT_EQ(file->newPage(), 1);
    EXPECT_EQ(manager.stats().in_use, 1022u);
    manager.destroy(file);
    EXPECT_EQ(manager.stats().in_use, 0u);
    EXPECT_TRUE(t.fatals.empty());
}

// Three files over a cache of two slots, so that some work on pages held in the cache and some
// on copies: every page, written, changed in place and read back in a mixed order, holds what
// was last written to it, and rolling back keeps the pages before.
TEST_F(PageFile, FilesSharingASmallCacheKeepEveryPage) {
    VFileManager small;
    ASSERT_EQ(small.init(&t.env, 140 + 2 * 4128, nullptr, nullptr), 1);
    VFile* files[3] = {};
    std::vector<uint32_t> model[3];
    for (VFile*& f : files) ASSERT_NE(small.create(&f, TC_PAGE_STORE), 0u);
    // Writes the value at both ends of the page, so that a page copied or written in part shows up
    // as a head and tail that differ, and records it in the model under the index the file itself
    // reports.
    auto put = [&](int f, uint32_t value) {
        memcpy(files[f]->buffer(), &value, sizeof value);
        memcpy(files[f]->buffer() + V_PAGE_SIZE - sizeof value, &value, sizeof value);
        ASSERT_EQ(files[f]->writeCurrent(), 1);
        model[f][files[f]->currentIndex()] = value;
    };
    for (int f = 0; f < 3; ++f) {
        model[f].push_back(0);
        put(f, uint32_t(f) << 24);
    }
    // A fixed seed gives the same mixed order in each run, so a failure reported with its step can
    // be repeated.
    uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (uint32_t step = 1; step < 3000; ++step) {
        const int f = int(next() % 3);
        const uint64_t r = next();
        if (r % 5 == 0) {
            ASSERT_EQ(files[f]->newPage(), 1);
            model[f].push_back(0);
        } else if (r % 29 == 1 && model[f].size() > 1) {
            // The size test leaves each file its first page. After the rollback nothing is
            // written, so the model just loses its last value.
            ASSERT_EQ(files[f]->rollbackPage(), 1);
            model[f].pop_back();
            continue;
        } else {
            ASSERT_EQ(files[f]->readFromIndex(uint32_t(r >> 8) % uint32_t(model[f].size())), 1);
            uint32_t head, tail;
            memcpy(&head, files[f]->buffer(), sizeof head);
            memcpy(&tail, files[f]->buffer() + V_PAGE_SIZE - sizeof tail, sizeof tail);
            ASSERT_EQ(head, model[f][files[f]->currentIndex()]) << step;
            ASSERT_EQ(tail, head) << step;
            if (r % 3 != 0) continue;
        }
        // The file number sits in the top byte and the step, below 3000, in the lower three, so a
        // page that ended up in another file or kept an older value is recognised.
        put(f, uint32_t(f) << 24 | step);
    }
    for (int f = 0; f < 3; ++f)
        for (uint32_t i = 0; i < model[f].size(); ++i) {
            ASSERT_EQ(files[f]->readFromIndex(i), 1);
            uint32_t head;
            memcpy(&head, files[f]->buffer(), sizeof head);
            EXPECT_EQ(head, model[f][i]) << f << "/" << i;
        }
    for (VFile* f : files) small.destroy(f);
    EXPECT_EQ(small.stats().in_use, 0u);
    EXPECT_TRUE(t.fatals.empty());
}

TEST_F(PageFile, StatisticsAndLeaksAreReportedAtTheEnd) {
    VFile* file = nullptr;
    manager.create(&file, TC_PAGE_STORE);
    file->newPage();
    manager.destroy(file);
    t.env.statistics = 1;
    manager.fini();
    // create took an index page and a data page and newPage one more, which is the 3 in these
    // messages.
    EXPECT_EQ(t.infos, (std::vector<std::string>{"#8018|3", "#8019|3", "#8020|0", "#8023|3"}));
    EXPECT_TRUE(t.errors.empty());

    VFileManager leaky;
    ASSERT_EQ(leaky.init(&t.env, 0, nullptr, nullptr), 1);
    t.env.statistics = 0;
    t.clear();
    leaky.allocPage();
    leaky.fini();
    EXPECT_TRUE(t.infos.empty());
    EXPECT_EQ(t.errors, std::vector<std::string>{"#8024"});
}

// Failures of the temporary files: the message, then the fatal function with 3.
TEST(TemporaryFiles, FailuresAreSaidAndEndTheRun) {
    auto a = page_of('x');
    std::vector<unsigned char> back(V_PAGE_SIZE);
    {
        TempStoreEnv t;
        testkit::ScopedEnv tmp("KXTMP17", "/nonexistent-kx-dir");
        VDataStdCache cache(&t.env, 8192, "kxv");
        hold_nothing(cache);
        EXPECT_EQ(cache.WritePage(a.data(), cache.NewPage(), TC_PAGE_STORE, 1), 0);
        EXPECT_EQ(t.fatals, std::vector<int>{3});
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_EQ(t.errors[0].rfind("#5377|/nonexistent-kx-dir|", 0), 0u) << t.errors[0];
    }
    {
        TempStoreEnv t;
        VDataStdCache cache(&t.env, 8192, nullptr);
        hold_nothing(cache);
        PageIOFaults io;
        io.fail_write_after = 0;
        io.fail_errno = ENOSPC;
        EXPECT_EQ(cache.WritePage(a.data(), cache.NewPage(), TC_PAGE_STORE, 1), 0);
        EXPECT_EQ(t.fatals, std::vector<int>{3});
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_EQ(t.errors[0].rfind("#5606|", 0), 0u) << t.errors[0];
    }
    {
        TempStoreEnv t;
        VDataStdCache cache(&t.env, 8192, nullptr);
        hold_nothing(cache);
        uint32_t n = cache.NewPage();
        ASSERT_EQ(cache.WritePage(a.data(), n, TC_PAGE_STORE, 1), 1);
        // Set up after the good write, so that page n does exist in the file and the failure comes
        // from the read alone.
        PageIOFaults io;
        io.fail_read_after = 0;
        EXPECT_EQ(cache.ReadPage(back.data(), n, TC_PAGE_STORE), 0);
        // A page never written is no page either.
        EXPECT_EQ(cache.ReadPage(back.data(), cache.NewPage(), TC_PAGE_STORE), 0);
        EXPECT_EQ(t.fatals, (std::vector<int>{3, 3}));
        ASSERT_EQ(t.errors.size(), 2u);
        EXPECT_EQ(t.errors[0].rfind("#5442|", 0), 0u) << t.errors[0];
    }
}

// Encrypted pages reach the file as something else and come back whole.
TEST(TemporaryFiles, EncryptedPagesRoundTrip) {
    TempStoreEnv t;
    VDataStdCache cache(&t.env, 8192, nullptr);
    hold_nothing(cache);
    ASSERT_EQ(cache.EncryptPages(), 1);
    PageIOFaults io;
    io.keep_data = true;
    std::vector<unsigned char> secret(V_PAGE_SIZE);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>("SECRET-ROW "[i % 11]);
    uint32_t p1 = cache.NewPage(), p2 = cache.NewPage();
    // Both pages get identical plain text whose 11-byte pattern repeats through the page, so a
    // page stored in the clear would contain the word searched for below.
    ASSERT_EQ(cache.WritePage(secret.data(), p1, TC_PAGE_STORE, 1), 1);
    ASSERT_EQ(cache.WritePage(secret.data(), p2, TC_PAGE_STORE, 1), 1);
    ASSERT_EQ(io.written.size(), 2u);
    for (const auto& w : io.written) {
        EXPECT_EQ(std::string(w.begin(), w.end()).find("SECRET"), std::string::npos);
    }
    EXPECT_NE(io.written[0], io.written[1]);  // the same content differs between pages
    std::vector<unsigned char> back(V_PAGE_SIZE);
    ASSERT_EQ(cache.ReadPage(back.data(), p2, TC_PAGE_STORE), 1);
    EXPECT_EQ(back, secret);
}

}  // namespace
