/*
 * Checks opening, reading, writing and querying of database and transaction-log files against
 * images that DbFileWriter builds from a DbFileSpec. A typical test fills a writer with pages,
 * stores the image in the fixture's temporary directory, opens it through Opened and OpenDB, and
 * then compares pages, return values, error codes and captured messages. forms() supplies the
 * layouts and encryption kinds that several tests loop over or pick by position. Page calls need a
 * successful open first, and CloseDB ends each use of a record. The plug-in and exported-entry
 * tests also depend on libraries already built under KX_BUILD_DIR.
 */
#include "dbfile/dbfile_access.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "dbfile/store_iface.h"
#include "testkit/dbfile_writer.h"
#include "testkit/heap_fault.h"
#include "testkit/msg_capture.h"
#include "testkit/openssl_block_cipher.h"
#include "testkit/resfile_writer.h"
#include "utils/ut_alloc.h"

using testkit::DbEncryption;
using testkit::DbFileSpec;
using testkit::DbFileWriter;
using testkit::MessageCapture;
using testkit::TempDir;

namespace {

// Builds a row whose first byte is its total length, followed by two zero bytes and the text.
// "beta" gives 7 bytes, the first of them 7. The length is a single byte, so the text may be at
// most 252 characters long.
std::vector<uint8_t> row(const std::string& s) {
    std::vector<uint8_t> r(3 + s.size());
    r[0] = static_cast<uint8_t>(r.size());
    std::memcpy(&r[3], s.data(), s.size());
    return r;
}

std::vector<uint8_t> root_key() {
    return std::vector<uint8_t>(32, 0x5A);
}
// The bytes run from 0xA0 to 0xBF, so none repeats and a key that is shifted or cut short cannot
// pass for the right one.
std::vector<uint8_t> database_key() {
    std::vector<uint8_t> k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}

// One way of storing a database together with what opens it. The key is a borrowed pointer, so the
// text behind it has to outlive the Form.
struct Form {
    const char* name;
    DbFileSpec spec;
    const char* key;  // given when opening
};

DbFileSpec base_spec() {
    return DbFileSpec{};
}

// The order is part of the contract: other tests pick entries by index, such as 2 for the first
// folded key, 4 for the stretched key and 6 for the raw key. Add new forms at the end, or adjust
// those indexes. Between pushes s keeps its earlier settings unless base_spec() resets it, so the
// second folded form inherits the key of the first.
std::vector<Form> forms() {
    std::vector<Form> out;
    DbFileSpec s = base_spec();
    out.push_back({"plain", s, nullptr});
    s.page_size = 1024;
    out.push_back({"plain 1k", s, nullptr});
    // Starting afresh drops the 1024-byte page size, which would otherwise carry over into the
    // encrypted forms.
    s = base_spec();
    s.caps = {1, 16, 64};  // no key stretching: the key text is folded
    s.encryption = DbEncryption::key_text;
    s.key = "folded key";
    s.algorithm = 2;
    out.push_back({"aes128 folded", s, "folded key"});
    s.caps = {1, 16, 64, 91};
    s.algorithm = 4;
    out.push_back({"aes256 folded iv", s, "folded key"});
    s = base_spec();
    s.encryption = DbEncryption::stretched;
    s.key = "stretched key";
    out.push_back({"stretched", s, "stretched key"});
    // Only the capabilities and the kind change here; the stretched key set just above stays in
    // force.
    s.caps = {1, 16, 64, 91, 98};
    s.kind = 2;
    out.push_back({"stretched iv kind 2", s, "stretched key"});
    s = base_spec();
    s.caps = {1, 16, 64, 89, 98};
    s.encryption = DbEncryption::root_key;
    s.root_key = root_key();
    s.database_key = database_key();
    // Form keeps only a pointer, so the hex text must survive the return. Each call assigns the
    // string anew, which can move its storage, so use the Forms of the latest call and not those
    // of an earlier one.
    static std::string raw_hex;
    raw_hex = testkit::hex_key_text(database_key());
    out.push_back({"raw key", s, raw_hex.c_str()});
    s = base_spec();
    s.caps = {1, 16, 64, 98};
    s.encryption = DbEncryption::scrambler;
    out.push_back({"scrambler", s, nullptr});
    // Capability 37 without 64: the trailer layout, whose last 16 bytes (the flag byte, the IV
    // field) stay in clear, so the sector form.
    s = base_spec();
    s.caps = {1, 16, 37, 48};
    s.encryption = DbEncryption::key_text;
    s.key = "k37";
    s.algorithm = 2;
    out.push_back({"trailer 37 folded", s, "k37"});
    s.caps = {1, 16, 37, 48, 91};
    s.algorithm = 4;
    s.kind = 2;
    out.push_back({"trailer 37 folded iv kind 2", s, "k37"});
    s = base_spec();
    s.caps = {1, 16, 37, 48};
    s.encryption = DbEncryption::scrambler;
    out.push_back({"trailer 37 scrambler", s, nullptr});
    s.encryption = DbEncryption::none;  // pages asking for it are scrambled
    out.push_back({"trailer 37 unencrypted", s, nullptr});
    s = base_spec();
    s.caps = {1, 16, 48};  // store version 3: plain layout, whole-page form
    s.encryption = DbEncryption::key_text;
    s.key = "k";
    out.push_back({"plain layout folded", s, "k"});
    return out;
}

// A file opened as the tools open it, closed with the object.
struct Opened {
    // The record is public because the page functions take it directly, and because tests check
    // the values that the open and the close leave in it.
    a_dbtools_vars vars;
    // 1024 bytes is what the first read takes while the record does not yet know a page size. The
    // buffer keeps those bytes after the call, even after a refused open, and later tests pass
    // them on to other functions.
    std::vector<uint8_t> header = std::vector<uint8_t>(1024);
    UTErrorCode err;
    // With the defaults an open is read-only, silent and sets no lower limit on the store version,
    // so the version 3 forms open as well. Tests then judge a failure by err instead of by
    // messages.
    int open(const std::string& path, const char* key, int mode = 0, int flags = O_RDONLY,
             a_db_store_version minimum = 0, a_message_callback cb = nullptr, bool quiet = true) {
        return OpenDB(path.c_str(), key, mode, header.data(), &err, &vars, cb, quiet, flags, minimum);
    }
    // Runs also when the test has already called CloseDB or when the open failed, so CloseDB has
    // to accept a record that holds nothing.
    ~Opened() { CloseDB(&vars); }
};

// Gives each test its own directory and block cipher provider. Both are fixture members, so they
// outlive any Opened that is local to a test body, and files can still be closed while they exist.
class DbFile : public ::testing::Test {
  protected:
    TempDir dir;
    testkit::ScopedBlockCipherProvider crypto;

