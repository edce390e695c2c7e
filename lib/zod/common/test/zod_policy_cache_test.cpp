// Policy caches: source entries and their eviction, destination outcomes
// per port and kind, the shared rule cache of settings look-ups, reloads,
// the configuration accessor over a real connection, and many threads at
// once on colliding sources.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ConnConfig.h"
#include "LibConfig.h"
#include "ProxyConfig.h"
#include "SrcCheckCache.h"
#include "zod_policy_fixture.h"

using evrep::DebugMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::ConnConfig;
using zod::DEST_CACHE_DENYDEST;
using zod::DEST_CACHE_DENYURL;
using zod::DestCache;
using zod::E_CFGVAL_FWALLCFG;
using zod::E_CFGVAL_PDKCFG;
using zod::E_CFGVAL_SRCIPADDRSTR;
using zod::LibConfig;
using zod::LogSpecific;
using zod::ProxyCommon;
using zod::Rule;
using zod::SrcCacheSlot;

using namespace zodpolicy_test;

namespace {

/* CountingConfig - counts rule walks (every walk starts at begin()). */
class CountingConfig : public ConnConfig {
public:
    // Tests compare walks before and after a look-up: an unchanged count means the answer came
    // from a cache and not from the rules.
    iterator begin() override
    {
        ++walks;
        return ConnConfig::begin();
    }
    // Starts at zero for each object, so it counts only the walks made through this one
    // configuration.
    int walks = 0;
};

/* Check - the cached source check of a bare address, as a stream check
 * would run it: cache first, then the rules, then store. */
bool Check(ConnConfig &cfg, const std::string &ip, LogSpecific &d)
{
    // The host is preset to "nodnsquery"; the cache-hit test later expects this value back from
    // the stored entry. The dest output of SrcPermitted is not used here.
    std::string src = ip, host = "nodnsquery", dest;
    bool permitted = false;
    // On a hit the look-up fills permitted and the rules are not consulted at all.
    if (cfg.LookupSrcInCache(src, host, d, permitted))
        return permitted;
    // SrcPermitted needs a socket address, so the dotted string is turned into one first.
    sockaddr_in peer = Peer(ip.c_str());
    permitted = cfg.SrcPermitted(&peer, src, host, dest, d);
    // Storing after the check is what lets a later ConnConfig under the same loaded configuration
    // find the entry, as the tests below rely on.
    cfg.AddSrcToCache(src, host, d, permitted);
    return permitted;
}

/* CollidingSources - two 10.x addresses in the same slot of bits. */
std::pair<std::string, std::string> CollidingSources(int bits)
{
    // One remembered address per slot; an empty string marks a free slot.
    std::vector<std::string> bySlot(1u << bits);
    // The loop has no exit condition, but it always returns: with 2^bits slots, at most 2^bits + 1
    // addresses are tried before two share a slot. For bits = 1 the third address collides at the
    // latest.
    for (int i = 0;; ++i) {
        std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        uint32_t slot = SrcCacheSlot(ip, bits);
        // Returns the earlier occupant together with the new address, so the pair is known to
        // collide.
        if (!bySlot[slot].empty())
            return {bySlot[slot], ip};
        bySlot[slot] = ip;
    }
}

}  // namespace

class ZodPolicyCache : public PolicyFixture {};

TEST_F(ZodPolicyCache, HitRestoresPoliciesAndRuleDetails)
{
    Load("webrelay: permit-hosts 10.* -policy staff -ruleName lan -ruleNumber 4 -logLevel 2\n"
         "policy-staff: timeout 9\n");
    {
        // The first ConnConfig is destroyed before the second is built, so the hit below can only
        // come from the shared source cache.
        ConnConfig first;
        LogSpecific d;
        EXPECT_TRUE(Check(first, "10.1.2.3", d));
    }
    CountingConfig second;
    LogSpecific d;
    std::string src = "10.1.2.3", host;
    bool permitted = false;
    // host starts empty; the hit fills it from the stored entry.
    ASSERT_TRUE(second.LookupSrcInCache(src, host, d, permitted));
    EXPECT_TRUE(permitted);
    EXPECT_EQ(host, "nodnsquery");
    EXPECT_EQ(d.m_sRuleLabel, "lan");
    EXPECT_EQ(d.m_sRuleNumber, "4");
    EXPECT_EQ(d.m_iLogLevel, 2);
    // A hit also restores the connection's policy list: two entries, with the source's named
    // policy at index 1.
    EXPECT_EQ(second.GetCurrPName(), "policy-staff");
    ASSERT_EQ(second.GetConnPolicies().size(), 2u);
    EXPECT_EQ(second.GetConnPolicies()[1]->GetName(), "policy-staff");
    Rule r;
    // The rule cache answers "timeout" from policy-staff's value.
    EXPECT_TRUE(second.GetCachedRule(src, "timeout", r));
    EXPECT_EQ(r.GetValues()[0], "9");
}

