// Users made by statement: GRANT CONNECT TO users [IDENTIFIED BY 'password' | IDENTIFIED BY
// ENCRYPTED 'stored hash'] adds the users to the logins (or sets the password of one that exists).
#pragma once
#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"

namespace esqlrt {

// args: "1" a stored hash, "0" a password, "" none; the password or hash; the users. Only a user
// with DBA authority may (authorize); a user without a password has no login.
Outcome grant_connect_statement(Connection& conn, const std::vector<std::string>& args);

// Whether the text is a password's stored form ("pbkdf2-sha256$<iterations>$<salt>$<key>").
bool stored_password_hash(const std::string& text);

}  // namespace esqlrt
