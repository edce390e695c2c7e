/* SrcCheckCache - the entries of the per-configuration source cache and
 * their destination tables (see SrcCheckCache.h); the ConnConfig
 * operations over them are in PolicyCache.cpp, one layer up. */
#include "SrcCheckCache.h"

#include "Hash.h"

namespace zod {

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

}  // namespace

/* SrcCacheSlot - hash of the address text, masked to the table's bits. */
uint32_t SrcCacheSlot(std::string const &srcIP, int32_t bits)
{
    return hash(reinterpret_cast<const unsigned char *>(srcIP.data()), static_cast<uint32_t>(srcIP.size()),
                0) &
           mask_of(bits);
}

DestCache::~DestCache()
{
    FreeTable();
}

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
    std::lock_guard g(destCacheTableLock);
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
uint32_t DestCache::Slot(std::string const &name, uint16_t port) const
{
    const uint16_t p = port;
    const unsigned char bytes[2] = {static_cast<unsigned char>(p & 0xFF), static_cast<unsigned char>(p >> 8)};
    uint32_t h =
        hash(reinterpret_cast<const unsigned char *>(name.data()), static_cast<uint32_t>(name.size()), 0);
    h = hash(bytes, 2, h);
    return h & mask_of(hashTableBits);
}

/* DestCache::LookupDest - exact name and port in the slot. */
bool DestCache::LookupDest(std::string const &name, uint16_t port, bool &permitted)
{
    std::lock_guard g(destCacheTableLock);
    if (!hashTable)
        return false;
    DestCacheItem *item = hashTable[Slot(name, port)];
    if (!item || item->destPort != port || item->destName != name)
        return false;
    permitted = item->destIsPermitted;
    return true;
}

/* DestCache::AddDest - replace another key's item; keep the same key's. */
void DestCache::AddDest(std::string const &name, uint16_t port, bool permitted)
{
    std::lock_guard g(destCacheTableLock);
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

}  // namespace zod
