// The words the tools accept as option values: table lock modes, yes, and the date-time format
// built from its parts. Kept apart from the file tools so that the synchronization client and the
// network streams read options the same way without reaching database files.
#pragma once

// 0 none, 1 share, 2 exclusive; 3 is a word the caller reports as rejected.
typedef int a_table_lock_mode;
// Compared ignoring case: yes/on/1/true/sh/share/s give 1, no/off/0/false give 0,
// ex/exclusive/e give 2; no text or any other word gives 3.
a_table_lock_mode ParseLockTableMode(const char* word);
int CompareLockTableModes(a_table_lock_mode a, a_table_lock_mode b);
// The full format when given, else the date format and the time format joined by a blank, else
// the default; allocated with ut_calloc (null when out of memory).
char* SetDateTimeFormat(const char* full, const char* date, const char* time);
// 1 only for the exact upper-case "YES".
int ProcessYesOrNo(const char* text);
