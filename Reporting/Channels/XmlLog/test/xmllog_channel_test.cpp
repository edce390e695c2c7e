/* xmllog_channel_test - events into records: attributes and their order,
 * the context element, flush rate, half-hour rotation, local time from the
 * zone's real offset, refused events, concurrent report and flush, records
 * from many threads at once, late records at the half hour, records left
 * pending while the half hour changes, and the channel's configuration
 * from "ReportingConfig.xml". */
#include "CXMLLog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::PropEnum;
using evrep::ReportableEvent;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;

namespace fs = std::filesystem;
using xmllog::CBWXMLLog;
using xmllog::CXMLLog;

namespace {

// Messages logged while a test runs; SetUp empties it and installs capture, so
// configuration_errors can read the last one with g_log.back().
std::vector<std::string> g_log;
// capture is the LogSink for every test; it drops the priority and keeps only the formatted text,
// so no test writes to syslog.
void capture(int, const char *message)
{
    g_log.emplace_back(message);
}

// A missing file gives "" because the stream read fails, and count then reports zero records
// instead of failing the test.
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
    // gzread returns 0 at the end and a negative value on error, and both end the loop, so a
    // damaged archive yields only what could be read before the damage.
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search restarts one past each match, so overlapping matches count: "aaa" holds "aa"
    // twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool wellFormed(const fs::path &p)
{
    // True only when xmllint exits with 0, which needs the root element closed; this checks the
    // promise that the file ends with its closing tag after every write.
    return std::system(("xmllint --noout '" + p.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// Falls exactly on a half hour, so k1000 + s for s from 0 to 1799 goes to the file stamped
// "200107011000", and k1000 + 1800 starts "200107011030".
const long k1000 = 993945600 + 10 * 3600;  // 2001-07-01 10:00:00 GMT

/* management - a management event at GMT time t. */
GW_EVENT management(int id, long t, const char *computer = "host-a", const char *subsystem = "smtp")
{
    // Fills each context field the expected record prints; severity 32 is also the value the
    // "warning" filter accepts in configured_channel_filters_and_writes.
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
    // A wide user name, which escapeWide writes as the UTF-8 bytes C3 A9 checked further down.
    s->setUser(L"\u00e9ve");
    s->m_ActionTaken = GW_ACTION_CLEANED;
    return e;
}

class xmllog_channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts with an empty capture log and its own mkdtemp directory; the ASSERT
        // ends the test before dir is used if the directory could not be made.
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
        // Restores syslog and unsets both variables, so a later CXMLLog sees none of this test's
        // configuration; remove_all also deletes the archives.
        xmllog::setLogSink(nullptr);
        unsetenv("LOGDIR");
        unsetenv("XMLCONFDIR");
        fs::remove_all(dir);
    }
    // Ends in '/', the form CXMLLog passes to CBWXMLLog after adding a missing slash.
    std::string logdir() const { return (dir / "log").string() + "/"; }
    // An open or unfinished half hour's file; its archive has the same name with ".gz" appended.
    fs::path file(const char *stamp) const { return dir / "log" / (std::string("Log") + stamp + ".xml"); }

    fs::path dir;
};

TEST_F(xmllog_channel, management_and_scan_records)
{
    // In UTC, LOCALTIME equals GMTIME, which is why 993981605 appears twice in the expected
    // record.
    setenv("TZ", "UTC", 1);
    tzset();
    {
        // Flush rate then history size, in the order CXMLLog passes FlushRate and HistorySize.
        CBWXMLLog log(logdir(), 0, 180);
        GW_EVENT m = management(10500, k1000 + 5);
        m.m_PropertyBag.Set(EPROP_PORT, 25);
        // 0xE9 alone is not UTF-8; escapeNarrow writes every byte from 0x80 as a character
        // reference, giving "a&#xe9;.txt".
        m.m_PropertyBag.Set(EPROP_FILENAME, "a\xe9.txt");
        ASSERT_TRUE(log.ProcessEvent(m));
        ASSERT_TRUE(log.ProcessEvent(scan(18100, k1000 + 6)));
        ASSERT_TRUE(log.ProcessEvent(scan(18002, k1000 + 7)));
        GW_EVENT stats;
        stats.m_CommonContext.m_tmGMT = static_cast<int32_t>(k1000 + 8);
        stats.getStatsContext();
        // Statistics events are refused with false.
        EXPECT_FALSE(log.ProcessEvent(stats)) << "statistics events are not recorded";
        GW_EVENT none;
        none.m_CommonContext.m_tmGMT = static_cast<int32_t>(k1000 + 8);
        // An event with no context is refused too.
        EXPECT_FALSE(log.ProcessEvent(none));
    }
    // Read after the destructor closed the file; the current half hour's file is closed but stays
    // uncompressed.
    std::string text = slurp(file("200107011000"));
    EXPECT_TRUE(wellFormed(file("200107011000"))) << text;
    // The properties come after REASON, with PROP_FILENAME first even though PORT was set before
    // it.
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
    // The context element is written once, before the first record.
    EXPECT_LT(text.find("<CONTEXT "), text.find("<MANAGEMENT"));
    // Eight bytes, the length of "</BWLOG>".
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
    // This event comes first, so opening the July half hour closes and compresses its file; that
    // is why it is read from the .gz.
    const long january = 978307200 + 12 * 3600;  // 2001-01-01 12:00 GMT
    {
        CBWXMLLog log(logdir(), 0, 100000);
        ASSERT_TRUE(log.ProcessEvent(management(500, january)));
        ASSERT_TRUE(log.ProcessEvent(management(501, k1000)));
    }
    std::string winter = gunzip(dir / "log" / "Log200101011200.xml.gz");
    std::string summer = slurp(file("200107011000"));
    // Berlin's offset is 3600 in January and 7200 in July, so LOCALTIME is GMT plus the offset in
    // force on that date.
    EXPECT_NE(winter.find("LOCALTIME=\"" + std::to_string(january + 3600) + "\""), std::string::npos);
    EXPECT_NE(summer.find("LOCALTIME=\"" + std::to_string(k1000 + 7200) + "\""), std::string::npos);
    unsetenv("TZ");
    tzset();
}

TEST_F(xmllog_channel, flush_rate_and_context_from_first_event)
{
    CBWXMLLog log(logdir(), 20, 100000);
    fs::path f = file("200107011000");
    // Only the first event names first-host; the context captured from it must reach the later
    // file as well.
    for (int i = 1; i <= 20; ++i)
        log.ProcessEvent(management(500, k1000 + i, i == 1 ? "first-host" : "other-host"));
    // With rate 20, twenty events stay buffered, and the file holds the template but no records.
    EXPECT_EQ(count(slurp(f), "<MANAGEMENT"), 0) << "twenty events wait";
    log.ProcessEvent(management(500, k1000 + 21));
    // The 21st event writes all 21 buffered records at once.
    EXPECT_EQ(count(slurp(f), "<MANAGEMENT"), 21) << "the 21st writes them";
    for (int i = 22; i <= 42; ++i)
        log.ProcessEvent(management(500, k1000 + i));
    // Events 22 to 42 are 21 more, so the 42nd triggers the next write.
    EXPECT_EQ(count(slurp(f), "<MANAGEMENT"), 42);
    log.ProcessEvent(management(500, k1000 + 43));
    // Flush writes the one waiting record and returns the bytes written, which is positive.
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
    // 10:29:59 is the last second of the first half hour, and the next event at 10:30:00 rotates.
    log.ProcessEvent(management(500, k1000 + 29 * 60 + 59));
    log.ProcessEvent(management(501, k1000 + 30 * 60));
    EXPECT_TRUE(fs::exists(dir / "log" / "Log200107011000.xml.gz"));
    EXPECT_TRUE(fs::exists(file("200107011030")));
    // Stepping back compresses the 10:30 file and opens a fresh 10:00 file; the step forward at
    // 811 compresses that one, and since Log200107011000.xml.gz exists, its archive takes the ".1"
    // name.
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
    // Time 0 is accepted, but it lies before the first half hour, so no file is opened and the
    // directory stays empty.
    EXPECT_TRUE(log.ProcessEvent(management(500, 0)));
    EXPECT_FALSE(log.IsOpenLocked());
    EXPECT_TRUE(fs::is_empty(dir / "log"));
}

TEST_F(xmllog_channel, report_and_flush_from_two_threads)
{
    // Rate 5 with times cycling through the first 1700 seconds keeps all 3000 records in the 10:00
    // file while Flush runs on another thread.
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

/* attribute - the value of name="..." in a record, "" when absent. */
std::string attribute(const std::string &record, const std::string &name)
{
    // The leading space keeps a name such as "ID" from matching inside "EVENTID".
    std::string key = " " + name + "=\"";
    size_t at = record.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // Escaped values hold no raw quote, so the next quote ends the value; without one, find gives
    // npos and substr takes the rest.
    return record.substr(at, record.find('"', at) - at);
}

/* records - the MANAGEMENT and SCAN elements of a file's text, in order. */
std::vector<std::string> records(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // Each record is a line of its own that starts with its element name; rfind(x, 0) == 0 is a
    // prefix test.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("<MANAGEMENT ", 0) == 0 || line.rfind("<SCAN ", 0) == 0)
            out.push_back(line);
    return out;
}

TEST_F(xmllog_channel, reporters_at_once_each_record_once_in_each_threads_order)
{
    // Reporters that find the writer lock taken leave their records
    // pending; whoever holds the lock commits them.  None may be lost,
    // written twice or overtake an earlier one of the same thread, and the
    // flushes in between must leave the file well-formed.  The records are
    // large, so that the pending ones often pass their limit and reporters
    // wait for the writer lock too.
    const int threads = 6, each = 2000;
    const std::string filler(500, 'f');
    CBWXMLLog log(logdir(), 5, 100000);
    // ready reaches threads + 1 once the flusher has also counted itself, so all threads start
    // together; done tells the flusher when to stop.
    std::atomic<int> ready{0}, done{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < threads; ++t)
        reporters.emplace_back([&, t] {
            const std::string host = "t" + std::to_string(t);
            ++ready;
            while (ready < threads + 1)
                std::this_thread::yield();  // all start at once
            for (int i = 0; i < each; ++i) {
                GW_EVENT e = management(500, k1000 + 1 + i % 1700, host.c_str());
                // A per-thread sequence number; the check below requires it to rise by exactly one
                // per record.
                e.m_PropertyBag.Set(EPROP_COUNT, i);
                for (PropEnum p : {EPROP_FILENAME, EPROP_DIRECTORY_NAME, EPROP_SERVER, EPROP_HOST})
                    e.m_PropertyBag.Set(p, filler.c_str());
                EXPECT_TRUE(log.ProcessEvent(e));
            }
            ++done;
        });
    std::thread flusher([&] {
        ++ready;
        while (done < threads)
            log.Flush();
    });
    for (auto &r : reporters)
        r.join();
    flusher.join();
    log.Close();

    const fs::path f = file("200107011000");
    EXPECT_TRUE(wellFormed(f));
    std::vector<int> next(threads, 0);
    int wrong = 0;
    for (const std::string &r : records(slurp(f))) {
        std::string host = attribute(r, "COMPUTERNAME");
        // "t3" gives 3, and any other host gives -1, which counts as wrong.
        int t = host.size() > 1 && host[0] == 't' ? std::atoi(host.c_str() + 1) : -1;
        int i = std::atoi(attribute(r, "PROP_COUNT").c_str());
        // A record that is out of order, repeated, or from an unknown host makes wrong nonzero;
        // only the first five are printed.
        if (t < 0 || t >= threads || i != next[t]) {
            if (wrong++ < 5)
                ADD_FAILURE() << "record " << r << " where " << (t >= 0 && t < threads ? next[t] : -1)
                              << " was due";
        } else {
            ++next[t];
        }
    }
    EXPECT_EQ(wrong, 0);
    // Each thread must end at each, so no record was lost.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], each) << "thread " << t;
}

TEST_F(xmllog_channel, record_stamped_just_before_the_half_hour_goes_into_the_open_file)
{
    // Up to kLateSeconds (5) before the open file's half hour a record
    // goes into the open file, which stays open; earlier than that it
    // closes the file and goes into its own half hour's file, as a clock
    // stepped back does.
    struct Case {
        long early;  // seconds before 10:30
        bool intoOpen;
    };
    // 5 seconds early still joins the open file, but 6 does not; 1800 early is exactly 10:00.
    const Case cases[] = {{1, true}, {5, true}, {6, false}, {1800, false}};
    const long half = k1000 + 1800;  // 10:30
    for (const Case &c : cases) {
        SCOPED_TRACE(c.early);
        const fs::path d = dir / ("late" + std::to_string(c.early));
        fs::create_directory(d);
        {
            CBWXMLLog log(d.string() + "/", 0, 100000);
            // The first event opens the 10:30 file.
            ASSERT_TRUE(log.ProcessEvent(management(500, half + 10)));
            ASSERT_TRUE(log.ProcessEvent(management(501, half - c.early)));
            ASSERT_TRUE(log.ProcessEvent(management(502, half + 20)));
        }
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(d))
            names.insert(entry.path().filename().string());
        auto ids = [](const std::string &text) {
            std::vector<std::string> out;
            for (const std::string &r : records(text))
                out.push_back(attribute(r, "EVENTID") + "@" + attribute(r, "GMTIME"));
            return out;
        };
        const std::string at500 = "500@" + std::to_string(half + 10),
                          at502 = "502@" + std::to_string(half + 20);
        const std::string late = "501@" + std::to_string(half - c.early);
        const fs::path open = d / "Log200107011030.xml";
        EXPECT_TRUE(wellFormed(open));
        if (c.intoOpen) {
            EXPECT_EQ(names, (std::set<std::string>{"Log200107011030.xml"})) << "no file closed or opened";
            EXPECT_EQ(ids(slurp(open)), (std::vector<std::string>{at500, late, at502}));
        } else {
            EXPECT_EQ(names, (std::set<std::string>{"Log200107011000.xml.gz", "Log200107011030.xml",
                                                    "Log200107011030.xml.gz"}));
            EXPECT_EQ(ids(gunzip(d / "Log200107011030.xml.gz")), std::vector<std::string>{at500});
            EXPECT_EQ(ids(gunzip(d / "Log200107011000.xml.gz")), std::vector<std::string>{late});
            EXPECT_EQ(ids(slurp(open)), std::vector<std::string>{at502});
        }
    }
}

TEST_F(xmllog_channel, records_left_pending_while_the_half_hour_changes_stay_in_their_own_file)
{
    // While one reporter closes (and compresses) a finished half hour's
    // file for a record of the next, another keeps reporting records of
    // the finished half hour, far more than five seconds before the next:
    // whether they wait pending meanwhile or not, none may go into the
    // next half hour's file.
    CBWXMLLog log(logdir(), 0, 100000);
    const std::string filler(500, 'f');
    // 3000 large records make compressing the 10:00 file take long enough for the other thread to
    // report during the rotation.
    for (int i = 0; i < 3000; ++i) {  // a file that takes a while to compress
        GW_EVENT e = management(500, k1000 + 10);
        for (PropEnum p : {EPROP_FILENAME, EPROP_DIRECTORY_NAME, EPROP_SERVER, EPROP_HOST})
            e.m_PropertyBag.Set(p, filler.c_str());
        ASSERT_TRUE(log.ProcessEvent(e));
    }
    std::atomic<bool> started{false}, turned{false};
    std::thread behind([&] {
        while (!turned) {
            // 1780 seconds before 10:30, far beyond the five-second allowance, so these records
            // belong to the 10:00 file.
            log.ProcessEvent(management(501, k1000 + 20));
            started = true;
        }
    });
    // The rotation starts only after the other thread has reported at least once.
    while (!started)
        std::this_thread::yield();
    EXPECT_TRUE(log.ProcessEvent(management(502, k1000 + 1800 + 1)));
    turned = true;
    behind.join();
    log.Close();
    int next = 0;
    for (const auto &entry : fs::directory_iterator(dir / "log")) {
        const std::string name = entry.path().filename().string();
        // Only the 10:30 half hour's files, compressed or not, are checked; they must hold event
        // 502 and nothing else.
        if (name.rfind("Log200107011030.xml", 0) != 0)
            continue;
        std::string text = name.ends_with(".gz") ? gunzip(entry.path()) : slurp(entry.path());
        for (const std::string &r : records(text)) {
            EXPECT_EQ(attribute(r, "EVENTID"), "502") << name << ": " << r.substr(0, 80);
            ++next;
        }
    }
    EXPECT_EQ(next, 1);
}

/* writeConfig - a ReportingConfig.xml with the given XMLLogChannel body. */
void writeConfig(const fs::path &dir, const std::string &body)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // CXMLLog reads it.
    std::ofstream(dir / "ReportingConfig.xml") << "<?xml version=\"1.0\"?>\n<ReportingConfig><XMLLogChannel>"
                                               << body << "</XMLLogChannel></ReportingConfig>\n";
}

TEST_F(xmllog_channel, configuration_errors)
{
    // An empty value counts as unset, because env_dir returns "" either way.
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
    // An inactive section makes the constructor return before setting an error, so the channel is
    // not ok(), reports no error and has no writer.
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
    // The "warning" severity filter is stored as 32.
    EXPECT_EQ(channel.getEventFilter().m_fSeverity, 32u);

    GW_EVENT wanted = management(500, k1000);
    // The audience is set the same on all three events, so only severity and event kind differ
    // between them.
    wanted.m_intendedAudience = 1;
    GW_EVENT unwanted = management(501, k1000);
    unwanted.m_intendedAudience = 1;
    unwanted.m_EventContext.m_Severity = 1;
    GW_EVENT stats;
    stats.m_EventContext.m_Severity = 32;
    stats.m_intendedAudience = 1;
    stats.m_CommonContext.m_tmGMT = static_cast<int32_t>(k1000);
    stats.getStatsContext();

    // The filter rejects this event before the writer sees it, so the error text stays empty.
    channel.report(unwanted);
    EXPECT_EQ(channel.getError(), "") << "a refused event leaves the error alone";
    channel.report(wanted);
    // The stats event passes the filter, but ProcessEvent refuses it, so report sets the error.
    channel.report(stats);
    EXPECT_EQ(channel.getError(), "Error while processing event");
    channel.flush();
    channel.shutdown();
    // shutdown flushes without closing, so the written record can be read here.
    std::string text = slurp(file("200107011000"));
    EXPECT_EQ(count(text, "EVENTID=\"500\""), 1);
    EXPECT_EQ(count(text, "EVENTID=\"501\""), 0);
}

TEST_F(xmllog_channel, defaults_and_single_instance)
{
    setenv("LOGDIR", logdir().c_str(), 1);
    setenv("XMLCONFDIR", (dir / "conf").c_str(), 1);
    // Without FlushRate or HistorySize, getlongValue's defaults of 20 and 180 apply.
    writeConfig(dir / "conf", "<Filter active=\"true\"><Severity value=\"warning\"/></Filter>");
    CXMLLog channel;
    ASSERT_TRUE(channel.ok());
    // FlushRate 20: the 21st event writes.
    for (int i = 0; i < 20; ++i)
        channel.writer()->ProcessEvent(management(500, k1000));
    EXPECT_EQ(count(slurp(file("200107011000")), "<MANAGEMENT"), 0);
    channel.writer()->ProcessEvent(management(500, k1000));
    EXPECT_EQ(count(slurp(file("200107011000")), "<MANAGEMENT"), 21);

    // The function-local static is built once, so every call returns the same object.
    EXPECT_EQ(getInterface(), getInterface());
}

}  // namespace
