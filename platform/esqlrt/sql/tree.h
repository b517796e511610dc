// Statements of the dialect as a tree: one parse per text, nodes owned by their tree.
// A parsed tree is never changed; the cache hands out shared trees to every connection.
// Code outside the grammar reads a node's parts by name through the views of parts.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace esqlrt {
namespace sql {

enum class Kind : uint8_t {
    // Statements.
    Query,        // kids: body (Select or Compound), order (List or null), limit (Limit or null),
                  // With or null
    Compound,     // op: UNION, UNION ALL, EXCEPT, INTERSECT (Compound::Op); kids: left, right
    Select,       // flag: DISTINCT; kids: top, columns, from, where, group, having
    Insert,       // op: ON EXISTING choice; kids: table, columns (List or null), source (Values or Query),
                  // With or null
    With,         // flag: RECURSIVE; kids: each a List of name, columns (List or null), query
    Values,       // kids: rows, each a List
    Update,       // kids: table, assignments (List of Assign), from, where, first (Limit or null),
                  // VERIFY (List of columns and values) when given
    Delete,       // kids: top (Limit or null), table, where, tables of a FROM clause (or null)
    CreateTable,  // flag: temporary, if not exists; kids: table, elements (List) or query
    CreateIndex,  // flag: unique, if not exists; kids: index name, table, columns (List of Sort)
    CreateView,   // flag: if not exists; kids: view, columns (List or null), query
    Drop,         // op: TABLE, VIEW, INDEX (Drop::What); flag: if exists; kids: name
    AlterTable,   // op: Alter::How; kids: table, column definition or names
    Transaction,  // op: COMMIT, ROLLBACK, BEGIN or a savepoint's (End); value: the savepoint
    SetVariable,  // text: the variable; kids: expression
    // The server's own statements.
    SetOption,       // flag: TEMPORARY; value: the setting ("" to remove); kids: option name (Name)
    Message,         // value: the type word or ""; kids: expression
    CreateVariable,  // kids: name, Type
    DropVariable,    // flag: IF EXISTS; kids: name
    DropConnection,  // value: the number
    Validate,        // value: DATABASE, CHECKSUM, TABLE or INDEX; kids: the name (TABLE, INDEX)
    Upgrade,         // ALTER DATABASE UPGRADE with its clauses
    CallProcedure,   // kids: procedure (Name), arguments (List)
    Grant,           // flag: REVOKE; flag2: EXECUTE on a procedure; op: 1 WITH GRANT OPTION; kids:
                     // privileges (List of Name; value "ALL" for all), table or procedure, users
    LockTable,       // op: LockMode; kids: tables (List of Name)
    SetConnection,   // value: the connection's name
    // A table's rows through a data file.
    UnloadTable,  // value: the file; kids: table (Name), options (List of Name and Literal)
    LoadTable,    // value: the file; kids: table (Name), options (List of Name and Literal)
    // Users and queries of the unload.
    GrantConnect,  // flag: ENCRYPTED (the password is a stored hash); kids: users (List), password
                   // (Literal or null)
    UnloadSelect,  // value: the file; kids: query, options (List of Name and Literal), the query's
                   // text as written (Literal)
    // Role grants.
    GrantRole,  // value: the role; flag: REVOKE; op: 'N' NO ADMIN, 'W' WITH ADMIN, 'A' ADMIN ONLY;
                // kids: users (List)
    // Replication: remote users, message types, publications, subscriptions.
    Remote,           // value: SENT, RECEIVED, RESEND, RERECEIVE, USER or RESET; kids: user (Name),
                      // offset (Literal or null), confirmed offset (Literal or null)
    RemoteGrant,      // value: REMOTE, CONSOLIDATE or PUBLISH; flag: REVOKE; op: the frequency ('A', 'P'
                      // SEND EVERY, 'D' SEND AT); kids: users (List), type (Name or null), address
                      // (Literal or null), send time (Literal or null)
    RemoteType,       // flag: DROP; kids: type name (Name), address (Literal or null)
    SetRemoteOption,  // kids: type (Name), option (Name, a user its qualifier), value (Literal, Name, or
                      // an empty List)
    Publication,      // value: CREATE, ADD, DELETE, RENAME or DROP; kids: name, articles (List of Article)
                      // or the new name
    Article,          // kids: table, columns (List or null), WHERE (expression or null), SUBSCRIBE BY
                      // (expression or null)
    Subscription,     // value: CREATE, DROP, START, STOP or SYNCHRONIZE; kids: publication, value
                      // (Literal or null), users (List)
    // Synchronization: users, subscriptions, profiles, certificates, deletes, schema changes, the
    // feature lock.
    Synchronization,  // op: SyncOp; kids: name, publication, user (each Name or null),
                      // clauses (List of Name and Literal pairs; an option's Name starts with '.'),
                      // text (Literal or null)
    // Databases made and copied by the server.
    BackupDatabase,  // kids: clauses (List of Name, upper-cased, and Literal)
    CreateDatabase,  // value: the file; kids: clauses (List of Name, upper-cased, and Literal)
    // Procedures.
    CreateProcedure,  // flag: OR REPLACE; flag2: a function; kids: name, parameters (List of Param),
                      // result columns (List of ColumnDef or null), body (Block), returned Type (or null)
    // flag: OR REPLACE; op: TriggerTime; value: ORDER ("" when not given); kids: name, table, events
    // (List of Name: INSERT, UPDATE, DELETE), columns of UPDATE OF (List or null), REFERENCING names
    // (List of Name, op 'O' old or 'N' new; or null), WHEN condition (or null), body (Block)
    CreateTrigger,
    Param,            // op: ParamMode; kids: name, Type, default (or null)
    Batch,            // kids: statements, run in order as a body without a name
    Block,            // value: label; kids: statements (List), handlers (List of Handler or null)
    Handler,          // kids: exception names (List; OTHERS takes any), statements (List)
    Declare,          // op: DeclareKind; kids: name, Type / SQLSTATE literal / Query, default (or null)
    IfStatement,      // kids: condition, statements, then pairs condition/statements, else (List or null)
    CaseStatement,    // kids: operand (or null), pairs value/statements, else (List or null)
    Loop,             // value: label; kids: condition (null for LOOP), statements
    ForLoop,          // value: label; kids: name, Query, statements
    Leave,            // value: label; flag: ITERATE
    Return,           // kids: value (or null)
    Raiserror,        // kids: number, message and arguments (List or null)
    Signal,           // value: the exception ("" for RESIGNAL of the one being handled)
    CursorStatement,  // op: CursorOp; value: cursor name; kids: targets (FETCH)
    // Statements whose text is computed as they run.
    ExecuteImmediate,  // kids: the text (expression)
    // Parts.
    Name,         // value: the name; kids: qualifier parts before it (owner, table), in order
    Star,         // kids: qualifier (Name) or none
    Column,       // a result column; kids: expression, alias (Name or null); text: as written
    TableRef,     // kids: table (Name), alias (Name or null)
    TableCall,    // kids: function name (Name), arguments (List), alias (Name or null)
    SubqueryRef,  // kids: query, alias (Name or null)
    Join,         // op: Join::Type; kids: left, right, on (expression or null), using (List or null)
    List,         // kids: items
    Sort,         // flag: descending; kids: expression
    Limit,        // kids: count, offset (or null)
    Assign,       // kids: column (Name), value
    ColumnDef,    // kids: name, type (Type or null), constraints (List of Constraint)
    Type,         // text: the type words; value: "(n)" or "(n,m)" when given
    Constraint,   // op: Constraint::What; kids as the kind needs
    // Expressions.
    Literal,    // op: Literal::Type; value: decoded text or number as written; flag: a national
                // text (N'...')
    HostValue,  // value: the marker as the engine takes it ("?", "?3", ":name")
    Unary,      // op: token code; kids: operand
    Binary,     // op: token code; kids: two or more operands, left to right
    Concat,     // kids: two or more operands
    IsNull,     // flag: NOT; kids: operand
    In,         // flag: NOT; kids: operand, List or Query
    Between,    // flag: NOT; kids: operand, low, high
    Like,       // op: LIKE or GLOB; flag: NOT; kids: operand, pattern, escape (or null)
    Exists,     // kids: query
    Subquery,   // kids: query
    Case,       // kids: operand (or null), then pairs when/then, then else (or null)
    Cast,       // kids: expression, Type
    Call,       // flag: DISTINCT, star; kids: function (Name), arguments...
    Collate,    // kids: expression, collation (Name)
    Current,    // value: TIMESTAMP, DATE or TIME
    Paren,      // kids: expression
};

namespace Compound_ {
enum Op : int { Union = 1, UnionAll, Except, Intersect };
}
namespace Existing {
// Update keeps the columns the statement does not name; UpdateDefaults gives them their defaults.
// None: no ON EXISTING clause (an existing key is an error, and the table needs no key).
enum Op : int { None = 0, Update, Skip, UpdateDefaults, Error };
}  // namespace Existing
namespace What {
enum Op : int { Table = 1, View, Index, Procedure, Trigger };
}
namespace TriggerTime {
enum Op : int { Before = 1, After };
}
namespace ParamMode {
enum Op : int { In = 1, Out, InOut };
}
namespace DeclareKind {
enum Op : int { Variable = 1, Exception, Cursor };
}
namespace CursorOp {
enum Op : int { Open = 1, Fetch, Close };
}
namespace SyncOp {
enum Op : int {
    CreateUser = 1,
    DropUser,
    CreateSubscription,
    DropSubscription,
    CreateProfile,
    DropProfile,
    CreateCertificate,
    DropCertificate,
    StartDelete,
    StopDelete,
    StartSchemaChange,
    StopSchemaChange,
    LockFeatureOn,
    LockFeatureOff
};
}
namespace LockMode {
enum Op : int { Share = 1, Exclusive };
}
namespace Alter {
enum Op : int { AddColumn = 1, DropColumn, RenameTable, RenameColumn };
}
namespace End {
enum Op : int { Commit = 1, Rollback, Savepoint, RollbackToSavepoint, ReleaseSavepoint, Begin };
}
namespace JoinType {
enum Op : int { Comma = 1, Inner, Left, Right, Full, Cross, Natural, Key, KeyLeft };
}
namespace ConstraintKind {
enum Op : int {
    NotNull = 1,
    Null,
    PrimaryKey,
    Unique,
    Default,
    Autoincrement,
    References,
    Check,
    Collate,
    ForeignKey,
    TablePrimaryKey,
    TableUnique
};
}
namespace LiteralType {
enum Op : int { Null = 1, Integer, Real, Text, Binary };
}

class TreeArena;

struct Node;

// A node's children. Those of a parsed tree live in its arena and go with it; a node made apart
// from a tree (no arena) keeps its list on the heap, as does a copy. A list grows by doubling, so
// that a long chain does not copy itself at every operand.
class KidList {
  public:
    KidList() = default;
    explicit KidList(TreeArena* arena) : arena_(arena) {}
    KidList(const KidList& other) { append(other.data_, other.size_); }
    KidList& operator=(const KidList& other) {
        if (this != &other) {
            size_ = 0;
            append(other.data_, other.size_);
        }
        return *this;
    }
    KidList& operator=(std::initializer_list<Node*> kids) {
        size_ = 0;
        append(kids.begin(), kids.size());
        return *this;
    }
    ~KidList() {
        if (!arena_) delete[] data_;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    Node* const* data() const { return data_; }
    Node** data() { return data_; }
    Node* const* begin() const { return data_; }
    Node* const* end() const { return data_ + size_; }
    Node** begin() { return data_; }
    Node** end() { return data_ + size_; }
    Node* const& operator[](size_t i) const { return data_[i]; }
    Node*& operator[](size_t i) { return data_[i]; }
    Node* const& back() const { return data_[size_ - 1]; }
    Node*& back() { return data_[size_ - 1]; }

    // Room for n children in all.
    void reserve(size_t n) {
        if (n > capacity_) grow(n);
    }
    void push_back(Node* kid) {
        if (size_ == capacity_) grow(capacity_ ? 2 * size_t(capacity_) : 4);
        data_[size_++] = kid;
    }
    void append(Node* const* kids, size_t count) {
        if (count > capacity_ - size_) {
            const size_t need = size_ + count, doubled = 2 * size_t(capacity_);
            grow(need > doubled ? need : doubled);
        }
        for (size_t i = 0; i < count; ++i) data_[size_ + i] = kids[i];
        size_ += static_cast<uint32_t>(count);
    }

  private:
    void grow(size_t n);

    Node** data_ = nullptr;
    uint32_t size_ = 0, capacity_ = 0;
    TreeArena* arena_ = nullptr;
};

struct Node {
    Node() = default;
    explicit Node(TreeArena* arena) : kids(arena) {}

