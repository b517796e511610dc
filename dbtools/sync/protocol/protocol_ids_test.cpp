/*
 * Checks that command and answer numbers turn into their VZCMD_ and VZRESP_ names, and that
 * numbers without a name, up to 0xFFFFFFFF, give the text "UNKNOWN", which callers can print as it
 * stands.
 */
#include "dbtools/sync/wire/protocol_ids.h"

#include <gtest/gtest.h>

TEST(ProtocolIds, NamesAndTheNumbersWithoutOne) {
    EXPECT_STREQ(VZProtocolCmdName(59), "VZCMD_HELLO3");
    EXPECT_STREQ(VZProtocolCmdName(0), "VZCMD_NULL");
    EXPECT_STREQ(VZProtocolCmdName(64), "VZCMD_LOG");
    EXPECT_STREQ(VZProtocolCmdName(30001), "VZCMD_NOOP");
    EXPECT_STREQ(VZProtocolCmdName(30003), "VZCMD_SIS_ANY_ORDER");
    for (uint32_t id : {5u, 6u, 30u, 32u, 65u, 30000u, 30004u, 65535u, 0xFFFFFFFFu})
        EXPECT_STREQ(VZProtocolCmdName(id), "UNKNOWN") << id;
    EXPECT_STREQ(VZResponseName(2), "VZRESP_OK");
    EXPECT_STREQ(VZResponseName(36), "VZRESP_SERV_INFO2");
    EXPECT_STREQ(VZResponseName(37), "VZRESP_RESTART2");
    for (uint32_t id : {13u, 38u, 1000u}) EXPECT_STREQ(VZResponseName(id), "UNKNOWN") << id;
    // Every number from 0 to 64 has a name except the four gaps.
    int named = 0;
    for (uint32_t id = 0; id <= 64; ++id) named += std::string(VZProtocolCmdName(id)) != "UNKNOWN";
    // 0 to 64 makes 65 numbers; the gaps 5, 6, 30 and 32 checked above leave 61.
    EXPECT_EQ(named, 61);
}
