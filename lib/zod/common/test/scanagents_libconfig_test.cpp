// LibConfig: the typed answers and their failures, over a map of settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Reporter.h"
#include "scanagents_support.h"

using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::E_CFGVAL_FWALLCFG;
using zod::E_CFGVAL_PDKCFG;
using zod::E_CFGVAL_SRCIPADDRSTR;
using zod::LibConfig;

namespace {

// Fixture for the LibConfig tests: each test starts with no recorded events or logs and with cfg
// refilled with the same keys, so tests cannot leak state into each other.
class ScanagentsLibConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorded::Clear();
        // The keys cover the edge cases probed below: leading blanks and a tab before a word, a
        // key with no values, two values, 4294967296 (2^32, one past the largest unsigned 32-bit
        // count) and 4294967295 (exactly that largest count), digits followed by letters, a plain
        // word and a negative number.
        cfg.values = {{"flag-true", {"TRUE"}},
                      {"flag-no", {"no"}},
                      {"flag-off", {"  off"}},
                      {"flag-blank", {" \tyes"}},
                      {"flag-empty", {}},
                      {"two", {"a", "b"}},
                      {"big", {"4294967296"}},
                      {"max32", {"4294967295"}},
                      {"mixed", {"12abc"}},
                      {"word", {"abc"}},
                      {"list", {"x", "y", "repair"}},
                      {"agent", {"cvp", "local"}},
                      {"neg", {"-5"}}};
    }
    MapConfig cfg;
};

}  // namespace

TEST_F(ScanagentsLibConfig, UnboundAnswersNothing)
{
    // A LibConfig never bound to a ConnConfig: every getter answers -1 and leaves its output
    // alone, as flag still holding 7 shows.
    LibConfig plain;
    int flag = 7;
    char *text = nullptr;
    EXPECT_EQ(plain.GetOnOff("k", &flag), -1);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(plain.GetText("k", 0, &text), -1);
    // Binding through FWALLCFG with a non-config pointer and through PDKCFG with null both fail,
    // and the next GetOnOff proves neither attempt bound anything; SRCIPADDRSTR is accepted even
    // while unbound.
    EXPECT_EQ(plain.SetValue(E_CFGVAL_FWALLCFG, &flag), -1);
    EXPECT_EQ(plain.SetValue(E_CFGVAL_PDKCFG, nullptr), -1);
    EXPECT_EQ(plain.GetOnOff("k", &flag), -1) << "a refused binding binds nothing";
    EXPECT_EQ(plain.SetValue(E_CFGVAL_SRCIPADDRSTR, const_cast<char *>("10.0.0.1")), 0);
}

TEST_F(ScanagentsLibConfig, OnOff)
{
    struct {
        const char *key;
        int rc, flag;
    } cases[] = {{"flag-true", 0, 1},  {"flag-no", 0, 0},    {"flag-off", 0, 0},
                 {"flag-blank", 0, 1}, {"flag-empty", 0, 0}, {"missing", -1, 42}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        // flag starts at 42 in every case, so the missing key, which must not write flag, can be
        // told apart from keys that write 0.
        int flag = 42;
        EXPECT_EQ(cfg.GetOnOff(c.key, &flag), c.rc);
        EXPECT_EQ(flag, c.flag);
    }
    // IsOnValue matches whole values: "on2" is not "on", while "*" counts as on; together with the
    // table, case is ignored ("TRUE") and leading whitespace is skipped (" \tyes" gives 1).
    EXPECT_FALSE(LibConfig::IsOnValue("on2"));
    EXPECT_TRUE(LibConfig::IsOnValue("*"));
}

