// The zazazed-table reader: selection by program name, prefixes, argument
// splitting, reported and dropped lines, searches and copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwall/cfg.h"
#include "support.h"

using namespace fwall;

namespace {

std::vector<std::string> args(const cfgrec *r)
{
    // The record's argv must end with a null pointer at index argc.
    std::vector<std::string> v;
    for (int i = 0; i < r->argc; i++)
        v.emplace_back(r->argv[i]);
    EXPECT_EQ(r->argv[r->argc], nullptr);
    return v;
}

}  // namespace

TEST(Cfg, SelectsLinesOfTheNameAndSplitsThem)
{
    Tree tree;
    // Covered cases: a comment line, comma and space separated name lists, an "other"-only line, a
    // blank line, a "*" line for every name, and quoting.
    tree.table("# comment: not a rule\n"
               "vrex, other: permit-hosts 10.0.0.1 -policy p1\n"
               "other: timeout 5\n"
               "\t \n"
               "*: logging slf\n"
               "vrex other:deny-hosts   10.1.1.1\n"
               "vrex: greeting \"two words\" tab\\there 'x y'z \"\"\n"
               "vrex: absorb-thing a,b , c\n");
    cfgrec *list = cfg_read("vrex");
    ASSERT_TRUE(cfg_usable(list));
    cfgrec *r = list;
    EXPECT_EQ(r->flags, CFG_PERMIT);
    EXPECT_EQ(r->ln, 2);
    EXPECT_STREQ(r->op, "hosts");
    EXPECT_EQ(args(r), (std::vector<std::string>{"10.0.0.1", "-policy", "p1"}));
    r = r->next;
    EXPECT_STREQ(r->op, "logging");
    EXPECT_EQ(r->ln, 5);
    r = r->next;
    EXPECT_EQ(r->flags, CFG_DENY);
    EXPECT_STREQ(r->op, "hosts");
    r = r->next;
    EXPECT_EQ(r->flags, 0);
    // Quotes keep spaces, \t becomes a tab, 'x y'z joins into one word, and "" gives an empty
    // argument.
    EXPECT_EQ(args(r), (std::vector<std::string>{"two words", "tab\there", "x yz", ""}));
    r = r->next;
    EXPECT_EQ(r->flags, CFG_ABSORB);
    // With absorb-, "a,b" stays one word and the lone comma is kept as an argument, although
    // enargv below treats commas as separators.
    EXPECT_EQ(args(r), (std::vector<std::string>{"a,b", ",", "c"}));
    EXPECT_EQ(r->next, nullptr);
    cfg_free(list);

    // "default_logging" matches no name list, so only the "*" line applies.
    cfgrec *star = cfg_read("default_logging");
    ASSERT_TRUE(cfg_usable(star));
    EXPECT_STREQ(star->op, "logging");
    EXPECT_EQ(args(star), (std::vector<std::string>{"slf"}));
    cfg_free(star);
}

TEST(Cfg, ReportsAndDropsBadLinesKeepingLineNumbers)
{
    Tree tree;
    std::string longLine = "vrex: timeout " + std::string(9000, '9') + "\n";
    tree.table("vrex: bare\n"
               "vrex timeout 3\n"
               "vrex:   \n" +
               longLine +
               "vrex: timeout 4\n"
               "vrex: last 1");  // no line feed: still a line
    cfgrec *list = nullptr;
    std::string log = Syslogged([&] { list = cfg_read("vrex"); });
    EXPECT_NE(log.find("line 1 missing parameter"), std::string::npos) << log;
    EXPECT_NE(log.find("line 2 malformed"), std::string::npos) << log;
    EXPECT_NE(log.find("line 3 malformed"), std::string::npos) << log;
    EXPECT_NE(log.find("line 4 too long"), std::string::npos) << log;
    ASSERT_TRUE(cfg_usable(list));
    EXPECT_STREQ(list->op, "timeout");
    EXPECT_EQ(list->ln, 5);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->op, "last");
    EXPECT_EQ(list->next->ln, 6);
    cfg_free(list);
}

