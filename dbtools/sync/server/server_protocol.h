// The control protocol of the server mode, without sockets or threads: the command letters, the
// parser that assembles one command from bytes as they arrive, the credentials codec, and the
// numbers and names of the event and response codes. Everything here is pure and reentrant.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum SYNCOP : uint32_t {
    SYNCOP_UNKNOWN = 0,
    SYNCOP_INVALID = 1,
    SYNCOP_BYE = 2,
    SYNCOP_CANCEL_SYNC = 3,
    SYNCOP_HELLO = 4,
    SYNCOP_PING = 5,
    SYNCOP_SET_VERBOSITY = 6,
    SYNCOP_SHUTDOWN = 7,
    SYNCOP_SYNC = 8,
    SYNCOP_AUTH = 9,
    SYNCOP_GETPID = 10,
    SYNCOP_NO_PROFILE_SYNC = 11,
    SYNCOP_PROPERTY = 12,
};

// "UNKNOWN" for a value outside the table.
const char* SyncOpName(uint32_t op);

// The longest parameter line accepted; a longer one ends the connection (it would otherwise let a
// peer make the reader hold any amount of memory).
constexpr size_t kServerMaxLine = 16384;

// One command as it is assembled by a reader.
struct OpData {
    uint32_t op = SYNCOP_UNKNOWN;
    std::string lines[2];
    char tag[5] = {};
    uint32_t tag_read = 0;
    uint32_t lines_read = 0;
    uint32_t lines_expected = 0;
    void Reset();
};

enum ServerParseResult { PARSE_NEED_MORE = 0, PARSE_COMPLETE = 1, PARSE_LINE_TOO_LONG = 2 };

// Consumes bytes from the front of data[0..size) into op and says how many it took. A final CR that
// may pair with an LF of the next receive is left unconsumed. Stops at the end of a complete command
// (the bytes after it are the next command's).
ServerParseResult ServerParseCommand(OpData* op, const char* data, size_t size, size_t* consumed);

// Credentials: the user id and the password, each with its zero byte, scrambled by a key stream
// and written four characters for every three bytes.
void SyncServerSetCredentialKey(uint32_t key);  // a setting; tests and deployments may change it
uint32_t SyncServerCredentialKey();
std::string SyncServerEncodeCredentials(const std::string& user, const std::string& password);
// False when the text's length is no multiple of 4 or a character is outside the alphabet.
// user and password are what the decoded bytes hold up to their zero bytes.
bool SyncServerDecodeCredentials(const char* text, size_t length, std::string* user, std::string* password);
// A credential that may be placed into a connect string: not empty (for the user), no control
// bytes, no item separator.
bool SyncServerCredentialIsPlain(const std::string& text, bool may_be_empty);

// The event number of a two-letter code (1001 for any other pair), and its event-type name (null
// for an unknown pair) through name when it is not null.
uint32_t CharToOpcode(char first, char second, const char** name);
