// The SNMP channel without a manager: trap manager names, the event text,
// the configuration it refuses, and severities that name no trap variable.
// Traps themselves are tested against snmptrapd in tests/e2e.
#include "SNMPChannel.h"

#include "channel_test_env.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::Reason;
using evrep::ReportableEvent;

namespace fs = std::filesystem;
using namespace snmpchannel;

namespace {

// Each test gets its own temporary directory handed to UseChannelTree; TearDown unsets XMLCONFDIR
// and removes the whole tree, so no configuration outlives the test.
class snmp_channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the name must sit in a writable array, and
        // afterwards it holds the directory actually created.
        char tmpl[] = "/tmp/snmp_channel_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        UseChannelTree(dir);
    }
    void TearDown() override
    {
        unsetenv("XMLCONFDIR");
        fs::remove_all(dir);
    }
    // Writes the SNMPChannel section with the given inner elements; active is passed through,
    // "true" unless a test asks for a disabled section.
    void config(const std::string &inner, const char *active = "true")
    {
        WriteChannelConfig(dir, "SNMPChannel", inner, active);
    }
    fs::path dir;
};

// Fixed time, computer name and address make the head of every expanded text the same, so tests
// can compare whole lines.
GW_EVENT hostEvent(int id)
{
    GW_EVENT e;
    e.m_EventID = static_cast<ReportableEvent>(id);
    e.m_CommonContext.m_tmGMT = 1700000000;
    e.m_CommonContext.setComputerName("gw1");
    e.m_CommonContext.setIPAddress("192.0.2.7");
    return e;
}

// The test writes through the pointer getScanContext returns, giving the event a scan context,
// which expandEvent checks before the management one.
GW_EVENT scanEvent(int id)
{
    GW_EVENT e = hostEvent(id);
    GW_SCAN_CONTEXT *s = e.getScanContext();
    s->setScanRule("EICAR");
    s->setScanRuleType("Virus");
    s->setScannedObject("mail/a.com");
    return e;
}

}  // namespace

