#include "utils/os/ut_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kxversion.h"
#include "testkit/files.h"
#include "testkit/resfile_writer.h"

namespace {

using testkit::TempDir;

int with_context(UTLog& log, _utlog_context_info* ctx, uint32_t time, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = log.WriteLineVA(1, format, args, ctx, time);
    va_end(args);
    return rc;
}

struct LogFixture {
    TempDir dir;
    std::string path = dir.file("trace.log");
    UTLogFile file;
    LogFixture() {
        EXPECT_EQ(file.Open(path.c_str(), 0), 1);
        file.SetBoolOption(UTLogFile::date_time_prefix, false);
    }
    std::string text() { return testkit::read_text(path); }
};

TEST(Log, LinesWithContextsAndFilters) {
    LogFixture f;
    UTLogContext b(&f.file, "[factory]", 0xffffffff);
    UTLogContext a(&b, "[stream]", UTLogContext::GetDefaultFilterFromLevel(2));
    EXPECT_EQ(a.WriteLine(2, "sent %d bytes", 12), 1);
    EXPECT_EQ(a.WriteLine(4, "filtered"), 1);  // not in the filter: nothing, success
    EXPECT_EQ(f.file.WriteLineWithPrefix("pre", 1, "x=%s", "y"), 1);
    EXPECT_EQ(f.file.WriteLineWithPrefix(nullptr, 1, "plain"), 1);
    a.SetContextString(nullptr);
    EXPECT_EQ(a.WriteLine(1, "no context of its own"), 1);
    b.WriteLogHeader("Ferrant Client", 2);
    EXPECT_EQ(f.text(),
              "[factory] [stream] sent 12 bytes\n"
              "pre x=y\n"
              "plain\n"
              "[factory] no context of its own\n"
              "[factory] Ferrant Client " KX_VERSION_TEXT " Linux x64\n");
    UTLogContext orphan(nullptr, "x", 1);
    EXPECT_EQ(orphan.WriteLine(1, "lost"), 0);
}

TEST(Log, DatePrefixAndOptions) {
    LogFixture f;
    f.file.SetBoolOption(UTLogFile::date_time_prefix, true);
    with_context(f.file, nullptr, 0, "m");
    std::string line = f.text();
    ASSERT_EQ(line.size(), std::string("12/31/2026 23:59:59. m\n").size());
    EXPECT_EQ(line[2], '/');
    EXPECT_EQ(line.substr(19), ". m\n");
    EXPECT_EQ(f.file.GetOption(1), 0u);
    EXPECT_EQ(f.file.SetOption(1, 7), 1);
    EXPECT_EQ(f.file.GetOption(1), 7u);
    EXPECT_EQ(f.file.SetOption(2, 7), 0);
    EXPECT_EQ(f.file.GetOption(2), 0u);
    EXPECT_TRUE(f.file.GetBoolOption(0));
}

// Dumps pass a context as lines do: its filter holds them back, and a context without a
// target loses them.
TEST(Log, DumpsThroughContexts) {
    LogFixture f;
    UTLogContext ctx(&f.file, "[ctx]", UTLogContext::GetDefaultFilterFromLevel(1));
    EXPECT_EQ(ctx.WriteHex(1, "AB", 2, nullptr, 0), 1);
    EXPECT_EQ(ctx.WriteASCII(1, "cd", 2, nullptr, 0), 1);
    EXPECT_EQ(ctx.WriteHex(2, "EF", 2, nullptr, 0), 1);  // filtered: nothing, success
    EXPECT_EQ(ctx.WriteASCII(2, "gh", 2, nullptr, 0), 1);
    EXPECT_EQ(f.text(), "    0000:  41 42" + std::string(14 * 3, ' ') + "  AB\n    0000:  cd\n");
    UTLogContext orphan(nullptr, "x", 1);
    EXPECT_EQ(orphan.WriteHex(1, "AB", 2, nullptr, 0), 0);
    EXPECT_EQ(orphan.WriteASCII(1, "cd", 2, nullptr, 0), 0);
}

TEST(Log, HexAndTextDumps) {
    LogFixture f;
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>('A' + i);
    data[1] = 0x01;
    f.file.WriteHex(1, data, 20, nullptr, 0);
    f.file.WriteHex(1, data, 0, nullptr, 0);
    f.file.WriteASCII(1, "a\r\nb", 4, nullptr, 0);
    f.file.WriteASCII(1, "x\ny\r", 4, nullptr, 0);
    std::string want =
        "    0000:  41 01 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A.CDEFGHIJKLMNOP\n"
        "    0010:  51 52 53 54" +
        std::string(12 * 3, ' ') +
        "  QRST\n"
        "    0000:  a\n"
        "    0003:  b\n"
        "    0000:  x\n"
        "    0002:  y\n";
    EXPECT_EQ(f.text(), want);
}

TEST(Log, SecretsAreNeverWrittenInTheClear) {
    LogFixture f;
    const std::string traffic =
        "POST /sync HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nCookie: session=abc\r\nHost: h\r\n";
    f.file.WriteASCII(1, traffic.data(), traffic.size(), nullptr, 0);
    f.file.WriteHex(1, traffic.data(), traffic.size(), nullptr, 0);
    f.file.WriteLine(1, "connect UID=dba;PWD=sql;ENG=x;enc=tls(identity_password='p w')");
    f.file.WriteLine(1, "Password = hunter2, DBKEY=k");
    _utlog_context_info ctx{"pwd=ctx", nullptr};
    f.file.WriteLineWithPrefix("pwd=prefix", 1, "ok");
    with_context(f.file, &ctx, 1, "%s", "pwd=c");
    std::string out = f.text();
    for (const char* secret :
         {"dXNlcjpzZWNyZXQ", "abc", "sql", "p w", "hunter2", "=k", "prefix", "ctx", "=c"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    EXPECT_NE(out.find("UID=dba"), std::string::npos);
    EXPECT_NE(out.find("Host: h"), std::string::npos);
    EXPECT_NE(out.find("ENG=x"), std::string::npos);
    // Words that merely contain a key are left alone; one that ends like one is taken for one.
    char text[] = "pwds=2 pwdx=1 mypwd=1;PWD=3";
    UTLogRedactSecrets(text, strlen(text));
    EXPECT_STREQ(text, "pwds=2 pwdx=1 mypwd=*;PWD=*");
    // Start lines carry the server's own password and key as switches.
    char start[] = "START=kxsrv17 -gp 4096 -su s3cr3t -ek 'k' x.db;ENG=e;x-su=1";
    UTLogRedactSecrets(start, strlen(start));
    EXPECT_STREQ(start, "START=kxsrv17 -gp 4096 -su ****** -ek '*' x.db;ENG=e;x-su=1");
    // The synchronization client's passwords, as switches and as profile entries.
    char sync[] = "dbsync -mp pw1 -MN \"p w2\" -mv pw3 -n pub;FerrantPwd=pw4;NewFerrantPwd=pw5;MP=pw6;mn=pw7";
    UTLogRedactSecrets(sync, strlen(sync));
    EXPECT_STREQ(sync,
                 "dbsync -mp *** -MN \"****\" -mv *** -n pub;FerrantPwd=***;NewFerrantPwd=***;MP=***;mn=***");
    // A value runs as far as the option parser reads it: commas, blanks, an ampersand and brackets
    // of its own are part of it; a bracket closing one opened before the key ends it; a quote
    // closes it only where the item ends after the quote.
    for (const auto& [given, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"FerrantPwd=ab,cd;n=p", "FerrantPwd=*****;n=p"},
             {"e={http_password=(x)y z&w};n=p", "e={http_password=********};n=p"},
             {"enc=tls(identity_password=a,b)", "enc=tls(identity_password=***)"},
             {"Password = hunter2, DBKEY=k", "Password = ****************"},
             {"pwd='a b'c d;x=y", "pwd=********;x=y"},
             {"PWD='a;PWD='b;c'", "PWD=**;PWD='***'"},
             // A bracket before a name is part of the name: the value reads on past its close.
             {"(pwd=ab)Secret9;x=y", "(pwd=**********;x=y"},
             {"n=p;(FerrantPwd=ab)Secret9", "n=p;(FerrantPwd=**********"},
             // Where a value's bracket is followed by more of it, a reading that strips the outer
             // brackets runs the value inside on.
             {"e=(pwd=ab)Secret9);x=y", "e=(pwd=***********;x=y"},
             // A quoted name is a name; a switch may start a later line.
             {"\"pwd\"=\"abc\";x=y", "\"pwd\"=\"***\";x=y"},
             {"OPTION \"FerrantPwd\"='abc'", "OPTION \"FerrantPwd\"='***'"},
             {"kxsrv17 -x tcpip\n-su secret1 a.db\r\n-ek k3y",
              "kxsrv17 -x tcpip\n-su ******* a.db\r\n-ek ***"},
             {"kxsrv17 -su a,b)c d.db", "kxsrv17 -su ***** d.db"},
             // Every password of a list, and a stored hash.
             {"GRANT CONNECT TO u1,u2 IDENTIFIED BY p1,p2", "GRANT CONNECT TO u1,u2 IDENTIFIED BY **,**"},
             {"GRANT CONNECT TO \"u\" IDENTIFIED BY ENCRYPTED 'pbkdf2$a$b'",
              "GRANT CONNECT TO \"u\" IDENTIFIED BY ENCRYPTED '**********'"}}) {
        std::string text = given;
        UTLogRedactSecrets(text.data(), text.size());
        EXPECT_EQ(text, want) << given;
    }
    // Stream options that carry secrets, in a stack's option text.
    char options[] =
        "host=h;http_password=a;HTTP_PROXY_PASSWORD=b;custom_header=X-T: c;set_cookie=d;cookies=e";
    UTLogRedactSecrets(options, strlen(options));
    EXPECT_STREQ(options,
                 "host=h;http_password=*;HTTP_PROXY_PASSWORD=*;custom_header=******;set_cookie=*;cookies=*");
}

static void upper_redactor(char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == 'z') data[i] = '#';
    }
}

