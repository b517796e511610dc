// Row images from a server: a column list chosen by the first bytes, then the image read column by
// column with every reader. Nothing is read outside the image; a damaged one stops the reader.
// An image read whole (as the upload reads a row) is written again by the writer: the pack written
// reads back to the same values, and writing those again gives the same bytes. Each value of it is
// then shown as the upload's verbose row log shows it: the text reads back to the value (numbers,
// hexadecimal, UUIDs, a text with its zero bytes shown as "\x00"), lines of it join to the text,
// within their width and cut inside a character only where it is wider than the line; the zero bytes'
// expansion into a buffer of any size stays in it and stops only where the next byte no longer fits.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/rowpack/rowpack.h"
#include "dbtools/sync/upload/upload_log.h"
#include "dbtools/sync/upload/upload_row.h"
#include "utils/codec/uuid.h"

namespace {

// Every code a row pack can carry, as the library's one table of them says (the round-trip test
// of the upload's writer covers the same ones).
const std::vector<uint8_t>& pack_domains() {
    static const std::vector<uint8_t> domains = [] {
        std::vector<uint8_t> out;
        for (unsigned d = 0; d < 256; ++d)
            if (RPKindForDomain(d) != RPKind::kNone) out.push_back(uint8_t(d));
        return out;
    }();
    return domains;
}

void read_column(rp_retrieve_info* r, uint8_t domain, bool nullable, uint16_t k, bool view) {
    if (nullable && domain != 16 && !rp_detail::retrieve_null(r, k)) return;
    uint8_t buffer[300];
    rp_bytes b{0, buffer};
    a_timestamp t;
    a_ztimestamp z;
    uint32_t n;
    switch (domain) {
        case 1:
            RPRetrieveSShort(r);
            break;
        case 2:
            RPRetrieveSLong(r);
            break;
        case 20:
            RPRetrieveSBig(r);
            break;
        case 26:
            RPRetrieveDateTimeOffset(r, &z);
            break;
        case 24:
            RPRetrieveBit(r);
            break;
        case 16:
            RPRetrieveBlobIDNulls(r, k);
            break;
        case 3:
        case 27:
            RPRetrieveNumeric(r, buffer);
            break;
        case 4:
            RPRetrieveReal(r);
            break;
        case 5:
            RPRetrieveDouble(r);
            break;
        case 6:
            RPRetrieveDate(r, &t);
            break;
        case 13:
        case 14:
            RPRetrieveDatetime(r, &t);
            break;
        case 19:
            RPRetrieveTiny(r);
            break;
        case 21:
            RPRetrieveLong(r);
            break;
        case 22:
            RPRetrieveShort(r);
            break;
        case 23:
            RPRetrieveBig(r);
            break;
        case 29:
            RPRetrieveUUID(r, &b);
            break;
        default:
            if (view) {
                const uint8_t* p = RPRetrieveBinaryView(r, &n);
                if (p != nullptr && (p < r->bitmap || p + n > r->end)) abort();
            } else {
                RPRetrieveBinary(r, &b, 64);
                if (b.length > 64) abort();
            }
    }
}

bool same(const PackValue& a, const PackValue& b) {
    if (a.null != b.null) return false;
    if (a.null) return true;
    const bool nans = std::isnan(a.d) && std::isnan(b.d);
    return a.i == b.i && a.u == b.u && (nans || std::memcmp(&a.d, &b.d, sizeof a.d) == 0) &&
           a.t.minutes == b.t.minutes && a.t.subminute == b.t.subminute && a.z.offset == b.z.offset &&
           a.z.ts.minutes == b.z.ts.minutes && a.z.ts.subminute == b.z.ts.subminute && a.length == b.length &&
           (a.length == 0 || std::memcmp(a.bytes, b.bytes, a.length) == 0) &&
           std::memcmp(a.bytes_in, b.bytes_in, sizeof a.bytes_in) == 0;
}

// The values of a whole image, or false.
bool read_all(const uint8_t* image, size_t n, const std::vector<uint8_t>& domains,
              const std::vector<uint8_t>& nullable, uint16_t bitmap, uint8_t* nulls,
              std::vector<PackValue>* values) {
    rp_retrieve_info r;
    RPRetrieveInit(&r, 0, nulls, image, n, bitmap);
    values->assign(domains.size(), PackValue{});
    for (size_t k = 0; k < domains.size(); ++k) {
        std::memset(&(*values)[k], 0, sizeof(PackValue));
        if (!ReadPackValue(&r, domains[k], nullable[k], uint16_t(k), &(*values)[k])) return false;
    }
    return r.status == RP_OK;
}

// The pack of the values, written exactly into its size.
std::vector<uint8_t> write_all(const std::vector<uint8_t>& domains, const std::vector<uint8_t>& nullable,
                               uint16_t bitmap, const uint8_t* nulls, const std::vector<PackValue>& values) {
    rp_store_info w;
    RPStoreInit(&w, 0, nullptr, nulls, bitmap, 0);
    for (size_t k = 0; k < domains.size(); ++k)
        WritePackValue(&w, domains[k], nullable[k], uint16_t(k), values[k]);
    if (w.status != RP_OK) std::abort();
    std::vector<uint8_t> out(w.size);
    RPStoreInit(&w, 0, out.data(), nulls, bitmap, out.size());
    for (size_t k = 0; k < domains.size(); ++k)
        if (!WritePackValue(&w, domains[k], nullable[k], uint16_t(k), values[k])) std::abort();
    if (w.size != out.size()) std::abort();
    return out;
}

[[noreturn]] void wrong(const char* what, unsigned domain, const std::string& text) {
    std::fprintf(stderr, "row log, domain %u: %s (", domain, what);
    for (char c : text) std::fprintf(stderr, "%02x", unsigned(uint8_t(c)));
    std::fprintf(stderr, ")\n");
    std::abort();
}

// The bytes a text of the log shows: each zero byte as the four characters \x00, the rest as is.
bool shows(const std::string& text, const uint8_t* bytes, uint32_t length) {
    size_t at = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] == 0) {
            if (text.compare(at, 4, "\\x00") != 0) return false;
            at += 4;
        } else {
            if (at >= text.size() || uint8_t(text[at]) != bytes[i]) return false;
            ++at;
        }
    }
    return at == text.size();
}

