/* PolicyCache - the per-configuration source cache and its destination and
 * rule caches (see SrcCheckCache.h), and the ConnConfig operations over it.
 *
 * Every operation finds the source's slot and takes the configuration's
 * srcCacheTableLock; rule look-ups run outside the lock, so two threads may
 * compute the same answer, and the first one stored stays.  A slot held by
 * another source counts as no entry. */
#include "SrcCheckCache.h"

#include "ConnConfig.h"
#include "CoreEvents.h"
#include "Hash.h"
#include "ProxyConfig.h"
#include "logging.h"

namespace {

/* mask_of - (1 << bits) - 1, for bits within a 32-bit word. */
uint32_t mask_of(int32_t bits)
{
    if (bits <= 0)
        return 0;
    if (bits >= 32)
        return 0xFFFFFFFFu;
    return (1u << bits) - 1u;
}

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
    LockGuard g(config->srcCacheTableLock);
    SrcCheckCache *e = t.Entry(slot, src);
    if (!e)
        return false;
    return fn(kind == DEST_CACHE_DENYDEST ? e->denydestCache : e->denyurlCache);
}

}  // namespace

/* SrcCacheSlot - hash of the address text, masked to the table's bits. */
uint32_t SrcCacheSlot(std::string const &srcIP, int32_t bits)
{
    return hash(reinterpret_cast<const unsigned char *>(srcIP.data()),
                static_cast<uint32_t>(srcIP.size()), 0) &
           mask_of(bits);
}

DestCache::~DestCache() { FreeTable(); }

/* DestCache::FreeTable - delete every item and the table. */
void DestCache::FreeTable()
{
    if (!hashTable)
        return;
    for (uint32_t i = 0; i < hashTableSize; ++i)
        delete hashTable[i];
    delete[] hashTable;
    hashTable = nullptr;
}

/* DestCache::CreateDestCacheTable - at least size slots, all empty. */
void DestCache::CreateDestCacheTable(unsigned int size, int bits)
{
    LockGuard g(destCacheTableLock);
    FreeTable();
    if (size > hashTableSize)
        hashTableSize = size;
    if (bits > hashTableBits)
        hashTableBits = bits;
    // The slot is masked with the bits: the table must hold every slot.
    if (mask_of(hashTableBits) >= hashTableSize)
        hashTableSize = mask_of(hashTableBits) + 1u;
    hashTable = new DestCacheItem *[hashTableSize]();
}

/* DestCache::Slot - hash of the name, then of the port's two bytes. */
uint32_t DestCache::Slot(std::string const &name, short port) const
{
    auto p = static_cast<uint16_t>(port);
    const unsigned char bytes[2] = {static_cast<unsigned char>(p & 0xFF),
                                    static_cast<unsigned char>(p >> 8)};
    uint32_t h = hash(reinterpret_cast<const unsigned char *>(name.data()),
                      static_cast<uint32_t>(name.size()), 0);
    h = hash(bytes, 2, h);
    return h & mask_of(hashTableBits);
}

/* DestCache::LookupDest - exact name and port in the slot. */
bool DestCache::LookupDest(std::string const &name, short port, bool &permitted)
{
    LockGuard g(destCacheTableLock);
    if (!hashTable)
        return false;
    DestCacheItem *item = hashTable[Slot(name, port)];
    if (!item || item->destPort != port || item->destName != name)
        return false;
    permitted = item->destIsPermitted;
    return true;
}

/* DestCache::AddDest - replace another key's item; keep the same key's. */
void DestCache::AddDest(std::string const &name, short port, bool permitted)
{
    LockGuard g(destCacheTableLock);
    if (!hashTable)
        return;
    DestCacheItem *&item = hashTable[Slot(name, port)];
    if (item && item->destPort == port && item->destName == name)
        return;
    delete item;
    item = new DestCacheItem(name, port, permitted);
}

SrcCheckCache::SrcCheckCache(std::string srcIP, std::string srcHost, std::string policy,
                             std::string ruleLabel, std::string ruleNum, int32_t level, bool permitted,
                             std::vector<Policy *> policies)
    : srcCheckStatus(permitted), srcIPAddr(std::move(srcIP)), srcHostName(std::move(srcHost)),
      policyName(std::move(policy)), ruleName(std::move(ruleLabel)), ruleNumber(std::move(ruleNum)),
      logLevel(level), srcPolicies(std::move(policies))
{
    denydestCache.CreateDestCacheTable(16, 4);
    denyurlCache.CreateDestCacheTable(16, 4);
}