TEST(Log, FileHandling) {
    TempDir dir;
    std::string path = dir.file("l.log");
    {
        UTLogFile log;
        EXPECT_EQ(log.WriteLine(1, "closed"), 0);
        ASSERT_EQ(log.Open(path.c_str(), 0), 1);
        EXPECT_EQ(log.Open("/nonexistent/x", 0), 1);  // already open
        log.SetBoolOption(0, false);
        log.SetRedactor(upper_redactor);
        log.WriteLine(1, "zz");
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        UTLogFile log;
        ASSERT_EQ(log.Open(path.c_str(), 1), 1);
        log.SetBoolOption(0, false);
        log.WriteLine(1, "second");
    }
    EXPECT_EQ(testkit::read_text(path), "##\nsecond\n");
    UTLogFile bad;
    EXPECT_EQ(bad.Open(dir.file("no/such/dir").c_str(), 1), 0);
    // A full device: the first failed write silences the sink for good.
    UTLogFile full;
    ASSERT_EQ(full.Open("/dev/full", 1), 1);
    EXPECT_EQ(full.WriteLine(1, "x"), 0);
    EXPECT_FALSE(full.healthy());
    EXPECT_EQ(full.WriteHex(1, "abc", 3, nullptr, 0), 0);
}

TEST(Log, LevelFilters) {
    const uint32_t filters[] = {0, 1, 3, 7, 15, 31, 63, 63};
    for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(UTLogContext::GetDefaultFilterFromLevel(n), filters[n]);
    EXPECT_EQ(UTLogContext::GetDefaultLevelFromFilter(0), 0u);
    EXPECT_EQ(UTLogContext::GetDefaultLevelFromFilter(0x15), 5u);
    EXPECT_EQ(UTLogContext::GetDefaultLevelFromFilter(0xc0), 0u);
    EXPECT_GT(UTLog::getCurrentTime(), 1600000000u);
}

}  // namespace
