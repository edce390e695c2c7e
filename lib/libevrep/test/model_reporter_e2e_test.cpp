// End to end through the event model: this program's makeInstance wires the
// reporter chain (mode-setting filter from the channels of a
// ReportingConfig.xml, fan-out, translation from the sample StringTables.xml
// and a capturing notifier); eight threads raise events at once; every line,
// the single instance and the mode flags are checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChannelUtils.h"
#include "Reporter.h"
#include "ReporterChain.h"
#include "TranslationTable.h"

using evrep::AbstractNotifier;
using evrep::AbstractReporter;
using evrep::AUD_ADMIN;
using evrep::AUD_INTERN;
using evrep::AUD_MAINT;
using evrep::AUD_USER;
using evrep::ChannelUtils;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::ModeSettingFilter;
using evrep::ReportableEvent;
using evrep::ReportableEvents;
using evrep::ReportDispatcher;
using evrep::Reporter;
using evrep::StatsMode;
using evrep::TraceMode;
using evrep::TranslatingReporter;
using evrep::TranslationTable;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace {

std::string config_path;
std::atomic<int> instances_made{0};

// Line - what the capturing notifier keeps of one event.
struct Line {
    int id;
    unsigned severity;
    int thread;
    int seq;
    std::string text;
};

// CaptureNotifier - the program's "log": one formatted line per event.
class CaptureNotifier : public AbstractNotifier {
public:
    void report(const GW_EVENT &event, std::string text) override
    {
        if (inside_.fetch_add(1) != 0)
            overlapped = true;  // calls must never overlap
        char thread[16] = {}, seq[16] = {};
        event.m_PropertyBag.Get(EPROP_INDEX, thread, sizeof thread, "-1");
        event.m_PropertyBag.Get(EPROP_COUNT, seq, sizeof seq, "-1");
        std::string line = std::string(event.m_EventContext.getAnsiSubSystemName("?")) + " " +
                           event.m_EventContext.getAnsiSubSystemVersion("?") + ": " + text;
        lines.push_back(
            {event.m_EventID, event.m_EventContext.m_Severity, std::atoi(thread), std::atoi(seq), line});
        inside_.fetch_sub(1);
    }
    std::vector<Line> lines;
    bool overlapped = false;

private:
    std::atomic<int> inside_{0};
};

// Counter - a second recipient of the fan-out.
class Counter : public AbstractReporter {
public:
    void report(const GW_EVENT &) override { ++count; }
    int count = 0;
};

// ProgramReporter - the reporter this program builds: the filter in force,
// then the fan-out to the translating reporter and the counter.
class ProgramReporter : public AbstractReporter {
public:
    explicit ProgramReporter(const GW_FILTER &merged) : filter_(merged), table_("USE_JOX_LANG")
    {
        translating_.useTranslator(&table_);
        translating_.useNotifier(&notes);
        fanout_.registerReporter(translating_, "log");
        fanout_.registerReporter(counter, "count");
    }
    void report(const GW_EVENT &event) override
    {
        if (filter_.filter(event))
            fanout_.report(event);
    }
    CaptureNotifier notes;
    Counter counter;

private:
    ModeSettingFilter filter_;
    TranslationTable table_;
    TranslatingReporter translating_;
    ReportDispatcher fanout_;
};

ProgramReporter *program = nullptr;

}  // namespace

/* makeInstance - merge the filters of the configured channels and build the
 * program's reporter from them. */
AbstractReporter *Reporter::makeInstance()
{
    ++instances_made;
    GW_FILTER merged = ChannelUtils::extractFilter("XMLLogChannel", config_path.c_str());
    merged =
        ChannelUtils::combineFilter(merged, ChannelUtils::extractFilter("SNMPChannel", config_path.c_str()));
    program = new ProgramReporter(merged);
    return program;
}

namespace {

const char *kConfig = R"(<?xml version="1.0"?>
<ReportingConfig>
  <XMLLogChannel>
    <Filter active="true">
      <Severity value="detection"/>
      <Severity value="warning"/>
      <Audience value="administrators"/>
      <NeverInclude>4504</NeverInclude>
      <NeverInclude>6500</NeverInclude>
    </Filter>
  </XMLLogChannel>
  <SNMPChannel>
    <Filter active="true">
      <Severity value="critical"/>
      <Audience value="maintainers"/>
      <AlwaysInclude>19000</AlwaysInclude>
      <NeverInclude>4504</NeverInclude>
    </Filter>
  </SNMPChannel>
</ReportingConfig>
)";

