// Connect-string parser: any text parses to a code, never a crash; a parsed record built back
// into text parses again to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/config/conn_tables.h"
#include "utils/config/connect_string.h"
#include "utils/config/cs_list.h"
#include "utils/config/option_list.h"

namespace {

void check_same(const a_string_parms& a, const a_string_parms& b, unsigned rows) {
    for (unsigned i = 0; i < rows; ++i) {
        const char* x = a.values[i];
        const char* y = b.values[i];
        if ((x == nullptr) != (y == nullptr) || (x && std::strcmp(x, y) != 0)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first zero byte, as a C caller would pass it

    a_string_parms parms{};
    int result = ParseStringParmsStringOnly(text.c_str(), &parms);
    if (result == PARSE_OK && !(parms.flags & STRING_PARMS_POSITIONAL)) {
        for (bool hide : {false, true}) {
            char* built = BuildConnectString(&parms, hide);
            if (!built) std::abort();
            a_string_parms again{};
            if (ParseEngString(built, &again) != PARSE_OK) std::abort();
            if (!hide) check_same(parms, again, ESQLRT_ROWS);
            FreeStringParms(&again);
            FreeConnectString(built);
        }
        char* normalized = nullptr;
        ParseEncryptionString(parms.values[ESQLRT_Encryption], &normalized);
        std::free(normalized);
    }
    char message[300];
    GetParseErrorInfo(result, &parms, nullptr, message, sizeof message);
    FreeStringParms(&parms);

    // The same text through the other readers of key=value and list syntax.
    a_string_parms tls{};
    ParseTLSStringParms(text.c_str(), &tls, true);
    FreeStringParms(&tls);

    std::string header = text;
    char* cursor = header.data();
    char* name = nullptr;
    ParseKeyValueHeader(&cursor, &name);

    a_cs_list_element_list list;
    if (ParseCSListString(text.c_str(), &list, nullptr) == CSLIST_OK) {
        // Built text need not read back as the same list (a value whose brackets were still
        // open at the end is taken as it is; an empty last name is dropped): read it for crashes.
        char* built = BuildCSListString(&list);
        a_cs_list_element_list again;
        if (built) ParseCSListString(built, &again, nullptr);
        ClearCSList(&again);
        std::free(built);
    }
    ClearCSList(&list);

    OptionList* options = CreateOptionList();
    if (options) {
        options->Parse(text.c_str(), true);
        char out[64];
        options->WriteToBuffer(out, sizeof out, ';');
        options->Destroy();
    }
    return 0;
}
