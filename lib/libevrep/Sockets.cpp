/* Sockets - addresses, the frame-queueing socket and the connecting
 * client socket of the event protocol.  Sends are one non-blocking,
 * non-signalling send each; waits are poll with a bound. */
#include "Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/uio.h>
#include <algorithm>
#include <syslog.h>
#include <unistd.h>

namespace evrep {

int ReridPreferredSocket = 0;

/* ShowLastError - errno. */
int ShowLastError(const char *)
{
    return errno;
}

/* CSocketAddr - an all-zero address of 16 bytes. */
CSocketAddr::CSocketAddr()
{
    Init();
}

/* Init - 16 zero bytes, all in use. */
void CSocketAddr::Init()
{
    std::memset(&m_nBaseSocket, 0, sizeof m_nBaseSocket);
    m_nLen = sizeof m_nBaseSocket;
}

/* CSocketAddr - a copy of len bytes; CSize above 16, CPointer for null. */
CSocketAddr::CSocketAddr(const sockaddr *addr, unsigned len)
{
    Init();
    if (len > sizeof m_nBaseSocket)
        throw CSize{static_cast<int>(len)};
    if (!addr)
        throw CPointer{};
    std::memcpy(&m_nBaseSocket, addr, len);
    m_nLen = len;
}

CSocketAddr::CSocketAddr(const CSocketAddr &other) : m_nBaseSocket(other.m_nBaseSocket), m_nLen(other.m_nLen)
{}

/* operator= - the source's length and bytes (not its text). */
CSocketAddr &CSocketAddr::operator=(const CSocketAddr &other)
{
    if (other.m_nLen > sizeof m_nBaseSocket)
        throw CSize{static_cast<int>(other.m_nLen)};
    std::memcpy(&m_nBaseSocket, &other.m_nBaseSocket, other.m_nLen);
    m_nLen = other.m_nLen;
    return *this;
}

/* AsString - a generic address has no text form. */
const std::string &CSocketAddr::AsString()
{
    m_szAddr = "Unknown";
    return m_szAddr;
}

/* CIPAddr - the dispatcher's default: 127.0.0.1 port 9142. */
CIPAddr::CIPAddr() : m_pAddr(&m_nBaseSocket)
{
    m_pAddr->sin_family = AF_INET;
    m_pAddr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SetPort(9142);
}

/* CIPAddr - family, port (converted here, once) and address. */
CIPAddr::CIPAddr(short nDomain, unsigned short sPort, const in_addr &nAddr) : m_pAddr(&m_nBaseSocket)
{
    m_pAddr->sin_family = static_cast<sa_family_t>(nDomain);
    SetPort(sPort);
    m_pAddr->sin_addr = nAddr;
}

/* CIPAddr - numeric text first, then the resolver's first IPv4 address. */
CIPAddr::CIPAddr(const char *szServerName, unsigned short port, short nDomain) : m_pAddr(&m_nBaseSocket)
{
    if (nDomain != AF_INET)
        throw InvalidDomain{nDomain};
    const char *name = szServerName ? szServerName : "";
    m_pAddr->sin_family = AF_INET;
    SetPort(port);
    if (inet_pton(AF_INET, name, &m_pAddr->sin_addr) == 1)
        return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (!*name || getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        throw CUnknownServer{name};
    m_pAddr->sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
}

CIPAddr::CIPAddr(const CIPAddr &other) : CSocketAddr(other), m_pAddr(&m_nBaseSocket) {}

/* operator= - as the base; the IPv4 view stays on our own storage. */
CIPAddr &CIPAddr::operator=(const CIPAddr &other)
{
    CSocketAddr::operator=(other);
    return *this;
}

/* AsString - dotted numeric text. */
const std::string &CIPAddr::AsString()
{
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &m_pAddr->sin_addr, text, sizeof text))
        m_szAddr = text;
    else
        m_szAddr = "Unknown Address";
    return m_szAddr;
}

/* CSocket - a closed socket; InvalidProtocol for an unknown protocol name. */
CSocket::CSocket(int nDomain, int nType, const char *szProtocol) : m_nDomain(nDomain), m_nType(nType)
{
    protoent pe{}, *found = nullptr;
    char buf[1024];
    if (!szProtocol || getprotobyname_r(szProtocol, &pe, buf, sizeof buf, &found) != 0 || !found)
        throw InvalidProtocol{szProtocol ? szProtocol : ""};
    m_nProtocol = found->p_proto;
}

