/*
 * Stores log entries on pages and hands them back in stored order, or in reverse order unit by
 * unit. Data grows up from a 6-byte header and 8-byte descriptors grow down from the page end;
 * opInit makes a descriptor, writes append bytes, and flush moves on to a new page. While
 * last_loaded_ is set, the last page's header values live in VStore fields, so leaveLastPage comes
 * before reading another page and load_last_page before adding or undoing entries. Undo counts
 * units, some stored as entries and some merely counted in held_. VAdmin owns the page manager and
 * must outlive its stores.
 */
#include "dbtools/log/vstore.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "dbtools/log/venv.h"
#include "utils/ut_alloc.h"

namespace {

constexpr uint32_t kPage = V_PAGE_SIZE;
// kContPrev and kContNext join the pieces of an entry split across pages. kGroupOn says that the
// group goes on after this entry, and kGroupLater that it began before it. kUnitStart marks an
// entry at which an undo may cut.
constexpr uint8_t kTrigger = 1, kUnitStart = 2, kContPrev = 4, kContNext = 8, kGroupLater = 16, kGroupOn = 32,
                  kDeleted = 64;

uint16_t get16(const unsigned char* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get64(const unsigned char* p) {
    uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(&v, p, 8);
    } else {
        v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}
void put64(unsigned char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
    }
}

struct Entry {
    const unsigned char* data;
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t value;
};

// A page as read back: its header and descriptors checked against its length, so that a damaged
// page is refused instead of read out of bounds.
struct PageView {
    const unsigned char* page = nullptr;
    unsigned char* writable = nullptr;
    uint32_t length = kPage;
    uint32_t desc_size = 8;
    uint16_t data_end = 6, units = 0, count = 0;

    // Beyond the bounds, offsets must not fall from one descriptor to the next. entry takes the
    // next offset as its end, so this order keeps end - offset from wrapping below zero. len may
    // be less than a full page, as for the last page that outputStable sends, because descriptors
    // are counted back from len.
    bool parse(unsigned char* p, uint32_t len, uint32_t dsize) {
        page = writable = p;
        length = len;
        desc_size = dsize;
        if (len < 6 || len > kPage) return false;
        data_end = get16(p);
        units = get16(p + 2);
        count = get16(p + 4);
        if (data_end < 6 || data_end > len || uint32_t(count) * dsize > len - data_end) return false;
        uint32_t previous = 6;
        for (uint16_t i = 1; i <= count; ++i) {
            uint32_t offset = get16(desc(i));
            if (offset < previous || offset > data_end) return false;
            previous = offset;
        }
        return true;
    }
    // Numbers start at 1: with 4096-byte pages and 8-byte descriptors, number 1 is at 4088 and
    // number 2 at 4080. Number 0 would lie just past the page, so callers rule it out first.
    unsigned char* desc(uint16_t i) const { return writable + length - uint32_t(desc_size) * i; }
    Entry entry(uint16_t i) const {
        const unsigned char* d = desc(i);
        uint32_t offset = get16(d);
        uint32_t end = i < count ? get16(desc(uint16_t(i + 1))) : data_end;
        // Eight bytes hold offset, type, flags and a 32-bit value. Six bytes hold offset, a 16-bit
        // value, type and flags, of which the low four bits count, so such entries carry no group
        // or deleted marks.
        if (desc_size == 8) return Entry{page + offset, end - offset, d[2], d[3], get32(d + 4)};
        return Entry{page + offset, end - offset, d[4], uint8_t(d[5] & 0x0f), get16(d + 2)};
    }
};

// The record's flag fields for each descriptor flag byte.
struct FlagFields {
    uint8_t continues_next, continues_prev, group_continues, group_later, in_trigger, undo_start;
};
struct FlagTable {
    FlagFields of[256];
};
// Built at compile time so that fill turns a flag byte into six fields by one lookup. Flags 10,
// for example, is 2 + 8 and gives undo_start and continues_next. kDeleted has no field here; hand
// and readEntry test it themselves.
constexpr FlagTable make_flag_table() {
    FlagTable t{};
    for (unsigned f = 0; f < 256; ++f)
        t.of[f] = FlagFields{uint8_t((f & kContNext) != 0), uint8_t((f & kContPrev) != 0),
                             uint8_t((f & kGroupOn) != 0),  uint8_t((f & kGroupLater) != 0),
                             uint8_t((f & kTrigger) != 0),  uint8_t((f & kUnitStart) != 0)};
    return t;
}
constexpr FlagTable kFlagFields = make_flag_table();

void fill(a_output_data* rec, const Entry& e, uint32_t page_index, uint16_t desc) {
    rec->data = e.data;
    rec->length = e.length;
    rec->op_type = e.type;
    rec->op_value = e.value;
    const FlagFields& f = kFlagFields.of[e.flags];
    rec->continues_next = f.continues_next;
    rec->continues_prev = f.continues_prev;
    rec->group_continues = f.group_continues;
    rec->group_later = f.group_later;
    rec->in_trigger = f.in_trigger;
    rec->undo_start = f.undo_start;
    rec->page_index = page_index;
    rec->desc_number = desc;
}

// Hands one entry to the callback; false when it took another length. Deleted entries only
// count.
bool hand(a_output_data* rec, const Entry& e, a_output_callback cb, a_output_param* param,
          a_output_share* share) {
    if (e.flags & kDeleted) {
        rec->total += e.length;
        return true;
    }
    int took = cb(param, share, rec);
    if (took < 0 || uint32_t(took) != e.length) return false;
    rec->total += e.length;
    return true;
}

// The stable queue of a caller that gives none: nothing to write, nothing to read.
int stub_init(a_message_callback, void** state) {
    *state = nullptr;
    return 1;
}
void stub_fini(void*) {}
int stub_read(void*, uint32_t, void*, uint32_t*, uint16_t*, uint32_t*) {
    return 0;
}
int stub_write(void*, const void*, uint32_t) {
    return 1;
}
void stub_start_dump(void*, uint64_t, uint64_t) {}
void stub_stop_dump(void*) {}
int stub_start_transaction(void*, uint64_t, uint32_t, uint32_t) {
    return 1;
}
int stub_stop_transaction(void*) {
    return 1;
}

}  // namespace

