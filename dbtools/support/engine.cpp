/*
 * Carries one database connection for the administration tools, from starting the client runtime
 * to statements, error reports and text conversion between character sets. The calls share one
 * communication area: its sqlcode is how a failed step reaches the error report, which may itself
 * rewrite that code. Connecting starts the runtime on demand and must come before a statement is
 * sent. A connect string generated for a utility server can leave a password file behind, which
 * stays until a connect attempt has run, another string is generated or the object ends.
 */
#include "dbtools/support/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dbtools/support/random_source.h"
#include "dbtools/support/sqlhelpers.h"
#include "frame/connect.h"
#include "frame/frame.h"
#include "frame/messages.h"
#include "frame/server_messages.h"
#include "frame/std_messages.h"
#include "utils/codec/temp_name.h"
#include "utils/config/connect_string.h"
#include "utils/os/paths.h"
#include "utils/os/posix_io.h"
#include "utils/text/ut_str.h"

an_engine::an_engine(a_message_callback error_cb) : an_engine(error_cb, nullptr) {}

an_engine::an_engine(a_message_callback error_cb, a_message_callback message_cb, bool warnings_only)
    : _errorrtn(error_cb), _msgrtn(message_cb), _warnings_only(warnings_only) {}

// The connection is closed while the runtime is still up, and db_fini runs only if db_init
// succeeded. Forwarding is stopped here as well because a failed Connect leaves it on and
// Disconnect is then skipped.
an_engine::~an_engine() {
    if (_connected) Disconnect();
    StopServerMessages(&_ca);
    if (_started) db_fini(&_ca);
    RemoveArgumentFile();
}

unsigned int an_engine::Init() {
    // Connect comes through here on each attempt, so a runtime that is already up counts as
    // success and is not initialised twice.
    if (_started) return 1;
    if (!db_init(&_ca)) {
        MessageByID(_errorrtn, 6321);
        return 0;
    }
    _started = 1;
    db_interface_option(&_ca, DB_OPTION_CLIENT_ID, dbtools_client_id.load());
    return 1;
}

unsigned int an_engine::Connect(const char* connect) {
    if (_connected || !Init()) return 0;
    // Set up before the connection is made, so that messages sent while connecting can reach the
    // callback too.
    ForwardServerMessages(&_ca, _msgrtn, _warnings_only);
    const bool made = ToolsStringConnect(&_ca, connect) != 0;
    // The password file of a started server has served its purpose.
    RemoveArgumentFile();
    if (made) {
        // A positive sqlcode is only a warning and still counts as connected; a negative one falls
        // through to GetError.
        if (_ca.sqlcode >= 0) {
            _connected = 1;
            if (!db_get_property(&_ca, DB_PROP_CLIENT_CHARSET, _charset, sizeof _charset)) _charset[0] = 0;
            return 1;
        }
    }
    GetError();
    return 0;
}

unsigned int an_engine::Disconnect() {
    StopServerMessages(&_ca);
    if (!_connected) return 1;
    // On failure _connected stays 1, so the call can be repeated; forwarding has already stopped
    // by then.
    if (!ToolsStringDisconnect(&_ca, nullptr)) return 0;
    _connected = 0;
    return 1;
}

unsigned int an_engine::SendStmt(const char* sql, unsigned int report) {
    if (!_connected) return 0;
    dbpp_prepare_exec_drop(&_ca, sql, nullptr, nullptr);
    if (report) GetError();
    return _ca.sqlcode >= 0 ? 1 : 0;
}

