/*
 * Converts text between two single-byte character sets through a 256-byte table, and reads the
 * upper halves of such tables from a conversion-table file. The converter asks for its table once,
 * on construction, and afterwards only indexes it. The file side gets a path from a replaceable
 * locator, reads the header and labels in sequence, then jumps to one matrix cell and to the 128
 * bytes it points to. A failure at any of these steps gives false, and the output array then holds
 * nothing usable.
 */
#include "utils/locale/conv/bytemap_converter.h"

#include <fcntl.h>

#include <cstring>

#include "utils/locale/conv/charset_tables.h"
#include "utils/os/posix_io.h"
#include "utils/os/prodfile.h"

// ---- Byte map -------------------------------------------------------------------------------

BytemapCharsetConverter::BytemapCharsetConverter(UTLocale* locale, const CharsetInfo* target,
                                                 const CharsetInfo* source)
    : CharsetConverterBase(locale, target, source), _table(nullptr) {
    if (source != nullptr && target != nullptr && source->is_single_byte() && target->is_single_byte())
        _table = locale_conversion_table(locale, target, source, 1, 1);
    _valid = _table != nullptr;
}

void BytemapCharsetConverter::Reset() {}

void BytemapCharsetConverter::close() {
    // The locale's cache owns the table, so the pointer is dropped and not freed.
    _table = nullptr;
    _valid = 0;
}

// One byte in gives one byte out, so the shorter of the two buffers sets the count. With 5 bytes
// of input and room for 3, it converts 3, moves both pointers by 3 and returns CONV_MORE; the
// caller goes on from there. Empty input is CONV_DONE.
int BytemapCharsetConverter::ContinueConvert(PivotBuffer&, void** outp, const void* out_end, const void** inp,
                                             const void* in_end, unsigned) {
    unsigned char* o = static_cast<unsigned char*>(*outp);
    const unsigned char* i = static_cast<const unsigned char*>(*inp);
    const size_t left = static_cast<size_t>(static_cast<const unsigned char*>(in_end) - i);
    size_t n = static_cast<size_t>(static_cast<const unsigned char*>(out_end) - o);
    if (left < n) n = left;
    if (_table != nullptr) {
        for (size_t k = 0; k < n; ++k) o[k] = _table[i[k]];
    } else {
        std::memcpy(o, i, n);  // closed: nothing to map with
    }
    *outp = o + n;
    *inp = i + n;
    return n < left ? CONV_MORE : CONV_DONE;
}

// ---- Conversion-table file ------------------------------------------------------------------

namespace {

// The file is installed beside the language resource files and found the same way.
bool product_cvf_locator(char* path, size_t size) {
    return LS_QualifySqlTessFile(LS_KIND_RESOURCE, "sqltess.cvf", path, size, defaultQualifyCB) != 0;
}

a_cvf_locator g_locator = product_cvf_locator;

// Sequential reads through a small buffer; any short read is a failure of the file.
class CvfReader {
  public:
    explicit CvfReader(int fd) : _fd(fd) {}
    bool read(void* out, size_t n) {
        unsigned char* dst = static_cast<unsigned char*>(out);
        while (n > 0) {
            // The unread bytes are _buf[_pos.._end). Both start at 0, so the first read fills the
            // buffer, and a request larger than the buffer goes round this loop several times.
            if (_pos == _end) {
                int32_t got = _posix_read(_fd, _buf, sizeof _buf);
                if (got <= 0) return false;
                _pos = 0;
                _end = static_cast<size_t>(got);
            }
            size_t take = _end - _pos < n ? _end - _pos : n;
            std::memcpy(dst, _buf + _pos, take);
            _pos += take;
            dst += take;
            n -= take;
        }
        return true;
    }
    bool read_u32(uint32_t* v) {
        unsigned char b[4];
        if (!read(b, 4)) return false;
        *v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return true;
    }
    bool read_u8(unsigned* v) {
        unsigned char b;
        if (!read(&b, 1)) return false;
        *v = b;
        return true;
    }

