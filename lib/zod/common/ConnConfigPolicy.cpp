/* ConnConfigPolicy - the connection access policy: may this client use the
 * proxy ("hosts" and "proxy" rules), and may it reach this destination on
 * this port ("qjm-dest", "destination" and "ports" rules).
 *
 * Promises: a source from the loopback network, from 0.0.0.0 or from one
 * of the appliance's own addresses is refused before any rule is read, so
 * the proxy never proxies itself; a destination name is permitted by
 * address rules only when every address it resolves to is permitted, and
 * any address that a deny rule matches refuses it; every spelling of an
 * address is compared as the address it denotes.  Decisions are cached per
 * source (PolicyCache.cpp).  The source and proxy checks throw only
 * ZOD_ConfigException; the destination checks also ZOD_SecurityException
 * for a resolver answer that is not IPv4. */
#include "ConnConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ConfigNumber.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HostAddr.h"
#include "HostIP.h"
#include "NetAddr.h"
#include "ProxyCommon.h"
#include "ProxyConfig.h"
#include "Resolver.h"
#include "SrcCheckCache.h"
#include "UtilCommon.h"

using evrep::AUD_MAINT;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* parse_ipv4 - an address text read the way a connect reads it. */
bool parse_ipv4(const std::string &text, in_addr &out)
{
    return !text.empty() && inet_aton(text.c_str(), &out) != 0;
}

/* value_permits - the "!" prefix and the rule's deny flag; pattern gets
 * the value without "!". */
bool value_permits(const Rule &rule, const std::string &value, std::string &pattern)
{
    bool permitted = true;
    pattern = value;
    if (!pattern.empty() && pattern[0] == '!') {
        permitted = false;
        pattern.erase(0, 1);
    }
    if (rule.GetFlags() & RULE_DENY)
        permitted = !permitted;
    return permitted;
}

/* names_port - whether a port value ("*...", "any", a number or a TCP or
 * UDP service name) applies to port. */
bool names_port(const std::string &value_in, uint16_t port)
{
    std::string value = AsciiLower(value_in);
    if (!value.empty() && value[0] == '*')
        return true;
    if (value == "any")
        return true;
    const uint16_t want = port;
    if (IsAllDigits(value)) {
        // Read the number whole: a value past 65535 names no port rather
        // than wrapping onto another one.
        if (value.empty() || value.size() > 5)
            return false;
        return std::strtol(value.c_str(), nullptr, 10) == want;
    }
    return StrToTCPPort(value) == want || StrToUDPPort(value) == want;
}

/* config_error - a configuration exception with a bounded message. */
[[noreturn]] void config_error(const char *format, const std::string &arg, int line)
{
    char msg[256];
    snprintf(msg, sizeof msg, format, arg.c_str());
    throw ZOD_ConfigException(-1, msg, line);
}

/* report_denied_dest - the blocked-destination detection event. */
void report_denied_dest(const std::string &dest)
{
    DetectionScan scan;
    scan.ruleType = "Denied Destination";
    scan.object = dest.c_str();
    RaiseDetectionEvent(EVENT_DENIED_SVC_DEST, Reason_Null, "ConnConfig::qjmDestBlock", nullptr, {}, scan);
}

}  // namespace

/* MapMultiHostName - every IPv4 address of host. */
void MapMultiHostName(std::string const &host, std::vector<HostIP> &out)
{
    out.clear();
    if (IsAddressKind(host)) {
        out.push_back({host, false});
        return;
    }
    void *buf = nullptr;
    struct hostent *h = GetHostByName(host.c_str(), &buf);
    if (!h) {
        // A text such as "0x7f.1" that the resolver does not answer is still
        // an address to the connect, so the rules must see that address.
        in_addr in;
        char text[INET_ADDRSTRLEN];
        if (parse_ipv4(host, in) && inet_ntop(AF_INET, &in, text, sizeof text))
            out.push_back({text, false});
        else
            out.push_back({"invalid", false});
        return;
    }
    int length = h->h_length;
    if (length == 4) {
        for (char **a = h->h_addr_list; a && *a; ++a) {
            in_addr in;
            memcpy(&in, *a, 4);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &in, text, sizeof text);
            out.push_back({text, false});
        }
    }
    free(h);
    free(buf);
    if (length != 4) {
        char msg[256];
        snprintf(msg, sizeof msg, "securityalert:incorrect IPAddress length (%d) for host %.128s", length,
                 host.c_str());
        throw ZOD_SecurityException(-1, msg);
    }
    if (out.empty())
        out.push_back({"invalid", false});
}

