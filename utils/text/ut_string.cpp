/*
 * Keeps each string's text in one heap buffer and releases blocks handed to a heap through a
 * linked list. Constructors and assignments go through set, which builds a fresh buffer and drops
 * the old one, while appends go through append, which grows the present buffer by way of
 * predictive_reserve and reserve. Number appends are first turned into digits on the stack and
 * then take the same path. The heap's list is guarded by a mutex; the strings take no lock of
 * their own.
 */
#include "utils/text/ut_string.h"

#include <cstring>

#include "utils/text/ascii.h"
#include "utils/ut_alloc.h"
#include "utils/ut_mutex.h"

namespace {

// Capacity + 1 must fit, with room for length + n sums on the way.
constexpr uint64_t kMaxCapacity = (uint64_t(1) << 62);

// Where a source lies inside the string's own buffer, its offset there (the buffer may move).
bool inside(const char* buffer, uint64_t capacity, const void* p, uint64_t* offset) {
    auto* c = static_cast<const char*>(p);
    // The end is included, so a pointer to the terminator of a full buffer still counts as inside.
    if (buffer == nullptr || c < buffer || c > buffer + capacity) return false;
    *offset = uint64_t(c - buffer);
    return true;
}

uint64_t predicted(uint64_t n) {
    // The two rules meet at 513, where half is 256: 513 gives 769 and 514 gives 770. A request for
    // 16 gives 24, and one for 3 is raised to 15.
    uint64_t t = n <= 513 ? n + n / 2 : n + 256;
    return t < 15 ? 15 : t;
}

}  // namespace

// ---- UTHeap ----

UTHeap::~UTHeap() {
    for (Node* n = head_; n != nullptr;) {
        // The link must be read before its node is freed.
        Node* next = n->next;
        ut_free(n->block);
        ut_free(n);
        n = next;
    }
    pthread_mutex_destroy(&mutex_);
}

bool UTHeap::AutoFree(void* block) {
    if (block == nullptr) return true;
    auto* node = static_cast<Node*>(ut_malloc(sizeof(Node)));
    if (node == nullptr) return false;
    node->block = block;
    // The node is complete but for its link, so the lock covers just the two pointer writes that
    // put it at the front.
    UTMutexGuard guard(&mutex_);
    node->next = head_;
    head_ = node;
    return true;
}

// ---- UTString: construction and assignment ----

UTString::UTString() : heap_(&own_heap_) {}
// The default heap lies inside this object, so its address must not be carried into another
// string.
UTString::UTString(UTHeap* heap) : heap_(heap ? heap : &own_heap_) {}
UTString::UTString(const char* text) : UTString() {
    *this = text;
}
UTString::UTString(UTHeap* heap, const char* text) : UTString(heap) {
    *this = text;
}
// The copy is bound to its own heap, not to the heap of the source.
UTString::UTString(const UTString& other) : UTString() {
    set(other.text_, other.length_);
}
UTString::UTString(UTHeap* heap, const UTString& other) : UTString(heap) {
    set(other.text_, other.length_);
}

UTString::~UTString() {
    clear();
}

UTString& UTString::operator=(const char* text) {
    set(text, text ? std::strlen(text) : 0);
    return *this;
}

UTString& UTString::operator=(const UTString& other) {
    // Without this test a self-assignment would allocate again, and a failure there would empty
    // the string.
    if (&other != this) set(other.text_, other.length_);
    return *this;
}

// Replaces the contents with n bytes (null: no buffer). The new buffer is made before the old
// one goes, so a source inside this string survives; on failure the string is left empty.
void UTString::set(const char* bytes, uint64_t n) {
    if (bytes == nullptr || n > kMaxCapacity) {
        clear();
        return;
    }
    // An empty text (n is 0) still gets a 15-byte buffer, which keeps it distinct from a null
    // text.
    uint64_t cap = predicted(n);
    auto* p = static_cast<char*>(ut_malloc(cap + 1));
    if (p != nullptr) {
        std::memcpy(p, bytes, n);
        p[n] = 0;
    }
    clear();
    if (p == nullptr) return;
    text_ = p;
    length_ = n;
    capacity_ = cap;
}

