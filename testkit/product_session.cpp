/*
 * Loads the product library at run time and wraps each test in its init and fini calls, on top of
 * the base session.
 */
#include "testkit/product_session.h"

#include "testkit/product_library.h"

namespace testkit {

void ProductSession::SetUp() {
    ConnSession::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be
    // checked here.
    if (HasFatalFailure()) return;
    handle_ = dlopen(product_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    init_ = entry<int (*)(a_tools_init_parms*)>("DBToolsInit");
    fini_ = entry<int (*)(a_tools_init_parms*)>("DBToolsFini");
    ASSERT_TRUE(init_ && fini_);
    a_tools_init_parms init = {Captured::on_error};
    ASSERT_EQ(init_(&init), 0);
    Captured::clear();
}

// Runs after a failed SetUp too, hence the null checks. fini_ points into the library, so it is
// called before dlclose.
void ProductSession::TearDown() {
    if (fini_) fini_(nullptr);
    if (handle_) dlclose(handle_);
    fini_ = nullptr;
    handle_ = nullptr;
    ConnSession::TearDown();
}

}  // namespace testkit
