/* bwnat - the NAT device's requests over netfilter (see bwnat.h). */
#include "bwnat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "getlocation.h"

namespace {

/* same_endpoint - do two AF_INET addresses name the same address and port? */
bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

/* socket_name - getsockname or getpeername into an AF_INET record. */
bool socket_name(int sock, bool peer, sockaddr_in *out)
{
    socklen_t len = sizeof *out;
    std::memset(out, 0, sizeof *out);
    int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr *>(out), &len)
                  : getsockname(sock, reinterpret_cast<sockaddr *>(out), &len);
    if (rc != 0)
        return false;
    if (out->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    return true;
}

/* is_tcp_socket - refuse anything but a TCP socket before touching it. */
bool is_tcp_socket(int sock)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return false;
    if (type != SOCK_STREAM) {
        errno = EINVAL;
        return false;
    }
    return true;
}

/* get_destination - request 2: the address the redirected client asked for. */
int get_destination(int sock, sockaddr_in *rec)
{
    if (rec->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    sockaddr_in peer, local;
    if (!is_tcp_socket(sock) || !socket_name(sock, true, &peer) || !socket_name(sock, false, &local))
        return -1;
    // The kernel looks connections up by the client's end; a record that
    // names another client is a caller's mistake, not an unknown connection.
    if (!same_endpoint(peer, *rec)) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in orig;
    std::memset(&orig, 0, sizeof orig);
    socklen_t len = sizeof orig;
    if (getsockopt(sock, SOL_IP, SO_ORIGINAL_DST, &orig, &len) != 0)
        // No tracked connection, or no connection tracking at all: nothing
        // can have redirected it.
        return (errno == ENOENT || errno == ENOPROTOOPT) ? 0 : -1;
    if (orig.sin_family != AF_INET || same_endpoint(orig, local))
        return 0;  // tracked, but the client addressed the proxy itself
    // A REDIRECT leads to the primary address of the arrival interface, so
    // the local address tells the interfaces apart.
    int direction = 0;
    uint32_t ifaddrs[2];
    if (bwnat_read_interfaces(ifaddrs) == 0 && ntohl(local.sin_addr.s_addr) == ifaddrs[1] &&
        ifaddrs[0] != ifaddrs[1])
        direction = 1;
    rec->sin_port = orig.sin_port;
    rec->sin_addr = orig.sin_addr;
    std::memset(rec->sin_zero, 0, sizeof rec->sin_zero);
    return direction + 1;
}

/* fake_bind - requests 0 and 1: give sock the record's source address. */
int fake_bind(int sock, const bwnat_fakebind_rec *rec)
{
    if (rec->local.sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    sockaddr_in local;
    if (!is_tcp_socket(sock) || !socket_name(sock, false, &local))
        return -1;
    if (!same_endpoint(local, rec->local)) {
        errno = EINVAL;
        return -1;
    }
    int status = fcntl(sock, F_GETFL);
    int fdflags = fcntl(sock, F_GETFD);
    if (status < 0 || fdflags < 0)
        return -1;
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    if (fresh < 0)
        return -1;
    int on = 1;
    sockaddr_in source;
    std::memset(&source, 0, sizeof source);
    source.sin_family = AF_INET;
    source.sin_port = rec->source.sin_port;
    source.sin_addr = rec->source.sin_addr;
    if (setsockopt(fresh, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0 ||
        setsockopt(fresh, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fresh, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        fcntl(fresh, F_SETFL, status) != 0) {
        int saved = errno;
        close(fresh);
        errno = saved;
        return -1;
    }
    // The caller keeps its descriptor number: the transparent socket takes
    // its place in one step, so no other thread can see the slot empty.
    if (dup2(fresh, sock) < 0) {
        int saved = errno;
        close(fresh);
        errno = saved;
        return -1;
    }
    close(fresh);
    fcntl(sock, F_SETFD, fdflags);
    return 0;
}

}  // namespace

extern "C" int bwnat_open(void)
{
    char *path = getlocation(BWNAT_DEVICE);
    if (!path) {
        errno = ENOMEM;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    int saved = errno;
    std::free(path);
    errno = saved;
    return fd;
}

extern "C" int bwnat_request(int natfd, int sock, unsigned long request, void *arg)
{
    struct stat st;
    if (natfd < 0 || fstat(natfd, &st) != 0) {
        errno = EBADF;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case BWNAT_GETDEST:
        return get_destination(sock, static_cast<sockaddr_in *>(arg));
    case BWNAT_FAKEBIND_IF0:
    case BWNAT_FAKEBIND_IF1:
        return fake_bind(sock, static_cast<const bwnat_fakebind_rec *>(arg));
    default:
        errno = EINVAL;
        return -1;
    }
}

extern "C" int bwnat_read_interfaces(uint32_t addrs[2])
{
    char *path = getlocation(BWNAT_INTERFACES_FILE);
    if (!path)
        return -1;
    FILE *f = std::fopen(path, "r");
    std::free(path);
    if (!f)
        return -1;
    unsigned int a = 0, b = 0;
    int n = std::fscanf(f, "%x %x", &a, &b);
    std::fclose(f);
    if (n != 2)
        return -1;
    addrs[0] = a;
    addrs[1] = b;
    return 0;
}