/* ConnConfig::LookupSrcInCache - restore the cached source decision. */
bool ConnConfig::LookupSrcInCache(std::string &srcIP, std::string &srcHost, LogSpecific &details,
                                  bool &permitted)
{
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Looking up src %s in src-cache.\n", srcIP.c_str());
    SrcTable t(CurrConfig);
    if (!t.Usable())
        return false;
    uint32_t slot = t.SlotOf(srcIP);
    {
        LockGuard g(CurrConfig->srcCacheTableLock);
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
void ConnConfig::AddSrcToCache(std::string &srcIP, std::string &srcHost, LogSpecific &details,
                               bool permitted)
{
    SrcTable t(CurrConfig);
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
        LockGuard g(CurrConfig->srcCacheTableLock);
        SrcCheckCache *&e = CurrConfig->srcCacheTable[slot];
        if (e && e->srcIPAddr == srcIP) {
            duplicate = true;
        } else {
            delete e;
            e = nullptr;
            e = new SrcCheckCache(srcIP, srcHost, CurrPolicyName, details.m_sRuleLabel,
                                  details.m_sRuleNumber, details.m_iLogLevel, permitted,
                                  std::move(selected));
        }
    }
    // Reported outside the lock: a reporter must never run under it.
    if (duplicate && DebugMode)
        RaiseMgmtEvent(EVENT_DEBUG, GW_DEBUG, AUD_MAINT, Reason_Duplicate, "ConnConfig::AddSrcToCache",
                       {{EPROP_ATTRIBUTE, "Source cache entry"}, {EPROP_IPADDRESS, srcIP}});
}

/* ConnConfig::LookupDestInCache - the source's destination table of kind. */
bool ConnConfig::LookupDestInCache(std::string const &srcIP, std::string const &dest, short port,
                                   bool &permitted, int kind)
{
    return with_dest_cache(CurrConfig, srcIP, kind,
                           [&](DestCache &d) { return d.LookupDest(dest, port, permitted); });
}

/* ConnConfig::AddDestToCache - store into the source's table of kind. */
void ConnConfig::AddDestToCache(std::string const &srcIP, std::string const &dest, short port,
                                bool permitted, int kind)
{
    with_dest_cache(CurrConfig, srcIP, kind, [&](DestCache &d) {
        d.AddDest(dest, port, permitted);
        return true;
    });
}

/* ConnConfig::GetCachedRule - first rule of attr, remembered per source. */
bool ConnConfig::GetCachedRule(std::string const &srcIP, std::string const &attr, Rule &out)
{
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Looking up cached rule for src %s.\n", srcIP.c_str());
    SrcTable t(CurrConfig);
    if (!t.Usable())
        return GetRule(attr, out);
    uint32_t slot = t.SlotOf(srcIP);
    bool hit = false, inTable = false;
    {
        LockGuard g(CurrConfig->srcCacheTableLock);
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
        LockGuard g(CurrConfig->srcCacheTableLock);
        SrcCheckCache *e = t.Entry(slot, srcIP);
        if (e && e->ruleCache.find(attr) == e->ruleCache.end())
            e->ruleCache.emplace(attr, ok ? RuleCache(true, found) : RuleCache(false));
    }
    if (ok)
        out = found;
    return ok;
}

/* ConnConfig::GetCachedRuleList - every rule of attr, remembered per source. */
bool ConnConfig::GetCachedRuleList(std::string const &srcIP, std::string const &attr,
                                   std::vector<Rule> &out)
{
    if (TraceMode)
        SendLog(5, EVNT_DEBUG, "Looking up cached rule list %s for src %s.\n", attr.c_str(),
                srcIP.c_str());
    SrcTable t(CurrConfig);
    uint32_t slot = t.Usable() ? t.SlotOf(srcIP) : 0;
    if (t.Usable()) {
        bool hit = false, inTable = true;
        std::vector<Rule> cached;
        {
            LockGuard g(CurrConfig->srcCacheTableLock);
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
                    SendLog(5, EVNT_DEBUG,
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
        LockGuard g(CurrConfig->srcCacheTableLock);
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
