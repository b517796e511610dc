/*
 * Tests the page and sector checksums on small in-memory images, then the checks and free-space
 * handling of table pages. Each test builds a page byte by byte, runs the function and compares
 * result codes or exact bytes. Damage is made by flipping chosen bytes, so the offsets matter:
 * some lie in summed data, others in the checksum fields themselves.
 */
#include "dbfile/page_checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/table_page.h"

using namespace dbpage;

namespace {

// Sets just the page size and the checksum capability; other members keep what the type itself
// gives them.
a_dbtools_vars vars_of(uint32_t page_size, bool sums) {
    a_dbtools_vars v;
    v.page_size = page_size;
    v.has_checksums = sums;
    return v;
}

TEST(PageChecksum, WhenPagesCarryOne) {
    a_dbtools_vars plain = vars_of(1024, false), summed = vars_of(1024, true);
    std::vector<uint8_t> p(1024, 0x33);
    p[FLAGS] = 0;
    // Neither capability 1 nor bits 3 and 5: anything passes, nothing is written.
    EXPECT_TRUE(VerifyChecksum(&plain, p.data(), p[FLAGS]));
    // The copy starts with the flag set and 0x33 in its last 4 bytes. GenChecksum must clear the
    // flag and leave those bytes alone.
    std::vector<uint8_t> q = p;
    q[FLAGS] = FLAG_HAS_SUM;
    GenChecksum(&plain, q.data(), &q[FLAGS]);
    EXPECT_EQ(0, q[FLAGS]);
    EXPECT_EQ(0x33333333u, get32(q.data(), 1020));
    // Page 0 style: bit 3 asks for a checksum, which is zlib's CRC-32 of all but the last 4 bytes.
    p[FLAGS] = FLAG_ALWAYS_SUM;
    GenChecksum(&plain, p.data(), &p[FLAGS]);
    EXPECT_EQ(static_cast<uint32_t>(crc32(0, p.data(), 1020)), get32(p.data(), 1020));
    EXPECT_TRUE(VerifyChecksum(&plain, p.data(), p[FLAGS]));
    // Byte 500 is among the 1020 summed bytes, so one flipped bit must be noticed.
    p[500] ^= 1;
    EXPECT_FALSE(VerifyChecksum(&plain, p.data(), p[FLAGS]));
    // With has_checksums set the sum is compared even though the flag byte passed is 0.
    EXPECT_FALSE(VerifyChecksum(&summed, p.data(), 0));
    // The request for checksum flags also sets bit 5.
    summed.checksum_flag_request = 1;
    p[FLAGS] = 0;
    GenChecksum(&summed, p.data(), &p[FLAGS]);
    EXPECT_EQ(FLAG_HAS_SUM, p[FLAGS]);
    EXPECT_TRUE(DoVerifyChecksum(&summed, p.data()));
    FillChecksum(&summed, p.data());
    EXPECT_TRUE(VerifyChecksumFill(&summed, p.data()));
}

TEST(PageChecksum, DefinitionPageSectorsDoNotCoverTheirOwnFields) {
    std::vector<uint8_t> p(1024);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
    a_definition_page d(p.data());
    d.GenSectorChecksums();
    EXPECT_TRUE(d.VerifySectorChecksums());
    uint32_t s0, s1;
    d.ComputeSectorChecksums(s0, s1);
    // Bytes 161 and 702 belong to the stored sums. Computing again gives the same values, yet
    // verification fails because the stored values now differ.
    p[161] ^= 0xFF;
    p[702] ^= 0xFF;
    uint32_t t0, t1;
    d.ComputeSectorChecksums(t0, t1);
    EXPECT_EQ(s0, t0);
    EXPECT_EQ(s1, t1);
    EXPECT_FALSE(d.VerifySectorChecksums());
    // A second XOR with 0xFF restores both fields, so the next failure can come only from byte
    // 600.
    p[161] ^= 0xFF;
    p[702] ^= 0xFF;
    p[600] ^= 1;  // sector 1
    EXPECT_FALSE(d.VerifySectorChecksums());
}

TEST(PageChecksum, CheckpointPageRepairedFromItsSecondSector) {
    std::vector<uint8_t> p(1024, 0);
    put32(p.data(), MAGIC, MAGIC_CHECKPOINT);
    for (int i = 0; i < 24; ++i) p[512 + i] = static_cast<uint8_t>(0x80 + i);
    p[536] = 0x5C;
    a_checkpoint_log_info_page c(p.data());
    c.GenSectorChecksums();
    EXPECT_TRUE(c.VerifySectorChecksums());
    p[30] = 0xEE;  // sector 0 damaged
    p[20] = 0;
    // Sector 0 no longer matches its sum, so this true result comes from the repair path, which
    // also changes the page.
    ASSERT_TRUE(c.VerifySectorChecksums());
    EXPECT_EQ(MAGIC_CHECKPOINT, get32(p.data(), MAGIC));
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(p[512 + i], p[24 + i]);
        EXPECT_EQ(p[512 + i], p[48 + i]);
    }
    EXPECT_EQ(0x5C, p[72]);
    p[30] ^= 1;
    // Byte 600 is covered by the sum at 1020. With sector 1 broken as well there is no source for
    // a repair, and the answer must be false.
    p[600] ^= 1;  // both damaged
    EXPECT_FALSE(c.VerifySectorChecksums());
}

