/*
 * Runs the generator as a child process and turns its exit status into the test's result: 0
 * passes, 3 skips and other codes fail.
 */
#include "testkit/generator_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

void expect_generated_data_current(const char* generator, const char* data) {
    const char* build = getenv("KX_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "KX_BUILD_DIR not set";
    std::string program = std::string(build) + "/" + generator;
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "generator not built (no ICU)";
    std::string here = __FILE__;
    // "/src/testkit/generator_check.cpp" is cut to "/src", the source root.
    std::string path = here.substr(0, here.rfind("/testkit/")) + "/" + data;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "--check", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the child from going on with the parent's
        // tests, and 127 makes the expectation below fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "data made with another ICU version";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "regenerate: " << program << " " << path;
}