// ---- Store: making entries ----------------------------------------------------------------------

VStore::~VStore() {
    delete file_;
    ut_free(chains_);
    ut_free(held_);
}

int VStore::init(VAdmin* admin, a_tc_page_type type) {
    admin_ = admin;
    env_ = admin->env();
    manager_ = admin->manager();
    out_ = admin->customOutput();
    omit_trigger_ = admin->omitTriggerOps();
    reverse_ = admin->reverse();
    if (manager_->create(&file_, type) == 0) return 0;
    // page_ is a copy of file_->buffer() and must be fetched again after a call that may change
    // the current page, even one that failed, because the file may then work in another buffer.
    page_ = file_->buffer();
    startPage();
    last_loaded_ = 1;
    last_index_ = 0;
    return 1;
}

int VStore::fail(int code) {
    VFatal(env_, code);
    return 0;
}

uint32_t VStore::numPages() const {
    return file_ ? file_->numPages() : 0;
}

void VStore::startPage() {
    data_end_ = 6;
    desc_start_ = uint16_t(kPage);
    count_ = 0;
    units_ = 0;
}

void VStore::putHeader() {
    put16(page_, data_end_);
    put16(page_ + 2, units_);
    put16(page_ + 4, count_);
}

void VStore::reload_last_page() {
    PageView v;
    const bool read = file_->readFromIndex(last_index_) != 0;
    page_ = file_->buffer();
    if (!read || !v.parse(page_, kPage, 8)) {
        fail(1);
        return;
    }
    data_end_ = v.data_end;
    units_ = v.units;
    count_ = v.count;
    desc_start_ = uint16_t(kPage - 8u * count_);
    last_loaded_ = 1;
}

// Writes the last page with its header before another page takes the buffer. The counters keep
// their values, and outputStable still uses them after this call.
int VStore::leaveLastPage() {
    if (!last_loaded_) return 1;
    putHeader();
    if (!file_->writeCurrent(1)) return fail(1);
    last_loaded_ = 0;
    return 1;
}

bool VStore::readPageAt(uint32_t index) {
    // The last page is read straight from the buffer. Its header there is out of date until
    // putHeader, and parse would miss the newest entries.
    if (last_loaded_ && index == last_index_) {
        putHeader();
        return true;
    }
    if (!leaveLastPage()) return false;
    if (file_->currentIndex() == index) return true;
    const bool read = file_->readFromIndex(index) != 0;
    page_ = file_->buffer();
    return read;
}

// Adds a descriptor for data that will start at data_end_; the caller has made sure of 8 free
// bytes. The undo mark is used up by one descriptor, so later pieces and entries join the same
// unit until it is set again. In a group the first entry gets kGroupOn alone and the following
// ones kGroupLater as well.
__attribute__((always_inline)) inline int VStore::makeDescriptor(uint8_t type, uint32_t value,
                                                                 uint8_t extra) {
    uint8_t flags = extra;
    if (mark & V_MARK_TRIGGER) flags |= kTrigger;
    if (mark & V_MARK_UNDO_UNIT) {
        flags |= kUnitStart;
        ++units_;
        ++total_units_;
        mark &= uint8_t(~V_MARK_UNDO_UNIT);
    }
    if (group_status_) {
        flags |= kGroupOn;
        if (group_started_)
            flags |= kGroupLater;
        else
            group_started_ = 1;
    }
    desc_start_ = uint16_t(desc_start_ - 8);
    // One store of the whole descriptor: stores of single bytes into the page make the compiler
    // read the store's own fields again after each of them.
    const uint64_t d =
        uint64_t(data_end_) | uint64_t(type) << 16 | uint64_t(flags) << 24 | uint64_t(value) << 32;
    // With offset 6, type 5, flags 2 and value 7 the bytes are 06 00 05 02 07 00 00 00, the layout
    // that entry and outputForward read.
    put64(page_ + desc_start_, d);
    ++count_;
    return 1;
}

// Closes the last page and opens a fresh one. For a split entry, the flags byte of the newest
// descriptor, at desc_start_ + 3, must get kContNext before the page is written and left; the new
// page then begins with a kContPrev descriptor of the same type and value.
int VStore::flush(bool continuation) {
    if (continuation && count_ > 0) page_[desc_start_ + 3] |= kContNext;
    putHeader();
    if (!file_->writeCurrent(1)) return fail(1);
    const bool made = file_->newPage() != 0;
    page_ = file_->buffer();
    if (!made) return fail(1);
    startPage();
    last_index_ = file_->currentIndex();
    if (continuation) makeDescriptor(cur_type_, cur_value_, kContPrev);
    return 1;
}

