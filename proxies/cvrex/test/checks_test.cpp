// The SMTP daemon's pure helpers: block-list query names, address and
// domain matching, copies without brackets, boolean words, the spool-space
// guard and the reply tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cvrex.h"

using namespace cvrex;

// Each case reverses the address's groups and appends the zone; an empty zone leaves the name
// ending in a dot.
TEST(Checks, BlockListQueryNames)
{
    struct {
        const char *address, *zone, *name;
    } cases[] = {
        {"192.0.2.5", "bl.example", "5.2.0.192.bl.example"},
        {"10.1.2.3", "z", "3.2.1.10.z"},
        {"127.0.0.1", "", "1.0.0.127."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RBL_queryName(c.address, c.zone), c.name) << c.address;
    // "4.3.2.1." is 8 characters, so with a 600-character zone the name would be 608 long; it is
    // cut to 511.
    EXPECT_EQ(RBL_queryName("1.2.3.4", std::string(600, 'z').c_str()).size(), 511u);
}

TEST(Checks, DomainsAndAddressPatterns)
{
    EXPECT_STREQ(ExtractDomain("a@example.test", 0), "example.test");
    EXPECT_STREQ(ExtractDomain("a@b@c.test", 0), "c.test");
    EXPECT_STREQ(ExtractDomain("a@[192.0.2.1]", 0), "192.0.2.1");
    EXPECT_STREQ(ExtractDomain("a@[1234567890.1234567]", 0), "[1234567890.1234567]");  // over 15 characters
    EXPECT_STREQ(ExtractDomain("plain", 0), "plain");

    struct {
        const char *pattern, *address;
        bool match;
    } cases[] = {
        {"*", "anyone@anywhere.test", true},  {"*@spam.test", "x@spam.test", true},
        {"*@spam.test", "x@SPAM.test", true}, {"*@spam.test", "x@notspam.test", false},
        {"spam.test", "x@spam.test", true},   {"*.spam.test", "x@mail.spam.test", true},
        {"spam.test", "x@other.test", false}, {"192.0.2.*", "x@[192.0.2.9]", true},
    };
    // A result above 0 counts as a match; "192.0.2.*" matches because ExtractDomain first unwraps
    // the bracketed literal.
    for (const auto &c : cases)
        EXPECT_EQ(match_address(c.pattern, c.address) > 0, c.match) << c.pattern << " " << c.address;
}

TEST(Checks, ClearCopyAndCounts)
{
    // clearCopy returns malloc'd memory, so the unique_ptr frees it with free.
    std::unique_ptr<char, decltype(&std::free)> c(clearCopy("<Someone@Example.TEST>"), &std::free);
    EXPECT_STREQ(c.get(), "someone@example.test");
    EXPECT_EQ(clearCopy(nullptr), nullptr);
    EXPECT_EQ(cntchr("a%b%c", '%'), 2);
    EXPECT_EQ(cntchr(nullptr, '%'), 0);
}

TEST(Settings, BooleanWords)
{
    for (const char *on : {"on", "Y", "yes", "t", "TRUE", "1", "*"})
        EXPECT_TRUE(isTrue(on)) << on;
    // "enabled" is not in isTrue's word list, and the empty string matches none of its words.
    for (const char *off : {"off", "enabled", "0", "", "no"})
        EXPECT_FALSE(isTrue(off)) << off;
    EXPECT_FALSE(isTrue(nullptr));
}

// Expected: a null or empty path is never critical, a missing directory is critical for a minimum
// of 1 but not 0, and the root file system passes a minimum of 1 but fails 1L << 40.
TEST(Process, SpoolSpaceGuard)
{
    EXPECT_FALSE(isDiskSpaceAtCriticalLevel(nullptr, 5));
    EXPECT_FALSE(isDiskSpaceAtCriticalLevel("", 5));
    EXPECT_FALSE(isDiskSpaceAtCriticalLevel("/no/such/dir", 0));
    EXPECT_TRUE(isDiskSpaceAtCriticalLevel("/no/such/dir", 1));
    EXPECT_FALSE(isDiskSpaceAtCriticalLevel("/", 1));
    EXPECT_TRUE(isDiskSpaceAtCriticalLevel("/", 1L << 40));
}

TEST(Tables, RepliesAndTexts)
{
    EXPECT_STREQ(replyText(R_READY), "/SMTP Ready.");
    EXPECT_STREQ(replyText(R_FORMAT_ERROR), "Transaction failed: message format error");
    EXPECT_STREQ(replyText(-1), "");
    EXPECT_STREQ(replyText(R_REPLY_COUNT), "");
    EXPECT_STREQ(getText(1), " Returned due to virus; Was:");
    EXPECT_STREQ(getText(17), "----- WARNING: Message  Blocked By Brackwell r620 Appliance (R) -----");
    EXPECT_STREQ(getText(30), "Usage: %s [ -as <name> ] [ -now ] [ -h | --help]\n");
    // kTexts holds 31 entries, indices 0 to 30, so 31 is the first index out of range and gives
    // the empty string, like -1.
    EXPECT_STREQ(getText(31), "");
    EXPECT_STREQ(getText(-1), "");
}
