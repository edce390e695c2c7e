/* ConnConfig - one connection's view of the loaded configuration: the
 * configuration it started with, the proxy's own section, and the ordered
 * list of policies that its rule look-ups walk.
 *
 * Holding a ConnConfig holds one reference on its ProxyConfig, so a
 * connection keeps the configuration it started with whatever is loaded
 * later; copies and assignments move that reference correctly.  The
 * iterator walks the rules of every policy in ConnPolicies in order,
 * skipping policies without rules, and stays valid when a policy is
 * appended while it walks.  A ConnConfig belongs to one connection; the
 * rules it reads are shared and read-only.
 *
 * The access-policy decisions over this data (source, proxy and destination
 * checks) are kept in their own source file. */
#ifndef ZOD_CONNCONFIG_H
#define ZOD_CONNCONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LogSpecific.h"
#include "Policy.h"
#include "ProxyConfig.h"
#include "Rule.h"

#include <netinet/in.h>

namespace zod {

class ProxyConfig;
class SockStream;

class ConnConfig {
public:
    /* iterator - stands on a rule of ConnPolicies or at the end. */
    class iterator {
    public:
        iterator() = default;
        iterator(ConnConfig *owner, size_t policy, Policy::iterator rule);
        /* operator* - the current rule. */
        Rule &operator*() const { return *citer; }
        Rule *operator->() const { return &*citer; }
        /* operator++ - the next rule, in the next policy that has rules
         * after the last one of a policy; the end after the last policy. */
        iterator &operator++();
        bool operator==(const iterator &other) const;
        bool operator!=(const iterator &other) const { return !(*this == other); }
        bool AtEnd() const;

    private:
        friend class ConnConfig;
        /* Settle - move onto a rule, skipping policies without rules. */
        void Settle();

        ConnConfig *config = nullptr;
        size_t piter = 0;          // index into ConnPolicies
        Policy::iterator citer{};  // meaningful only while not at the end
    };

    /* ConnConfig - bind to the current configuration (one reference). */
    ConnConfig();
    /* ConnConfig - bind to config (one more reference on it); null binds to
     * nothing, which leaves no rules to walk. */
    explicit ConnConfig(ProxyConfig *config);
    /* A copy holds one more reference on the same configuration. */
    ConnConfig(const ConnConfig &other) = default;
    ConnConfig &operator=(const ConnConfig &other) = default;
    virtual ~ConnConfig() = default;

    /* Access policy (ConnConfigPolicy.cpp; the two checks of a client
     * stream read a socket and so are defined with the streams, a layer up,
     * in ConnAdmission.cpp). */
    /* ConnPermitted - source check of the client's stream, then the proxy
     * check; rule details go to the serving connection's log details. */
    bool ConnPermitted(SockStream *client, std::string &srcIP, std::string &srcHost, std::string &dest,
                       uint16_t &destPort);
    /* ConnPermitted - the same for a bare peer address. */
    virtual bool ConnPermitted(sockaddr_in *peer, std::string &srcIP, std::string &srcHost,
                               std::string &dest);
    /* SrcPermitted - source check of a stream, cached, with the loop block. */
    bool SrcPermitted(SockStream *client, std::string &srcIP, std::string &srcHost, std::string &dest,
                      uint16_t &destPort, LogSpecific &details);
    /* SrcPermitted - source check of a bare address, uncached. */
    virtual bool SrcPermitted(sockaddr_in *peer, std::string &srcIP, std::string &srcHost, std::string &dest,
                              LogSpecific &details);
    /* ProxyPermitted - may the connection's policies use this proxy. */
    virtual bool ProxyPermitted();
    /* DestPermitted - may this connection reach dest on port. */
    virtual bool DestPermitted(std::string const &srcIP, std::string &dest, uint16_t port);
    /* LocalDestPermitted - may this connection reach dest on port when dest
     * is the appliance itself?  Local are the loopback network in every
     * spelling (127.0.0.1, 0x7f000001, 2130706433, "localhost", ::1),
     * 0.0.0.0, the "host-ip-address" lines and the machine's own interface
     * addresses; such a destination passes only when a rule of permitKey
     * (for example "local-destinations") names its dotted address (or "*").
     * The proxy's own listening address and port never pass: the proxy
     * would connect to itself.  Any other destination passes. */
    virtual bool LocalDestPermitted(std::string const &srcIP, std::string const &dest, uint16_t port,
                                    const char *permitKey);
    /* DestNumericPermitted - the "destination" rules for an address. */
    virtual bool DestNumericPermitted(std::string &dest, uint16_t port);
    /* DestAlphaPermitted - the "destination" rules for a name and all its
     * addresses. */
    virtual bool DestAlphaPermitted(std::string &dest, uint16_t port);

