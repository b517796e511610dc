// The collation-name readers (SetupReadCollationNamesWithCA, ReadCollationNameWithCA,
// FiniReadCollationNamesWithCA) over a stand-in database whose collation table holds the input's
// rows: labels and names of any bytes and lengths, stored through host variables, or no collation
// table at all. One record reads alone, or two records on two areas read in step.
// Checked: a failure said why; without a collation table the setup gives 1 and says nothing; the
// list is the table's rows in id order, each label and name as the table holds it, cut only to the
// record's room (a prefix, terminated inside its buffer, whole when it fits); a second record's
// reads leave the first record's texts as they were; the end of the list is 1 without a message;
// the end frees the texts and closes the list.
//
// Input: a byte (bit 0 no collation table, bit 1 two records), then rows: an id byte, a label
// length byte and the label, a name length byte and the name.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/admin/collation_names.h"
#include "dbtools/support/toolsupport.h"
#include "esqlrt.h"
#include "fuzz_accept.h"
#include "fuzz_sqlite.h"
#include "kxtool.h"

namespace {

constexpr size_t kRoom = 128;  // bytes of a label or name the record's buffers hold

struct Fixture {
    std::string dir, scratch, connect;
    std::vector<char> image;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        char pattern[] = "/tmp/kx_fuzz_collnames_XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        x.dir = pattern;
        x.scratch = x.dir + "/scratch.db";
        x.connect = "UID=DBA;PWD=sql;DBF=" + x.scratch;
        const std::string made = x.dir + "/made.db";
        fuzzfile::create_unlogged_database(x.dir + "/utility.db", made);
        x.image = fuzzfile::slurp(made);
        return x;
    }();
    return f;
}

int g_errors = 0;
short count_error(const char*) {
    ++g_errors;
    return 0;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "collation names: %s\n", what);
    std::abort();
}

// A varying-length host variable of the bytes.
struct Varying {
    std::vector<char> buffer;
    explicit Varying(const std::string& bytes) : buffer(2 + bytes.size()) {
        buffer[0] = char(bytes.size() & 0xff);
        buffer[1] = char(bytes.size() >> 8);
        std::memcpy(buffer.data() + 2, bytes.data(), bytes.size());
    }
};

// Stores the input's rows; the table's own reading of them (labels and names, in id order) is the
// truth the readers are held to. False when the table cannot be read back.
bool shape(const uint8_t* data, size_t size, bool drop, std::vector<std::string>* labels,
           std::vector<std::string>* names) {
    _sqlca ca;
    if (!db_init(&ca)) std::abort();
    bool ok = db_string_connect(&ca, fixture().connect.c_str());
    if (ok && drop) ok = fuzzfile::run_sql(&ca, "DROP TABLE SYSCOLLATION");
    for (size_t at = 0; ok && !drop && at + 2 < size;) {
        const int id = 2 + data[at++];
        std::string label, name;
        size_t n = data[at++];
        n = std::min(n, size - at);
        label.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (at < size) {
            n = data[at++];
            n = std::min(n, size - at);
            name.assign(reinterpret_cast<const char*>(data + at), n);
            at += n;
        }
        Varying l(label), m(name);
        sqlda* in = alloc_sqlda(2);
        if (!in) std::abort();
        in->sqld = 2;
        in->sqlvar[0] = {ESQL_TYPE_VARCHAR, int16_t(l.buffer.size()), l.buffer.data(), nullptr, {}};
        in->sqlvar[1] = {ESQL_TYPE_VARCHAR, int16_t(m.buffer.size()), m.buffer.data(), nullptr, {}};
        const std::string insert =
            "INSERT INTO SYS.SYSCOLLATION VALUES (" + std::to_string(id) + ", ?, ?, x'00')";
        dbpp_prepare_exec_drop(&ca, insert.c_str(), in, nullptr);
        free_sqlda(in);
        if (getenv("KX_FUZZ_SHOW_RUN")) std::fprintf(stderr, "row %d: %d\n", id, int(ca.sqlcode));
        // A row the table refuses (a label it has, a text too long) is only missing.
    }
    if (ok) dbpp_execute_imm(&ca, "COMMIT", 0);
    ok = ok && ca.sqlcode >= 0;
    if (ok && !drop)
        ok = fuzzfile::column_of(&ca, "SELECT collation_label FROM SYS.SYSCOLLATION ORDER BY collation_id",
                                 labels) &&
             fuzzfile::column_of(&ca, "SELECT collation_name FROM SYS.SYSCOLLATION ORDER BY collation_id",
                                 names);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    return ok;
}

