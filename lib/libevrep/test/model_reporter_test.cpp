// Reporter front end and chain: instance life cycle and states, the id
// range, stamping, createEvent, the fan-out, translation and the filters.
// Reporter's state is process-wide, so the front-end tests run in order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Reporter.h"
#include "ReporterChain.h"
#include "TranslationTable.h"
#include "syslog_capture.h"

using evrep::AbstractNotifier;
using evrep::AbstractReporter;
using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::ConcreteFilter;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_ALL;
using evrep::GW_DEBUG;
using evrep::GW_DETECTION;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_INFORMATIONAL;
using evrep::GW_STATS;
using evrep::GW_WARNING;
using evrep::ModeSettingFilter;
using evrep::ReportableEvent;
using evrep::ReportDispatcher;
using evrep::Reporter;
using evrep::StatsMode;
using evrep::TraceMode;
using evrep::TranslatingReporter;
using evrep::TranslationTableBase;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace {

// Recorder - a reporter that keeps what it got.
class Recorder : public AbstractReporter {
public:
    // The optional pointer names a counter that the destructor bumps, so tests can see when the
    // front end deletes its instance; the Recorder does not own it.
    explicit Recorder(int *destroyed = nullptr) : destroyed_(destroyed) {}
    ~Recorder() override
    {
        // A null counter means destruction goes uncounted.
        if (destroyed_)
            ++*destroyed_;
    }
    // Events are copied in arrival order, so tests can index them by the order they were reported.
    void report(const GW_EVENT &event) override { events.push_back(event); }
    std::vector<GW_EVENT> events;

private:
    int *destroyed_;
};

// Shared by makeInstance and the tests across the whole run: made counts Recorders actually built,
// destroyed counts their destructions, give_none makes the factory return null, throw_next makes
// exactly one later call throw, and current is only reassigned by makeInstance, so tests read it
// just after an instance was made.
int made = 0;
int destroyed = 0;
bool give_none = false;
bool throw_next = false;
Recorder *current = nullptr;

}  // namespace

/* makeInstance - this test program's reporter: a Recorder, or none when
 * the test asks for none. */
AbstractReporter *Reporter::makeInstance()
{
    // give_none is tested first, so while it is set a pending throw_next stays armed for a later
    // call.
    if (give_none)
        return nullptr;
    if (throw_next) {
        // Clearing the flag before throwing means only one construction fails and the next call
        // builds normally.
        throw_next = false;
        throw std::runtime_error("construction failed");
    }
    // made rises only on a real construction, so null returns and throws leave it unchanged.
    ++made;
    current = new Recorder(&destroyed);
    return current;
}

namespace {

// The cast lets tests pass ids outside the enum, such as -1 or 40000, so they reach the range
// check.
GW_EVENT event_with_id(int id)
{
    GW_EVENT e;
    e.m_EventID = static_cast<ReportableEvent>(id);
    return e;
}

TEST(EvrepModelReporterFrontEnd, OnDemandInstanceAndIdRange)
{
    // Holds only if this is the first front-end test in the process, because the state is not
    // reset between tests.
    ASSERT_EQ(Reporter::state(), Reporter::STATE_NONE);
    std::strcpy(Reporter::c_szSubSystemName, "HTTP proxy");
    std::strcpy(Reporter::c_szSubSystemVersion, "1.2");
    GW_EVENT zero = event_with_id(0);
    // Id 0 is outside the accepted range, yet made becomes 1: the on-demand instance is created
    // before the id is checked.
    Reporter::reportEvent(zero);  // not sent, but the instance is made
    EXPECT_EQ(made, 1);
    EXPECT_EQ(Reporter::state(), Reporter::STATE_ON_DEMAND);
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->events.empty());

    // 32526 is one past EVENT_LAST; together with -1 and 40000 it shows both ends are rejected
    // before the Recorder.
    for (int id : {32526, -1, 40000}) {
        GW_EVENT e = event_with_id(id);
        Reporter::reportEvent(e);
    }
    EXPECT_TRUE(current->events.empty());
    // Both bounds are accepted: 1, and 32525, which arrives as EVENT_LAST.
    for (int id : {1, 32525}) {
        GW_EVENT e = event_with_id(id);
        Reporter::reportEvent(e);
        EXPECT_STREQ(e.m_EventContext.getAnsiSubSystemName(""),
                     "HTTP proxy");  // stamped in the caller's event
    }
    ASSERT_EQ(current->events.size(), 2u);
    EXPECT_EQ(current->events[0].m_EventID, 1);
    EXPECT_EQ(current->events[1].m_EventID, EVENT_LAST);
    EXPECT_STREQ(current->events[1].m_EventContext.getAnsiSubSystemVersion(""), "1.2");

