/* xmllog_channel_test - events into records: attributes and their order,
 * the context element, flush rate, half-hour rotation, local time from the
 * zone's real offset, refused events, concurrent report and flush, and the
 * channel's configuration from "ReportingConfig.xml". */
#include "CXMLLog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::ReportableEvent;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;

namespace fs = std::filesystem;
using xmllog::CBWXMLLog;
using xmllog::CXMLLog;

namespace {

std::vector<std::string> g_log;
void capture(int, const char *message)
{
    g_log.emplace_back(message);
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* gunzip - the content of a gzip file, "" when it cannot be read. */
std::string gunzip(const fs::path &p)
{
    std::string out;
    gzFile gz = gzopen(p.c_str(), "rb");
    if (!gz)
        return out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool wellFormed(const fs::path &p)
{
    return std::system(("xmllint --noout '" + p.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

const long k1000 = 993945600 + 10 * 3600;  // 2001-07-01 10:00:00 GMT

/* management - a management event at GMT time t. */
GW_EVENT management(int id, long t, const char *computer = "host-a", const char *subsystem = "smtp")
{
    GW_EVENT e;
    e.m_EventID = static_cast<ReportableEvent>(id);
    e.m_EventContext.m_Severity = 32;
    e.m_CommonContext.m_tmGMT = static_cast<int32_t>(t);
    e.m_CommonContext.setComputerName(computer);
    e.m_EventContext.setSubSystemName(subsystem);
    e.m_EventContext.setSubSystemVersion("2.0");
    e.getManagementContext()->m_iReasonID = Reason_DiskFull;
    return e;
}

GW_EVENT scan(int id, long t)
{
    GW_EVENT e;
    e.m_EventID = static_cast<ReportableEvent>(id);
    e.m_EventContext.m_Severity = 16;
    e.m_CommonContext.m_tmGMT = static_cast<int32_t>(t);
    GW_SCAN_CONTEXT *s = e.getScanContext();
    s->setDatVersion("4321");
    s->setEngineVersion("5.1");
    s->setScanRule("EICAR");
    s->setUser(L"\u00e9ve");
    s->m_ActionTaken = GW_ACTION_CLEANED;
    return e;
}

class xmllog_channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        xmllog::setLogSink(capture);
        char tmpl[] = "/tmp/xmllog_channel_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directory(dir / "log");
        fs::create_directory(dir / "conf");
    }
    void TearDown() override
    {
        xmllog::setLogSink(nullptr);
        unsetenv("LOGDIR");
        unsetenv("XMLCONFDIR");
        fs::remove_all(dir);
    }
    std::string logdir() const { return (dir / "log").string() + "/"; }
    fs::path file(const char *stamp) const { return dir / "log" / (std::string("Log") + stamp + ".xml"); }

    fs::path dir;
};

TEST_F(xmllog_channel, management_and_scan_records)
{
    setenv("TZ", "UTC", 1);
    tzset();
    {
        CBWXMLLog log(logdir(), 0, 180);
        GW_EVENT m = management(10500, k1000 + 5);
        m.m_PropertyBag.Set(EPROP_PORT, 25);
        m.m_PropertyBag.Set(EPROP_FILENAME, "a\xe9.txt");
        ASSERT_TRUE(log.ProcessEvent(m));
        ASSERT_TRUE(log.ProcessEvent(scan(18100, k1000 + 6)));
        ASSERT_TRUE(log.ProcessEvent(scan(18002, k1000 + 7)));
        GW_EVENT stats;
        stats.m_CommonContext.m_tmGMT = static_cast<int32_t>(k1000 + 8);
        stats.getStatsContext();
        EXPECT_FALSE(log.ProcessEvent(stats)) << "statistics events are not recorded";
        GW_EVENT none;
        none.m_CommonContext.m_tmGMT = static_cast<int32_t>(k1000 + 8);
        EXPECT_FALSE(log.ProcessEvent(none));
    }
    std::string text = slurp(file("200107011000"));
    EXPECT_TRUE(wellFormed(file("200107011000"))) << text;
    EXPECT_NE(text.find("<MANAGEMENT  EVENTID=\"10500\" GMTIME=\"993981605\" LOCALTIME=\"993981605\" "
                        "SEVERITY=\"32\" COMPUTERNAME=\"host-a\" IPADDRESS=\"\" MACADDRESS=\"\" "
                        "OSPLATFORM=\"\" OSVERSION=\"\" SUBSYSTEMNAME=\"smtp\" SUBSYSTEMVER=\"2.0\" "
                        "REASON=\"9\" PROP_FILENAME=\"a&#xe9;.txt\" PROP_PORT=\"25\"/>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<SCAN  EVENTID=\"18100\""), std::string::npos);
    EXPECT_NE(text.find("DATVERSION=\"4321\" ENGINEVERSION=\"5.1\" SCANRULE=\"EICAR\" SCANRULETYPE=\"\" "
                        "SCANNEDOBJECT=\"\" USERNAME=\"\xC3\xA9ve\" ACTION=\"50\"/>"),
              std::string::npos);
    EXPECT_EQ(count(text, "DATVERSION="), 1) << "only event 18100 carries the versions";
    EXPECT_EQ(count(text, "<CONTEXT "), 1);
    EXPECT_LT(text.find("<CONTEXT "), text.find("<MANAGEMENT"));
    EXPECT_EQ(text.substr(text.size() - 8), "</BWLOG>");
    unsetenv("TZ");
    tzset();
}

TEST_F(xmllog_channel, local_time_uses_the_zones_real_offset)
{
    // Central Europe: +3600 in January, +7200 in July; a fixed +3600 for
    // "has daylight rules" would be wrong in one of them.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const long january = 978307200 + 12 * 3600;  // 2001-01-01 12:00 GMT
    {
        CBWXMLLog log(logdir(), 0, 100000);
        ASSERT_TRUE(log.ProcessEvent(management(500, january)));
        ASSERT_TRUE(log.ProcessEvent(management(501, k1000)));
    }
    std::string winter = gunzip(dir / "log" / "Log200101011200.xml.gz");
    std::string summer = slurp(file("200107011000"));
    EXPECT_NE(winter.find("LOCALTIME=\"" + std::to_string(january + 3600) + "\""), std::string::npos);
    EXPECT_NE(summer.find("LOCALTIME=\"" + std::to_string(k1000 + 7200) + "\""), std::string::npos);
    unsetenv("TZ");
    tzset();
}

TEST_F(xmllog_channel, flush_rate_and_context_from_first_event)
{
    CBWXMLLog log(logdir(), 20, 100000);
    fs::path f = file("200107011000");
    for (int i = 1; i <= 20; ++i)
        log.ProcessEvent(management(500, k1000 + i, i == 1 ? "first-host" : "other-host"));
    EXPECT_EQ(count(slurp(f), "<MANAGEMENT"), 0) << "twenty events wait";
    log.ProcessEvent(management(500, k1000 + 21));
    EXPECT_EQ(count(slurp(f), "<MANAGEMENT"), 21) << "the 21st writes them";
    for (int i = 22; i <= 42; ++i)
        log.ProcessEvent(management(500, k1000 + i));
    EXPECT_EQ(count(slurp(f), "<MANAGEMENT"), 42);
    log.ProcessEvent(management(500, k1000 + 43));
    EXPECT_GT(log.Flush(), 0);
    EXPECT_EQ(count(slurp(f), "<MANAGEMENT"), 43);

    // The next half hour's file gets the context of the process's first event.
    log.ProcessEvent(management(500, k1000 + 1800, "third-host"));
    log.Close();
    std::string next = slurp(file("200107011030"));
    EXPECT_NE(next.find("<CONTEXT  COMPUTERNAME=\"first-host\""), std::string::npos) << next;
    EXPECT_TRUE(fs::exists(dir / "log" / "Log200107011000.xml.gz"));
    EXPECT_FALSE(fs::exists(f));
    EXPECT_TRUE(wellFormed(file("200107011030")));
}

TEST_F(xmllog_channel, half_hour_boundary_and_clock_going_back)
{
    CBWXMLLog log(logdir(), 0, 100000);
    log.ProcessEvent(management(500, k1000 + 29 * 60 + 59));
    log.ProcessEvent(management(501, k1000 + 30 * 60));
    EXPECT_TRUE(fs::exists(dir / "log" / "Log200107011000.xml.gz"));
    EXPECT_TRUE(fs::exists(file("200107011030")));
    log.ProcessEvent(management(502, k1000 + 10));  // the clock stepped back
    log.ProcessEvent(management(503, k1000 + 30 * 60 + 5));
    log.Close();
    EXPECT_TRUE(fs::exists(dir / "log" / "Log200107011000.xml.gz")) << "earlier archive kept";
    EXPECT_TRUE(fs::exists(dir / "log" / "Log200107011000.xml.1.gz")) << "the second gets a new name";
    EXPECT_TRUE(fs::exists(dir / "log" / "Log200107011030.xml.gz"));
}

TEST_F(xmllog_channel, event_time_below_first_half_hour_opens_no_file)
{
    CBWXMLLog log(logdir(), 0, 100000);
    EXPECT_TRUE(log.ProcessEvent(management(500, 0)));
    EXPECT_FALSE(log.IsOpenLocked());
    EXPECT_TRUE(fs::is_empty(dir / "log"));
}

TEST_F(xmllog_channel, report_and_flush_from_two_threads)
{
    CBWXMLLog log(logdir(), 5, 100000);
    std::thread reporter([&] {
        for (int i = 0; i < 3000; ++i)
            log.ProcessEvent(management(500, k1000 + 1 + i % 1700));
    });
    std::thread flusher([&] {
        for (int i = 0; i < 3000; ++i)
            log.Flush();
    });
    reporter.join();
    flusher.join();
    log.Close();
    EXPECT_EQ(count(slurp(file("200107011000")), "<MANAGEMENT"), 3000);
    EXPECT_TRUE(wellFormed(file("200107011000")));
}

/* writeConfig - a ReportingConfig.xml with the given XMLLogChannel body. */
void writeConfig(const fs::path &dir, const std::string &body)
{
    std::ofstream(dir / "ReportingConfig.xml") << "<?xml version=\"1.0\"?>\n<ReportingConfig><XMLLogChannel>"
                                               << body << "</XMLLogChannel></ReportingConfig>\n";
}

TEST_F(xmllog_channel, configuration_errors)
{
    setenv("LOGDIR", "", 1);
    CXMLLog noLog;
    EXPECT_FALSE(noLog.ok());
    EXPECT_EQ(noLog.getError(), "LOGDIR environment variable not set");
    EXPECT_NE(g_log.back().find("XML reporting channel: LOGDIR environment variable not set"),
              std::string::npos);

    setenv("LOGDIR", logdir().c_str(), 1);
    unsetenv("XMLCONFDIR");
    CXMLLog noConf;
    EXPECT_FALSE(noConf.ok());
    EXPECT_EQ(noConf.getError(), "XMLCONFDIR environment variable not set");

    setenv("XMLCONFDIR", (dir / "conf").c_str(), 1);
    writeConfig(dir / "conf", "<Filter active=\"false\"><Severity value=\"warning\"/></Filter>");
    CXMLLog inactive;
    EXPECT_FALSE(inactive.ok());
    EXPECT_EQ(inactive.getError(), "");
    EXPECT_EQ(inactive.writer(), nullptr);
    inactive.report(management(500, k1000));  // does nothing
    inactive.flush();
    inactive.shutdown();
}

TEST_F(xmllog_channel, configured_channel_filters_and_writes)
{
    setenv("LOGDIR", logdir().c_str(), 1);
    setenv("XMLCONFDIR", (dir / "conf").c_str(), 1);
    writeConfig(dir / "conf",
                "<Filter active=\"true\"><Severity value=\"warning\"/><Audience value=\"administrators\"/>"
                "</Filter><FlushRate>0</FlushRate>");
    CXMLLog channel;
    ASSERT_TRUE(channel.ok());
    EXPECT_EQ(channel.getEventFilter().m_fSeverity, 32u);

    GW_EVENT wanted = management(500, k1000);
    wanted.m_intendedAudience = 1;
    GW_EVENT unwanted = management(501, k1000);
    unwanted.m_intendedAudience = 1;
    unwanted.m_EventContext.m_Severity = 1;
    GW_EVENT stats;
    stats.m_EventContext.m_Severity = 32;
    stats.m_intendedAudience = 1;
    stats.m_CommonContext.m_tmGMT = static_cast<int32_t>(k1000);
    stats.getStatsContext();

    channel.report(unwanted);
    EXPECT_EQ(channel.getError(), "") << "a refused event leaves the error alone";
    channel.report(wanted);
    channel.report(stats);
    EXPECT_EQ(channel.getError(), "Error while processing event");
    channel.flush();
    channel.shutdown();
    std::string text = slurp(file("200107011000"));
    EXPECT_EQ(count(text, "EVENTID=\"500\""), 1);
    EXPECT_EQ(count(text, "EVENTID=\"501\""), 0);
}

TEST_F(xmllog_channel, defaults_and_single_instance)
{
    setenv("LOGDIR", logdir().c_str(), 1);
    setenv("XMLCONFDIR", (dir / "conf").c_str(), 1);
    writeConfig(dir / "conf", "<Filter active=\"true\"><Severity value=\"warning\"/></Filter>");
    CXMLLog channel;
    ASSERT_TRUE(channel.ok());
    // FlushRate 20: the 21st event writes.
    for (int i = 0; i < 20; ++i)
        channel.writer()->ProcessEvent(management(500, k1000));
    EXPECT_EQ(count(slurp(file("200107011000")), "<MANAGEMENT"), 0);
    channel.writer()->ProcessEvent(management(500, k1000));
    EXPECT_EQ(count(slurp(file("200107011000")), "<MANAGEMENT"), 21);

    EXPECT_EQ(getInterface(), getInterface());
}

}  // namespace
