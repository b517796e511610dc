#include "printer.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "grammar.h"
#include "parts.h"

namespace esqlrt {
namespace sql {
namespace {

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

}  // namespace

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
    for (const Range& r : kRanges)
        if (base == r.name) {
            *lowest = r.lowest;
            *highest = r.highest;
            return true;
        }
    return false;
}

namespace {

// TIMESTAMP, DATETIME, TIME.
bool moment_type(const std::string& type) {
    std::string base = type.substr(0, type.find('('));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    return iequal(base, "TIMESTAMP") || iequal(base, "DATETIME") || iequal(base, "TIME");
}

// Such a literal is given to the engine as its text, which exact columns and arithmetic take
// digit for digit.
bool long_number(const Node& n) {
    return n.kind == Kind::Literal && sql::long_number(LiteralNode(n).type(), n.value);
}

class Printer {
  public:
    Printer(const PrintContext& context, std::string* out, PrintError* error)
        : context_(context), out_(*out), error_(*error) {}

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
    void put(const char* s) { out_ += s; }
    void name(const std::string& s) {
        // The engine ends a name at a NUL byte: such a name (an alias written as a literal) is refused.
        if (s.find('\0') != std::string::npos && ok_) {
            ok_ = false;
            error_.text = "A name cannot hold a NUL byte";
            error_.offset = 0;
        }
        append_quoted(&out_, s);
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
    static bool is_temporary(const Node& table) { return !table.value.empty() && table.value[0] == '#'; }
    static bool same_name(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            const char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 32) : a[i];
            const char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 32) : b[i];
            if (x != y) return false;
        }
        return true;
    }
    // A select without tables may name a column before it: the name stands for its expression.
    std::vector<std::pair<std::string, std::string>>* select_aliases_ = nullptr;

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
    // The text an operand prints as, apart.
    bool operand_text(const Node& n, std::string* text) {
        std::string saved;
        saved.swap(out_);
        bool ok = operand(n);
        text->swap(out_);
        out_.swap(saved);
        return ok;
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
                if (!expr(*operands[i])) return false;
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
        const std::string owner = NameNode(t).qualifier();
        if (in_schema) *in_schema = false;
        *stored = t.value;
        if (iequal(owner, "SYS") || (owner.empty() && (!context_.table || is_temporary(t)))) {
            if (in_schema) *in_schema = !owner.empty();
            return true;
        }
        if (!context_.table) {
            if (ok_) error_.needs_schema = true;
            return fail(t, "A table named with its owner needs the schema");
        }
        int32_t code = 0;
        std::string why;
        if (!context_.table(owner, t.value, creating, stored, &code, &why)) {
            if (ok_) error_.code = code;
            return fail(t, why);
        }
        if (in_schema) *in_schema = !owner.empty() || *stored != t.value;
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
    // text no longer than its column. value prints the value itself.
    template <typename Value>
    bool fit(const TableColumn* column, Value value) {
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
            default:
                put("kx_exact(");
                break;
        }
        if (!value()) return false;
        if (column->form == TableColumn::Integer) out_ += ", " + std::to_string(column->lowest);
        if (column->form == TableColumn::Integer || column->form == TableColumn::Chars)
            out_ += ", " + std::to_string(column->highest);
        if (column->form == TableColumn::Integer && column->needs_value)
            out_ += ", " + text_literal(column->name);
        if (column->form == TableColumn::Plain)
            out_ += ", " + std::to_string(column->precision) + ", " + std::to_string(column->scale);
        put(")");
        return true;
    }
    bool value_for(const Node& value, const TableColumn* column) {
        return fit(column, [&] { return expr(value); });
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
    std::string& out_;
    PrintError& error_;
    bool ok_ = true;
    // Each marker of the text is a host value of its own, though two have one name: a repeated
    // name gets a suffix the engine reads as part of it ("::2"). A node printed twice keeps its own.
    std::map<const Node*, std::string> host_markers_;
    std::map<std::string, int> host_names_;
};

bool Printer::statement(const Node& n) {
    switch (n.kind) {
        case Kind::Query:
            return query(n);
        case Kind::Insert:
            return insert(n);
        case Kind::Update:
            return update(n);
        case Kind::Delete:
            return remove(n);
        case Kind::CreateTable:
            return create_table(n);
        case Kind::CreateIndex:
            return create_index(n);
        case Kind::CreateView:
            return create_view(n);
        case Kind::Drop:
            return drop(n);
        case Kind::AlterTable:
            return alter(n);
        case Kind::Transaction:
            switch (TransactionNode(n).end()) {
                case End::Commit:
                    put("COMMIT");
                    return true;
                case End::Rollback:
                    put("ROLLBACK");
                    return true;
                case End::Savepoint:
                    put("SAVEPOINT ");
                    break;
                case End::RollbackToSavepoint:
                    put("ROLLBACK TO SAVEPOINT ");
                    break;
                case End::ReleaseSavepoint:
                    put("RELEASE SAVEPOINT ");
                    break;
                default:
                    return fail(n, "BEGIN TRANSACTION is run by the server");
            }
            name(n.value);
            return true;
        case Kind::SetVariable:
            put("SELECT ");
            return expr(*SetVariableNode(n).expression());
        default:
            return fail(n, "Statement not supported");
    }
}

// TOP n START AT m: rows m .. m+n-1.
bool Printer::limit(const Node& n) {
    const LimitNode top(n);
    put(" LIMIT ");
    if (!operand(*top.count())) return false;
    if (top.offset()) {
        put(" OFFSET ");
        if (!operand(*top.offset())) return false;
        if (top.start_at()) put(" - 1");
    }
    return true;
}

bool Printer::with(const Node* w) {
    if (!w) return true;
    put(WithNode(w).recursive() ? "WITH RECURSIVE " : "WITH ");
    for (size_t i = 0; i < w->kids.size(); ++i) {
        const CteNode cte(w->kids[i]);
        if (i) put(", ");
        name(cte.name()->value);
        if (cte.columns()) names(*cte.columns());
        put(" AS (");
        if (!query(*cte.query())) return false;
        put(")");
    }
    put(" ");
    return true;
}

bool Printer::query(const Node& n) {
    const QueryNode q(n);
    if (!with(q.with())) return false;
    const Node& body = *q.body();
    const Node* order = q.order();
    const Node* last = q.limit();
    const Node* top = body.kind == Kind::Select ? SelectNode(body).top() : nullptr;
    if (top && last) return fail(*last, "A query takes TOP or LIMIT, not both");
    if (body.kind == Kind::Select) {
        if (!select(body)) return false;
    } else {
        // A compound: each branch with its own TOP is a query of its own.
        struct Walk {
            Printer& p;
            bool branch(const Node& b) {
                if (b.kind == Kind::Compound) {
                    const CompoundNode compound(b);
                    if (!branch(*compound.left())) return false;
                    static const char* const kOps[] = {"", " UNION ", " UNION ALL ", " EXCEPT ",
                                                       " INTERSECT "};
                    p.put(kOps[compound.op()]);
                    return branch(*compound.right());
                }
                const Node* top = SelectNode(b).top();
                if (!top) return p.select(b);
                p.put("SELECT * FROM (");
                if (!p.select(b) || !p.limit(*top)) return false;
                p.put(")");
                return true;
            }
        } walk{*this};
        if (!walk.branch(body)) return false;
    }
    if (order) {
        put(" ORDER BY ");
        for (size_t i = 0; i < order->kids.size(); ++i) {
            if (i) put(", ");
            const SortNode s(order->kids[i]);
            if (!expr(*s.expression())) return false;
            if (s.descending()) put(" DESC");
        }
    }
    if (top && body.kind == Kind::Select) return limit(*top);
    if (last) return limit(*last);
    return true;
}

bool Printer::select(const Node& n) {
    const SelectNode select(n);
    if (select.into() && !context_.select_into)
        return fail(*select.into(), "SELECT ... INTO is not supported");
    put(select.distinct() ? "SELECT DISTINCT " : "SELECT ");
    const Node& columns = *select.columns();
    std::vector<std::pair<std::string, std::string>> aliases;
    struct Scope {
        Printer& p;
        std::vector<std::pair<std::string, std::string>>* outer;
        ~Scope() { p.select_aliases_ = outer; }
    } scope{*this, select_aliases_};
    select_aliases_ = select.from() ? nullptr : &aliases;
    for (size_t i = 0; i < columns.kids.size(); ++i) {
        if (i) put(", ");
        const Node& c = *columns.kids[i];
        if (c.kind == Kind::Star) {
            // owner.table.*: the table stands for itself, its owner aside.
            if (const Node* table = StarNode(c).qualifier()) {
                name(table->value);
                out_ += '.';
            }
            put("*");
            continue;
        }
        const ColumnNode column(c);
        const Node& e = *column.expression();
        size_t at = out_.size();
        if (!expr(e)) return false;
        // A column without a name of its own is named by its text, as it was sent.
        if (const Node* alias = column.alias()) {
            if (select_aliases_) select_aliases_->emplace_back(alias->value, out_.substr(at));
            put(" AS ");
            name(alias->value);
        } else if (e.kind != Kind::Name || out_.compare(at, 1, "\"") != 0) {
            // Named by its text as sent; a NUL byte in a literal there cannot be part of a name.
            std::string text = c.value;
            text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
            put(" AS ");
            name(text);
        }
    }
    if (select.from()) {
        put(" FROM ");
        if (!tables(*select.from())) return false;
    }
    if (select.where()) {
        put(" WHERE ");
        if (!expr(*select.where())) return false;
    }
    if (select.group()) {
        put(" GROUP BY ");
        if (!list(*select.group(), false)) return false;
    }
    if (select.having()) {
        put(" HAVING ");
        if (!expr(*select.having())) return false;
    }
    return true;
}

bool Printer::tables(const Node& n) {
    switch (n.kind) {
        case Kind::TableRef: {
            const TableRefNode ref(n);
            const Node& t = *ref.table();
            const Node* alias = ref.alias();
            // DUMMY without an owner is SYS's, unless the user or a group of the user has one.
            std::string own;
            const bool sys_dummy =
                is_dummy(t) || (t.kind == Kind::Name && !NameNode(t).qualified() &&
                                iequal(t.value, "DUMMY") && engine_name(t, false, &own) && own == t.value);
            if (!ok_) return false;
            if (sys_dummy) {
                // The one-row table: one column, dummy_col.
                put("(SELECT 0 AS \"dummy_col\") AS ");
                name(alias ? alias->value : t.value);
                return true;
            }
            if (!table(t, false, !alias)) return false;
            if (alias) {
                put(" AS ");
                name(alias->value);
            }
            return true;
        }
        case Kind::TableCall: {
            // A procedure read as a table, by the engine's function that calls it.
            const TableCallNode call(n);
            const Node& f = *call.function();
            if (!context_.table_call) {
                if (ok_) error_.needs_schema = true;
                return fail(n, "A procedure in FROM needs the schema");
            }
            std::string function, why;
            int32_t code = 0;
            if (!context_.table_call(NameNode(f).qualifier(), f.value, &function, &code, &why)) {
                if (ok_) error_.code = code;
                return fail(n, why);
            }
            name(function);
            if (!list(*call.arguments(), true)) return false;
            put(" AS ");
            name(call.alias() ? call.alias()->value : f.value);
            return true;
        }
        case Kind::SubqueryRef: {
            const SubqueryRefNode sub(n);
            put("(");
            if (!query(*sub.query())) return false;
            put(")");
            if (sub.alias()) {
                put(" AS ");
                name(sub.alias()->value);
            }
            return true;
        }
        case Kind::Join: {
            const JoinNode join(n);
            // JOIN without ON or USING joins by the foreign key, as KEY JOIN does.
            const bool keyed = (join.type() == JoinType::Inner || join.type() == JoinType::Left) &&
                               !join.on() && !join.using_columns();
            if (join.type() == JoinType::Key || join.type() == JoinType::KeyLeft || keyed) return key_join(n);
            put("(");
            if (!tables(*join.left())) return false;
            static const char* const kJoins[] = {"",
                                                 ", ",
                                                 " JOIN ",
                                                 " LEFT JOIN ",
                                                 " RIGHT JOIN ",
                                                 " FULL JOIN ",
                                                 " CROSS JOIN ",
                                                 " NATURAL JOIN "};
            put(kJoins[join.type()]);
            if (!tables(*join.right())) return false;
            if (join.on()) {
                put(" ON ");
                if (!expr(*join.on())) return false;
            } else if (join.using_columns()) {
                put(" USING ");
                names(*join.using_columns());
            }
            put(")");
            return true;
        }
        default:
            return fail(n, "Not a table");
    }
}

// The join's condition comes from the catalogue's foreign keys (and any ON given with it).
bool Printer::key_join(const Node& n) {
    if (!context_.key_join) {
        if (ok_) error_.needs_schema = true;
        return fail(n, "KEY JOIN needs the schema");
    }
    const JoinNode join(n);
    std::vector<TableName> left, right;
    if (!table_names(*join.left(), &left) || !table_names(*join.right(), &right)) return false;
    std::string on, why;
    int32_t code = 0;
    if (!context_.key_join(left, right, &on, &code, &why)) {
        if (ok_) error_.code = code;
        return fail(n, why);
    }
    put("(");
    if (!tables(*join.left())) return false;
    put(join.type() == JoinType::KeyLeft || join.type() == JoinType::Left ? " LEFT JOIN " : " JOIN ");
    if (!tables(*join.right())) return false;
    put(" ON (");
    out_ += on;
    put(")");
    if (join.on()) {
        put(" AND (");
        if (!expr(*join.on())) return false;
        put(")");
    }
    put(")");
    return true;
}

// The dialect's functions whose meaning the engine writes otherwise; *done when one was printed.
bool Printer::dialect_call(const Node& n, bool* done) {
    const CallNode call(n);
    const std::string& f = call.function()->value;
    const Kids arg = call.arguments();
    const size_t args = arg.size();
    if (NameNode(call.function()).qualified() || call.star()) return true;
    *done = true;
    if (args == 0 && iequal(f, "NOW")) {
        // One moment for the whole statement, as CURRENT TIMESTAMP.
        put("CURRENT_TIMESTAMP");
        return true;
    }
    if (args == 0 && iequal(f, "USER_NAME")) {
        put("connection_property('Userid')");
        return true;
    }
    if (args == 3 && iequal(f, "IFNULL")) {
        // The second value when the first is null, else the third.
        put("CASE WHEN ");
        if (!operand(*arg[0])) return false;
        put(" IS NULL THEN ");
        if (!expr(*arg[1])) return false;
        put(" ELSE ");
        if (!expr(*arg[2])) return false;
        put(" END");
        return true;
    }
    if (args == 1 && iequal(f, "SUM")) {
        // Exact on exact values (see decimals.cpp).
        put(call.distinct() ? "kx_sum(DISTINCT " : "kx_sum(");
        if (!expr(*arg[0])) return false;
        put(")");
        return true;
    }
    if ((args == 1 || args == 2) && iequal(f, "LIST")) {
        // The values that are not null, in the order the rows come, each after a delimiter
        // (a comma unless one is given).
        put(call.distinct() ? "group_concat(DISTINCT " : "group_concat(");
        for (size_t i = 0; i < args; ++i) {
            if (i) put(", ");
            if (!expr(*arg[i])) return false;
        }
        put(")");
        return true;
    }
    *done = false;
    return true;
}

bool Printer::list(const Node& n, bool parenthesised) {
    if (parenthesised) put("(");
    for (size_t i = 0; i < n.kids.size(); ++i) {
        if (i) put(", ");
        if (!expr(*n.kids[i])) return false;
    }
    if (parenthesised) put(")");
    return true;
}

// An operand of an operator: parenthesised unless it is a term.
bool Printer::operand(const Node& n) {
    switch (n.kind) {
        case Kind::Literal:
        case Kind::HostValue:
        case Kind::Name:
        case Kind::Call:
        case Kind::Concat:
        case Kind::Paren:
        case Kind::Subquery:
        case Kind::Cast:
        case Kind::Current:
        case Kind::Case:
        case Kind::Exists:
            return expr(n);
        default:
            put("(");
            if (!expr(n)) return false;
            put(")");
            return true;
    }
}

const char* Printer::arithmetic_function(int op) {
    switch (op) {
        case TK_PLUS:
            return "kx_add";
        case TK_MINUS:
            return "kx_sub";
        case TK_STAR:
            return "kx_mul";
        case TK_SLASH:
            return "kx_div";
        default:
            return nullptr;
    }
}

// A comparison of a text literal with a value that is no column, nor collated: the engine would
// compare them byte for byte.
bool texts_apart(int op, const Node& a, const Node& b) {
    if (op != TK_LT && op != TK_GT && op != TK_LE && op != TK_GE && op != TK_EQ && op != TK_NE) return false;
    auto text = [](const Node& n) {
        return n.kind == Kind::Literal && LiteralNode(n).type() == LiteralType::Text;
    };
    auto apart = [](const Node& n) { return n.kind != Kind::Name && n.kind != Kind::Collate; };
    return (text(a) || text(b)) && apart(a) && apart(b);
}

const char* operator_text(int op) {
    switch (op) {
        case TK_AND:
            return " AND ";
        case TK_OR:
            return " OR ";
        case TK_LT:
            return " < ";
        case TK_GT:
            return " > ";
        case TK_LE:
            return " <= ";
        case TK_GE:
            return " >= ";
        case TK_EQ:
            return " = ";
        case TK_NE:
            return " <> ";
        case TK_BITAND:
            return " & ";
        case TK_BITOR:
            return " | ";
        case TK_PLUS:
            return " + ";
        case TK_MINUS:
            return " - ";
        case TK_STAR:
            return " * ";
        case TK_SLASH:
            return " / ";
        case TK_REM:
            return " % ";
        default:
            return nullptr;
    }
}

bool Printer::expr(const Node& n) {
    switch (n.kind) {
        case Kind::Literal:
            if (n.slot) {
                // Lifted out of a shaped statement: bound as what it would be written as below.
                const bool read = LiteralNode(n).type() == LiteralType::Real && !long_number(n);
                put(read ? "kx_real(?" : "?");
                out_ += std::to_string(n.slot);
                if (read) put(")");
                return true;
            }
            switch (LiteralNode(n).type()) {
                case LiteralType::Null:
                    put("NULL");
                    break;
                case LiteralType::Text:
                    out_ += text_literal(n.value);
                    break;
                case LiteralType::Binary:
                    put("X'");
                    out_ += n.value;
                    put("'");
                    break;
                case LiteralType::Real:
                    if (long_number(n)) {
                        out_ += text_literal(n.value);
                        break;
                    }
                    // Read by the server itself: the engine's reading misses the nearest double.
                    put("kx_real('");
                    out_ += n.value;
                    put("')");
                    break;
                default:
                    out_ += long_number(n) ? text_literal(n.value) : n.value;
                    break;
            }
            return true;
        case Kind::HostValue: {
            if (n.value == ":?" || n.value[0] != ':') {
                out_ += n.value == ":?" ? "?" : n.value;
                return true;
            }
            auto [at, added] = host_markers_.emplace(&n, n.value);
            if (added) {
                const int seen = host_names_[n.value]++;
                if (seen) at->second += "::" + std::to_string(seen + 1);
            }
            out_ += at->second;
            return true;
        }
        case Kind::Name: {
            // Global variables and the earlier columns of a select without tables.
            if (!NameNode(n).qualified() && n.value.compare(0, 2, "@@") == 0 && n.value.size() > 2) {
                out_ += "kx_global(" + text_literal(n.value.substr(2)) + ")";
                return true;
            }
            if (!NameNode(n).qualified() && select_aliases_)
                for (const auto& [alias, text] : *select_aliases_)
                    if (same_name(alias, n.value)) {
                        out_ += "(" + text + ")";
                        return true;
                    }
            std::string term;
            if (!NameNode(n).qualified() && context_.name_term && context_.name_term(n.value, &term)) {
                out_ += term;
                return true;
            }
            // owner.table.column: the table stands for itself in the statement, its owner aside.
            if (NameNode(n).qualified()) {
                name(NameNode(n).qualifier());
                out_ += '.';
            }
            name(n.value);
            return true;
        }
        case Kind::Paren:
            put("(");
            if (!expr(*ParenNode(n).expression())) return false;
            put(")");
            return true;
        case Kind::Subquery:
            put("(");
            if (!query(*SubqueryNode(n).query())) return false;
            put(")");
            return true;
        case Kind::Exists:
            put("EXISTS (");
            if (!query(*SubqueryNode(n).query())) return false;
            put(")");
            return true;
        case Kind::Binary: {
            const BinaryNode binary(n);
            const auto& operands = binary.operands();
            if (binary.op() == TK_BITXOR) {
                // The engine has no exclusive or: (a | b) - (a & b), left to right.
                std::string acc, right;
                if (!operand_text(*operands[0], &acc)) return false;
                for (size_t i = 1; i < operands.size(); ++i) {
                    if (!operand_text(*operands[i], &right)) return false;
                    acc = "((" + acc + " | " + right + ") - (" + acc + " & " + right + "))";
                    // Each operand doubles the text: a long chain is refused, not grown without end.
                    if (acc.size() > (1u << 20)) return fail(n, "The expression is too complex");
                }
                out_ += acc;
                return true;
            }
            const int o = binary.op();
            if (const char* fn = arithmetic_function(o))
                return arithmetic(operands.data(), operands.size(), fn, o == TK_PLUS || o == TK_STAR);
            const char* op = operator_text(binary.op());
            if (!op) return fail(n, "Operator not supported");
            if (operands.size() == 2 && texts_apart(o, *operands[0], *operands[1])) {
                // Texts without a column's collation compare by the database's case rule too.
                if (context_.text_case == PrintContext::Case::Unknown && context_.once) {
                    if (ok_) error_.needs_schema = true;
                    return fail(n, "Comparing texts needs the database's case rule");
                }
                if (!operand(*operands[0])) return false;
                if (context_.text_case == PrintContext::Case::Insensitive) put(" COLLATE NOCASE");
                put(op);
                return operand(*operands[1]);
            }
            const bool regroup =
                o == TK_AND || o == TK_OR || o == TK_PLUS || o == TK_STAR || o == TK_BITAND || o == TK_BITOR;
            return chain(operands.data(), operands.size(), op, regroup);
        }
        case Kind::Concat: {
            // The dialect's concatenation: a null operand counts as empty.
            const auto& operands = BinaryNode(n).operands();
            return concat(operands.data(), operands.size());
        }
        case Kind::Unary: {
            const UnaryNode unary(n);
            const int op = unary.op();
            if (op == TK_MINUS && long_number(*unary.operand())) {
                out_ += text_literal("-" + unary.operand()->value);
                return true;
            }
            put(op == TK_MINUS ? "-" : op == TK_PLUS ? "+" : op == TK_BITNOT ? "~" : "NOT ");
            return operand(*unary.operand());
        }
        case Kind::Collate: {
            const CollateNode collate(n);
            if (!operand(*collate.expression())) return false;
            put(" COLLATE ");
            name(collate.collation()->value);
            return true;
        }
        case Kind::IsNull: {
            const IsNullNode is_null(n);
            if (!operand(*is_null.operand())) return false;
            put(is_null.negated() ? " IS NOT NULL" : " IS NULL");
            return true;
        }
        case Kind::In: {
            const InNode in(n);
            if (!operand(*in.operand())) return false;
            put(in.negated() ? " NOT IN " : " IN ");
            if (in.set()->kind == Kind::Query) {
                put("(");
                if (!query(*in.set())) return false;
                put(")");
                return true;
            }
            return list(*in.set(), true);
        }
        case Kind::Between: {
            const BetweenNode between(n);
            if (!operand(*between.operand())) return false;
            put(between.negated() ? " NOT BETWEEN " : " BETWEEN ");
            if (!operand(*between.low())) return false;
            put(" AND ");
            return operand(*between.high());
        }
        case Kind::Like: {
            const LikeNode like(n);
            if (!operand(*like.operand())) return false;
            put(like.negated() ? " NOT " : " ");
            put(like.op() == TK_GLOB ? "GLOB " : "LIKE ");
            if (!operand(*like.pattern())) return false;
            if (like.escape()) {
                put(" ESCAPE ");
                return operand(*like.escape());
            }
            return true;
        }
        case Kind::Case: {
            const CaseNode c(n);
            put("CASE");
            if (c.operand()) {
                put(" ");
                if (!expr(*c.operand())) return false;
            }
            for (size_t i = 0; i < c.whens(); ++i) {
                put(" WHEN ");
                if (!expr(*c.when(i))) return false;
                put(" THEN ");
                if (!expr(*c.then(i))) return false;
            }
            if (c.otherwise()) {
                put(" ELSE ");
                if (!expr(*c.otherwise())) return false;
            }
            put(" END");
            return true;
        }
        case Kind::Cast: {
            const CastNode cast(n);
            int precision = 0, scale = 0;
            if (exact_type(cast.type()->value, &precision, &scale)) {
                put("kx_decimal(");
                if (!expr(*cast.expression())) return false;
                out_ += ", " + std::to_string(precision) + ", " + std::to_string(scale) + ")";
                return true;
            }
            int64_t lowest = 0, highest = 0;
            if (integer_range(cast.type()->value, &lowest, &highest)) {
                // A text that spells no number is an error, not 0; a value beyond the type an overflow.
                put("kx_integer(");
                if (!expr(*cast.expression())) return false;
                out_ += ", " + std::to_string(lowest) + ", " + std::to_string(highest) + ")";
                return true;
            }
            put("CAST(");
            if (!expr(*cast.expression())) return false;
            put(" AS ");
            type(*cast.type());
            put(")");
            return true;
        }
        case Kind::Call: {
            bool done = false;
            if (!dialect_call(n, &done)) return false;
            if (done) return true;
            // Another user's function has a name of its own in the engine: the server makes it
            // known as "owner.name" when first called. dbo's and SYS's are the server's, by name.
            const CallNode call(n);
            const Node& f = *call.function();
            const std::string& owner = NameNode(f).owner();
            if (NameNode(f).qualified() && !iequal(owner, "dbo") && !iequal(owner, "SYS"))
                name(owner + "." + f.value);
            else
                function_name(f.value);
            put(call.distinct() ? "(DISTINCT " : "(");
            if (call.star()) put("*");
            const Kids args = call.arguments();
            for (size_t i = 0; i < args.size(); ++i) {
                if (i) put(", ");
                if (!expr(*args[i])) return false;
            }
            put(")");
            return true;
        }
        case Kind::Current:
            if (n.value == "USER") {
                put("connection_property('Userid')");
                return true;
            }
            if (n.value == "PUBLISHER") {
                // The user whose id PUBLIC's db_publisher option holds; null when none.
                put("(SELECT u.user_name FROM SYS.SYSOPTIONS o JOIN SYS.SYSUSERPERM u ON CAST(u.user_id AS "
                    "TEXT) = o.setting WHERE o.user_name = 'PUBLIC' AND lower(o.\"option\") = "
                    "'db_publisher')");
                return true;
            }
            out_ += "CURRENT_" + n.value;
            return true;
        default:
            return fail(n, "Expression not supported");
    }
}

// ON EXISTING goes by the primary key alone: a row whose key exists is updated in place or skipped,
// and a clash with any other unique column, a null where none may be, stays an error. The engine's
// own choices (OR REPLACE, OR IGNORE, a conflict without a target) would delete or rename another
// row, or hide the error.
bool Printer::insert(const Node& n) {
    const InsertNode insert(n);
    if (!with(insert.with())) return false;
    const int existing = insert.existing();
    put("INSERT INTO ");
    std::string stored;
    bool in_schema = false;
    if (!engine_name(*insert.table(), false, &stored, &in_schema)) return false;
    if (in_schema) put("\"SYS\".");
    name(stored);
    std::vector<TableColumn> columns;
    if (existing != Existing::None && !table_columns(*insert.table(), stored, in_schema, &columns))
        return false;
    if (existing == Existing::None && !target_columns(*insert.table(), stored, in_schema, &columns))
        return false;
    // An integer key the statement gives no value gets its default, or a null, which its fitting
    // refuses (the engine would number the row).
    std::vector<const TableColumn*> unnamed;
    if (insert.columns())
        for (const TableColumn& c : columns) {
            bool named = false;
            for (const Node* k : insert.columns()->kids) named = named || same_name(k->value, c.name);
            if (c.needs_value && !named) unnamed.push_back(&c);
        }
    auto null_for = [this](const TableColumn* c) {
        return fit(c, [this, c] {
            if (c->default_value.empty()) {
                put("NULL");
            } else {
                // The default as the table's definition holds it.
                put("(");
                out_ += c->default_value;
                put(")");
            }
            return true;
        });
    };
    if (insert.columns()) {
        put(" (");
        for (size_t i = 0; i < insert.columns()->kids.size(); ++i) {
            if (i) put(", ");
            name(insert.columns()->kids[i]->value);
        }
        for (const TableColumn* c : unnamed) {
            put(", ");
            name(c->name);
        }
        put(")");
    }
    const bool upsert =
        existing == Existing::Update || existing == Existing::Skip || existing == Existing::UpdateDefaults;
    const Node& source = *insert.source();
    // The column the k-th value goes to, when known.
    auto target = [&](size_t k) -> const TableColumn* {
        if (insert.columns()) {
            return k < insert.columns()->kids.size() ? column_named(columns, insert.columns()->kids[k]->value)
                                                     : nullptr;
        }
        return k < columns.size() ? &columns[k] : nullptr;
    };
    if (source.kind == Kind::Query) {
        const size_t count = insert.columns() ? insert.columns()->kids.size() : columns.size();
        bool fitted = false;
        for (size_t k = 0; k < count; ++k) {
            const TableColumn* c = target(k);
            fitted = fitted || (c && (c->form != TableColumn::Plain || c->precision));
        }
        if (fitted || !unnamed.empty()) {
            // The query's rows, named by position, each value then fitted to its column as
            // VALUES are (the WHERE keeps the engine from reading an upsert's ON as a join).
            put(" WITH \"kx rows\"(");
            for (size_t k = 0; k < count; ++k) out_ += (k ? ", \"" : "\"") + std::to_string(k + 1) + "\"";
            put(") AS (");
            if (!query(source)) return false;
            put(") SELECT ");
            for (size_t k = 0; k < count; ++k) {
                if (k) put(", ");
                fit(target(k), [&] {
                    put("\"kx rows\".");
                    name(std::to_string(k + 1));
                    return true;
                });
            }
            for (const TableColumn* c : unnamed) {
                put(", ");
                null_for(c);
            }
            put(" FROM \"kx rows\"");
            if (upsert) put(" WHERE true");
        } else {
            // The engine would read the ON of the upsert as the query's join: the query is wrapped.
            put(upsert ? " SELECT * FROM (" : " ");
            if (!query(source)) return false;
            if (upsert) put(") WHERE true");
        }
    } else {
        put(" VALUES ");
        for (size_t i = 0; i < source.kids.size(); ++i) {
            if (i) put(", ");
            const Node& row = *source.kids[i];
            put("(");
            for (size_t k = 0; k < row.kids.size(); ++k) {
                if (k) put(", ");
                if (!value_for(*row.kids[k], target(k))) return false;
            }
            for (const TableColumn* c : unnamed) {
                put(", ");
                null_for(c);
            }
            put(")");
        }
    }
    if (!upsert) return true;
    put(" ON CONFLICT (");
    bool first = true;
    for (const TableColumn& c : columns)
        if (c.key) {
            if (!first) put(", ");
            first = false;
            name(c.name);
        }
    put(")");
    // The columns an existing row takes from the statement: those it names (every column when it
    // names none); with DEFAULTS ON the others too, which the insert gave their defaults.
    auto named = [&insert](const std::string& column) {
        if (!insert.columns()) return true;
        for (const Node* k : insert.columns()->kids)
            if (same_name(k->value, column)) return true;
        return false;
    };
    std::vector<const std::string*> set;
    if (existing != Existing::Skip)
        for (const TableColumn& c : columns)
            if (!c.key && (existing == Existing::UpdateDefaults || named(c.name))) set.push_back(&c.name);
    if (set.empty()) {
        put(" DO NOTHING");
        return true;
    }
    put(" DO UPDATE SET ");
    for (size_t i = 0; i < set.size(); ++i) {
        if (i) put(", ");
        name(*set[i]);
        put(" = excluded.");
        name(*set[i]);
    }
    return true;
}

bool Printer::update(const Node& n) {
    const UpdateNode update(n);
    put("UPDATE ");
    const TableRefNode target(update.target());
    if (!table(*target.table(), false, !target.alias())) return false;
    if (target.alias()) {
        put(" AS ");
        name(target.alias()->value);
    }
    put(" SET ");
    const Node& assigns = *update.assignments();
    const Node* verify = update.verify();
    std::vector<TableColumn> columns;
    {
        std::string stored;
        bool in_schema = false;
        if (!engine_name(*target.table(), false, &stored, &in_schema) ||
            !target_columns(*target.table(), stored, in_schema, &columns))
            return false;
    }
    if (verify && VerifyNode(verify).columns()->kids.size() != VerifyNode(verify).values()->kids.size())
        return fail(*verify, "VERIFY names another number of columns than it has values");
    for (size_t i = 0; i < assigns.kids.size(); ++i) {
        const AssignNode assign(assigns.kids[i]);
        if (i) put(", ");
        // The column of the updated table, however it was qualified.
        name(assign.column()->value);
        put(" = ");
        // The first value is computed once for each row the update changes, from the row as it was:
        // there the row is compared with what the sender saw.
        if (i == 0 && verify) {
            put("kx_verified(");
            const Node& columns = *VerifyNode(verify).columns();
            const Node& values = *VerifyNode(verify).values();
            for (size_t k = 0; k < columns.kids.size(); ++k) {
                put(k ? " AND " : "");
                name(columns.kids[k]->value);
                put(" IS (");
                if (!expr(*values.kids[k])) return false;
                put(")");
            }
            put(", ");
        }
        if (!value_for(*assign.value(), column_named(columns, assign.column()->value))) return false;
        if (i == 0 && verify) put(")");
    }
    if (update.from()) {
        put(" FROM ");
        if (!tables(*update.from())) return false;
    }
    return rows(*target.table(), update.where(), update.first());
}

// WHERE condition; with FIRST or TOP n, the first rows the condition picks.
bool Printer::rows(const Node& table, const Node* where, const Node* first) {
    if (first) {
        put(" WHERE rowid IN (SELECT rowid FROM ");
        if (!this->table(table, false, true)) return false;
    }
    if (where) {
        put(" WHERE ");
        if (!expr(*where)) return false;
    }
    if (!first) return true;
    if (!limit(*first)) return false;
    put(")");
    return true;
}

bool Printer::remove(const Node& n) {
    const DeleteNode del(n);
    put("DELETE FROM ");
    if (!table(*del.table(), false, true)) return false;
    if (del.from()) return joined_rows(n);
    return rows(*del.table(), del.where(), del.top());
}

// DELETE ... FROM tables: the table named again there (by any correlation name) is the one whose
// rows go; else the table stands in the join as the statement's own.
bool Printer::joined_rows(const Node& n) {
    const DeleteNode del(n);
    const Node& target = *del.table();
    const Node* same = nullptr;
    std::vector<const Node*> todo{del.from()};
    while (!todo.empty()) {
        const Node* t = todo.back();
        todo.pop_back();
        if (t->kind == Kind::Join) {
            todo.push_back(JoinNode(t).right());
            todo.push_back(JoinNode(t).left());
            continue;
        }
        if (t->kind != Kind::TableRef) continue;
        const Node& name = *TableRefNode(t).table();
        const bool owners_agree = !NameNode(target).qualified() || !NameNode(name).qualified() ||
                                  same_name(NameNode(target).qualifier(), NameNode(name).qualifier());
        if (same_name(name.value, target.value) && owners_agree) {
            if (same) return fail(*t, "The table whose rows are deleted is named twice in FROM");
            same = t;
        }
    }
    if (!same && del.top()) return fail(n, "DELETE FIRST ... FROM must name the table in FROM");
    put(same ? " WHERE rowid IN (SELECT " : " WHERE EXISTS (SELECT ");
    if (same) {
        const TableRefNode ref(same);
        name(ref.alias() ? ref.alias()->value : ref.table()->value);
        put(".rowid");
    } else {
        put("1");
    }
    put(" FROM ");
    if (!tables(*del.from())) return false;
    if (del.where()) {
        put(" WHERE ");
        if (!expr(*del.where())) return false;
    }
    if (del.top() && !limit(*del.top())) return false;
    put(")");
    return true;
}

bool Printer::create_table(const Node& n) {
    const CreateTableNode create(n);
    const Node& table = *create.table();
    const bool temporary = create.temporary() || is_temporary(table);
    put(temporary ? "CREATE TEMP TABLE " : "CREATE TABLE ");
    if (create.if_not_exists()) put("IF NOT EXISTS ");
    // A temporary table is the connection's own: no owner names it.
    ColumnPlace place;
    place.schema = temporary ? "temp" : "SYS";
    if (temporary) {
        place.table = table.value;
        name(table.value);
    } else {
        bool in_schema = false;
        if (!engine_name(table, true, &place.table, &in_schema)) return false;
        if (in_schema) put("\"SYS\".");
        name(place.table);
    }
    const Node& body = *create.elements();
    if (body.kind == Kind::Query) {
        put(" AS ");
        return query(body);
    }
    const Node* key = nullptr;
    for (const Node* e : body.kids)
        if (e->kind == Kind::Constraint && ConstraintNode(e).what() == ConstraintKind::TablePrimaryKey) {
            key = e;
            for (const Node* c : ConstraintNode(e).columns()->kids) place.table_key.push_back(c->value);
        }
    // A key of one INTEGER column numbered by the table is the engine's row number: it is declared
    // with the column, where the engine takes AUTOINCREMENT.
    bool key_moved = false;
    if (place.table_key.size() == 1)
        for (const Node* e : body.kids)
            if (e->kind == Kind::ColumnDef && same_name(ColumnDefNode(e).name()->value, place.table_key[0]) &&
                row_number(*e, true))
                key_moved = true;
    put(" (");
    bool first = true;
    for (const Node* e : body.kids) {
        if (key_moved && e == key) continue;
        if (!first) put(", ");
        first = false;
        if (e->kind == Kind::ColumnDef) {
            place.key_here = key_moved && same_name(ColumnDefNode(e).name()->value, place.table_key[0]);
            if (!column_def(*e, &place)) return false;
        } else if (!table_constraint(*e)) {
            return false;
        }
    }
    put(")");
    return true;
}

// DEFAULT AUTOINCREMENT on an INTEGER column that alone is the key: the engine numbers such rows
// itself, never giving a key again. in_table_key: the table's PRIMARY KEY clause names it.
bool Printer::row_number(const Node& column, bool in_table_key) {
    const ColumnDefNode def(column);
    if (!def.type() || !iequal(def.type()->value, "INTEGER")) return false;
    bool key = in_table_key, numbered = false;
    for (const Node* k : def.constraints()->kids) {
        const ConstraintNode c(k);
        if (c.what() == ConstraintKind::PrimaryKey) key = !c.descending();
        if (c.what() == ConstraintKind::Autoincrement ||
            (c.what() == ConstraintKind::PrimaryKey && c.autoincrement()))
            numbered = true;
    }
    return key && numbered;
}

// The integer types DEFAULT AUTOINCREMENT numbers.
bool Printer::integer_type(const std::string& type) {
    std::string t;
    for (char c : type.substr(0, type.find('('))) t += c >= 'a' && c <= 'z' ? char(c - 32) : c;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t.compare(0, 9, "UNSIGNED ") == 0) t = t.substr(9);
    return t == "INTEGER" || t == "INT" || t == "BIGINT" || t == "SMALLINT" || t == "TINYINT" ||
           t == "UNSIGNED";
}