    // Uses EXPECT and not ASSERT because a gtest ASSERT can only stand in a function returning
    // void. Calls with the same name in one test replace the earlier file.
    std::string make(DbFileWriter& w, const std::string& name = "db.db") {
        std::string path = dir.file(name);
        EXPECT_TRUE(w.write(path));
        return path;
    }
    // Page 2 asks for encryption where a database encrypts pages by request.
    static bool marks(const DbFileSpec& s) { return s.kind == 2 || s.encryption == DbEncryption::none; }
    // Pages 1, 2 and 3 hold two rows, one row and none. With page 0 the file has four pages, so
    // page 4 is the first free place, and tests that damage or cut the file rely on these
    // positions.
    static void fill(DbFileWriter& w) {
        w.add_page(w.table_page(1, {row("alpha"), row("beta")}));
        testkit::Page p = w.table_page(2, {row("gamma")});
        if (marks(w.spec())) DbFileWriter::mark_encrypted(p);
        w.add_page(p);
        w.add_page(w.table_page(3, {}));
    }
};

// Takes every form through the whole reading path, so a layout or cipher that goes wrong is named
// by the trace. Page 0 is covered by the open itself, and pages 1 to 3 are decrypted, checked and
// compared with freshly built plain pages.
TEST_F(DbFile, EveryFormOpensAndReadsItsPages) {
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.name);
        DbFileWriter w(f.spec);
        fill(w);
        std::string path = make(w);
        Opened o;
        ASSERT_EQ(1, o.open(path, f.key)) << o.err.code;
        EXPECT_EQ(f.spec.page_size, o.vars.page_size);
        EXPECT_EQ(f.spec.db_stamp, o.vars.db_stamp);
        EXPECT_STREQ("UTF-8", o.vars.label1);
        std::vector<uint8_t> page(o.vars.page_size);
        for (uint32_t n = 1; n <= 3; ++n) {
            int32_t code = 0;
            ASSERT_EQ(1, ReadDBPage(&o.vars, page.data(), n, nullptr, true, &code)) << n << " " << code;
            testkit::Page expect = n == 1   ? w.table_page(1, {row("alpha"), row("beta")})
                                   : n == 2 ? w.table_page(2, {row("gamma")})
                                            : w.table_page(3, {});
            // The request for encryption is part of the page content and survives the round trip,
            // so the expected page needs the same mark that fill() set.
            if (n == 2 && marks(f.spec)) DbFileWriter::mark_encrypted(expect);
            // The checksum place is not page content, nor the flag bits that record how the page
            // was stored.
            page[6] &= 0x9F;
            EXPECT_EQ(0, std::memcmp(expect.data(), page.data(), o.vars.page_size - 4)) << n;
        }
        // Closed by hand so that the reset of the record can be seen: a descriptor of -1 and no
        // support are the state in which a further CloseDB has nothing left to release.
        CloseDB(&o.vars);
        EXPECT_EQ(-1, o.vars.fd);
        EXPECT_EQ(nullptr, o.vars.support);
    }
}

// Writes one page past the end of the file and looks at it from both sides: ReadDBPage must return
// the content, and the raw bytes on disk must equal what the writer would have stored.
TEST_F(DbFile, WrittenPagesReadBackAndTheCallersPageStaysAsItWas) {
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.name);
        DbFileWriter w(f.spec);
        fill(w);
        std::string path = make(w);
        Opened o;
        // WriteDBPage works on the descriptor that the open made, so the file must be opened for
        // writing from the start.
        ASSERT_EQ(1, o.open(path, f.key, 0, O_RDWR));
        testkit::Page page = w.table_page(4, {row("delta"), row("epsilon")});
        // The copy is needed because encryption and the checksum belong in the stored page alone;
        // a writer working in place would show up as a difference from it.
        testkit::Page before = page;
        ASSERT_EQ(1, WriteDBPage(&o.vars, page.data(), 4, nullptr, true));
        EXPECT_EQ(before, page);
        std::vector<uint8_t> back(o.vars.page_size);
        ASSERT_EQ(1, ReadDBPage(&o.vars, back.data(), 4, nullptr, true));
        back[6] &= 0x9F;
        EXPECT_EQ(0, std::memcmp(before.data(), back.data(), o.vars.page_size - 4));
        CloseDB(&o.vars);
        // The stored form is the writer's, byte for byte.
        std::vector<uint8_t> stored(o.vars.page_size);
        FILE* fp = fopen(path.c_str(), "rb");
        ASSERT_NE(nullptr, fp);
        // Page n starts at n times the page size, so page 4 of a 4096-byte form lies at 16384 and
        // that of the 1024-byte form at 4096.
        fseek(fp, 4L * f.spec.page_size, SEEK_SET);
        ASSERT_EQ(stored.size(), fread(stored.data(), 1, stored.size(), fp));
        fclose(fp);
        // Holds for the IV forms as well, so the same page under the same number has to give
        // identical stored bytes from both writers.
        EXPECT_EQ(w.seal(before, 4), stored);
    }
}

