/*
 * Hands out numbered 4096-byte pages, keeps them in temporary files and builds growing page files
 * on top. A VFile gets a number from its manager, records it in its VPageList, then works on the
 * bytes either pinned in the cache or copied into buffer_. The list and the free-page list store
 * their own pages through the same cache, and a cache derived from VDataCacheUtil reaches the disk
 * with physicalRead and physicalWrite. Page number 0 stands for no page or failure, while
 * 0xffffffff marks a missing link or a file without a current page. The manager must be
 * initialised before its files and outlive them, because their fini() returns pages through it.
 */
#include "dbtools/log/vfile.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <cstring>
#include <memory>
#include <new>

#include "dbtools/log/vcache.h"
#include "dbtools/log/venv.h"
#include "frame/messages.h"
#include "security/aes.h"
#include "utils/codec/temp_name.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/os/sysinfo.h"
#include "utils/ut_alloc.h"

void VFatal(const VEnvironment* env, int code) {
    if (env != nullptr && env->fatal != nullptr) env->fatal(code);
}

// ---- Free-page list -----------------------------------------------------------------------------

void CacheFreeList::add(uint32_t page) {
    // The first free page becomes the list page itself, so no extra page is needed to hold the
    // list. If 5, 6 and 7 are added to an empty list, 5 holds the entries 6 and 7, and take() then
    // gives 7, 6, 5 and finally 0.
    if (current_ == 0) {
        current_ = page;
        words_[0] = 0;
        words_[1] = 0;
        return;
    }
    // Two header words and 1022 entries fill the 1024 words exactly, so one more entry would run
    // past words_.
    if (words_[1] >= kEntries) {
        // The full page goes out; the added page starts the next one.
        cache_->WritePage(words_, current_, TC_PAGE_INDEX, 1);
        // The link back to the full page is what lets take() find it again once the new page has
        // no entries left.
        words_[0] = current_;
        words_[1] = 0;
        current_ = page;
        return;
    }
    words_[2 + words_[1]++] = page;
}

// Entries go out last in, first out. When none is left the list page itself is given away, and the
// page it links to is read back as the new list page.
uint32_t CacheFreeList::take() {
    if (current_ == 0) return 0;
    if (words_[1] > 0) return words_[2 + --words_[1]];
    uint32_t page = current_;
    // The link is copied before ReadPage overwrites words_ with the previous page.
    uint32_t previous = words_[0];
    current_ = previous;
    if (previous != 0 && !cache_->ReadPage(words_, previous, TC_PAGE_INDEX)) {
        current_ = 0;  // the numbers on the lost page stay unused
        memset(words_, 0, sizeof words_);
    }
    // The count comes from a stored page, so it is limited before it serves as an index into
    // words_.
    if (words_[1] > kEntries) words_[1] = kEntries;
    return page;
}

// ---- Numbering and temporary files ----------------------------------------------------------

struct VDataCacheUtil::Keys {
    OrvixAESState data;
    OrvixAESState iv;
    // Pages are encrypted here because physicalWrite gets a const page whose plain bytes the
    // caller may go on using.
    unsigned char scratch[V_PAGE_SIZE];
};

// Must run before the first page is written: once keys_ is set, physicalRead decrypts whatever it
// reads, including pages stored plain. A repeated call keeps the existing keys, so pages already
// written stay readable.
int VDataCacheUtil::EncryptPages() {
    if (keys_ != nullptr) return 1;
    auto* keys = static_cast<Keys*>(ut_calloc(sizeof(Keys)));
    if (keys == nullptr) return 0;
    unsigned char secret[64];
    // Of the 64 random bytes the first 32 make the data key and the last 32 the IV key. A short
    // draw counts as failure.
    bool drawn = getrandom(secret, sizeof secret, 0) == ssize_t(sizeof secret);
    int ok =
        drawn && OrvixAES_KeyInit(&keys->data, secret, 256) && OrvixAES_KeyInit(&keys->iv, secret + 32, 256);
    // explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    explicit_bzero(secret, sizeof secret);
    if (!ok) {
        explicit_bzero(keys, sizeof *keys);
        ut_free(keys);
        return 0;
    }
    keys->data.use_ni = keys->iv.use_ni = IsAESNISupported() ? 1 : 0;
    keys_ = keys;
    return 1;
}

