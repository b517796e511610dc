/*
 * Builds the requested locale in a temporary directory and switches the whole process to it before
 * the tests run. SetUp() and TearDown() are linked by dir_: while it is empty there is nothing to
 * undo.
 */
#include "testkit/host_locale.h"

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace testkit {

void HostLocaleEnvironment::SetUp() {
    const char* name = std::getenv("KX_TEST_LOCALE");
    if (name == nullptr || *name == '\0') return;
    std::string full = name;
    size_t dot = full.find('.');
    if (dot == std::string::npos) GTEST_FAIL() << "KX_TEST_LOCALE needs language.charmap: " << full;
    std::string source = full.substr(0, dot), charmap = full.substr(dot + 1);
    if (access(("/usr/share/i18n/locales/" + source).c_str(), R_OK) != 0 ||
        system("command -v localedef >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no locale sources (Debian package locales) or no localedef";
    char tmpl[] = "/tmp/kx_locale_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) GTEST_FAIL() << "mkdtemp";
    // Stored as soon as the directory exists, so that TearDown() removes it even when a later step
    // skips.
    dir_ = tmpl;
    // localedef warns (and exits 1) over small faults of the sources; only the result counts.
    std::string command =
        "localedef -c -i " + source + " -f " + charmap + " " + dir_ + "/" + full + " >/dev/null 2>&1";
    (void)system(command.c_str());
    // Must come before setlocale, which looks for the locale under LOCPATH. A null result there
    // means no usable locale was built.
    setenv("LOCPATH", dir_.c_str(), 1);
    if (std::setlocale(LC_ALL, full.c_str()) == nullptr) GTEST_SKIP() << "localedef could not build " << full;
}

void HostLocaleEnvironment::TearDown() {
    if (dir_.empty()) return;
    std::setlocale(LC_ALL, "C");
    std::string command = "rm -rf '" + dir_ + "'";
    (void)system(command.c_str());
    dir_.clear();
}

}  // namespace testkit
