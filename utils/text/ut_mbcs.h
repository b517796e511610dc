// How the text utilities learn the shape of multibyte characters.
// The string layer sits below the character-set code, so it reaches the operating-system
// character table and the collations through this table of functions instead of linking
// to them. Until the character-set code installs its own table, every text is single-byte.
#pragma once

class UTLocale;

struct UTMbcsFunctions {
    // True when the operating-system character set has lead bytes at all (callers may then
    // skip per-byte lookups).
    bool (*os_multibyte)();
    // Byte length (1 or 2) of the character that `lead` starts in the operating-system
    // character set.
    unsigned (*os_char_len)(unsigned char lead);
    // Fills lengths[b] with the byte length (1 to 4) of a character that starts with byte b
    // in the character set of a collation made over `locale`. False when no collation can be
    // made; the caller then steps by single bytes.
    bool (*locale_char_lengths)(UTLocale& locale, unsigned char lengths[256]);
};

// Installs a table (kept by pointer: it must outlive every use, normally a static; every
// member set). Null restores the single-byte defaults. Meant to be called while the library starts.
void ut_mbcs_set(const UTMbcsFunctions* fns);
// The table in force.
const UTMbcsFunctions& ut_mbcs();
