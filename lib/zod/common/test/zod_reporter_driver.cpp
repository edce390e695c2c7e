/* zod_reporter_driver - a test program with the proxies' reporter: raises a
 * management event and a scan event through Reporter and prints the mode
 * flags after start-up ("modes E D status") and after the events ("after
 * E D status").  Its log goes to the log
 * daemon's socket (--socket); the dispatcher comes from ipcclient.cfg below
 * TARVENS, the texts from $UISTATIC. */
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Reporter.h"
#include "ZOD_Reporter.h"
#include "logging.h"
#include "zod_logging_env.h"

using evrep::AbstractReporter;
using evrep::AUD_MAINT;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_ATTENTION;
using evrep::GW_EVENT;
using evrep::GW_WARNING;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::Log;
using zod::LogCommon;
using zod::ZOD_Reporter;

using logclient::log_set_socket_path;

namespace {
ZOD_Reporter *g_reporter = nullptr;
}

AbstractReporter *Reporter::makeInstance()
{
    g_reporter = new ZOD_Reporter();
    g_reporter->startup();
    return g_reporter;
}

int main(int argc, char **argv)
{
    std::string pause;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--socket")
            log_set_socket_path(argv[i + 1]);
        if (std::string(argv[i]) == "--pause")
            pause = argv[i + 1];
    }
    auto env = std::make_shared<TestLogEnvironment>();
    LogCommon::SetEnvironment(env);
    {
        Log log(255);
        log.ReadLogConfig();
        Reporter::startup();
        std::printf("modes %d %d %d\n", ErrorMode.load(), DetectionMode.load(),
                    g_reporter ? static_cast<int>(g_reporter->filterStatus()) : 0);
        std::fflush(stdout);
        // --pause: wait (at most 20 s) until the file exists, so that a test
        // can bring the dispatcher up between start-up and the events.
        for (int i = 0; !pause.empty() && access(pause.c_str(), F_OK) != 0 && i < 2000; i++)
            usleep(10000);

        GW_EVENT mgmt =
            Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT, EVENT_CONFIG_BADCONFIG,
                                  Reason_ReadError, "AuthConn::AuthRecv", nullptr);
        mgmt.m_PropertyBag.Set(EPROP_ATTRIBUTE, "timeout");
        Reporter::reportEvent(mgmt);
        GW_EVENT scan = Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, GW_ATTENTION, AUD_MAINT, EVENT_CI_FOUND,
                                              Reason_Null, "Scan::Run", "EICAR");
        scan.getScanContext()->setUser("bob");
        Reporter::reportEvent(scan);
        std::printf("after %d %d %d\n", ErrorMode.load(), DetectionMode.load(),
                    g_reporter ? static_cast<int>(g_reporter->filterStatus()) : 0);
        Reporter::shutdown();
    }
    return 0;
}
