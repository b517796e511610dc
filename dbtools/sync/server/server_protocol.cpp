/*
 * Turns the bytes of a control connection into commands and back-end codes without touching a
 * socket. ServerParseCommand can be called again and again with whatever has arrived; its progress
 * lives in the OpData, which needs Reset before the next command. The credentials codec is
 * separate: both directions run through the same key stream and alphabet, and share the key held
 * in g_key, so they agree only while that key is unchanged.
 */
#include "dbtools/sync/server/server_protocol.h"

#include <atomic>
#include <cstring>

namespace {

// lines is how many CR LF ended lines follow the tag. It may not exceed 2, the size of
// OpData::lines.
struct CommandRow {
    char letters[3];
    uint32_t op;
    uint32_t lines;
};
constexpr CommandRow kCommands[] = {
    {"BY", SYNCOP_BYE, 0},           {"CS", SYNCOP_CANCEL_SYNC, 2},
    {"HE", SYNCOP_HELLO, 1},         {"PI", SYNCOP_PING, 0},
    {"SV", SYNCOP_SET_VERBOSITY, 1}, {"SD", SYNCOP_SHUTDOWN, 1},
    {"SY", SYNCOP_SYNC, 2},          {"AC", SYNCOP_AUTH, 2},
    {"RP", SYNCOP_GETPID, 0},        {"SU", SYNCOP_NO_PROFILE_SYNC, 1},
    {"SP", SYNCOP_PROPERTY, 2},
};

// Indexed by the SYNCOP value itself, so the order must follow the enum.
constexpr const char* kOpNames[] = {
    "SYNCOP_UNKNOWN", "SYNCOP_INVALID",         "SYNCOP_BYE",      "SYNCOP_CANCEL_SYNC", "SYNCOP_HELLO",
    "SYNCOP_PING",    "SYNCOP_SET_VERBOSITY",   "SYNCOP_SHUTDOWN", "SYNCOP_SYNC",        "SYNCOP_AUTH",
    "SYNCOP_GETPID",  "SYNCOP_NO_PROFILE_SYNC", "SYNCOP_PROPERTY"};

// 64 characters, each once; their order is the program's own.
constexpr char kAlphabet[] = "k7Qz2RmT9xWb4HvLc1NpY8sJd0GfKe5UaX3rPh6ZtBgM_yVnCqEwS-jDuFiAoIlO";
static_assert(sizeof kAlphabet == 65);

// Atomic because it may be set while other threads encode or decode; each codec call reads it once
// and keeps that value throughout.
std::atomic<uint32_t> g_key{0x5A17C3E9u};

// Gives the position in kAlphabet, or -1 for a foreign character. The table is filled with -1
// first because 0 is a valid position, that of 'k'.
int alphabet_value(char c) {
    static const auto table = [] {
        struct T {
            signed char v[256];
        } t{};
        memset(t.v, -1, sizeof t.v);
        for (int i = 0; i < 64; ++i)
            t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return table.v[static_cast<unsigned char>(c)];
}

// The key stream: xorshift over the 32-bit key, one byte per step.
void scramble(std::string* bytes, uint32_t key) {
    // Xorshift never leaves zero, so a zero key would leave the bytes as they were. Since the
    // stream is XORed in, a second run with the same key restores the input.
    uint32_t s = key ? key : 0x9E3779B9u;
    for (char& ch : *bytes) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        ch = static_cast<char>(static_cast<unsigned char>(ch) ^ (s & 0xFF));
    }
}

}  // namespace

const char* SyncOpName(uint32_t op) {
    return op < sizeof kOpNames / sizeof kOpNames[0] ? kOpNames[op] : "UNKNOWN";
}

void OpData::Reset() {
    op = SYNCOP_UNKNOWN;
    for (std::string& l : lines) {
        l.clear();
        // clear() keeps the capacity, so one long line would otherwise hold its memory for later
        // commands.
        if (l.capacity() > 512) l.shrink_to_fit();
    }
    memset(tag, 0, sizeof tag);
    tag_read = lines_read = lines_expected = 0;
}

// The two letters, the 4-byte tag and each line may arrive split over several calls; the caller
// drops the consumed bytes and presents the rest again with new data. Given "PIabcdSY", it takes 6
// bytes and reports PARSE_COMPLETE, leaving "SY".
ServerParseResult ServerParseCommand(OpData* op, const char* data, size_t size, size_t* consumed) {
    size_t at = 0;
    *consumed = 0;
    if (op->op == SYNCOP_UNKNOWN) {
        if (size < 2) return PARSE_NEED_MORE;
        // Unknown letters still take their tag and then complete with no lines, so the caller sees
        // SYNCOP_INVALID together with the tag.
        op->op = SYNCOP_INVALID;
        op->lines_expected = 0;
        for (const CommandRow& c : kCommands) {
            if (c.letters[0] == data[0] && c.letters[1] == data[1]) {
                op->op = c.op;
                op->lines_expected = c.lines;
                break;
            }
        }
        at = 2;
    }
    if (!op->tag_read) {
        if (size - at < 4) {
            *consumed = at;
            return PARSE_NEED_MORE;
        }
        memcpy(op->tag, data + at, 4);
        op->tag[4] = '\0';
        op->tag_read = 1;
        at += 4;
    }
    while (op->lines_read < op->lines_expected && size - at >= 2) {
        std::string& line = op->lines[op->lines_read];
        const char* p = data + at;
        const size_t left = size - at;
        const char* end = nullptr;
        for (const char* q = p;
             (q = static_cast<const char*>(memchr(q, '\r', left - static_cast<size_t>(q - p)))); ++q) {
            // A CR in the last byte cannot be judged yet. Stopping here also keeps q[1] and the
            // next memchr inside the data.
            if (static_cast<size_t>(q - p) + 1 >= left) break;
            if (q[1] == '\n') {
                end = q;
                break;
            }
        }
        size_t take = end ? static_cast<size_t>(end - p) : left;
        // With "ab\r" left, "ab" is stored and the CR stays unconsumed. At least two bytes are
        // left here, so take is never 0.
        if (!end && p[left - 1] == '\r') --take;  // may pair with the next receive's LF
        // Counts what earlier calls stored plus this piece, without the CR LF.
        if (line.size() + take > kServerMaxLine) {
            *consumed = at;
            return PARSE_LINE_TOO_LONG;
        }
        if (line.capacity() < line.size() + take + 1) line.reserve(line.size() + take + 512);
        line.append(p, take);
        at += take;
        if (end) {
            at += 2;
            ++op->lines_read;
        } else {
            break;
        }
    }
    *consumed = at;
    return op->lines_read >= op->lines_expected ? PARSE_COMPLETE : PARSE_NEED_MORE;
}

