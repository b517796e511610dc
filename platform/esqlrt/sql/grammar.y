// The dialect the server reads, one statement at a time. Each rule builds its node of the tree;
// names that are keywords elsewhere fall back to plain names where a name may stand.

%include {
#include <cassert>
#include <cstring>

#include "parse_state.h"

#include "grammar.h"

using namespace esqlrt::sql;
#define YYNOERRORRECOVERY 1
#define YYPARSEFREENEVERNULL 1

namespace {

// Operands of a chain of one operator stay one flat node, so that a long chain costs no depth.
Node* binary(ParseState* ps, int op, Node* left, Node* right) {
    if (left->kind == Kind::Binary && left->op == op) return ps->add(left, {right});
    Node* n = ps->add(ps->node(Kind::Binary), {left, right});
    n->op = op;
    return n;
}

Node* constraint(ParseState* ps, int what) {
    Node* n = ps->node(Kind::Constraint);
    n->op = what;
    return n;
}

void typeword(ParseState* ps, Node* type, const Tok& t) {
    // A type is printed as written: plain words only, none a keyword (AUTOINCREMENT after a type
    // is no part of it).
    std::string_view w = ps->text(t);
    bool plain = !w.empty() && !is_keyword(w);
    for (char c : w)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!plain) {
        ps->syntax_error(t);
        return;
    }
    if (!type->value.empty()) type->value += ' ';
    type->value.append(w);
    ps->span(type, t);
}

// The name of a label token ("name:", blanks before the colon allowed).
std::string label(ParseState* ps, const Tok& t) {
    std::string_view w = ps->text(t);
    w.remove_suffix(1);
    while (!w.empty() && (w.back() == ' ' || w.back() == '\t')) w.remove_suffix(1);
    return std::string(w);
}

// Whether a token is the word (ASCII case ignored): words of a clause that stay names elsewhere.
bool word_is(ParseState* ps, const Tok& t, const char* word) {
    std::string_view w = ps->text(t);
    size_t i = 0;
    for (; i < w.size() && word[i]; ++i) {
        char c = w[i];
        if (c >= 'a' && c <= 'z') c = char(c - 32);
        if (c != word[i]) return false;
    }
    return i == w.size() && !word[i];
}

Node* drop_node(ParseState* ps, const Tok& t, int what, bool if_exists, Node* name) {
    Node* n = ps->add(ps->node(Kind::Drop, t), {name});
    n->op = what;
    n->flag = if_exists;
    return n;
}

}  // namespace
}

%name kxsqlParse
%token_prefix TK_
%token_type {Tok}
%default_type {Node*}
%extra_argument {ParseState* ps}
%stack_size 400

%syntax_error { ps->syntax_error(TOKEN); }
%stack_overflow { ps->fail_depth(); }
%parse_failure { ps->failed = true; }

// Words the grammar knows that stay names wherever a name may stand.
%fallback ID ADD ALL ASC AT AUTOINCREMENT COLUMN CURRENT DECLARE DESC ENDIF ERROR EXISTING FIRST GLOBAL
  CLIENT CONNECTION DEFAULTS KEY LOCAL MESSAGE OFF OFFSET ONLY PRESERVE READ RECURSIVE RENAME ROWS SKIP START TEMP TEMPORARY TOP TRANSACTION TRANSACTIONAL VIEW
  WORK OPTION TYPE VALIDATE VARIABLE
  CLOSE CURSOR EXCLUSIVE FETCH FUNCTION HOLD INOUT ITERATE LEAVE LOCK MODE OPEN OUT PROCEDURE RESIGNAL
  RESULT RETURNS SHARE SIGNAL EXECUTE RAISERROR RETURN WHILE GRANT REVOKE.
// BEGIN, DO, ELSEIF, EXCEPTION and LOOP end what comes before them (a type, a table's alias): they
// are never names.

%left OR.
%left AND.
%right NOT.
%left IS LIKE GLOB BETWEEN IN NE EQ.
%left GT LE LT GE.
%right ESCAPE.
%left BITAND BITOR BITXOR.
%left PLUS MINUS.
%left STAR SLASH REM.
%left CONCAT.
%left COLLATE.
%right BITNOT.
// A clause list of BACKUP or CREATE DATABASE inside a block takes END as its word ("WAIT AFTER
// END"): the statement ends at its semicolon there.
%nonassoc END.

// One statement, or a batch of them (run as the body of a procedure without a name).
// A query's rows have nowhere to go in a batch: its rows come from a block (BEGIN ... END).
input ::= cmdlist(L) semi. {
    ps->tree->root = L->kids.size() == 1 ? L->kids[0] : L;
    if (L->kids.size() > 1) {
        L->kind = Kind::Batch;
        for (const Node* k : L->kids)
            if (k->kind == Kind::Query) {
                const Node* second = L->kids[1];
                uint32_t len = 0;
                while (second->begin + len < ps->tree->text.size() &&
                       is_word_char(ps->tree->text[second->begin + len]))
                    ++len;
                ps->syntax_error(Tok{second->begin, len});
                break;
            }
    }
}
semi ::= .
semi ::= SEMI.
// Each statement sets the root as it is read: a list collects it before the next one is read.
cmdlist(A) ::= cmd. { A = ps->add(ps->node(Kind::List), {ps->tree->root}); }
cmdlist(A) ::= cmdlist(L) SEMI cmd. { A = ps->add(L, {ps->tree->root}); }

cmd ::= query(Q). { ps->tree->root = Q; }
cmd ::= insert(S). { ps->tree->root = S; }
cmd ::= with(W) query(Q). { Q->kids[3] = W; ps->tree->root = Q; }
cmd ::= with(W) insert(S). { S->kids[3] = W; ps->tree->root = S; }
cmd ::= update(S). { ps->tree->root = S; }
cmd ::= delete(S). { ps->tree->root = S; }
cmd ::= create_table(S). { ps->tree->root = S; }
cmd ::= create_index(S). { ps->tree->root = S; }
cmd ::= create_view(S). { ps->tree->root = S; }
cmd ::= drop(S). { ps->tree->root = S; }
cmd ::= alter(S). { ps->tree->root = S; }
cmd ::= transaction(S). { ps->tree->root = S; }
cmd ::= SET(T) nm(N) EQ expr(E). {
    Node* s = ps->node(Kind::SetVariable, T);
    s->value = N->value;
    ps->tree->root = ps->add(s, {E});
}

// ---- The server's own statements ----

// No empty rule before a word that may also be a name: the parser would take the name.
cmd ::= SET(T) OPTION qname(N) EQ optvalue(V). {
    Node* s = ps->add(ps->node(Kind::SetOption, T), {N});
    s->value = V->value;
    ps->tree->root = s;
}
cmd ::= SET(T) TEMPORARY OPTION qname(N) EQ optvalue(V). {
    Node* s = ps->add(ps->node(Kind::SetOption, T), {N});
    s->flag = true;
    s->value = V->value;
    ps->tree->root = s;
}
optvalue(A) ::= . { A = ps->node(Kind::List); }
optvalue(A) ::= STRING(T). { A = ps->literal(LiteralType::Text, T); }
optvalue(A) ::= INTEGER(T). { A = ps->literal(LiteralType::Integer, T); }
optvalue(A) ::= MINUS INTEGER(T). { A = ps->literal(LiteralType::Integer, T); A->value = "-" + A->value; }
optvalue(A) ::= FLOAT(T). { A = ps->literal(LiteralType::Real, T); }
optvalue(A) ::= nm(N). { A = N; }
optvalue(A) ::= ON(T). { A = ps->name(T); }
optvalue(A) ::= OFF(T). { A = ps->name(T); }

cmd ::= MESSAGE(T) expr(E) msgtype(K) TO CLIENT. {
    Node* s = ps->add(ps->node(Kind::Message, T), {E});
    s->value = K ? K->value : std::string();
    s->flag = true;
    ps->tree->root = s;
}
// Without TO CLIENT the message goes to the server's console, which no client sees.
cmd ::= MESSAGE(T) expr(E) msgtype(K). {
    Node* s = ps->add(ps->node(Kind::Message, T), {E});
    s->value = K ? K->value : std::string();
    ps->tree->root = s;
}
msgtype(A) ::= . { A = nullptr; }
msgtype(A) ::= TYPE nm(N). { A = N; }

cmd ::= CREATE(T) VARIABLE nm(N) type(Y). { ps->tree->root = ps->add(ps->node(Kind::CreateVariable, T), {N, Y}); }
cmd ::= DROP(T) VARIABLE ifexists(X) nm(N). {
    Node* s = ps->add(ps->node(Kind::DropVariable, T), {N});
    s->flag = X;
    ps->tree->root = s;
}
cmd ::= DROP(T) CONNECTION INTEGER(N). {
    Node* s = ps->node(Kind::DropConnection, T);
    s->value = std::string(ps->text(N));
    ps->tree->root = s;
}

cmd ::= VALIDATE(T) nm(K) checks. {
    // VALIDATE DATABASE, VALIDATE CHECKSUM.
    Node* s = ps->node(Kind::Validate, T);
    s->value = K->value;
    for (char& c : s->value) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (s->value != "DATABASE" && s->value != "CHECKSUM") ps->syntax_error(Tok{K->begin, K->end - K->begin});
    ps->tree->root = s;
}
cmd ::= VALIDATE(T) TABLE qname(N) checks. {
    Node* s = ps->add(ps->node(Kind::Validate, T), {N});
    s->value = "TABLE";
    ps->tree->root = s;
}
cmd ::= VALIDATE(T) INDEX qname3(N) checks. {
    Node* s = ps->add(ps->node(Kind::Validate, T), {N});
    s->value = "INDEX";
    ps->tree->root = s;
}
qname3(A) ::= qname(N). { A = N; }
qname3(A) ::= nm(O) DOT nm(Q) DOT nm(N). { A = ps->add(N, {O, Q}); }
// How thoroughly to look: the engine's check is always the whole one.
checks ::= .
checks ::= checks WITH ID ID.
checks ::= checks WITH ID.
checks ::= checks WITH ID CHECK.

cmd ::= ALTER(T) ID(D) ID(U) upgradeopts. {
    std::string d(ps->text(D)), u(ps->text(U));
    for (char& c : d) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    for (char& c : u) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (d != "DATABASE") ps->syntax_error(D);
    else if (u != "UPGRADE") ps->syntax_error(U);
    ps->tree->root = ps->node(Kind::Upgrade, T);
}
// The clauses say what to bring up to date: the server's system objects always are.
upgradeopts ::= .
upgradeopts ::= upgradeopts ID.
upgradeopts ::= upgradeopts ON.
upgradeopts ::= upgradeopts OFF.
upgradeopts ::= upgradeopts AS.

