// Writing a database's collation into a text file: the sort position of every byte with its case
// variants, the bytes that start characters of one to four bytes, and the space, digit and letter
// bytes. Thread-compatible (one record per call).
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

#include "kxtool.h"
#include "utils/locale/catalogue/catalogue.h"

// The collation the title names: the catalogue's row when it knows the label, else the labels the
// database's mappings give (empty when it has none).
struct a_collation_mapping {
    const CollationInfo* info = nullptr;
    std::string label, cs_label, case_label, caseless_label, jdk_label;
};

int CollateDatabase(a_collate_parms* parms);

// The five tables from a stored order of `length` bytes (null: none): 1280 bytes give them all,
// 1024 the first four, 256 the sort positions, none the default order; the rest are derived.
// False for any other length.
bool BuildCollateTables(const unsigned char* order, size_t length, a_packed_collation_order* out);

// Emitters: 0 written, non-zero when the file refused the write.
int EmitChar(FILE* f, unsigned char byte, bool hex_high);
int EmitCharSeparator(FILE* f);
int EmitDestLabel(FILE* f, int position);
int EmitLabelSeparator(FILE* f);
// The short label when position follows directly on previous (-1: nothing written yet).
int EmitOptionalLabel(FILE* f, int position, int previous);
int EmitNL(FILE* f);
int EmitCollationLabel(FILE* f, const char* label, const char* name, const a_collation_mapping& mapping);
int WriteCharacterProperty(FILE* f, const unsigned char* properties, const char* name, unsigned char bit);
// The sort positions, encodings and properties sections.
int EmitCollationBody(FILE* f, const a_packed_collation_order& tables, bool empty_positions, bool hex_high);