    // With an instance already present, startup builds nothing and keeps STATE_ON_DEMAND instead
    // of moving to STATE_STARTED.
    Reporter::startup();  // an instance exists: nothing changes
    EXPECT_EQ(made, 1);
    EXPECT_EQ(Reporter::state(), Reporter::STATE_ON_DEMAND);
}

TEST(EvrepModelReporterFrontEnd, SubsystemTextsAreBounded)
{
    // With the buffer filled to its end, the stamped name must stop at 128 characters rather than
    // read on for a terminator.
    std::memset(Reporter::c_szSubSystemName, 'n', sizeof Reporter::c_szSubSystemName);  // no terminator
    GW_EVENT e = event_with_id(EVENT_DEBUG);
    Reporter::reportEvent(e);
    EXPECT_EQ(std::string(e.m_EventContext.getAnsiSubSystemName("")), std::string(128, 'n'));
    // Restored because later tests share the same process-wide buffer.
    std::strcpy(Reporter::c_szSubSystemName, "HTTP proxy");
}

TEST(EvrepModelReporterFrontEnd, ShutdownDropsThenStartupRestores)
{
    // Shutdown deletes the on-demand Recorder of the first test, taking destroyed from 0 to 1.
    Reporter::shutdown();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Reporter::state(), Reporter::STATE_SHUT_DOWN);
    GW_EVENT e = event_with_id(EVENT_DEBUG);
    std::string log = Logged([&] {
        Reporter::reportEvent(e);  // dropped with a syslog line each; no new instance
        Reporter::reportEvent(e);
    });
    // Two calls give two lines, and made stays 1: the shut-down state blocks on-demand creation.
    EXPECT_EQ(Count(log, "Attempt to send event while reporting is shut down"), 2u) << log;
    EXPECT_EQ(made, 1);
    // Startup after shutdown builds a fresh instance at once, before any event is reported.
    Reporter::startup();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(Reporter::state(), Reporter::STATE_STARTED);
    Reporter::reportEvent(e);
    ASSERT_EQ(current->events.size(), 1u);
    Reporter::shutdown();
    EXPECT_EQ(destroyed, 2);
}

TEST(EvrepModelReporterFrontEnd, NoInstanceYetDropsSilently)
{
    // The factory will return null, so startup reaches STATE_STARTED while holding no instance.
    give_none = true;
    Reporter::startup();
    EXPECT_EQ(Reporter::state(), Reporter::STATE_STARTED);
    GW_EVENT e = event_with_id(EVENT_DEBUG);
    Reporter::reportEvent(e);
    // The null return is not counted, so made stays 2 and the event finds no instance to go to.
    EXPECT_EQ(made, 2);
    give_none = false;
    // Each report retries the factory while no instance exists, so this call builds the third
    // Recorder and delivers to it.
    Reporter::reportEvent(e);  // a later call yields one
    EXPECT_EQ(made, 3);
    ASSERT_EQ(current->events.size(), 1u);
    Reporter::shutdown();
}

TEST(EvrepModelReporterFrontEnd, FailedConstructionPassesOutAndReleasesTheLock)
{
    // The exception from makeInstance passes out of startup to the caller.
    throw_next = true;
    EXPECT_THROW(Reporter::startup(), std::runtime_error);
    give_none = true;
    // Startup can be repeated after the failed one; give_none lets it reach STATE_STARTED with no
    // instance, so the next report tries construction again.
    Reporter::startup();  // started, but no instance yet
    give_none = false;
    throw_next = true;
    GW_EVENT e = event_with_id(EVENT_DEBUG);
    EXPECT_THROW(Reporter::reportEvent(e), std::runtime_error);
    // After the throw, this report retries construction, which now succeeds, and delivers one
    // event.
    Reporter::reportEvent(e);  // would hang if the lock had been kept
    ASSERT_EQ(current->events.size(), 1u);
    EXPECT_EQ(Reporter::state(), Reporter::STATE_STARTED);
    Reporter::shutdown();
}

