/*
 * Keeps a linked list of name and value options that is filled by parsing text or by single calls,
 * searched by name without regard to case, and written back as text. Parsing cuts the pairs in
 * place and appends nodes that borrow their strings; when a private copy is parsed, the list holds
 * that copy until it is destroyed. ProcessPrefixes belongs between parsing and the look-ups,
 * because it decides how much of a name they skip and which nodes FindLast passes over. The list's
 * typed getters convert the text of the node FindLast picks. Flags on the nodes carry state
 * between these steps.
 */
#include "utils/config/option_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/text/ascii.h"
#include "utils/text/str_parse.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

namespace {

// A private copy of parsed text: a link to the copy made before it, its size, then the text.
struct a_parse_copy_header {
    // A null link ends the walk in the list's destructor.
    char* previous;
    // Kept here because the older block has to be wiped over its whole length before it is freed.
    uint64_t previous_size;
};

bool word_is(const char* text, const char* const* words, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (ascii::compare_nocase(text, words[i]) == 0) return true;
    return false;
}

// A number as strtoul with base 0 reads it; false when there are no digits. *end is where
// reading stopped; *wide is set when the value does not fit in 32 bits.
bool read_number(const char* text, uint32_t* value, const char** end, bool* wide) {
    char* stop = nullptr;
    // The caller's errno is put back afterwards. It has to be zero before the call, since strtoul
    // sets it on overflow but does not clear it on success.
    int saved = errno;
    errno = 0;
    unsigned long v = std::strtoul(text, &stop, 0);
    bool range = errno == ERANGE;
    errno = saved;
    if (stop == text) return false;
    // strtoul accepts a minus sign and negates in unsigned arithmetic; such a value is
    // out of range for a count as well.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // The sign needs its own test because the negated value can look small: with a 64-bit unsigned
    // long, "-18446744073709551615" comes back as 1 without ERANGE. "-0" is accepted as 0.
    bool negative = *p == '-' && v != 0;
    *wide = range || negative || v > UINT32_MAX;
    *value = *wide ? UINT32_MAX : static_cast<uint32_t>(v);
    *end = stop;
    // A value that is too wide still returns true, with UINT32_MAX stored, so each caller chooses
    // between clamping and refusing.
    return true;
}

}  // namespace

// ---- Nodes ------------------------------------------------------------------------------------

void* OptionListNode::operator new(size_t size) noexcept {
    return ut_alloc(size);
}
void OptionListNode::operator delete(void* block) noexcept {
    ut_free(block);
}

OptionListNode::OptionListNode() = default;

OptionListNode::~OptionListNode() {
    release_block();
    cfg_free_text(sublist_name_);
    cfg_free_text(sublist_text_);
}

// Frees text only if this node owns it; owned_size_ is zero for borrowed strings. Name and value
// share one block that starts at name_, so a single wipe and free covers both.
void OptionListNode::release_block() {
    if (owned_size_) {
        char* block = const_cast<char*>(name_);
        cfg_wipe(block, owned_size_);
        ut_free(block);
        owned_size_ = 0;
    }
    name_ = value_ = nullptr;
}

// With copy false the node keeps the caller's pointers, so those strings must outlive the node or
// its next Set. A null name or value is stored as an empty string.
int OptionListNode::Set(const char* name, const char* value, bool copy) {
    if (!name) name = "";
    if (!value) value = "";
    char* block = nullptr;
    uint64_t size = 0;
    if (copy) {
        size_t nl = std::strlen(name), vl = std::strlen(value);
        // The two extra bytes are the terminators. "ab" and "cde" take 2 + 3 + 2 = 7 bytes, with
        // the value at offset 3.
        size = nl + vl + 2;
        block = static_cast<char*>(ut_alloc(size));
        if (!block) return OPTION_NO_MEMORY;
        std::memcpy(block, name, nl + 1);
        std::memcpy(block + nl + 1, value, vl + 1);
    }
    // The old block goes only after the new one is filled. A failed allocation therefore leaves
    // the node unchanged, and with copy set the arguments may point into the node's own old text.
    release_block();
    if (copy) {
        name_ = block;
        value_ = block + std::strlen(block) + 1;
        owned_size_ = size;
    } else {
        name_ = name;
        value_ = value;
    }
    // A prefix or sublist found in the old name or value does not belong to the new one.
    prefix_length_ = 0;
    flags_ = static_cast<uint16_t>(flags_ & ~(OPTION_PREFIXED | OPTION_NEGATED));
    cfg_free_text(sublist_name_);
    cfg_free_text(sublist_text_);
    sublist_name_ = sublist_text_ = nullptr;
    // A name with a leading underscore loses its unused mark at once, so a search for unused
    // options passes it by even if nothing ever looked it up.
    if (name_[0] == '_') flags_ = static_cast<uint16_t>(flags_ & ~OPTION_UNUSED);
    return OPTION_OK;
}

