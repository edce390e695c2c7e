// Host, address and name patterns: scores and refusals.
#include <gtest/gtest.h>

#include <string>

#include "fwall/hostmatch.h"
#include "support.h"

using namespace fwall;

// The expected scores grow with how much a star covers. "*.example.com" scores 2 against one extra
// label and 3 against two, and an exact name scores 1. Zero means no match, so a bare suffix, or a
// suffix glued onto another word, gets 0.
TEST(HostMatch, NameScores)
{
    struct Case {
        const char *pattern, *name;
        int score;
    } cases[] = {
        {"*.example.com", "www.example.com", 2},
        {"*.example.com", "a.b.example.com", 3},
        {"*.example.com", "example.com", 0},
        {"*.example.com", "badexample.com", 0},
        {"mail.example.com", "mail.example.com", 1},
        {"mail.example.com", "mail.example.com.", 2},
        {"mail.example.com", "mail.example.comx", 0},
        {"mail", "mail.example.com", 0},
        {"*", "a.b", 3},
        {"a**b", "axyb", 2},
        {"Mail", "mail", 0},  // namatch itself is case-sensitive
    };
    for (const Case &c : cases)
        EXPECT_EQ(namatch(c.pattern, c.name), c.score) << c.pattern << " " << c.name;
    // Unlike namatch, hostmatch folds case. A lone "*" against three labels scores 4, one more
    // than namatch gives "*" against two.
    EXPECT_EQ(hostmatch("MAIL.Example.COM", "mail.example.com"), 1);
    EXPECT_EQ(hostmatch("*", "a.b.c"), 4);
}

TEST(HostMatch, AddressScores)
{
    struct Case {
        const char *pattern, *address;
        int score;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 1},
        {"10.1.2", "10.1.2.99", 2},
        {"10.0.0.0:255.0.0.0", "10.200.3.4", 4},
        {"192.168.1.0:255.255.255.0", "192.168.1.77", 2},
        {"192.168.1.0:255.255.255.0", "192.168.2.77", 0},
        {"10.1.2.3", "10.1.2.4", 0},
        {"10.*", "10.9.8.7", 4},
        {"300.1.2.3", "44.1.2.3", 0},  // parts above 255 are refused, not reduced
        {"10.1.2.3.4", "10.1.2.3", 0},
        {"10..2", "10.0.2.1", 0},
    };
    // Each row is checked against both functions, and they must give the same score.
    for (const Case &c : cases) {
        EXPECT_EQ(maskmatch(c.pattern, c.address), c.score) << c.pattern << " " << c.address;
        EXPECT_EQ(hostmatch(c.pattern, c.address), c.score) << c.pattern << " " << c.address;
    }
}

// Both ends of a range are inclusive, and a range may run from .250 in one third part to .2 in the
// next. An end with a part above 255 makes the range fail, and a pattern without a dash scores 0.
TEST(HostMatch, Ranges)
{
    EXPECT_EQ(range_hostmatch("10.0.0.5-10.0.0.9", "10.0.0.5"), 1);
    EXPECT_EQ(range_hostmatch("10.0.0.5-10.0.0.9", "10.0.0.9"), 1);
    EXPECT_EQ(range_hostmatch("10.0.0.5-10.0.0.9", "10.0.0.10"), 0);
    EXPECT_EQ(range_hostmatch("10.0.0.5-10.0.0.9", "10.0.0.4"), 0);
    EXPECT_EQ(range_hostmatch("10.0.0.250-10.0.1.2", "10.0.1.0"), 1);
    EXPECT_EQ(range_hostmatch("10.0.0.5-10.0.0.9999999", "10.0.0.6"), 0);
    EXPECT_EQ(range_hostmatch("10.0.0.5", "10.0.0.5"), 0);
}

// A 600-character text or pattern scores 0. The log line says which side was too long: "name" for
// the text, "pattern" for the pattern.
TEST(HostMatch, OverLongPatternsAreLoggedAndNeverMatch)
{
    std::string longName(600, 'a');
    int score = -1;
    std::string log = Syslogged([&] { score = hostmatch("*a", longName.c_str()); });
    EXPECT_EQ(score, 0);
    EXPECT_NE(log.find("cfgerr: name aaaa"), std::string::npos) << log;
    log = Syslogged([&] { score = hostmatch(longName.c_str(), "a"); });
    EXPECT_EQ(score, 0);
    EXPECT_NE(log.find("cfgerr: pattern aaaa"), std::string::npos) << log;
}

// nacasematch folds case even inside sets and treats "]" first in a set and "-" last as plain
// characters. It lets "*" match empty text, and a backwards range or an unclosed set matches
// nothing.
TEST(HostMatch, CaseInsensitiveWithSets)
{
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"x[a-c]y", "xCy", true},
        {"x[a-c]y", "xdy", false},
        {"*@EXAMPLE.com", "user@example.COM", true},
        {"*@example.com", "user@example.com.evil", false},
        {"[^0-9]*", "a1", true},
        {"[^0-9]*", "1a", false},
        {"[]x]", "]", true},
        {"[a-]", "-", true},
        {"a*", "", false},
        {"*", "", true},
        {"[z-a]", "m", false},  // backwards range: logged, no match
        {"[abc", "a", false},   // no closing bracket: logged, no match
    };
    for (const Case &c : cases)
        EXPECT_EQ(nacasematch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
    // The unclosed set is run again alone so its complaint, which quotes the pattern, can be found
    // in the log.
    std::string log = Syslogged([] { nacasematch("[abc", "a"); });
    EXPECT_NE(log.find("bad pattern [abc"), std::string::npos) << log;
}

TEST(HostMatch, AddressLengthsAndNumericHosts)
{
    // A length of 4 passes silently, but 16 is refused and reported as a security alert naming the
    // length and host.
    EXPECT_TRUE(h_lengthCorrect(4, "x"));
    std::string log = Syslogged([] { EXPECT_FALSE(h_lengthCorrect(16, "six")); });
    EXPECT_NE(log.find("securityalert: invalid host address length (16) hostname six"), std::string::npos);
    // A numeric address, and a name under the reserved .invalid domain, both come back unchanged.
    EXPECT_STREQ(maphostname("10.1.2.3"), "10.1.2.3");
    EXPECT_STREQ(maphostname("no-such-host.invalid"), "no-such-host.invalid");
}