// The good cases cover trimming of blanks, the default port 162, underscores in names, and both
// IPv6 forms gaining the udp6 prefix and brackets.
TEST(snmp_peer, trap_manager_names)
{
    struct Case {
        const char *value, *peer;
    } good[] = {{"manager.example", "manager.example:162"},
                {"192.0.2.1", "192.0.2.1:162"},
                {" 192.0.2.1:1162 ", "192.0.2.1:1162"},
                {"host_a:65535", "host_a:65535"},
                {"::1", "udp6:[::1]:162"},
                {"[2001:db8::5]:10162", "udp6:[2001:db8::5]:10162"}};
    for (const Case &c : good) {
        std::string peer, why;
        EXPECT_TRUE(peerName(c.value, peer, why)) << c.value << ": " << why;
        EXPECT_EQ(peer, c.peer) << c.value;
    }
    // Traced through peerName: "host:99999999999" fails the five-digit check before strtol runs;
    // "tcp:host:162" has two colons so it is taken as IPv6, where 't' is no hex digit;
    // "unix:/tmp/x" splits into host "unix" and a port that is not digits; "[::1]x" has text after
    // the bracket.
    for (const char *bad : {"", "host:0", "host:65536", "host:99999999999", "host:16x", "host:", "host:-1",
                            "tcp:host:162", "unix:/tmp/x", "a b", "[::1", "[::1]x", "host/162"}) {
        std::string peer, why;
        EXPECT_FALSE(peerName(bad, peer, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// forMail goes through localtime_r, so the zone comes from TZ, and tzset makes each change seen;
// "XYZ-3" is a POSIX zone three hours east, so the same moment reads three hours later with +0300.
TEST(snmp_peer, time_in_mail_form)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(forMail(1700000000), "Tue, 14 Nov 2023 22:13:20 +0000 (UTC)");
    setenv("TZ", "XYZ-3", 1);
    tzset();
    EXPECT_EQ(forMail(1700000000), "Wed, 15 Nov 2023 01:13:20 +0300 (XYZ)");
}

TEST_F(snmp_channel, event_texts)
{
    config("<Community>s3cret</Community>");
    SNMPChannel channel;
    ASSERT_TRUE(channel.ok()) << channel.getError();
    const std::string head =
        "At time Tue, 14 Nov 2023 22:13:20 +0000 (UTC) host gw1 (192.0.2.7) reported event: ";
    EXPECT_EQ(channel.expandEvent(scanEvent(18100)),
              head + "Content inspection virus found, Virus name: EICAR, Scanned object: mail/a.com");
    EXPECT_EQ(channel.expandEvent(scanEvent(18001)),
              head + "Content inspection ignored, Scanned object: mail/a.com");
    // The rule-and-type form covers 18002, 18101 and 1500 to 1510 inclusive; the next loop checks
    // that 1499 and 1511, just outside, fall to the generic form.
    for (int id : {18002, 18101, 1500, 1505, 1510}) {
        std::string t = channel.expandEvent(scanEvent(id));
        EXPECT_NE(t.find(", Name of triggered rule: EICAR, Rule type: Virus, Scanned object: mail/a.com"),
                  std::string::npos)
            << id << ": " << t;
    }
    for (int id : {18003, 1499, 1511}) {
        std::string t = channel.expandEvent(scanEvent(id));
        EXPECT_NE(t.find(", Name of virus or triggered rule: EICAR, Scanned object: mail/a.com"),
                  std::string::npos)
            << id << ": " << t;
    }
    GW_EVENT management = hostEvent(500);
    management.getManagementContext()->m_iReasonID = static_cast<Reason>(1);
    std::string t = channel.expandEvent(management);
    // rfind with position 0 is a starts-with check, since the translated reason text is not
    // compared.
    EXPECT_EQ(t.rfind(head + "Other error, reason: ", 0), 0u) << t;
    GW_EVENT stats = hostEvent(500);
    // A stats context is neither scan nor management, so nothing follows the event text.
    stats.getStatsContext();
    EXPECT_EQ(channel.expandEvent(stats), head + "Other error");
    // A bare event has time 0 and empty name and address, giving the epoch and "host  ()".
    GW_EVENT bare;
    bare.m_EventID = static_cast<ReportableEvent>(500);
    EXPECT_EQ(channel.expandEvent(bare),
              "At time Thu, 01 Jan 1970 00:00:00 +0000 (UTC) host  () reported event: Other error");
}

TEST_F(snmp_channel, refused_configurations)
{
    struct Case {
        const char *name, *inner, *active, *error;
    } cases[] = {
        {"no community", "<TrapManager>127.0.0.1</TrapManager>", "true",
         "Community must be configured exactly once"},
        {"two communities", "<Community>a</Community><Community>b</Community>", "true",
         "Community must be configured exactly once"},
        {"empty community", "<Community></Community>", "true", "Community must be configured exactly once"},
        {"bad port", "<Community>c</Community><TrapManager>127.0.0.1:0</TrapManager>", "true",
         "TrapManager \"127.0.0.1:0\": port is not a number from 1 to 65535"},
        {"transport", "<Community>c</Community><TrapManager>unix:/tmp/s</TrapManager>", "true",
         "TrapManager \"unix:/tmp/s\""},
    };
    // Each refused case must fail ok, keep a reason containing the expected text, and log it
    // through notReady's "SNMP Reporting channel: " prefix; "transport" fails on its port, since
    // "unix" is read as the host.
    for (const Case &c : cases) {
        config(c.inner, c.active);
        std::unique_ptr<SNMPChannel> channel;
        std::string log = Logged([&] { channel = std::make_unique<SNMPChannel>(); });
        EXPECT_FALSE(channel->ok()) << c.name;
        EXPECT_NE(channel->getError().find(c.error), std::string::npos)
            << c.name << ": " << channel->getError();
        EXPECT_NE(log.find(std::string("SNMP Reporting channel: ") + c.error), std::string::npos)
            << c.name << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos);
    }

    // A disabled section sets the error without notReady, so nothing is logged and only getError
    // is compared.
    config("<Community>c</Community>", "false");
    SNMPChannel inactive;
    EXPECT_FALSE(inactive.ok());
    EXPECT_EQ(inactive.getError(), "Channel is explicitly disabled in configuration data");

    unsetenv("XMLCONFDIR");
    std::unique_ptr<SNMPChannel> channel;
    std::string log = Logged([&] { channel = std::make_unique<SNMPChannel>(); });
    EXPECT_FALSE(channel->ok());
    EXPECT_EQ(channel->getError(), "Environment variable XMLCONFDIR was not set");
    EXPECT_NE(log.find("SNMP Reporting channel: Environment variable XMLCONFDIR was not set"),
              std::string::npos);
}

// With a community and no TrapManager the channel is ready but report loops over an empty list, so
// sendTrap never runs and the log stays empty.
TEST_F(snmp_channel, without_managers_events_are_taken_and_nothing_sent)
{
    config("<Community>c</Community>");
    SNMPChannel channel;
    ASSERT_TRUE(channel.ok());
    EXPECT_TRUE(channel.trapManagers().empty());
    GW_EVENT e = scanEvent(18100);
    e.m_EventContext.m_Severity = 16;
    e.m_intendedAudience = 1;
    std::string log = Logged([&] { channel.report(e); });
    EXPECT_EQ(log, "");
}

TEST(snmp_trap, severities_that_name_no_single_bit)
{
    // getTrap needs exactly one of the low eight bits: 0 and -1 match no power of two, 3 and 144
    // (128 plus 16) have two bits, and 256 is bit 8, past the eight variables; it logs before any
    // MIB lookup.
    for (int severity : {0, 3, 144, 256, -1}) {
        oid name[128];
        size_t length = 128;
        bool found = true;
        std::string log = Logged([&] { found = SNMPChannel::getTrap(severity, name, length); });
        EXPECT_FALSE(found) << severity;
        EXPECT_NE(log.find("SNMP Channel: Severity level " + std::to_string(severity) + " is not recognised"),
                  std::string::npos)
            << log;
    }
}