int OptionListNode::Set(const OptionListNode* other, bool copy) {
    // name_ is the full name including any prefix, and Set resets the prefix length, so a prefix
    // recognised in the other node is not recognised here.
    int result = Set(other->name_, other->value_, copy);
    if (result == OPTION_OK && (other->flags_ & OPTION_ENCLOSED)) {
        flags_ = OPTION_ENCLOSED;
        enclosing_ = other->enclosing_;
    }
    return result;
}

// Compares only what follows the recognised prefix. Once ApplyPrefix has accepted "app" for
// "app_size", the node answers to "size" and no longer to "app_size".
bool OptionListNode::NameMatches(const char* name) const {
    if (!name_ || !name) return false;
    return ascii::compare_nocase(name_ + prefix_length_, name) == 0;
}

bool OptionListNode::ApplyPrefix(const char* prefix) {
    if (!name_ || !prefix) return false;
    size_t n = std::strlen(prefix);
    // The stored length includes the separator and must fit in 8 bits, so the longest usable
    // prefix has 254 characters.
    if (n >= UINT8_MAX) return false;
    if (ascii::ncompare_nocase(name_, prefix, n) != 0) return false;
    // The separator must follow directly: "app" fits "app_size" and "app:size" and gives a length
    // of 4, but it does not fit "apple".
    if (name_[n] != '_' && name_[n] != ':') return false;
    prefix_length_ = static_cast<uint8_t>(n + 1);
    return true;
}

// Hands out the node's own pointer, not a copy. It is good only until the node is set again or
// deleted, and for borrowed text only as long as that text lives.
int OptionListNode::GetValue(const char** value) const {
    *value = value_;
    return OPTION_OK;
}

// On a word from neither table *value is left as it was, so a caller can preset a default.
int OptionListNode::GetValue(bool* value) const {
    static const char* const kTrue[] = {"1", "y", "yes", "t", "true", "on"};
    static const char* const kFalse[] = {"0", "n", "no", "f", "false", "off"};
    if (!value_) return OPTION_BAD_FORM;
    if (word_is(value_, kTrue, 6)) {
        *value = true;
        return OPTION_OK;
    }
    if (word_is(value_, kFalse, 6)) {
        *value = false;
        return OPTION_OK;
    }
    return OPTION_BAD_FORM;
}

// Numbers too large for 32 bits, and negative ones, are clamped to UINT32_MAX and still return
// OPTION_OK. Base 0 applies, so "0x10" is 16 and "010" is 8.
int OptionListNode::GetValue(unsigned int* value, bool units) const {
    if (!value_) return OPTION_BAD_FORM;
    uint32_t v = 0;
    const char* end = nullptr;
    bool wide = false;
    if (!read_number(value_, &v, &end, &wide)) return OPTION_BAD_FORM;
    if (*end != '\0') {
        int shift = -1;
        switch (*end) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
        }
        // Exactly one suffix letter may follow, and only when units is set: "8k" passes, "8kb"
        // does not.
        if (!units || shift < 0 || end[1] != '\0') return OPTION_BAD_FORM;
        // The shift is done in 64 bits so that overflow can be seen. "8k" gives 8 << 10 = 8192,
        // while "5000000k" gives 5120000000, which exceeds UINT32_MAX and is clamped.
        uint64_t scaled = static_cast<uint64_t>(v) << shift;
        v = wide || scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
    }
    *value = v;
    return OPTION_OK;
}

