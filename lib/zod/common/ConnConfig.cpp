/* ConnConfig - the configuration data of a connection and its rule walk
 * (see ConnConfig.h).  The access-policy checks live elsewhere. */
#include "ConnConfig.h"

#include "ProxyCommon.h"

ConnConfig::iterator::iterator(ConnConfig *owner, size_t policy, Policy::iterator rule)
    : config(owner), piter(policy), citer(rule)
{
}

bool ConnConfig::iterator::AtEnd() const { return !config || piter >= config->ConnPolicies.size(); }

void ConnConfig::iterator::Settle()
{
    while (!AtEnd() && citer == config->ConnPolicies[piter]->end()) {
        ++piter;
        if (!AtEnd())
            citer = config->ConnPolicies[piter]->begin();
    }
    if (AtEnd())
        citer = Policy::iterator{};
}

ConnConfig::iterator &ConnConfig::iterator::operator++()
{
    if (AtEnd())
        return *this;
    ++citer;
    Settle();
    return *this;
}

bool ConnConfig::iterator::operator==(const iterator &other) const
{
    if (config != other.config)
        return false;
    bool endA = AtEnd(), endB = other.AtEnd();
    if (endA || endB)
        return endA == endB;
    return piter == other.piter && citer == other.citer;
}

ConnConfig::ConnConfig() { Bind(ProxyCommon::GetCurrentConfig()); }

ConnConfig::ConnConfig(ProxyConfig *config)
{
    if (config)
        config->Reference();
    Bind(config);
}

/* ConnConfig::Bind - config already carries this object's reference. */
void ConnConfig::Bind(ProxyConfig *config)
{
    CurrConfig = config;
    ProxyRules = config ? config->GetProxyRules() : nullptr;
    ConnPolicies.clear();
    if (ProxyRules) {
        ConnPolicies.push_back(ProxyRules);
        CurrPolicyName = ProxyRules->GetName();
    }
}

ConnConfig::ConnConfig(const ConnConfig &other)
    : CurrConfig(other.CurrConfig), ProxyRules(other.ProxyRules), ConnPolicies(other.ConnPolicies),
      HostRule(other.HostRule), CurrPolicyName(other.CurrPolicyName)
{
    if (CurrConfig)
        CurrConfig->Reference();
}

ConnConfig &ConnConfig::operator=(const ConnConfig &other)
{
    if (this == &other)
        return *this;
    // Take the new reference before dropping the old one: both may be the
    // same configuration, whose last reference must not go in between.
    if (other.CurrConfig)
        other.CurrConfig->Reference();
    if (CurrConfig)
        CurrConfig->Dereference();
    CurrConfig = other.CurrConfig;
    ProxyRules = other.ProxyRules;
    ConnPolicies = other.ConnPolicies;
    HostRule = other.HostRule;
    CurrPolicyName = other.CurrPolicyName;
    return *this;
}

ConnConfig::~ConnConfig()
{
    if (CurrConfig)
        CurrConfig->Dereference();
}

ConnConfig::iterator ConnConfig::begin()
{
    if (ConnPolicies.empty())
        return end();
    iterator it(this, 0, ConnPolicies[0]->begin());
    it.Settle();
    return it;
}

ConnConfig::iterator ConnConfig::end() { return iterator(this, ConnPolicies.size(), Policy::iterator{}); }

ConnConfig::iterator ConnConfig::GetRule(std::string const &attr, iterator &it)
{
    while (!it.AtEnd() && it->GetAttribute() != attr)
        ++it;
    return it;
}

std::vector<Policy *> ConnConfig::GetConnPolicies() { return ConnPolicies; }

std::string ConnConfig::GetCurrPName() { return CurrPolicyName; }

bool ConnConfig::GetRule(std::string const &attr, Rule &out)
{
    iterator it = begin();
    GetRule(attr, it);
    if (it.AtEnd())
        return false;
    out = *it;
    return true;
}