TEST(EvrepModelReporterCreateEvent, ByKind)
{
    GW_EVENT scan =
        Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, GW_DETECTION, AUD_ADMIN, EVENT_CI_VIRUS_FOUND,
                              Reason_NotFound, "QdaConn::Scan", "EICAR-Test");
    // The const overload is used so the check does not itself create a scan context; the non-const
    // getter makes the member when it is absent, as the codec tests rely on.
    ASSERT_NE(std::as_const(scan).getScanContext(), nullptr);
    // For the scan kind the last text becomes the scan rule; the user was never set, so the given
    // default "-" comes back.
    EXPECT_STREQ(scan.getScanContext()->getAnsiScanRule(""), "EICAR-Test");
    EXPECT_STREQ(scan.getScanContext()->getAnsiUser("-"), "-");
    EXPECT_EQ(scan.getScanContext()->m_ActionTaken, GW_ACTION_SUCCESS);
    EXPECT_EQ(scan.m_EventContext.m_Severity, GW_DETECTION);
    // AUD_ADMIN is stored as the plain int 1.
    EXPECT_EQ(scan.m_intendedAudience, 1);
    EXPECT_EQ(scan.m_EventID, EVENT_CI_VIRUS_FOUND);
    char loc[64];
    // The code location text goes into the property bag, not into a context.
    EXPECT_TRUE(scan.m_PropertyBag.Get(EPROP_CODE_LOCATION, loc, sizeof loc, ""));
    EXPECT_STREQ(loc, "QdaConn::Scan");

    GW_EVENT mgmt = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT,
                                          EVENT_AUTH_ERROR, Reason_NotFound, "AuthConn::Check", "ignored");
    ASSERT_NE(std::as_const(mgmt).getManagementContext(), nullptr);
    // For the management kind the reason fills m_iReasonID, the last text is dropped and no scan
    // member is made.
    EXPECT_EQ(mgmt.getManagementContext()->m_iReasonID, Reason_NotFound);
    EXPECT_EQ(mgmt.m_ScanContext, nullptr);

    GW_EVENT stats = Reporter::createEvent(GW_EVENT::STATS_CONTEXT, GW_STATS, AUD_ADMIN, EVENT_STATS,
                                           Reason_Null, "x", "");
    EXPECT_EQ(stats.m_iUnionDiscriminant, GW_EVENT::STATS_CONTEXT);
    ASSERT_NE(std::as_const(stats).getStatsContext(), nullptr);

    GW_EVENT none =
        Reporter::createEvent(GW_EVENT::UNDECIDED, GW_DEBUG, AUD_ADMIN, EVENT_DEBUG, Reason_Null, "x", "");
    EXPECT_EQ(none.m_iUnionDiscriminant, GW_EVENT::UNDECIDED);
    // A discriminant outside the known kinds falls back to UNDECIDED, and null texts are accepted.
    GW_EVENT odd = Reporter::createEvent(static_cast<GW_EVENT::GW_UNION_DISCRIMINANT>(9), GW_DEBUG, AUD_ADMIN,
                                         EVENT_DEBUG, Reason_Null, nullptr, nullptr);
    EXPECT_EQ(odd.m_iUnionDiscriminant, GW_EVENT::UNDECIDED);
}

// Probe - a recipient that records where the dispatcher says it is.
class Probe : public AbstractReporter {
public:
    // Both are held by reference, so the dispatcher and the log must outlive the Probe.
    Probe(const ReportDispatcher &d, std::vector<std::string> &log) : d_(d), log_(log) {}
    // Reading the dispatcher during delivery records its 1-based position and the name the
    // recipient was registered with.
    void report(const GW_EVENT &) override { log_.push_back(std::to_string(d_.at()) + ":" + d_.atName()); }

private:
    const ReportDispatcher &d_;
    std::vector<std::string> &log_;
};

TEST(EvrepModelReporterChain, DispatcherCallsInOrder)
{
    ReportDispatcher d;
    std::vector<std::string> log;
    Probe a(d, log), b(d, log), c(d, log);
    d.registerReporter(a, "log");
    d.registerReporter(b, "ipc");
    // A null name is allowed and reads back as an empty text, giving "3:".
    d.registerReporter(c, nullptr);
    EXPECT_EQ(d.at(), 0);
    EXPECT_STREQ(d.atName(), "");
    d.report(GW_EVENT());
    // Recipients are called in registration order, at() counting from 1; afterwards it returns to
    // 0 with an empty name.
    EXPECT_EQ(log, (std::vector<std::string>{"1:log", "2:ipc", "3:"}));
    EXPECT_EQ(d.at(), 0);
    EXPECT_STREQ(d.atName(), "");
}

// Table - a translation table with a few entries.
class Table : public TranslationTableBase {
public:
    // Only EVENT_CI_VIRUS_FOUND gets a text here.
    Table() { item(EVENT_CI_VIRUS_FOUND, "Virus found"); }
};

// Notes - a notifier that keeps the texts.
class Notes : public AbstractNotifier {
public:
    void report(const GW_EVENT &event, std::string text) override
    {
        // Each line is the numeric id, a space and the translated text, for example "18100 Virus
        // found".
        lines.push_back(std::to_string(event.m_EventID) + " " + text);
    }
    std::vector<std::string> lines;
};

