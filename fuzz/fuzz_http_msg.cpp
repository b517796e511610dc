// The HTTP link's message store (InitHttpMsgLink's table, as link libraries call it) over the
// stand-in database's store procedures, driven by a program of writes, list readings, reads and
// deletes of messages of any bytes under short names, against a model of the mailbox. Checks: a
// write is stored; the list gives each stored message once with its length; a read hands back the
// message's bytes (cut to the size asked) and zeros up to size + 1, nothing beyond; a read or delete
// of a name the store does not hold fails and says why; a wrong password is refused and says why.
//
// Input: the first byte the table's starting buffer size (times 16); then operations, the low two
// bits of a byte picking write, list, read or delete, the rest of it and the bytes after naming a
// message (1 to 3 of "a", "b", "c", "A", " ") and, for a write, a length (2 bytes) and that many bytes;
// for a read, how far the size asked lies from the message's.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dbtools/agent/agent_sql.h"
#include "dbtools/agent/http_msg.h"
#include "fuzz_accept.h"
#include "fuzz_file.h"
#include "fuzz_sqlite.h"

namespace {

int g_errors;
short count_error(const char* m) {
    if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "error: %s\n", m);
    ++g_errors;
    return 1;
}
short quiet(const char*) {
    return 1;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "http message store: %s\n", what);
    std::abort();
}

const std::string& scratch() {
    static const std::string path = fuzzfile::make("http_msg");
    return path;
}

