// Bit sets.
//
// BitSet: a growable set of unsigned numbers with a complement flag, so "everything except
// a few" costs as little as "a few". Number i is a member when its stored bit differs from
// the flag; numbers beyond the stored words are members exactly when the flag is set. The
// word array only grows, in pairs of words. A failed growth puts the set in error: the
// stored words are kept (so queries and iteration still see what was there) but nothing
// changes any more.
//
// a_set: a plain record of words for small sets of column numbers, driven by the Set*
// functions. No complement. A function that must grow a set releases it entirely when the
// growth fails and returns null: always replace your pointer with the result.
#pragma once
#include <cstdint>

class BitSet {
  public:
    explicit BitSet(unsigned int n);  // room for n numbers; 0 allocates nothing
    BitSet();                         // room for one number
    explicit BitSet(BitSet* other);   // same words and flag
    ~BitSet();
    BitSet(const BitSet&) = delete;
    BitSet& operator=(const BitSet&) = delete;

    bool error() const { return failed_; }
    // Make i a member (or not), growing to hold i first. False when in error.
    bool set(uint32_t i);
    bool clear(uint32_t i);
    bool isSet(uint32_t i) const;
    // Only the stored words count: an unstored complemented tail does not make a set non-empty.
    bool isEmpty() const;
    void clearSet();
    uint32_t notSelf();

    // Iteration over members within the stored words, in rising order.
    void initLoopPos(uint32_t& pos) const { pos = 0xFFFFFFFFu; }
    bool nextSetBit(uint32_t& pos) const;

    bool equalizeSizes(BitSet* other);
    bool isSame(BitSet* other);
    void andWith(BitSet* other);
    void orWith(BitSet* other);
    void remove(BitSet* other);  // this minus other

    uint32_t wordCount() const { return count_; }
    uint32_t complement() const { return complement_; }

  protected:
    bool growWords(uint64_t words);

  private:
    enum Op { kAnd, kOr, kMinus };
    void combine(BitSet* other, Op op);

    uint32_t* words_ = nullptr;
    uint32_t count_ = 0;
    uint32_t complement_ = 0;
    bool failed_ = false;
};

struct a_set {
    uint32_t count;   // words
    uint32_t* words;  // from the memory layer
};

extern "C" {
a_set* SetEmpty(uint32_t n);  // room for 0..n
a_set* SetFull(uint32_t n);   // every bit of every word set
void SetFree(a_set* s);
a_set* SetAddElement(a_set* s, uint32_t e);
void SetRemoveElement(a_set* s, uint32_t e);
bool SetIsElement(const a_set* s, uint32_t e);
a_set* SetAnd(a_set* a, const a_set* b);
a_set* SetOr(a_set* a, const a_set* b);
a_set* SetDifference(a_set* a, const a_set* b);
bool SetIsEmpty(const a_set* s);
a_set* SetDuplicate(const a_set* s);
// A null set counts as the empty set in these two.
bool SetIsDisjoint(const a_set* a, const a_set* b);
bool SetIsSame(const a_set* a, const a_set* b);
bool SetFirstElement(const a_set* s, uint32_t* e);
bool SetNextElement(const a_set* s, uint32_t* e);  // e: the member found last
}
