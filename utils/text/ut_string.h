// Growable strings and owning heaps.
//
// UTString always holds a terminated text (or no buffer at all: new, cleared, stolen, or set
// from a null text). Growth is predictive: at least 15 bytes, half as much again up to 513
// bytes, then 256 more, so building a text by small appends reallocates rarely; shrinking
// never reallocates. Allocation failures are absorbed: reserve/resize say false, appends
// leave the string as it was, setting from a text leaves it empty. Counted appends may put
// zero bytes in the text; comparisons and appends of plain texts stop at the first one.
//
// UTHeap owns blocks handed to it and releases them (ut_free, newest first) when destroyed.
// Several threads may hand blocks to one heap; destruction must be the last use. Every string
// carries a heap of its own and a pointer to the heap it is bound to, for its users' blocks;
// the string's own text never comes from the heap.
#pragma once
#include <pthread.h>

#include <cstdint>

class UTHeap {
  public:
    UTHeap() = default;
    ~UTHeap();
    UTHeap(const UTHeap&) = delete;
    UTHeap& operator=(const UTHeap&) = delete;

    // Takes ownership of the block (null is ignored). False when the heap could not record it:
    // the block then stays the caller's.
    bool AutoFree(void* block);

  private:
    struct Node {
        void* block;
        Node* next;
    };
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    Node* head_ = nullptr;
};

class UTString {
  public:
    UTString();
    explicit UTString(UTHeap* heap);  // null: its own heap
    UTString(const char* text);
    UTString(UTHeap* heap, const char* text);
    UTString(const UTString& other);
    UTString(UTHeap* heap, const UTString& other);
    virtual ~UTString();

    UTString& operator=(const char* text);
    UTString& operator=(const UTString& other);

    void clear();
    // The buffer (release with ut_free), or null; the string is left empty.
    char* steal();

    bool reserve(uint64_t n);
    bool predictive_reserve(uint64_t n);
    bool resize(uint64_t n, char fill);
    void trim();

    UTString& append(const void* bytes, uint64_t n);
    UTString& operator+=(const char* text);
    UTString& operator+=(const UTString& other);
    UTString& operator+=(char c);
    UTString& operator+=(int32_t v);
    UTString& operator+=(uint32_t v);
    UTString& operator+=(int64_t v);
    UTString& operator+=(uint64_t v);
    UTString& operator<<(const char* text) { return *this += text; }
    UTString& operator<<(const UTString& other) { return *this += other; }
    UTString& operator<<(char c) { return *this += c; }
    UTString& operator<<(int32_t v) { return *this += v; }
    UTString& operator<<(uint32_t v) { return *this += v; }
    UTString& operator<<(int64_t v) { return *this += v; }
    UTString& operator<<(uint64_t v) { return *this += v; }

    UTString operator+(const char* text) const;
    UTString operator+(const UTString& other) const;
    UTString operator+(char c) const;
    UTString operator+(int32_t v) const;
    UTString operator+(uint32_t v) const;
    UTString operator+(int64_t v) const;
    UTString operator+(uint64_t v) const;

    // The byte at i, 0 when i is negative or not below the length.
    unsigned char operator[](int i) const;
    // A string without a buffer equals only a null text, and a null text only such a string.
    bool operator==(const char* text) const;
    bool operator==(const UTString& other) const;
    bool operator!=(const char* text) const { return !(*this == text); }
    bool operator!=(const UTString& other) const { return !(*this == other); }
    bool eqi(const char* text) const;  // ASCII case ignored
    bool eqi(const UTString& other) const;

    const char* text() const { return text_; }
    uint64_t length() const { return length_; }
    uint64_t capacity() const { return capacity_; }
    UTHeap* heap() const { return heap_; }

  private:
    void set(const char* bytes, uint64_t n);
    UTString& append_decimal(uint64_t magnitude, bool negative);

    char* text_ = nullptr;
    uint64_t length_ = 0;
    uint64_t capacity_ = 0;  // bytes besides the terminator
    UTHeap* heap_;
    UTHeap own_heap_;
};