// BEGIN TRANSACTION, BACKUP DATABASE and CREATE DATABASE: the clauses of the last two are kept as
// words (upper-cased), strings and numbers in order; their executors read them.
%fallback ID BACKUP DATABASE.
cmd ::= BEGIN(T) TRANSACTION. { ps->tree->root = ps->node(Kind::Transaction, T); ps->tree->root->op = End::Begin; }
cmd ::= BACKUP(T) DATABASE dbclauses(O). [OR] {
    ps->tree->root = ps->add(ps->node(Kind::BackupDatabase, T), {O});
}
cmd ::= CREATE(T) DATABASE STRING(F) dbclauses(O). [OR] {
    Node* s = ps->add(ps->node(Kind::CreateDatabase, T), {O});
    s->value = string_value(ps->text(F));
    // It may carry a key or a password: never kept in the cache of texts, wiped when done.
    ps->tree->secret = true;
    ps->tree->root = s;
}
%type dbclauses {Node*}
dbclauses(A) ::= . { A = ps->node(Kind::List); }
dbclauses(A) ::= dbclauses(L) dbword(W). {
    for (char& c : W->value) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    A = ps->add(L, {W});
}
dbclauses(A) ::= dbclauses(L) STRING(S). { A = ps->add(L, {ps->literal(LiteralType::Text, S)}); }
dbclauses(A) ::= dbclauses(L) INTEGER(N). { A = ps->add(L, {ps->literal(LiteralType::Integer, N)}); }
%type dbword {Node*}
dbword(A) ::= ID(W). { A = ps->node(Kind::Name, W); A->value = std::string(ps->text(W)); }
dbword(A) ::= ON(W). { A = ps->node(Kind::Name, W); A->value = "ON"; }
dbword(A) ::= WITH(W). { A = ps->node(Kind::Name, W); A->value = "WITH"; }
dbword(A) ::= END(W). { A = ps->node(Kind::Name, W); A->value = "END"; }
dbword(A) ::= TABLE(W). { A = ps->node(Kind::Name, W); A->value = "TABLE"; }
dbword(A) ::= CASE(W). { A = ps->node(Kind::Name, W); A->value = "CASE"; }
dbword(A) ::= AS(W). { A = ps->node(Kind::Name, W); A->value = "AS"; }
dbword(A) ::= NOT(W). { A = ps->node(Kind::Name, W); A->value = "NOT"; }

// Table privileges: GRANT ... ON table TO users [WITH GRANT OPTION], REVOKE ... ON table FROM users.
cmd ::= GRANT(T) privs(P) ON qname(N) TO idlist(U). {
    ps->tree->root = ps->add(ps->node(Kind::Grant, T), {P, N, U});
}
cmd ::= GRANT(T) privs(P) ON qname(N) TO idlist(U) WITH GRANT OPTION. {
    Node* s = ps->add(ps->node(Kind::Grant, T), {P, N, U});
    s->op = 1;
    ps->tree->root = s;
}
cmd ::= REVOKE(T) privs(P) ON qname(N) FROM idlist(U). {
    Node* s = ps->add(ps->node(Kind::Grant, T), {P, N, U});
    s->flag = true;
    ps->tree->root = s;
}
%type privs {Node*}
privs(A) ::= ALL. { A = ps->node(Kind::List); A->value = "ALL"; }
privs(A) ::= ALL ID(W). {
    std::string w(ps->text(W));
    for (char& c : w) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (w != "PRIVILEGES") ps->syntax_error(W);
    A = ps->node(Kind::List);
    A->value = "ALL";
}
privs(A) ::= privlist(L). { A = L; }
%type privlist {Node*}
privlist(A) ::= priv(P). { A = ps->add(ps->node(Kind::List), {P}); }
privlist(A) ::= privlist(L) COMMA priv(P). { A = ps->add(L, {P}); }
%type priv {Node*}
priv(A) ::= SELECT(T). { A = ps->node(Kind::Name, T); A->value = "SELECT"; }
priv(A) ::= INSERT(T). { A = ps->node(Kind::Name, T); A->value = "INSERT"; }
priv(A) ::= UPDATE(T). { A = ps->node(Kind::Name, T); A->value = "UPDATE"; }
priv(A) ::= DELETE(T). { A = ps->node(Kind::Name, T); A->value = "DELETE"; }
priv(A) ::= ALTER(T). { A = ps->node(Kind::Name, T); A->value = "ALTER"; }
priv(A) ::= REFERENCES(T). { A = ps->node(Kind::Name, T); A->value = "REFERENCES"; }

// Procedure permissions: GRANT EXECUTE ON procedure TO users, REVOKE EXECUTE ON procedure FROM users.
cmd ::= GRANT(T) EXECUTE ON qname(N) TO idlist(U). {
    Node* s = ps->add(ps->node(Kind::Grant, T), {ps->node(Kind::List), N, U});
    s->flag2 = true;
    ps->tree->root = s;
}
cmd ::= REVOKE(T) EXECUTE ON qname(N) FROM idlist(U). {
    Node* s = ps->add(ps->node(Kind::Grant, T), {ps->node(Kind::List), N, U});
    s->flag = true;
    s->flag2 = true;
    ps->tree->root = s;
}

// Users: GRANT CONNECT TO users IDENTIFIED BY 'password' | IDENTIFIED BY ENCRYPTED 'stored hash'
// (GRANT CONNECT TO users, without a password, is read with the remote grants below).
cmd ::= GRANT(T) grantee(W) TO idlist(U) ID(I) BY STRING(P). {
    Node* s = ps->add(ps->node(Kind::GrantConnect, T), {U, ps->literal(LiteralType::Text, P)});
    if (!is_word(ps, W, "CONNECT")) ps->syntax_error(W);
    if (!is_word(ps, I, "IDENTIFIED")) ps->syntax_error(I);
    ps->tree->root = s;
}
cmd ::= GRANT(T) grantee(W) TO idlist(U) ID(I) BY ID(E) STRING(P). {
    Node* s = ps->add(ps->node(Kind::GrantConnect, T), {U, ps->literal(LiteralType::Text, P)});
    s->flag = true;
    if (!is_word(ps, W, "CONNECT")) ps->syntax_error(W);
    if (!is_word(ps, I, "IDENTIFIED")) ps->syntax_error(I);
    if (!is_word(ps, E, "ENCRYPTED")) ps->syntax_error(E);
    ps->tree->root = s;
}

// Role grants: GRANT ROLE role TO users [WITH ADMIN [ONLY] OPTION | WITH NO ADMIN OPTION],
// REVOKE ROLE role FROM users.
cmd ::= GRANT(T) ID(R) nm(N) TO idlist(U) roleadmin(A). {
    Node* s = ps->add(ps->node(Kind::GrantRole, T), {U});
    s->value = N->value;
    s->op = A;
    if (!is_word(ps, R, "ROLE")) ps->syntax_error(R);
    ps->tree->root = s;
}
cmd ::= REVOKE(T) ID(R) nm(N) FROM idlist(U). {
    Node* s = ps->add(ps->node(Kind::GrantRole, T), {U});
    s->value = N->value;
    s->flag = true;
    if (!is_word(ps, R, "ROLE")) ps->syntax_error(R);
    ps->tree->root = s;
}
%type roleadmin {int}
roleadmin(Kept) ::= . { Kept = 'N'; }
roleadmin(Kept) ::= WITH ID(Word) OPTION. {
    Kept = 'W';
    if (!is_word(ps, Word, "ADMIN")) ps->syntax_error(Word);
}
roleadmin(Kept) ::= WITH ID(Word) ONLY OPTION. {
    Kept = 'A';
    if (!is_word(ps, Word, "ADMIN")) ps->syntax_error(Word);
}
roleadmin(Kept) ::= WITH ID(No) ID(Word) OPTION. {
    Kept = 'N';
    if (!is_word(ps, No, "NO")) ps->syntax_error(No);
    if (!is_word(ps, Word, "ADMIN")) ps->syntax_error(Word);
}

cmd ::= CALL(T) qname(N) callargs(L). { ps->tree->root = ps->add(ps->node(Kind::CallProcedure, T), {N, L}); }
callargs(A) ::= . { A = ps->node(Kind::List); }
callargs(A) ::= LP RP. { A = ps->node(Kind::List); }
callargs(A) ::= LP exprs(L) RP. { A = L; }

// ---- Names ----

nm(A) ::= ID(T). { A = ps->name(T); }
// owner.name, or table.column; owner.table.column in expressions.
qname(A) ::= nm(N). { A = N; }
qname(A) ::= nm(Q) DOT nm(N). { A = ps->add(N, {Q}); }

%type idlist {Node*}
idlist(A) ::= nm(N). { A = ps->add(ps->node(Kind::List), {N}); }
idlist(A) ::= idlist(L) COMMA nm(N). { A = ps->add(L, {N}); }

// ---- Queries ----

query(A) ::= select(S) orderby(O) limit(L) forclause. {
    A = ps->add(ps->node(Kind::Query), {S, O, L, nullptr});
}

// Whether the rows may be changed through the cursor: the engine's cursors read what they read.
forclause ::= .
forclause ::= FOR READ ONLY.
forclause ::= FOR UPDATE.
forclause ::= FOR UPDATE BY ID.

// WITH [RECURSIVE] name [(columns)] AS (query), ...
with(A) ::= WITH recursive(R) ctes(L). { A = L; A->flag = R; }
%type recursive {bool}
recursive(A) ::= . { A = false; }
recursive(A) ::= RECURSIVE. { A = true; }
ctes(A) ::= cte(C). { A = ps->add(ps->node(Kind::With), {C}); }
ctes(A) ::= ctes(L) COMMA cte(C). { A = ps->add(L, {C}); }
cte(A) ::= nm(N) inscols(C) AS LP query(Q) RP. { A = ps->add(ps->node(Kind::List), {N, C, Q}); }

select(A) ::= oneselect(S). { A = S; }
select(A) ::= select(L) multiop(O) oneselect(R). {
    A = ps->add(ps->node(Kind::Compound), {L, R});
    A->op = O->op;
}
%type multiop {Node*}
multiop(A) ::= UNION. { A = ps->node(Kind::List); A->op = Compound_::Union; }
multiop(A) ::= UNION ALL. { A = ps->node(Kind::List); A->op = Compound_::UnionAll; }
multiop(A) ::= EXCEPT. { A = ps->node(Kind::List); A->op = Compound_::Except; }
multiop(A) ::= INTERSECT. { A = ps->node(Kind::List); A->op = Compound_::Intersect; }

oneselect(A) ::= SELECT(T) distinct(D) top(P) selcols(C) selinto(I) from(F) where(W) groupby(G) having(H). {
    A = ps->add(ps->node(Kind::Select, T), {P, C, F, W, G, H, I});
    A->flag = D != nullptr;
}

// SELECT ... INTO: host values or variables that receive the one row.
selinto(A) ::= . { A = nullptr; }
selinto(A) ::= INTO targets(L). { A = L; }
targets(A) ::= target(E). { A = ps->add(ps->node(Kind::List), {E}); }
targets(A) ::= targets(L) COMMA target(E). { A = ps->add(L, {E}); }
target(A) ::= HOSTVALUE(T). { A = ps->node(Kind::HostValue, T); A->value = std::string(ps->text(T)); }
target(A) ::= nm(N). { A = N; }

distinct(A) ::= . { A = nullptr; }
distinct(A) ::= DISTINCT(T). { A = ps->node(Kind::List, T); }
distinct(A) ::= ALL. { A = nullptr; }

top(A) ::= . { A = nullptr; }
top(A) ::= FIRST(T). {
    Node* one = ps->literal(LiteralType::Integer, T);
    one->value = "1";
    A = ps->add(ps->node(Kind::Limit), {one, nullptr});
}
top(A) ::= TOP topterm(N). { A = ps->add(ps->node(Kind::Limit), {N, nullptr}); }
top(A) ::= TOP topterm(N) START AT topterm(S). {
    // START AT counts from 1.
    A = ps->add(ps->node(Kind::Limit), {N, S});
    A->flag = true;
}
topterm(A) ::= INTEGER(T). { A = ps->literal(LiteralType::Integer, T); }
topterm(A) ::= HOSTVALUE(T). { A = ps->literal(0, T); A->kind = Kind::HostValue; }
topterm(A) ::= nm(N). { A = N; }

