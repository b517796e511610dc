/*
 * Puts published tables in an order where a table follows those its foreign keys refer to, or
 * applies an order supplied from outside. The base keeps one slot per published table and threads
 * the slots on a linked list, which is the current order; other tables are loaded once a foreign
 * key leads to one. TableSorter derives the order from foreign key depth, TableSortVerifier places
 * tables by a comma-separated list and can check it, and TableSortDummy takes them name by name.
 * They share the links, the depth field and the on_path mark, whose meaning depends on the step in
 * progress.
 */
#include "dbtools/sync/table_sorter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbtools/sync/string_translator.h"
#include "dbtools/sync/sync_error.h"
#include "dbtools/sync/sync_info.h"
#include "dbtools/sync/sync_output.h"
#include "utils/text/ascii.h"

namespace {

// The letters in parentheses give a message's arguments in order, s for a string and u for an
// unsigned number; the calls must pass exactly these.
enum : unsigned {
    kMsgParentMissing = 14518,  // (s,u) table, parent's table id
    kMsgCycleFound = 9890,
    kMsgCycleGoesOn = 9877,
    kMsgCycleTable = 25730,       // (s,s) owner, table
    kMsgCycleTableId = 25731,     // (u) table id
    kMsgOrderRepeats = 9907,      // (s,s,s) owner, ".", table
    kMsgOrderOmits = 9905,        // (s,s) owner, table
    kMsgOrderWrong = 9906,        // (s,s,s,s) parent owner, parent, child owner, child
    kMsgUnknownTable = 11283,     // (s)
    kMsgTableTwice = 11284,       // (s)
    kMsgOrderIncomplete = 11332,  // (u,u) placed, tables
};

// When there is no translator or the conversion fails, the text is copied unconverted, cut to fit,
// so a message still names its table.
void to_os(const char* text, char* out, size_t size) {
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    if (!t || !t->DBToOSCharset(out, size, text)) snprintf(out, size, "%s", text);
}

}  // namespace

// Entries made by AddNonPubTable have no article, so their id comes from the entry itself and
// their name and owner read as empty.
uint32_t TableSort_Table::id() const {
    return article ? article->table_id : table_id;
}
const char* TableSort_Table::name() const {
    return article ? article->table_name : "";
}
const char* TableSort_Table::owner() const {
    return article ? article->owner_name : "";
}

// ---- The base -----------------------------------------------------------------------------------------

TableSortBase::TableSortBase(uint32_t publications, uint32_t capacity)
    : slots_(capacity), capacity_(capacity), row_bytes_((publications + 7) / 8) {
    membership_.assign(static_cast<size_t>(capacity) * row_bytes_, 0);
    index_.reserve(capacity);
}

TableSortBase::~TableSortBase() = default;

// Returns the existing entry for an id already present, keeping its first article, and null once
// the capacity is used up. New entries go to the front of the list, so before any sort it runs
// from the newest table to the oldest.
TableSort_Table* TableSortBase::AddTable(const Article* article, bool* is_new) {
    *is_new = false;
    auto found = index_.find(article->table_id);
    if (found != index_.end()) return found->second;
    if (used_ >= capacity_) return nullptr;
    TableSort_Table* t = &slots_[used_];
    t->article = article;
    t->table_id = article->table_id;
    t->slot = used_++;
    t->link = head_;
    head_ = t;
    index_.emplace(article->table_id, t);
    *is_new = true;
    return t;
}

void TableSortBase::AddMembership(uint32_t slot, uint32_t publication) {
    if (slot >= used_ || publication / 8 >= row_bytes_) return;
    // Rows lie one after another by slot. With 2 bytes per row, slot 3 and publication 10 give
    // byte 3 * 2 + 1 = 7, bit 2.
    membership_[static_cast<size_t>(slot) * row_bytes_ + publication / 8] |=
        static_cast<uint8_t>(1u << (publication % 8));
}

const uint8_t* TableSortBase::GetMembershipBits(uint32_t slot) const {
    if (slot >= used_ || row_bytes_ == 0) return nullptr;
    return &membership_[static_cast<size_t>(slot) * row_bytes_];
}

