/*
 * Walks a parsed statement and records for its expressions whether their text is national, plain
 * character or of unknown set, so that host values can take the set of what they are used with.
 * resolve clears the Resolution and hands the statement to a Resolver, whose query, body and
 * select build a Frame of relations for each query level. Names are looked up from the innermost
 * frame outwards; expr passes sets up the tree, and type_host passes them back down to host
 * values. The tables of a level have to be in its frame before its expressions are resolved.
 * Common table expressions live on one shared stack, which whoever adds to it cuts back
 * afterwards.
 */
#include "resolve.h"

#include <string>
#include <utility>
#include <vector>

#include "grammar.h"
#include "parts.h"
#include "printer_class.h"

namespace esqlrt {
namespace sql {

using printing::character_type;
using printing::iequal;

// Compares names byte by byte, ignoring case for the letters a to z alone. Any other byte, such as
// one of an accented letter, has to be identical.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i], y = b[i];
        if (x == y) continue;
        // Equal only as the two cases of one letter.
        const char lower = char(x | 0x20);
        // The range check matters because setting bit 0x20 also merges pairs that are no letters:
        // '[' (0x5B) and '{' (0x7B) both give 0x7B, which lies above 'z', so they stay different.
        if (lower != char(y | 0x20) || lower < 'a' || lower > 'z') return false;
    }
    return true;
}

// Finds the name the engine stores a table under, and whether that name is to be looked up in the
// schema. On failure it returns false with either needs_schema set or the code and reason left to
// the context's table callback. needs_schema is not cleared here, so the caller has to start it at
// false.
bool engine_table_name(const PrintContext& context, const Node& t, bool creating, std::string* stored,
                       bool* in_schema, int32_t* code, std::string* why, bool* needs_schema) {
    const std::string& owner = NameNode(t).qualifier();
    *in_schema = false;
    *stored = t.value;
    // These names are kept as written: SYS tables, and names without an owner when there is no
    // callback to ask or the table is temporary. Only a written owner puts them in the schema.
    if (iequal(owner, "SYS") || (owner.empty() && (!context.table || temporary_name(t)))) {
        *in_schema = !owner.empty();
        return true;
    }
    if (!context.table) {
        *needs_schema = true;
        *why = "A table named with its owner needs the schema";
        return false;
    }
    // stored was preset to the written name, so a different value afterwards means the callback
    // mapped the table to another name. That counts as being in the schema even when no owner was
    // written.
    if (!context.table(owner, t.value, creating, stored, code, why)) return false;
    *in_schema = !owner.empty() || *stored != t.value;
    return true;
}

// Functions for which expr joins the sets of all arguments into the result and gives that set back
// to host values among them: in COALESCE(c, ?) with a national c, the host value becomes national.
bool value_function(const std::string& f) {
    for (const char* name : {"COALESCE", "IFNULL", "NULLIF", "MIN", "MAX", "LIST", "REPLACE"})
        if (iequal(f, name)) return true;
    return false;
}

// Tells which leading arguments a function reads as text. The number of arguments is part of the
// match: LENGTH counts only with exactly one, SUBSTR only with two or more. A call that fits no
// group gives None.
CharacterReading character_reading(const std::string& f, size_t arguments) {
    if (arguments == 1)
        for (const char* name : {"LENGTH", "LEN", "CHAR_LENGTH", "UPPER", "LOWER", "UCASE", "LCASE"})
            if (iequal(f, name)) return CharacterReading::First;
    if (arguments >= 2)
        for (const char* name : {"SUBSTR", "SUBSTRING", "LEFT"})
            if (iequal(f, name)) return CharacterReading::First;
    if (arguments >= 2)
        for (const char* name : {"LOCATE", "INSTR"})
            if (iequal(f, name)) return CharacterReading::FirstTwo;
    return CharacterReading::None;
}

