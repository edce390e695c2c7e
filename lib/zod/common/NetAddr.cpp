/* NetAddr - address and port texts of the framework: resolving a host text
 * once to an address, the dotted form of a peer, port texts of a service,
 * and the small text tests that settings readers use (see NetAddr.h). */
#include "NetAddr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "MTSafe.h"
#include "Resolver.h"

namespace zod {

namespace {

/* all_digits_or_dots - the texts that inet_addr decides alone. */
bool all_digits_or_dots(const char *s)
{
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s)) && *s != '.')
            return false;
    return true;
}

}  // namespace

int GetHostAddrCommon(const char *name, sockaddr_in *addr, hostent **entry, char ***addrList, void **buffer)
{
    *entry = nullptr;
    *addrList = nullptr;
    *buffer = nullptr;
    std::memset(addr, 0, sizeof *addr);
    if (!name)
        return -1;
    if (all_digits_or_dots(name)) {
        in_addr_t a = inet_addr(name);
        if (a == INADDR_NONE)
            return -2;  // includes the broadcast text 255.255.255.255
        addr->sin_addr.s_addr = a;
    } else {
        hostent *h = GetHostByName(name, buffer);
        // Only an IPv4 answer fits the 4-byte address; anything else counts
        // as not found rather than being copied past the field.
        if (h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list && h->h_addr_list[0]) {
            std::memcpy(&addr->sin_addr, h->h_addr_list[0], 4);
            *entry = h;
            *addrList = h->h_addr_list;
        } else {
            FreeHostEnt(h, *buffer);
            *buffer = nullptr;
            in_addr_t a = inet_addr(name);
            if (a == INADDR_NONE)
                return -1;
            addr->sin_addr.s_addr = a;
        }
    }
    addr->sin_family = AF_INET;
    return 0;
}

int GetHostAddr(std::string &name, sockaddr_in *addr, hostent **entry, char ***addrList, void **buffer)
{
    return GetHostAddrCommon(name.c_str(), addr, entry, addrList, buffer);
}

int GetHostAddr(char *name, sockaddr_in *addr)
{
    hostent *entry;
    char **list;
    void *buffer;
    int rc = GetHostAddrCommon(name, addr, &entry, &list, &buffer);
    FreeHostEnt(entry, buffer);
    return rc;
}

void FreeHostEnt(hostent *entry, void *buffer)
{
    std::free(entry);
    std::free(buffer);
}

int PeerName(in_addr *addr, std::string &peerIP, std::string &peerName)
{
    DoPeerChk(addr, peerIP, peerName);
    return 0;
}

void DoPeerChk(in_addr *addr, std::string &peerIP, std::string &peerName)
{
    const char *text = MTSafe::Current()->SAFE_inet_ntoa(*addr);
    peerIP = text ? text : "";
    peerName = "nodnsquery";
}

std::optional<uint16_t> StrToPort(const std::string &text, const char *protocol)
{
    if (IsAllDigits(text)) {
        // A number past the port range names no port; wrapping it into 16
        // bits would silently pick another service.
        if (text.size() > 5)
            return std::nullopt;
        long value = std::strtol(text.c_str(), nullptr, 10);
        if (value > 65535)
            return std::nullopt;
        return static_cast<uint16_t>(value);
    }
    servent *s = MTSafe::Current()->SAFE_getservbyname(text.c_str(), protocol);
    if (!s)
        return std::nullopt;
    return ntohs(static_cast<uint16_t>(s->s_port));
}

std::optional<uint16_t> StrToTCPPort(const std::string &text)
{
    return StrToPort(text, "tcp");
}

std::optional<uint16_t> StrToUDPPort(const std::string &text)
{
    return StrToPort(text, "udp");
}

bool IsAllDigits(const std::string &text)
{
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool IsNumericIPAddr(const char *text)
{
    if (!text)
        return false;
    for (; *text; ++text)
        if (!std::isdigit(static_cast<unsigned char>(*text)) && *text != '.' && *text != '*' && *text != ':')
            return false;
    return true;
}

void StrToLowerCase(char *text)
{
    if (!text)
        return;
    for (; *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

}  // namespace zod