selcols(A) ::= selcol(C). { A = ps->add(ps->node(Kind::List), {C}); }
selcols(A) ::= selcols(L) COMMA selcol(C). { A = ps->add(L, {C}); }
selcol(A) ::= expr(E) as(N). {
    A = ps->add(ps->node(Kind::Column), {E, N});
    A->value = std::string(ps->tree->text.substr(E->begin, E->end - E->begin));
}
selcol(A) ::= STAR(T). { A = ps->node(Kind::Star, T); }
selcol(A) ::= nm(Q) DOT STAR(T). { A = ps->span(ps->add(ps->node(Kind::Star), {Q}), T); }
selcol(A) ::= nm(Q1) DOT nm(Q2) DOT STAR(T). {
    A = ps->span(ps->add(ps->node(Kind::Star), {ps->add(Q2, {Q1})}), T);
}

as(A) ::= . { A = nullptr; }
as(A) ::= AS nm(N). { A = N; }
as(A) ::= AS STRING(T). { A = ps->node(Kind::Name, T); A->value = string_value(ps->text(T)); }
as(A) ::= ID(T). { A = ps->name(T); }

from(A) ::= . { A = nullptr; }
from(A) ::= FROM tables(T). { A = T; }

tables(A) ::= tableref(T). { A = T; }
tables(A) ::= tables(L) COMMA tableref(R). {
    A = ps->add(ps->node(Kind::Join), {L, R, nullptr, nullptr});
    A->op = JoinType::Comma;
}
tables(A) ::= tables(L) joinop(J) tableref(R) joincond(C). {
    A = ps->add(ps->node(Kind::Join), {L, R, C ? C->kids[0] : nullptr, C ? C->kids[1] : nullptr});
    A->op = J->op;
}

tableref(A) ::= qname(N) as(L) hint. { A = ps->add(ps->node(Kind::TableRef), {N, L}); }
tableref(A) ::= qname(N) LP exprs(X) RP(E) as(L). {
    A = ps->span(ps->add(ps->node(Kind::TableCall), {N, X, L}), E);
}
tableref(A) ::= qname(N) LP RP(E) as(L). {
    A = ps->span(ps->add(ps->node(Kind::TableCall), {N, ps->node(Kind::List), L}), E);
}
tableref(A) ::= LP(T) query(Q) RP as(L). { A = ps->span(ps->add(ps->node(Kind::SubqueryRef), {Q, L}), T); }
tableref(A) ::= LP tables(T) RP. { A = T; }

// Lock hints ask for locks the engine takes by itself.
hint ::= .
hint ::= WITH LP hintwords RP.
hintwords ::= ID.
hintwords ::= hintwords ID.

%type joinop {Node*}
joinop(A) ::= JOIN. { A = ps->node(Kind::List); A->op = JoinType::Inner; }
joinop(A) ::= INNER JOIN. { A = ps->node(Kind::List); A->op = JoinType::Inner; }
joinop(A) ::= CROSS JOIN. { A = ps->node(Kind::List); A->op = JoinType::Cross; }
joinop(A) ::= LEFT JOIN. { A = ps->node(Kind::List); A->op = JoinType::Left; }
joinop(A) ::= LEFT OUTER JOIN. { A = ps->node(Kind::List); A->op = JoinType::Left; }
joinop(A) ::= RIGHT JOIN. { A = ps->node(Kind::List); A->op = JoinType::Right; }
joinop(A) ::= RIGHT OUTER JOIN. { A = ps->node(Kind::List); A->op = JoinType::Right; }
joinop(A) ::= FULL JOIN. { A = ps->node(Kind::List); A->op = JoinType::Full; }
joinop(A) ::= FULL OUTER JOIN. { A = ps->node(Kind::List); A->op = JoinType::Full; }
joinop(A) ::= NATURAL JOIN. { A = ps->node(Kind::List); A->op = JoinType::Natural; }
// KEYJOIN is KEY before JOIN or LEFT (the reader tells them apart): KEY alone may name a table.
joinop(A) ::= KEYJOIN JOIN. { A = ps->node(Kind::List); A->op = JoinType::Key; }
joinop(A) ::= KEYJOIN LEFT OUTER JOIN. { A = ps->node(Kind::List); A->op = JoinType::KeyLeft; }
joinop(A) ::= KEYJOIN LEFT JOIN. { A = ps->node(Kind::List); A->op = JoinType::KeyLeft; }

joincond(A) ::= . { A = nullptr; }
joincond(A) ::= ON expr(E). { A = ps->add(ps->node(Kind::List), {E, nullptr}); }
joincond(A) ::= USING LP idlist(L) RP. { A = ps->add(ps->node(Kind::List), {nullptr, L}); }

where(A) ::= . { A = nullptr; }
where(A) ::= WHERE expr(E). { A = E; }

groupby(A) ::= . { A = nullptr; }
groupby(A) ::= GROUP BY exprs(L). { A = L; }

having(A) ::= . { A = nullptr; }
having(A) ::= HAVING expr(E). { A = E; }

orderby(A) ::= . { A = nullptr; }
orderby(A) ::= ORDER BY sortlist(L). { A = L; }
sortlist(A) ::= sortitem(S). { A = ps->add(ps->node(Kind::List), {S}); }
sortlist(A) ::= sortlist(L) COMMA sortitem(S). { A = ps->add(L, {S}); }
sortitem(A) ::= expr(E) dir(D). { A = ps->add(ps->node(Kind::Sort), {E}); A->flag = D != nullptr; }
dir(A) ::= . { A = nullptr; }
dir(A) ::= ASC. { A = nullptr; }
dir(A) ::= DESC(T). { A = ps->node(Kind::List, T); }

limit(A) ::= . { A = nullptr; }
limit(A) ::= LIMIT expr(N). { A = ps->add(ps->node(Kind::Limit), {N, nullptr}); }
limit(A) ::= LIMIT expr(N) OFFSET expr(O). { A = ps->add(ps->node(Kind::Limit), {N, O}); }

// ---- Expressions ----

exprs(A) ::= expr(E). { A = ps->add(ps->node(Kind::List), {E}); }
exprs(A) ::= exprs(L) COMMA expr(E). { A = ps->add(L, {E}); }

expr(A) ::= term(T). { A = T; }
expr(A) ::= LP(B) expr(E) RP(C). { A = ps->span(ps->span(ps->add(ps->node(Kind::Paren), {E}), B), C); }
expr(A) ::= LP(B) query(Q) RP(C). { A = ps->span(ps->span(ps->add(ps->node(Kind::Subquery), {Q}), B), C); }
expr(A) ::= nm(N). { A = N; }
expr(A) ::= nm(Q) DOT nm(N). { A = ps->add(N, {Q}); }
expr(A) ::= nm(O) DOT nm(Q) DOT nm(N). { A = ps->add(N, {O, Q}); }
expr(A) ::= HOSTVALUE(T). { A = ps->node(Kind::HostValue, T); A->value = std::string(ps->text(T)); }

expr(A) ::= expr(L) AND(O) expr(R). { A = binary(ps, TK_AND, L, R); (void)O; }
expr(A) ::= expr(L) OR expr(R). { A = binary(ps, TK_OR, L, R); }
expr(A) ::= expr(L) LT expr(R). { A = binary(ps, TK_LT, L, R); }
expr(A) ::= expr(L) GT expr(R). { A = binary(ps, TK_GT, L, R); }
expr(A) ::= expr(L) GE expr(R). { A = binary(ps, TK_GE, L, R); }
expr(A) ::= expr(L) LE expr(R). { A = binary(ps, TK_LE, L, R); }
expr(A) ::= expr(L) EQ expr(R). { A = binary(ps, TK_EQ, L, R); }
expr(A) ::= expr(L) NE expr(R). { A = binary(ps, TK_NE, L, R); }
expr(A) ::= expr(L) BITAND expr(R). { A = binary(ps, TK_BITAND, L, R); }
expr(A) ::= expr(L) BITOR expr(R). { A = binary(ps, TK_BITOR, L, R); }
expr(A) ::= expr(L) BITXOR expr(R). { A = binary(ps, TK_BITXOR, L, R); }
expr(A) ::= expr(L) PLUS expr(R). { A = binary(ps, TK_PLUS, L, R); }
expr(A) ::= expr(L) MINUS expr(R). { A = binary(ps, TK_MINUS, L, R); }
expr(A) ::= expr(L) STAR expr(R). { A = binary(ps, TK_STAR, L, R); }
expr(A) ::= expr(L) SLASH expr(R). { A = binary(ps, TK_SLASH, L, R); }
expr(A) ::= expr(L) REM expr(R). { A = binary(ps, TK_REM, L, R); }
expr(A) ::= expr(L) CONCAT expr(R). {
    if (L->kind == Kind::Concat) {
        A = ps->add(L, {R});
    } else {
        A = ps->add(ps->node(Kind::Concat), {L, R});
    }
}
expr(A) ::= expr(E) COLLATE nm(C). { A = ps->add(ps->node(Kind::Collate), {E, C}); }
expr(A) ::= MINUS(T) expr(E). [BITNOT] { A = ps->add(ps->node(Kind::Unary, T), {E}); A->op = TK_MINUS; }
expr(A) ::= PLUS(T) expr(E). [BITNOT] { A = ps->add(ps->node(Kind::Unary, T), {E}); A->op = TK_PLUS; }
expr(A) ::= BITNOT(T) expr(E). { A = ps->add(ps->node(Kind::Unary, T), {E}); A->op = TK_BITNOT; }
expr(A) ::= NOT(T) expr(E). { A = ps->add(ps->node(Kind::Unary, T), {E}); A->op = TK_NOT; }

expr(A) ::= expr(E) IS NULL(T). { A = ps->span(ps->add(ps->node(Kind::IsNull), {E}), T); }
expr(A) ::= expr(E) IS NOT NULL(T). { A = ps->span(ps->add(ps->node(Kind::IsNull), {E}), T); A->flag = true; }
expr(A) ::= expr(E) inop(N) LP exprs(L) RP(T). [IN] {
    A = ps->span(ps->add(ps->node(Kind::In), {E, L}), T);
    A->flag = N != nullptr;
}
expr(A) ::= expr(E) inop(N) LP query(Q) RP(T). [IN] {
    A = ps->span(ps->add(ps->node(Kind::In), {E, Q}), T);
    A->flag = N != nullptr;
}
expr(A) ::= expr(E) betweenop(N) expr(L) AND expr(H). [BETWEEN] {
    A = ps->add(ps->node(Kind::Between), {E, L, H});
    A->flag = N != nullptr;
}
expr(A) ::= expr(E) likeop(N) expr(P). [LIKE] {
    A = ps->add(ps->node(Kind::Like), {E, P, nullptr});
    A->op = TK_LIKE;
    A->flag = N != nullptr;
}
expr(A) ::= expr(E) likeop(N) expr(P) ESCAPE expr(X). [LIKE] {
    A = ps->add(ps->node(Kind::Like), {E, P, X});
    A->op = TK_LIKE;
    A->flag = N != nullptr;
}
expr(A) ::= expr(E) globop(N) expr(P). [GLOB] {
    A = ps->add(ps->node(Kind::Like), {E, P, nullptr});
    A->op = TK_GLOB;
    A->flag = N != nullptr;
}
%type inop {Node*}
inop(A) ::= IN. { A = nullptr; }
inop(A) ::= NOT(T) IN. { A = ps->node(Kind::List, T); }
%type betweenop {Node*}
betweenop(A) ::= BETWEEN. { A = nullptr; }
betweenop(A) ::= NOT(T) BETWEEN. { A = ps->node(Kind::List, T); }
%type likeop {Node*}
likeop(A) ::= LIKE. { A = nullptr; }
likeop(A) ::= NOT(T) LIKE. { A = ps->node(Kind::List, T); }
%type globop {Node*}
globop(A) ::= GLOB. { A = nullptr; }
globop(A) ::= NOT(T) GLOB. { A = ps->node(Kind::List, T); }