namespace {

// The set of values of either set taken together: national when any is.
TextSet joined(TextSet a, TextSet b) {
    // Unknown is the neutral start for folding a list: Unknown with Character gives Character, and
    // National then overrides both.
    if (a == TextSet::National || b == TextSet::National) return TextSet::National;
    return a == TextSet::Character || b == TextSet::Character ? TextSet::Character : TextSet::Unknown;
}

// Binary operators whose two operands are typed against each other; for other operators expr only
// walks the operands.
bool comparison_op(int op) {
    return op == TK_LT || op == TK_GT || op == TK_LE || op == TK_GE || op == TK_EQ || op == TK_NE;
}

// Functions whose result is a piece of their first argument: of its set.
bool text_function(const std::string& f) {
    for (const char* name :
         {"UPPER", "LOWER", "UCASE", "LCASE", "TRIM", "LTRIM", "RTRIM", "SUBSTR", "SUBSTRING", "LEFT"})
        if (iequal(f, name)) return true;
    return false;
}

}  // namespace

// Does the walk for one statement. It keeps references to the context and the Resolution, and its
// frames point to outer frames on the call stack, so none of these may be kept beyond the call
// that made them.
class Resolver {
  public:
    Resolver(const PrintContext& context, Resolution& out) : c_(context), r_(out) {}

    // Statement kinds not listed, and a CREATE TABLE whose elements are no query, add nothing to
    // the Resolution.
    void statement(const Node& n) {
        switch (n.kind) {
            case Kind::Query:
                query(n, nullptr);
                return;
            case Kind::Insert:
                insert(n);
                return;
            case Kind::Update:
                update(n);
                return;
            case Kind::Delete: {
                const DeleteNode del(n);
                Frame f(nullptr);
                // The target goes in before the tables of FROM, so an unqualified name in WHERE is
                // tried against it first.
                add_table(*del.table(), nullptr, &f);
                if (del.from()) tables(*del.from(), &f);
                if (del.where()) expr(*del.where(), f);
                return;
            }
            case Kind::CreateView:
                query(*CreateViewNode(n).query(), nullptr);
                return;
            case Kind::CreateTable: {
                const Node* elements = CreateTableNode(n).elements();
                if (elements && elements->kind == Kind::Query) query(*elements, nullptr);
                return;
            }
            case Kind::SetVariable: {
                // The frame is empty, so no name here finds a column, except inside a subquery
                // with its own tables. The walk still reaches the host values.
                Frame f(nullptr);
                expr(*SetVariableNode(n).expression(), f);
                return;
            }
            default:
                return;
        }
    }

  private:
    // A result column or a table's column as a name in the statement finds it.
    struct NamedSet {
        std::string name;
        TextSet set = TextSet::Unknown;
    };
    // A table or query a FROM clause names: its name there and its columns, when they are known.
    struct Relation {
        std::string name;
        // False does not mean the table has no columns. It means a name that is not found
        // elsewhere might still belong to this relation, which stops the lookup in name.
        bool known = false;
        std::vector<NamedSet> columns;
    };
    // The relations of one query level; names not found there are looked for in the outer one.
    struct Frame {
        explicit Frame(const Frame* o) : outer(o) {}
        const Frame* outer;
        std::vector<Relation> relations;
    };
    // The common table expressions in scope, innermost last.
    struct Cte {
        std::string name;
        std::vector<NamedSet> columns;
    };

    void set(const Node& e, TextSet s) {
        // Unknown is not stored, so a set recorded earlier for the node cannot be wiped out by a
        // later visit that learns nothing.
        if (s != TextSet::Unknown) r_.sets_[&e] = s;
    }

    // A host value (however parenthesised) takes the set of what it stands beside.
    void type_host(const Node& e, TextSet s) {
        const Node* n = &e;
        while (n->kind == Kind::Paren && ParenNode(n).expression()) n = ParenNode(n).expression();
        // The first known set wins: a host value that already has one keeps it, whatever it is
        // compared with later.
        if (n->kind != Kind::HostValue || s == TextSet::Unknown || r_.set_of(*n) != TextSet::Unknown) return;
        set(*n, s);
        // The parentheses around the host value were perhaps visited while its set was unknown, so
        // they get the same mark. For ((?)) both Paren nodes are marked as well as the host value.
        for (const Node* p = &e; p != n; p = ParenNode(p).expression()) set(*p, s);
    }

