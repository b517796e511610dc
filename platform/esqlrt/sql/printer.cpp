#include "printer.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "grammar.h"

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
        return table.kind == Kind::Name && table.kids.size() == 1 && iequal(table.kids[0]->value, "SYS") &&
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
    bool key_join(const Node& n);
    bool dialect_call(const Node& n, bool* done);
    bool joined_rows(const Node& n);
    // The tables a FROM clause names, as a KEY JOIN looks for their keys.
    bool table_names(const Node& n, std::vector<TableName>* out) {
        if (n.kind == Kind::TableRef) {
            const Node& t = *n.kids[0];
            TableName name{t.kids.empty() ? std::string() : t.kids.back()->value, t.value,
                           n.kids[1] ? n.kids[1]->value : t.value, t.value};
            if (!engine_name(t, false, &name.stored)) return false;
            out->push_back(std::move(name));
        } else if (n.kind == Kind::Join) {
            return table_names(*n.kids[0], out) && table_names(*n.kids[1], out);
        }
        return true;
    }
    // A table's name in the engine and whether the engine's schema must name it (an owner was
    // written, or it is another owner's than the one its name alone finds).
    bool engine_name(const Node& t, bool creating, std::string* stored, bool* in_schema = nullptr) {
        const std::string owner = t.kids.empty() ? std::string() : t.kids.back()->value;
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
    bool column_def(const Node& n);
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
            switch (n.op) {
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
            return expr(*n.kids[0]);
        default:
            return fail(n, "Statement not supported");
    }
}

// TOP n START AT m: rows m .. m+n-1.
bool Printer::limit(const Node& top) {
    put(" LIMIT ");
    if (!operand(*top.kids[0])) return false;
    if (top.kids[1]) {
        put(" OFFSET ");
        if (!operand(*top.kids[1])) return false;
        if (top.flag) put(" - 1");
    }
    return true;
}

bool Printer::with(const Node* w) {
    if (!w) return true;
    put(w->flag ? "WITH RECURSIVE " : "WITH ");
    for (size_t i = 0; i < w->kids.size(); ++i) {
        const Node& cte = *w->kids[i];
        if (i) put(", ");
        name(cte.kids[0]->value);
        if (cte.kids[1]) names(*cte.kids[1]);
        put(" AS (");
        if (!query(*cte.kids[2])) return false;
        put(")");
    }
    put(" ");
    return true;
}

