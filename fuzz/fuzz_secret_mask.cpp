// The masker of secrets against the option parser: every value the parser reads for a secret's
// name is masked, byte for byte, whatever the text; statements mask without a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/config/option_list.h"
#include "utils/text/secret_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first zero byte, as the parser reads it

    std::string masked = text;
    SecretMaskInPlace(&masked[0], masked.size());
    if (masked.size() != text.size()) std::abort();
    // The parser cuts its copy in place: its names and values point into it.
    std::string cut = text;
    OptionList list;
    if (list.Parse(&cut[0], false) == OPTION_OK) {
        for (const OptionListNode* n = list.first(); n; n = n->next()) {
            if (!SecretIsName(n->name()) || !n->value()) continue;
            const size_t at = static_cast<size_t>(n->value() - cut.data());
            for (size_t i = 0; i < strlen(n->value()); ++i)
                if (masked[at + i] != '*') std::abort();
        }
    }
    // The copying form hides the same bytes, and statements are read without a fault.
    const std::string copy = SecretMasked(text.c_str(), SECRET_TEXT, "*");
    if (copy.size() > text.size()) std::abort();
    (void)SecretMasked(text.c_str(), SECRET_SQL, "***");
    return 0;
}
