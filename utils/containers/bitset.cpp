/*
 * Implements two bit sets over 32-bit words that share one forward search, find_from. BitSet
 * stores bits relative to a complement flag: XOR with the flag's mask turns a stored word into
 * real membership, and the same XOR turns a result back into stored form. Its growth goes through
 * growWords, which records a failure that later growth, set, clear and combine calls respect. The
 * a_set functions work on plain words, treat words past the end as zero, and hand back the pointer
 * the caller must keep from then on.
 */
#include "utils/containers/bitset.h"

#include <cstring>

#include "utils/ut_alloc.h"

namespace {

// Widens the flag to a whole word, so 32 numbers can be converted between stored and real
// membership with one XOR.
inline uint32_t mask_of(uint32_t flag) {
    return flag ? 0xFFFFFFFFu : 0u;
}

// Smallest index at or above `from` whose bit is set in (words[k] ^ flip), within count words.
bool find_from(const uint32_t* words, uint32_t count, uint64_t from, uint32_t flip, uint64_t* found) {
    // The index is 64-bit because `from` can be 2^32, one past the largest number; the loop then
    // ends without reading a word.
    for (uint64_t w = from / 32; w < count; ++w) {
        uint32_t bits = words[w] ^ flip;
        // Drops the numbers below `from` in the first word. For from = 37 that is word 1 with mask
        // 0xFFFFFFE0, leaving 37 to 63.
        if (w == from / 32) bits &= 0xFFFFFFFFu << (from % 32);
        if (bits != 0) {
            *found = w * 32 + uint64_t(__builtin_ctz(bits));
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- BitSet ----

BitSet::BitSet(unsigned int n) {
    // Rounds up to pairs of words: n = 65 gives 2 * (128 / 64) = 4 words. A failure here shows
    // only through error().
    growWords(2 * ((uint64_t(n) + 63) / 64));
}

BitSet::BitSet() : BitSet(1u) {}

BitSet::BitSet(BitSet* other) {
    if (other == nullptr) return;
    complement_ = other->complement_;
    failed_ = other->failed_;
    if (other->count_ == 0) return;
    words_ = static_cast<uint32_t*>(ut_memdup(other->words_, uint64_t(other->count_) * 4));
    // count_ is still 0 at this point, so a failed copy has no words to read and its queries rest
    // on the flag alone.
    if (words_ == nullptr) {
        failed_ = true;
        return;
    }
    count_ = other->count_;
}

BitSet::~BitSet() {
    ut_free(words_);
}

bool BitSet::growWords(uint64_t words) {
    // Tested before the size, so a set in error refuses even a change that would fit in the words
    // it has.
    if (failed_) return false;
    if (words <= count_) return true;
    if (words > 0xFFFFFFFFu) {
        failed_ = true;
        return false;
    }
    void* p = ut_realloc(words_, words * 4);
    if (p == nullptr) {
        failed_ = true;  // the old words stay readable
        return false;
    }
    words_ = static_cast<uint32_t*>(p);
    // Zero words keep membership unchanged by growth: they mean non-members in a plain set and
    // members under the flag, just as isSet answers for numbers beyond the words.
    std::memset(words_ + count_, 0, (words - count_) * 4);
    count_ = static_cast<uint32_t>(words);
    return true;
}

bool BitSet::set(uint32_t i) {
    // The sum is 64-bit so that numbers near 2^32 do not wrap. i = 63 needs 2 words, i = 64 needs
    // 4.
    if (!growWords(2 * ((uint64_t(i) + 64) / 64))) return false;
    // Under the flag a stored 1 marks a non-member, so adding a number clears its bit.
    if (complement_)
        words_[i / 32] &= ~(1u << (i % 32));
    else
        words_[i / 32] |= 1u << (i % 32);
    return true;
}

bool BitSet::clear(uint32_t i) {
    if (!growWords(2 * ((uint64_t(i) + 64) / 64))) return false;
    if (complement_)
        words_[i / 32] |= 1u << (i % 32);
    else
        words_[i / 32] &= ~(1u << (i % 32));
    return true;
}

bool BitSet::isSet(uint32_t i) const {
    if (i / 32 >= count_) return complement_ != 0;
    return (((words_[i / 32] >> (i % 32)) & 1u) != 0) != (complement_ != 0);
}

bool BitSet::isEmpty() const {
    // A complemented word has no members when its bits are all 1, so that is the pattern to
    // compare with.
    uint32_t empty = mask_of(complement_);
    for (uint32_t k = 0; k < count_; ++k)
        if (words_[k] != empty) return false;
    return true;
}

void BitSet::clearSet() {
    complement_ = 0;
    if (count_ != 0) std::memset(words_, 0, uint64_t(count_) * 4);
}

// Flips just the flag and leaves the words alone, so the cost does not depend on the size. Returns
// the new flag.
uint32_t BitSet::notSelf() {
    complement_ = complement_ ? 0 : 1;
    return complement_;
}

bool BitSet::nextSetBit(uint32_t& pos) const {
    // 0xFFFFFFFF is the start marker set by initLoopPos, so the search begins at 0; any other
    // value continues just above itself.
    uint64_t from = pos == 0xFFFFFFFFu ? 0 : uint64_t(pos) + 1;
    uint64_t found;
    if (find_from(words_, count_, from, mask_of(complement_), &found)) {
        pos = static_cast<uint32_t>(found);
        return true;
    }
    // Past the end; a set holding 2^32 numbers cannot say so in 32 bits, so it stops just short.
    uint64_t end = uint64_t(count_) * 32;
    // The final position must not be 0xFFFFFFFF, which would restart the loop on the next call.
    pos = end > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(end);
    return false;
}

bool BitSet::equalizeSizes(BitSet* other) {
    if (other == nullptr || failed_ || other->failed_) return false;
    if (count_ < other->count_) return growWords(other->count_);
    return other->growWords(count_);
}

bool BitSet::isSame(BitSet* other) {
    // Sets with different flags disagree on the numbers beyond their words, so no comparison is
    // needed. With equal flags and equal sizes, equal words mean equal members; equalizing may
    // grow either set.
    if (other == nullptr || complement_ != other->complement_) return false;
    if (!equalizeSizes(other)) return false;
    return count_ == 0 || std::memcmp(words_, other->words_, uint64_t(count_) * 4) == 0;
}

void BitSet::combine(BitSet* other, Op op) {
    // A refused operation leaves the members as they were and returns nothing to show it. A failed
    // growth appears in error() of whichever set was growing.
    if (other == nullptr || failed_ || other->failed_) return;
    // A difference only needs this set to cover the other; it leaves the other alone.
    bool sized = op == kMinus ? growWords(other->count_) : equalizeSizes(other);
    if (!sized) return;
    uint32_t mine = mask_of(complement_), theirs = mask_of(other->complement_);
    uint32_t flag;
    switch (op) {
        case kAnd:
            // The new flag is the operation applied to the numbers beyond the words, where each
            // set's flag is its membership. {1} or not{1,2} holds every large number, so its flag
            // is 1.
            flag = complement_ && other->complement_;
            break;
        case kOr:
            flag = complement_ || other->complement_;
            break;
        default:
            flag = other->complement_ ? 0 : complement_;
            break;
    }
    uint32_t result_mask = mask_of(flag);
    for (uint32_t k = 0; k < count_; ++k) {
        uint32_t a = words_[k] ^ mine;
        // In a difference the other set may be shorter; a missing word reads as 0, and the XOR
        // then gives its membership there.
        uint32_t b = (k < other->count_ ? other->words_[k] : 0) ^ theirs;
        uint32_t r = op == kAnd ? (a & b) : op == kOr ? (a | b) : (a & ~b);
        // Back to stored form under the new flag. {1,3,5} minus not{3}: a = 0x2A, ~b = 0x8, so r =
        // 0x8 with flag 0, which is {3}.
        words_[k] = r ^ result_mask;
    }
    // Assigned last because the masks and the flag choice above need the old value.
    complement_ = flag;
}

void BitSet::andWith(BitSet* other) {
    combine(other, kAnd);
}
void BitSet::orWith(BitSet* other) {
    combine(other, kOr);
}
void BitSet::remove(BitSet* other) {
    combine(other, kMinus);
}

// ---- a_set ----

namespace {

a_set* new_set(uint64_t words) {
    auto* s = static_cast<a_set*>(ut_alloc(sizeof(a_set)));
    if (s == nullptr) return nullptr;
    s->words = static_cast<uint32_t*>(ut_calloc(words * 4));
    if (s->words == nullptr) {
        ut_free(s);
        return nullptr;
    }
    s->count = static_cast<uint32_t>(words);
    return s;
}

// Grows to `words` words, new ones zero. On failure the set is released: null.
a_set* grow_set(a_set* s, uint32_t words) {
    if (words <= s->count) return s;
    void* p = ut_realloc(s->words, uint64_t(words) * 4);
    if (p == nullptr) {
        // The caller's pointer is dead after this, which is why callers must replace it with the
        // result.
        SetFree(s);
        return nullptr;
    }
    s->words = static_cast<uint32_t*>(p);
    std::memset(s->words + s->count, 0, uint64_t(words - s->count) * 4);
    s->count = words;
    return s;
}

bool zero_from(const a_set* s, uint32_t k) {
    for (; k < s->count; ++k)
        if (s->words[k] != 0) return false;
    return true;
}

}  // namespace

extern "C" {

a_set* SetEmpty(uint32_t n) {
    // Sized so that n itself fits: 31 gives one word, 32 gives two.
    return new_set(uint64_t(n) / 32 + 1);
}

a_set* SetFull(uint32_t n) {
    a_set* s = SetEmpty(n);
    if (s != nullptr) std::memset(s->words, 0xFF, uint64_t(s->count) * 4);
    return s;
}

void SetFree(a_set* s) {
    if (s == nullptr) return;
    ut_free(s->words);
    ut_free(s);
}

a_set* SetAddElement(a_set* s, uint32_t e) {
    if (s == nullptr && (s = SetEmpty(e)) == nullptr) return nullptr;
    if ((s = grow_set(s, e / 32 + 1)) == nullptr) return nullptr;
    s->words[e / 32] |= 1u << (e % 32);
    return s;
}

void SetRemoveElement(a_set* s, uint32_t e) {
    if (s != nullptr && e / 32 < s->count) s->words[e / 32] &= ~(1u << (e % 32));
}

bool SetIsElement(const a_set* s, uint32_t e) {
    return s != nullptr && e / 32 < s->count && ((s->words[e / 32] >> (e % 32)) & 1u) != 0;
}

a_set* SetAnd(a_set* a, const a_set* b) {
    if (a == nullptr) return nullptr;
    if (b == nullptr) {
        if (a->count != 0) std::memset(a->words, 0, uint64_t(a->count) * 4);
        return a;
    }
    // Words missing from b are zero, so the rest of a is dropped by lowering the count; the block
    // keeps its size. Should a grow again, grow_set zeroes from this count on, so the dropped bits
    // cannot return.
    if (b->count < a->count) a->count = b->count;
    for (uint32_t k = 0; k < a->count; ++k) a->words[k] &= b->words[k];
    return a;
}

a_set* SetOr(a_set* a, const a_set* b) {
    // Gives a new set even when b is null, so a null result means that memory ran out.
    if (a == nullptr) return SetDuplicate(b);
    if (b == nullptr) return a;
    if ((a = grow_set(a, b->count)) == nullptr) return nullptr;
    for (uint32_t k = 0; k < b->count; ++k) a->words[k] |= b->words[k];
    return a;
}

a_set* SetDifference(a_set* a, const a_set* b) {
    if (a == nullptr || b == nullptr) return a;
    uint32_t common = a->count < b->count ? a->count : b->count;
    for (uint32_t k = 0; k < common; ++k) a->words[k] &= ~b->words[k];
    return a;
}

bool SetIsEmpty(const a_set* s) {
    return s == nullptr || zero_from(s, 0);
}

a_set* SetDuplicate(const a_set* s) {
    // An empty set is copied as a single word, whatever its length.
    if (SetIsEmpty(s)) return SetEmpty(1);
    auto* d = static_cast<a_set*>(ut_memdup(s, sizeof(a_set)));
    if (d == nullptr) return nullptr;
    // The copied record still points at the source's words until this line gives it its own.
    d->words = static_cast<uint32_t*>(ut_memdup(s->words, uint64_t(s->count) * 4));
    if (d->words == nullptr) {
        ut_free(d);
        return nullptr;
    }
    return d;
}

bool SetIsDisjoint(const a_set* a, const a_set* b) {
    if (a == nullptr || b == nullptr) return true;
    uint32_t common = a->count < b->count ? a->count : b->count;
    for (uint32_t k = 0; k < common; ++k)
        if ((a->words[k] & b->words[k]) != 0) return false;
    return true;
}

bool SetIsSame(const a_set* a, const a_set* b) {
    if (a == nullptr || b == nullptr) return SetIsEmpty(a) && SetIsEmpty(b);
    const a_set* longer = a->count >= b->count ? a : b;
    uint32_t common = a->count < b->count ? a->count : b->count;
    for (uint32_t k = 0; k < common; ++k)
        if (a->words[k] != b->words[k]) return false;
    // Lengths may differ between equal sets, as long as the longer one has nothing but zeros past
    // the common part.
    return zero_from(longer, common);
}

bool SetFirstElement(const a_set* s, uint32_t* e) {
    uint64_t found;
    if (s == nullptr || !find_from(s->words, s->count, 0, 0, &found)) return false;
    *e = static_cast<uint32_t>(found);
    return true;
}

bool SetNextElement(const a_set* s, uint32_t* e) {
    uint64_t found;
    // The addition is 64-bit, so a search after 0xFFFFFFFF ends instead of wrapping to 0. On false
    // *e keeps its value.
    if (s == nullptr || !find_from(s->words, s->count, uint64_t(*e) + 1, 0, &found)) return false;
    *e = static_cast<uint32_t>(found);
    return true;
}

}  // extern "C"
