/*
 * Turns a language label into a file name, finds that file, maps it and answers message lookups
 * from the mapping. Opening by label or language ends in the virtual path form, which maps the
 * file and passes the image on; the image form checks the header and works out a shift and mask
 * per table level. Each lookup then walks the tables in find() with those values, and GetString
 * copies the text out. Closing drops the mapping and what was derived from it.
 */
#include "utils/locale/langres.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxinstall.h"
#include "utils/locale/catalogue/catalogue.h"
#include "utils/os/posix_io.h"
#include "utils/os/prodfile.h"
#include "utils/os/sysinfo.h"
#include "utils/text/ut_str.h"

namespace {

constexpr size_t kHeaderSize = sizeof(TYResFileImage);

inline uint32_t load_u32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t load_u16(const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

bool TYResFileImage::IsValid(size_t size) const {
    if (size < kHeaderSize) return false;
    // Read through bytes: the mapping is page-aligned, but a caller's image need not be.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this);
    if (load_u32(p) != RESFILE_MAGIC || load_u32(p + 4) != RESFILE_BYTE_ORDER || load_u32(p + 8) != 0)
        return false;
    // Only the start of the root table is known to lie inside after this; find() checks each entry
    // it reads.
    if (load_u32(p + 16) >= size) return false;
    // The bytes are added as unsigned, so widths of 255, 17, 0 and 0 give 272 and are refused
    // instead of wrapping to 16.
    return unsigned{p[12]} + p[13] + p[14] + p[15] == 16;
}

// ---- UTResFile ------------------------------------------------------------------------------

int UTResFile::Open(const char* label, unsigned flags) {
    if (!label) return 0;
    const LanguageInfo* lang = UTLocale::GetLanguageInfoFromLabel(label);
    return lang ? Open(lang, flags) : 0;
}

int UTResFile::Open(const LanguageInfo* lang, unsigned flags) {
    if (!lang) return 0;
    char path[4097];
    if (!find_resource_file(path, sizeof path, lang->_label, flags)) return 0;
    if (!Open(path)) return 0;
    // Recorded last because UTTYResFile's path form starts with Close(), which clears _language.
    _language = lang;
    return 1;
}

unsigned UTResFile::GetVersion() {
    char text[256];
    if (GetString(RESFILE_MSG_VERSION, text, sizeof text) == 0) return 0;
    unsigned value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // With 429496729 read, a next digit 5 still fits (limit 429496729) and gives 4294967295,
        // while 9 lowers the limit to 429496728 and saturates.
        if (value > (UINT32_MAX - digit) / 10) return UINT32_MAX;  // saturate rather than wrap
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// Only a file the process can read is taken: an entry of the search it cannot look into (a folder
// of PATH it may not search) must not end the search before the resource directory is tried.
int readable_resource(unsigned, const char* path) {
    return _posix_access(path, R_OK) == 0;
}

}  // namespace

int UTResFile::find_resource_file(char* out, size_t size, const char* label, unsigned flags) {
    if (!out || size == 0) return 0;
    char name[80];
    get_resource_file_base_name(name, sizeof name, label, flags);
    if (LS_QualifySqlTessFile(LS_KIND_RESOURCE, name, out, size, readable_resource) != 0) return 1;
    char candidate[4096];
    const char* dir = ut_getenv2("VORN_RES_DIR");
    // A non-empty variable settles the outcome: its result is returned even when nothing is found,
    // and DIR_EXECUTABLE is consulted only if this one is unset or empty.
    if (dir && *dir) {
        if (ut_snprintf(candidate, sizeof candidate, "%s%s%s", dir, "/", name) < 0) return 0;
        return LS_QualifySqlTessFile(LS_KIND_RESOURCE, candidate, out, size, readable_resource) != 0;
    }
    dir = ut_getenv2("DIR_EXECUTABLE");
    if (dir && *dir) {
        if (ut_snprintf(candidate, sizeof candidate, "%s/res/%s", dir, name) < 0) return 0;
        return LS_QualifySqlTessFile(LS_KIND_RESOURCE, candidate, out, size, readable_resource) != 0;
    }
    // An installed library keeps its resources at a fixed place relative to its own folder, so that
    // it starts without a variable naming them.
    char library[4096];
    if (LS_GetLibraryDirectory(library, sizeof library) == 0 ||
        ut_snprintf(candidate, sizeof candidate, "%s/%s/%s", library, KX_RESOURCES_FROM_LIBRARY, name) < 0)
        return 0;
    return LS_QualifySqlTessFile(LS_KIND_RESOURCE, candidate, out, size, defaultQualifyCB) != 0;
}

// ---- UTTYResFile ----------------------------------------------------------------------------

UTTYResFile::UTTYResFile() = default;

UTTYResFile::~UTTYResFile() {
    Close();
}

int UTTYResFile::Open(const char* path) {
    // Runs before the path is looked at, so a failed open, even with a null path, leaves the
    // reader closed.
    Close();
    if (!path) return 0;
    int fd = _posix_open(path, O_RDONLY, 0777);
    if (fd < 0) return 0;
    int64_t length = _posix_filelength(fd);
    if (length <= 0 || static_cast<uint64_t>(length) > SIZE_MAX) {
        _posix_close(fd);
        return 0;
    }
    size_t size = static_cast<size_t>(length);
    void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    _posix_close(fd);
    if (image == MAP_FAILED) return 0;
    return Open(static_cast<const TYResFileImage*>(image), size);
}

int UTTYResFile::Open(const TYResFileImage* image, size_t size) {
    // Stored before the checks, so that Close() on a refused header has the address and size to
    // unmap.
    _image = image;
    _size = size;
    if (!image) {
        Close();
        return 0;
    }
    if (!image->IsValid(size)) {
        Close();
        return 0;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(image);
    _root = load_u32(p + 16);
    _levels = 0;
    unsigned used = 0;
    // Levels take their bits from the top of the 16-bit number, and the first zero width ends
    // them. Widths 6, 5, 5, 0 give shifts 10, 5, 0 and masks 63, 31, 31; widths 0, 16, 0, 0 give
    // no level at all.
    for (int i = 0; i < 4 && p[12 + i] != 0; ++i) {
        used += p[12 + i];
        _width[i] = p[12 + i];
        _shift[i] = static_cast<uint8_t>(16 - used);
        _mask[i] = static_cast<uint16_t>((1u << _width[i]) - 1);
        ++_levels;
    }
    // Must precede the charset lookup, since find() refuses every number while _open is 0.
    _open = 1;
    _charset = nullptr;

    char text[96];
    if (GetString(RESFILE_MSG_CHARSET, text, sizeof text) != 0) {
        if (char* cut = strstr(text, ";language=")) {
            *cut = '\0';
            // "charset=" is eight characters; a shorter text names nothing.
            if (strlen(text) >= 8) _charset = UTLocale::GetCharsetInfoFromLabel(text + 8, CSLABEL_ANY);
        }
    }
    return 1;
}

void UTTYResFile::Close() {
    if (_image) munmap(const_cast<TYResFileImage*>(_image), _size);
    if (_fd >= 0) _posix_close(_fd);
    _fd = -1;
    _image = nullptr;
    _size = 0;
    _levels = 0;
    _root = 0;
    memset(_width, 0, sizeof _width);
    memset(_shift, 0, sizeof _shift);
    memset(_mask, 0, sizeof _mask);
    _open = 0;
    _charset = nullptr;
    _language = nullptr;
}

bool UTTYResFile::find(unsigned id, const unsigned char** text, size_t* count) const {
    if (!_open || !_image) return false;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(_image);
    uint64_t offset = _root;
    // With widths 8, 8 number 0x1234 reads entry 0x12 of the root table, then entry 0x34 of the
    // table that entry points to.
    unsigned n = id & 0xFFFFu;
    for (uint32_t i = 0; i < _levels; ++i) {
        // The sums are 64-bit, so an offset near 0xFFFFFFFF exceeds _size here instead of wrapping
        // to a small one.
        uint64_t entry = offset + 4ull * ((n >> _shift[i]) & _mask[i]);
        if (entry + 4 > _size) return false;
        offset = load_u32(base + entry);
        // A zero entry marks an absent number or an absent lower table.
        if (offset == 0) return false;
    }
    // After the last level the offset leads to the text: a 16-bit byte count, then the bytes. With
    // no level in use, that is the root itself.
    if (offset + 2 > _size) return false;
    size_t length = load_u16(base + offset);
    if (offset + 2 + length > _size) return false;
    *text = base + offset + 2;
    *count = length;
    return true;
}

size_t UTTYResFile::GetString(unsigned id, char* buffer, size_t size) {
    if (size == 0) return 0;
    const unsigned char* text;
    size_t count;
    if (!find(id, &text, &count)) return 0;
    size_t n = count < size - 1 ? count : size - 1;
    memcpy(buffer, text, n);
    // An empty text also returns 0, like a missing one, but leaves a terminator in the buffer.
    buffer[n] = '\0';
    return n;
}

size_t UTTYResFile::GetStringUTF16(unsigned, unsigned short* buffer, size_t size) {
    // Through bytes: the message source hands on its caller's buffer, at any address.
    if (size != 0) memset(buffer, 0, sizeof *buffer);
    return 0;
}

void UTTYResFile::get_resource_file_base_name(char* buffer, size_t size, const char* label, unsigned flags) {
    GetResourceFileBaseName(buffer, size, label, flags);
}

void UTTYResFile::GetResourceFileBaseName(char* buffer, size_t size, const char* label, unsigned flags) {
    if (size == 0) return;
    if (!label) label = "";
    const char* suffix = "";
    auto is = [](const CharsetInfo* cs, const char* iana) {
        // A null charset matches nothing, even when the IANA lookup comes back null too.
        return cs != nullptr && cs == UTLocale::GetCharsetInfoFromLabel(iana, CSLABEL_IANA);
    };
    if (strcmp(label, "ja") == 0 || strcmp(label, "zh") == 0) {
        const CharsetInfo* os = UTLocale::FindOSCharset(1);
        if (label[0] == 'j') {
            suffix = is(os, "Shift_JIS") || is(os, "Windows-31J") ? "_sjis"
                     : is(os, "EUC-JP")                           ? "_eucjis"
                                                                  : "_utf8";
        } else {
            suffix = is(os, "GB18030") || is(os, "GBK") ? "_cp936" : is(os, "GB2312") ? "_eucgb" : "_utf8";
        }
    } else if (strcmp(label, "de") == 0 || strcmp(label, "fr") == 0) {
        suffix = "_utf8";
    }
    // end and room carry the write position from piece to piece: "en" with the product flag grows
    // from dbrq, en, _kx, 17 and .res into dbrqen_kx17.res.
    char* end = buffer;
    size_t room = size;
    ut_strcpy(end, room, "dbrq", &end, &room);
    ut_strcat(end, room, label, &end, &room);
    if (flags & RESFILE_PRODUCT) ut_strcat(end, room, "_kx", &end, &room);
    ut_strcat(end, room, "17", &end, &room);
    ut_strcat(end, room, suffix, &end, &room);
    ut_strcat(end, room, ".res", &end, &room);
}
