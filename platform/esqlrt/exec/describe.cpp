// Descriptions of results: the host type of each column and of each host value.
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "platform/esqlrt/exec/exec.h"
#include "platform/esqlrt/procedures/language.h"
#include "platform/esqlrt/runtime/ascii.h"
#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/operators.h"
#include "platform/esqlrt/sql/parts.h"

namespace esqlrt {

// The host type that describes a declared column type.
DeclaredType read_declared_type(const char* declared) {
    DeclaredType out;
    std::string& decl = out.name;
    decl = lower(declared ? declared : "");
    // The engine's word for an exact type is no part of the type.
    static const std::string exact_word = lower(sql::kExactTypeWord);
    const size_t word = decl.find(exact_word);
    if (word != std::string::npos) decl.erase(word, exact_word.size());
    const size_t paren = decl.find('(');
    if (paren != std::string::npos) {
        int64_t n = 0;
        size_t i = paren + 1;
        while (i < decl.size() && decl[i] == ' ') ++i;
        while (i < decl.size() && decl[i] >= '0' && decl[i] <= '9' && n < 100000000)
            n = n * 10 + (decl[i++] - '0');
        out.length = n;
        const size_t comma = decl.find(',', paren);
        if (comma != std::string::npos)
            for (size_t j = comma + 1;
                 j < decl.size() && decl[j] >= '0' && decl[j] <= '9' && out.scale < 1000; ++j)
                out.scale = out.scale * 10 + (decl[j] - '0');
        decl.resize(paren);
    }
    while (!decl.empty() && decl.back() == ' ') decl.pop_back();
    return out;
}

bool uuid_type(const char* decl) {
    if (!decl) return false;
    std::string d;
    for (const char* p = decl; *p; ++p) d.push_back(ascii_lower(*p));
    return d.find("uniqueidentifier") != std::string::npos;
}

Described describe_decl(const char* decl_in, bool long_types) {
    if (!decl_in) return {ESQL_TYPE_VARCHAR, 32767};
    const DeclaredType declared = read_declared_type(decl_in);
    const std::string& decl = declared.name;
    const int n = declared.length > 100000 ? 100000 : static_cast<int>(declared.length), m = declared.scale;
    auto sized = [&](int type) { return Described{type, n < 0 ? 32767 : (n > 32767 ? 32767 : n)}; };
    auto has = [&](const char* w) { return decl.find(w) != std::string::npos; };
    if (has("uniqueidentifier")) return {ESQL_TYPE_BINARY, 16};
    if (has("long nvarchar"))
        return long_types ? Described{ESQL_TYPE_LONGNVARCHAR, 0} : Described{ESQL_TYPE_NVARCHAR, 32767};
    // A string of bits is the text of its bits ('0' and '1'), as VARBIT is.
    if (has("long varchar") || decl == "text" || decl == "clob" || decl == "xml" || decl == "long varbit")
        return long_types ? Described{ESQL_TYPE_LONGVARCHAR, 0} : Described{ESQL_TYPE_VARCHAR, 32767};
    if (has("long binary") || decl == "blob" || decl == "image")
        return long_types ? Described{ESQL_TYPE_LONGBINARY, 0} : Described{ESQL_TYPE_BINARY, 32767};
    if (has("nvarchar")) return sized(ESQL_TYPE_NVARCHAR);
    if (has("nchar")) return sized(ESQL_TYPE_NFIXCHAR);
    if (has("varchar")) return sized(ESQL_TYPE_VARCHAR);
    if (has("char")) return sized(ESQL_TYPE_FIXCHAR);
    if (has("binary")) return sized(ESQL_TYPE_BINARY);
    if (has("unsigned bigint")) return {ESQL_TYPE_UNSBIGINT, 8};
    if (has("unsigned smallint")) return {ESQL_TYPE_UNSSMALLINT, 2};
    if (has("unsigned int")) return {ESQL_TYPE_UNSINT, 4};
    if (has("bigint")) return {ESQL_TYPE_BIGINT, 8};
    if (has("smallint")) return {ESQL_TYPE_SMALLINT, 2};
    if (has("tinyint")) return {ESQL_TYPE_TINYINT, 1};
    if (decl == "bit") return {ESQL_TYPE_BIT, 1};
    if (has("int")) return {ESQL_TYPE_INT, 4};
    if (has("double") || has("float")) return {ESQL_TYPE_DOUBLE, 8};
    if (has("real")) return {ESQL_TYPE_FLOAT, 4};
    if (has("decimal") || has("numeric")) {
        int p = n < 0 ? 30 : n, s = n < 0 ? 6 : m;
        return {ESQL_TYPE_DECIMAL, (p & 0xff) | ((s & 0xff) << 8)};
    }
    if (has("timestamp") || has("datetime")) return {ESQL_TYPE_TIMESTAMP, 26};
    if (has("date")) return {ESQL_TYPE_DATE, 10};
    if (has("time")) return {ESQL_TYPE_TIME, 15};
    return sized(ESQL_TYPE_VARCHAR);
}

namespace {

void set_name(a_sqlvar& v, const char* name) {
    memset(&v.sqlname, 0, sizeof v.sqlname);
    if (!name) return;
    size_t n = strlen(name);
    if (n > sizeof v.sqlname.data) n = sizeof v.sqlname.data;
    memcpy(v.sqlname.data, name, n);
    v.sqlname.length = static_cast<int16_t>(n);
}

// A described column as the client takes it: a text whose width counts characters (a national
// one, a character one of a database of several bytes a character), or a text of a set of one byte
// a character read in another set, may take more bytes in the client's set, whether or not the
// client's set is the database's; names are read in the client's set.
void for_client(const Connection& conn, const char* name, a_sqlvar& v) {
    const HostTexts& t = conn.texts;
    const int type = ESQL_TYPE_BASE(v.sqltype);
    const bool national = type == ESQL_TYPE_NVARCHAR || type == ESQL_TYPE_NFIXCHAR;
    const bool character = type == ESQL_TYPE_VARCHAR || type == ESQL_TYPE_FIXCHAR;
    const Charset* from = national ? t.nchar_db : t.db;
    const Charset* to = national ? t.nchar_client : t.client;
    if (from && to && (national || character) && (!from->single_byte() || from != to)) {
        // A set of one byte a character has no character beyond UTF-16's units: three bytes of
        // UTF-8 at most.
        const int each = from->single_byte() && to->form() == Charset::Utf8 ? 3 : to->max_bytes();
        v.sqllen = static_cast<int16_t>(std::min(32767, int(v.sqllen) * each));
    }
    std::string converted;
    if (conn.converts && name && server_text_to_client(t, name, &converted).data() == converted.data())
        set_name(v, converted.c_str());
}

}  // namespace

bool column_not_null(sqlite3* db, sqlite3_stmt* stmt, int i) {
    const char* schema = sqlite3_column_database_name(stmt, i);
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* column = sqlite3_column_origin_name(stmt, i);
    if (!table || !column) return false;
    int not_null = 0, primary = 0;
    if (sqlite3_table_column_metadata(db, schema, table, column, nullptr, nullptr, &not_null, &primary,
                                      nullptr) != SQLITE_OK)
        return false;
    return not_null != 0;
}

void describe_output(Connection& conn, Statement& st, sqlda* d, unsigned int options) {
    // A CALL, before it runs: the columns its procedure's RESULT clause declares.
    if (!st.stmt && st.tree && st.tree->root && st.tree->root->kind == sql::Kind::CallProcedure) {
        const sql::Node& proc = *sql::CallProcedureNode(st.tree->root).procedure();
        std::vector<ProcedureParameter> columns;
        if (procedure_result_columns(conn, sql::NameNode(proc).owner(), proc.value, &columns).sqlcode)
            columns.clear();
        d->sqld = static_cast<int16_t>(columns.size() > 32767 ? 32767 : columns.size());
        for (int i = 0; i < d->sqld && i < d->sqln; ++i) {
            a_sqlvar& v = d->sqlvar[i];
            const ProcedureParameter& c = columns[size_t(i)];
            const Described t = describe_decl(c.type.c_str(), (options & DB_DESCRIBE_LONG) != 0);
            v.sqltype = static_cast<int16_t>(t.type | 1);
            v.sqllen = static_cast<int16_t>(t.len);
            v.sqldata = nullptr;
            v.sqlind = nullptr;
            const char* name = (options & DB_DESCRIBE_USER_TYPES) ? c.type.c_str() : c.name.c_str();
            set_name(v, name);
            for_client(conn, name, v);
        }
        return;
    }
    // SET of a variable runs as a query whose row goes to the variable: it has no columns.
    int n = st.stmt && st.assign_to.empty() ? sqlite3_column_count(st.stmt) : 0;
    d->sqld = static_cast<int16_t>(n > 32767 ? 32767 : n);
    sqlite3* db = st.stmt ? sqlite3_db_handle(st.stmt) : nullptr;
    for (int i = 0; i < n && i < d->sqln; ++i) {
        a_sqlvar& v = d->sqlvar[i];
        const char* decl = sqlite3_column_decltype(st.stmt, i);
        Described t = describe_decl(decl, (options & DB_DESCRIBE_LONG) != 0);
        bool nullable = !column_not_null(db, st.stmt, i);
        v.sqltype = static_cast<int16_t>(t.type | (nullable ? 1 : 0));
        v.sqllen = static_cast<int16_t>(t.len);
        v.sqldata = nullptr;
        v.sqlind = nullptr;
        const char* name =
            (options & DB_DESCRIBE_USER_TYPES) ? (decl ? decl : "") : sqlite3_column_name(st.stmt, i);
        set_name(v, name);
        for_client(conn, name, v);
    }
}

namespace {

void describe_marker(a_sqlvar& v, Described t, const std::string& name) {
    v.sqltype = static_cast<int16_t>(t.type | 1);
    v.sqllen = static_cast<int16_t>(t.len);
    v.sqldata = nullptr;
    v.sqlind = nullptr;
    set_name(v, name.c_str());
}

// A CALL's markers: one per argument that is a host value, as the call takes them, typed by the
// parameter it passes (by position or by name) when the procedure is known.
void describe_call_input(Connection& conn, const sql::Node& call, sqlda* d) {
    const sql::CallProcedureNode c(call);
    const sql::Node& proc = *c.procedure();
    std::vector<ProcedureParameter> params;
    if (procedure_parameters(conn, sql::NameNode(proc).owner(), proc.value, &params).sqlcode) params.clear();
    int n = 0;
    size_t position = 0;
    for (const sql::Node* a : c.arguments()->kids) {
        const sql::Node* e = a;
        const ProcedureParameter* param = position < params.size() ? &params[position] : nullptr;
        const auto& operands = sql::BinaryNode(a).operands();
        if (a->kind == sql::Kind::Binary &&
            sql::binary_operator(sql::BinaryNode(a).op()) == sql::Operator::Eq && operands.size() == 2 &&
            operands[0]->kind == sql::Kind::Name && !sql::NameNode(operands[0]).qualified()) {
            param = nullptr;
            for (const ProcedureParameter& p : params)
                if (iequals(p.name, operands[0]->value)) param = &p;
            e = operands[1];
        } else {
            ++position;
        }
        if (e->kind != sql::Kind::HostValue) continue;
        if (n < d->sqln) {
            // A host value without a name of its own (":name") is named after its parameter.
            std::string name = e->value.size() > 1 && e->value[0] == ':' ? e->value.substr(1) : std::string();
            name = name.substr(0, name.find("::"));
            if (name.empty() && param) name = param->name;
            describe_marker(d->sqlvar[n],
                            param && !param->type.empty() ? describe_decl(param->type.c_str(), false)
                                                          : Described{ESQL_TYPE_VARCHAR, 32767},
                            name);
        }
        if (n < 32767) ++n;
    }
    d->sqld = static_cast<int16_t>(n);
}

}  // namespace

void describe_input(Connection& conn, Statement& st, sqlda* d) {
    if (!st.stmt && st.action == language_statement && !st.args.empty()) {
        std::shared_ptr<const sql::Tree> tree = sql::parse_cached(st.args[0]);
        if (tree->root && tree->root->kind == sql::Kind::CallProcedure) {
            describe_call_input(conn, *tree->root, d);
            return;
        }
    }
    // The values lifted out of the text are the statement's own, not the caller's.
    int n = st.stmt ? sqlite3_bind_parameter_count(st.stmt) - static_cast<int>(st.lifted.size()) : 0;
    if (n < 0) n = 0;
    d->sqld = static_cast<int16_t>(n > 32767 ? 32767 : n);
    for (int i = 0; i < n && i < d->sqln; ++i) {
        a_sqlvar& v = d->sqlvar[i];
        // The engine does not type its host values: text serves for every one.
        v.sqltype = ESQL_TYPE_VARCHAR | 1;
        v.sqllen = 32767;
        v.sqldata = nullptr;
        v.sqlind = nullptr;
        // A name given more than once is told apart by a suffix ("::2"): not part of its name.
        const char* name = sqlite3_bind_parameter_name(st.stmt, i + 1);
        const char* suffix = name ? strstr(name, "::") : nullptr;
        set_name(v, name ? std::string(name + 1, suffix ? suffix : name + strlen(name)).c_str() : "");
    }
}

}  // namespace esqlrt
