#include "utils/containers/dynbuf.h"

#include <cstring>

#include "utils/ut_alloc.h"

namespace {

// Lengths and capacities are 32-bit: no block reaches 4 GiB.
constexpr uint64_t kMaxBytes = UINT32_MAX;

// Makes the block hold at least `need` bytes. Growth is linear in 16-byte steps
// (capacities 14, 30, 46, ...): the heap usually extends such blocks in place. A buffer
// asked for room always ends up with a block, so a null data pointer never means success.
bool grow_to(a_dynb* b, uint64_t need, uint32_t elsize) {
    if (b->data != nullptr && need <= uint64_t(b->capacity) * elsize) return true;
    uint64_t c = ((need + 17) & ~uint64_t(15)) - 2;
    if (c > kMaxBytes) return false;
    void* p = ut_realloc(b->data, c);
    if (p == nullptr) return false;  // the old block stays as it was
    b->data = static_cast<char*>(p);
    b->capacity = static_cast<uint32_t>(c / elsize);
    return true;
}

bool inside(const a_dynb* b, const void* p) {
    auto* c = static_cast<const char*>(p);
    return b->data != nullptr && c >= b->data && c < b->data + b->capacity;
}

void zero(a_dynb* b) {
    b->length = 0;
    b->capacity = 0;
    b->data = nullptr;
}

}  // namespace

