/* PolicyCache - the ConnConfig operations over the per-configuration source
 * cache and its destination and rule caches (see SrcCheckCache.h).
 *
 * Every operation finds the source's slot and takes the configuration's
 * srcCacheTableLock; rule look-ups run outside the lock, so two threads may
 * compute the same answer, and the first one stored stays.  A slot held by
 * another source counts as no entry. */
#include "SrcCheckCache.h"

#include "ConnConfig.h"
#include "CoreEvents.h"
#include "ProxyConfig.h"
#include "logging.h"

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::GW_DEBUG;
using evrep::TraceMode;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* SrcTable - the slot array and lock of one configuration; usable when
 * the configuration has a table. */
struct SrcTable {
    explicit SrcTable(ProxyConfig *cfg) : config(cfg) {}
    bool Usable() const { return config && config->srcCacheTable && config->GetSrcCacheSize() > 0; }
    uint32_t SlotOf(const std::string &src) const
    {
        uint32_t slot = SrcCacheSlot(src, config->GetSrcCacheBits());
        return slot < config->GetSrcCacheSize() ? slot : slot % config->GetSrcCacheSize();
    }
    /* Entry - the slot's entry when it belongs to src (lock held). */
    SrcCheckCache *Entry(uint32_t slot, const std::string &src) const
    {
        SrcCheckCache *e = config->srcCacheTable[slot];
        return (e && e->srcIPAddr == src) ? e : nullptr;
    }
    ProxyConfig *config;
};

/* with_dest_cache - fn on the destination cache of kind that belongs to src,
 * under the source-table lock; false (fn not called) for another kind, no
 * source table, or no entry of src. */
template <class Fn>
bool with_dest_cache(ProxyConfig *config, const std::string &src, int kind, Fn fn)
{
    if (kind != DEST_CACHE_DENYDEST && kind != DEST_CACHE_DENYURL)
        return false;
    SrcTable t(config);
    if (!t.Usable())
        return false;
    uint32_t slot = t.SlotOf(src);
    std::lock_guard g(config->srcCacheTableLock);
    SrcCheckCache *e = t.Entry(slot, src);
    if (!e)
        return false;
    return fn(kind == DEST_CACHE_DENYDEST ? e->denydestCache : e->denyurlCache);
}

}  // namespace

/* ConnConfig::LookupSrcInCache - restore the cached source decision. */
bool ConnConfig::LookupSrcInCache(std::string &srcIP, std::string &srcHost, LogSpecific &details,
                                  bool &permitted)
{
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Looking up src %s in src-cache.\n", srcIP.c_str());
    SrcTable t(CurrConfig.get());
    if (!t.Usable())
        return false;
    uint32_t slot = t.SlotOf(srcIP);
    {
        std::lock_guard g(CurrConfig->srcCacheTableLock);
        SrcCheckCache *e = t.Entry(slot, srcIP);
        if (!e)
            return false;
        CurrPolicyName = e->policyName;
        srcHost = e->srcHostName;
        details.m_sRuleLabel = e->ruleName;
        details.m_sRuleNumber = e->ruleNumber;
        details.m_iLogLevel = e->logLevel;
        ConnPolicies.insert(ConnPolicies.end(), e->srcPolicies.begin(), e->srcPolicies.end());
        permitted = e->srcCheckStatus;
    }
    // Trace lines are written outside the lock: a log write may wait.
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Found src %s at position %d in src-cache.\n", srcIP.c_str(),
                static_cast<int>(slot));
    return true;
}

/* ConnConfig::AddSrcToCache - a new entry for the source, evicting another. */
void ConnConfig::AddSrcToCache(std::string &srcIP, std::string &srcHost, LogSpecific &details, bool permitted)
{
    SrcTable t(CurrConfig.get());
    if (!t.Usable())
        return;
    uint32_t slot = t.SlotOf(srcIP);
    std::vector<Policy *> selected;
    if (ConnPolicies.size() > 1)
        selected.assign(ConnPolicies.begin() + 1, ConnPolicies.end());
    bool duplicate = false;
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Cache size=%d", static_cast<int>(CurrConfig->GetSrcCacheSize()));
    {
        std::lock_guard g(CurrConfig->srcCacheTableLock);
        SrcCheckCache *&e = CurrConfig->srcCacheTable[slot];
        if (e && e->srcIPAddr == srcIP) {
            duplicate = true;
        } else {
            delete e;
            e = nullptr;
            e = new SrcCheckCache(srcIP, srcHost, CurrPolicyName, details.m_sRuleLabel, details.m_sRuleNumber,
                                  details.m_iLogLevel, permitted, std::move(selected));
        }
    }
    // Reported outside the lock: a reporter must never run under it.
    if (duplicate && DebugMode)
        RaiseMgmtEvent(EVENT_DEBUG, GW_DEBUG, AUD_MAINT, Reason_Duplicate, "ConnConfig::AddSrcToCache",
                       {{EPROP_ATTRIBUTE, "Source cache entry"}, {EPROP_IPADDRESS, srcIP}});
}

