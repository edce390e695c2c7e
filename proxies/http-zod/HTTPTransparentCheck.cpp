/* HTTPTransparentCheck - transparent mode against a loopback handoff proxy
 * (see HTTPTransparentCheck.h). */
#include "HTTPTransparentCheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>

#include "FWExceptions.h"
#include "ProxyConfig.h"

using zod::Policy;
using zod::ProxyConfig;
using zod::Rule;
using zod::ZOD_ConfigException;

namespace httpzod {

namespace {

/* ends_with_nocase - text ends with tail, case ignored. */
bool ends_with_nocase(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

/* loopback_v4 - a network-order IPv4 address on 127.0.0.0/8. */
bool loopback_v4(in_addr a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

/* first_on - the first rule attr of rules that is on. */
const Rule *first_on(Policy &rules, const char *attr)
{
    auto it = rules.GetRule(attr);
    return it != rules.end() && it->IsOn() ? &*it : nullptr;
}

/* handoff_host - the host part of a "handoff" (host[:port]) or
 * "handoff-host" value. */
std::string handoff_host(const std::string &attr, const std::string &value)
{
    return attr == "handoff" ? value.substr(0, value.find(':')) : value;
}

}  // namespace

bool IsLoopbackHost(const std::string &host)
{
    if (host.empty())
        return false;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return loopback_v4(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    if (strcasecmp(host.c_str(), "localhost") == 0 || ends_with_nocase(host, ".localhost"))
        return true;
    // A name is judged by what it resolves to now; one that does not
    // resolve is left to the connect, which reports it.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> hold(found, freeaddrinfo);
    for (addrinfo *a = found; a; a = a->ai_next)
        if (a->ai_family == AF_INET && loopback_v4(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr))
            return true;
    return false;
}

void CheckTransparentHandoff(ProxyConfig &config)
{
    Policy &own = *config.GetProxyRules();
    const char *mode = "transparent-inbound";
    if (!first_on(own, mode)) {
        mode = "transparent-outbound";
        if (!first_on(own, mode))
            return;
    }
    std::vector<Policy *> sections{&own};
    for (Policy *p : config.GetPolicies())
        if (p)
            sections.push_back(p);
    for (Policy *rules : sections)
        for (const char *attr : {"handoff", "handoff-host"})
            for (auto it = rules->GetRule(attr); it != rules->end(); it = rules->GetRule(attr, it + 1)) {
                if (it->GetValues().empty())
                    continue;
                const std::string &value = it->GetValues()[0];
                if (IsLoopbackHost(handoff_host(attr, value)))
                    throw ZOD_ConfigException(
                        -1,
                        std::string("'") + attr + " " + value +
                            "' is a handoff proxy on the loopback network, " + "which '" + mode +
                            "' cannot use: transparent connections leave with the " +
                            "client's address; give the handoff proxy an address of another machine",
                        it->GetLineNum());
            }
}

}  // namespace httpzod
