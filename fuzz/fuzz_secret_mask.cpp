// The masker of secrets against the readers of what it masks, byte for byte.
// Option texts and log lines: every value the option parser reads for a secret's name is masked, at
// the top level and inside a value that is one bracketed list (a reading that strips the brackets, as
// the client's "-c" and "-e" do), also when the whole text is such a list.
// Statements: every secret literal of a statement, found by the stand-in engine's own parse of it, is
// masked: the passwords after IDENTIFIED BY and the stored hash after ENCRYPTED, a synchronization
// option of a secret's name, the KEY and PASSWORD clauses of CREATE DATABASE, a password's stored form
// anywhere, and inside every text literal the values the option parser reads for secret names.
// The copying forms hide what the in-place form hides and show the rest as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tree.h"
#include "utils/config/option_list.h"
#include "utils/text/secret_text.h"

namespace {

using esqlrt::sql::Kind;
using esqlrt::sql::Node;

// Every byte of [begin, end) of the masked text is a star.
void expect_masked(const std::string& masked, size_t begin, size_t end) {
    for (size_t i = begin; i < end && i < masked.size(); ++i)
        if (masked[i] != '*') std::abort();
}

// The values the option parser reads for secret names in text[at, at + length), checked in masked
// at the same places; a value that is one bracketed list is read again without its brackets.
void check_options(const std::string& text, size_t at, size_t length, const std::string& masked, int depth) {
    if (depth > 3 || length == 0) return;
    std::string cut = text.substr(at, length);
    OptionList list;
    if (list.Parse(&cut[0], false) != OPTION_OK) return;
    for (const OptionListNode* n = list.first(); n; n = n->next()) {
        if (!n->value()) continue;
        const size_t v = at + static_cast<size_t>(n->value() - cut.data());
        const size_t size = strlen(n->value());
        if (SecretIsName(n->name())) expect_masked(masked, v, v + size);
        const char first = size ? n->value()[0] : 0, last = size ? n->value()[size - 1] : 0;
        if (size >= 2 && ((first == '(' && last == ')') || (first == '{' && last == '}')))
            check_options(text, v + 1, size - 2, masked, depth + 1);
    }
}

void check_text(const std::string& text) {
    std::string masked = text;
    SecretMaskInPlace(&masked[0], masked.size());
    if (masked.size() != text.size()) std::abort();
    check_options(text, 0, text.size(), masked, 0);
    // A client strips the brackets of a whole "-c" or "-e" text.
    const size_t n = text.size();
    if (n >= 2 && ((text[0] == '(' && text[n - 1] == ')') || (text[0] == '{' && text[n - 1] == '}')))
        check_options(text, 1, n - 2, masked, 1);
}

// The bytes a literal or a quoted name spells its value with: [begin, end) without its quotes.
void inside(const std::string& text, const Node* n, size_t* begin, size_t* end) {
    *begin = n->begin;
    *end = n->end;
    if (*end > text.size() || *begin >= *end) {
        *begin = *end = 0;
        return;
    }
    if ((text[*begin] == 'N' || text[*begin] == 'n') && *begin + 1 < *end && text[*begin + 1] == '\'')
        ++*begin;
    if (strchr("'\"`[", text[*begin]) && *end - *begin >= 2) {
        ++*begin;
        --*end;
    }
}

bool is_text(const Node* n) {
    return n && n->kind == Kind::Literal && n->op == esqlrt::sql::LiteralType::Text;
}

// The secret literals of the tree under n, as [begin, end) of the text.
void secret_literals(const std::string& text, const Node* n, std::vector<std::pair<size_t, size_t>>* out,
                     std::vector<const Node*>* texts) {
    if (!n) return;
    auto whole = [&](const Node* literal) {
        size_t b, e;
        inside(text, literal, &b, &e);
        if (b < e) out->push_back({b, e});
    };
    if (n->kind == Kind::GrantConnect && n->kids.size() > 1 && is_text(n->kids[1])) whole(n->kids[1]);
    if (n->kind == Kind::Synchronization || n->kind == Kind::CreateDatabase ||
        n->kind == Kind::BackupDatabase) {
        const Node* clauses = n->kind == Kind::Synchronization ? (n->kids.size() > 3 ? n->kids[3] : nullptr)
                                                               : (n->kids.empty() ? nullptr : n->kids[0]);
        for (size_t i = 0; clauses && i + 1 < clauses->kids.size(); ++i) {
            const Node* name = clauses->kids[i];
            const Node* value = clauses->kids[i + 1];
            if (!name || name->kind != Kind::Name || !is_text(value)) continue;
            const std::string& word = name->value;
            const bool secret = n->kind == Kind::Synchronization
                                    ? word.size() > 1 && word[0] == '.' && SecretIsName(word.c_str() + 1)
                                    : word == "KEY" || word == "PASSWORD";
            if (secret) whole(value);
        }
    }
    if (is_text(n)) {
        texts->push_back(n);
        if (n->value.rfind("pbkdf2-", 0) == 0) whole(n);
    }
    for (size_t i = 0; i < n->kids.size(); ++i) secret_literals(text, n->kids[i], out, texts);
}

void check_statement(const std::string& text) {
    std::string masked = text;
    SecretMaskInPlace(&masked[0], masked.size(), SECRET_SQL);
    if (masked.size() != text.size()) std::abort();
    const std::shared_ptr<const esqlrt::sql::Tree> tree = esqlrt::sql::parse(text);
    if (!tree->root) return;
    std::vector<std::pair<size_t, size_t>> secrets;
    std::vector<const Node*> texts;
    secret_literals(text, tree->root, &secrets, &texts);
    for (const auto& s : secrets) expect_masked(masked, s.first, s.second);
    // The settings inside a text literal, where its bytes are its value (no quote doubled, no escape).
    for (const Node* t : texts) {
        size_t b, e;
        inside(text, t, &b, &e);
        if (b < e && text.compare(b, e - b, t->value) == 0) check_options(text, b, e - b, masked, 0);
    }
}

// Runs of stars as one: the in-place form masks byte for byte, the copying form with one text.
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '*' || out.empty() || out.back() != '*') out += c;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first zero byte, as the parsers read it

    check_text(text);
    check_statement(text);
    for (const unsigned how : {SECRET_TEXT, SECRET_SQL}) {
        std::string in_place = text;
        SecretMaskInPlace(&in_place[0], in_place.size(), how);
        if (squeeze(SecretMasked(text.c_str(), how, "*")) != squeeze(in_place)) std::abort();
        if (squeeze(SecretMasked(text.c_str(), how, "***")) != squeeze(in_place)) std::abort();
        // A masked byte is a secret found.
        if (in_place != text && !SecretIn(text.c_str(), how)) std::abort();
    }
    return 0;
}
