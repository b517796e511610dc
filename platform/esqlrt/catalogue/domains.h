// The dialect's column domains: one table from a declared type to its domain, width and scale, read
// by the catalogue (SYSDOMAIN, and the domain, width and scale of SYSTABCOL, SYSCOLUMN and
// SYSPROCPARM) and by the transaction log's table definitions, so that a reader that follows a
// table from either finds the same column. Thread-safe (no state).
#pragma once
#include <cstdint>
#include <string>

namespace esqlrt {

// The width of the long domains (and the log's mark of a long column).
constexpr int64_t kLongDomainWidth = 2147483647;

struct ColumnDomain {
    uint16_t domain = 9;
    // Fixed types: their size in bytes; long types kLongDomainWidth; the exact domains (3, 27) their
    // precision; the others the declared length (1 when none is given), in characters when
    // counts_characters.
    int64_t width = 32767;
    // The exact domains: the scale; a character domain: 1 when its width counts characters, which
    // the engine does for a national column always and for a character column of a database whose
    // set is not one of a byte a character (kx_chars, kx_nchar).
    int scale = 0;
    bool counts_characters() const;
};

// The domain of a declared type as the engine keeps it (the exact word, sql::kExactTypeWord, is no
// part of it); multibyte: the database's set is not one of a byte a character. No type (an
// expression's column) is VARCHAR of 32767; a type the table does not know, which the engine holds
// at any length, LONG VARCHAR.
ColumnDomain column_domain(const char* declared, bool multibyte);

// SYSDOMAIN's rows: "VALUES (domain_id, 'domain_name', precision or NULL), ..." of each domain
// a declared type has.
std::string domain_values();

}  // namespace esqlrt
