// Shared helpers of the connection-framework tests: loopback listeners and
// a proxy timeout that the tests can drive short.
#ifndef ZOD_CONN_TEST_FIXTURE_H
#define ZOD_CONN_TEST_FIXTURE_H

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ProxyCommon.h"

namespace zodconn_test {

/* Proc - the process object of the test program (made once, kept). */
inline zod::ProxyCommon &Proc()
{
    static zod::ProxyCommon *proc = new zod::ProxyCommon();
    return *proc;
}

/* SetProxyTimeouts - the proxy's "timeout" and "connect-timeout", seconds. */
inline void SetProxyTimeouts(int timeout, int connectTimeout)
{
    Proc().ProxyTimeout = timeout;
    Proc().ProxyConnectTimeout = connectTimeout;
}

inline sockaddr_in Loopback(uint16_t port = 0, const char *ip = "127.0.0.1")
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

/* Listener - a loopback listening socket with a kernel-chosen port. */
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback();
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 16);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    /* AcceptOne - the next accepted descriptor (caller closes it). */
    int AcceptOne(sockaddr_in *peer = nullptr)
    {
        sockaddr_in p;
        socklen_t len = sizeof p;
        int a = accept(fd, reinterpret_cast<sockaddr *>(&p), &len);
        if (peer)
            *peer = p;
        return a;
    }
};

/* ClosedPort - a loopback port that nothing listens on. */
inline uint16_t ClosedPort()
{
    Listener l;
    return l.port;  // closed again when l goes
}

}  // namespace zodconn_test

#endif
