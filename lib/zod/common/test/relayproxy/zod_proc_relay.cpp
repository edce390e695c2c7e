/* zod_proc_relay - a protocol program over the proxy framework, built for
 * the tests of the process tree.  Each client connection is relayed byte
 * for byte to the upstream named by the proxy's "relay-to HOST PORT" rule.
 *
 * Environment knobs (tests only): ZOD_PROC_RELAY_MAX_FDS sets the
 * descriptor budget of a process, ZOD_PROC_RELAY_FDS_PER_CONN the
 * descriptors counted per connection.  Exit status: 0 after a good start
 * or an orderly end, 1 and the reason on standard error otherwise. */
#include "Connection.h"
#include "FWExceptions.h"
#include "Proxy.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "Rule.h"
#include "ServiceLoop.h"
#include "StartupReport.h"
#include "TCPStream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::Connection;
using zod::MaxFdsPerConnection;
using zod::MaxFdsPerProcess;
using zod::patchlevel;
using zod::Proxy;
using zod::ProxyCommon;
using zod::ProxyConfig;
using zod::Rule;
using zod::SERVICE_TYPE;
using zod::ServiceType;
using zod::StartupReport;
using zod::SVC_TCP;
using zod::TCPStream;
using zod::ver_str;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

/* pump - move what is readable from one socket to the other; false at
 * end of data or on an error. */
bool pump(int from, int to)
{
    char buf[16384];
    ssize_t r = recv(from, buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (r <= 0)
        return false;
    char *p = buf;
    while (r > 0) {
        ssize_t w = send(to, p, static_cast<size_t>(r), MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd pf{to, POLLOUT, 0};
            poll(&pf, 1, 1000);
            continue;
        }
        if (w <= 0)
            return false;
        p += w;
        r -= w;
    }
    return true;
}

/* RelayConn - one relayed client. */
class RelayConn : public Connection {
public:
    RelayConn() = default;
    ~RelayConn() override { delete upstream; }

    /* Start - connect upstream (a failure throws), then relay both ways
     * until either side ends. */
    int Start() override
    {
        std::string host;
        uint16_t port = 0;
        if (ProxyConfig *cfg = ProxyCommon::GetCurrentConfig()) {
            Rule rule;
            if (cfg->GetProxyRule("relay-to", rule) && rule.GetValues().size() == 2) {
                host = rule.GetValues()[0];
                port = static_cast<uint16_t>(atoi(rule.GetValues()[1].c_str()));
            }
            cfg->Dereference();
        }
        if (host.empty())
            throw ZOD_ConfigException(-1, "relay-to needs a host and a port", 0);
        upstream = new TCPStream(host, port, false, false);
        int client = GetSrcStream()->GetSocket();
        int server = upstream->GetSocket();
        /* Each direction ends on its own: an end of data from one side is
         * passed on as a half-close, and the relay ends when both are done. */
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents)
                    continue;
                int to = i == 0 ? server : client;
                if (!pump(fds[i].fd, to)) {
                    ::shutdown(to, SHUT_WR);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        ::shutdown(client, SHUT_RDWR);
        return 1;
    }

private:
    TCPStream *upstream = nullptr;
};

/* env_number - a positive number from the environment, or fallback. */
int env_number(const char *name, int fallback)
{
    const char *v = getenv(name);
    int n = v ? atoi(v) : 0;
    return n > 0 ? n : fallback;
}

}  // namespace

/* RelayProxy - the process object whose connections are relays. */
class RelayProxy : public Proxy {
public:
    /* CreateNewConnection - a relay for every TCP client. */
    Connection *CreateNewConnection(SERVICE_TYPE type) override
    {
        if (type != SVC_TCP)
            return nullptr;
        return new RelayConn();
    }
};

int main(int argc, char **argv)
{
    ServiceType = SVC_TCP;
    MaxFdsPerConnection = static_cast<int16_t>(env_number("ZOD_PROC_RELAY_FDS_PER_CONN", 2));
    MaxFdsPerProcess = static_cast<int16_t>(env_number("ZOD_PROC_RELAY_MAX_FDS", 920));
    ver_str = "Brackwell r310 Appliance test relay ";
    patchlevel = 0;
    snprintf(Reporter::c_szSubSystemName, sizeof Reporter::c_szSubSystemName, "%s", "Test relay");
    snprintf(Reporter::c_szSubSystemVersion, sizeof Reporter::c_szSubSystemVersion, "%s", ver_str);
    int rc;
    std::string name = "zod_proc_relay";
    try {
        RelayProxy proxy;
        rc = proxy.Start(argc, argv);
        if (!proxy.ProxyName.empty())
            name = proxy.ProxyName;
    } catch (ZOD_FWException &e) {
        syslog(LOG_NOTICE, "Caught unknown exception, %s", e.FormatLine().c_str());
        StartupReport::Note(e.FormatLine());
        rc = -1;
    }
    if (rc != 0) {
        fprintf(stderr, "%s: start-up failed: %s\n", name.c_str(), StartupReport::Reason().c_str());
        return 1;
    }
    return 0;
}
