#include "shapes.h"

#include <charconv>
#include <list>
#include <mutex>
#include <unordered_map>

#include "grammar.h"
#include "printer.h"
#include "tokens.h"

namespace esqlrt {
namespace sql {
namespace {

// More literals than this stay in the text: the engine's parameters are numbered up to a limit.
constexpr size_t kMaxSlots = 2000;
constexpr size_t kMaxShapedBytes = 64 * 1024;
// Texts of one shape whose unlifted literals differ: a few trees each.
constexpr size_t kVariants = 4;
constexpr size_t kEntries = 512;

struct Literal {
    uint32_t pos, len;
    int code;
};

int literal_type(int code) {
    switch (code) {
        case TK_STRING:
            return LiteralType::Text;
        case TK_INTEGER:
            return LiteralType::Integer;
        case TK_FLOAT:
            return LiteralType::Real;
        case TK_BLOB:
            return LiteralType::Binary;
        default:
            return 0;
    }
}

// The shape's key: every token as written, a literal as its type and whether it is a long number.
// Lengths before tokens keep two texts from running together into one key.
bool read_shape(std::string_view text, std::string* key, std::vector<Literal>* literals) {
    if (text.size() > kMaxShapedBytes) return false;
    key->reserve(text.size() + 16);
    size_t at = 0;
    bool first = true;
    SecretScan scan;
    for (;;) {
        Tok tok;
        bool skip = false;
        const int code = next_token(text, at, &tok, &skip);
        if (tok.len == 0) return true;
        at += tok.len;
        if (code < 0 || code == TK_HOSTVALUE) return false;
        // Other statements are not read twice to find they have no shape.
        if (first && !skip) {
            first = false;
            if (code != TK_SELECT && code != TK_INSERT && code != TK_UPDATE && code != TK_DELETE &&
                code != TK_WITH && code != TK_LP && code != TK_VALUES)
                return false;
        }
        const std::string_view word = text.substr(tok.pos, tok.len);
        // A secret's statement has no shape: it is never kept.
        if (!skip && scan.feed(code, word)) return false;
        if (const int type = skip ? 0 : literal_type(code)) {
            if (literals->size() == kMaxSlots) return false;
            literals->push_back({tok.pos, tok.len, code});
            key->push_back('\x01');
            key->push_back(static_cast<char>('0' + type));
            key->push_back(long_number(type, word) ? 'L' : word[0] == 'N' || word[0] == 'n' ? 'N' : 's');
            continue;
        }
        const uint32_t n = tok.len;
        key->push_back('\x02');
        key->append(reinterpret_cast<const char*>(&n), sizeof n);
        key->append(word);
    }
}

bool lifts_statement(Kind kind) {
    return kind == Kind::Query || kind == Kind::Insert || kind == Kind::Update || kind == Kind::Delete;
}

// Gives each literal where only its value counts the next parameter's number; *uses counts the
// nodes each literal token became.
void assign_slots(Node* n, bool lifts, const std::vector<Literal>& literals, std::vector<int>* slot_of,
                  std::vector<int>* uses, int* next) {
    if (!n) return;
    switch (n->kind) {
        case Kind::Literal: {
            size_t lo = 0, hi = literals.size();
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (literals[mid].pos < n->begin)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo == literals.size() || literals[lo].pos != n->begin ||
                literals[lo].pos + literals[lo].len != n->end || literal_type(literals[lo].code) != n->op)
                return;
            ++(*uses)[lo];
            if (lifts) (*slot_of)[lo] = n->slot = ++*next;
            return;
        }
        case Kind::Column:  // named by its text
        case Kind::Sort:    // a number names a column
        case Kind::Limit:
            lifts = false;
            break;
        case Kind::Unary: {
            // The printer writes the minus and a long number as one text.
            const Node* operand = n->kids.empty() ? nullptr : n->kids[0];
            if (n->op == TK_MINUS && operand && operand->kind == Kind::Literal &&
                long_number(operand->op, operand->value))
                lifts = false;
            break;
        }
        default:
            break;
    }
    for (size_t i = 0; i < n->kids.size(); ++i) {
        // GROUP BY: a number names a column.
        const bool group = n->kind == Kind::Select && i == 4;
        assign_slots(n->kids[i], lifts && !group, literals, slot_of, uses, next);
    }
}

// A tree for the shape, read from its first text; null when the text has no shape.
struct Variant {
    std::shared_ptr<const Tree> tree;
    std::vector<int> slot_of;        // for each literal of the text: its parameter, 0 when kept
    std::vector<std::string> fixed;  // a kept literal as written
};

std::shared_ptr<Variant> make_variant(std::string_view text, const std::vector<Literal>& literals) {
    auto variant = std::make_shared<Variant>();
    std::shared_ptr<const Tree> read = parse(text);
    if (!read->root || read->secret || !lifts_statement(read->root->kind)) return variant;
    // The tree is ours until it is shared.
    auto tree = std::const_pointer_cast<Tree>(read);
    variant->slot_of.assign(literals.size(), 0);
    std::vector<int> uses(literals.size(), 0);
    int next = 0;
    assign_slots(tree->root, true, literals, &variant->slot_of, &uses, &next);
    for (int u : uses)
        if (u > 1) return variant;
    if (next == 0) return variant;
    variant->fixed.resize(literals.size());
    for (size_t i = 0; i < literals.size(); ++i)
        if (!variant->slot_of[i]) variant->fixed[i].assign(text.substr(literals[i].pos, literals[i].len));
    variant->tree = std::move(tree);
    return variant;
}

bool matches(const Variant& v, std::string_view text, const std::vector<Literal>& literals) {
    for (size_t i = 0; i < literals.size(); ++i)
        if (!v.slot_of[i] && v.fixed[i] != text.substr(literals[i].pos, literals[i].len)) return false;
    return true;
}

int hex_digit(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// A literal's value as its parameter takes it: what the printer would have written.
LiftedValue lifted(std::string_view word, int code) {
    LiftedValue v;
    switch (code) {
        case TK_STRING:
            v.bytes = string_value(word);
            break;
        case TK_BLOB: {
            // x'0a0b' or 0x0a0b (checked by the reader: an even count of hex digits).
            const std::string_view digits = word[0] == '0' ? word.substr(2) : word.substr(2, word.size() - 3);
            v.form = LiftedValue::Blob;
            v.bytes.reserve(digits.size() / 2);
            for (size_t i = 0; i + 1 < digits.size(); i += 2)
                v.bytes.push_back(static_cast<char>(hex_digit(digits[i]) << 4 | hex_digit(digits[i + 1])));
            break;
        }
        case TK_INTEGER:
            if (!long_number(LiteralType::Integer, word) &&
                std::from_chars(word.data(), word.data() + word.size(), v.integer).ec == std::errc()) {
                v.form = LiftedValue::Integer;
                break;
            }
            v.bytes.assign(word);
            break;
        default:  // a real number, read by the server from its text
            v.bytes.assign(word);
            break;
    }
    return v;
}

// The most recent shapes; the least recently used goes first.
class ShapeCache {
  public:
    bool get(std::string_view text, Shaped* out) {
        std::string key;
        std::vector<Literal> literals;
        if (!read_shape(text, &key, &literals) || literals.empty()) return false;
        std::shared_ptr<Variant> found;
        bool full = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = index_.find(key);
            if (it != index_.end()) {
                order_.splice(order_.begin(), order_, it->second);
                const auto& variants = it->second->second;
                for (const auto& v : variants)
                    if (!v->tree || matches(*v, text, literals)) {
                        found = v;
                        break;
                    }
                full = variants.size() >= kVariants;
            }
        }
        if (!found) {
            if (full) return false;
            found = make_variant(text, literals);
            std::lock_guard<std::mutex> guard(lock_);
            auto it = index_.find(key);
            if (it == index_.end()) {
                order_.emplace_front(key, std::vector<std::shared_ptr<Variant>>());
                it = index_.emplace(std::move(key), order_.begin()).first;
            }
            auto& variants = it->second->second;
            // A text without a shape says so for every text of its tokens.
            if (!found->tree) variants.clear();
            if (variants.size() < kVariants) variants.push_back(found);
            while (order_.size() > kEntries) {
                index_.erase(order_.back().first);
                order_.pop_back();
            }
        }
        if (!found->tree) return false;
        out->tree = found->tree;
        out->values.clear();
        int slots = 0;
        for (int s : found->slot_of) slots = s > slots ? s : slots;
        out->values.resize(size_t(slots));
        for (size_t i = 0; i < literals.size(); ++i)
            if (const int s = found->slot_of[i])
                out->values[size_t(s - 1)] =
                    lifted(text.substr(literals[i].pos, literals[i].len), literals[i].code);
        return true;
    }

    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return order_.size();
    }

  private:
    using Entry = std::pair<std::string, std::vector<std::shared_ptr<Variant>>>;
    std::mutex lock_;
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

ShapeCache& cache() {
    static ShapeCache* c = new ShapeCache;  // never destroyed: connections may outlive static destruction
    return *c;
}

}  // namespace

bool shape_cached(std::string_view text, Shaped* out) {
    return cache().get(text, out);
}

size_t shape_cache_entries() {
    return cache().size();
}

}  // namespace sql
}  // namespace esqlrt