struct Raised {
    int id;
    unsigned audience;
    bool wanted;
    const char *text;  // the sample table's text of the id
};

// What every thread raises, and whether the merged filter lets it through.
const Raised kRaised[] = {
    {EVENT_CI_VIRUS_FOUND, AUD_ADMIN, true, "Content inspection virus found"},
    {EVENT_AUTH_ERROR, AUD_ADMIN, false, nullptr},            // never included by both channels
    {EVENT_CONN_ERROR, AUD_ADMIN, true, "Connection error"},  // never by one channel only
    {EVENT_DEBUG, AUD_INTERN, true, "Debug"},                 // always included
    {EVENT_SYS_ERROR, AUD_MAINT, true, "System error"},
    {EVENT_SVC_INFO, AUD_ADMIN, false, nullptr},  // informational is not wanted
    {EVENT_CI_FOUND, AUD_USER, false, nullptr},   // no wanted audience
    {EVENT_OTHER_OK, AUD_ADMIN, false, nullptr},  // id 0 is never sent
    {32526, AUD_ADMIN, false, nullptr},           // past EVENT_LAST
};

TEST(EvrepModelReporterEndToEnd, EightThreadsThroughTheChain)
{
    char tmpl[] = "/tmp/evrep-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    config_path = dir + "/ReportingConfig.xml";
    std::ofstream(config_path) << kConfig;
    const char *src = std::getenv("TARVENS_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    setenv("UISTATIC", (std::string(src) + "/sample/usr/local/ui").c_str(), 1);
    setenv("JOX_LANG", "en_GB", 1);
    std::strcpy(Reporter::c_szSubSystemName, "HTTP proxy");
    std::strcpy(Reporter::c_szSubSystemVersion, "r310 7.1");

    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load())
                std::this_thread::yield();
            int seq = 0;
            for (int r = 0; r < kRounds; ++r) {
                for (const Raised &raised : kRaised) {
                    auto id = static_cast<ReportableEvent>(raised.id);
                    GW_EVENT e = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT,
                                                       ReportableEvents::severitiesFor(id), raised.audience,
                                                       id, Reason_Unknown, "worker", "");
                    e.m_PropertyBag.Set(EPROP_INDEX, t);
                    e.m_PropertyBag.Set(EPROP_COUNT, seq++);
                    Reporter::reportEvent(e);
                }
            }
        });
    }
    go = true;  // every thread reports into a program without an instance
    for (auto &th : threads)
        th.join();

    EXPECT_EQ(instances_made.load(), 1);
    EXPECT_EQ(Reporter::state(), Reporter::STATE_ON_DEMAND);
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(program->notes.overlapped);

    // the mode flags follow the merged filter: detection, warning and critical
    // plus the debug and trace bits of the always-included EVENT_DEBUG
    EXPECT_EQ(ErrorMode, 1);
    EXPECT_EQ(DetectionMode, 16);
    EXPECT_EQ(TraceMode, 2);
    EXPECT_EQ(DetailMode, 0);
    EXPECT_EQ(StatsMode, 0);

    int wanted = 0;
    std::map<int, const Raised *> by_id;
    for (const Raised &r : kRaised) {
        if (r.wanted)
            ++wanted;
        by_id[r.id] = &r;
    }
    const auto &lines = program->notes.lines;
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds * wanted));
    EXPECT_EQ(program->counter.count, static_cast<int>(lines.size()));

    std::vector<int> last_seq(kThreads, -1);
    for (const Line &line : lines) {
        const Raised *r = by_id.at(line.id);
        ASSERT_TRUE(r->wanted) << line.id;
        EXPECT_EQ(line.text, std::string("HTTP proxy r310 7.1: ") + r->text);
        EXPECT_EQ(line.severity, ReportableEvents::severitiesFor(static_cast<ReportableEvent>(line.id)));
        ASSERT_GE(line.thread, 0);
        ASSERT_LT(line.thread, kThreads);
        EXPECT_GT(line.seq, last_seq[line.thread]) << "events of one thread keep their order";
        last_seq[line.thread] = line.seq;
    }

    Reporter::shutdown();
    EXPECT_EQ(Reporter::state(), Reporter::STATE_SHUT_DOWN);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
