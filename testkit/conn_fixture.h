// A tools session over a fresh stand-in database, for tests of the connection layers: numbered
// message texts, the library's services started, and two capturing callbacks (errors, messages).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxtool.h"
#include "testkit/esql_control.h"
#include "testkit/esql_db.h"
#include "testkit/numbered_messages.h"

namespace testkit {

// Texts captured by the two callbacks: "#<number>|<args>" for numbered messages.
struct Captured {
    static std::vector<std::string>& errors();
    static std::vector<std::string>& messages();
    static short on_error(const char* text);
    static short on_message(const char* text);
    static void clear();
    // True when some text of the list starts with prefix.
    static bool has(const std::vector<std::string>& list, const std::string& prefix);
};

class ConnSession : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // "UID=DBA;PWD=sql;DBF=<file>"
    std::string connect_string() const { return "UID=DBA;PWD=sql;DBF=" + path_; }
    void sql(const std::string& text);  // runs SQL on the file directly

    TempDir dir_;
    std::string path_;
    EsqlDbSpec spec_;
    EsqlControlScope control_;

  private:
    ScopedResources* res_ = nullptr;
};

}  // namespace testkit