namespace {
// Derives the IV from the page number alone, so nothing has to be stored beside the page and it
// still fills exactly 4096 bytes. Number 258 gives the bytes 2, 1, 0, 0 and twelve zeros, which
// are then encrypted in place.
void page_iv(const OrvixAESState* key, uint32_t number, unsigned char iv[16]) {
    memset(iv, 0, 16);
    for (int i = 0; i < 4; ++i) iv[i] = uint8_t(number >> (8 * i));
    OrvixAES_EncryptBlock(key, iv, iv);
}
}  // namespace

VDataCacheUtil::VDataCacheUtil(VEnvironment* env, const char* temp_prefix) : env_(env), free_(this) {
    if (temp_prefix != nullptr) prefix_ = static_cast<char*>(ut_memdup(temp_prefix, strlen(temp_prefix) + 1));
}

VDataCacheUtil::~VDataCacheUtil() {
    for (TempFile& f : files_) {
        // The name was unlinked when the file was made, so closing the descriptor is what releases
        // its disk space.
        if (f.fd >= 0) _posix_close(f.fd);
        ut_free(f.name);
    }
    ut_free(prefix_);
    if (keys_ != nullptr) {
        OrvixAES_KeyFini(&keys_->data);
        OrvixAES_KeyFini(&keys_->iv);
        explicit_bzero(keys_, sizeof *keys_);
        ut_free(keys_);
    }
}

unsigned VDataCacheUtil::filesMade() const {
    unsigned n = 0;
    // Descriptors are counted because a slot is filled by the first write to its range of pages,
    // not necessarily in order.
    for (const TempFile& f : files_) n += f.fd >= 0;
    return n;
}

// Reuses a freed number before extending the range, which keeps the temporary files small.
// Numbering starts at 1 and stops below 100 * 524288 = 52428800.
uint32_t VDataCacheUtil::NewPage() {
    uint32_t page = free_.take();
    if (page != 0) return page;
    if (next_page_ >= V_MAX_TEMP_FILES * V_PAGES_PER_FILE) return 0;
    return next_page_++;
}

// Freeing the highest number just lowers next_page_; others go on the free list. With next_page_
// at 8, freeing 7 makes it 7 again, while freeing 3 adds 3 to the list. A number already on the
// list is not recognised, so a page must be freed only once.
int VDataCacheUtil::FreePage(uint32_t page) {
    if (page == 0 || page >= next_page_) return 0;
    if (page == next_page_ - 1)
        --next_page_;
    else
        free_.add(page);
    return 1;
}

void VDataCacheUtil::SetDesiredCacheComposition(uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                                uint8_t p5, uint8_t p6) {
    const uint8_t p[7] = {p0, p1, p2, p3, p4, p5, p6};
    memcpy(composition_, p, sizeof p);
}

void VDataCacheUtil::ReportCacheTime() {
    a_message_callback cb = env_->info_cb;
    if (cb == nullptr) return;
    Message(cb, "Total Cache Time: %1!d!", static_cast<int>(cache_time_));
    Message(cb, "Total Read Time: %1!d!", static_cast<int>(read_time_[0]));
    Message(cb, "# reads: %1!d!", static_cast<int>(reads_));
    Message(cb, "Total write Time: %1!d!", static_cast<int>(write_time_[0]));
    Message(cb, "# Writes: %1!d!", static_cast<int>(writes_));
}

// The caller has already checked the number's range, since it picks the slot in files_ directly.
int VDataCacheUtil::fileFor(uint32_t number) {
    TempFile& f = files_[number / V_PAGES_PER_FILE];
    if (f.fd >= 0) return f.fd;
    char name[4096];
    int fd = OpenTempFile(name, sizeof name, prefix_, 5);
    if (fd < 0) {
        // Said with the directory's name when no file name could be made.
        int err = errno;
        // errno was copied first because this call may change it.
        if (name[0] == '\0') UTGetTempDirOrDefault(name, sizeof name);
        // The temporary-file form of the cannot-open message, from this run's message source.
        char text[256];
        VStrings(env_).Strerror(err, text, sizeof text);
        VMessage(env_, env_->error_cb, 5377, name, text);
        VFatal(env_, 3);
        return -1;
    }
    // Nobody else needs the name: the file goes when its descriptor closes, however the run ends.
    _posix_unlink(name);
    f.fd = fd;
    f.name = static_cast<char*>(ut_memdup(name, strlen(name) + 1));
    return fd;
}

