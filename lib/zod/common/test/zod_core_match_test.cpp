// Matching without a resolver: wildcard scores, sets, masks, ranges, the
// spellings of an address, and the cases of HostMatches and DestMatches
// that need no look-up.  Look-ups are tested end to end against dnsmasq.
#include "HostAddr.h"
#include "UtilCommon.h"
#include "zod_core_events.h"

#include <gtest/gtest.h>

using evrep::ErrorMode;
using enum evrep::PropEnum;

using zod::DestMatches;
using zod::HostAddr;
using zod::HostMatches;
using zod::IPMatch;
using zod::IsAddressKind;
using zod::IsPlainAddress;
using zod::NameCaseMatch;
using zod::NameMatch;
using zod::RangeMatch;
using zod::SetMatch;
using zod::StrCompare;

namespace {

// One table row: a pattern, the text it is tried against, and the score expected back, where 0
// means no match.
struct Case {
    const char *pattern;
    const char *text;
    int score;
};

// Read across the rows, an exact match scores 1 and any other match scores 2 plus the dots a '*'
// swallows: "*.y.z" against "w.x.y.z" lets '*' take "w.x", one dot, so 2 + 1 = 3. Malformed sets
// and a stray '-' score 0, and sets fold case even when the flag is false.
TEST(ZodCoreMatch, StrCompareScores)
{
    const Case cases[] = {
        {"x.y.z", "x.y.z", 1}, {"*.y.z", "x.y.z", 2},   {"*.y.z", "w.x.y.z", 3}, {"x.y.*", "x.y.z", 2},
        {"ab", "abc", 0},      {"abc", "ab", 0},        {"a*c", "abc", 2},       {"*", "", 2},
        {"*x", "", 0},         {"*", "a.b.c", 4},       {"**", "a.b", 3},        {"ab[c]", "ab", 0},
        {"ab[^c]", "ab", 0},   {"[x].y.z", "x.y.z", 2}, {"[a-c]", "b", 2},       {"[a-c]", "d", 0},
        {"[^a-c]", "d", 2},    {"[a-a]", "a", 2},       {"[a-a]", "b", 0},       {"[]]", "]", 2},
        {"[a-]", "a", 0},      {"[c-a]", "b", 0},  // malformed: no match
        {"[abc", "a", 0},                          // malformed: no match
        {"ABC", "abc", 0},     {"[a]bc", "Abc", 2},     {"[\xe9]", "\xe9", 2},
    };
    // The pattern and text are streamed so a failing row names itself.
    for (const Case &c : cases)
        EXPECT_EQ(StrCompare(c.pattern, c.text, false), c.score) << c.pattern << " vs " << c.text;
    // With the last argument true, case is folded, and a folded exact match still counts as exact
    // and scores 1.
    EXPECT_EQ(StrCompare("ABC", "abc", true), 1);
    EXPECT_EQ(NameCaseMatch(std::string("[A-C]x"), std::string("bX")), 2);
    // '*' takes ".b", one dot, so the score is 2 + 1 = 3.
    EXPECT_EQ(NameMatch(std::string("a*"), std::string("a.b")), 3);
}

// SetMatch gets the text after '[' and, on a hit, returns a pointer to the closing ']' (set + 3
// here); a miss returns nullptr.
TEST(ZodCoreMatch, SetMatchPositionsAndEvent)
{
    const char *set = "a-c]rest";
    EXPECT_EQ(SetMatch(set, 'B', false), set + 3);
    EXPECT_EQ(SetMatch(set, 'd', false), nullptr);
    clear_events();
    // With ErrorMode at 1, each malformed set below leaves one event; it is set back to 0 before
    // the events are read.
    ErrorMode = 1;
    EXPECT_EQ(SetMatch("c-a]", 'b', false), nullptr);
    // An unclosed set scores 0 and is the second of the two events.
    EXPECT_EQ(StrCompare("x[ab", "xa", false), 0);
    ErrorMode = 0;
    auto ev = seen_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].id, 11502);
    EXPECT_EQ(ev[0].location, "(UtilCommon)SetMatch");
    EXPECT_EQ(ev[0].attribute, "mask");
    // The recorded text is the body of the unclosed set "x[ab", without its '['.
    EXPECT_EQ(text_prop(11502, EPROP_NOPROPERTY), "ab");
}