// Starts an entry; its bytes follow through later writes. reserve asks that this many bytes stay
// together with the descriptor: if they do not fit, a new page is begun, unless this page is empty
// and a change would gain nothing. A result of 0 means that no entry was made, be it for an
// omitted trigger operation or a failure.
int VStore::opInit(unsigned char type, unsigned int value, unsigned short reserve) {
    writing_ = false;
    if ((mark & V_MARK_TRIGGER) && omit_trigger_) {
        if (!(mark & V_MARK_UNDO_UNIT)) return 0;
        type = kTriggerStandIn;  // the undo unit must still start somewhere
    }
    // An entry that would join the unit below it, when that is a placeholder without an entry,
    // stands for that placeholder: an undo of it then takes the entry too.
    if (held_used_ && !(mark & V_MARK_UNDO_UNIT) && held_[held_used_ - 1].below >= total_units_) {
        // With total_units_ 5 and a top record of below 5 and count 3, the count drops to 2 and
        // the new entry becomes stored unit 6. Held and stored units still add up to 8.
        if (--held_[held_used_ - 1].count == 0) --held_used_;
        --held_units_;
        mark |= V_MARK_UNDO_UNIT;
    }
    load_last_page();
    if (!last_loaded_) return 0;
    if (!room(uint32_t(reserve) + 8) && count_ > 0 && !flush(false)) return 0;
    if (!room(8) && !flush(false)) return 0;
    makeDescriptor(type, value, 0);
    cur_type_ = type;
    cur_value_ = value;
    writing_ = true;
    return 1;
}

// Copies what fits and lets flush carry the rest to new pages. With 1000 bytes free, 5000 bytes
// become a piece of 1000 and one of 4000; a new page offers 4096 - 6 - 8 = 4082. After a failed
// flush writing_ is cleared, so further bytes are dropped until the next opInit.
void VStore::writeSpanning(const void* data, int length) {
    if ((mark & V_MARK_TRIGGER) && omit_trigger_) return;
    if (!writing_ || length <= 0 || data == nullptr) return;
    load_last_page();
    if (!last_loaded_) return;
    line_length_ += uint32_t(length);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t left = uint32_t(length);
    for (;;) {
        uint32_t room = uint32_t(desc_start_ - data_end_);
        uint32_t n = left < room ? left : room;
        memcpy(page_ + data_end_, p, n);
        data_end_ = uint16_t(data_end_ + n);
        p += n;
        left -= n;
        if (left == 0) return;
        if (!flush(true)) {
            writing_ = false;
            return;
        }
    }
}

// Ending a group clears kGroupOn in its newest entry, because until then that entry was not known
// to be the last. A group of B, C and D is thus stored as On, On + Later, Later.
void VStore::setGroupStatus(unsigned int on) {
    if (on) {
        group_status_ = 1;
        group_started_ = 0;
        return;
    }
    group_status_ = 0;
    group_started_ = 0;
    load_last_page();
    if (last_loaded_ && count_ > 0) page_[desc_start_ + 3] &= uint8_t(~kGroupOn);
}

// Names the newest descriptor on the last page. For an entry that has spilled onto further pages
// this is its last piece, so take the handle after opInit and before the data when the first piece
// is wanted, as deleteMultiPageEntry needs.
a_v_entry_hdl VStore::getEntryHdl() const {
    return a_v_entry_hdl{last_index_, count_};
}

// ---- Store: reading, deleting, undoing --------------------------------------------------------

int VStore::readEntry(const a_v_entry_hdl* handle, unsigned int* deleted, a_output_data* out) {
    // Reads one piece and does not follow a split entry. out->data points into the page buffer and
    // holds until this store loads another page. A handle that names nothing gives 0 quietly,
    // while a page that fails parse is fatal.
    uint16_t desc = handle->desc & 0x1fff;
    if (desc == 0 || !readPageAt(handle->page)) return 0;
    PageView v;
    if (!v.parse(page_, kPage, 8)) return fail(1);
    if (desc > v.count) return 0;
    Entry e = v.entry(desc);
    fill(out, e, handle->page, desc);
    if (deleted) *deleted = (e.flags & kDeleted) != 0;
    return 1;
}

// Marks one entry of the page at index deleted and writes the page back. A later piece of a
// chain must continue its predecessor (flag bit 2). False when there is no such entry.
bool VStore::markDeleted(uint32_t index, uint16_t desc, bool later_piece, uint8_t* flags, uint16_t* count) {
    if (!readPageAt(index)) return false;
    PageView v;
    if (!v.parse(page_, kPage, 8)) return fail(1);
    if (desc > v.count) return false;
    Entry e = v.entry(desc);
    if (later_piece && !(e.flags & kContPrev)) return false;
    // A second deletion must not count the bytes again or put the entry on its chain twice, which
    // would turn the chain into a loop. Reuse is kept to entries on one page, as takeDeleted
    // accepts no pieces.
    if (!(e.flags & kDeleted)) {
        deleted_bytes_ += e.length + 8;
        if (reuse_ && !later_piece && !(e.flags & (kContNext | kContPrev)))
            keepDeleted(page_ + (e.data - page_), e.length, index, desc);
    }
    v.desc(desc)[3] |= kDeleted;
    if (!file_->writeCurrent(1)) return fail(1);
    *flags = e.flags;
    *count = v.count;
    return true;
}

