/* TCPStream - TCP client and server streams of the proxies.
 *
 * The connecting constructors resolve, optionally fake-bind or take a
 * reserved port, and connect within the proxy's connect limit; failures
 * throw the ZOD_FWException family.  Timed transfers wait at most the
 * proxy's "timeout" setting.  Accept makes a new stream that owns the
 * accepted socket and has no connection yet.  Bytes that the service loop
 * read ahead of the stream's reader (a client's first header) are put back
 * and returned first by the blocking reads, together with what the socket
 * already holds; asynchronous reads do not see them. */
#ifndef ZOD_TCPSTREAM_H
#define ZOD_TCPSTREAM_H

#include <string>

#include "SockStream.h"

namespace zod {

class TCPStream : public SockStream {
public:
    TCPStream();
    explicit TCPStream(int fd);
    TCPStream(std::string &host, uint16_t port, bool ResvPort, bool doAsyncConnect);
    TCPStream(std::string &host, uint16_t port, std::string &FakeBindIP, uint16_t FakeBindPort, bool ResvPort,
              bool doAsyncConnect, int Direction);
    TCPStream(sockaddr_in *destAddr, bool ResvPort, bool doAsyncConnect);
    TCPStream(sockaddr_in *destAddr, sockaddr_in *sourceAddr, sockaddr_in *localAddr, bool ResvPort,
              bool doAsyncConnect, int Direction);
    ~TCPStream() override;

    int RecvDataNoTimeout(char *buf, unsigned int bytes, unsigned int *rbytes) override;
    int RecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout) override;
    int AsyncRecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout,
                      void *pIOHandler) override;
    int SendDataNoTimeout(char *buf, unsigned int bytes, unsigned int *wbytes) override;
    int SendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout) override;
    int AsyncSendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout,
                      void *pIOHandler) override;
    void IOComplete(int bytes, int error, unsigned long eventid, void *handler) override;
    int IOReady(char *buf, unsigned int bytes, sockaddr *addr, void *handler, int IOType) override;
    void SetSocket(int s) override;

    /* CreateSocket - a new AF_INET stream socket (non-blocking for an
     * asynchronous connect); throws ZOD_ResourceException. */
    virtual void CreateSocket(bool unused);
    /* Listen - throws ZOD_IOException on failure. */
    virtual void Listen(int backlog);
    /* Accept - the accepted connection as a new stream (caller owns it). */
    virtual TCPStream *Accept(sockaddr *addr, unsigned int *addrlen);
    /* AcceptRedir - Accept, then copy this listener's transparency state. */
    virtual TCPStream *AcceptRedir(sockaddr *addr, unsigned int *addrlen);
    /* AsyncAccept - start an accept that the I/O thread completes. */
    virtual int AsyncAccept(sockaddr *addr, unsigned int *addrlen);
    /* AcceptReady - on the I/O thread: accept and report AcceptComplete. */
    void AcceptReady(sockaddr *addr, unsigned int *addrlen);
    /* PutBack - bytes already taken from the socket that the next reads
     * must return before anything the socket holds. */
    void PutBack(std::string bytes);
    /* PutBackSize - put-back bytes not read yet. */
    size_t PutBackSize() const { return putBack.size() - putBackAt; }

private:
    /* TakePutBack - serve a read from the put-back bytes (and what the
     * socket holds without a wait); false if there are none. */
    bool TakePutBack(char *buf, unsigned int bytes, unsigned int *rbytes);

    std::string putBack;
    size_t putBackAt = 0;
};

}  // namespace zod

#endif