// Writes one whole page, making its temporary file if this is the first write to that range. The
// write count includes attempts that fail.
int VDataCacheUtil::physicalWrite(const void* page, uint32_t number) {
    ++writes_;
    if (number == 0 || number >= V_MAX_TEMP_FILES * V_PAGES_PER_FILE) {
        errno = EINVAL;
    } else {
        int fd = fileFor(number);
        if (fd < 0) return 0;
        // Each file covers 524288 pages, or 2 GiB. Page 524290 lies in file 1 at offset 2 * 4096 =
        // 8192; the 64-bit cast comes before the multiplication.
        int64_t offset = int64_t(number % V_PAGES_PER_FILE) * V_PAGE_SIZE;
        if (keys_ != nullptr) {
            unsigned char iv[16];
            page_iv(&keys_->iv, number, iv);
            memcpy(keys_->scratch, page, V_PAGE_SIZE);
            OrvixAES_EncryptCBC(&keys_->data, iv, keys_->scratch, V_PAGE_SIZE);
            page = keys_->scratch;
        }
        if (_posix_pwrite(fd, page, V_PAGE_SIZE, offset) == int32_t(V_PAGE_SIZE)) return 1;
        if (errno == 0) errno = ENOSPC;
    }
    char text[256];
    VStrings(env_).Strerror(errno, text, sizeof text);
    // The second modulo keeps the slot inside files_ even for a rejected number: 52428800 gives
    // 100, which wraps to slot 0.
    const TempFile& f = files_[number / V_PAGES_PER_FILE % V_MAX_TEMP_FILES];
    VMessage(env_, env_->error_cb, 5606, f.name ? f.name : "", text);
    VFatal(env_, 3);
    return 0;
}

// Unlike a write, a read does not make a missing file: a range without a descriptor is reported as
// EINVAL.
int VDataCacheUtil::physicalRead(void* page, uint32_t number) {
    ++reads_;
    int fd = number == 0 || number >= V_MAX_TEMP_FILES * V_PAGES_PER_FILE
                 ? -1
                 : files_[number / V_PAGES_PER_FILE].fd;
    errno = EINVAL;
    if (fd >= 0) {
        int64_t offset = int64_t(number % V_PAGES_PER_FILE) * V_PAGE_SIZE;
        // A short read sets no errno, so it is cleared here to tell that case from a real error
        // below.
        errno = 0;
        if (_posix_pread(fd, page, V_PAGE_SIZE, offset) == int32_t(V_PAGE_SIZE)) {
            if (keys_ != nullptr) {
                unsigned char iv[16];
                page_iv(&keys_->iv, number, iv);
                OrvixAES_DecryptCBC(&keys_->data, iv, static_cast<unsigned char*>(page), V_PAGE_SIZE);
            }
            return 1;
        }
        if (errno == 0) errno = EIO;  // a page that was never written
    }
    char text[256];
    VStrings(env_).Strerror(errno, text, sizeof text);
    // Zeros replace partly read bytes, so a caller that goes on after the fatal function returns
    // sees no mixed content.
    memset(page, 0, V_PAGE_SIZE);
    VMessage(env_, env_->error_cb, 5442, text);
    VFatal(env_, 3);
    return 0;
}

// ---- Page list ----------------------------------------------------------------------------------

namespace {
constexpr uint32_t kNone = 0xffffffffu;
// Positions of the five header words, followed by 1019 entries to make 1024 words. kEarlier holds
// the number of entries in all preceding index pages, which is also the list index of this page's
// first entry.
enum { kPrev, kOwn, kNext, kEarlier, kCount, kFirstEntry };
}  // namespace

// The new index page exists only in words_ at first. dirty_ makes sure it is written before
// another index page takes its place.
uint32_t VPageList::init(VFileManager* manager, uint32_t kind) {
    manager_ = manager;
    kind_ = kind;
    count_ = 0;
    uint32_t page = manager_->allocPage();
    if (page == 0) return 0;
    first_ = current_ = page;
    memset(words_, 0, sizeof words_);
    words_[kPrev] = kNone;
    words_[kOwn] = page;
    words_[kNext] = kNone;
    dirty_ = 1;
    return page;
}