TEST_F(ZodPolicyCache, CollidingSourcesEvictEachOther)
{
    Load("webrelay: permit-hosts 10.* -ruleName lan\n");
    // Uses the configuration's real bit count so the two addresses truly share a slot.
    auto [a, b] = CollidingSources(ProxyCommon::MasterConfig->GetSrcCacheBits());
    ConnConfig cfg;
    LogSpecific d;
    std::string sa = a, sb = b, host = "nodnsquery";
    // Direct adds skip the rule check, so the stored outcome is just the value passed.
    cfg.AddSrcToCache(sa, host, d, true);
    bool permitted;
    EXPECT_TRUE(cfg.LookupSrcInCache(sa, host, d, permitted));
    // A different source in the same slot replaces the entry, unlike a second add for the same
    // source, which keeps the first.
    cfg.AddSrcToCache(sb, host, d, false);
    EXPECT_FALSE(cfg.LookupSrcInCache(sa, host, d, permitted)) << a << " was evicted by " << b;
    ASSERT_TRUE(cfg.LookupSrcInCache(sb, host, d, permitted));
    EXPECT_FALSE(permitted);
    // The evicted source's destinations and rules are gone with it.
    cfg.AddDestToCache(sa, "10.9.9.9", 80, true, DEST_CACHE_DENYDEST);
    // Adding a destination needs the source's entry, so the add for the evicted address leaves
    // nothing to find.
    EXPECT_FALSE(cfg.LookupDestInCache(sa, "10.9.9.9", 80, permitted, DEST_CACHE_DENYDEST));
}

TEST_F(ZodPolicyCache, SecondAddKeepsTheFirstAndReportsInDebugMode)
{
    Load("webrelay: permit-hosts 10.*\n");
    // Turns on the debug report of the duplicate add; TearDown resets it to 0.
    DebugMode = 1;
    ConnConfig cfg;
    LogSpecific first, second;
    first.m_sRuleLabel = "first";
    second.m_sRuleLabel = "second";
    std::string src = "10.1.1.1", host = "nodnsquery";
    cfg.AddSrcToCache(src, host, first, true);
    // Same source with a different outcome and label: the entry already present is kept.
    cfg.AddSrcToCache(src, host, second, false);
    LogSpecific out;
    bool permitted = false;
    ASSERT_TRUE(cfg.LookupSrcInCache(src, host, out, permitted));
    EXPECT_TRUE(permitted);
    EXPECT_EQ(out.m_sRuleLabel, "first");
    auto seen = seen_events();
    // Exactly one event: SetUp cleared the list, and only the second add reports.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, EVENT_DEBUG);
    EXPECT_EQ(seen[0].reason, Reason_Duplicate);
    EXPECT_EQ(seen[0].location, "ConnConfig::AddSrcToCache");
    EXPECT_EQ(seen[0].attribute, "Source cache entry");
}

