/* ProxyConfig - loading a configuration and counting its holders; the
 * configuration owns its source-check cache entries and deletes them. */
#include "ProxyConfig.h"

#include "ConfigNumber.h"
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "Reporter.h"

#include "SrcCheckCache.h"

#include <cstdint>

using evrep::DebugMode;

namespace zod {

ProxyConfig::ProxyConfig() : srcCacheTable(nullptr), RefCnt(1), srcCacheTableSize(512), srcCacheTableBits(9)
{}

ProxyConfig::~ProxyConfig()
{
    for (size_t i = 1; i < Policies.size(); ++i)
        delete Policies[i];
    FreeSrcCache();
}

/* ProxyConfig::FreeSrcCache - every entry, then the table. */
void ProxyConfig::FreeSrcCache()
{
    if (!srcCacheTable)
        return;
    for (uint32_t i = 0; i < srcCacheTableSize; ++i)
        delete srcCacheTable[i];
    delete[] srcCacheTable;
    srcCacheTable = nullptr;
}

/* ProxyConfig::Load - own section, then each "policy-" section named once. */
int ProxyConfig::Load()
{
    ProxyRules.SetName(ProxyCommon::GetProxyName());
    ProxyRules.ReadConfig();
    if (DebugMode)
        ProxyRules.Print();
    // A line that is no rule is most likely a setting the administrator
    // meant: refuse the table rather than run without it.
    if (!ProxyRules.GetBadLines().empty())
        throw ZOD_ConfigException(-1, ProxyRules.GetBadLines().front().why,
                                  ProxyRules.GetBadLines().front().line);
    Policies.push_back(&ProxyRules);

    for (const Rule &rule : ProxyRules) {
        const std::vector<std::string> &values = rule.GetValues();
        for (size_t i = 0; i < values.size(); ++i) {
            long long level = 0;
            if (values[i] == "-logLevel" && i + 1 < values.size() && rule.GetAttribute() == "hosts" &&
                !ParseConfigNumber(values[i + 1], 0, INT32_MAX, level))
                throw ZOD_ConfigException(-1, ConfigNumberError("-logLevel", values[i + 1], 0, INT32_MAX),
                                          rule.GetLineNum());
            if (values[i] != "-policy")
                continue;
            if (i + 1 >= values.size())
                throw ZOD_ConfigException(-1, "ProxyConfig error -policy missing name", rule.GetLineNum());
            std::string name = "policy-" + values[++i];
            if (GetPolicy(name))
                continue;
            auto *policy = new Policy(name);
            Policies.push_back(policy);
            policy->ReadConfig();
            if (DebugMode)
                policy->Print();
        }
    }
    return 0;
}

/* ProxyConfig::Reference - count one more holder. */
void ProxyConfig::Reference()
{
    std::lock_guard g(RefCntLock);
    ++RefCnt;
}

/* ProxyConfig::Dereference - count one holder less; the last one deletes. */
void ProxyConfig::Dereference()
{
    bool last;
    {
        std::lock_guard g(RefCntLock);
        last = --RefCnt == 0;
    }
    if (last)
        delete this;
}

/* ProxyConfig::GetRefCnt - the current count. */
int ProxyConfig::GetRefCnt()
{
    std::lock_guard g(RefCntLock);
    return RefCnt;
}

/* ProxyConfig::GetPolicy - linear search by exact name. */
Policy *ProxyConfig::GetPolicy(const std::string &name)
{
    for (Policy *p : Policies)
        if (p->GetName() == name)
            return p;
    return nullptr;
}

/* ProxyConfig::GetProxyRule - the first own rule with the attribute. */
bool ProxyConfig::GetProxyRule(const std::string &attr, Rule &out)
{
    auto it = ProxyRules.GetRule(attr);
    if (it == ProxyRules.end())
        return false;
    out = *it;
    return true;
}

bool ProxyConfig::GetProxyRule(const char *attr, Rule &out)
{
    return attr ? GetProxyRule(std::string(attr), out) : false;
}

/* ProxyConfig::SetSrcCacheSize - the size and bits the next CreateSrcCache
 * gives the table; the table in use keeps its own until then, so that a
 * reader never indexes a table with another table's size. */
void ProxyConfig::SetSrcCacheSize(uint32_t size, int32_t bits)
{
    std::lock_guard g(srcCacheTableLock);
    pendingSize = size;
    pendingBits = bits;
}

/* ProxyConfig::CreateSrcCache - a table of empty slots of the set size; a
 * table of that size is kept with its entries. */
void ProxyConfig::CreateSrcCache()
{
    std::lock_guard g(srcCacheTableLock);
    if (srcCacheTable && srcCacheTableSize == pendingSize)
        return;
    FreeSrcCache();
    srcCacheTable = new SrcCheckCache *[pendingSize]();
    srcCacheTableSize = pendingSize;
    srcCacheTableBits = pendingBits;
}

}  // namespace zod
