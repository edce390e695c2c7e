/* Resolver - the framework's forward and reverse host look-ups over the
 * reentrant C library calls.
 *
 * On success the caller owns the returned entry and *buffer and frees both
 * with free().  A failed look-up returns null and, while ErrorMode is set,
 * raises EVENT_AUTH_ERROR with the name and the resolver's error. */
#ifndef ZOD_RESOLVER_H
#define ZOD_RESOLVER_H

#include <netdb.h>

namespace zod {

/* GetHostByName - forward look-up with a buffer grown up to 16384 bytes. */
struct hostent *GetHostByName(const char *name, void **buffer);
/* GetHostByAddr - reverse look-up of a 4-byte IPv4 address. */
struct hostent *GetHostByAddr(const char *addr, void **buffer);

}  // namespace zod

#endif
