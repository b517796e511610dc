/*
 * Gives a test its own empty installation root for the encryption provider, and runs the openssl
 * command as an independent tool. CryptoRoot points the environment at a temporary directory,
 * install_provider copies the provider into it, and env starts the encryption environment on first
 * use. Provider state is process-wide, so it is forgotten at both ends of the object's life.
 */
#include "testkit/crypto_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace testkit {

CryptoRoot::CryptoRoot() {
    DBTYCIEnvironment::_forgetProvidersForTests();
    dir_ = std::make_unique<TempDir>();
    root_ = std::make_unique<ScopedEnv>("KXDIR17", dir_->path().c_str());
    ld_ = std::make_unique<ScopedEnv>("LD_LIBRARY_PATH", nullptr);
    custom_ = std::make_unique<ScopedEnv>("KX_ENCRYPTION_LIBRARY", nullptr);
}

// The body runs before the members are destroyed, so the directory and variables are still in
// place while the environment shuts down.
CryptoRoot::~CryptoRoot() {
    if (env_) env_->Fini();
    env_.reset();
    DBTYCIEnvironment::_forgetProvidersForTests();
}

void CryptoRoot::install_provider() {
    std::string to = dir_->file(kTYCIRSALibrary);
    std::filesystem::copy_file(KX_CRYPTO_PROVIDER, to, std::filesystem::copy_options::overwrite_existing);
    // copy_file carries the source's permissions over, so the mode is set explicitly.
    chmod(to.c_str(), 0644);
}

// Only the first call's arguments count; later calls return the environment already made.
DBTYCIEnvironment& CryptoRoot::env(unsigned fips, _a_tyci_user_option* options) {
    if (!env_) {
        env_ = std::make_unique<DBTYCIEnvironment>(&tyci_callbacks, nullptr);
        DBTYCIError error;
        env_->Init(fips, "kx test", options, &error);
    }
    return *env_;
}

// Returns the tool's exit code, or -1 when it could not be started or was ended by a signal. Pass
// an absolute dir: the child changes into it before opening the output file.
int RunOpenSSL(const std::vector<std::string>& args, const std::string& dir, std::string* output) {
    std::vector<std::string> all{"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into all, which must not change until the spawn.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_file = dir + "/.openssl.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // The child has ended by now, so the file is complete.
    if (output) {
        std::ifstream in(out_file, std::ios::binary);
        output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(out_file.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveOpenSSLTool() {
    static int have = -1;
    if (have < 0) {
        TempDir dir;
        have = RunOpenSSL({"version"}, dir.path()) == 0;
    }
    return have == 1;
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<unsigned char> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testkit
