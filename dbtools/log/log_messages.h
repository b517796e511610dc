// Message numbers of the log readers (texts in resources/en.msg).
#pragma once

enum : unsigned {
    kMsgLogOpUnknown = 5459,        // (d) operation number
    kMsgLogPageId = 5404,           // page id differs
    kMsgLogNotLog = 5508,           // (s) file
    kMsgLogOpened = 5509,           // (s,s) file, start offset
    kMsgLogFileEnd = 5510,          // (s) position
    kMsgLogDirBad = 5538,           // (s) directory
    kMsgLogCantOpen = 5539,         // (s) file
    kMsgLogReading = 5541,          // (s) file
    kMsgLogReadingLive = 5542,      // (llu) start offset
    kMsgLogListing = 5543,          // (s) directory
    kMsgLogDeleteFailed = 5622,     // (s) path
    kMsgLogDeleted = 5623,          // (s) path
    kMsgLogDuplicate = 5625,        // (s) file
    kMsgLogDomain = 5590,           // (d) domain
    kMsgLogKxStore = 5638,          //
    kMsgLogVersion = 5639,          //
    kMsgLogNotJoined = 7980,        // (s,s) previous, next
    kMsgLogBeforeLive = 7981,       // (s) live start
    kMsgLogBeforeFirst = 8051,      // (s,s) first file, its start
    kMsgLogAfterLast = 8052,        // (s,s,s) last file, position, live start
    kMsgLogBetween = 8053,          // (s,s,s,s) previous, position, next, next start
    kMsgLogCantStart = 8054,        // (s) position
    kMsgLogMovedBack = 8349,        // (s) position
    kMsgLogColumn = 8550,           // a column number names no column
    kMsgLogDamagedAt = 8558,        // (s) position
    kMsgLogArticleState = 8773,     // (u,s) table id, operation start
    kMsgLogColumnType = 8784,       // (d) domain
    kMsgLogParmType = 8785,         // (d) type
    kMsgLogCheckpointChain = 9357,  // the chain holds another operation
    kMsgLogCapability = 9722,       // (s) bit number
    kMsgLogNotLive = 10938,         // (s) file
    kMsgLogUsedLength = 17392,      // used length out of bounds
    kMsgLogAbandoned = 29463,       // (s) timeline id
};
