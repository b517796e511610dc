// Secrets of an input as the parsers read them, and whether a text shows one: for the targets that
// judge a masker against the parser. A secret is judged by its pieces of 6 bytes holding a letter
// that the input spells only inside it (a piece the input holds elsewhere too may be shown for that
// other use) and that no text of a plain run shows of its own: a text shows the secret when it holds
// such a piece, so that a value masked only in part is caught too.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/sync_cmdline.h"
#include "utils/config/option_list.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"

namespace fuzzsecrets {

constexpr size_t kPiece = 6;

inline bool has_letter(const std::string& s) {
    for (char c : s)
        if (ascii::is_alpha(c)) return true;
    return false;
}

inline bool is_option(const char* name, const char* long_name) {
    const int id = FindDbsyncOption(name, false);
    return id >= 0 && OptData[id].long_name && strcmp(OptData[id].long_name, long_name) == 0;
}

// The password values of an option text as the option parser reads it: password options by any
// name the redactor or the client knows, AuthParms, and those inside bracketed sublists.
inline void option_secrets(const std::string& text, std::vector<std::string>* secrets, int depth = 0) {
    OptionList list;
    if (depth > 3 || list.Parse(text.c_str(), true) != OPTION_OK) return;
    for (const OptionListNode* n = list.first(); n; n = n->next()) {
        if (!n->name() || !n->value()) continue;
        if (SecretIsName(n->name()) || is_option(n->name(), "FerrantPwd") ||
            is_option(n->name(), "NewFerrantPwd") || is_option(n->name(), "AuthParms")) {
            secrets->push_back(n->value());
            continue;
        }
        const std::string value = n->value();
        if (value.size() >= 2 && value.front() == '{' && value.back() == '}')
            option_secrets(value.substr(1, value.size() - 2), secrets, depth + 1);
    }
}

// The pieces of the secrets that are judged: of a secret the input spells, a piece it spells there
// alone; of a secret of the target's own (stored beforehand), a piece the input never spells. A
// piece holding the mask character may be made by masking, and is left alone.
inline std::vector<std::string> pieces(const std::vector<std::string>& secrets, const std::string& input,
                                       const std::vector<std::string>& plain_texts,
                                       const std::vector<std::string>& own_secrets = {}) {
    std::vector<std::string> out;
    auto judge = [&](const std::string& s, size_t spelled) {
        for (size_t at = 0; at + kPiece <= s.size(); ++at) {
            const std::string piece = s.substr(at, kPiece);
            if (!has_letter(piece) || piece.find('*') != std::string::npos) continue;
            size_t count = 0;
            for (size_t f = input.find(piece); f != std::string::npos && count <= spelled;
                 f = input.find(piece, f + 1))
                ++count;
            if (count > spelled) continue;
            bool plain = false;
            for (const std::string& t : plain_texts) plain = plain || t.find(piece) != std::string::npos;
            if (!plain) out.push_back(piece);
        }
    };
    for (const std::string& s : secrets) judge(s, 1);
    for (const std::string& s : own_secrets) judge(s, 0);
    return out;
}

// The first text that shows a piece, or null.
inline const std::string* shown(const std::vector<std::string>& pieces, const std::vector<std::string>& texts,
                                const std::string** piece) {
    for (const std::string& p : pieces)
        for (const std::string& t : texts)
            if (t.find(p) != std::string::npos) {
                *piece = &p;
                return &t;
            }
    return nullptr;
}

}  // namespace fuzzsecrets