void VStore::deleteEntry(const a_v_entry_hdl* handle) {
    uint16_t desc = handle->desc & 0x1fff;
    uint8_t flags;
    uint16_t count;
    if (desc != 0 && leaveLastPage()) markDeleted(handle->page, desc, false, &flags, &count);
}

// Follows the pieces: the next one must be descriptor 1 of the next page, so the walk goes on just
// when a piece has kContNext and is the last on its page. If it runs out of pages and restore is
// set, the page that was current before is read back.
void VStore::deleteMultiPageEntry(const a_v_entry_hdl* handle, unsigned int restore) {
    uint16_t desc = handle->desc & 0x1fff;
    if (desc == 0) return;
    uint32_t former = last_loaded_ ? last_index_ : file_->currentIndex();
    if (!leaveLastPage()) return;
    uint32_t index = handle->page;
    bool to_end = false;
    uint8_t flags;
    uint16_t count;
    for (bool first = true; markDeleted(index, desc, !first, &flags, &count); first = false) {
        if (!(flags & kContNext) || desc != count) break;
        if (index + 1 >= file_->numPages()) {
            to_end = true;
            break;
        }
        ++index;
        desc = 1;
    }
    if (restore && to_end && file_->currentIndex() != former) {
        file_->readFromIndex(former);
        page_ = file_->buffer();
    }
}

uint32_t VStore::singlePageLength(const a_v_entry_hdl* handle) {
    const uint16_t desc = handle->desc & 0x1fff;
    if (desc == 0 || !readPageAt(handle->page)) return 0;
    PageView v;
    if (!v.parse(page_, kPage, 8) || desc > v.count) return 0;
    const Entry e = v.entry(desc);
    return e.flags & (kDeleted | kContNext | kContPrev) ? 0 : e.length;
}

// Overwrites an entry in place. The new parts must add up to its exact length, so that the
// neighbouring offsets stay valid. A nonzero code replaces the first byte of its part after the
// copy.
int VStore::rewriteEntry(const a_v_entry_hdl* handle, const void* a, uint32_t a_length, uint8_t a_code,
                         const void* b, uint32_t b_length, uint8_t b_code) {
    const uint16_t desc = handle->desc & 0x1fff;
    if (desc == 0 || a_length == 0 || !readPageAt(handle->page)) return 0;
    PageView v;
    if (!v.parse(page_, kPage, 8) || desc > v.count) return 0;
    const Entry e = v.entry(desc);
    if (e.flags & (kDeleted | kContNext | kContPrev) || uint64_t(a_length) + b_length != e.length) return 0;
    unsigned char* at = page_ + (e.data - page_);
    memmove(at, a, a_length);
    if (a_code) at[0] = a_code;
    if (b_length) {
        memmove(at + a_length, b, b_length);
        if (b_code) at[a_length] = b_code;
    }
    // The last page is written when it is left; any other goes back now.
    if (last_loaded_ && handle->page == last_index_) return 1;
    return file_->writeCurrent(1) ? 1 : fail(1);
}

// Finds the chain for one length in a table with linear probing, where length 0 marks a free slot.
// Growing before the table is more than half full keeps a slot free, without which the probe for
// an unknown length would not end. The capacity is a power of two, as the mask needs: 16 slots
// take 8 lengths, and the next call with make set doubles them.
VStore::FreeChain* VStore::chainOf(uint32_t length, bool make) {
    if (chain_cap_ == 0 && !make) return nullptr;
    if (make && (chain_used_ + 1) * 2 > chain_cap_) {
        // A table that cannot grow keeps no more chains: the entries stay deleted, nothing else.
        const uint32_t cap = chain_cap_ ? chain_cap_ * 2 : 16;
        auto* grown = static_cast<FreeChain*>(ut_calloc(uint64_t(cap) * sizeof(FreeChain)));
        if (grown == nullptr) return nullptr;
        for (uint32_t i = 0; i < chain_cap_; ++i) {
            if (chains_[i].length == 0) continue;
            uint32_t at = chains_[i].length * 2654435761u & (cap - 1);
            while (grown[at].length != 0) at = (at + 1) & (cap - 1);
            grown[at] = chains_[i];
        }
        ut_free(chains_);
        chains_ = grown;
        chain_cap_ = cap;
    }
    for (uint32_t at = length * 2654435761u & (chain_cap_ - 1);; at = (at + 1) & (chain_cap_ - 1)) {
        if (chains_[at].length == length) return &chains_[at];
        if (chains_[at].length == 0) {
            if (!make) return nullptr;
            chains_[at] = FreeChain{length, {0, 0}};
            ++chain_used_;
            return &chains_[at];
        }
    }
}

// The free list lives in the deleted entries themselves: their first 6 bytes, page and descriptor
// number, name the previously deleted entry of that length, so shorter entries cannot be kept.
// Descriptor 0 ends the list. The caller still has to write the page.
void VStore::keepDeleted(unsigned char* bytes, uint32_t length, uint32_t index, uint16_t desc) {
    if (length < 6) return;
    FreeChain* chain = chainOf(length, true);
    if (chain == nullptr) return;
    put32(bytes, chain->head.page);
    put16(bytes + 4, chain->head.desc);
    chain->head = a_v_entry_hdl{index, desc};
}

