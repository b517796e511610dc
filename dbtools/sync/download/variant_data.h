// The value array of downloaded rows: one element per column and row of a batch, each pointing
// at the buffer and indicator that a row operator bound to its statement, so that the decoders
// write the values where the statement reads them. Element (r, c) is number r x columns + c; the
// decoders work on the current row. Thread-compatible.
#pragma once
#include <cstdint>

#include "db/rowpack/rowpack.h"

// One value of a row.
struct VariantData {
    uint32_t domain;      // the column's domain code
    uint32_t bound_type;  // the domain the value is bound as (0: not bound)
    uint16_t length;      // buffer bytes after the u16 prefix; for decimals the precision
    uint16_t scale;       // decimals
    void* data;           // the buffer; for a long column the name of its connection variable
    int16_t* indicator;   // -1 null, 0 a value
    uint8_t flags;
    enum : uint8_t { NULLABLE = 1, BOUND = 2, LONG_NULL = 4 };
};

class VariantDataArray {
  public:
    VariantDataArray(int columns, int rows);
    ~VariantDataArray() { fini(); }
    VariantDataArray(const VariantDataArray&) = delete;
    VariantDataArray& operator=(const VariantDataArray&) = delete;

    // Allocates the elements, zeroed; false when memory is short.
    bool init();
    // Reshapes: new zeroed elements when the capacity is too small, else the same ones.
    bool reinit(int columns, int rows);
    void fini();

    int count() const { return count_; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int current_row() const { return current_; }
    void set_current_row(int r) { current_ = r; }
    VariantData* at(int row, int column) { return &elements_[row * columns_ + column]; }
    // The elements of the current row.
    VariantData* row() { return elements_ + current_ * columns_; }

  private:
    int count_, columns_, capacity_, current_ = 0, rows_;
    VariantData* elements_ = nullptr;
};

// Domain codes of the column metadata that the download treats by name.
enum : uint32_t {
    DOM_SMALLINT = 1,
    DOM_INTEGER = 2,
    DOM_NUMERIC = 3,
    DOM_FLOAT = 4,
    DOM_DOUBLE = 5,
    DOM_DATE = 6,
    DOM_CHAR = 7,
    DOM_CHAR2 = 8,
    DOM_VARCHAR = 9,
    DOM_LONG_VARCHAR = 10,
    DOM_BINARY = 11,
    DOM_LONG_BINARY = 12,
    DOM_TIMESTAMP = 13,
    DOM_TIME = 14,
    DOM_GEOMETRY = 16,
    DOM_TIMESTAMP_INTERNAL = 17,
    DOM_LONG = 18,  // the bound form of every long domain
    DOM_TINYINT = 19,
    DOM_BIGINT = 20,
    DOM_UNSIGNED_INT = 21,
    DOM_UNSIGNED_SMALLINT = 22,
    DOM_UNSIGNED_BIGINT = 23,
    DOM_BIT = 24,
    DOM_TIMESTAMP_TZ = 26,
    DOM_DECIMAL = 27,
    DOM_VARBINARY = 28,
    DOM_UUID = 29,
    DOM_VARBIT = 30,
    DOM_LONG_VARBIT = 31,
    DOM_XML = 32,
    DOM_NCHAR = 33,
    DOM_NCHAR2 = 34,
    DOM_NVARCHAR = 35,
    DOM_LONG_NVARCHAR = 36,
};

// Whether a domain's values travel after the row, in chunks.
inline bool IsLongDomain(uint32_t domain) {
    return RPKindForDomain(domain) == RPKind::kLong;
}
