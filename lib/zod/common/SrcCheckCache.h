/* SrcCheckCache - the policy caches of one loaded configuration: per source
 * address, the outcome of its source check with the policies it selected,
 * the outcomes of its destination checks and the rules that settings
 * look-ups found (or did not find).
 *
 * The source table is direct-mapped (one entry per slot; a new source
 * evicts the one there) and lives in the ProxyConfig, which owns and
 * deletes the entries.  Promises: an entry is changed only under the
 * configuration's srcCacheTableLock; a DestCache's own lock is always
 * taken after that lock; the first outcome stored for a key stays until
 * its entry is evicted.  Nothing expires by time.  Callers never keep a
 * pointer to an entry after releasing the lock: they copy what they need.
 * Refuses: nothing; a configuration without a table simply caches nothing. */
#ifndef ZOD_SRCCHECKCACHE_H
#define ZOD_SRCCHECKCACHE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <mutex>
#include "Policy.h"
#include "Rule.h"

namespace zod {

/* RuleCache - one settings look-up's result. */
class RuleCache {
public:
    explicit RuleCache(bool found) : valid(true), inZazazedTable(found) {}
    RuleCache(bool found, Rule const &r) : valid(true), inZazazedTable(found), rule(r) {}

    bool valid;
    bool inZazazedTable;
    Rule rule;
};

/* DestCacheItem - the outcome for one destination and port. */
class DestCacheItem {
public:
    DestCacheItem(std::string name, uint16_t port, bool permitted)
        : destName(std::move(name)), destPort(port), destIsPermitted(permitted)
    {}
    virtual ~DestCacheItem() = default;

    std::string destName;
    uint16_t destPort;
    bool destIsPermitted;
};

/* DestCache - a direct-mapped table of destination outcomes with its own
 * lock.  Owns its items; not copyable. */
class DestCache {
public:
    DestCache() = default;
    virtual ~DestCache();
    DestCache(const DestCache &) = delete;
    DestCache &operator=(const DestCache &) = delete;

    /* CreateDestCacheTable - raise size and bits to at least the given
     * values and allocate an empty table. */
    void CreateDestCacheTable(unsigned int size, int bits);
    /* LookupDest - the stored outcome for name and port; false when none. */
    bool LookupDest(std::string const &name, uint16_t port, bool &permitted);
    /* AddDest - store an outcome; a stored one for the same key stays. */
    void AddDest(std::string const &name, uint16_t port, bool permitted);
    /* Slot - the table position of name and port. */
    uint32_t Slot(std::string const &name, uint16_t port) const;

    uint32_t GetSize() const { return hashTableSize; }

private:
    /* FreeTable - delete the items and the table (lock held or unshared). */
    void FreeTable();

    DestCacheItem **hashTable = nullptr;
    uint32_t hashTableSize = 16;
    int32_t hashTableBits = 4;
    std::mutex destCacheTableLock;
};

/* SrcCheckCache - everything cached for one source address. */
class SrcCheckCache {
public:
    SrcCheckCache(std::string srcIP, std::string srcHost, std::string policy, std::string ruleLabel,
                  std::string ruleNum, int32_t level, bool permitted, std::vector<Policy *> policies);
    virtual ~SrcCheckCache() = default;
    SrcCheckCache(const SrcCheckCache &) = delete;
    SrcCheckCache &operator=(const SrcCheckCache &) = delete;

    bool GetSrcCheckStatus() const { return srcCheckStatus; }
    const std::string &GetSrcIPAddr() const { return srcIPAddr; }
    const std::string &GetSrcHostName() const { return srcHostName; }
    const std::string &GetPolicyName() const { return policyName; }
    const std::string &GetRuleNumber() const { return ruleNumber; }
    const std::string &GetRuleName() const { return ruleName; }
    int32_t GetLogLevel() const { return logLevel; }

    bool srcCheckStatus;
    bool proxyCheckStatus = false;  // the proxy check is not cached
    std::string srcIPAddr;
    std::string srcHostName;
    std::string policyName;
    std::string ruleName;
    std::string ruleNumber;
    int32_t logLevel;
    std::vector<Policy *> srcPolicies;  // the policies after the proxy's own section
    std::multimap<std::string, RuleCache> ruleCache;
    DestCache denydestCache;
    DestCache denyurlCache;
};

/* Destination cache kinds of ConnConfig::LookupDestInCache/AddDestToCache. */
constexpr int DEST_CACHE_DENYDEST = 1;
constexpr int DEST_CACHE_DENYURL = 2;

/* SrcCacheSlot - the source table position of an address text. */
uint32_t SrcCacheSlot(std::string const &srcIP, int32_t bits);

}  // namespace zod

#endif
