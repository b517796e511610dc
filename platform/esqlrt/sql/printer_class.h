// The printer's pieces: one class, its statements and its expressions in files of their own.
#pragma once
#include <sqlite3.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parts.h"
#include "printer.h"
#include "resolve.h"
#include "tree.h"

namespace esqlrt {
namespace sql {
namespace printing {

bool iequal(const std::string& a, const char* b);

// NUMERIC(p, s), DECIMAL(p, s): true with the precision and scale (30 and 6 when none are given,
// scale 0 when only the precision is).
bool exact_type(const std::string& type, int* precision, int* scale);

// CHAR, VARCHAR, LONG VARCHAR and their N forms, TEXT: the types that hold characters.
bool character_type(const std::string& type);

// TIMESTAMP, DATETIME, TIME.
bool moment_type(const std::string& type);

// VARBIT, LONG VARBIT, XML: texts the engine must keep as they are given ('0011' is no number).
bool text_kept_type(const std::string& type);

// A number literal the engine would read as a double of fewer digits than it has: an integer
// beyond 64 bits, a decimal of more than 15 significant digits. Such a literal is given to the
// engine as its text, which exact columns and arithmetic take digit for digit.
bool long_number(const Node& n);

// A statement that may hold a secret is printed afresh each time into a buffer large enough that
// it never moves (a moved buffer leaves a copy behind), and nothing of it is kept.
bool print_secret(const Tree& tree, const PrintContext& context, std::string* sql, PrintError* error);

// What a printer writes. Most pieces are a few bytes (a quote, a comma, a keyword): they gather in a
// buffer on the stack that goes into the statement's text when it is full and at the end, so that a
// piece costs a copy rather than a call. wipe: the buffer is cleared at the end (a secret's statement).
class Out {
  public:
    Out(std::string* text, bool wipe) : text_(*text), wipe_(wipe) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() {
        flush();
        if (wipe_) explicit_bzero(buf_, sizeof buf_);
    }

    __attribute__((always_inline)) void append(const char* s, size_t n) {
        if (n <= kSize - used_) {
            memcpy(buf_ + used_, s, n);
            used_ += n;
        } else {
            flush();
            text_.append(s, n);
        }
    }
    // Room for n bytes (no more than kSize), written in place and then counted with wrote().
    char* room(size_t n) {
        if (n > kSize - used_) flush();
        return buf_ + used_;
    }
    void wrote(size_t n) { used_ += n; }
    static constexpr size_t kSize = 256;

    void operator+=(char c) { append(&c, 1); }
    void operator+=(const std::string& s) { append(s.data(), s.size()); }
    void operator+=(const char* s) { append(s, strlen(s)); }
    size_t size() const { return text_.size() + used_; }
    // The text written so far, to read, swap or add to directly.
    std::string& text() {
        flush();
        return text_;
    }
    std::string substr(size_t at) { return text().substr(at); }
    int compare(size_t at, size_t n, const char* s) { return text().compare(at, n, s); }

  private:
    void flush() {
        if (!used_) return;
        text_.append(buf_, used_);
        used_ = 0;
    }

    std::string& text_;
    size_t used_ = 0;
    bool wipe_;
    char buf_[kSize];
};

class Printer {
  public:
    Printer(const PrintContext& context, std::string* out, PrintError* error, bool wipe)
        : context_(context), out_(out, wipe), error_(*error) {}

    bool statement(const Node& n);
    bool ok() const { return ok_; }

  private:
    bool fail(const Node& at, std::string text) {
        if (ok_) {
            ok_ = false;
            error_.text = std::move(text);
            error_.offset = static_cast<int>(at.begin);
        }
        return false;
    }
    static constexpr size_t kShortName = 62;
    // A literal's length is known where put is inlined: no strlen, and a copy of a known size.
    __attribute__((always_inline)) void put(std::string_view s) { out_.append(s.data(), s.size()); }
    void name(const std::string& s) {
        if (s.size() <= kShortName) {
            // Most names: quoted in one piece.
            char* at = out_.room(s.size() + 2);
            bool odd = false;
            at[0] = '"';
            for (size_t i = 0; i < s.size(); ++i) {
                odd |= (s[i] == '"') | (s[i] == '\0');
                at[i + 1] = s[i];
            }
            at[s.size() + 1] = '"';
            if (!odd) {
                out_.wrote(s.size() + 2);
                return;
            }
        }
        // The engine ends a name at a NUL byte: such a name (an alias written as a literal) is refused.
        if (s.find('\0') != std::string::npos && ok_) {
            ok_ = false;
            error_.text = "A name cannot hold a NUL byte";
            error_.offset = 0;
        }
        append_quoted(&out_.text(), s);
    }

