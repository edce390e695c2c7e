// Access policy: the "hosts" rule check with its options, the proxy check,
// the destination checks with ports and block rules, the loop block, and
// their configuration errors and events.  Only addresses are used here
// (no look-ups); names and multi-address destinations are tested end to end.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "ConnConfig.h"
#include "HostIP.h"
#include "ProxyConfig.h"
#include "TCPStream.h"
#include "zod_policy_fixture.h"

using evrep::DetectionMode;
using evrep::ErrorMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::ConnConfig;
using zod::HostIP;
using zod::LogSpecific;
using zod::MapMultiHostName;
using zod::ProxyConfig;
using zod::TCPStream;
using zod::ZOD_ConfigException;

using namespace zodpolicy_test;

namespace {

// What CheckSource collects: the verdict, host, rule label and number, log level, current policy
// name and number of connection policies.
struct SrcResult {
    bool permitted;
    std::string host, label, number;
    int level;
    std::string policy;
    size_t policies;
};

/* CheckSource - the uncached source check of a bare address. */
SrcResult CheckSource(const char *ip)
{
    // A new ConnConfig per call, so nothing from an earlier check on the same object carries over.
    ConnConfig cfg;
    sockaddr_in peer = Peer(ip);
    std::string src, host, dest;
    LogSpecific details;
    bool ok = cfg.SrcPermitted(&peer, src, host, dest, details);
    // The source string handed back must be the address itself.
    EXPECT_EQ(src, ip);
    return {ok,
            host,
            details.m_sRuleLabel,
            details.m_sRuleNumber,
            details.m_iLogLevel,
            cfg.GetCurrPName(),
            cfg.GetConnPolicies().size()};
}

}  // namespace

// The shared policy fixture, with nothing added.
class ZodPolicyAccess : public PolicyFixture {};

// The matching rule with the lowest score decides, and only a permitting rule's options are
// applied; a rule with a ruleName but no ruleNumber gives number "n/a", one with only a ruleNumber
// leaves the label "", and with no -logLevel the level stays -1.
TEST_F(ZodPolicyAccess, HostsRulesLowestScoreWinsAndOptionsApply)
{
    Load("webrelay: permit-hosts 10.* -ruleName lan -ruleNumber 7 -logLevel 3\n"
         "webrelay: permit-hosts 10.1.2.3 -policy staff -ruleName exact -policy guests -logLevel 2\n"
         "webrelay: deny-hosts 10.1.2.4 -ruleName never\n"
         "webrelay: permit-hosts 10.9.0.0:255.255.0.0 -ruleNumber 12 -unknown x\n"
         "webrelay: deny-hosts 10.9.9.*\n"
         "webrelay: permit-hosts 192.168.1.1 192.168.1.2 -ruleName pair\n"
         "policy-staff: timeout 5\n");
    const struct {
        const char *ip;
        SrcResult want;
    } cases[] = {
        {"10.1.2.5", {true, "nodnsquery", "lan", "7", 3, "webrelay", 1}},
        // exact (score 1) beats 10.* (score 4); both policies appended in order
        {"10.1.2.3", {true, "nodnsquery", "exact", "n/a", 2, "policy-guests", 3}},
        // denied: the rule's options are not applied
        {"10.1.2.4", {false, "nodnsquery", "", "", -1, "webrelay", 1}},
        // mask 255.255.0.0 scores 3, better than 10.* (4); unknown options skipped
        {"10.9.1.1", {true, "nodnsquery", "", "12", -1, "webrelay", 1}},
        // 10.9.9.* scores 2 and denies
        {"10.9.9.9", {false, "nodnsquery", "", "", -1, "webrelay", 1}},
        {"192.168.1.2", {true, "nodnsquery", "pair", "n/a", -1, "webrelay", 1}},
        {"172.16.0.1", {false, "nodnsquery", "", "", -1, "webrelay", 1}},
    };
    // SCOPED_TRACE names the address in any failure of the case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        SrcResult r = CheckSource(c.ip);
        EXPECT_EQ(r.permitted, c.want.permitted);
        EXPECT_EQ(r.host, c.want.host);
        EXPECT_EQ(r.label, c.want.label);
        EXPECT_EQ(r.number, c.want.number);
        EXPECT_EQ(r.level, c.want.level);
        EXPECT_EQ(r.policy, c.want.policy);
        EXPECT_EQ(r.policies, c.want.policies);
    }
}