/* ConnConfig::ConnPermitted - the same for a bare peer address. */
bool ConnConfig::ConnPermitted(sockaddr_in *peer, std::string &srcIP, std::string &srcHost, std::string &dest)
{
    LogSpecific details;
    if (!SrcPermitted(peer, srcIP, srcHost, dest, details))
        return false;
    return ProxyPermitted();
}

/* ConnConfig::SrcPermitted - uncached source check of a bare address. */
bool ConnConfig::SrcPermitted(sockaddr_in *peer, std::string &srcIP, std::string &srcHost, std::string &,
                              LogSpecific &details)
{
    if (!peer || PeerName(&peer->sin_addr, srcIP, srcHost) != 0)
        return false;
    return SrcRuleCheck(srcIP, srcHost, details);
}

/* ConnConfig::LoopBlocked - loopback, 0.0.0.0 or one of our own addresses. */
bool ConnConfig::LoopBlocked(const std::string &srcIP)
{
    in_addr src;
    if (!parse_ipv4(srcIP, src))
        return true;
    if (src.s_addr == htonl(INADDR_ANY))
        return true;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &src, text, sizeof text);
    if (strncmp(text, "127.", 4) == 0)
        return true;
    for (iterator it = begin(); !GetRule("host-ip-address", it).AtEnd(); ++it) {
        for (const std::string &v : it->GetValues()) {
            in_addr own;
            if (parse_ipv4(v, own) && own.s_addr == src.s_addr)
                return true;
        }
    }
    return false;
}

/* ConnConfig::SrcRuleCheck - the best-scoring "hosts" rule decides. */
bool ConnConfig::SrcRuleCheck(std::string &srcIP, std::string &srcHost, LogSpecific &details)
{
    if (!ProxyRules || ProxyRules->size() == 0)
        config_error("No rules for %.128s proxy in zazazed-table.", ProxyCommon::GetProxyName(), -1);

    auto names = ProxyRules->GetRule("use_name_logs");
    if (names != ProxyRules->end() && names->IsOn())
        RevMap(srcIP, srcHost);  // the name, "unknown", or the text itself
    else
        srcHost = "nodnsquery";
    bool byAddress = strcasecmp(srcHost.c_str(), "nodnsquery") == 0;

    int best = 100;
    bool permitted = false;
    const Rule *winner = nullptr;
    bool exact = false;
    for (auto it = ProxyRules->GetRule("hosts"); it != ProxyRules->end() && !exact;
         it = ProxyRules->GetRule("hosts", it + 1)) {
        const std::vector<std::string> &values = it->GetValues();
        if (values.empty())
            throw ZOD_ConfigException(-1, "permit/deny 'hosts' item needs arguments", it->GetLineNum());
        for (const std::string &v : values) {
            if (!v.empty() && v[0] == '-')
                break;
            const std::string &host = (IsAddressKind(v) || byAddress) ? srcIP : srcHost;
            int score = HostMatches(v, host);
            if (score != 0 && score < best) {
                best = score;
                winner = &*it;
                permitted = !(it->GetFlags() & RULE_DENY);
            }
            if (score == 1) {
                exact = true;
                break;
            }
        }
    }
    if (winner)
        HostRule = *winner;
    if (permitted && winner)
        ApplyHostOptions(*winner, details);
    return permitted;
}

/* ConnConfig::ApplyHostOptions - "-policy", "-ruleName", "-ruleNumber",
 * "-logLevel" of the deciding rule. */