const std::vector<char>& database_image() {
    static const std::vector<char> image = fuzzfile::sqlite_image(
        scratch(),
        "CREATE TABLE SYSLOGIN (user_id INTEGER PRIMARY KEY, user_name VARCHAR(128) NOT NULL UNIQUE,"
        " password_hash VARCHAR(200));"
        "INSERT INTO SYSLOGIN VALUES (1, 'DBA', 'pbkdf2-sha256$1$000102030405060708090a0b0c0d0e0f$"
        "654c1e05719f5bd574e2296223cd9b137e4dc1cd41de6f247297da61c6a7d7cd');"
        // The options the agent's connections set, as a created database has them.
        "CREATE TABLE SYSOPTIONS (user_name VARCHAR(128) NOT NULL, \"option\" VARCHAR(128) NOT NULL,"
        " setting LONG VARCHAR NOT NULL, PRIMARY KEY (user_name, \"option\"));"
        "INSERT INTO SYSOPTIONS VALUES ('PUBLIC', 'wait_for_commit', 'Off'), ('PUBLIC', 'chained', 'On'),"
        " ('PUBLIC', 'delayed_commits', 'Off'), ('PUBLIC', 'delayed_commit_timeout', '500'),"
        " ('PUBLIC', 'tsql_hex_constant', 'On'), ('PUBLIC', 'Compression', ''), ('PUBLIC', 'Send_5002', ''),"
        " ('PUBLIC', 'Bouncing_deletes', ''), ('PUBLIC', 'Replication_error', ''),"
        " ('PUBLIC', 'Replication_error_piece', ''), ('PUBLIC', 'QN_date_format', ''), ('PUBLIC', "
        "'quoted_identifier', 'On');");
    return image;
}

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// Names as the store keeps them: trailing blanks are not part of what the list gives back.
std::string name_from(uint8_t first, Reader& in) {
    static const char kChars[] = {'a', 'b', 'c', 'A', ' '};
    std::string name;
    const int length = 1 + first % 3;
    for (int i = 0; i < length; ++i) name += kChars[in.byte() % 5];
    return name;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<char>& image = database_image();
    fuzzfile::write(scratch(), image.data(), image.size());
    Reader in{data + 1, size - 1};
    a_sql_info* info =
        SQL_Init(count_error, quiet, quiet, quiet, ("UID=DBA;PWD=sql;DBF=" + scratch()).c_str());
    if (info == nullptr) fail("no session");
    a_http_msg_info* t = InitHttpMsgLink(info, count_error, "pub", size_t(data[0]) * 16);
    if (t == nullptr) fail("no table");
    g_errors = 0;
    if (t->HttpConnect(t, "DBA", "wrong", nullptr, nullptr, "five", 3) != 1 || g_errors == 0)
        fail("a wrong password was not refused with a reason");
    if (t->HttpConnect(t, "DBA", "sql", nullptr, nullptr, "five", 3) != 0) fail("no login");
    fuzzaccept::take();
    // The mailbox: each name to its message's bytes.
    std::map<std::string, std::string> box;
    while (in.n > 0) {
        const uint8_t op = in.byte();
        const std::string name = name_from(op >> 2, in);
        g_errors = 0;
        switch (op & 3) {
            case 0: {  // write
                size_t length = size_t(in.byte()) | size_t(in.byte()) << 8;
                if (length > in.n) length = in.n;
                const std::string bytes(reinterpret_cast<const char*>(in.p), length);
                in.p += length, in.n -= length;
                if (t->HttpWriteMsg(t, name.c_str(), "DBA", length, bytes.data()) != 0)
                    fail("a write failed");
                box[name] = bytes;
                break;
            }
            case 1: {  // list
                if (t->HttpReadListOpen(t) != 0) fail("the list did not open");
                std::vector<std::pair<std::string, size_t>> listed;
                char entry[258], sender[101], stored[101];
                int length = -1;
                unsigned short rc;
                while ((rc = t->HttpReadListGetNext(t, entry, sizeof entry, &length, sender, sizeof sender,
                                                    stored, sizeof stored)) == 0) {
                    if (strnlen(entry, sizeof entry) == sizeof entry) fail("a name without its end");
                    listed.emplace_back(entry, size_t(length));
                    if (std::string(sender) != "DBA") fail("the sender is not the writer");
                }
                if (rc != 4) fail("the list did not end");
                if (t->HttpReadListClose(t) != 0) fail("the list did not close");
                std::vector<std::pair<std::string, size_t>> expected;
                for (const auto& [stored_name, bytes] : box)
                    expected.emplace_back(trimmed(stored_name), bytes.size());
                std::sort(listed.begin(), listed.end());
                std::sort(expected.begin(), expected.end());
                if (listed != expected) fail("the list is not the mailbox");
                break;
            }
            case 2: {  // read
                const uint8_t off = in.byte();
                const auto it = box.find(name);
                const size_t held = it == box.end() ? 0 : it->second.size();
                const size_t asked = off & 0x80 ? held + (off & 0x7F) : (held > off ? held - off : 0);
                std::vector<char> out(asked + 1 + 64, '\x5A');
                const unsigned short rc = t->HttpReadMsg(t, name.c_str(), asked, out.data());
                if (it == box.end()) {
                    if (rc == 0 || g_errors == 0)
                        fail("a missing message was read or refused without a reason");
                    break;
                }
                if (rc != 0) fail("a stored message was not read");
                const std::string& bytes = it->second;
                const size_t n = asked < bytes.size() ? asked : bytes.size();
                if (memcmp(out.data(), bytes.data(), n) != 0) fail("not the bytes written");
                for (size_t i = n; i <= asked; ++i)
                    if (out[i] != 0) fail("not zeros after the message");
                for (size_t i = asked + 1; i < out.size(); ++i)
                    if (out[i] != '\x5A') fail("written past size + 1");
                break;
            }
            default: {  // delete
                const auto it = box.find(name);
                const unsigned short rc = t->HttpDeleteMsg(t, name.c_str());
                if (it == box.end()) {
                    if (rc == 0 || g_errors == 0)
                        fail("a missing message was deleted or refused without a reason");
                } else {
                    if (rc != 0) fail("a stored message was not deleted");
                    box.erase(it);
                }
                break;
            }
        }
    }
    if (t->HttpDisconnect(t) != 0) fail("no logout");
    FiniHttpMsgLink(t);
    SQL_Fini(info);
    return 0;
}