expr(A) ::= EXISTS(T) LP query(Q) RP(E). { A = ps->span(ps->add(ps->node(Kind::Exists, T), {Q}), E); }

expr(A) ::= CASE(T) caseop(O) whens(W) caseelse(L) END(E). {
    A = ps->add(ps->node(Kind::Case, T), {O});
    for (Node* k : W->kids) ps->add(A, {k});
    ps->span(ps->add(A, {L}), E);
}
caseop(A) ::= . { A = nullptr; }
caseop(A) ::= expr(E). { A = E; }
whens(A) ::= WHEN expr(C) THEN expr(V). { A = ps->add(ps->node(Kind::List), {C, V}); }
whens(A) ::= whens(L) WHEN expr(C) THEN expr(V). { A = ps->add(L, {C, V}); }
caseelse(A) ::= . { A = nullptr; }
caseelse(A) ::= ELSE expr(E). { A = E; }

// IF condition THEN value [ELSE value] ENDIF: a CASE of one branch.
expr(A) ::= IF(T) expr(C) THEN expr(V) caseelse(L) endif(E). {
    A = ps->span(ps->add(ps->node(Kind::Case, T), {nullptr, C, V, L}), E);
}
%type endif {Tok}
endif(A) ::= ENDIF(T). { A = T; }
endif(A) ::= END IF(T). { A = T; }

expr(A) ::= CAST(T) LP expr(E) AS type(Y) RP(R). { A = ps->span(ps->add(ps->node(Kind::Cast, T), {E, Y}), R); }

expr(A) ::= fname(F) LP RP(E). { A = ps->span(ps->add(ps->node(Kind::Call), {F}), E); }
expr(A) ::= fname(F) LP STAR RP(E). {
    A = ps->span(ps->add(ps->node(Kind::Call), {F}), E);
    A->flag2 = true;
}
expr(A) ::= fname(F) LP distinct(D) exprs(L) RP(E). {
    A = ps->add(ps->node(Kind::Call), {F});
    for (Node* k : L->kids) ps->add(A, {k});
    ps->span(A, E);
    A->flag = D != nullptr;
}
fname(A) ::= nm(N). { A = N; }
fname(A) ::= nm(Q) DOT nm(N). { A = ps->add(N, {Q}); }
fname(A) ::= LEFT(T). { A = ps->name(T); }
fname(A) ::= RIGHT(T). { A = ps->name(T); }

term(A) ::= NULL(T). { A = ps->literal(LiteralType::Null, T); }
term(A) ::= INTEGER(T). { A = ps->literal(LiteralType::Integer, T); }
term(A) ::= FLOAT(T). { A = ps->literal(LiteralType::Real, T); }
term(A) ::= STRING(T). { A = ps->literal(LiteralType::Text, T); }
term(A) ::= BLOB(T). { A = ps->literal(LiteralType::Binary, T); }
term(A) ::= CURRENT(T) nm(N). {
    A = ps->add(ps->node(Kind::Current, T), {});
    ps->span(A, Tok{static_cast<uint32_t>(N->begin), static_cast<uint32_t>(N->end - N->begin)});
    A->value = N->value;
    for (char& c : A->value) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (A->value != "TIMESTAMP" && A->value != "DATE" && A->value != "TIME" && A->value != "USER" &&
        A->value != "PUBLISHER")
        ps->syntax_error(Tok{static_cast<uint32_t>(N->begin), static_cast<uint32_t>(N->end - N->begin)});
}

// ---- Types ----

type(A) ::= typewords(W). { A = W; }
type(A) ::= typewords(W) LP INTEGER(N) RP(E). {
    A = ps->span(W, E);
    A->value += "(" + std::string(ps->text(N)) + ")";
}
type(A) ::= typewords(W) LP INTEGER(N) COMMA INTEGER(M) RP(E). {
    A = ps->span(W, E);
    A->value += "(" + std::string(ps->text(N)) + "," + std::string(ps->text(M)) + ")";
}
typewords(A) ::= ID(T). { A = ps->node(Kind::Type, T); A->op = 0; typeword(ps, A, T); }
typewords(A) ::= typewords(W) ID(T). { A = W; typeword(ps, A, T); }

// ---- Changing rows ----

insert(A) ::= INSERT(T) into qname(N) inscols(C) existing(X) inssource(S). {
    A = ps->add(ps->node(Kind::Insert, T), {N, C, S, nullptr});
    A->op = X;
}
into ::= .
into ::= INTO.
inscols(A) ::= . { A = nullptr; }
inscols(A) ::= LP idlist(L) RP. { A = L; }
%type existing {int}
existing(A) ::= . { A = Existing::None; }
existing(A) ::= ON EXISTING ERROR. { A = Existing::Error; }
existing(A) ::= ON EXISTING UPDATE. { A = Existing::Update; }
// DEFAULTS ON sets the columns' defaults again; the rows the engine replaces take them anyway.
existing(A) ::= ON EXISTING UPDATE DEFAULTS ON. { A = Existing::UpdateDefaults; }
existing(A) ::= ON EXISTING UPDATE DEFAULTS OFF. { A = Existing::Update; }
existing(A) ::= ON EXISTING SKIP. { A = Existing::Skip; }
inssource(A) ::= VALUES rows(R). { A = R; }
inssource(A) ::= query(Q). { A = Q; }
rows(A) ::= LP exprs(L) RP. { A = ps->add(ps->node(Kind::Values), {L}); }
rows(A) ::= rows(R) COMMA LP exprs(L) RP. { A = ps->add(R, {L}); }

update(A) ::= UPDATE(T) qname(N) as(L) SET assigns(S) from(F) where(W). {
    A = ps->add(ps->node(Kind::Update, T), {ps->add(ps->node(Kind::TableRef), {N, L}), S, F, W, nullptr});
}
update(A) ::= UPDATE(T) firstrows(P) qname(N) as(L) SET assigns(S) from(F) where(W). {
    A = ps->add(ps->node(Kind::Update, T), {ps->add(ps->node(Kind::TableRef), {N, L}), S, F, W, P});
}
firstrows(A) ::= FIRST(T). {
    Node* one = ps->literal(LiteralType::Integer, T);
    one->value = "1";
    A = ps->add(ps->node(Kind::Limit), {one, nullptr});
}
firstrows(A) ::= TOP topterm(N). { A = ps->add(ps->node(Kind::Limit), {N, nullptr}); }
assigns(A) ::= assign(S). { A = ps->add(ps->node(Kind::List), {S}); }
assigns(A) ::= assigns(L) COMMA assign(S). { A = ps->add(L, {S}); }
assign(A) ::= qname(N) EQ expr(E). { A = ps->add(ps->node(Kind::Assign), {N, E}); }

// UPDATE ... SET ... VERIFY (columns) VALUES (values) [WHERE]: the values the sender saw before its change.
%fallback ID VERIFY.
update(A) ::= UPDATE(T) qname(N) as(L) SET assigns(S) verify(V) where(W). {
    A = ps->add(ps->node(Kind::Update, T), {ps->add(ps->node(Kind::TableRef), {N, L}), S, nullptr, W, nullptr, V});
}
update(A) ::= UPDATE(T) firstrows(P) qname(N) as(L) SET assigns(S) verify(V) where(W). {
    A = ps->add(ps->node(Kind::Update, T), {ps->add(ps->node(Kind::TableRef), {N, L}), S, nullptr, W, P, V});
}
verify(A) ::= VERIFY LP idlist(C) RP VALUES LP exprs(E) RP. { A = ps->add(ps->node(Kind::List), {C, E}); }

delete(A) ::= DELETE(T) top(P) from_opt qname(N) where(W). { A = ps->add(ps->node(Kind::Delete, T), {P, N, W, nullptr}); }
// DELETE [FROM] table FROM tables WHERE ...: the rows of the table that the join picks.
delete(A) ::= DELETE(T) top(P) from_opt qname(N) FROM tables(F) where(W). {
    A = ps->add(ps->node(Kind::Delete, T), {P, N, W, F});
}
from_opt ::= .
from_opt ::= FROM.

// ---- Definitions ----

create_table(A) ::= CREATE(T) TABLE ifnotexists(X) qname(N) LP elements(E) RP tableopts. {
    A = ps->add(ps->node(Kind::CreateTable, T), {N, E});
    A->flag = X;
}
create_table(A) ::= CREATE(T) temp(G) TABLE ifnotexists(X) qname(N) LP elements(E) RP tableopts. {
    A = ps->add(ps->node(Kind::CreateTable, T), {N, E});
    A->flag = X;
    A->flag2 = true;
    A->op = G;
}
create_table(A) ::= DECLARE(T) LOCAL TEMPORARY TABLE qname(N) LP elements(E) RP tableopts. {
    A = ps->add(ps->node(Kind::CreateTable, T), {N, E});
    A->flag2 = true;
}
create_table(A) ::= CREATE(T) TABLE ifnotexists(X) qname(N) AS query(Q). {
    A = ps->add(ps->node(Kind::CreateTable, T), {N, Q});
    A->flag = X;
}
create_table(A) ::= CREATE(T) temp(G) TABLE ifnotexists(X) qname(N) AS query(Q). {
    A = ps->add(ps->node(Kind::CreateTable, T), {N, Q});
    A->flag = X;
    A->flag2 = true;
    A->op = G;
}
// A global temporary table's definition is the database's (its rows are the connection's).
%type temp {int}
temp(A) ::= LOCAL TEMPORARY. { A = 0; }
temp(A) ::= GLOBAL TEMPORARY. { A = 1; }
temp(A) ::= TEMPORARY. { A = 0; }
temp(A) ::= TEMP. { A = 0; }
%type ifnotexists {bool}
ifnotexists(A) ::= . { A = false; }
ifnotexists(A) ::= IF NOT EXISTS. { A = true; }
%type ifexists {bool}
ifexists(A) ::= . { A = false; }
ifexists(A) ::= IF EXISTS. { A = true; }

// Where a temporary table's rows live and how long: the engine keeps them for the connection.
tableopts ::= .
tableopts ::= tableopts ON COMMIT PRESERVE ROWS.
tableopts ::= tableopts ON COMMIT DELETE ROWS.
tableopts ::= tableopts NOT TRANSACTIONAL.
tableopts ::= tableopts IN nm.

elements(A) ::= element(E). { A = ps->add(ps->node(Kind::List), {E}); }
elements(A) ::= elements(L) COMMA element(E). { A = ps->add(L, {E}); }
element(A) ::= nm(N) type(Y) colcons(C). { A = ps->add(ps->node(Kind::ColumnDef), {N, Y, C}); }
element(A) ::= nm(N) colcons(C). { A = ps->add(ps->node(Kind::ColumnDef), {N, nullptr, C}); }
element(A) ::= tcons(C). { A = C; }
// A constraint's name is kept on it (a foreign key's is its role).
element(A) ::= CONSTRAINT nm(N) tcons(C). { A = C; A->value = N->value; }

