// The product library stays loaded for the whole test program, as a front end keeps it: the tests
// still open it, resolve its entry points and start and stop the tools each time, but the loader's
// work on the sanitizer build's library (about a third of a CPU-second) is done once, not per test.
// What the tools keep between calls ends with DBToolsFini, which every test calls.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "testkit/product_library.h"

namespace {

class KeepProductLibraryLoaded : public ::testing::Environment {
  public:
    void SetUp() override { handle_ = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL); }
    void TearDown() override {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }

  private:
    void* handle_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_keep_loaded =
    ::testing::AddGlobalTestEnvironment(new KeepProductLibraryLoaded);

}  // namespace