    virtual iterator begin();
    virtual iterator end();
    /* GetRule - from where it stands, move it to the next rule of exactly
     * attr (or to the end); returns a copy of it. */
    virtual iterator GetRule(std::string const &attr, iterator &it);
    /* GetConnPolicies - a copy of the policy list. */
    virtual std::vector<Policy *> GetConnPolicies();
    /* GetCurrPName - the current policy's name. */
    virtual std::string GetCurrPName();

    /* GetRule - the first rule of attr over ConnPolicies, copied out. */
    bool GetRule(std::string const &attr, Rule &out);

    /* CheckPorts - the port rules of attr; no such rules pass every port. */
    bool CheckPorts(std::string const &attr, uint16_t port);

    /* Policy caches (PolicyCache.cpp). */
    /* LookupSrcInCache - on a hit, restore this connection's state from it. */
    bool LookupSrcInCache(std::string &srcIP, std::string &srcHost, LogSpecific &details, bool &permitted);
    /* AddSrcToCache - store a source check's outcome (a stored one stays). */
    void AddSrcToCache(std::string &srcIP, std::string &srcHost, LogSpecific &details, bool permitted);
    /* LookupDestInCache - kind 1 destination outcomes, kind 2 URL outcomes. */
    bool LookupDestInCache(std::string const &srcIP, std::string const &dest, uint16_t port, bool &permitted,
                           int kind);
    /* AddDestToCache - store a destination outcome of that kind. */
    void AddDestToCache(std::string const &srcIP, std::string const &dest, uint16_t port, bool permitted,
                        int kind);
    /* GetCachedRule - the first rule of attr, through the source's rule cache. */
    bool GetCachedRule(std::string const &srcIP, std::string const &attr, Rule &out);
    /* GetCachedRuleList - every rule of attr appended, through the cache. */
    bool GetCachedRuleList(std::string const &srcIP, std::string const &attr, std::vector<Rule> &out);

    ProxyConfig *GetCurrConfig() const { return CurrConfig.get(); }
    Policy *GetProxyRules() const { return ProxyRules; }
    const Rule &GetHostRule() const { return HostRule; }

protected:
    ConfigHold CurrConfig;
    Policy *ProxyRules = nullptr;
    std::vector<Policy *> ConnPolicies;
    Rule HostRule;
    std::string CurrPolicyName;

private:
    /* SrcRuleCheck - the "hosts" rules for a source (no cache, no block). */
    bool SrcRuleCheck(std::string &srcIP, std::string &srcHost, LogSpecific &details);
    /* ApplyHostOptions - the deciding rule's "-policy" and log options. */
    void ApplyHostOptions(const Rule &rule, LogSpecific &details);
    /* LoopBlocked - a source that is the appliance itself or loopback. */
    bool LoopBlocked(const std::string &srcIP);
    /* qjmDestBlock - whether a "qjm-dest" rule blocks dest on port. */
    bool qjmDestBlock(std::string &dest, uint16_t port);

    /* Bind - start from the held configuration's own section. */
    void Bind();
};

}  // namespace zod

#endif
