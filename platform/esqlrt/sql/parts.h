// The named parts of each kind of node: light views over a node's children and flags, so that code
// reads `select.into()` where the tree stores a position. A view is a pointer; copying it is free.
// As thread-safe as the tree it reads (trees are never changed once parsed).
#pragma once
#include <cstddef>
#include <string>

#include "tree.h"

namespace esqlrt {
namespace sql {

// Children from one position to the end, as a range.
class Kids {
  public:
    Kids(const Node& n, size_t from)
        : b_(n.kids.data() + (from < n.kids.size() ? from : n.kids.size())),
          e_(n.kids.data() + n.kids.size()) {}
    const Node* const* begin() const { return b_; }
    const Node* const* end() const { return e_; }
    size_t size() const { return static_cast<size_t>(e_ - b_); }
    bool empty() const { return b_ == e_; }
    const Node* operator[](size_t i) const { return b_[i]; }

  private:
    const Node* const* b_;
    const Node* const* e_;
};

class Parts {
  public:
    explicit Parts(const Node& n) : n_(&n) {}
    explicit Parts(const Node* n) : n_(n) {}
    const Node& node() const { return *n_; }
    const Node* operator->() const { return n_; }

  protected:
    // A part the statement left out is null, as is one an older tree never had.
    const Node* kid(size_t i) const { return i < n_->kids.size() ? n_->kids[i] : nullptr; }
    const Node* n_;
};

#define KX_PART(name, i)       \
    const Node* name() const { \
        return kid(i);         \
    }

// ---- Statements ----

struct QueryNode : Parts {
    using Parts::Parts;
    KX_PART(body, 0)   // Select or Compound
    KX_PART(order, 1)  // List of Sort
    KX_PART(limit, 2)
    KX_PART(with, 3)
};

struct CompoundNode : Parts {
    using Parts::Parts;
    int op() const { return n_->op; }  // Compound_::Op
    KX_PART(left, 0)
    KX_PART(right, 1)
};

struct SelectNode : Parts {
    using Parts::Parts;
    bool distinct() const { return n_->flag; }
    KX_PART(top, 0)
    KX_PART(columns, 1)
    KX_PART(from, 2)
    KX_PART(where, 3)
    KX_PART(group, 4)
    KX_PART(having, 5)
    KX_PART(into, 6)
};

struct InsertNode : Parts {
    using Parts::Parts;
    int existing() const { return n_->op; }  // Existing::Op
    KX_PART(table, 0)
    KX_PART(columns, 1)
    KX_PART(source, 2)  // Values or Query
    KX_PART(with, 3)
};

struct WithNode : Parts {
    using Parts::Parts;
    bool recursive() const { return n_->flag; }
};

// One common table expression of a WITH.
struct CteNode : Parts {
    using Parts::Parts;
    KX_PART(name, 0)
    KX_PART(columns, 1)
    KX_PART(query, 2)
};

struct UpdateNode : Parts {
    using Parts::Parts;
    KX_PART(target, 0)  // TableRef
    KX_PART(assignments, 1)
    KX_PART(from, 2)
    KX_PART(where, 3)
    KX_PART(first, 4)
    KX_PART(verify, 5)
};

// VERIFY (columns) VALUES (values) of an UPDATE.
struct VerifyNode : Parts {
    using Parts::Parts;
    KX_PART(columns, 0)
    KX_PART(values, 1)
};

struct DeleteNode : Parts {
    using Parts::Parts;
    KX_PART(top, 0)
    KX_PART(table, 1)
    KX_PART(where, 2)
    KX_PART(from, 3)  // the tables of a FROM clause
};

struct CreateTableNode : Parts {
    using Parts::Parts;
    bool if_not_exists() const { return n_->flag; }
    bool temporary() const { return n_->flag2; }
    bool global_temporary() const { return n_->flag2 && n_->op == 1; }
    KX_PART(table, 0)
    KX_PART(elements, 1)  // a List of ColumnDef and Constraint, or the Query of AS
};

struct CreateIndexNode : Parts {
    using Parts::Parts;
    bool unique() const { return n_->flag; }
    bool if_not_exists() const { return n_->flag2; }
    KX_PART(name, 0)
    KX_PART(table, 1)
    KX_PART(columns, 2)  // List of Sort
};

struct CreateViewNode : Parts {
    using Parts::Parts;
    bool if_not_exists() const { return n_->flag; }
    KX_PART(view, 0)
    KX_PART(columns, 1)
    KX_PART(query, 2)
};

struct DropNode : Parts {
    using Parts::Parts;
    int what() const { return n_->op; }  // What::Op
    bool if_exists() const { return n_->flag; }
    KX_PART(name, 0)
};

struct AlterTableNode : Parts {
    using Parts::Parts;
    int how() const { return n_->op; }  // Alter::Op
    KX_PART(table, 0)
    // The column definition (ADD), the column (DROP, RENAME column) or the new name (RENAME TO).
    KX_PART(subject, 1)
    KX_PART(new_name, 2)  // RENAME column TO
};

struct TransactionNode : Parts {
    using Parts::Parts;
    int end() const { return n_->op; }  // End::Op
    const std::string& savepoint() const { return n_->value; }
};

// SET variable = expression; MESSAGE; EXECUTE IMMEDIATE; RETURN: one expression.
struct SetVariableNode : Parts {
    using Parts::Parts;
    KX_PART(expression, 0)
};
struct MessageNode : Parts {
    using Parts::Parts;
    bool to_client() const { return n_->flag; }
    KX_PART(expression, 0)
};
struct ExecuteImmediateNode : Parts {
    using Parts::Parts;
    KX_PART(text, 0)
};
struct ReturnNode : Parts {
    using Parts::Parts;
    KX_PART(value, 0)
};

struct SetOptionNode : Parts {
    using Parts::Parts;
    bool temporary() const { return n_->flag; }
    KX_PART(option, 0)  // Name, its qualifier the user or PUBLIC
};

struct CreateVariableNode : Parts {
    using Parts::Parts;
    KX_PART(name, 0)
    KX_PART(type, 1)
};

struct DropVariableNode : Parts {
    using Parts::Parts;
    bool if_exists() const { return n_->flag; }
    KX_PART(name, 0)
};

struct ValidateNode : Parts {
    using Parts::Parts;
    KX_PART(name, 0)
};

struct CallProcedureNode : Parts {
    using Parts::Parts;
    KX_PART(procedure, 0)
    KX_PART(arguments, 1)
};

struct GrantNode : Parts {
    using Parts::Parts;
    bool revoke() const { return n_->flag; }
    bool execute() const { return n_->flag2; }         // EXECUTE on a procedure
    bool grant_option() const { return n_->op == 1; }  // WITH GRANT OPTION
    KX_PART(privileges, 0)
    KX_PART(object, 1)  // the table or procedure
    KX_PART(users, 2)
};

struct LockTableNode : Parts {
    using Parts::Parts;
    int mode() const { return n_->op; }          // LockMode::Op
    bool with_hold() const { return n_->flag; }  // held until the connection ends
    KX_PART(tables, 0)
};

// UNLOAD TABLE and LOAD TABLE.
struct TableTransferNode : Parts {
    using Parts::Parts;
    const std::string& file() const { return n_->value; }
    KX_PART(table, 0)
    KX_PART(options, 1)
};

struct GrantConnectNode : Parts {
    using Parts::Parts;
    bool encrypted() const { return n_->flag; }
    KX_PART(users, 0)
    KX_PART(password, 1)
};

struct UnloadSelectNode : Parts {
    using Parts::Parts;
    const std::string& file() const { return n_->value; }
    KX_PART(query, 0)
    KX_PART(options, 1)
    KX_PART(text, 2)  // the query as written
};

struct GrantRoleNode : Parts {
    using Parts::Parts;
    bool revoke() const { return n_->flag; }
    int admin() const { return n_->op; }  // 'N', 'W' or 'A'
    KX_PART(users, 0)
};

struct RemoteNode : Parts {
    using Parts::Parts;
    KX_PART(user, 0)
    KX_PART(offset, 1)
    KX_PART(confirmed, 2)
};

struct RemoteGrantNode : Parts {
    using Parts::Parts;
    bool revoke() const { return n_->flag; }
    int frequency() const { return n_->op; }  // 'A', 'P' or 'D'
    KX_PART(users, 0)
    KX_PART(type, 1)
    KX_PART(address, 2)
    KX_PART(send_time, 3)
};

struct RemoteTypeNode : Parts {
    using Parts::Parts;
    bool drop() const { return n_->flag; }
    KX_PART(type, 0)
    KX_PART(address, 1)
};

struct SetRemoteOptionNode : Parts {
    using Parts::Parts;
    KX_PART(type, 0)
    KX_PART(option, 1)
    KX_PART(value, 2)
};

struct PublicationNode : Parts {
    using Parts::Parts;
    KX_PART(name, 0)
    KX_PART(articles, 1)  // or the new name of RENAME
};

struct ArticleNode : Parts {
    using Parts::Parts;
    KX_PART(table, 0)
    KX_PART(columns, 1)
    KX_PART(where, 2)
    KX_PART(subscribe_by, 3)
    KX_PART(scripts, 4)  // of a scripted upload: List of procedure names, each op its type
};

struct SynchronizationNode : Parts {
    using Parts::Parts;
    int op() const { return n_->op; }  // SyncOp::Op
    KX_PART(name, 0)
    KX_PART(publication, 1)
    KX_PART(user, 2)
    KX_PART(clauses, 3)
    KX_PART(text, 4)
};

struct SubscriptionNode : Parts {
    using Parts::Parts;
    KX_PART(publication, 0)
    KX_PART(value, 1)
    KX_PART(users, 2)
};

// BACKUP DATABASE and CREATE DATABASE.
struct DatabaseNode : Parts {
    using Parts::Parts;
    KX_PART(clauses, 0)
};

struct CreateProcedureNode : Parts {
    using Parts::Parts;
    bool or_replace() const { return n_->flag; }
    bool function() const { return n_->flag2; }
    KX_PART(name, 0)
    KX_PART(parameters, 1)
    KX_PART(result, 2)  // List of ColumnDef
    KX_PART(body, 3)
    KX_PART(returns, 4)
};

struct CreateTriggerNode : Parts {
    using Parts::Parts;
    bool or_replace() const { return n_->flag; }
    int time() const { return n_->op; }  // TriggerTime::Op
    const std::string& order() const { return n_->value; }
    KX_PART(name, 0)
    KX_PART(table, 1)
    KX_PART(events, 2)
    KX_PART(columns, 3)
    KX_PART(referencing, 4)
    KX_PART(condition, 5)
    KX_PART(body, 6)
};

struct ParamNode : Parts {
    using Parts::Parts;
    int mode() const { return n_->op; }  // ParamMode::Op
    KX_PART(name, 0)
    KX_PART(type, 1)
    KX_PART(default_value, 2)
};

struct BlockNode : Parts {
    using Parts::Parts;
    KX_PART(statements, 0)
    KX_PART(handlers, 1)
};

struct HandlerNode : Parts {
    using Parts::Parts;
    KX_PART(exceptions, 0)
    KX_PART(statements, 1)
};

struct DeclareNode : Parts {
    using Parts::Parts;
    int what() const { return n_->op; }  // DeclareKind::Op
    KX_PART(name, 0)
    KX_PART(detail, 1)  // the Type, the SQLSTATE literal or the cursor's Query
    KX_PART(default_value, 2)
};

// IF: condition, statements, then pairs condition/statements, else (List or null).
struct IfStatementNode : Parts {
    using Parts::Parts;
    size_t branches() const { return (n_->kids.size() - 1) / 2; }
    const Node* condition(size_t i) const { return kid(2 * i); }
    const Node* statements(size_t i) const { return kid(2 * i + 1); }
    const Node* otherwise() const { return n_->kids.back(); }
};

// CASE expressions and statements: operand (or null), pairs when/then, else (or null).
struct CaseNode : Parts {
    using Parts::Parts;
    KX_PART(operand, 0)
    size_t whens() const { return (n_->kids.size() - 2) / 2; }
    const Node* when(size_t i) const { return kid(1 + 2 * i); }
    const Node* then(size_t i) const { return kid(2 + 2 * i); }
    const Node* otherwise() const { return n_->kids.back(); }
};

struct LoopNode : Parts {
    using Parts::Parts;
    KX_PART(condition, 0)  // null for LOOP
    KX_PART(statements, 1)
};

struct ForLoopNode : Parts {
    using Parts::Parts;
    KX_PART(name, 0)
    KX_PART(query, 1)
    KX_PART(statements, 2)
};

struct LeaveNode : Parts {
    using Parts::Parts;
    bool iterate() const { return n_->flag; }
};

struct RaiserrorNode : Parts {
    using Parts::Parts;
    KX_PART(number, 0)
    KX_PART(message, 1)  // List of the message and its arguments
};

struct CursorStatementNode : Parts {
    using Parts::Parts;
    int what() const { return n_->op; }  // CursorOp::Op
    KX_PART(targets, 0)
};

// ---- Parts of statements ----

struct NameNode : Parts {
    using Parts::Parts;
    bool qualified() const { return !n_->kids.empty(); }
    // The first qualifier (a table's owner), or "".
    const std::string& owner() const { return n_->kids.empty() ? none() : n_->kids[0]->value; }
    // The qualifier just before the name (a column's table), or "".
    const std::string& qualifier() const { return n_->kids.empty() ? none() : n_->kids.back()->value; }

