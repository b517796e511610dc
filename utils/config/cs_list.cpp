/*
 * Reads text such as a(1),b into a linked list of named elements and writes such a list back as
 * text. The parser works on a private copy that is wiped before it is freed, while an element owns
 * its own copies of name and value. Writing takes two passes, one to measure and one to fill, and
 * puts values in braces whatever bracket they were read with. Name trimming and the bracket walk
 * step by whole characters, because a trail byte may look like a blank or a bracket.
 */
#include "utils/config/cs_list.h"

#include <cstring>

#include "utils/text/ascii.h"
#include "utils/text/bounded_writer.h"
#include "utils/text/os_text.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"
#include "utils/wipe.h"

namespace {

using ascii::is_space;
using os_text::char_len;

char* copy_text(const char* text, size_t length) {
    char* copy = static_cast<char*>(ut_alloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// End of name[0..end) without trailing blanks, walking whole characters from the start.
char* trim_name_end(char* name, char* end) {
    // kept moves just past the last nonblank character, so inner blanks stay: "ab c  " keeps four
    // bytes, and a name of blanks becomes empty.
    char* kept = name;
    for (char* p = name; p < end;) {
        size_t n = char_len(p);
        if (!is_space(*p)) kept = p + n;
        p += n;
    }
    // A multibyte character that straddles end would put kept beyond it, hence the clamp.
    return kept < end ? kept : end;
}

}  // namespace

// A constructor cannot return a failure, so had_value_ records that a value was asked for; ok()
// then tells a failed copy from an element without a value.
a_cs_list_element::a_cs_list_element(const char* name, size_t name_length, const char* value,
                                     size_t value_length)
    : had_value_(value != nullptr) {
    name_ = copy_text(name, name_length);
    if (value) value_ = copy_text(value, value_length);
}

a_cs_list_element::~a_cs_list_element() {
    cfg_free_text(name_);
    cfg_free_text(value_);
}

// The copy is made before the old value is freed, so a failure changes nothing and value may even
// point at the element's present value.
bool a_cs_list_element::set_value(const char* value) {
    char* copy = nullptr;
    if (value) {
        copy = copy_text(value, std::strlen(value));
        if (!copy) return false;
    }
    cfg_free_text(value_);
    value_ = copy;
    had_value_ = value != nullptr;
    return true;
}

namespace {

int parse_list(char* text, a_cs_list_element_list* list, const char* delimiters) {
    size_t text_length = std::strlen(text);
    char* p = text;
    char* stack = nullptr;  // open brackets of the value being walked
    int result = CSLIST_OK;
    for (;;) {
        while (is_space(*p)) ++p;
        // Tested after blanks are skipped, so "a, " gives one element, while "a,,b" gives an empty
        // name in the middle.
        if (*p == '\0') break;

        char* name = p;
        char* name_end;
        char* value = nullptr;
        char* value_end = nullptr;
        char* next = nullptr;  // null: this is the last element
        char* d = std::strpbrk(p, delimiters);
        if (!d) {
            name_end = p + std::strlen(p);
        } else if (*d == ')' || *d == '}') {
            result = CSLIST_UNBALANCED;
            break;
        } else if (*d == '(' || *d == '{') {
            name_end = d;
            value = d + 1;
            char closing = *d == '(' ? ')' : '}';
            // Asks only for some closing bracket of this kind further on: "x(abc" fails here,
            // "a(b(c)" passes and is accepted below.
            if (!std::strchr(value, closing)) {
                result = CSLIST_UNBALANCED;
                break;
            }
            if (!stack) {
                // Allocated at the first bracket and reused for later elements; a nested bracket
                // takes at least one byte of text, so the depth cannot exceed this size.
                stack = static_cast<char*>(ut_alloc(text_length + 1));
                if (!stack) {
                    result = CSLIST_NO_MEMORY;
                    break;
                }
            }
            size_t depth = 0;
            stack[depth++] = *d;
            char* w = value;
            while (*w && depth > 0) {
                char c = *w;
                if (c == '(' || c == '{') {
                    stack[depth++] = c;
                } else if (c == ')' || c == '}') {
                    char want = c == ')' ? '(' : '{';
                    // The innermost open bracket must match: in "x(a{b)c}" the ) meets { on top of
                    // the stack and the parse fails.
                    if (stack[depth - 1] != want) {
                        result = CSLIST_UNBALANCED;
                        break;
                    }
                    // Leaves before w advances, so w stays on the closing bracket, which is not
                    // part of the value.
                    if (--depth == 0) break;
                }
                w += char_len(w);
            }
            if (result != CSLIST_OK) break;
            if (depth > 0) {
                // Brackets still open at the end: the value runs to the end of the text.
                value_end = w;
            } else {
                value_end = w;
                char* after = w + 1;
                while (is_space(*after)) ++after;
                // After a bracketed value only a comma continues the list, whatever delimiters the
                // caller gave.
                if (*after == ',') {
                    next = after + 1;
                } else if (*after != '\0') {
                    result = CSLIST_TEXT_AFTER_BRACKET;
                    break;
                }
            }
        } else {
            // ',' or another caller-given delimiter separates elements.
            name_end = d;
            next = d + 1;
        }

        // Only the name is trimmed; "a( {b} )" keeps the blanks inside its value.
        name_end = trim_name_end(name, name_end);
        auto* element = new a_cs_list_element(name, static_cast<size_t>(name_end - name), value,
                                              value ? static_cast<size_t>(value_end - value) : 0);
        if (!element || !element->ok()) {
            delete element;
            result = CSLIST_NO_MEMORY;
            break;
        }
        list->append(element);
        if (!next) break;
        p = next;
    }
    // Errors inside the loop come through here too; the stack holds nothing but brackets, so it
    // needs no wiping.
    ut_free(stack);
    return result;
}

}  // namespace

int ParseCSListString(const char* text, a_cs_list_element_list* list, const char* delimiters) {
    if (!text) return CSLIST_OK;
    // With a set that lacks brackets they are plain name characters: delimiters ";" split "a(b);c"
    // into the names a(b) and c.
    if (!delimiters) delimiters = ",{()}";
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(ut_memdup(text, length + 1));
    if (!copy) return CSLIST_NO_MEMORY;
    int result = parse_list(copy, list, delimiters);
    cfg_wipe(copy, length);
    ut_free(copy);
    return result;
}

char* BuildCSListString(const a_cs_list_element_list* list) {
    size_t size = 0;
    for (const a_cs_list_element* e = list->first(); e; e = list->next(e)) {
        // The comma depends on the position, not on the size so far, because the first name may be
        // empty, as in ",b".
        if (e != list->first()) ++size;  // ","
        size += std::strlen(e->name());
        if (e->value()) size += std::strlen(e->value()) + 2;
    }
    if (!list->first()) return nullptr;
    char* text = static_cast<char*>(ut_alloc(size + 1));
    if (!text) return nullptr;
    UTBoundedWriter w(text, size + 1);
    for (const a_cs_list_element* e = list->first(); e; e = list->next(e)) {
        if (e != list->first()) w.put(',');
        w.put(e->name());
        if (e->value()) {
            w.put('{');
            w.put(e->value());
            w.put('}');
        }
    }
    UT_ASSERT(!w.overflowed() && w.length() == size);  // the length pass and the writing pass agree
    return text;
}

// Deleting an element unlinks it, so first() yields the next one until the list is empty.
void ClearCSList(a_cs_list_element_list* list) {
    while (a_cs_list_element* e = list->first()) delete e;
}
