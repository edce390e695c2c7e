/* webrelay - the HTTP proxy program: its own tuning of the framework, then
 * the framework's RunProxy.  Also the event library's link-time hook
 * Reporter::makeInstance (the proxy reporter). */
#include <memory>

#include "HTTPProxy.h"
#include "ProxyGlobals.h"
#include "ServiceLoop.h"
#include "ZOD_Reporter.h"
#include "logging.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using httpzod::HTTPProxy;

using zod::DefaultTimeout;
using zod::MaxConnsPerWorkerThread;
using zod::MaxFdsPerConnection;
using zod::MaxLogQueue;
using zod::patchlevel;
using zod::RunProxy;
using zod::ServiceType;
using zod::SVC_TCP_DPF;
using zod::ZOD_Reporter;

/* Reporter::makeInstance - the proxy reporter, started when it can be. */
AbstractReporter *Reporter::makeInstance()
{
    return ZOD_Reporter::makeStarted();
}

/* main - tune, then run the HTTP proxy. */
int main(int argc, char **argv)
{
    ServiceType = SVC_TCP_DPF;
    MaxConnsPerWorkerThread = 1;
    MaxLogQueue = 5000;
    DefaultTimeout = 300;
    patchlevel = 0;
    MaxFdsPerConnection = 4;
    return RunProxy(
        "HTTP proxy", [] { return std::make_unique<HTTPProxy>(); }, argc, argv);
}
