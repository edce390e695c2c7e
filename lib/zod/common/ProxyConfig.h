/* ProxyConfig - one loaded configuration: the proxy's own section, the
 * "policy-" sections its rules name, and the source-check cache.
 *
 * Reference-counted: created with one reference (the process's); every
 * user of ProxyCommon::GetCurrentConfig holds one more until Dereference,
 * and the Dereference that reaches 0 deletes the object.  So a connection
 * keeps the configuration it started with across a reload.  Filled once by
 * Load, read-only afterwards apart from the source-check table. */
#ifndef ZOD_PROXYCONFIG_H
#define ZOD_PROXYCONFIG_H

#include <mutex>
#include "Policy.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zod {

class SrcCheckCache;

class ProxyConfig {
public:
    ProxyConfig();
    virtual ~ProxyConfig();
    ProxyConfig(const ProxyConfig &) = delete;
    ProxyConfig &operator=(const ProxyConfig &) = delete;

    /* Load - read the proxy's section and the policies it names; throws
     * ZOD_ConfigException for a line that is no rule, "-policy" without a
     * name or a "-logLevel" that is no number; returns 0. */
    int Load();
    /* Reference - one more holder. */
    void Reference();
    /* Dereference - one holder less; deletes the object at 0. */
    void Dereference();
    int GetRefCnt();

    Policy *GetProxyRules() { return &ProxyRules; }
    /* GetPolicy - the loaded policy of that name, or null. */
    Policy *GetPolicy(const std::string &name);
    const std::vector<Policy *> &GetPolicies() const { return Policies; }
    /* GetProxyRule - copy the first own rule with attr into out. */
    bool GetProxyRule(const std::string &attr, Rule &out);
    bool GetProxyRule(const char *attr, Rule &out);
    /* CreateSrcCache - (re)allocate the source-check table, all empty. */
    void CreateSrcCache();

    /* SetSrcCacheSize - the size (a power of two) and its bits of the table
     * that the next CreateSrcCache makes. */
    void SetSrcCacheSize(uint32_t size, int32_t bits);
    /* GetSrcCacheSize, GetSrcCacheBits - of the table in use. */
    uint32_t GetSrcCacheSize() const { return srcCacheTableSize; }
    int32_t GetSrcCacheBits() const { return srcCacheTableBits; }

    /* source-check cache, used by the policy caches */
    SrcCheckCache **srcCacheTable;
    std::mutex srcCacheTableLock;

private:
    /* FreeSrcCache - delete the entries and the table. */
    void FreeSrcCache();

    int32_t RefCnt;
    std::mutex RefCntLock;
    Policy ProxyRules;
    std::vector<Policy *> Policies;
    uint32_t srcCacheTableSize;
    int32_t srcCacheTableBits;
    uint32_t pendingSize = 512; /* size of the next table */
    int32_t pendingBits = 9;
};

/* ConfigHold - one reference on a configuration, dropped by the
 * destructor; a copy holds one more.  Null holds nothing. */
class ConfigHold {
public:
    /* ConfigHold - the current configuration (ProxyCommon), null when there
     * is none. */
    ConfigHold();
    /* ConfigHold - one more reference on config. */
    explicit ConfigHold(ProxyConfig *config) : cfg(config)
    {
        if (cfg)
            cfg->Reference();
    }
    ConfigHold(const ConfigHold &other) : ConfigHold(other.cfg) {}
    /* operator= - the new reference is taken before the old one goes: both
     * may be the same configuration, whose last reference must not go in
     * between. */
    ConfigHold &operator=(const ConfigHold &other)
    {
        if (other.cfg)
            other.cfg->Reference();
        if (cfg)
            cfg->Dereference();
        cfg = other.cfg;
        return *this;
    }
    ~ConfigHold()
    {
        if (cfg)
            cfg->Dereference();
    }
    ProxyConfig *get() const { return cfg; }
    ProxyConfig *operator->() const { return cfg; }
    explicit operator bool() const { return cfg != nullptr; }

private:
    ProxyConfig *cfg;
};

}  // namespace zod

#endif
