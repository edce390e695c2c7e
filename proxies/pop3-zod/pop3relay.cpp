/* pop3relay - the POP3 proxy program: tunes the framework, names itself to
 * the event library and hands control to the process tree.  Also the event
 * library's link-time hook Reporter::makeInstance (the proxy reporter). */
#include <syslog.h>

#include <cstring>

#include "Pop3Proxy.h"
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
    MaxFdsPerConnection = 4;
    ServiceType = SVC_TCP;
    ver_str = kVersion;
    patchlevel = 0;
    strncpy(Reporter::c_szSubSystemName, "POP3 proxy", sizeof Reporter::c_szSubSystemName - 1);
    strncpy(Reporter::c_szSubSystemVersion, ver_str, sizeof Reporter::c_szSubSystemVersion - 1);
    auto *proxy = new Pop3Proxy();
    int rc = proxy->Start(argc, argv);
    delete proxy;
    return rc == 0 ? 0 : 1;
}