unsigned int an_engine::FetchUint32(const char* sql, unsigned int* out, unsigned int report) {
    if (!_connected) return 0;
    unsigned short stmt = 0;
    uint32_t value = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) {
        _ca.sqlcode = SQLE_NO_MEMORY;
    } else {
        d->sqld = 1;
        d->sqlvar[0].sqltype = ESQL_TYPE_UNSINT;
        d->sqlvar[0].sqllen = sizeof value;
        d->sqlvar[0].sqldata = &value;
        dbpp_prepare_describe_16(&_ca, "engconn", &stmt, sql, nullptr, nullptr, 0);
        // Each step runs only if the one before it left no error, so the code of the first failure
        // survives for the report and the final check.
        if (_ca.sqlcode >= 0) {
            dbpp_declare(&_ca, "CURS", "engconn", &stmt, 0);
            if (_ca.sqlcode >= 0) dbpp_open(&_ca, "CURS", nullptr, 0, 0);
            if (_ca.sqlcode >= 0) dbpp_fetch(&_ca, "CURS", DB_FETCH_RELATIVE, 1, d, 0, 0);
            if (_ca.sqlcode >= 0) dbpp_close(&_ca, "CURS");
            if (_ca.sqlcode >= 0) dbpp_dropstmt(&_ca, "engconn", &stmt);
        }
        free_sqlda(d);
    }
    if (report) GetError();
    // Stricter than SendStmt: a warning also gives 0. The value was fetched into a local, so *out
    // changes only on success.
    if (_ca.sqlcode != 0) return 0;
    *out = value;
    return 1;
}

// Reports the current sqlcode through the error callback. A run of SQLE_NOT_SUPPORTED is reported
// once: code 0 returns before the flag is touched, so successful statements in between do not end
// the run, while another nonzero code does.
void an_engine::GetError() {
    if (!_started || _ca.sqlcode == 0) return;
    // Owns the converted text that the pointer below refers to, so it has to live until the
    // message is sent.
    const std::string whole = OSText(RuntimeErrorText(&_ca));
    const char* text = whole.c_str();
    const int32_t code = _ca.sqlcode;
    if (code == SQLE_NOT_SUPPORTED) {
        if (_shown_134) return;
        _shown_134 = 1;
        MessageByID(_errorrtn, 5558, code, text);
        return;
    }
    _shown_134 = 0;
    // Recorded as an interruption without a message; callers that read sqlcode afterwards see
    // SQLE_INTERRUPTED.
    if (code == -302) {
        _ca.sqlcode = SQLE_INTERRUPTED;
        return;
    }
    if (code == SQLE_INTERRUPTED) return;
    if (code > 0)
        MessageByID(_errorrtn, 13971, text);
    else
        MessageByID(_errorrtn, 5558, code, text);
}

// Returns either buffer or the original pointer, so callers must use the result and not read
// buffer directly. Without a connection no character set is known and the text passes unchanged.
const char* an_engine::OSText(const char* text, char* buffer, size_t size) const {
    return _connected && TextToOSCharset(_charset, text, buffer, size) ? buffer : text;
}

std::string an_engine::OSText(const std::string& text) const {
    return _connected ? TextToOSCharset(_charset, text) : text;
}

const char* an_engine::ConnectionText(const char* text, char* buffer, size_t size) const {
    return _connected && TextFromOSCharset(_charset, text, buffer, size) ? buffer : text;
}

// The caller provides len + 1 bytes. Each accepted byte picks one character: 61 gives 'Z', 62
// wraps to 'a', and 247 gives 'Z' again, so each character has exactly four byte values. If
// dropped bytes leave the password short, another 64 are drawn.
bool MakeUtilityPassword(char* out, size_t len) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    size_t n = 0;
    unsigned char bytes[64];
    while (n < len) {
        if (!ToolsRandomBytes(bytes, sizeof bytes)) {
            explicit_bzero(out, len);
            return false;
        }
        // 248 is the largest multiple of 62 below 256: bytes above it are dropped, so every
        // character is equally likely.
        for (size_t i = 0; i < sizeof bytes && n < len; ++i)
            if (bytes[i] < 248) out[n++] = kAlphabet[bytes[i] % 62];
    }
    explicit_bzero(bytes, sizeof bytes);
    out[len] = '\0';
    return true;
}

// Forgets the name after the attempt, so a repeated call does nothing.
void an_engine::RemoveArgumentFile() {
    if (_arg_file.empty()) return;
    _posix_unlink(_arg_file.c_str());
    _arg_file.clear();
}

