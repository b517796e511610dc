/*
 * Finds the version record embedded in a binary, splits it into keys, values and extension slices,
 * and can blank parts of it in the file. A scan locates the marker, a positioned read completes
 * the body, parse_body sets pointers into that body, and parse_extensions then measures the slices
 * from the ext_data it left. Since a record points into itself, it must be copied with
 * __Clone_dbversion_info, not by plain assignment. Erasing relies on the offset and pointers of an
 * earlier read of the same file. Helpers give version numbers, this library's own record and a
 * mapping of connect errors.
 */
#include "utils/os/version_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxbuildinfo.h"
#include "kxversion.h"
#include "utils/os/portab.h"
#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"

#define KX_STR2(x) #x
#define KX_STR(x) KX_STR2(x)

namespace {

// The marker and the body's first word are kept apart so that the reader's own search text
// never forms a record of its own in the binary.
const char kMarker[] = "@@==Version==@1@";
const char kModule[] = "MODULE";
// Both lengths leave out the literal's closing null, because in a file the body follows the marker
// directly.
constexpr size_t kMarkerLength = 16;
constexpr size_t kModuleLength = 6;
constexpr size_t kNeedle = kMarkerLength + kModuleLength;  // 22
constexpr size_t kBlock = 8192;

#if __SIZEOF_POINTER__ == 8
#define KX_POINTER_BITS "64"
#else
#define KX_POINTER_BITS "32"
#endif

// The library's own record; the linker keeps it (retain) though nothing reads it in place. The
// tool frame prints its UNAME entry at load when asked (dbtools/version_record.h).
__attribute__((used, retain)) const char kOwnRecord[] =
    "@@==Version==@1@MODULE=libkxtool" KX_STR(KX_VERSION_MAJOR) "_r.so.1\0"
    "VERSION_CLASS=GA\0"
    "VERSION_MAJOR=" KX_STR(KX_VERSION_MAJOR) "\0"
    "VERSION_MINOR=" KX_STR(KX_VERSION_MINOR) "\0"
    "VERSION_PATCH=" KX_STR(KX_VERSION_PATCH) "\0"
    "BUILD_NUMBER=" KX_STR(KX_VERSION_BUILD) "\0"
    "POINTERSIZE=" KX_POINTER_BITS "\0"
    "PLATFORM=linux\0"
    "DATE=" KX_BUILD_DATE "\0"
    "TIME=" KX_BUILD_TIME "\0"
    "HOST=" KX_BUILD_HOST "\0"
    "THREADS=posix\0"
    "PRODUCTION=production\0"
    "COMPILER=gnu\0"
    "UNAME=" KX_BUILD_UNAME "\0"
    "IDENT=libkxtool" KX_STR(KX_VERSION_MAJOR) "_r.so " KX_VERSION_TEXT "\0"
    "COPYRIGHT=Database tools library; see the product's licence for terms of use\0"
    "EXTENSIONS=A8\0"
    "\0"
    "\0\0\0\0\0\0\0\0";

// The blank is left out too, so a blank in the EXTENSIONS value ends its list of items.
bool is_printable(unsigned char c) {
    return c > 0x20 && c < 0x7f;
}

// Walks the body (key=value texts); false for invalid content.
bool parse_body(tc* r) {
    enum { kExpectKey, kInKey, kInValue } state = kExpectKey;
    const size_t n = r->bytes_read;
    char* b = r->body;
    for (size_t pos = 0; pos < n; ++pos) {
        char c = b[pos];
        // With a full table this falls back to entry 0 just to stay inside the array; kExpectKey
        // returns before writing through it.
        tc::an_entry& e = r->entries[r->count < VERSION_RECORD_MAX_ENTRIES ? r->count : 0];
        switch (state) {
            case kExpectKey:
                if (c == '\0') {
                    if (r->count == 0) return false;
                    r->ext_data = reinterpret_cast<unsigned char*>(b + pos + 1);
                    return true;
                }
                if (c == '=') return false;
                // Tested after the closing null, so a table filled exactly to its limit is still
                // valid.
                if (r->count >= VERSION_RECORD_MAX_ENTRIES) return false;
                e.key = b + pos;
                e.equals = nullptr;
                e.value = nullptr;
                state = kInKey;
                break;
            case kInKey:
                if (c == '\0') {
                    // An entry without '=' is accepted only when it starts with 0x01, the byte
                    // __Zap_dbversion_info writes over a whole entry. An erased record therefore
                    // still parses, and equals stays null.
                    if (static_cast<unsigned char>(e.key[0]) != 0x01) return false;
                    e.value = b + pos;  // an erased entry has an empty value
                    ++r->count;
                    state = kExpectKey;
                } else if (c == '=') {
                    b[pos] = '\0';
                    e.equals = b + pos;
                    e.value = b + pos + 1;
                    state = kInValue;
                }
                break;
            case kInValue:
                if (c == '\0') {
                    ++r->count;
                    state = kExpectKey;
                } else if (c == '=') {
                    return false;
                }
                break;
        }
    }
    // The bytes ran out before the closing null. That is valid only between entries; ext_data then
    // points just past the bytes read, with no extension data behind it.
    if (state != kExpectKey) return false;
    r->ext_data = reinterpret_cast<unsigned char*>(b + n);
    return true;
}

// Items of the EXTENSIONS value; a slice reaching past the bytes read is invalid.
bool parse_extensions(tc* r) {
    // Starts as the length of the entries with their closing null; the slices are added at the
    // end.
    r->total_length = static_cast<uint32_t>(reinterpret_cast<char*>(r->ext_data) - r->body);
    const char* value = __Find_arg(r, "EXTENSIONS");
    if (!value) return true;
    char* p = const_cast<char*>(value);
    uint64_t offset = 0;
    // An item is one character, a decimal length and an optional separator, and the slices lie one
    // after another. "A8,B4" puts A at offset 0 and B at 8, and adds 12 to total_length.
    while (*p && r->ext_count < VERSION_RECORD_MAX_EXTENSIONS) {
        if (!is_printable(static_cast<unsigned char>(*p))) break;
        tc::an_extension& x = r->ext[r->ext_count];
        x.item = p++;
        uint64_t length = 0;
        while (*p >= '0' && *p <= '9') {
            length = length * 10 + static_cast<uint64_t>(*p++ - '0');
            // Checked at each digit, so a long run of digits cannot overflow length.
            if (length > VERSION_RECORD_BODY_SIZE) return false;
        }
        if (*p == ',' || *p == ':') ++p;
        x.length = static_cast<uint32_t>(length);
        x.data = r->ext_data + offset;
        offset += length;
        ++r->ext_count;
    }
    uint64_t total = r->total_length + offset;
    if (total > r->bytes_read) return false;
    r->total_length = static_cast<uint32_t>(total);
    return true;
}

// The body offset of the first marker followed by "MODULE", or -1; copies what the block
// holds of the body.
int64_t find_body(int fd, tc* r) {
    // Room for the 21 bytes carried over from the last round plus a full read.
    unsigned char* block = static_cast<unsigned char*>(malloc(kNeedle - 1 + kBlock));
    if (!block) return -1;
    size_t carry = 0;
    int64_t base = 0;  // file offset of block[0]
    int64_t found = -1;
    for (;;) {
        int32_t got = _posix_read(fd, block + carry, kBlock);
        if (got < 0) break;
        size_t avail = carry + static_cast<size_t>(got);
        // At the end of the file got is 0 and just the carry is left, at most 21 bytes, so this
        // ends the loop.
        if (avail < kNeedle) break;
        size_t from = 0;
        while (from + kNeedle <= avail) {
            auto* hit = static_cast<unsigned char*>(
                ol_memmem_impl(block + from, avail - from, kMarker, kMarkerLength));
            if (!hit) break;
            size_t at = static_cast<size_t>(hit - block);
            // Too close to the end to compare the word after it. With 8192 bytes and a hit at
            // 8180, the carry starts at 8171 and the hit turns up again at 9.
            if (at + kNeedle > avail) break;  // decided in the next block
            if (memcmp(hit + kMarkerLength, kModule, kModuleLength) == 0) {
                // May be as little as the 6 bytes of the word; __Get_dbversion_info reads the
                // rest.
                size_t have = avail - at - kMarkerLength;
                if (have > VERSION_RECORD_BODY_SIZE) have = VERSION_RECORD_BODY_SIZE;
                memcpy(r->body, hit + kMarkerLength, have);
                r->bytes_read = static_cast<uint32_t>(have);
                found = base + static_cast<int64_t>(at + kMarkerLength);
                break;
            }
            // A marker without the word behind it is no record, and the search goes on one byte
            // later.
            from = at + 1;
        }
        if (found >= 0) break;
        // 21 bytes are one short of a whole needle, so a record split between two reads is found
        // once and whole. base moves on by what was dropped, which keeps found a true file offset.
        carry = avail < kNeedle - 1 ? avail : kNeedle - 1;
        memmove(block, block + avail - carry, carry);
        base += static_cast<int64_t>(avail - carry);
    }
    free(block);
    return found;
}

// Turns a pointer into s's body into the same offset in t's. The upper bound is inclusive because
// ext_data may sit just past the body; null and pointers elsewhere stay as they are.
void rebase(char*& p, const tc* s, tc* t) {
    if (p >= s->body && p <= s->body + sizeof s->body) p = t->body + (p - s->body);
}

}  // namespace

