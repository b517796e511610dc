// The stand-in server's reader of statements: any text is read into a tree or refused with a
// reason and a position inside the text, never a crash or a stack overflow; a tree prints as SQL
// the engine reads without a syntax error (its names may well be unknown to it), the same text
// each time, or is refused by the printer with a reason (something the engine cannot be told). A text
// read as a shape prints, with its values bound, as it prints alone; a text whose host values go
// straight into columns reads without their fitting too, and one printed for a database whose national
// values are apart reads with their conversions.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "printer.h"
#include "shape_check.h"
#include "shapes.h"
#include "tree.h"

namespace {

sqlite3* engine() {
    static sqlite3* db = [] {
        sqlite3* d = nullptr;
        if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
        sqlite3_db_config(d, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        sqlite3_db_config(d, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
        // The server's collations, by name: the engine reads on past them.
        auto bytes = [](void*, int n1, const void* a, int n2, const void* b) {
            const int c = memcmp(a, b, static_cast<size_t>(n1 < n2 ? n1 : n2));
            return c ? c : n1 - n2;
        };
        for (const char* name : {"kx_nocase", "kx_padded", "kx_nocase_padded", "kx_text", "kx_decimal",
                                 "kx_moment", "kx_ntext", "kx_nnocase", "kx_npadded", "kx_nnocase_padded"})
            sqlite3_create_collation(d, name, SQLITE_UTF8, nullptr, bytes);
        return d;
    }();
    return db;
}

// The engine reads the printed text as one statement (its names may well be unknown to it).
void read_by_engine(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(engine(), sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
    // The engine's own refusals of a text (a name in the message may say anything).
    const std::string msg = sqlite3_errmsg(engine());
    const bool unread =
        msg.rfind("near \"", 0) == 0 || msg.rfind("unrecognized token", 0) == 0 || msg == "incomplete input";
    if (rc != SQLITE_OK && unread) {
        fprintf(stderr, "printed: %s\nengine: %s\n", sql.c_str(), sqlite3_errmsg(engine()));
        std::abort();
    }
    // One statement printed, one read.
    if (stmt && tail && *tail) std::abort();
    sqlite3_finalize(stmt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The catalogue reads the names of foreign keys from a table's stored text: any text is read
    // without harm, and a name is never longer than the text.
    for (const std::string& name : esqlrt::sql::foreign_key_names(text))
        if (name.size() > text.size()) std::abort();
    auto tree = esqlrt::sql::parse(text);
    // Read as a shape too (the tree may be one an earlier text of the same shape left).
    esqlrt::sql::Shaped shaped;
    const bool has_shape = esqlrt::sql::shape_cached(text, &shaped);
    if (has_shape && !tree->root) {
        fprintf(stderr, "a text the reader refuses has a shape\n");
        std::abort();
    }
    if (!tree->root) {
        if (tree->error.empty() || tree->error_offset < 0 || size_t(tree->error_offset) > text.size())
            std::abort();
        return 0;
    }
    std::string sql;
    esqlrt::sql::PrintError error;
    if (!esqlrt::sql::print(*tree->root, {}, &sql, &error)) {
        if (error.text.empty() || error.offset < -1 || error.offset > int(text.size())) {
            fprintf(stderr, "a print refused without a reason or at offset %d\n", error.offset);
            std::abort();
        }
        return 0;
    }
    std::string again;
    esqlrt::sql::PrintError second;
    if (!esqlrt::sql::print(*tree->root, {}, &again, &second) || again != sql) {
        fprintf(stderr, "a tree printed twice differs:\n%s\n%s\n", sql.c_str(), again.c_str());
        std::abort();
    }
    read_by_engine(sql);
    esqlrt::sql::foreign_key_names(sql);
    if (has_shape) {
        // The shape's tree prints the same words, a parameter where the text has a literal whose
        // value is the one lifted for it.
        std::string lifted;
        esqlrt::sql::PrintError refused;
        if (!esqlrt::sql::print(*shaped.tree->root, {}, &lifted, &refused)) {
            fprintf(stderr, "the shape's tree is refused: %s\n", refused.text.c_str());
            std::abort();
        }
        const std::string differs = esqlrt::sql::shape_check::differs(lifted, shaped.values, sql);
        if (!differs.empty()) {
            fprintf(stderr, "shaped: %s\nplain: %s\n%s\n", lifted.c_str(), sql.c_str(), differs.c_str());
            std::abort();
        }
        read_by_engine(lifted);
    }
    // A refusal names where it stands in the text; what prints reads by the engine.
    const auto printed_in = [&](const esqlrt::sql::PrintContext& in) {
        sql.clear();
        error = esqlrt::sql::PrintError();
        if (!esqlrt::sql::print(*tree->root, in, &sql, &error)) {
            if (error.text.empty() || error.offset < -1 || error.offset > int(text.size())) std::abort();
            return false;
        }
        read_by_engine(sql);
        return true;
    };
    // Printed again as for a case-insensitive database with blank padding whose every table has
    // columns of each form a value is fitted to: the fitted values and collated comparisons read as well.
    esqlrt::sql::PrintContext context;
    context.text_case = esqlrt::sql::PrintContext::Case::Insensitive;
    context.blank_padding = true;
    context.table_columns = [](const std::string&, bool, std::vector<esqlrt::sql::TableColumn>* columns,
                               int32_t*, std::string*) {
        using Column = esqlrt::sql::TableColumn;
        *columns = {{"id", true, 0, 0, Column::Integer, INT32_MIN, INT32_MAX},
                    {"name", false, 0, 0, Column::Chars, 0, 3},
                    {"n", false, 10, 2},
                    {"r", false, 0, 0, Column::Single},
                    {"at", false, 0, 0, Column::Moment}};
        return true;
    };
    esqlrt::sql::PrintedHosts hosts;
    context.hosts = &hosts;
    if (!printed_in(context)) return 0;
    // Without the fitting of its host values the text reads as well, each parameter numbered once.
    esqlrt::sql::UnfittedText unfitted;
    if (esqlrt::sql::unfitted_text(sql, hosts, &unfitted)) {
        if (unfitted.sql.size() >= sql.size() || unfitted.fits.size() != unfitted.names.size()) {
            fprintf(stderr, "unfitted: %s\nfrom: %s\n", unfitted.sql.c_str(), sql.c_str());
            std::abort();
        }
        read_by_engine(unfitted.sql);
    }
    // Printed again as for a database whose national values are of another set than its
    // characters, every table with columns of each set: the resolved sets' conversions read as well,
    // and each host value the statement takes in a set is one of its parameters.
    context.national_apart = true;
    context.table_columns = [](const std::string&, bool, std::vector<esqlrt::sql::TableColumn>* columns,
                               int32_t*, std::string*) {
        using Column = esqlrt::sql::TableColumn;
        Column id{"id", true, 0, 0, Column::Integer, INT32_MIN, INT32_MAX};
        Column name{"name", false, 0, 0, Column::Chars, 0, 3};
        name.character = true;
        Column text{"text"};
        text.character = true;
        Column n{"n", false, 0, 0, Column::Chars, 0, 4};
        n.character = n.national = true;
        Column ln{"ln"};
        ln.character = ln.national = true;
        *columns = {id, name, text, n, ln};
        return true;
    };
    if (!printed_in(context)) return 0;
    for (const std::vector<size_t>* taken : {&hosts.national, &hosts.character})
        for (size_t marker : *taken)
            if (marker >= hosts.markers.size()) std::abort();
    esqlrt::sql::parameter_sets(sql, hosts);
    return 0;
}