unsigned int an_engine::GenerateConnectString(char* out, unsigned long size, const char* engine_base,
                                              const char* start_line, unsigned short page_size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    char pages[8];
    snprintf(pages, sizeof pages, "%u", static_cast<unsigned>(page_size));
    char engine[48];
    // At most 39 characters of the base plus the 7 of "_engine" and the terminator make 47, which
    // fits the 48.
    snprintf(engine, sizeof engine, "%.39s_engine", engine_base ? engine_base : "");
    char password[17];
    if (!MakeUtilityPassword(password, 16)) {
        MessageByID(_errorrtn, 5558, SQLE_ERROR, "no random source");
        return 0;
    }
    std::string arg_file;
    std::string start;
    if (!start_line) {
        // The password goes to the server through a file only its owner can read.
        // Written through the descriptor that made the file: a name opened a second time could be
        // another file by then.
        char path[4096];
        const int fd = OpenTempFile(path, sizeof path, "kxutil", 100);
        if (fd < 0) {
            explicit_bzero(password, sizeof password);
            MessageByID(_errorrtn, 5377, "kxutil", "cannot create");
            return 0;
        }
        std::string line = std::string("-su ") + password + "\n";
        bool written = _posix_write(fd, line.data(), line.size()) == static_cast<int32_t>(line.size());
        explicit_bzero(line.data(), line.size());
        // The close stands first in the condition so that it happens even after a short write; a
        // failed close counts as a failed write.
        written = _posix_close(fd) == 0 && written;
        if (!written) {
            _posix_unlink(path);
            explicit_bzero(password, sizeof password);
            MessageByID(_errorrtn, 5377, path, "cannot write");
            return 0;
        }
        arg_file = path;
        start = std::string("kxsrv17 -gp ") + pages + " -gu utility_db  -gd all  -gk all  @" + arg_file +
                " -x none ";
        if (page_size > 2047) start += " -c 10M";
    }
    // Room: fixed words, the quoted values (quotes may double every character).
    const size_t need = 64 + 2 * (strlen(engine) + (start_line ? strlen(start_line) : start.size())) + 32;
    std::string text;
    // Sized once, since t points into this buffer and strcat does not check for room. The fixed
    // words and the password take 12 + 16 + 28 = 56 characters, which leaves 40 of the constant
    // part for the two keys, their punctuation and the terminator.
    text.resize(need);
    char* t = text.data();
    t[0] = '\0';
    strcat(t, "UID=DBA;PWD=");
    strcat(t, password);
    strcat(t, ";AUTOSTOP=yes;DBN=utility_db");
    BuildConnectStringAppend(t, "ENG", engine, ";");
    BuildConnectStringAppend(t, "START", start_line ? start_line : start.c_str(), ";");
    explicit_bzero(password, sizeof password);
    const size_t len = strlen(t);
    // Strictly less, to keep a byte for the terminator: 1023 characters fit a buffer of 1024.
    // Otherwise out stays the empty string set at the start.
    bool fits = len < size;
    if (fits) memcpy(out, t, len + 1);
    explicit_bzero(text.data(), text.size());
    if (!fits) {
        if (!arg_file.empty()) _posix_unlink(arg_file.c_str());
        return 0;
    }
    // An earlier pending file goes only once the new string is complete. With a caller's start
    // line arg_file is empty, so nothing is pending afterwards.
    RemoveArgumentFile();
    _arg_file = arg_file;
    return 1;
}

// Takes the digits before the first dot: "17.0.1" has its dot at position 3, so left(…, 2) gives
// "17" and the result is 17. The statement runs on the caller's communication area and overwrites
// its sqlcode.
int GetEngineVersion(_sqlca* ca) {
    int32_t version = 0;
    sqlda* d = alloc_sqlda(1);
    if (!d) return 0;
    d->sqld = 1;
    d->sqlvar[0].sqltype = ESQL_TYPE_INT;
    d->sqlvar[0].sqllen = sizeof version;
    d->sqlvar[0].sqldata = &version;
    dbpp_prepare_exec_drop(
        ca,
        "SELECT cast( left( property('ProductVersion'), locate( property('ProductVersion'), '.' ) "
        "- 1 ) as int ) ",
        nullptr, d);
    free_sqlda(d);
    return version;
}
