// UTCollation: the holder through which the library compares, cases, hashes and keys text of
// one character set under one collation. It keeps exactly one implementation in place in its
// own storage (LegacyCollation for 'L' rows, ICUCollation for 'I' rows); the set operations
// close the one in force and build the next over it. Every operation is a call on impl().
//
// A UTCollation has no lock: it belongs to one caller, except OSCollation, which DBToolsInit
// switches once before tools run and which is only read afterwards.
#pragma once
#include <cstddef>
#include <new>

#include "utils/etc/collation_base.h"
#include "utils/etc/icu_collation.h"
#include "utils/etc/legacy_collation.h"

class UTCollation {
  public:
    static constexpr size_t kStorage = sizeof(LegacyCollation) > sizeof(ICUCollation)
                                           ? sizeof(LegacyCollation)
                                           : sizeof(ICUCollation);

    // The operating-system collation of the locale's catalogue (legacy), case ignored.
    explicit UTCollation(UTLocale* locale);
    // Row "C" on US-ASCII, case ignored.
    UTCollation();
    ~UTCollation();
    UTCollation(const UTCollation&) = delete;
    UTCollation& operator=(const UTCollation&) = delete;

    // Row "C" with the tailoring (case alone: accents follow case). Nonzero on success.
    int set_c_collation(const UTCollationTailoring& tailoring);
    int set_c_collation(a_case_sensitivity c, an_accent_sensitivity a);
    int set_c_collation(a_case_sensitivity c);
    // The operating system's collation (KXCHARSET honoured) with the tailoring.
    int set_os_collation(const UTCollationTailoring& tailoring);
    int set_os_collation(a_case_sensitivity c, an_accent_sensitivity a);
    int set_os_collation(a_case_sensitivity c);

    // Chooses the implementation for the row: 1; the ICU result (0 when the tailoring had to
    // change, the collation in place all the same); 0 for a legacy row on another charset
    // (nothing changes). order may be null: a custom row's own order, else the charset's.
    int do_set_collation(unsigned close_old, UTLocale* locale, const CollationInfo* row,
                         const CharsetInfo* charset, const a_packed_collation_order* order,
                         const UTCollationTailoring& tailoring, unsigned unused = 0);

    UTCollationImplementationBase* impl() {
        return std::launder(reinterpret_cast<UTCollationImplementationBase*>(_storage));
    }
    const UTCollationImplementationBase* impl() const {
        return std::launder(reinterpret_cast<const UTCollationImplementationBase*>(_storage));
    }
    UTCollationImplementationBase* operator->() { return impl(); }

  private:
    void build_legacy(UTLocale* locale, const CollationInfo* row, const a_packed_collation_order* order,
                      const UTCollationTailoring& tailoring);

    alignas(16) unsigned char _storage[kStorage];
};

// File names and arguments: the operating system's collation, case ignored once DBToolsInit
// has switched it.
extern UTCollation OSCollation;