// Needed when entries are cut off, because a chain could then lead to places that hold other data.
// The table stays allocated for reuse.
void VStore::forgetDeleted() {
    if (chains_ != nullptr) memset(chains_, 0, uint64_t(chain_cap_) * sizeof(FreeChain));
    chain_used_ = 0;
}

// Takes the most recently deleted entry of exactly this length and makes it live again. Its old
// bytes remain, the first 6 of them overwritten by the link, so the caller must fill it, for
// example through rewriteEntry.
int VStore::takeDeleted(uint32_t length, a_v_entry_hdl* handle) {
    FreeChain* chain = chainOf(length, false);
    if (chain == nullptr || chain->head.desc == 0) return 0;
    const a_v_entry_hdl at = chain->head;
    PageView v;
    if (at.page >= numPages() || !readPageAt(at.page) || !v.parse(page_, kPage, 8) || at.desc > v.count) {
        chain->head = a_v_entry_hdl{0, 0};
        return 0;
    }
    const Entry e = v.entry(at.desc);
    // Only a deleted entry of this length on one page is taken; anything else ends the chain.
    if (!(e.flags & kDeleted) || (e.flags & (kContNext | kContPrev)) || e.length != length) {
        chain->head = a_v_entry_hdl{0, 0};
        return 0;
    }
    chain->head = a_v_entry_hdl{get32(e.data), get16(e.data + 4)};
    v.desc(at.desc)[3] &= uint8_t(~kDeleted);
    deleted_bytes_ -= e.length + 8;
    *handle = at;
    if (last_loaded_ && at.page == last_index_) return 1;
    return file_->writeCurrent(1) ? 1 : fail(1);
}

bool VStore::dropLastPage() {
    PageView v;
    const bool dropped = file_->rollbackPage() != 0;
    page_ = file_->buffer();
    if (!dropped || !v.parse(page_, kPage, 8)) {
        fail(1);
        return false;
    }
    last_index_ = file_->currentIndex();
    data_end_ = v.data_end;
    units_ = v.units;
    count_ = v.count;
    desc_start_ = uint16_t(kPage - 8u * count_);
    return true;
}

// Units form a stack in which runs of held ones lie between stored ones; below says how many
// stored units are under a run. With below 5, count 3 and total_units_ 6, undoing 3 removes stored
// unit 6 first and then two held units, leaving a count of 1.
void VStore::undoOperations(unsigned int n) {
    // A count read from a log may be anything: no more units go than the store holds.
    while (n > 0) {
        HeldUnits* top = held_used_ ? &held_[held_used_ - 1] : nullptr;
        if (top && top->below >= total_units_) {
            const uint32_t take = n < top->count ? n : top->count;
            top->count -= take;
            held_units_ -= take;
            n -= take;
            if (top->count == 0) --held_used_;
            continue;
        }
        const uint32_t above = total_units_ - (top ? top->below : 0);
        const uint32_t take = n < above ? n : above;
        const uint32_t before = total_units_;
        undoEntries(take);
        if (take == 0 || total_units_ == before) return;
        n -= before - total_units_;
    }
}

// Adds n units at once, of which n - 1 are merely counted and the last is a real entry of the
// given type. With n 4, a run of 3 is held and one entry is written. The top run is extended when
// no stored unit lies above it, that is, when below equals total_units_.
int VStore::placeholders(uint32_t n, unsigned char type) {
    if (n == 0) return 1;
    if (n > 1) {
        HeldUnits* top = held_used_ ? &held_[held_used_ - 1] : nullptr;
        if (top == nullptr || top->below != total_units_) {
            if (held_used_ == held_cap_) {
                const uint32_t cap = held_cap_ ? held_cap_ * 2 : 8;
                auto* grown = static_cast<HeldUnits*>(ut_realloc(held_, uint64_t(cap) * sizeof(HeldUnits)));
                if (grown == nullptr) return fail(4);
                held_ = grown;
                held_cap_ = cap;
            }
            top = &held_[held_used_++];
            *top = HeldUnits{total_units_, 0};
        }
        // Beyond 2^32 units no undo count can reach below them.
        const uint32_t add = n - 1 < ~top->count ? n - 1 : ~top->count;
        top->count += add;
        held_units_ += add;
    }
    mark |= V_MARK_UNDO_UNIT;
    return opInit(type, 0, 0);
}

void VStore::undoEntries(uint32_t n) {
    if (n > total_units_) n = total_units_;
    if (n == 0) return;
    forgetDeleted();
    load_last_page();
    if (!last_loaded_) return;
    writing_ = false;
    uint32_t remaining = n;
    // The test is strict: a page with just as many units as remain may begin with entries of a
    // unit started on an earlier page, and those must stay. To undo 5 with 2 units on the last
    // page and 4 on the one before, the last page is dropped and the cut falls at the third unit
    // start from the end.
    while (units_ < remaining && file_->numPages() > 1) {
        remaining -= units_;
        total_units_ -= units_;
        if (!dropLastPage()) return;
    }
    if (units_ < remaining) remaining = units_;
    if (remaining == 0) return;
    uint32_t left = remaining;
    for (uint16_t i = count_; i >= 1; --i) {
        unsigned char* d = page_ + kPage - 8u * i;
        if (!(d[3] & kUnitStart) || --left > 0) continue;
        data_end_ = get16(d);
        count_ = uint16_t(i - 1);
        desc_start_ = uint16_t(kPage - 8u * count_);
        break;
    }
    units_ = uint16_t(units_ - remaining);
    total_units_ -= remaining;
}

