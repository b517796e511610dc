// Crypto tests: an installation root of the test's own, where the provider library is put under
// its product name (or left out), and the openssl command-line tool for outside checks.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "security/tyci_env.h"
#include "testkit/resfile_writer.h"

namespace testkit {

class CryptoRoot {
  public:
    // No provider known to the process, no custom provider, an empty installation root.
    CryptoRoot();
    ~CryptoRoot();
    CryptoRoot(const CryptoRoot&) = delete;
    CryptoRoot& operator=(const CryptoRoot&) = delete;

    // Puts the OpenSSL provider into the root as "libcryptrsa17_r.so".
    void install_provider();
    const TempDir& dir() const { return *dir_; }
    // A started environment (built-in allowed); Fini at the end.
    DBTYCIEnvironment& env(unsigned fips = 0, _a_tyci_user_option* options = nullptr);

  private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ScopedEnv> root_, ld_, custom_;
    std::unique_ptr<DBTYCIEnvironment> env_;
};

// Whether the openssl tool can be run.
bool HaveOpenSSLTool();
// Runs openssl with the arguments (no shell) in dir; its exit status, -1 when it did not run.
// Its output goes to output when given.
int RunOpenSSL(const std::vector<std::string>& args, const std::string& dir, std::string* output = nullptr);

std::vector<unsigned char> ReadFileBytes(const std::string& path);

}  // namespace testkit