TEST_F(ScanagentsLibConfig, TextsAndNumbers)
{
    char *text = nullptr;
    // GetAllAsText joins the values with no separator, so {"a", "b"} gives "ab"; the caller owns
    // the result and releases it with free.
    ASSERT_EQ(cfg.GetAllAsText("two", &text), 0);
    EXPECT_STREQ(text, "ab");
    free(text);
    ASSERT_EQ(cfg.GetText("two", 1, &text), 0);
    EXPECT_STREQ(text, "b");
    free(text);
    text = nullptr;
    // Index 2 is past the two values: -1, and text is left null.
    EXPECT_EQ(cfg.GetText("two", 2, &text), -1);
    EXPECT_EQ(text, nullptr);

    unsigned long n = 99;
    // Numbers are read whole: "12abc" and "abc" are no numbers.
    EXPECT_EQ(cfg.GetUnsignedLong("mixed", 0, &n), -1);
    EXPECT_EQ(cfg.GetUnsignedLong("word", 0, &n), -1);
    EXPECT_EQ(n, 99u);
    // 4294967295 is the largest count accepted; the next test shows 4294967296 is refused with n
    // unchanged.
    EXPECT_EQ(cfg.GetUnsignedLong("max32", 0, &n), 0);
    EXPECT_EQ(n, 4294967295u);
    // Cleared so the event count below sees only the overflow's report.
    Recorded::Clear();
    n = 99;
    EXPECT_EQ(cfg.GetUnsignedLong("big", 0, &n), -1);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(Recorded::CountEvents(EVENT_CONFIG_BADCONFIG), 1u) << "raised whatever the mode flags";
    EXPECT_EQ(cfg.GetUnsignedLong("neg", 0, &n), -1) << "a negative number is no 32-bit count";

    int i = 0;
    // GetInteger is also all-or-nothing: a failed read leaves i at 0.
    EXPECT_EQ(cfg.GetInteger("mixed", 0, &i), -1);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(cfg.GetInteger("max32", 0, &i), -1) << "past a signed 32-bit number";
    // Index 1 of a key with one value fails like a bad number.
    EXPECT_EQ(cfg.GetInteger("mixed", 1, &i), -1);
}

TEST_F(ScanagentsLibConfig, Lists)
{
    int pos = -1;
    // CheckForText gives a 1-based position: "repair" is the third value, so 3; matching is
    // case-sensitive, and no match is still rc 0 with pos 0.
    EXPECT_EQ(cfg.CheckForText("list", "repair", &pos), 0);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(cfg.CheckForText("list", "Repair", &pos), 0);
    EXPECT_EQ(pos, 0);
    pos = 5;
    // A missing key is an error, and pos is reset to 0 even then.
    EXPECT_EQ(cfg.CheckForText("missing", "x", &pos), -1);
    EXPECT_EQ(pos, 0);

    const char *words[] = {"local", "cvp"};
    int index = 9;
    // The first configured value, "cvp", is words[1], so index is 1 (0-based into words).
    EXPECT_EQ(cfg.CheckFromList("agent", words, 2, &index), 0);
    EXPECT_EQ(index, 1);
    // No value of "list" is in words: rc 0, index -1.
    EXPECT_EQ(cfg.CheckFromList("list", words, 2, &index), 0);
    EXPECT_EQ(index, -1);
    // An empty word list is an error.
    EXPECT_EQ(cfg.CheckFromList("agent", words, 0, &index), -1);
}

TEST_F(ScanagentsLibConfig, LookUpExceptionsBecomeEvents)
{
    // throwOn makes the look-up of "two" throw; each getter catches it, returns -1 and raises one
    // EVENT_CONFIG_ERROR naming itself, the key and Reason_UnknownException.
    cfg.throwOn = "two";
    char *text = nullptr;
    int flag = 0;
    EXPECT_EQ(cfg.GetText("two", 0, &text), -1);
    EXPECT_EQ(cfg.GetOnOff("two", &flag), -1);
    ASSERT_EQ(Recorded::CountEvents(EVENT_CONFIG_ERROR), 2u);
    EXPECT_EQ(Recorded::events[0].location, "LibConfig::GetText");
    EXPECT_EQ(Recorded::events[0].attribute, "two");
    EXPECT_EQ(Recorded::events[0].reason, Reason_UnknownException);
}