// Runs each wrong or absent key against the form it does not fit. A folded or stretched key is
// found wrong during the open, before any page is asked for, while mode 2 lets a file open with no
// key at all.
TEST_F(DbFile, KeysThatDoNotFitAreRefused) {
    struct Case {
        const char* name;
        int form;  // index into forms()
        const char* key;
        int mode;
        int32_t code;
    } cases[] = {
        {"wrong folded key", 2, "other key", 0, DBERR_WRONG_KEY},
        {"wrong folded key, iv form", 3, "other key", 0, DBERR_WRONG_KEY},
        {"wrong stretched key", 4, "stretched kez", 0, DBERR_WRONG_KEY},
        {"no key", 4, nullptr, 0, DBERR_NO_KEY},
        {"no key in mode 2 opens", 4, nullptr, 2, 0},
        {"no root key in the store", 6, nullptr, 0, DBERR_CRYPTO},
    };
    // Kept for the whole loop, since the cases hold positions in this list and not the forms
    // themselves.
    std::vector<Form> all = forms();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbFileWriter w(all[c.form].spec);
        fill(w);
        std::string path = make(w);
        Opened o;
        int r = o.open(path, c.key, c.mode);
        // A case with code 0 is one that must open, so the return value and the error code are
        // both derived from that single field.
        EXPECT_EQ(c.code == 0 ? 1 : 0, r);
        EXPECT_EQ(c.code, o.err.code);
        if (r) {
            // Opened without its key: encrypted pages are refused, never handed out.
            std::vector<uint8_t> page(o.vars.page_size);
            int32_t code = 0;
            EXPECT_EQ(0, ReadDBPage(&o.vars, page.data(), 1, nullptr, true, &code));
            EXPECT_EQ(DBERR_NO_KEY, code);
        }
        CloseDB(&o.vars);
    }
}

// A raw key is not checked by the open, unlike the folded and stretched keys. The mistake surfaces
// at the first page that is decrypted, and it must be told as a wrong key and not as damage.
TEST_F(DbFile, AWrongRawKeyIsNoticedOnTheFirstEncryptedPage) {
    Form f = forms()[6];
    DbFileWriter w(f.spec);
    fill(w);
    std::string path = make(w);
    Opened o;
    std::string wrong = f.key;
    // Changes one character to '0', or to '1' where it already is '0', so the text is certain to
    // differ while its length stays the same.
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    ASSERT_EQ(1, o.open(path, wrong.c_str()));
    std::vector<uint8_t> page(o.vars.page_size);
    int32_t code = 0;
    EXPECT_EQ(0, ReadDBPage(&o.vars, page.data(), 1, nullptr, true, &code));
    EXPECT_EQ(DBERR_WRONG_KEY, code);
    CloseDB(&o.vars);
}

// Flips one bit of a stored file for each case. Damage in page 0 must stop the open; damage in
// another page must leave the open alone and fail the read of that page, with the checksum code
// even where the page is encrypted.
TEST_F(DbFile, DamageIsReportedNeverHandedOut) {
    struct Case {
        // The form chosen decides what the byte belongs to: offset 40 of page 2 is encrypted
        // content in form 4, while offset 4092 of page 0 in form 0 lies in the last four bytes,
        // where the checksum is kept.
        const char* name;
        int form;
        size_t page;
        size_t offset;  // from the start of that page; flipped
        int32_t open_code;
        int32_t read_code;  // of page `page` when the file opens
    } cases[] = {
        {"header byte", 0, 0, 300, DBERR_CHECKSUM, 0},
        {"header checksum", 0, 0, 4092, DBERR_CHECKSUM, 0},
        {"table byte", 0, 1, 100, 0, DBERR_CHECKSUM},
        {"flag byte in the trailer", 0, 1, 4096 - 14, 0, DBERR_CHECKSUM},
        {"encrypted byte", 4, 2, 40, 0, DBERR_CHECKSUM},
        {"iv-form byte", 5, 2, 1000, 0, DBERR_CHECKSUM},
        {"plain-layout byte", 8, 3, 600, 0, DBERR_CHECKSUM},
    };
    std::vector<Form> all = forms();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbFileWriter w(all[c.form].spec);
        fill(w);
        std::vector<uint8_t> bytes = w.file_bytes();
        // The place in the file is the page times the page size plus the offset, so page 2 with
        // offset 40 gives 8232. XOR with 0x10 always changes the byte, whatever it was.
        bytes[c.page * w.page_size() + c.offset] ^= 0x10;
        std::string path = dir.write("damaged.db", bytes);
        Opened o;
        int r = o.open(path, all[c.form].key);
        ASSERT_EQ(c.open_code == 0 ? 1 : 0, r);
        EXPECT_EQ(c.open_code, o.err.code);
        if (r) {
            std::vector<uint8_t> page(o.vars.page_size);
            int32_t code = 0;
            EXPECT_EQ(0,
                      ReadDBPage(&o.vars, page.data(), static_cast<uint32_t>(c.page), nullptr, true, &code));
            EXPECT_EQ(c.read_code, code);
        }
        CloseDB(&o.vars);
    }
}

