#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "grammar.h"
#include "parts.h"
#include "printer_class.h"

namespace esqlrt {
namespace sql {
namespace printing {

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
            if (!argument(n, *arg[i])) return false;
        }
        put(")");
        return true;
    }
    *done = false;
    return true;
}

// A function's argument: where the function gives one of its values (COALESCE, MAX, ...) and that
// is national, each is given as a national value.
bool Printer::argument(const Node& call, const Node& a) {
    if (!national(call) || national(a) || !value_function(CallNode(call).function()->value)) return expr(a);
    return as_national(a);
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
        // The engine has no exclusive or; written out as (a | b) - (a & b) it would read each
        // operand twice (a marker bound twice, a random value drawn twice).
        case TK_BITXOR:
            return "kx_bitxor";
        // Exact on exact values, as MOD is.
        case TK_REM:
            return "kx_mod";
        default:
            return nullptr;
    }
}

namespace {

// A comparison of a text literal with a value that is no column, nor collated: the engine would
// compare them byte for byte.
bool comparison(int op) {
    return op == TK_LT || op == TK_GT || op == TK_LE || op == TK_GE || op == TK_EQ || op == TK_NE;
}

bool texts_apart(int op, const Node& a, const Node& b) {
    if (!comparison(op)) return false;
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
        default:
            return nullptr;
    }
}

}  // namespace