    // Gives the columns of a table, or an empty list when there is no callback, the name cannot be
    // resolved or nothing is reported. The error code and reason are dropped, since a failure here
    // only leaves sets Unknown.
    std::vector<NamedSet> table_columns(const Node& t) {
        std::vector<NamedSet> out;
        std::string stored, why;
        bool in_schema = false, needs_schema = false;
        int32_t code = 0;
        if (!c_.table_columns ||
            !engine_table_name(c_, t, false, &stored, &in_schema, &code, &why, &needs_schema))
            return out;
        std::vector<TableColumn> columns;
        code = 0;
        why.clear();
        c_.table_columns(stored, in_schema, &columns, &code, &why);
        // National is tested first, so a column flagged as both national and character counts as
        // national.
        for (const TableColumn& k : columns)
            out.push_back({k.name, k.national    ? TextSet::National
                                   : k.character ? TextSet::Character
                                                 : TextSet::Unknown});
        return out;
    }

    // The returned pointer goes into ctes_ and is good only until that vector changes; add_table
    // copies the columns at once. A qualified name is not matched against common table
    // expressions.
    const Cte* cte(const Node& t) const {
        if (t.kind != Kind::Name || NameNode(t).qualified()) return nullptr;
        // Searches from the last entry to the first, so an inner definition hides an outer one of
        // the same name. With an empty stack the loop ends at once.
        for (size_t i = ctes_.size(); i-- > 0;)
            if (same_name(ctes_[i].name, t.value)) return &ctes_[i];
        return nullptr;
    }

    // An alias replaces the table's own name, so a column qualified by the original name no longer
    // matches this relation. Common table expressions are tried before the schema's tables.
    void add_table(const Node& t, const Node* alias, Frame* f) {
        Relation r;
        r.name = alias ? alias->value : t.value;
        if (const Cte* c = cte(t)) {
            r.known = true;
            r.columns = c->columns;
        } else if (t.kind == Kind::Name) {
            r.columns = table_columns(t);
            r.known = !r.columns.empty();
            // The one-row table, unless a table of that name is the user's.
            if (!r.known && iequal(t.value, "DUMMY")) {
                r.known = true;
                r.columns.push_back({"dummy_col", TextSet::Unknown});
            }
        }
        f->relations.push_back(std::move(r));
    }

    // Appends the relations of a FROM clause to the frame in the order written, which is also the
    // order in which name searches them and a star expands them.
    void tables(const Node& n, Frame* f) {
        switch (n.kind) {
            case Kind::TableRef:
                add_table(*TableRefNode(n).table(), TableRefNode(n).alias(), f);
                return;
            case Kind::TableCall: {
                const TableCallNode call(n);
                // The arguments are resolved in the frame as filled so far, so they can name
                // relations that stand earlier in the same FROM. The call's own columns stay
                // unknown.
                for (const Node* a : call.arguments()->kids) expr(*a, *f);
                Relation r;
                r.name = call.alias() ? call.alias()->value : call.function()->value;
                f->relations.push_back(std::move(r));
                return;
            }
            case Kind::SubqueryRef: {
                const SubqueryRefNode sub(n);
                Relation r;
                r.name = sub.alias() ? sub.alias()->value : std::string();
                bool counted = true;
                // The subquery gets the outer frame and not f, so it cannot see the relations
                // beside it in this FROM. If a star in it could not be counted, its column list is
                // incomplete and the relation is left as not known.
                r.columns = query(*sub.query(), f->outer, &counted);
                r.known = counted;
                f->relations.push_back(std::move(r));
                return;
            }
            case Kind::Join: {
                const JoinNode join(n);
                tables(*join.left(), f);
                tables(*join.right(), f);
                // ON is resolved after both sides are in the frame, because it may name columns of
                // either.
                if (join.on()) expr(*join.on(), *f);
                return;
            }
            default:
                return;
        }
    }

