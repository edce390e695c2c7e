/* qfx_util - the NAT device's procedural interface (see qfx_util.h). */
#include "qfx_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "bwnat.h"
#include "getlocation.h"

extern "C" {
int32_t qfx_initialised = 0;
int32_t qfx_active = 0;
uint32_t qfx_ipaddrs[2] = {0, 0};
}

namespace {

/* close_nat - close a stream's device descriptor and mark it closed. */
void close_nat(int *NatFd)
{
    // Marks the descriptor closed even when it was never open, so calling this twice, or on -1,
    // does no harm.
    if (*NatFd >= 0)
        close(*NatFd);
    *NatFd = -1;
}

/* enabled_file_exists - is transparent proxying switched on? */
bool enabled_file_exists()
{
    // No resolved path counts as "not enabled", the same as a missing file; the path is freed once
    // stat has run.
    char *path = getlocation(BWNAT_ENABLED_FILE);
    if (!path)
        return false;
    struct stat st;
    bool found = stat(path, &st) == 0;
    std::free(path);
    return found;
}

}  // namespace

extern "C" int qfx_init(void)
{
    // Idempotent: once both addresses are stored, later calls return 0 without rereading the file.
    if (qfx_initialised)
        return 0;
    uint32_t addrs[2];
    if (bwnat_read_interfaces(addrs) != 0)
        return -1;  // left uninitialised: the next call tries again
    // The globals change only after both addresses have been read, so a failed read leaves the
    // module uninitialised.
    qfx_ipaddrs[0] = addrs[0];
    qfx_ipaddrs[1] = addrs[1];
    qfx_initialised = 1;
    return 0;
}

extern "C" int qfx_get_bothnames(int Sock, struct sockaddr_in *srcaddr, struct sockaddr_in *destaddr,
                                 struct sockaddr_in *localaddr, int *Direction, int *NatFd)
{
    // Any descriptor left from an earlier look-up is closed and Direction is reset before anything
    // can fail, so every return path leaves no stale device descriptor or direction behind.
    close_nat(NatFd);
    *Direction = -1;
    socklen_t len = sizeof *localaddr;
    if (getsockname(Sock, reinterpret_cast<sockaddr *>(localaddr), &len) != 0)
        return -1;
    len = sizeof *srcaddr;
    if (getpeername(Sock, reinterpret_cast<sockaddr *>(srcaddr), &len) != 0)
        return -1;
    // The destination starts out as the peer, which is the answer on every "not redirected" path.
    std::memcpy(destaddr, srcaddr, sizeof *destaddr);
    if (!qfx_initialised)
        return 1;
    // Decided at the first look-up after initialisation and then kept; later changes to the
    // enabled file have no effect.
    if (qfx_active == 0)
        qfx_active = enabled_file_exists() ? 1 : -1;
    if (qfx_active == -1)
        return 1;
    *NatFd = bwnat_open();
    if (*NatFd < 0)
        return 1;
    int rc = bwnat_request(*NatFd, Sock, BWNAT_GETDEST, destaddr);
    if (rc < 0) {
        close_nat(NatFd);
        return -1;
    }
    // A device answer of 0 means the connection was not redirected.
    if (rc == 0) {
        close_nat(NatFd);
        return 1;
    }
    *Direction = rc - 1;
    return 0;
}

extern "C" int qfx_fake_bind(int *NatFd, int sock, struct sockaddr_in * /*LocalAddr*/,
                             struct sockaddr_in *DestAddr, struct sockaddr_in *SourceAddr, int direction)
{
    // Only two interfaces exist; a larger index would read past their table.
    if (direction < 0 || direction > 1 || qfx_active == -1 || !qfx_initialised)
        return -1;
    // Reuses the descriptor left open by a redirected look-up and opens the device only when there
    // is none.
    if (*NatFd < 0) {
        *NatFd = bwnat_open();
        if (*NatFd < 0) {
            syslog(LOG_INFO, "%s", "FAILURE GETTING NAT DEVICE");
            return -1;
        }
    }
    bwnat_fakebind_rec rec;
    std::memset(&rec, 0, sizeof rec);
    sockaddr_in bindaddr;
    std::memset(&bindaddr, 0, sizeof bindaddr);
    bindaddr.sin_family = AF_INET;
    bindaddr.sin_port = 0;
    // Port 0 lets the kernel choose a local port on the address of interface direction, which is
    // stored in host order.
    bindaddr.sin_addr.s_addr = htonl(qfx_ipaddrs[direction]);
    if (bind(sock, reinterpret_cast<sockaddr *>(&bindaddr), sizeof bindaddr) != 0) {
        syslog(LOG_INFO, "FAILURE BINDING TO INTERACE %d", direction);
        return -1;
    }
    // The record's local address is taken from the binding the kernel actually made, port
    // included.
    socklen_t len = sizeof rec.local;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&rec.local), &len) != 0)
        return -1;
    rec.source.sin_port = SourceAddr->sin_port;
    rec.source.sin_addr = SourceAddr->sin_addr;
    rec.dest.sin_port = DestAddr->sin_port;
    rec.dest.sin_addr = DestAddr->sin_addr;
    // The direction itself is passed as the request code.
    return bwnat_request(*NatFd, sock, static_cast<unsigned long>(direction), &rec);
}

extern "C" int qfx_get_conn_interface(int direction)
{
    if (direction == 0)
        return 1;
    if (direction == 1)
        return 0;
    return -1;
}

extern "C" int qfx_getpeername(int sock, struct sockaddr *addr, socklen_t *len)
{
    return getpeername(sock, addr, len) == 0 ? 0 : -1;
}

extern "C" int qfx_getsockname(int sock, struct sockaddr *addr, socklen_t *len)
{
    return getsockname(sock, addr, len) == 0 ? 0 : -1;
}

extern "C" int qfx_bind_fsa(int sock, struct sockaddr *laddr, int daddr, int saddr)
{
    // daddr and saddr are checked only for being non-zero; their values are otherwise unused.
    if (!laddr || !daddr || !saddr) {
        errno = EFAULT;
        return -1;
    }
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(laddr);
    if (in->sin_addr.s_addr == 0) {
        int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            return -1;
    }
    return bind(sock, laddr, sizeof(sockaddr_in));
}

extern "C" ssize_t qfx_recvfrom(int sock, void *buf, size_t len, int flags, struct sockaddr *from,
                                socklen_t *fromlen)
{
    return recvfrom(sock, buf, len, flags, from, fromlen);
}

extern "C" ssize_t qfx_sendto(int sock, const void *buf, size_t len, int flags, const struct sockaddr *to,
                              socklen_t tolen)
{
    return sendto(sock, buf, len, flags, to, tolen);
}

extern "C" int qfx_set_udp_timer(void)
{
    return 0;
}
extern "C" int qfx_vpnclientcheck(void)
{
    return 0;
}
extern "C" int qfx_addredirect(void)
{
    return -1;
}
extern "C" int qfx_delredirect(void)
{
    return -1;
}

// Returns the module to uninitialised and undecided, so the next qfx_init and the next look-up
// decide afresh.
extern "C" void qfx_reset_for_tests(void)
{
    qfx_initialised = 0;
    qfx_active = 0;
    qfx_ipaddrs[0] = qfx_ipaddrs[1] = 0;
}
