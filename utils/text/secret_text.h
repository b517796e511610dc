// Which texts are secrets, and their masking wherever a text is shown or logged: log files, echoed
// statements, messages, events. One list of names and one scanner serve every way out, and a value
// ends where the option parser ends it (utils/text/str_parse.h), so what a parser reads as a
// password is what is masked.
#pragma once
#include <cstddef>
#include <string>

// Whether an option or connection key names a secret (any case): keys ending in "password", "pwd",
// "passwd" or "key", the synchronization client's short "mp", "mn" and "ap" and AuthParms, a
// connection's "enp", and the texts of HTTP authentication, headers and cookies.
bool SecretIsName(const char* name);
// Whether a command-line switch ("-su", "su") is followed by a secret: the server's passwords and
// key, the synchronization client's passwords and authentication parameters.
bool SecretIsSwitch(const char* name);

// How a text is read.
enum : unsigned {
    SECRET_TEXT = 0,  // a log line or an option text: name=value, name#value, switches, header lines
    SECRET_SQL = 1,   // a statement: also the value after a bare IDENTIFIED BY, PASSWORD or KEY, and
                      // the insides of literals read as option texts of their own
};

// Whether the text holds a secret the maskers hide.
bool SecretIn(const char* text, unsigned how = SECRET_TEXT);
// The first argument of a command line (from argv[1]; null-terminated) that is a secret or holds
// one, as the echo of a command line masks them: the value after a switch that takes a secret, or
// a text in which SecretIn finds one. Its index, or 0 when none.
unsigned SecretArgument(const char* const* argv);

// Masks every secret of data[0, length) in place, byte for byte with '*'.
void SecretMaskInPlace(char* data, size_t length, unsigned how = SECRET_TEXT);
// A copy of text with every secret replaced by `stars`.
std::string SecretMasked(const char* text, unsigned how = SECRET_TEXT, const char* stars = "********");
