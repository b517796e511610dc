// A statement's tree as SQL the engine reads: every name quoted, so that no name can change the
// printed statement's shape; the dialect's own forms written in the engine's.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace esqlrt {
namespace sql {

// A table as a statement names it: owner (may be empty), name, and the name that stands for it.
struct TableName {
    std::string owner;
    std::string name;
    std::string correlation;
    std::string stored;  // the engine's name of the table
};

struct TableColumn {
    std::string name;
    bool key = false;
    // An exact column's (NUMERIC, DECIMAL) precision and scale; 0 when the column is not exact.
    int precision = 0, scale = 0;
    // A REAL column (single precision), a TIMESTAMP or TIME column, an integer column, a character
    // column of a declared length, a UNIQUEIDENTIFIER column, a string of bits (VARBIT, LONG VARBIT):
    // values take their form.
    enum Form : unsigned char { Plain, Single, Moment, Integer, Chars, Uuid, Bits } form = Plain;
    // An integer column's range (lowest, highest); a character column's length in characters, a
    // string of bits' in bits (highest; 0 any).
    int64_t lowest = 0, highest = 0;
    // An integer key the engine would number itself when given a null or nothing (an INTEGER key
    // alone): a null is refused instead, and a value not given is the default, when it has one
    // (the engine's text of it; empty: none).
    bool needs_value = false;
    std::string default_value = std::string();
    // A national character column (NCHAR, NVARCHAR, LONG NVARCHAR).
    bool national = false;
    // A column of characters of either set (CHAR, VARCHAR, LONG VARCHAR and the national ones).
    bool character = false;
};

// Where a printed text holds its host values' markers, so that a second form of it can leave out
// the fitting of values a caller checks against their columns itself. Offsets are into the text.
struct PrintedHosts {
    // Every marker printed into the text ("?", "?3", ":name"), in the order printed.
    struct Marker {
        size_t at = 0, size = 0;
    };
    // A host value given straight to an integer or character column: its fitting call, from the
    // function's name to its ")", around the marker markers[marker].
    struct Fitted {
        size_t call_at = 0, call_end = 0, marker = 0;
        TableColumn::Form form = TableColumn::Plain;
        int64_t lowest = 0, highest = 0;
        bool needs_value = false;
    };
    std::vector<Marker> markers;
    std::vector<Fitted> fitted;
    // Where national values are apart (PrintContext::national_apart), the markers (by their place
    // in markers) of host values the statement takes as national values (given to a national
    // column, compared with a national value): the caller binds them in the national set; and of
    // those it takes as the database's characters, which the caller binds in the database's set
    // whatever their host type.
    std::vector<size_t> national;
    std::vector<size_t> character;
    // Which of a query's result columns give national values, in order (as far as they are known).
    std::vector<bool> national_columns;
};

struct PrintContext {
    // For a name that stands alone in an expression: true, with the term to print instead, when it
    // is something other than a column (a connection variable, say). Asked too for "row.column"
    // written with one qualifier (a trigger's row).
    std::function<bool(const std::string& name, std::string* term)> name_term;
    // KEY JOIN: the condition that joins one of the tables on the right to one of those on the
    // left by their foreign key; false with the error's code and text when there is none or more
    // than one.
    std::function<bool(const std::vector<TableName>& left, const std::vector<TableName>& right,
                       std::string* on, int32_t* code, std::string* why)>
        key_join;
    // A table the statement names (owner "" when none is written; creating: the statement makes
    // it): true with the engine's name of it, false with the error's code and text. Without it, a
    // table is printed by its name, and one named with an owner other than SYS is refused with
    // needs_schema.
    std::function<bool(const std::string& owner, const std::string& name, bool creating, std::string* stored,
                       int32_t* code, std::string* why)>
        table;
    // A procedure named in FROM: true with the engine's table function that calls it; false with the
    // error's code and text. Without it, such a name is refused with needs_schema.
    std::function<bool(const std::string& owner, const std::string& name, std::string* function,
                       int32_t* code, std::string* why)>
        table_call;
    // The columns of a table (by its engine name; in_schema: SYS's, not a temporary one), in order,
    // which make its primary key and their exact types; false with the error's code and text when
    // there is no such table, or it has no primary key (the columns are given all the same). INSERT
    // and UPDATE ask it to give each value the form of its column; ON EXISTING for the key.
    // Without it, ON EXISTING is refused with needs_schema and values go as they are.
    std::function<bool(const std::string& stored, bool in_schema, std::vector<TableColumn>* columns,
                       int32_t* code, std::string* why)>
        table_columns;
    // SELECT ... INTO is printed without its targets (a procedure stores the row itself).
    bool select_into = false;
    // The database's case rule: a character column of a case-insensitive database compares, sorts
    // and keys ignoring case. Unknown: as the engine does; print_once refuses a character column's
    // definition with needs_schema.
    enum class Case : unsigned char { Unknown, Sensitive, Insensitive } text_case = Case::Unknown;
    // The database's blank padding (known with the case rule): a character column, and texts apart
    // from any column, compare as if the shorter value had trailing blanks.
    bool blank_padding = false;
    // National values are of another set than character values (UTF-8 in a database of one byte a
    // character): a national literal is marked as such (kx_national), a value for a national column
    // is fitted by kx_nchar, which converts an unmarked one from the database's set, and a national
    // column names its collation's national form.
    bool national_apart = false;
    // Printed once for every connection (print_once): a statement whose text depends on the
    // schema, INSERT and UPDATE among them, is refused with needs_schema.
    bool once = false;
    // Given: where the text's host values are (any earlier content is replaced).
    PrintedHosts* hosts = nullptr;
};

struct PrintError {
    std::string text;
    int offset = -1;
    int32_t code = 0;           // the dialect's code when it is not "not supported"
    bool needs_schema = false;  // the text depends on the schema (KEY JOIN, owners): print with a context
};

// False with the reason when the tree holds something the engine cannot be told.
bool print(const Node& statement, const PrintContext& context, std::string* sql, PrintError* error);

// As print without a context, printed once per tree: a cached tree is printed once.
bool print_once(const Tree& tree, std::string* sql, PrintError* error);

// As print, for a cached tree: when the context answers what the tree's last print asked of it
// as it did then, that print's text (the questions are asked again, the text is not built again).
bool print_cached(const Tree& tree, const PrintContext& context, std::string* sql, PrintError* error);

// The word the printer adds to an exact type's name (NUMERIC, DECIMAL) in a table's definition so
// that the engine keeps the column's values as text, not as a number rounded to 15 digits; it is
// no part of the type and never shown. Such a column compares by the kx_decimal collation.
constexpr const char kExactTypeWord[] = " KX_TEXT";

// An integer type (BIT, TINYINT, [UNSIGNED] SMALLINT, INT, INTEGER, BIGINT, by name): true with its
// range. An UNSIGNED BIGINT column the engine keeps as text (kExactTypeWord) runs to 2^64 - 1, given
// as highest -1; one of a file made before ends at the engine's largest integer.
bool integer_range(const std::string& type, int64_t* lowest, int64_t* highest);
// UNSIGNED BIGINT: its values beyond the engine's integers are kept as their digits (compared by
// kx_decimal), so the column is defined as kWideUnsignedType, which the engine reads as a text type
// (no "INT" in it) and which is UNSIGNED BIGINT once kExactTypeWord is taken out.
bool wide_unsigned_type(const std::string& type);
constexpr const char kWideUnsignedType[] = "UNSIGNED BIGI KX_TEXTNT";

// A number literal (LiteralType, as written) the engine would read as a double of fewer digits than
// it has: an integer beyond 64 bits, a decimal of more than 15 significant digits. The printer gives
// it to the engine as its text.
bool long_number(int type, std::string_view value);

// The engine's name of a table after ALTER TABLE ... RENAME: its owner's part of the name kept,
// the new name in place of the one the statement wrote (stored ends with it).
std::string renamed_table(const std::string& stored, const std::string& written, const std::string& renamed);

// A name as the engine reads it whatever it holds: in double quotes, quotes doubled.
void append_quoted(std::string* out, const std::string& name);

// A value as a literal the engine reads back byte for byte.
std::string text_literal(const std::string& value);
void append_text_literal(std::string* out, const std::string& value);

// A host value's column as the second form checks it: what the value must be to go as it is.
struct HostFit {
    TableColumn::Form form = TableColumn::Plain;  // Plain: any value
    int64_t lowest = 0, highest = 0;
    bool needs_value = false;
};

// The printed text without the fitting calls of its host values that hosts names, the fitting
// each of its parameters then needs (by parameter number, from 1 at [0]) and the parameters'
// names as the engine numbers them ("" for a bare "?"). False when there is nothing to leave out
// or the places do not match the text; the engine's own numbering is to be compared with names
// before the form is used.
struct UnfittedText {
    std::string sql;
    std::vector<HostFit> fits;
    std::vector<std::string> names;
};
bool unfitted_text(const std::string& sql, const PrintedHosts& hosts, UnfittedText* out);

// The set a host value is bound in: as its host type says (a national type in the national set),
// or as the statement takes it.
enum class HostSet : unsigned char { AsSent, Character, National };

// The sets of the parameters (by number, from 1 at [0]) that hosts names national or character, as
// the engine numbers the markers of sql; empty when none is named or the places do not match the
// text.
std::vector<HostSet> parameter_sets(const std::string& sql, const PrintedHosts& hosts);

// NCHAR, NVARCHAR, LONG NVARCHAR: the types of national character values.
bool national_type(const std::string& type);

// The names of the foreign keys of a table's text as the printer wrote it for the engine (and the
// engine keeps it), in the order they are written; "" for one without a CONSTRAINT name.
std::vector<std::string> foreign_key_names(std::string_view create_table);

}  // namespace sql
}  // namespace esqlrt
