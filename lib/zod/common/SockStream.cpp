/* SockStream - socket operations and connect with a limit (see SockStream.h). */
#include "SockStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AsyncIO.h"
#include "Connection.h"
#include "ConnWait.h"
#include "FWExceptions.h"
#include "MTSafe.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "ThreadRunner.h"
#include "NetUtil.h"
#include "logging.h"

using evrep::DebugMode;

namespace zod {

// Sock -1 marks "no socket", which ShutdownWrite, the destructor and ReplaceWithFreshSocket all
// test before using the descriptor.
SockStream::SockStream() : Sock(-1), asyncConnect(false), lport(1023) {}

SockStream::~SockStream()
{
    // Give the records up before the socket goes: shutting it down makes it
    // ready, and the I/O thread must not complete an operation on a stream
    // that is half destroyed.
    SockStream::AsyncEnd();
    if (DebugMode)
        std::printf("SockStream::~SockStream 0x%lx, Sock = %d\n", reinterpret_cast<unsigned long>(this),
                    Sock);
    // A shutdown failure is only logged; the descriptor is still closed and Sock reset to -1, so
    // the socket is released exactly once.
    if (Sock >= 0) {
        if (shutdown(Sock, SHUT_RDWR) != 0 && DebugMode)
            std::printf("0x%lx shutdown error %d\n", reinterpret_cast<unsigned long>(this), errno);
        close(Sock);
        Sock = -1;
    }
}

int SockStream::ShutdownWrite()
{
    if (Sock < 0)
        return -1;
    int rc = shutdown(Sock, SHUT_WR);
    if (rc != 0 && DebugMode)
        std::printf("0x%lx Half-close shutdown write failed error %d\n",
                    reinterpret_cast<unsigned long>(this), errno);
    return rc;
}

void SockStream::SetSocket(int s)
{
    Sock = s;
    if (DebugMode)
        std::printf("SockStream::SetSocket 0x%lx, Sock = %d\n", reinterpret_cast<unsigned long>(this), s);
}

void SockStream::AsyncInit()
{
    // The connection's I/O thread is fetched only when none is held yet and a connection exists;
    // an already set thread is kept.
    if (!MyIoThread && MyConn)
        MyIoThread = MyConn->GetAsyncThread();
    AsyncIO::AsyncInit(Sock, this);
}

void SockStream::AsyncEnd()
{
    // With an I/O thread the thread gives up this stream's records; without one they are released
    // directly.
    if (MyIoThread)
        MyIoThread->AsyncEnd(this);
    else
        AsyncIO::ReleaseRecords(this);
}

void SockStream::AsyncRestart()
{
    // The old records are given up before new ones are made for the current Sock, e.g. after
    // ReplaceWithFreshSocket put a new descriptor in place.
    AsyncEnd();
    AsyncInit();
}

int SockStream::FakeBind(const std::string &BindIPAddr, uint16_t BindPort, sockaddr_in *DestAddr,
                         int Interface)
{
    sockaddr_in source, local;
    std::memset(&source, 0, sizeof source);
    std::memset(&local, 0, sizeof local);
    source.sin_family = AF_INET;
    source.sin_port = static_cast<in_port_t>(BindPort);  // stored as the caller gave it
    // inet_aton returns 0 for text that is no address, so the call fails with -1 before the NAT
    // device is touched.
    if (inet_aton(BindIPAddr.c_str(), &source.sin_addr) == 0)
        return -1;
    // The local side uses the wildcard address with the same port; the given address goes only
    // into the source.
    local.sin_family = AF_INET;
    local.sin_port = static_cast<in_port_t>(BindPort);
    local.sin_addr.s_addr = INADDR_ANY;
    return FakeBind(&local, DestAddr, &source, Interface);
}

int SockStream::FakeBind(sockaddr_in *localAddr, sockaddr_in *destAddr, sockaddr_in *sourceAddr,
                         int direction)
{
    return SockTransparency::FakeBind(Sock, localAddr, destAddr, sourceAddr, direction);
}

bool SockStream::GetDestHost(std::string &host, uint16_t &port)
{
    sockaddr_in peer;
    unsigned int len = sizeof peer;
    if (GetDestName(reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return false;
    port = ntohs(peer.sin_port);
    // A null text gives an empty host, but the call still returns true because the peer itself was
    // read.
    const char *text = MTSafe::Current()->SAFE_inet_ntoa(peer.sin_addr);
    host = text ? text : "";
    return true;
}

int SockStream::Bind(const sockaddr *name, unsigned int namelen)
{
    // Every non-zero result throws, so a return from here is always 0.
    int rc = bind(Sock, name, namelen);
    if (rc != 0)
        throw ZOD_IOException(errno, "SockStream unable to bind");
    return rc;
}

/* SockStream::ReplaceWithFreshSocket - a busy reserved port spoils the socket
 * for this attempt; the caller's next attempt needs a new one. */
bool SockStream::ReplaceWithFreshSocket()
{
    if (Sock >= 0)
        close(Sock);
    Sock = -1;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    SetSocket(s);
    return true;
}

void SockStream::Connect(const sockaddr *name, unsigned int namelen, bool ResvPort)
{
    // Non-blocking mode lets connect return EINPROGRESS at once, so the wait below can apply the
    // proxy's connect limit instead of the kernel's.
    if (fcntl(Sock, F_SETFL, O_NONBLOCK) != 0) {
        int e = errno;
        if (DebugMode) {
            std::perror("fcntl");
            std::printf("SockStream::Connect(): Unable to set socket to non-blocking mode, errno=%d.\n", e);
        }
        throw ZOD_IOException(e, "SockStream::Connect(): Unable to set socket to non-blocking mode");
    }
    if (connect(Sock, name, namelen) != 0) {
        int e = errno;
        // A busy or unavailable reserved local port makes this socket unusable for another
        // attempt.
        if (ResvPort && (e == EADDRNOTAVAIL || e == EADDRINUSE)) {
            if (DebugMode == 1) {
                SendLog(5, EVNT_SVC_INFO, "SockStream::Connect() from PrivPort failed errno=0d%d", e);
                // errno is restored because SendLog may change it, and perror reads errno.
                errno = e;
                std::perror("PrivPort connect");
                std::printf("Unable to connect from PrivPort errno=%d\n", e);
            }
            // Only a TCP service gets a fresh socket; any other service throws here.
            if (ServiceType != SVC_TCP)
                throw ZOD_IOException(e, "SockStream::Connect() FAILED cannot use ResvPort on NON TCP SVC");
            // e still holds the port error, so the check below throws after the replacement; the
            // fresh socket is left for the caller's next attempt.
            ReplaceWithFreshSocket();
        }
        // EISCONN counts as already connected and falls through to restoring blocking mode.
        if (e != EINPROGRESS && e != EISCONN) {
            if (DebugMode) {
                errno = e;
                std::perror("connect");
                std::printf("Unable to connect, errno=%d\n", e);
                std::printf("Error = %d, throwing exception.\n", e);
            }
            throw ZOD_IOException(e, "SockStream::Connect(): Unable to connect");
        }
        if (e == EINPROGRESS) {
            // Wait for the outcome, at most the connect limit.  Interrupted
            // waits resume with the time left (WaitFd); any other failure of
            // the wait itself gives up rather than spinning.
            int ready = WaitFd(Sock, POLLOUT, ProxyCommon::GetProxyConnectTimeout());
            // 0 means the limit passed with no outcome, reported with error 0; below 0 the wait
            // itself failed and errno is used.
            if (ready == 0)
                throw ZOD_IOException(0, "SockStream::Connect(): Unable to connect");
            if (ready < 0)
                throw ZOD_IOException(errno, "SockStream::Connect(): Unable to connect");
            int soerr = 0;
            socklen_t len = sizeof soerr;
            // SO_ERROR gives the result of the pending connect; if it cannot be read, getsockopt's
            // own errno is taken as the failure.
            if (getsockopt(Sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
                soerr = errno;
            if (soerr != 0)
                throw ZOD_IOException(soerr, "SockStream::Connect(): Unable to connect");
        }
    }
    // Reached only on success; every throw above leaves the socket non-blocking. The flags are
    // re-read so that only O_NONBLOCK is cleared.
    int flags = fcntl(Sock, F_GETFL);
    if (flags < 0) {
        int e = errno;
        if (DebugMode) {
            std::perror("fcntl");
            std::printf("SockStream::Connect(): Unable to get socket fcntl flags, errno=%d.\n", e);
        }
        throw ZOD_IOException(e, "SockStream::Connect() unable to re-get socket");
    }
    if (fcntl(Sock, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        if (DebugMode) {
            std::perror("fcntl");
            std::printf("SockStream::Connect(): Unable to set socket back to blocking mode, errno=%d.\n", e);
        }
        throw ZOD_IOException(e, "SockStream::Connect(): Unable to set back to blocking mode");
    }
}

int SockStream::SetSockOpt(int level, int name, char *value, int len)
{
    int rc = setsockopt(Sock, level, name, value, static_cast<socklen_t>(len));
    if (rc != 0)
        throw ZOD_IOException(errno, "SockStream, Unable to setsockopt");
    return rc;
}

int SockStream::GetSockOpt(int level, int name, char *value, unsigned int *len)
{
    // The length passes through a socklen_t for the system call and is written back only on
    // success, since a failure throws first.
    socklen_t l = *len;
    int rc = getsockopt(Sock, level, name, value, &l);
    if (rc != 0)
        throw ZOD_IOException(errno, "SockStream, Unable to getsockopt");
    *len = l;
    return rc;
}

int SockStream::GetSockName(sockaddr *name, unsigned int *len)
{
    socklen_t l = *len;
    int rc = getsockname(Sock, name, &l);
    if (rc != 0)
        throw ZOD_IOException(errno, "SockStream, Unable to getsockname");
    *len = l;
    return rc;
}

int SockStream::GetInterfaceName(sockaddr *name, unsigned int *len)
{
    socklen_t l = *len;
    // Same call as GetSockName; only the exception text differs.
    int rc = getsockname(Sock, name, &l);
    if (rc != 0)
        throw ZOD_IOException(errno, "SockStream, Unable to getinterfacename");
    *len = l;
    return rc;
}

int SockStream::GetPeerName(sockaddr *name, unsigned int *len)
{
    socklen_t l = *len;
    int rc = getpeername(Sock, name, &l);
    if (rc != 0)
        throw ZOD_IOException(errno, "SockStream, Unable to getpeername");
    *len = l;
    return rc;
}

int SockStream::GetDestName(sockaddr *name, unsigned int *len)
{
    socklen_t l = *len;
    // Unlike GetPeerName this reports failure by return value; len is updated only on success.
    int rc = getpeername(Sock, name, &l);
    if (rc == 0)
        *len = l;
    return rc;
}

bool SockStream::GetConnAddrs(std::string &SrcIPAddr, std::string &SrcHost, std::string &DestHost,
                              uint16_t &port, sockaddr_in *LocalAddr)
{
    sockaddr_in peer, dest;
    // GetBothNames returns 0 for a redirected connection, 1 for one that is not redirected and -1
    // on failure; only -1 throws.
    int rc = GetBothNames(Sock, &peer, &dest, LocalAddr);
    if (rc < 0)
        throw ZOD_IOException(errno, "SockStream, Unable to getpeername");
    // When a logging connection is active its source port is recorded in host order.
    if (Connection *active = ThreadRunner::GetActiveLogContext())
        active->SrcPort = ntohs(peer.sin_port);
    // The peer check and the IP options check run whether or not the connection is redirected.
    DoPeerChk(&peer.sin_addr, SrcIPAddr, SrcHost);
    CheckIPOptions(this);
    // For a connection that is not redirected, DestHost and port are left untouched.
    if (rc != 0)
        return false;
    port = ntohs(dest.sin_port);
    const char *text = MTSafe::Current()->SAFE_inet_ntoa(dest.sin_addr);
    DestHost = text ? text : "";
    return true;
}

int SockStream::GetConnInterface()
{
    // Chosen from the arrival interface held in Direction.
    return SockTransparency::GetConnInterface();
}

int SockStream::SetTransparency(SockStream *NewStream)
{
    // NewStream gets Direction and its own duplicate of the NAT descriptor; -1 if the duplicate
    // fails.
    return SetRedirection(static_cast<SockTransparency *>(NewStream));
}

int SockStream::GetInterface()
{
    return GetDirection();
}

}  // namespace zod