// Unlike the single-number getter, this one refuses values that do not fit instead of clamping
// them. *low and *high are written only after the whole text has been accepted.
int OptionListNode::GetValue(unsigned int* low, unsigned int* high) const {
    if (!value_) return OPTION_BAD_FORM;
    uint32_t a = 0, b = 0;
    const char* end = nullptr;
    bool wide = false;
    if (!read_number(value_, &a, &end, &wide) || wide) return OPTION_BAD_FORM;
    // For "10-20" the first read stops at the dash with 10, and the second starts after it and
    // gives 20. In "10--20" the second number is negative, so it counts as too wide and the text
    // is refused.
    if (*end == '-') {
        const char* second = end + 1;
        if (!read_number(second, &b, &end, &wide) || wide) return OPTION_BAD_FORM;
    }
    if (*end != '\0') return OPTION_BAD_FORM;
    *low = a;
    *high = b;
    return OPTION_OK;
}

// The split is done once and kept: later calls return the same pointers. They belong to the node
// and become invalid when Set or the destructor frees them.
int OptionListNode::DetachSubList(const char** name, const char** sublist) {
    if (!sublist_name_) {
        if (!value_) return OPTION_NOT_FOUND;
        const char *n = nullptr, *s = nullptr;
        size_t nl = 0, sl = 0;
        if (StrParseDetachSubList(value_, &n, &nl, &s, &sl, "({", ")}") != 0) return OPTION_NO_VALUE;
        if (!s) return OPTION_NOT_FOUND;
        // The parser reports pointers with lengths into value_. Terminated copies are made so that
        // value_ itself stays whole for GetValue and WriteToBuffer.
        char* name_copy = static_cast<char*>(ut_alloc(nl + 1));
        char* sub_copy = static_cast<char*>(ut_alloc(sl + 1));
        if (!name_copy || !sub_copy) {
            ut_free(name_copy);
            ut_free(sub_copy);
            return OPTION_NO_MEMORY;
        }
        std::memcpy(name_copy, n, nl);
        name_copy[nl] = '\0';
        std::memcpy(sub_copy, s, sl);
        sub_copy[sl] = '\0';
        // Both members are set together and only after both allocations succeeded, because the
        // test at the top looks at sublist_name_ alone.
        sublist_name_ = name_copy;
        sublist_text_ = sub_copy;
    }
    *name = sublist_name_;
    *sublist = sublist_text_;
    return OPTION_OK;
}

// ---- Lists ------------------------------------------------------------------------------------

void* OptionList::operator new(size_t size) noexcept {
    return ut_alloc(size);
}
void OptionList::operator delete(void* block) noexcept {
    ut_free(block);
}

// Returns null when memory runs out. Destroy is the matching release.
OptionList* CreateOptionList() {
    return new OptionList();
}

OptionList::OptionList() = default;

OptionList::~OptionList() {
    for (OptionListNode* node = first_; node;) {
        // The link has to be read before the node is freed.
        OptionListNode* next = node->next_;
        delete node;
        node = next;
    }
    char* copy = parse_copy_;
    uint64_t size = parse_copy_size_;
    while (copy) {
        a_parse_copy_header header;
        // The header must be taken out before the wipe, which would erase the link to the older
        // copy. parse_copy_size_ covers the newest block; each older block's size comes from the
        // header of the one made after it.
        std::memcpy(&header, copy, sizeof header);
        cfg_wipe(copy, size);
        ut_free(copy);
        copy = header.previous;
        size = header.previous_size;
    }
}

// Frees the list, its nodes and its parse copies, so node pointers and borrowed strings obtained
// from the list must not be used afterwards.
void OptionList::Destroy() {
    delete this;
}

const char* OptionList::GetParseErrorLocation() const {
    return error_location_;
}