/* ~CSocket - close; the queue's frames go with the object. */
CSocket::~CSocket()
{
    Close();
}

/* Open - make the socket, moved onto ReridPreferredSocket when set. */
int CSocket::Open()
{
    if (m_nSocket != -1)
        return m_nSocket;
    int fd = ::socket(m_nDomain, m_nType | SOCK_CLOEXEC, m_nProtocol);
    if (fd < 0)
        return -1;
    if (ReridPreferredSocket != 0 && ReridPreferredSocket != fd) {
        if (::dup2(fd, ReridPreferredSocket) < 0) {
            syslog(LOG_DAEMON | LOG_INFO, "Preferred DUP FAILURE %s:%d %d to %d errno=%d", "Open", 196, fd,
                   ReridPreferredSocket, errno);
        } else {
            ::close(fd);
            fd = ReridPreferredSocket;
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    m_nSocket = fd;
    return fd;
}

/* Attach - adopt a connected descriptor (it is closed with the socket). */
void CSocket::Attach(int fd)
{
    Close();
    m_nSocket = fd;
    m_fConnected = fd >= 0;
}

/* Shutdown - end both directions, keeping the descriptor. */
void CSocket::Shutdown()
{
    if (m_nSocket >= 0)
        ::shutdown(m_nSocket, SHUT_RDWR);
}

/* Close - end the connection; a partly sent first frame is rewound so
 * that the next connection receives it whole. */
int CSocket::Close()
{
    if (m_nRefCount > 0)
        --m_nRefCount;
    m_pCurrentRecv.reset();
    if (!m_sendQueue.empty() && m_sendQueue.front()->Started())
        m_sendQueue.front()->Restart();
    if (m_nSocket < 0)
        return -1;
    ::shutdown(m_nSocket, SHUT_RDWR);
    int rc = ::close(m_nSocket);
    m_fConnected = false;
    m_nSocket = -1;
    return rc;
}

/* Write - one send that neither blocks nor raises SIGPIPE. */
int CSocket::Write(const char *pBuffer, int nLength)
{
    if (m_nSocket < 0) {
        errno = EBADF;
        return -1;
    }
    if (nLength <= 0)
        return 0;
    ssize_t n;
    do
        n = ::send(m_nSocket, pBuffer, static_cast<std::size_t>(nLength), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

/* Read - one read (retried on EINTR). */
int CSocket::Read(char *pBuffer, int nLength)
{
    if (m_nSocket < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do
        n = ::recv(m_nSocket, pBuffer, static_cast<std::size_t>(nLength), 0);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

/* Queue - keep a frame unless 500 are waiting (then it is deleted). */
bool CSocket::Queue(std::unique_ptr<CTransfer> t)
{
    if (!t || m_sendQueue.size() >= kMaxQueue)
        return false;
    m_sendQueue.push_back(std::move(t));
    return true;
}

/* Write - send the queue in order, part by part, from each part's offset.
 * The parts of the first frames go out in one gathered send (header, data
 * and footer of a frame would otherwise cost three calls); the bytes that
 * went are then accounted part by part exactly as single sends would be. */
int CSocket::Write()
{
    constexpr int kMaxParts = 48;
    int total = 0;
    while (!m_sendQueue.empty()) {
        if (m_nSocket < 0) {
            errno = EBADF;
            return -1;
        }
        iovec iov[kMaxParts];
        int parts = 0;
        std::size_t offered = 0;
        for (auto &t : m_sendQueue) {
            if (parts + 3 > kMaxParts)
                break;
            /* walk a copy of the frame's progress without changing it */
            CTransfer::TransferState st = t->State();
            for (CMemArchive *ar : {t->HeaderPart(), t->DataPart(), t->FooterPart()}) {
                int stage = ar == t->HeaderPart() ? CTransfer::HEADER
                            : ar == t->DataPart() ? CTransfer::DATA
                                                  : CTransfer::FOOTER;
                if (!ar || stage < st)
                    continue;
                unsigned off = ar->Offset();
                if (off < ar->Size()) {
                    iov[parts].iov_base = const_cast<char *>(ar->GetBuffer() + off);
                    iov[parts].iov_len = ar->Size() - off;
                    offered += iov[parts].iov_len;
                    ++parts;
                }
            }
        }
        ssize_t sent = 0;
        if (parts > 0) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(parts);
            do
                sent = ::sendmsg(m_nSocket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            while (sent < 0 && errno == EINTR);
            if (sent < 0)
                return -1;
        }
        total += static_cast<int>(sent);
        std::size_t left = static_cast<std::size_t>(sent);
        /* account the bytes sent: finish parts and frames in order */
        while (!m_sendQueue.empty()) {
            CTransfer &t = *m_sendQueue.front();
            CMemArchive *ar = t.GetWriteData();
            if (!ar) {
                m_sendQueue.pop_front();
                continue;
            }
            unsigned remaining = ar->Size() - ar->Offset();
            if (remaining == 0) {
                t.Transition();
                continue;
            }
            if (left == 0)
                break;
            unsigned take = static_cast<unsigned>(std::min<std::size_t>(left, remaining));
            ar->SetOffset(ar->Offset() + take);
            left -= take;
        }
        if (static_cast<std::size_t>(sent) < offered)
            return 0; /* the connection took only part; the rest waits */
    }
    return total;
}

/* Receive - one read into the current frame, part by part. */
int CSocket::Receive(std::unique_ptr<CTransfer> &done)
{
    if (!m_pCurrentRecv)
        m_pCurrentRecv = std::make_unique<CTransfer>(this);
    CMemArchive *ar = m_pCurrentRecv->GetReadBuffer();
    if (!ar)
        return -2;
    int got = 0;
    if (ar->BytesLeftToRead() > 0) {
        got = Read(ar->CurrentWritePtr(), static_cast<int>(ar->BytesLeftToRead()));
        if (got <= 0)
            return got;
        ar->Received(static_cast<unsigned>(got));
    }
    /* move over every part that is complete (a data part may be empty) */
    while (ar && ar->BytesLeftToRead() == 0) {
        if (m_pCurrentRecv->Transition() == CTransfer::FINISHED) {
            done = std::move(m_pCurrentRecv);
            return got;
        }
        ar = m_pCurrentRecv->GetReadBuffer();
        if (!ar)
            return -2;
    }
    return got;
}

namespace {
/* waitFor - poll one descriptor for events, at most timeoutMs. */
bool waitFor(int fd, short events, int timeoutMs)
{
    if (fd < 0)
        return false;
    pollfd p{fd, events, 0};
    int rc;
    do
        rc = ::poll(&p, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}
}  // namespace

/* WaitReadable - input within timeoutMs. */
bool CSocket::WaitReadable(int timeoutMs) const
{
    return waitFor(m_nSocket, POLLIN, timeoutMs);
}

/* WaitWritable - room to send within timeoutMs. */
bool CSocket::WaitWritable(int timeoutMs) const
{
    return waitFor(m_nSocket, POLLOUT, timeoutMs);
}

/* PeerClosed - readable with nothing to read means the peer is gone. */
bool CSocket::PeerClosed() const
{
    if (m_nSocket < 0)
        return true;
    pollfd p{m_nSocket, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLERR | POLLHUP))
        return true;
    char c;
    ssize_t n = ::recv(m_nSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

/* DiscardInput - read and drop whatever is waiting. */
bool CSocket::DiscardInput()
{
    m_pCurrentRecv.reset();
    if (m_nSocket < 0)
        return false;
    char scratch[4096];
    for (;;) {
        ssize_t n = ::recv(m_nSocket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

/* CClientSocket - as CSocket. */
CClientSocket::CClientSocket(int nDomain, int nType, const char *szProtocol)
    : CSocket(nDomain, nType, szProtocol)
{}

/* Connect - a non-blocking connect completed by poll within the timeout. */
int CClientSocket::Connect(CSocketAddr &addr)
{
    if (m_nSocket < 0) {
        errno = EBADF;
        return -1;
    }
    int flags = ::fcntl(m_nSocket, F_GETFL);
    if (m_nConnectTimeoutMs >= 0)
        ::fcntl(m_nSocket, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(m_nSocket, addr, addr.Length());
    if (rc < 0 && errno == EINPROGRESS) {
        if (!waitFor(m_nSocket, POLLOUT, m_nConnectTimeoutMs)) {
            ::fcntl(m_nSocket, F_SETFL, flags);
            errno = ETIMEDOUT;
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_nSocket, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::fcntl(m_nSocket, F_SETFL, flags);
            errno = err;
            return -1;
        }
        rc = 0;
    }
    int saved = errno;
    ::fcntl(m_nSocket, F_SETFL, flags);
    errno = saved;
    if (rc == 0)
        m_fConnected = true;
    return rc;
}

}  // namespace evrep
