// Event-name table: both directions, the edges of the id range, case.
#include <gtest/gtest.h>

#include <cstring>

#include "eventnames.h"

using namespace tallyd;

TEST(TallydEventNames, LooksUpByIdAndName)
{
    // 0 and 32524 are the lowest and highest ids. 18099 falls in a gap between ids and 32525 lies
    // past the end, so both give null.
    EXPECT_STREQ(lookup_event_byid(18002), "eventCIFound");
    EXPECT_STREQ(lookup_event_byid(0), "eventOtherOk");
    EXPECT_STREQ(lookup_event_byid(32524), "eventCertValidInfo");
    EXPECT_EQ(lookup_event_byid(18099), nullptr);
    EXPECT_STREQ(lookup_event_byid(18100), "eventCIVirusFound");
    EXPECT_STREQ(lookup_event_byid(18101), "eventCISpamFound");
    EXPECT_EQ(lookup_event_bystr("eventCIVirusFound"), 18100);
    EXPECT_EQ(lookup_event_byid(32525), nullptr);
    EXPECT_EQ(lookup_event_bystr("eventCIFound"), 18002);
    // Name lookup is case-sensitive and returns -1 for an unknown or empty name.
    EXPECT_EQ(lookup_event_bystr("eventcifound"), -1);
    EXPECT_EQ(lookup_event_bystr("eventOtherOk"), 0);
    EXPECT_EQ(lookup_event_bystr(""), -1);
}

TEST(TallydEventNames, EveryRowRoundTrips)
{
    const EventName *byId = getEventTableById();
    ASSERT_EQ(getEventCount(), 389);  // the 387 fixed rows and the two detections
    // Ids rise strictly from row to row. Each name maps back to its id, and lookup_event_str over
    // the whole inclusive index range finds the same name.
    for (int i = 0; i < getEventCount(); i++) {
        if (i) {
            EXPECT_LT(byId[i - 1].id, byId[i].id);
        }
        EXPECT_EQ(lookup_event_bystr(byId[i].name), byId[i].id) << byId[i].name;
        EXPECT_STREQ(lookup_event_str(byId[i].id, 0, getEventCount() - 1), byId[i].name);
    }
    const EventName *byStr = getEventTableByStr();
    // The by-name table is in strict strcmp order, so no name appears twice.
    for (int i = 1; i < getEventCount(); i++)
        EXPECT_LT(std::strcmp(byStr[i - 1].name, byStr[i].name), 0);
    EXPECT_STREQ(lookup_event_str(18099, 0, getEventCount() - 1), "eventUnknown");
    // An absent id and an empty range (low 5 above high 4) both give "eventUnknown" rather than
    // null.
    EXPECT_STREQ(lookup_event_str(0, 5, 4), "eventUnknown");
}