// Reads the pairs of text; with list set, cuts names and values out of the text and appends
// nodes that borrow them. *error receives the start of the failing pair.
int OptionList::scan(char* text, OptionList* list, const char** error) {
    str_parse_info ninfo, vinfo;
    StrParseOptionInfo(&ninfo, &vinfo);
    *error = nullptr;
    const char* cursor = text;
    while (*cursor) {
        // Leading separators are skipped so that the error position falls on the pair itself. The
        // test of *pair is needed because strchr also finds the terminating zero.
        const char* pair = cursor;
        while (*pair && std::strchr(" ;\n\r\t", *pair)) ++pair;
        const char *name = nullptr, *value = nullptr;
        size_t nl = 0, vl = 0;
        int r = StrParseGetNameValuePair(&cursor, &name, &nl, &value, &vl, &ninfo, &vinfo);
        if (r == STR_PARSE_UNCLOSED) {
            *error = pair;
            return OPTION_UNCLOSED;
        }
        if (nl == 0 && *cursor == '\0' && !value) return OPTION_OK;  // only separators were left
        if (nl == 0 || !value) {
            *error = pair;
            return OPTION_NO_VALUE;
        }
        // Step over the ";" before cutting: the value's terminator may land on it.
        if (*cursor == ';') ++cursor;
        if (list) {
            char* n = const_cast<char*>(name);
            char* v = const_cast<char*>(value);
            n[nl] = '\0';
            v[vl] = '\0';
            int a = list->Append(n, v, false);
            if (a != OPTION_OK) {
                *error = pair;
                return a;
            }
            // Append has just linked the node at the end, so last_ is the new one. The quote
            // character is remembered so that WriteToBuffer can put it back around the value.
            if (vinfo.last_quote) {
                list->last_->flags_ = static_cast<uint16_t>(list->last_->flags_ | OPTION_ENCLOSED);
                list->last_->enclosing_ = vinfo.last_quote;
            }
        }
    }
    return OPTION_OK;
}

// Without copy, the caller's text is cut up in place: it must be writable and must outlive the
// nodes that point into it.
int OptionList::Parse(const char* text, bool copy) {
    if (!text) return OPTION_OK;
    if (copy) return Parse(text, static_cast<unsigned long>(std::strlen(text)));
    error_location_ = nullptr;
    const char* error = nullptr;
    int result = scan(const_cast<char*>(text), this, &error);
    error_location_ = error;
    return result;
}

// The text need not be terminated, since a terminator is added to the copy. An error location
// points into that copy, not into the caller's text, and lasts as long as the list.
int OptionList::Parse(const char* text, unsigned long length) {
    if (!text || length == 0) return OPTION_OK;
    error_location_ = nullptr;
    uint64_t size = sizeof(a_parse_copy_header) + length + 1;
    char* block = static_cast<char*>(ut_alloc(size));
    if (!block) return OPTION_NO_MEMORY;
    a_parse_copy_header header{parse_copy_, parse_copy_size_};
    std::memcpy(block, &header, sizeof header);
    char* copy = block + sizeof header;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    // The block joins the chain before scanning, because even a scan that fails may have left
    // nodes borrowing from it. Only the list's destructor frees it.
    parse_copy_ = block;
    parse_copy_size_ = size;
    const char* error = nullptr;
    int result = scan(copy, this, &error);
    error_location_ = error;
    return result;
}

int OptionList::Validate(const char* text, const char** error_location) {
    const char* error = nullptr;
    int result = text ? scan(const_cast<char*>(text), nullptr, &error) : OPTION_OK;
    if (error_location) *error_location = error;
    return result;
}

// Scans a terminated copy, since text need not end in a zero, and appends nothing.
int OptionList::Validate(const char* text, unsigned long length, const char** error_location) {
    if (error_location) *error_location = nullptr;
    if (!text || length == 0) return OPTION_OK;
    char* copy = static_cast<char*>(ut_alloc(length + 1));
    if (!copy) return OPTION_NO_MEMORY;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    const char* error = nullptr;
    int result = scan(copy, nullptr, &error);
    // The failure was found in the temporary copy, so its offset is carried over to the caller's
    // text. This must happen before the copy is freed.
    if (error_location && error) *error_location = text + (error - copy);
    cfg_wipe(copy, length);
    ut_free(copy);
    return result;
}

