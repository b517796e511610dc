/*
 * Checks the row directory of a table page, and closes or reopens the unused stretch between its
 * last used entry and its end. Pages of other types are left as they are, and the checks only
 * read. remove_free_space keeps directory size and row count in the head, and add_free_space works
 * out the gap from them again, so those two fields must survive in between.
 */
#include "dbfile/table_page.h"

#include <cstring>

#include "dbfile/dbfile_layout.h"

using namespace dbpage;

namespace {

bool is_table(const void* page) {
    return bytes(page)[PAGE_TYPE] == TYPE_TABLE;
}

// 32 is the 28 bytes before the directory plus 4 at the page end, so a 1024-byte page allows 992
// directory bytes.
bool directory_consistent(const a_dbtools_vars* vars, uint32_t dir_size, uint32_t rows) {
    return dir_size <= vars->page_size - 32 && rows <= dir_size / 2;
}

// Row offsets of the first n directory entries, each below the page size less the head.
bool rows_inside(const a_dbtools_vars* vars, const void* page, uint32_t n) {
    uint32_t limit = static_cast<uint16_t>(vars->page_size);
    if (limit == 0) limit = 65536;  // a 64 KiB page: its size does not fit the 16-bit field
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = get16(page, TABLE_DIR + 2 * i);
        // On a 1024-byte page offset 1003 passes and 1004 fails.
        if (off + 20 >= limit) return false;
    }
    return true;
}

}  // namespace

std::pair<int32_t, int32_t> PageVersionFixupEx(const a_dbtools_vars* vars, const void* page, bool reading,
                                               bool strict) {
    if (!is_table(page)) return {0, 0};
    uint32_t dir_size = get16(page, TABLE_DIR_SIZE);
    uint32_t rows = get16(page, TABLE_ROWS);
    if (!directory_consistent(vars, dir_size, rows)) {
        if (reading && strict) {
            // Walk only the entries that lie inside the page.
            uint32_t n = (vars->page_size - TABLE_DIR - CHECKSUM_SIZE) / 2;
            if (rows < n) n = rows;
            // A bad offset among them takes precedence over the directory code.
            if (!rows_inside(vars, page, n)) return {0, DBERR_ROW_OFFSET};
        }
        return {0, DBERR_DIRECTORY};
    }
    if (reading && !rows_inside(vars, page, rows)) return {0, DBERR_ROW_OFFSET};
    return {0, 0};
}

void add_free_space(const a_dbtools_vars* vars, void* page) {
    if (!is_table(page)) return;
    uint32_t dir_size = get16(page, TABLE_DIR_SIZE);
    uint32_t rows = get16(page, TABLE_ROWS);
    if (!directory_consistent(vars, dir_size, rows) || dir_size == 2 * rows) return;
    uint32_t count = (vars->page_size - 32) - dir_size;
    uint8_t* b = bytes(page);
    // The ranges can overlap, hence memmove. The reopened gap is not cleared.
    std::memmove(b + TABLE_DIR + dir_size, b + TABLE_DIR + 2 * rows, count);
}

uint32_t remove_free_space(const a_dbtools_vars* vars, void* page) {
    uint32_t full = vars->page_size - vars->checksum_size;
    if (!is_table(page)) return full;
    uint32_t dir_size = get16(page, TABLE_DIR_SIZE);
    uint32_t rows = get16(page, TABLE_ROWS);
    if (!directory_consistent(vars, dir_size, rows)) return full;
    uint8_t* b = bytes(page);
    uint32_t from = TABLE_DIR + dir_size;
    std::memmove(b + TABLE_DIR + 2 * rows, b + from, full - from);
    // With a 1024-byte page, checksum_size 4, directory size 100 and 10 rows, 892 bytes move from
    // 128 to 48 and 940 is returned, the 80-byte gap being gone.
    return full - (dir_size - 2 * rows);
}
