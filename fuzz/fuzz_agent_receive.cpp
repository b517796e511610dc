// The agent's receive side as a run takes it: messages in the file link's inbox of a receiving
// stand-in database, taken in by the agent's entry (receive, apply, run once), with the link's
// settings read from the database's remote options (the sender's message key among them, stored
// plainly or scrambled). Messages are either built by the library's own writer (the message
// layer, as the sending agent builds them: header fields and operations from the input, the
// statements the target's own) or any bytes a sender could have left as files.
//
// Checks: a run that failed said why through the error callback. Where every statement of the
// messages is one of the target's inserts, each numbering its row: no row is applied twice, and
// the inserts between two commit points of a message (its 'M' operations and its ends) are applied
// all together or not at all; a second run over the messages left in the inbox changes nothing
// (the database's record of what it applied keeps them from being applied again). The model reads
// the inbox before the run through a receiving layer of the same link, so that files of the text
// link and files a sender left are judged as the binary ones: every row applied is one a message
// taken there holds. A message the receiver refuses (from a name that is no remote user, or without
// the tag its sender's key asks for) applies none of its rows, and fails the run with its reason
// said through the error callback.
//
// Input: a control byte (bit 0: a link of text, through the encoder; bit 1: a message key for the
// sender; bit 2: the writer tags under that key; bit 3: received messages are deleted; bit 4: two
// receive workers; bit 5: a commit after each transaction; bit 6: the rest are files, else messages
// to build; bit 7: verbose), a count byte of settings (low 2 bits), each an index byte, a length
// byte and the value; then each message: a flags byte (bit 0: type 1, else 2; bit 1: an unknown
// sender; bits 2-3: the resend count), prev, last, serial and confirm bytes (offsets in units of
// 256), a length byte and that many bytes of operations (a letter byte, a length byte, the text).
// Files: a length of two bytes and the bytes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbtools/agent/agent_main.h"
#include "dbtools/agent/link_settings.h"
#include "dbtools/agent/msg_auth.h"
#include "dbtools/agent/msg_format.h"
#include "dbtools/agent/msg_layer.h"
#include "esqlrt.h"
#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "fuzz_msg_ops.h"
#include "fuzz_sqlite.h"
#include "fuzz_tools.h"
#include "kxtool.h"
#include "utils/config/ini_scramble.h"
#include "utils/ut_alloc.h"

namespace {

const char kInsert[] = "INSERT INTO applied VALUES (";
const char kStream[] = "SELECT a, b FROM streamed";
const char kDefaultKey[] = "fuzz message key";
constexpr size_t kMaxLength = 25000;  // the agent's own when the record names none

int g_errors;
short count_error(const char* m) {
    if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "error: %s\n", m);
    ++g_errors;
    return 0;
}
short quiet(const char* m) {
    if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "%s\n", m);
    return 0;
}
short wait_a_little(int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "agent receive: %s\n", what.c_str());
    std::abort();
}

struct Fixture {
    std::string dir, links, inbox, db, log;
    std::vector<char> db_image, log_image;
};

bool exec(_sqlca* ca, const std::string& sql) {
    dbpp_execute_imm(ca, sql.c_str(), 0);
    return ca->sqlcode >= 0;
}

// Statements on the receiving database, committed; false when one was refused.
bool run_sql(const Fixture& f, const std::vector<std::string>& statements) {
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    bool ok = db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + f.db).c_str()) != 0;
    for (size_t i = 0; ok && i < statements.size(); ++i) ok = exec(&ca, statements[i]);
    if (ok) dbpp_commit(&ca, 0);
    ok = ok && ca.sqlcode >= 0;
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return ok;
}

std::vector<std::string> rows(const Fixture& f, const char* query) {
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    std::vector<std::string> out;
    if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + f.db).c_str()) ||
        !fuzzfile::column_of(&ca, query, &out))
        out = {"#unreadable"};
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return out;
}