// What the record shows of a stored text: a prefix terminated inside its buffer, whole when it fits.
void holds(const char* shown, const std::string& stored) {
    if (!shown) fail("a row without its text");
    const size_t n = strnlen(shown, kRoom + 1);
    if (n > kRoom) fail("a text past the record's room");
    if (stored.compare(0, n, shown, n) != 0) fail("a text that is not the table's");
    const size_t whole = strnlen(stored.c_str(), stored.size());
    if (whole <= kRoom && n != whole) fail("a text cut that fits the record");
    if (whole > kRoom && n + 4 <= kRoom) fail("a text cut short of the room");
}

struct Reader {
    _sqlca ca;
    a_start_db_parms parms;
    bool started = false, listing = false;
    Reader() {
        std::memset(&ca, 0, sizeof ca);
        std::memset(&parms, 0, sizeof parms);
        parms.version = DB_TOOLS_VERSION_NUMBER;
    }
    void start(bool drop) {
        const int before = g_errors;
        const int rc = StartDatabaseWithCAImpl(&parms, &ca, fixture().connect.c_str(), count_error);
        if (rc != 0) {
            if (g_errors == before) fail("a start that failed without a message");
            return;
        }
        started = true;
        const int setup = SetupReadCollationNames(&parms, &ca, count_error);
        if (drop) {
            if (setup != 1 || g_errors != before) fail("no collation table: not 1 without a message");
            return;
        }
        if (setup != 0) {
            if (g_errors == before) fail("a setup that failed without a message");
            return;
        }
        if (parms.collation_cursor_open != 1) fail("a list set up but not open");
        listing = true;
    }
    // 0 a row read, 1 the end; a failure is said.
    int next() {
        const int before = g_errors;
        const int rc = ReadCollationName(&parms, &ca, count_error);
        if (rc != 0 && g_errors != before) listing = false;
        return rc;
    }
    void end() {
        if (!started) return;
        const int before = g_errors;
        const int rc = FiniReadCollationNames(&parms, &ca, count_error);
        if (rc != 0 && g_errors == before) fail("an end that failed without a message");
        if (rc == 0 && (parms.collation_cursor_open != 0 || parms.collation_label || parms.collation_name))
            fail("an end that left the list or its texts");
        StopDatabaseImpl(&parms);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Fixture& f = fixture();
    const bool drop = data[0] & 1, two = data[0] & 2;
    unlink((f.scratch + "-journal").c_str());
    fuzzfile::write(f.scratch, f.image.data(), f.image.size());
    std::vector<std::string> labels, names;
    if (!shape(data + 1, size - 1, drop, &labels, &names)) return 0;
    fuzzaccept::take();
    if (labels.size() != names.size()) fail("the table read back unevenly");
    g_errors = 0;
    Reader a, b;
    a.start(drop);
    if (two) b.start(drop);
    if (a.listing && (!two || b.listing)) {
        for (size_t k = 0;; ++k) {
            const int errors = g_errors;
            const int ra = a.next(), rb = two ? b.next() : ra;
            if (g_errors != errors) break;  // said why; nothing more to judge
            if (ra != rb) fail("two records read different lists");
            if (ra != 0) {
                if (getenv("KX_FUZZ_SHOW_RUN"))
                    std::fprintf(stderr, "%zu of %zu rows read\n", k, labels.size());
                if (k != labels.size()) fail("the list ended before the table's rows or after them");
                break;
            }
            if (k >= labels.size()) fail("more rows than the table holds");
            holds(a.parms.collation_label, labels[k]);
            holds(a.parms.collation_name, names[k]);
            if (two) {
                if (b.parms.collation_label == a.parms.collation_label) fail("two records share their texts");
                holds(b.parms.collation_label, labels[k]);
                holds(b.parms.collation_name, names[k]);
                holds(a.parms.collation_label, labels[k]);  // the second read left the first's alone
            }
        }
    }
    a.end();
    b.end();
    return 0;
}