bool Printer::column_def(const Node& n, const ColumnPlace* place) {
    const ColumnDefNode def(n);
    const std::string& column = def.name()->value;
    name(column);
    int precision = 0, scale = 0;
    const bool exact = def.type() && exact_type(def.type()->value, &precision, &scale);
    if (exact) {
        // Kept as text, compared by value (see kExactTypeWord).
        const std::string& t = def.type()->value;
        const size_t paren = t.find('(');
        put(" ");
        out_ += t.substr(0, paren);
        put(kExactTypeWord);
        if (paren != std::string::npos) out_ += t.substr(paren);
        bool collated = false;
        for (const Node* k : def.constraints()->kids)
            collated = collated || ConstraintNode(k).what() == ConstraintKind::Collate;
        if (!collated) put(" COLLATE kx_decimal");
    } else if (def.type()) {
        put(" ");
        type(*def.type());
        // A moment's fraction compares in its one form (decimals.cpp).
        bool collated = false;
        for (const Node* k : def.constraints()->kids)
            collated = collated || ConstraintNode(k).what() == ConstraintKind::Collate;
        if (!collated && moment_type(def.type()->value)) put(" COLLATE kx_moment");
        if (!collated && character_type(def.type()->value)) {
            if (context_.text_case == PrintContext::Case::Unknown && context_.once) {
                if (ok_) error_.needs_schema = true;
                return fail(n, "A character column's comparisons need the database's case rule");
            }
            // The engine's NOCASE folds the letters A to Z, as a case-insensitive database compares.
            if (context_.text_case == PrintContext::Case::Insensitive) put(" COLLATE NOCASE");
        }
    }
    // The columns of the primary key never hold a null, whatever the engine would let them hold.
    bool in_key = place && place->key_here, not_null = false, numbered = false;
    if (place)
        for (const std::string& k : place->table_key) in_key = in_key || same_name(k, column);
    for (const Node* k : def.constraints()->kids) {
        const ConstraintNode c(k);
        in_key = in_key || c.what() == ConstraintKind::PrimaryKey;
        not_null = not_null || c.what() == ConstraintKind::NotNull;
        numbered = numbered || c.what() == ConstraintKind::Autoincrement;
    }
    const bool row_numbered = row_number(n, place && place->key_here);
    if (in_key && !not_null) put(" NOT NULL");
    if (place && place->key_here) put(" PRIMARY KEY AUTOINCREMENT");
    if (numbered && !row_numbered && place && def.type() && integer_type(def.type()->value)) {
        // Numbered by the server: one more than the highest key the table ever held.
        put(" DEFAULT (kx_autoincrement(");
        out_ += text_literal(place->schema) + ", " + text_literal(place->table) + ", " + text_literal(column);
        put("))");
    }
    for (const Node* k : def.constraints()->kids) {
        const ConstraintNode c(k);
        switch (c.what()) {
            case ConstraintKind::NotNull:
                put(" NOT NULL");
                break;
            case ConstraintKind::Null:
                put(" NULL");
                break;
            case ConstraintKind::PrimaryKey:
                put(c.descending() ? " PRIMARY KEY DESC" : " PRIMARY KEY");
                if (c.autoincrement() || row_numbered) put(" AUTOINCREMENT");
                break;
            case ConstraintKind::Unique:
                put(" UNIQUE");
                break;
            case ConstraintKind::Default: {
                const Node& v = *c.operand();
                put(" DEFAULT ");
                if (v.kind == Kind::Literal && v.op != LiteralType::Real) {
                    expr(v);
                } else if (v.kind == Kind::Literal) {
                    // The engine reads a default's text itself: a call of ours does not belong in it.
                    out_ += v.value;
                } else {
                    put("(");
                    if (!expr(v.kind == Kind::Paren ? *ParenNode(v).expression() : v)) return false;
                    put(")");
                }
                break;
            }
            case ConstraintKind::Autoincrement:
                // Numbered above.
                break;
            case ConstraintKind::References:
                put(" REFERENCES ");
                if (!referenced(*c.referenced())) return false;
                if (c.referenced_columns()) {
                    put(" ");
                    names(*c.referenced_columns());
                }
                break;
            case ConstraintKind::Check:
                put(" CHECK (");
                if (!expr(*c.operand())) return false;
                put(")");
                break;
            case ConstraintKind::Collate:
                put(" COLLATE ");
                name(c.operand()->value);
                break;
            default:
                return fail(*k, "Column constraint not supported");
        }
    }
    return true;
}

