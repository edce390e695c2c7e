/* ConnConfig - the configuration data of a connection and its rule walk
 * (see ConnConfig.h).  The access-policy checks live elsewhere. */
#include "ConnConfig.h"

namespace zod {

ConnConfig::iterator::iterator(ConnConfig *owner, size_t policy, Policy::iterator rule)
    : config(owner), piter(policy), citer(rule)
{}

bool ConnConfig::iterator::AtEnd() const
{
    return !config || piter >= config->ConnPolicies.size();
}

void ConnConfig::iterator::Settle()
{
    // Each pass moves past one policy whose rules are used up or that has none, so the iterator
    // ends on a rule or at the end. With policies A (no rules) and B (rules r1, r2), it moves from
    // A's end to r1.
    while (!AtEnd() && citer == config->ConnPolicies[piter]->end()) {
        ++piter;
        if (!AtEnd())
            citer = config->ConnPolicies[piter]->begin();
    }
    // Past the last policy, no iterator into a policy is kept, so citer is never used at the end.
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
    // Any two iterators at the end of the same owner are equal whatever their piter or citer, so
    // one that walked off the last rule equals end().
    if (endA || endB)
        return endA == endB;
    return piter == other.piter && citer == other.citer;
}

ConnConfig::ConnConfig()
{
    Bind();
}

ConnConfig::ConnConfig(ProxyConfig *config) : CurrConfig(config)
{
    Bind();
}

/* ConnConfig::Bind - the held configuration's own section first. */
void ConnConfig::Bind()
{
    // A null configuration leaves ConnPolicies empty, so begin() returns end().
    ProxyRules = CurrConfig ? CurrConfig->GetProxyRules() : nullptr;
    ConnPolicies.clear();
    if (ProxyRules) {
        ConnPolicies.push_back(ProxyRules);
        CurrPolicyName = ProxyRules->GetName();
    }
}

ConnConfig::iterator ConnConfig::begin()
{
    if (ConnPolicies.empty())
        return end();
    iterator it(this, 0, ConnPolicies[0]->begin());
    it.Settle();
    return it;
}

ConnConfig::iterator ConnConfig::end()
{
    return iterator(this, ConnPolicies.size(), Policy::iterator{});
}

ConnConfig::iterator ConnConfig::GetRule(std::string const &attr, iterator &it)
{
    // The current rule is tested first, so a repeated call returns the same rule until the caller
    // steps past it.
    while (!it.AtEnd() && it->GetAttribute() != attr)
        ++it;
    return it;
}

std::vector<Policy *> ConnConfig::GetConnPolicies()
{
    return ConnPolicies;
}

std::string ConnConfig::GetCurrPName()
{
    return CurrPolicyName;
}

bool ConnConfig::GetRule(std::string const &attr, Rule &out)
{
    iterator it = begin();
    GetRule(attr, it);
    if (it.AtEnd())
        return false;
    out = *it;
    return true;
}

}  // namespace zod