// The receiving database "r1" of a consolidated database "cons", made by the server: a table the
// messages insert into, one a row stream fills, its publisher, its link and the sender's
// subscription.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        x.dir = fuzzfile::make_memory_folder("agent_receive");
        x.links = x.dir + "/links";
        x.inbox = x.links + "/r1";
        x.db = x.dir + "/r1.db";
        x.log = x.dir + "/r1.log";
        mkdir(x.links.c_str(), 0700);
        const std::string utility = x.dir + "/utility.db";
        fuzzfile::utility_database(utility);
        _sqlca ca;
        if (!db_init(&ca)) std::abort();
        if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + utility).c_str()) ||
            !exec(&ca, "CREATE DATABASE '" + x.db + "' LOG ON '" + x.log + "' DBA PASSWORD 'sql'"))
            fail("no database");
        db_string_disconnect(&ca, "");
        db_fini(&ca);
        if (!run_sql(
                x, {"INSERT INTO SYS.SYSOPTIONS VALUES ('PUBLIC', 'External_remote_options', 'Off')",
                    "INSERT INTO SYS.SYSLOGIN VALUES (102, 'cons', NULL)",
                    "INSERT INTO SYS.SYSLOGIN VALUES (103, 'r1', NULL)", "CREATE TABLE applied (op INTEGER)",
                    "CREATE TABLE streamed (a VARCHAR(40), b VARCHAR(40))", "GRANT PUBLISH TO \"r1\"",
                    "CREATE REMOTE MESSAGE TYPE file ADDRESS 'r1'",
                    "SET REMOTE file OPTION \"r1\".directory = '" + x.links + "'",
                    "SET REMOTE file OPTION \"r1\".accepts_binary = 'yes'",
                    "CREATE PUBLICATION pub (TABLE applied)",
                    "GRANT CONSOLIDATE TO \"cons\" TYPE file ADDRESS 'cons'",
                    "CREATE SUBSCRIPTION TO pub FOR \"cons\"", "START SUBSCRIPTION TO pub FOR \"cons\""}))
            fail("the receiving database was not set up");
        x.db_image = fuzzfile::slurp(x.db);
        x.log_image = fuzzfile::slurp(x.log);
        return x;
    }();
    return f;
}

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::string bytes(size_t count) {
        count = std::min(count, n);
        std::string s(reinterpret_cast<const char*>(p), count);
        p += count;
        n -= count;
        return s;
    }
};

// A value the option statement can hold as it stands.
std::string option_value(const std::string& raw) {
    std::string v;
    for (char c : raw)
        if (c >= ' ' && c <= '~' && c != '\'' && c != '\\') v += c;
    return v;
}

std::string hex(uint64_t v, int digits) {
    char b[24];
    std::snprintf(b, sizeof b, "%0*llx", digits, static_cast<unsigned long long>(v));
    return b;
}

using Ops = std::vector<std::pair<char, std::string>>;

// Operations of the input with the target's statements: an insert numbering its row, the row
// stream's query, positions in units of 256.
Ops operations(const std::string& program, const std::string& sender, unsigned* next_row) {
    Ops ops = {{'U', sender}};
    static const char kLetters[] = "USOVENPDCRMT";
    for (size_t at = 0; at + 2 <= program.size();) {
        const char letter = kLetters[uint8_t(program[at]) % 12];
        const size_t n = std::min(size_t(uint8_t(program[at + 1])), program.size() - at - 2);
        std::string text = program.substr(at + 2, n);
        at += 2 + n;
        const uint8_t first = text.empty() ? 0 : uint8_t(text[0]);
        const uint8_t second = text.size() < 2 ? 0 : uint8_t(text[1]);
        if (letter == 'S') text = kInsert + std::to_string((*next_row)++) + ")";
        if (letter == 'O') text = kStream;
        if (letter == 'R') text = hex(uint64_t(first) << 8, 16);
        if (letter == 'T') text = hex(first, 8) + hex(uint64_t(second) << 8, 16);
        if (letter != 'E' && letter != 'P')
            text.erase(std::remove(text.begin(), text.end(), '?'), text.end());
        ops.emplace_back(letter, text);
    }
    return ops;
}

