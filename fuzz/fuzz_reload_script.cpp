// A reload script as read from its file: any bytes are cut into statements and lines without a
// fault, and the cut never depends on the size of the reading buffer. Read for a front end
// (ReloadScriptStatements): refused with a reason and no statement, or each statement given holds
// something to run, without a zero byte, on a line after the one before.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtools/unload/script_statements.h"
#include "dbtools/unload/splitter.h"
#include "fuzz_file.h"
#include "utils/containers/dynbuf.h"

namespace {

std::vector<std::string> cut(an_unload_info* run, const std::string& path, unsigned long capacity,
                             bool lines) {
    std::vector<unsigned char> buffer(capacity);
    FileScan scan(run, path.c_str(), buffer.data(), capacity);
    std::vector<std::string> out;
    a_dynb text{};
    while (lines ? scan.GetLine(&text) : scan.GetCommand(&text)) {
        if (text.length == 0) std::abort();  // no empty statement or line is handed out
        out.emplace_back(text.data, text.length);
    }
    dynb_fini(&text);
    return out;
}

struct Given {
    std::vector<std::string> statements;
    unsigned long last_line = 0;
    int errors = 0;
};
Given* g_given;

short on_error(const char*) {
    ++g_given->errors;
    return 0;
}

int on_statement(void* context, const char* statement, unsigned long line) {
    auto* given = static_cast<Given*>(context);
    if (!statement[0] || line <= given->last_line) std::abort();
    given->last_line = line;
    given->statements.emplace_back(statement);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzfile::make("reload_script");
    fuzzfile::write(path, data, size);
    an_unload_db db{};
    an_unload_info run{};
    run.db = &db;
    for (bool lines : {false, true}) {
        const std::vector<std::string> small = cut(&run, path, 4, lines);
        if (cut(&run, path, 4096, lines) != small) std::abort();
        if (lines) {
            // Lines give back the file exactly.
            std::string joined;
            for (const std::string& l : small) joined += l;
            if (joined != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
        }
    }
    Given given;
    g_given = &given;
    a_script_statements read{};
    read.version = DB_TOOLS_VERSION_NUMBER;
    read.errorrtn = on_error;
    read.script_file = path.c_str();
    read.statement = on_statement;
    read.context = &given;
    const int result = ReloadScriptStatements(&read);
    if (result == 1 ? given.errors == 0 || !given.statements.empty() : result != 0 || given.errors != 0)
        std::abort();
    return 0;
}