    // Functions are the engine's own or registered by the server: a plain word stays as it is,
    // unless the engine reads it as a word of its grammar (isnull, left, replace, ...).
    void function_name(const std::string& s) {
        bool plain = !s.empty() && !(s[0] >= '0' && s[0] <= '9');
        for (char c : s)
            plain = plain &&
                    ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        if (plain && !sqlite3_keyword_check(s.data(), static_cast<int>(s.size())))
            out_ += s;
        else
            name(s);
    }
    bool is_dummy(const Node& table) const {
        return table.kind == Kind::Name && table.kids.size() == 1 && iequal(NameNode(table).owner(), "SYS") &&
               iequal(table.value, "DUMMY");
    }
    // The collation of a character column under the database's rules (exec/text_rules.h); none
    // before the rules are known.
    const char* text_collation() const {
        if (context_.text_case == PrintContext::Case::Unknown) return nullptr;
        const bool fold = context_.text_case == PrintContext::Case::Insensitive;
        if (context_.blank_padding) return fold ? "kx_nocase_padded" : "kx_padded";
        return fold ? "kx_nocase" : "kx_text";
    }
    void collate_text() {
        if (const char* c = text_collation()) {
            put(" COLLATE ");
            put(c);
        }
    }
    static bool is_temporary(const Node& table) { return temporary_name(table); }
    // A select without tables may name a column before it: the name stands for its expression.
    std::vector<std::pair<std::string, std::string>>* select_aliases_ = nullptr;

    // National values apart from character values (print_national.cpp), by the set resolution
    // gave each expression.
    Resolution resolved_;
    bool national(const Node& e) const { return resolved_.set_of(e) == TextSet::National; }
    // The expression as an operand that is a national value: as it is when it is one, else its
    // text taken from the database's set.
    bool as_national(const Node& e);
    // The expression (as an operand: parenthesised unless a term), marked national when it gives a
    // national value, for the functions that read a value's set by its mark.
    bool national_marked(const Node& e, bool as_operand);
    // The national form of the database's collation of characters.
    const char* national_collation() const;
    // The first value of a comparison some value of which is national, as a national value under
    // the national collation (a national column keeps its own).
    bool national_left(const Node& e);
    // A comparison of two values either of which is national: both compared as national values.
    // *done when printed.
    bool national_comparison(const Node& a, const Node& b, const char* op, bool* done);
    // A host value's marker just printed: noted with the set the statement takes it in.
    void note_host_set(const Node& n);