// The rows a message inserts, cut at its commit points; empty when a statement is not one of the
// target's (its effect is not known).
bool units_of(const Ops& ops, std::vector<std::vector<unsigned>>* units) {
    units->assign(1, {});
    for (const auto& [letter, text] : ops) {
        if (letter == 'M') units->emplace_back();
        if (letter == 'O' && text != kStream) return false;
        if (letter != 'S') continue;
        if (text.compare(0, sizeof kInsert - 1, kInsert) != 0 || text.back() != ')') return false;
        const std::string digits = text.substr(sizeof kInsert - 1, text.size() - sizeof kInsert);
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        units->back().push_back(unsigned(std::stoul(digits)));
    }
    return true;
}

// A message in the inbox as the receiving layer of the link reads it: its operations, whether it
// decoded, and whether its tag is the one the sender's key asks for.
struct Inboxed {
    Ops ops;
    bool decoded = false;
    bool authentic = true;
    a_msg_header header{};
    bool header_read = false;
};

// Every message in the inbox, read before the run by a layer of the receiver's own link settings
// (text or binary) with the sender's key; the files stay where they are.
std::vector<Inboxed> read_inbox(const Fixture& f, bool text_link, const std::string& key) {
    RegistrySettingsFactory factory;
    factory.writeGlobalOverlaySetting("directory", f.links.c_str());
    factory.writeGlobalOverlaySetting("accepts_binary", text_link ? "no" : "yes");
    a_link_init init = {"file", "", "r1"};
    a_message_layer* layer =
        MessageInit(quiet, quiet, &factory, &init, 1, nullptr, kMaxLength, 1 << 20, "r1", 6, 0, 0, nullptr);
    if (layer == nullptr) fail("no receiving layer");
    if (!key.empty() && !MessageSetUserKey(layer, "cons", key.c_str())) std::abort();
    std::vector<Inboxed> out;
    a_receive_message* r = nullptr;
    while (MessageReceive(layer, &r) == kMsgOk) {
        Inboxed m;
        const char* data = nullptr;
        size_t length = 0;
        if (MessageContent(layer, r, &data, &length) == kMsgOk && length >= kMsgHeaderLength) {
            m.decoded = true;
            m.authentic = MessageAuthentic(layer, r, "cons");
            m.header_read = parse_header(data, length, &m.header);
            an_op_info* op = OpInfoInit();
            if (op == nullptr) std::abort();
            const char* p = data + kMsgHeaderLength;
            size_t left = length - kMsgHeaderLength;
            char letter = 0;
            while (left > 0 && next_operation(quiet, &p, &left, &letter, op) == 1)
                m.ops.emplace_back(letter, std::string(op->text.data, strnlen(op->text.data, op->text.used)));
            OpInfoFini(op);
        }
        out.push_back(m);
        MessageRelease(layer, r);
    }
    MessageFini(layer);
    return out;
}

// Whether the receiver is to refuse the message for its sender: one of operations (of a revision
// it reads) whose first operation names "nobody" (no remote user), or "cons" without the tag its
// key asks for. Names the catalogue may take for a remote user in another case are not judged.
bool refused_for_its_sender(const Inboxed& m) {
    const a_msg_header& h = m.header;
    if (!m.header_read || !((h.revision >= 1 && h.revision <= 5) || h.revision == 10) ||
        (h.type != kMsgOperationsWithCommit && h.type != kMsgOperationsWithNoCommit) || m.ops.empty() ||
        m.ops[0].first != 'U')
        return false;
    return m.ops[0].second == "nobody" || (m.ops[0].second == "cons" && !m.authentic);
}