// A node whose name already matches one in names keeps it whole: with "app_size" listed, prefix
// "app" does not shorten it. Otherwise the first fitting prefix wins, so their order matters.
int OptionList::ProcessPrefixes(const char** prefixes, unsigned long nprefixes, const char** names,
                                unsigned long nnames) {
    for (OptionListNode* node = first_; node; node = node->next_) {
        bool named = false;
        for (unsigned long k = 0; k < nnames && !named; ++k) named = node->NameMatches(names[k]);
        if (named) continue;
        for (unsigned long k = 0; k < nprefixes; ++k) {
            const char* prefix = prefixes[k];
            if (!prefix) continue;
            // A leading "!" is a marker and not part of the prefix. With "!web", the node
            // "web_size" is flagged negated and FindLast skips it.
            bool negated = prefix[0] == '!';
            if (node->ApplyPrefix(negated ? prefix + 1 : prefix)) {
                node->flags_ =
                    static_cast<uint16_t>(node->flags_ | (negated ? OPTION_NEGATED : OPTION_PREFIXED));
                break;
            }
        }
    }
    return OPTION_OK;
}

// ---- Look-ups ---------------------------------------------------------------------------------

OptionListNode* OptionList::find(const char** names, unsigned long n, OptionListNode* from,
                                 unsigned int mark) const {
    for (OptionListNode* node = from; node; node = node->next_)
        for (unsigned long k = 0; k < n; ++k)
            if (node->NameMatches(names[k])) {
                if (mark & OPTION_MARK_USED)
                    node->flags_ = static_cast<uint16_t>(node->flags_ & ~OPTION_UNUSED);
                return node;
            }
    return nullptr;
}

OptionListNode* OptionList::FindFirst(const char** names, unsigned long n, unsigned int mark) const {
    return find(names, n, first_, mark);
}

OptionListNode* OptionList::FindNext(const char** names, unsigned long n, const OptionListNode* previous,
                                     unsigned int mark) const {
    OptionListNode* from = previous ? previous->next_ : first_;
    OptionListNode* found = find(names, n, from, mark);
    // The previous node is marked superseded only when a later match exists, so walking through
    // the matches leaves the final one unmarked.
    if (found && previous && (mark & OPTION_MARK_SUPERSEDED)) {
        OptionListNode* p = const_cast<OptionListNode*>(previous);
        p->flags_ = static_cast<uint16_t>(p->flags_ | OPTION_SUPERSEDED);
    }
    return found;
}

// Picks the last match, except that a prefixed match beats plain ones wherever it stands. With
// prefix "app" applied to "size=1 app_size=2 size=3", the 2 replaces the 1 as candidate, the 3
// ranks lower, and the result is 2.
OptionListNode* OptionList::FindLast(const char** names, unsigned long n, unsigned int mark) const {
    OptionListNode* candidate = nullptr;
    uint16_t best = 0;  // flag 8 of the candidates so far
    auto supersede = [mark](OptionListNode* node) {
        if (mark & OPTION_MARK_SUPERSEDED)
            node->flags_ = static_cast<uint16_t>(node->flags_ | OPTION_SUPERSEDED);
    };
    for (OptionListNode* node = first_; node; node = node->next_) {
        if (node->flags_ & OPTION_NEGATED) continue;
        bool match = false;
        for (unsigned long k = 0; k < n && !match; ++k) match = node->NameMatches(names[k]);
        if (!match) continue;
        // Losing matches are cleared of the unused mark too, so an overridden option is not
        // reported as unused.
        if (mark & OPTION_MARK_USED) node->flags_ = static_cast<uint16_t>(node->flags_ & ~OPTION_UNUSED);
        uint16_t prefixed = node->flags_ & OPTION_PREFIXED;
        // Equal rank lets the later node win, which is what makes this the last match.
        if (prefixed >= best) {
            if (candidate) supersede(candidate);
            candidate = node;
            best = prefixed;
        } else {
            supersede(node);
        }
    }
    return candidate;
}