// "*" permits everything else under the label "all", while the exact deny still blocks 10.1.2.3.
TEST_F(ZodPolicyAccess, StarThenDenyAndTies)
{
    Load("webrelay: permit-hosts * -ruleName all\n"
         "webrelay: deny-hosts 10.1.2.3\n"
         "webrelay: deny-hosts 10.1.*.* -ruleName second\n"
         "webrelay: permit-hosts 10.1.*.* -ruleName third\n");
    EXPECT_FALSE(CheckSource("10.1.2.3").permitted);
    // 10.1.*.* ties between the deny and the permit rule: the earlier decides
    EXPECT_FALSE(CheckSource("10.1.2.4").permitted);
    SrcResult r = CheckSource("10.2.0.1");
    EXPECT_TRUE(r.permitted);
    EXPECT_EQ(r.label, "all");
}

// Each option with no value after it throws a ZOD_ConfigException with ErrCode -1; the line number
// expected is one more than the rule's place in the string, so the first rule reports 2 and the
// second 3.
TEST_F(ZodPolicyAccess, ConfigurationErrors)
{
    const struct {
        const char *table, *message;
        int line;
    } cases[] = {
        {"webrelay: permit-hosts 10.* -ruleName\n", "Cannot establish a ruleName for this connection", 2},
        {"webrelay: permit-hosts 10.* -ruleNumber\n", "Cannot establish a ruleNumber for this connection", 2},
        {"webrelay: permit-hosts 10.* -logLevel\n", "Cannot establish a logLevel for this connection", 2},
        {"webrelay: deny-hosts 10.9.9.9\nwebrelay: permit-hosts\n",
         "permit/deny 'hosts' item needs arguments", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        // The fixture's proxy is reset before each Load, so every case is read as a table of its
        // own.
        proxy.reset();
        Load(c.table);
        try {
            CheckSource("10.1.2.3");
            ADD_FAILURE() << "no exception";
        } catch (const ZOD_ConfigException &e) {
            EXPECT_EQ(e.msg, c.message);
            EXPECT_EQ(e.LineNo, c.line);
            EXPECT_EQ(e.ErrCode, -1);
        }
    }
    // A proxy whose own section has no rules at all.
    ProxyConfig *empty = new ProxyConfig();
    {
        ConnConfig cfg(empty);
        sockaddr_in peer = Peer("10.1.2.3");
        std::string src, host, dest;
        LogSpecific details;
        try {
            cfg.SrcPermitted(&peer, src, host, dest, details);
            ADD_FAILURE() << "no exception";
        } catch (const ZOD_ConfigException &e) {
            EXPECT_EQ(e.msg, "No rules for webrelay proxy in zazazed-table.");
            EXPECT_EQ(e.LineNo, -1);
        }
    }
    // Dereferenced only after the inner block has destroyed cfg, which was built on it.
    empty->Dereference();
}

// A "!" name matches proxies other than that one; a deny naming webrelay refuses in any position;
// a later permit rule still counts after an earlier one that does not match; names compare with
// case, and no proxy rule means no proxy.
TEST_F(ZodPolicyAccess, ProxyRules)
{
    const struct {
        const char *table;
        bool permitted;
    } cases[] = {
        {"webrelay: permit-proxy !ftprelay webrelay\n", true},
        {"webrelay: permit-proxy !webrelay\n", false},
        {"webrelay: deny-proxy other webrelay\n", false},
        {"webrelay: deny-proxy webrelay other\n", false},
        {"webrelay: deny-proxy !web*\n", true},
        {"webrelay: permit-proxy ftprelay\nwebrelay: permit-proxy web*\n", true},
        {"webrelay: permit-proxy WEBRELAY\n", false},  // names compare with case
        {"webrelay: timeout 5\n", false},              // no proxy rule: no proxy
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        proxy.reset();
        // Every table starts with "permit-hosts *", so only the proxy rules differ between cases.
        Load(std::string("webrelay: permit-hosts *\n") + c.table);
        ConnConfig cfg;
        EXPECT_EQ(cfg.ProxyPermitted(), c.permitted);
    }
}

TEST_F(ZodPolicyAccess, ProxyRulesOfTheSelectedPolicy)
{
    Load("webrelay: permit-hosts 10.1.2.3 -policy staff\nwebrelay: permit-hosts 10.*\n"
         "policy-staff: permit-proxy webrelay\n");
    ConnConfig staff, other;
    sockaddr_in a = Peer("10.1.2.3"), b = Peer("10.1.2.4");
    std::string src, host, dest;
    EXPECT_TRUE(staff.ConnPermitted(&a, src, host, dest));
    EXPECT_FALSE(other.ConnPermitted(&b, src, host, dest));
}

TEST_F(ZodPolicyAccess, NumericDestinationsAndPorts)
{
    Load("webrelay: permit-hosts *\n"
         "webrelay: deny-destination 127.0.0.1 10.5.*\n"
         "webrelay: permit-destination !10.6.0.1 10.6.*\n"
         "webrelay: permit-destination 10.0.0.0:255.0.0.0\n"
         "webrelay: permit-ports 80 https !8080 1000-2000\n"
         "webrelay: deny-ports 25 *\n");
    const struct {
        const char *dest;
        int port;
        bool permitted;
    } cases[] = {
        {"127.0.0.1", 80, false},  {"0177.0.0.1", 80, false}, {"2130706433", 80, false},
        {"127.1", 80, false},      {"10.5.1.1", 80, false},   {"10.6.0.1", 80, false},
        {"10.6.0.2", 80, true},    {"10.7.0.1", 80, true},    {"10.7.0.1", 443, true},
        {"10.7.0.1", 8080, false}, {"10.7.0.1", 25, false},   {"10.7.0.1", 22, false},
        {"10.7.0.1", 1500, false}, {"11.0.0.1", 80, false},   {"10.7.0.1", 65535, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dest) + ":" + std::to_string(c.port));
        ConnConfig cfg;
        // DestPermitted takes the destination by non-const reference, so a local copy is passed.
        std::string dest = c.dest;
        EXPECT_EQ(cfg.DestPermitted("10.1.1.1", dest, static_cast<uint16_t>(c.port)), c.permitted);
    }
}

