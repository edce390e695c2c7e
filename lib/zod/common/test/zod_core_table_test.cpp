// The zazazed-table reader: tokenizer, rule parsing, IsOn, and a fixture
// table read from a private installation directory.
#include "Policy.h"
#include "Rule.h"
#include "getlocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using zod::Policy;
using zod::Rule;
using zod::RULE_ABSORB;
using zod::RULE_DENY;
using zod::RULE_ONLYON;
using zod::RULE_PERMIT;
using zod::Tokenize;

namespace fs = std::filesystem;

namespace {

using Values = std::vector<std::string>;

// Whitespace (space, tab, VT, FF, CR, LF) splits values. Commas are dropped only before the first
// value. Backslash escapes become their character, and a backslash at the end is dropped. Single
// or double quotes group text and are removed, joining with neighbours: a"b c"d becomes "ab cd".
// Empty quotes give an empty value, and an unclosed quote runs to the end.
TEST(ZodCoreTokenize, Table)
{
    struct Case {
        const char *text;
        Values values;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a,b c", {"a,b", "c"}},
        {",x", {"x"}},
        {" , ,x y", {"x", "y"}},
        {"x ,y", {"x", ",y"}},
        {"\\tfoo", {"\tfoo"}},
        {"a\\nb", {"a\nb"}},
        {"\\\"q", {"\"q"}},
        {"a\"b c\"d", {"ab cd"}},
        {"'it\"s' x", {"it\"s", "x"}},
        {"\"\" x", {"", "x"}},
        {"\"open quote", {"open quote"}},
        {"trail\\", {"trail"}},
        {"a\r\n", {"a"}},
        {"a\tb\vc\fd", {"a", "b", "c", "d"}},
        {"\"a\\\"b\"", {"a\"b"}},
    };
    for (const Case &c : cases) {
        Values out;
        EXPECT_EQ(Tokenize(c.text, out), 0) << c.text;
        EXPECT_EQ(out, c.values) << "text: " << c.text;
    }
}

// Values are appended to what the vector already holds. Null text adds nothing. 1023 characters
// are accepted, while 1024 give -1 and add nothing.
TEST(ZodCoreTokenize, KeepsEarlierValuesAndRefusesLongText)
{
    Values out{"kept"};
    EXPECT_EQ(Tokenize("new", out), 0);
    EXPECT_EQ(out, (Values{"kept", "new"}));
    EXPECT_EQ(Tokenize(nullptr, out), 0);
    std::string long1023(1023, 'x'), long1024(1024, 'x');
    Values a, b;
    EXPECT_EQ(Tokenize(long1023.c_str(), a), 0);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(Tokenize(long1024.c_str(), b), -1);
    EXPECT_TRUE(b.empty());
}

/* parse - SetRule over a copy of text. */
Rule parse(const std::string &text, int *rc = nullptr, int line = 7)
{
    // SetRule takes a writable char*, so the text is copied with a closing NUL.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    Rule r;
    int result = r.SetRule(buf.data(), line, 0);
    if (rc)
        *rc = result;
    return r;
}

// The first word is the attribute. A leading permit-, deny-, onlyon- or absorb- sets its flag and
// is removed, but only the first one: "deny-permit-x" keeps "permit-x". An attribute with no
// values gives -1 yet is still stored, and a CR stays in a lone attribute but is stripped after
// values.
TEST(ZodCoreRule, SetRuleTable)
{
    struct Case {
        const char *text;
        int rc;
        int flags;
        const char *attr;
        Values values;
    };
    const Case cases[] = {
        {"permit-hosts 10.1.0.0:255.255.0.0 -policy staff",
         0,
         RULE_PERMIT,
         "hosts",
         {"10.1.0.0:255.255.0.0", "-policy", "staff"}},
        {"deny-permit-x y", 0, RULE_DENY, "permit-x", {"y"}},
        {"onlyon-a b", 0, RULE_ONLYON, "a", {"b"}},
        {"absorb-a b", 0, RULE_ABSORB, "a", {"b"}},
        {"timeout", -1, 0, "timeout", {}},
        {"timeout ", -1, 0, "timeout", {}},
        {"  timeout  5", 0, 0, "timeout", {"5"}},
        {"timeout\r", -1, 0, "timeout\r", {}},
        {"timeout 5\r", 0, 0, "timeout", {"5"}},
        {"   ", -1, 0, "", {}},
    };
    for (const Case &c : cases) {
        int rc = 99;
        Rule r = parse(c.text, &rc);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(r.GetFlags(), c.flags) << c.text;
        EXPECT_EQ(r.GetAttribute(), c.attr) << c.text;
        EXPECT_EQ(r.GetValues(), c.values) << c.text;
        // The line number is stored even when parsing fails.
        EXPECT_EQ(r.GetLineNum(), 7) << c.text;
    }
    Rule empty;
    char nothing[] = "";
    // Empty text returns -1 and leaves the rule's line number at 0.
    EXPECT_EQ(empty.SetRule(nothing, 5, 0), -1);
    EXPECT_EQ(empty.GetLineNum(), 0);
    char blanks[] = "  ";
    // With the third argument 1, blank text returns -1 and is kept whole as the attribute.
    EXPECT_EQ(empty.SetRule(blanks, 5, 1), -1);
    EXPECT_EQ(empty.GetAttribute(), "  ");
}

TEST(ZodCoreRule, IsOnTable)
{
    struct Case {
        const char *text;
        bool on;
    };
    // Exactly one value is needed. "x on on" has two, and "x" has none.
    const Case cases[] = {
        {"x ON", true},     {"x Yes", true}, {"x TRUE", true}, {"x 1", true}, {"x *", true},   {"x y*", true},
        {"x on on", false}, {"x 0", false},  {"x off", false}, {"x", false},  {"x 11", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text).IsOn(), c.on) << c.text;
}

TEST(ZodCoreRule, CopyAndFlags)
{
    Rule a = parse("deny-x 1 2");
    Rule b(a), c(&a);
    EXPECT_EQ(b.GetValues(), a.GetValues());
    EXPECT_EQ(c.GetFlags(), RULE_DENY);
    b = b;
    EXPECT_EQ(b.GetAttribute(), "x");
    // A nonzero second argument ORs the flag in and returns the new set.
    EXPECT_EQ(b.SetFlags(RULE_PERMIT, 1), RULE_DENY | RULE_PERMIT);
    // A zero second argument replaces the flags, so only RULE_ABSORB is left.
    EXPECT_EQ(b.SetFlags(RULE_ABSORB, 0), RULE_ABSORB);
}

/* TableFixture - a private installation directory with a zazazed-table. */
class TableFixture : public ::testing::Test {
protected:
    // Each process gets its own directory. TARVENS is set before the reset so that the location
    // lookup reads the new root.
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("zod_core_table_" + std::to_string(getpid()));
        fs::create_directories(root / "usr/local/etc");
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
    }
    // The teardown resets again so later tests do not look under the removed directory.
    void TearDown() override
    {
        fs::remove_all(root);
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
    }
    void write(const std::string &text)
    {
        // The file is written in binary so the "\r\n" lines reach the reader unchanged.
        std::ofstream(root / "usr/local/etc/zazazed-table", std::ios::binary) << text;
    }
    // Each rule is summarised as its line number and "attribute|value|...", in policy order.
    static std::vector<std::pair<int, std::string>> summary(const Policy &p)
    {
        std::vector<std::pair<int, std::string>> out;
        for (const Rule &r : p) {
            std::string s = r.GetAttribute();
            for (const auto &v : r.GetValues())
                s += "|" + v;
            out.emplace_back(r.GetLineNum(), s);
        }
        return out;
    }
    fs::path root;
};

