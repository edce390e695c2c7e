/* Sockets - the thin socket layer of the event protocol: socket addresses
 * (CSocketAddr, the IPv4 form CIPAddr), a socket with a queue of outgoing
 * frames that it sends without ever blocking (CSocket), and the client form
 * that connects (CClientSocket).
 *
 * Promises: a send never blocks and never raises SIGPIPE; at most 500
 * frames wait in a queue (more are dropped); a frame whose sending stopped
 * part-way is sent again from its first byte once the connection is closed,
 * so a new connection never starts in the middle of a frame; every wait
 * uses poll, so descriptors above 1023 are fine.  The only exceptions of the
 * layer are the address and protocol exceptions below.
 *
 * Ports given to and returned by the address classes are in host order;
 * the conversion to network order happens once, inside the address. */
#ifndef EVREP_SOCKETS_H
#define EVREP_SOCKETS_H

#include <cstddef>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "Transfer.h"

namespace evrep {

/* When not 0, every socket this library opens is moved onto this number. */
extern int ReridPreferredSocket;

/* ShowLastError - the system's last error number (the text is unused). */
int ShowLastError(const char *);

/* CSocketAddr - up to 16 bytes of socket address. */
class CSocketAddr {
public:
    struct CSize {
        int m_nSize;
    };
    struct CPointer {};

    CSocketAddr();
    CSocketAddr(const sockaddr *addr, unsigned len);
    CSocketAddr(const CSocketAddr &other);
    virtual ~CSocketAddr() = default;
    CSocketAddr &operator=(const CSocketAddr &other);
    /* AsString - "Unknown" for an address of no known kind. */
    virtual const std::string &AsString();

    void Init();
    operator const sockaddr *() const { return reinterpret_cast<const sockaddr *>(&m_nBaseSocket); }
    operator sockaddr *() { return reinterpret_cast<sockaddr *>(&m_nBaseSocket); }
    socklen_t Length() const { return m_nLen; }

protected:
    sockaddr_in m_nBaseSocket; /* 16 bytes of storage */
    unsigned m_nLen;
    std::string m_szAddr;
};
static_assert(sizeof(sockaddr_in) == 16);

/* CIPAddr - an IPv4 address and port. */
class CIPAddr : public CSocketAddr {
public:
    struct InvalidDomain {
        int m_nDomain;
    };
    struct CUnknownServer {
        std::string m_szName;
    };

    /* CIPAddr - AF_INET, 127.0.0.1, port 9142. */
    CIPAddr();
    /* CIPAddr - family, port (host order) and address. */
    CIPAddr(short nDomain, unsigned short sPort, const in_addr &nAddr);
    /* CIPAddr - a numeric address or a resolvable name; throws
     * InvalidDomain for a family other than AF_INET, CUnknownServer for a
     * name that does not resolve. */
    CIPAddr(const char *szServerName, unsigned short port, short nDomain);
    CIPAddr(const CIPAddr &other);
    CIPAddr &operator=(const CIPAddr &other);

    void SetDomain(short d) { m_pAddr->sin_family = static_cast<sa_family_t>(d); }
    short GetDomain() const { return static_cast<short>(m_pAddr->sin_family); }
    /* SetPort / GetPort - host order outside, network order inside. */
    void SetPort(unsigned short port) { m_pAddr->sin_port = htons(port); }
    unsigned short GetPort() const { return ntohs(m_pAddr->sin_port); }
    void SetAddress(const in_addr &a) { m_pAddr->sin_addr = a; }
    in_addr GetAddr() const { return m_pAddr->sin_addr; }
    const std::string &AsString() override;

private:
    sockaddr_in *m_pAddr;
};

/* CSocket - a descriptor with a queue of frames to send.
 *
 * Invariant: the first queued frame is either untouched or the one being
 * sent; Close() rewinds a partly sent first frame. */
class CSocket {
public:
    struct InvalidProtocol {
        std::string m_szProtocol;
    };
    static constexpr std::size_t kMaxQueue = 500;

    CSocket(int nDomain, int nType, const char *szProtocol);
    virtual ~CSocket();
    CSocket(const CSocket &) = delete;
    CSocket &operator=(const CSocket &) = delete;

    /* Open - make the socket (once); the descriptor or -1. */
    int Open();
    /* Attach - take over an already connected descriptor (server side). */
    void Attach(int fd);
    /* Close - shut down and close; the queue stays, rewound. */
    int Close();
    /* Shutdown - shut the connection down in both directions. */
    void Shutdown();
    /* Write - one send that neither blocks nor signals; bytes sent or -1. */
    int Write(const char *pBuffer, int nLength);
    /* Read - one read; bytes read, 0 at end of stream, -1 on error. */
    int Read(char *pBuffer, int nLength);
    /* operator<< - queue a frame; a full queue deletes it.  True when kept. */
    bool Queue(std::unique_ptr<CTransfer> t);
    CSocket &operator<<(std::unique_ptr<CTransfer> t)
    {
        Queue(std::move(t));
        return *this;
    }
    /* Write - send what is queued: the total sent, 0 when the rest must
     * wait, -1 on failure (errno EAGAIN: try later; EPIPE: broken). */
    int Write();
    /* Receive - one read into the frame being received; when a frame is
     * finished it is moved into done.  Returns the bytes read, 0 at end of
     * stream, -1 on a read error, -2 for an invalid header. */
    int Receive(std::unique_ptr<CTransfer> &done);
    /* WaitReadable / WaitWritable - poll for at most timeoutMs; true when ready. */
    bool WaitReadable(int timeoutMs) const;
    bool WaitWritable(int timeoutMs) const;
    /* PeerClosed - the peer has ended the connection (nothing pending to read). */
    bool PeerClosed() const;
    /* DiscardInput - drop bytes waiting to be read and a half-received
     * frame (a late reply to an earlier request); false when the peer has
     * closed the connection. */
    bool DiscardInput();

    std::size_t QueueSize() const { return m_sendQueue.size(); }
    /* DropQueue - delete every queued frame. */
    void DropQueue() { m_sendQueue.clear(); }
    int Descriptor() const { return m_nSocket; }
    bool IsConnected() const { return m_fConnected; }
    bool IsOpen() const { return m_nSocket >= 0; }

protected:
    int m_nRefCount = 0;
    int m_nSocket = -1;
    bool m_fConnected = false;
    std::deque<std::unique_ptr<CTransfer>> m_sendQueue;
    std::unique_ptr<CTransfer> m_pCurrentRecv;
    int m_nDomain;
    int m_nType;
    int m_nProtocol;
};

/* CClientSocket - a socket that connects. */
class CClientSocket : public CSocket {
public:
    CClientSocket(int nDomain, int nType, const char *szProtocol);
    /* Connect - connect, waiting at most the connect timeout; 0 or -1
     * (errno kept). */
    int Connect(CSocketAddr &addr);
    /* SetConnectTimeout - the longest wait for a connection, in ms (< 0: none). */
    void SetConnectTimeout(int ms) { m_nConnectTimeoutMs = ms; }

private:
    int m_nConnectTimeoutMs = -1;
};

}  // namespace evrep

#endif