    // The set of a column a name means; Unknown when it is no column the stage knows.
    TextSet name(const Node& n, const Frame& f) {
        const NameNode nn(n);
        if (c_.name_term) {
            // A connection's variable, or a trigger's row: no column.
            std::string term;
            if (!nn.qualified() && c_.name_term(n.value, &term)) return TextSet::Unknown;
            // Only a name with a single qualifier is offered to the callback, joined with a dot as
            // qualifier.name.
            if (n.kids.size() == 1 && c_.name_term(nn.qualifier() + "." + n.value, &term))
                return TextSet::Unknown;
        }
        // Looks level by level outwards and takes the first match. Example: with t unknown and u
        // known to have a national c, the name c gives National from u, while a name d that u
        // lacks gives Unknown without trying the outer level, since t may have it.
        for (const Frame* at = &f; at; at = at->outer) {
            bool unknown = false;
            for (const Relation& r : at->relations) {
                if (nn.qualified() && !same_name(nn.qualifier(), r.name)) continue;
                if (!r.known) {
                    unknown = true;
                    continue;
                }
                for (const NamedSet& c : r.columns)
                    if (same_name(c.name, n.value)) return c.set;
                // The qualifier has already picked this relation, so a column missing from it is
                // not looked for in other relations or outer levels.
                if (nn.qualified()) return TextSet::Unknown;
            }
            // The name may be a column of a table whose columns are not known.
            if (unknown) return TextSet::Unknown;
        }
        return TextSet::Unknown;
    }

