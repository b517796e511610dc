// The SQL text writer over any bytes a log may carry: as a string literal or a quoted name the bytes read
// back unchanged and nothing ends the quotes early; as text on a comment line nothing ends the line; cut
// into pieces of any size a value still reads back whole. The input's first byte picks the kind of value,
// where the pieces are cut and the character set the writer steps by (the system's, or the set of a
// double-byte or UTF-8 collation): a reader taking the text a byte at a time must read it back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbtools/log/log_bytes.h"
#include "dbtools/log/vstore.h"
#include "utils/etc/collation.h"
#include "utils/locale/conv/locale.h"
#include "utils/locale/langstring.h"

namespace {

void fatal(int) {}

int collect(a_output_param* param, a_output_share*, void* record) {
    auto* r = static_cast<a_output_data*>(record);
    reinterpret_cast<std::string*>(param)->append(static_cast<const char*>(r->data), r->length);
    return int(r->length);
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes between the quotes of a quoted text; aborts on anything the writer must not produce.
std::string unquote(const std::string& text, char quote) {
    if (text.size() < 2 || text.front() != quote || text.back() != quote) abort();
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        if (static_cast<unsigned char>(c) < 0x20) abort();  // a raw control byte
        if (c == quote) {
            if (text[i + 1] != quote || i + 2 >= text.size()) abort();  // a quote that ends the text early
            out += quote;
            ++i;
        } else if (c == '\\') {
            if (i + 2 >= text.size()) abort();
            if (text[i + 1] == '\\') {
                out += '\\';
                ++i;
            } else if (text[i + 1] == 'x' && i + 4 < text.size() && hex(text[i + 2]) >= 0 &&
                       hex(text[i + 3]) >= 0) {
                out += char(hex(text[i + 2]) * 16 + hex(text[i + 3]));
                i += 3;
            } else {
                abort();
            }
        } else {
            out += c;
        }
    }
    return out;
}

// The collations the writer may step by, made once: none (the system's set) and three of several
// bytes a character.
UTCollation* collation(unsigned which) {
    static UTCollation* made[4] = {};
    static const char* const kLabels[] = {nullptr, "932JPN", "936ZHO", "UTF8BIN"};
    if (which == 0 || which > 3) return nullptr;
    if (made[which] == nullptr) {
        auto* c = new UTCollation;
        const CollationInfo* row = UTLocale::GetCollationInfoFromLabel(kLabels[which]);
        a_packed_collation_order order;
        if (row == nullptr || !CollationInfo::dbinit__get_packed_legacy_collation(kLabels[which], &order) ||
            c->do_set_collation(1, nullptr, row, row->_charset, &order, UTCollationTailoring('n')) != 1)
            abort();
        made[which] = c;
    }
    return made[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    VAdmin admin;
    if (!admin.init(OSLangString, nullptr, nullptr, nullptr, nullptr, fatal, nullptr, 0, 0, 0, 1 << 16,
                    nullptr))
        return 0;
    VStore* store = admin.create(TC_PAGE_STORE);
    a_log_bytes* lb = store ? LB_Init(nullptr, 1, 0, 1, &store, collation(mode >> 6), 0) : nullptr;
    if (lb) {
        auto text_of = [&](auto write) {
            store->reset();
            store->opInit(2, 0, 0);
            write();
            std::string out;
            store->outputStore(0, 0, collect, reinterpret_cast<a_output_param*>(&out), nullptr);
            return out;
        };
        const uint32_t kind = mode & 1;
        const char quote = kind ? '"' : '\'';
        // Whole, as a value.
        a_log_value v = {};
        v.bytes = const_cast<char*>(value.data());
        v.length = value.size();
        v.flags = LOGVAL_NEEDS_QUOTES | (kind ? uint32_t(LOGVAL_IDENTIFIER) : 0u);
        if (unquote(text_of([&] { LB_LogValueString(lb, &v); }), quote) != value) abort();
        // In pieces, as the long-value parts are written.
        const size_t step = 1 + ((mode >> 1) & 31);
        std::string joined = text_of([&] {
            LB_LogQuote(lb, kind);
            for (size_t at = 0; at < value.size(); at += step)
                LB_LogBuffer(lb, value.data() + at, value.size() - at < step ? value.size() - at : step,
                             kind);
            LB_LogQuote(lb, kind);
        });
        if (unquote(joined, quote) != value) abort();
        // On a comment line.
        std::string comment = text_of([&] { LB_LogComment(lb, value.data(), value.size()); });
        if (comment.find('\n') != std::string::npos || comment.find('\r') != std::string::npos) abort();
        LB_Fini(lb);
    }
    if (store) admin.destroy(store);
    admin.fini();
    return 0;
}
