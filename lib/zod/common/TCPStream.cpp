/* TCPStream - TCP transfers, connects and accepts (see TCPStream.h). */
#include "TCPStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AsyncIO.h"
#include "Connection.h"
#include "ConnWait.h"
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "ThreadRunner.h"
#include "NetUtil.h"
#include "logging.h"

using evrep::DebugMode;

namespace zod {

TCPStream::TCPStream() {}

TCPStream::TCPStream(int fd)
{
    if (DebugMode)
        std::printf("TCPStream constructor: this =0x%lx\n", reinterpret_cast<unsigned long>(this));
    SetSocket(fd);
}

TCPStream::TCPStream(std::string &host, uint16_t port, bool ResvPort, bool doAsyncConnect)
{
    asyncConnect = doAsyncConnect;
    if (DebugMode == 1)
        SendLog(5, EVNT_SVC_INFO, "TCPStream(host, port, resvport=%d ,doasync)", ResvPort ? 1 : 0);
    CreateSocket(false);
    ConnectHost(this, host, port, ResvPort);
}

TCPStream::TCPStream(std::string &host, uint16_t port, std::string &FakeBindIP, uint16_t FakeBindPort,
                     bool ResvPort, bool doAsyncConnect, int Direction)
{
    asyncConnect = doAsyncConnect;
    if (DebugMode == 1)
        SendLog(5, EVNT_SVC_INFO, "TCPStream(host, port, fakeip, fakeport resvport=%d,doasync)",
                ResvPort ? 1 : 0);
    CreateSocket(false);
    ConnectHost(this, host, port, FakeBindIP, FakeBindPort, ResvPort, Direction);
}

TCPStream::TCPStream(sockaddr_in *destAddr, bool ResvPort, bool doAsyncConnect)
{
    asyncConnect = doAsyncConnect;
    if (DebugMode == 1)
        SendLog(5, EVNT_SVC_INFO, "TCPStream(destAddr, resvport=%d ,doasync)", ResvPort ? 1 : 0);
    CreateSocket(false);
    Connect(reinterpret_cast<sockaddr *>(destAddr), sizeof(sockaddr_in), ResvPort);
}

TCPStream::TCPStream(sockaddr_in *destAddr, sockaddr_in *sourceAddr, sockaddr_in *localAddr, bool ResvPort,
                     bool doAsyncConnect, int Direction)
{
    asyncConnect = doAsyncConnect;
    if (DebugMode == 1)
        SendLog(5, EVNT_SVC_INFO, "TCPStream(destAddr, fakeAddr resvport=%d ,doasync)", ResvPort ? 1 : 0);
    CreateSocket(false);
    sockaddr_in wildcard;
    if (!localAddr) {
        std::memset(&wildcard, 0, sizeof wildcard);
        wildcard.sin_family = AF_INET;
        localAddr = &wildcard;
    }
    int rc = FakeBind(localAddr, destAddr, sourceAddr, Direction);
    if (rc != 0)
        throw ZOD_IOException(rc, "TCPStream, Call to FakeBind failed.");
    Connect(reinterpret_cast<sockaddr *>(destAddr), sizeof(sockaddr_in), ResvPort);
}

TCPStream::~TCPStream()
{
    if (DebugMode)
        std::printf("~TCPStream destructor: this =0x%lx\n", reinterpret_cast<unsigned long>(this));
}

void TCPStream::SetSocket(int s)
{
    Sock = s;
}

void TCPStream::CreateSocket(bool)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        throw ZOD_ResourceException(errno, "TCPStream failed to create socket");
    SetSocket(s);
    if (asyncConnect) {
        int flags = fcntl(s, F_GETFL);
        if (flags < 0)
            SendLog(5, EVNT_DEBUG, "TCPStream::IOReady: unable to get socket settings, error=%d.", errno);
        else if (fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)
            SendLog(5, EVNT_DEBUG, "TCPStream::IOReady: unable to set socket to non-blocking, error=%d.",
                    errno);
    }
}

void TCPStream::Listen(int backlog)
{
    if (listen(Sock, backlog) != 0)
        throw ZOD_IOException(errno, "TCPStream failed to listen on socket");
}

