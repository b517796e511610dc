// The operators of a Binary node (its op holds the grammar's token code), for code outside the
// reader that computes with them.
#pragma once

namespace esqlrt {
namespace sql {

enum class Operator { Other, And, Or, Eq, Ne, Lt, Le, Gt, Ge, Plus, Minus, Times };

Operator binary_operator(int op);

}  // namespace sql
}  // namespace esqlrt
