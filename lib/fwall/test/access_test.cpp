// Source access checks and policy sections over a table, without DNS: the
// name cases run in the end-to-end test with a DNS server of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fwall/access.h"
#include "fwall/daemon.h"
#include "support.h"

using namespace fwall;

namespace {

/* Section - the program's section read from a table, policies built. */
class Section {
public:
    // Sets up the table, proxy_name and proxy_confp for the program "vrex", then builds the policy
    // list. The default -2 means no check of the count. The tests pass 0, 1 or 2 for that many
    // policies, and -1 when a named policy has no lines.
    Section(Tree &tree, const std::string &table, int expectPolicies = -2)
    {
        tree.table(table);
        std::snprintf(proxy_name, sizeof proxy_name, "vrex");
        proxy_confp = cfg_read("vrex");
        built = cfg_bldCFGlist();
        if (expectPolicies != -2) {
            EXPECT_EQ(built, expectPolicies);
        }
    }
    // Releases in reverse order of setup and resets proxy_confp, so the next Section in the same
    // test starts from no configuration.
    ~Section()
    {
        detach_policy();
        free_cfglist();
        cfg_free(proxy_confp);
        proxy_confp = nullptr;
    }
    // The destructor frees global state, so a copy would free it twice.
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
    // Result of cfg_bldCFGlist, kept for tests that check it themselves.
    int built;
};

/* check - source check of a dotted address. */
int check(const char *address)
{
    struct in_addr a;
    inet_pton(AF_INET, address, &a);
    // The tests expect 0 when a permit line matches, 2 when a deny line matches, and 1 when no
    // line matches.
    return permit_src_addr_chk(a);
}

/* setting - first argument of key as the program now sees it. */
std::string setting(const char *key)
{
    cfgrec *r = cfg_get(key, proxy_confp);
    // Gives "-" when the key is absent or has no arguments, so comparisons never touch a null
    // pointer.
    return r && r->argc ? r->argv[0] : "-";
}

}  // namespace

TEST(Access, MostSpecificLineWinsWhateverTheOrder)
{
    Tree tree;
    // "A" puts the permit line first and "B" the deny line; the single-host deny must beat the /8
    // permit either way.
    for (const char *order : {"A", "B"}) {
        std::string permit = "vrex: permit-hosts 10.0.0.0:255.0.0.0 -policy lan\n";
        std::string deny = "vrex: deny-hosts 10.1.1.1\n";
        Section s(tree, (order[0] == 'A' ? permit + deny : deny + permit) + "policy-lan: greeting hi\n", 1);
        EXPECT_EQ(check("10.1.1.1"), 2) << order;
        // A denied address leaves no policy attached.
        EXPECT_EQ(permit_confp, nullptr);
        EXPECT_EQ(check("10.2.3.4"), 0) << order;
        ASSERT_NE(permit_confp, nullptr);
        // 1 is expected when the policy has just been loaded; policy_name is the table prefix
        // "policy-lan".
        EXPECT_EQ(get_policy(permit_confp), 1);
        EXPECT_STREQ(policy_name, "policy-lan");
        EXPECT_EQ(setting("greeting"), "hi");
        EXPECT_EQ(check("192.168.1.1"), 1);
    }
}

TEST(Access, FirstLineWinsATieAndNameLogsAreOffByDefault)
{
    Tree tree;
    Section s(tree,
              "vrex: permit-hosts 10.1.* -policy one\n"
              "vrex: deny-hosts 10.1.*\n"
              "vrex: permit-hosts 10.2.* -policy two\n"
              "policy-one: greeting one\n"
              "policy-two: greeting two\n",
              2);
    // Both 10.1.* lines are equally specific, so the earlier permit wins; with name logs off no
    // lookup happens and the name reads "nodnsquery".
    EXPECT_EQ(check("10.1.5.5"), 0);
    EXPECT_STREQ(proxy_rladdr, "nodnsquery");
    EXPECT_EQ(check("10.3.0.1"), 1);
    EXPECT_STREQ(proxy_rladdr, "unknown");  // nothing matched: no name of an earlier connection
}

TEST(Access, SamePolicyTwiceIsLoadedOnceAndOthersReplaceIt)
{
    Tree tree;
    Section s(tree,
              "vrex: greeting own\n"
              "vrex: permit-hosts 10.1.* -policy one\n"
              "vrex: permit-hosts 10.2.* -policy two\n"
              "policy-one: greeting one\npolicy-one: extra 1\n"
              "policy-two: extra 2\n",
              2);
    ASSERT_EQ(check("10.1.0.1"), 0);
    EXPECT_EQ(get_policy(permit_confp), 1);
    EXPECT_EQ(setting("greeting"), "own");  // the program's own line is found first
    // The program has no "extra" line, so the value comes from policy-one.
    EXPECT_EQ(setting("extra"), "1");
    ASSERT_EQ(check("10.1.0.2"), 0);
    // The same policy again gives 2, not a second load.
    EXPECT_EQ(get_policy(permit_confp), 2);
    ASSERT_EQ(check("10.2.0.1"), 0);
    // A different policy replaces the first one and gives 1 again, and its settings take over.
    EXPECT_EQ(get_policy(permit_confp), 1);
    EXPECT_EQ(setting("extra"), "2");
    EXPECT_EQ(get_policy_by_name("nonesuch"), -1);
}