TCPStream *TCPStream::Accept(sockaddr *addr, unsigned int *addrlen)
{
    socklen_t len = addrlen ? *addrlen : 0;
    int s = accept(Sock, addr, addrlen ? &len : nullptr);
    if (s < 0)
        throw ZOD_IOException(errno, "TCPStream accept on socket failed");
    if (addrlen)
        *addrlen = len;
    TCPStream *made = new (std::nothrow) TCPStream(s);
    if (!made) {
        close(s);
        throw ZOD_ResourceException(-1, "New failed, can't create TCPStream object.");
    }
    return made;
}

TCPStream *TCPStream::AcceptRedir(sockaddr *addr, unsigned int *addrlen)
{
    TCPStream *made = Accept(addr, addrlen);
    SetTransparency(made);
    return made;
}

int TCPStream::AsyncAccept(sockaddr *addr, unsigned int *addrlen)
{
    if (!MyIoThread || !ARec)
        AsyncInit();
    if (!MyIoThread)
        return -1;
    return MyIoThread->StartAccept(Sock, this, addr, addrlen);
}

void TCPStream::AcceptReady(sockaddr *addr, unsigned int *addrlen)
{
    TCPStream *accepted = nullptr;
    int error = 0;
    try {
        accepted = Accept(addr, addrlen);
    } catch (const ZOD_FWException &e) {
        error = e.ErrCode;
    }
    if (MyConn)
        MyConn->AcceptComplete(REventId, error, accepted, addr, addrlen);
    else
        delete accepted;
}

/* ready_in_time - whether sock becomes ready for events within the proxy's
 * time limit; if not, *rc is what the caller returns: the poll error (with a
 * log line) or -1 once the limit passed. */
static bool ready_in_time(int sock, short events, int *rc)
{
    int ready = WaitFd(sock, events, ProxyCommon::GetProxyTimeout());
    if (ready > 0)
        return true;
    if (ready < 0) {
        int e = errno;
        SendLog(5, EVNT_CONN_SELECT_FAILED, "Select error %d", e);
        *rc = e;
    } else {
        *rc = -1;
    }
    return false;
}

/* log_read_failure - one log line for a failed read. */
static int log_read_failure(int e)
{
    if (e == ECONNRESET)
        SendLog(5, EVNT_CONN_READ_ERROR, "%s", "Connection reset by peer");
    else
        SendLog(5, EVNT_CONN_READ_ERROR, "Read error %d", e);
    return e != 0 ? e : -1;
}

/* TCPStream::PutBack - queue bytes ahead of the socket's. */
void TCPStream::PutBack(std::string bytes)
{
    if (PutBackSize() == 0) {
        putBack = std::move(bytes);
        putBackAt = 0;
    } else {
        putBack.append(bytes);
    }
}

/* TCPStream::TakePutBack - as much of the put-back bytes as buf holds, and
 * then what the socket has without waiting (an error or the end shows at
 * the next read). */
bool TCPStream::TakePutBack(char *buf, unsigned int bytes, unsigned int *rbytes)
{
    size_t left = PutBackSize();
    if (left == 0 || bytes == 0)
        return false;
    size_t n = left < bytes ? left : bytes;
    std::memcpy(buf, putBack.data() + putBackAt, n);
    putBackAt += n;
    if (putBackAt == putBack.size()) {
        std::string().swap(putBack);  // the memory goes with the bytes
        putBackAt = 0;
    }
    // What the socket holds already comes along, as it would have in one
    // read: a pipelined request after the header stays in the same read.
    ssize_t more = 0;
    if (n < bytes && Sock >= 0) {
        do {
            more = recv(Sock, buf + n, bytes - n, MSG_DONTWAIT);
        } while (more < 0 && errno == EINTR);
    }
    *rbytes = static_cast<unsigned int>(n + (more > 0 ? static_cast<size_t>(more) : 0));
    return true;
}

int TCPStream::RecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int /*timeout*/)
{
    *rbytes = 0;
    if (TakePutBack(buf, bytes, rbytes))
        return 0;
    // Data already queued is taken at once; the wait within the proxy's
    // time limit is needed only when the socket has nothing yet, which
    // spares a poll per read on a busy stream.
    ssize_t n = recv(Sock, buf, bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int rc;
        if (!ready_in_time(Sock, POLLIN, &rc))
            return rc;
        n = recv(Sock, buf, bytes, 0);
    }
    if (n < 0)
        return log_read_failure(errno);
    *rbytes = static_cast<unsigned int>(n);
    return 0;
}

