// Table pages (type 4): a row directory of u16 offsets at 28 (entry i at 28 + 2i), its size in
// bytes at 20 and the row count at 22; a row lies at 28 + its offset.
#pragma once
#include <cstdint>
#include <utility>

#include "dbfile/dbtools_vars.h"

// 0, or -29926 for an inconsistent directory, -29925 for a row offset outside the page (rows
// are checked when reading; strict also walks an inconsistent directory).
std::pair<int32_t, int32_t> PageVersionFixupEx(const a_dbtools_vars* vars, const void* page, bool reading,
                                               bool strict);
void add_free_space(const a_dbtools_vars* vars, void* page);
uint32_t remove_free_space(const a_dbtools_vars* vars, void* page);
