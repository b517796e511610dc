// Embedded version records in any file, as the library reads them from its plug-ins and tools.
// Checked: a record read has its entries and extension items inside the bytes read; written again
// entry by entry it reads back the same; erasing an entry and the extension items in the file
// (the library's own writer) leaves every other entry as it was, the erased one blank and the
// items' data zero.
//
// Input: the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "utils/os/version_record.h"
#include "utils/text/ut_str.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "version record: %s\n", what);
    std::abort();
}

bool inside(const tc& r, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    return c >= r.body && c + n <= r.body + r.bytes_read;
}

void check_bounds(const tc& r) {
    if (r.count > VERSION_RECORD_MAX_ENTRIES || r.ext_count > VERSION_RECORD_MAX_EXTENSIONS)
        fail("more entries than the record holds");
    for (uint32_t i = 0; i < r.count; ++i) {
        const tc::an_entry& e = r.entries[i];
        if (!inside(r, e.key, std::strlen(e.key)) || !inside(r, e.value, std::strlen(e.value) + 1))
            fail("an entry outside the bytes read");
    }
    for (uint32_t i = 0; i < r.ext_count; ++i)
        if (!inside(r, r.ext[i].item, 1) || !inside(r, r.ext[i].data, r.ext[i].length))
            fail("an extension item outside the bytes read");
}

std::string entry_text(const tc::an_entry& e) {
    return e.equals ? std::string(e.key) + "=" + e.value : std::string(e.key);
}

std::string ext_data(const tc& r, uint32_t i) {
    return std::string(reinterpret_cast<const char*>(r.ext[i].data), r.ext[i].length);
}

// The record written from its parts: marker, entries, the zero that ends them, the extension data.
std::string written(const tc& r) {
    std::string out =
        "\x7f"
        "ELF and some bytes before the record";
    out += "@@==Version==@1@";
    for (uint32_t i = 0; i < r.count; ++i) out += entry_text(r.entries[i]) + '\0';
    out += '\0';
    const char* data = reinterpret_cast<const char*>(r.ext_data);
    out.append(data, r.body + r.total_length - data);
    return out;
}

bool read(const std::string& path, tc* r) {
    if (!__Get_dbversion_info(path.c_str(), r, 0)) return false;
    check_bounds(*r);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzfile::make("version_record");
    static const std::string again = fuzzfile::make("version_record_again");
    static tc first, second;
    fuzzfile::write(path, data, size);
    int v[4];
    (void)GetOTYUnixVer(path.c_str(), &v[0], &v[1], &v[2], &v[3]);
    if (!read(path, &first)) return 0;
    fuzzaccept::take();

    // Written again entry by entry, the record reads back the same (when it still fits the body).
    const std::string copy = written(first);
    const size_t body = copy.size() - (copy.find("@@==Version==@1@") + 16);
    if (body <= VERSION_RECORD_BODY_SIZE) {
        fuzzfile::write(again, copy.data(), copy.size());
        if (!read(again, &second)) fail("a record written again is refused");
        if (second.count != first.count || second.ext_count != first.ext_count)
            fail("a record written again has other entries");
        for (uint32_t i = 0; i < first.count; ++i)
            if (entry_text(first.entries[i]) != entry_text(second.entries[i]))
                fail("an entry written again reads otherwise");
        for (uint32_t i = 0; i < first.ext_count; ++i)
            if (first.ext[i].item[0] != second.ext[i].item[0] || ext_data(first, i) != ext_data(second, i))
                fail("an extension item written again reads otherwise");
    }

    // Erasing in the file: an entry after the first (which names the module the search finds) that
    // is not the item list, and every extension item.
    int erased = -1;
    for (uint32_t i = 1; i < first.count && erased < 0; ++i) {
        const tc::an_entry& e = first.entries[i];
        if (e.equals && stricmp(e.key, "EXTENSIONS") != 0 && __Find_arg_index(&first, e.key) == int(i))
            erased = int(i);
    }
    std::string items;
    for (uint32_t i = 0; i < first.ext_count; ++i)
        if (first.ext[i].item[0] != 0) items += first.ext[i].item[0];
    fuzzfile::write(again, data, size);
    const std::string key = erased >= 0 ? first.entries[erased].key : std::string();
    if (!__Zap_dbversion_info(again.c_str(), &first, erased >= 0 ? key.c_str() : nullptr, items.c_str()))
        fail("an erase in a writable file failed");
    if (!read(again, &second)) fail("a record with erased parts is refused");
    if (second.count != first.count || second.ext_count != first.ext_count)
        fail("an erase changed the number of entries");
    for (uint32_t i = 0; i < first.count; ++i) {
        const tc::an_entry& e = second.entries[i];
        if (int(i) != erased) {
            // The item list's own letters become '?'.
            std::string was = entry_text(first.entries[i]), now = entry_text(e);
            for (uint32_t x = 0; x < first.ext_count; ++x) {
                const char* at = first.ext[x].item;
                if (__Find_ext_index(&first, at) == int(x) && at >= first.entries[i].key &&
                    at < first.entries[i].value + std::strlen(first.entries[i].value))
                    was[at - first.entries[i].key] = '?';
            }
            if (was != now) fail("an entry not erased changed");
        } else if (e.equals || std::strspn(e.key, "\x01") != std::strlen(e.key)) {
            fail("an erased entry is not blank");
        }
    }
    for (uint32_t x = 0; x < first.ext_count; ++x) {
        if (__Find_ext_index(&first, first.ext[x].item) != int(x)) continue;
        if (ext_data(second, x) != std::string(first.ext[x].length, '\0'))
            fail("an erased item keeps its data");
    }
    return 0;
}
