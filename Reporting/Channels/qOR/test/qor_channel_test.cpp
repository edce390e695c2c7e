// The console channel: the console id mapping, the records it fills, and
// its configuration with and without the agent (the real one of
// platform/qorlink, which appends to its outbox below $TARVENS).
#include "QORChannel.h"

#include "ChannelUtils.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using evrep::ChannelUtils;
using evrep::GW_ACTION_TAKEN;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_SCAN_CONTEXT;
using evrep::ReportableEvent;

namespace fs = std::filesystem;
using namespace qor;

namespace {

GW_EVENT scanEvent(int id, const char *ruleType = "")
{
    // The call to getScanContext below gives the event a scan context, so ConsoleEventId and
    // FillRecords see a scan event; the default rule type is empty, which maps id 1504 to 0.
    GW_EVENT e;
    e.m_EventID = static_cast<ReportableEvent>(id);
    e.getScanContext()->setScanRuleType(ruleType);
    return e;
}

bool allZero(const char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// Holds the same WCHAR_T to UTF-8 descriptor that CQorChannel opens, for calling FillRecords
// directly.
class Converter {
public:
    Converter() : cd(iconv_open("UTF-8", "WCHAR_T")) {}
    ~Converter() { iconv_close(cd); }
    iconv_t cd;
};

}  // namespace

TEST(qor_records, console_event_ids)
{
    struct Case {
        int id;
        const char *ruleType;
        int console;
    } cases[] = {{18100, "", 1503},   {18101, "", 1506}, {18002, "", 1506}, {18003, "", 1506},
                 {18004, "", 1506},   {18005, "", 1506}, {1505, "", 1506},  {1506, "", 1506},
                 {1504, "URL", 4600}, {1504, "url", 0},  {1504, "", 0},     {18001, "", -1},
                 {1500, "", -1},      {10002, "", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(ConsoleEventId(scanEvent(c.id, c.ruleType)), c.console) << c.id << " " << c.ruleType;
    GW_EVENT management;
    management.m_EventID = static_cast<ReportableEvent>(18100);
    // The switch to a management context leaves no scan context, so even a mapped id such as 18100
    // gives -1.
    management.getManagementContext();
    EXPECT_EQ(ConsoleEventId(management), -1);
}

TEST(qor_records, severity_classes)
{
    struct Case {
        uint32_t severity;
        int32_t cls;
    } cases[] = {{128, 4}, {64, 3}, {16, 3}, {40, 1}, {8, 0}, {0, 0}, {1 | 2 | 4, 0}, {255, 4}, {96, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(SeverityClass(c.severity), c.cls) << c.severity;
}

TEST(qor_records, fields_texts_and_zero_bytes)
{
    // With TZ set to UTC, the local time and the GMT time must print the same text.
    setenv("TZ", "UTC", 1);
    tzset();
    Converter conv;
    GW_EVENT e = scanEvent(18003);
    e.m_EventContext.m_Severity = 16;
    e.m_CommonContext.m_tmGMT = 1700000000;  // 2023-11-14 22:13:20 UTC
    e.m_CommonContext.setComputerName(L"h\u00f6st");
    e.m_CommonContext.setIPAddress("192.0.2.7");
    e.m_CommonContext.setOSPlatform("Linux");
    e.m_CommonContext.setOSVersion("6.1.0-13");
    GW_SCAN_CONTEXT *s = e.getScanContext();
    s->setEngineVersion("5.1");
    s->setDatVersion("4321");
    s->setScanRule(L"R\u00e8gle");
    s->setUser(L"\u4e2d");
    s->m_ActionTaken = static_cast<GW_ACTION_TAKEN>(3);
    ConsoleRecords r;
    // A nonzero fill pattern, so the zero checks below prove that FillRecords clears the whole
    // records itself.
    std::memset(&r, 0x5a, sizeof r);
    FillRecords(e, 1506, conv.cd, r);

    EXPECT_EQ(r.standard.version, 1);
    EXPECT_STREQ(r.standard.productName, "Brackwell Qvlnz");
    EXPECT_STREQ(r.standard.productVersion, "V2.1");
    EXPECT_STREQ(r.standard.gmtTime, "2023 11 14 22:13:20");
    EXPECT_STREQ(r.standard.localTime, "2023 11 14 22:13:20");
    EXPECT_EQ(r.standard.severityClass, 3);
    EXPECT_STREQ(r.standard.computerName, "h\xc3\xb6st");
    EXPECT_STREQ(r.standard.ipAddress, "192.0.2.7");
    EXPECT_EQ(r.suite.version, 1);
    EXPECT_EQ(r.suite.consoleEventId, 1506);
    EXPECT_STREQ(r.suite.engineVersion, "5.1");
    EXPECT_STREQ(r.suite.datVersion, "4321");
    EXPECT_EQ(r.suite.actionTaken, 3);
    EXPECT_STREQ(r.suite.scanRule, "R\xc3\xa8gle");
    EXPECT_STREQ(r.suite.scanRuleType, "");
    EXPECT_STREQ(r.suite.user, "\xe4\xb8\xad");
    EXPECT_STREQ(r.suite.operatingSystem, "Linux 6.1.0-13");
    EXPECT_EQ(r.application.version, 1);
    EXPECT_EQ(r.application.applicationId, 18);

    // Every byte the records do not name stays zero, also past each text.
    EXPECT_TRUE(allZero(r.standard.reserved1, sizeof r.standard.reserved1));
    EXPECT_TRUE(allZero(r.standard.reserved2, sizeof r.standard.reserved2));
    EXPECT_TRUE(allZero(r.standard.reserved3, sizeof r.standard.reserved3));
    EXPECT_TRUE(allZero(r.suite.reserved, sizeof r.suite.reserved));
    EXPECT_TRUE(allZero(r.application.reserved, sizeof r.application.reserved));
    EXPECT_TRUE(allZero(r.suite.scannedObject, sizeof r.suite.scannedObject));
    // The product name has 15 characters, so byte 15 must be its terminator.
    EXPECT_TRUE(allZero(r.standard.productName + 15, 1));
    // The user is one character of three UTF-8 bytes; every byte after it must stay zero.
    EXPECT_TRUE(allZero(r.suite.user + 3, sizeof r.suite.user - 3));
}

TEST(qor_records, long_texts_are_cut_at_whole_characters)
{
    Converter conv;
    struct Case {
        const char *platform, *version, *os;
    } oses[] = {{"Linux", "6.1.0-13", "Linux 6.1.0-13"},
                {"ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRST"},
                {"0123456789012345", "01234567890123", "0123456789012345 01234567890123"},  // 31
                {"0123456789012345", "012345678901234", "0123456789012345"},                // 32
                {"0123456789012345678901234567890123456789", "1", "0123456789012345678901234567890"}};
    for (const auto &c : oses) {
        GW_EVENT e = scanEvent(18100);
        e.m_CommonContext.setOSPlatform(c.platform);
        e.m_CommonContext.setOSVersion(c.version);
        ConsoleRecords r;
        FillRecords(e, 1503, conv.cd, r);
        EXPECT_STREQ(r.suite.operatingSystem, c.os) << c.platform << " " << c.version;
    }

    GW_EVENT ascii = scanEvent(18100);
    ascii.getScanContext()->setScannedObject(std::wstring(2000, L'a').c_str());
    ConsoleRecords r;
    FillRecords(ascii, 1503, conv.cd, r);
    // 2000 ASCII characters fill the 1023 bytes of room, and the last byte of the field holds the
    // terminator.
    EXPECT_EQ(std::strlen(r.suite.scannedObject), 1023u);
    EXPECT_EQ(r.suite.scannedObject[1023], '\0');
    EXPECT_TRUE(allZero(r.suite.user, sizeof r.suite.user));

    // 1000 two-byte characters: 511 whole ones fit in 1023 bytes.
    GW_EVENT wide = scanEvent(18100);
    wide.getScanContext()->setScannedObject(std::wstring(1000, L'\u00e9').c_str());
    wide.m_CommonContext.setComputerName(std::wstring(40, L'\u4e2d').c_str());  // 3 bytes each
    FillRecords(wide, 1503, conv.cd, r);
    // The text stops before the 512th two-byte character, so 1022 bytes are used. The first two
    // bytes are checked to show that the cut keeps whole characters.
    EXPECT_EQ(std::strlen(r.suite.scannedObject), 1022u);
    EXPECT_EQ(std::string(r.suite.scannedObject, 2), "\xc3\xa9");
    // 40 three-byte characters need 120 bytes; 21 whole ones fit in the 63 bytes of room.
    EXPECT_EQ(std::strlen(r.standard.computerName), 63u);
}

class qor_channel : public ::testing::Test {
protected:
    // A fresh directory per run, so outbox sizes are not disturbed by earlier runs.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/qor_channel_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "xml");
        // the agent finds its outbox below the installation directory
        setenv("TARVENS", root.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("TARVENS");
        fs::remove_all(root);
    }
    void SetUp() override { setenv("XMLCONFDIR", (root / "xml").c_str(), 1); }
    void TearDown() override { unsetenv("XMLCONFDIR"); }

    static void config(const std::string &text)
    {
        std::ofstream(root / "xml" / "ReportingConfig.xml") << text;
    }
    static std::string section(const char *active)
    {
        return std::string("<?xml version=\"1.0\"?><ReportingConfig><qORChannel><Filter active=\"") + active +
               "\" LANG=\"en\"><Severity value=\"detection\"/><Severity value=\"informational\"/>"
               "<Audience value=\"administrators\"/></Filter></qORChannel></ReportingConfig>";
    }
    static std::uintmax_t outboxSize()
    {
        std::error_code ec;
        auto n = fs::file_size(root / "var/spool/qorlink/outbox.rec", ec);
        // A missing outbox counts as 0, so growth can be measured before the agent has written
        // anything.
        return ec ? 0 : n;
    }

    static fs::path root;
};
fs::path qor_channel::root;

TEST_F(qor_channel, forwards_filtered_scan_events_only)
{
    config(section("true"));
    QORChannel channel(QORLINK_PATH);
    ASSERT_TRUE(channel.ok()) << channel.getError();
    EXPECT_EQ(channel.getError(), "");
    GW_FILTER f = channel.getEventFilter();
    // The section's filter must give severity bits 16 and 8 and audience 1; the events below use
    // severity 16 and audience 1 to pass it.
    EXPECT_EQ(f.m_fSeverity, 16u | 8u);
    EXPECT_EQ(f.m_fAudience, 1u);

    // Each forwarded event is expected to grow the outbox by this many bytes.
    const std::uintmax_t entry = 8 + 2040 + 5724 + 524;
    std::uintmax_t before = outboxSize();
    GW_EVENT detection = scanEvent(18003);
    detection.m_EventContext.m_Severity = 16;
    detection.m_intendedAudience = 1;
    channel.report(detection);
    EXPECT_EQ(outboxSize(), before + entry);

    // A management event passes the filter and reaches the writer, which
    // does not forward it; neither does an id without console mapping, nor
    // an event the filter refuses.
    GW_EVENT management;
    management.m_EventID = static_cast<ReportableEvent>(18100);
    management.m_EventContext.m_Severity = 16;
    management.m_intendedAudience = 1;
    management.getManagementContext();
    // The filter passes this event, so any refusal comes from the writer: report forwards only
    // scan events.
    ASSERT_TRUE(ChannelUtils::applyFilter(management, f));
    EXPECT_FALSE(channel.writer().WriteManagement(management));
    channel.report(management);
    GW_EVENT unmapped = scanEvent(18001);
    unmapped.m_EventContext.m_Severity = 16;
    unmapped.m_intendedAudience = 1;
    EXPECT_FALSE(channel.writer().WriteScan(unmapped));
    GW_EVENT critical = scanEvent(18100);
    critical.m_EventContext.m_Severity = 128;
    critical.m_intendedAudience = 1;
    // The filter refuses severity 128, so report forwards nothing, even though WriteScan accepts
    // the same event below.
    channel.report(critical);
    EXPECT_EQ(outboxSize(), before + entry);
    EXPECT_TRUE(channel.writer().WriteScan(critical));  // the writer itself takes it
    EXPECT_EQ(outboxSize(), before + 2 * entry);
}

TEST_F(qor_channel, not_ready_without_agent_or_configuration)
{
    struct Case {
        const char *name, *library, *config, *logged;
    } cases[] = {
        {"no agent library", "/nonexistent/libqorlink.so", "true",
         "QORChannel not started: console agent not available"},
        {"no entry point", "libm.so.6", "true", "QORChannel not started: console agent not available"},
        {"bad XML", QORLINK_PATH, nullptr,
         "QORChannel not started: Exception trapped during XML configuration"},
        {"inactive", QORLINK_PATH, "false", ""},
        {"inactive without agent", "/nonexistent/libqorlink.so", "false", ""},
    };
    for (const Case &c : cases) {
        // With no active value, the config is a truncated document, so reading it must end in the
        // caught exception.
        config(c.config ? section(c.config) : "<ReportingConfig><qORChannel><Filter");
        std::unique_ptr<QORChannel> channel;
        std::string log = Logged([&] { channel = std::make_unique<QORChannel>(c.library); });
        EXPECT_FALSE(channel->ok()) << c.name;
        if (*c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
            EXPECT_FALSE(channel->getError().empty()) << c.name;
        } else {
            EXPECT_EQ(log.find("QORChannel"), std::string::npos) << c.name << ": " << log;
        }
        std::uintmax_t before = outboxSize();
        GW_EVENT e = scanEvent(18100);
        e.m_EventContext.m_Severity = 16;
        e.m_intendedAudience = 1;
        channel->report(e);
        // A channel that is not ready still receives report here, and nothing may reach the
        // outbox.
        EXPECT_EQ(outboxSize(), before) << c.name;
    }

    // Unset after SetUp, so the constructor stops at the first check and logs that reason.
    unsetenv("XMLCONFDIR");
    std::unique_ptr<QORChannel> channel;
    std::string log = Logged([&] { channel = std::make_unique<QORChannel>(QORLINK_PATH); });
    EXPECT_FALSE(channel->ok());
    EXPECT_NE(log.find("QORChannel not started: XMLCONFDIR environment variable not set"), std::string::npos);
}