colcons(A) ::= . { A = ps->node(Kind::List); }
colcons(A) ::= colcons(L) ccons(C). { A = ps->add(L, {C}); }
colcons(A) ::= colcons(L) CONSTRAINT nm(N) ccons(C). { A = ps->add(L, {C}); C->value = N->value; }
ccons(A) ::= NOT NULL. { A = constraint(ps, ConstraintKind::NotNull); }
ccons(A) ::= NULL. { A = constraint(ps, ConstraintKind::Null); }
ccons(A) ::= PRIMARY KEY dir(D). { A = constraint(ps, ConstraintKind::PrimaryKey); A->flag = D != nullptr; }
ccons(A) ::= PRIMARY KEY dir(D) AUTOINCREMENT. {
    A = constraint(ps, ConstraintKind::PrimaryKey);
    A->flag = D != nullptr;
    A->flag2 = true;
}
ccons(A) ::= UNIQUE. { A = constraint(ps, ConstraintKind::Unique); }
ccons(A) ::= DEFAULT defterm(E). { A = ps->add(constraint(ps, ConstraintKind::Default), {E}); }
ccons(A) ::= DEFAULT AUTOINCREMENT. { A = constraint(ps, ConstraintKind::Autoincrement); }
ccons(A) ::= REFERENCES qname(N) refcols(C) refactions. {
    A = ps->add(constraint(ps, ConstraintKind::References), {N, C});
}
ccons(A) ::= CHECK LP expr(E) RP. { A = ps->add(constraint(ps, ConstraintKind::Check), {E}); }
ccons(A) ::= COLLATE nm(N). { A = ps->add(constraint(ps, ConstraintKind::Collate), {N}); }

defterm(A) ::= term(T). { A = T; }
defterm(A) ::= MINUS(T) term(E). { A = ps->add(ps->node(Kind::Unary, T), {E}); A->op = TK_MINUS; }
defterm(A) ::= LP expr(E) RP. { A = ps->add(ps->node(Kind::Paren), {E}); }
defterm(A) ::= nm(N). { A = N; }

refcols(A) ::= . { A = nullptr; }
refcols(A) ::= LP idlist(L) RP. { A = L; }
// Referential actions are kept by the engine's own default (restrict).
refactions ::= .
refactions ::= refactions ON DELETE refaction.
refactions ::= refactions ON UPDATE refaction.
refaction ::= ID.
refaction ::= SET NULL.
refaction ::= SET DEFAULT.

tcons(A) ::= PRIMARY KEY LP idlist(L) RP. { A = ps->add(constraint(ps, ConstraintKind::TablePrimaryKey), {L}); }
tcons(A) ::= UNIQUE LP idlist(L) RP. { A = ps->add(constraint(ps, ConstraintKind::TableUnique), {L}); }
tcons(A) ::= FOREIGN KEY LP idlist(L) RP REFERENCES qname(N) refcols(C) refactions. {
    A = ps->add(constraint(ps, ConstraintKind::ForeignKey), {L, N, C});
}
tcons(A) ::= CHECK LP expr(E) RP. { A = ps->add(constraint(ps, ConstraintKind::Check), {E}); }

create_index(A) ::= CREATE(T) unique(U) INDEX ifnotexists(X) nm(I) ON qname(N) LP sortlist(L) RP. {
    A = ps->add(ps->node(Kind::CreateIndex, T), {I, N, L});
    A->flag = U;
    A->flag2 = X;
}
%type unique {bool}
unique(A) ::= . { A = false; }
unique(A) ::= UNIQUE. { A = true; }

create_view(A) ::= CREATE(T) VIEW ifnotexists(X) qname(N) inscols(C) AS query(Q). {
    A = ps->add(ps->node(Kind::CreateView, T), {N, C, Q});
    A->flag = X;
}

drop(A) ::= DROP(T) TABLE ifexists(X) qname(N). { A = drop_node(ps, T, What::Table, X, N); }
drop(A) ::= DROP(T) VIEW ifexists(X) qname(N). { A = drop_node(ps, T, What::View, X, N); }
drop(A) ::= DROP(T) INDEX ifexists(X) qname(N). { A = drop_node(ps, T, What::Index, X, N); }

alter(A) ::= ALTER(T) TABLE qname(N) ADD column_opt element(E). {
    A = ps->add(ps->node(Kind::AlterTable, T), {N, E});
    A->op = Alter::AddColumn;
}
alter(A) ::= ALTER(T) TABLE qname(N) DROP column_opt nm(C). {
    A = ps->add(ps->node(Kind::AlterTable, T), {N, C});
    A->op = Alter::DropColumn;
}
alter(A) ::= ALTER(T) TABLE qname(N) RENAME TO nm(C). {
    A = ps->add(ps->node(Kind::AlterTable, T), {N, C});
    A->op = Alter::RenameTable;
}
alter(A) ::= ALTER(T) TABLE qname(N) RENAME column_opt nm(C) TO nm(D). {
    A = ps->add(ps->node(Kind::AlterTable, T), {N, C, D});
    A->op = Alter::RenameColumn;
}
column_opt ::= .
column_opt ::= COLUMN.

transaction(A) ::= COMMIT(T) work. { A = ps->node(Kind::Transaction, T); A->op = End::Commit; }
transaction(A) ::= ROLLBACK(T) work. { A = ps->node(Kind::Transaction, T); A->op = End::Rollback; }
work ::= .
work ::= WORK.
work ::= TRANSACTION.

// Savepoints: set, rolled back to, released (a name each; the words stay names elsewhere).
%fallback ID RELEASE SAVEPOINT.
transaction(A) ::= SAVEPOINT(T) nm(N). {
    A = ps->node(Kind::Transaction, T);
    A->op = End::Savepoint;
    A->value = N->value;
}
transaction(A) ::= ROLLBACK(T) work TO SAVEPOINT nm(N). {
    A = ps->node(Kind::Transaction, T);
    A->op = End::RollbackToSavepoint;
    A->value = N->value;
}
transaction(A) ::= RELEASE(T) SAVEPOINT nm(N). {
    A = ps->node(Kind::Transaction, T);
    A->op = End::ReleaseSavepoint;
    A->value = N->value;
}


// ---- Procedures ----

// CREATE [OR REPLACE] PROCEDURE name [(parameters)] [RESULT (columns)] BEGIN ... END, and
// CREATE [OR REPLACE] FUNCTION name [(parameters)] RETURNS type BEGIN ... END.
cmd ::= CREATE(T) orreplace(R) PROCEDURE qname(N) params(P) resultcols(C) block(B). {
    Node* s = ps->add(ps->node(Kind::CreateProcedure, T), {N, P, C, B, nullptr});
    s->flag = R;
    ps->tree->root = s;
}
// Words after the type (DETERMINISTIC) are read as part of it: the server calls a function each
// time anyway.
cmd ::= CREATE(T) orreplace(R) FUNCTION qname(N) params(P) RETURNS type(Y) block(B). {
    Node* s = ps->add(ps->node(Kind::CreateProcedure, T), {N, P, nullptr, B, Y});
    s->flag = R;
    s->flag2 = true;
    ps->tree->root = s;
}
%type orreplace {bool}
orreplace(A) ::= . { A = false; }
orreplace(A) ::= OR ID(W). {
    A = true;
    std::string w(ps->text(W));
    for (char& c : w) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (w != "REPLACE") ps->syntax_error(W);
}
params(A) ::= . { A = ps->node(Kind::List); }
params(A) ::= LP RP. { A = ps->node(Kind::List); }
params(A) ::= LP paramlist(L) RP. { A = L; }
paramlist(A) ::= param(P). { A = ps->add(ps->node(Kind::List), {P}); }
paramlist(A) ::= paramlist(L) COMMA param(P). { A = ps->add(L, {P}); }
param(A) ::= direction(D) nm(N) type(Y) paramdefault(V). {
    A = ps->add(ps->node(Kind::Param), {N, Y, V});
    A->op = D;
}
%type direction {int}
direction(A) ::= . { A = ParamMode::In; }
direction(A) ::= IN. { A = ParamMode::In; }
direction(A) ::= OUT. { A = ParamMode::Out; }
direction(A) ::= INOUT. { A = ParamMode::InOut; }
paramdefault(A) ::= . { A = nullptr; }
paramdefault(A) ::= DEFAULT expr(E). { A = E; }
paramdefault(A) ::= EQ expr(E). { A = E; }
resultcols(A) ::= . { A = nullptr; }
resultcols(A) ::= RESULT LP resultlist(L) RP. { A = L; }
resultlist(A) ::= resultcol(C). { A = ps->add(ps->node(Kind::List), {C}); }
resultlist(A) ::= resultlist(L) COMMA resultcol(C). { A = ps->add(L, {C}); }
resultcol(A) ::= nm(N) type(Y). { A = ps->add(ps->node(Kind::ColumnDef), {N, Y, nullptr}); }

cmd ::= DROP(T) PROCEDURE ifexists(X) qname(N). { ps->tree->root = drop_node(ps, T, What::Procedure, X, N); }
cmd ::= DROP(T) FUNCTION ifexists(X) qname(N). { ps->tree->root = drop_node(ps, T, What::Procedure, X, N); }

// ---- Triggers ----

// CREATE [OR REPLACE] TRIGGER name {BEFORE | AFTER} events [ORDER n] ON table
//   [REFERENCING {OLD | NEW} AS name ...] [FOR EACH ROW] [WHEN (condition)] BEGIN ... END
// The words of the clause are names elsewhere; UPDATE OF columns comes last among the events.
cmd ::= CREATE(T) orreplace(R) ID(W) nm(N) ID(M) trigevents(E) trigorder(O) ON qname(Tb) referencing(F)
    foreach whenclause(C) block(B). {
    Node* s = ps->add(ps->node(Kind::CreateTrigger, T), {N, Tb, E->kids[0], E->kids[1], F, C, B});
    s->flag = R;
    if (!word_is(ps, W, "TRIGGER")) ps->syntax_error(W);
    s->op = word_is(ps, M, "BEFORE") ? TriggerTime::Before : word_is(ps, M, "AFTER") ? TriggerTime::After : 0;
    if (!s->op) ps->syntax_error(M);
    if (O) s->value = O->value;
    ps->tree->root = s;
}
// kids: the events (List of Name: INSERT, UPDATE, DELETE), the columns of UPDATE OF (List or null).
trigevents(A) ::= simpleevents(L). { A = ps->add(ps->node(Kind::List), {L, nullptr}); }
trigevents(A) ::= updateof(U). { A = ps->add(ps->node(Kind::List), {ps->add(ps->node(Kind::List), {U->kids[0]}), U->kids[1]}); }
trigevents(A) ::= simpleevents(L) COMMA updateof(U). { A = ps->add(ps->node(Kind::List), {ps->add(L, {U->kids[0]}), U->kids[1]}); }
updateof(A) ::= UPDATE(T) ID(W) idlist(L). {
    if (!word_is(ps, W, "OF")) ps->syntax_error(W);
    Node* e = ps->node(Kind::Name, T);
    e->value = "UPDATE";
    A = ps->add(ps->node(Kind::List), {e, L});
}
simpleevents(A) ::= trigevent(E). { A = ps->add(ps->node(Kind::List), {E}); }
simpleevents(A) ::= simpleevents(L) COMMA trigevent(E). { A = ps->add(L, {E}); }
trigevent(A) ::= INSERT(T). { A = ps->node(Kind::Name, T); A->value = "INSERT"; }
trigevent(A) ::= UPDATE(T). { A = ps->node(Kind::Name, T); A->value = "UPDATE"; }
trigevent(A) ::= DELETE(T). { A = ps->node(Kind::Name, T); A->value = "DELETE"; }
trigorder(A) ::= . { A = nullptr; }
trigorder(A) ::= ORDER INTEGER(T). { A = ps->literal(LiteralType::Integer, T); }
// A List of Name, each the name a row goes by: op 'O' the old row, 'N' the new one.
referencing(A) ::= . { A = nullptr; }
referencing(A) ::= ID(W) refnames(L). {
    if (!word_is(ps, W, "REFERENCING")) ps->syntax_error(W);
    A = L;
}
refnames(A) ::= refname(N). { A = ps->add(ps->node(Kind::List), {N}); }
refnames(A) ::= refnames(L) refname(N). { A = ps->add(L, {N}); }
refname(A) ::= ID(W) AS nm(N). {
    A = N;
    A->op = word_is(ps, W, "OLD") ? 'O' : word_is(ps, W, "NEW") ? 'N' : 0;
    if (!A->op) ps->syntax_error(W);
}
// FOR EACH ROW; a trigger once a statement is not one of these (FOR EACH STATEMENT).
foreach ::= .
foreach ::= FOR ID(E) ID(W). {
    if (!word_is(ps, E, "EACH")) ps->syntax_error(E);
    if (!word_is(ps, W, "ROW")) ps->syntax_error(W);
}
whenclause(A) ::= . { A = nullptr; }
whenclause(A) ::= WHEN LP expr(E) RP. { A = E; }

