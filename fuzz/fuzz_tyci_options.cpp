// Crypto option strings: any text parses to a code, never a crash; a parsed list holds only
// names without the separators that would have ended them, and a failure leaves no list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/tyci_options.h"
#include "utils/ut_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first zero byte, as a C caller would pass it

    _a_tyci_user_option* list = nullptr;
    char* key = nullptr;
    int result = ParseTYCIOptionString(text.c_str(), &list, &key);
    if (result != 0 && list) std::abort();
    for (_a_tyci_user_option* o = list; o; o = o->next) {
        if (!o->name || !o->value || std::strpbrk(o->name, "=#")) std::abort();
        if (_TYCI_getOption(list, o->name) == nullptr) std::abort();
    }
    ut_free(key);
    FreeTYCIOptions(list);
    return 0;
}