TEST(Cfg, EmptyAndUnreadableTablesDiffer)
{
    Tree tree;
    tree.table("# only\n# comments\n");
    // A table with no matching lines gives nullptr, while a missing file gives CFG_FAILED with a
    // syserr log.
    EXPECT_EQ(cfg_read("vrex"), nullptr);
    std::filesystem::remove(tree.root + "/usr/local/etc/zazazed-table");
    cfgrec *list = nullptr;
    std::string log = Syslogged([&] { list = cfg_read_no_SendLog("vrex"); });
    EXPECT_EQ(list, CFG_FAILED);
    EXPECT_NE(log.find("syserr: configuring vrex, cannot open " + tree.root +
                       "/usr/local/etc/zazazed-table: No such file or directory"),
              std::string::npos)
        << log;
}

TEST(Cfg, SearchesContinueAndCopiesAreDeep)
{
    Tree tree;
    tree.table("p: hosts a\np: x 1\np: hosts b\np: hosts c\n");
    cfgrec *list = cfg_read("p");
    ASSERT_TRUE(cfg_usable(list));
    std::vector<std::string> seen;
    // Passing nullptr continues from the previous match; after "c" the search keeps returning
    // nullptr.
    for (cfgrec *r = cfg_get("hosts", list); r; r = cfg_get("hosts", nullptr))
        seen.emplace_back(r->argv[0]);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(cfg_get("hosts", nullptr), nullptr);
    cfgrec *first = cfg_get("hosts", list);
    EXPECT_STREQ(cfg_next("hosts", first)->argv[0], "b");
    // Op names are compared case-sensitively.
    EXPECT_EQ(cfg_get("HOSTS", list), nullptr);

    cfgrec *copy = cfg_copy(list);
    // The copy must outlive the original, so freeing the list first shows it is deep; ln values
    // carry over.
    cfg_free(list);
    ASSERT_TRUE(cfg_usable(copy));
    EXPECT_STREQ(copy->argv[0], "a");
    EXPECT_STREQ(copy->next->op, "x");
    EXPECT_EQ(copy->next->next->next->ln, 4);
    cfg_free(copy);
}

TEST(Cfg, EnargvCases)
{
    struct Case {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {" ,, a b", {"a", "b"}},
        {"a\x01"
         "b c",
         {"ab", "c"}},
        {"\"a b\"c 'd\"e'", {"a bc", "d\"e"}},
        {"\"unclosed rest", {"unclosed rest"}},
        {"x\\ y \\n\\t\\q", {"x y", "\n\tq"}},
        {"end\\", {"end"}},
        {"'' x", {"", "x"}},
    };
    for (const Case &c : cases) {
        char *av[8];
        char buf[128];
        int n = enargv(c.text, av, 8, buf, sizeof buf);
        ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.text;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(av[i], c.want[static_cast<size_t>(i)]) << c.text;
        EXPECT_EQ(av[n], nullptr);
    }
    char *av[3];
    char buf[64];
    // Three slots hold two words plus the null terminator.
    EXPECT_EQ(enargv("a b c d", av, 3, buf, sizeof buf), 2);  // the array is full: the rest is dropped
    EXPECT_EQ(av[2], nullptr);
    char small[4];
    // "abcdef" does not fit in a 4-byte buffer, so the result is -1.
    EXPECT_EQ(enargv("abcdef", av, 3, small, sizeof small), -1);
}

TEST(Cfg, IsOn)
{
    // Case is ignored and leading blanks are skipped, but trailing text or "11" is off.
    for (const char *on : {"on", "YES", " \ttrue", "1", "*", "On"})
        EXPECT_TRUE(is_on(on)) << on;
    for (const char *off : {"off", "0", "enable", "", "yes please", "11"})
        EXPECT_FALSE(is_on(off)) << off;
}
