/*
 * Keeps accounts in one contiguous array sorted by id, so lookups are binary searches while
 * insertions and removals shift the tail. The active account is a raw pointer into that array.
 * Code that moves entries or reallocates the array must therefore reset the pointer, as create and
 * destroyActive do.
 */
#include "dbtools/log/account_manager.h"

#include "utils/ut_alloc.h"

namespace {
constexpr unsigned kInitialRoom = 1024;
}

void AccountManager::init(void (*callback)(int)) {
    fini();
    callback_ = callback;
    // The callback is stored before this first allocation so that a failure can be reported.
    if (!reserve(kInitialRoom) && callback_) callback_(4);
}

void AccountManager::fini() {
    ut_free(accounts_);
    accounts_ = nullptr;
    active_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

bool AccountManager::reserve(unsigned wanted) {
    if (wanted <= capacity_) return true;
    unsigned room = capacity_ == 0 ? kInitialRoom : capacity_;
    while (room < wanted) {
        // Doubling a larger value would overflow 32 bits. Rooms run 1024, 2048, 4096 and so on up
        // to 0x80000000.
        if (room > 0x7fffffffu) return false;
        room *= 2;
    }
    void* grown = ut_realloc(accounts_, uint64_t(room) * sizeof(Account));
    // On failure the old array and capacity stay in use, so the accounts survive.
    if (grown == nullptr) return false;
    accounts_ = static_cast<Account*>(grown);
    capacity_ = room;
    return true;
}

// For ids 1, 3, 5 and a search for 4, lo moves to 2, hi drops to 2, and 2 is returned. The result
// equals count_ when every id is smaller, so callers check the range before reading.
unsigned AccountManager::lower_bound(unsigned id) const {
    unsigned lo = 0, hi = count_;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        if (accounts_[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int AccountManager::create(unsigned id, void* data) {
    unsigned at = lower_bound(id);
    if (at < count_ && accounts_[at].id == id) {
        active_ = &accounts_[at];
        if (callback_) callback_(4);
        return 0;
    }
    // Growth may move the array, which would leave the old pointer dangling.
    active_ = nullptr;
    if (count_ == 0xffffffffu || !reserve(count_ + 1)) {
        if (callback_) callback_(4);
        return 0;
    }
    // Copying from the end keeps entries from being overwritten before they move.
    for (unsigned i = count_; i > at; --i) accounts_[i] = accounts_[i - 1];
    accounts_[at] = Account{id, data, nullptr};
    ++count_;
    active_ = &accounts_[at];
    return 1;
}

void AccountManager::activateAccount(unsigned id) {
    unsigned at = lower_bound(id);
    active_ = at < count_ && accounts_[at].id == id ? &accounts_[at] : nullptr;
}

int AccountManager::activateAccountByIndex(unsigned i) {
    if (i >= count_) return 0;
    active_ = &accounts_[i];
    return 1;
}

void AccountManager::activateFirstAccount() {
    active_ = count_ > 0 ? &accounts_[0] : nullptr;
}

int AccountManager::accountExists(unsigned id) const {
    if (active_ && active_->id == id) return 1;  // most entries are on the connection before them
    unsigned at = lower_bound(id);
    return at < count_ && accounts_[at].id == id ? 1 : 0;
}

unsigned AccountManager::getActiveId() const {
    return active_ ? active_->id : 0;
}

void* AccountManager::getActiveData() const {
    return active_ ? active_->data : nullptr;
}

void* AccountManager::destroyActive() {
    if (active_ == nullptr) return nullptr;
    void* data = active_->data;
    unsigned at = static_cast<unsigned>(active_ - accounts_);
    for (unsigned i = at + 1; i < count_; ++i) accounts_[i - 1] = accounts_[i];
    --count_;
    // The slot now holds the following account or lies past the end.
    active_ = nullptr;
    return data;
}

void* AccountManager::getLogGenDetails() const {
    return active_ ? active_->log_gen_details : nullptr;
}

void AccountManager::setLogGenDetails(void* details) {
    if (active_) active_->log_gen_details = details;
}