int __Get_dbversion_info(const char* path, tc* record, int follow_links) {
    if (!record) return 0;
    // The work is done on a zeroed private record: the parsers count up from 0, and the caller's
    // record is left untouched on failure.
    tc* r = static_cast<tc*>(calloc(1, sizeof(tc)));
    if (!r || !path) {
        free(r);
        return 0;
    }
    int result = 0;
    a_posix_statbuf st;
    if (!follow_links && (_posix_lstat(path, &st) != 0 || S_ISLNK(st.mode))) {
        free(r);
        return 0;
    }
    int fd = _posix_open(path, O_RDONLY, 0);
    if (fd >= 0) {
        r->offset = find_body(fd, r);
        if (r->offset >= 0 && r->bytes_read < VERSION_RECORD_BODY_SIZE) {
            // Appends behind what find_body copied. If nothing more can be read, the bytes at hand
            // are parsed as they are.
            int32_t more = _posix_pread(fd, r->body + r->bytes_read, VERSION_RECORD_BODY_SIZE - r->bytes_read,
                                        r->offset + r->bytes_read);
            if (more > 0) r->bytes_read += static_cast<uint32_t>(more);
        }
        _posix_close(fd);
        if (r->offset >= 0 && r->bytes_read >= 2 && parse_body(r) && parse_extensions(r)) result = 1;
    }
    // The pointers lead into r, which is freed next, so they have to be moved to the caller's
    // body.
    if (result) __Clone_dbversion_info(r, record);
    free(r);
    return result;
}

