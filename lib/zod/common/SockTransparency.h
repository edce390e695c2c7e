/* SockTransparency - the transparent-proxy state of one socket stream: the
 * NAT device descriptor held for it and the interface on which a redirected
 * connection arrived.
 *
 * The descriptor is opened by a look-up that finds the connection
 * redirected, or by a fake bind, and closed by the next look-up or with the
 * stream; SetRedirection gives another stream a duplicate of its own.
 * Touched only by the thread that uses the stream. */
#ifndef ZOD_SOCKTRANSPARENCY_H
#define ZOD_SOCKTRANSPARENCY_H

#include <cstdint>
#include <netinet/in.h>

namespace zod {

class SockTransparency {
public:
    SockTransparency();
    ~SockTransparency();
    SockTransparency(const SockTransparency &) = delete;
    SockTransparency &operator=(const SockTransparency &) = delete;

    /* FakeBind - make Socket's connection to DestAddr leave from SourceAddr
     * through interface If; 0 accepted, else a failure. */
    int FakeBind(int Socket, sockaddr_in *LocalAddr, sockaddr_in *DestAddr, sockaddr_in *SourceAddr, int If);
    /* GetBothNames - peer, addressed destination and local address of fd:
     * 0 redirected, 1 not redirected, -1 failure. */
    int GetBothNames(int fd, sockaddr_in *srcaddr, sockaddr_in *destaddr, sockaddr_in *localaddr);
    /* GetDirection - arrival interface of a redirected connection, or -1. */
    int GetDirection() const { return Direction; }
    /* GetConnInterface - the other interface: 1 for 0, 0 for 1, else -1. */
    int GetConnInterface() const;
    /* SetRedirection - copy this state into New (own duplicate descriptor);
     * -1 when the duplicate cannot be made, else 0. */
    int SetRedirection(SockTransparency *New);
    /* GetNatFd - the held device descriptor, or -1. */
    int GetNatFd() const { return NatFd; }

private:
    int32_t NatFd;
    int32_t Direction;
};

}  // namespace zod

#endif