void TableSortBase::AddForeignKey(TableSort_Table* entry, uint32_t parent_id) {
    // Only the parent's id is known here, as its entry may not exist yet; resolveParents fills in
    // the pointer.
    entry->foreign_keys.push_back(TableSort_ForeignKey{parent_id, nullptr});
}

TableSort_Table* TableSortBase::AddNonPubTable(uint32_t table_id) {
    all_tables_.emplace_back();
    TableSort_Table* t = &all_tables_.back();
    t->table_id = table_id;
    // Out of range on purpose: the membership methods turn away a slot that is not below used_, so
    // such a table has no membership row.
    t->slot = 0xFFFFFFFFu;
    // The first entry made for an id serves (the database lists each table once).
    all_index_.emplace(table_id, t);
    return t;
}

TableSort_Table* TableSortBase::GetFirstTable() {
    cursor_ = head_;
    return cursor_;
}

TableSort_Table* TableSortBase::GetNextTable() {
    if (cursor_) cursor_ = cursor_->link;
    return cursor_;
}

// Published tables are returned as they are, without resolving their parents; the sorts do that
// for each table on their list. A table outside the publications is resolved here, through its
// whole chain, and counts as not found if a link of that chain is missing.
TableSort_Table* TableSortBase::FindTable(uint32_t table_id, SyncInfo* info) {
    auto found = index_.find(table_id);
    if (found != index_.end()) return found->second;
    if (!all_loaded_) {
        all_loaded_ = true;  // once, whether or not the load succeeds
        if (info) info->db()->AddNonPubTables(this);
    }
    auto other = all_index_.find(table_id);
    if (other == all_index_.end()) return nullptr;
    return resolveParents(other->second, info) ? other->second : nullptr;
}

// Searches the slots rather than the list, because callers are rebuilding the list meanwhile. A
// null owner matches any owner, and then the table added first wins.
TableSort_Table* TableSortBase::findTable(const char* owner, const char* name) {
    for (uint32_t i = 0; i < used_; ++i) {
        TableSort_Table* t = &slots_[i];
        if (!ascii::equal_nocase(t->name(), name)) continue;
        if (owner && !ascii::equal_nocase(t->owner(), owner)) continue;
        return t;
    }
    return nullptr;
}

void TableSortBase::clearCountedFlags() {
    for (uint32_t i = 0; i < used_; ++i) slots_[i].on_path = 0;
}

// The published name is preferred, then the database is asked, and as a last resort the id is
// printed as the name with an empty owner.
void TableSortBase::nameForMessage(const TableSort_Table* t, SyncInfo* info, char* owner, size_t owner_size,
                                   char* name, size_t name_size) {
    char db_owner[129] = {}, db_name[129] = {};
    if (t->article) {
        snprintf(db_owner, sizeof db_owner, "%s", t->owner());
        snprintf(db_name, sizeof db_name, "%s", t->name());
    } else if (!info ||
               !info->db()->GetTableName(t->id(), db_owner, sizeof db_owner, db_name, sizeof db_name)) {
        db_owner[0] = '\0';
        snprintf(db_name, sizeof db_name, "%u", t->id());  // a table that cannot be named by its id
    }
    to_os(db_owner, owner, owner_size);
    to_os(db_name, name, name_size);
}

// Works in mutual recursion with FindTable, which calls back for tables outside the publications.
// If a parent deep in a chain is missing, each level reports its own failed reference on the way
// back.
bool TableSortBase::resolveParents(TableSort_Table* entry, SyncInfo* info) {
    if (entry->parents_resolved) return true;
    entry->parents_resolved = 1;  // first, so that a cycle among other tables ends here
    for (size_t i = entry->foreign_keys.size(); i-- > 0;) {
        TableSort_ForeignKey& fk = entry->foreign_keys[i];
        if (fk.parent) continue;
        fk.parent = fk.parent_id == entry->id() ? entry : FindTable(fk.parent_id, info);
        if (!fk.parent) {
            char owner[260], name[260];
            nameForMessage(entry, info, owner, sizeof owner, name, sizeof name);
            SyncError::GeneralErrorMsg(kMsgParentMissing, 1144, name, fk.parent_id);
            // Cleared so that a later call tries again; parents already found keep their pointers
            // and are skipped then.
            entry->parents_resolved = 0;
            return false;
        }
    }
    return true;
}