// Keys match without regard to case, and the first of several equal keys wins.
int __Find_arg_index(const tc* record, const char* key) {
    if (!record || !key) return -1;
    for (uint32_t i = 0; i < record->count && i < VERSION_RECORD_MAX_ENTRIES; ++i) {
        if (record->entries[i].key && stricmp(record->entries[i].key, key) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The text lies in the record's own body and lasts no longer than the record.
const char* __Find_arg(const tc* record, const char* key) {
    int i = __Find_arg_index(record, key);
    return i < 0 ? nullptr : record->entries[i].value;
}

// A null record gives fallback even when that is null. For a missing key a null fallback is
// replaced by the key, so asking for "HOST" may return "HOST".
const char* __Find_arg_safe(const tc* record, const char* key, const char* fallback) {
    if (!record) return fallback;
    if (const char* value = __Find_arg(record, key)) return value;
    return fallback ? fallback : key;
}

// Looks at the first character of key alone and minds its case, which lets a caller pass a pointer
// into the middle of a list of items.
int __Find_ext_index(const tc* record, const char* key) {
    if (!record || !key) return -1;
    for (uint32_t i = 0; i < record->ext_count && i < VERSION_RECORD_MAX_EXTENSIONS; ++i) {
        if (record->ext[i].item && record->ext[i].item[0] == key[0]) return static_cast<int>(i);
    }
    return -1;
}

void __Clone_dbversion_info(const tc* source, tc* target) {
    if (!source || !target || source == target) return;
    // After the plain copy the pointers still lead into source; the loops below move them over.
    memcpy(target, source, sizeof(tc));
    for (tc::an_entry& e : target->entries) {
        rebase(e.key, source, target);
        rebase(e.equals, source, target);
        rebase(e.value, source, target);
    }
    for (tc::an_extension& x : target->ext) {
        rebase(x.item, source, target);
        char* data = reinterpret_cast<char*>(x.data);
        rebase(data, source, target);
        x.data = reinterpret_cast<unsigned char*>(data);
    }
    char* ext = reinterpret_cast<char*>(target->ext_data);
    rebase(ext, source, target);
    target->ext_data = reinterpret_cast<unsigned char*>(ext);
}

// Overwrites bytes in place, so the file's length and the record's layout stay the same. A null
// key or null items skips that half, and names not found in the record change nothing and still
// count as success.
int __Zap_dbversion_info(const char* path, const tc* record, const char* key, const char* items) {
    if (!path || !record) return 0;
    int fd = _posix_open(path, O_RDWR, 0);
    if (fd < 0) return 0;
    char copy[VERSION_RECORD_BODY_SIZE];
    // Read afresh from the file because parse_body turned each '=' of the record's body into a
    // null; writing that body back would spoil the other entries.
    int32_t got = _posix_pread(fd, copy, sizeof copy, record->offset);
    if (got < 0 || static_cast<uint32_t>(got) < record->bytes_read) {
        _posix_close(fd);
        return 0;
    }
    bool changed = false;
    int i = key ? __Find_arg_index(record, key) : -1;
    // A null equals marks an entry already erased.
    if (i >= 0 && record->entries[i].equals) {
        const tc::an_entry& e = record->entries[i];
        size_t from = static_cast<size_t>(e.key - record->body);
        // "HOST=abc" spans 5 + 3 = 8 bytes. The null after it is kept, so parse_body still sees
        // where the entry ends.
        size_t to = static_cast<size_t>(e.value - record->body) + strlen(e.value);
        memset(copy + from, 0x01, to - from);
        changed = true;
    }
    for (const char* p = items; p && *p; ++p) {
        int x = __Find_ext_index(record, p);
        if (x < 0) continue;
        const tc::an_extension& ext = record->ext[x];
        // Only the item's character changes; its length stays in the list. "A8,B4" becomes
        // "?8,B4", and B's data is still found at offset 8.
        copy[ext.item - record->body] = '?';
        memset(copy + (reinterpret_cast<const char*>(ext.data) - record->body), 0, ext.length);
        changed = true;
    }
    int result = 1;
    if (changed && _posix_pwrite(fd, copy, record->bytes_read, record->offset) !=
                       static_cast<int32_t>(record->bytes_read))
        result = 0;
    // A write error may surface as late as the close, so its result counts too.
    if (_posix_close(fd) != 0) result = 0;
    return result;
}

int GetOTYUnixVer(const char* path, int* major, int* minor, int* patch, int* build) {
    tc* r = static_cast<tc*>(malloc(sizeof(tc)));
    if (!r) return 0;
    int result = 0;
    if (__Get_dbversion_info(path, r, 1)) {
        const char* v[4] = {__Find_arg(r, "VERSION_MAJOR"), __Find_arg(r, "VERSION_MINOR"),
                            __Find_arg(r, "VERSION_PATCH"), __Find_arg(r, "BUILD_NUMBER")};
        // All four entries must be present before the first output is set; null outputs are
        // skipped.
        if (v[0] && v[1] && v[2] && v[3]) {
            int* out[4] = {major, minor, patch, build};
            for (int k = 0; k < 4; ++k) {
                if (out[k]) *out[k] = static_cast<int>(strtol(v[k], nullptr, 10));
            }
            result = 1;
        }
    }
    free(r);
    return result;
}

void TYFileVersion::set(int a, int b, int c, int d) {
    major = a;
    minor = b;
    patch = c;
    build = d;
}

// Needs all four numbers: "1.2.3" returns 0. Reading into locals leaves the old version in place
// on failure.
int TYFileVersion::set(const char* text) {
    int a, b, c, d;
    if (!text || sscanf(text, "%i.%i.%i.%i", &a, &b, &c, &d) != 4) return 0;
    set(a, b, c, d);
    return 1;
}

int TYFileVersion::set_from_file(const char* path) {
    int a, b, c, d;
    if (!GetOTYUnixVer(path, &a, &b, &c, &d)) return 0;
    set(a, b, c, d);
    return 1;
}

// The text lives in the object, and the next call writes over it.
const char* TYFileVersion::as_string() {
    snprintf(text_, sizeof text_, "%i.%i.%i.%i", major, minor, patch, build);
    return text_;
}

// Codes outside the list share the result 9.
int MapConnectError(int sqlcode) {
    switch (sqlcode) {
        case -82:
        case -83:
            return 7;
        case -80:
        case -100:
            return 11;
        case -840:
            return 12;
        default:
            return 9;
    }
}

const char* ut_library_version_text() {
    return KX_STR(KX_VERSION_MAJOR) "." KX_STR(KX_VERSION_MINOR) "." KX_STR(KX_VERSION_PATCH) "." KX_STR(
        KX_VERSION_BUILD);
}

// The size counts the literal's closing null. Callers need it because the record has nulls inside,
// where strlen would stop after the first entry.
const unsigned char* ut_own_version_record(size_t* size) {
    if (size) *size = sizeof kOwnRecord;
    return reinterpret_cast<const unsigned char*>(kOwnRecord);
}
