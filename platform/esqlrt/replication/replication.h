// The server's replication side: message types, remote users and their bookkeeping, publications
// with their articles, subscriptions, link options kept in the database (docs/formats.md, "The
// stand-in's replication catalogue"). All of it lives in catalogue tables of the database file; the
// functions below take the connection or the engine's handle of the caller's thread.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {

// ---- What covers a table (for the log writer) ----------------------------------------------------

struct SubscriptionOf {
    uint32_t user_id = 0;
    std::string user_name;
    std::string value;        // SUBSCRIBE BY value ("" when none)
    uint64_t created = 0;     // log offset at CREATE SUBSCRIPTION
    bool started = false;     // START SUBSCRIPTION ran, no STOP since
    uint64_t started_at = 0;  // log offset at START SUBSCRIPTION
};

struct ArticleOf {
    uint32_t publication_id = 0;
    std::string owner;        // the publication's creator
    std::string publication;  // its name
    uint32_t table_id = 0;
    std::vector<std::string> columns;  // the article's columns in column order; empty: all of them
    std::string where;                 // the WHERE expression as written ("" when none)
    std::string subscribe_by;          // the SUBSCRIBE BY expression as written ("" when none)
    std::vector<SubscriptionOf> subscriptions;
};

// The articles of every publication that covers the table (named as the schema spells it, compared
// without regard to ASCII case), in publication order, with their subscriptions. A database without
// the replication catalogue has none. False with the engine's text when the catalogue cannot be read.
bool articles_covering(sqlite3* db, const std::string& table, std::vector<ArticleOf>* out,
                       std::string* error);
// The same over the current connection of a client's area (false when it has none); visible
// outside the runtime for tests.
__attribute__((visibility("default"))) bool articles_covering(const _sqlca* area, const std::string& table,
                                                              std::vector<ArticleOf>* out,
                                                              std::string* error);

// ---- The engine's side -------------------------------------------------------------------------

// Creates the replication catalogue's tables in a database that lacks them and registers the
// dialect's time functions the agent's queries use. Nothing is written to a read-only database; a
// database another connection is changing right now is left to that connection.
Outcome prepare_replication(Connection& conn, bool read_only);

// The statements of this side: REMOTE ..., GRANT|REVOKE REMOTE|CONSOLIDATE|PUBLISH, CREATE|DROP
// REMOTE MESSAGE TYPE, SET REMOTE ... OPTION, CREATE|ALTER|DROP PUBLICATION, CREATE|DROP|START|
// STOP|SYNCHRONIZE SUBSCRIPTION. The action takes the statement's text as its one argument.
bool is_replication_statement(const sql::Node& root);
Outcome replication_statement(Connection& conn, const std::vector<std::string>& args);

// The application the connection registered last (ty_app_register): its name and information.
bool registered_application(const Connection& conn, std::string* name, std::string* info);

// What a connection held ends with it: its application registrations and the registration lock.
void replication_forget(const Connection& conn);

// Synchronization: whether a connection to the database has a change of the synchronized schema
// under way (START SYNCHRONIZATION SCHEMA CHANGE); the feature locks and schema changes a
// connection held end with it or when another connection drops it.
bool synchronization_schema_changing(const Connection& conn);
void synchronization_forget(const Connection& conn);

}  // namespace esqlrt