// With no port rules every port passes; otherwise only the listed ports do.
TEST_F(ZodPolicyAccess, PortsWithoutRulesAndLargePorts)
{
    const struct {
        const char *table;
        int port;
        bool permitted;
    } cases[] = {
        {"", 443, true},  // no port rules: every port
        {"", 50000, true},
        {"webrelay: permit-ports 80 50000\n", 443, false},
        {"webrelay: permit-ports 80 50000\n", 50000, true},
        {"webrelay: permit-ports 80 50000\n", 50001, false},
        {"webrelay: permit-ports 65616\n", 80, false},  // 80 + 65536 names no port
        {"webrelay: permit-ports any\n", 7, true},
        {"webrelay: permit-ports HTTP\n", 80, true},  // service names in any case
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.table) + std::to_string(c.port));
        proxy.reset();
        Load(std::string("webrelay: permit-hosts *\n") + c.table);
        ConnConfig cfg;
        EXPECT_EQ(cfg.CheckPorts("ports", static_cast<uint16_t>(c.port)), c.permitted);
    }
}

TEST_F(ZodPolicyAccess, BlockRulesWhateverTheirPrefix)
{
    Load("webrelay: permit-hosts *\n"
         "webrelay: permit-qjm-dest 10.2.0.1 any\n"
         "webrelay: deny-qjm-dest 10.2.0.2 80\n"
         "webrelay: qjm-dest 10.2.0.3\n"
         "webrelay: qjm-dest 10.2.0.4 *\n"
         "webrelay: permit-destination *\n");
    // With both modes set to 1, denials and configuration errors are recorded where seen_events()
    // can read them.
    DetectionMode = 1;
    ErrorMode = 1;
    const struct {
        const char *dest;
        int port;
        bool permitted;
    } cases[] = {
        {"10.2.0.1", 80, false}, {"10.2.0.1", 443, false}, {"10.2.0.2", 80, false},
        {"10.2.0.2", 81, true},  {"10.2.0.3", 80, true},   {"10.2.0.4", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dest) + ":" + std::to_string(c.port));
        ConnConfig cfg;
        std::string dest = c.dest;
        EXPECT_EQ(cfg.DestPermitted("10.1.1.1", dest, static_cast<uint16_t>(c.port)), c.permitted);
    }
    int denied = 0, badConfig = 0;
    for (const SeenEvent &e : seen_events()) {
        denied += e.id == EVENT_DENIED_SVC_DEST;
        if (e.id == EVENT_CONFIG_BADCONFIG) {
            ++badConfig;
            EXPECT_EQ(e.reason, Reason_ArgCount);
            EXPECT_EQ(e.attribute, "qjm-dest");
        }
    }
    // One denial event for each of the four refused cases.
    EXPECT_EQ(denied, 4);
    EXPECT_GE(badConfig, 1);
}

// With DetectionMode 1 a denied destination gives one EVENT_DENIED_SVC_DEST; with 0 the same
// denial gives no event at all.
TEST_F(ZodPolicyAccess, DeniedDestinationEventDescribesTheDestination)
{
    Load("webrelay: permit-hosts *\nwebrelay: qjm-dest 10.2.0.1 any\n");
    DetectionMode = 1;
    ConnConfig cfg;
    std::string dest = "10.2.0.1";
    EXPECT_FALSE(cfg.DestPermitted("10.1.1.1", dest, 80));
    auto seen = seen_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, EVENT_DENIED_SVC_DEST);
    DetectionMode = 0;
    clear_events();
    ConnConfig quiet;
    EXPECT_FALSE(quiet.DestPermitted("10.1.1.2", dest, 80));
    EXPECT_TRUE(seen_events().empty());
}

