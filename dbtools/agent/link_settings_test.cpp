/*
 * Tests the settings from the memory list up to the access table: replacement and removal of
 * values, the order in which overlay, environment and global values win, and the results of the
 * table's functions. The environment variables are set before the reads that depend on them.
 */
#include "dbtools/agent/link_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit/resfile_writer.h"

namespace {

std::string read(LinkSettings* s, const char* name, size_t size = 256) {
    // Filled with 'x' so that a read which wrote nothing would show up as wrong text instead of
    // passing for an empty value.
    std::string buffer(size, 'x');
    s->readSetting(name, &buffer[0], size);
    return buffer.c_str();
}

TEST(MemorySettings, NamesWithoutCaseEmptyRemovesReadsBounded) {
    MemorySettings m;
    m.writeSetting("Max_Retries", "3");
    m.writeVolatileSetting("encode_dll", "libmsgcodec17_r.so");
    EXPECT_EQ(read(&m, "MAX_RETRIES"), "3");
    m.writeVolatileSetting("max_retries", "5");
    EXPECT_EQ(read(&m, "Max_Retries"), "5");
    // Six bytes hold five characters and the terminator; a size of 1, below, leaves room for the
    // terminator alone.
    EXPECT_EQ(read(&m, "encode_dll", 6), "libms");
    EXPECT_EQ(read(&m, "encode_dll", 1), "");
    m.writeVolatileSetting("ENCODE_DLL", "");
    EXPECT_EQ(read(&m, "encode_dll"), "");
    EXPECT_EQ(read(&m, "never"), "");
    MemorySettings::Enumerator it(&m);
    RemoteSetting* e = it.next();
    ASSERT_NE(e, nullptr);
    // One entry is left, spelled as in the last write and not as in the first.
    EXPECT_STREQ(e->name(), "max_retries");
    EXPECT_EQ(it.next(), nullptr);
}

TEST(RegistrySettings, OverlayThenEnvironmentAndGlobalValues) {
    // The variables are the link type's own; one named as the bare setting is not read.
    testkit::ScopedEnv retries("KX_A_VERY_LONG_LINK_TY_MAX_RETRIES", "7");
    // The type name is cut to 19 characters, "a_very_long_link_ty", before it is put in capitals,
    // so the variables carry the cut form.
    testkit::ScopedEnv dialogs("KX_A_VERY_LONG_LINK_TY_SUPPRESS_DIALOGS", "Off");
    testkit::ScopedEnv bare("pause_after_failure", "9");
    RegistrySettingsFactory f;
    f.writeGlobalOverlaySetting("suppress_dialogs", "On");
    f.writeGlobalOverlaySetting("send_only", "on");
    f.writeGlobalOverlaySetting("gone", "x");
    // Removes the value written just above under another case, so nothing of it reaches the link.
    f.writeGlobalOverlaySetting("GONE", "");
    std::unique_ptr<LinkSettings> s(f.buildLinkSettings("a_very_long_link_type_name"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(static_cast<RegistrySettings*>(s.get())->type_name(), "a_very_long_link_ty");
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"suppress_dialogs", "Off"},  // the link's own value wins over the global one
        {"send_only", "on"},          // the global one where the link has none
        {"max_retries", "7"},        {"gone", ""}, {"pause_after_failure", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(read(s.get(), c.name), c.want) << c.name;
    s->writeVolatileSetting("max_retries", "2");
    EXPECT_EQ(read(s.get(), "max_retries"), "2");
    // Nothing is stored: writing drops the volatile value and the environment shows again.
    s->writeSetting("max_retries", "9");
    EXPECT_EQ(read(s.get(), "max_retries"), "7");
    s->writeSetting("send_only", "off");
    // The global "on" was copied into the overlay at the build. Dropping it leaves nothing, as the
    // global values are not consulted again.
    EXPECT_EQ(read(s.get(), "send_only"), "");
}

TEST(ProfileAccess, ReachesTheSettingsThroughItsTable) {
    EXPECT_EQ(ProfileAccessInit(nullptr), nullptr);
    // The table owns the new object from here on, so the test deletes it only through
    // ProfileAccessFini.
    a_profile_rw_access* a = ProfileAccessInit(new MemorySettings);
    ASSERT_NE(a, nullptr);
    char buffer[16];
    EXPECT_EQ(a->SettingReadString(a->settings, "pause_after_failure", buffer, sizeof buffer), 0);
    EXPECT_EQ(a->SettingWriteString(a->settings, "pause_after_failure", "60"), 1);
    EXPECT_EQ(a->SettingReadString(a->settings, "PAUSE_AFTER_FAILURE", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "60");
    // Writing an empty value removes the entry yet still returns 1; the read that follows gives 0.
    EXPECT_EQ(a->SettingWriteVolatileString(a->settings, "pause_after_failure", ""), 1);
    EXPECT_EQ(a->SettingReadString(a->settings, "pause_after_failure", buffer, sizeof buffer), 0);
    ProfileAccessFini(a);
    ProfileAccessFini(nullptr);
}

}  // namespace
