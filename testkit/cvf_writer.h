// Writes conversion-table files ("sqltess.cvf") for tests, from the layout in docs/formats.md:
// u32 matrix offset, u8 header length and header text, u32 label count, the labels (u8 length
// and bytes), then the N x N matrix of u32 cells and the 128-byte tables the cells point at.
// Integers are little-endian.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct CvfCell {
    uint32_t row;     // index of the source label
    uint32_t column;  // index of the target label
    unsigned char upper[128];
    uint32_t flag_bits = 0x80000000u;  // top bits of the cell; 0 writes a cell without a table
};

struct CvfFile {
    std::string header = "kx conversion tables;version=2;";
    std::vector<std::string> labels;
    std::vector<CvfCell> cells;
    // When set, the label count written instead of labels.size().
    int64_t count_override = -1;

    std::vector<unsigned char> bytes() const;
    // Writes bytes() (cut to at most `limit` bytes when limit >= 0). False on an I/O error.
    bool write(const std::string& path, int64_t limit = -1) const;
};

}  // namespace testkit