/* ConnConfig::LookupDestInCache - the source's destination table of kind. */
bool ConnConfig::LookupDestInCache(std::string const &srcIP, std::string const &dest, uint16_t port,
                                   bool &permitted, int kind)
{
    return with_dest_cache(CurrConfig.get(), srcIP, kind,
                           [&](DestCache &d) { return d.LookupDest(dest, port, permitted); });
}

/* ConnConfig::AddDestToCache - store into the source's table of kind. */
void ConnConfig::AddDestToCache(std::string const &srcIP, std::string const &dest, uint16_t port,
                                bool permitted, int kind)
{
    with_dest_cache(CurrConfig.get(), srcIP, kind, [&](DestCache &d) {
        d.AddDest(dest, port, permitted);
        return true;
    });
}

/* ConnConfig::GetCachedRule - first rule of attr, remembered per source. */
bool ConnConfig::GetCachedRule(std::string const &srcIP, std::string const &attr, Rule &out)
{
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Looking up cached rule for src %s.\n", srcIP.c_str());
    SrcTable t(CurrConfig.get());
    if (!t.Usable())
        return GetRule(attr, out);
    uint32_t slot = t.SlotOf(srcIP);
    bool hit = false, inTable = false;
    {
        std::lock_guard g(CurrConfig->srcCacheTableLock);
        SrcCheckCache *e = t.Entry(slot, srcIP);
        if (e) {
            auto it = e->ruleCache.find(attr);
            if (it != e->ruleCache.end()) {
                hit = true;
                inTable = it->second.inZazazedTable;
                if (inTable)
                    out = it->second.rule;
            }
        }
    }
    if (hit) {
        if (TraceMode)
            SendLog(5, EVNT_DEBUG, "Found cached rule %s (val=%d) for src %s at position %d in src-cache.\n",
                    attr.c_str(), inTable ? 1 : 0, srcIP.c_str(), static_cast<int>(slot));
        return inTable;
    }
    Rule found;
    bool ok = GetRule(attr, found);
    {
        std::lock_guard g(CurrConfig->srcCacheTableLock);
        SrcCheckCache *e = t.Entry(slot, srcIP);
        if (e && e->ruleCache.find(attr) == e->ruleCache.end())
            e->ruleCache.emplace(attr, ok ? RuleCache(true, found) : RuleCache(false));
    }
    if (ok)
        out = found;
    return ok;
}

/* ConnConfig::GetCachedRuleList - every rule of attr, remembered per source. */
bool ConnConfig::GetCachedRuleList(std::string const &srcIP, std::string const &attr, std::vector<Rule> &out)
{
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Looking up cached rule list %s for src %s.\n", attr.c_str(), srcIP.c_str());
    SrcTable t(CurrConfig.get());
    uint32_t slot = t.Usable() ? t.SlotOf(srcIP) : 0;
    if (t.Usable()) {
        bool hit = false, inTable = true;
        std::vector<Rule> cached;
        {
            std::lock_guard g(CurrConfig->srcCacheTableLock);
            SrcCheckCache *e = t.Entry(slot, srcIP);
            if (e) {
                auto range = e->ruleCache.equal_range(attr);
                for (auto it = range.first; it != range.second; ++it) {
                    hit = true;
                    inTable = inTable && it->second.inZazazedTable;
                    cached.push_back(it->second.rule);
                }
            }
        }
        if (hit) {
            if (!inTable)
                return false;
            for (const Rule &r : cached) {
                if (TraceMode)
                    SendLog(
                        5, EVNT_DEBUG,
                        "RULELIST: Found cached rule %s (val=%d) for src %s at position %d in src-cache.\n",
                        attr.c_str(), 1, srcIP.c_str(), static_cast<int>(slot));
                out.push_back(r);
            }
            return true;
        }
    }
    std::vector<Rule> found;
    for (iterator it = begin(); !GetRule(attr, it).AtEnd(); ++it)
        found.push_back(*it);
    if (t.Usable()) {
        std::lock_guard g(CurrConfig->srcCacheTableLock);
        SrcCheckCache *e = t.Entry(slot, srcIP);
        if (e && e->ruleCache.find(attr) == e->ruleCache.end()) {
            if (found.empty())
                e->ruleCache.emplace(attr, RuleCache(false));
            for (const Rule &r : found)
                e->ruleCache.emplace(attr, RuleCache(true, r));
        }
    }
    out.insert(out.end(), found.begin(), found.end());
    return !found.empty();
}

}  // namespace zod