void empty_inbox(const Fixture& f) {
    if (DIR* d = opendir(f.inbox.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((f.inbox + "/" + e->d_name).c_str());
        closedir(d);
    }
    mkdir(f.inbox.c_str(), 0700);
}

// Texts that could make or copy a database file anywhere, or change what the run applied.
bool harmful(const Ops& ops) {
    for (const auto& [letter, text] : ops)
        if ((letter == 'S' || letter == 'O') && fuzzfile::may_write_a_database_file(text)) return true;
    return false;
}

int run_agent(const Fixture& f, uint8_t control) {
    a_quillan_sql r{};
    r.version = 17008;
    r.errorrtn = count_error;
    r.msgrtn = quiet;
    r.warningrtn = quiet;
    r.waitrtn = wait_a_little;
    const std::string connect = "UID=DBA;PWD=sql;DBF=" + f.db;
    r.connectparms = connect.c_str();
    r.flags = QUILLAN_FLAG_RECEIVE | QUILLAN_FLAG_APPLY | QUILLAN_FLAG_ONCE;
    if (control & 8) r.flags |= QUILLAN_FLAG_DELETE_MESSAGES;
    if (control & 0x80) r.flags |= QUILLAN_FLAG_VERBOSE;
    r.more_flags = QUILLAN_MORE_SUPPRESS_DIALOGS;
    r.memory_limit = 1 << 20;
    r.worker_count = control & 16 ? 2 : 0;
    r.commit_group_size = control & 32 ? 1 : 0;
    g_errors = 0;
    const int result = QuillanSQL(&r);
    if (result != 0 && g_errors == 0) fail("a failed run said nothing");
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzmsg::find_plugins();
    fuzztools::start_tools();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Fixture& f = fixture();
    Reader in{data, size};
    const uint8_t control = in.byte();
    const bool text_link = control & 1, keyed = control & 2, tags = control & 4, remove = control & 8,
               files = control & 64;

    // The link's settings and the sender's key, as remote options of the database.
    std::vector<std::string> settings;
    if (text_link) settings.push_back("SET REMOTE file OPTION \"r1\".accepts_binary = 'no'");
    std::string key = keyed ? kDefaultKey : "";
    for (unsigned count = in.byte() & 3; count > 0; --count) {
        static const char* const kOptions[] = {"message_key", "max_retries",      "pause_after_failure",
                                               "encode_dll",  "suppress_dialogs", "message_key"};
        const unsigned which = in.byte() % 6;
        const std::string value = option_value(in.bytes(in.byte()));
        std::string stored = value;
        if (which == 0 || which == 5) {
            if (!keyed) continue;
            key = value;
            if (which == 5) {
                char* scrambled = IniEncryptBlock(value.c_str(), 0);
                if (scrambled == nullptr) continue;
                stored = std::string("scrambled:") + scrambled;
                ut_free(scrambled);
            }
        }
        settings.push_back(std::string("SET REMOTE file OPTION \"") +
                           (which == 0 || which == 5 ? "cons" : "r1") + "\"." + kOptions[which] + " = '" +
                           stored + "'");
    }
    if (keyed && key == kDefaultKey)
        settings.push_back(std::string("SET REMOTE file OPTION \"cons\".message_key = '") + kDefaultKey +
                           "'");

    fuzzfile::write(f.db, f.db_image.data(), f.db_image.size());
    fuzzfile::write(f.log, f.log_image.data(), f.log_image.size());
    empty_inbox(f);
    if (!run_sql(f, settings)) return 0;
    fuzzaccept::take();

    // The messages, and what the model knows of them.
    if (files) {
        unsigned number = 0;
        while (in.n >= 2) {
            const size_t length = size_t(in.byte()) << 8 | in.byte();
            const std::string file = in.bytes(length);
            char name[40];
            std::snprintf(name, sizeof name, "/%016x-00000001-00000001", ++number);
            fuzzfile::write(f.inbox + name, file.data(), file.size());
        }
    } else {
        RegistrySettingsFactory factory;
        factory.writeGlobalOverlaySetting("directory", f.links.c_str());
        factory.writeGlobalOverlaySetting("accepts_binary", text_link ? "no" : "yes");
        a_link_init init = {"file", "", "cons"};
        a_message_layer* sender = MessageInit(quiet, quiet, &factory, &init, 1, nullptr, kMaxLength, 1 << 20,
                                              "cons", 6, 0, 0, nullptr);
        if (sender == nullptr) fail("no sender");
        if (tags && !MessageSetUserKey(sender, "r1", key.empty() ? kDefaultKey : key.c_str())) std::abort();
        unsigned next_row = 1;
        while (in.n > 0) {
            const uint8_t flags = in.byte();
            a_msg_header h;
            h.revision = 10;
            h.type = flags & 1 ? kMsgOperationsWithCommit : kMsgOperationsWithNoCommit;
            h.prev = uint64_t(in.byte()) << 8;
            h.last = uint64_t(in.byte()) << 8;
            h.serial = in.byte();
            h.confirm = uint64_t(in.byte()) << 8;
            h.resend = (flags >> 2) & 3;
            const Ops ops = operations(in.bytes(in.byte()), flags & 2 ? "nobody" : "cons", &next_row);
            a_send_message* m = nullptr;
            if (MessageNew(sender, 6, &m) != kMsgOk) std::abort();
            bool whole = true;
            for (const auto& [letter, text] : ops) {
                // The send side doubles '?' in escaped pieces and values.
                std::string wire;
                for (char c : text) wire += c == '?' ? "??" : std::string(1, c);
                if (MessageAppend(sender, &m, letter, wire.data(), wire.size(), false) != kMsgOk)
                    whole = false;
            }
            if (whole) MessageSend(sender, "r1", "file", "r1", h, m, 1);
            MessageFree(sender, m);
        }
        MessageFini(sender);
    }

    // The receiver holds a key for the sender when its remote option names a non-empty one.
    const std::vector<Inboxed> inbox = read_inbox(f, text_link, keyed ? key : "");
    bool known = true;
    for (const Inboxed& m : inbox) {
        if (harmful(m.ops)) return 0;
        if (!m.decoded) known = false;
    }

    const int result = run_agent(f, control);
    const int errors = g_errors;
    const std::vector<std::string> applied = rows(f, "SELECT op FROM applied ORDER BY op");
    if (applied.size() == 1 && applied[0] == "#unreadable") fail("the database cannot be read after a run");
    if (getenv("KX_FUZZ_SHOW_RUN"))
        for (const std::string& v : applied) std::fprintf(stderr, "applied %s\n", v.c_str());

    // A refused message fails the run and says why, whatever else the run met.
    bool any_refused = false;
    std::vector<std::vector<unsigned>> all;
    for (const Inboxed& m : inbox) {
        std::vector<std::vector<unsigned>> units;
        if (!units_of(m.ops, &units)) known = false;
        if (refused_for_its_sender(m))
            any_refused = true;
        else
            all.insert(all.end(), units.begin(), units.end());
    }
    if (any_refused && (errors == 0 || result == 0))
        fail("a refused message did not fail the run with a word");
    if (known) {
        // Only rows of messages taken are applied.
        std::map<unsigned, unsigned> held;
        for (const auto& unit : all)
            for (unsigned row : unit) ++held[row];
        for (const std::string& v : applied)
            if (!held.count(unsigned(std::stoul(v))))
                fail("row " + v + " applied that no message taken holds");
    }
    if (known) {
        // Rows the messages number once each: applied once at most, each transaction whole or not.
        std::map<unsigned, unsigned> written, seen;
        for (const auto& unit : all)
            for (unsigned row : unit) ++written[row];
        const bool once =
            std::all_of(written.begin(), written.end(), [](const auto& w) { return w.second == 1; });
        for (const std::string& v : applied) ++seen[unsigned(std::stoul(v))];
        for (const auto& [row, times] : seen)
            if (once && times > 1)
                fail("row " + std::to_string(row) + " applied " + std::to_string(times) + " times");
        for (const auto& unit : all) {
            size_t present = 0;
            for (unsigned row : unit) present += seen.count(row);
            if (once && present != 0 && present != unit.size())
                fail("a transaction applied in part: " + std::to_string(present) + " of " +
                     std::to_string(unit.size()) + " rows");
        }
        // What stays in the inbox comes again to the next run, and is not applied again.
        if (!remove) {
            run_agent(f, control);
            if (rows(f, "SELECT op FROM applied ORDER BY op") != applied) fail("a second run applied again");
        }
    }
    return 0;
}