    // Returns the set of an expression and records it for the node. Children are visited even
    // where their sets do not affect the result, because host values and subqueries below them
    // still have to be resolved.
    TextSet expr(const Node& e, const Frame& f) {
        TextSet s = TextSet::Unknown;
        switch (e.kind) {
            case Kind::Literal:
                if (LiteralNode(e).type() == LiteralType::Text)
                    s = e.flag ? TextSet::National : TextSet::Character;
                break;
            case Kind::HostValue:
                // Only type_host gives a host value its set; here it is read back as it stands,
                // which is Unknown until something beside it has typed it.
                return r_.set_of(e);
            case Kind::Name:
                s = name(e, f);
                break;
            case Kind::Paren:
                if (const Node* inner = ParenNode(e).expression()) s = expr(*inner, f);
                break;
            case Kind::Collate:
                if (const Node* collated = CollateNode(e).expression()) s = expr(*collated, f);
                break;
            case Kind::Subquery: {
                // The current frame is passed as the outer one so that the subquery can name
                // columns of this level. Its value has the set of its first column.
                const std::vector<NamedSet> columns = query(*SubqueryNode(e).query(), &f);
                if (!columns.empty()) s = columns[0].set;
                break;
            }
            case Kind::Exists:
                query(*SubqueryNode(e).query(), &f);
                break;
            case Kind::Binary: {
                const BinaryNode b(e);
                // The result of a comparison is no text, so s stays Unknown while the operands
                // type each other.
                if (comparison_op(b.op()) && b.operands().size() == 2) {
                    compared({b.operands()[0], b.operands()[1]}, f);
                    break;
                }
                for (const Node* k : b.operands()) expr(*k, f);
                break;
            }
            case Kind::Concat: {
                // Starting from Character means that even ? || ? types both host values as
                // Character, and N'a' || ? makes the host value National. The second loop is
                // needed because the joined set is known only after every part has been visited.
                s = TextSet::Character;
                for (const Node* k : e.kids) s = joined(s, expr(*k, f));
                for (const Node* k : e.kids) type_host(*k, s);
                break;
            }
            case Kind::In: {
                const InNode in(e);
                const Node& set = *in.set();
                if (set.kind != Kind::Query) {
                    std::vector<const Node*> values{in.operand()};
                    for (const Node* k : set.kids) values.push_back(k);
                    compared(values, f);
                    break;
                }
                // This is the operand's set before the subquery can type it. A host value that
                // becomes national through the subquery's column needs no further step, as that
                // column is national already.
                const TextSet left = expr(*in.operand(), f);
                const std::vector<NamedSet> columns = query(set, &f);
                const TextSet right = columns.empty() ? TextSet::Unknown : columns[0].set;
                type_host(*in.operand(), right);
                // The subquery's rows are given as national values to a national one.
                if (left == TextSet::National && right != TextSet::National) make_national(set, 0);
                break;
            }
            case Kind::Between: {
                const BetweenNode b(e);
                compared({b.operand(), b.low(), b.high()}, f);
                break;
            }
            case Kind::Like: {
                const LikeNode like(e);
                const TextSet a = expr(*like.operand(), f), p = expr(*like.pattern(), f);
                // Each side's host value takes the set of the other: in c LIKE ? the pattern takes
                // the set of c.
                type_host(*like.operand(), p);
                type_host(*like.pattern(), a);
                if (like.escape()) type_host(*like.escape(), joined(a, expr(*like.escape(), f)));
                break;
            }
            case Kind::Case: {
                const CaseNode c(e);
                if (c.operand()) {
                    // The operand is compared with each WHEN value.
                    std::vector<const Node*> values{c.operand()};
                    for (size_t i = 0; i < c.whens(); ++i) values.push_back(c.when(i));
                    compared(values, f);
                } else {
                    // Without an operand each WHEN is a condition of its own, visited only for
                    // what lies inside it.
                    for (size_t i = 0; i < c.whens(); ++i) expr(*c.when(i), f);
                }
                // The results are joined first and handed back afterwards, so in CASE WHEN x = 1
                // THEN ? ELSE N'a' END the host value in the earlier branch still becomes National
                // from the later one.
                for (size_t i = 0; i < c.whens(); ++i) s = joined(s, expr(*c.then(i), f));
                if (c.otherwise()) s = joined(s, expr(*c.otherwise(), f));
                for (size_t i = 0; i < c.whens(); ++i) type_host(*c.then(i), s);
                if (c.otherwise()) type_host(*c.otherwise(), s);
                break;
            }
            case Kind::Cast: {
                const CastNode cast(e);
                // The inner set is ignored, as the target type alone decides the result; a type
                // that is not text leaves it Unknown. The visit is for what lies inside.
                expr(*cast.expression(), f);
                const std::string& type = cast.type()->value;
                if (national_type(type))
                    s = TextSet::National;
                else if (character_type(type))
                    s = TextSet::Character;
                break;
            }
            case Kind::Call: {
                const CallNode call(e);
                const std::string& fn = call.function()->value;
                // Only an unqualified name is taken as one of the known functions. A qualified
                // call has its arguments visited and its result left Unknown.
                const bool own = !NameNode(call.function()).qualified();
                const bool values = own && value_function(fn);
                const bool piece = own && text_function(fn);
                const Kids args = call.arguments();
                // A value looked for in another is read in the other's set (a host value takes it).
                const bool searched = own && character_reading(fn, args.size()) == CharacterReading::FirstTwo;
                if (searched) compared({args[0], args[1]}, f);
                // The first two arguments of a search function were already visited by compared,
                // so the loop starts at 2. In LOCATE(c, ?, 5) only the 5 is left for it.
                for (size_t i = searched ? 2 : 0; i < args.size(); ++i) {
                    const TextSet a = expr(*args[i], f);
                    // For a text function only the first argument counts: SUBSTR(N'abc', 1, 2) is
                    // National whatever the numbers are.
                    if (values || (piece && i == 0)) s = joined(s, a);
                }
                if (values)
                    for (const Node* a : args) type_host(*a, s);
                break;
            }
            default:
                for (const Node* k : e.kids)
                    if (k) expr(*k, f);
                break;
        }
        set(e, s);
        return s;
    }

