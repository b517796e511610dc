// Messages of the download.
#pragma once

enum : unsigned {
    kMsgDownloadDamaged = 8913,     // output 1015: the download is malformed or cut short
    kMsgDownloadFileWrite = 11289,  // output 1231: the copy into the download file failed
    kMsgDownloadSqlError = 8888,    // output 1401: SQLCODE, the server's text
    kMsgDownloadBuffered = 10399,   // output 1099: bytes of the download stored
};