TEST_F(ZodPolicyCache, DestinationOutcomesPerPortAndKind)
{
    Load("webrelay: permit-hosts 10.*\n");
    ConnConfig cfg;
    std::string src = "10.1.1.1", host = "nodnsquery";
    bool permitted = false;
    // No entry for the source: nothing stored, nothing found.
    cfg.AddDestToCache(src, "www", 80, true, DEST_CACHE_DENYDEST);
    EXPECT_FALSE(cfg.LookupDestInCache(src, "www", 80, permitted, DEST_CACHE_DENYDEST));
    LogSpecific d;
    cfg.AddSrcToCache(src, host, d, true);
    cfg.AddDestToCache(src, "www", 80, true, DEST_CACHE_DENYDEST);
    cfg.AddDestToCache(src, "www", 80, false, DEST_CACHE_DENYDEST);  // the first stays
    cfg.AddDestToCache(src, "www", 80, false, DEST_CACHE_DENYURL);
    // Kind 3 is neither named constant; the look-up with it below finds nothing.
    cfg.AddDestToCache(src, "www", 80, false, 3);
    ASSERT_TRUE(cfg.LookupDestInCache(src, "www", 80, permitted, DEST_CACHE_DENYDEST));
    EXPECT_TRUE(permitted);
    ASSERT_TRUE(cfg.LookupDestInCache(src, "www", 80, permitted, DEST_CACHE_DENYURL));
    EXPECT_FALSE(permitted);
    // Port, host name (compared case-sensitively) and kind are each part of the key: changing any
    // one of them misses.
    EXPECT_FALSE(cfg.LookupDestInCache(src, "www", 8080, permitted, DEST_CACHE_DENYDEST));
    EXPECT_FALSE(cfg.LookupDestInCache(src, "WWW", 80, permitted, DEST_CACHE_DENYDEST));
    EXPECT_FALSE(cfg.LookupDestInCache(src, "www", 80, permitted, 3));
    // A port above 32767 keys its own item.
    cfg.AddDestToCache(src, "www", static_cast<uint16_t>(40000), false, DEST_CACHE_DENYDEST);
    // The denial stored under 40000 comes back under 40000 itself.
    ASSERT_TRUE(
        cfg.LookupDestInCache(src, "www", static_cast<uint16_t>(40000), permitted, DEST_CACHE_DENYDEST));
    EXPECT_FALSE(permitted);
}

TEST_F(ZodPolicyCache, DestCacheSlotsHoldOneItem)
{
    DestCache cache;
    // GetSize reports the first argument; here 16 = 2^4, and 64 = 2^6 below.
    cache.CreateDestCacheTable(16, 4);
    EXPECT_EQ(cache.GetSize(), 16u);
    // Find two keys in one slot: the second replaces the first.
    std::string first;
    uint16_t firstPort = 0;
    // Searches ports 1..199 for two keys that share a slot. With 16 slots, 17 ports are enough to
    // force a pair, so the search ends well before 200. The break leaves the inner loop, and the
    // outer loop stops once first is set.
    for (int port = 1; port < 200 && first.empty(); ++port)
        for (int other = port + 1; other < 200; ++other)
            if (cache.Slot("host", static_cast<uint16_t>(port)) ==
                cache.Slot("host", static_cast<uint16_t>(other))) {
                cache.AddDest("host", static_cast<uint16_t>(port), true);
                cache.AddDest("host", static_cast<uint16_t>(other), false);
                first = "host";
                firstPort = static_cast<uint16_t>(port);
                bool p;
                // The later key took the slot, together with its denied outcome.
                EXPECT_TRUE(cache.LookupDest("host", static_cast<uint16_t>(other), p));
                EXPECT_FALSE(p);
                break;
            }
    ASSERT_FALSE(first.empty());
    bool p;
    // The first key was displaced: a slot holds one item.
    EXPECT_FALSE(cache.LookupDest(first, firstPort, p));
    DestCache bigger;
    bigger.CreateDestCacheTable(64, 6);
    EXPECT_EQ(bigger.GetSize(), 64u);
}

TEST_F(ZodPolicyCache, DestinationChecksAreCached)
{
    Load("webrelay: permit-hosts 10.*\nwebrelay: permit-destination 10.2.*\n");
    LogSpecific d;
    std::string src = "10.1.1.1", host = "nodnsquery";
    {
        ConnConfig cfg;
        // The destination outcome hangs off the source entry, so the source is added first.
        cfg.AddSrcToCache(src, host, d, true);
        std::string dest = "10.2.0.1";
        EXPECT_TRUE(cfg.DestPermitted(src, dest, 80));
    }
    CountingConfig again;
    std::string dest = "10.2.0.1";
    // Neither a source add nor any walk happens through this object, yet it hits: the destination
    // cache is shared.
    EXPECT_TRUE(again.DestPermitted(src, dest, 80));
    EXPECT_EQ(again.walks, 0) << "a cached outcome needs no rule walk";
}

