/*
 * Manages the element array's memory: the constructor only records sizes, and init or reinit
 * allocates.
 */
#include "dbtools/sync/download/variant_data.h"

#include <cstdlib>

VariantDataArray::VariantDataArray(int columns, int rows)
    : count_(columns * rows), columns_(columns), capacity_(columns * rows), rows_(rows) {}

bool VariantDataArray::init() {
    fini();
    current_ = 0;
    // An empty shape succeeds with elements_ left null.
    if (capacity_ <= 0) return true;
    elements_ = static_cast<VariantData*>(calloc(size_t(capacity_), sizeof(VariantData)));
    return elements_ != nullptr;
}

bool VariantDataArray::reinit(int columns, int rows) {
    const int need = columns * rows;
    count_ = need;
    columns_ = columns;
    rows_ = rows;
    if (need > capacity_ || elements_ == nullptr) {
        capacity_ = need;
        return init();
    }
    // The reused elements keep their old values and current_ its row, whereas init resets both.
    return true;
}

void VariantDataArray::fini() {
    free(elements_);
    elements_ = nullptr;
}
