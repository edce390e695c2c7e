// The mail transport settings: defaults, readers, malformed lines.
#include <gtest/gtest.h>

#include <string>

#include "Reporter.h"
#include "email/Routing.h"
#include "email/settings.h"
#include "support.h"

using evrep::ReportingMode;

using namespace Email;

namespace {

/* read - the settings of a table's "ms" section; what syslog was given. */
std::string read(Tree &tree, const std::string &table, cfgrec *&list)
{
    // The table text is written and its "ms" section read, and initialise gets nullptr when the
    // section is not usable. The caller frees list.
    tree.table(table);
    list = fwall::cfg_read("ms");
    return Syslogged([&] { mailscanGlobals::initialise(fwall::cfg_usable(list) ? list : nullptr); });
}

}  // namespace

TEST(Settings, DefaultsAndValues)
{
    Tree tree;
    cfgrec *list = nullptr;
    // Only "timeout" is given, so every value checked is a default: a final interval of 200, 10
    // addresses to try, the mail log on, no direct-send domains, a blacklist timeout of 180 and
    // reporting mode 0.
    read(tree, "ms: timeout 5\n", list);
    EXPECT_EQ(mailscanGlobals::DATA_final_interval, 200);
    EXPECT_EQ(mailscanGlobals::max_addr_to_try, 10);
    EXPECT_TRUE(mailscanGlobals::mailLogEnable);
    // The deferred spool sits under the test tree's root and ends with a slash.
    EXPECT_EQ(std::string(mailscanGlobals::deferred_mail_path()), tree.root + "/var/spool/deferred/");
    EXPECT_EQ(mailscanGlobals::direct_send_internal_domain, nullptr);
    EXPECT_EQ(HostList::BlackL.Timeout(), 180);
    EXPECT_EQ(ReportingMode, 0);
    fwall::cfg_free(list);

    std::string log = read(tree,
                           "ms: smtp-final-timeout 7\n"
                           "ms: smtp-min-deferral 0\n"
                           "ms: send-port 2525\n"
                           "ms: direct-send-domains a.test b.test\n"
                           "ms: directory /spool/out\n"
                           "ms: default-domain example.test\n"
                           "ms: smtp-blacklist-timeout 3\n"
                           "ms: reporting-mode on\n"
                           "ms: badadmin postmaster@example.test\n",
                           list);
    // Every line is valid, so syslog gets nothing.
    EXPECT_EQ(log, "");
    EXPECT_EQ(mailscanGlobals::DATA_final_interval, 7);
    EXPECT_EQ(mailscanGlobals::retry_min_interval, 0);
    EXPECT_EQ(mailscanGlobals::mailSendPort, 2525);
    // direct-send-domains becomes an array ending in nullptr: a.test, b.test, then nullptr.
    ASSERT_NE(mailscanGlobals::direct_send_internal_domain, nullptr);
    EXPECT_STREQ(mailscanGlobals::direct_send_internal_domain[1], "b.test");
    EXPECT_EQ(mailscanGlobals::direct_send_internal_domain[2], nullptr);
    // The directory setting is placed under the tree's root and gains a slash. Only the leaf of
    // "x/abc" is joined with ".rcp", giving <root>/spool/out/abc.rcp.
    EXPECT_EQ(std::string(FileName(mailscanGlobals::outgoing_mail, FileName("x/abc"), ".rcp")()),
              tree.root + "/spool/out/abc.rcp");
    EXPECT_STREQ(mailscanGlobals::defaultDomain, "example.test");
    EXPECT_STREQ(mailscanGlobals::brackwellAdmin, "postmaster@example.test");
    EXPECT_EQ(HostList::BlackL.Timeout(), 3);
    // reporting-mode sets evrep::ReportingMode, a setting outside the Email namespace.
    EXPECT_EQ(ReportingMode, 1);
    fwall::cfg_free(list);
    // Each reading restarts from the defaults, so the domain list from the reading before is gone.
    read(tree, "ms: timeout 5\n", list);  // a second reading starts from the defaults again
    EXPECT_EQ(mailscanGlobals::direct_send_internal_domain, nullptr);
    fwall::cfg_free(list);
}

TEST(Settings, MailLogSwitch)
{
    Tree tree;
    // "*", "1", "ON" and "y" turn the log on, so case is ignored. "enable" is not among the
    // accepted words and counts as off, like "off".
    struct Case {
        const char *value;
        bool on;
    } cases[] = {{"*", true}, {"1", true}, {"ON", true}, {"y", true}, {"enable", false}, {"off", false}};
    for (const Case &c : cases) {
        cfgrec *list = nullptr;
        read(tree, std::string("ms: mail-log ") + c.value + "\n", list);
        // Each case is read afresh, and since a reading starts from the defaults, no earlier case
        // carries over.
        EXPECT_EQ(mailscanGlobals::mailLogEnable, c.on) << c.value;
        fwall::cfg_free(list);
    }
}

TEST(Settings, MalformedLinesAreReportedAndKeepTheirDefaults)
{
    Tree tree;
    cfgrec *list = nullptr;
    // There is one fault per line: an extra value, junk after the digits, a port above 65535, a
    // count below 1, a second directory and a second mail-log value.
    std::string log = read(tree,
                           "ms: smtp-data-timeout 1 2\n"
                           "ms: smtp-rcpt-timeout 12x\n"
                           "ms: send-port 70000\n"
                           "ms: max-addr-to-try 0\n"
                           "ms: directory /a /b\n"
                           "ms: mail-log on off\n",
                           list);
    // Each faulty line leaves its setting at the default: 60, 60, port 25, 10 addresses, the vrex
    // spool under the root, and the mail log on.
    EXPECT_EQ(mailscanGlobals::DATA_initiation_interval, 60);
    EXPECT_EQ(mailscanGlobals::RCPT_command_interval, 60);
    EXPECT_EQ(mailscanGlobals::mailSendPort, 25);
    EXPECT_EQ(mailscanGlobals::max_addr_to_try, 10);
    EXPECT_EQ(std::string(mailscanGlobals::outgoing_mail()), tree.root + "/var/spool/vrex/");
    EXPECT_TRUE(mailscanGlobals::mailLogEnable);
    EXPECT_NE(log.find("cfgerr: smtp-data-timeout takes one value, not 2, line 1"), std::string::npos) << log;
    // Each message names the allowed range and the value used instead. The checks look for
    // substrings, so text before them in the log is not pinned.
    EXPECT_NE(log.find("cfgerr: bad value 12x for smtp-rcpt-timeout (1 to 86400), line 2; using 60"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("bad value 70000 for send-port (1 to 65535), line 3"), std::string::npos) << log;
    EXPECT_NE(log.find("bad value 0 for max-addr-to-try (1 to 100), line 4"), std::string::npos) << log;
    EXPECT_NE(log.find("directory takes one value, not 2, line 5"), std::string::npos) << log;
    EXPECT_NE(log.find("mail-log takes one value, not 2, line 6"), std::string::npos) << log;
    fwall::cfg_free(list);
}
