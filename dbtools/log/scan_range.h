// The range of a scan given as text: a start and a stop log offset separated by a comma, either
// left out. The range read is shown through the callback.
#pragma once
#include <cstdint>

#include "kxtool.h"

// *start and *stop from the text (~0 for a part left out; a start left out then becomes 0).
// 0 when the text was read; 1 after a part that is not a number has been reported through the
// callback (both positions are then ~0 and nothing else is shown).
int DBSetScanRange(a_message_callback cb, const char* text, uint64_t* start, uint64_t* stop);
