/* pop3relay - the POP3 proxy program: its own tuning of the framework, then
 * the framework's RunProxy.  Also the event library's link-time hook
 * Reporter::makeInstance (the proxy reporter). */
#include <memory>

#include "Pop3Proxy.h"
#include "ProxyGlobals.h"
#include "ServiceLoop.h"
#include "ZOD_Reporter.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using pop3zod::Pop3Proxy;

using zod::MaxFdsPerConnection;
using zod::patchlevel;
using zod::RunProxy;
using zod::ServiceType;
using zod::SVC_TCP;
using zod::ZOD_Reporter;

/* Reporter::makeInstance - the proxy reporter, started when it can be. */
AbstractReporter *Reporter::makeInstance()
{
    return ZOD_Reporter::makeStarted();
}

/* main - tune, then run the POP3 proxy. */
int main(int argc, char **argv)
{
    MaxFdsPerConnection = 4;
    ServiceType = SVC_TCP;
    patchlevel = 0;
    return RunProxy(
        "POP3 proxy", [] { return std::make_unique<Pop3Proxy>(); }, argc, argv);
}