    // Where a value is compared with others (=, IN, BETWEEN, a simple CASE): host values take the
    // set of the rest; a national one among them makes the comparison national.
    void compared(const std::vector<const Node*>& values, const Frame& f) {
        // All values are visited before any host value is typed, so the order does not matter: ? =
        // c and c = ? give the same. Values that are not host values keep the sets recorded for
        // them.
        TextSet all = TextSet::Unknown;
        for (const Node* v : values) all = joined(all, expr(*v, f));
        for (const Node* v : values) type_host(*v, all);
    }

    // The k-th column of every branch of a query that is not national already is given as one.
    void make_national(const Node& query, size_t k) {
        // k counts from zero. The query must have been resolved before, since the branches'
        // recorded columns are consulted.
        const Node* body = QueryNode(query).body();
        if (body) make_national_branch(*body, k);
    }
    void make_national_branch(const Node& b, size_t k) {
        // A set operation holds no values of its own, so the mark is passed down to the branches
        // below it.
        if (b.kind == Kind::Compound) {
            make_national_branch(*CompoundNode(b).left(), k);
            make_national_branch(*CompoundNode(b).right(), k);
            return;
        }
        const std::vector<TextSet>& sets = r_.columns_of(b);
        // A column that is national already needs no mark. One beyond the recorded columns is
        // marked, since its set is not known.
        if (k < sets.size() && sets[k] == TextSet::National) return;
        std::vector<bool>& made = r_.made_national_[&b];
        // The flags grow only as far as needed: marking k = 2 in an empty list gives false, false,
        // true.
        if (made.size() <= k) made.resize(k + 1);
        made[k] = true;
    }

    // A query's result columns, resolved with the outer frame for its correlated names. counted:
    // false when the columns after an unknown table's star could not be counted.
    std::vector<NamedSet> query(const Node& q, const Frame* outer, bool* counted = nullptr) {
        const QueryNode query(q);
        // Remembers the height of the stack so that this query's own WITH entries can be dropped
        // at the end, while those of enclosing queries stay visible during it.
        const size_t ctes = ctes_.size();
        if (const Node* w = query.with()) common_tables(*w, outer);
        bool whole = true;
        std::vector<NamedSet> columns = body(*query.body(), outer, query.order(), &whole);
        // The limit gets a frame without this query's tables, so its names can be found only in
        // outer levels.
        if (query.limit())
            for (const Node* k : query.limit()->kids)
                if (k) expr(*k, Frame(outer));
        ctes_.resize(ctes);
        // Recorded under the query node itself, besides the entries that select and body make for
        // the branches.
        std::vector<TextSet>& sets = r_.columns_[&q];
        sets.clear();
        for (const NamedSet& c : columns) sets.push_back(c.set);
        if (counted) *counted = whole;
        return columns;
    }

    std::vector<NamedSet> body(const Node& b, const Frame* outer, const Node* order, bool* whole) {
        if (b.kind == Kind::Select) return select(b, outer, order, whole);
        if (b.kind != Kind::Compound) return {};
        // A set operation: a column is national when a branch gives national values there; the
        // other branches' values are then given as national ones too, so that they compare as such.
        bool left_whole = true, right_whole = true;
        // The branches get no ORDER BY, because the order belongs to the combined result and is
        // resolved below.
        std::vector<NamedSet> left = body(*CompoundNode(b).left(), outer, nullptr, &left_whole);
        const std::vector<NamedSet> right = body(*CompoundNode(b).right(), outer, nullptr, &right_whole);
        *whole = left_whole && right_whole;
        // Only positions that both branches have are joined. In (A UNION B) UNION C with a
        // national column in C alone, the inner step marks nothing and the outer one then marks
        // both A and B.
        for (size_t k = 0; k < left.size() && k < right.size(); ++k) {
            left[k].set = joined(left[k].set, right[k].set);
            if (left[k].set == TextSet::National) make_national_branch(b, k);
        }
        if (order) {
            Frame f(outer);
            // ORDER BY sees the result as one nameless relation with the left branch's column
            // names. A qualified name does not match it and goes on to the outer levels.
            f.relations.push_back({std::string(), true, left});
            for (const Node* s : order->kids) expr(*SortNode(s).expression(), f);
        }
        std::vector<TextSet>& sets = r_.columns_[&b];
        for (const NamedSet& c : left) sets.push_back(c.set);
        return left;
    }