bool Printer::table_constraint(const Node& n) {
    const ConstraintNode c(n);
    switch (c.what()) {
        case ConstraintKind::TablePrimaryKey:
            put("PRIMARY KEY ");
            names(*c.columns());
            return true;
        case ConstraintKind::TableUnique:
            put("UNIQUE ");
            names(*c.columns());
            return true;
        case ConstraintKind::ForeignKey:
            put("FOREIGN KEY ");
            names(*c.columns());
            put(" REFERENCES ");
            if (!referenced(*c.referenced())) return false;
            if (c.referenced_columns()) {
                put(" ");
                names(*c.referenced_columns());
            }
            return true;
        case ConstraintKind::Check:
            put("CHECK (");
            if (!expr(*c.operand())) return false;
            put(")");
            return true;
        default:
            return fail(n, "Table constraint not supported");
    }
}

bool Printer::create_index(const Node& n) {
    const CreateIndexNode index(n);
    put(index.unique() ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
    if (index.if_not_exists()) put("IF NOT EXISTS ");
    const Node& table = *index.table();
    // The engine names the schema on the index, the table within it.
    std::string stored;
    bool in_schema = false;
    if (!engine_name(table, false, &stored, &in_schema)) return false;
    if (in_schema) put("\"SYS\".");
    name(index.name()->value);
    put(" ON ");
    name(stored);
    put(" (");
    const Node& columns = *index.columns();
    for (size_t i = 0; i < columns.kids.size(); ++i) {
        const SortNode column(columns.kids[i]);
        if (i) put(", ");
        if (!expr(*column.expression())) return false;
        if (column.descending()) put(" DESC");
    }
    put(")");
    return true;
}

bool Printer::create_view(const Node& n) {
    const CreateViewNode view(n);
    put(view.if_not_exists() ? "CREATE VIEW IF NOT EXISTS " : "CREATE VIEW ");
    if (!table(*view.view(), true, false)) return false;
    if (view.columns()) {
        put(" ");
        names(*view.columns());
    }
    put(" AS ");
    return query(*view.query());
}

bool Printer::drop(const Node& n) {
    static const char* const kWhat[] = {"", "DROP TABLE ", "DROP VIEW ", "DROP INDEX "};
    const DropNode drop(n);
    put(kWhat[drop.what()]);
    if (drop.if_exists()) put("IF EXISTS ");
    const Node& target = *drop.name();
    if (drop.what() == What::Index) {
        // table.index names the index by its table: the engine's indexes have names of their own.
        name(target.value);
        return true;
    }
    return table(target, false, false);
}

bool Printer::alter(const Node& n) {
    const AlterTableNode alter(n);
    put("ALTER TABLE ");
    const Node& target = *alter.table();
    const Node& subject = *alter.subject();
    std::string stored;
    if (!engine_name(target, false, &stored)) return false;
    if (!table(target, false, false)) return false;
    switch (alter.how()) {
        case Alter::AddColumn:
            if (subject.kind != Kind::ColumnDef) return fail(subject, "ALTER TABLE adds columns only");
            put(" ADD COLUMN ");
            return column_def(subject);
        case Alter::DropColumn:
            put(" DROP COLUMN ");
            name(subject.value);
            return true;
        case Alter::RenameTable:
            // The table keeps its owner.
            put(" RENAME TO ");
            name(stored.substr(0, stored.size() - target.value.size()) + subject.value);
            return true;
        default:
            put(" RENAME COLUMN ");
            name(subject.value);
            put(" TO ");
            name(alter.new_name()->value);
            return true;
    }
}

}  // namespace

