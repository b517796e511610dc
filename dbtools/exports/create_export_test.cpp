// DBCreate as a front end calls it: a database made by a private utility server of the stand-in,
// then read back offline and erased again.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "esqlrt_control.h"
#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/files.h"
#include "testkit/product_session.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator interface (its header is not installed here).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
void __sanitizer_print_stack_trace();
}
#endif

using testkit::Captured;

namespace {

using testkit::present;

class Create : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        unsetenv("KX_ENFORCE_NO_DEFAULT_DBA");
        create_ = entry<int (*)(a_create_parms*)>("DBCreate");
        created_ = entry<int (*)(a_created_version_parms*)>("DBCreatedVersion");
        erase_ = entry<int (*)(an_erase_parms*)>("DBErase");
        ASSERT_TRUE(create_ && created_ && erase_);
        p_.version = DB_TOOLS_VERSION_NUMBER;
        p_.errorrtn = Captured::on_error;
        p_.msgrtn = Captured::on_message;
        p_.kx = &kx_;
        p_.page_size = 4096;
        p_.dba_user = "DBA";
        p_.dba_password = "secret1";
        p_.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
        Captured::clear();
    }
    void TearDown() override {
        unsetenv("KX_ENFORCE_NO_DEFAULT_DBA");
        ProductSession::TearDown();
    }
    int create(const std::string& file) {
        file_ = file;
        p_.dbname = file_.c_str();
        return create_(&p_);
    }
    int (*create_)(a_create_parms*) = nullptr;
    int (*created_)(a_created_version_parms*) = nullptr;
    int (*erase_)(an_erase_parms*) = nullptr;
    a_create_parms p_ = {};
    a_create_kx_parms kx_ = {};
    std::string file_;
};

#if defined(__SANITIZE_ADDRESS__)
// Every block freed while the hook is in place is looked at for the secrets before it goes.
const char* g_secrets[2] = {};
std::atomic<int> g_found{0};
void allocated(const volatile void*, size_t) {}
void scan_freed(const volatile void* block) {
    if (!g_secrets[0] || !block) return;
    const char* p = const_cast<const char*>(static_cast<const volatile char*>(block));
    const size_t n = __sanitizer_get_allocated_size(p);
    for (const char* secret : g_secrets) {
        const size_t k = strlen(secret);
        for (size_t i = 0; i + k <= n; ++i)
            if (p[i] == secret[0] && memcmp(p + i, secret, k) == 0) {
                g_found.fetch_add(1);
                __sanitizer_print_stack_trace();  // where the block was freed
            }
    }
}
#endif

// The database key and the DBA password are wiped from every block that held them before the
// block is freed, on the way to the server and in it, when creation succeeds and when it fails.
TEST_F(Create, SecretsLeaveNoFreedMemoryBehind) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
#else
    static const char kKey[] = "k3y-Zq9-w1p3d", kPassword[] = "pw-Zq9-w1p3d";
    p_.dba_password = kPassword;
    p_.encryption_key = kKey;
    p_.flags = CREATE_FLAG_ENCRYPTED;
    struct Case {
        const char* name;
        const char* store_type;
        int result;
    } cases[] = {{"made", nullptr, 0}, {"refused", "not a keyword", 1}};
    // Hooks stay for the process's life; with no secret set they look at nothing.
    static const int installed = __sanitizer_install_malloc_and_free_hooks(allocated, scan_freed);
    ASSERT_NE(installed, 0);
    // The scan sees a block freed with a secret in it.
    g_secrets[0] = g_secrets[1] = kKey;
    delete[] strcpy(new char[64], kKey);
    EXPECT_GT(g_found.load(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p_.store_type = c.store_type;
        g_found = 0;
        g_secrets[0] = kKey;
        g_secrets[1] = kPassword;
        const int result = create(dir_.file(std::string(c.name) + ".db"));
        g_secrets[0] = nullptr;
        EXPECT_EQ(result, c.result) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(g_found.load(), 0);
    }
#endif
}

TEST_F(Create, CreatesReadsBackAndErasesADatabaseWithItsLog) {
    // Quotes and backslashes reach the file name as they are.
    std::string file = dir_.file("it's a \\ db.db");
    p_.logname = "it's.log";
    p_.flags = CREATE_FLAG_CHECKSUM;
    ASSERT_EQ(create(file), 0) << testing::PrintToString(Captured::errors());
    EXPECT_EQ(Captured::messages(), std::vector<std::string>{"#5415|" + file});
    EXPECT_TRUE(present(file));
    EXPECT_TRUE(present(dir_.file("it's.log")));

    a_created_version_parms v = {};
    v.version = DB_TOOLS_VERSION_NUMBER;
    v.errorrtn = Captured::on_error;
    v.dbname = file.c_str();
    EXPECT_EQ(created_(&v), 0);
    EXPECT_EQ(v.created_version, 17);

    // Existing files are refused, the log looked for beside the database.
    Captured::clear();
    EXPECT_EQ(create(file), 3);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5416|" + file));
    Captured::clear();
    EXPECT_EQ(create(dir_.file("other.db")), 3);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5568|it's.log"));

    an_erase_parms e = {};
    e.version = DB_TOOLS_VERSION_NUMBER;
    e.errorrtn = Captured::on_error;
    e.msgrtn = Captured::on_message;
    e.dbname = file.c_str();
    e.flags = ERASE_FLAG_QUIET | ERASE_FLAG_NO_CONFIRM;
    EXPECT_EQ(erase_(&e), 0) << testing::PrintToString(Captured::errors());
    EXPECT_FALSE(present(file));
    EXPECT_FALSE(present(dir_.file("it's.log")));
}

