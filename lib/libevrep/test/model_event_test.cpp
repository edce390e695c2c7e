// The event record: default severities (table order, segment boundaries),
// text accessors, copying, the member kinds, and the filter record.
#include <gtest/gtest.h>

#include "GWEvent.h"

using evrep::AUD_ADMIN;
using evrep::AUD_USER;
using evrep::GW_COMMON_CONTEXT;
using evrep::GW_DETECTION;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::GW_SCAN_CONTEXT;
using evrep::GW_STATS_CONTEXT;
using evrep::ReportableEvent;
using evrep::ReportableEvents;
using evrep::StringValuePairList;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace {

TEST(EvrepModelSeverities, TableIsAscendingAndEndsWithLast)
{
    // EVENT_LASTslot is the index of the final row, which holds the EVENT_LAST sentinel with
    // severity 0.
    const int last = ReportableEvents::EVENT_LASTslot;
    EXPECT_EQ(ReportableEvents::EventSeverities[last].event, EVENT_LAST);
    EXPECT_EQ(ReportableEvents::EventSeverities[last].severity, 0);
    EXPECT_GT(last, 375);  // the last segment starts at row 375
    // Rows must be strictly ascending by event id for the segment search to find them; a duplicate
    // id fails this check.
    for (int i = 1; i <= last; ++i)
        EXPECT_LT(ReportableEvents::EventSeverities[i - 1].event, ReportableEvents::EventSeverities[i].event)
            << i;
}

TEST(EvrepModelSeverities, EveryRowIsFound)
{
    // covers the first and last row of every segment and every boundary
    for (int i = 0; i < ReportableEvents::EVENT_LASTslot; ++i) {
        const auto &row = ReportableEvents::EventSeverities[i];
        // Looking up every row's own id must return that row's severity bits exactly, so a row
        // missed by the search shows up here.
        EXPECT_EQ(ReportableEvents::severitiesFor(row.event), static_cast<unsigned>(row.severity))
            << row.event;
    }
}

TEST(EvrepModelSeverities, NamedCases)
{
    struct {
        int id;
        unsigned bits;
    } cases[] = {
        {EVENT_UI_LOGON_OK, 8},
        {EVENT_UI_LOGON_TIMEOUT, 8},
        {EVENT_CI_VIRUS_FOUND, 16},
        {EVENT_CI_ERROR, 224},
        {EVENT_DEBUG, 3},
        {EVENT_LAST, 0},
        {123, 0},
        {EVENT_OTHER_OK, 8},
        {EVENT_OTHER_ERROR, 224},
        {EVENT_CERT_VALID_INFO, 0},
        {EVENT_STATS_ACCUMULATED, 4},
        {EVENT_ALERT_UNKNOWN_IPSEC, 16},
        {-5, 0},
        {40000, 0},
        {EVENT_DENIED, 48},
    };
    // Ids with no row (123, -5, 40000) and rows whose severity is 0 both give 0, so a 0 result
    // alone cannot tell the two apart.
    for (const auto &c : cases)
        EXPECT_EQ(ReportableEvents::severitiesFor(static_cast<ReportableEvent>(c.id)), c.bits) << c.id;
}

TEST(EvrepModelSeverities, IdsBetweenRowsHaveNone)
{
    // Where the ids of neighbouring rows are more than one apart, the first id in the gap is
    // looked up and must yield no severity bits.
    for (int i = 1; i <= ReportableEvents::EVENT_LASTslot; ++i) {
        int prev = ReportableEvents::EventSeverities[i - 1].event;
        int next = ReportableEvents::EventSeverities[i].event;
        if (next - prev > 1) {
            EXPECT_EQ(ReportableEvents::severitiesFor(static_cast<ReportableEvent>(prev + 1)), 0u);
        }
    }
}

TEST(EvrepModelSeverities, SearchSegmentIsBounded)
{
    // row 3 holds EVENT_UNHDLD_EXCEPT; outside the given range it is not seen
    EXPECT_EQ(ReportableEvents::searchSegment(EVENT_UNHDLD_EXCEPT, 0, 25), 32u);
    // The lower bound is inclusive and the upper bound exclusive: with 0 to 25 row 3 is found
    // (32), starting at 4 skips it, and ending at 3 excludes it.
    EXPECT_EQ(ReportableEvents::searchSegment(EVENT_UNHDLD_EXCEPT, 4, 25), 0u);
    EXPECT_EQ(ReportableEvents::searchSegment(EVENT_UNHDLD_EXCEPT, 0, 3), 0u);
}

TEST(EvrepModelContexts, AnsiGetterReturnsDefaultPointerWhenEmpty)
{
    GW_COMMON_CONTEXT ctx;
    const char *def = "none";
    // An empty field returns the very default pointer passed in, not a copy of it, so the pointers
    // compare equal.
    EXPECT_EQ(ctx.getAnsiComputerName(def), def);
    const wchar_t *wdef = L"none";
    EXPECT_EQ(ctx.getWideIPAddress(wdef), wdef);
    ctx.setComputerName("gw1");
    // A null setter argument leaves the previous name in place.
    ctx.setComputerName(static_cast<const char *>(nullptr));  // ignored
    EXPECT_STREQ(ctx.getAnsiComputerName(def), "gw1");
    // A value stored from wide text can be read back through the ANSI getter.
    ctx.setOSPlatform(L"Linux");
    EXPECT_STREQ(ctx.getAnsiOSPlatform(def), "Linux");

    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    char buf[32];
    unsigned room = sizeof buf;
    ctx.setMacAddress(L"\u00e9");
    // On success room becomes the number of UTF-8 bytes written: two for é.
    ASSERT_TRUE(ctx.getUTF8MacAddress(cd, buf, &room));
    EXPECT_EQ(std::string(buf, room), "\xc3\xa9");
    room = sizeof buf;
    // A field never set makes the UTF-8 getter return false.
    EXPECT_FALSE(ctx.getUTF8OSVersion(cd, buf, &room));  // empty field
    iconv_close(cd);
}

TEST(EvrepModelEvent, NewEventIsUndecided)
{
    GW_EVENT e;
    EXPECT_EQ(e.m_iStructVersion, 0);
    EXPECT_EQ(e.m_iUnionDiscriminant, GW_EVENT::UNDECIDED);
    EXPECT_STREQ(e.m_PropertyBag.Identifier(), "Default Property Bag");
    EXPECT_EQ(e.m_PropertyBag.Version(), 1);
    // The const getters only report the current kind, so calling them on a new event leaves it
    // undecided and returns null.
    EXPECT_EQ(std::as_const(e).getScanContext(), nullptr);
    EXPECT_EQ(std::as_const(e).getManagementContext(), nullptr);
}

TEST(EvrepModelEvent, KindIsDecidedOnceAndStays)
{
    GW_EVENT e;
    // The first non-const getter fixes the event's kind; afterwards the getters for any other kind
    // return null.
    GW_MANAGEMENT_CONTEXT *m = e.getManagementContext();
    ASSERT_NE(m, nullptr);
    m->m_iReasonID = Reason_NotFound;
    EXPECT_EQ(e.getScanContext(), nullptr);
    EXPECT_EQ(e.getStatsContext(), nullptr);
    EXPECT_EQ(e.m_iUnionDiscriminant, GW_EVENT::MANAGEMENT_CONTEXT);
    // Later calls return the same member, so values written through the first pointer persist.
    EXPECT_EQ(e.getManagementContext(), m);
    EXPECT_EQ(e.getManagementContext()->m_iReasonID, Reason_NotFound);

    GW_EVENT s;
    GW_SCAN_CONTEXT *sc = s.getScanContext();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->m_ActionTaken, GW_ACTION_SUCCESS);
    EXPECT_STREQ(sc->getWideScanRule(L""), L"");
    EXPECT_EQ(s.getManagementContext(), nullptr);
    // A scan event never creates the management member behind the scenes.
    EXPECT_EQ(s.m_ManagementContext, nullptr);
    EXPECT_EQ(s.getScanContext(), sc);

    GW_EVENT t;
    GW_STATS_CONTEXT *st = t.getStatsContext();
    ASSERT_NE(st, nullptr);
    // A new statistics context starts with no attachment list.
    EXPECT_EQ(st->m_inSmtp.m_pAttachments, nullptr);
    EXPECT_EQ(t.getScanContext(), nullptr);
}