extern "C" {

char* dynb_add(a_dynb* b, uint32_t n) {
    if (!grow_to(b, uint64_t(b->length) + n, 1)) return nullptr;
    return b->data + b->length;
}

char* dynb_extend(a_dynb* b, uint32_t n) {
    char* p = dynb_add(b, n);
    if (p != nullptr) b->length += n;
    return p;
}

char* dynb_appbuf(a_dynb* b, uint32_t n, const void* bytes) {
    // Appending part of the buffer to itself: the source moves with the block.
    bool own = inside(b, bytes);
    uint64_t at = own ? uint64_t(static_cast<const char*>(bytes) - b->data) : 0;
    char* p = dynb_extend(b, n);
    if (p != nullptr && n != 0) std::memmove(p, own ? b->data + at : bytes, n);
    return p;
}

bool dynb_appstr(a_dynb* b, const char* text) {
    if (text == nullptr) return true;
    size_t n = std::strlen(text);
    if (n >= kMaxBytes) return false;
    bool own = inside(b, text);
    uint64_t at = own ? uint64_t(text - b->data) : 0;
    char* p = dynb_add(b, static_cast<uint32_t>(n + 1));
    if (p == nullptr) return false;
    std::memmove(p, own ? b->data + at : text, n + 1);
    b->length += static_cast<uint32_t>(n);
    return true;
}

char* dynb_appchr(a_dynb* b, char c) {
    char* p = dynb_extend(b, 1);
    if (p != nullptr) *p = c;
    return p;
}

bool dynb_null(a_dynb* b) {
    char* p = dynb_add(b, 1);
    if (p == nullptr) return false;
    *p = 0;
    return true;
}

char* dynb_insert(a_dynb* b, uint32_t offset, uint32_t n) {
    if (offset > b->length) return nullptr;
    uint32_t old = b->length;
    if (!grow_to(b, uint64_t(old) + n, 1)) return nullptr;
    // Length first, then the tail moves inside the (possibly new) block.
    b->length = old + n;
    if (n != 0 && old > offset) std::memmove(b->data + offset + n, b->data + offset, old - offset);
    return b->data + offset;
}

bool dynb_insstr(a_dynb* b, uint32_t offset, const char* text) {
    if (text == nullptr) return true;
    if (offset > b->length) return false;
    size_t n = std::strlen(text);
    if (n == 0) return true;
    if (n >= kMaxBytes) return false;
    // A text taken from the buffer itself would be moved by the insertion: copy it first.
    char* copy = nullptr;
    if (inside(b, text)) {
        copy = static_cast<char*>(ut_memdup(text, n));
        if (copy == nullptr) return false;
        text = copy;
    }
    char* p = dynb_insert(b, offset, static_cast<uint32_t>(n));
    if (p != nullptr) std::memcpy(p, text, n);
    ut_free(copy);
    return p != nullptr;
}

bool dynb_quote(a_dynb* b, char c) {
    uint32_t old = b->length;
    if (!grow_to(b, uint64_t(old) + 2, 1)) return false;
    if (old != 0) std::memmove(b->data + 1, b->data, old);
    b->data[0] = c;
    b->data[old + 1] = c;
    b->length = old + 2;
    return true;
}

bool dynb_delete(a_dynb* b, uint32_t offset, uint32_t n) {
    if (offset > b->length || n > b->length - offset) return false;
    if (n == 0) return true;
    b->length -= n;
    std::memmove(b->data + offset, b->data + offset + n, b->length - offset);
    return true;
}

uint32_t dynb_trim(a_dynb* b) {
    while (b->length > 0 && (b->data[b->length - 1] == ' ' || b->data[b->length - 1] == 0)) --b->length;
    return b->length;
}

uint32_t dynb_trim_left(a_dynb* b) {
    uint32_t k = 0;
    while (k < b->length && b->data[k] == ' ') ++k;
    dynb_delete(b, 0, k);
    return k;
}

bool dynb_pad(a_dynb* b, uint32_t width) {
    if (b->length >= width) return true;
    uint32_t n = width - b->length;
    char* p = dynb_extend(b, n);
    if (p == nullptr) return false;
    std::memset(p, ' ', n);
    return true;
}

bool dynb_chop(a_dynb* b, uint32_t n) {
    if (n == 0) {
        dynb_fini(b);
        return true;
    }
    void* p = ut_realloc(b->data, n);
    if (p == nullptr) return false;
    b->data = static_cast<char*>(p);
    b->length = n;
    b->capacity = n;
    return true;
}

char* dynb_steal(a_dynb* b) {
    if (b->length == 0) {
        dynb_fini(b);
        return nullptr;
    }
    // A block that cannot be trimmed is handed over whole: a few spare bytes, nothing lost.
    dynb_chop(b, b->length);
    char* p = b->data;
    zero(b);
    return p;
}

void dynb_fini(a_dynb* b) {
    ut_free(b->data);
    zero(b);
}

void* dynb_extend_el(a_dynb* b, uint32_t n, uint32_t elsize) {
    if (elsize == 0) return nullptr;
    uint64_t grown = uint64_t(b->length) + n;
    if (grown > kMaxBytes || !grow_to(b, grown * elsize, elsize)) return nullptr;
    char* p = b->data + uint64_t(b->length) * elsize;
    b->length = static_cast<uint32_t>(grown);
    return p;
}

void* dynb_insert_el(a_dynb* b, uint32_t index, uint32_t n, uint32_t elsize) {
    if (elsize == 0 || index > b->length) return nullptr;
    uint64_t old = b->length, grown = old + n;
    if (grown > kMaxBytes || !grow_to(b, grown * elsize, elsize)) return nullptr;
    b->length = static_cast<uint32_t>(grown);
    char* at = b->data + uint64_t(index) * elsize;
    if (n != 0 && old > index) std::memmove(at + uint64_t(n) * elsize, at, (old - index) * elsize);
    return at;
}

bool dynb_delete_el(a_dynb* b, uint32_t index, uint32_t n, uint32_t elsize) {
    if (elsize == 0 || index > b->length || n > b->length - index) return false;
    if (n == 0) return true;
    b->length -= n;
    char* at = b->data + uint64_t(index) * elsize;
    std::memmove(at, at + uint64_t(n) * elsize, uint64_t(b->length - index) * elsize);
    return true;
}

int dynb_foreach(a_dynb* b, uint32_t step, a_dynb_foreach_fn fn) {
    int result = 0;
    if (step == 0 || fn == nullptr) return 0;
    // The callback may change the buffer: its fields are read afresh for every step.
    for (uint64_t k = 0; k < b->length; k += step) result = fn(b, b->data + k);
    return result;
}

}  // extern "C"
