/* UnixUDPStream - datagrams to a local socket (see UnixUDPStream.h). */
#include "UnixUDPStream.h"

#include <cerrno>
#include <chrono>
#include <unistd.h>
#include <cstring>

#include "ConnWait.h"
#include "FWExceptions.h"
#include "ProxyCommon.h"

namespace zod {

// Copies the whole sockaddr_un from addr, so addr must point to a complete 110-byte structure; the
// path in it is not checked.
UnixUDPStream::UnixUDPStream(sockaddr_un *addr)
{
    std::memcpy(&DestAddr, addr, sizeof DestAddr);
    CreateSocket();
}

UnixUDPStream::UnixUDPStream(std::string path)
{
    std::memset(&DestAddr, 0, sizeof DestAddr);
    DestAddr.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit in sun_path. With the 108-byte field, a
    // 107-character path fits and a 108-character one throws.
    if (path.size() >= sizeof DestAddr.sun_path)
        throw ZOD_ResourceException(ENAMETOOLONG, "UnixUDPStream path too long");
    std::memcpy(DestAddr.sun_path, path.c_str(), path.size() + 1);
    CreateSocket();
}

void UnixUDPStream::CreateSocket()
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (s < 0)
        throw ZOD_ResourceException(errno, "UnixUDPStream error creating socket");
    SetSocket(s);
}

// This stream only sends. Every receive, asynchronous and IOReady entry point throws
// ZOD_FWException.
int UnixUDPStream::RecvDataNoTimeout(char *, unsigned int, unsigned int *)
{
    throw ZOD_FWException("UnixUDPStream::RecvData() with flags not supported.");
}

int UnixUDPStream::RecvData(char *, unsigned int, unsigned int *, int)
{
    throw ZOD_FWException("UnixUDPStream::RecvData() with flags not supported.");
}

int UnixUDPStream::AsyncRecvData(char *, unsigned int, unsigned int *, int, void *)
{
    throw ZOD_FWException("UnixUDPStream::AsyncRecvData() with flags not supported.");
}

int UnixUDPStream::AsyncSendData(char *, unsigned int, unsigned int *, int, void *)
{
    throw ZOD_FWException("UnixUDPStream::AsyncSendData() with flags not supported.");
}

int UnixUDPStream::IOReady(char *, unsigned int, sockaddr *, void *, int)
{
    throw ZOD_FWException("UnixUDPStream::IOReady() not supported.");
}

// Sends nothing. It reports zero bytes written and returns -1.
int UnixUDPStream::SendDataNoTimeout(char *, unsigned int, unsigned int *wbytes)
{
    *wbytes = 0;
    return -1;
}

int UnixUDPStream::SendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout)
{
    // Sends one datagram to the destination stored by the constructor or by SetDestAddr.
    return SendData(buf, bytes, &DestAddr, wbytes, timeout);
}

int UnixUDPStream::SendData(char *buf, unsigned int bytes, sockaddr_un *addr, unsigned int *wbytes,
                            int /*timeout*/)
{
    *wbytes = 0;
    // The timeout argument is ignored; the proxy's timeout setting bounds the send instead. For
    // example, a limit of 5 sets the deadline 5 seconds ahead, and retries come every 10 ms until
    // then. When the limit is 0 or less, no deadline check is made.
    const int limit = ProxyCommon::GetProxyTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit > 0 ? limit : 0);
    for (;;) {
        int ready = WaitFd(Sock, POLLOUT, limit);
        if (ready < 0)
            return errno;
        if (ready == 0)
            return -1;
        // MSG_DONTWAIT keeps sendto from blocking, so a full receiver turns into an EAGAIN,
        // EWOULDBLOCK or ENOBUFS retry rather than a stall.
        ssize_t n =
            sendto(Sock, buf, bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(addr), sizeof(sockaddr_un));
        if (n >= 0) {
            *wbytes = static_cast<unsigned int>(n);
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
            return errno;
        // A full receiver can leave an AF_UNIX datagram socket looking
        // writable; retry after a short pause, within the same limit.
        if (limit > 0 && std::chrono::steady_clock::now() >= deadline)
            return -1;
        usleep(10000);
    }
}

void UnixUDPStream::GetDestAddr(sockaddr_un *out) const
{
    std::memcpy(out, &DestAddr, sizeof DestAddr);
}

void UnixUDPStream::SetDestAddr(const sockaddr_un *in)
{
    std::memcpy(&DestAddr, in, sizeof DestAddr);
}

}  // namespace zod
