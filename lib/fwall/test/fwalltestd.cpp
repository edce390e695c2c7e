/* fwalltestd - a mail-side test daemon over the firewall-support library.
 *
 * "fwalltestd [-as name] -daemon port": for each connection, checks the
 * source against the "hosts" lines, selects its policy, logs one record and
 * writes one line to the client:
 *   result=<r> policy=<name> name=<logged name> pid=<pid> greeting=<value>
 * then waits until the client closes.  Something is also written to
 * standard error, which must never reach the client.
 * "fwalltestd [-as name] print": prints the name and standard settings. */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Reporter.h"
#include "fwall/access.h"
#include "fwall/daemon.h"
#include "fwall/log.h"

using evrep::AbstractReporter;
using evrep::Reporter;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

using namespace fwall;

/* serve - one connection on descriptors 0 and 1. */
static void serve()
{
    std::fprintf(stderr, "diagnostic on standard error\n");
    std::fflush(stderr);
    int result = permit_src_chk(0);
    int selected = -1;
    if (result == 0 && permit_confp)
        selected = get_policy(permit_confp);
    SetPolicy(connContext, result == 0 ? policy_name : "");
    LogEvent(EVNT_CONN_ACCEPTED, 0, "connection from %s, result %d, policy %s", proxy_riaddr, result,
             result == 0 ? policy_name : "-");
    cfgrec *g = cfg_get("greeting", proxy_confp);
    char line[1024];
    int n = std::snprintf(line, sizeof line, "result=%d selected=%d policy=%s name=%s pid=%d greeting=%s\n",
                          result, selected, result == 0 ? policy_name : "-", proxy_rladdr,
                          static_cast<int>(getpid()), g && g->argc > 0 ? g->argv[0] : "-");
    TimeWrite(1, line, n);
    char buf[256];
    while (TimeRead(0, buf, sizeof buf) > 0) {
    }
}

int main(int argc, char **argv)
{
    proxy_init(argc, argv);
    if (gPortName == nullptr) {
        if (argc > 0 && std::strcmp(argv[0], "print") == 0) {
            std::printf("name=%s timeout=%d child-limit=%d accept-count=%d policies=%d\n", proxy_name,
                        proxy_timeout, proxy_child_limit, proxy_accept_count, NumPolicies);
            return 0;
        }
        std::fprintf(stderr, "usage: fwalltestd [-as name] -daemon port | print\n");
        return 2;
    }
    int sock = listenSock;
    do {
        serve();
    } while ((sock = daemon_again(sock)) != 0);
    return 0;
}
