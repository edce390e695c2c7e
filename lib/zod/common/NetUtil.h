/* NetUtil - network utilities shared by the streams, the configuration and
 * the access checks: connecting a socket stream to a host (optionally from
 * a faked client source or from a reserved port), resolving host texts, the
 * peer of a socket, port texts, and a wait over vectors of streams.
 *
 * They keep no state; every function may run on any thread.  A connect goes
 * to exactly the address that was resolved once for it (ConnectToAddress
 * connects to an address a policy check already resolved, never resolving
 * again), and the host entry of a look-up is released on every way out.
 * Reserved-port connects walk down the reserved range, so more than one can
 * exist at a time.  Port texts above 65535 are refused rather than wrapped
 * into another port.  Select uses poll, so descriptors above 1023 work. */
#ifndef ZOD_NETUTIL_H
#define ZOD_NETUTIL_H

#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <vector>

class SockStream;

/* ConnectHost - plain connect to host:port (host order). */
void ConnectHost(SockStream *stream, std::string &host, short port);
/* ConnectHost - connect, from a reserved port when resvPort is set. */
void ConnectHost(SockStream *stream, std::string &host, short port, bool resvPort);
/* ConnectHost - connect so that the server sees fakeIP:fakePort. */
void ConnectHost(SockStream *stream, std::string &host, short port, std::string &fakeIP,
                 short fakePort, bool resvPort, int direction);
/* ConnectHostCommon - resolve once, bind or fake-bind, connect; throws. */
void ConnectHostCommon(SockStream *stream, std::string &host, short port, bool fakeBind,
                       std::string &fakeIP, short fakePort, bool resvPort, int direction);
/* ConnectToAddress - the same for an address already resolved and checked. */
void ConnectToAddress(SockStream *stream, const sockaddr_in &addr, short port, bool fakeBind,
                      std::string &fakeIP, short fakePort, bool resvPort, int direction);

/* GetHostAddrCommon - 0 resolved, -1 a name that does not resolve, -2 a
 * numeric text that is no address. */
int GetHostAddrCommon(const char *name, sockaddr_in *addr, hostent **entry, char ***addrList,
                      void **buffer);
int GetHostAddr(std::string &name, sockaddr_in *addr, hostent **entry, char ***addrList, void **buffer);
int GetHostAddr(char *name, sockaddr_in *addr);
/* FreeHostEnt - free a look-up's entry and buffer (either may be null). */
void FreeHostEnt(hostent *entry, void *buffer);

/* PeerName - peer address and name of a stream; 0, or -1 when unreadable. */
int PeerName(SockStream *stream, std::string &peerIP, std::string &peerName);
/* PeerName - DoPeerChk for a bare address; 0. */
int PeerName(in_addr *addr, std::string &peerIP, std::string &peerName);
/* DoPeerChk - dotted address and the name "nodnsquery" (no reverse look-up). */
void DoPeerChk(in_addr *addr, std::string &peerIP, std::string &peerName);
/* CheckIPOptions - hook for checking a client's IP options; accepts all. */
void CheckIPOptions(SockStream *stream);

/* StrToPort - digits as a port (-1 above 65535), else the service's port
 * for protocol, or -1 when there is none. */
short StrToPort(const std::string &text, const char *protocol);
short StrToTCPPort(const std::string &text);
short StrToUDPPort(const std::string &text);
/* IsAllDigits - every character a decimal digit (true for ""). */
bool IsAllDigits(const std::string &text);
/* IsNumericIPAddr - only digits, '.', '*' and ':' (false for null). */
bool IsNumericIPAddr(const char *text);
/* StrToLowerCase - lower-case in place; null allowed. */
void StrToLowerCase(char *text);

/* Select - wait until streams are ready; each non-null vector keeps only
 * its ready streams.  Throws ZOD_IOException "UtilCommon select error". */
int Select(std::vector<SockStream *> *readers, std::vector<SockStream *> *writers,
           std::vector<SockStream *> *errors, const timeval *timeout);

#endif