TEST(EvrepModelReporterChain, TranslatingReporter)
{
    // Nothing is delivered until both a translator and a notifier are set.
    TranslatingReporter t;
    Table table;
    Notes notes;
    t.report(event_with_id(EVENT_CI_VIRUS_FOUND));  // neither set: nothing
    t.useTranslator(&table);
    t.report(event_with_id(EVENT_CI_VIRUS_FOUND));  // no notifier: nothing
    t.useNotifier(&notes);
    t.report(event_with_id(EVENT_CI_VIRUS_FOUND));
    // EVENT_DEBUG (19000) is in range but has no entry, so translation succeeds with an empty text
    // and the notifier still gets "19000 ".
    t.report(event_with_id(EVENT_DEBUG));  // known id with an empty text
    // 40000 is out of range, so translation fails and the notifier is skipped, leaving two lines.
    t.report(event_with_id(40000));        // unknown id: the notifier is not called
    EXPECT_EQ(notes.lines, (std::vector<std::string>{"18100 Virus found", "19000 "}));
}

TEST(EvrepModelReporterChain, ConcreteFilterRules)
{
    // Builds an event with the given id, severity and audience, the audience stored as int.
    auto ev = [](int id, unsigned sev, unsigned aud) {
        GW_EVENT e = event_with_id(id);
        e.m_EventContext.m_Severity = sev;
        e.m_intendedAudience = static_cast<int>(aud);
        return e;
    };
    GW_FILTER f;
    // A default GW_FILTER passes nothing, even an event with severity GW_ALL.
    EXPECT_FALSE(ConcreteFilter(f).filter(ev(1, GW_ALL, 15)));  // wants nothing
    f.m_fSeverity = GW_ALL;
    f.m_fAudience = GW_ALL;
    EXPECT_TRUE(ConcreteFilter(f).filter(ev(1, 1, 1)));  // wants everything
    // With both masks at GW_ALL, a severity of 0 or an audience of 0 is enough to reject the
    // event.
    EXPECT_FALSE(ConcreteFilter(f).filter(ev(1, 0, 1)));
    EXPECT_FALSE(ConcreteFilter(f).filter(ev(1, 1, 0)));
    f.m_eventAlways = {7};
    f.m_eventNever = {7, 8};
    // An id in m_eventAlways passes with severity and audience 0, even though it is also in
    // m_eventNever, so the always list is checked first.
    EXPECT_TRUE(ConcreteFilter(f).filter(ev(7, 0, 0)));
    // An id only in m_eventNever is rejected even though its severity and audience would pass.
    EXPECT_FALSE(ConcreteFilter(f).filter(ev(8, 1, 1)));
    // getFilter returns the rules the filter was built from, lists included.
    EXPECT_EQ(ConcreteFilter(f).getFilter().m_eventNever, (std::list<int>{7, 8}));
}

TEST(EvrepModelReporterChain, ModeSettingFilterSetsFlags)
{
    // Every flag is preset to a nonzero value so the test shows which ones construction
    // overwrites.
    DebugMode = 5;
    StatsMode = DetailMode = DetectionMode = TraceMode = ErrorMode = 7;
    GW_FILTER f;
    f.m_eventAlways = {EVENT_DEBUG};
    // With no severity bits and EVENT_DEBUG in the always list, construction sets TraceMode 2 and
    // ErrorMode 1, clears the other three and leaves DebugMode at 5.
    ModeSettingFilter m(f);
    EXPECT_EQ(TraceMode, 2);
    EXPECT_EQ(StatsMode, 0);
    EXPECT_EQ(DetailMode, 0);
    EXPECT_EQ(DetectionMode, 0);
    EXPECT_EQ(ErrorMode, 1);
    EXPECT_EQ(DebugMode, 5);  // not touched

    GW_FILTER g;
    g.m_fSeverity = GW_STATS | GW_INFORMATIONAL | GW_DETECTION;
    // These three severity bits give StatsMode 4, DetailMode 8 and DetectionMode 16, and without
    // EVENT_DEBUG in the always list TraceMode drops to 0.
    ModeSettingFilter n(g);
    EXPECT_EQ(StatsMode, 4);
    EXPECT_EQ(DetailMode, 8);
    EXPECT_EQ(DetectionMode, 16);
    EXPECT_EQ(TraceMode, 0);
    // DebugMode is process-wide, so it is reset for whatever runs next.
    DebugMode = 0;
}

}  // namespace