TEST_F(ZodPolicyAccess, AddressSpelledAsNameIsComparedAsItsAddresses)
{
    Load("webrelay: permit-hosts *\n"
         "webrelay: deny-destination 127.0.0.1\n"
         "webrelay: permit-destination *\n");
    std::vector<HostIP> addrs;
    MapMultiHostName("0x7f.1", addrs);
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].IPnumber, "127.0.0.1");
    MapMultiHostName("10.1.*", addrs);
    // Still one entry after the second call shows that addrs is replaced, not appended to.
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].IPnumber, "10.1.*");
    ConnConfig cfg;
    std::string dest = "0x7f.1";
    EXPECT_FALSE(cfg.DestPermitted("10.1.1.1", dest, 80));
}

TEST_F(ZodPolicyAccess, LoopBlockOfStreamSources)
{
    // The accepted stream's peer is 127.0.0.1: refused before any rule, and
    // that refusal is cached for the source.
    Load("webrelay: permit-hosts * -ruleName all\nwebrelay: permit-proxy *\n");
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Peer("127.0.0.1");
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    // Reads back the address actually bound, so connect goes to the right port.
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The accepted stream's peer is the loopback client above.
    TCPStream stream(accept(lfd, nullptr, nullptr));
    ConnConfig cfg;
    std::string src, host, dest;
    uint16_t port = 0;
    LogSpecific details;
    // The empty label shows that no rule was applied, although "permit-hosts * -ruleName all"
    // would match.
    EXPECT_FALSE(cfg.SrcPermitted(&stream, src, host, dest, port, details));
    EXPECT_EQ(src, "127.0.0.1");
    EXPECT_EQ(details.m_sRuleLabel, "");
    ConnConfig again;
    bool permitted = true;
    // A second ConnConfig finds the refusal already cached for this source.
    EXPECT_TRUE(again.LookupSrcInCache(src, host, details, permitted));
    EXPECT_FALSE(permitted);
    close(cfd);
    close(lfd);
}

/* The appliance itself as a destination: every spelling of loopback, the
 * any-address and the own addresses are refused unless the exception list
 * names them; the proxy's own listening port never passes. */
TEST_F(ZodPolicyAccess, LocalDestinationsInEverySpelling)
{
    // host-ip-address names the appliance's own address 192.0.2.7.
    Load("webrelay: permit-hosts *\n"
         "webrelay: permit-destination *\n"
         "webrelay: host-ip-address 192.0.2.7\n");
    ConnConfig cfg;
    const struct {
        const char *dest;
        bool permitted;
    } plain[] = {
        {"127.0.0.1", false},   {"127.9.8.7", false},
        {"0x7f000001", false},  {"2130706433", false},
        {"0177.0.0.1", false},  {"127.1", false},
        {"localhost", false},   {"0.0.0.0", false},
        {"0", false},           {"::1", false},
        {"[::1]", false},       {"::ffff:127.0.0.1", false},
        {"192.0.2.7", false},   {"192.0.2.8", true},
        {"198.51.100.1", true}, {"no-such-host.invalid", true},  // not local; the connect fails on its own
    };
    // Each spelling is checked against port 8080 and the list "local-destinations", which this
    // table does not set.
    for (const auto &c : plain)
        EXPECT_EQ(cfg.LocalDestPermitted("10.1.1.1", c.dest, 8080, "local-destinations"), c.permitted)
            << c.dest;

    Load("webrelay: permit-hosts *\n"
         "webrelay: permit-destination *\n"
         "webrelay: local-destinations 127.0.0.1\n");
    ConnConfig listed;
    EXPECT_TRUE(listed.LocalDestPermitted("10.1.1.1", "127.0.0.1", 8080, "local-destinations"));
    EXPECT_TRUE(listed.LocalDestPermitted("10.1.1.1", "0x7f000001", 8080, "local-destinations"));
    EXPECT_FALSE(listed.LocalDestPermitted("10.1.1.1", "127.0.0.2", 8080, "local-destinations"));
    EXPECT_FALSE(listed.LocalDestPermitted("10.1.1.1", "127.0.0.1", 8080, "ssl-local-destinations"));
    // The proxy listens on port 1 of every address: never itself.
    EXPECT_FALSE(listed.LocalDestPermitted("10.1.1.1", "127.0.0.1", 1, "local-destinations"));
}