void SyncServerSetCredentialKey(uint32_t key) {
    g_key = key;
}
uint32_t SyncServerCredentialKey() {
    return g_key;
}

// User "ab" and password "c" make 5 bytes with their zeros, padded to 6 and written as 8
// characters. The padding keeps bytes[i + 2] in range and reads back as zeros behind the password.
std::string SyncServerEncodeCredentials(const std::string& user, const std::string& password) {
    std::string bytes = user;
    bytes.push_back('\0');
    bytes += password;
    bytes.push_back('\0');
    while (bytes.size() % 3) bytes.push_back('\0');
    scramble(&bytes, g_key);
    std::string out;
    out.reserve(bytes.size() / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        // Highest six bits first: scrambled bytes 0, 0, 65 give positions 0, 0, 1, 1, written
        // "kk77".
        for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
    }
    std::fill(bytes.begin(), bytes.end(), '\0');
    return out;
}

// Both outputs are cleared first, so a failure leaves them empty. True speaks only of length and
// alphabet: another key also yields true, with other bytes, and an empty text yields two empty
// strings.
bool SyncServerDecodeCredentials(const char* text, size_t length, std::string* user, std::string* password) {
    user->clear();
    password->clear();
    if (length % 4) return false;
    std::string bytes;
    bytes.reserve(length / 4 * 3 + 1);
    for (size_t i = 0; i < length; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int d = alphabet_value(text[i + k]);
            if (d < 0) {
                std::fill(bytes.begin(), bytes.end(), '\0');
                return false;
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        bytes.push_back(static_cast<char>(v >> 16));
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v));
    }
    scramble(&bytes, g_key);
    bytes.push_back('\0');  // both texts always end
    const size_t u = strlen(bytes.c_str());
    user->assign(bytes.c_str(), u);
    // If the only zero is the one added above, there is no second text and password stays empty.
    if (u + 1 < bytes.size()) password->assign(bytes.c_str() + u + 1);
    std::fill(bytes.begin(), bytes.end(), '\0');
    return true;
}

bool SyncServerCredentialIsPlain(const std::string& text, bool may_be_empty) {
    if (text.empty()) return may_be_empty;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, are not taken for control bytes.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == ';') return false;
    return true;
}

// These letters are a different set from kCommands: "PI" is a progress index here but a ping
// there.
uint32_t CharToOpcode(char first, char second, const char** name) {
    struct Row {
        char letters[3];
        uint32_t number;
        const char* name;
    };
    static constexpr Row kRows[] = {
        {"ER", 1, "DBSC_EVENTTYPE_ERROR_MSG"},
        {"WA", 2, "DBSC_EVENTTYPE_WARNING_MSG"},
        {"MG", 3, "DBSC_EVENTTYPE_INFO_MSG"},
        {"PI", 4, "DBSC_EVENTTYPE_PROGRESS_INDEX"},
        {"PT", 6, "DBSC_EVENTTYPE_PROGRESS_TEXT"},
        {"TI", 7, "DBSC_EVENTTYPE_TITLE"},
        {"SS", 8, "DBSC_EVENTTYPE_SYNC_START"},
        {"SD", 9, "DBSC_EVENTTYPE_SYNC_DONE"},
        {"MC", 10, "DBSC_EVENTTYPE_VZ_CONNECT"},
        {"UC", 11, "DBSC_EVENTTYPE_UPLOAD_COMMITTED"},
        {"DC", 12, "DBSC_EVENTTYPE_DOWNLOAD_COMMITTED"},
        {"UT", 13, "DBSC_EVENTTYPE_UPLOAD_START"},
        {"US", 14, "DBSC_EVENTTYPE_UPLOAD_SENT"},
        {"DS", 15, "DBSC_EVENTTYPE_DOWNLOAD_START"},
        {"PR", 1002, "DBSC_EVENTTYPE_PING"},
        {"HR", 1003, "DBSC_EVENTTYPE_HELLO"},
        {"CS", 1004, "DBSC_EVENTTYPE_CANCEL"},
        {"AR", 1005, "DBSC_EVENTTYPE_AUTH"},
        {"SA", 1006, "DBSC_EVENTTYPE_SYNC_ACK"},
        {"ZA", 1007, "DBSC_EVENTTYPE_SHUTDOWN_ACK"},
        {"ZZ", 1008, "DBSC_EVENTTYPE_SHUTTING_DOWN"},
        {"ID", 1009, "DBSC_EVENTTYPE_PID"},
    };
    for (const Row& r : kRows) {
        if (r.letters[0] == first && r.letters[1] == second) {
            if (name) *name = r.name;
            return r.number;
        }
    }
    if (name) *name = nullptr;
    return 1001;
}