// ---- Computed from the foreign keys ---------------------------------------------------------------------

void TableSorter::reportCycle(const std::vector<TableSort_Table*>& path, SyncInfo* info) {
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1398, kMsgCycleFound);
    SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1399, kMsgCycleGoesOn);
    if (path.empty()) return;
    const TableSort_Table* repeated = path.back();
    size_t first = 0;
    while (first + 1 < path.size() && path[first] != repeated) ++first;
    const size_t end = path.size() == 1 ? 1 : path.size() - 1;
    for (size_t i = first; i < end; ++i) {
        char owner[260], name[260];
        const TableSort_Table* t = path[i];
        char db_owner[129] = {}, db_name[129] = {};
        bool named = false;
        if (info) {
            named =
                info->db()->GetTableName(t->id(), db_owner, sizeof db_owner, db_name, sizeof db_name) != 0;
        } else if (t->article) {
            snprintf(db_owner, sizeof db_owner, "%s", t->owner());
            snprintf(db_name, sizeof db_name, "%s", t->name());
            named = true;
        }
        if (named) {
            to_os(db_owner, owner, sizeof owner);
            to_os(db_name, name, sizeof name);
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1416, kMsgCycleTable, owner, name);
        } else {
            SyncOutput::OutputMsgByID(DBSYNC_MESSAGE, 1417, kMsgCycleTableId, t->id());
        }
    }
}

// A table without parents has depth 0, any other one more than its deepest parent: with parents at
// depths 0 and 1 it gets 2. Results are kept in the entries, so shared ancestors are walked once.
// The return type is wider than the stored depth so that -1 can mean a cycle.
int64_t TableSorter::depth(TableSort_Table* entry, SyncInfo* info, std::vector<TableSort_Table*>* path) {
    if (entry->on_path) {
        path->push_back(entry);
        reportCycle(*path, info);
        return -1;
    }
    if (entry->depth != TableSort_Table::kNoDepth) return entry->depth;
    // Depth first without recursion: a chain of thousands of tables needs no deep stack.
    struct Frame {
        TableSort_Table* table;
        size_t next;  // foreign keys left, walked from the newest
        uint32_t best;
        bool any;
    };
    std::vector<Frame> frames;
    entry->on_path = 1;
    path->push_back(entry);
    frames.push_back(Frame{entry, entry->foreign_keys.size(), 0, false});
    while (!frames.empty()) {
        TableSort_Table* t = frames.back().table;
        if (frames.back().next == 0) {
            // Copied, since pop_back destroys the frame while its result is still needed.
            const Frame done = frames.back();
            frames.pop_back();
            t->on_path = 0;
            path->pop_back();
            t->depth = done.any ? done.best + 1 : 0;
            if (!frames.empty()) {
                Frame& up = frames.back();
                up.best = std::max(up.best, t->depth);
                up.any = true;
            }
            continue;
        }
        // The count goes down before the parent is entered, so the walk resumes with the next
        // foreign key when this frame is on top again.
        TableSort_Table* parent = t->foreign_keys[--frames.back().next].parent;
        if (!parent) continue;
        if (parent == t) {
            if (t->article) {  // a published table that refers to itself: a cycle of one
                const std::vector<TableSort_Table*> one = {t};
                reportCycle(one, info);
            }
            // A self reference adds nothing to the depth and does not stop the sort, since no
            // order could put a table before itself.
            continue;
        }
        if (parent->on_path) {
            path->push_back(parent);
            reportCycle(*path, info);
            return -1;  // the path stays marked: a later sort meets the cycle again
        }
        if (parent->depth != TableSort_Table::kNoDepth) {
            Frame& f = frames.back();
            // The parent was finished earlier, through another child or an earlier call, so its
            // depth is used without a new frame.
            f.best = std::max(f.best, parent->depth);
            f.any = true;
            continue;
        }
        parent->on_path = 1;
        path->push_back(parent);
        frames.push_back(Frame{parent, parent->foreign_keys.size(), 0, false});
    }
    return entry->depth;
}

