/* qfx_util - the proxies' C interface to the NAT device.
 *
 * For a connection that the NAT module redirected to the proxy it finds the
 * destination the client really addressed and the interface the connection
 * came in on; for the proxy's own server connection it asks the module to
 * make the server see the client's address as the source (the fake bind).
 * The interface addresses are read once by qfx_init at start-up; whether
 * look-ups are active is decided at the first look-up and kept for the life
 * of the process.
 *
 * Promises: without the module (no interfaces file, no enabled file, no
 * device) every connection counts as not redirected and every fake bind
 * fails with -1; nothing here throws or exits.
 * Refuses: fake binds on an interface other than 0 or 1. */
#ifndef QFX_LINUX_QFX_UTIL_H
#define QFX_LINUX_QFX_UTIL_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module state, one per process. */
extern int32_t qfx_initialised; /* 1 once both interface addresses are read */
extern int32_t qfx_active;      /* 0 undecided, 1 enabled, -1 disabled */
extern uint32_t qfx_ipaddrs[2]; /* interface addresses, host order */

/* qfx_init - read the interface addresses unless already done; 0 when the
 * module is initialised, -1 when the file is missing or short. */
int qfx_init(void);

/* qfx_get_bothnames - peer, addressed destination and local address of an
 * accepted socket: 0 redirected (destaddr holds the addressed destination),
 * 1 not redirected (destaddr is a copy of the peer), -1 on failure. */
int qfx_get_bothnames(int Sock, struct sockaddr_in *srcaddr, struct sockaddr_in *destaddr,
                      struct sockaddr_in *localaddr, int *Direction, int *NatFd);

/* qfx_fake_bind - make sock's connection to DestAddr leave from SourceAddr
 * through interface direction; 0 accepted, otherwise a failure. */
int qfx_fake_bind(int *NatFd, int sock, struct sockaddr_in *LocalAddr, struct sockaddr_in *DestAddr,
                  struct sockaddr_in *SourceAddr, int direction);

/* qfx_get_conn_interface - the other interface: 1 for 0, 0 for 1, else -1. */
int qfx_get_conn_interface(int direction);

/* qfx_getpeername, qfx_getsockname - the system calls; 0 or -1. */
int qfx_getpeername(int sock, struct sockaddr *addr, socklen_t *len);
int qfx_getsockname(int sock, struct sockaddr *addr, socklen_t *len);

/* qfx_bind_fsa - bind sock to laddr (16 bytes), with SO_REUSEADDR first for
 * the wildcard address; -1 with EFAULT unless laddr, daddr and saddr are
 * all non-zero. */
int qfx_bind_fsa(int sock, struct sockaddr *laddr, int daddr, int saddr);

/* qfx_recvfrom, qfx_sendto - the plain system calls. */
ssize_t qfx_recvfrom(int sock, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen);
ssize_t qfx_sendto(int sock, const void *buf, size_t len, int flags, const struct sockaddr *to,
                   socklen_t tolen);

/* qfx_set_udp_timer, qfx_vpnclientcheck - nothing to do here; 0. */
int qfx_set_udp_timer(void);
int qfx_vpnclientcheck(void);

/* qfx_addredirect, qfx_delredirect - redirections are managed outside the
 * proxy; always -1. */
int qfx_addredirect(void);
int qfx_delredirect(void);

/* qfx_reset_for_tests - forget the module state (tests only). */
void qfx_reset_for_tests(void);

#ifdef __cplusplus
}
#endif

#endif
