// What the dialect means, as scripts: each file of testdata/conformance runs on a new database
// (case-insensitive, without blank padding, as databases are by default) through the runtime's
// calls, and each statement must give the rows and SQLCODE written after it.
//
// A line "-- database: ..." before the first statement makes the database otherwise: "case respect"
// (case-sensitive), "blank padding on", "accent respect" / "accent ignore" / "accent french",
// "collation <label>" (1252LATIN1 by default, its texts in windows-1252; the scripts are UTF-8, as is
// the client). Lines "-- file: <SQL>" before the first statement are
// run on the new file directly, before the server opens it (tables as an older build made them), their
// texts in the database's set.
//
// A statement ends with ";" at the end of a line. The lines after it starting "> " are what it
// gives: "> #<SQLCODE>" for a code other than 0 (or 100 after the rows of a query), else one line
// per row, its values joined by "|" (NULL for a null). A statement without such lines must succeed
// without rows. Lines starting "--" are comments.
//
// Lines "< " after a statement that gives no rows run it with host values instead, prepared once and
// executed once per line, in order: the values joined by "|", each "int:<n>", "bigint:<n>",
// "double:<x>", "string:<text>", "nstring:<text>" (a national host type) or "null"; the "> " lines
// after such a line are what that run gives.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "esqlrt.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/resfile_writer.h"

namespace {

// One execution of a statement with host values.
struct Run {
    std::vector<std::string> values;
    std::vector<std::string> gives;
    int line = 0;
};

struct Step {
    std::string sql;
    std::vector<std::string> gives;
    int line = 0;
    std::vector<Run> runs;
};

struct Script {
    std::vector<Step> steps;
    testkit::EsqlDbSpec database;
    std::string file_sql;
};

std::string conformance_dir() {
    std::string path = __FILE__;
    if (!path.empty() && path[0] != '/') path = std::string(KX_BUILD_DIR) + "/" + path;
    return path.substr(0, path.rfind('/')) + "/testdata/conformance";
}

Script read_script(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    Script script;
    // The dialect's meaning holds through a client of UTF-8 on a database of another set.
    script.database.collation_label = script.database.collation_name = "1252LATIN1";
    script.database.char_set = "windows-1252";
    std::vector<Step>& steps = script.steps;
    std::string line, sql;
    int number = 0, first = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("> ", 0) == 0 || line == ">") {
            EXPECT_FALSE(steps.empty()) << path << ":" << number << ": a result before any statement";
            if (!steps.empty())
                (steps.back().runs.empty() ? steps.back().gives : steps.back().runs.back().gives)
                    .push_back(line.size() > 2 ? line.substr(2) : std::string());
            continue;
        }
        if (line.rfind("< ", 0) == 0) {
            EXPECT_TRUE(!steps.empty() && steps.back().gives.empty())
                << path << ":" << number << ": host values belong to a statement before its results";
            if (steps.empty()) continue;
            Run run;
            run.line = number;
            for (size_t from = 2;;) {
                const size_t bar = line.find('|', from);
                run.values.push_back(
                    line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
                if (bar == std::string::npos) break;
                from = bar + 1;
            }
            steps.back().runs.push_back(std::move(run));
            continue;
        }
        if (line.rfind("-- database:", 0) == 0) {
            EXPECT_TRUE(steps.empty())
                << path << ":" << number << ": the database is made before any statement";
            std::string words = line.substr(12);
            for (char& c : words) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (words.find("case respect") != std::string::npos) script.database.case_sensitivity = 'Y';
            if (words.find("blank padding on") != std::string::npos) script.database.blank_padding = 'Y';
            if (words.find("accent respect") != std::string::npos) script.database.accent_sensitivity = 'Y';
            if (words.find("accent ignore") != std::string::npos) script.database.accent_sensitivity = 'N';
            if (words.find("accent french") != std::string::npos) script.database.accent_sensitivity = 'F';
            const size_t label = words.find("collation ");
            if (label != std::string::npos) {
                std::string name = line.substr(12 + label + 10);
                name = name.substr(0, name.find_first_of(" \t,"));
                script.database.collation_label = script.database.collation_name = name;
                // The collations of code page 1252 are of its set; the others here of UTF-8's.
                script.database.char_set = name.rfind("1252", 0) == 0 ? "windows-1252" : "UTF-8";
            }
            continue;
        }
        if (line.rfind("-- file:", 0) == 0) {
            EXPECT_TRUE(steps.empty()) << path << ":" << number << ": the file is made before any statement";
            script.file_sql += line.substr(8) + "\n";
            continue;
        }
        if (sql.empty() && (line.rfind("--", 0) == 0 || line.find_first_not_of(" \t") == std::string::npos))
            continue;
        if (sql.empty()) first = number;
        sql += (sql.empty() ? "" : "\n") + line;
        size_t end = sql.find_last_not_of(" \t");
        if (end != std::string::npos && sql[end] == ';') {
            sql.resize(end);
            steps.push_back({sql, {}, first, {}});
            sql.clear();
        }
    }
    EXPECT_TRUE(sql.empty()) << path << ": a statement without its \";\" at line " << first;
    return script;
}