void ConnConfig::ApplyHostOptions(const Rule &rule, LogSpecific &details)
{
    const std::vector<std::string> &v = rule.GetValues();
    size_t i = 0;
    while (i < v.size() && (v[i].empty() || v[i][0] != '-'))
        ++i;
    int line = rule.GetLineNum();
    for (; i < v.size(); ++i) {
        const std::string &opt = v[i];
        bool more = i + 1 < v.size();
        if (opt == "-policy") {
            if (!more)
                throw ZOD_ConfigException(-1, "Cannot establish a policy for this connection", line);
            std::string name = "policy-" + v[++i];
            Policy *p = CurrConfig ? CurrConfig->GetPolicy(name) : nullptr;
            if (!p)
                config_error("CurrConfig has no policy for %.128s", name, line);
            ConnPolicies.push_back(p);
            CurrPolicyName = name;
        } else if (opt == "-ruleName") {
            if (!more)
                throw ZOD_ConfigException(-1, "Cannot establish a ruleName for this connection", line);
            details.m_sRuleLabel = v[++i];
        } else if (opt == "-ruleNumber") {
            if (!more)
                throw ZOD_ConfigException(-1, "Cannot establish a ruleNumber for this connection", line);
            details.m_sRuleNumber = v[++i];
        } else if (opt == "-logLevel") {
            if (!more)
                throw ZOD_ConfigException(-1, "Cannot establish a logLevel for this connection", line);
            // Read whole at load time (ProxyConfig::Load); a level that
            // slipped past that check logs everything, as no level does.
            long long level = -1;
            details.m_iLogLevel =
                ParseConfigNumber(v[++i], 0, INT32_MAX, level) ? static_cast<int>(level) : -1;
        }
    }
    if (details.m_sRuleNumber.empty())
        details.m_sRuleNumber = "n/a";
}

/* ConnConfig::ProxyPermitted - the first "proxy" value matching our name. */
bool ConnConfig::ProxyPermitted()
{
    const std::string &name = ProxyCommon::GetProxyName();
    for (iterator it = begin(); !GetRule("proxy", it).AtEnd(); ++it) {
        for (const std::string &v : it->GetValues()) {
            std::string pattern;
            bool permitted = value_permits(*it, v, pattern);
            if (NameMatch(pattern, name))
                return permitted;
        }
    }
    return false;
}

/* ConnConfig::CheckPorts - the first port value that applies decides. */
bool ConnConfig::CheckPorts(std::string const &attr, uint16_t port)
{
    bool any = false;
    for (iterator it = begin(); !GetRule(attr, it).AtEnd(); ++it) {
        any = true;
        for (const std::string &v : it->GetValues()) {
            std::string pattern;
            bool permitted = value_permits(*it, v, pattern);
            if (names_port(pattern, port))
                return permitted;
        }
    }
    return !any;
}

/* ConnConfig::qjmDestBlock - a "qjm-dest" rule naming dest and the port. */
bool ConnConfig::qjmDestBlock(std::string &dest, uint16_t port)
{
    HostAddr target(dest);
    for (iterator it = begin(); !GetRule("qjm-dest", it).AtEnd(); ++it) {
        const std::vector<std::string> &v = it->GetValues();
        if (v.size() < 2) {
            if (ErrorMode)
                RaiseMgmtEvent(
                    EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_ArgCount,
                    "ConnConfig::qjmDestBlock",
                    {{EPROP_LINE_NUMBER, it->GetLineNum()}, {EPROP_ATTRIBUTE, it->GetAttribute()}});
            continue;
        }
        if (!names_port(v[1], port))
            continue;
        if (DestMatches(v[0], target)) {
            if (DetectionMode)
                report_denied_dest(dest);
            return true;
        }
    }
    return false;
}

/* ConnConfig::DestPermitted - cache, block rules, then destination rules. */
bool ConnConfig::DestPermitted(std::string const &srcIP, std::string &dest, uint16_t port)
{
    bool permitted = false;
    if (LookupDestInCache(srcIP, dest, port, permitted, DEST_CACHE_DENYDEST))
        return permitted;
    if (qjmDestBlock(dest, port)) {
        AddDestToCache(srcIP, dest, port, false, DEST_CACHE_DENYDEST);
        return false;
    }
    permitted = IsAddressKind(dest) ? DestNumericPermitted(dest, port) : DestAlphaPermitted(dest, port);
    AddDestToCache(srcIP, dest, port, permitted, DEST_CACHE_DENYDEST);
    return permitted;
}

namespace {

/* interface_addresses - the machine's IPv4 interface addresses, read again
 * at most every five seconds (a look-up per request would cost a netlink
 * round trip each time). */
std::vector<in_addr_t> interface_addresses()
{
    static std::mutex lock;
    static std::vector<in_addr_t> cached;
    static time_t readAt = 0;
    std::lock_guard<std::mutex> g(lock);
    time_t now = time(nullptr);
    if (readAt == 0 || now - readAt >= 5 || now < readAt) {
        std::vector<in_addr_t> fresh;
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs *i = list; i; i = i->ifa_next)
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
                    fresh.push_back(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
            freeifaddrs(list);
            cached.swap(fresh);
            readAt = now;
        }
    }
    return cached;
}

