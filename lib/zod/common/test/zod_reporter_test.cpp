// The proxy event reporter: the log line of each kind of event, its
// priority, and the modes chosen when no dispatcher answers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ZOD_Reporter.h"
#include "logging.h"
#include "zod_logging_env.h"

using evrep::AbstractNotifier;
using evrep::AbstractReporter;
using evrep::AUD_MAINT;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_WARNING;
using evrep::PropEnum;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::Reporter;
using evrep::ReportingIsOk;
using evrep::TranslationTableBase;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::LogCommon;
using zod::LogSpecific;
using zod::TallyNotifier;
using zod::TallyTranslatingReporter;
using zod::ZOD_Reporter;

// The test binary's own definition of the reporter factory hands out no instance; each test builds
// the reporter or notifier it checks itself.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

// Translates every event, reason and property code to text built from its number, except one code
// of each kind, for which it reports failure so that the untranslated paths are exercised.
class FakeTranslator : public TranslationTableBase {
public:
    bool translateEvent(ReportableEvent code, std::string &text) const override
    {
        if (code == EVENT_CI_ERROR)
            return false;
        text = "Event " + std::to_string(code);
        return true;
    }
    bool translateReason(Reason code, std::string &text) const override
    {
        if (code == Reason_Null)
            return false;
        text = "Reason " + std::to_string(code);
        return true;
    }
    bool translateProperty(PropEnum code, std::string &text) const override
    {
        if (code == EPROP_FILENAME)
            return false;
        text = "P" + std::to_string(code) + ": ";
        return true;
    }
};

// Keeps each text the reporter hands to the notifier, in order, so the whole sequence of lines can
// be compared in one expectation.
class Capture : public AbstractNotifier {
public:
    void report(const GW_EVENT &, std::string text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

/* CapturingLog - a log object that keeps what SendLog writes. */
class CapturingLog : public LogCommon {
public:
    CapturingLog() : LogCommon(255) {}
    // Formats the record as it would be printed and keeps it with its priority and event; output
    // longer than the 1023 characters the buffer holds is cut by vsnprintf.
    int WriteLog(int priority, events event, const LogSpecific &, const char *format, va_list args) override
    {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        written.push_back({priority, event, text});
        return 0;
    }
    void SysLog(int, const char *, va_list) override {}
    struct Entry {
        int priority;
        events event;
        std::string text;
    };
    std::vector<Entry> written;
};

}  // namespace

// Six reports give four expected lines: the event whose code has no translation and the management
// event whose reason has none add nothing. In the first line the untranslated filename property
// and the property set to "beyond the range" are absent, while the location shows as P2; scan
// events list P24 to P28 even when empty, and the rule and user set between the two scan reports
// fill P25 and P28.
TEST(ZodReporterLine, LinesOfEachKind)
{
    FakeTranslator tt;
    Capture capture;
    TallyTranslatingReporter tr;
    tr.useTranslator(&tt);
    tr.useNotifier(&capture);

    GW_EVENT mgmt =
        Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT, EVENT_CONFIG_BADCONFIG,
                              Reason_ReadError, "AuthConn::AuthRecv", nullptr);
    mgmt.m_PropertyBag.Set(EPROP_FILENAME, "untranslated");
    mgmt.m_PropertyBag.Set(EPROP_ATTRIBUTE, "timeout");
    mgmt.m_PropertyBag.Set(EPROP_DET_USER, "beyond the range");
    tr.report(mgmt);

    GW_EVENT scan = Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, 64, AUD_MAINT, EVENT_CI_FOUND, Reason_Null,
                                          "x", nullptr);
    tr.report(scan);
    scan.getScanContext()->setScanRule("EICAR");
    scan.getScanContext()->setUser("bob");
    tr.report(scan);

    GW_EVENT bare;
    bare.m_EventID = EVENT_CONFIG_OK;
    tr.report(bare);

    GW_EVENT untranslatedEvent = mgmt;
    untranslatedEvent.m_EventID = EVENT_CI_ERROR;
    tr.report(untranslatedEvent);
    GW_EVENT untranslatedReason = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT,
                                                        EVENT_CONFIG_OK, Reason_Null, "x", nullptr);
    tr.report(untranslatedReason);

    std::string r = std::to_string(Reason_ReadError);
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 "Event 11502,Reason " + r + ",P2: AuthConn::AuthRecv,P8: timeout",
                                 "Event 18002,,P24: ,P25: ,P26: ,P27: ,P28: ",
                                 "Event 18002,,P24: ,P25: EICAR,P26: ,P27: ,P28: bob",
                                 "Event 11000,",
                             }));
}

// A warning is logged at priority 5 and severity 64 at priority 4; the text with conversion marks
// comes back unchanged, so it reaches the log as data rather than as the format.
TEST(ZodReporterLine, NotifierPriorityAndTextAsData)
{
    CapturingLog log;
    TallyNotifier notifier;
    GW_EVENT warning;
    warning.m_EventID = EVENT_CONFIG_BADCONFIG;
    warning.m_EventContext.m_Severity = GW_WARNING;
    notifier.report(warning, "text with %s and %n");
    GW_EVENT attention = warning;
    attention.m_EventContext.m_Severity = 64;
    notifier.report(attention, "attention");
    ASSERT_EQ(log.written.size(), 2u);
    EXPECT_EQ(log.written[0].priority, 5);
    EXPECT_EQ(log.written[0].event, 11502);
    EXPECT_EQ(log.written[0].text, "text with %s and %n");
    EXPECT_EQ(log.written[1].priority, 4);
}

// With the client settings pointing at port 1 on the local host, startup finds no dispatcher: the
// filter status is a guess with error and detection events both on, and reporting is not marked
// working. After the reporter is destroyed no dispatcher is left installed.
TEST(ZodReporter, WithoutDispatcherErrorsAndDetectionsOnly)
{
    // TARVENS names a private tree whose client settings point at a port
    // where nothing listens.
    const char *root = std::getenv("TARVENS");
    ASSERT_NE(root, nullptr);
    std::filesystem::create_directories(std::string(root) + "/usr/local/etc");
    std::ofstream(std::string(root) + "/usr/local/etc/ipcclient.cfg")
        << "[General]\nServer=127.0.0.1\nCommunicationsPort=1\nReadTimeout=1\n";
    // Both modes and the reporting flag start at zero, so the values the expectations check can
    // only come from startup.
    ErrorMode = DetectionMode = 0;
    ReportingIsOk = 0;
    // The log object is made before the reporter and lives past its scope.
    auto log = std::make_unique<CapturingLog>();
    {
        ZOD_Reporter reporter;
        reporter.startup();
        EXPECT_EQ(reporter.filterStatus(), ZOD_Reporter::FS_GUESSED);
        EXPECT_EQ(ErrorMode, 1);
        EXPECT_EQ(DetectionMode, 1);
        EXPECT_EQ(ReportingIsOk, 0);
        GW_EVENT e = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT,
                                           EVENT_CONFIG_BADCONFIG, Reason_ArgCount, "here", nullptr);
        reporter.report(e);  // still no dispatcher: the guess stays
        EXPECT_EQ(reporter.filterStatus(), ZOD_Reporter::FS_GUESSED);
    }
    EXPECT_EQ(ZOD_Reporter::swapDispatcher(nullptr), nullptr);
}