OptionListNode* OptionList::FindFirst(const char* name, unsigned int mark) const {
    return FindFirst(&name, 1, mark);
}
OptionListNode* OptionList::FindLast(const char* name, unsigned int mark) const {
    return FindLast(&name, 1, mark);
}
OptionListNode* OptionList::FindNext(const char* name, const OptionListNode* previous,
                                     unsigned int mark) const {
    return FindNext(&name, 1, previous, mark);
}

OptionListNode* OptionList::FindFirst(unsigned int flags) const {
    return FindNext(flags, nullptr);
}

// A node qualifies if it has at least one of the given bits; with flags of 0 nothing is found.
OptionListNode* OptionList::FindNext(unsigned int flags, const OptionListNode* previous) const {
    for (OptionListNode* node = previous ? previous->next_ : first_; node; node = node->next_)
        if (node->flags_ & flags) return node;
    return nullptr;
}

// Only the node FindLast picks is converted. If its text has a bad form, that error is returned
// and earlier matches are not tried; if no node matches, *value is left alone.
int OptionList::GetValue(const char** value, const char** names, unsigned long n, unsigned int mark) const {
    OptionListNode* node = FindLast(names, n, mark);
    return node ? node->GetValue(value) : OPTION_NOT_FOUND;
}
int OptionList::GetValue(unsigned int* value, const char** names, unsigned long n, bool units,
                         unsigned int mark) const {
    OptionListNode* node = FindLast(names, n, mark);
    return node ? node->GetValue(value, units) : OPTION_NOT_FOUND;
}
int OptionList::GetValue(bool* value, const char** names, unsigned long n, unsigned int mark) const {
    OptionListNode* node = FindLast(names, n, mark);
    return node ? node->GetValue(value) : OPTION_NOT_FOUND;
}
int OptionList::GetValue(unsigned int* low, unsigned int* high, const char** names, unsigned long n,
                         unsigned int mark) const {
    OptionListNode* node = FindLast(names, n, mark);
    return node ? node->GetValue(low, high) : OPTION_NOT_FOUND;
}

int OptionList::GetValue(const char** value, const char* name, unsigned int mark) const {
    return GetValue(value, &name, 1, mark);
}
int OptionList::GetValue(unsigned int* value, const char* name, bool units, unsigned int mark) const {
    return GetValue(value, &name, 1, units, mark);
}
int OptionList::GetValue(bool* value, const char* name, unsigned int mark) const {
    return GetValue(value, &name, 1, mark);
}
int OptionList::GetValue(unsigned int* low, unsigned int* high, const char* name, unsigned int mark) const {
    return GetValue(low, high, &name, 1, mark);
}

// ---- Flags --------------------------------------------------------------------------------------

int OptionList::SetFlags(const char* name, unsigned int flags) {
    for (OptionListNode* node = first_; node; node = node->next_)
        if (node->NameMatches(name)) node->flags_ = static_cast<uint16_t>(node->flags_ | flags);
    return 1;
}
int OptionList::SetFlags(const char** names, unsigned long n, unsigned int flags) {
    for (unsigned long k = 0; k < n; ++k) SetFlags(names[k], flags);
    return 1;
}
int OptionList::UnsetFlags(const char* name, unsigned int flags) {
    for (OptionListNode* node = first_; node; node = node->next_)
        if (node->NameMatches(name)) node->flags_ = static_cast<uint16_t>(node->flags_ & ~flags);
    return 1;
}
int OptionList::UnsetFlags(const char** names, unsigned long n, unsigned int flags) {
    for (unsigned long k = 0; k < n; ++k) UnsetFlags(names[k], flags);
    return 1;
}

// ---- Changes ------------------------------------------------------------------------------------

bool OptionList::contains(const OptionListNode* node) const {
    for (const OptionListNode* n = first_; n; n = n->next_)
        if (n == node) return true;
    return false;
}

// Links node before position (null: at the end).
void OptionList::link_before(OptionListNode* node, OptionListNode* position) {
    if (!position) {
        node->next_ = nullptr;
        if (last_)
            last_->next_ = node;
        else
            first_ = node;
        last_ = node;
    } else {
        node->next_ = position;
        if (first_ == position) {
            first_ = node;
        } else {
            OptionListNode* p = first_;
            while (p->next_ != position) p = p->next_;
            p->next_ = node;
        }
    }
    ++count_;
}

