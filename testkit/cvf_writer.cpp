/*
 * Builds a conversion-table file in memory, then writes it out whole or cut short. The matrix
 * position is known only once the variable-length texts are in place, so the first word is patched
 * afterwards, and each table is appended before its cell is pointed at it.
 */
#include "testkit/cvf_writer.h"

#include <cstdio>

namespace testkit {
namespace {

void put_u32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

void append_u32(std::vector<unsigned char>& out, uint32_t v) {
    out.resize(out.size() + 4);
    put_u32(out, out.size() - 4, v);
}

}  // namespace

std::vector<unsigned char> CvfFile::bytes() const {
    std::vector<unsigned char> out;
    append_u32(out, 0);  // matrix offset, known below
    out.push_back(static_cast<unsigned char>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    // The override changes only the number written; the matrix keeps the width of the real label
    // list.
    const uint32_t n =
        count_override >= 0 ? static_cast<uint32_t>(count_override) : static_cast<uint32_t>(labels.size());
    append_u32(out, n);
    for (const std::string& l : labels) {
        out.push_back(static_cast<unsigned char>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    while (out.size() % 4 != 0) out.push_back(0);
    const size_t matrix = out.size();
    put_u32(out, 0, static_cast<uint32_t>(matrix));
    const size_t width = labels.size();
    out.resize(matrix + width * width * 4, 0);
    // Row and column must be below the label count. With two labels and the matrix at 44, the
    // first table starts at 60, and cell (1, 0) at 52 becomes 0x8000003C with the default flag
    // bits.
    for (const CvfCell& c : cells) {
        const size_t table = out.size();
        out.insert(out.end(), c.upper, c.upper + 128);
        put_u32(out, matrix + (static_cast<size_t>(c.row) * width + c.column) * 4,
                c.flag_bits | static_cast<uint32_t>(table));
    }
    return out;
}

bool CvfFile::write(const std::string& path, int64_t limit) const {
    std::vector<unsigned char> b = bytes();
    if (limit >= 0 && static_cast<size_t>(limit) < b.size()) b.resize(static_cast<size_t>(limit));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace testkit