std::string message(const _sqlca* ca) {
    char buf[256];
    return sqlerror_message(ca, buf, sizeof buf);
}

// What the statement gives, in the script's terms.
std::vector<std::string> outcome(_sqlca* ca, const std::string& sql) {
    std::vector<std::string> out;
    unsigned short stmt = 0;
    dbpp_prepare_describe_16(ca, "s", &stmt, sql.c_str(), nullptr, nullptr, DB_DESCRIBE_OUTPUT);
    if (ca->sqlcode < 0) return {"#" + std::to_string(ca->sqlcode)};
    sqlda* probe = alloc_sqlda(64);
    dbpp_describe(ca, "s", &stmt, probe, DB_DESCRIBE_OUTPUT);
    const int columns = ca->sqlcode < 0 ? 0 : probe->sqld;
    free_sqlda(probe);
    if (columns == 0) {
        dbpp_dropstmt(ca, "s", &stmt);
        dbpp_execute_imm(ca, sql.c_str(), 0);
        if (ca->sqlcode != 0) out.push_back("#" + std::to_string(ca->sqlcode));
        return out;
    }
    sqlda* d = alloc_sqlda(static_cast<unsigned>(columns));
    d->sqld = static_cast<short>(columns);
    std::vector<std::vector<char>> bufs(static_cast<size_t>(columns), std::vector<char>(2 + 4096));
    std::vector<int16_t> inds(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        d->sqlvar[i].sqltype = ESQL_TYPE_VARCHAR | 1;
        d->sqlvar[i].sqllen = 4096;
        d->sqlvar[i].sqldata = bufs[size_t(i)].data();
        d->sqlvar[i].sqlind = &inds[size_t(i)];
    }
    dbpp_declare(ca, "c", "s", &stmt, 0);
    dbpp_open(ca, "c", nullptr, 0, 0);
    while (ca->sqlcode >= 0) {
        dbpp_fetch(ca, "c", DB_FETCH_RELATIVE, 1, d, 0, 0);
        if (ca->sqlcode != 0) break;
        std::string row;
        for (size_t i = 0; i < size_t(columns); ++i) {
            uint16_t len;
            memcpy(&len, bufs[i].data(), 2);
            if (i) row += '|';
            row += inds[i] < 0 ? std::string("NULL") : std::string(bufs[i].data() + 2, len);
        }
        out.push_back(row);
    }
    if (ca->sqlcode != SQLE_NOTFOUND) out.push_back("#" + std::to_string(ca->sqlcode));
    dbpp_close(ca, "c");
    dbpp_dropstmt(ca, "s", &stmt);
    free_sqlda(d);
    return out;
}

