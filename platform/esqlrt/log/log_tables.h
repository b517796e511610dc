// What the log writer knows of the tables it logs: their definitions as the log's table
// definition entries carry them, and the encoding of the engine's values into the stored forms
// of the columns' domains (docs/formats.md, "The stand-in's transaction log").
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/log_append.h"

namespace esqlrt {

struct LoggedTable {
    uint32_t id = 0;
    testkit::LogTable def;      // owner, name, columns with domains, key
    std::vector<uint32_t> all;  // the numbers of its columns
};

// The definitions of the database's tables that are logged (not the server's own, not temporary),
// by the engine's name of each. False with a reason when the schema cannot be read.
bool read_logged_tables(sqlite3* db, std::map<std::string, LoggedTable, std::less<>>* tables,
                        std::string* error);

// True for a table whose changes are logged: not the server's own, not a temporary one.
bool is_logged_table(const char* name);

// The domain and width of a column of that declared type.
void column_domain(const std::string& declared, testkit::LogColumn* column);

// A value in the stored form of the column's domain; false with a reason when the column's
// domain cannot hold it.
bool encode_value(const testkit::LogColumn& column, sqlite3_value* value, std::vector<uint8_t>* out,
                  std::string* why);

// Stored log dates: minutes since 29 February 1600 (timestamps), and days in the form of dates
// without time.
int32_t log_minutes(int64_t day_number, int minute_of_day);
int32_t log_day(int64_t day_number);
// Day 1 is 1 March of year 0.
int64_t day_number(int year, int month, int day);

}  // namespace esqlrt
