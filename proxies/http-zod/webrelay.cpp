/* webrelay - the HTTP proxy program: tunes the framework, names itself to
 * the event library and hands control to the process tree.  Also the
 * event library's link-time hook Reporter::makeInstance (the proxy
 * reporter). */
#include <syslog.h>

#include <cstring>

#include "CoreEvents.h"
#include "HTTPProxy.h"
#include "ProxyGlobals.h"
#include "ServiceLoop.h"
#include "ZOD_Reporter.h"
#include "logging.h"

static const char kVersion[] = "Brackwell r310 Appliance (R) V2.5 / BW_5_5_HF_Linux_20020722_1630";

/* Reporter::makeInstance - the proxy reporter, started when it can be. */
AbstractReporter *Reporter::makeInstance()
{
    auto *reporter = new ZOD_Reporter();
    try {
        reporter->startup();
    } catch (...) {
        syslog(LOG_ALERT, "%s", "Could not start up ZOD reporter");
    }
    return reporter;
}

/* main - tune, name, run. */
int main(int argc, char **argv)
{
    ServiceType = SVC_TCP_DPF;
    MaxConnsPerWorkerThread = 1;
    MaxLogQueue = 5000;
    DefaultTimeout = 300;
    ver_str = kVersion;
    patchlevel = 0;
    strncpy(Reporter::c_szSubSystemName, "HTTP proxy", sizeof Reporter::c_szSubSystemName - 1);
    strncpy(Reporter::c_szSubSystemVersion, ver_str, sizeof Reporter::c_szSubSystemVersion - 1);
    MaxFdsPerConnection = 4;
    auto *proxy = new HTTPProxy();
    int rc = proxy->Start(argc, argv);
    delete proxy;
    return rc == 0 ? 0 : 1;
}
