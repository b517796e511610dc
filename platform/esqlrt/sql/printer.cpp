#include "printer.h"

#include <sqlite3.h>
#include <string.h>

#include <mutex>
#include <utility>

#include "parts.h"
#include "printer_class.h"

namespace esqlrt {
namespace sql {
namespace printing {

bool iequal(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = char(c - 32);
        if (c != b[i]) return false;
    }
    return i == a.size() && !b[i];
}

// NUMERIC(p, s), DECIMAL(p, s): true with the precision and scale (30 and 6 when none are given,
// scale 0 when only the precision is).
bool exact_type(const std::string& type, int* precision, int* scale) {
    const size_t paren = type.find('(');
    std::string base = type.substr(0, paren);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (!iequal(base, "DECIMAL") && !iequal(base, "NUMERIC") && !iequal(base, "DEC")) return false;
    *precision = 30;
    *scale = 6;
    if (paren != std::string::npos) {
        *precision = atoi(type.c_str() + paren + 1);
        const size_t comma = type.find(',', paren);
        *scale = comma == std::string::npos ? 0 : atoi(type.c_str() + comma + 1);
    }
    return true;
}

// CHAR, VARCHAR, LONG VARCHAR and their N forms, TEXT: the types that hold characters.
bool character_type(const std::string& type) {
    std::string base;
    for (char c : type.substr(0, type.find('('))) base += c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    while (!base.empty() && base.back() == ' ') base.pop_back();
    return base == "char" || base == "varchar" || base == "long varchar" || base == "nchar" ||
           base == "nvarchar" || base == "long nvarchar" || base == "character" ||
           base == "character varying" || base == "text";
}

// TIMESTAMP, DATETIME, TIME.
bool moment_type(const std::string& type) {
    std::string base = type.substr(0, type.find('('));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    return iequal(base, "TIMESTAMP") || iequal(base, "DATETIME") || iequal(base, "TIME");
}

bool text_kept_type(const std::string& type) {
    std::string base = type.substr(0, type.find('('));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    return iequal(base, "VARBIT") || iequal(base, "LONG VARBIT") || iequal(base, "XML");
}

// A number literal the engine would read as a double of fewer digits than it has: an integer
// beyond 64 bits, a decimal of more than 15 significant digits. Such a literal is given to the
// engine as its text, which exact columns and arithmetic take digit for digit.
bool long_number(const Node& n) {
    return n.kind == Kind::Literal && sql::long_number(LiteralNode(n).type(), n.value);
}

}  // namespace printing

using printing::iequal;
using printing::print_secret;
using printing::Printer;

bool integer_range(const std::string& type, int64_t* lowest, int64_t* highest) {
    struct Range {
        const char* name;
        int64_t lowest, highest;
    };
    static const Range kRanges[] = {
        {"BIT", 0, 1},
        {"TINYINT", 0, 255},
        {"SMALLINT", INT16_MIN, INT16_MAX},
        {"UNSIGNED SMALLINT", 0, UINT16_MAX},
        {"INT", INT32_MIN, INT32_MAX},
        {"INTEGER", INT32_MIN, INT32_MAX},
        {"UNSIGNED INT", 0, UINT32_MAX},
        {"UNSIGNED INTEGER", 0, UINT32_MAX},
        {"BIGINT", INT64_MIN, INT64_MAX},
        {"UNSIGNED BIGINT", 0, INT64_MAX},
    };
    std::string base;
    for (char c : type) {
        if (c == '(') break;
        c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
        // One blank between words, none at either end.
        if (c == ' ' || c == '\t') {
            if (!base.empty() && base.back() != ' ') base += ' ';
        } else {
            base += c;
        }
    }
    while (!base.empty() && base.back() == ' ') base.pop_back();
    const size_t word = base.find(kExactTypeWord);
    const bool as_text = word != std::string::npos;
    if (as_text) base.erase(word, strlen(kExactTypeWord));
    for (const Range& r : kRanges)
        if (base == r.name) {
            *lowest = r.lowest;
            *highest = as_text && r.lowest == 0 && r.highest == INT64_MAX ? -1 : r.highest;
            return true;
        }
    return false;
}

bool wide_unsigned_type(const std::string& type) {
    int64_t lowest = 0, highest = 0;
    return type.find('(') == std::string::npos && integer_range(type, &lowest, &highest) && lowest == 0 &&
           highest == INT64_MAX;
}

std::string renamed_table(const std::string& stored, const std::string& written, const std::string& renamed) {
    const size_t kept = stored.size() > written.size() ? stored.size() - written.size() : 0;
    return stored.substr(0, kept) + renamed;
}

void append_quoted(std::string* out, const std::string& name) {
    out->push_back('"');
    for (char c : name) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

bool long_number(int type, std::string_view value) {
    // Fewer than 16 characters hold fewer than 16 digits.
    if ((type != LiteralType::Real && type != LiteralType::Integer) || value.size() < 16) return false;
    size_t significant = 0;
    bool seen = false;
    for (char c : value) {
        if (c == 'e' || c == 'E' || c == 'x' || c == 'X') return false;
        if (c < '0' || c > '9') continue;
        seen = seen || c != '0';
        if (seen) ++significant;
    }
    if (type == LiteralType::Real) return significant > 15;
    // An integer beyond 64 bits.
    std::string digits;
    for (char c : value)
        if (c >= '0' && c <= '9' && (c != '0' || !digits.empty())) digits += c;
    return digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807");
}

std::string text_literal(const std::string& value) {
    std::string out;
    append_text_literal(&out, value);
    return out;
}

void append_text_literal(std::string* out, const std::string& value) {
    // The engine's literal ends at a NUL byte: such a value travels as bytes made text.
    if (value.find('\0') != std::string::npos) {
        static const char kHex[] = "0123456789ABCDEF";
        out->append("CAST(X'");
        for (char c : value) {
            out->push_back(kHex[static_cast<unsigned char>(c) >> 4]);
            out->push_back(kHex[static_cast<unsigned char>(c) & 15]);
        }
        out->append("' AS TEXT)");
        return;
    }
    out->push_back('\'');
    for (size_t from = 0;;) {
        const size_t quote = value.find('\'', from);
        if (quote == std::string::npos) {
            out->append(value, from, std::string::npos);
            break;
        }
        out->append(value, from, quote + 1 - from);
        out->push_back('\'');
        from = quote + 1;
    }
    out->push_back('\'');
}

namespace {

// wipe: what the printer held apart from *sql is cleared (a secret's statement).
bool print_statement(const Node& statement, const PrintContext& context, std::string* sql, PrintError* error,
                     bool wipe) {
    sql->clear();
    if (context.hosts) *context.hosts = PrintedHosts();
    // Most statements print to less than twice their text (quoted names, the engine's forms): one
    // buffer from the start rather than one for each doubling.
    const size_t expected = 2 * size_t(statement.end - statement.begin) + 64;
    if (sql->capacity() < expected) sql->reserve(expected);
    Printer p(context, sql, error, wipe);
    return p.statement(statement) && p.ok();
}

}  // namespace

bool printing::print_secret(const Tree& tree, const PrintContext& context, std::string* sql,
                            PrintError* error) {
    explicit_bzero(sql->data(), sql->capacity());
    sql->clear();
    sql->reserve(tree.text.size() * 4 + 4096);
    return tree.root && print_statement(*tree.root, context, sql, error, true);
}

bool print_once(const Tree& tree, std::string* sql, PrintError* error) {
    if (tree.secret) {
        if (!tree.root) {
            error->text = tree.error;
            error->offset = tree.error_offset;
            return false;
        }
        return print_secret(tree, {}, sql, error);
    }
    std::call_once(tree.printed_once, [&tree] {
        PrintError e;
        PrintContext once;
        once.once = true;
        if (!tree.root || !print(*tree.root, once, &tree.printed, &e)) {
            tree.printed.clear();
            tree.print_error = tree.root ? e.text : tree.error;
            tree.print_error_offset = tree.root ? e.offset : tree.error_offset;
            tree.print_needs_schema = e.needs_schema;
        }
    });
    if (!tree.print_error.empty()) {
        error->text = tree.print_error;
        error->offset = tree.print_error_offset;
        error->needs_schema = tree.print_needs_schema;
        return false;
    }
    *sql = tree.printed;
    return true;
}

bool print(const Node& statement, const PrintContext& context, std::string* sql, PrintError* error) {
    return print_statement(statement, context, sql, error, false);
}

namespace {

// A marker as the engine reads it whole: "?", "?" and digits, or ":" and a name of letters,
// digits, "_", "$" and "::" joins.
bool plain_marker(std::string_view m) {
    if (m.empty() || (m[0] != '?' && m[0] != ':')) return false;
    if (m[0] == '?') {
        for (size_t i = 1; i < m.size(); ++i)
            if (m[i] < '0' || m[i] > '9') return false;
        return m.size() <= 6;
    }
    if (m.size() < 2) return false;
    for (size_t i = 1; i < m.size(); ++i) {
        const char c = m[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '$')
            continue;
        // One ':' alone would end the name; "::" inside it does not.
        if (c == ':' && i + 1 < m.size() && m[i + 1] == ':' && i > 1) {
            ++i;
            continue;
        }
        return false;
    }
    return m.back() != ':';
}

// The engine's number of each marker of hosts in sql, and the parameters' names; false when the
// places do not match the text.
bool marker_numbers(const std::string& sql, const PrintedHosts& hosts, std::vector<int>* number,
                    std::vector<std::string>* names) {
    // The engine numbers its parameters as it reads them: a bare "?" takes the next number, "?N"
    // the number N, a name the number it had or the next one.
    number->assign(hosts.markers.size(), 0);
    size_t end = 0;
    int last = 0;
    for (size_t k = 0; k < hosts.markers.size(); ++k) {
        const PrintedHosts::Marker& m = hosts.markers[k];
        if (m.at < end || m.at + m.size > sql.size()) return false;
        end = m.at + m.size;
        const std::string_view text(sql.data() + m.at, m.size);
        if (!plain_marker(text)) return false;
        int n = 0;
        if (text == "?") {
            n = ++last;
        } else if (text[0] == '?') {
            n = std::stoi(std::string(text.substr(1)));
            if (n < 1 || n > 32766) return false;
            if (n > last) last = n;
        } else {
            for (size_t i = 0; i < names->size() && !n; ++i)
                if ((*names)[i] == text) n = int(i) + 1;
            if (!n) n = ++last;
        }
        if (names->size() < size_t(last)) names->resize(size_t(last));
        // A number keeps the first name it was given.
        if (text != "?" && (*names)[size_t(n) - 1].empty()) (*names)[size_t(n) - 1] = std::string(text);
        (*number)[k] = n;
    }
    return true;
}

}  // namespace

std::vector<HostSet> parameter_sets(const std::string& sql, const PrintedHosts& hosts) {
    std::vector<HostSet> sets;
    std::vector<int> number;
    std::vector<std::string> names;
    if ((hosts.national.empty() && hosts.character.empty()) || !marker_numbers(sql, hosts, &number, &names))
        return sets;
    sets.assign(names.size(), HostSet::AsSent);
    for (const auto& [markers, set] : {std::make_pair(&hosts.character, HostSet::Character),
                                       std::make_pair(&hosts.national, HostSet::National)})
        for (size_t marker : *markers)
            if (marker < number.size()) sets[size_t(number[marker]) - 1] = set;
    return sets;
}

bool unfitted_text(const std::string& sql, const PrintedHosts& hosts, UnfittedText* out) {
    if (hosts.fitted.empty()) return false;
    out->sql.clear();
    out->fits.clear();
    out->names.clear();
    std::vector<int> number;
    if (!marker_numbers(sql, hosts, &number, &out->names)) return false;
    const size_t last = out->names.size();
    out->fits.assign(last, HostFit());
    size_t from = 0;
    for (const PrintedHosts::Fitted& f : hosts.fitted) {
        if (f.marker >= hosts.markers.size()) return false;
        const PrintedHosts::Marker& m = hosts.markers[f.marker];
        // The call holds the marker and nothing is left out twice.
        if (f.call_at < from || f.call_at >= m.at || f.call_end <= m.at + m.size || f.call_end > sql.size() ||
            sql.compare(f.call_at, 3, "kx_") != 0 || sql[f.call_end - 1] != ')')
            return false;
        HostFit& fit = out->fits[size_t(number[f.marker]) - 1];
        // A number given to two columns goes as it is only where both would take it.
        if (fit.form != TableColumn::Plain) return false;
        fit.form = f.form;
        fit.lowest = f.lowest;
        fit.highest = f.highest;
        fit.needs_value = f.needs_value;
        out->sql.append(sql, from, f.call_at - from);
        out->sql.append(sql, m.at, m.size);
        from = f.call_end;
    }
    out->sql.append(sql, from, std::string::npos);
    return true;
}

}  // namespace sql
}  // namespace esqlrt
