// DBUnload as a front end calls it: the record's flag bytes as the library reads them, refused
// records, and a run that ends with its checks and says so.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kxtool.h"
#include "testkit/conn_fixture.h"
#include "testkit/product_session.h"

using testkit::Captured;

namespace {

// The flag bytes, bit 0 first, as a C front end sets them by byte.
TEST(UnloadRecord, FlagBitsSitInTheirBytes) {
    struct Case {
        size_t byte;
        unsigned bit;
        bool (*read)(const an_unload_db&);
    } cases[] = {
        {216, 0, [](const an_unload_db& d) -> bool { return d.unordered; }},
        {216, 7, [](const an_unload_db& d) -> bool { return d.rebuild_in_place; }},
        {217, 0, [](const an_unload_db& d) -> bool { return d.use_escape_character; }},
        {217, 7, [](const an_unload_db& d) -> bool { return d.extracting; }},
        {218, 6, [](const an_unload_db& d) -> bool { return d.include_where_subscribe; }},
        {219, 0, [](const an_unload_db& d) -> bool { return d.compress_data; }},
        {219, 1, [](const an_unload_db& d) -> bool { return d.mask_key; }},
        {219, 6, [](const an_unload_db& d) -> bool { return d.echo_sql; }},
        {219, 7, [](const an_unload_db& d) -> bool { return d.direct_reload; }},
        {220, 4, [](const an_unload_db& d) -> bool { return d.unload_password_hashes; }},
        {220, 7, [](const an_unload_db& d) -> bool { return d.continue_after_errors; }},
        {256, 0, [](const an_unload_db& d) -> bool { return d.table_data_list_given; }},
        {256, 2, [](const an_unload_db& d) -> bool { return d.online_rebuild_2; }},
        {256, 3, [](const an_unload_db& d) -> bool { return d.parallel_work_statements; }},
    };
    for (const Case& c : cases) {
        an_unload_db d;
        memset(&d, 0, sizeof d);
        reinterpret_cast<unsigned char*>(&d)[c.byte] = static_cast<unsigned char>(1u << c.bit);
        EXPECT_TRUE(c.read(d)) << c.byte << ":" << c.bit;
        memset(&d, 0xff, sizeof d);
        reinterpret_cast<unsigned char*>(&d)[c.byte] = static_cast<unsigned char>(~(1u << c.bit));
        EXPECT_FALSE(c.read(d)) << c.byte << ":" << c.bit;
    }
}

class Unload : public testkit::ProductSession {
  protected:
    void SetUp() override {
        ProductSession::SetUp();
        if (HasFatalFailure()) return;
        unload_ = entry<int (*)(an_unload_db*)>("DBUnload");
        ASSERT_TRUE(unload_);
        connect_ = connect_string();
        p_.version = DB_TOOLS_VERSION_NUMBER;
        p_.error_callback = Captured::on_error;
        p_.message_callback = Captured::on_message;
        p_.connect_string = connect_.c_str();
        Captured::clear();
    }
    void TearDown() override { ProductSession::TearDown(); }
    int (*unload_)(an_unload_db*) = nullptr;
    std::string connect_;
    an_unload_db p_ = {};
};

TEST_F(Unload, RefusedVersionReturnsOne) {
    p_.version = 15999;
    EXPECT_EQ(unload_(&p_), 1);
    EXPECT_EQ(Captured::errors(), (std::vector<std::string>{"#5521"}));
}

TEST_F(Unload, EveryRunEndsWithAClearMessage) {
    // Nothing is unloaded or reloaded yet: each run fails and tells why, never silently.
    for (bool reload : {false, true}) {
        Captured::clear();
        p_.reload_database_file = reload ? "new.db" : nullptr;
        p_.encryption_key = strdup("k");
        EXPECT_EQ(unload_(&p_), 1) << reload;
        EXPECT_FALSE(Captured::errors().empty()) << reload;
        EXPECT_EQ(p_.encryption_key, nullptr) << reload;
    }
}

}  // namespace
