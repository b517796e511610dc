#include "platform/esqlrt/catalogue/domains.h"

#include "platform/esqlrt/exec/exec.h"

namespace esqlrt {
namespace {

constexpr int64_t kDeclared = -1;  // the declared length
constexpr int64_t kExact = -2;     // precision and scale

struct TypeEntry {
    const char* word;  // the declared name: lower case, one blank between words
    uint16_t domain;
    const char* name;  // SYSDOMAIN's name of the domain; null for another word for it
    int precision;     // SYSDOMAIN's precision; -1: none
    int64_t width;
};

const TypeEntry kTypes[] = {
    {"smallint", 1, "smallint", 5, 2},
    {"integer", 2, "integer", 10, 4},
    {"int", 2, nullptr, 0, 4},
    {"numeric", 3, "numeric", 30, kExact},
    {"real", 4, "float", 7, 4},
    {"float", 5, "double", 15, 8},
    {"double", 5, nullptr, 0, 8},
    {"double precision", 5, nullptr, 0, 8},
    {"date", 6, "date", -1, 4},
    {"char", 7, "char", -1, kDeclared},
    {"character", 7, nullptr, 0, kDeclared},
    {"varchar", 9, "varchar", -1, kDeclared},
    {"character varying", 9, nullptr, 0, kDeclared},
    {"long varchar", 10, "long varchar", -1, kLongDomainWidth},
    {"text", 10, nullptr, 0, kLongDomainWidth},
    {"clob", 10, nullptr, 0, kLongDomainWidth},
    {"binary", 11, "binary", -1, kDeclared},
    {"long binary", 12, "long binary", -1, kLongDomainWidth},
    {"image", 12, nullptr, 0, kLongDomainWidth},
    {"blob", 12, nullptr, 0, kLongDomainWidth},
    {"timestamp", 13, "timestamp", -1, 8},
    {"datetime", 13, nullptr, 0, 8},
    {"time", 14, "time", -1, 8},
    {"tinyint", 19, "tinyint", 3, 1},
    {"bigint", 20, "bigint", 19, 8},
    {"unsigned int", 21, "unsigned int", 10, 4},
    {"unsigned integer", 21, nullptr, 0, 4},
    {"unsigned smallint", 22, "unsigned smallint", 5, 2},
    {"unsigned bigint", 23, "unsigned bigint", 20, 8},
    {"bit", 24, "bit", 1, 1},
    {"decimal", 27, "decimal", 30, kExact},
    {"dec", 27, nullptr, 0, kExact},
    {"varbinary", 28, "varbinary", -1, kDeclared},
    {"binary varying", 28, nullptr, 0, kDeclared},
    {"uniqueidentifier", 29, "uniqueidentifier", -1, 16},
    {"varbit", 30, "varbit", -1, kDeclared},
    {"long varbit", 31, "long varbit", -1, kLongDomainWidth},
    {"xml", 32, "xml", -1, kLongDomainWidth},
    // Of the two domains named nchar, the one whose values a client binds in the national set.
    {"nchar", 34, "nchar", -1, kDeclared},
    {"nvarchar", 35, "nvarchar", -1, kDeclared},
    {"long nvarchar", 36, "long nvarchar", -1, kLongDomainWidth},
};

bool national_domain(uint16_t d) {
    return d == 33 || d == 34 || d == 35;
}

// The domains whose width may count characters: CHAR (7, 8), VARCHAR (9) and the national ones.
bool character_domain(uint16_t d) {
    return d == 7 || d == 8 || d == 9 || national_domain(d);
}

}  // namespace

bool ColumnDomain::counts_characters() const {
    return scale == 1 && character_domain(domain);
}

ColumnDomain column_domain(const char* declared, bool multibyte) {
    const DeclaredType type = read_declared_type(declared);
    // Words as the grammar joins them, whatever blanks a file of an older build holds between them.
    std::string name;
    for (char c : type.name) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!blank)
            name.push_back(c);
        else if (!name.empty() && name.back() != ' ')
            name.push_back(' ');
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    ColumnDomain out;
    if (name.empty()) return out;
    out.domain = 10;
    out.width = kLongDomainWidth;
    for (const TypeEntry& e : kTypes) {
        if (name != e.word) continue;
        out.domain = e.domain;
        if (e.width == kExact) {
            // What the log's definition can carry: a precision byte and a scale not above it.
            const int64_t precision = type.length < 0                          ? 30
                                      : type.length >= 1 && type.length <= 127 ? type.length
                                                                               : 30;
            const int scale = type.length < 0 ? 6 : type.scale;
            out.width = precision;
            out.scale = scale > precision ? static_cast<int>(precision) : scale;
        } else if (e.width == kDeclared) {
            out.width = type.length >= 1 ? type.length : 1;
            out.scale = character_domain(e.domain) && (multibyte || national_domain(e.domain)) ? 1 : 0;
        } else {
            out.width = e.width;
        }
        break;
    }
    return out;
}

std::string domain_values() {
    std::string rows;
    for (const TypeEntry& e : kTypes) {
        if (!e.name) continue;
        rows += rows.empty() ? "VALUES (" : ", (";
        rows += std::to_string(e.domain) + ", '" + e.name + "', ";
        rows += e.precision < 0 ? std::string("NULL") : std::to_string(e.precision);
        rows += ")";
    }
    return rows;
}

}  // namespace esqlrt
