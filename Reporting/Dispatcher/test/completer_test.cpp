/* completer_test - host data from uname and the status files, completion
 * of events, and the merged filter. */
#include "EventCompleter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_SCAN_CONTEXT;
using evrep::ReportableEvent;
using enum evrep::ReportableEvent;

namespace fs = std::filesystem;

using dispatcher::EventCompleter;

namespace {

// Keeps only the last reported event's fields, and count counts the calls. local starts at -1 so
// the test can see it set to 0.
struct Catch : AbstractReporter {
    void report(const GW_EVENT &e) override
    {
        ++count;
        id = e.m_EventID;
        computer = e.m_CommonContext.getAnsiComputerName("");
        ip = e.m_CommonContext.getAnsiIPAddress("");
        gmt = e.m_CommonContext.m_tmGMT;
        local = e.m_CommonContext.m_tmLocal;
        // The DAT and engine versions are copied only when the event has a scan context.
        if (const GW_SCAN_CONTEXT *s = e.getScanContext()) {
            dat = s->getAnsiDatVersion("");
            engine = s->getAnsiEngineVersion("");
        }
    }
    int count = 0, id = 0;
    long gmt = 0, local = -1;
    std::string computer, ip, dat, engine;
};

// Each test gets an empty temporary directory, and XMLCONFDIR points at it, so EventCompleter
// reads the status files written there.
class dispatcher_completer : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dispatcher_completer_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place; on failure ASSERT ends SetUp before dir is
        // set.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("XMLCONFDIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XMLCONFDIR");
        fs::remove_all(dir);
    }
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before an EventCompleter is built.
    void write(const char *name, const std::string &text) { std::ofstream(dir / name) << text; }

    fs::path dir;
};

// VersionDATFile appears twice, with 4321 before 9999, to check which one is taken.
const char *kStatus = R"(<?xml version="1.0"?>
<Status><General>
  <Property cname="Mac0">00:11:22:33:44:55</Property>
  <Property cname="VersionDATFile">4321</Property>
  <Property cname="VersionQuendaEngine">5.1</Property>
  <Property cname="VersionDATFile">9999</Property>
</General></Status>)";

// lo comes before eth0, and eth0 lists Netmask before IPAddress, so the address must be picked by
// name.
const char *kConfig = R"(<?xml version="1.0"?>
<Config>
  <NetObject cname="lo"><ObjectAddress cname="IPAddress">127.0.0.1</ObjectAddress></NetObject>
  <NetObject cname="eth0">
    <ObjectAddress cname="Netmask">255.255.255.0</ObjectAddress>
    <ObjectAddress cname="IPAddress">192.0.2.7</ObjectAddress>
  </NetObject>
</Config>)";

TEST_F(dispatcher_completer, status_files_give_versions_and_addresses)
{
    write("BrackwellStatus.xml", kStatus);
    write("Brackwell.xml", kConfig);
    EventCompleter c;
    EXPECT_STREQ(c.datVersion(), "4321") << "the first in document order wins";
    EXPECT_STREQ(c.engineVersion(), "5.1");
    EXPECT_STREQ(c.macAddress(), "00:11:22:33:44:55");
    EXPECT_STREQ(c.ipAddress(), "192.0.2.7") << "eth0's own address, not the first NetObject's";
    EXPECT_STRNE(c.computerName(), "");
    EXPECT_STREQ(c.osPlatform(), "Linux");
}

// The first General holds a Mac0, yet a second General element leaves both the MAC and the IP
// address empty.
TEST_F(dispatcher_completer, two_general_elements_read_nothing)
{
    write("BrackwellStatus.xml", "<S><General><Property cname=\"Mac0\">x</Property></General><General/></S>");
    write("Brackwell.xml", kConfig);
    EventCompleter c;
    EXPECT_STREQ(c.macAddress(), "");
    EXPECT_STREQ(c.ipAddress(), "");
}

// The fixture directory is still empty, so both files are missing; then the variable itself is
// removed.
TEST_F(dispatcher_completer, missing_files_or_dir_leave_texts_empty)
{
    EventCompleter missing;
    EXPECT_STREQ(missing.datVersion(), "");
    unsetenv("XMLCONFDIR");
    EventCompleter unset;
    EXPECT_STREQ(unset.ipAddress(), "");
    EXPECT_STRNE(unset.computerName(), "") << "uname still answers";
}

TEST_F(dispatcher_completer, report_completes_and_passes_on)
{
    write("BrackwellStatus.xml", kStatus);
    write("Brackwell.xml", kConfig);
    Catch next;
    EventCompleter c(&next);
    // 200 characters are cut to 127, and the later null name leaves the 127 in place.
    c.setComputerName(std::string(200, 'n').c_str());
    EXPECT_EQ(std::string(c.computerName()), std::string(127, 'n'));
    c.setComputerName(nullptr);
    EXPECT_EQ(std::string(c.computerName()), std::string(127, 'n'));

    GW_EVENT virus;
    virus.m_EventID = EVENT_CI_VIRUS_FOUND;
    virus.m_CommonContext.setComputerName("sender");
    // The local time of 77 is expected back as 0, and the GMT time as the current time.
    virus.m_CommonContext.m_tmLocal = 77;
    virus.getScanContext()->setDatVersion("1111");
    // Taken before report, so the filled-in GMT time must be at least this.
    long before = static_cast<long>(time(nullptr));
    c.report(virus);
    EXPECT_EQ(next.count, 1);
    EXPECT_EQ(next.computer, std::string(127, 'n')) << "the sender's host data are replaced";
    EXPECT_EQ(next.ip, "192.0.2.7");
    EXPECT_GE(next.gmt, before);
    EXPECT_EQ(next.local, 0);
    EXPECT_EQ(next.dat, "1111") << "the sender's DAT version stays";
    EXPECT_EQ(next.engine, "5.1") << "an empty engine version is filled in";

    GW_EVENT other;
    // 18002 is not the virus-found event, so no versions are filled in and the copied DAT version
    // is empty.
    other.m_EventID = static_cast<ReportableEvent>(18002);
    other.getScanContext();
    c.report(other);
    EXPECT_EQ(next.dat, "") << "only virus detections get versions";
}

// No fixture is used: XMLCONFDIR is unset, so the completer reads no status files.
TEST(dispatcher_filter, merge_of_channel_filters)
{
    unsetenv("XMLCONFDIR");
    EventCompleter c;
    GW_FILTER empty = c.getEventFilter();
    EXPECT_EQ(empty.m_fSeverity, 0u);
    EXPECT_TRUE(empty.m_eventAlways.empty());

    GW_FILTER a, b;
    a.m_fSeverity = 16;
    a.m_eventAlways = {5, 3};
    a.m_eventNever = {7, 8};
    b.m_fSeverity = 128;
    b.m_fAudience = 2;
    b.m_eventAlways = {3, 1};
    b.m_eventNever = {7};
    c.addFilter(a);
    c.addFilter(b);
    GW_FILTER m = c.getEventFilter();
    // Severity and audience are ORed: 16 | 128 = 144 and 0 | 2 = 2.
    EXPECT_EQ(m.m_fSeverity, 144u);
    EXPECT_EQ(m.m_fAudience, 2u);
    // The "always" lists are united, sorted and rid of duplicates: {5,3} and {3,1} give {1,3,5}.
    EXPECT_EQ(m.m_eventAlways, (std::list<int>{1, 3, 5}));
    EXPECT_TRUE(m.m_eventNever.empty()) << "the merged filter never excludes";
}

}  // namespace
