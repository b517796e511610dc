// National values where the database keeps them in another set than its character values (UTF-8
// beside a set of one byte a character): the engine holds both as text, so a value's set travels
// with it as a mark (kx_national, the engine's subtype of a value) from where the statement knows
// it (a national literal, a national column of a table in scope, a host value the caller binds in
// the national set) to what reads it (kx_nchar, LENGTH, LIKE).
#include "parts.h"
#include "printer_class.h"

namespace esqlrt {
namespace sql {

bool national_type(const std::string& type) {
    std::string base;
    for (char c : type.substr(0, type.find('('))) base += c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    while (!base.empty() && base.back() == ' ') base.pop_back();
    return base == "nchar" || base == "nvarchar" || base == "long nvarchar";
}

namespace printing {

void Printer::enter_table(const Node& table, const Node* alias) {
    if (!context_.national_apart || table.kind != Kind::Name) return;
    // Where the table cannot be named, it holds no column a name here could mean: the statement's
    // own print tells why.
    const bool ok = ok_;
    const PrintError error = error_;
    ScopeTable t;
    if (engine_name(table, false, &t.stored, &t.in_schema)) {
        t.written = alias ? alias->value : table.value;
        scope_.push_back(std::move(t));
    }
    ok_ = ok;
    error_ = error;
}

void Printer::enter_tables(const Node* from) {
    if (!from) return;
    switch (from->kind) {
        case Kind::TableRef:
            enter_table(*TableRefNode(from).table(), TableRefNode(from).alias());
            break;
        case Kind::Join:
            enter_tables(JoinNode(from).left());
            enter_tables(JoinNode(from).right());
            break;
        default:
            break;
    }
}

bool Printer::national_column(const Node& name) {
    if (!context_.national_apart || !context_.table_columns || name.kind != Kind::Name) return false;
    const NameNode n(name);
    for (size_t i = scope_.size(); i-- > 0;) {
        ScopeTable& t = scope_[i];
        if (n.qualified() && !same_name(n.qualifier(), t.written)) continue;
        if (!t.asked) {
            t.asked = true;
            int32_t code = 0;
            std::string why;
            context_.table_columns(t.stored, t.in_schema, &t.columns, &code, &why);
        }
        if (const TableColumn* c = column_named(t.columns, name.value)) return c->national;
        if (n.qualified()) return false;
    }
    return false;
}

bool Printer::national_value(const Node& e) {
    switch (e.kind) {
        case Kind::Literal:
            return e.flag && LiteralNode(e).type() == LiteralType::Text;
        case Kind::Name:
            return national_column(e);
        case Kind::Paren:
            return !e.kids.empty() && national_value(*e.kids[0]);
        default:
            return false;
    }
}

bool Printer::national_marked(const Node& e, bool as_operand) {
    if (e.kind != Kind::Name || !national_column(e)) return as_operand ? operand(e) : expr(e);
    put("kx_national(");
    if (!expr(e)) return false;
    put(")");
    return true;
}

bool Printer::national_row_column(const Node& query, size_t k) {
    if (!context_.national_apart || query.kind != Kind::Query) return false;
    const Node* body = QueryNode(query).body();
    if (!body || body->kind != Kind::Select) return false;
    const SelectNode select(body);
    const Node& columns = *select.columns();
    if (k >= columns.kids.size() || columns.kids[k]->kind != Kind::Column) return false;
    InScope scope(*this);
    enter_tables(select.from());
    return national_value(*ColumnNode(columns.kids[k]).expression());
}

bool Printer::national_comparison(const Node& a, const Node& b, const char* op, bool* done) {
    *done = false;
    if (!context_.national_apart) return true;
    auto text = [](const Node& n) {
        return n.kind == Kind::Literal && LiteralNode(n).type() == LiteralType::Text;
    };
    const bool national_a = national_value(a), national_b = national_value(b);
    if (!national_a && !national_b) return true;
    *done = true;
    // A value apart from any column compares by the national collation.
    const bool apart =
        a.kind != Kind::Name && a.kind != Kind::Collate && b.kind != Kind::Name && b.kind != Kind::Collate;
    for (const Node* side : {&a, &b}) {
        if (side == &b) put(op);
        if (text(*side) && !national_value(*side)) {
            put("kx_nchar(");
            if (!expr(*side)) return false;
            put(", 0)");
        } else if (!operand(*side)) {
            return false;
        }
        if (side == &a && apart) {
            if (const char* c = national_collation(text_collation())) {
                put(" COLLATE ");
                put(c);
            }
        }
    }
    return true;
}

const char* Printer::national_collation(const char* collation) const {
    if (!collation) return nullptr;
    const std::string c = collation;
    if (c == "kx_nocase") return "kx_nnocase";
    if (c == "kx_padded") return "kx_npadded";
    if (c == "kx_nocase_padded") return "kx_nnocase_padded";
    return "kx_ntext";
}

}  // namespace printing
}  // namespace sql
}  // namespace esqlrt