    bool query(const Node& n);
    bool with(const Node* w);
    bool select(const Node& n);
    // Names only (columns of a table, of a key): never terms.
    void names(const Node& list) {
        put("(");
        for (size_t i = 0; i < list.kids.size(); ++i) {
            if (i) put(", ");
            name(list.kids[i]->value);
        }
        put(")");
    }
    // A host value's marker (or a lifted value's), about to be printed: noted where it goes.
    void note_marker(size_t size) {
        if (!context_.hosts) return;
        context_.hosts->markers.push_back({out_.size(), size});
    }
    bool limit(const Node& top);
    // The dialect reads a chain of any length; the engine nests a chain one level per operand and
    // takes no more than 1000 levels, nor more than 127 arguments to a function. A long chain of
    // an operator whose grouping does not change its value is printed as balanced groups, a long
    // concatenation as concatenations of parts.
    static constexpr size_t kFlatChain = 64;
    bool chain(Node* const* operands, size_t count, const char* op, bool regroup) {
        if (!regroup || count <= kFlatChain) {
            for (size_t i = 0; i < count; ++i) {
                if (i) put(op);
                if (!operand(*operands[i])) return false;
            }
            return true;
        }
        const size_t half = count / 2;
        put("(");
        if (!chain(operands, half, op, regroup)) return false;
        put(")");
        put(op);
        put("(");
        if (!chain(operands + half, count - half, op, regroup)) return false;
        put(")");
        return true;
    }
    // + - * / as functions of ours of any number of operands, applied left to right: exact on
    // exact values, an overflow where the engine would give a double (see decimals.cpp). A long
    // chain of + or * is grouped as chain() does; one of - or / as calls of calls.
    static const char* arithmetic_function(int op);
    bool arithmetic(Node* const* operands, size_t count, const char* fn, bool regroup) {
        if (count == 1) return expr(*operands[0]);
        if (regroup && count > kFlatChain) {
            const size_t half = count / 2;
            put(fn);
            put("(");
            if (!arithmetic(operands, half, fn, regroup)) return false;
            put(", ");
            if (!arithmetic(operands + half, count - half, fn, regroup)) return false;
            put(")");
            return true;
        }
        // The first call takes kFlatChain operands, each further call the one before and
        // kFlatChain - 1 more.
        const size_t calls =
            count <= kFlatChain ? 1 : 1 + (count - kFlatChain + kFlatChain - 2) / (kFlatChain - 1);
        for (size_t i = 0; i < calls; ++i) {
            put(fn);
            put("(");
        }
        for (size_t i = 0; i < count; ++i) {
            if (i) put(", ");
            if (!expr(*operands[i])) return false;
            const bool last_of_call =
                i + 1 == count || (i + 1 >= kFlatChain && (i + 1 - kFlatChain) % (kFlatChain - 1) == 0);
            if (last_of_call) put(")");
        }
        return true;
    }
    bool concat(Node* const* operands, size_t count) {
        put("kx_concat(");
        if (count <= kFlatChain) {
            for (size_t i = 0; i < count; ++i) {
                if (i) put(", ");
                if (!national_marked(*operands[i], false)) return false;
            }
        } else {
            // A part that is all nulls gives a null, which the whole then counts as empty: the
            // parts join as the operands would.
            const size_t half = count / 2;
            if (!concat(operands, half)) return false;
            put(", ");
            if (!concat(operands + half, count - half)) return false;
        }
        put(")");
        return true;
    }
    bool key_join(const Node& n);
    bool dialect_call(const Node& n, bool* done);
    bool argument(const Node& call, const Node& a);
    bool joined_rows(const Node& n);
    // The tables a FROM clause names, as a KEY JOIN looks for their keys.
    bool table_names(const Node& n, std::vector<TableName>* out) {
        if (n.kind == Kind::TableRef) {
            const TableRefNode ref(n);
            const Node& t = *ref.table();
            TableName name{NameNode(t).qualifier(), t.value, ref.alias() ? ref.alias()->value : t.value,
                           t.value};
            if (!engine_name(t, false, &name.stored)) return false;
            out->push_back(std::move(name));
        } else if (n.kind == Kind::Join) {
            const JoinNode join(n);
            return table_names(*join.left(), out) && table_names(*join.right(), out);
        }
        return true;
    }
    // A table's name in the engine and whether the engine's schema must name it (an owner was
    // written, or it is another owner's than the one its name alone finds).
    bool engine_name(const Node& t, bool creating, std::string* stored, bool* in_schema = nullptr) {
        bool in = false, needs_schema = false;
        int32_t code = 0;
        std::string why;
        if (!engine_table_name(context_, t, creating, stored, &in, &code, &why, &needs_schema)) {
            if (ok_ && needs_schema) error_.needs_schema = true;
            if (ok_ && !needs_schema) error_.code = code;
            return fail(t, why);
        }
        if (in_schema) *in_schema = in;
        return true;
    }
    // A table a statement names, by its engine name; correlate: the name as written then stands for
    // it in the statement (owner.table.column, table.column).
    bool table(const Node& t, bool creating, bool correlate) {
        std::string stored;
        bool in_schema = false;
        if (!engine_name(t, creating, &stored, &in_schema)) return false;
        if (!in_schema) {
            name(stored);
            return true;
        }
        put("\"SYS\".");
        name(stored);
        if (correlate && stored != t.value) {
            put(" AS ");
            name(t.value);
        }
        return true;
    }
    // The columns of a table an INSERT ... ON EXISTING names, with its primary key.
    // The columns whose values INSERT or UPDATE give the form of their column (exact ones); none
    // when the context cannot say. A table it does not find is left to the engine to report.
    bool target_columns(const Node& t, const std::string& stored, bool in_schema,
                        std::vector<TableColumn>* columns) {
        if (!context_.table_columns) {
            if (!context_.once) return true;
            if (ok_) error_.needs_schema = true;
            return fail(t, "The values' forms need the schema");
        }
        int32_t code = 0;
        std::string why;
        context_.table_columns(stored, in_schema, columns, &code, &why);
        return true;
    }
    // The value as its column holds it (decimals.cpp): an exact column's value cut to its scale, a
    // REAL's what a float holds, a moment's fraction in one form, an integer in the type's range, a
    // text no longer than its column, in the column's set. value prints the value itself; national:
    // it gives a national value.
    template <typename Value>
    bool fit(const TableColumn* column, Value value, bool national = false) {
        if (context_.national_apart && column && column->character && (column->national || national)) {
            // A national column's value in the national set (kx_nchar converts a value without the
            // mark from the database's), a national value into a character column in the
            // database's (kx_chars converts a marked one, the characters the set lacks
            // substituted); either no longer than the column, counted in its own set.
            put(column->national ? "kx_nchar(" : "kx_chars(");
            if (national) put("kx_national(");
            if (!value()) return false;
            if (national) put(")");
            put(", ");
            out_ += std::to_string(column->form == TableColumn::Chars ? column->highest : 0);
            put(")");
            return true;
        }
        if (!column || (column->form == TableColumn::Plain && !column->precision)) return value();
        switch (column->form) {
            case TableColumn::Single:
                put("kx_single(");
                break;
            case TableColumn::Moment:
                put("kx_moment(");
                break;
            case TableColumn::Integer:
                put("kx_integer(");
                break;
            case TableColumn::Chars:
                put("kx_chars(");
                break;
            case TableColumn::Uuid:
                put("kx_uuid(");
                break;
            case TableColumn::Bits:
                put("kx_bits(");
                break;
            default:
                put("kx_exact(");
                break;
        }
        if (!value()) return false;
        if (column->form == TableColumn::Integer) out_ += ", " + std::to_string(column->lowest);
        if (column->form == TableColumn::Integer || column->form == TableColumn::Chars ||
            column->form == TableColumn::Bits)
            out_ += ", " + std::to_string(column->highest);
        if (column->form == TableColumn::Integer && column->needs_value)
            out_ += ", " + text_literal(column->name);
        if (column->form == TableColumn::Plain)
            out_ += ", " + std::to_string(column->precision) + ", " + std::to_string(column->scale);
        put(")");
        return true;
    }
    bool value_for(const Node& value, const TableColumn* column) {
        PrintedHosts* hosts = context_.hosts;
        // A host value the statement takes in the national set is bound in it (note_host_set).
        const bool national_value = national(value);
        const bool other_set = context_.national_apart && column && (column->national || national_value);
        if (!hosts || value.kind != Kind::HostValue || !column || other_set ||
            (column->form != TableColumn::Integer && column->form != TableColumn::Chars))
            return fit(
                column, [&] { return expr(value); }, national_value);
        // A host value straight into its column: the fitting call around it is noted.
        const size_t call_at = out_.size(), marker = hosts->markers.size();
        if (!fit(column, [&] { return expr(value); })) return false;
        if (hosts->markers.size() == marker + 1)
            hosts->fitted.push_back({call_at, out_.size(), marker, column->form, column->lowest,
                                     column->highest, column->needs_value});
        return true;
    }
    static const TableColumn* column_named(const std::vector<TableColumn>& columns, const std::string& name) {
        for (const TableColumn& c : columns)
            if (same_name(c.name, name)) return &c;
        return nullptr;
    }
    bool table_columns(const Node& t, const std::string& stored, bool in_schema,
                       std::vector<TableColumn>* columns) {
        if (!context_.table_columns) {
            if (ok_) error_.needs_schema = true;
            return fail(t, "ON EXISTING needs the schema");
        }
        int32_t code = 0;
        std::string why;
        if (!context_.table_columns(stored, in_schema, columns, &code, &why)) {
            if (ok_) error_.code = code;
            return fail(t, why);
        }
        return true;
    }
    // A table a foreign key refers to: the engine names it without its schema.
    bool referenced(const Node& t) {
        std::string stored;
        if (!engine_name(t, false, &stored)) return false;
        name(stored);
        return true;
    }
    bool tables(const Node& n);
    bool expr(const Node& n);
    bool operand(const Node& n);
    bool list(const Node& n, bool parenthesised);
    bool type(const Node& n) {
        out_ += n.value;
        return true;
    }
    bool insert(const Node& n);
    bool update(const Node& n);
    bool remove(const Node& n);
    bool rows(const Node& table, const Node* where, const Node* first);
    bool create_table(const Node& n);
    // Where a column is defined: its table's schema and engine name, and whether the table's own
    // PRIMARY KEY clause names it (key_here: the column alone, printed with the column instead).
    struct ColumnPlace {
        std::string schema, table;
        std::vector<std::string> table_key;
        bool key_here = false;
    };
    bool column_def(const Node& n, const ColumnPlace* place = nullptr);
    static bool row_number(const Node& column, bool in_table_key);
    static bool integer_type(const std::string& type);
    bool table_constraint(const Node& n);
    bool create_index(const Node& n);
    bool create_view(const Node& n);
    bool drop(const Node& n);
    bool alter(const Node& n);

    const PrintContext& context_;
    Out out_;
    PrintError& error_;
    bool ok_ = true;
    // Each marker of the text is a host value of its own, though two have one name: a repeated
    // name gets a suffix the engine reads as part of it ("::2"). A node printed twice keeps its own.
    std::map<const Node*, std::string> host_markers_;
    std::map<std::string, int> host_names_;
};

}  // namespace printing
}  // namespace sql
}  // namespace esqlrt
