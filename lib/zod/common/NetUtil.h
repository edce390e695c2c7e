/* NetUtil - network utilities of the streams: connecting a socket stream to
 * a host (optionally from a faked client source or from a reserved port),
 * the peer of a socket, and a wait over vectors of streams.  The address
 * and port texts they build on are NetAddr's, one layer down.
 *
 * They keep no state; every function may run on any thread.  A connect goes
 * to exactly the address that was resolved once for it (ConnectToAddress
 * connects to an address a policy check already resolved, never resolving
 * again), and the host entry of a look-up is released on every way out.
 * Reserved-port connects walk down the reserved range, so more than one can
 * exist at a time.  Select uses poll, so descriptors above 1023 work. */
#ifndef ZOD_NETUTIL_H
#define ZOD_NETUTIL_H

#include "NetAddr.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <vector>

enum events : int32_t;

namespace zod {

class SockStream;
class ZOD_FWException;

/* ConnectHost - plain connect to host:port (host order). */
void ConnectHost(SockStream *stream, std::string &host, uint16_t port);
/* ConnectHost - connect, from a reserved port when resvPort is set. */
void ConnectHost(SockStream *stream, std::string &host, uint16_t port, bool resvPort);
/* ConnectHost - connect so that the server sees fakeIP:fakePort. */
void ConnectHost(SockStream *stream, std::string &host, uint16_t port, std::string &fakeIP, uint16_t fakePort,
                 bool resvPort, int direction);
/* ConnectHostCommon - resolve once, bind or fake-bind, connect; throws. */
void ConnectHostCommon(SockStream *stream, std::string &host, uint16_t port, bool fakeBind,
                       std::string &fakeIP, uint16_t fakePort, bool resvPort, int direction);
/* ConnectToAddress - the same for an address already resolved and checked. */
void ConnectToAddress(SockStream *stream, const sockaddr_in &addr, uint16_t port, bool fakeBind,
                      std::string &fakeIP, uint16_t fakePort, bool resvPort, int direction);

/* ConnectFailureReason - why a connect that threw e failed, in words for the
 * log: refused, no answer within "connect-timeout", or the system's text;
 * event gets the log event that goes with it. */
std::string ConnectFailureReason(const ZOD_FWException &e, events &event);

/* PeerName - peer address and name of a stream; 0, or -1 when unreadable. */
int PeerName(SockStream *stream, std::string &peerIP, std::string &peerName);
/* CheckIPOptions - hook for checking a client's IP options; accepts all. */
void CheckIPOptions(SockStream *stream);

/* Select - wait until streams are ready; each non-null vector keeps only
 * its ready streams.  Throws ZOD_IOException "UtilCommon select error". */
int Select(std::vector<SockStream *> *readers, std::vector<SockStream *> *writers,
           std::vector<SockStream *> *errors, const timeval *timeout);

}  // namespace zod

#endif