  private:
    int _fd;
    unsigned char _buf[4096];
    size_t _pos = 0;
    size_t _end = 0;
};

bool contains(const unsigned char* text, size_t length, const char* what) {
    const size_t n = std::strlen(what);
    // Adding n on the left avoids length - n, which would wrap round when the text is shorter than
    // the word sought.
    for (size_t i = 0; i + n <= length; ++i)
        if (std::memcmp(text + i, what, n) == 0) return true;
    return false;
}

// Labels number both the rows (source) and the columns (target) of a matrix of 4-byte cells. With
// 3 labels, source at 1 and target at 2, the cell lies (1 * 3 + 2) * 4 = 20 bytes after the start
// of the matrix.
bool read_table(int fd, unsigned char* upper, const CharsetInfo* target, const CharsetInfo* source) {
    CvfReader r(fd);
    uint32_t matrix = 0, count = 0;
    unsigned length = 0;
    unsigned char text[256];
    if (!r.read_u32(&matrix) || !r.read_u8(&length) || length == 0 || !r.read(text, length)) return false;
    if (!contains(text, length, "version=2;")) return false;
    if (!r.read_u32(&count) || count == 0) return false;

    const uint64_t none = UINT64_MAX;
    uint64_t row = none, column = none;
    char label[256];
    // Stops once both sets are found; the labels left unread do not matter, since the matrix is
    // reached by its offset.
    for (uint32_t k = 0; k < count && (row == none || column == none); ++k) {
        unsigned n = 0;
        if (!r.read_u8(&n) || n == 0 || !r.read(label, n)) return false;
        // n comes from one byte, so it is at most 255 and the terminator fits.
        label[n] = '\0';
        const CharsetInfo* cs = UTLocale::GetCharsetInfoFromLabel(label, CSLABEL_ANY);
        // A label the catalogue does not know still takes up its index, because k counts it.
        if (cs == nullptr) continue;
        if (row == none && cs == source) row = k;
        if (column == none && cs == target) column = k;
    }
    if (row == none || column == none) return false;

    // Both indexes are below count (< 2^32), so the offset fits in 64 bits.
    const uint64_t offset = matrix + (row * count + column) * 4;
    // Positioned reads ignore how far the buffered reader has run ahead in the file.
    unsigned char cell_bytes[4];
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        _posix_pread(fd, cell_bytes, 4, static_cast<int64_t>(offset)) != 4)
        return false;
    const uint32_t cell = cell_bytes[0] | (cell_bytes[1] << 8) | (cell_bytes[2] << 16) |
                          (static_cast<uint32_t>(cell_bytes[3]) << 24);
    // Either of the top two bits marks a cell that has a table; the low 30 bits are its file
    // offset. A cell of 0x80000400 means 128 bytes at 0x400.
    if ((cell & 0xC0000000u) == 0) return false;
    return _posix_pread(fd, upper, 128, static_cast<int64_t>(cell & 0x3FFFFFFFu)) == 128;
}

}  // namespace

void cvf_set_locator(a_cvf_locator locator) {
    g_locator = locator ? locator : product_cvf_locator;
}

bool read_cvf_conversion_table_file(const char* path, unsigned char* upper, const CharsetInfo* target,
                                    const CharsetInfo* source) {
    if (path == nullptr || upper == nullptr || target == nullptr || source == nullptr) return false;
    int fd = _posix_open(path, O_RDONLY, 0);
    if (fd < 0) return false;
    bool ok = read_table(fd, upper, target, source);
    _posix_close(fd);
    return ok;
}

bool read_cvf_conversion_table(unsigned char* upper, const CharsetInfo* target, const CharsetInfo* source) {
    char path[4096];
    a_cvf_locator locate = g_locator;
    if (locate == nullptr || !locate(path, sizeof path)) return false;
    // Terminates the path even if a locator filled the whole buffer.
    path[sizeof path - 1] = '\0';
    return read_cvf_conversion_table_file(path, upper, target, source);
}
