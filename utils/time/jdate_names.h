// Names of weekdays and months and the morning/afternoon markers, as date formatting prints
// them and date parsing accepts them. One set is loaded from the language resources through
// the message source; the built-in English set stays beside it, so English is always understood.
#pragma once
#include <cstdint>

#include "utils/time/date_names.h"

class UTCollation;
class UTLangStringBase;

class JDateBase {
  public:
    explicit JDateBase(const UTCollation* collation);
    virtual ~JDateBase() = default;
    JDateBase(const JDateBase&) = delete;
    JDateBase& operator=(const JDateBase&) = delete;

    // Takes up to three sets (a larger count counts as 3), searched in this order by the parsers.
    void SetStrings(uint32_t count, const a_jdate_langstrings* const* sets);
    // Longest byte length of any name of any set (0 without sets).
    void recompute_longest();

    const UTCollation* collation() const { return _collation; }
    uint32_t longest() const { return _longest; }
    uint32_t count() const { return _count; }
    const a_jdate_langstrings* const* sets() const { return _sets; }
    // The set formatting prints with: the first one.
    const a_jdate_langstrings* first() const { return _count ? _sets[0] : nullptr; }

    // Handed to the free-form date parser: its date-order setting and century cut-off.
    int32_t _date_order = 1;
    int32_t _century_cutoff = 50;

  private:
    const UTCollation* _collation;
    uint32_t _longest = 0;
    uint32_t _count = 0;
    const a_jdate_langstrings* _sets[3] = {};
};

// Its own loaded set first, English second.
class JDate : public JDateBase {
  public:
    explicit JDate(const UTCollation* collation);
    ~JDate() override;

    // Loads every name of the own set from the message source (a name the source lacks stays
    // null), recomputes the longest length and installs own + English as the process-wide
    // name list that formatting and parsing use.
    void Init(UTLangStringBase& strings);
    // Restores the English-only list, then frees the loaded names; the own set is empty again.
    void Fini();

    const a_jdate_langstrings& own() const { return _own; }

  private:
    a_jdate_langstrings _own = {};
    a_jdate_name_sets _list = {};
};

// The process-wide names: filled when the tools start, emptied when they end.
extern JDate OSJDate;
