// The CREATE DATABASE statement built from a record: a table of records and the text each gives.
#include "dbtools/admin/create.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testkit/conn_fixture.h"

using testkit::Captured;

namespace {

// The smallest record that gives a complete statement; each case changes only what it is about.
// The options start at zero and add no clause until a case sets them.
a_create_parms base(a_create_kx_parms* kx) {
    a_create_parms p = {};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = Captured::on_error;
    p.dbname = "/d/a.db";
    p.kx = kx;
    p.page_size = 4096;
    // Leaving this at zero would add a MINIMUM PASSWORD LENGTH 0 clause to each expected text.
    p.min_password_length = CREATE_MIN_PASSWORD_NOT_GIVEN;
    return p;
}

// The head ends where the encryption clause begins, and the tail holds the two clauses that are
// written even when off. Cases put their own text between or after them, and spell the statement
// out where a setting alters the head or tail.
const std::string kHead = "CREATE DATABASE '/d/a.db' \n\tLOG OFF \n\tCASE IGNORE \n\tPAGE SIZE 4096 \n";
const std::string kTail = "\tCHECKSUM OFF \n\tKORBIN OFF \n";

class CreateStatement : public testkit::ConnSession {};

TEST_F(CreateStatement, Clauses) {
    // Each case names itself, changes the base record and gives the whole expected statement, so
    // the order and spacing of the clauses are checked as well.
    struct Case {
        const char* what;
        std::function<void(a_create_parms&, a_create_kx_parms&)> set;
        std::string sql;
    } cases[] = {
        {"nothing chosen", [](a_create_parms&, a_create_kx_parms&) {}, kHead + "\tENCRYPTED OFF \n" + kTail},
        {"quotes and backslashes in texts",
         [](a_create_parms& p, a_create_kx_parms&) {
             // In the source each double backslash is one character. The statement must double
             // both quotes and backslashes, so the password p\'w comes out as p\\''w.
             p.dbname = "/d/it's\\x.db";
             p.logname = "o'k.log";
             p.mirrorname = "m\\.mlg";
             p.dba_user = "a'b";
             p.dba_password = "p\\'w";
         },
         "CREATE DATABASE '/d/it''s\\\\x.db' \n\tLOG ON 'o''k.log' \n\tMIRROR 'm\\\\.mlg' \n\tCASE IGNORE \n"
         "\tPAGE SIZE 4096 \n\tENCRYPTED OFF \n\tDBA USER 'a''b' \n\tDBA PASSWORD 'p\\\\''w' \n" +
             kTail},
        {"a mirror without a log is dropped",
         [](a_create_parms& p, a_create_kx_parms&) { p.mirrorname = "m.mlg"; },
         kHead + "\tENCRYPTED OFF \n" + kTail},
        {"case, accent, collations, encoding",
         [](a_create_parms& p, a_create_kx_parms&) {
             p.flags = CREATE_FLAG_CASE_RESPECT;
             p.accent = 'f';
             p.collation = "UCA";
             p.nchar_collation = "UCA";
             p.encoding = "UTF-8";
         },
         "CREATE DATABASE '/d/a.db' \n\tLOG OFF \n\tCASE RESPECT \n\tACCENT FRENCH \n\tPAGE SIZE 4096 \n"
         "\tCOLLATION 'UCA' \n\tNCHAR COLLATION 'UCA' \n\tENCODING 'UTF-8' \n\tENCRYPTED OFF \n" +
             kTail},
        {"no case clause, accent ignored, proc as definer",
         [](a_create_parms& p, a_create_kx_parms&) {
             // With the case clause suppressed, the accent clause follows the log clause directly.
             p.more_flags = CREATE_MORE_NO_CASE | CREATE_MORE_PROC_AS_DEFINER;
             // 'n' stands for any letter other than 'y' and 'f', which all give IGNORE.
             p.accent = 'n';
         },
         "CREATE DATABASE '/d/a.db' \n\tLOG OFF \n\tACCENT IGNORE \n\tPAGE SIZE 4096 \n\tENCRYPTED OFF \n" +
             kTail + "\tSYSTEM PROC AS DEFINER ON \n"},
        {"table encryption with key, algorithm and iterations",
         [](a_create_parms& p, a_create_kx_parms&) {
             // Both flags are needed: the table flag only changes the wording within the encrypted
             // branch.
             p.flags = CREATE_FLAG_ENCRYPTED | CREATE_FLAG_TABLE_ENCRYPTION;
             p.encryption_key = "k'\\";
             p.encryption_algorithm = "AES256";
             p.kdf_iterations = 5000;
         },
         kHead +
             "\tENCRYPTED TABLE ON \n\tKEY 'k''\\\\' \n\tALGORITHM 'AES256' \n\tKEY DERIVATION ITERATIONS "
             "5000 \n" +
             kTail},
        {"iterations ignored before 17004, minimum length from 17000",
         [](a_create_parms& p, a_create_kx_parms&) {
             // 17003 lies between the two limits: below 17004, so the iterations are dropped, and
             // from 17000 on, so the minimum length is written.
             p.version = 17003;
             p.flags = CREATE_FLAG_ENCRYPTED;
             p.kdf_iterations = 5000;
             p.min_password_length = 8;
         },
         kHead + "\tENCRYPTED ON \n\tMINIMUM PASSWORD LENGTH 8 \n" + kTail},
        {"size in each unit, padding, checksum, korbin, zeb, store type",
         [](a_create_parms& p, a_create_kx_parms&) {
             p.db_size = 10;
             p.db_size_unit = CREATE_UNIT_GB;
             p.flags =
                 CREATE_FLAG_BLANK_PADDING | CREATE_FLAG_CHECKSUM | CREATE_FLAG_KORBIN | CREATE_FLAG_ZEB;
             // Upper and lower case, an underscore and a digit after the first character are all
             // allowed, and the word is written without quotes.
             p.store_type = "Row_Store2";
         },
         kHead +
             "\tENCRYPTED OFF \n\tDATABASE SIZE 10 GB \n\tBLANK PADDING ON \n\tCHECKSUM ON \n\tKORBIN ON \n"
             "\tSTORE TYPE Row_Store2 \n\tZEB COMPATIBLE \n"},
        {"one padding bit is not padding, an unknown size unit has no word",
         [](a_create_parms& p, a_create_kx_parms&) {
             // Only part of the padding mask is set, so no padding clause may appear.
             p.flags = 0x01;
             p.db_size = 7;
             // 9 is past the last known unit, 6, so the number stands without a word.
             p.db_size_unit = 9;
         },
         kHead + "\tENCRYPTED OFF \n\tDATABASE SIZE 7 \n" + kTail},
        {"KX store sizes converted",
         [](a_create_parms&, a_create_kx_parms& kx) {
             kx.kx_path = "/k'x";
             // Store sizes end in megabytes: 2 GB gives 2048, 3 << 20 bytes give 3, 4096 KB give 4
             // and 1 TB gives 1048576. The page and block sizes end in bytes: 128 KB give 131072
             // and 1 MB gives 1048576.
             kx.kx_size = 2;
             kx.kx_size_unit = CREATE_UNIT_GB;
             kx.kx_page_size = 128;
             kx.kx_page_size_unit = CREATE_UNIT_KB;
             kx.block_size = 1;
             kx.block_size_unit = CREATE_UNIT_MB;
             kx.kx_reserve = 3 << 20;
             kx.kx_reserve_unit = CREATE_UNIT_BYTES;
             kx.message_path = "/m";
             kx.temp_path = "/t";
             kx.temp_size = 4096;
             kx.temp_size_unit = CREATE_UNIT_KB;
             kx.temp_reserve = 1;
             kx.temp_reserve_unit = CREATE_UNIT_TB;
         },
         kHead + "\tENCRYPTED OFF \n" + kTail +
             "\tKX PATH '/k''x' \n\tKX SIZE 2048 \n\tKX PAGE SIZE 131072 \n\tBLOCK SIZE 1048576 \n\tKX "
             "RESERVE 3 \n"
             "\tMESSAGE PATH '/m' \n\tTEMPORARY PATH '/t' \n\tTEMPORARY SIZE 4 \n\tTEMPORARY RESERVE 1048576 "
             "\n"},
        {"a size that overflows saturates",
         [](a_create_parms&, a_create_kx_parms& kx) {
             // Shifted up by 20 bits the size no longer fits in 32 bits, so it must stop at
             // 4294967295 and not wrap to a small number.
             kx.kx_size = 0xFFFFFFFFu;
             kx.kx_size_unit = CREATE_UNIT_TB;
         },
         kHead + "\tENCRYPTED OFF \n" + kTail + "\tKX SIZE 4294967295 \n"},
    };
    for (auto& c : cases) {
        a_create_kx_parms kx = {};
        a_create_parms p = base(&kx);
        c.set(p, kx);
        // Taken after the case has set its options and before the statement is built, so the
        // comparison below catches a conversion that writes back into the caller's record.
        const a_create_kx_parms before = kx;
        std::string sql;
        // Emptied for each case, so the errors printed on a failure belong to this case alone.
        Captured::clear();
        ASSERT_TRUE(BuildCreateStatement(&p, &sql)) << c.what << testing::PrintToString(Captured::errors());
        EXPECT_EQ(sql, c.sql) << c.what;
        EXPECT_EQ(memcmp(&before, &kx, sizeof kx), 0) << c.what << ": the caller's options changed";
    }
}

TEST_F(CreateStatement, Rejections) {
    struct Case {
        std::function<void(a_create_parms&, a_create_kx_parms&)> set;
        // The message number as the capture records it; the check below appends the database name,
        // which each of these rejections passes along.
        const char* message;
    } cases[] = {
        {[](a_create_parms&, a_create_kx_parms& kx) { kx.kx_size = 512, kx.kx_size_unit = CREATE_UNIT_KB; },
         "#19978|"},
        {[](a_create_parms&, a_create_kx_parms& kx) {
             // The page size must convert to bytes, and gigabytes are not a unit accepted for
             // that.
             kx.kx_page_size = 1, kx.kx_page_size_unit = CREATE_UNIT_GB;
         },
         "#19976|"},
        {[](a_create_parms&, a_create_kx_parms& kx) {
             // Pages cannot be turned into bytes here, so the unit is refused whatever the number.
             kx.block_size = 1, kx.block_size_unit = CREATE_UNIT_PAGES;
         },
         "#19977|"},
        {[](a_create_parms&, a_create_kx_parms& kx) {
             // 100 bytes shifted down by 20 bits are 0 megabytes, and a size that vanishes is
             // rejected.
             kx.kx_reserve = 100, kx.kx_reserve_unit = CREATE_UNIT_BYTES;
         },
         "#19979|"},
        {[](a_create_parms&, a_create_kx_parms& kx) {
             // One kilobyte short of a megabyte: 1023 shifted down by 10 bits is 0, so the size is
             // rejected and not rounded up.
             kx.temp_size = 1023, kx.temp_size_unit = CREATE_UNIT_KB;
         },
         "#19980|"},
        {[](a_create_parms&, a_create_kx_parms& kx) {
             kx.temp_reserve = 1, kx.temp_reserve_unit = CREATE_UNIT_BYTES;
         },
         "#25796|"},
        // A store type is written as a keyword: anything but a plain identifier would add SQL.
        {[](a_create_parms& p, a_create_kx_parms&) { p.store_type = "X DBA PASSWORD 'x'"; }, "#5418|"},
        {[](a_create_parms& p, a_create_kx_parms&) { p.store_type = "9lives"; }, "#5418|"},
        {[](a_create_parms& p, a_create_kx_parms&) { p.store_type = ""; }, "#5418|"},
    };
    for (auto& c : cases) {
        a_create_kx_parms kx = {};
        a_create_parms p = base(&kx);
        c.set(p, kx);
        std::string sql;
        Captured::clear();
        EXPECT_FALSE(BuildCreateStatement(&p, &sql)) << c.message;
        // Beyond the false result, the message must be the one for the rejected option, so a
        // refusal for another reason does not pass.
        EXPECT_TRUE(Captured::has(Captured::errors(), std::string(c.message) + "/d/a.db"))
            << c.message << testing::PrintToString(Captured::errors());
    }
}

}  // namespace
