// Pages read back from a stable queue (the operation store's dump): each page is u16 length,
// u8 version (1: the older 6-byte descriptors), then its bytes. Damaged pages must be refused
// with a message, never read past their end. Checked: every record handed on lies inside the page
// just read; a page too short for its head (6 bytes) is refused with a message; a refusal ends the
// dump (no page read and no record handed after it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbtools/log/vstore.h"
#include "utils/locale/langstring.h"
#include "utils/ut_alloc.h"

namespace {

struct Feed {
    const uint8_t* data;
    size_t size;
    const uint8_t* page;  // the page just read and its length
    uint32_t length;
    int errors;
};
Feed g_feed;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "stable queue: %s\n", what);
    std::abort();
}

short quiet(const char*) {
    return 0;
}
// Message texts come from the resource file, which a fuzz run does not load: the call is the message.
short error(const char*) {
    ++g_feed.errors;
    return 0;
}
void no_exit(int) {}

int take(a_output_param*, a_output_share*, void* record) {
    auto* r = static_cast<a_output_data*>(record);
    const uint8_t* at = static_cast<const uint8_t*>(r->data);
    if (g_feed.errors) fail("a record handed on after a refusal");
    if (r->length && (at < g_feed.page || at + r->length > g_feed.page + g_feed.length))
        fail("a record outside its page");
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < r->length; ++i) sum = uint8_t(sum + static_cast<const uint8_t*>(r->data)[i]);
    return int(r->length);
}

int read_page(void* state, uint32_t size, void* page, uint32_t* length, uint16_t* version, uint32_t* stop) {
    auto* f = static_cast<Feed*>(state);
    if (f->errors) fail("a page read after a refusal");
    if (f->page != nullptr && f->length < 6 && f->errors == 0)
        fail("a page too short for its head was taken");
    if (f->size < 3) return 0;
    uint32_t n = uint32_t(f->data[0] | f->data[1] << 8);
    *version = f->data[2] == 1 ? 1 : 2;
    f->data += 3;
    f->size -= 3;
    if (n > f->size) n = uint32_t(f->size);
    if (n > size) n = size;
    memcpy(page, f->data, n);
    *length = n;
    f->page = static_cast<const uint8_t*>(page);
    f->length = n;
    *stop = 0;
    f->data += n;
    f->size -= n;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_feed = Feed{data, size, nullptr, 0, 0};
    auto* out = static_cast<CustomOutput*>(ut_calloc(sizeof(CustomOutput)));
    out->init = [](a_message_callback, void** state) {
        *state = &g_feed;
        return 1;
    };
    out->fini = [](void*) {};
    out->readPage = read_page;
    out->writePage = [](void*, const void*, uint32_t) { return 1; };
    out->startDump = [](void*, uint64_t, uint64_t) {};
    out->stopDump = [](void*) {};
    out->startTransaction = [](void*, uint64_t, uint32_t, uint32_t) { return 1; };
    out->stopTransaction = [](void*) { return 1; };
    out->enabled = 1;
    out->version = 1;
    VAdmin admin;
    // The smallest cache: one slot is enough for a dump, and the run stays quick.
    if (admin.init(OSLangString, quiet, error, quiet, quiet, no_exit, out, 0, 0, 0, 8192, nullptr)) {
        uint64_t start = 0, end = 0;
        admin.dumpStableQ(&start, &end, take, nullptr, nullptr);
        if (g_feed.page != nullptr && g_feed.length < 6 && g_feed.errors == 0)
            fail("a page too short for its head was taken");
    }
    admin.fini();
    return 0;
}
