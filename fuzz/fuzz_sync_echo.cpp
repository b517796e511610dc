// The synchronization client's echo of its command line, through the entry point: a run asked to
// show its options echoes the caller's arguments (masked), then fails to connect to a database that
// is not there. Every text the run gives its caller is kept.
// Checks: no secret of the arguments appears in any text: the argument after a switch that takes a
// secret ("-su", "-ek", "-mp", ...), the connect string after "-c" when connect strings are hidden,
// and the values the option parser reads for password options (by any name the redactor or the
// client knows, inside bracketed sublists too): the masker against the parser, judged piece by
// piece (fuzz_secrets.h), so that a value masked only in part is caught. The echo is judged as it
// shows each argument: its own label and the indentation of wrapped lines are no part of them.
//
// Input: a byte (bit 0 connect strings hidden), then the arguments, split at 0x01 bytes (up to 64).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbtools/sync/driver/sync_entry.h"
#include "frame/frame.h"
#include "fuzz_secrets.h"
#include "kxtool.h"
#include "utils/text/ascii.h"
#include "utils/text/secret_text.h"

namespace {

std::vector<std::string> g_texts;
short keep_text(const char* text) {
    g_texts.emplace_back(text ? text : "");
    if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "%s\n", text ? text : "");
    return 1;
}
unsigned short keep_going(unsigned) {
    return 1;
}

const std::string& missing_database() {
    static const std::string connect = [] {
        const std::filesystem::path dir = std::filesystem::temp_directory_path();
        return "UID=DBA;PWD=sql;DBF=" + (dir / "kx_fuzz_echo_none" / "none.db").string();
    }();
    return connect;
}

// A run with these arguments, its texts in g_texts.
void run(std::vector<std::string>* args, bool hide_connect) {
    std::vector<char*> argv;
    for (std::string& a : *args) argv.push_back(a.data());
    argv.push_back(nullptr);
    a_sync_db record;
    memset(&record, 0, sizeof record);
    record.version = 17008;
    record.errorrtn = keep_text;
    record.warningrtn = keep_text;
    record.msgrtn = keep_text;
    record.logrtn = keep_text;
    record.progress_msg_rtn = keep_text;
    record.msgqueuertn = keep_going;
    std::string connect = missing_database();
    record.connect_string = connect.data();
    record.hide_connect_string = hide_connect ? 1 : 0;
    record.hide_passwords = 1;
    record.verbose_options = 1;
    record.argv = argv.data();
    g_texts.clear();
    DBSynchronizeLogImpl(&record);
}

// The texts of a run without arguments: what every run shows of its own.
const std::vector<std::string>& plain_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> args = {"dbsync"};
        run(&args, false);
        return g_texts;
    }();
    return texts;
}

// The texts of a run as they show the arguments: each echoed argument whole, without the echo's own
// "Argument N: " label and with its wrapped lines joined without their indentation (which are no
// part of what the caller gave); every other text as it is.
std::vector<std::string> as_shown(const std::vector<std::string>& texts, size_t arguments) {
    static const std::string kIndent(8, ' ');
    std::vector<std::string> out;
    size_t next = 1;
    bool wrapping = false;
    for (const std::string& t : texts) {
        const std::string label = "Argument " + std::to_string(next) + ": ";
        if (next <= arguments && t.compare(0, label.size(), label) == 0) {
            out.push_back(t.substr(label.size()));
            wrapping = out.back().empty();
            ++next;
        } else if (wrapping && t.compare(0, kIndent.size(), kIndent) == 0) {
            out.back() += t.substr(kIndent.size());
        } else {
            out.push_back(t);
            wrapping = false;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The message texts, so that what the echo shows is there to judge.
    if (!getenv("VORN_RES_DIR")) {
        const std::filesystem::path res =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../res";
        setenv("VORN_RES_DIR", res.c_str(), 1);
    }
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
    plain_texts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<std::string> args = {"dbsync"};
    std::string current;
    for (size_t i = 1; i < size && args.size() <= 64; ++i) {
        if (data[i] == 1) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(char(data[i]));
        }
    }
    if (args.size() <= 64) args.push_back(current);
    // An argument ends at its first zero byte, as a C argument does.
    for (std::string& a : args) a = a.c_str();
    const bool hide_connect = data[0] & 1;

    std::vector<std::string> secrets;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& before = args[i - 1];
        if ((before.size() > 1 && before[0] == '-' && SecretIsSwitch(before.c_str() + 1)) ||
            (hide_connect && ascii::equal_nocase(before.c_str(), "-c")))
            secrets.push_back(args[i]);
        fuzzsecrets::option_secrets(args[i], &secrets);
    }
    const std::vector<std::string> pieces =
        fuzzsecrets::pieces(secrets, std::string(reinterpret_cast<const char*>(data), size), plain_texts());

    run(&args, hide_connect);

    const std::vector<std::string> shown_texts = as_shown(g_texts, args.size() - 1);
    const std::string* piece = nullptr;
    if (const std::string* text = fuzzsecrets::shown(pieces, shown_texts, &piece)) {
        std::fprintf(stderr, "a secret (\"%s\") is shown: %s\n", piece->c_str(), text->c_str());
        std::abort();
    }
    return 0;
}
