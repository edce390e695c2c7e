// zod_policy_driver - one client connection through the access policy, as
// the end-to-end tests need it.
//   zod_policy_driver NAME SOURCE [DEST:PORT ...]
// Loads the configuration of proxy NAME from the zazazed-table below
// $TARVENS, listens on an ephemeral port, connects to it from SOURCE (the
// client socket is bound to that address), and runs the connection check
// on the accepted stream while a connection is the thread's active log
// context.  Then each destination is checked, twice (the second answer
// comes from the destination cache).  Prints one line:
//   conn=0|1 src=A host=H label=L number=N level=V dest=0|1 ...
// An exception prints "exception <class> <code> <message>" and exits 1.
// With the proxy's "logging" set to "slf", a log record "connection
// permitted" or "connection denied" goes to the log daemon's socket after
// the connection check, carrying the connection's rule details.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <syslog.h>
#include <string>

#include "ConnConfig.h"
#include "Connection.h"
#include "FWExceptions.h"
#include "MTSafe.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "TCPStream.h"
#include "ThreadRunner.h"
#include "logging.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::ConnConfig;
using zod::Connection;
using zod::FWExceptionLogSink;
using zod::Log;
using zod::LogCommon;
using zod::LogSpecific;
using zod::MakeFrameworkLogEnvironment;
using zod::MTSafe;
using zod::ProxyCommon;
using zod::SendLog;
using zod::ServiceType;
using zod::SVC_TCP;
using zod::TCPStream;
using zod::ThreadRunner;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

/* client_from - a socket bound to source and connected to 127.0.0.1:port. */
int client_from(const char *source, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &src.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
        perror("bind source");
        exit(2);
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = src.sin_addr.s_addr;  // every test address is local
    if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        perror("connect");
        exit(2);
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s NAME SOURCE [DEST:PORT ...]\n", argv[0]);
        return 2;
    }
    ServiceType = SVC_TCP;
    FWExceptionLogSink = [](int, const char *line) { fprintf(stderr, "log: %s\n", line); };
    auto *proxy = new ProxyCommon();
    proxy->ProxyName = argv[1];
    if (proxy->ConfigureProxy() != 0) {
        fprintf(stderr, "configuration failed\n");
        return 2;
    }
    MTSafe::Current();
    // The log reads the table and the thread's connection, as in a proxy.
    LogCommon::SetEnvironment(MakeFrameworkLogEnvironment());
    auto log = std::make_unique<Log>(255);
    log->ReadLogConfig();

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(lfd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    listen(lfd, 4);
    socklen_t len = sizeof any;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&any), &len);
    int cfd = client_from(argv[2], ntohs(any.sin_port));
    int afd = accept(lfd, nullptr, nullptr);

    int rc = 0;
    {
        TCPStream stream(afd);
        Connection conn;
        ThreadRunner::SetActiveLogContext(&conn);
        try {
            // As a protocol connection does: the outputs are its own fields.
            std::string &srcIP = conn.SrcIPAddr, &srcHost = conn.SrcHost, &dest = conn.DestHost;
            uint16_t destPort = 0;
            ConnConfig &config = conn.Config;
            bool ok = config.ConnPermitted(&stream, srcIP, srcHost, dest, destPort);
            SendLog(LOG_NOTICE, EVNT_CONN_OK, "connection %s", ok ? "permitted" : "denied");
            const LogSpecific &d = conn.StoredRuleInfo;
            printf("conn=%d src=%s host=%s label=%s number=%s level=%d", ok ? 1 : 0, srcIP.c_str(),
                   srcHost.c_str(), d.m_sRuleLabel.c_str(), d.m_sRuleNumber.c_str(),
                   static_cast<int>(d.m_iLogLevel));
            for (int i = 3; i < argc; ++i) {
                std::string arg = argv[i];
                size_t colon = arg.rfind(':');
                std::string host = arg.substr(0, colon);
                auto port = static_cast<uint16_t>(atoi(arg.c_str() + colon + 1));
                bool first = config.DestPermitted(srcIP, host, port);
                bool again = config.DestPermitted(srcIP, host, port);
                printf(" %s=%d", arg.c_str(), first ? 1 : 0);
                if (again != first)
                    printf("(cache:%d)", again ? 1 : 0);
            }
            printf("\n");
        } catch (const ZOD_ConfigException &e) {
            printf("exception config %d %s\n", e.ErrCode, e.msg.c_str());
            rc = 1;
        } catch (const ZOD_FWException &e) {
            printf("exception framework %d %s\n", e.ErrCode, e.msg.c_str());
            rc = 1;
        }
        ThreadRunner::SetActiveLogContext(nullptr);
    }
    close(cfd);
    close(lfd);
    log.reset();  // delivers what is queued
    fflush(stdout);
    _exit(rc);  // the process object's threads and tables go with the process
}