    Kind kind;
    bool flag = false;   // DISTINCT, NOT, DESC, UNIQUE, IF [NOT] EXISTS, as the kind says
    bool flag2 = false;  // a second flag (temporary tables; count(*))
    int op = 0;
    std::string value;
    KidList kids;
    uint32_t begin = 0, end = 0;  // the span of the text it was read from
    int depth = 1;
    int slot = 0;  // a literal lifted out of a shaped statement (shapes.h): printed as parameter ?slot
};

// A tree's memory, freed at once with it: the first part inside the tree itself, so that a short
// statement's nodes and lists cost no allocation of their own.
class TreeArena {
  public:
    TreeArena() = default;
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;
    ~TreeArena();

    void* allocate(size_t bytes) {
        bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
        if (static_cast<size_t>(end_ - at_) < bytes) grow(bytes);
        void* p = at_;
        at_ += bytes;
        return p;
    }
    // A new node; every node made is destroyed with the arena.
    Node* make() {
        if (!last_chunk_ || last_chunk_->used == last_chunk_->capacity) return make_in_new_chunk();
        Node* n = new (last_chunk_->nodes() + last_chunk_->used) Node(this);  // cannot throw
        ++last_chunk_->used;
        return n;
    }
    // Calls f on every node made, in the order they were made.
    template <typename F>
    void each(F f) {
        for (Chunk* c = first_chunk_; c; c = c->next)
            for (size_t i = 0; i < c->used; ++i) f(c->nodes()[i]);
    }

