/*
 * Maps the grammar's token codes to Operator by a plain switch without state, so that callers can
 * compute with operators without including grammar.h.
 */
#include "operators.h"

#include "grammar.h"

namespace esqlrt {
namespace sql {

Operator binary_operator(int op) {
    switch (op) {
        case TK_AND:
            return Operator::And;
        case TK_OR:
            return Operator::Or;
        case TK_EQ:
            return Operator::Eq;
        case TK_NE:
            return Operator::Ne;
        case TK_LT:
            return Operator::Lt;
        case TK_LE:
            return Operator::Le;
        case TK_GT:
            return Operator::Gt;
        case TK_GE:
            return Operator::Ge;
        case TK_PLUS:
            return Operator::Plus;
        case TK_MINUS:
            return Operator::Minus;
        case TK_STAR:
            return Operator::Times;
        // Binary nodes can also hold TK_SLASH, TK_REM or a bit operator: these give Other, which
        // therefore does not mean an invalid code.
        default:
            return Operator::Other;
    }
}

}  // namespace sql
}  // namespace esqlrt
