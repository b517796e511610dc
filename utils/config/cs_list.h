// Comma-separated lists of named elements with optional bracketed values, such as
// tls(identity=a;identity_password=b),simple.
#pragma once
#include <cstddef>

#include "utils/containers/list_base.h"

class a_cs_list_element : public c_utils_link {
  public:
    // Copies name[0..name_length) and, when value is not null, value[0..value_length).
    // Check ok(): false when memory was short.
    a_cs_list_element(const char* name, size_t name_length, const char* value, size_t value_length);
    // Frees both texts (wiped first: values may hold passwords) and unlinks.
    ~a_cs_list_element() override;

    bool ok() const { return name_ != nullptr && (!had_value_ || value_ != nullptr); }
    const char* name() const { return name_; }
    const char* value() const { return value_; }
    // Replaces the value by a copy of `value` (null: no value). False when memory is short
    // (the old value stays).
    bool set_value(const char* value);

  private:
    char* name_ = nullptr;
    char* value_ = nullptr;
    bool had_value_ = false;
};

class a_cs_list_element_list : public c_utils_list_base {
  public:
    a_cs_list_element* first() const { return static_cast<a_cs_list_element*>(c_utils_list_base::first()); }
    a_cs_list_element* next(const a_cs_list_element* e) const {
        return static_cast<a_cs_list_element*>(c_utils_list_base::next(e));
    }
};

// Results of ParseCSListString (the connect-string codes of the same meaning).
enum { CSLIST_OK = 0, CSLIST_NO_MEMORY = 1, CSLIST_TEXT_AFTER_BRACKET = 4, CSLIST_UNBALANCED = 6 };

// Appends the elements of text to list (elements already there stay). delimiters null means
// ",{()}". Stops at the first error; elements appended before it stay and the caller clears
// the list. A null text appends nothing.
int ParseCSListString(const char* text, a_cs_list_element_list* list, const char* delimiters);
// name{value},name,... in list order (values always in braces); ut_free the result. Null for
// an empty list or no memory.
char* BuildCSListString(const a_cs_list_element_list* list);
// Deletes every element.
void ClearCSList(a_cs_list_element_list* list);