TEST(EvrepModelEvent, CopyCarriesEverythingButStatistics)
{
    GW_EVENT e;
    e.m_EventID = EVENT_CI_VIRUS_FOUND;
    e.m_intendedAudience = AUD_ADMIN | AUD_USER;
    e.m_EventContext.m_Severity = GW_DETECTION;
    e.m_EventContext.setSubSystemName("HTTP proxy");
    e.m_CommonContext.setComputerName("gw");
    e.m_CommonContext.m_tmGMT = 1234;
    e.m_PropertyBag.Set(EPROP_PORT, 80);
    GW_SCAN_CONTEXT *sc = e.getScanContext();
    sc->setScanRule("EICAR");
    sc->setEngineVersion("1.0");
    sc->m_ActionTaken = GW_ACTION_DELETED;

    // The copy takes the scan context and property bag as deep copies: changing the rule and port
    // on the original afterwards does not reach c.
    GW_EVENT c(e);
    sc->setScanRule("changed");
    e.m_PropertyBag.Set(EPROP_PORT, 81);
    EXPECT_EQ(c.m_EventID, EVENT_CI_VIRUS_FOUND);
    EXPECT_EQ(c.m_intendedAudience, static_cast<int>(AUD_ADMIN | AUD_USER));
    EXPECT_EQ(c.m_EventContext.m_Severity, GW_DETECTION);
    EXPECT_STREQ(c.m_EventContext.getAnsiSubSystemName(""), "HTTP proxy");
    EXPECT_STREQ(c.m_CommonContext.getAnsiComputerName(""), "gw");
    EXPECT_EQ(c.m_CommonContext.m_tmGMT, 1234);
    char buf[8];
    EXPECT_TRUE(c.m_PropertyBag.Get(EPROP_PORT, buf, sizeof buf, ""));
    EXPECT_STREQ(buf, "80");
    ASSERT_NE(c.getScanContext(), nullptr);
    EXPECT_STREQ(c.getScanContext()->getAnsiScanRule(""), "EICAR");
    EXPECT_STREQ(c.getScanContext()->getAnsiEngineVersion(""), "1.0");
    EXPECT_EQ(c.getScanContext()->m_ActionTaken, GW_ACTION_DELETED);

    GW_EVENT st;
    st.getStatsContext()->m_inSmtp.m_lTotalMails = 7;
    st.getStatsContext()->m_inSmtp.m_pAttachments = std::make_unique<StringValuePairList>();
    // Copying a statistics event yields a fresh statistics context: counters start at zero and the
    // attachment list is not carried over.
    GW_EVENT stc(st);
    ASSERT_NE(stc.getStatsContext(), nullptr);
    EXPECT_EQ(stc.getStatsContext()->m_inSmtp.m_lTotalMails, 0);
    EXPECT_EQ(stc.getStatsContext()->m_inSmtp.m_pAttachments, nullptr);

    GW_EVENT m;
    m.getManagementContext()->m_iReasonID = Reason_TimeOut;
    GW_EVENT assigned;
    assigned = m;
    ASSERT_NE(assigned.getManagementContext(), nullptr);
    EXPECT_EQ(assigned.getManagementContext()->m_iReasonID, Reason_TimeOut);
    // Assigning an event of another kind releases the old member and takes on the new kind.
    assigned = c;  // the previous member goes; the new kind is taken
    EXPECT_EQ(assigned.m_ManagementContext, nullptr);
    ASSERT_NE(std::as_const(assigned).getScanContext(), nullptr);
}