void append_quoted(std::string* out, const std::string& name) {
    out->push_back('"');
    for (char c : name) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

bool long_number(int type, std::string_view value) {
    if (type != LiteralType::Real && type != LiteralType::Integer) return false;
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
    // The engine's literal ends at a NUL byte: such a value travels as bytes made text.
    if (value.find('\0') != std::string::npos) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out = "CAST(X'";
        for (char c : value) {
            out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
            out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
        }
        return out + "' AS TEXT)";
    }
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    return out + "'";
}

namespace {

// A statement that may hold a secret is printed afresh each time into a buffer large enough that
// it never moves (a moved buffer leaves a copy behind), and nothing of it is kept.
bool print_secret(const Tree& tree, const PrintContext& context, std::string* sql, PrintError* error) {
    explicit_bzero(sql->data(), sql->capacity());
    sql->clear();
    sql->reserve(tree.text.size() * 4 + 4096);
    return tree.root && print(*tree.root, context, sql, error);
}

}  // namespace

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
    sql->clear();
    Printer p(context, sql, error);
    return p.statement(statement) && p.ok();
}

// A print with a context, kept with what the printer asked of the context and the answers. The text
// follows from the tree and those answers alone: the same questions answered the same print it again.
struct PrintMemo {
    struct Ask {
        enum What : unsigned char { NameTerm, KeyJoin, Table, TableCall, TableColumns } what = NameTerm;
        std::string owner, name;
        bool creating = false;
        std::vector<TableName> left, right;
        // The out values as the printer passed them in, and as the context left them.
        std::string out_in, why_in, out, why;
        int32_t code_in = 0, code = 0;
        bool answer = false;
    };
    unsigned shape = 0;
    std::vector<Ask> asks;
    std::string text;
};