// Each case alters one default header and names the code that must come back. The writer builds
// the file from the altered spec, so these headers are refused for their content and not for a
// broken checksum.
TEST_F(DbFile, BadHeadersAreRefusedWithTheirCode) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each one edits
        // the spec before the writer sees it.
        void (*change)(DbFileSpec&);
        int32_t code;
    } cases[] = {
        {"unknown capability", [](DbFileSpec& s) { s.caps.push_back(5); }, DBERR_TOO_OLD},
        {"no capability words: store version 0, no plug-in", [](DbFileSpec& s) { s.caps_present = false; },
         DBERR_NO_PLUGIN},
        {"no capability 16 or 64",
         [](DbFileSpec& s) {
             s.caps = {1, 98};
         },
         DBERR_TOO_OLD},
        {"not a header magic", [](DbFileSpec& s) { s.magic = 0x12345678; }, DBERR_REFUSED},
        {"third magic", [](DbFileSpec& s) { s.magic = 0xDAAABD95u; }, DBERR_REFUSED},
        {"old internal version", [](DbFileSpec& s) { s.internal_version = 66; }, DBERR_TOO_OLD},
        {"header not at page 0", [](DbFileSpec& s) { s.header_page_no = 3; }, DBERR_NO_KEY_BACKUP},
        {"file number 14", [](DbFileSpec& s) { s.file_no = 14; }, DBERR_NOT_HEADER},
        {"page-encryption scheme", [](DbFileSpec& s) { s.scheme_byte = 0x10; }, DBERR_UNSUPPORTED_ENC},
        {"stretched key of another scheme",
         [](DbFileSpec& s) {
             s.encryption = DbEncryption::stretched;
             s.key = "k";
             s.kdf_iterations_k = 1;
             s.caps = {1, 16, 64, 98};
             s.algorithm = 4;
             s.scheme_byte = 0;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbFileSpec s;
        c.change(s);
        DbFileWriter w(s);
        fill(w);
        std::string path = make(w);
        Opened o;
        // Every case passes the key "k", though only the stretched one needs it. The refusals must
        // therefore come out with their own codes even when a key was given.
        int r = o.open(path, "k");
        EXPECT_EQ(c.code == 0 ? 1 : 0, r);
        EXPECT_EQ(c.code, o.err.code);
        CloseDB(&o.vars);
    }
}

// Memory running out at any allocation of the open is told as such (ENOMEM), never as one of the
// file's own codes (a missing key backup or plug-in entry would send the user after the file).
TEST_F(DbFile, AnOpenWithoutMemoryReportsMemoryNotTheFile) {
    DbFileSpec s;
    DbFileWriter w(s);
    fill(w);
    const std::string path = make(w);
    int out_of_memory = 0;
    // Each round moves the failing allocation one further into the open. A round in which the open
    // succeeds is passed over, and any failure must be reported as lack of memory.
    for (int64_t skip = 0; skip < 64; ++skip) {
        Opened o;
        int r;
        {
            // The inner block ends the fault before CloseDB and the test's own messages allocate
            // anything. The record and its header buffer were set up earlier, so they are not hit
            // either.
            testkit::HeapFault fault(skip, 1);
            r = o.open(path, "k");
        }
        CloseDB(&o.vars);
        if (r == 1) continue;
        EXPECT_TRUE(o.err.out_of_memory())
            << "skip " << skip << ": kind " << o.err.kind << " code " << o.err.code;
        out_of_memory += o.err.out_of_memory();
    }
    // Without this, a loop in which no allocation failed would pass and show nothing.
    EXPECT_GT(out_of_memory, 0);
}

// The open has to reject a bad page size before it uses it. The header checksum is not renewed
// after the change, so getting DBERR_REFUSED and not DBERR_CHECKSUM also shows that the size is
// tested first.
TEST_F(DbFile, PageSizesOutsideTheRangeSizeNoBuffer) {
    DbFileSpec s;
    DbFileWriter w(s);
    fill(w);
    for (uint16_t exp : {0, 9, 17, 31, 0xFFFF}) {
        std::vector<uint8_t> bytes = w.file_bytes();
        // The value is 16 bits wide with the low byte first: 17 is stored as 0x11 0x00, and 0xFFFF
        // fills both bytes.
        bytes[26] = static_cast<uint8_t>(exp);
        bytes[27] = static_cast<uint8_t>(exp >> 8);
        std::string path = dir.write("size.db", bytes);
        Opened o;
        EXPECT_EQ(0, o.open(path, nullptr));
        EXPECT_EQ(DBERR_REFUSED, o.err.code) << exp;
    }
}

// Covers the two places where a file can end too soon: inside the first 1024 bytes, which fails
// the open, and inside a later page, which fails only the read of that page.
TEST_F(DbFile, TruncatedFiles) {
    DbFileWriter w(DbFileSpec{});
    fill(w);
    std::vector<uint8_t> bytes = w.file_bytes();
    // Shorter than the first read: refused when opened.
    std::string path = dir.write("short.db", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
    Opened o;
    MessageCapture cap;
    // Quiet is off here because the message is what is being checked; with the default the failure
    // would show only in err.
    EXPECT_EQ(0, o.open(path, nullptr, 0, O_RDONLY, 0, cap.callback(), false));
    EXPECT_FALSE(cap.messages().empty());
    // A page cut short: the read reports it.
    path = dir.write("cut.db", std::vector<uint8_t>(bytes.begin(), bytes.end() - 100));
    // Reuses the record of the failed open, which must therefore be left fit for another one. Page
    // 0 is whole, so the open succeeds; page 3 has only 3996 of its 4096 bytes.
    ASSERT_EQ(1, o.open(path, nullptr));
    std::vector<uint8_t> page(o.vars.page_size);
    cap.clear();
    EXPECT_EQ(0, ReadDBPage(&o.vars, page.data(), 3, cap.callback(), true));
    EXPECT_EQ(1u, cap.messages().size());
    CloseDB(&o.vars);
}

// A file that cannot be opened is told with kind 0 and the system's error number, here 2 for
// ENOENT. Exactly one message may go out, so the layers below the open must not add their own.
TEST_F(DbFile, AMissingFileIsKind0Code2AndOneMessage) {
    Opened o;
    MessageCapture cap;
    std::string path = dir.file("none.db");
    EXPECT_EQ(0, o.open(path, nullptr, 0, O_RDONLY, 0, cap.callback(), false));
    EXPECT_EQ(0u, o.err.kind);
    EXPECT_EQ(2, o.err.code);
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(5417u, cap.messages()[0].id);
}

// The queries answer through their return value alone. A database, a log of too old a store
// version and a missing file are ordinary answers, so not one message is allowed for any of them.
TEST_F(DbFile, ExportedQueries) {
    DbFileSpec log;
    log.file_no = 13;
    log.log_start = 0x123456;
    log.offset_172 = 7;
    log.offset_192 = 8;
    log.offset_212 = 9;
    log.offset_352 = 10;
    log.word_b = 0x4242;
    DbFileWriter lw(log);
    // The offsets set above are small and all different, so a field filled from the wrong place in
    // the header gives a wrong number.
    lw.add_page(lw.log_page(1, {1, 2, 3}));
    std::string log_path = make(lw, "db.log");

    DbFileWriter dw(DbFileSpec{});
    fill(dw);
    std::string db_path = make(dw);

    DbFileSpec old;
    old.file_no = 13;
    old.caps = {1, 16, 64, 90};  // store version 7
    DbFileWriter ow(old);
    std::string old_path = make(ow, "old.log");

    MessageCapture cap;
    // A log is answered with 3, and everything else with -1, including the file of store version 7
    // although it carries the file number of a log.
    EXPECT_EQ(3, DBIsDBLogFileImpl(log_path.c_str(), cap.callback()));
    EXPECT_EQ(-1, DBIsDBLogFileImpl(db_path.c_str(), cap.callback()));
    EXPECT_EQ(-1, DBIsDBLogFileImpl(old_path.c_str(), cap.callback()));
    EXPECT_EQ(-1, DBIsDBLogFileImpl(dir.file("missing.log").c_str(), cap.callback()));
    EXPECT_TRUE(cap.messages().empty());

    a_db_offset_info info;
    // Fills the result with 0xEE first, so a field the query leaves unwritten cannot match by
    // chance.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(1, DBGetDBOffsetInfoImpl(log_path.c_str(), &info, cap.callback()));
    EXPECT_EQ(0x4242, info.header_word);
    EXPECT_EQ(7u, info.offset_172);
    EXPECT_EQ(8u, info.offset_192);
    EXPECT_EQ(9u, info.offset_212);
    EXPECT_EQ(0x123456u, info.log_start_offset);
    EXPECT_EQ(10u, info.offset_352);
    // The offset query takes databases as well as logs, unlike IsDBLogFile.
    EXPECT_EQ(1, DBGetDBOffsetInfoImpl(db_path.c_str(), &info, cap.callback()));
    EXPECT_EQ(0, DBGetDBOffsetInfoImpl(old_path.c_str(), &info, cap.callback()));
    EXPECT_EQ(0, DBGetDBOffsetInfoImpl(dir.file("missing.db").c_str(), &info, cap.callback()));
    EXPECT_TRUE(cap.messages().empty());

    // Starts at a value that is no page size, so the 4096 below must have been written by the
    // call.
    uint16_t size = 1;
    EXPECT_EQ(1, GetPageSizeFromDB(db_path.c_str(), nullptr, &size, nullptr));
    EXPECT_EQ(4096, size);
}

// Finds where a log ends when unused pages follow the last one written. The end is the log's start
// offset, plus the last used page times the page size, plus the first free byte in that page.
TEST_F(DbFile, LogFileEnd) {
    DbFileSpec s;
    s.file_no = 13;
    s.log_start = 1000000;
    s.encryption = DbEncryption::stretched;
    s.key = "log key";
    // The log's pages read as the writer stored them: also with capability 37 alone (the trailer
    // layout, encrypted in the sector form).
    DbFileSpec trailer37 = s;
    trailer37.caps = {1, 16, 37, 48};
    trailer37.encryption = DbEncryption::key_text;
    for (const DbFileSpec& form : {s, trailer37}) {
        DbFileWriter w(form);
        w.add_page(w.log_page(1, std::vector<uint8_t>(100, 7)));
        w.add_page(w.log_page(2, std::vector<uint8_t>(33, 8)));
        w.add_page(w.log_page(3, {}));
        w.add_page(w.log_page(4, {}));
        std::string path = make(w, "end.log");
        Opened o;
        // Store version 3 is the most that the capability 37 form offers, so a minimum of 8 would
        // refuse it. Its last capability is 48, not 98, which is how the two forms are told apart
        // here.
        ASSERT_EQ(1, o.open(path, "log key", 0, O_RDONLY, form.caps.back() == 98 ? 8 : 3));
        uint64_t end;
        uint32_t count, last, free;
        ASSERT_EQ(1, GetLogFileInfo(&o.vars, &end, &count, &last, &free));
        // Page 0 is counted, so four log pages make 5. Pages 3 and 4 are empty, which leaves page
        // 2 as the last one used.
        EXPECT_EQ(5u, count);
        EXPECT_EQ(2u, last);
        // Page 2 holds 33 bytes after a head of 20, so its first free byte is 53. The end below is
        // then 1000000 + 8192 + 53 = 1008245.
        EXPECT_EQ(53u, free);
        EXPECT_EQ(1000000u + 2 * 4096 + 53, end);
        CloseDB(&o.vars);
    }
    {
        // Counting pages 0 to 2 leaves out page 3 and its one byte, so the log counts as empty.
        s.page_count = 3;  // the header's count wins over the file size
        DbFileWriter w(s);
        w.add_page(w.log_page(1, {}));
        w.add_page(w.log_page(2, {}));
        w.add_page(w.log_page(3, {9}));
        std::string path = make(w, "empty.log");
        Opened o;
        ASSERT_EQ(1, o.open(path, "log key", 0, O_RDONLY, 8));
        uint64_t end;
        uint32_t count, last, free;
        ASSERT_EQ(1, GetLogFileInfo(&o.vars, &end, &count, &last, &free));
        EXPECT_EQ(0u, last);
        // An empty log ends just behind the 20-byte head of page 0's place: 1000000 + 0 * 4096 +
        // 20.
        EXPECT_EQ(1000000u + 20, end);
        CloseDB(&o.vars);
    }
    {
        // Zero gives no count, so it comes from the file size: three pages of 4096 bytes make 3.
        s.page_count = 0;
        DbFileWriter w(s);
        w.add_page(w.log_page(1, {5}));
        testkit::Page wrong = w.log_page(7, {});  // at place 2
        w.add_page(wrong);
        std::string path = make(w, "wrong.log");
        Opened o;
        ASSERT_EQ(1, o.open(path, "log key", 0, O_RDONLY, 8));
        uint64_t end;
        uint32_t count, last, free;
        // A page whose own number, 7, differs from its place, 2, makes the search fail. The page
        // count and the last page are still set, both to 3.
        EXPECT_EQ(0, GetLogFileInfo(&o.vars, &end, &count, &last, &free));
        EXPECT_EQ(3u, count);
        EXPECT_EQ(3u, last);
        CloseDB(&o.vars);
    }
}

// Reads log and mirror names from the header or from a separate names page. A relative log name
// comes back joined to the database's directory, an absolute one unchanged, and an empty one stays
// empty.
TEST_F(DbFile, LogNamesRecordedInTheDatabase) {
    struct Case {
        const char* name;
        std::string log, mirror;
        uint32_t names_page;
        std::string want_log, want_mirror;
        bool trailer37 = false;  // capability 37 alone, every page encrypted: the names page too
    } cases[] = {
        {"inline", "db.log", "", 0, "db.log", ""},
        {"none", "", "", 0, "", ""},
        {"names page", "a.log", "/mirror/a.mlg", 3, "a.log", "/mirror/a.mlg"},
        {"encrypted names page of capability 37", "a.log", "/mirror/a.mlg", 3, "a.log", "/mirror/a.mlg",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbFileSpec s;
        s.log_name = c.log;
        s.mirror_name = c.mirror;
        s.names_page = c.names_page;
        s.log_active = true;
        if (c.trailer37) {
            s.caps = {1, 16, 37, 48};
            s.encryption = DbEncryption::key_text;
            s.key = "k37";
        }
        DbFileWriter w(s);
        // Two table pages come first so that the names page lands in place 3, the number the spec
        // records in the header.
        w.add_page(w.table_page(1, {}));
        w.add_page(w.table_page(2, {}));
        if (c.names_page) w.add_page(w.names_page());
        std::string path = make(w);
        char log[256], mirror[256];
        // The name is passed as a writable, zero-terminated buffer because the function may change
        // it, as the log case further down shows.
        std::vector<char> name(path.begin(), path.end());
        name.push_back(0);
        a_dbtools_vars names_vars;
        uint32_t rollback = 0;
        MessageCapture cap;
        ASSERT_EQ(1, GetLogFilenames(log, sizeof log, mirror, sizeof mirror, name.data(),
                                     c.trailer37 ? "k37" : nullptr, &names_vars, cap.callback(), false,
                                     c.trailer37 ? 3 : 8, &rollback));
        EXPECT_EQ(1u, rollback);
        EXPECT_EQ(c.want_log.empty() ? "" : dir.file(c.want_log), std::string(log));
        EXPECT_EQ(c.want_mirror, std::string(mirror));
        // The function opens the database in the record it is given and closes it again itself, so
        // the caller has nothing to close.
        EXPECT_EQ(-1, names_vars.fd);
    }
    // Given a transaction log.
    DbFileSpec s;
    s.file_no = 13;
    DbFileWriter w(s);
    std::string path = make(w, "x.log");
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    char log[256] = "";
    MessageCapture cap;
    // Given a log where logs are allowed, the call hands the path back as the log name and empties
    // the database name. The mirror is not wanted, so its buffer is null with size 0.
    EXPECT_EQ(1, GetLogFilenamesFromDB(log, sizeof log, nullptr, 0, name.data(), cap.callback(), true));
    EXPECT_EQ(path, std::string(log));
    EXPECT_EQ(0, name[0]);
    // The call before has put a zero at the front of the buffer, so the path must be set again.
    name.assign(path.begin(), path.end());
    name.push_back(0);
    EXPECT_EQ(0, GetLogFilenamesFromDB(log, sizeof log, nullptr, 0, name.data(), cap.callback(), false));
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(5449u, cap.messages()[0].id);
}

// An old store version is handed to the plug-in, which answers with its own refusal,
// DBERR_TOO_OLD. The second half attaches two records to follow the count that keeps the shared
// library loaded.
TEST_F(DbFile, OlderFormatsGoToThePlugInWhichRefusesThem) {
    std::string dirs = std::string(KX_BUILD_DIR) + "/platform/tsplugold";
    testkit::ScopedEnv env("LD_LIBRARY_PATH", dirs.c_str());
    DbFileSpec s;
    s.caps = {1, 16, 31};  // store version 2
    DbFileWriter w(s);
    std::string a = make(w, "a.db");
    Opened o;
    EXPECT_EQ(0, o.open(a, nullptr));
    EXPECT_EQ(DBERR_TOO_OLD, o.err.code);
    // Attached directly, the plug-in is loaded once for two files and unloaded with the last.
    a_dbtools_vars va, vb;
    // The header bytes are those the refused open left in its buffer, so no second read of the
    // file is needed.
    ASSERT_EQ(0, OpenStoreInterfaceForDB(o.header.data(), 1024, &va, nullptr, 0, nullptr));
    ASSERT_EQ(0, OpenStoreInterfaceForDB(o.header.data(), 1024, &vb, nullptr, 0, nullptr));
    EXPECT_EQ(va.store, vb.store);
    EXPECT_EQ(2u, va.store->use_count);
    // Kept apart from the records because the descriptor is still examined after both have been
    // closed. It outlives the library it describes.
    a_store_descriptor* d = va.store;
    CloseStoreInterfaceForDB(&va);
    EXPECT_NE(nullptr, d->library);
    CloseStoreInterfaceForDB(&vb);
    EXPECT_EQ(nullptr, d->library);
    // The count is unsigned, so a second decrement would wrap round from 0 to a huge value and the
    // library would never be unloaded again.
    CloseStoreInterfaceForDB(&vb);  // twice does nothing
    EXPECT_EQ(0u, d->use_count);
}

// With both search settings leading away from the plug-in, the code must change from the plug-in's
// DBERR_TOO_OLD to DBERR_NO_PLUGIN, so a user can tell a missing library from a file that is too
// old.
TEST_F(DbFile, WithoutThePlugInOlderFormatsCannotBeRead) {
    testkit::ScopedEnv env("LD_LIBRARY_PATH", dir.path().c_str());
    testkit::ScopedEnv root("KXDIR17", nullptr);
    DbFileSpec s;
    s.caps = {1, 16, 6};  // store version 1
    DbFileWriter w(s);
    Opened o;
    EXPECT_EQ(0, o.open(make(w), nullptr));
    EXPECT_EQ(DBERR_NO_PLUGIN, o.err.code);
}

}  // namespace

namespace {

// An installed copy keeps its plug-ins beside itself: the copy attaches the storage plug-in from
// there with no product search to help it (2: no store could be attached).
TEST_F(DbFile, AnInstalledCopyLoadsThePlugInBesideItself) {
    testkit::ScopedEnv env("LD_LIBRARY_PATH", dir.path().c_str());
    testkit::ScopedEnv root("KXDIR17", nullptr);
    DbFileSpec s;
    s.caps = {1, 16, 31};  // store version 2: only the plug-in takes it
    DbFileWriter w(s);
    std::string db = make(w, "old.db");
    std::string build = KX_BUILD_DIR;
    struct {
        const char* folder;
        bool plug_in_beside;
        int rc;
    } cases[] = {{"with", true, 0}, {"without", false, 2}};
    for (const auto& c : cases) {
        // A folder for each case gives the library a path of its own, so each dlopen loads a
        // separate copy that looks beside itself and not in the build tree.
        std::string lib_dir = dir.file(c.folder);
        std::filesystem::create_directories(lib_dir);
        std::filesystem::copy_file(build + "/libkxtool17_r.so", lib_dir + "/libkxtool17_r.so");
        if (c.plug_in_beside)
            std::filesystem::copy_file(build + "/platform/tsplugold/libtsplugold_r.so",
                                       lib_dir + "/libtsplugold_r.so");
        void* h = dlopen((lib_dir + "/libkxtool17_r.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, h) << dlerror();
        auto created = reinterpret_cast<int (*)(a_created_version_parms*)>(dlsym(h, "DBCreatedVersion"));
        ASSERT_NE(nullptr, created);
        a_created_version_parms p = {};
        // The structure starts zeroed and then carries the tools version and the file name, the
        // two inputs this call is given.
        p.version = DB_TOOLS_VERSION_NUMBER;
        p.dbname = db.c_str();
        EXPECT_EQ(c.rc, created(&p)) << c.folder;
        // The created version is expected in both cases, so it must be filled in even when no
        // store could be attached and the call returns 2.
        EXPECT_EQ(9, p.created_version) << c.folder;
        dlclose(h);
    }
}

// The product's exported entry points, loaded as a front end loads them.
TEST_F(DbFile, ExportedEntryPointsOfTheLibrary) {
    std::string lib = std::string(KX_BUILD_DIR) + "/libkxtool17_r.so";
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    auto is_log = reinterpret_cast<int (*)(const char*, a_message_callback)>(dlsym(h, "IsDBLogFile"));
    auto offsets = reinterpret_cast<int (*)(const char*, a_db_offset_info*, a_message_callback)>(
        dlsym(h, "GetDBOffsetInfo"));
    ASSERT_TRUE(is_log && offsets);
    DbFileSpec s;
    s.file_no = 13;
    s.log_start = 4096 * 7;
    DbFileWriter w(s);
    std::string log = make(w, "lib.log");
    // Only the file number changes, so the database keeps the start offset of 28672 that the
    // offset query must return below.
    s.file_no = 0;
    DbFileWriter d(s);
    std::string db = make(d, "lib.db");
    EXPECT_EQ(3, is_log(log.c_str(), nullptr));
    EXPECT_EQ(-1, is_log(db.c_str(), nullptr));
    a_db_offset_info info{};
    EXPECT_EQ(1, offsets(db.c_str(), &info, nullptr));
    EXPECT_EQ(4096u * 7, info.log_start_offset);
    EXPECT_EQ(0, offsets(dir.file("none").c_str(), &info, nullptr));
    dlclose(h);
}

}  // namespace

namespace {

// Checks the two messages that depend on state set up by the open: a write through a read-only
// descriptor, and the notice for a database whose header says its log is active.
TEST_F(DbFile, WriteFailuresAndTheRollbackNotice) {
    DbFileSpec s;
    s.log_active = true;
    DbFileWriter w(s);
    fill(w);
    std::string path = make(w);
    Opened o;
    ASSERT_EQ(1, o.open(path, nullptr));  // read-only: a write fails
    MessageCapture cap;
    testkit::Page page = w.table_page(1, {});
    EXPECT_EQ(0, WriteDBPage(&o.vars, page.data(), 1, cap.callback(), true));
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(5443u, cap.messages()[0].id);
    cap.clear();
    // Works from the header bytes that the open left in the buffer, so it reads nothing more from
    // the file.
    EXPECT_EQ(1, DBHasRollback(&o.vars, o.header.data(), cap.callback()));
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(5369u, cap.messages()[0].id);
}

// The file has pages 0 to 3, so page 9 cannot be read. The open does not notice, because the names
// page is only looked for when the names are asked for.
TEST_F(DbFile, ANamesPageThatCannotBeReadGivesNoNames) {
    DbFileSpec s;
    s.names_page = 9;  // past the end of the file
    DbFileWriter w(s);
    fill(w);
    Opened o;
    ASSERT_EQ(1, o.open(make(w), nullptr));
    // All three outputs start out non-null, so the checks below prove that the failing call
    // cleared them and did not merely leave them alone.
    const char *log = "x", *mirror = "y";
    void* names = &log;
    EXPECT_EQ(DBERR_NOT_HEADER, o.vars.support->GetLogNames(o.header.data(), &o.vars, &log, &mirror, &names));
    EXPECT_EQ(nullptr, log);
    EXPECT_EQ(nullptr, mirror);
    EXPECT_EQ(nullptr, names);
}

}  // namespace

namespace {

// A page has no fixed place in such a file: its bytes run from its own entry in the table to the
// next entry. Each bad range must be refused before anything is copied into the caller's page.
TEST_F(DbFile, CompressedFilePagesComeThroughTheirOffsetTable) {
    DbFileSpec s;
    s.page_size = 1024;
    DbFileWriter w(s);
    std::vector<uint8_t> bytes = w.file_bytes();  // page 0, then the table of u32 offsets
    // Adds one table entry of four bytes, low byte first. The entry for page n lies at 1024 + 4 *
    // (n - 1).
    auto entry = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The data begins behind page 0 and five entries, at 1024 + 20 = 1044. Page 1 then runs from
    // 1044 to 1054, page 2 from 1054 back to 1049, and page 3 from 1049 to 3044, which is 1995
    // bytes for a page of 1024.
    uint32_t data_at = 1024 + 5 * 4;
    entry(data_at);         // page 1 starts
    entry(data_at + 10);    // page 2 starts: page 1 has 10 bytes
    entry(data_at + 5);     // page 3 starts before page 2 does
    entry(data_at + 2000);  // page 3 would be longer than a page
    entry(data_at + 2000);
    for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<uint8_t>(0xA0 + i));
    std::string path = dir.write("packed.db", bytes);
    Opened o;
    ASSERT_EQ(1, o.open(path, nullptr));
    std::vector<uint8_t> page(1024, 0);
    EXPECT_EQ(1, ReadAndUncompressDBPage(o.vars.fd, page.data(), 1, &o.vars));
    // The tenth and last byte of page 1, so the whole range was read and came through unchanged.
    EXPECT_EQ(0xA9, page[9]);
    EXPECT_EQ(0, ReadAndUncompressDBPage(o.vars.fd, page.data(), 2, &o.vars));
    EXPECT_EQ(0, ReadAndUncompressDBPage(o.vars.fd, page.data(), 3, &o.vars));
    // Its entry would lie at 1024 + 39 * 4 = 1180, while the file ends at 1054.
    EXPECT_EQ(0, ReadAndUncompressDBPage(o.vars.fd, page.data(), 40, &o.vars));  // past the table
}

}  // namespace
