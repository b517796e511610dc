/*
 * Compares the timeline text at the sizes around its limit, then the list of message ids produced
 * for several headers. The header cases are table-driven: each sets some fields and names the ids
 * it expects, in order, so both a missing and an extra message fail.
 */
#include "dbtools/log/timeline_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbfile/dbfile_layout.h"
#include "testkit/log_scan.h"
#include "testkit/msg_capture.h"

namespace {

// The month counts from 0, so 11 gives December and appears as 12 in the text.
a_timestamp at(uint16_t year, uint8_t month0, uint8_t day, uint8_t h, uint8_t m, uint8_t s, int32_t us) {
    datetime dt{};
    dt.year = year;
    dt.month = month0;
    dt.day = day;
    dt.hour = h;
    dt.minute = m;
    dt.second = s;
    dt.fraction = us;
    a_timestamp ts;
    timetotimestamp(&dt, &ts);
    return ts;
}

// 70 and 71 are the two sides of the limit; 200 also passes the point where the time's share of
// the buffer is capped at 128.
TEST(TimelineInfoTest, TextNeedsRoomForTheWholeForm) {
    a_timeline_id t{};
    t.id[0] = 0x01;
    t.id[15] = 0xAB;
    t.created = at(2026, 11, 15, 10, 20, 30, 123456);
    struct Case {
        unsigned long size;
        std::string want;
    } cases[] = {
        {70, ""},
        {71, "01000000-0000-0000-0000-0000000000ab 2026-12-15 10:20:30.123456+00:00"},
        {200, "01000000-0000-0000-0000-0000000000ab 2026-12-15 10:20:30.123456+00:00"},
    };
    for (const Case& c : cases) {
        // Filled with x so that the empty result at size 70 has to be written by the function.
        std::vector<char> out(c.size, 'x');
        TimelineToString(t, out.data(), c.size);
        EXPECT_EQ(c.want, std::string(out.data())) << c.size;
    }
}

TEST(TimelineInfoTest, DisplayShowsWhatTheHeaderRecords) {
    testkit::LogMessages texts;
    const a_timestamp created = at(2026, 0, 2, 3, 4, 5, 6);
    struct Case {
        const char* name;
        bool caps40;
        bool parent;
        uint64_t branch;
        bool second_id;
        std::vector<unsigned> ids;
    } cases[] = {
        {"no timeline fields", false, true, 5, true, {}},
        {"a root timeline", true, false, 0, false, {29273, 29274, 29281}},
        {"a branch", true, true, 123456, true, {29273, 29274, 29275, 29276, 29277, 29281, 29282}},
        {"no branch offset recorded", true, true, ~0ull, false, {29273, 29274, 29275, 29276, 29281}},
    };
    for (const Case& c : cases) {
        a_dbtools_vars vars;
        // Capability 40 is bit 8 of the second 32-bit word.
        if (c.caps40) vars.caps[1] = 1u << (40 - 32);
        vars.block_716[0] = 0x11;
        // Packs the time the way timestamp_of takes it apart, minutes in the low half.
        vars.field_732 = uint64_t(created.subminute) << 32 | created.minutes;
        if (c.parent) {
            vars.block_740[0] = 0x22;
            vars.field_756 = vars.field_732;
        }
        vars.field_764 = c.branch;
        vars.block_772[0] = 0x33;
        if (c.second_id) vars.block_788[0] = 0x44;
        testkit::MessageCapture cap;
        DisplayTimelineInfo(testkit::MessageCapture::callback(), vars);
        std::vector<unsigned> ids;
        for (const auto& m : cap.messages()) ids.push_back(m.id);
        EXPECT_EQ(c.ids, ids) << c.name;
        // The case without capability 40 yields no messages, so there is nothing to index.
        if (!cap.messages().empty()) {
            EXPECT_EQ("#29273|11000000-0000-0000-0000-000000000000", cap.messages()[0].text) << c.name;
            EXPECT_EQ("#29274|2026-01-02 03:04:05.000006+00:00", cap.messages()[1].text) << c.name;
        }
        // Index 4, because the parent's two messages precede the branch position.
        if (c.branch == 123456) {
            EXPECT_EQ("#29277|0000123456", cap.messages()[4].text);
        }
    }
}

}  // namespace
