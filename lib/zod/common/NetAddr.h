/* NetAddr - address and port texts: resolving a host text to one address,
 * the dotted form and name of a peer address, port texts of a service, and
 * the text tests of settings readers.
 *
 * They keep no state; every function may run on any thread.  The host entry
 * of a look-up is released by FreeHostEnt on every way out.  Port texts
 * above 65535 are refused rather than wrapped into another port. */
#ifndef ZOD_NETADDR_H
#define ZOD_NETADDR_H

#include <netdb.h>
#include <netinet/in.h>
#include <cstdint>
#include <optional>
#include <string>

namespace zod {

/* GetHostAddrCommon - 0 resolved, -1 a name that does not resolve, -2 a
 * numeric text that is no address. */
int GetHostAddrCommon(const char *name, sockaddr_in *addr, hostent **entry, char ***addrList, void **buffer);
int GetHostAddr(std::string &name, sockaddr_in *addr, hostent **entry, char ***addrList, void **buffer);
int GetHostAddr(char *name, sockaddr_in *addr);
/* FreeHostEnt - free a look-up's entry and buffer (either may be null). */
void FreeHostEnt(hostent *entry, void *buffer);

/* PeerName - DoPeerChk for a bare address; 0. */
int PeerName(in_addr *addr, std::string &peerIP, std::string &peerName);
/* DoPeerChk - dotted address and the name "nodnsquery" (no reverse look-up). */
void DoPeerChk(in_addr *addr, std::string &peerIP, std::string &peerName);
/* StrToPort - digits as a port (none above 65535), else the service's
 * port for protocol, or none when there is no such service. */
std::optional<uint16_t> StrToPort(const std::string &text, const char *protocol);
std::optional<uint16_t> StrToTCPPort(const std::string &text);
std::optional<uint16_t> StrToUDPPort(const std::string &text);
/* IsAllDigits - every character a decimal digit (true for ""). */
bool IsAllDigits(const std::string &text);
/* IsNumericIPAddr - only digits, '.', '*' and ':' (false for null). */
bool IsNumericIPAddr(const char *text);
/* StrToLowerCase - lower-case in place; null allowed. */
void StrToLowerCase(char *text);

}  // namespace zod

#endif