// Each case fills in a directory size, a row count and one offset used for all rows, then expects
// one code. Ten rows need 10 * 2 = 20 directory bytes, so 18 is too small. On a 4096-byte page,
// offset 4075 is the last one accepted when reading; 4076 passes only when writing. In the strict
// case both the directory and the rows are bad, and the row error is the one reported.
TEST(TablePage, DirectoryAndRowChecks) {
    a_dbtools_vars v = vars_of(4096, true);
    struct Case {
        const char* name;
        uint16_t dir_size, rows, row_offset;
        bool reading, strict;
        int32_t code;
    } cases[] = {
        {"10 rows in 18 bytes", 18, 10, 30, true, false, DBERR_DIRECTORY},
        {"empty", 0, 0, 0, true, false, 0},
        {"directory past the page", 4096 - 31, 1, 30, true, false, DBERR_DIRECTORY},
        {"row at the end when reading", 2, 1, 4096 - 20, true, false, DBERR_ROW_OFFSET},
        {"row at the end when writing", 2, 1, 4096 - 20, false, false, 0},
        {"last good row", 2, 1, 4096 - 21, true, false, 0},
        {"strict walk of a bad directory", 18, 10, 4096 - 20, true, true, DBERR_ROW_OFFSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p(4096, 0);
        p[PAGE_TYPE] = TYPE_TABLE;
        put16(p.data(), TABLE_DIR_SIZE, c.dir_size);
        put16(p.data(), TABLE_ROWS, c.rows);
        // The limit of 100 keeps the writes inside the page should a case name a large row count.
        for (unsigned i = 0; i < c.rows && i < 100; ++i) put16(p.data(), TABLE_DIR + 2 * i, c.row_offset);
        EXPECT_EQ(c.code, PageVersionFixupEx(&v, p.data(), c.reading, c.strict).second);
    }
    // A page of another type is accepted whatever its contents, even when all its other bytes are
    // 0xFF.
    std::vector<uint8_t> other(4096, 0xFF);
    other[PAGE_TYPE] = 7;
    EXPECT_EQ(0, PageVersionFixupEx(&v, other.data(), true, true).second);
}

TEST(TablePage, FreeSpaceOpensAndClosesTheDirectory) {
    a_dbtools_vars v = vars_of(1024, true);
    std::vector<uint8_t> p(1024, 0);
    p[PAGE_TYPE] = TYPE_TABLE;
    put16(p.data(), TABLE_ROWS, 2);
    // Two rows use 2 * 2 = 4 of the 10 directory bytes, which leaves the 6 that can be taken out.
    put16(p.data(), TABLE_DIR_SIZE, 10);  // 6 unused directory bytes
    put16(p.data(), TABLE_DIR, 10);
    put16(p.data(), TABLE_DIR + 2, 13);
    for (int i = 0; i < 6; ++i) p[TABLE_DIR + 10 + i] = static_cast<uint8_t>('a' + i);
    std::vector<uint8_t> before = p;
    // 1024 less the 4 checksum bytes and the 6 unused bytes gives 1014. The row data that began at
    // TABLE_DIR + 10 now follows the used entries at TABLE_DIR + 4.
    EXPECT_EQ(1024u - 4 - 6, remove_free_space(&v, p.data()));
    EXPECT_EQ('a', p[TABLE_DIR + 4]);
    add_free_space(&v, p.data());
    // Only the used directory and the row data are compared; the contents of the reopened gap are
    // not checked.
    EXPECT_EQ(0, std::memcmp(before.data(), p.data(), TABLE_DIR + 4));
    EXPECT_EQ(0, std::memcmp(&before[TABLE_DIR + 10], &p[TABLE_DIR + 10], 6));
    std::vector<uint8_t> other(1024, 1);
    // This page is not a table page, so nothing is closed up and just the 4 checksum bytes are
    // left off.
    EXPECT_EQ(1020u, remove_free_space(&v, other.data()));
}

}  // namespace