void UTString::clear() {
    ut_free(text_);
    text_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

char* UTString::steal() {
    char* p = text_;
    text_ = nullptr;
    length_ = 0;
    capacity_ = 0;
    return p;
}

// ---- growth ----

bool UTString::reserve(uint64_t n) {
    // A request below the length is raised to it, so the buffer can never be cut under the text.
    uint64_t target = n > length_ ? n : length_;
    if (capacity_ >= target) return true;
    if (target > kMaxCapacity) return false;
    void* p = ut_realloc(text_, target + 1);
    if (p == nullptr) return false;
    // A first buffer has no terminator yet; a grown one brings its text and terminator along.
    bool fresh = text_ == nullptr;
    text_ = static_cast<char*>(p);
    if (fresh) text_[0] = 0;
    capacity_ = target;
    return true;
}

bool UTString::predictive_reserve(uint64_t n) {
    // A buffer smaller than 15, as reserve(3) makes, is enlarged here even when n would fit.
    if (capacity_ >= 15 && capacity_ >= n) return true;
    if (n > kMaxCapacity) return false;
    return reserve(predicted(n));
}

bool UTString::resize(uint64_t n, char fill) {
    // Growth here is exact: going from 15 to 40 gives a capacity of 40, not the predicted 60.
    if (!reserve(n)) return false;
    if (length_ < n) std::memset(text_ + length_, fill, n - length_);
    length_ = n;
    // resize(0) on a string without a buffer succeeds and creates none, so there may be nothing to
    // terminate.
    if (text_ != nullptr) text_[n] = 0;
    return true;
}

void UTString::trim() {
    if (text_ == nullptr) return;
    uint64_t start = 0, end = length_;
    while (start < end && ascii::is_space(text_[start])) ++start;
    while (end > start && ascii::is_space(text_[end - 1])) --end;
    // For two spaces, "a b" and three trailing blanks, start is 2 and end is 5, leaving length 3.
    // For blanks alone start meets end, and just the terminator is written.
    length_ = end - start;
    if (start != 0 && length_ != 0) std::memmove(text_, text_ + start, length_);
    text_[length_] = 0;
}

// ---- appending ----

UTString& UTString::append(const void* bytes, uint64_t n) {
    if (bytes == nullptr || n == 0) return *this;
    if (text_ == nullptr) {
        set(static_cast<const char*>(bytes), n);
        return *this;
    }
    // Checked before the sum below: with length 15 and n of UINT64_MAX, length_ + n would wrap to
    // 14 and seem to fit.
    if (n > kMaxCapacity) return *this;
    // Appending a slice of this string: find it again after the buffer moves.
    uint64_t offset = 0;
    bool own = inside(text_, capacity_, bytes, &offset);
    if (!predictive_reserve(length_ + n)) return *this;
    // The source may include the old terminator, which is the first byte written, so the ranges
    // can overlap.
    std::memmove(text_ + length_, own ? text_ + offset : bytes, n);
    length_ += n;
    text_[length_] = 0;
    return *this;
}

UTString& UTString::operator+=(const char* text) {
    if (text != nullptr) append(text, std::strlen(text));
    return *this;
}

UTString& UTString::operator+=(const UTString& other) {
    if (other.text_ != nullptr) append(other.text_, std::strlen(other.text_));
    return *this;
}

UTString& UTString::operator+=(char c) {
    return append(&c, 1);
}

UTString& UTString::append_decimal(uint64_t magnitude, bool negative) {
    // The longest results, 20 digits or a sign with 19, fit. Digits are written from the back, and
    // one append adds them all, so a failed allocation leaves no partial number.
    char digits[24];
    char* p = digits + sizeof digits;
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    return append(p, uint64_t(digits + sizeof digits - p));
}

UTString& UTString::operator+=(int32_t v) {
    // Widened and negated as unsigned, since -INT32_MIN does not fit in int32_t; it becomes
    // 2147483648.
    return append_decimal(v < 0 ? 0 - uint64_t(int64_t(v)) : uint64_t(v), v < 0);
}
UTString& UTString::operator+=(uint32_t v) {
    return append_decimal(v, false);
}
UTString& UTString::operator+=(int64_t v) {
    return append_decimal(v < 0 ? 0 - uint64_t(v) : uint64_t(v), v < 0);
}
UTString& UTString::operator+=(uint64_t v) {
    return append_decimal(v, false);
}

UTString UTString::operator+(const char* text) const {
    UTString r(*this);
    r += text;
    return r;
}
UTString UTString::operator+(const UTString& other) const {
    UTString r(*this);
    r += other;
    return r;
}
UTString UTString::operator+(char c) const {
    UTString r(*this);
    r += c;
    return r;
}
UTString UTString::operator+(int32_t v) const {
    UTString r(*this);
    r += v;
    return r;
}
UTString UTString::operator+(uint32_t v) const {
    UTString r(*this);
    r += v;
    return r;
}
UTString UTString::operator+(int64_t v) const {
    UTString r(*this);
    r += v;
    return r;
}
UTString UTString::operator+(uint64_t v) const {
    UTString r(*this);
    r += v;
    return r;
}

// ---- reading and comparing ----

unsigned char UTString::operator[](int i) const {
    // The sign is tested first, as the cast would turn -1 into a huge index. Without a buffer the
    // length is 0, so text_ is not read.
    if (i < 0 || uint64_t(i) >= length_) return 0;
    return static_cast<unsigned char>(text_[i]);
}

bool UTString::operator==(const char* text) const {
    if (text_ == nullptr || text == nullptr) return text_ == nullptr && text == nullptr;
    return std::strcmp(text_, text) == 0;
}

bool UTString::operator==(const UTString& other) const {
    // Two strings without buffers meet as null against null and are equal.
    return *this == other.text_;
}

bool UTString::eqi(const char* text) const {
    if (text_ == nullptr || text == nullptr) return text_ == nullptr && text == nullptr;
    return ascii::compare_nocase(text_, text) == 0;
}

bool UTString::eqi(const UTString& other) const {
    return eqi(other.text_);
}
