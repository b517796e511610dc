/*
 * Lays entries out as one byte stream over the pages of a temporary file and works through a
 * single page buffer. go and newPage move that buffer to another page, first writing it back when
 * dirty_ is set; used_ holds the current page's byte count and reaches the page's first two bytes
 * just before that write. The write, read and rewrite methods go through them, so a pointer into
 * the buffer lasts until the next page switch. Chains exist through the next positions alone:
 * unlinking rewrites the predecessor or the caller's head and adds to a count of dead bytes.
 */
#include "dbtools/log/hashlog.h"

#include <cstring>
#include <exception>

#include "utils/ut_alloc.h"

namespace {
constexpr uint32_t kPage = V_PAGE_SIZE;

// Stores the low byte first and byte by byte, so p needs no alignment: 4076 (0xFEC) in two bytes
// becomes EC 0F.
void put(unsigned char* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// The data length sits last, from byte 16, so that UpdateEntry can rewrite the first 14 bytes
// (header value and next position) and leave the stored length alone.
void encode_head(const HashEntry* e, unsigned char h[HashLog::kHeader]) {
    put(h, e->header, 8);
    put(h + 8, e->next.page, 4);
    put(h + 12, e->next.offset, 2);
    put(h + 14, 0, 2);
    put(h + 16, e->length, 4);
}
}  // namespace

// Data that is not owned lies in the page buffer or in the caller's memory and must not be freed
// here.
HashEntry::~HashEntry() {
    if (owns_data) ut_free(data);
}

HashLog::HashLog(VFileManager* manager) : manager_(manager) {
    if (manager_->create(&file_, TC_PAGE_HASHLOG) == 0) return;
    page_ = file_->buffer();
    // Page index 0 stays unused: an entry's page index is never 0.
    bool made;
    try {
        made = newPage();
    } catch (...) {
        // The fatal function left through the exit point: no destructor will free the file.
        delete file_;
        file_ = nullptr;
        throw;
    }
    // A null file_ is how failure shows: ok() turns false and the entry methods return 0.
    if (!made) {
        manager_->destroy(file_);
        file_ = nullptr;
    }
}

HashLog::~HashLog() {
    // While the run unwinds from a failure only memory goes: giving pages back may read index
    // pages, and a second failure must not meet the first.
    if (std::uncaught_exceptions() > 0)
        delete file_;
    else
        manager_->destroy(file_);
}

// Makes a page the current one. While a page is current, used_ is the valid count and the two
// bytes in the buffer may lag behind it, so leaving a changed page without this write would lose
// the count along with the data.
bool HashLog::go(uint32_t index) {
    if (file_->currentIndex() == index) return true;  // the buffer holds it, with our changes
    if (dirty_) {
        put(page_, used_, 2);
        if (!file_->writeCurrent(1)) return false;
        dirty_ = 0;
    }
    if (!file_->readFromIndex(index)) return false;
    page_ = file_->buffer();
    used_ = uint16_t(get(page_, 2));
    if (used_ < 2 || used_ > kPage) used_ = 2;  // a damaged count reads as an empty page
    return true;
}

// The new page becomes the current one and starts dirty, so its count of 2 reaches the file even
// if nothing is appended before the next switch.
bool HashLog::newPage() {
    if (dirty_) {
        put(page_, used_, 2);
        if (!file_->writeCurrent(1)) return false;
        dirty_ = 0;
    }
    if (!file_->newPage()) {
        VFatal(manager_->env(), 1);
        return false;
    }
    page_ = file_->buffer();
    used_ = 2;
    dirty_ = 1;
    return true;
}

// Copies bytes from used_ on and continues on new pages. Data that may overflow needs the last
// page to be current, because readers look for the rest on the page with the next index. The start
// is noted before any switch: after 4054 data bytes used_ is 4076, so a header starts at 4076 and
// fills the page, and its data begins on the next page at offset 2.
bool HashLog::append(const unsigned char* bytes, uint32_t n, a_hash_pos* at) {
    if (at) *at = a_hash_pos{file_->currentIndex(), used_};
    for (;;) {
        // Room may be 0 after a header that ended the page; this pass then copies nothing and just
        // opens the next page.
        uint32_t room = kPage - used_;
        uint32_t take = n < room ? n : room;
        memcpy(page_ + used_, bytes, take);
        used_ = uint16_t(used_ + take);
        dirty_ = 1;
        bytes += take;
        n -= take;
        if (n == 0) return true;
        if (!newPage()) return false;
    }
}

// The caller's position is set after both header and data are in, so a failed write leaves it as
// it was.
bool HashLog::place(const HashEntry* entry, a_hash_pos* position) {
    unsigned char head[kHeader];
    encode_head(entry, head);
    a_hash_pos at;
    if (!append(head, kHeader, &at)) return false;
    if (entry->length > 0 && !append(static_cast<const unsigned char*>(entry->data), entry->length, nullptr))
        return false;
    if (position) *position = at;
    return true;
}

int HashLog::WriteEntry(const HashEntry* entry, a_hash_pos* position) {
    if (!file_ || !go(lastIndex())) return 0;
    // A header is never split over two pages; ReadEntry relies on that when it decodes all 20
    // bytes from one buffer.
    if (kPage - used_ < kHeader && !newPage()) return 0;
    return place(entry, position) ? 1 : 0;
}

int HashLog::WriteEntry(const HashEntry* entry, a_hash_pos* position, const a_hash_pos* near) {
    if (!file_) return 0;
    if (near && !HashPosEmpty(*near) && near->page >= 1 && near->page < file_->numPages()) {
        if (!go(near->page)) return 0;
        // An entry placed here must fit whole, since the page after it already belongs to other
        // entries. The 40 covers the 20 header bytes and 20 spare: with 343 bytes used, 3753 are
        // left, enough for 50 bytes of data but not for 4000. The sum is taken in 64 bits so that
        // a huge length cannot wrap.
        if (uint64_t(kPage - used_) >= uint64_t(entry->length) + 40) return place(entry, position) ? 1 : 0;
    }
    if (!go(lastIndex())) return 0;
    if (used_ >= 257 && !newPage()) return 0;
    return place(entry, position) ? 1 : 0;
}

bool HashLog::readBytes(uint32_t page, uint32_t offset, unsigned char* out, uint32_t n) {
    while (n > 0) {
        if (page >= file_->numPages() || !go(page)) return false;
        if (offset < 2 || offset > used_) return false;
        uint32_t take = used_ - offset < n ? used_ - offset : n;
        memcpy(out, page_ + offset, take);
        out += take;
        n -= take;
        ++page;
        offset = 2;
    }
    return true;
}

// Overwrites bytes that already belong to an entry, so used_ stays as it is and the limit is the
// page size. A length above the stored one would run into the entries that follow.
bool HashLog::writeBytes(uint32_t page, uint32_t offset, const unsigned char* in, uint32_t n) {
    while (n > 0) {
        if (page >= file_->numPages() || !go(page)) return false;
        if (offset < 2 || offset >= kPage) return false;
        uint32_t take = kPage - offset < n ? kPage - offset : n;
        memcpy(page_ + offset, in, take);
        dirty_ = 1;
        in += take;
        n -= take;
        ++page;
        offset = 2;
    }
    return true;
}

// Data that ends on the current page is handed out as a pointer into the page buffer, so use or
// copy it before another call can switch pages. Data that runs on is gathered in a buffer owned by
// the entry. The position must not be the entry's own next field, which is overwritten before the
// position is read for the last time.
int HashLog::ReadEntry(const a_hash_pos* position, HashEntry* entry) {
    if (!file_ || position->page == 0 || position->page >= file_->numPages()) return 0;
    if (!go(position->page) || position->offset < 2 || uint32_t(position->offset) + kHeader > used_) return 0;
    const unsigned char* h = page_ + position->offset;
    uint32_t length = uint32_t(get(h + 16, 4));
    // No entry can be longer than the pages after it hold.
    if (uint64_t(length) > uint64_t(file_->numPages() - position->page) * (kPage - 2)) return 0;
    // Lets one HashEntry serve for a whole chain walk: the copy from the previous read is released
    // first.
    if (entry->owns_data) ut_free(entry->data);
    entry->data = nullptr;
    entry->owns_data = 0;
    entry->header = get(h, 8);
    entry->next = a_hash_pos{uint32_t(get(h + 8, 4)), uint16_t(get(h + 12, 2))};
    entry->own = *position;
    entry->length = entry->length_copy = length;
    uint32_t start = position->offset + kHeader;
    if (start + length <= used_) {
        entry->data = page_ + start;
        return 1;
    }
    auto* buffer = static_cast<unsigned char*>(ut_malloc(length));
    if (buffer == nullptr) {
        VFatal(manager_->env(), 4);
        return 0;
    }
    entry->data = buffer;
    // Set before the remaining pages are read, so that the destructor frees the buffer even when
    // that read fails.
    entry->owns_data = 1;
    // The first part is copied before readBytes replaces the page buffer. It may be empty: for a
    // header at 4076 the data start is 4096, and everything comes from the next page.
    uint32_t in_page = used_ - start;
    memcpy(buffer, page_ + start, in_page);
    if (!readBytes(position->page + 1, 2, buffer + in_page, length - in_page)) return 0;
    return 1;
}

// Works at entry->own, which ReadEntry sets; an entry built by hand needs it filled in.
int HashLog::UpdateEntry(const HashEntry* entry, unsigned int with_data) {
    if (!file_ || entry->own.page == 0 || HashPosEmpty(entry->own)) return 0;
    unsigned char head[kHeader];
    encode_head(entry, head);
    if (!writeBytes(entry->own.page, entry->own.offset, head, with_data ? kHeader : 14)) return 0;
    if (with_data && entry->length > 0) {
        uint32_t page = entry->own.page;
        uint32_t offset = entry->own.offset + kHeader;
        // A header that ends the page puts its data on the next one: 4076 + 20 = 4096 becomes
        // offset 2 of page + 1.
        while (offset >= kPage) {
            offset -= kPage - 2;
            ++page;
        }
        if (!writeBytes(page, offset, static_cast<const unsigned char*>(entry->data), entry->length))
            return 0;
    }
    return 1;
}

int HashLog::ReuseEntry(const HashEntry* entry) {
    if (!UpdateEntry(entry, 1)) return 0;
    const uint32_t bytes = entry->length + kHeader;
    // The count is unsigned, so it stops at 0 instead of wrapping.
    deleted_bytes_ = deleted_bytes_ > bytes ? deleted_bytes_ - bytes : 0;
    return 1;
}

// Walks from the head to the entry whose next is the target. The victim is read first because its
// next position and length are needed later; its data may be gone by then, as the walk reuses the
// page buffer.
int HashLog::DeleteEntry(const a_hash_pos* target, a_hash_pos* head) {
    HashEntry victim;
    if (!ReadEntry(target, &victim)) return 0;
    if (*head == *target) {
        *head = victim.next;
    } else {
        // A damaged chain that loops must not hold the caller forever.
        uint64_t steps = uint64_t(file_->numPages()) * kPage / kHeader + 1;
        a_hash_pos at = *head;
        HashEntry e;
        for (;; --steps) {
            if (HashPosEmpty(at) || steps == 0 || !ReadEntry(&at, &e)) return 0;
            if (e.next == *target) break;
            at = e.next;
        }
        e.next = victim.next;
        // Without data, since just the link changes; e.own still names the predecessor's place
        // from its last read.
        if (!UpdateEntry(&e, 0)) return 0;
    }
    deleted_bytes_ += victim.length + kHeader;
    return 1;
}

// Needs no walk, but trusts the caller that previous really comes directly before the entry; this
// is not checked.
int HashLog::DeleteEntry(HashEntry* entry, a_hash_pos* previous, a_hash_pos* head) {
    if (HashPosEmpty(*previous)) {
        *head = entry->next;
    } else {
        HashEntry before;
        if (!ReadEntry(previous, &before)) return 0;
        before.next = entry->next;
        if (!UpdateEntry(&before, 0)) return 0;
    }
    deleted_bytes_ += entry->length + kHeader;
    return 1;
}
