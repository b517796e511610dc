/*
 * Loads weekday, month and marker names from the message source and installs them, with built-in
 * English behind them, as the list that date formatting and parsing use. A JDate owns the strings
 * it loads, while the sets it searches are only pointed to. The longest name length is cached, so
 * each change of names ends by recomputing it.
 */
#include "utils/time/jdate_names.h"

#include <cstring>

#include "utils/text/ut_msgsource.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// Message number of each name, by index; 0 for the null entries that end the lists.
const unsigned kNameMessages[46] = {
    6638,  6628,  6642, 6644, 6640, 6616, 6634, 0,                                // weekdays
    6637,  6627,  6641, 6643, 6639, 6615, 6633, 0,                                // short weekdays
    6618,  6614,  6624, 6608, 6626, 6622, 6620, 6610, 6636, 6632, 6630, 6612, 0,  // months
    6617,  6613,  6623, 6607, 6625, 6621, 6619, 6609, 6635, 6631, 6629, 6611, 0,  // short months
    14865, 14866,                                                                 // long markers
    6605,  6606,                                                                  // short markers
};

}  // namespace

JDateBase::JDateBase(const UTCollation* collation) : _collation(collation) {}

void JDateBase::SetStrings(uint32_t count, const a_jdate_langstrings* const* sets) {
    if (count > 3) count = 3;
    if (!sets) count = 0;
    for (uint32_t i = 0; i < 3; ++i) _sets[i] = i < count ? sets[i] : nullptr;
    _count = count;
    recompute_longest();
}

void JDateBase::recompute_longest() {
    size_t longest = 0;
    for (uint32_t s = 0; s < _count; ++s) {
        if (!_sets[s]) continue;
        for (const char* name : _sets[s]->names) {
            if (!name) continue;
            size_t n = strlen(name);
            if (n > longest) longest = n;
        }
    }
    _longest = static_cast<uint32_t>(longest);
}

JDate::JDate(const UTCollation* collation) : JDateBase(collation) {
    // _own is still empty here; since only its address is kept, names loaded later by Init show up
    // without another SetStrings.
    const a_jdate_langstrings* sets[2] = {&_own, &JDT_english_langstrings};
    SetStrings(2, sets);
}

JDate::~JDate() {
    Fini();
}

void JDate::Init(UTLangStringBase& strings) {
    for (int i = 0; i < 46; ++i) {
        // Frees the name of an earlier Init; the null then stays if the message is lacking.
        ut_free(const_cast<char*>(_own.names[i]));
        _own.names[i] = nullptr;
        if (kNameMessages[i] == 0) continue;
        char text[256];
        if (ut_msgsource().get_string(strings, kNameMessages[i], text, sizeof text) == 0) continue;
        _own.names[i] = ut_strdup(text);
    }
    recompute_longest();
    _list = {2, {&_own, &JDT_english_langstrings, nullptr}};
    ut_set_date_name_sets(&_list);
}

void JDate::Fini() {
    // Uninstall before freeing, or the process-wide list would point to freed names. A list
    // installed by another object is left alone.
    if (ut_date_name_sets() == &_list) ut_set_date_name_sets(nullptr);
    for (const char*& name : _own.names) {
        ut_free(const_cast<char*>(name));
        name = nullptr;
    }
    recompute_longest();
}

JDate OSJDate(nullptr);