// DROP TRIGGER [IF EXISTS] [[owner.]table.]name
cmd ::= DROP(T) ID(W) ifexists(X) qname3(N). {
    if (!word_is(ps, W, "TRIGGER")) ps->syntax_error(W);
    ps->tree->root = drop_node(ps, T, What::Trigger, X, N);
}

// BEGIN [declarations and statements] [EXCEPTION handlers] END [label]
block(A) ::= BEGIN(T) body(L) handlers(H) END(E) endlabel. {
    A = ps->span(ps->add(ps->node(Kind::Block, T), {L, H}), E);
}
cmd ::= block(B). { ps->tree->root = B; }
cmd ::= LABEL(L) block(B). { B->value = label(ps, L); ps->tree->root = B; }
endlabel ::= .
endlabel ::= nm.

// Statements of a body, each ended by ";" (the last one may go without).
body(A) ::= . { A = ps->node(Kind::List); }
body(A) ::= stmts(L). { A = L; }
body(A) ::= stmts(L) SEMI. { A = L; }
stmts(A) ::= cmd. { A = ps->add(ps->node(Kind::List), {ps->tree->root}); }
stmts(A) ::= stmts(L) SEMI cmd. { A = ps->add(L, {ps->tree->root}); }

handlers(A) ::= . { A = nullptr; }
handlers(A) ::= EXCEPTION handlerlist(L). { A = L; }
handlerlist(A) ::= handler(H). { A = ps->add(ps->node(Kind::List), {H}); }
handlerlist(A) ::= handlerlist(L) handler(H). { A = ps->add(L, {H}); }
// WHEN name [, name] THEN statements; WHEN OTHERS takes every error.
handler(A) ::= WHEN(T) idlist(N) THEN body(B). { A = ps->add(ps->node(Kind::Handler, T), {N, B}); }

// DECLARE name type [DEFAULT value], DECLARE name EXCEPTION FOR SQLSTATE 'state',
// DECLARE name CURSOR FOR query.
cmd ::= DECLARE(T) nm(N) type(Y) paramdefault(V). {
    Node* s = ps->add(ps->node(Kind::Declare, T), {N, Y, V});
    s->op = DeclareKind::Variable;
    ps->tree->root = s;
}
cmd ::= DECLARE(T) nm(N) EXCEPTION FOR ID(W) statevalue STRING(S). {
    std::string w(ps->text(W));
    for (char& c : w) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (w != "SQLSTATE") ps->syntax_error(W);
    Node* s = ps->add(ps->node(Kind::Declare, T), {N, ps->literal(LiteralType::Text, S), nullptr});
    s->op = DeclareKind::Exception;
    ps->tree->root = s;
}
statevalue ::= .
statevalue ::= ID.
cmd ::= DECLARE(T) nm(N) CURSOR FOR query(Q). {
    Node* s = ps->add(ps->node(Kind::Declare, T), {N, Q, nullptr});
    s->op = DeclareKind::Cursor;
    ps->tree->root = s;
}
// How a cursor may move (SCROLL, ...): the procedure's cursors read forward.
cmd ::= DECLARE(T) nm(N) ID CURSOR FOR query(Q). {
    Node* s = ps->add(ps->node(Kind::Declare, T), {N, Q, nullptr});
    s->op = DeclareKind::Cursor;
    ps->tree->root = s;
}

// IF condition THEN statements [ELSEIF condition THEN statements ...] [ELSE statements] END IF
cmd ::= IF(T) expr(C) THEN body(B) elseifs(E) elsepart(L) endif(F). {
    Node* s = ps->add(ps->node(Kind::IfStatement, T), {C, B});
    for (Node* k : E->kids) ps->add(s, {k});
    ps->tree->root = ps->span(ps->add(s, {L}), F);
}
elseifs(A) ::= . { A = ps->node(Kind::List); }
elseifs(A) ::= elseifs(L) ELSEIF expr(C) THEN body(B). { A = ps->add(L, {C, B}); }
elsepart(A) ::= . { A = nullptr; }
elsepart(A) ::= ELSE body(B). { A = B; }

// CASE [value] WHEN value THEN statements ... [ELSE statements] END CASE
cmd ::= CASE(T) caseop(O) stmtwhens(W) elsepart(L) END CASE(E). {
    Node* s = ps->add(ps->node(Kind::CaseStatement, T), {O});
    for (Node* k : W->kids) ps->add(s, {k});
    ps->tree->root = ps->span(ps->add(s, {L}), E);
}
stmtwhens(A) ::= WHEN expr(C) THEN body(B). { A = ps->add(ps->node(Kind::List), {C, B}); }
stmtwhens(A) ::= stmtwhens(L) WHEN expr(C) THEN body(B). { A = ps->add(L, {C, B}); }

// [label:] WHILE condition LOOP ... END LOOP, [label:] LOOP ... END LOOP,
// [label:] FOR name AS [cursor CURSOR FOR] query DO ... END FOR
cmd ::= loop(S). { ps->tree->root = S; }
cmd ::= LABEL(L) loop(S). { S->value = label(ps, L); ps->tree->root = S; }
loop(A) ::= WHILE(T) expr(C) LOOP body(B) END LOOP(E) endlabel. {
    A = ps->span(ps->add(ps->node(Kind::Loop, T), {C, B}), E);
}
loop(A) ::= LOOP(T) body(B) END LOOP(E) endlabel. { A = ps->span(ps->add(ps->node(Kind::Loop, T), {nullptr, B}), E); }
loop(A) ::= FOR(T) nm(N) AS nm CURSOR FOR query(Q) DO body(B) END FOR(E) endlabel. {
    A = ps->span(ps->add(ps->node(Kind::ForLoop, T), {N, Q, B}), E);
}
loop(A) ::= FOR(T) nm(N) AS query(Q) DO body(B) END FOR(E) endlabel. {
    A = ps->span(ps->add(ps->node(Kind::ForLoop, T), {N, Q, B}), E);
}
cmd ::= LEAVE(T) nm(L). {
    Node* s = ps->node(Kind::Leave, T);
    s->value = L->value;
    ps->tree->root = s;
}
cmd ::= ITERATE(T) nm(L). {
    Node* s = ps->node(Kind::Leave, T);
    s->value = L->value;
    s->flag = true;
    ps->tree->root = s;
}
cmd ::= RETURN(T). { ps->tree->root = ps->add(ps->node(Kind::Return, T), {nullptr}); }
cmd ::= RETURN(T) expr(E). { ps->tree->root = ps->add(ps->node(Kind::Return, T), {E}); }

// RAISERROR number [[,] message [, arguments]]
cmd ::= RAISERROR(T) raisenum(N) raisemsg(M). { ps->tree->root = ps->add(ps->node(Kind::Raiserror, T), {N, M}); }
cmd ::= RAISERROR(T) LP raisenum(N) raisemsg(M) RP. { ps->tree->root = ps->add(ps->node(Kind::Raiserror, T), {N, M}); }
raisenum(A) ::= INTEGER(T). { A = ps->literal(LiteralType::Integer, T); }
raisenum(A) ::= HOSTVALUE(T). { A = ps->node(Kind::HostValue, T); A->value = std::string(ps->text(T)); }
raisenum(A) ::= nm(N). { A = N; }
raisemsg(A) ::= . { A = nullptr; }
raisemsg(A) ::= STRING(T). { A = ps->add(ps->node(Kind::List), {ps->literal(LiteralType::Text, T)}); }
raisemsg(A) ::= COMMA exprs(L). { A = L; }
raisemsg(A) ::= STRING(T) COMMA exprs(L). {
    A = ps->add(ps->node(Kind::List), {ps->literal(LiteralType::Text, T)});
    for (Node* k : L->kids) ps->add(A, {k});
}

cmd ::= SIGNAL(T) nm(N). {
    Node* s = ps->node(Kind::Signal, T);
    s->value = N->value;
    ps->tree->root = s;
}
cmd ::= RESIGNAL(T). { ps->tree->root = ps->node(Kind::Signal, T); }
cmd ::= RESIGNAL(T) nm(N). {
    Node* s = ps->node(Kind::Signal, T);
    s->value = N->value;
    ps->tree->root = s;
}

cmd ::= OPEN(T) nm(N). {
    Node* s = ps->node(Kind::CursorStatement, T);
    s->op = CursorOp::Open;
    s->value = N->value;
    ps->tree->root = s;
}
cmd ::= CLOSE(T) nm(N). {
    Node* s = ps->node(Kind::CursorStatement, T);
    s->op = CursorOp::Close;
    s->value = N->value;
    ps->tree->root = s;
}
cmd ::= FETCH(T) nm(N) INTO targets(L). {
    Node* s = ps->add(ps->node(Kind::CursorStatement, T), {L});
    s->op = CursorOp::Fetch;
    s->value = N->value;
    ps->tree->root = s;
}
// FETCH NEXT: the procedure's cursors read forward only.
cmd ::= FETCH(T) ID nm(N) INTO targets(L). {
    Node* s = ps->add(ps->node(Kind::CursorStatement, T), {L});
    s->op = CursorOp::Fetch;
    s->value = N->value;
    ps->tree->root = s;
}

// EXECUTE name [arguments]: a call written without parentheses.
cmd ::= EXECUTE(T) qname(N). { ps->tree->root = ps->add(ps->node(Kind::CallProcedure, T), {N, ps->node(Kind::List)}); }
cmd ::= EXECUTE(T) qname(N) exprs(L). { ps->tree->root = ps->add(ps->node(Kind::CallProcedure, T), {N, L}); }

// EXECUTE IMMEDIATE text: a statement whose text a variable or an expression holds.
%fallback ID IMMEDIATE.
cmd ::= EXECUTE(T) IMMEDIATE expr(E). { ps->tree->root = ps->add(ps->node(Kind::ExecuteImmediate, T), {E}); }

// ---- Connections ----

// LOCK TABLE name [, name] [WITH HOLD] IN SHARE | EXCLUSIVE MODE
cmd ::= LOCK(T) TABLE lockrefs(L) withhold(H) IN lockmode(M) MODE. {
    Node* s = ps->add(ps->node(Kind::LockTable, T), {L});
    s->op = M;
    s->flag = H;
    ps->tree->root = s;
}
lockrefs(A) ::= qname(N). { A = ps->add(ps->node(Kind::List), {N}); }
lockrefs(A) ::= lockrefs(L) COMMA qname(N). { A = ps->add(L, {N}); }
// WITH HOLD: the lock outlasts the transaction, until the connection ends.
%type withhold {bool}
withhold(A) ::= . { A = false; }
withhold(A) ::= WITH HOLD. { A = true; }
%type lockmode {int}
lockmode(A) ::= SHARE. { A = LockMode::Share; }
lockmode(A) ::= EXCLUSIVE. { A = LockMode::Exclusive; }
lockmode(A) ::= ID(W). {
    // WRITE mode keeps other writers out as EXCLUSIVE does.
    std::string w(ps->text(W));
    for (char& c : w) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    A = LockMode::Exclusive;
    if (w != "WRITE") ps->syntax_error(W);
}