// Every form of file the server makes carries the store version of this release in its header, read
// back offline (an encrypted file without its key: the header is in clear).
TEST_F(Create, CreatedVersionOfEveryForm) {
    const struct {
        const char* name;
        unsigned short page_size;
        unsigned char flags;
        const char *log, *mirror, *key;
    } forms[] = {
        {"plain", 2048, 0, nullptr, nullptr, nullptr},
        {"checksums", 4096, CREATE_FLAG_CHECKSUM, "checksums.log", nullptr, nullptr},
        {"mirrored", 8192, 0, "mirrored.log", "mirrored.mlg", nullptr},
        {"encrypted", 32768, CREATE_FLAG_ENCRYPTED | CREATE_FLAG_CHECKSUM, "encrypted.log", nullptr, "k3y"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        p_.page_size = f.page_size;
        p_.flags = f.flags;
        p_.logname = f.log;
        p_.mirrorname = f.mirror;
        p_.encryption_key = f.key;
        p_.encryption_algorithm = f.key ? "AES256" : nullptr;
        std::string file = dir_.file(std::string(f.name) + ".db");
        ASSERT_EQ(create(file), 0) << testing::PrintToString(Captured::errors());
        a_created_version_parms v = {};
        v.version = DB_TOOLS_VERSION_NUMBER;
        v.errorrtn = Captured::on_error;
        v.dbname = file.c_str();
        EXPECT_EQ(created_(&v), 0) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(v.created_version, 17);
    }
}

// A file that is no database is said to be none, whatever its length; one that starts as a database
// and stops short is a cut database.
TEST_F(Create, CreatedVersionOfAFileThatIsNoDatabase) {
    const std::string db = dir_.file("whole.db");
    ASSERT_EQ(create(db), 0) << testing::PrintToString(Captured::errors());
    const std::string whole = testkit::read_text(db);
    const struct {
        const char* name;
        std::string bytes;
        int result;
        bool no_database;  // said to be none, else cut short
    } cases[] = {
        {"short.txt", "hello text\n", 3, true},
        {"long.txt", std::string(100000, 'x'), 2, true},
        {"empty.db", "", 3, true},
        {"cut.db", whole.substr(0, 600), 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.file(c.name);
        std::ofstream(file, std::ios::binary) << c.bytes;
        Captured::clear();
        a_created_version_parms v = {};
        v.version = DB_TOOLS_VERSION_NUMBER;
        v.errorrtn = Captured::on_error;
        v.dbname = file.c_str();
        EXPECT_EQ(created_(&v), c.result);
        EXPECT_EQ(Captured::errors(), std::vector<std::string>{c.no_database ? "#5449|" + file : "#5587"});
    }
}

// In the built English texts, not numbered ones: the log that exists is told as such, not with
// the text backup gives its failed rename.
TEST_F(Create, AnExistingLogInTheCataloguesWords) {
    fini_(nullptr);
    const char* build = getenv("KX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    testkit::ScopedEnv texts("VORN_RES_DIR", (std::string(build) + "/res").c_str());
    a_tools_init_parms init = {Captured::on_error};
    ASSERT_EQ(init_(&init), 0);
    std::ofstream(dir_.file("taken.log")) << "not a database";
    p_.logname = "taken.log";
    EXPECT_EQ(create(dir_.file("new.db")), 3);
    EXPECT_EQ(Captured::errors(),
              std::vector<std::string>{"The transaction log \"taken.log\" already exists."});
    EXPECT_FALSE(present(dir_.file("new.db")));
}

TEST_F(Create, PageSizes) {
    p_.page_size = 2048;
    EXPECT_EQ(create(dir_.file("small.db")), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::has(Captured::messages(), "#29416|2048|4096"));
    Captured::clear();
    p_.page_size = 1024;
    EXPECT_EQ(create(dir_.file("tiny.db")), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5627|1024"));
    EXPECT_FALSE(present(dir_.file("tiny.db")));
}

// A collation is named by a label of the catalogue (a tailoring after it is the server's); any other
// label is refused with its name before anything is made, as not found (no failure of the file).
TEST_F(Create, CollationLabelsTheCatalogueLacksAreRefused) {
    struct Case {
        const char *collation, *nchar_collation;
        int result;
        const char* error;
    } cases[] = {
        {"NOSUCH", nullptr, DB_TOOLS_NOT_FOUND, "#5419|NOSUCH"},
        {nullptr, "NOSUCH(CaseSensitivity=Respect)", DB_TOOLS_NOT_FOUND,
         "#5419|NOSUCH(CaseSensitivity=Respect)"},
        {"", nullptr, DB_TOOLS_NOT_FOUND, "#5419|"},
        {"1252latin1", nullptr, 0, nullptr},
        {"UCA(CaseSensitivity=Respect)", "UCA", 0, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collation ? c.collation : c.nchar_collation);
        Captured::clear();
        p_.collation = c.collation;
        p_.nchar_collation = c.nchar_collation;
        const std::string file = dir_.file("c" + std::to_string(n++) + ".db");
        EXPECT_EQ(create(file), c.result) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(present(file), c.result == 0);
        EXPECT_EQ(Captured::errors(),
                  c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    }
}

TEST_F(Create, DefaultAdministratorRefusedUnlessTheEnvironmentOptsOut) {
    p_.dba_user = nullptr;
    EXPECT_EQ(create(dir_.file("nodba.db")), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29169"));
    EXPECT_FALSE(present(dir_.file("nodba.db")));
    setenv("KX_ENFORCE_NO_DEFAULT_DBA", "no", 1);
    Captured::clear();
    EXPECT_EQ(create(dir_.file("nodba.db")), 0) << testing::PrintToString(Captured::errors());
    EXPECT_TRUE(Captured::has(Captured::messages(), "#29172"));
    EXPECT_TRUE(present(dir_.file("nodba.db")));
}

TEST_F(Create, PasswordLengthAndRecordVersion) {
    p_.min_password_length = 8;
    p_.dba_password = "short1";
    EXPECT_EQ(create(dir_.file("pw.db")), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29171|8"));
    p_.min_password_length = 256;
    EXPECT_EQ(create(dir_.file("pw.db")), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#29170|256"));
    // Before 17000 the length is not read.
    p_.version = 16000;
    Captured::clear();
    EXPECT_EQ(create(dir_.file("pw.db")), 0) << testing::PrintToString(Captured::errors());
    p_.version = 15000;
    Captured::clear();
    EXPECT_EQ(create(dir_.file("pw2.db")), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5521"));
}

TEST_F(Create, AFailedStatementIsReported) {
    p_.flags = CREATE_FLAG_ENCRYPTED;  // encrypted without a key: the server refuses
    EXPECT_EQ(create(dir_.file("nokey.db")), 1);
    EXPECT_TRUE(Captured::has(Captured::errors(), "#5418|" + dir_.file("nokey.db")));
    EXPECT_FALSE(present(dir_.file("nokey.db")));
}

long disk_full(int, const void*, size_t, int64_t) {
    errno = ENOSPC;
    return -1;
}

// A database made on a full disk, or past the file-size limit (the process not ended by the limit's
// signal), fails with that reason and leaves no file under its names nor beside them: made again once
// there is room, it is made, not refused as one that exists.
TEST_F(Create, AFullDiskLeavesNoFileAndSaysWhy) {
    struct Case {
        const char* name;
        bool size_limit;  // else every write of the server's own fails with ENOSPC
        const char* reason;
    } cases[] = {
        {"full", false, "the disk is full"},
        {"limited", true, "the file-size limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_.file(c.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string file = folder + "/" + c.name + ".db";
        const std::string log = std::string(c.name) + ".log";
        p_.logname = log.c_str();
        Captured::clear();
        int rc = -1;
        bool said = false;
        if (!c.size_limit) {
            esqlrt_control_file_writes(disk_full);
            rc = create(file);
            esqlrt_control_file_writes(nullptr);
            said = testing::PrintToString(Captured::errors()).find(c.reason) != std::string::npos;
        } else {
            fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const struct rlimit limit = {16384, 16384};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
                const int got = create(file);
                const std::string errors = testing::PrintToString(Captured::errors());
                const bool told = errors.find(c.reason) != std::string::npos;
                if (!told) fprintf(stderr, "errors: %s\n", errors.c_str());
                _exit(got + (told ? 10 : 0));
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status))
                << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            rc = WEXITSTATUS(status) % 10;
            said = WEXITSTATUS(status) >= 10;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(said) << testing::PrintToString(Captured::errors());
        EXPECT_EQ(testkit::entries(folder), std::vector<std::string>{});
        Captured::clear();
        EXPECT_EQ(create(file), 0) << testing::PrintToString(Captured::errors());
        EXPECT_TRUE(present(file));
        EXPECT_TRUE(present(folder + "/" + c.name + ".log"));
    }
}

}  // namespace