TEST_F(ZodPolicyCache, RuleCacheSharedBySingleAndListLookups)
{
    Load("webrelay: permit-hosts 10.*\n"
         "webrelay: authenticate basic\nwebrelay: authenticate sso\n"
         "webrelay: header-add X-A\nwebrelay: header-add X-B\n");
    CountingConfig cfg;
    LogSpecific d;
    std::string src = "10.1.1.1", host = "nodnsquery";
    cfg.AddSrcToCache(src, host, d, true);
    Rule r;
    // Not found: cached, and the next look-up walks no rules.
    EXPECT_FALSE(cfg.GetCachedRule(src, "missing", r));
    int walks = cfg.walks;
    EXPECT_FALSE(cfg.GetCachedRule(src, "missing", r));
    std::vector<Rule> list;
    // The list look-up shares the cached miss from the single one.
    EXPECT_FALSE(cfg.GetCachedRuleList(src, "missing", list));
    EXPECT_EQ(cfg.walks, walks);
    EXPECT_TRUE(list.empty());
    // A single look-up first: the list then holds that one rule.
    ASSERT_TRUE(cfg.GetCachedRule(src, "authenticate", r));
    EXPECT_EQ(r.GetValues()[0], "basic");
    // The table has two authenticate lines, but the single look-up stored only the first, and the
    // list reuses that entry.
    ASSERT_TRUE(cfg.GetCachedRuleList(src, "authenticate", list));
    ASSERT_EQ(list.size(), 1u);
    // A list first: every rule in order; the single look-up gets the first.
    list.clear();
    // A list look-up first stores every matching rule in table order.
    ASSERT_TRUE(cfg.GetCachedRuleList(src, "header-add", list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].GetValues()[0], "X-A");
    EXPECT_EQ(list[1].GetValues()[0], "X-B");
    walks = cfg.walks;
    // Both forms are answered from the stored list with no further walk.
    ASSERT_TRUE(cfg.GetCachedRule(src, "header-add", r));
    EXPECT_EQ(r.GetValues()[0], "X-A");
    list.clear();
    ASSERT_TRUE(cfg.GetCachedRuleList(src, "header-add", list));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(cfg.walks, walks);
    // Another source has no entry: answered from the rules every time.
    EXPECT_TRUE(cfg.GetCachedRule("10.9.9.9", "header-add", r));
    EXPECT_GT(cfg.walks, walks);
}

TEST_F(ZodPolicyCache, ReloadStartsEmptyButOldConnectionsKeepTheirCache)
{
    Load("webrelay: permit-hosts 10.* -ruleName old\n");
    // Heap-allocated so it can outlive the reload and be deleted last.
    auto *old = new ConnConfig();
    LogSpecific d;
    EXPECT_TRUE(Check(*old, "10.1.1.1", d));
    Load("webrelay: permit-hosts 10.* -ruleName new\n");
    {
        ConnConfig fresh;
        std::string src = "10.1.1.1", host;
        bool permitted;
        // After the reload, a new ConnConfig starts with an empty source cache.
        EXPECT_FALSE(fresh.LookupSrcInCache(src, host, d, permitted));
        LogSpecific nd;
        EXPECT_TRUE(Check(fresh, "10.1.1.1", nd));
        EXPECT_EQ(nd.m_sRuleLabel, "new");
    }
    // A copy of the old object keeps the old configuration's cache, so the hit still carries the
    // label "old".
    ConnConfig sameAsOld(*old);
    std::string src = "10.1.1.1", host;
    bool permitted = false;
    LogSpecific od;
    ASSERT_TRUE(sameAsOld.LookupSrcInCache(src, host, od, permitted));
    EXPECT_EQ(od.m_sRuleLabel, "old");
    delete old;  // the old configuration goes with its last holder (ASan checks)
}