int VPageList::writeCurrent() {
    if (!dirty_) return 1;
    if (!manager_->cache()->WritePage(words_, current_, TC_PAGE_INDEX, 1)) return 0;
    dirty_ = 0;
    return 1;
}

// Brings another index page into words_, the only copy held here, so a changed page must be
// written out first.
int VPageList::moveTo(uint32_t number) {
    if (number == current_) return 1;
    if (!writeCurrent()) return 0;
    if (!manager_->cache()->ReadPage(words_, number, TC_PAGE_INDEX)) return 0;
    // A page that does not describe itself would send the walk astray.
    if (words_[kOwn] != number || words_[kCount] > kEntries) {
        VFatal(manager_->env(), 1);
        return 0;
    }
    current_ = number;
    return 1;
}

// Walks the links from the page in hand, which is cheap for neighbouring indexes. With 2040
// entries and the first page in hand, index 2000 is past 1019, so the walk goes to the second page
// and finds it in slot 2000 - 1019 = 981.
bool VPageList::moveToIndexOf(uint32_t index) {
    // The step limit ends the walk even if the links form a loop.
    for (uint32_t steps = 0; steps <= count_ / kEntries + 1; ++steps) {
        if (index < words_[kEarlier]) {
            if (words_[kPrev] == kNone || !moveTo(words_[kPrev])) return false;
        } else if (index >= words_[kEarlier] + kEntries && words_[kNext] != kNone) {
            if (!moveTo(words_[kNext])) return false;
        } else {
            // Being on the right page is not enough: the slot must also be below the page's count.
            return index - words_[kEarlier] < words_[kCount];
        }
    }
    return false;
}

// Goes to the last index page first, since the page in hand may be an earlier one. When that is
// full, a new one is linked behind it: entry 1020 goes to slot 0 of a page whose kEarlier is 1019.
int VPageList::append(uint32_t page) {
    if (count_ > 0 && !moveToIndexOf(count_ - 1)) return 0;
    if (count_ == 0 && !moveTo(first_)) return 0;
    if (words_[kCount] >= kEntries) {
        uint32_t next = manager_->allocPage();
        if (next == 0) return 0;
        uint32_t full = current_;
        uint32_t earlier = words_[kEarlier];
        words_[kNext] = next;
        dirty_ = 1;
        // The full page must be stored with its new link before words_ is reused for the next
        // page.
        if (!writeCurrent()) {
            manager_->freePage(next);
            return 0;
        }
        memset(words_, 0, sizeof words_);
        words_[kPrev] = full;
        words_[kOwn] = next;
        words_[kNext] = kNone;
        words_[kEarlier] = earlier + kEntries;
        current_ = next;
    }
    words_[kFirstEntry + words_[kCount]++] = page;
    dirty_ = 1;
    ++count_;
    return 1;
}

uint32_t VPageList::removeLast() {
    if (count_ == 0 || !moveToIndexOf(count_ - 1)) return 0;
    uint32_t page = words_[kFirstEntry + --words_[kCount]];
    dirty_ = 1;
    --count_;
    // The first index page stays even when empty, because its number is the file's address. Later
    // ones are freed once empty, so the last index page of a longer list holds at least one entry.
    if (words_[kCount] == 0 && current_ != first_) {
        uint32_t emptied = current_;
        dirty_ = 0;  // freed: its content no longer matters
        if (moveTo(words_[kPrev])) {
            words_[kNext] = kNone;
            dirty_ = 1;
            manager_->freePage(emptied);
        }
    }
    return page;
}

// 0 can report failure because no real page has that number.
uint32_t VPageList::at(uint32_t index) {
    if (index >= count_ || !moveToIndexOf(index)) return 0;
    return words_[kFirstEntry + index - words_[kEarlier]];
}

