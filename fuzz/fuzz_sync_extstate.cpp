// The extended-state editor: the first bytes choose edits, the rest is the stored text. Every edit
// keeps the text terminated and within bounds, a value read back is part of the text, a refused
// addition changes nothing, and an entry added to an empty text reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/sync/remote_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t ops = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    ExtendedStateParser p;
    const std::string stored = text.substr(0, text.find('\0'));
    const bool fits = p.SetParseStr(stored.c_str());
    if (fits != (stored.size() < ExtendedStateParser::kCapacity)) std::abort();
    for (unsigned i = 0; i < 4; ++i) {
        const ExtendedStateOp op = (ops >> i) & 1 ? EXTSTATE_DI : EXTSTATE_DOWNLOAD_FILE;
        const size_t before = strlen(p.GetParseStr());
        char* v = nullptr;
        if (p.GetStrValue(op, &v)) {
            if (!v || !*v || !strstr(p.GetParseStr(), v)) std::abort();
            ExtendedStateParser::FreeStrValue(v);
        }
        uint64_t n;
        p.GetUIntValue(op, &n);
        switch ((ops >> (4 + i)) & 1) {
            case 0:
                if (p.DropValue(op) && strlen(p.GetParseStr()) >= before) std::abort();
                break;
            default: {
                const bool was_empty = before == 0;
                if (p.AddUIntValue(op, before)) {
                    if (strlen(p.GetParseStr()) > ExtendedStateParser::kMaxText) std::abort();
                    uint64_t back = 1;
                    if (was_empty && (!p.GetUIntValue(op, &back) || back != 0)) std::abort();
                } else if (strlen(p.GetParseStr()) != before) {
                    std::abort();  // a refused addition changes nothing
                }
            }
        }
        if (strlen(p.GetParseStr()) >= ExtendedStateParser::kCapacity) std::abort();
    }
    return 0;
}
