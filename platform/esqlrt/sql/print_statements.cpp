#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "grammar.h"
#include "parts.h"
#include "printer_class.h"
#include "tokens.h"

namespace esqlrt {
namespace sql {
namespace printing {

bool Printer::statement(const Node& n) {
    resolve(n, context_, &resolved_);
    switch (n.kind) {
        case Kind::Query:
            if (context_.hosts)
                for (const TextSet s : resolved_.columns_of(n))
                    context_.hosts->national_columns.push_back(s == TextSet::National);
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
        // A column given as a national value (beside one of a set operation, or to an IN that
        // compares with one) compares as national values do.
        const bool made_national = resolved_.made_national(n, i);
        if (!(made_national ? as_national(e) : expr(e))) return false;
        if (const char* collation = made_national ? national_collation() : nullptr) {
            put(" COLLATE ");
            put(collation);
        }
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
        // A column of characters takes a value of the other set converted.
        const std::vector<TextSet>& given = resolved_.columns_of(source);
        auto national_given = [&given](size_t k) {
            return k < given.size() && given[k] == TextSet::National;
        };
        bool fitted = false;
        for (size_t k = 0; k < count; ++k) {
            const TableColumn* c = target(k);
            fitted = fitted || (c && (c->form != TableColumn::Plain || c->precision)) ||
                     (c && c->character && context_.national_apart && (c->national || national_given(k)));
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
                fit(
                    target(k),
                    [&] {
                        put("\"kx rows\".");
                        name(std::to_string(k + 1));
                        return true;
                    },
                    national_given(k));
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
    bool any = false;
    if (existing != Existing::Skip)
        for (const TableColumn& c : columns) {
            if (c.key || (existing != Existing::UpdateDefaults && !named(c.name))) continue;
            put(any ? ", " : " DO UPDATE SET ");
            any = true;
            name(c.name);
            put(" = excluded.");
            name(c.name);
        }
    if (!any) put(" DO NOTHING");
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
    // The columns first: the engine reads no column after a table's constraint, which the dialect
    // allows.
    for (const bool columns : {true, false})
        for (const Node* e : body.kids) {
            if ((e->kind == Kind::ColumnDef) != columns || (key_moved && e == key)) continue;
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
    bool collated = false;
    for (const Node* k : def.constraints()->kids)
        collated = collated || ConstraintNode(k).what() == ConstraintKind::Collate;
    if (def.type() && wide_unsigned_type(def.type()->value)) {
        put(" ");
        put(kWideUnsignedType);
        if (!collated) put(" COLLATE kx_decimal");
    } else if (exact || (def.type() && text_kept_type(def.type()->value))) {
        // Kept as text (see kExactTypeWord): the engine would take a value that reads as a number
        // for one. An exact column compares by value.
        const std::string& t = def.type()->value;
        const size_t paren = t.find('(');
        put(" ");
        out_ += t.substr(0, paren);
        put(kExactTypeWord);
        if (paren != std::string::npos) out_ += t.substr(paren);
        if (exact && !collated) put(" COLLATE kx_decimal");
    } else if (def.type()) {
        put(" ");
        type(*def.type());
        // A moment's fraction compares in its one form (decimals.cpp).
        if (!collated && moment_type(def.type()->value)) put(" COLLATE kx_moment");
        if (!collated && character_type(def.type()->value)) {
            if (context_.text_case == PrintContext::Case::Unknown && context_.once) {
                if (ok_) error_.needs_schema = true;
                return fail(n, "A character column's comparisons need the database's case rule");
            }
            if (context_.national_apart && national_type(def.type()->value)) {
                if (const char* c = national_collation()) {
                    put(" COLLATE ");
                    put(c);
                }
            } else {
                collate_text();
            }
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
                // The engine keeps the name in the table's text, where the catalogue finds the role.
                if (!k->value.empty()) {
                    put(" CONSTRAINT ");
                    name(k->value);
                }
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
            if (!n.value.empty()) {
                put("CONSTRAINT ");
                name(n.value);
                put(" ");
            }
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
    // Procedures and triggers are the server's to drop, not the engine's.
    if (drop.what() < What::Table || drop.what() > What::Index) return fail(n, "Statement not supported");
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
            name(renamed_table(stored, target.value, subject.value));
            return true;
        default:
            put(" RENAME COLUMN ");
            name(subject.value);
            put(" TO ");
            name(alter.new_name()->value);
            return true;
    }
}

}  // namespace printing

std::vector<std::string> foreign_key_names(std::string_view text) {
    std::vector<std::string> names;
    // The last two words before FOREIGN KEY (of the table) or REFERENCES (of a column), when they
    // are CONSTRAINT and a name; the REFERENCES that goes with FOREIGN KEY is no key of its own.
    Tok previous[2] = {};
    int codes[2] = {0, 0};
    int depth = 0;
    bool in_table_key = false;
    for (size_t at = 0;;) {
        Tok t{};
        bool skip = false;
        const int code = next_token(text, at, &t, &skip);
        at = t.pos + t.len;
        if (skip) continue;
        if (code <= 0) break;
        if (code == TK_LP) ++depth;
        if (code == TK_RP) --depth;
        if (depth == 1 && (code == TK_FOREIGN || (code == TK_REFERENCES && !in_table_key))) {
            const bool named = codes[0] == TK_CONSTRAINT && codes[1] == TK_ID;
            names.push_back(named ? name_value(text.substr(previous[1].pos, previous[1].len))
                                  : std::string());
        }
        if (depth == 1 && code == TK_FOREIGN) in_table_key = true;
        if (depth == 1 && (code == TK_COMMA || code == TK_REFERENCES)) in_table_key = false;
        codes[0] = codes[1];
        previous[0] = previous[1];
        codes[1] = code;
        previous[1] = t;
    }
    return names;
}
}  // namespace sql
}  // namespace esqlrt
