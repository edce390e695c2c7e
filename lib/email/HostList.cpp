/* HostList - the local host's name and own addresses, and name look-ups
 * (see email/ExtSocket.h).
 *
 * The host's own addresses are those of its interfaces (getifaddrs) and the
 * loopback address; addresses that merely appear in /etc/hosts are not the
 * host's own, so relays listed there stay usable.  Names are looked up with
 * gethostbyname, which keeps the DNS answer's order. */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "email/ExtSocket.h"
#include "email/Routing.h"
#include "email/Sender.h"
#include "email/settings.h"

namespace Email {

char HostList::privateHostName[255];
bool HostList::nameKnown = false;
std::vector<IPaddress> HostList::m_selfaddr;
BlackList HostList::BlackL;

bool isNumericHost(const char *host)
{
    if (!host || !(host[0] == '[' || std::isdigit(static_cast<unsigned char>(host[0]))))
        return false;
    return host[std::strspn(host, "[]0123456789.")] == '\0';
}

bool parseLiteral(const char *host, IPaddress &out)
{
    if (!host)
        return false;
    size_t length = std::strlen(host);
    const char *from = host;
    // Square brackets must come as a pair, and are removed before the dotted form is checked with
    // inet_pton.
    if (*from == '[') {
        if (length < 2 || host[length - 1] != ']')
            return false;
        from++;
        length -= 2;
    }
    char text[INET_ADDRSTRLEN];
    if (length == 0 || length >= sizeof text)
        return false;
    std::memcpy(text, from, length);
    text[length] = '\0';
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    out = IPaddress(a.s_addr);
    return true;
}

const char *HostList::hostName()
{
    // The name is looked up once and cached; when the canonical name cannot be found or is too
    // long, the plain gethostname result is kept.
    if (!nameKnown) {
        char name[255] = {};
        gethostname(name, sizeof name - 1);
        std::snprintf(privateHostName, sizeof privateHostName, "%s", name);
        struct addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_flags = AI_CANONNAME;
        struct addrinfo *res = nullptr;
        if (*name && getaddrinfo(name, nullptr, &hints, &res) == 0) {
            if (res && res->ai_canonname && std::strlen(res->ai_canonname) < sizeof privateHostName)
                std::snprintf(privateHostName, sizeof privateHostName, "%s", res->ai_canonname);
            freeaddrinfo(res);
        }
        nameKnown = true;
    }
    return privateHostName;
}

void HostList::overrideHostName(const char *name)
{
    if (name) {
        std::snprintf(privateHostName, sizeof privateHostName, "%s", name);
        nameKnown = true;
    } else {
        // A null name drops the override, so the next hostName call reads the system's name again.
        nameKnown = false;
    }
}

bool HostList::sameHost(const char *name)
{
    auto trimmed = [](const char *t) {
        size_t n = std::strlen(t);
        // One trailing dot is ignored, so "mx.local." matches "MX.local" case-insensitively; an
        // empty name never matches.
        return n > 0 && t[n - 1] == '.' ? n - 1 : n;
    };
    const char *own = hostName();
    size_t a = trimmed(name), b = trimmed(own);
    return a > 0 && a == b && strncasecmp(name, own, a) == 0;
}

void HostList::InitialiseLocals()
{
    // The list is filled once; if getifaddrs fails it holds only loopback and, being non-empty, is
    // never rebuilt.
    if (!m_selfaddr.empty())
        return;
    m_selfaddr.push_back(IPaddress::loopback);
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        IPaddress a(reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        bool known = false;
        for (const IPaddress &s : m_selfaddr)
            known = known || s == a;
        if (!known)
            m_selfaddr.push_back(a);
    }
    freeifaddrs(list);
}

bool HostList::isLocal(IPaddress a)
{
    InitialiseLocals();
    for (const IPaddress &s : m_selfaddr)
        if (s == a)
            return true;
    return false;
}

int HostList::hostLookup(const char *host, IPaddressList &list, int maximum, bool excludeLocal)
{
    if (list.size() >= maximum)
        return list.size();
    if (isNumericHost(host)) {
        IPaddress a;
        if (!parseLiteral(host, a))
            return -1;  // a malformed literal is no address, and no name either
        if (!(excludeLocal && isLocal(a)))
            list.Add(a);
        return list.size();
    }
    struct hostent *he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || he->h_length != 4)
        return -1;
    int perHost = static_cast<int>(mailscanGlobals::max_addr_per_host);
    // i counts every address the lookup returned, so local addresses skipped under excludeLocal
    // still count toward max_addr_per_host.
    for (int i = 0; he->h_addr_list[i] && i < perHost && list.size() < maximum; i++) {
        uint32_t whole;
        std::memcpy(&whole, he->h_addr_list[i], 4);
        IPaddress a(whole);
        if (excludeLocal && isLocal(a))
            continue;
        list.Add(a);
    }
    return list.size();
}

int HostList::getGoodAddr(const char *host, IPaddressList &list, int maximum)
{
    IPaddressList candidates;
    eventId event = eIDS_NULL;
    // Candidates are gathered up to the list's capacity, then black-listed ones are dropped while
    // filling up to maximum; a zero or negative count is passed through.
    int n = getAddresses(host, candidates, IPaddressList::capacity, event);
    if (n <= 0)
        return n;
    list.AddNot(candidates, maximum, BlackL);
    return list.size();
}

}  // namespace Email