bool Printer::query(const Node& n) {
    if (!with(n.kids[3])) return false;
    const Node& body = *n.kids[0];
    const Node* order = n.kids[1];
    const Node* last = n.kids[2];
    const Node* top = body.kind == Kind::Select ? body.kids[0] : nullptr;
    if (top && last) return fail(*last, "A query takes TOP or LIMIT, not both");
    if (body.kind == Kind::Select) {
        if (!select(body)) return false;
    } else {
        // A compound: each branch with its own TOP is a query of its own.
        struct Walk {
            Printer& p;
            bool branch(const Node& b) {
                if (b.kind == Kind::Compound) {
                    if (!branch(*b.kids[0])) return false;
                    static const char* const kOps[] = {"", " UNION ", " UNION ALL ", " EXCEPT ",
                                                       " INTERSECT "};
                    p.put(kOps[b.op]);
                    return branch(*b.kids[1]);
                }
                if (!b.kids[0]) return p.select(b);
                p.put("SELECT * FROM (");
                if (!p.select(b) || !p.limit(*b.kids[0])) return false;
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
            const Node& s = *order->kids[i];
            if (!expr(*s.kids[0])) return false;
            if (s.flag) put(" DESC");
        }
    }
    if (top && body.kind == Kind::Select) return limit(*top);
    if (last) return limit(*last);
    return true;
}

bool Printer::select(const Node& n) {
    if (n.kids[6] && !context_.select_into) return fail(*n.kids[6], "SELECT ... INTO is not supported");
    put(n.flag ? "SELECT DISTINCT " : "SELECT ");
    const Node& columns = *n.kids[1];
    std::vector<std::pair<std::string, std::string>> aliases;
    struct Scope {
        Printer& p;
        std::vector<std::pair<std::string, std::string>>* outer;
        ~Scope() { p.select_aliases_ = outer; }
    } scope{*this, select_aliases_};
    select_aliases_ = n.kids[2] ? nullptr : &aliases;
    for (size_t i = 0; i < columns.kids.size(); ++i) {
        if (i) put(", ");
        const Node& c = *columns.kids[i];
        if (c.kind == Kind::Star) {
            // owner.table.*: the table stands for itself, its owner aside.
            if (!c.kids.empty()) {
                name(c.kids[0]->value);
                out_ += '.';
            }
            put("*");
            continue;
        }
        const Node& e = *c.kids[0];
        size_t at = out_.size();
        if (!expr(e)) return false;
        // A column without a name of its own is named by its text, as it was sent.
        if (c.kids[1]) {
            if (select_aliases_) select_aliases_->emplace_back(c.kids[1]->value, out_.substr(at));
            put(" AS ");
            name(c.kids[1]->value);
        } else if (e.kind != Kind::Name || out_.compare(at, 1, "\"") != 0) {
            // Named by its text as sent; a NUL byte in a literal there cannot be part of a name.
            std::string text = c.value;
            text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
            put(" AS ");
            name(text);
        }
    }
    if (n.kids[2]) {
        put(" FROM ");
        if (!tables(*n.kids[2])) return false;
    }
    if (n.kids[3]) {
        put(" WHERE ");
        if (!expr(*n.kids[3])) return false;
    }
    if (n.kids[4]) {
        put(" GROUP BY ");
        if (!list(*n.kids[4], false)) return false;
    }
    if (n.kids[5]) {
        put(" HAVING ");
        if (!expr(*n.kids[5])) return false;
    }
    return true;
}

bool Printer::tables(const Node& n) {
    switch (n.kind) {
        case Kind::TableRef: {
            const Node& t = *n.kids[0];
            // DUMMY without an owner is SYS's, unless the user or a group of the user has one.
            std::string own;
            const bool sys_dummy =
                is_dummy(t) || (t.kind == Kind::Name && t.kids.empty() && iequal(t.value, "DUMMY") &&
                                engine_name(t, false, &own) && own == t.value);
            if (!ok_) return false;
            if (sys_dummy) {
                // The one-row table: one column, dummy_col.
                put("(SELECT 0 AS \"dummy_col\") AS ");
                name(n.kids[1] ? n.kids[1]->value : t.value);
                return true;
            }
            if (!table(t, false, !n.kids[1])) return false;
            if (n.kids[1]) {
                put(" AS ");
                name(n.kids[1]->value);
            }
            return true;
        }
        case Kind::TableCall: {
            // A procedure read as a table, by the engine's function that calls it.
            const Node& f = *n.kids[0];
            if (!context_.table_call) {
                if (ok_) error_.needs_schema = true;
                return fail(n, "A procedure in FROM needs the schema");
            }
            std::string function, why;
            int32_t code = 0;
            if (!context_.table_call(f.kids.empty() ? std::string() : f.kids.back()->value, f.value,
                                     &function, &code, &why)) {
                if (ok_) error_.code = code;
                return fail(n, why);
            }
            name(function);
            if (!list(*n.kids[1], true)) return false;
            put(" AS ");
            name(n.kids[2] ? n.kids[2]->value : f.value);
            return true;
        }
        case Kind::SubqueryRef:
            put("(");
            if (!query(*n.kids[0])) return false;
            put(")");
            if (n.kids[1]) {
                put(" AS ");
                name(n.kids[1]->value);
            }
            return true;
        case Kind::Join: {
            // JOIN without ON or USING joins by the foreign key, as KEY JOIN does.
            const bool keyed =
                (n.op == JoinType::Inner || n.op == JoinType::Left) && !n.kids[2] && !n.kids[3];
            if (n.op == JoinType::Key || n.op == JoinType::KeyLeft || keyed) return key_join(n);
            put("(");
            if (!tables(*n.kids[0])) return false;
            static const char* const kJoins[] = {"",
                                                 ", ",
                                                 " JOIN ",
                                                 " LEFT JOIN ",
                                                 " RIGHT JOIN ",
                                                 " FULL JOIN ",
                                                 " CROSS JOIN ",
                                                 " NATURAL JOIN "};
            put(kJoins[n.op]);
            if (!tables(*n.kids[1])) return false;
            if (n.kids[2]) {
                put(" ON ");
                if (!expr(*n.kids[2])) return false;
            } else if (n.kids[3]) {
                put(" USING ");
                names(*n.kids[3]);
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
    std::vector<TableName> left, right;
    if (!table_names(*n.kids[0], &left) || !table_names(*n.kids[1], &right)) return false;
    std::string on, why;
    int32_t code = 0;
    if (!context_.key_join(left, right, &on, &code, &why)) {
        if (ok_) error_.code = code;
        return fail(n, why);
    }
    put("(");
    if (!tables(*n.kids[0])) return false;
    put(n.op == JoinType::KeyLeft || n.op == JoinType::Left ? " LEFT JOIN " : " JOIN ");
    if (!tables(*n.kids[1])) return false;
    put(" ON (");
    out_ += on;
    put(")");
    if (n.kids[2]) {
        put(" AND (");
        if (!expr(*n.kids[2])) return false;
        put(")");
    }
    put(")");
    return true;
}

// The dialect's functions whose meaning the engine writes otherwise; *done when one was printed.
bool Printer::dialect_call(const Node& n, bool* done) {
    const std::string& f = n.kids[0]->value;
    const size_t args = n.kids.size() - 1;
    if (!n.kids[0]->kids.empty() || n.flag2) return true;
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
        if (!operand(*n.kids[1])) return false;
        put(" IS NULL THEN ");
        if (!expr(*n.kids[2])) return false;
        put(" ELSE ");
        if (!expr(*n.kids[3])) return false;
        put(" END");
        return true;
    }
    if ((args == 1 || args == 2) && iequal(f, "LIST")) {
        // The values that are not null, in the order the rows come, each after a delimiter
        // (a comma unless one is given).
        put(n.flag ? "group_concat(DISTINCT " : "group_concat(");
        for (size_t i = 1; i <= args; ++i) {
            if (i > 1) put(", ");
            if (!expr(*n.kids[i])) return false;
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
            switch (n.op) {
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
                default:
                    out_ += n.value;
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
            if (n.kids.empty() && n.value.compare(0, 2, "@@") == 0 && n.value.size() > 2) {
                out_ += "kx_global(" + text_literal(n.value.substr(2)) + ")";
                return true;
            }
            if (n.kids.empty() && select_aliases_)
                for (const auto& [alias, text] : *select_aliases_)
                    if (same_name(alias, n.value)) {
                        out_ += "(" + text + ")";
                        return true;
                    }
            std::string term;
            if (n.kids.empty() && context_.name_term && context_.name_term(n.value, &term)) {
                out_ += term;
                return true;
            }
            // owner.table.column: the table stands for itself in the statement, its owner aside.
            for (size_t i = n.kids.size() > 1 ? n.kids.size() - 1 : 0; i < n.kids.size(); ++i) {
                name(n.kids[i]->value);
                out_ += '.';
            }
            name(n.value);
            return true;
        }
        case Kind::Paren:
            put("(");
            if (!expr(*n.kids[0])) return false;
            put(")");
            return true;
        case Kind::Subquery:
            put("(");
            if (!query(*n.kids[0])) return false;
            put(")");
            return true;
        case Kind::Exists:
            put("EXISTS (");
            if (!query(*n.kids[0])) return false;
            put(")");
            return true;
        case Kind::Binary: {
            if (n.op == TK_BITXOR) {
                // The engine has no exclusive or: (a | b) - (a & b), left to right.
                std::string acc, right;
                if (!operand_text(*n.kids[0], &acc)) return false;
                for (size_t i = 1; i < n.kids.size(); ++i) {
                    if (!operand_text(*n.kids[i], &right)) return false;
                    acc = "((" + acc + " | " + right + ") - (" + acc + " & " + right + "))";
                    // Each operand doubles the text: a long chain is refused, not grown without end.
                    if (acc.size() > (1u << 20)) return fail(n, "The expression is too complex");
                }
                out_ += acc;
                return true;
            }
            const char* op = operator_text(n.op);
            if (!op) return fail(n, "Operator not supported");
            for (size_t i = 0; i < n.kids.size(); ++i) {
                if (i) put(op);
                if (!operand(*n.kids[i])) return false;
            }
            return true;
        }
        case Kind::Concat:
            // The dialect's concatenation: a null operand counts as empty.
            put("kx_concat(");
            for (size_t i = 0; i < n.kids.size(); ++i) {
                if (i) put(", ");
                if (!expr(*n.kids[i])) return false;
            }
            put(")");
            return true;
        case Kind::Unary:
            put(n.op == TK_MINUS ? "-" : n.op == TK_PLUS ? "+" : n.op == TK_BITNOT ? "~" : "NOT ");
            return operand(*n.kids[0]);
        case Kind::Collate:
            if (!operand(*n.kids[0])) return false;
            put(" COLLATE ");
            name(n.kids[1]->value);
            return true;
        case Kind::IsNull:
            if (!operand(*n.kids[0])) return false;
            put(n.flag ? " IS NOT NULL" : " IS NULL");
            return true;
        case Kind::In:
            if (!operand(*n.kids[0])) return false;
            put(n.flag ? " NOT IN " : " IN ");
            if (n.kids[1]->kind == Kind::Query) {
                put("(");
                if (!query(*n.kids[1])) return false;
                put(")");
                return true;
            }
            return list(*n.kids[1], true);
        case Kind::Between:
            if (!operand(*n.kids[0])) return false;
            put(n.flag ? " NOT BETWEEN " : " BETWEEN ");
            if (!operand(*n.kids[1])) return false;
            put(" AND ");
            return operand(*n.kids[2]);
        case Kind::Like:
            if (!operand(*n.kids[0])) return false;
            put(n.flag ? " NOT " : " ");
            put(n.op == TK_GLOB ? "GLOB " : "LIKE ");
            if (!operand(*n.kids[1])) return false;
            if (n.kids[2]) {
                put(" ESCAPE ");
                return operand(*n.kids[2]);
            }
            return true;
        case Kind::Case:
            put("CASE");
            if (n.kids[0]) {
                put(" ");
                if (!expr(*n.kids[0])) return false;
            }
            for (size_t i = 1; i + 1 < n.kids.size(); i += 2) {
                put(" WHEN ");
                if (!expr(*n.kids[i])) return false;
                put(" THEN ");
                if (!expr(*n.kids[i + 1])) return false;
            }
            if (n.kids.back()) {
                put(" ELSE ");
                if (!expr(*n.kids.back())) return false;
            }
            put(" END");
            return true;
        case Kind::Cast:
            put("CAST(");
            if (!expr(*n.kids[0])) return false;
            put(" AS ");
            type(*n.kids[1]);
            put(")");
            return true;
        case Kind::Call: {
            bool done = false;
            if (!dialect_call(n, &done)) return false;
            if (done) return true;
            // Another user's function has a name of its own in the engine: the server makes it
            // known as "owner.name" when first called. dbo's and SYS's are the server's, by name.
            const Node& f = *n.kids[0];
            if (!f.kids.empty() && !iequal(f.kids[0]->value, "dbo") && !iequal(f.kids[0]->value, "SYS"))
                name(f.kids[0]->value + "." + f.value);
            else
                function_name(f.value);
            put(n.flag ? "(DISTINCT " : "(");
            if (n.flag2) put("*");
            for (size_t i = 1; i < n.kids.size(); ++i) {
                if (i > 1) put(", ");
                if (!expr(*n.kids[i])) return false;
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

bool Printer::insert(const Node& n) {
    static const char* const kVerbs[] = {"INSERT INTO ", "INSERT OR REPLACE INTO ", "INSERT OR IGNORE INTO ",
                                         "INSERT OR REPLACE INTO "};
    if (!with(n.kids[3])) return false;
    // An existing row updated in place keeps the columns the statement does not name; replaced, it
    // would lose them. Without a column list every column is named, and replacing is the same.
    const bool in_place = n.op == Existing::Update && n.kids[1];
    put(in_place ? "INSERT INTO " : kVerbs[n.op]);
    if (!table(*n.kids[0], false, false)) return false;
    if (n.kids[1]) {
        put(" ");
        names(*n.kids[1]);
    }
    const Node& source = *n.kids[2];
    if (source.kind == Kind::Query) {
        // The engine would read the ON of the upsert as the query's join: the query is wrapped.
        put(in_place ? " SELECT * FROM (" : " ");
        if (!query(source)) return false;
        if (in_place) put(") WHERE true");
    } else {
        put(" VALUES ");
        for (size_t i = 0; i < source.kids.size(); ++i) {
            if (i) put(", ");
            if (!list(*source.kids[i], true)) return false;
        }
    }
    if (in_place) {
        put(" ON CONFLICT DO UPDATE SET ");
        const Node& columns = *n.kids[1];
        for (size_t i = 0; i < columns.kids.size(); ++i) {
            if (i) put(", ");
            name(columns.kids[i]->value);
            put(" = excluded.");
            name(columns.kids[i]->value);
        }
    }
    return true;
}

bool Printer::update(const Node& n) {
    put("UPDATE ");
    const Node& target = *n.kids[0];
    if (!table(*target.kids[0], false, !target.kids[1])) return false;
    if (target.kids[1]) {
        put(" AS ");
        name(target.kids[1]->value);
    }
    put(" SET ");
    const Node& assigns = *n.kids[1];
    const Node* verify = n.kids.size() > 5 ? n.kids[5] : nullptr;
    if (verify && verify->kids[0]->kids.size() != verify->kids[1]->kids.size())
        return fail(*verify, "VERIFY names another number of columns than it has values");
    for (size_t i = 0; i < assigns.kids.size(); ++i) {
        if (i) put(", ");
        // The column of the updated table, however it was qualified.
        name(assigns.kids[i]->kids[0]->value);
        put(" = ");
        // The first value is computed once for each row the update changes, from the row as it was:
        // there the row is compared with what the sender saw.
        if (i == 0 && verify) {
            put("kx_verified(");
            const Node& columns = *verify->kids[0];
            for (size_t k = 0; k < columns.kids.size(); ++k) {
                put(k ? " AND " : "");
                name(columns.kids[k]->value);
                put(" IS (");
                if (!expr(*verify->kids[1]->kids[k])) return false;
                put(")");
            }
            put(", ");
        }
        if (!expr(*assigns.kids[i]->kids[1])) return false;
        if (i == 0 && verify) put(")");
    }
    if (n.kids[2]) {
        put(" FROM ");
        if (!tables(*n.kids[2])) return false;
    }
    return rows(*target.kids[0], n.kids[3], n.kids[4]);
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
    put("DELETE FROM ");
    if (!table(*n.kids[1], false, true)) return false;
    if (n.kids.size() > 3 && n.kids[3]) return joined_rows(n);
    return rows(*n.kids[1], n.kids[2], n.kids[0]);
}

// DELETE ... FROM tables: the table named again there (by any correlation name) is the one whose
// rows go; else the table stands in the join as the statement's own.
bool Printer::joined_rows(const Node& n) {
    const Node& target = *n.kids[1];
    const Node* same = nullptr;
    std::vector<const Node*> todo{n.kids[3]};
    while (!todo.empty()) {
        const Node* t = todo.back();
        todo.pop_back();
        if (t->kind == Kind::Join) {
            todo.push_back(t->kids[1]);
            todo.push_back(t->kids[0]);
            continue;
        }
        if (t->kind != Kind::TableRef) continue;
        const Node& name = *t->kids[0];
        const bool owners_agree = target.kids.empty() || name.kids.empty() ||
                                  same_name(target.kids.back()->value, name.kids.back()->value);
        if (same_name(name.value, target.value) && owners_agree) {
            if (same) return fail(*t, "The table whose rows are deleted is named twice in FROM");
            same = t;
        }
    }
    if (!same && n.kids[0]) return fail(n, "DELETE FIRST ... FROM must name the table in FROM");
    put(same ? " WHERE rowid IN (SELECT " : " WHERE EXISTS (SELECT ");
    if (same) {
        name(same->kids[1] ? same->kids[1]->value : same->kids[0]->value);
        put(".rowid");
    } else {
        put("1");
    }
    put(" FROM ");
    if (!tables(*n.kids[3])) return false;
    if (n.kids[2]) {
        put(" WHERE ");
        if (!expr(*n.kids[2])) return false;
    }
    if (n.kids[0] && !limit(*n.kids[0])) return false;
    put(")");
    return true;
}

bool Printer::create_table(const Node& n) {
    const Node& table = *n.kids[0];
    const bool temporary = n.flag2 || is_temporary(table);
    put(temporary ? "CREATE TEMP TABLE " : "CREATE TABLE ");
    if (n.flag) put("IF NOT EXISTS ");
    // A temporary table is the connection's own: no owner names it.
    if (temporary)
        name(table.value);
    else if (!this->table(table, true, false))
        return false;
    const Node& body = *n.kids[1];
    if (body.kind == Kind::Query) {
        put(" AS ");
        return query(body);
    }
    put(" (");
    for (size_t i = 0; i < body.kids.size(); ++i) {
        if (i) put(", ");
        const Node& e = *body.kids[i];
        if (!(e.kind == Kind::ColumnDef ? column_def(e) : table_constraint(e))) return false;
    }
    put(")");
    return true;
}

bool Printer::column_def(const Node& n) {
    name(n.kids[0]->value);
    if (n.kids[1]) {
        put(" ");
        type(*n.kids[1]);
    }
    for (const Node* c : n.kids[2]->kids) {
        switch (c->op) {
            case ConstraintKind::NotNull:
                put(" NOT NULL");
                break;
            case ConstraintKind::Null:
                put(" NULL");
                break;
            case ConstraintKind::PrimaryKey:
                put(c->flag ? " PRIMARY KEY DESC" : " PRIMARY KEY");
                if (c->flag2) put(" AUTOINCREMENT");
                break;
            case ConstraintKind::Unique:
                put(" UNIQUE");
                break;
            case ConstraintKind::Default: {
                const Node& v = *c->kids[0];
                put(" DEFAULT ");
                if (v.kind == Kind::Literal) {
                    expr(v);
                } else {
                    put("(");
                    if (!expr(v.kind == Kind::Paren ? *v.kids[0] : v)) return false;
                    put(")");
                }
                break;
            }
            case ConstraintKind::Autoincrement:
                // An integer primary key numbers its rows by itself.
                break;
            case ConstraintKind::References:
                put(" REFERENCES ");
                if (!referenced(*c->kids[0])) return false;
                if (c->kids[1]) {
                    put(" ");
                    names(*c->kids[1]);
                }
                break;
            case ConstraintKind::Check:
                put(" CHECK (");
                if (!expr(*c->kids[0])) return false;
                put(")");
                break;
            case ConstraintKind::Collate:
                put(" COLLATE ");
                name(c->kids[0]->value);
                break;
            default:
                return fail(*c, "Column constraint not supported");
        }
    }
    return true;
}

bool Printer::table_constraint(const Node& c) {
    switch (c.op) {
        case ConstraintKind::TablePrimaryKey:
            put("PRIMARY KEY ");
            names(*c.kids[0]);
            return true;
        case ConstraintKind::TableUnique:
            put("UNIQUE ");
            names(*c.kids[0]);
            return true;
        case ConstraintKind::ForeignKey:
            put("FOREIGN KEY ");
            names(*c.kids[0]);
            put(" REFERENCES ");
            if (!referenced(*c.kids[1])) return false;
            if (c.kids[2]) {
                put(" ");
                names(*c.kids[2]);
            }
            return true;
        case ConstraintKind::Check:
            put("CHECK (");
            if (!expr(*c.kids[0])) return false;
            put(")");
            return true;
        default:
            return fail(c, "Table constraint not supported");
    }
}

bool Printer::create_index(const Node& n) {
    put(n.flag ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
    if (n.flag2) put("IF NOT EXISTS ");
    const Node& table = *n.kids[1];
    // The engine names the schema on the index, the table within it.
    std::string stored;
    bool in_schema = false;
    if (!engine_name(table, false, &stored, &in_schema)) return false;
    if (in_schema) put("\"SYS\".");
    name(n.kids[0]->value);
    put(" ON ");
    name(stored);
    put(" (");
    const Node& columns = *n.kids[2];
    for (size_t i = 0; i < columns.kids.size(); ++i) {
        if (i) put(", ");
        if (!expr(*columns.kids[i]->kids[0])) return false;
        if (columns.kids[i]->flag) put(" DESC");
    }
    put(")");
    return true;
}

bool Printer::create_view(const Node& n) {
    put(n.flag ? "CREATE VIEW IF NOT EXISTS " : "CREATE VIEW ");
    if (!table(*n.kids[0], true, false)) return false;
    if (n.kids[1]) {
        put(" ");
        names(*n.kids[1]);
    }
    put(" AS ");
    return query(*n.kids[2]);
}

bool Printer::drop(const Node& n) {
    static const char* const kWhat[] = {"", "DROP TABLE ", "DROP VIEW ", "DROP INDEX "};
    put(kWhat[n.op]);
    if (n.flag) put("IF EXISTS ");
    const Node& target = *n.kids[0];
    if (n.op == What::Index) {
        // table.index names the index by its table: the engine's indexes have names of their own.
        name(target.value);
        return true;
    }
    return table(target, false, false);
}

bool Printer::alter(const Node& n) {
    put("ALTER TABLE ");
    const Node& target = *n.kids[0];
    std::string stored;
    if (!engine_name(target, false, &stored)) return false;
    if (!table(target, false, false)) return false;
    switch (n.op) {
        case Alter::AddColumn:
            if (n.kids[1]->kind != Kind::ColumnDef) return fail(*n.kids[1], "ALTER TABLE adds columns only");
            put(" ADD COLUMN ");
            return column_def(*n.kids[1]);
        case Alter::DropColumn:
            put(" DROP COLUMN ");
            name(n.kids[1]->value);
            return true;
        case Alter::RenameTable:
            // The table keeps its owner.
            put(" RENAME TO ");
            name(stored.substr(0, stored.size() - target.value.size()) + n.kids[1]->value);
            return true;
        default:
            put(" RENAME COLUMN ");
            name(n.kids[1]->value);
            put(" TO ");
            name(n.kids[2]->value);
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
        if (!tree.root || !print(*tree.root, {}, &tree.printed, &e)) {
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
        enum What : unsigned char { NameTerm, KeyJoin, Table, TableCall } what = NameTerm;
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
           (c.select_into ? 16u : 0u);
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
