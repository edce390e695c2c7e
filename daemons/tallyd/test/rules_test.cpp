// Rules file and filters: terms, order of processors, continuation lines,
// files reopened on reload, unopenable files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "processors.h"

using logclient::daemonmsg_settext;
using logclient::daemonmsg_template;

namespace fs = std::filesystem;

using namespace tallyd;

namespace {

DaemonMsg record(int event, const char *info = "x")
{
    DaemonMsg m = daemonmsg_template();
    m.eventType = static_cast<EVENT_T>(event);
    daemonmsg_settext(m.eventInfo, info);
    // The size is the text's length without its NUL, so a CSV output writes the whole text.
    m.eventInfoSize = static_cast<uint32_t>(std::strlen(m.eventInfo));
    return m;
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counting newlines gives the number of lines an output has written.
int line_count(const fs::path &p)
{
    std::string s = slurp(p);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Each test gets a fresh temporary directory, removed afterwards. rules() overwrites the rules
// file there.
class TallydRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tallyd-rules-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    void rules(const std::string &text) { std::ofstream(dir / "rules") << text; }
    fs::path dir;
};

}  // namespace

// "all" matches only in lower case. The key is case-insensitive but names are not. Values form a
// comma list with empty items skipped, and "!=" negates. An unknown name maps to -1, so it matches
// only event -1. An empty value matches nothing, and any other term matches nothing.
TEST(TallydFilter, Terms)
{
    struct Case {
        const char *term;
        int event;
        bool match;
    } cases[] = {
        {"all", 18002, true},
        {"all", 0, true},
        {"eventtype=eventCIFound,eventCIError", 18002, true},
        {"eventtype=eventCIFound,eventCIError", 18500, true},
        {"eventtype=eventCIFound,eventCIError", 18001, false},
        {"EVENTTYPE!=eventCIFound", 18002, false},
        {"EVENTTYPE!=eventCIFound", 6000, true},
        {"EVENTTYPE=noSuchName", 18002, false},
        {"EVENTTYPE=noSuchName", -1, true},
        {"EVENTTYPE=eventcifound", 18002, false},  // names keep their case
        {"EVENTTYPE=", 18002, false},
        {"EVENTTYPE=,eventCIFound,", 18002, true},
        {"something", 18002, false},
        {"All", 18002, false},
    };
    for (const Case &c : cases) {
        CLogFilter f(c.term);
        DaemonMsg m = record(c.event);
        EXPECT_EQ(f.matches(&m), c.match) << c.term << " / " << c.event;
    }
}

TEST_F(TallydRules, ProcessorOrderIsReverseOfLines)
{
    // Two mail processors writing through tee into one file show the order.
    fs::path out = dir / "order";
    rules("all ~first@x 'Subject: first' 'one'\n"
          "all ~second@x 'Subject: second' 'two'\n");
    CLogList list;
    list.setMailer("tee -a " + out.string());
    ASSERT_TRUE(list.load((dir / "rules").c_str()));
    DaemonMsg m = record(18002);
    list.process(&m);
    std::string text = slurp(out);
    EXPECT_LT(text.find("two"), text.find("one")) << text;
}

TEST_F(TallydRules, CommentsBlankLinesContinuationsAndBadLines)
{
    std::string a = (dir / "a.csv").string();
    // The continued line joins into one rule whose trailing comment is ignored. The "none" line,
    // the bare "all", the relative path and the comment and blank lines yield no processor. A mail
    // address alone is enough for a rule.
    rules("# a comment\n"
          "   \t\n"
          "EVENTTYPE=eventCIFound,\\\n"
          "eventCIError " +
          a +
          "  # trailing comment\n"
          "none " +
          a +
          "\n"
          "all\n"
          "all relative.csv\n"
          "all ~mail@x\n");
    CLogList list;
    ASSERT_TRUE(list.load((dir / "rules").c_str()));
    EXPECT_EQ(list.size(), 2u);  // the continued line and the mail line
    DaemonMsg found = record(18500);
    DaemonMsg other = record(6000);
    list.setMailer("");  // the mail processor cannot start: nothing sent
    list.process(&found);
    list.process(&other);
    // Only the 18500 record is written: the continued rule lists it, and the 6000 record matches
    // no loaded filter.
    EXPECT_EQ(line_count(a), 1);
}

TEST_F(TallydRules, FileEndingInContinuationKeepsOldRules)
{
    std::string a = (dir / "a.csv").string();
    rules("all " + a + "\n");
    CLogList list;
    ASSERT_TRUE(list.load((dir / "rules").c_str()));
    rules("all " + (dir / "b.csv").string() + "\nall \\\n");
    // load() with no argument rereads the last path. A file ending inside a continuation fails the
    // load and keeps the old rules.
    EXPECT_FALSE(list.load());
    DaemonMsg m = record(1);
    list.process(&m);
    EXPECT_EQ(line_count(a), 1);
    EXPECT_FALSE(fs::exists(dir / "b.csv") && line_count(dir / "b.csv") > 0);
}

TEST_F(TallydRules, ReloadReopensRotatedFileAndMissingRulesEmptyTheList)
{
    std::string a = (dir / "a.csv").string();
    rules("all " + a + "\n");
    CLogList list;
    ASSERT_TRUE(list.load((dir / "rules").c_str()));
    DaemonMsg m = record(1);
    list.process(&m);
    // An open CSV output keeps writing to the renamed file. The reload opens the path again and so
    // creates a new a.csv.
    fs::rename(a, dir / "a.csv.1");
    list.process(&m);  // still the old file until the reload
    EXPECT_EQ(line_count(dir / "a.csv.1"), 2);
    ASSERT_TRUE(list.load());
    list.process(&m);
    EXPECT_EQ(line_count(a), 1);

    fs::remove(dir / "rules");
    // A missing rules file still loads successfully, but with no rules.
    ASSERT_TRUE(list.load());
    EXPECT_EQ(list.size(), 0u);
}

TEST_F(TallydRules, UnopenableFileWritesNothingAndOthersGoOn)
{
    std::string a = (dir / "a.csv").string();
    // The first output cannot be opened. The load still succeeds and the second output writes its
    // line.
    rules("all " + (dir / "missing" / "x.csv").string() + "\nall " + a + "\n");
    CLogList list;
    ASSERT_TRUE(list.load((dir / "rules").c_str()));
    DaemonMsg m = record(1);
    list.process(&m);
    EXPECT_EQ(line_count(a), 1);
}