    // FROM is resolved first, as everything after it needs its relations. The returned list holds
    // the columns up to the first star over an unknown table; whole tells the caller whether it
    // was cut there.
    std::vector<NamedSet> select(const Node& n, const Frame* outer, const Node* order, bool* whole) {
        const SelectNode select(n);
        Frame f(outer);
        if (select.from()) tables(*select.from(), &f);
        // A select without tables may name a column before it by its alias.
        if (!select.from()) f.relations.push_back({std::string(), true, {}});
        std::vector<NamedSet> columns;
        for (const Node* c : select.columns()->kids) {
            if (c->kind == Kind::Star) {
                const Node* q = StarNode(c).qualifier();
                for (const Relation& r : f.relations) {
                    if (q && !same_name(q->value, r.name)) continue;
                    *whole = *whole && r.known;
                    // Once a star meets an unknown relation, later positions cannot be told, so
                    // nothing more is added. SELECT a, t.*, b with an unknown t gives just a.
                    if (*whole) columns.insert(columns.end(), r.columns.begin(), r.columns.end());
                }
                continue;
            }
            const ColumnNode column(c);
            const Node& e = *column.expression();
            // Resolved even when columns are no longer collected, so that host values in later
            // items are still typed.
            const TextSet s = expr(e, f);
            NamedSet named{column.alias()         ? column.alias()->value
                           : e.kind == Kind::Name ? e.value
                                                  : c->value,
                           s};
            // Added after its own expression is resolved, so an alias is visible only to what
            // follows: in SELECT N'x' AS a, a the second item is National. It must also come
            // before named is moved from.
            if (!select.from() && column.alias()) f.relations[0].columns.push_back(named);
            if (*whole) columns.push_back(std::move(named));
        }
        if (select.top())
            for (const Node* k : select.top()->kids)
                if (k) expr(*k, f);
        if (select.where()) expr(*select.where(), f);
        if (select.group())
            for (const Node* k : select.group()->kids) expr(*k, f);
        if (select.having()) expr(*select.having(), f);
        // ORDER BY of a plain select is resolved in the select's own frame, so it can name columns
        // of the tables that are not in the result.
        if (order)
            for (const Node* s : order->kids) expr(*SortNode(s).expression(), f);
        std::vector<TextSet>& sets = r_.columns_[&n];
        for (const NamedSet& c : columns) sets.push_back(c.set);
        return columns;
    }

    // The sets of a table's columns a statement writes, by name.
    TextSet target(const std::vector<NamedSet>& columns, const std::string& column) const {
        for (const NamedSet& c : columns)
            if (same_name(c.name, column)) return c.set;
        return TextSet::Unknown;
    }
    // The sets of the columns a list names, in its order.
    std::vector<TextSet> targets_of(const std::vector<NamedSet>& columns, const Node& names) const {
        // Keeps one entry for each name, Unknown where the table has no such column, so that
        // positions still match the values.
        std::vector<TextSet> out;
        for (const Node* name : names.kids) out.push_back(target(columns, name->value));
        return out;
    }

    // The common table expressions of a WITH, in scope from here on (the caller lets them go).
    void common_tables(const Node& with, const Frame* outer) {
        // Each expression is added only after its query is resolved, so it sees those before it
        // but not itself.
        for (const Node* k : with.kids) {
            const CteNode c(k);
            std::vector<NamedSet> columns = query(*c.query(), outer);
            if (c.columns()) {
                size_t i = 0;
                // New names are given from the left, and surplus names are ignored: x(a) over two
                // columns renames the first and leaves the second as it was.
                for (const Node* name : c.columns()->kids)
                    if (i < columns.size()) columns[i++].name = name->value;
            }
            ctes_.push_back({c.name()->value, std::move(columns)});
        }
    }

