// Creating a database: one CREATE DATABASE statement built from the caller's record, run on a
// private utility server that stops again when the connection ends.
#pragma once
#include <string>

#include "kxtool.h"

// 0 created; 1 refused version, rejected choice or failed creation; 3 a file that must not exist does.
int CreateDatabase(a_create_parms* parms);

// The statement for a record (working on copies of it and its store options: the caller's
// record is never changed). False, after the rejection message, for a rejected choice.
bool BuildCreateStatement(const a_create_parms* parms, std::string* sql);