// SET CONNECTION name: the named connection of the client becomes its current one.
cmd ::= SET(T) CONNECTION nm(N). {
    Node* s = ps->node(Kind::SetConnection, T);
    s->value = N->value;
    ps->tree->root = s;
}
cmd ::= SET(T) CONNECTION STRING(S). {
    Node* s = ps->node(Kind::SetConnection, T);
    s->value = string_value(ps->text(S));
    ps->tree->root = s;
}

// UNLOAD TABLE t TO 'file' options, LOAD TABLE t FROM 'file' options: a table's rows through a
// data file. The options are kept as words and strings in order; the executor reads them.
%fallback ID LOAD UNLOAD.
cmd ::= UNLOAD(U) TABLE qname(N) TO STRING(F) xferopts(O). {
    Node* s = ps->add(ps->node(Kind::UnloadTable, U), {N, O});
    s->value = string_value(ps->text(F));
    ps->tree->root = s;
}
cmd ::= LOAD(U) TABLE qname(N) FROM STRING(F) xferopts(O). {
    Node* s = ps->add(ps->node(Kind::LoadTable, U), {N, O});
    s->value = string_value(ps->text(F));
    ps->tree->root = s;
}
%type xferopts {Node*}
xferopts(A) ::= . { A = ps->node(Kind::List); }
xferopts(A) ::= xferopts(L) xferword(W). { A = ps->add(L, {W}); }
xferopts(A) ::= xferopts(L) STRING(S). { A = ps->add(L, {ps->literal(LiteralType::Text, S)}); }
%type xferword {Node*}
xferword(A) ::= ID(W). { A = ps->node(Kind::Name, W); A->value = std::string(ps->text(W)); }
xferword(A) ::= ON(W). { A = ps->node(Kind::Name, W); A->value = "ON"; }
xferword(A) ::= ORDER(W). { A = ps->node(Kind::Name, W); A->value = "ORDER"; }
xferword(A) ::= BY(W). { A = ps->node(Kind::Name, W); A->value = "BY"; }
xferword(A) ::= WITH(W). { A = ps->node(Kind::Name, W); A->value = "WITH"; }
xferword(A) ::= CHECK(W). { A = ps->node(Kind::Name, W); A->value = "CHECK"; }
xferword(A) ::= ESCAPE(W). { A = ps->node(Kind::Name, W); A->value = "ESCAPE"; }

// UNLOAD query TO 'file' options: a query's rows through a data file; the query is kept as written.
cmd ::= UNLOAD(U) query(Q) TO(T) STRING(F) xferopts(O). {
    Node* s = ps->add(ps->node(Kind::UnloadSelect, U), {Q, O});
    s->value = string_value(ps->text(F));
    const uint32_t from = U.pos + U.len;
    Node* text = ps->node(Kind::Literal);
    text->op = LiteralType::Text;
    text->value = ps->tree->text.substr(from, T.pos - from);
    s->kids.push_back(text);
    ps->tree->root = s;
}

// ---- Replication: REMOTE statements, message types, remote users, publications, subscriptions ----
// Their words stay names everywhere else. A statement starts with a word of its own (never a bare
// name, which a word that falls back to a name would then reach); the others are read as names and
// checked where they stand.
%fallback ID REMOTE PUBLICATION SUBSCRIPTION STOP SYNCHRONIZE.
%include {
namespace {

bool is_word(ParseState* ps, const Tok& t, const char* want) {
    std::string_view w = ps->text(t);
    size_t i = 0;
    for (; i < w.size() && want[i]; ++i) {
        char c = w[i];
        if (c >= 'a' && c <= 'z') c = char(c - 32);
        if (c != want[i]) break;
    }
    return i == w.size() && want[i] == 0;
}

// The word must be one of the list; its upper-case spelling, or "" after a syntax error.
std::string one_of(ParseState* ps, const Tok& t, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (is_word(ps, t, w)) return w;
    ps->syntax_error(t);
    return std::string();
}

// The text an expression was read from, kept as written (an article's WHERE, SUBSCRIBE BY).
Node* as_written(ParseState* ps, Node* e) {
    if (!e) return nullptr;
    Node* n = ps->add(ps->node(Kind::Paren), {e});
    n->value = ps->tree->text.substr(e->begin, e->end - e->begin);
    return n;
}

}  // namespace
}

// REMOTE SENT | RECEIVED | RESEND | RERECEIVE | USER | RESET user [offset] [CONFIRM offset]
cmd ::= REMOTE(R) ID(W) nm(U) remoffset(O) remconfirm(C). {
    Node* s = ps->add(ps->node(Kind::Remote, R), {U, O, C});
    s->value = one_of(ps, W, {"SENT", "RECEIVED", "RESEND", "RERECEIVE", "USER", "RESET"});
    ps->tree->root = s;
}
remoffset(A) ::= . { A = nullptr; }
remoffset(A) ::= INTEGER(T). { A = ps->literal(LiteralType::Integer, T); }
remconfirm(A) ::= . { A = nullptr; }
remconfirm(A) ::= ID(W) INTEGER(T). {
    A = ps->literal(LiteralType::Integer, T);
    if (!is_word(ps, W, "CONFIRM")) ps->syntax_error(W);
}

// GRANT REMOTE | CONSOLIDATE TO users TYPE type ADDRESS 'address' [SEND EVERY | AT 'hh:mm:ss'];
// GRANT PUBLISH TO user; REVOKE REMOTE | CONSOLIDATE | PUBLISH FROM users. GRANT RESOURCE and
// REVOKE RESOURCE are read as the role of that name.
cmd ::= GRANT(T) grantee(W) TO idlist(U) remaddress(X). {
    if (!X && is_word(ps, W, "CONNECT")) {
        ps->tree->root = ps->add(ps->node(Kind::GrantConnect, T), {U, nullptr});
    } else if (!X && is_word(ps, W, "RESOURCE")) {
        Node* s = ps->add(ps->node(Kind::GrantRole, T), {U});
        s->value = "RESOURCE";
        s->op = 'N';
        ps->tree->root = s;
    } else {
    Node* s = ps->add(ps->node(Kind::RemoteGrant, T),
                      {U, X ? X->kids[0] : nullptr, X ? X->kids[1] : nullptr, X ? X->kids[2] : nullptr});
    s->value = one_of(ps, W, {"REMOTE", "CONSOLIDATE", "PUBLISH"});
    s->op = X && X->op ? X->op : 'A';
    if ((s->value == "PUBLISH") != (X == nullptr)) ps->syntax_error(W);
    ps->tree->root = s;
    }
}
cmd ::= REVOKE(T) grantee(W) FROM idlist(U). {
    if (is_word(ps, W, "RESOURCE")) {
        Node* s = ps->add(ps->node(Kind::GrantRole, T), {U});
        s->value = "RESOURCE";
        s->flag = true;
        ps->tree->root = s;
    } else {
    Node* s = ps->add(ps->node(Kind::RemoteGrant, T), {U, nullptr, nullptr, nullptr});
    s->value = one_of(ps, W, {"REMOTE", "CONSOLIDATE", "PUBLISH"});
    s->flag = true;
    ps->tree->root = s;
    }
}
%type grantee {Tok}
grantee(A) ::= REMOTE(W). { A = W; }
grantee(A) ::= ID(W). { A = W; }
remaddress(A) ::= . { A = nullptr; }
remaddress(A) ::= TYPE nm(Y) ID(W) STRING(S) remsend(F). {
    A = ps->add(ps->node(Kind::List), {Y, ps->literal(LiteralType::Text, S), F ? F->kids[0] : nullptr});
    A->op = F ? F->op : 0;
    if (!is_word(ps, W, "ADDRESS")) ps->syntax_error(W);
}
remsend(A) ::= . { A = nullptr; }
remsend(A) ::= ID(W) AT STRING(S). {
    A = ps->add(ps->node(Kind::List), {ps->literal(LiteralType::Text, S)});
    A->op = 'D';
    if (!is_word(ps, W, "SEND")) ps->syntax_error(W);
}
remsend(A) ::= ID(W) ID(K) STRING(S). {
    A = ps->add(ps->node(Kind::List), {ps->literal(LiteralType::Text, S)});
    A->op = 'P';
    if (!is_word(ps, W, "SEND")) ps->syntax_error(W);
    else if (!is_word(ps, K, "EVERY")) ps->syntax_error(K);
}

// CREATE REMOTE MESSAGE TYPE name [ADDRESS 'address'], DROP REMOTE MESSAGE TYPE name
cmd ::= CREATE(T) REMOTE MESSAGE TYPE nm(N) typeaddress(A). {
    ps->tree->root = ps->add(ps->node(Kind::RemoteType, T), {N, A});
}
cmd ::= DROP(T) REMOTE MESSAGE TYPE nm(N). {
    Node* s = ps->add(ps->node(Kind::RemoteType, T), {N, nullptr});
    s->flag = true;
    ps->tree->root = s;
}
typeaddress(A) ::= . { A = nullptr; }
typeaddress(A) ::= ID(W) STRING(S). {
    A = ps->literal(LiteralType::Text, S);
    if (!is_word(ps, W, "ADDRESS")) ps->syntax_error(W);
}

// SET REMOTE type OPTION [user.]option = value
cmd ::= SET(T) REMOTE nm(L) OPTION qname(N) EQ optvalue(V). {
    ps->tree->root = ps->add(ps->node(Kind::SetRemoteOption, T), {L, N, V});
}

// CREATE PUBLICATION [owner.]name ( article, ... ), DROP PUBLICATION name,
// ALTER PUBLICATION name ADD TABLE article | DELETE TABLE table | DROP TABLE table | RENAME name
cmd ::= CREATE(T) PUBLICATION qname(N) LP articles(L) RP. {
    Node* s = ps->add(ps->node(Kind::Publication, T), {N, L});
    s->value = "CREATE";
    ps->tree->root = s;
}
cmd ::= DROP(T) PUBLICATION qname(N). {
    Node* s = ps->add(ps->node(Kind::Publication, T), {N, nullptr});
    s->value = "DROP";
    ps->tree->root = s;
}
cmd ::= ALTER(T) PUBLICATION qname(N) ADD article(X). {
    Node* s = ps->add(ps->node(Kind::Publication, T), {N, ps->add(ps->node(Kind::List), {X})});
    s->value = "ADD";
    ps->tree->root = s;
}
cmd ::= ALTER(T) PUBLICATION qname(N) pubdelete TABLE qname(X). {
    Node* a = ps->add(ps->node(Kind::Article), {X, nullptr, nullptr, nullptr});
    Node* s = ps->add(ps->node(Kind::Publication, T), {N, ps->add(ps->node(Kind::List), {a})});
    s->value = "DELETE";
    ps->tree->root = s;
}
cmd ::= ALTER(T) PUBLICATION qname(N) RENAME nm(X). {
    Node* s = ps->add(ps->node(Kind::Publication, T), {N, X});
    s->value = "RENAME";
    ps->tree->root = s;
}
pubdelete ::= DELETE.
pubdelete ::= DROP.
articles(A) ::= article(X). { A = ps->add(ps->node(Kind::List), {X}); }
articles(A) ::= articles(L) COMMA article(X). { A = ps->add(L, {X}); }
article(A) ::= TABLE qname(N) artcols(C) artwhere(W) artsubscribe(S). {
    A = ps->add(ps->node(Kind::Article), {N, C, as_written(ps, W), as_written(ps, S)});
}
artcols(A) ::= . { A = nullptr; }
artcols(A) ::= LP idlist(L) RP. { A = L; }
artwhere(A) ::= . { A = nullptr; }
artwhere(A) ::= WHERE expr(E). { A = E; }
artsubscribe(A) ::= . { A = nullptr; }
artsubscribe(A) ::= ID(W) BY expr(E). {
    A = E;
    if (!is_word(ps, W, "SUBSCRIBE")) ps->syntax_error(W);
}

