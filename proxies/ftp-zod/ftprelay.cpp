/* ftprelay - the FTP proxy program: its own tuning of the framework, then
 * the framework's RunProxy.  Also the event library's link-time hook
 * Reporter::makeInstance (the proxy reporter). */
#include <memory>

#include "FtpProxy.h"
#include "ProxyGlobals.h"
#include "ServiceLoop.h"
#include "ZOD_Reporter.h"

using evrep::AbstractReporter;
using evrep::Reporter;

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

/* main - tune, then run the FTP proxy. */
int main(int argc, char **argv)
{
    MaxFdsPerConnection = 7;
    ServiceType = SVC_TCP;
    patchlevel = 6;
    return RunProxy(
        "FTP proxy", [] { return std::make_unique<ftpzod::FtpProxy>(); }, argc, argv);
}