unsigned TableSorter::Sort(SyncInfo* info) {
    // All parents must be resolved before the first depth is taken, because depth passes over a
    // foreign key whose parent is null.
    for (TableSort_Table* t = head(); t; t = t->link)
        if (!resolveParents(t, info)) return SORT_NO_PARENT;
    std::vector<TableSort_Table*> path;
    path.reserve(256);
    std::vector<TableSort_Table*> order;
    for (TableSort_Table* t = head(); t; t = t->link) {
        if (depth(t, info, &path) < 0) return SORT_CYCLE;
        path.clear();
        // Only listed tables are collected. Tables outside the publications still count in the
        // depths, so a published table stays behind a published ancestor it reaches only through
        // them.
        order.push_back(t);
    }
    // Ascending depth; equal depths keep the list's order.
    std::stable_sort(order.begin(), order.end(),
                     [](const TableSort_Table* a, const TableSort_Table* b) { return a->depth < b->depth; });
    // The last table needs a null link; its old one could lead back into the list and make it
    // endless.
    for (size_t i = 0; i < order.size(); ++i) order[i]->link = i + 1 < order.size() ? order[i + 1] : nullptr;
    setOrder(order.empty() ? nullptr : order[0]);
    return SORT_DONE;
}

// ---- The user's order -------------------------------------------------------------------------------------

unsigned TableSortVerifier::Sort(SyncInfo* info) {
    std::string copy = order_ ? order_ : "";
    clearCountedFlags();
    TableSort_Table* first = nullptr;
    TableSort_Table* last = nullptr;
    uint32_t placed = 0;
    size_t at = 0;
    while (at < copy.size()) {
        if (copy[at] == ',') {
            ++at;
            continue;
        }
        size_t end = copy.find(',', at);
        if (end == std::string::npos) end = copy.size();
        std::string item = copy.substr(at, end - at);
        at = end;
        // The first dot divides owner from name, so a.b.c means owner a and table b.c. Without a
        // dot the owner is left open.
        const size_t dot = item.find('.');
        const bool has_owner = dot != std::string::npos;
        const std::string owner = has_owner ? item.substr(0, dot) : "";
        const std::string name = has_owner ? item.substr(dot + 1) : item;
        TableSort_Table* t = findTable(has_owner ? owner.c_str() : nullptr, name.c_str());
        if (!t) continue;  // a table outside the publications is no error
        if (t->on_path) {
            char os_owner[260], os_name[260];
            to_os(owner.c_str(), os_owner, sizeof os_owner);
            to_os(name.c_str(), os_name, sizeof os_name);
            SyncError::GeneralErrorMsg(kMsgOrderRepeats, 1022, os_owner, has_owner ? "." : "", os_name);
            return SORT_BAD_ORDER;
        }
        t->on_path = 1;
        t->link = nullptr;
        if (last)
            last->link = t;
        else
            first = t;
        last = t;
        ++placed;
    }
    setOrder(first);
    if (placed == used()) return check_ ? checkOrder(info) : SORT_DONE;
    // Reports every omitted table instead of stopping at the first.
    for (uint32_t i = 0; i < used(); ++i) {
        TableSort_Table* t = slot(i);
        if (t->on_path) continue;
        char owner[260], name[260];
        nameForMessage(t, info, owner, sizeof owner, name, sizeof name);
        SyncError::GeneralErrorMsg(kMsgOrderOmits, 1023, owner, name);
    }
    return SORT_BAD_ORDER;
}

// Tells whether the foreign keys starting at parent lead to the table at position target. The set
// of positions is built on first use and kept, so checkOrder must have numbered the tables before.
// Here on_path means already seen; it has to be clear on entry and is cleared again through
// touched, which also covers tables outside the slots.
bool TableSortVerifier::reaches(TableSort_Table* parent, uint32_t target) {
    if (!parent->reachable) {
        parent->reachable = std::make_unique<std::vector<uint8_t>>((used() + 7) / 8, 0);
        std::vector<TableSort_Table*> stack, touched;
        for (const TableSort_ForeignKey& fk : parent->foreign_keys)
            if (fk.parent && !fk.parent->on_path) {
                fk.parent->on_path = 1;
                stack.push_back(fk.parent);
                touched.push_back(fk.parent);
            }
        while (!stack.empty()) {
            TableSort_Table* t = stack.back();
            stack.pop_back();
            if (t->article && t->depth < used())
                (*parent->reachable)[t->depth / 8] |= uint8_t(1u << (t->depth % 8));
            for (const TableSort_ForeignKey& fk : t->foreign_keys)
                if (fk.parent && !fk.parent->on_path) {
                    fk.parent->on_path = 1;
                    stack.push_back(fk.parent);
                    touched.push_back(fk.parent);
                }
        }
        for (TableSort_Table* t : touched) t->on_path = 0;
    }
    return target < used() && ((*parent->reachable)[target / 8] >> (target % 8)) & 1;
}

