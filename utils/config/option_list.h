// OptionList: an ordered list of name=value options parsed from text such as
// host=server1;port=2439;tls(trusted_certificates=x.pem). Names may repeat; look-ups mark the
// nodes they used and the ones superseded by a later node of the same name; prefixes such as
// "tls_" or "tls:" let one text carry options for several layers.
//
// Owned blocks (copied names and values, the list's private copies of parsed text) are wiped
// before they are freed: values may hold passwords. Objects come from the memory layer; `new`
// gives null when memory is short.
#pragma once
#include <cstddef>
#include <cstdint>

// Node flags.
enum : uint16_t {
    OPTION_UNUSED = 1,      // not looked at yet (names starting with "_" never carry it)
    OPTION_SUPERSEDED = 2,  // another node of the same name takes precedence
    OPTION_ENCLOSED = 4,    // the value was quoted; see enclosing()
    OPTION_PREFIXED = 8,
    OPTION_NEGATED = 16,  // prefix written with "!"; FindLast ignores the node
};
// Bits of a look-up mark.
enum : unsigned { OPTION_MARK_USED = 1, OPTION_MARK_SUPERSEDED = 2 };

// Result codes of list and node operations.
enum {
    OPTION_OK = 0,
    OPTION_NO_MEMORY = 1,
    OPTION_BAD_FORM = 2,
    OPTION_NOT_FOUND = 3,
    OPTION_NO_VALUE = 4,  // a pair without "=" or "#", an empty name, an unclosed sublist bracket
    OPTION_UNCLOSED = 5,  // an unclosed quote or bracket while parsing
};

class OptionList;

class OptionListNode {
  public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    OptionListNode();
    OptionListNode(const OptionListNode&) = delete;
    OptionListNode& operator=(const OptionListNode&) = delete;

    virtual bool NameMatches(const char* name) const;
    virtual bool ApplyPrefix(const char* prefix);
    virtual int GetValue(const char** value) const;
    virtual int GetValue(unsigned int* value, bool units) const;
    virtual int GetValue(bool* value) const;
    virtual int GetValue(unsigned int* low, unsigned int* high) const;
    // name(sublist) split of the value, copied once and kept by the node.
    virtual int DetachSubList(const char** name, const char** sublist);
    virtual ~OptionListNode();

    // With copy the node owns one block holding both texts, else it borrows them.
    int Set(const char* name, const char* value, bool copy);
    int Set(const OptionListNode* other, bool copy);

    const char* name() const { return name_; }
    const char* value() const { return value_; }
    uint16_t flags() const { return flags_; }
    char enclosing() const { return enclosing_; }
    uint8_t prefix_length() const { return prefix_length_; }
    const OptionListNode* next() const { return next_; }

  private:
    friend class OptionList;
    void release_block();

    const char* name_ = nullptr;
    const char* value_ = nullptr;
    uint64_t owned_size_ = 0;
    uint8_t prefix_length_ = 0;
    uint16_t flags_ = OPTION_UNUSED;
    OptionListNode* next_ = nullptr;
    char* sublist_name_ = nullptr;
    char* sublist_text_ = nullptr;
    char enclosing_ = 0;
};

class OptionList {
  public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    OptionList();
    OptionList(const OptionList&) = delete;
    OptionList& operator=(const OptionList&) = delete;
    virtual ~OptionList();

    // Without copy the text is cut in place (it must be writable and outlive the list).
    virtual int Parse(const char* text, bool copy);
    virtual int Parse(const char* text, unsigned long length);
    virtual const char* GetParseErrorLocation() const;
    virtual int ProcessPrefixes(const char** prefixes, unsigned long nprefixes, const char** names,
                                unsigned long nnames);
    virtual void Destroy();

    virtual int GetValue(const char** value, const char* name, unsigned int mark) const;
    virtual int GetValue(unsigned int* value, const char* name, bool units, unsigned int mark) const;
    virtual int GetValue(bool* value, const char* name, unsigned int mark) const;
    virtual int GetValue(unsigned int* low, unsigned int* high, const char* name, unsigned int mark) const;
    virtual OptionListNode* FindFirst(const char* name, unsigned int mark) const;
    virtual OptionListNode* FindLast(const char* name, unsigned int mark) const;
    virtual OptionListNode* FindNext(const char* name, const OptionListNode* previous,
                                     unsigned int mark) const;

    virtual int GetValue(const char** value, const char** names, unsigned long n, unsigned int mark) const;
    virtual int GetValue(unsigned int* value, const char** names, unsigned long n, bool units,
                         unsigned int mark) const;
    virtual int GetValue(bool* value, const char** names, unsigned long n, unsigned int mark) const;
    virtual int GetValue(unsigned int* low, unsigned int* high, const char** names, unsigned long n,
                         unsigned int mark) const;
    virtual OptionListNode* FindFirst(const char** names, unsigned long n, unsigned int mark) const;
    virtual OptionListNode* FindLast(const char** names, unsigned long n, unsigned int mark) const;
    virtual OptionListNode* FindNext(const char** names, unsigned long n, const OptionListNode* previous,
                                     unsigned int mark) const;

    // First node (from the start / after previous) with any of the flag bits.
    virtual OptionListNode* FindFirst(unsigned int flags) const;
    virtual OptionListNode* FindNext(unsigned int flags, const OptionListNode* previous) const;

    virtual int SetFlags(const char* name, unsigned int flags);
    virtual int SetFlags(const char** names, unsigned long n, unsigned int flags);
    virtual int UnsetFlags(const char* name, unsigned int flags);
    virtual int UnsetFlags(const char** names, unsigned long n, unsigned int flags);

    virtual int Append(const char* name, const char* value, bool copy);
    virtual int Append(OptionListNode* node);
    virtual int Insert(const char* name, const char* value, OptionListNode* position, bool copy);
    virtual int Insert(OptionListNode* node, OptionListNode* position);
    virtual int Delete(const char* name);
    virtual int Delete(const char** names, unsigned long n);
    virtual int Delete(OptionListNode* node);

    // name=value<separator> per node (enclosed values between their quote), then a
    // terminator; cut to fit, always terminated. Returns the size the whole text needs. A
    // null buffer only computes the size.
    virtual size_t WriteToBuffer(char* buffer, unsigned long size, char separator);

    // Checks a text with the parse rules without changing it; *error_location (may be null)
    // receives the start of the failing pair in the caller's text, or null.
    static int Validate(const char* text, const char** error_location);
    static int Validate(const char* text, unsigned long length, const char** error_location);

    uint64_t count() const { return count_; }
    OptionListNode* first() const { return first_; }

  private:
    static int scan(char* text, OptionList* list, const char** error);
    void link_before(OptionListNode* node, OptionListNode* position);
    // A new node set from other when there is one, else from name and value, linked before
    // position; nothing changes on failure.
    int link_new(OptionListNode* position, const OptionListNode* other, const char* name, const char* value,
                 bool copy);
    OptionListNode* find(const char** names, unsigned long n, OptionListNode* from, unsigned int mark) const;
    bool contains(const OptionListNode* node) const;

    uint64_t count_ = 0;
    OptionListNode* first_ = nullptr;
    OptionListNode* last_ = nullptr;
    char* parse_copy_ = nullptr;  // newest private copy; each starts with a link to the one before
    uint64_t parse_copy_size_ = 0;
    const char* error_location_ = nullptr;
};

// A new empty list, or null when memory is short. Release with Destroy().
OptionList* CreateOptionList();
