// The administration tools' small connection object: one communication area, connect and
// disconnect, statements with an optional report, a one-value query, and the connect string of a
// private utility server with a fresh random password. Server messages of its connection reach
// its own message callback (under the message lock). One object belongs to one thread.
#pragma once
#include <cstddef>
#include <string>

#include "esqlrt.h"
#include "kxtool.h"

class an_engine {
  public:
    explicit an_engine(a_message_callback error_cb);
    // With warnings_only (a quiet run) message_cb hears only the server's warnings.
    an_engine(a_message_callback error_cb, a_message_callback message_cb, bool warnings_only = false);
    ~an_engine();
    an_engine(const an_engine&) = delete;
    an_engine& operator=(const an_engine&) = delete;

    unsigned int Init();
    unsigned int Connect(const char* connect);
    unsigned int Disconnect();
    unsigned int SendStmt(const char* sql, unsigned int report);
    unsigned int FetchUint32(const char* sql, unsigned int* out, unsigned int report);
    void GetError();
    // A text of the connection (a statement, the runtime's error text) in the character set of the
    // messages: converted into buffer[size] from the connection's set where the two differ.
    const char* OSText(const char* text, char* buffer, size_t size) const;
    std::string OSText(const std::string& text) const;
    // A text of the caller's (a name given) in the connection's set, the same way.
    const char* ConnectionText(const char* text, char* buffer, size_t size) const;
    int GetSQLCode() const { return _ca.sqlcode; }
    _sqlca* GetSQLCA() { return &_ca; }
    // The connect string of a utility server with a new password. Without start_line the server's
    // start line is written here; its password travels in an at-sign argument file (created 0600,
    // removed once Connect has run or the object ends), never on the command line. 1, or 0 when
    // it does not fit out[size] or the password or its file cannot be made (reported).
    unsigned int GenerateConnectString(char* out, unsigned long size, const char* engine_base,
                                       const char* start_line, unsigned short page_size);
    // The argument file of the last generated start line ("" when none is pending).
    const std::string& PendingArgumentFile() const { return _arg_file; }

  private:
    void RemoveArgumentFile();

    a_message_callback _errorrtn;
    a_message_callback _msgrtn;
    bool _warnings_only = false;
    _sqlca _ca{};
    unsigned int _connected = 0;
    unsigned int _started = 0;
    unsigned int _shown_134 = 0;
    char _charset[64] = {};  // the connection's character set (a tool may connect in the database's)
    std::string _arg_file;
};

// The server's major version; 0 when it cannot be read.
int GetEngineVersion(_sqlca* ca);
// Letters and digits of a utility password: len characters from the 62 of a-z, 0-9, A-Z, each
// equally likely. False when the random source fails.
bool MakeUtilityPassword(char* out, size_t len);