// ---- Store: ends of a transaction -----------------------------------------------------------

void VStore::filledStore() {
    // Unlike leaveLastPage, this keeps the page loaded, so entries can go on being added after the
    // write.
    if (!last_loaded_) return;
    putHeader();
    if (!file_->writeCurrent(1)) fail(1);
}

uint32_t VStore::storeToAddress() {
    filledStore();
    return file_->getStoreAddress();
}

void VStore::reset() {
    const bool made = file_->reset() != 0;
    page_ = file_->buffer();
    if (!made) {
        fail(1);
        return;
    }
    startPage();
    line_length_ = 0;
    mark &= uint8_t(~(V_MARK_TRIGGER | V_MARK_ROW_OPS | V_MARK_UNDO_UNIT));
    last_loaded_ = 1;
    last_index_ = file_->currentIndex();
    total_units_ = 0;
    held_used_ = 0;
    held_units_ = 0;
    deleted_bytes_ = 0;
    forgetDeleted();
    group_started_ = 0;
    writing_ = false;
}

template <class Visit>
bool VStore::forEachForward(Visit visit) {
    uint32_t pages = file_->numPages();
    for (uint32_t p = 0; p < pages; ++p) {
        PageView v;
        if (!readPageAt(p) || !v.parse(page_, kPage, 8)) return false;
        for (uint16_t i = 1; i <= v.count; ++i)
            if (!visit(p, i, v.entry(i))) return false;
    }
    return true;
}

// Every transaction's store goes through here: each descriptor is read as one word.
int VStore::outputForward(a_output_data* rec, a_output_callback cb, a_output_param* param,
                          a_output_share* share) {
    const uint32_t pages = file_->numPages();
    for (uint32_t p = 0; p < pages; ++p) {
        PageView v;
        if (!readPageAt(p) || !v.parse(page_, kPage, 8)) return 0;
        for (uint16_t i = 1; i <= v.count; ++i) {
            // Descriptor i + 1 lies 8 bytes lower, hence d - 8. The callback must not make this
            // store load another page, as the rest of the loop reads page_ with the count taken
            // from v.
            const unsigned char* d = page_ + kPage - 8u * i;
            const uint64_t raw = get64(d);
            const uint32_t offset = uint16_t(raw), end = i < v.count ? get16(d - 8) : v.data_end;
            const Entry e{page_ + offset, end - offset, uint8_t(raw >> 16), uint8_t(raw >> 24),
                          uint32_t(raw >> 32)};
            fill(rec, e, p, i);
            if (!hand(rec, e, cb, param, share)) return 0;
        }
    }
    return 1;
}

// Units (an entry without bits 2 and 4 through the entries that continue it) from the last to
// the first, each in stored order. Walking backward finds a unit's start; the unit is then
// handed over forward, across pages when it spans them, and the walk goes on before it.
int VStore::outputReverse(a_output_data* rec, a_output_callback cb, a_output_param* param,
                          a_output_share* share) {
    auto emit = [&](uint32_t sp, uint16_t si, uint32_t ep, uint16_t ei) {
        for (uint32_t p = sp; p <= ep; ++p) {
            PageView v;
            if (!readPageAt(p) || !v.parse(page_, kPage, 8)) return false;
            uint16_t last = p == ep ? ei : v.count;
            if (last > v.count) return false;
            for (uint16_t i = p == sp ? si : 1; i <= last; ++i) {
                Entry e = v.entry(i);
                fill(rec, e, p, i);
                if (!hand(rec, e, cb, param, share)) return false;
            }
        }
        return true;
    };
    bool open = false;
    uint32_t end_page = 0;
    uint16_t end_desc = 0;
    for (uint32_t p = file_->numPages(); p-- > 0;) {
        PageView v;
        if (!readPageAt(p) || !v.parse(page_, kPage, 8)) return 0;
        for (uint16_t i = v.count; i >= 1; --i) {
            uint8_t flags = v.entry(i).flags;
            if (!open) {
                open = true;
                end_page = p;
                end_desc = i;
            }
            // A later piece or a later group member is not a start, so the search goes on. For A,
            // then a group of B, C and D, the callback sees B, C, D and then A.
            if (flags & (kContPrev | kGroupLater)) continue;
            if (!emit(p, i, end_page, end_desc)) return 0;
            open = false;
            // emit may have moved to a later page, so this page is loaded and parsed again before
            // the walk goes on.
            if (!readPageAt(p) || !v.parse(page_, kPage, 8)) return 0;
        }
    }
    // A first unit without a proper start is still handed over.
    if (open && !emit(0, 1, end_page, end_desc)) return 0;
    return 1;
}

int VStore::outputStable(uint64_t position) {
    uint32_t pages = file_->numPages();
    // With data_end_ 9 and 2 descriptors, even_end is 10 and the last page goes out as 26 bytes.
    // Rounding cannot pass the page end: the descriptors start at an even offset, so an odd
    // data_end_ leaves at least one byte free.
    uint32_t even_end = (uint32_t(data_end_) + 1) & ~1u;
    uint32_t last_length = even_end + 8u * count_;
    uint32_t total = kPage * (pages - 1) + last_length;
    void* state = admin_->stableState();
    if (!out_->startTransaction(state, position, user_id, total)) return fail(1);
    for (uint32_t p = 0; p + 1 < pages; ++p)
        if (!readPageAt(p) || !out_->writePage(state, page_, kPage)) return fail(1);
    if (!readPageAt(pages - 1)) return fail(1);
    // The last page goes short: its descriptors follow the data.
    unsigned char packed[kPage];
    memcpy(packed, page_, data_end_);
    if (even_end > data_end_) packed[data_end_] = 0;
    memcpy(packed + even_end, page_ + kPage - 8u * count_, 8u * count_);
    if (!out_->writePage(state, packed, last_length) || !out_->stopTransaction(state)) return fail(1);
    return 1;
}

