// The runtime's own reading of connect strings (keyword=value;...). Thread-safe (no state).
#pragma once
#include <string>

namespace esqlrt {

struct ConnectParms {
    std::string file;        // DBF
    std::string user;        // UID
    std::string password;    // PWD; wiped by the destructor
    std::string connection;  // CON
    std::string charset;     // CS
    std::string server;      // ENG
    std::string database;    // DBN
    std::string start;       // START: the server's command line
    std::string switches;    // DBS: the database's start switches ("-r": read-only)
    std::string key;         // DBKEY; wiped by the destructor
    bool has_file = false;
    bool has_connection = false;

    ConnectParms() = default;
    ConnectParms(const ConnectParms&) = delete;
    ConnectParms& operator=(const ConnectParms&) = delete;
    ~ConnectParms();
};

// Fills parms; false with a reason in error (the offending keyword, never a value).
bool parse_connect_parms(const char* text, ConnectParms* parms, std::string* error);

// The text with the values of password keywords written as "***", for records and traces.
std::string hide_connect_secrets(const char* text);

}  // namespace esqlrt