TEST(Access, PolicyLinesAreCheckedWhenBuilt)
{
    Tree tree;
    std::string log =
        Syslogged([&] { Section s(tree, "vrex: permit-hosts 10.1.* -policy empty\nvrex: timeout 5\n", -1); });
    EXPECT_NE(log.find("cfgerr: could not find Policy : policy-empty."), std::string::npos) << log;

    log = Syslogged([&] {
        // No line names a usable policy: the first has no -policy flag, the second has no
        // argument, and the third has an unknown flag, so nothing is built.
        Section s(tree,
                  "vrex: permit-hosts 10.1.* -other x\n"
                  "vrex: permit-hosts 10.2.* -policy\n"
                  "vrex: deny-hosts 10.3.* -whatever\n",
                  0);
        EXPECT_EQ(check("10.2.0.1"), 0);
        // A permit line without a policy still permits, and get_policy gives 0.
        EXPECT_EQ(get_policy(permit_confp), 0);
    });
    EXPECT_NE(log.find("cfgerr: permit-hosts line must have -policy flag, line 1"), std::string::npos) << log;
    EXPECT_NE(log.find("cfgerr: -policy needs an argument, line 2"), std::string::npos) << log;
}

TEST(Access, RevDnsAddressesAreExempt)
{
    Tree tree;
    Section s(tree, "vrex: rev_dns 10.0.0.5-10.0.0.9 10.7.7.7\n"
                    "vrex: use_name_logs on\n"
                    "vrex: permit-hosts 10.0.0.0:255.255.255.0\n");
    EXPECT_EQ(inat_addr("10.0.0.5"), 1);
    EXPECT_EQ(inat_addr("10.0.0.10"), -1);
    EXPECT_EQ(inat_addr("10.7.7.7"), 1);
    EXPECT_EQ(inat_addr("10.7.7.70"), -1);
    EXPECT_EQ(check("10.0.0.6"), 0);
    EXPECT_STREQ(proxy_rladdr, "nodnsquery");  // exempt: never looked up, even with name logs on
}

TEST(Access, NoPeerIsReported)
{
    Tree tree;
    Section s(tree, "vrex: permit-hosts *\n");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe end has no peer, so the peer name cannot be had; the check gives -1 and logs a
    // syserr.
    int result = 0;
    std::string log = Syslogged([&] { result = permit_src_chk(p[0]); });
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find("syserr: cannot get peer name error = "), std::string::npos) << log;
    close(p[0]);
    close(p[1]);
}

TEST(Access, DestinationChecks)
{
    Tree tree;
    Section s(tree, "vrex: deny-destination 10.9.*\n"
                    "vrex: permit-destination !10.8.0.1 10.*\n"
                    "vrex: permit-ports 25 smtp 2525\n"
                    "vrex: deny-ports *\n"
                    "vrex: qjm-dest 10.1.1.1 any Q1\n"
                    "vrex: permit-proxy !other vr*\n");
    cfgrec *list = proxy_confp;
    EXPECT_EQ(permit_dst_chk("10.1.2.3", 25, list), 0);
    // permit-ports allows 25, smtp and 2525; the later deny-ports * catches 80.
    EXPECT_EQ(permit_dst_chk("10.1.2.3", 80, list), 1);
    EXPECT_EQ(permit_dst_chk("10.9.0.1", 25, list), 1);
    EXPECT_EQ(permit_dst_chk("10.8.0.1", 25, list), 1);
    EXPECT_EQ(permit_dst_chk("11.0.0.1", 25, list), 1);
    std::string log = Syslogged([&] { EXPECT_EQ(permit_dst_chk("10.1.1.1", 25, list), 1); });
    EXPECT_NE(log.find("QJM: deny destination host 10.1.1.1, port 25, QJM id: Q1"), std::string::npos) << log;
    // An unresolvable name gives 99, distinct from a deny.
    EXPECT_EQ(permit_dst_chk("no-such-host.invalid", 25, list), 99);
    EXPECT_EQ(check_ports(2525, list), 0);
    // vr* matches vrex; !other would exclude only that name.
    EXPECT_EQ(permit_proxy_chk(list), 0);
}