int VStore::outputStore(uint64_t position, unsigned short connection, a_output_callback cb,
                        a_output_param* param, a_output_share* share) {
    // The stable queue takes pages from the file; a walk of the store writes the last page out only
    // when it reads another one, so a store of one page is handed over from memory.
    if (out_ && out_->enabled) return leaveLastPage() ? outputStable(position) : 0;
    a_output_data rec = {};
    rec.position = position;
    rec.connection = connection;
    rec.user_id = user_id;
    rec.name = name;
    rec.store = this;
    rec.row_ops = (mark & V_MARK_ROW_OPS) != 0;
    int ok = reverse_ ? outputReverse(&rec, cb, param, share) : outputForward(&rec, cb, param, share);
    if (!ok) return fail(1);
    return 1;
}

// ---- Blobs --------------------------------------------------------------------------------------

int VStore::dump_blob(a_output_callback cb, a_output_param* param, a_output_share* share) {
    // The first entry is the head that createBlob wrote: it fills blob_length and blob_kind and is
    // not handed over.
    if (!leaveLastPage()) return 0;
    a_output_data rec = {};
    rec.user_id = user_id;
    rec.name = name;
    rec.store = this;
    bool head = true;
    return forEachForward([&](uint32_t p, uint16_t i, const Entry& e) {
        if (head) {
            head = false;
            if (e.length >= 8) {
                rec.blob_length = get32(e.data);
                rec.blob_kind = get32(e.data + 4);
            }
            return true;
        }
        fill(&rec, e, p, i);
        int took = cb(param, share, &rec);
        if (took < 0 || uint32_t(took) != e.length) return false;
        rec.total += e.length;
        return true;
    })
               ? 1
               : 0;
}

uint32_t VStore::totalBlobLength(unsigned int* pieces) {
    uint32_t bytes = 0, count = 0;
    bool head = true;
    if (leaveLastPage())
        forEachForward([&](uint32_t, uint16_t, const Entry& e) {
            if (head) {
                head = false;
                return true;
            }
            bytes += e.length;
            count += e.length > 0;
            return true;
        });
    if (pieces) *pieces = count;
    return bytes;
}

int VStore::outputBlob(int id, a_output_callback cb, a_output_param* param, a_output_share* share) {
    VStore* blob = admin_->getBlob(id);
    return blob ? blob->dump_blob(cb, param, share) : 0;
}

uint32_t VStore::getBlobTotalLength(int id, unsigned int* pieces) {
    VStore* blob = admin_->getBlob(id);
    if (blob == nullptr) {
        if (pieces) *pieces = 0;
        return 0;
    }
    return blob->totalBlobLength(pieces);
}

// ---- Administration -----------------------------------------------------------------------------

VAdmin::~VAdmin() {
    // Memory only: an orderly end is fini, which may still have to touch pages.
    while (!blobs_.isEmpty()) {
        blobs_.activateFirstAccount();
        delete static_cast<VStore*>(blobs_.destroyActive());
    }
    if (env_ != nullptr) manager_.fini();
    if (stable_state_ && out_ && out_->fini) out_->fini(stable_state_);
    ut_free(out_);
    if (owns_env_) ut_free(env_);
}

// Takes ownership of out, which is freed with ut_free on failure as well as at the end, so it must
// come from the matching allocator and the caller must not free it.
int VAdmin::init(UTLangStringBase& strings, a_message_callback cb1, a_message_callback cb2,
                 a_message_callback cb3, a_message_callback cb4, void (*fatal)(int), CustomOutput* out,
                 unsigned int statistics, unsigned int omit_trigger_ops, unsigned int reverse,
                 unsigned int cache_bytes, const char* temp_prefix) {
    auto* env = static_cast<VEnvironment*>(ut_calloc(sizeof(VEnvironment)));
    if (env == nullptr) {
        ut_free(out);
        if (fatal) fatal(4);
        return 0;
    }
    *env = VEnvironment{cb1, cb2, cb3, cb4, fatal, statistics, &strings};
    env_ = env;
    owns_env_ = 1;
    out_ = out;
    if (!manager_.init(env_, cache_bytes, temp_prefix, nullptr)) return 0;
    return common(out, omit_trigger_ops, reverse);
}

int VAdmin::init(VEnvironment* env, CustomOutput* out, unsigned int omit_trigger_ops, unsigned int reverse,
                 VDataCacheBase* cache) {
    env_ = env;
    owns_env_ = 0;
    out_ = out;
    if (!manager_.init(env_, 0, nullptr, cache)) return 0;
    return common(out, omit_trigger_ops, reverse);
}

