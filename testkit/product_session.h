// A tools session through the product library as a front end reaches it: the library opened with
// dlopen, DBToolsInit run with the capturing error callback, and at the end DBToolsFini and
// dlclose; entry() resolves the tool's own entry points. The stand-in database of ConnSession
// lies beneath.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "kxtool.h"
#include "testkit/conn_fixture.h"

namespace testkit {

class ProductSession : public ConnSession {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The exported entry point `name` as F; null, with a test failure, when the library lacks it.
    template <typename F>
    F entry(const char* name) {
        void* symbol = handle_ ? dlsym(handle_, name) : nullptr;
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<F>(symbol);
    }

    void* handle_ = nullptr;
    int (*init_)(a_tools_init_parms*) = nullptr;
    int (*fini_)(a_tools_init_parms*) = nullptr;
};

}  // namespace testkit