int OptionList::link_new(OptionListNode* position, const OptionListNode* other, const char* name,
                         const char* value, bool copy) {
    // The node is linked only once its text is set, so a failure leaves the list and its count as
    // they were.
    OptionListNode* node = new OptionListNode();
    if (!node) return OPTION_NO_MEMORY;
    int result = other ? node->Set(other, copy) : node->Set(name, value, copy);
    if (result != OPTION_OK) {
        delete node;
        return result;
    }
    link_before(node, position);
    return OPTION_OK;
}

int OptionList::Append(const char* name, const char* value, bool copy) {
    return link_new(nullptr, nullptr, name, value, copy);
}

int OptionList::Append(OptionListNode* other) {
    if (!other) return OPTION_NOT_FOUND;
    // Always copies the text, so the new node does not depend on the list or buffer that other
    // came from.
    return link_new(nullptr, other, nullptr, nullptr, true);
}

int OptionList::Insert(const char* name, const char* value, OptionListNode* position, bool copy) {
    if (!position || !contains(position)) return OPTION_NOT_FOUND;
    return link_new(position, nullptr, name, value, copy);
}

int OptionList::Insert(OptionListNode* other, OptionListNode* position) {
    if (!other || !position || !contains(position)) return OPTION_NOT_FOUND;
    return link_new(position, other, nullptr, nullptr, true);
}

// The node is looked for before it is touched, so one that is not in this list gives
// OPTION_NOT_FOUND and is not freed.
int OptionList::Delete(OptionListNode* node) {
    if (!node) return OPTION_NOT_FOUND;
    OptionListNode* before = nullptr;
    OptionListNode* p = first_;
    while (p && p != node) {
        before = p;
        p = p->next_;
    }
    if (!p) return OPTION_NOT_FOUND;
    if (before)
        before->next_ = node->next_;
    else
        first_ = node->next_;
    // Removing the only node leaves before null, so first_ and last_ both become null, as
    // link_before expects of an empty list.
    if (last_ == node) last_ = before;
    --count_;
    delete node;
    return OPTION_OK;
}

int OptionList::Delete(const char** names, unsigned long n) {
    bool any = false;
    for (OptionListNode* node = first_; node;) {
        // Taken now because Delete frees the node. The strings in names must not be text owned by
        // a node being removed, since later nodes are still compared with them.
        OptionListNode* next = node->next_;
        bool match = false;
        for (unsigned long k = 0; k < n && !match; ++k) match = node->NameMatches(names[k]);
        if (match) {
            Delete(node);
            any = true;
        }
        node = next;
    }
    return any ? OPTION_OK : OPTION_NOT_FOUND;
}

int OptionList::Delete(const char* name) {
    return Delete(&name, 1);
}

// ---- Output -------------------------------------------------------------------------------------

size_t OptionList::WriteToBuffer(char* buffer, unsigned long size, char separator) {
    // Starts at 1 for the terminator. With a=1 and a quoted b="2", the sum is 1 + 4 + 6 = 11
    // bytes.
    size_t need = 1;
    size_t used = 0;
    auto put = [&](char c) {
        // One byte is held back for the terminator, so a size of 5 takes four characters. Testing
        // used + 1 also keeps a size of 0 from being written to.
        if (buffer && used + 1 < size) buffer[used++] = c;
    };
    auto puts = [&](const char* s) {
        for (; *s; ++s) put(*s);
    };
    for (const OptionListNode* node = first_; node; node = node->next_) {
        const char* name = node->name_ ? node->name_ : "";
        const char* value = node->value_ ? node->value_ : "";
        bool enclosed = (node->flags_ & OPTION_ENCLOSED) && node->enclosing_;
        need += std::strlen(name) + std::strlen(value) + 2 + (enclosed ? 2 : 0);
        puts(name);
        put('=');
        if (enclosed) put(node->enclosing_);
        puts(value);
        if (enclosed) put(node->enclosing_);
        put(separator);
    }
    if (buffer && size > 0) buffer[used] = '\0';
    return need;
}
