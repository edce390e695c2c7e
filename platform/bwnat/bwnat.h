/* bwnat - the appliance's NAT device, as a user-space stand-in over Linux
 * netfilter.
 *
 * The proxies speak to the NAT module through a device descriptor and three
 * requests: the look-up of the destination a redirected client addressed
 * (request 2) and the "fake bind" that makes the proxy's own server
 * connection leave with the client's address as its source (requests 0 and
 * 1, one per interface).  This stand-in keeps those requests and records
 * byte for byte; underneath it uses what Linux offers:
 *   - the look-up reads SO_ORIGINAL_DST of the accepted socket, which holds
 *     the address the client asked for when an iptables or nftables REDIRECT
 *     rule sent the connection to the proxy;
 *   - the fake bind puts a socket with IP_TRANSPARENT, bound to the source
 *     that the server is to see, in place of the proxy's socket (same
 *     descriptor number).  Replies to a foreign source reach the proxy only
 *     when the administrator routes them locally (for example a "socket
 *     --transparent" mark with a local route table).
 * Because the kernel finds a connection by its socket, every request also
 * takes the socket it is about; the record is still checked against it.
 *
 * The device node and the two proc files are files below the installation
 * directory (getlocation): "/dev/bwnat" present means the module is loaded,
 * "/proc/bwnat/enabled" present switches transparent look-ups on, and
 * "/proc/bwnat/interfaces" holds one line "%x %x" with the IPv4 addresses of
 * interfaces 0 and 1 in host byte order.
 *
 * Promises: a request never changes a socket that does not match its record;
 * a failed fake bind leaves the caller's socket as it was.
 * Refuses: records of any other family than AF_INET, sockets that are not
 * TCP, and device descriptors that are not open. */
#ifndef PLATFORM_BWNAT_H
#define PLATFORM_BWNAT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#define BWNAT_DEVICE "/dev/bwnat"
#define BWNAT_ENABLED_FILE "/proc/bwnat/enabled"
#define BWNAT_INTERFACES_FILE "/proc/bwnat/interfaces"

/* Request codes: 0 and 1 fake-bind on that interface, 2 looks a
 * destination up. */
enum bwnat_request_code { BWNAT_FAKEBIND_IF0 = 0, BWNAT_FAKEBIND_IF1 = 1, BWNAT_GETDEST = 2 };

/* The fake-bind record: the proxy socket's bound local address, the source
 * that the server is to see and the destination, three 16-byte areas. */
struct bwnat_fakebind_rec {
    struct sockaddr_in local;
    struct sockaddr_in source;
    struct sockaddr_in dest;
};

#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes");
static_assert(sizeof(struct bwnat_fakebind_rec) == 48, "fake-bind record is 48 bytes");
static_assert(offsetof(struct bwnat_fakebind_rec, source) == 16, "source area at 16");
static_assert(offsetof(struct bwnat_fakebind_rec, dest) == 32, "destination area at 32");
extern "C" {
#endif

/* bwnat_open - open the device read-only; a descriptor, or -1 with errno
 * (ENOENT when the module is not loaded). */
int bwnat_open(void);

/* bwnat_request - one request on the device for socket sock.
 * BWNAT_GETDEST: arg is a struct sockaddr_in holding the client's address
 * as getpeername gave it; the result is -1 on failure, 0 when the
 * connection was not redirected, n >= 1 when it was (arg then holds the
 * addressed destination, n - 1 the interface it arrived on).
 * BWNAT_FAKEBIND_IF0/1: arg is a struct bwnat_fakebind_rec; 0 when the
 * socket now has the record's source as its local address, -1 otherwise. */
int bwnat_request(int natfd, int sock, unsigned long request, void *arg);

/* bwnat_read_interfaces - the two interface addresses (host order) from the
 * interfaces file; 0, or -1 when the file is missing or holds fewer. */
int bwnat_read_interfaces(uint32_t addrs[2]);

#ifdef __cplusplus
}
#endif

#endif
