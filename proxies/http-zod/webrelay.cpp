/* webrelay - the HTTP proxy program: tunes the framework, names itself to
 * the event library and hands control to the process tree.  Also the two
 * link-time hooks the framework calls: CreateNewConnection (one HTTPConn
 * per accepted socket) and Reporter::makeInstance (the proxy reporter). */
#include <syslog.h>

#include <cstring>

#include "CoreEvents.h"
#include "HTTPConn.h"
#include "HTTPProxy.h"
#include "ProxyGlobals.h"
#include "ServiceLoop.h"
#include "ZOD_Reporter.h"

static const char kVersion[] = "Brackwell r310 Appliance (R) V2.5 / BW_5_5_HF_Linux_20020722_1630";

/* CreateNewConnection - a new session for SVC_TCP, none otherwise. */
Connection *CreateNewConnection(SERVICE_TYPE type)
{
    Connection *conn = nullptr;
    const char *instance = "";
    if (type == SVC_TCP) {
        conn = new HTTPConn();
        instance = "TCPSvc";
    } else if (ErrorMode) {
        RaiseMgmtEvent(EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_Range, "CreateNewConnection",
                       {{EPROP_INDEX, static_cast<int>(type)}});
    }
    if (DebugMode && DetailMode)
        RaiseMgmtEvent(EVENT_SVC_INFO, GW_INFORMATIONAL, AUD_ADMIN, Reason_Unknown, "CreateNewConnection",
                       {{EPROP_ATTRIBUTE, "PlugInstance"},
                        {EPROP_STATE, instance},
                        {EPROP_IDENTITY, static_cast<long>(reinterpret_cast<uintptr_t>(conn))}});
    return conn;
}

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
