#include <string.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include "grammar.h"
#include "parse_state.h"

void* kxsqlParseAlloc(void* (*alloc)(size_t));
void kxsqlParse(void* parser, int code, esqlrt::sql::Tok token, esqlrt::sql::ParseState* ps);
void kxsqlParseFree(void* parser, void (*release)(void*));
void kxsqlParseInit(void* parser);
void kxsqlParseFinalize(void* parser);

namespace esqlrt {
namespace sql {

Tree::~Tree() {
    if (!secret) return;
    explicit_bzero(text.data(), text.size());
    explicit_bzero(error.data(), error.size());
    explicit_bzero(printed.data(), printed.size());
    arena.each([](Node& n) { explicit_bzero(n.value.data(), n.value.size()); });
}

TreeArena::~TreeArena() {
    each([](Node& n) { n.~Node(); });
    while (blocks_) {
        void* before = *static_cast<void**>(blocks_);
        ::operator delete(blocks_);
        blocks_ = before;
    }
}

void TreeArena::grow(size_t bytes) {
    // Each block twice the one before (up to 64 KiB), or as large as the request; its first
    // bytes link it to the block before.
    size_t size = next_block_ > bytes + kAlign ? next_block_ : bytes + kAlign;
    if (next_block_ < (64u << 10)) next_block_ *= 2;
    auto* block = static_cast<unsigned char*>(::operator new(size));
    *reinterpret_cast<void**>(block) = blocks_;
    blocks_ = block;
    at_ = block + kAlign;
    end_ = block + size;
}

Node* TreeArena::make_in_new_chunk() {
    // 16 nodes fit a short statement in the tree's own bytes; then chunks of 32 and 64.
    const size_t capacity = !last_chunk_ ? 16 : last_chunk_->capacity < 64 ? last_chunk_->capacity * 2 : 64;
    Chunk* c = new (allocate(sizeof(Chunk) + capacity * sizeof(Node))) Chunk;
    c->capacity = capacity;
    (last_chunk_ ? last_chunk_->next : first_chunk_) = c;
    last_chunk_ = c;
    return make();
}

Node* ParseState::name(const Tok& t) {
    Node* n = node(Kind::Name, t);
    const std::string_view s = text(t);
    if (!s.empty() && s[0] != '"' && s[0] != '`' && s[0] != '[')
        n->value.assign(s.data(), s.size());  // a plain name is its own value
    else
        n->value = name_value(s);
    // A procedure whose arguments are a password or a hash: known as its name is read, before an
    // argument can be quoted in an error.
    if (is_secret_procedure(n->value)) tree->secret = true;
    return n;
}

Node* ParseState::literal(int type, const Tok& t) {
    Node* n = node(Kind::Literal, t);
    n->op = type;
    std::string_view s = text(t);
    if (type == LiteralType::Text) {
        n->value = string_value(s);
        n->flag = !s.empty() && (s[0] == 'N' || s[0] == 'n');
    } else if (type == LiteralType::Binary) {
        // x'0a0b' or 0x0a0b: the hex digits.
        n->value = s[0] == '0' ? std::string(s.substr(2)) : std::string(s.substr(2, s.size() - 3));
    } else {
        n->value = std::string(s);
    }
    return n;
}

void ParseState::syntax_error(const Tok& t) {
    if (failed) return;
    failed = true;
    const std::string& s = tree->text;
    size_t at = t.pos > s.size() ? s.size() : t.pos;
    int line = 1;
    for (size_t i = 0; i < at; ++i)
        if (s[i] == '\n') ++line;
    std::string near = t.len && at < s.size() ? s.substr(at, t.len > 40 ? 40 : t.len) : "end of statement";
    // The text of a secret's statement is never shown; its words and names may be.
    if (tree->secret && !near.empty() && (near[0] == '\'' || near.size() < 2 || near[1] == '\'')) {
        explicit_bzero(near.data(), near.size());
        near = "a string";
    }
    // Built in one buffer and the pieces wiped: a secret not known yet may be near, and an error
    // written again once it is known replaces this one.
    std::string error;
    error.reserve(near.size() + 48);
    error.append("Syntax error near '").append(near).append("' on line ").append(std::to_string(line));
    explicit_bzero(near.data(), near.size());
    explicit_bzero(tree->error.data(), tree->error.size());
    tree->error.swap(error);
    tree->error_offset = static_cast<int>(at);
}

void ParseState::fail_depth() {
    if (failed) return;
    failed = true;
    tree->error = "Statement too complex: nested more than " + std::to_string(kMaxDepth) + " levels deep";
    tree->error_offset = 0;
}

namespace {

// One parser per thread, set anew for each statement: its stack is too large to allocate each time.
struct ThreadParser {
    void* parser = kxsqlParseAlloc(malloc);
    bool busy = false;
    ~ThreadParser() {
        if (parser) kxsqlParseFree(parser, free);
    }
};
thread_local ThreadParser t_parser;

// Whether the text shows a secret (SecretScan) anywhere in it, also after a place the grammar
// refuses: such a statement is not kept, nor quoted in its error.
bool holds_secret(std::string_view text, SecretScan scan) {
    size_t at = 0;
    for (;;) {
        Tok tok;
        bool skip = false;
        const int code = next_token(text, at, &tok, &skip);
        if (tok.len == 0) return false;
        if (!skip && scan.feed(code, text.substr(tok.pos, tok.len))) return true;
        at += tok.len;
    }
}

// A tree's block is larger than what the allocator keeps at hand for quick reuse, and taking one
// from its general store costs more than reading a short statement: each thread keeps the block of
// the last tree it let go for its next one. Under the address checker every tree gets a fresh block,
// so that a tree used after it is gone is still caught.
struct KeptBlock {
    void* block = nullptr;
    size_t bytes = 0;
    bool gone = false;  // the thread is ending: nothing more is kept
    ~KeptBlock() {
        gone = true;
        ::operator delete(block);
        block = nullptr;
    }
};
thread_local KeptBlock t_kept;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

template <typename T>
struct TreeBlocks {
    using value_type = T;
    TreeBlocks() = default;
    template <typename U>
    TreeBlocks(const TreeBlocks<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (kKeepBlocks && t_kept.block && t_kept.bytes == bytes) {
            void* p = t_kept.block;
            t_kept.block = nullptr;
            return static_cast<T*>(p);
        }
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, size_t n) {
        if (kKeepBlocks && !t_kept.block && !t_kept.gone) {
            t_kept.block = p;
            t_kept.bytes = n * sizeof(T);
            return;
        }
        ::operator delete(p);
    }
    friend bool operator==(const TreeBlocks&, const TreeBlocks&) { return true; }
    friend bool operator!=(const TreeBlocks&, const TreeBlocks&) { return false; }
};

}  // namespace

std::shared_ptr<const Tree> parse(std::string_view text) {
    auto tree = std::allocate_shared<Tree>(TreeBlocks<Tree>());
    if (text.size() > kMaxStatementBytes) {
        tree->too_long = true;
        tree->error = "Statement too long: more than " + std::to_string(kMaxStatementBytes) + " bytes";
        tree->error_offset = 0;
        return tree;
    }
    tree->text.assign(text);
    ParseState ps{tree.get()};
    // A parse inside another (none reads a statement today) takes a parser of its own.
    const bool own = t_parser.busy || !t_parser.parser;
    void* parser = own ? kxsqlParseAlloc(malloc) : t_parser.parser;
    if (!parser) {
        tree->error = "Out of memory";
        return tree;
    }
    if (!own) {
        kxsqlParseInit(parser);
        t_parser.busy = true;
    }
    size_t at = 0;
    const std::string_view all(tree->text);
    // One pass over the tokens feeds the grammar and looks for a secret.
    Tok tok;
    bool bad_token = false;
    SecretScan scan;
    for (;;) {
        while (at < all.size() && is_space(all[at])) ++at;
        bool skip = false;
        int code = next_token(all, at, &tok, &skip);
        at += tok.len;
        if (skip) continue;
        if (!tree->secret && scan.feed(code, all.substr(tok.pos, tok.len))) tree->secret = true;
        if (code < 0) {
            bad_token = true;
            break;
        }
        if (code == TK_KEY) {
            // KEY JOIN and KEY LEFT JOIN: KEY would otherwise be read as a correlation name.
            size_t ahead = at;
            Tok next;
            bool blank = true;
            int following = 0;
            while (blank) {
                blank = false;
                following = next_token(all, ahead, &next, &blank);
                ahead += next.len;
                if (next.len == 0) break;
            }
            if (following == TK_JOIN || following == TK_LEFT) code = TK_KEYJOIN;
        }
        kxsqlParse(parser, code, tok, &ps);
        if (ps.failed || code == 0) break;
    }
    // Where the reading stopped short, the rest may still name a secret, which the error must not show.
    const bool known = tree->secret;
    if ((bad_token || ps.failed) && !known && holds_secret(all.substr(at), scan)) tree->secret = true;
    if (bad_token) {
        ps.syntax_error(tok);
    } else if (ps.failed && tree->secret && !known && tree->error.rfind("Syntax error near", 0) == 0) {
        // The error was written before the secret was known: written again, masked.
        ps.failed = false;
        ps.syntax_error(tok);
    }
    if (own) {
        kxsqlParseFree(parser, free);
    } else {
        kxsqlParseFinalize(parser);
        t_parser.busy = false;
    }
    if (ps.failed) {
        tree->root = nullptr;
        if (tree->error.empty()) ps.syntax_error(Tok{static_cast<uint32_t>(all.size()), 0});
    } else if (!tree->root) {
        ps.syntax_error(Tok{static_cast<uint32_t>(all.size()), 0});
        tree->root = nullptr;
    }
    return tree;
}

namespace {

// The most recent texts, each with its tree; the least recently used goes first.
class Cache {
  public:
    std::shared_ptr<const Tree> get(std::string_view text) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = index_.find(text);
            if (it != index_.end()) {
                order_.splice(order_.begin(), order_, it->second);
                return it->second->second;
            }
        }
        std::shared_ptr<const Tree> tree = parse(text);
        // Long texts are read each time: they would crowd the others out. A text that is not read
        // is not kept either: it may be a secret's statement written wrong.
        if (text.size() > kMaxCachedBytes || tree->secret || !tree->root) return tree;
        std::lock_guard<std::mutex> guard(lock_);
        if (index_.count(tree->text)) return tree;
        order_.emplace_front(tree->text, tree);
        index_.emplace(tree->text, order_.begin());
        while (order_.size() > kEntries) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return tree;
    }

  private:
    static constexpr size_t kEntries = 512;
    static constexpr size_t kMaxCachedBytes = 64 * 1024;
    using Entry = std::pair<std::string, std::shared_ptr<const Tree>>;
    std::mutex lock_;
    std::list<Entry> order_;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::list<Entry>::iterator, Hash, std::equal_to<>> index_;
};

}  // namespace

std::shared_ptr<const Tree> parse_cached(std::string_view text) {
    static Cache* cache = new Cache;  // never destroyed: connections may outlive static destruction
    return cache->get(text);
}

}  // namespace sql
}  // namespace esqlrt
