// The committed charset data must be what the generator writes from the catalogue today:
// a hand edit of the data, or a catalogue change without regenerating, fails here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

TEST(CharsetTables, CommittedDataMatchesTheGenerator) {
    const char* build = getenv("KX_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "KX_BUILD_DIR not set";
    std::string generator = std::string(build) + "/tools/charset_tables/gen_charset_tables";
    if (access(generator.c_str(), X_OK) != 0) GTEST_SKIP() << "generator not built (no ICU)";
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/tools/charset_tables/"));
    std::string data = root + "/utils/locale/catalogue_charset_data.inc";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(generator.c_str(), generator.c_str(), "--check", data.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "data made with another ICU version";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "regenerate: " << generator << " " << data;
}