// Host variables holding a run's values, as a tool's descriptor holds them.
class HostValues {
  public:
    explicit HostValues(const std::vector<std::string>& values)
        : area_(alloc_sqlda(static_cast<unsigned>(values.size()))),
          data_(values.size()),
          inds_(values.size()) {
        area_->sqld = static_cast<short>(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string& v = values[i];
            const size_t colon = v.find(':');
            const std::string kind = v.substr(0, colon),
                              text = colon == std::string::npos ? "" : v.substr(colon + 1);
            a_sqlvar& var = area_->sqlvar[i];
            std::vector<char>& d = data_[i];
            var.sqlind = &inds_[i];
            if (kind == "int" || kind == "bigint") {
                const int64_t n = std::stoll(text);
                const int32_t n32 = static_cast<int32_t>(n);
                d.resize(8);
                if (kind == "int")
                    memcpy(d.data(), &n32, 4);
                else
                    memcpy(d.data(), &n, 8);
                var.sqltype = static_cast<short>(kind == "int" ? ESQL_TYPE_INT : ESQL_TYPE_BIGINT);
                var.sqllen = kind == "int" ? 4 : 8;
            } else if (kind == "ubig") {
                const uint64_t n = std::stoull(text);
                d.resize(8);
                memcpy(d.data(), &n, 8);
                var.sqltype = ESQL_TYPE_UNSBIGINT;
                var.sqllen = 8;
            } else if (kind == "double") {
                const double x = std::stod(text);
                d.resize(8);
                memcpy(d.data(), &x, 8);
                var.sqltype = ESQL_TYPE_DOUBLE;
                var.sqllen = 8;
            } else {
                EXPECT_TRUE(kind == "string" || kind == "nstring" || kind == "null") << "host value " << v;
                d.assign(text.begin(), text.end());
                d.push_back(0);
                var.sqltype = kind == "nstring" ? ESQL_TYPE_NSTRING : ESQL_TYPE_STRING;
                var.sqllen = static_cast<short>(d.size());
                inds_[i] = kind == "null" ? -1 : 0;
            }
            var.sqldata = d.data();
        }
    }
    ~HostValues() { free_sqlda(area_); }
    HostValues(const HostValues&) = delete;
    HostValues& operator=(const HostValues&) = delete;
    sqlda* get() { return area_; }

  private:
    sqlda* area_;
    std::vector<std::vector<char>> data_;
    std::vector<int16_t> inds_;
};

// Runs a statement with each run's host values in turn; what each gives, in the script's terms.
std::vector<std::vector<std::string>> outcomes_of_runs(_sqlca* ca, const Step& step) {
    std::vector<std::vector<std::string>> out;
    unsigned short stmt = 0;
    dbpp_prepare_describe_16(ca, "s", &stmt, step.sql.c_str(), nullptr, nullptr, 0);
    const int32_t prepared = ca->sqlcode;
    for (const Run& run : step.runs) {
        if (prepared < 0) {
            out.push_back({"#" + std::to_string(prepared)});
            continue;
        }
        HostValues values(run.values);
        dbpp_execute_into(ca, "s", &stmt, values.get(), nullptr);
        out.push_back(ca->sqlcode ? std::vector<std::string>{"#" + std::to_string(ca->sqlcode)}
                                  : std::vector<std::string>());
    }
    dbpp_dropstmt(ca, "s", &stmt);
    return out;
}

std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(conformance_dir()))
        if (e.path().extension() == ".sql") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The script's UTF-8 as the bytes a file of the set holds (its texts are the database's own).