    void insert(const Node& n) {
        const InsertNode insert(n);
        const Node* source = insert.source();
        // Looked up directly as a table and before the WITH is in scope, so a common table
        // expression of the same name cannot stand in for the target.
        const std::vector<NamedSet> columns = table_columns(*insert.table());
        // The set of each value's column, in the order the values come.
        std::vector<TextSet> targets;
        if (insert.columns())
            targets = targets_of(columns, *insert.columns());
        else
            for (const NamedSet& c : columns) targets.push_back(c.set);
        // Gives Unknown beyond the last target, so surplus values, or an unknown table, leave host
        // values untyped.
        auto target_set = [&targets](size_t k) { return k < targets.size() ? targets[k] : TextSet::Unknown; };
        const size_t ctes = ctes_.size();
        if (const Node* w = insert.with()) common_tables(*w, nullptr);
        if (source && source->kind == Kind::Query) {
            // The query is resolved before its items are typed from the target, so a host value
            // that got its set inside the query keeps it.
            query(*source, nullptr);
            // A host value a query gives straight to a column is of the column's set.
            const Node* body = QueryNode(source).body();
            if (body && body->kind == Kind::Select) {
                size_t k = 0;
                for (const Node* item : SelectNode(body).columns()->kids) {
                    if (item->kind == Kind::Column) type_host(*ColumnNode(item).expression(), target_set(k));
                    ++k;
                }
            }
        } else if (source) {
            const Frame f(nullptr);
            for (const Node* row : source->kids) {
                size_t k = 0;
                for (const Node* value : row->kids) {
                    // The column's set is given first, so expr already finds the host value typed.
                    // Each row starts again from the first target.
                    type_host(*value, target_set(k++));
                    expr(*value, f);
                }
            }
        }
        ctes_.resize(ctes);
    }

    void update(const Node& n) {
        const UpdateNode update(n);
        const TableRefNode target_ref(update.target());
        Frame f(nullptr);
        add_table(*target_ref.table(), target_ref.alias(), &f);
        // Copied rather than referenced, because adding the tables of FROM can move the relations
        // in memory. It is taken now, while the target is still the last relation.
        const std::vector<NamedSet> columns = f.relations.back().columns;
        if (update.from()) tables(*update.from(), &f);
        for (const Node* a : update.assignments()->kids) {
            const AssignNode assign(a);
            // Only a host value that is the whole assigned value, perhaps in parentheses, takes
            // the column's set; one inside a larger expression is typed by expr.
            type_host(*assign.value(), target(columns, assign.column()->value));
            expr(*assign.value(), f);
        }
        if (const Node* verify = update.verify()) {
            const VerifyNode v(verify);
            const std::vector<TextSet> targets = targets_of(columns, *v.columns());
            size_t k = 0;
            for (const Node* value : v.values()->kids) {
                // Values are paired with the listed columns by position, and surplus ones are only
                // visited.
                if (k < targets.size()) type_host(*value, targets[k]);
                ++k;
                expr(*value, f);
            }
        }
        if (update.where()) expr(*update.where(), f);
    }

    const PrintContext& c_;
    Resolution& r_;
    // Used as a stack: common_tables pushes, and query and insert cut it back to the size they
    // found.
    std::vector<Cte> ctes_;
};

// The results are keyed by the addresses of the statement's nodes, so they can be looked up only
// while that same tree stays in place.
void resolve(const Node& statement, const PrintContext& context, Resolution* out) {
    *out = Resolution();
    // Checked after out is cleared, so results of an earlier statement do not remain when the
    // context does not keep national text apart.
    if (!context.national_apart) return;
    Resolver(context, *out).statement(statement);
}

}  // namespace sql
}  // namespace esqlrt
