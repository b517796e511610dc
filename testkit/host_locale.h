// Runs a test program under a host C locale other than "C", as a front end may set one before it
// calls the library. KX_TEST_LOCALE names the locale; it is built with localedef into a temporary
// LOCPATH (the system may have no compiled locales), so only the locale sources are needed.
#pragma once
#include <gtest/gtest.h>

namespace testkit {

// Sets the locale KX_TEST_LOCALE names ("tr_TR.ISO-8859-9": source tr_TR, character map
// ISO-8859-9) for the whole program and skips every test when it cannot be built. Does nothing
// without the variable.
class HostLocaleEnvironment : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;

  private:
    std::string dir_;
};

}  // namespace testkit

// One line in a test file of the folder whose tests should also run under a host locale.
#define KX_HOST_LOCALE_ENVIRONMENT()                          \
    static ::testing::Environment* const kx_host_locale_env = \
        ::testing::AddGlobalTestEnvironment(new ::testkit::HostLocaleEnvironment)