namespace {

// Which questions the context answers, and how it prints SELECT ... INTO.
unsigned context_shape(const PrintContext& c) {
    return (c.name_term ? 1u : 0u) | (c.key_join ? 2u : 0u) | (c.table ? 4u : 0u) | (c.table_call ? 8u : 0u) |
           (c.select_into ? 16u : 0u) | (c.table_columns ? 32u : 0u) | (unsigned(c.text_case) << 6);
}

// A table's columns as one text, to be noted and compared as the other answers are.
std::string column_list(const std::vector<TableColumn>& columns) {
    std::string out;
    for (const TableColumn& c : columns) {
        out += c.key ? 'k' : '-';
        out += std::to_string(c.name.size()) + ":" + c.name;
        if (c.precision) out += "(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
        out += char('0' + c.form);
        if (c.lowest || c.highest)
            out += "[" + std::to_string(c.lowest) + "," + std::to_string(c.highest) + "]";
        if (c.needs_value) out += '!' + std::to_string(c.default_value.size()) + ":" + c.default_value;
    }
    return out;
}

bool asked(const PrintMemo::Ask& a, const PrintContext& c) {
    std::string out = a.out_in, why = a.why_in;
    int32_t code = a.code_in;
    bool answer = false;
    switch (a.what) {
        case PrintMemo::Ask::NameTerm:
            answer = c.name_term(a.name, &out);
            break;
        case PrintMemo::Ask::KeyJoin:
            answer = c.key_join(a.left, a.right, &out, &code, &why);
            break;
        case PrintMemo::Ask::Table:
            answer = c.table(a.owner, a.name, a.creating, &out, &code, &why);
            break;
        case PrintMemo::Ask::TableCall:
            answer = c.table_call(a.owner, a.name, &out, &code, &why);
            break;
        case PrintMemo::Ask::TableColumns: {
            std::vector<TableColumn> columns;
            answer = c.table_columns(a.name, a.creating, &columns, &code, &why);
            out = column_list(columns);
            break;
        }
    }
    return answer == a.answer && out == a.out && code == a.code && why == a.why;
}

// The context with each answer noted in memo as it is given.
PrintContext noting(const PrintContext& c, PrintMemo* memo) {
    using Ask = PrintMemo::Ask;
    PrintContext n = c;
    auto note = [memo](Ask a) -> bool {
        memo->asks.push_back(std::move(a));
        return memo->asks.back().answer;
    };
    if (c.name_term)
        n.name_term = [&c, note](const std::string& name, std::string* term) {
            Ask a;
            a.what = Ask::NameTerm;
            a.name = name;
            a.out_in = *term;
            a.answer = c.name_term(name, term);
            a.out = *term;
            return note(std::move(a));
        };
    // A question answered with a text, a code and a reason: all three noted as they were and as they came
    // back.
    auto note_outcome = [note](Ask a, std::string* out, int32_t* code, std::string* why, const auto& ask) {
        a.out_in = *out;
        a.code_in = *code;
        a.why_in = *why;
        a.answer = ask();
        a.out = *out;
        a.code = *code;
        a.why = *why;
        return note(std::move(a));
    };
    if (c.key_join)
        n.key_join = [&c, note_outcome](const std::vector<TableName>& left,
                                        const std::vector<TableName>& right, std::string* on, int32_t* code,
                                        std::string* why) {
            Ask a;
            a.what = Ask::KeyJoin;
            a.left = left;
            a.right = right;
            return note_outcome(std::move(a), on, code, why,
                                [&] { return c.key_join(left, right, on, code, why); });
        };
    if (c.table)
        n.table = [&c, note_outcome](const std::string& owner, const std::string& name, bool creating,
                                     std::string* stored, int32_t* code, std::string* why) {
            Ask a;
            a.what = Ask::Table;
            a.owner = owner;
            a.name = name;
            a.creating = creating;
            return note_outcome(std::move(a), stored, code, why,
                                [&] { return c.table(owner, name, creating, stored, code, why); });
        };
    if (c.table_call)
        n.table_call = [&c, note_outcome](const std::string& owner, const std::string& name,
                                          std::string* function, int32_t* code, std::string* why) {
            Ask a;
            a.what = Ask::TableCall;
            a.owner = owner;
            a.name = name;
            return note_outcome(std::move(a), function, code, why,
                                [&] { return c.table_call(owner, name, function, code, why); });
        };
    if (c.table_columns)
        n.table_columns = [&c, note](const std::string& stored, bool in_schema,
                                     std::vector<TableColumn>* columns, int32_t* code, std::string* why) {
            Ask a;
            a.what = Ask::TableColumns;
            a.name = stored;
            a.creating = in_schema;
            a.out_in = column_list(*columns);
            a.code_in = *code;
            a.why_in = *why;
            a.answer = c.table_columns(stored, in_schema, columns, code, why);
            a.out = column_list(*columns);
            a.code = *code;
            a.why = *why;
            return note(std::move(a));
        };
    return n;
}

}  // namespace

bool print_cached(const Tree& tree, const PrintContext& context, std::string* sql, PrintError* error) {
    // A statement that may hold a secret keeps no copy of it.
    if (!tree.root || tree.secret) return print_secret(tree, context, sql, error);
    const unsigned shape = context_shape(context);
    std::shared_ptr<const PrintMemo> memo;
    {
        std::lock_guard<std::mutex> guard(tree.print_memo_lock);
        memo = tree.print_memo;
    }
    if (memo && memo->shape == shape &&
        std::all_of(memo->asks.begin(), memo->asks.end(),
                    [&context](const PrintMemo::Ask& a) { return asked(a, context); })) {
        *sql = memo->text;
        return true;
    }
    auto fresh = std::make_shared<PrintMemo>();
    fresh->shape = shape;
    if (!print(*tree.root, noting(context, fresh.get()), sql, error)) return false;
    fresh->text = *sql;
    std::lock_guard<std::mutex> guard(tree.print_memo_lock);
    tree.print_memo = std::move(fresh);
    return true;
}

}  // namespace sql
}  // namespace esqlrt