template <typename T>
bool reads_as(const std::string& text, T* out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool hex_of(const std::string& text, const uint8_t* bytes, uint32_t length) {
    if (text.size() != 2 + 2 * size_t(length) || text.compare(0, 2, "0x") != 0) return false;
    for (uint32_t i = 0; i < length; ++i) {
        unsigned b = 0;
        const char* p = text.data() + 2 + 2 * size_t(i);
        const auto r = std::from_chars(p, p + 2, b, 16);
        if (r.ptr != p + 2 || b != bytes[i] || std::islower(uint8_t(p[0])) || std::islower(uint8_t(p[1])))
            return false;
    }
    return true;
}

// Lines of at most `width` bytes that join to the text, each cut at the start of a character
// unless the line holds no later start to back off to (a character wider than the line).
void split_lines(const std::string& text, size_t width, unsigned domain) {
    size_t at = 0;
    std::string line, joined;
    while (NextLogLine(text, width, &at, &line)) {
        if (line.empty() || line.size() > width) wrong("a line outside its width", domain, text);
        joined += line;
        if (joined.size() < text.size() && (uint8_t(text[joined.size()]) & 0xC0) == 0x80) {
            // Cut there only when no character starts later in the line to back off to.
            for (size_t i = 1; i < line.size(); ++i)
                if ((uint8_t(line[i]) & 0xC0) != 0x80) wrong("a line cut inside a character", domain, text);
        }
    }
    if (joined != text) wrong("lines that do not join to the text", domain, text);
}

void show(unsigned domain, uint16_t scale, const PackValue& v) {
    std::string text;
    const LoggedValue kind = UploadValueText(domain, scale, v, &text);
    if (text.find('\0') != std::string::npos) wrong("a zero byte in the text", domain, text);
    if (v.null) {
        if (kind != LoggedValue::kLine || text != "NULL") wrong("a null not shown as NULL", domain, text);
        return;
    }
    if (IsBlobDomain(domain)) {
        if (kind != LoggedValue::kLong || !text.empty()) wrong("a long value given a text", domain, text);
        return;
    }
    switch (domain) {
        case 1:
        case 2:
        case 20: {
            int64_t i = 0;
            if (!reads_as(text, &i) || i != v.i) wrong("a number that reads otherwise", domain, text);
            break;
        }
        case 19:
        case 21:
        case 22:
        case 23:
        case 24: {
            uint64_t u = 0;
            if (!reads_as(text, &u) || u != v.u) wrong("a number that reads otherwise", domain, text);
            break;
        }
        case 4:
        case 5: {
            // Not a number and the infinities have no digits: gfmt gives none, the log shows "?".
            if (!std::isfinite(domain == 4 ? double(float(v.d)) : v.d)) {
                if (text != "?") wrong("a value without digits not shown as ?", domain, text);
                break;
            }
            double d = 0;
            if (!reads_as(text, &d)) wrong("a floating-point text that does not read", domain, text);
            if (domain == 5 ? d != v.d : float(d) != float(v.d))
                wrong("a float that reads otherwise", domain, text);
            break;
        }
        case 29: {
            unsigned char back[16];
            if (text.size() != 36 || !StringToUUID(text.c_str(), back) ||
                std::memcmp(back, v.bytes_in, 16) != 0)
                wrong("a UUID that reads otherwise", domain, text);
            break;
        }
        case 11:
        case 28:
            if (kind != LoggedValue::kHex || !hex_of(text, v.bytes, v.length))
                wrong("hexadecimal that reads otherwise", domain, text);
            split_lines(text, 128, domain);
            break;
        default:
            if (kind == LoggedValue::kText) {
                if (!shows(text, v.bytes, v.length)) wrong("a text that shows other bytes", domain, text);
                split_lines(text, 256, domain);
            }
    }
    split_lines(text, 1 + scale % 7, domain);
}

// The expansion of the zero bytes into a buffer of out_size bytes (with a guard after it).
void expand(const uint8_t* bytes, uint32_t length, size_t out_size) {
    std::vector<char> out(out_size + 8, 0x5a);
    uint64_t consumed = ~uint64_t(0);
    ExpandNullChars(out.data(), reinterpret_cast<const char*>(bytes), out_size, length, &consumed);
    for (size_t i = out_size; i < out.size(); ++i)
        if (out[i] != 0x5a) std::abort();
    if (out_size == 0) return;
    if (consumed > length) std::abort();
    const size_t used = strnlen(out.data(), out_size);
    if (used == out_size) std::abort();  // not terminated inside
    const std::string text(out.data(), used);
    if (!shows(text, bytes, uint32_t(consumed))) wrong("an expansion that shows other bytes", 0, text);
    // It stops only where the next byte's form no longer fits beside the terminator.
    if (consumed < length && used + (bytes[consumed] == 0 ? 4 : 1) < out_size)
        wrong("an expansion that stopped with room left", 0, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t columns = data[0] % 24, at = 1;
    bool view = data[1] & 1, scrambled = data[1] & 2;
    ++at;
    std::vector<uint8_t> domains, nullable;
    uint32_t bits = 0;
    for (size_t k = 0; k < columns && at < size; ++k, ++at) {
        domains.push_back(pack_domains()[(data[at] & 0x7F) % pack_domains().size()]);
        nullable.push_back(data[at] >> 7);
        bits += static_cast<uint32_t>(RPBitsForDomain(domains.back(), nullable.back()));
    }
    // The image alone on the heap, so a read past it is seen.
    std::vector<uint8_t> image(data + at, data + size);
    uint8_t nulls[4];
    rp_retrieve_info r;
    RPRetrieveInit(&r, scrambled ? RP_FLAG_SCRAMBLE : 0, nulls, image.data(), image.size(),
                   RPBitmapBytes(bits));
    for (size_t k = 0; k < domains.size(); ++k) {
        read_column(&r, domains[k], nullable[k], static_cast<uint16_t>(k), view);
        if (r.data < r.bitmap || r.data > r.end) abort();
        if (r.status != RP_OK && r.data != r.end) abort();
    }
    if (scrambled) return 0;  // the upload's reader takes strings where they lie: never scrambled
    const uint16_t bitmap = RPBitmapBytes(bits);
    uint8_t first_nulls[4] = {}, again_nulls[4] = {};
    std::vector<PackValue> first, again;
    if (!read_all(image.data(), image.size(), domains, nullable, bitmap, first_nulls, &first)) return 0;
    const std::vector<uint8_t> written = write_all(domains, nullable, bitmap, first_nulls, first);
    if (!read_all(written.data(), written.size(), domains, nullable, bitmap, again_nulls, &again)) abort();
    for (size_t k = 0; k < domains.size(); ++k)
        if (!same(first[k], again[k])) abort();
    if (write_all(domains, nullable, bitmap, again_nulls, again) != written) abort();
    const uint16_t scale = data[1] >> 2;
    for (size_t k = 0; k < domains.size(); ++k) {
        show(domains[k], scale, first[k]);
        if (!first[k].null && first[k].length > 0) expand(first[k].bytes, first[k].length, scale % 24);
    }
    return 0;
}