bool Printer::expr(const Node& n) {
    switch (n.kind) {
        case Kind::Literal:
            if (n.flag && context_.national_apart && LiteralNode(n).type() == LiteralType::Text) {
                // A national text: its value is of the national set (prepare keeps it so).
                put("kx_national(");
                Node plain = n;
                plain.flag = false;
                if (!expr(plain)) return false;
                put(")");
                return true;
            }
            if (n.slot) {
                // Lifted out of a shaped statement: bound as what it would be written as below.
                const bool read = LiteralNode(n).type() == LiteralType::Real && !long_number(n);
                if (read) put("kx_real(");
                const std::string slot = "?" + std::to_string(n.slot);
                note_marker(slot.size());
                out_ += slot;
                if (read) put(")");
                return true;
            }
            switch (LiteralNode(n).type()) {
                case LiteralType::Null:
                    put("NULL");
                    break;
                case LiteralType::Text:
                    append_text_literal(&out_.text(), n.value);
                    break;
                case LiteralType::Binary:
                    put("X'");
                    out_ += n.value;
                    put("'");
                    break;
                case LiteralType::Real:
                    if (long_number(n)) {
                        append_text_literal(&out_.text(), n.value);
                        break;
                    }
                    // Read by the server itself: the engine's reading misses the nearest double.
                    put("kx_real('");
                    out_ += n.value;
                    put("')");
                    break;
                default:
                    if (long_number(n))
                        append_text_literal(&out_.text(), n.value);
                    else
                        out_ += n.value;
                    break;
            }
            return true;
        case Kind::HostValue: {
            if (n.value == ":?" || n.value[0] != ':') {
                const std::string& marker = n.value == ":?" ? std::string("?") : n.value;
                note_marker(marker.size());
                note_host_set(n);
                out_ += marker;
                return true;
            }
            auto [at, added] = host_markers_.emplace(&n, n.value);
            if (added) {
                const int seen = host_names_[n.value]++;
                if (seen) at->second += "::" + std::to_string(seen + 1);
            }
            note_marker(at->second.size());
            note_host_set(n);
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
            // row.column, where the row is one of a trigger's (its REFERENCING name).
            if (n.kids.size() == 1 && context_.name_term &&
                context_.name_term(NameNode(n).qualifier() + "." + n.value, &term)) {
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
            const int o = binary.op();
            if (const char* fn = arithmetic_function(o))
                return arithmetic(operands.data(), operands.size(), fn,
                                  o == TK_PLUS || o == TK_STAR || o == TK_BITXOR);
            const char* op = operator_text(binary.op());
            if (!op) return fail(n, "Operator not supported");
            if (operands.size() == 2 && comparison(o)) {
                bool done = false;
                if (!national_comparison(*operands[0], *operands[1], op, &done)) return false;
                if (done) return true;
            }
            if (operands.size() == 2 && texts_apart(o, *operands[0], *operands[1])) {
                // Texts without a column's collation compare by the database's case rule too.
                if (context_.text_case == PrintContext::Case::Unknown && context_.once) {
                    if (ok_) error_.needs_schema = true;
                    return fail(n, "Comparing texts needs the database's case rule");
                }
                if (!operand(*operands[0])) return false;
                collate_text();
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
            const Node& set = *in.set();
            // Compared as national values when any is one (a subquery's rows are given as such).
            bool any = national(*in.operand());
            if (set.kind == Kind::Query) {
                const std::vector<TextSet>& rows = resolved_.columns_of(set);
                any = any || (!rows.empty() && rows[0] == TextSet::National);
            } else {
                for (const Node* k : set.kids) any = any || national(*k);
            }
            if (!(any ? national_left(*in.operand()) : operand(*in.operand()))) return false;
            put(in.negated() ? " NOT IN " : " IN ");
            if (set.kind == Kind::Query) {
                put("(");
                if (!query(set)) return false;
                put(")");
                return true;
            }
            if (!any) return list(set, true);
            put("(");
            for (size_t i = 0; i < set.kids.size(); ++i) {
                if (i) put(", ");
                if (!as_national(*set.kids[i])) return false;
            }
            put(")");
            return true;
        }
        case Kind::Between: {
            const BetweenNode between(n);
            const bool any =
                national(*between.operand()) || national(*between.low()) || national(*between.high());
            auto value = [this, any](const Node& v) { return any ? as_national(v) : operand(v); };
            if (!(any ? national_left(*between.operand()) : operand(*between.operand()))) return false;
            put(between.negated() ? " NOT BETWEEN " : " BETWEEN ");
            if (!value(*between.low())) return false;
            put(" AND ");
            return value(*between.high());
        }
        case Kind::Like: {
            const LikeNode like(n);
            if (!national_marked(*like.operand(), true)) return false;
            put(like.negated() ? " NOT " : " ");
            put(like.op() == TK_GLOB ? "GLOB " : "LIKE ");
            if (!national_marked(*like.pattern(), true)) return false;
            if (like.escape()) {
                put(" ESCAPE ");
                return operand(*like.escape());
            }
            return true;
        }
        case Kind::Case: {
            const CaseNode c(n);
            // The operand compared with each WHEN value, and the results, as national values when
            // any is one.
            bool compared = c.operand() && national(*c.operand());
            for (size_t i = 0; c.operand() && i < c.whens(); ++i) compared = compared || national(*c.when(i));
            auto result = [this, &n](const Node& v) { return national(n) ? as_national(v) : expr(v); };
            put("CASE");
            if (c.operand()) {
                put(" ");
                if (!(compared ? national_left(*c.operand()) : expr(*c.operand()))) return false;
            }
            for (size_t i = 0; i < c.whens(); ++i) {
                put(" WHEN ");
                if (!(compared ? as_national(*c.when(i)) : expr(*c.when(i)))) return false;
                put(" THEN ");
                if (!result(*c.then(i))) return false;
            }
            if (c.otherwise()) {
                put(" ELSE ");
                if (!result(*c.otherwise())) return false;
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
            // A text of one set made one of the other.
            const Node& value = *cast.expression();
            if (national(n) && !national(value)) {
                if (!as_national(value)) return false;
            } else if (context_.national_apart && national(value) && character_type(cast.type()->value)) {
                put("kx_chars(kx_national(");
                if (!expr(value)) return false;
                put("), 0)");
            } else if (!expr(value)) {
                return false;
            }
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
            // What counts or maps characters reads a national value's in its own set: handed it
            // marked; a value looked for in a national one (or the other way) is national too.
            const CharacterReading reads =
                NameNode(f).qualified() ? CharacterReading::None : character_reading(f.value, args.size());
            const bool searched_national =
                reads == CharacterReading::FirstTwo && (national(*args[0]) || national(*args[1]));
            for (size_t i = 0; i < args.size(); ++i) {
                if (i) put(", ");
                bool printed;
                if (searched_national && i < 2)
                    printed = national(*args[i]) ? national_marked(*args[i], false) : as_national(*args[i]);
                else if (reads != CharacterReading::None && i == 0)
                    printed = national_marked(*args[i], false);
                else
                    printed = argument(n, *args[i]);
                if (!printed) return false;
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

}  // namespace printing
}  // namespace sql
}  // namespace esqlrt
