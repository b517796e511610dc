// The collation of a connected database: its default collation, case and accent settings and
// stored order, read over an open embedded-SQL connection, as a UTCollation of the caller's.
#pragma once
#include <cstdint>

#include "esqlrt.h"
#include "utils/etc/collation.h"

// A new collation (release with ut_free_collation), or null when the database's collation
// cannot be read or memory is short. case_sensitive (optional): 1 when the database respects
// case. packed_order (optional): the database's stored 1280-byte order.
UTCollation* ut_load_collation(UTLocale* locale, _sqlca* sqlca, uint32_t* case_sensitive = nullptr,
                               a_packed_collation_order* packed_order = nullptr);
// Null is ignored.
void ut_free_collation(UTCollation* collation);
