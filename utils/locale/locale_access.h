// What the language resources and the message source ask of the process-wide locale object:
// the operating system's character set and language (environment overrides honoured), the
// object itself, and the start of the operating-system character table.
// Until the locale object is built these come from a plain reading of the environment
// (KXCHARSET, KXLANG, then LC_ALL, LC_MESSAGES, LC_CTYPE, LANG) without the locale aliases.
#pragma once

struct CharsetInfo;
struct LanguageInfo;
class UTLocale;

// Never null: ISO_8859-1:1987 when nothing names a known character set.
const CharsetInfo* locale_os_charset();
// Never null: English when nothing names a known language.
const LanguageInfo* locale_os_language();
// The process-wide locale object.
UTLocale& locale_object();
// Fills the operating-system character table (once).
void locale_init_os_char_table();
