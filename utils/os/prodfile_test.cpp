/*
 * Checks the product-file search and placement against an installation built in a temporary
 * directory, comparing whole paths and returned lengths. The fixture points the installation root,
 * the home and the executable's folder into that directory and clears the search variables
 * inherited from the session. The resource root and mask are cached per process, so a test that
 * changes TMP or KXTMP must reset the caches before it asks again. The last test does without the
 * fixture and compares the code's own folder with what the kernel reports for the running process.
 */
#include "utils/os/prodfile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/resfile_writer.h"
#include "utils/os/dynlib.h"

namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

// An ELF identification of the given class followed by padding: enough for the class check.
std::vector<unsigned char> elf(int bits) {
    // Byte 4 is the class that UTFileBitnessInfo::getBitnessInfo reads: 2 for 64 bits, 1 for 32.
    std::vector<unsigned char> b = {0x7f, 'E', 'L', 'F', static_cast<unsigned char>(bits == 64 ? 2 : 1),
                                    1,    1,   0};
    b.resize(64, 0);
    return b;
}

// Makes the folders from the top down: for "/a/b" first "/a", then "/a/b". Starting at 1 keeps the
// leading slash from giving an empty name. The result of mkdir is not checked, so a folder that is
// already there does no harm.
void mkdirs(const std::string& path) {
    std::string p;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
    }
}