// Frees the data pages of each index page, then the index page itself. If the next index page
// cannot be read the walk stops, and the pages beyond it remain counted as in use.
void VPageList::freeAll() {
    if (first_ == 0) return;
    if (moveTo(first_)) {
        for (;;) {
            for (uint32_t i = 0; i < words_[kCount]; ++i) manager_->freePage(words_[kFirstEntry + i]);
            uint32_t own = current_, next = words_[kNext];
            // Keeps moveTo from writing out a page that is about to be freed.
            dirty_ = 0;
            if (next == kNone || !moveTo(next)) {
                manager_->freePage(own);
                break;
            }
            // Freed only after moveTo has succeeded, with the number saved in own because current_
            // now names the next page.
            manager_->freePage(own);
        }
    }
    first_ = current_ = 0;
    count_ = 0;
    dirty_ = 0;
}

// ---- Page file ------------------------------------------------------------------------------------

// Memory only: pages go back through fini, which may have to read index pages (and so fail).
VFile::~VFile() {
    ut_free(buffer_);
}

uint32_t VFile::init(VFileManager* manager, a_tc_page_type type) {
    manager_ = manager;
    env_ = manager->env();
    stats_ = manager->statsPtr();
    cache_ = manager->cache();
    type_ = type;
    if (buffer_ == nullptr) {
        buffer_ = static_cast<unsigned char*>(ut_calloc(V_PAGE_SIZE));
        if (buffer_ == nullptr) {
            VFatal(env_, 4);
            return 0;
        }
    }
    current_ = buffer_;
    uint32_t address = list_.init(manager, manager->listKind());
    if (address == 0) return 0;
    if (!newPage()) return 0;
    return address;
}

// Hands the collected dirty mark to the cache, so changes in a pinned page are announced only
// here. For a copied page it does nothing: the caller must have called writeCurrent() before
// moving on, or the changes in buffer_ are lost.
void VFile::leave() {
    if (!pinned_) return;
    cache_->UnpinPage(page_, pinned_dirty_);
    pinned_ = false;
    pinned_dirty_ = 0;
    current_ = buffer_;
}

// Tries to pin the page and falls back to a copy in buffer_ when the cache cannot hold it.
int VFile::enter(uint32_t page, bool fresh) {
    int failed = 0;
    if (unsigned char* held = cache_->PinPage(page, type_, fresh, &failed)) {
        current_ = held;
        pinned_ = true;
        pinned_dirty_ = 0;
        return 1;
    }
    current_ = buffer_;
    // The cache has already reported this read failure, so ReadPage is not tried and no second
    // message appears.
    if (failed) return 0;
    return fresh || cache_->ReadPage(buffer_, page, type_);
}

// The number is recorded in the list before the old page is let go, so a failed allocation or
// append leaves the current page as it was.
int VFile::newPage() {
    uint32_t page = manager_->allocPage();
    if (page == 0) return 0;
    if (!list_.append(page)) {
        manager_->freePage(page);
        return 0;
    }
    leave();
    page_ = page;
    index_ = list_.count() - 1;
    return enter(page, true);
}

int VFile::readFromIndex(uint32_t index) {
    // Looked up before leave(), so an index beyond the end keeps the current page in place.
    uint32_t page = list_.at(index);
    if (page == 0) return 0;
    leave();
    if (!enter(page, false)) {
        // Nothing is current: a later write must not put these bytes over any page.
        page_ = 0xffffffffu;
        index_ = 0xffffffffu;
        return 0;
    }
    page_ = page;
    index_ = index;
    return 1;
}

int VFile::readLastPage() {
    // A file with a single page is taken to have it current already, so nothing is read.
    if (list_.count() > 1) return readFromIndex(list_.count() - 1);
    return 1;
}

// Refuses to drop the only page, so the file keeps at least one. The page is unpinned before its
// number is freed, as the cache may hand that number out again.
int VFile::rollbackPage() {
    if (list_.count() <= 1) return 0;
    leave();
    uint32_t page = list_.removeLast();
    if (page == 0) return 0;
    manager_->freePage(page);
    return readFromIndex(list_.count() - 1);
}

int VFile::writeCurrent(uint32_t dirty) {
    if (page_ == 0xffffffffu) return 0;
    if (pinned_) {
        // The bytes already lie in the cache, so only the mark is kept until leave(). Marks are
        // combined: a later call with 0 does not undo an earlier 1.
        pinned_dirty_ |= dirty;
        return 1;
    }
    return cache_->WritePage(buffer_, page_, type_, dirty);
}