  private:
    static const std::string& none() {
        static const std::string empty;
        return empty;
    }
};

struct StarNode : Parts {
    using Parts::Parts;
    KX_PART(qualifier, 0)
};

struct ColumnNode : Parts {
    using Parts::Parts;
    KX_PART(expression, 0)
    KX_PART(alias, 1)
};

struct TableRefNode : Parts {
    using Parts::Parts;
    KX_PART(table, 0)
    KX_PART(alias, 1)
};

struct TableCallNode : Parts {
    using Parts::Parts;
    KX_PART(function, 0)
    KX_PART(arguments, 1)
    KX_PART(alias, 2)
};

struct SubqueryRefNode : Parts {
    using Parts::Parts;
    KX_PART(query, 0)
    KX_PART(alias, 1)
};

struct JoinNode : Parts {
    using Parts::Parts;
    int type() const { return n_->op; }  // JoinType::Op
    KX_PART(left, 0)
    KX_PART(right, 1)
    KX_PART(on, 2)
    KX_PART(using_columns, 3)
};

struct SortNode : Parts {
    using Parts::Parts;
    bool descending() const { return n_->flag; }
    KX_PART(expression, 0)
};

struct LimitNode : Parts {
    using Parts::Parts;
    bool start_at() const { return n_->flag; }  // the offset counts from 1
    KX_PART(count, 0)
    KX_PART(offset, 1)
};

struct AssignNode : Parts {
    using Parts::Parts;
    KX_PART(column, 0)
    KX_PART(value, 1)
};

struct ColumnDefNode : Parts {
    using Parts::Parts;
    KX_PART(name, 0)
    KX_PART(type, 1)
    KX_PART(constraints, 2)
};

struct ConstraintNode : Parts {
    using Parts::Parts;
    int what() const { return n_->op; }               // ConstraintKind::Op
    bool descending() const { return n_->flag; }      // PRIMARY KEY DESC
    bool autoincrement() const { return n_->flag2; }  // PRIMARY KEY AUTOINCREMENT
    // DEFAULT's value, CHECK's condition, COLLATE's name.
    KX_PART(operand, 0)
    // The columns of a table's PRIMARY KEY, UNIQUE or FOREIGN KEY.
    KX_PART(columns, 0)
    const Node* referenced() const { return kid(what() == ConstraintKind::ForeignKey ? 1 : 0); }
    const Node* referenced_columns() const { return kid(what() == ConstraintKind::ForeignKey ? 2 : 1); }
};

// ---- Expressions ----

struct LiteralNode : Parts {
    using Parts::Parts;
    int type() const { return n_->op; }  // LiteralType::Op
};

struct UnaryNode : Parts {
    using Parts::Parts;
    int op() const { return n_->op; }  // the token code
    KX_PART(operand, 0)
};

// Binary and Concat: two or more operands, left to right.
struct BinaryNode : Parts {
    using Parts::Parts;
    int op() const { return n_->op; }  // the token code
    const KidList& operands() const { return n_->kids; }
};

struct IsNullNode : Parts {
    using Parts::Parts;
    bool negated() const { return n_->flag; }
    KX_PART(operand, 0)
};

struct InNode : Parts {
    using Parts::Parts;
    bool negated() const { return n_->flag; }
    KX_PART(operand, 0)
    KX_PART(set, 1)  // List or Query
};

struct BetweenNode : Parts {
    using Parts::Parts;
    bool negated() const { return n_->flag; }
    KX_PART(operand, 0)
    KX_PART(low, 1)
    KX_PART(high, 2)
};

struct LikeNode : Parts {
    using Parts::Parts;
    int op() const { return n_->op; }  // TK_LIKE or TK_GLOB
    bool negated() const { return n_->flag; }
    KX_PART(operand, 0)
    KX_PART(pattern, 1)
    KX_PART(escape, 2)
};

// EXISTS and a scalar subquery.
struct SubqueryNode : Parts {
    using Parts::Parts;
    KX_PART(query, 0)
};

struct CastNode : Parts {
    using Parts::Parts;
    KX_PART(expression, 0)
    KX_PART(type, 1)
};

struct CallNode : Parts {
    using Parts::Parts;
    bool distinct() const { return n_->flag; }
    bool star() const { return n_->flag2; }  // count(*)
    KX_PART(function, 0)
    Kids arguments() const { return Kids(*n_, 1); }
};

struct CollateNode : Parts {
    using Parts::Parts;
    KX_PART(expression, 0)
    KX_PART(collation, 1)
};

struct ParenNode : Parts {
    using Parts::Parts;
    KX_PART(expression, 0)
};

#undef KX_PART

}  // namespace sql
}  // namespace esqlrt