int TCPStream::RecvDataNoTimeout(char *buf, unsigned int bytes, unsigned int *rbytes)
{
    *rbytes = 0;
    if (TakePutBack(buf, bytes, rbytes))
        return 0;
    ssize_t n = read(Sock, buf, bytes);
    if (n < 0)
        return log_read_failure(errno);
    *rbytes = static_cast<unsigned int>(n);
    return 0;
}

int TCPStream::SendData(char *buf, unsigned int bytes, unsigned int *wbytes, int /*timeout*/)
{
    *wbytes = 0;
    for (bool wait = false;; wait = true) {
        // The first attempt goes out without a poll: a socket with room
        // takes the data at once, and only a full one waits.
        int rc;
        if (wait && !ready_in_time(Sock, POLLOUT, &rc))
            return rc;
        // MSG_DONTWAIT: a blocking send would wait for room for the whole
        // buffer, past the proxy's limit; this one takes what fits and the
        // caller sends the rest.  MSG_NOSIGNAL: a peer that went away is an
        // error to return, not a signal that ends the whole service child.
        ssize_t n = send(Sock, buf, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            *wbytes = static_cast<unsigned int>(n);
            return 0;
        }
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK)
            continue;
        if (DebugMode)
            SendLog(5, EVNT_CONN_WRITE_ERROR, "Send error %d", e);
        return e;
    }
}

int TCPStream::SendDataNoTimeout(char *buf, unsigned int bytes, unsigned int *wbytes)
{
    *wbytes = 0;
    for (;;) {
        ssize_t n = send(Sock, buf, bytes, MSG_NOSIGNAL);
        if (n >= 0) {
            *wbytes = static_cast<unsigned int>(n);
            return 0;
        }
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            WaitFd(Sock, POLLOUT, 1);  // no limit asked for, but no busy spin either
            continue;
        }
        SendLog(5, EVNT_CONN_WRITE_ERROR, "Send error %d", e);
        return e;
    }
}

int TCPStream::AsyncRecvData(char *buf, unsigned int bytes, unsigned int *, int, void *pIOHandler)
{
    bool alreadyAsync = true;
    if (!MyIoThread || !RRec) {
        AsyncInit();  // the first read is taken in through the locked path
        alreadyAsync = false;
    }
    if (!MyIoThread)
        return -1;
    return MyIoThread->StartRead(Sock, this, buf, bytes, nullptr, pIOHandler, alreadyAsync);
}

int TCPStream::AsyncSendData(char *buf, unsigned int bytes, unsigned int *, int, void *pIOHandler)
{
    if (!MyIoThread || !WRec)
        AsyncInit();
    if (!MyIoThread)
        return -1;
    return MyIoThread->StartWrite(Sock, this, buf, bytes, nullptr, pIOHandler);
}

void TCPStream::IOComplete(int bytes, int error, unsigned long eventid, void *handler)
{
    if (MyConn)
        MyConn->IOComplete(static_cast<int>(eventid), bytes, error, handler);
}

int TCPStream::IOReady(char *buf, unsigned int bytes, sockaddr *addr, void *handler, int IOType)
{
    if (MyConn)
        ThreadRunner::SetActiveLogContext(MyConn);
    if (IOType != 1 && IOType != 2)
        throw ZOD_IOException(-1, "TCPSTream::IOReady: unsupported IOType");
    ssize_t n;
    if (IOType == 1) {
        n = recv(Sock, buf, bytes, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            MyIoThread->StartRead(Sock, this, buf, bytes, addr, handler, true);
            return 0;
        }
        if (n < 0 && DebugMode)
            SendLog(5, EVNT_DEBUG, "TCPStream::IOReady: recv returned error=%d.", errno);
    } else {
        n = send(Sock, buf, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            MyIoThread->StartWrite(Sock, this, buf, bytes, addr, handler);
            return 0;
        }
    }
    int error = n < 0 ? errno : 0;
    int count = n < 0 ? 0 : static_cast<int>(n);
    IOComplete(count, error, static_cast<unsigned long>(IOType == 2 ? WEventId : REventId), handler);
    return 0;
}

}  // namespace zod
