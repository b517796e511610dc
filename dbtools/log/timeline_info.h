// Text of a timeline and the report of a header's timeline information.
#pragma once
#include <cstddef>

#include "dbfile/dbtools_vars.h"
#include "dbtools/log/readlog.h"
#include "kxtool.h"

// The UUID text, a blank and the creation time as "YYYY-MM-DD HH:NN:SS.SSSSSS+HH:NN" (UTC);
// the empty text when size is 70 or less.
void TimelineToString(const a_timeline_id& timeline, char* out, unsigned long size);
// Messages 29273 to 29282 for a header whose timeline fields are present (capability 40).
void DisplayTimelineInfo(a_message_callback cb, const a_dbtools_vars& vars);
