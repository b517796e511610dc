// What the log writer knows of the tables it logs: their definitions as the log's table
// definition entries carry them, and the encoding of the engine's values into the stored forms
// of the columns' domains (docs/formats.md, "The stand-in's transaction log").
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/log_append.h"

namespace esqlrt {

struct Connection;

// Whether a row of a table belongs to an article, and the row's subscription value: a query over
// the row's values (bound in column order) that gives one row, the value, when the article's WHERE
// holds.
struct ArticleTest {
    std::shared_ptr<sqlite3_stmt> query;
    bool subscribe_by = false;
};

struct LoggedTable {
    uint32_t id = 0;
    testkit::LogTable def;           // owner, name, columns with domains, key, articles
    std::vector<uint32_t> all;       // the numbers of its columns
    std::vector<ArticleTest> tests;  // one per article of def
    std::string unusable;            // why its changes cannot be logged
};

// The definitions of the database's tables that are logged (not the server's own, not temporary),
// by the engine's name of each, with their real owners. False with a reason when the schema cannot
// be read, and the SQLCODE to give it (a device error when the engine had no descriptor left).
bool read_logged_tables(Connection& conn, std::map<std::string, LoggedTable, std::less<>>* tables,
                        std::string* error, int32_t* sqlcode);

// The articles that publish the table (in publication order) and the queries that test its rows
// against them. False with a reason when the catalogue cannot be read or an article's expressions
// are none the server can evaluate.
bool read_articles(Connection& conn, LoggedTable* table, std::string* error);

// True for a table whose changes are logged: not the server's own, not a temporary one.
bool is_logged_table(const char* name);

// A column of that declared type as the log defines it: its domain and width as the catalogue
// gives them (catalogue/domains.h); multibyte: the database's set is not one of a byte a character.
testkit::LogColumn logged_column(const std::string& declared, bool multibyte);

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