int VAdmin::common(CustomOutput* out, unsigned int omit_trigger_ops, unsigned int reverse) {
    blobs_.init(env_->fatal);
    // Stubs stand in for a missing queue, so later code can call out_ without null tests. As
    // enabled is 0, outputStore goes to the callback, and dumpStableQ ends at its first read.
    if (out == nullptr) {
        out = static_cast<CustomOutput*>(ut_calloc(sizeof(CustomOutput)));
        if (out == nullptr) {
            VFatal(env_, 4);
            return 0;
        }
        *out = CustomOutput{stub_init,
                            stub_fini,
                            stub_read,
                            stub_write,
                            stub_start_dump,
                            stub_stop_dump,
                            stub_start_transaction,
                            stub_stop_transaction,
                            0,
                            0};
    }
    out_ = out;
    omit_trigger_ = omit_trigger_ops;
    reverse_ = reverse;
    if (!out_->init || !out_->init(env_->queue_cb, &stable_state_)) {
        VFatal(env_, 1);
        return 0;
    }
    return 1;
}

int VAdmin::encryptPages() {
    auto* util = dynamic_cast<VDataCacheUtil*>(manager_.cache());
    if (util == nullptr || !util->EncryptPages()) {
        VFatal(env_, 1);
        return 0;
    }
    return 1;
}

VStore* VAdmin::create(a_tc_page_type type) {
    VStore* store = new (std::nothrow) VStore;
    if (store == nullptr) {
        VFatal(env_, 4);
        return nullptr;
    }
    std::unique_ptr<VStore> owner(store);
    if (!store->init(this, type)) return nullptr;
    return owner.release();
}

// The file goes back to the manager, and file_ is cleared so that the store's destructor does not
// delete it again.
void VAdmin::destroy(VStore* store) {
    if (store == nullptr) return;
    std::unique_ptr<VStore> owner(store);
    VFile* file = store->file_;
    store->file_ = nullptr;
    manager_.destroy(file);
}

// The address of the store serves as the blob's id for getBlob. The head is an entry of 8 bytes,
// length then kind. The kind is sign-extended whether plain char is signed or not, so -1 is stored
// as 0xffffffff.
VStore* VAdmin::createBlob(unsigned int length, char kind) {
    VStore* blob = create(TC_PAGE_BLOB);
    if (blob == nullptr) return nullptr;
    uint32_t id = blob->file_->getStoreAddress();
    if (!blobs_.create(id, blob)) {
        destroy(blob);
        return nullptr;
    }
    unsigned char head[8];
    put32(head, length);
    put32(head + 4, uint32_t(int32_t(static_cast<signed char>(kind))));
    blob->opInit(0, 0, 8);
    blob->write(head, 8);
    return blob;
}

VStore* VAdmin::getBlob(int id) {
    blobs_.activateAccount(unsigned(id));
    return static_cast<VStore*>(blobs_.getActiveData());
}

void VAdmin::destroyAllBlobs() {
    while (!blobs_.isEmpty()) {
        blobs_.activateFirstAccount();
        destroy(static_cast<VStore*>(blobs_.destroyActive()));
    }
}

// Replays queue pages to the callback. The temporary store lends its page buffer and a store
// pointer for rec, and no entries are added to it. A page that comes with stop set is still handed
// over before the dump ends. The result is the last stop value, and 0 also if the store could not
// be made.
uint32_t VAdmin::dumpStableQ(uint64_t* start, uint64_t* end, a_output_callback cb, a_output_param* param,
                             a_output_share* share) {
    VStore* store = create(TC_PAGE_STORE);
    if (store == nullptr) return 0;
    uint32_t stop = 0;
    out_->startDump(stable_state_, start ? *start : 0, end ? *end : 0);
    a_output_data rec = {};
    rec.user_id = store->user_id;
    rec.name = store->name;
    rec.store = store;
    unsigned char* page = store->page_;
    bool ok = true;
    for (uint32_t p = 0; ok; ++p) {
        uint32_t length = 0;
        uint16_t version = 0;
        stop = 0;
        memset(page, 0, kPage);
        if (!out_->readPage(stable_state_, kPage, page, &length, &version, &stop)) break;
        PageView v;
        // Pages of a version up to out_->version have 6-byte descriptors, later ones 8-byte ones.
        // A page may be shorter than kPage, so the check uses the length the queue reported.
        if (!v.parse(page, length, version <= out_->version ? 6 : 8)) {
            // A damaged page from the queue ends the dump instead of being read past its end.
            VMessage(env_, env_->error_cb, 8025, p);
            ok = false;
            break;
        }
        for (uint16_t i = 1; i <= v.count && ok; ++i) {
            Entry e = v.entry(i);
            fill(&rec, e, p, i);
            ok = v.desc_size == 6
                     ? hand(&rec, Entry{e.data, e.length, e.type, uint8_t(e.flags & 0x0f), e.value}, cb,
                            param, share)
                     : hand(&rec, e, cb, param, share);
        }
        if (stop) break;
    }
    out_->stopDump(stable_state_);
    store->last_loaded_ = 0;  // the buffer held queue pages, not the store's
    destroy(store);
    return stop;
}

// Blobs return their pages through manager_, so they go before it, and the environment goes last.
// Stores from create are not tracked here, so callers must destroy them beforehand. The cleared
// env_ makes a second call do nothing.
void VAdmin::fini() {
    if (env_ == nullptr) return;
    if (stable_state_ && out_ && out_->fini) out_->fini(stable_state_);
    stable_state_ = nullptr;
    ut_free(out_);
    out_ = nullptr;
    destroyAllBlobs();
    blobs_.fini();
    manager_.fini();
    if (owns_env_) ut_free(env_);
    env_ = nullptr;
}
