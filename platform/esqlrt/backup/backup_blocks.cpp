// Block reads of the parallel backup: the open files in the order the client copies them, as
// many pages per read as the block count and the buffer allow, straight from the files.
#include "platform/esqlrt/backup/backup_state.h"

namespace esqlrt {
namespace {

constexpr int kOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -2};
constexpr int kFiles = sizeof kOrder / sizeof kOrder[0];

bool has_pages(const BackupState& s, int index, uint64_t from) {
    auto it = s.files.find(kOrder[index]);
    return it != s.files.end() && from < it->second.pages;
}

}  // namespace

Outcome backup_read_block(BackupState& s, sqlda* data, int32_t counts[3]) {
    uint8_t* out = nullptr;
    uint32_t capacity = 0;
    if (!backup_buffer(data, &out, &capacity) || capacity < s.page_size)
        return backup_fail(SQLE_ERROR, "no block buffer");
    while (!s.finished && !has_pages(s, s.next_file, s.next_page)) {
        s.next_page = 0;
        if (++s.next_file >= kFiles) s.finished = true;
    }
    if (s.finished) {
        backup_set_length(data, 0, true);
        return Outcome();
    }
    const int file = kOrder[s.next_file];
    OpenFile& f = s.files[file];
    uint64_t n = s.block_pages;
    if (n > capacity / s.page_size) n = capacity / s.page_size;
    if (n > f.pages - s.next_page) n = f.pages - s.next_page;
    const uint64_t first = s.next_page;
    Outcome checked = backup_read_pages(s, f, out, first, n);
    if (checked.sqlcode) return checked;
    s.next_page += n;
    const bool file_done = s.next_page >= f.pages;
    bool last = file_done;
    for (int i = s.next_file + 1; last && i < kFiles; ++i)
        if (has_pages(s, i, 0)) last = false;
    backup_set_length(data, static_cast<uint32_t>(n * s.page_size), last);
    Outcome o;
    if (file_done && file == -2 && s.rename_log) o = backup_rename_log(s);
    counts[1] = static_cast<int32_t>(first > INT32_MAX ? INT32_MAX : first);
    counts[2] = file;
    return o;
}

}  // namespace esqlrt
