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
#include <string>
#include <vector>

#include "Policy.h"
#include "Rule.h"

class ProxyConfig;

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
    ConnConfig(const ConnConfig &other);
    /* operator= - move the reference to other's configuration and copy its
     * section pointers, HostRule, ConnPolicies and CurrPolicyName. */
    ConnConfig &operator=(const ConnConfig &other);
    virtual ~ConnConfig();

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

    ProxyConfig *GetCurrConfig() const { return CurrConfig; }
    Policy *GetProxyRules() const { return ProxyRules; }
    const Rule &GetHostRule() const { return HostRule; }

protected:
    ProxyConfig *CurrConfig = nullptr;
    Policy *ProxyRules = nullptr;
    std::vector<Policy *> ConnPolicies;
    Rule HostRule;
    std::string CurrPolicyName;

private:
    /* Bind - take a reference on config and start from its own section. */
    void Bind(ProxyConfig *config);
};

#endif
