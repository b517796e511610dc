// The order of character values under the database's collation and rules (text_rules.cpp).
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

class TextOrder {
  public:
    // Code points (the order of a file that does not describe its collation).
    TextOrder();
    ~TextOrder();
    // The order of a database's collation (SYSINFO default_collation, a tailoring in brackets
    // ignored) with the database's accent choice ('y', 'n', 'f'; 0 when the file has none), over
    // texts of the database's set (null: UTF-8). Null when ICU cannot make it.
    static std::unique_ptr<TextOrder> make(const std::string& collation, char accent,
                                           const Charset* set = nullptr);

    // <0, 0, >0: fold, the case of letters does not count; pad, trailing blanks do not count.
    int compare(bool fold, bool pad, const void* a, int na, const void* b, int nb) const;
    // As compare, for texts in UTF-8 whatever the database's set (national values).
    int compare_national(bool fold, bool pad, const void* a, int na, const void* b, int nb) const {
        return compare_utf8(fold, pad, static_cast<const unsigned char*>(a), na,
                            static_cast<const unsigned char*>(b), nb);
    }
    // A character as LIKE matches it: case folded when fold, its accents dropped when the
    // collation ignores them.
    uint32_t like_char(uint32_t c, bool fold) const;
    // What the order depends on (the collation, the accent choice, ICU's version of its rules): a
    // file's keys made under another stamp are rebuilt. Never 0.
    int32_t stamp() const { return stamp_; }

  private:
    struct Side;
    int compare_utf8(bool fold, bool pad, const unsigned char* a, int na, const unsigned char* b,
                     int nb) const;

    int32_t stamp_ = 1;
    std::unique_ptr<Side> folded_, kept_;  // none: code points
    bool accents_ = true;
    const Charset* one_byte_ = nullptr;  // texts of a set of one byte a character, read as UTF-8
};

// Registers the collations of character values on a connection: kx_nocase (case ignored),
// kx_padded (trailing blanks ignored), kx_nocase_padded (both), kx_text (neither), in the given
// order (none: code points), and their national forms (kx_nnocase, kx_npadded, kx_nnocase_padded,
// kx_ntext) over UTF-8 texts. Registering again replaces them.
int register_text_rules(sqlite3* db, std::shared_ptr<const TextOrder> order = nullptr);

// The stamp a new file of the collation and set records (its user_version), 0 when ICU cannot make
// the order.
int32_t text_rules_stamp(const std::string& collation, char accent, const Charset* set);

// Reads the database's collation and case rule for a new connection, registers its order, and
// brings the file's keys to it when they were made under another order (a file of an older build,
// another ICU): every index that names one of the collations is rebuilt, and columns made with the
// engine's NOCASE take the database's case rule. A read-only connection changes nothing.
Outcome settle_text_rules(Connection& conn, bool read_only);

}  // namespace esqlrt
