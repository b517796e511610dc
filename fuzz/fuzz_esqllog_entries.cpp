// The stand-in server's reading of its own log's entries: any bytes after the whole transactions of a
// log are read by the database's check (VALIDATE DATABASE), by the next writer, which takes a
// transaction its write left cut off out of the log before it writes its own, and, as another
// process's commits, by a connection recording commits, which then finds the rows they changed.
// Checked: the check gives 0 or -1306 with a message; the recording connection's statement succeeds
// or fails with a negative SQLCODE and a message; a failed commit has a negative SQLCODE and a
// message; the transactions of the log before those bytes are never cut; and where the check says
// the log's last transaction, starting at or after where the database records the log's end, was cut
// off in its write, the next commit takes it away and the check passes afterwards.
//
// Input: a mode byte (bit 0: the database records the log's end after the bytes, so that the writer
// does not read them; bit 1: the bytes arrive while a connection records commits, which then changes
// row 1 of t, the database's record of the log's end with them, as another process's commit moves
// it), then the bytes, laid on log pages after the log's last page.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "esqlrt.h"
#include "fuzz_log_entries_db.h"
#include "fuzz_sqlite.h"

namespace {

using namespace dbpage;

constexpr uint32_t kPs = 1024;

struct Fixture {
    std::string dir, db, log;
    std::vector<char> db_bytes, log_bytes;
    bool checksummed = false;  // the log's pages carry a checksum
};

uint32_t crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

// The stored form of a log page (docs/formats.md: the trailer layout's exchange of head bytes, then
// the checksum when the database keeps them).
void seal(uint8_t* p, bool checksummed) {
    std::swap_ranges(p + 6, p + 14, p + kPs - 14);
    std::swap_ranges(p + 14, p + 16, p + kPs - 6);
    std::swap_ranges(p + 18, p + 20, p + kPs - 16);
    if (checksummed) put32(p, kPs - CHECKSUM_SIZE, crc(p, kPs - CHECKSUM_SIZE));
}

const Fixture& fixture() {
    static const Fixture all = [] {
        Fixture f;
        f.dir = fuzzfile::make_folder("log_entries");
        f.db = f.dir + "/base.db";
        f.log = f.dir + "/base.log";
        fuzz_log_entries::make_database(f.dir);
        f.db_bytes = fuzzfile::slurp(f.db);
        f.log_bytes = fuzzfile::slurp(f.log);
        if (f.log_bytes.size() < 2 * kPs || f.log_bytes.size() % kPs) abort();
        const uint8_t* last = reinterpret_cast<const uint8_t*>(f.log_bytes.data()) + f.log_bytes.size() - kPs;
        f.checksummed = get32(last, kPs - CHECKSUM_SIZE) == crc(last, kPs - CHECKSUM_SIZE);
        return f;
    }();
    return all;
}

void reject(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

// VALIDATE DATABASE: 0, or -1306 with a message (its text in said).
int32_t validate(_sqlca* ca, std::string* said) {
    dbpp_execute_imm(ca, "VALIDATE DATABASE", 0);
    char buf[1024] = "";
    if (ca->sqlcode) sqlerror_message(ca, buf, sizeof buf);
    *said = buf;
    if (ca->sqlcode != 0 && (ca->sqlcode != -1306 || said->empty())) reject("the check failed otherwise");
    return ca->sqlcode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Fixture& f = fixture();
    const size_t pages = f.log_bytes.size() / kPs;
    std::vector<uint8_t> log(f.log_bytes.begin(), f.log_bytes.end());
    const uint64_t start = get64(log.data(), LOG_START);
    // The entries on new pages after the log's last page.
    constexpr size_t kData = kPs - HEAD_SIZE - CHECKSUM_SIZE;
    uint64_t end = start + (pages - 1) * kPs + get16(log.data() + log.size() - kPs, kPs - 16);
    for (size_t at = 1; at < size; at += kData) {
        const size_t n = std::min(kData, size - at);
        const uint32_t no = static_cast<uint32_t>(log.size() / kPs);
        std::vector<uint8_t> page(kPs, 0);
        put32(page.data(), PAGE_NO, no);
        put16(page.data(), FILE_NO, FILE_LOG);
        put16(page.data(), FREE, static_cast<uint16_t>(HEAD_SIZE + n));
        std::memcpy(page.data() + HEAD_SIZE, data + at, n);
        seal(page.data(), f.checksummed);
        log.insert(log.end(), page.begin(), page.end());
        end = start + uint64_t(no) * kPs + HEAD_SIZE + n;
    }
    std::vector<char> db = f.db_bytes;
    if (data[0] & 1) {
        uint8_t* def = reinterpret_cast<uint8_t*>(db.data());
        put32(def, LOG_PAGE, static_cast<uint32_t>(end / kPs));
        put16(def, LOG_OFFSET, static_cast<uint16_t>(end % kPs));
        put32(def, kPs - CHECKSUM_SIZE, crc(def, kPs - CHECKSUM_SIZE));
    }
    for (const char* side : {"-journal", "-def"}) unlink((f.db + side).c_str());
    unlink((f.log + "-def").c_str());
    const bool recording = data[0] & 2;
    // A database recording a log's end its log does not reach is refused: the bytes come first.
    if (recording)
        fuzzfile::write(f.db, f.db_bytes.data(), f.db_bytes.size());
    else
        fuzzfile::write(f.db, db.data(), db.size());
    if (recording)
        fuzzfile::write(f.log, f.log_bytes.data(), f.log_bytes.size());
    else
        fuzzfile::write(f.log, log.data(), log.size());

    _sqlca ca;
    if (!db_init(&ca)) abort();
    if (!db_string_connect(&ca, ("UID=DBA;PWD=sql;DBF=" + f.db).c_str())) reject("the database was refused");
    if (recording) {
        // The bytes come as another process's commits while this connection records commits.
        if (!fuzzfile::run_sql(&ca, "CREATE VARIABLE log_offset VARCHAR(128)") ||
            !fuzzfile::run_sql(&ca, "CALL ty_start_recording_commits(log_offset)"))
            reject("the recording did not start");
        std::ofstream(f.log, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(log.data()) + f.log_bytes.size(),
                   static_cast<std::streamsize>(log.size() - f.log_bytes.size()));
        std::fstream(f.db, std::ios::binary | std::ios::in | std::ios::out).write(db.data(), kPs);
        dbpp_execute_imm(&ca, "UPDATE t SET s = 'recorded' WHERE id = 1", 0);
        char buf[256] = "";
        if (ca.sqlcode < 0) sqlerror_message(&ca, buf, sizeof buf);
        if (ca.sqlcode < 0 && buf[0] == 0) reject("a refused statement without a message");
        if (getenv("KX_FUZZ_SHOW_RUN")) fprintf(stderr, "recording: %d %s\n", int(ca.sqlcode), buf);
        dbpp_rollback(&ca, 0);
        fuzzfile::run_sql(&ca, "CALL ty_stop_recording_commits()");
    }
    std::string before, after;
    const int32_t checked = validate(&ca, &before);
    dbpp_execute_imm(&ca, "INSERT INTO t VALUES (1000, 'new', 1.5, '2021-02-03', x'00')", 0);
    if (ca.sqlcode == 0) dbpp_execute_imm(&ca, "COMMIT", 0);
    const int32_t committed = ca.sqlcode;
    if (committed) {
        char buf[256] = "";
        sqlerror_message(&ca, buf, sizeof buf);
        if (committed > 0 || buf[0] == 0) reject("a failed commit without a code and a message");
        dbpp_rollback(&ca, 0);
    }
    validate(&ca, &after);
    db_string_disconnect(&ca, "");
    db_fini(&ca);
    if (getenv("KX_FUZZ_SHOW_RUN"))
        fprintf(stderr, "check: %s\ncommit: %d\ncheck after it: %s\n", before.c_str(), committed,
                after.c_str());

    // The whole transactions before the bytes stay as they were.
    const std::vector<char> now = fuzzfile::slurp(f.log);
    if (now.size() < (pages - 1) * kPs ||
        !std::equal(f.log_bytes.begin() + kPs, f.log_bytes.begin() + (pages - 1) * kPs, now.begin() + kPs))
        reject("the log's whole transactions were changed");
    // A transaction the check found cut off where the next writer reads is taken away by it.
    const std::string cut = "its last transaction, from offset ";
    const size_t named = before.find(cut);
    if (checked && named != std::string::npos && !(data[0] & 1) && committed == 0 && !after.empty()) {
        fprintf(stderr, "before: %s\nafter: %s\n", before.c_str(), after.c_str());
        reject("the transaction the check found cut off stayed in the log");
    }
    return 0;
}
