// The order in which a synchronization sends and applies its tables: every table after the tables
// its foreign keys refer to. Three orderers share one base: TableSorter computes the order from the
// foreign keys, TableSortVerifier takes the user's order (and may check it against the keys), and
// TableSortDummy takes the order a download lists. The metadata fills an orderer publication by
// publication and sorts after each; the order is then walked with GetFirstTable/GetNextTable.
// Tables outside every publication are loaded from the database the first time a foreign key leads
// to one. Used by the worker thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

struct Article;
class SyncInfo;

struct TableSort_ForeignKey {
    uint32_t parent_id = 0;
    struct TableSort_Table* parent = nullptr;  // null until resolved
};

struct TableSort_Table {
    static constexpr uint32_t kNoDepth = 0xFFFFFFFFu;
    TableSort_Table* link = nullptr;
    uint8_t on_path = 0;  // also the placed flag of the verifier and the dummy
    uint8_t visited = 0;
    uint8_t parents_resolved = 0;
    // Newest last; walked from the back so that the newest key comes first.
    std::vector<TableSort_ForeignKey> foreign_keys;
    uint32_t depth = kNoDepth;  // the verifier keeps the position in the user's order here
    const Article* article = nullptr;
    uint32_t table_id = 0;
    uint32_t slot = 0;
    std::unique_ptr<std::vector<uint8_t>> reachable;  // the verifier's bit row, by position

    uint32_t id() const;
    const char* name() const;   // "" without an article
    const char* owner() const;  // "" without an article
};

class TableSortBase {
  public:
    enum SortResult : unsigned { SORT_DONE = 0, SORT_NO_PARENT = 1, SORT_BAD_ORDER = 2, SORT_CYCLE = 3 };

    TableSortBase(uint32_t publications, uint32_t capacity);
    virtual ~TableSortBase();
    TableSortBase(const TableSortBase&) = delete;
    TableSortBase& operator=(const TableSortBase&) = delete;

    virtual unsigned Sort(SyncInfo* info) = 0;

    // The article's entry (made when new: next slot, head of the ordered list); null when the
    // capacity is used up.
    TableSort_Table* AddTable(const Article* article, bool* is_new);
    void AddMembership(uint32_t slot, uint32_t publication);
    const uint8_t* GetMembershipBits(uint32_t slot) const;
    void AddForeignKey(TableSort_Table* entry, uint32_t parent_id);
    // A table outside every publication (the database layer adds them all at once).
    TableSort_Table* AddNonPubTable(uint32_t table_id);

    TableSort_Table* GetFirstTable();
    TableSort_Table* GetNextTable();
    // The entry of a table id: published tables first, then the database's other tables (loaded
    // once per orderer through info, whose parents are resolved before it is returned).
    TableSort_Table* FindTable(uint32_t table_id, SyncInfo* info);
    // The first slot whose table (and owner, when given) matches ignoring case.
    TableSort_Table* findTable(const char* owner, const char* name);
    void clearCountedFlags();

    uint32_t used() const { return used_; }
    uint32_t capacity() const { return capacity_; }
    TableSort_Table* slot(uint32_t i) { return i < used_ ? &slots_[i] : nullptr; }

  protected:
    // Resolves the entry's foreign keys once; false (error 14518 reported) when a parent is missing.
    bool resolveParents(TableSort_Table* entry, SyncInfo* info);
    // Makes the list from head, linked through link.
    void setOrder(TableSort_Table* head) { head_ = head; }
    TableSort_Table* head() const { return head_; }
    // The table's owner and name for a message, in the operating system's character set.
    static void nameForMessage(const TableSort_Table* t, SyncInfo* info, char* owner, size_t owner_size,
                               char* name, size_t name_size);

  private:
    TableSort_Table* head_ = nullptr;
    std::vector<TableSort_Table> slots_;
    uint32_t used_ = 0;
    std::deque<TableSort_Table> all_tables_;  // outside every publication
    std::unordered_map<uint32_t, TableSort_Table*> index_;
    std::unordered_map<uint32_t, TableSort_Table*> all_index_;
    TableSort_Table* cursor_ = nullptr;
    bool all_loaded_ = false;
    uint32_t capacity_;
    uint32_t row_bytes_;
    std::vector<uint8_t> membership_;
};

class TableSorter : public TableSortBase {
  public:
    TableSorter(uint32_t publications, uint32_t capacity) : TableSortBase(publications, capacity) {}
    unsigned Sort(SyncInfo* info) override;

  private:
    // The entry's depth, or -1 for a cycle (reported).
    int64_t depth(TableSort_Table* entry, SyncInfo* info, std::vector<TableSort_Table*>* path);
    void reportCycle(const std::vector<TableSort_Table*>& path, SyncInfo* info);
};

class TableSortVerifier : public TableSortBase {
  public:
    // order: the user's text (not owned); check: whether the foreign keys are checked.
    TableSortVerifier(const char* order, uint32_t publications, uint32_t capacity, bool check)
        : TableSortBase(publications, capacity), order_(order), check_(check) {}
    unsigned Sort(SyncInfo* info) override;

  private:
    unsigned checkOrder(SyncInfo* info);
    // Whether the table at position `target` is reachable from parent's foreign keys.
    bool reaches(TableSort_Table* parent, uint32_t target);
    const char* order_;
    bool check_;
};

class TableSortDummy : public TableSortBase {
  public:
    TableSortDummy(uint32_t publications, uint32_t capacity) : TableSortBase(publications, capacity) {}
    using TableSortBase::AddTable;
    unsigned Sort(SyncInfo*) override { return SORT_DONE; }
    void StartTableOrder();
    // 1 with the table appended to the order (its article given), 0 for an unknown or repeated name.
    int AddTable(const char* name, const Article** article);
    // 1 when every table was placed.
    int EndTableOrder();

  private:
    TableSort_Table* tail_ = nullptr;
    uint32_t placed_ = 0;
};
