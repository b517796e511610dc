// Compiled into every test program (not into the test kit's library, whose unreferenced objects the
// linker would drop): a test program run directly, not under CTest, finds the build's resources as
// it does there. Variables already set are kept.
#include <cstdlib>
#include <string>

namespace {

struct BuildEnvironment {
    BuildEnvironment() {
        const std::string build = KX_BUILD_DIR;
        setenv("KX_BUILD_DIR", build.c_str(), 0);
        setenv("VORN_RES_DIR", (build + "/res").c_str(), 0);
    }
};
const BuildEnvironment build_environment;

}  // namespace