int VFile::reset() {
    // A file of one page keeps it: most stores never outgrow a page, and giving back and taking
    // an index and a data page for each of them was a good part of ending a transaction.
    if (list_.count() == 1 && page_ != 0xffffffffu && list_.at(0) == page_) {
        // The page stays current, pinned or not, and its old bytes are not cleared.
        index_ = 0;
        return 1;
    }
    leave();
    list_.freeAll();
    page_ = 0xffffffffu;
    index_ = 0;
    // The new list may start at another index page, so getStoreAddress() can change after a reset.
    if (list_.init(manager_, manager_->listKind()) == 0) return 0;
    return newPage();
}

void VFile::fini() {
    // Pages go back only while the manager's cache lives.
    if (manager_ != nullptr && manager_->cache() != nullptr) {
        // The pin is released first because freeAll() gives the current page's number back too.
        leave();
        list_.freeAll();
    }
    page_ = 0xffffffffu;
    ut_free(buffer_);
    buffer_ = nullptr;
    current_ = nullptr;
    pinned_ = false;
    manager_ = nullptr;
}

// ---- Manager ------------------------------------------------------------------------------------

int VFileManager::init(VEnvironment* env, unsigned int cache_bytes, const char* temp_prefix,
                       VDataCacheBase* cache) {
    env_ = env;
    stats_ = {};
    if (cache != nullptr) {
        cache_ = cache;
        // A given cache stays the caller's and is not deleted in fini().
        owns_cache_ = 0;
        return 1;
    }
    if (cache_bytes == 0) cache_bytes = 524288;
    if (cache_bytes < 8192) cache_bytes = 8192;
    VDataStdCache* made = new (std::nothrow) VDataStdCache(env, cache_bytes, temp_prefix);
    if (made == nullptr) {
        VFatal(env, 4);
        return 0;
    }
    if (!made->IsReady()) {
        // Deleted before VFatal, since the fatal function may not return here.
        delete made;
        VFatal(env, 1);
        return 0;
    }
    cache_ = made;
    owns_cache_ = 1;
    return 1;
}

uint32_t VFileManager::create(VFile** file, a_tc_page_type type) {
    *file = nullptr;
    // Owned here until made: the fatal function may leave init through the exit point.
    std::unique_ptr<VFile> f(new (std::nothrow) VFile);
    if (f == nullptr) {
        VFatal(env_, 4);
        return 0;
    }
    uint32_t address = f->init(this, type);
    if (address == 0) return 0;
    *file = f.release();
    return address;
}

void VFileManager::destroy(VFile* file) {
    // Takes ownership before fini(), which can reach the fatal function, so the file is deleted
    // even if an exception leaves this call.
    std::unique_ptr<VFile> owner(file);
    if (file) file->fini();
}

// Counts a page only once the cache has given a number, so in_use stays equal to allocated minus
// freed. The peak follows the highest in_use.
uint32_t VFileManager::allocPage() {
    uint32_t page = cache_ ? cache_->NewPage() : 0;
    if (page == 0) return 0;
    ++stats_.allocated;
    if (++stats_.in_use > stats_.peak) stats_.peak = stats_.in_use;
    return page;
}

void VFileManager::freePage(uint32_t page) {
    // A number the cache refuses changes no count.
    if (cache_ == nullptr || !cache_->FreePage(page)) return;
    ++stats_.freed;
    --stats_.in_use;
}

void VFileManager::fini() {
    // A cleared env_ marks the manager as closed, so the destructor does nothing after an explicit
    // fini().
    if (env_ == nullptr) return;
    if (owns_cache_) delete cache_;
    cache_ = nullptr;
    owns_cache_ = 0;
    if (env_->statistics) {
        VMessage(env_, env_->info_cb, 8018, stats_.allocated);
        VMessage(env_, env_->info_cb, 8019, stats_.freed);
        VMessage(env_, env_->info_cb, 8020, stats_.in_use);
        VMessage(env_, env_->info_cb, 8023, stats_.peak);
    }
    // A difference means some pages were not given back, for instance because a file was not
    // destroyed before this call. Unlike the statistics, this message does not depend on the
    // statistics setting.
    if (stats_.allocated != stats_.freed) VMessage(env_, env_->error_cb, 8024);
    env_ = nullptr;
}
