// A table from a 32-bit identifier to a caller's data pointer, kept sorted by identifier, with
// one entry remembered as the active one. The table owns only itself: the data pointers belong
// to the caller. A pointer to the active entry lives until the next insertion or removal; every
// operation that changes the table sets or clears it again. Thread-compatible.
#pragma once
#include <cstdint>

class AccountManager {
  public:
    struct Account {
        uint32_t id;
        void* data;
        void* log_gen_details;
    };

    AccountManager() = default;
    ~AccountManager() { fini(); }
    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    // Empty table with room for 1024 accounts. The callback hears 4 when an identifier is
    // created twice or the table cannot grow.
    void init(void (*callback)(int));
    void fini();  // releases the table, not the data

    // Inserts (id, data) in order and makes it active; 1. An identifier present already calls
    // the callback with 4, inserts nothing, makes the existing account active and gives 0; a
    // table that cannot grow calls the callback with 4 and gives 0.
    int create(unsigned id, void* data);
    void activateAccount(unsigned id);  // none active when absent
    // 1 and the i-th account (in id order) active; 0 with the active account kept.
    int activateAccountByIndex(unsigned i);
    void activateFirstAccount();
    int accountExists(unsigned id) const;
    // The three below need an active account.
    unsigned getActiveId() const;
    void* getActiveData() const;
    void* destroyActive();           // removes it and returns its data; none is active after
    void* getLogGenDetails() const;  // null when none is active
    void setLogGenDetails(void* details);
    unsigned getCount() const { return count_; }
    int isEmpty() const { return count_ == 0; }

  private:
    // Index of the first entry whose id is not below `id`.
    unsigned lower_bound(unsigned id) const;
    bool reserve(unsigned wanted);

    Account* accounts_ = nullptr;
    Account* active_ = nullptr;
    void (*callback_)(int) = nullptr;
    unsigned count_ = 0;
    unsigned capacity_ = 0;
};