// CREATE | DROP | START | STOP | SYNCHRONIZE SUBSCRIPTION TO publication [('value')] FOR users
cmd ::= CREATE(T) SUBSCRIPTION TO qname(P) subvalue(V) FOR idlist(U). {
    Node* s = ps->add(ps->node(Kind::Subscription, T), {P, V, U});
    s->value = "CREATE";
    ps->tree->root = s;
}
cmd ::= DROP(T) SUBSCRIPTION TO qname(P) subvalue(V) FOR idlist(U). {
    Node* s = ps->add(ps->node(Kind::Subscription, T), {P, V, U});
    s->value = "DROP";
    ps->tree->root = s;
}
cmd ::= START(T) SUBSCRIPTION TO qname(P) subvalue(V) FOR idlist(U). {
    Node* s = ps->add(ps->node(Kind::Subscription, T), {P, V, U});
    s->value = "START";
    ps->tree->root = s;
}
cmd ::= STOP(T) SUBSCRIPTION TO qname(P) subvalue(V) FOR idlist(U). {
    Node* s = ps->add(ps->node(Kind::Subscription, T), {P, V, U});
    s->value = "STOP";
    ps->tree->root = s;
}
cmd ::= SYNCHRONIZE(T) SUBSCRIPTION TO qname(P) subvalue(V) FOR idlist(U). {
    Node* s = ps->add(ps->node(Kind::Subscription, T), {P, V, U});
    s->value = "SYNCHRONIZE";
    ps->tree->root = s;
}
subvalue(A) ::= . { A = nullptr; }
subvalue(A) ::= LP STRING(S) RP. { A = ps->literal(LiteralType::Text, S); }

// ---- Synchronization: users, subscriptions, profiles, certificates, upload scripts ----
// SYNCHRONIZATION, CERTIFICATE and FEATURE stay names everywhere else; the words after them are
// names checked where they stand. (A statement never starts with a bare name after CREATE, DROP or
// LOCK: a word that falls back to a name would reach it.)
%fallback ID SYNCHRONIZATION CERTIFICATE FEATURE.
%include {
namespace {

Node* sync_node(ParseState* ps, const Tok& t, int op, Node* name, Node* publication, Node* user, Node* clauses,
                Node* text) {
    Node* s = ps->add(ps->node(Kind::Synchronization, t), {name, publication, user, clauses, text});
    s->op = op;
    return s;
}

}  // namespace
}

// CREATE SYNCHRONIZATION USER name [TYPE type] [ADDRESS 'address'] [OPTION name = 'value', ...]
cmd ::= CREATE(T) SYNCHRONIZATION ID(W) nm(N) syncclauses(C). {
    ps->tree->root = sync_node(ps, T, SyncOp::CreateUser, N, nullptr, nullptr, C, nullptr);
    if (!is_word(ps, W, "USER")) ps->syntax_error(W);
}
// DROP SYNCHRONIZATION USER name | PROFILE name
cmd ::= DROP(T) SYNCHRONIZATION ID(W) nm(N). {
    const std::string w = one_of(ps, W, {"USER", "PROFILE"});
    ps->tree->root = sync_node(ps, T, w == "USER" ? SyncOp::DropUser : SyncOp::DropProfile, N, nullptr, nullptr,
                               nullptr, nullptr);
}
// CREATE SYNCHRONIZATION SUBSCRIPTION [name] TO publication [FOR user] [clauses]
cmd ::= CREATE(T) SYNCHRONIZATION SUBSCRIPTION syncsubname(N) TO qname(P) syncfor(U) syncclauses(C). {
    ps->tree->root = sync_node(ps, T, SyncOp::CreateSubscription, N, P, U, C, nullptr);
}
// DROP SYNCHRONIZATION SUBSCRIPTION name | TO publication [FOR user]
cmd ::= DROP(T) SYNCHRONIZATION SUBSCRIPTION nm(N). {
    ps->tree->root = sync_node(ps, T, SyncOp::DropSubscription, N, nullptr, nullptr, nullptr, nullptr);
}
cmd ::= DROP(T) SYNCHRONIZATION SUBSCRIPTION TO qname(P) syncfor(U). {
    ps->tree->root = sync_node(ps, T, SyncOp::DropSubscription, nullptr, P, U, nullptr, nullptr);
}
syncsubname(A) ::= . { A = nullptr; }
syncsubname(A) ::= nm(N). { A = N; }
syncfor(A) ::= . { A = nullptr; }
syncfor(A) ::= FOR nm(U). { A = U; }
syncclauses(A) ::= . { A = ps->node(Kind::List); }
syncclauses(A) ::= syncclauses(L) TYPE(W) nm(Y). {
    Node* k = ps->name(W);
    k->value = "TYPE";
    Node* v = ps->node(Kind::Literal);
    v->op = LiteralType::Text;
    v->value = Y->value;
    A = ps->add(L, {k, v});
}
syncclauses(A) ::= syncclauses(L) ID(W) STRING(S). {
    Node* k = ps->name(W);
    k->value = one_of(ps, W, {"ADDRESS"});
    A = ps->add(L, {k, ps->literal(LiteralType::Text, S)});
}
syncclauses(A) ::= syncclauses(L) OPTION syncoptions(O). {
    A = L;
    for (Node* k : O->kids) ps->add(A, {k});
}
syncoptions(A) ::= syncoption(O). { A = O; }
syncoptions(A) ::= syncoptions(L) COMMA syncoption(O). { A = L; for (Node* k : O->kids) ps->add(A, {k}); }
// An option's name as a Name whose value starts with '.', so that it never reads as a clause word.
syncoption(A) ::= nm(K) EQ STRING(V). {
    Node* k = ps->name(Tok{K->begin, K->end - K->begin});
    k->value = "." + K->value;
    A = ps->add(ps->node(Kind::List), {k, ps->literal(LiteralType::Text, V)});
}
syncoption(A) ::= nm(K) EQ nm(V). {
    Node* k = ps->name(Tok{K->begin, K->end - K->begin});
    k->value = "." + K->value;
    // The value keeps the span of the name it was written as.
    Node* v = ps->node(Kind::Literal, Tok{V->begin, V->end - V->begin});
    v->op = LiteralType::Text;
    v->value = V->value;
    A = ps->add(ps->node(Kind::List), {k, v});
}

// CREATE SYNCHRONIZATION PROFILE name 'text'
cmd ::= CREATE(T) SYNCHRONIZATION ID(W) nm(N) STRING(S). {
    ps->tree->root = sync_node(ps, T, SyncOp::CreateProfile, N, nullptr, nullptr, nullptr,
                               ps->literal(LiteralType::Text, S));
    if (!is_word(ps, W, "PROFILE")) ps->syntax_error(W);
}
// CREATE CERTIFICATE name FROM 'contents', DROP CERTIFICATE name
cmd ::= CREATE(T) CERTIFICATE nm(N) FROM STRING(S). {
    ps->tree->root = sync_node(ps, T, SyncOp::CreateCertificate, N, nullptr, nullptr, nullptr,
                               ps->literal(LiteralType::Text, S));
}
cmd ::= DROP(T) CERTIFICATE nm(N). {
    ps->tree->root = sync_node(ps, T, SyncOp::DropCertificate, N, nullptr, nullptr, nullptr, nullptr);
}

// START | STOP SYNCHRONIZATION DELETE: the connection's deletes are uploaded or not.
// START | STOP SYNCHRONIZATION SCHEMA CHANGE: a change of the synchronized schema is under way.
cmd ::= START(T) SYNCHRONIZATION DELETE. {
    ps->tree->root = sync_node(ps, T, SyncOp::StartDelete, nullptr, nullptr, nullptr, nullptr, nullptr);
}
cmd ::= STOP(T) SYNCHRONIZATION DELETE. {
    ps->tree->root = sync_node(ps, T, SyncOp::StopDelete, nullptr, nullptr, nullptr, nullptr, nullptr);
}
cmd ::= START(T) SYNCHRONIZATION ID(W) ID(C). {
    ps->tree->root = sync_node(ps, T, SyncOp::StartSchemaChange, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!is_word(ps, W, "SCHEMA")) ps->syntax_error(W);
    else if (!is_word(ps, C, "CHANGE")) ps->syntax_error(C);
}
cmd ::= STOP(T) SYNCHRONIZATION ID(W) ID(C). {
    ps->tree->root = sync_node(ps, T, SyncOp::StopSchemaChange, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!is_word(ps, W, "SCHEMA")) ps->syntax_error(W);
    else if (!is_word(ps, C, "CHANGE")) ps->syntax_error(C);
}

// LOCK FEATURE 'name' ON | OFF: a lock of the database's own, held until OFF or the connection ends.
cmd ::= LOCK(T) FEATURE STRING(S) ON. {
    ps->tree->root = sync_node(ps, T, SyncOp::LockFeatureOn, nullptr, nullptr, nullptr, nullptr,
                               ps->literal(LiteralType::Text, S));
}
cmd ::= LOCK(T) FEATURE STRING(S) OFF. {
    ps->tree->root = sync_node(ps, T, SyncOp::LockFeatureOff, nullptr, nullptr, nullptr, nullptr,
                               ps->literal(LiteralType::Text, S));
}

// Publications for synchronization: CREATE PUBLICATION name FOR DOWNLOAD ONLY (articles) and
// CREATE PUBLICATION name WITH SCRIPTED UPLOAD (articles, each USING (PROCEDURE p FOR UPLOAD
// INSERT | UPDATE | DELETE, ...)). The publication's op is its synchronization type.
cmd ::= CREATE(T) PUBLICATION qname(N) FOR ID(W) ONLY LP articles(L) RP. {
    Node* s = ps->add(ps->node(Kind::Publication, T), {N, L});
    s->value = "CREATE";
    s->op = 2;
    ps->tree->root = s;
    if (!is_word(ps, W, "DOWNLOAD")) ps->syntax_error(W);
}
cmd ::= CREATE(T) PUBLICATION qname(N) WITH ID(W) ID(U) LP scriptarticles(L) RP. {
    Node* s = ps->add(ps->node(Kind::Publication, T), {N, L});
    s->value = "CREATE";
    s->op = 1;
    ps->tree->root = s;
    if (!is_word(ps, W, "SCRIPTED")) ps->syntax_error(W);
    else if (!is_word(ps, U, "UPLOAD")) ps->syntax_error(U);
}
scriptarticles(A) ::= scriptarticle(X). { A = ps->add(ps->node(Kind::List), {X}); }
scriptarticles(A) ::= scriptarticles(L) COMMA scriptarticle(X). { A = ps->add(L, {X}); }
scriptarticle(A) ::= article(X). { A = ps->add(X, {ps->node(Kind::List)}); }
scriptarticle(A) ::= article(X) USING LP scripts(S) RP. { A = ps->add(X, {S}); }
scripts(A) ::= script(X). { A = ps->add(ps->node(Kind::List), {X}); }
scripts(A) ::= scripts(L) COMMA script(X). { A = ps->add(L, {X}); }
// A script: the procedure's name, its op the script's type (0 insert, 1 delete, 2 update).
script(A) ::= PROCEDURE qname(N) FOR ID(W) scriptkind(K). {
    A = N;
    A->op = K;
    if (!is_word(ps, W, "UPLOAD")) ps->syntax_error(W);
}
%type scriptkind {int}
scriptkind(A) ::= INSERT. { A = 0; }
scriptkind(A) ::= DELETE. { A = 1; }
scriptkind(A) ::= UPDATE. { A = 2; }