std::string in_set(const std::string& utf8, const std::string& set) {
    if (set == "UTF-8") return utf8;
    std::string out(utf8.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_convert(set.c_str(), "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(U_SUCCESS(status) ? n : 0);
    return out;
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, EachStatementGivesWhatTheScriptSays) {
    testkit::TempDir dir;
    testkit::EsqlControlScope control;
    const std::string path = dir.file("conformance.db");
    const Script script = read_script(conformance_dir() + "/" + GetParam());
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(path, script.database, &error)) << error;
    if (!script.file_sql.empty()) {
        ASSERT_TRUE(testkit::esql_db_exec(path, in_set(script.file_sql, script.database.char_set), &error))
            << error;
    }
    _sqlca ca{};
    ASSERT_NE(db_init(&ca), 0);
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + path;
    ASSERT_EQ(db_string_connect(&ca, connect.c_str()), 1) << message(&ca);
    for (const Step& step : script.steps) {
        if (!step.runs.empty()) {
            const std::vector<std::vector<std::string>> got = outcomes_of_runs(&ca, step);
            for (size_t r = 0; r < step.runs.size(); ++r) {
                const std::string why = got[r].empty() ? std::string() : ": " + message(&ca);
                EXPECT_EQ(got[r], step.runs[r].gives)
                    << GetParam() << ":" << step.runs[r].line << ": " << step.sql << why;
            }
            continue;
        }
        const std::vector<std::string> got = outcome(&ca, step.sql);
        std::string why = got.empty() || got.back()[0] != '#' ? std::string() : ": " + message(&ca);
        EXPECT_EQ(got, step.gives) << GetParam() << ":" << step.line << ": " << step.sql << why;
    }
    db_string_disconnect(&ca, "");
    db_fini(&ca);
}

// Keys an older build let stand side by side may clash under the database's collation: the server
// then refuses to bring the file over, leaves it as it was, and a read-only connection still reads
// every row (so that they can be unloaded and put right).
TEST(OlderFiles, KeysThatClashUnderTheCollationLeaveTheFileAsItWas) {
    testkit::TempDir dir;
    testkit::EsqlControlScope control;
    const std::string path = dir.file("older.db");
    std::string error;
    ASSERT_TRUE(testkit::make_esql_database(path, testkit::EsqlDbSpec(), &error)) << error;
    const char* made =
        "CREATE TABLE \"words\" (\"w\" VARCHAR(20) COLLATE NOCASE NOT NULL PRIMARY KEY);"
        "INSERT INTO \"words\" VALUES ('élan'), ('ÉLAN'), ('Zoë');";
    ASSERT_TRUE(testkit::esql_db_exec(path, made, &error)) << error;
    // The table's definition and its rows, read by the engine directly.
    const auto table = [&] {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
            sqlite3_exec(
                db,
                "SELECT sql FROM sqlite_schema WHERE name = 'words';"
                "SELECT CAST(w AS BLOB) FROM words ORDER BY rowid; PRAGMA user_version",
                [](void* o, int, char** v, char**) {
                    *static_cast<std::string*>(o) += std::string(v[0] ? v[0] : "NULL") + "\n";
                    return 0;
                },
                &out, nullptr);
        sqlite3_close(db);
        return out;
    };
    const std::string before = table();
    ASSERT_NE(before.find("COLLATE NOCASE"), std::string::npos) << before;
    _sqlca ca{};
    ASSERT_NE(db_init(&ca), 0);
    EXPECT_EQ(db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + path).c_str()), 0);
    EXPECT_TRUE(ca.sqlcode == SQLE_PRIMARY_KEY_NOT_UNIQUE || ca.sqlcode == SQLE_INDEX_NOT_UNIQUE)
        << message(&ca);
    EXPECT_NE(message(&ca).find("read-only"), std::string::npos) << message(&ca);
    EXPECT_EQ(table(), before);
    ASSERT_EQ(db_string_connect(&ca, ("UID=DBA;PWD=sql;DBS=-r;DBF=" + path).c_str()), 1) << message(&ca);
    EXPECT_EQ(outcome(&ca, "SELECT count(*) FROM words"), std::vector<std::string>{"3"});
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    EXPECT_EQ(table(), before);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Conformance, ::testing::ValuesIn(scripts()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(0, info.param.rfind('.'));
                             for (char& c : name)
                                 if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                       (c >= '0' && c <= '9')))
                                     c = '_';
                             return name;
                         });

}  // namespace
