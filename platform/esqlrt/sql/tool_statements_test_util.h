// The statements the tools send (testdata/tool_statements.sql), for the tests that read or run them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace esqlrt_test {

struct ToolStatement {
    std::string sender;  // the comment line before it, "" when there is none
    std::string text;
};

// Entries end with a line "go"; lines starting "--" name the sender.
inline std::vector<ToolStatement> tool_statements() {
    std::string path = __FILE__;
    if (!path.empty() && path[0] != '/') path = std::string(KX_BUILD_DIR) + "/" + path;
    path = path.substr(0, path.rfind('/')) + "/testdata/tool_statements.sql";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<ToolStatement> out;
    std::string line, entry, sender;
    while (std::getline(in, line)) {
        if (line == "go") {
            if (entry.find_first_not_of(" \t\n") != std::string::npos) out.push_back({sender, entry});
            entry.clear();
            sender.clear();
        } else if (line.rfind("--", 0) == 0) {
            sender = line.substr(line.find_first_not_of("- "));
        } else {
            entry += line + "\n";
        }
    }
    return out;
}

// Statements read elsewhere for now: by the server's own readers (backup, new databases,
// procedure blocks) or by the subsystems that bring them (loading and unloading, messages between
// sites, synchronization, replication's found values, Java, locks).
inline bool read_elsewhere(const std::string& text) {
    static const char* const kFirstWords[] = {
        "create temporary procedure",
        "begin ",
        "LOAD TABLE",
        "UNLOAD ",
        "REMOTE ",
        "SET REMOTE",
        "START ",
        "STOP ",
        "INSTALL JAVA",
        "LOCK ",
    };
    size_t at = text.find_first_not_of(" \t\n");
    for (const char* w : kFirstWords)
        if (text.compare(at, strlen(w), w) == 0) return true;
    return text.find("\n FOUND (") != std::string::npos;
}

}  // namespace esqlrt_test