TEST_F(ZodPolicyCache, LibConfigAnswersThroughTheSourcesPolicies)
{
    Load("webrelay: permit-hosts 10.1.1.1 -policy scan\nwebrelay: permit-hosts 10.*\n"
         "webrelay: scan-enable no\n"
         "policy-scan: scan-agent cvp local\npolicy-scan: scan-enable yes\n"
         "policy-scan: max-size 4294967296\n");
    ConnConfig staff;
    LogSpecific d;
    ASSERT_TRUE(Check(staff, "10.1.1.1", d));
    LibConfig lc;
    int flag = -5;
    // Before a configuration and source are bound, the call returns -1.
    EXPECT_EQ(lc.GetOnOff("scan-enable", &flag), -1) << "unbound";
    ASSERT_EQ(lc.SetValue(E_CFGVAL_PDKCFG, &staff), 0);
    ASSERT_EQ(lc.SetValue(E_CFGVAL_SRCIPADDRSTR, const_cast<char *>("10.1.1.1")), 0);
    // This binding kind is refused with -1 here.
    EXPECT_EQ(lc.SetValue(E_CFGVAL_FWALLCFG, &staff), -1);
    EXPECT_EQ(lc.GetOnOff("scan-enable", &flag), 0);
    EXPECT_EQ(flag, 0) << "the proxy's own section comes first";
    const char *agents[] = {"local", "cvp"};
    int index = -1;
    // Index 1 names "cvp", the first value of the policy's scan-agent rule.
    EXPECT_EQ(lc.CheckFromList("scan-agent", agents, 2, &index), 0);
    EXPECT_EQ(index, 1);
    unsigned long n = 7;
    // A failed read returns -1 and leaves n at its prior 7.
    EXPECT_EQ(lc.GetUnsignedLong("max-size", 0, &n), -1);
    EXPECT_EQ(n, 7u);
    char *text = nullptr;
    // The values are joined with no separator. The buffer is released with free, so it must come
    // from the malloc family.
    ASSERT_EQ(lc.GetAllAsText("scan-agent", &text), 0);
    EXPECT_STREQ(text, "cvplocal");
    free(text);
    // The answers came through the source's rule cache.
    Rule r;
    ConnConfig other;
    std::string src = "10.1.1.1", host;
    bool permitted;
    // A separate ConnConfig finds the source, and the rule cache now holds scan-agent.
    ASSERT_TRUE(other.LookupSrcInCache(src, host, d, permitted));
    EXPECT_TRUE(other.GetCachedRule(src, "scan-agent", r));
}

TEST_F(ZodPolicyCache, ManyThreadsOnCollidingSources)
{
    Load("webrelay: permit-hosts 10.* -ruleName lan\n"
         "webrelay: permit-hosts 10.0.0.0:255.255.0.0 -ruleName ten-zero\n"
         "webrelay: setting a\n");
    // Two slots with one bit; CreateSrcCache rebuilds the table at that size before any thread
    // starts.
    ProxyCommon::MasterConfig->SetSrcCacheSize(2, 1);  // a tiny table: constant eviction
    ProxyCommon::MasterConfig->CreateSrcCache();
    // Named copies, not structured bindings: the threads' lambdas capture them.
    const std::pair<std::string, std::string> sources = CollidingSources(1);
    const std::string &a = sources.first, &b = sources.second;
    // Atomic because all six threads increment it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Offsetting by t makes neighbouring threads pick different sources at the same
                // step, so the two sources keep evicting each other.
                const std::string &ip = ((i + t) % 2) ? a : b;
                ConnConfig cfg;
                LogSpecific d;
                if (!Check(cfg, ip, d) || d.m_sRuleLabel != "ten-zero")
                    ++wrong;
                Rule r;
                if (!cfg.GetCachedRule(ip, "setting", r) || r.GetValues()[0] != "a")
                    ++wrong;
                std::string dest = "10.2.0.1";
                // Port i keys a distinct item whose outcome is permitted exactly when i % 3 == 0.
                cfg.AddDestToCache(ip, dest, static_cast<uint16_t>(i), i % 3 == 0, DEST_CACHE_DENYDEST);
                bool p;
                // A miss is accepted, since another thread may have evicted the entry; only a hit
                // with the wrong outcome counts as an error.
                if (cfg.LookupDestInCache(ip, dest, static_cast<uint16_t>(i), p, DEST_CACHE_DENYDEST) &&
                    p != (i % 3 == 0))
                    ++wrong;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}