TEST(EvrepModelEvent, PairListsSortByName)
{
    StringValuePairList list;
    list.Append("b", 2);
    list.Append("a", 1);
    list.Append("C", 3);
    // Sorting compares names byte by byte, so uppercase "C" comes before lowercase "a" and "b";
    // descending order is the exact reverse.
    list.SortAscending();
    std::string order;
    for (const auto &p : list)
        order += p->m_szName;
    EXPECT_EQ(order, "Cab");
    list.SortDescending();
    order.clear();
    for (const auto &p : list)
        order += p->m_szName;
    EXPECT_EQ(order, "baC");
}

TEST(EvrepModelFilter, CopyOwnsItsLists)
{
    GW_FILTER f;
    f.m_fSeverity = 32;
    f.m_eventAlways = {1, 2};
    // The copy owns its own lists, so appending to c leaves f with two entries.
    GW_FILTER c(f);
    c.m_eventAlways.push_back(3);
    EXPECT_EQ(f.m_eventAlways.size(), 2u);
    GW_FILTER d;
    d.m_eventNever = {9};
    // Copy replaces every field, so a list that is empty in the source empties the target.
    d.Copy(f);
    EXPECT_TRUE(d.m_eventNever.empty());
    EXPECT_EQ(d.m_fSeverity, 32u);
    EXPECT_EQ(d.m_eventAlways, f.m_eventAlways);
}

}  // namespace