// A fixture installation: an executable's directory, an installation root, a home and a
// directory for the search lists, all in one temporary directory; every variable the search
// reads is set or cleared for the test.
class ProdFile : public ::testing::Test {
  protected:
    ProdFile()
        : root_("KXDIR17", (dir_.path() + "/root").c_str()),
          home_("HOME", (dir_.path() + "/home").c_str()),
          ld_("LD_LIBRARY_PATH", nullptr),
          path_("PATH", nullptr),
          kxtmp_("KXTMP", nullptr),
          kxtmp17_("KXTMP17", nullptr),
          tmp_("TMP", nullptr),
          tmpdir_("TMPDIR", nullptr),
          temp_("TEMP", nullptr),
          odbcini_("ODBCINI", nullptr),
          odbc_ini_("ODBC_INI", nullptr),
          odbchome_("ODBCHOME", nullptr) {
        for (const char* d : {"/exe", "/root/lib64", "/root/lib", "/root/res", "/home", "/list"})
            mkdirs(dir_.path() + d);
        // The file "app" is not created: the search needs only the folder of this path.
        ut_prodfile_set_exec_path((dir_.path() + "/exe/app").c_str());
        // The root and mask may still be cached from an earlier test in this process, computed
        // from its variables.
        ut_prodfile_reset_caches();
        // Tests change into the temporary directory; an empty cwd_ means there is no known folder
        // to return to.
        if (!getcwd(cwd_, sizeof cwd_)) cwd_[0] = '\0';
    }
    ~ProdFile() override {
        // This body runs before the members are destroyed, so the process has left the temporary
        // directory by the time dir_ goes.
        if (cwd_[0] && chdir(cwd_) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
        ut_prodfile_set_exec_path(nullptr);
        ut_prodfile_reset_caches();
    }
    std::string at(const std::string& rel) const { return dir_.path() + "/" + rel; }
    // The default content is no ELF file, which is enough for every kind but libraries.
    std::string put(const std::string& rel, const std::vector<unsigned char>& bytes = {'x'}) const {
        return dir_.write(rel, bytes);
    }
    // An empty result means not found. Each call also checks that the returned length agrees with
    // the text, so the tests that use it compare paths only.
    std::string find(unsigned kind, const char* name, a_qualify_cb cb = defaultQualifyCB) const {
        char out[4097];
        size_t n = LS_QualifySqlTessFile(kind, name, out, sizeof out, cb);
        EXPECT_EQ(n, strlen(out));
        return out;
    }

    // Declared first because root_ and home_ take their values from its path while they are
    // constructed.
    TempDir dir_;
    char cwd_[4096];
    ScopedEnv root_, home_, ld_, path_, kxtmp_, kxtmp17_, tmp_, tmpdir_, temp_, odbcini_, odbc_ini_,
        odbchome_;
};

// The best candidate is removed or spoiled step by step, so each expectation shows which place
// comes next.
TEST_F(ProdFile, LibrarySearchOrder) {
    std::string in_exe = put("exe/libx.so", elf(64));
    std::string in_lib64 = put("root/lib64/libx.so", elf(64));
    EXPECT_EQ(find(LS_KIND_LIBRARY, "libx.so"), in_exe);
    unlink(in_exe.c_str());
    EXPECT_EQ(find(LS_KIND_LIBRARY, "libx.so"), in_lib64);
    // A 32-bit library is refused; the search goes on to lib/ and then LD_LIBRARY_PATH.
    put("root/lib64/libx.so", elf(32));
    std::string in_lib = put("root/lib/libx.so", elf(64));
    EXPECT_EQ(find(LS_KIND_LIBRARY, "libx.so"), in_lib);
    unlink(in_lib.c_str());
    // The 32-bit copy still lies in lib64, so this empty result comes from the callback refusing
    // it, not from a missing file.
    EXPECT_EQ(find(LS_KIND_LIBRARY, "libx.so"), "");
    mkdirs(at("list/first/libx.so"));  // a directory of that name is skipped
    std::string listed = put("list/libx.so", elf(64));
    // The list holds two empty entries, a quoted folder, the relative "list" and last the absolute
    // folder with a trailing slash. Only the last may answer, and its slash must not be doubled in
    // the result.
    std::string value = "::\"" + at("list/first") + "\":list:" + at("list") + "/";
    ScopedEnv ld("LD_LIBRARY_PATH", value.c_str());
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // the relative entry "list" would find it here
    EXPECT_EQ(find(LS_KIND_LIBRARY, "libx.so"), listed);
    // Any file passes a callback that accepts everything.
    EXPECT_EQ(find(LS_KIND_LIBRARY, "libx.so", nullptr), at("root/lib64/libx.so"));
    // PATH is not searched for libraries.
    unlink(listed.c_str());
    ScopedEnv path("PATH", at("list").c_str());
    put("list/libx.so", elf(64));
    // With LD_LIBRARY_PATH unset, PATH is the only variable that still names the folder.
    ScopedEnv no_ld("LD_LIBRARY_PATH", nullptr);
    EXPECT_EQ(find(LS_KIND_LIBRARY, "libx.so"), "");
}

// Trailing slashes are cut: "/opt/kx//" gives the 7 characters of "/opt/kx", while "///" leaves
// nothing and counts as unset.
TEST_F(ProdFile, RootOfSlashesIsAbsent) {
    char buf[4096];
    ScopedEnv slashes("KXDIR17", "///");
    EXPECT_EQ(GetInstallationRoot(buf), 0u);
    EXPECT_STREQ(buf, "");
    ScopedEnv trailing("KXDIR17", "/opt/kx//");
    EXPECT_EQ(GetInstallationRoot(buf), 7u);
    EXPECT_STREQ(buf, "/opt/kx");
    // 4096 characters and the terminating zero need 4097 bytes, one more than the buffer has.
    std::string longer(4096, 'a');
    ScopedEnv too_long("KXDIR17", longer.c_str());
    // Cleared first, so that ENAMETOOLONG can come only from the call below.
    errno = 0;
    EXPECT_EQ(GetInstallationRoot(buf), 0u);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(ProdFile, ConfigurationNotFromCurrentDirectoryOrPath) {
    put("list/app.ini");
    put("cwd/app.ini");
    ASSERT_EQ(chdir(at("cwd").c_str()), 0);
    // Now app.ini lies both in the current directory and in a PATH folder, and neither may be
    // found.
    ScopedEnv path("PATH", at("list").c_str());
    EXPECT_EQ(find(LS_KIND_INI, "app.ini"), "");
    // The per-user directory is searched for ini files, not for resource files.
    std::string user = put("home/.sqltessary17/app.ini");
    EXPECT_EQ(find(LS_KIND_INI, "app.ini"), user);
    // This file lies where the ini file was just found, but a resource is not looked for there;
    // the copy under root/res is the one taken.
    put("home/.sqltessary17/msgs.res");
    EXPECT_EQ(find(LS_KIND_RESOURCE, "msgs.res"), "");
    std::string res = put("root/res/msgs.res");
    EXPECT_EQ(find(LS_KIND_RESOURCE, "msgs.res"), res);
    // A Java launcher is looked for along PATH (absolute entries only).
    std::string java = put("list/javatool");
    EXPECT_EQ(find(LS_KIND_JAVA, "javatool"), java);
}

TEST_F(ProdFile, OutputBoundsAndArguments) {
    std::string lib = put("root/lib64/liby.so", elf(64));
    // The buffer starts with text because a path that does not fit must leave it empty, not
    // untouched or cut.
    char small[8] = "junk";
    EXPECT_EQ(LS_QualifySqlTessFile(LS_KIND_LIBRARY, "liby.so", small, sizeof small, defaultQualifyCB), 0u);
    EXPECT_STREQ(small, "");
    char out[4097] = "junk";
    // An empty name finds nothing, even with no callback to refuse it.
    EXPECT_EQ(LS_QualifySqlTessFile(LS_KIND_LIBRARY, "", out, sizeof out, nullptr), 0u);
    EXPECT_STREQ(out, "");
    // An absolute name is its own only candidate and still goes through the callback, here a
    // 64-bit ELF header that passes.
    EXPECT_EQ(LS_QualifySqlTessFile(LS_KIND_LIBRARY, lib.c_str(), out, sizeof out, defaultQualifyCB),
              lib.size());
    EXPECT_EQ(LS_QualifySqlTessFile(0x100, "anything", out, sizeof out, nullptr), 0u);
}

// Needs a real library to load, so it copies the file that holds zlibVersion into the fixture
// under another name and loads it by that name.
TEST_F(ProdFile, LoadsQualifiedLibrary) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
    std::ifstream in(info.dli_fname, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    put("root/lib64/libkxz.so", bytes);
    void* h = UTLoadQualifiedLibrary("libkxz.so");
    ASSERT_NE(h, nullptr);
    // Finding a zlib function through the handle shows that the copy was really loaded.
    EXPECT_NE(UTGetProcAddress(h, "deflate"), nullptr);
    UTUnloadLibrary(h);
    EXPECT_EQ(UTLoadQualifiedLibrary("libmissing.so"), nullptr);
}

TEST_F(ProdFile, JavaAndClassPath) {
    mkdirs(at("jre/bin"));
    std::string java = put("jre/bin/java");
    char out[4097];
    {
        ScopedEnv home("JAVA_HOME", at("jre").c_str());
        EXPECT_EQ(LS_QualifyJavaPath(0, nullptr, out, sizeof out), java.size());
        EXPECT_EQ(out, java);
        // Set but empty, this variable still comes before JAVA_HOME. The result is then 0 and does
        // not fall back to the launcher found above.
        ScopedEnv first("VORN_JRE8_64", "");
        EXPECT_EQ(LS_QualifyJavaPath(0, nullptr, out, sizeof out), 0u);
    }
    std::string jar = put("cp/tool.jar");
    // Empty entries and a missing folder are passed over. The last entry is the jar itself, not
    // its folder, and matches by its own file name.
    std::string classpath = "::" + at("nothing") + ":" + jar;
    EXPECT_EQ(LS_QualifyFileWithClassPath("tool.jar", classpath.c_str(), out, sizeof out), jar.size());
    EXPECT_EQ(out, jar);
    // The extension is recognised in capitals too, while the file is looked up under the name
    // exactly as given.
    std::string cls = put("cp/A.CLASS");
    classpath = at("cp");
    EXPECT_EQ(LS_QualifyFileWithClassPath("A.CLASS", classpath.c_str(), out, sizeof out), cls.size());
    // ".txt" is none of the four extensions this search handles.
    EXPECT_EQ(LS_QualifyFileWithClassPath("tool.txt", classpath.c_str(), out, sizeof out), 0u);
    {
        ScopedEnv cp("CLASSPATH", at("cp").c_str());
        // No folder of the product search holds the jar, so the answer comes from CLASSPATH.
        EXPECT_EQ(LS_QualifyJarFile(LS_KIND_CLASS, "tool.jar", out, sizeof out), jar.size());
        EXPECT_EQ(LS_QualifyJarFile(LS_KIND_CLASS, "", out, sizeof out), 0u);
    }
}

TEST_F(ProdFile, PlacementOfWrittenFiles) {
    char out[4097];
    std::string user = at("home/.sqltessary17");
    // The length is returned although the directory does not exist yet.
    EXPECT_EQ(LS_GetSqlTessUserAppDataPath(out, sizeof out, 0), user.size());
    struct stat st;
    EXPECT_NE(stat(user.c_str(), &st), 0);  // not created when not asked
    // The 6 added characters are "/a.ini". This call also creates the directory, as the stat below
    // confirms.
    EXPECT_EQ(LS_PlaceIniFile("a.ini", 0, out, sizeof out), user.size() + 6);
    EXPECT_EQ(out, user + "/a.ini");
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Placing only names the file; qualifying wants it to exist, so the same name gives 0 until it
    // is written.
    EXPECT_EQ(LS_QualifyIniFile("a.ini", 0, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    put("home/.sqltessary17/a.ini");
    EXPECT_EQ(LS_QualifyIniFile("a.ini", 0, out, sizeof out), user.size() + 6);

    // Neither the file nor its folder exists: placing the ini file takes ODBCINI as it stands.
    std::string odbc = at("elsewhere/odbc.ini");
    ScopedEnv odbcini("ODBCINI", odbc.c_str());
    EXPECT_EQ(LS_PlaceSqlTessFile(".odbc.ini", out, sizeof out), odbc.size());
    EXPECT_EQ(out, odbc);
    // The whole name is compared, so a name that merely begins with ".odbc.ini" goes to the
    // per-user directory.
    LS_PlaceSqlTessFile(".odbc.ini.old", out, sizeof out);
    EXPECT_EQ(out, user + "/.odbc.ini.old");

    // Without a home the bare name stays.
    ScopedEnv no_home("HOME", "");
    // The parent of the per-user directory is missing here, so it cannot be created and placement
    // falls back to the bare name.
    ScopedEnv fake_home("HOME", at("missing/deeper").c_str());
    LS_PlaceSqlTessFile("x.txt", out, sizeof out);
    EXPECT_STREQ(out, "x.txt");
}

TEST_F(ProdFile, BackupHistoryAndDiagnostics) {
    char out[4097];
    mkdirs(at("logs"));
    {
        // The trailing slash must not show up doubled in the placed name.
        ScopedEnv logs("KXLOGDIR17", (at("logs") + "/").c_str());
        EXPECT_GT(LS_PlaceBackupHistoryFile("backup.syb", out, sizeof out), 0u);
        EXPECT_EQ(out, at("logs") + "/backup.syb");
    }
    // A log folder that does not exist is passed over for the per-user directory.
    ScopedEnv none("KXLOGDIR17", at("nowhere").c_str());
    LS_PlaceBackupHistoryFile("backup.syb", out, sizeof out);
    EXPECT_EQ(out, at("home/.sqltessary17/backup.syb"));
    {
        ScopedEnv diag("KXDIAGDIR", (at("logs") + "/").c_str());
        EXPECT_EQ(LS_GetDiagnosticDir(out, sizeof out), at("logs").size());
        EXPECT_EQ(out, at("logs"));
        LS_PlaceDiagnosticFile("d.txt", out, sizeof out);
        EXPECT_EQ(out, at("logs/d.txt"));
    }
    ScopedEnv diag("KXDIAGDIR", nullptr);
    LS_GetDiagnosticDir(out, sizeof out);
    EXPECT_EQ(out, at("home/.sqltessary17/diagnostics"));
    char spec[8] = "x";
    EXPECT_EQ(LS_GetLocationSpec(spec), 0u);
    EXPECT_STREQ(spec, "");
}

TEST_F(ProdFile, OdbcIniFileLocations) {
    char out[4097];
    std::string missing = at("missing.ini");
    ScopedEnv odbcini("ODBCINI", missing.c_str());
    // Without must_exist the first place that is set wins, even though the file is missing. With
    // must_exist, further down, the same ODBCINI is passed over.
    EXPECT_EQ(LS_QualifyOdbcIniFile(".odbc.ini", out, sizeof out, 0), missing.size());
    EXPECT_EQ(out, missing);
    // Must exist: ODBCHOME, then HOME, then the password database's home.
    std::string in_odbchome = put("odbchome/.odbc.ini");
    std::string in_home = put("home/.odbc.ini");
    {
        ScopedEnv odbchome("ODBCHOME", at("odbchome").c_str());
        LS_QualifyOdbcIniFile(".odbc.ini", out, sizeof out, 1);
        EXPECT_EQ(out, in_odbchome);
    }
    // ODBCHOME is unset again at the end of the block, so HOME is next.
    LS_QualifyOdbcIniFile(".odbc.ini", out, sizeof out, 1);
    EXPECT_EQ(out, in_home);
    // Never the current directory or PATH.
    unlink(in_home.c_str());
    put("cwd/.odbc.ini");
    put("list/.odbc.ini");
    ASSERT_EQ(chdir(at("cwd").c_str()), 0);
    ScopedEnv path("PATH", (at("list") + ":.").c_str());
    LS_QualifyOdbcIniFile(".odbc.ini", out, sizeof out, 1);
    // The password database's home is still searched and may hold a real ini file of the user
    // running the test. So the check is only that the result does not come from the fixture.
    EXPECT_EQ(std::string(out).find(dir_.path()), std::string::npos) << out;
}

TEST_F(ProdFile, ResourceRootNamesAndMask) {
    char buf[4097];
    GetUnixResourceRoot(buf, sizeof buf);
    // With TMP and the other temporary variables cleared, the built-in root is used.
    EXPECT_STREQ(buf, "/tmp/.SQLTessary");
    ScopedEnv tmp("TMP", (at("rt") + "/").c_str());
    ut_prodfile_reset_caches();
    GetUnixResourceRoot(buf, sizeof buf);
    EXPECT_EQ(buf, at("rt"));
    // A null name stands for "__SQLTess__".
    GetEngineResourceRoot(buf, sizeof buf, nullptr);
    EXPECT_EQ(buf, at("rt/__SQLTess__"));
    GetEngineTempRoot(buf, sizeof buf, "eng");
    EXPECT_EQ(buf, at("rt/eng/tmp"));

    EXPECT_EQ(GetResourceTreeFileCreationMask(), 0u);
    // A KXTMP tree that only its owner may read.
    mkdirs(at("private/tree"));
    // The tree itself is open to all with 0755; the mask of 077 expected below comes from its
    // closed parent, so the folders above count too.
    chmod(at("private").c_str(), 0700);
    chmod(at("private/tree").c_str(), 0755);
    ScopedEnv kxtmp("KXTMP", at("private/tree").c_str());
    ut_prodfile_reset_caches();
    EXPECT_EQ(GetResourceTreeFileCreationMask(), 077u);
    EXPECT_EQ(CalculateUmaskFromPath(at("private/tree").c_str()), 077u);
    // The same place as a standard temporary directory: no mask.
    ScopedEnv tmpdir("TMPDIR", at("private/tree").c_str());
    ut_prodfile_reset_caches();
    EXPECT_EQ(GetResourceTreeFileCreationMask(), 0u);
}

TEST_F(ProdFile, ResourceRootCreatedWithExplicitModeAndChecked) {
    // Three levels are missing: shared, a and root.
    ScopedEnv tmp("TMP", at("shared/a/root").c_str());
    ut_prodfile_reset_caches();
    // Under this umask a plain mkdir with 01777 would leave 01700, so the mode checked below shows
    // that it was set explicitly.
    mode_t before = umask(0077);
    EXPECT_EQ(CanCreateUnixResourceRoot(), 1);
    EXPECT_FALSE(EngineResourceRootExist(nullptr));
    EXPECT_EQ(CreateUnixResourceRoot(), 1);
    // umask returns the previous value, so this one call both restores the mask and shows that it
    // was still 0077.
    EXPECT_EQ(umask(before), 0077u);  // untouched
    struct stat st;
    ASSERT_EQ(stat(at("shared/a/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // The root alone is not enough: the engine's own folder inside it must exist as well.
    mkdirs(at("shared/a/root/__SQLTess__"));
    EXPECT_TRUE(EngineResourceRootExist(nullptr));
    // Writable by others without the sticky bit: refused.
    chmod(at("shared/a/root").c_str(), 0777);
    EXPECT_EQ(UnixResourceRootIsSafe(), 0);
    EXPECT_FALSE(EngineResourceRootExist(nullptr));
    // A link in place of the root: refused.
    ScopedEnv link("TMP", at("linked").c_str());
    ASSERT_EQ(symlink(at("shared/a/root").c_str(), at("linked").c_str()), 0);
    ut_prodfile_reset_caches();
    // The target gets its sticky bit back, so the refusal below is due to the link alone.
    chmod(at("shared/a/root").c_str(), 01777);
    EXPECT_EQ(UnixResourceRootIsSafe(), 0);
    // With a private KXTMP tree the root is private too.
    mkdirs(at("mine"));
    chmod(at("mine").c_str(), 0700);
    ScopedEnv priv("TMP", at("mine/root").c_str());
    ScopedEnv kxtmp("KXTMP", at("mine").c_str());
    ut_prodfile_reset_caches();
    EXPECT_EQ(CreateUnixResourceRoot(), 1);
    ASSERT_EQ(stat(at("mine/root").c_str(), &st), 0);
    // With the mask 077 the mode is 0777 less 077, and the sticky bit is left out.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The file mapped at an address, as the kernel lists the process's mappings (empty when none).
std::string mapped_file(const void* at) {
    std::ifstream maps("/proc/self/maps");
    const auto a = reinterpret_cast<uintptr_t>(at);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        int path_at = -1;
        // Only the two addresses count as conversions, hence the 2. The %n stores where the file
        // name starts, and path_at stays -1 if the line ends before that point.
        if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &path_at) < 2 || path_at < 0)
            continue;
        // The end address is the first one past the mapping, so it does not belong to it.
        if (a >= lo && a < hi) return line.substr(static_cast<size_t>(path_at));
    }
    return {};
}

}  // namespace

// The code's own folder: the program's when the code is linked into it (its real path, links
// resolved), known only when the program was started by an absolute name; a shared library's when
// the code is in one (the test builds that share one library of the code). A buffer too small for it
// gives 0 and an empty text, never a cut path.
TEST(LibraryDirectory, IsTheFolderOfTheFileHoldingTheCode) {
    char dir[4097] = "x";
    char exe[4097];
    ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
    const std::string holder = mapped_file(reinterpret_cast<const void*>(&LS_GetLibraryDirectory));
    // An empty name or one like "[heap]" is no file; the '?' avoids reading the first character of
    // an empty string.
    ASSERT_EQ(holder.empty() ? '?' : holder[0], '/') << holder;
    const bool in_program = holder == exe;
    // Started by a relative name, the program's folder counts as unknown and the rest of the test
    // has nothing to compare.
    if (in_program && program_invocation_name[0] != '/') {
        EXPECT_EQ(LS_GetLibraryDirectory(dir, sizeof dir), 0u);
        EXPECT_STREQ(dir, "");
        return;
    }
    char real[4097];
    ASSERT_NE(realpath(holder.c_str(), real), nullptr);
    // This constructor takes the first n characters: for "/a/b/lib.so" the last slash is at 4,
    // which leaves "/a/b".
    std::string expected(real, std::string(real).rfind('/'));
    ASSERT_EQ(LS_GetLibraryDirectory(dir, sizeof dir), expected.size());
    EXPECT_EQ(expected, dir);
    char small[4] = "xyz";
    EXPECT_EQ(LS_GetLibraryDirectory(small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}
