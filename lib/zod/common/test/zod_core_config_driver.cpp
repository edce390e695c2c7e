// zod_core_config_driver - runs a proxy's configuration step (load the
// zazazed-table below $TARVENS, read the standard settings, collect the
// bindings) for the name given, as the end-to-end tests need it.
//   zod_core_config_driver NAME [-port P ...]
// Prints "key=value" lines for the settings and "binding=a.b.c.d:port"
// lines, and each line the exception log would write as "log=...".
// Exits 0 when the configuration step succeeded, 1 when it failed.
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "Reporter.h"

#include <arpa/inet.h>
#include <cstdio>
#include <string>

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::FWExceptionLogSink;
using zod::MaxThreads;
using zod::ProxyCommon;
using zod::ServiceType;
using zod::SVC_TCP;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

/* print_log - the exception log, on standard output. */
void print_log(int, const char *line)
{
    printf("log=%s\n", line);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s NAME [-port P ...]\n", argv[0]);
        return 2;
    }
    FWExceptionLogSink = print_log;
    ServiceType = SVC_TCP;
    int rc;
    {
        ProxyCommon proxy;
        proxy.ProxyArgs.push_back(argv[0]);
        for (int i = 2; i < argc; ++i)
            proxy.ProxyArgs.push_back(argv[i]);
        if (proxy.ProcessArgs() != 0)
            return 1;
        proxy.ProxyName = argv[1];
        rc = proxy.ConfigureProxy();
        if (rc == 0) {
            printf("timeout=%d\n", ProxyCommon::GetProxyTimeout());
            printf("connect-timeout=%d\n", ProxyCommon::GetProxyConnectTimeout());
            printf("idle-timeout=%d\n", ProxyCommon::GetProxyIdleTimeout());
            printf("max-threads=%d\n", static_cast<int>(MaxThreads));
            printf("source-cache=%u\n", ProxyCommon::MasterConfig->GetSrcCacheSize());
            printf("tmp-directory=%s\n", ProxyCommon::GetProxyTmpDirectory().c_str());
            for (sockaddr_in *b : *ProxyCommon::GetSvcBindings())
                printf("binding=%s:%d\n", inet_ntoa(b->sin_addr), ntohs(b->sin_port));
        }
    }
    return rc == 0 ? 0 : 1;
}
