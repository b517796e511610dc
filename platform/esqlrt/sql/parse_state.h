// What the grammar's actions build on: the tree under construction and its error.
#pragma once
#include <initializer_list>

#include "tokens.h"
#include "tree.h"

namespace esqlrt {
namespace sql {

struct ParseState {
    Tree* tree;
    bool failed = false;

    std::string_view text(const Tok& t) const { return std::string_view(tree->text).substr(t.pos, t.len); }

    Node* node(Kind kind) { return tree->make(kind); }
    Node* node(Kind kind, const Tok& t) {
        Node* n = tree->make(kind);
        n->begin = t.pos;
        n->end = t.pos + t.len;
        return n;
    }
    // Adds children (nulls kept as placeholders), growing the span and the depth.
    Node* add(Node* n, std::initializer_list<Node*> kids) {
        n->kids.append(kids.begin(), kids.size());
        for (Node* k : kids) {
            if (!k) continue;
            if (n->begin == n->end || k->begin < n->begin) n->begin = k->begin;
            if (k->end > n->end) n->end = k->end;
            if (k->depth + 1 > n->depth) n->depth = k->depth + 1;
        }
        if (n->depth > kMaxDepth) fail_depth();
        return n;
    }
    Node* span(Node* n, const Tok& t) {
        if (n->begin == n->end || t.pos < n->begin) n->begin = t.pos;
        if (t.pos + t.len > n->end) n->end = t.pos + t.len;
        return n;
    }
    Node* name(const Tok& t);
    Node* literal(int type, const Tok& t);

    void syntax_error(const Tok& t);
    void fail_depth();
};

}  // namespace sql
}  // namespace esqlrt
