// Messages of the download.
#pragma once

enum : unsigned {
    kMsgDownloadDamaged = 8913,     // output 1015: the download is malformed or cut short
    kMsgDownloadFileWrite = 11289,  // output 1231: the copy into the download file failed
    kMsgDownloadSqlError = 8888,    // output 1401: SQLCODE, the server's text
    kMsgDownloadBuffered = 10399,   // output 1099: bytes of the download stored
    kMsgRowValue = 25713,           // output 1426: column name, value text
    kMsgLongValue = 14168,          // output 1141: column name, the value's length
    kMsgHexLine = 25714,            // output 1427: hexadecimal digits
    kMsgHexFirstLine = 25715,       // output 1428: column name, hexadecimal digits
    kMsgHexMoreLine = 25716,        // output 1429: hexadecimal digits
};