/* ipv6_local - "::1" or "::" (bracketed or not); for an IPv4-mapped form
 * mapped gets the IPv4 address it carries. */
bool ipv6_local(const std::string &dest, in_addr &mapped, bool &isMapped)
{
    std::string text = dest;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in6_addr a6;
    isMapped = false;
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6))
        return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6) || IN6_IS_ADDR_V4COMPAT(&a6)) {
        memcpy(&mapped, &a6.s6_addr[12], 4);
        isMapped = true;
    }
    return false;
}

}  // namespace

/* ConnConfig::LocalDestPermitted - see ConnConfig.h. */
bool ConnConfig::LocalDestPermitted(std::string const &srcIP, std::string const &dest, uint16_t port,
                                    const char *permitKey)
{
    std::vector<in_addr> addrs;
    in_addr mapped{};
    bool isMapped = false;
    if (ipv6_local(dest, mapped, isMapped))
        return false;  // IPv6 loopback: no rule names it in dotted form
    if (isMapped) {
        addrs.push_back(mapped);
    } else if (dest.find(':') == std::string::npos) {
        std::vector<HostIP> found;
        MapMultiHostName(dest, found);
        for (const HostIP &h : found) {
            in_addr a;
            if (parse_ipv4(h.IPnumber, a))
                addrs.push_back(a);
        }
    }
    std::vector<in_addr_t> own = interface_addresses();
    for (iterator it = begin(); !GetRule("host-ip-address", it).AtEnd(); ++it)
        for (const std::string &v : it->GetValues()) {
            in_addr a;
            if (parse_ipv4(v, a))
                own.push_back(a.s_addr);
        }
    std::vector<Rule> allowed;
    if (permitKey)
        GetCachedRuleList(srcIP, permitKey, allowed);
    std::vector<sockaddr_in *> *bindings = ProxyCommon::GetSvcBindings();
    for (const in_addr &a : addrs) {
        uint32_t h = ntohl(a.s_addr);
        bool local = (h >> 24) == 127 || h == 0;
        for (in_addr_t o : own)
            local = local || o == a.s_addr;
        if (!local)
            continue;
        // The proxy's own listening socket: a request there loops back
        // into this proxy, whatever the rules say.
        if (bindings)
            for (const sockaddr_in *b : *bindings)
                if (ntohs(b->sin_port) == port &&
                    (b->sin_addr.s_addr == htonl(INADDR_ANY) || b->sin_addr.s_addr == a.s_addr))
                    return false;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        bool permitted = false;
        for (const Rule &r : allowed)
            for (const std::string &v : r.GetValues())
                if (NameCaseMatch(v, text))
                    permitted = !(r.GetFlags() & RULE_DENY);
        if (!permitted)
            return false;
    }
    return true;
}

/* ConnConfig::DestNumericPermitted - the first matching value decides. */
bool ConnConfig::DestNumericPermitted(std::string &dest, uint16_t port)
{
    HostAddr target(dest);
    for (iterator it = begin(); !GetRule("destination", it).AtEnd(); ++it) {
        for (const std::string &v : it->GetValues()) {
            std::string pattern;
            bool permitted = value_permits(*it, v, pattern);
            if (DestMatches(pattern, target))
                return permitted && CheckPorts("ports", port);
        }
    }
    return false;
}

/* ConnConfig::DestAlphaPermitted - a name rule, or address rules covering
 * every address of the name. */
bool ConnConfig::DestAlphaPermitted(std::string &dest, uint16_t port)
{
    std::vector<HostIP> addrs;
    MapMultiHostName(dest, addrs);
    for (iterator it = begin(); !GetRule("destination", it).AtEnd(); ++it) {
        for (const std::string &v : it->GetValues()) {
            std::string pattern;
            bool permitted = value_permits(*it, v, pattern);
            if (!IsAddressKind(pattern)) {
                if (NameCaseMatch(pattern, dest))
                    return permitted && CheckPorts("ports", port);
                continue;
            }
            for (HostIP &a : addrs) {
                if (!MaskMatch(pattern.c_str(), a.IPnumber.c_str()))
                    continue;
                if (!permitted)
                    return false;
                a.permit_deny = true;
            }
            bool all = true;
            for (const HostIP &a : addrs)
                all = all && a.permit_deny;
            if (all)
                return CheckPorts("ports", port);
        }
    }
    return false;
}

}  // namespace zod
