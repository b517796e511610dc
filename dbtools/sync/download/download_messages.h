// Messages of the download.
#pragma once

enum : unsigned {
    kMsgDownloadDamaged = 8913,      // output 1015: the download is malformed or cut short
    kMsgDownloadNotWritten = 29927,  // output 1231 (s,s): the download file's name, the system's reason
    kMsgDownloadSqlError = 8888,     // output 1401: SQLCODE, the server's text
    kMsgDownloadReceiving = 10398,   // progress text: bytes of the download received so far
    kMsgDownloadBuffered = 10399,    // output 1099: bytes of the download stored
    kMsgDownloadIncomplete = 13828,  // output 1119: the download did not arrive whole
    kMsgRowValue = 25713,            // output 1426: column name, value text
    kMsgLongValue = 14168,           // output 1141: column name, the value's length
    kMsgHexLine = 25714,             // output 1427: hexadecimal digits
    kMsgHexFirstLine = 25715,        // output 1428: column name, hexadecimal digits
    kMsgHexMoreLine = 25716,         // output 1429: hexadecimal digits
};

// The download file and the restartable-download file (output numbers beside each).
enum : unsigned {
    kMsgDownloadFileCreate = 29926,       // 1232 (s,s) path, the system's reason
    kMsgDownloadFileMissing = 29928,      // 1232 (s) path
    kMsgDownloadFileUnread = 29929,       // 1232 (s,s) path, the system's reason
    kMsgDownloadFileRead = 11291,         // 1233
    kMsgFileNotDownloadFile = 11292,      // 1234
    kMsgFileNewerVersion = 11326,         // 1235 (u) version
    kMsgFileBadFlags = 11328,             // 1237 (u) flags
    kMsgFileCharset = 11329,              // 1238 (s,u,s,u) file's set and id, database's set and id
    kMsgFilePrecisionOfTimes = 11330,     // 1239 (u,u) file's, database's
    kMsgFileTableCount = 11331,           // 1240 (u,u) file's, orderer's
    kMsgFileColumnCount = 11334,          // 1241 (u,s,u) file's count, table, table's count
    kMsgFileNotNullable = 11301,          // 1243 (s,s) column, table
    kMsgFileNullable = 11333,             // 1242 (s,s)
    kMsgFileNotKey = 11303,               // 1245 (s,s)
    kMsgFileKey = 11302,                  // 1244 (s,s)
    kMsgFileDomain = 11304,               // 1246 (s,s,u) column, table, table's domain
    kMsgFileDomains = 11305,              // 1247 (u,u) table's, file's
    kMsgFilePrecision = 11306,            // 1248 (s,s)
    kMsgFileTablePrecision = 11307,       // 1249 (u,u)
    kMsgFileFilePrecision = 11308,        // 1250 (u,u)
    kMsgFileWidth = 11316,                // 1251 (s,s,u,u) column, table, table's, file's
    kMsgSubscriptionNewer = 19894,        // 1206 (s,s,s)
    kMsgFileTooOld = 11324,               // 1257
    kMsgSubscriptionRefusesFile = 19895,  // 1207 (s)
    kMsgFileTooNew = 11317,               // 1252
    kMsgFileStartsAt = 11318,             // 1253 (s)
    kMsgPublicationLastDownload = 11319,  // 1254 (s,s)
    kMsgSynchronizeFirst = 11320,         // 1255
    kMsgFileGenerationDiffers = 11322,    // 1256 (d,s,d)
    kMsgFileDeclined = 11282,             // 1259
    kMsgUploadUnconfirmed = 19900,        // 1212 (s)
    kMsgUploadAfterFile = 19896,          // 1208 (s,s,s)
    kMsgNeedNewerFile = 11277,            // 1258
    kMsgFileReading = 11312,              // 1268 (s)
    kMsgFileVersion = 11286,              // 1263 (u)
    kMsgFilePublications = 13335,         // 1271 (s)
    kMsgFileFlags = 11288,                // 1265 (u)
    kMsgFileCharsetIs = 11313,            // 1269 (s,u)
    kMsgFileTable = 11314,                // 1270 (s)
    kMsgFileGeneration = 19899,           // 1211 (s,d)
    kMsgFileCreated = 11310,              // 1267 (s)
    kMsgFileLastDownload = 13337,         // 1272 (s)
    kMsgFileNextLastDownload = 11309,     // 1266 (s)

    kMsgRestartCreated = 13829,        // 1120 (s) path
    kMsgRestartDeleted = 13830,        // 1121 (s) path
    kMsgRestartNone = 13831,           // 1122 (s) user
    kMsgRestartOpen = 13832,           // 1123 (s,s) path, user
    kMsgRestartNotRestart = 13833,     // 1124 (s,s)
    kMsgRestartNewer = 13834,          // 1125 (s,s)
    kMsgRestartScript = 13836,         // 1126 (s,s)
    kMsgRestartPublications = 13837,   // 1127 (s,s)
    kMsgRestartSavingResumed = 13842,  // 1128
    kMsgRestartUploadPending = 13843,  // 1129
    kMsgRestartNotBuffered = 18544,    // 1133
    kMsgRestartAcknowledged = 14132,   // 1135
    kMsgRestartCannotCreate = 13851,   // 1138 (s) path
    kMsgRestartContinuing = 15039,     // 1306 (s,s) user, path
    kMsgRestartUpdating = 15040,       // 1307 (s,s) path, user
    kMsgRestartDamaged = 29111,        // 1454 (s,s) path, user
    kMsgRestartNotWritten = 29975,     // 1231 (s,s) path, the system's reason
};