unsigned TableSortVerifier::checkOrder(SyncInfo* info) {
    uint32_t position = 0;
    // In this class depth holds the position in the user's order, not a foreign key depth.
    for (TableSort_Table* t = head(); t; t = t->link) t->depth = position++;
    for (TableSort_Table* t = head(); t; t = t->link)
        if (!resolveParents(t, info)) return SORT_NO_PARENT;
    // The marks left from placing the tables would make reaches take every published table as
    // seen.
    clearCountedFlags();
    std::vector<TableSort_Table*> stack, touched;
    for (TableSort_Table* t = head(); t; t = t->link) {
        // The published parents, through any chain of tables outside the publications.
        for (size_t i = t->foreign_keys.size(); i-- > 0;) {
            stack.assign(1, t->foreign_keys[i].parent);
            while (!stack.empty()) {
                TableSort_Table* p = stack.back();
                stack.pop_back();
                // The visited mark keeps a cycle among tables outside the publications from
                // looping forever; it is cleared after each foreign key.
                if (!p || p->visited) continue;
                if (!p->article) {
                    p->visited = 1;
                    touched.push_back(p);
                    for (const TableSort_ForeignKey& fk : p->foreign_keys) stack.push_back(fk.parent);
                    continue;
                }
                // A parent placed later is accepted if it in turn depends on this table, since no
                // order can satisfy a cycle. With A at 0 and B at 1 referring to each other, A's
                // parent B comes later, but B reaches position 0. Equal positions are a self
                // reference.
                if (p->depth <= t->depth || reaches(p, t->depth)) continue;
                char po[260], pn[260], co[260], cn[260];
                nameForMessage(p, info, po, sizeof po, pn, sizeof pn);
                nameForMessage(t, info, co, sizeof co, cn, sizeof cn);
                SyncError::GeneralErrorMsg(kMsgOrderWrong, 1024, po, pn, co, cn);
                for (TableSort_Table* v : touched) v->visited = 0;
                return SORT_BAD_ORDER;
            }
            for (TableSort_Table* v : touched) v->visited = 0;
            touched.clear();
        }
    }
    return SORT_DONE;
}

// ---- The download's order
// ------------------------------------------------------------------------------------

void TableSortDummy::StartTableOrder() {
    setOrder(nullptr);
    tail_ = nullptr;
    placed_ = 0;
    clearCountedFlags();
}

// Appends the named table to the order and hands back its article. An unknown name or a second
// mention is reported, returns 0 and leaves article null and the order unchanged.
int TableSortDummy::AddTable(const char* name, const Article** article) {
    *article = nullptr;
    TableSort_Table* t = findTable(nullptr, name);
    char os_name[260];
    if (!t || t->on_path) {
        to_os(name, os_name, sizeof os_name);
        if (!t)
            SyncError::GeneralErrorMsg(kMsgUnknownTable, 1260, os_name);
        else
            SyncError::GeneralErrorMsg(kMsgTableTwice, 1261, os_name);
        return 0;
    }
    t->on_path = 1;
    t->link = nullptr;
    if (tail_)
        tail_->link = t;
    else
        setOrder(t);
    tail_ = t;
    ++placed_;
    *article = t->article;
    return 1;
}

int TableSortDummy::EndTableOrder() {
    // Repeats are never counted, so equal numbers mean that each table was placed exactly once.
    if (placed_ == used()) return 1;
    SyncError::GeneralErrorMsg(kMsgOrderIncomplete, 1241, placed_, used());
    return 0;
}
