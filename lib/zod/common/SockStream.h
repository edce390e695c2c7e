/* SockStream - a socket stream: connect with the proxy's connect limit,
 * bind, options, names, and the transparent-proxy operations.
 *
 * A SockStream owns its socket: the destructor shuts it down and closes it.
 * Socket operations throw ZOD_IOException with errno on failure; a failed
 * Connect leaves the socket in place for the caller to delete.  After
 * Connect the socket is blocking again. */
#ifndef ZOD_SOCKSTREAM_H
#define ZOD_SOCKSTREAM_H

#include <string>

#include "IOStream.h"
#include "SockTransparency.h"

namespace zod {

class SockStream : public IOStream, public SockTransparency {
public:
    SockStream();
    ~SockStream() override;

    /* ShutdownWrite - half-close; -1 without a socket, else shutdown's result. */
    virtual int ShutdownWrite();
    /* SetSocket - take descriptor s (an earlier one is not closed). */
    virtual void SetSocket(int s);
    /* AsyncInit - take the connection's I/O thread and make the records. */
    virtual void AsyncInit();
    /* AsyncEnd - give the records up (AsyncIO::AsyncEnd). */
    virtual void AsyncEnd();
    /* AsyncRestart - AsyncEnd, then AsyncInit on the same thread. */
    virtual void AsyncRestart();
    /* FakeBind - connect later from BindIPAddr:BindPort as the server's view
     * of the source; -1 for a text that is no dotted IPv4 address. */
    virtual int FakeBind(const std::string &BindIPAddr, uint16_t BindPort, sockaddr_in *DestAddr,
                         int Interface);
    /* FakeBind - the NAT device's fake bind on this socket. */
    virtual int FakeBind(sockaddr_in *localAddr, sockaddr_in *destAddr, sockaddr_in *sourceAddr,
                         int direction);
    /* GetDestHost - dotted peer address and host-order port; false when the
     * peer cannot be read. */
    virtual bool GetDestHost(std::string &host, uint16_t &port);
    /* Bind - bind; throws "SockStream unable to bind". */
    virtual int Bind(const sockaddr *name, unsigned int namelen);
    /* Connect - connect within the connect timeout; see SockStream.cpp. */
    virtual void Connect(const sockaddr *name, unsigned int namelen, bool ResvPort);
    virtual int SetSockOpt(int level, int name, char *value, int len);
    virtual int GetSockOpt(int level, int name, char *value, unsigned int *len);
    virtual int GetSockName(sockaddr *name, unsigned int *len);
    virtual int GetInterfaceName(sockaddr *name, unsigned int *len);
    virtual int GetPeerName(sockaddr *name, unsigned int *len);
    /* GetConnAddrs - client address and, for a redirected connection, the
     * destination the client addressed (true); false when not redirected. */
    virtual bool GetConnAddrs(std::string &SrcIPAddr, std::string &SrcHost, std::string &DestHost,
                              uint16_t &port, sockaddr_in *LocalAddr);
    /* GetConnInterface - the interface a server connection should leave by. */
    virtual int GetConnInterface();
    /* SetTransparency - copy the transparency state into NewStream. */
    virtual int SetTransparency(SockStream *NewStream);
    /* GetInterface - the arrival interface (GetDirection). */
    virtual int GetInterface();

    int GetSocket() const { return Sock; }
    /* GetDestName - getpeername without an exception. */
    int GetDestName(sockaddr *name, unsigned int *len);

protected:
    /* ReplaceWithFreshSocket - close Sock and put a new TCP socket there;
     * false when none can be made. */
    bool ReplaceWithFreshSocket();

    int32_t Sock;
    bool asyncConnect;
    int32_t lport;
};

}  // namespace zod

#endif