TEST_F(TableFixture, SelectionLinesAndLimits)
{
    // "webrelay: a " is 12 characters, so 242 more make exactly 254.
    std::string l254 = "webrelay: a " + std::string(254 - 12, 'x');
    std::string l255 = "webrelay: b " + std::string(255 - 12, 'y');
    std::string c255 = "#" + std::string(254, 'c');
    ASSERT_EQ(l254.size(), 254u);
    ASSERT_EQ(l255.size(), 255u);
    write("# comment webrelay: no\n"          // 1
          "*: timeout 30\n"                   // 2 selected by *
          "webrelay: timeout 60\n"            // 3
          "  web, webrelay ,other: list 1\n"  // 4
          "web: notmine 1\n"                  // 5
          "* : starblank 1\n"                 // 6
          "*,webrelay: starfirst 1\n"         // 7 selected by name only
          "ftprelay,*: startail 1\n"          // 8 selected by *
          "webrelay no colon here\n"          // 9
          "   \t \n"                          // 10
          + l254 + "\n"                       // 11
          + l255 + "\n"                       // 12
          + c255 +
          "\n"                          // 13
          "webrelay:\n"                 // 14 empty attribute
          "webrelay: crlf-lone\r\n"     // 15
          "webrelay: crlf 1 2\r\n"      // 16
          "webrelay# x: hashname 1\n"   // 17
          "webrelay: unterminated 1");  // no newline: ignored
    Policy p("webrelay");
    EXPECT_EQ(p.ReadConfig(), 0);
    auto s = summary(p);
    std::vector<std::pair<int, std::string>> expected = {
        {2, "timeout|30"},  {3, "timeout|60"},   {4, "list|1"},
        {7, "starfirst|1"}, {8, "startail|1"},   {11, "a|" + std::string(242, 'x')},
        {14, ""},           {15, "crlf-lone\r"}, {16, "crlf|1|2"},
    };
    EXPECT_EQ(s, expected);
    // the "*" line comes first, so its value wins
    EXPECT_EQ(p.GetRule("timeout")->GetValues()[0], "30");
    auto second = p.GetRule("timeout", p.GetRule("timeout") + 1);
    EXPECT_EQ(second->GetValues()[0], "60");
    // The attribute was stored with its CR, so a look-up without it finds nothing.
    EXPECT_EQ(p.GetRule("crlf-lone"), p.end());
    EXPECT_EQ(p.GetRule(""), p.begin() + 6);  // exact match only

    Policy ftp("ftprelay");
    ftp.ReadConfig();
    auto f = summary(ftp);
    std::vector<std::pair<int, std::string>> fexp = {{2, "timeout|30"}, {8, "startail|1"}};
    EXPECT_EQ(f, fexp);
}

TEST_F(TableFixture, MissingFileGivesEmptyPolicy)
{
    Policy p("webrelay");
    // A missing table is not an error; the policy is simply empty.
    EXPECT_EQ(p.ReadConfig(), 0);
    EXPECT_EQ(p.size(), 0u);
}

TEST_F(TableFixture, PrintFormat)
{
    write("webrelay: deny-hosts a b\n");
    Policy p("webrelay");
    p.ReadConfig();
    testing::internal::CaptureStdout();
    p.Print();
    std::string out = testing::internal::GetCapturedStdout();
    // A deny rule prints Flags as 2, the value of RULE_DENY.
    EXPECT_EQ(out, "******* Start Policy webrelay ***********\n"
                   "Start Rule \n\tFlags: 2\n\tLine: 1\n\tAttribute: hosts\n"
                   "\tValue 0: a\n\tValue 1: b\nEnd Rule \n"
                   "******* End   Policy webrelay ***********\n\n");
}

}  // namespace
