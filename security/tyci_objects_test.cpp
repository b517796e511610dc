// Objects over a provider table whose slots are empty: each call and each end answers "not
// available" instead of calling through a null pointer.
#include "security/tyci_objects.h"

#include <gtest/gtest.h>

#include "security/tyci_env.h"
#include "security/tyci_interface.h"
#include "testkit/crypto_root.h"

namespace {

void expect_not_available(DBTYCIError* error) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), unsigned{TYCI_ERR_NOT_AVAILABLE});
}

}  // namespace

TEST(CryptoObjects, EmptySlotsAnswerNotAvailable) {
    testkit::CryptoRoot root;
    DBTYCIEnvironment& env = root.env();
    auto* iface = new DBTYCIInterface(TYCI_DLL_CUSTOM);  // no slot bound
    {
        DBTYCIStreamConn conn(&env, iface, nullptr);
        EXPECT_EQ(conn.FlushWrites(), 1);
        expect_not_available(conn.GetLastError());
        int dummy = 0;  // a stream without a handle keeps its own error
        DBTYCIStream stream(&env, iface, reinterpret_cast<TYCIStream*>(&dummy));
        expect_not_available(stream.GetLastError());
        DBTYCIPasswordHasher password(&env, iface, nullptr);
        EXPECT_EQ(password.GetMaxHashSize(), 0u);
        expect_not_available(password.GetLastError());
        DBTYCIBlockHasher block(&env, iface, nullptr);
        EXPECT_EQ(block.GetBlockSize(), 0u);
        expect_not_available(block.GetLastError());
        DBTYCIBlockEncrypter encrypter(&env, iface, nullptr, 0);
        expect_not_available(encrypter.GetLastError());
    }
    EXPECT_EQ(iface->refcount(), 1u);  // every object let go of the table at its end
    iface->Release();
}
