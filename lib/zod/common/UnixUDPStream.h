/* UnixUDPStream - an AF_UNIX datagram stream that only sends (the local log
 * datagrams).  Receiving and asynchronous use throw; a send waits at most
 * the proxy's "timeout" setting for room.  The destination path must fit
 * the 108-byte path field with its terminating zero. */
#ifndef ZOD_UNIXUDPSTREAM_H
#define ZOD_UNIXUDPSTREAM_H

#include <string>
#include <sys/un.h>

#include "SockStream.h"

namespace zod {

static_assert(sizeof(sockaddr_un) == 110, "sockaddr_un is 110 bytes");

class UnixUDPStream : public SockStream {
public:
    explicit UnixUDPStream(sockaddr_un *addr);
    explicit UnixUDPStream(std::string path);

    int RecvDataNoTimeout(char *buf, unsigned int bytes, unsigned int *rbytes) override;
    int RecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout) override;
    int AsyncRecvData(char *buf, unsigned int bytes, unsigned int *rbytes, int timeout,
                      void *pIOHandler) override;
    int SendDataNoTimeout(char *buf, unsigned int bytes, unsigned int *wbytes) override;
    int SendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout) override;
    int AsyncSendData(char *buf, unsigned int bytes, unsigned int *wbytes, int timeout,
                      void *pIOHandler) override;
    int IOReady(char *buf, unsigned int bytes, sockaddr *addr, void *handler, int IOType) override;

    /* SendData - one datagram to addr. */
    virtual int SendData(char *buf, unsigned int bytes, sockaddr_un *addr, unsigned int *wbytes, int timeout);

    /* CreateSocket - throws ZOD_ResourceException. */
    void CreateSocket();
    void GetDestAddr(sockaddr_un *out) const;
    void SetDestAddr(const sockaddr_un *in);

private:
    sockaddr_un DestAddr;
};

}  // namespace zod

#endif
