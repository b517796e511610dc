// Collation definition files: any text reads as an order or is refused with a line and a reason;
// an order read, written again by the collation file writer, reads back the same, and the frame
// takes it and orders with it antisymmetrically.
//
// Input: the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbtools/admin/collate.h"
#include "fuzz_accept.h"
#include "utils/etc/collation.h"
#include "utils/etc/collation_file.h"
#include "utils/locale/catalogue/collation_tailoring.h"

namespace {

bool same(const a_packed_collation_order& a, const a_packed_collation_order& b) {
    return std::memcmp(a.weight_case, b.weight_case, 256) == 0 && std::memcmp(a.lower, b.lower, 256) == 0 &&
           std::memcmp(a.upper, b.upper, 256) == 0 && std::memcmp(a.char_class, b.char_class, 256) == 0;
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    a_packed_collation_order order;
    char label[16];
    a_collation_file_error error = {};
    if (!ReadCollationDefinition(reinterpret_cast<const char*>(data), size, &order, label, sizeof label,
                                 &error)) {
        if (!error.reason) std::abort();
        return 0;
    }
    fuzzaccept::take();
    if (std::strlen(label) >= sizeof label) std::abort();

    char* text = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&text, &length);
    if (!f) return 0;
    a_collation_mapping mapping;
    bool written =
        EmitCollationLabel(f, "AGAIN", "", mapping) == 0 && EmitCollationBody(f, order, false, true) == 0;
    std::fclose(f);
    a_packed_collation_order again;
    if (!written || !ReadCollationDefinition(text, length, &again, nullptr, 0, &error) || !same(order, again))
        std::abort();
    std::free(text);

    const CollationInfo* row = UTLocale::GetCollationInfoFromLabel("1252LATIN1");
    UTCollation c;
    if (!row || c.do_set_collation(1, nullptr, row, row->_charset, &order, UTCollationTailoring('y')) != 1)
        return 0;
    const char* texts[] = {"a", "B", "\xE4z", "", "10", "\x81\x40"};
    for (const char* x : texts)
        for (const char* y : texts)
            if (sign(c->trancmp(x, y)) != -sign(c->trancmp(y, x))) std::abort();
    return 0;
}
