/* SockTransparency - per-socket NAT state over qfx_util (see the header). */
#include "SockTransparency.h"

#include <unistd.h>

#include "qfx_util.h"

namespace zod {

// -1 for both: no NAT descriptor held and no arrival interface known.
SockTransparency::SockTransparency() : NatFd(-1), Direction(-1) {}

SockTransparency::~SockTransparency()
{
    if (NatFd >= 0)
        close(NatFd);
}

int SockTransparency::FakeBind(int Socket, sockaddr_in *LocalAddr, sockaddr_in *DestAddr,
                               sockaddr_in *SourceAddr, int If)
{
    // qfx_fake_bind may open or replace the descriptor through the copy, which is stored back
    // whatever rc is.
    int natfd = NatFd;
    int rc = qfx_fake_bind(&natfd, Socket, LocalAddr, DestAddr, SourceAddr, If);
    NatFd = natfd;
    return rc;
}

int SockTransparency::GetBothNames(int fd, sockaddr_in *srcaddr, sockaddr_in *destaddr,
                                   sockaddr_in *localaddr)
{
    // Both values are passed by copy and stored back, so a look-up can replace or close the held
    // descriptor and update Direction.
    int natfd = NatFd, direction = Direction;
    int rc = qfx_get_bothnames(fd, srcaddr, destaddr, localaddr, &direction, &natfd);
    NatFd = natfd;
    Direction = direction;
    return rc;
}

int SockTransparency::GetConnInterface() const
{
    return qfx_get_conn_interface(Direction);
}

int SockTransparency::SetRedirection(SockTransparency *New)
{
    // New's own descriptor is closed first so it does not leak; if dup fails New holds none but
    // keeps the copied Direction.
    if (New->NatFd >= 0)
        close(New->NatFd);
    New->NatFd = -1;
    New->Direction = Direction;
    if (NatFd >= 0) {
        New->NatFd = dup(NatFd);
        if (New->NatFd < 0)
            return -1;
    }
    return 0;
}

}  // namespace zod
