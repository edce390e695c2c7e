// zod_conn_probe - drives the connection framework from end-to-end tests.
//
//   zod_conn_probe fetch HOST PORT PATH TIMEOUT CONNECT_TIMEOUT
//       GET PATH over a TCPStream; prints the reply.
//   zod_conn_probe transparent LISTEN_PORT TIMEOUT [FAKE_PORT]
//       accept one redirected client, print what GetConnAddrs found; with
//       FAKE_PORT, connect onward from the client's address (port FAKE_PORT)
//       and relay one request and its reply.
// Failures print "EXC <code> <message>" and exit 3.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "TCPStream.h"
#include "qfx_util.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::ProxyCommon;
using zod::ServiceType;
using zod::SVC_TCP;
using zod::TCPStream;
using zod::ZOD_FWException;

AbstractReporter *Reporter::makeInstance()
{
    // This definition of Reporter::makeInstance returns null.
    return nullptr;
}

namespace {

/* send_all - SendData until every byte is out; false on failure. */
bool send_all(TCPStream &s, const std::string &data)
{
    // SendData may send fewer bytes than asked. The count it reports moves the offset, and the
    // loop resumes from there.
    size_t off = 0;
    while (off < data.size()) {
        unsigned int sent = 0;
        // The const_cast is needed because SendData takes a non-const buffer. The last argument is
        // the wait in seconds.
        if (s.SendData(const_cast<char *>(data.data() + off), static_cast<unsigned>(data.size() - off), &sent,
                       1) != 0)
            return false;
        off += sent;
    }
    return true;
}

/* read_some - one RecvData; -1 on failure or limit. */
long read_some(TCPStream &s, std::string &into)
{
    char buf[4096];
    unsigned int got = 0;
    // A return of 0 with nothing read means end of data, which is why callers loop while the
    // result is positive.
    if (s.RecvData(buf, sizeof buf, &got, 1) != 0)
        return -1;
    into.append(buf, got);
    return got;
}

int fetch(char **argv)
{
    std::string host = argv[2], path = argv[4];
    // atoi gives 0 on a bad text, and the cast keeps only the low 16 bits.
    auto port = static_cast<uint16_t>(std::atoi(argv[3]));
    // This constructor resolves and connects, throwing ZOD_IOException on failure, which main
    // catches.
    TCPStream s(host, port, false, false);
    if (!send_all(s, "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n"))
        return 4;
    std::string reply;
    long n;
    while ((n = read_some(s, reply)) > 0) {
    }
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    // The exit code is 0 only when the reply ended at end of data. A failed or timed-out read
    // gives 5.
    return n == 0 ? 0 : 5;
}

int transparent(int argc, char **argv)
{
    qfx_init();
    TCPStream listener;
    listener.CreateSocket(false);
    int on = 1;
    // SO_REUSEADDR lets the port be bound again right after an earlier run.
    listener.SetSockOpt(SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&on), sizeof on);
    sockaddr_in any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    listener.Bind(reinterpret_cast<sockaddr *>(&any), sizeof any);
    listener.Listen(4);
    // "ready" tells the driving test that the socket listens and it may connect now.
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_ptr<TCPStream> client(listener.AcceptRedir(nullptr, nullptr));
    std::string srcIP, srcHost, destHost;
    uint16_t destPort = 0;
    sockaddr_in local;
    // GetConnAddrs returns whether the connection was redirected and fills in the source, the
    // original destination and the local address.
    bool redirected = client->GetConnAddrs(srcIP, srcHost, destHost, destPort, &local);
    std::printf("redirected=%d dest=%s:%u src=%s name=%s iface=%d conn=%d\n", redirected ? 1 : 0,
                destHost.c_str(), static_cast<unsigned>(destPort), srcIP.c_str(), srcHost.c_str(),
                client->GetInterface(), client->GetConnInterface());
    std::fflush(stdout);
    // Without FAKE_PORT, or without a redirect, only the report line is printed.
    if (argc < 5 || !redirected)
        return 0;
    auto fakePort = static_cast<uint16_t>(std::atoi(argv[4]));
    // The onward connect leaves from the client's own IP, with FAKE_PORT in network order, on the
    // interface the client's connection came in on.
    TCPStream server(destHost, destPort, srcIP, htons(fakePort), false, false, client->GetConnInterface());
    sockaddr_in mine;
    unsigned int len = sizeof mine;
    server.GetSockName(reinterpret_cast<sockaddr *>(&mine), &len);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &mine.sin_addr, text, sizeof text);
    std::printf("server-side from=%s:%u\n", text, ntohs(mine.sin_port));
    std::fflush(stdout);
    std::string request, reply;
    // Only one read of the request is relayed, while the reply is read until end of data.
    if (read_some(*client, request) <= 0 || !send_all(server, request))
        return 6;
    long n;
    while ((n = read_some(server, reply)) > 0) {
    }
    if (!send_all(*client, reply))
        return 7;
    std::printf("relayed %zu\n", reply.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    std::string cmd = argv[1];
    // The timeouts are set on a ProxyCommon that lives through the whole command and is deleted
    // only after it ends.
    ProxyCommon *proc = new ProxyCommon();
    ServiceType = SVC_TCP;
    // The code 2 remains for an unknown command or too few arguments.
    int rc = 2;
    try {
        if (cmd == "fetch" && argc >= 7) {
            proc->ProxyTimeout = std::atoi(argv[5]);
            proc->ProxyConnectTimeout = std::atoi(argv[6]);
            rc = fetch(argv);
        } else if (cmd == "transparent" && argc >= 4) {
            proc->ProxyTimeout = std::atoi(argv[3]);
            // The transparent command uses its one TIMEOUT for both I/O and connects.
            proc->ProxyConnectTimeout = std::atoi(argv[3]);
            rc = transparent(argc, argv);
        }
    } catch (const ZOD_FWException &e) {
        std::printf("EXC %d %s\n", e.ErrCode, e.msg.c_str());
        rc = 3;
    }
    std::fflush(stdout);
    delete proc;
    return rc;
}