  private:
    static constexpr size_t kAlign = alignof(std::max_align_t);
    struct alignas(kAlign) Chunk {
        Chunk* next = nullptr;
        size_t used = 0, capacity = 0;
        Node* nodes() { return reinterpret_cast<Node*>(this + 1); }
    };
    void grow(size_t bytes);
    Node* make_in_new_chunk();

    alignas(kAlign) unsigned char first_[2048];
    unsigned char* at_ = first_;
    unsigned char* end_ = first_ + sizeof first_;
    void* blocks_ = nullptr;  // blocks beyond the first, each starting with the one before
    size_t next_block_ = 4096;
    Chunk* first_chunk_ = nullptr;
    Chunk* last_chunk_ = nullptr;
};

inline void KidList::grow(size_t n) {
    // A statement is at most kMaxStatementBytes long: no list holds more children than that.
    if (n > (size_t(1) << 30)) throw std::bad_alloc();
    Node** fresh = arena_ ? static_cast<Node**>(arena_->allocate(n * sizeof(Node*))) : new Node*[n];
    for (size_t i = 0; i < size_; ++i) fresh[i] = data_[i];
    if (!arena_) delete[] data_;
    data_ = fresh;
    capacity_ = static_cast<uint32_t>(n);
}

// The dialect's limits: a longer or deeper statement is refused with an error, never read.
constexpr size_t kMaxStatementBytes = 16u << 20;
constexpr int kMaxDepth = 200;

struct PrintMemo;

struct Tree {
    std::string text;  // the statement as sent
    Node* root = nullptr;
    // When the text is not read: the message and the byte offset it points at.
    std::string error;
    int error_offset = -1;
    bool too_long = false;
    // A statement that may carry a key or a password: not cached, its text and values wiped.
    bool secret = false;
    // Provided, so that a new tree is not zeroed first (make_shared value-initializes): its arena's
    // bytes are written before they are read.
    Tree() {}
    ~Tree();

    Node* make(Kind kind) {
        Node* n = arena.make();
        n->kind = kind;
        return n;
    }
    TreeArena arena;

    // The statement printed without a context, once, for every connection that reads it.
    mutable std::once_flag printed_once;
    mutable std::string printed;
    mutable std::string print_error;
    mutable int print_error_offset = -1;
    mutable bool print_needs_schema = false;
    // The last print with a context, with the answers it was printed with.
    mutable std::mutex print_memo_lock;
    mutable std::shared_ptr<const PrintMemo> print_memo;
};

// Reads one statement (a trailing ";" allowed). Thread-safe.
std::shared_ptr<const Tree> parse(std::string_view text);

// As parse, through a cache of recent texts shared by all connections.
std::shared_ptr<const Tree> parse_cached(std::string_view text);

}  // namespace sql
}  // namespace esqlrt