// A range that matches scores 2. A mask or partial address scores as the rows show. A malformed
// pattern or an out-of-range byte scores 0.
TEST(ZodCoreMatch, MaskAndRangeScores)
{
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3", 1},
        {"10.1", "10.1.7.9", 3},
        {"10.0.0.0:255.0.0.0", "10.9.9.9", 4},
        {"10.0.0.0:255.0.0.0", "11.0.0.1", 0},
        {"10.1.2.3:255.255.255.0", "10.1.2.99", 2},
        {"10.1.*", "10.1.2.3", 3},
        {"10.1.*", "10.2.1.1", 0},
        {"256.0.0.1", "0.0.0.1", 0},  // a pattern byte above 255 matches nothing
        {"10.x", "10.0.0.1", 0},
        {"10.0.0.1-10.0.0.9", "10.0.0.9", 2},
        {"10.0.0.1-10.0.0.9", "10.0.0.10", 0},
        {"10.0.0.1-junk", "10.0.0.1", 0},
        {"9.255.255.255-11.0.0.0", "10.200.0.1", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IPMatch(c.pattern, c.text), c.score) << c.pattern << " vs " << c.text;
    // Both ends of a range are inclusive, so a one-address range matches that address.
    EXPECT_TRUE(RangeMatch("1.2.3.4-1.2.3.4", "1.2.3.4"));
}

// The four spellings are the same address; for example, 127 × 16777216 + 1 = 2130706433.
TEST(ZodCoreMatch, EverySpellingOfAnAddressMatchesItsPatterns)
{
    // the connect reads these as 127.0.0.1, so "deny 127.0.0.1" must see them
    for (const char *spelling : {"127.0.0.1", "0177.0.0.1", "127.1", "2130706433"}) {
        // Every spelling scores as an exact match, so the text is turned into dotted form before
        // comparing.
        EXPECT_EQ(IPMatch("127.0.0.1", spelling), 1) << spelling;
        // After conversion '*' takes "0.0.1", which has two dots, so the score is 2 + 2 = 4.
        EXPECT_EQ(IPMatch("127.*", spelling), 4) << spelling;
        HostAddr dest(spelling);
        EXPECT_TRUE(DestMatches("127.0.0.1", dest)) << spelling;
    }
    for (const char *spelling : {"127.0.0.1", "0177.0.0.1", "127.1", "2130706433"})
        EXPECT_EQ(HostMatches("127.0.0.0:255.0.0.0", spelling), 4) << spelling;
    // A fifth part makes the text no address, and it matches nothing.
    EXPECT_EQ(IPMatch("127.0.0.1", "127.0.0.1.5"), 0);
}

TEST(ZodCoreMatch, HostMatchesWithoutLookups)
{
    EXPECT_EQ(HostMatches("*", "a.b.c"), 4);
    EXPECT_EQ(HostMatches("*", "10.1.2.3"), 5);
    EXPECT_EQ(HostMatches("*.Example.COM", "www.example.com"), 2);
    EXPECT_EQ(HostMatches("www.example.com", "WWW.EXAMPLE.COM"), 1);
    EXPECT_EQ(HostMatches("10.1", "10.1.2.3"), 3);

    clear_events();
    ErrorMode = 1;
    // A name pattern against the all-ones address scores 0 and leaves a single inet_addr event.
    EXPECT_EQ(HostMatches("*.example.com", "255.255.255.255"), 0);
    ErrorMode = 0;
    auto ev = seen_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 11502);
    EXPECT_EQ(ev[0].attribute, "inet_addr");
    EXPECT_EQ(ev[0].location, "(UtilCommon)HostMatches");
}

// A name pattern tried on a name, or an address pattern tried on an address, is settled without a
// look-up, and bMapped stays false.
TEST(ZodCoreMatch, DestMatchesSameKinds)
{
    HostAddr name("www.example.com");
    EXPECT_TRUE(DestMatches("*", name));
    EXPECT_TRUE(DestMatches("*.example.com", name));
    EXPECT_FALSE(DestMatches("*.example.org", name));
    EXPECT_FALSE(name.bMapped);
    HostAddr addr("10.0.0.5");
    EXPECT_TRUE(DestMatches("10.0.0.1-10.0.0.9", addr));
    EXPECT_FALSE(DestMatches("10.0.1.0:255.255.255.0", addr));
    EXPECT_FALSE(addr.bMapped);
}

TEST(ZodCoreMatch, AddressKinds)
{
    // An empty string, a wildcard address and an IPv6 form all count as address kinds, but a
    // letter in a dotted part does not.
    EXPECT_TRUE(IsAddressKind(""));
    EXPECT_TRUE(IsAddressKind("10.1.*"));
    EXPECT_TRUE(IsAddressKind("::1"));
    EXPECT_FALSE(IsAddressKind("10.a"));
    // A plain address may be partial but must not be empty or hold a wildcard.
    EXPECT_TRUE(IsPlainAddress("10.1"));
    EXPECT_FALSE(IsPlainAddress("10.*"));
    EXPECT_FALSE(IsPlainAddress(""));
}

}  // namespace
