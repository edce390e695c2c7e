// INI files: the line syntax, typed reads and redundancy, writes that stay
// in memory until Commit, and a Commit that writes each item's own value,
// replaces the file whole and reports a failed backup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "IniFile.h"

using evrep::IniFile;
using evrep::Trim;
using evrep::TrimLeft;
using evrep::TrimRight;

namespace {
// Each test gets its own directory from mkdtemp, which replaces the XXXXXX in place, and works on
// test.cfg inside it.
class EvrepTransportIni : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/evrep_ini_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/test.cfg";
    }
    void TearDown() override
    {
        // Gives the owner write permission across the tree before removing it.
        std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // Writes and reads use binary mode, so exact line endings can be compared in the commit tests.
    void write(const std::string &text, const std::string &p = "")
    {
        std::ofstream(p.empty() ? path : p, std::ios::binary) << text;
    }
    std::string read(const std::string &p = "")
    {
        std::ifstream in(p.empty() ? path : p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir, path;
};
}  // namespace

// The expectations below show these rules. Items before any heading are ignored, and names match
// regardless of case. A value keeps everything after the first '=', and a ';' comment after a
// value is cut off. An empty value counts as missing, while a line starting with ';' is an
// ordinary item. A heading is trimmed, any '[' ... ']' on a line makes it a heading, and items
// under the empty heading "[]" are dropped.
TEST_F(EvrepTransportIni, LineSyntax)
{
    write("ignored=before any heading\n"
          "[General]\n"
          " Server = relay1 ; comment\n"
          "key=a=b\n"
          "=x\n"
          "empty=\n"
          ";Server=x\n"
          "blank=   \n"
          ";;lead;cut=1\n"
          "\n"
          "[ Client ]\n"
          "Path=x[1]\n"
          "in1=yes\n"
          "[]\n"
          "dropped=1\n"
          "[Last]\n"
          "k=v\n");
    IniFile ini(path.c_str());
    // m is the cursor EnumerateSections moves forward; it starts at 0.
    unsigned m = 0;
    std::string sections;
    while (const char *s = ini.EnumerateSections(m))
        sections += std::string(s) + "|";
    EXPECT_EQ(sections, "General|Client|1|Last|");
    EXPECT_STREQ(ini.GetItemValue("general", "SERVER", "d"), "relay1");
    EXPECT_STREQ(ini.GetItemValue("General", "key", "d"), "a=b");
    EXPECT_STREQ(ini.GetItemValue("General", "x", "none"), "none");
    EXPECT_STREQ(ini.GetItemValue("General", "empty", "none"), "none");
    EXPECT_STREQ(ini.GetItemValue("General", ";Server", "none"), "x");
    EXPECT_STREQ(ini.GetItemValue("General", "blank", "none"), "   ");
    // An all-blank value is kept as it is, yet reads as the number 0 rather than the default 7.
    EXPECT_EQ(ini.GetItemNumericValue("General", "blank", 7), 0);
    EXPECT_STREQ(ini.GetItemValue("General", "ignored", "none"), "none");
    EXPECT_EQ(ini.IsSectionPresent("Client"), 1);
    EXPECT_STREQ(ini.GetItemValue("Client", "in1", "none"), "none");  // '[' made 'Path=x[1]' a heading
    EXPECT_STREQ(ini.GetItemValue("1", "in1", "none"), "yes");
    EXPECT_STREQ(ini.GetItemValue("Last", "dropped", "none"), "none");
    EXPECT_STREQ(ini.GetItemValue("Last", "k", "none"), "v");
    EXPECT_EQ(ini.IsSectionPresent("Nope"), 0);
    unsigned im = 0;
    std::string items;
    while (const char *i = ini.EnumerateItems("General", im))
        items += std::string(i) + "|";
    EXPECT_EQ(items, "Server|key|;Server|blank|");  // ';;lead;cut=1' is cut to ';;lead', no value
}

TEST_F(EvrepTransportIni, TypedReads)
{
    // A number is read from its leading digits, and 99999999999 is clamped to 2147483647.
    write("[S]\nn=-42x\nbig=99999999999\nb1=enabled\nb2=Yes\nb3=1\nb4=2\nb5=no\nb6=OFF\n");
    IniFile ini(path.c_str());
    EXPECT_EQ(ini.GetItemNumericValue("S", "n", 5), -42);
    EXPECT_EQ(ini.GetItemNumericValue("S", "big", 5), 2147483647);
    EXPECT_EQ(ini.GetItemNumericValue("S", "missing", 5), 5);
    const struct {
        const char *item;
        bool expect;
    } bools[] = {{"b1", true}, {"b2", true}, {"b3", true}, {"b4", false}, {"b5", false}, {"b6", false}};
    for (const auto &b : bools)
        EXPECT_EQ(ini.GetItemBooleanValue("S", b.item, !b.expect), b.expect) << b.item;
    EXPECT_TRUE(ini.GetItemBooleanValue("S", "missing", true));
}

TEST_F(EvrepTransportIni, ReadOnlyFileIsStillRead)
{
    write("[General]\nServer=10.0.0.9\n");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    IniFile ini(path.c_str());
    EXPECT_STREQ(ini.GetItemValue("General", "Server", "localhost"), "10.0.0.9");
    // Root can write despite mode 0444, so the failed Commit is checked only for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(ini.Commit(), -1);
    }
}

TEST_F(EvrepTransportIni, CommitLeavesOutRedundantItemsAndUsesCrLf)
{
    write("[General]\nServer=LOCALHOST\nPort=9000\n[S]\n");
    IniFile ini(path.c_str());
    // Server matches the default apart from case and is left out of the written file. N equals its
    // default of 5 and is left out too, while B differs from its default and is written as ON.
    EXPECT_STREQ(ini.GetItemValue("General", "Server", "localhost", 1), "LOCALHOST");
    ini.SetItemNumericValue("S", "N", 5, 5);
    ini.SetItemBooleanValue("S", "B", true, false);
    ASSERT_EQ(ini.Commit(), 0);
    EXPECT_EQ(read(), "[General]\r\nPort=9000\r\n\r\n[S]\r\nB=ON\r\n\r\n");
    IniFile again(path.c_str());
    EXPECT_EQ(again.GetItemNumericValue("General", "Port", 1), 9000);
    EXPECT_TRUE(again.GetItemBooleanValue("S", "B", false));
}

TEST_F(EvrepTransportIni, CommitWritesEachItemsOwnValue)
{
    // Both duplicate items must be written back, each with its own value.
    write("[S]\ndup=first\ndup=second\n");
    IniFile ini(path.c_str());
    ASSERT_EQ(ini.Commit(), 0);
    EXPECT_EQ(read(), "[S]\r\ndup=first\r\ndup=second\r\n\r\n");
}

TEST_F(EvrepTransportIni, SettersKeepUnsavedChangesWhenTheFileChangedOnDisk)
{
    write("[S]\na=1\n");
    IniFile ini(path.c_str());
    ini.SetItemValue("S", "text", "kept");
    // The file changes on disk between the setters; every unsaved value set before and after that
    // change must still reach the file.
    write("[S]\na=2\n");  // an outside change after our unsaved one
    ini.SetItemNumericValue("S", "num", 3, 0);
    ini.SetItemBooleanValue("S", "flag", true, false);
    ASSERT_EQ(ini.Commit(), 0);
    std::string out = read();
    EXPECT_NE(out.find("text=kept"), std::string::npos) << out;
    EXPECT_NE(out.find("num=3"), std::string::npos) << out;
    EXPECT_NE(out.find("flag=ON"), std::string::npos) << out;
}

TEST_F(EvrepTransportIni, RefreshingReadSeesAnOutsideChange)
{
    write("[S]\na=1\n");
    IniFile ini(path.c_str());
    EXPECT_EQ(ini.GetItemNumericValue("S", "a", 0), 1);
    write("[S]\na=2\n");
    // A last argument of 0 returns the value already in memory; the numeric read below picks up
    // the new file.
    EXPECT_STREQ(ini.GetItemValue("S", "a", nullptr, 0), "1");  // no refresh asked
    EXPECT_EQ(ini.GetItemNumericValue("S", "a", 0), 2);
}

TEST_F(EvrepTransportIni, BackupIsMadeAndAFailedBackupStopsTheCommit)
{
    write("[S]\na=1\n");
    IniFile ini(path.c_str());
    ini.SetItemValue("S", "a", "2");
    std::string backup = dir + "/test.bak";
    ASSERT_EQ(ini.Commit(backup.c_str()), 0);
    // The backup holds the file as it was before the Commit, with its original line endings.
    EXPECT_EQ(read(backup), "[S]\na=1\n");
    ini.SetItemValue("S", "a", "3");
    std::string impossible = dir + "/no/such/dir/test.bak";
    // A backup that cannot be created gives -2, and the file keeps what the previous Commit wrote.
    EXPECT_EQ(ini.Commit(impossible.c_str()), -2);
    EXPECT_EQ(read(), "[S]\r\na=2\r\n\r\n");  // unchanged
}

TEST_F(EvrepTransportIni, CommitDoesNotCreateAMissingFile)
{
    IniFile ini(path.c_str());
    ini.SetItemValue("S", "a", "1");
    // Commit gives -1 and does not create the file; ChangeIniFile with O_CREAT keeps the sections
    // held in memory.
    EXPECT_EQ(ini.Commit(), -1);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    ini.ChangeIniFile(path.c_str(), O_RDWR | O_CREAT);
    EXPECT_STREQ(ini.GetItemValue("S", "a", "none", 0), "1");  // sections kept
    EXPECT_EQ(ini.Commit(), 0);
    EXPECT_EQ(read(), "[S]\r\na=1\r\n\r\n");
}

TEST_F(EvrepTransportIni, LineLimitsEndReadingInStep)
{
    std::string text = "[S]\nlong=" + std::string(2000, 'x') + "\nafter=1\n";
    for (int i = 0; i < 32764; ++i)
        text += "f" + std::to_string(i) + "=v\n";
    text += "last=1\nbeyond=1\n";  // lines 32768 and 32769
    write(text);
    IniFile ini(path.c_str());
    const char *l = ini.GetItemValue("S", "long", "none");
    // 506 characters of value remain: the 511-character line limit minus the five characters of
    // "long=". The rest of the long line is discarded, and "after" is still read as its own line.
    EXPECT_EQ(std::string(l).size(), 511u - 5u);
    EXPECT_STREQ(ini.GetItemValue("S", "after", "none"), "1");
    EXPECT_STREQ(ini.GetItemValue("S", "last", "none"), "1");
    EXPECT_STREQ(ini.GetItemValue("S", "beyond", "none"), "none");
    EXPECT_STREQ(ini.GetItemValue("S", "f32763", "none"), "v");
}

TEST_F(EvrepTransportIni, RemoveAndFlush)
{
    write("[A]\nx=1\ny=2\n[B]\nz=3\n");
    IniFile ini(path.c_str());
    // Item and section names match regardless of case. RemoveSection returns 1 for a section it
    // removed and 0 when the section is gone.
    ini.RemoveItem("a", "X");
    EXPECT_STREQ(ini.GetItemValue("A", "x", "none", 0), "none");
    EXPECT_EQ(ini.RemoveSection("b"), 1);
    EXPECT_EQ(ini.RemoveSection("b"), 0);
    // After Flush, a read without refresh no longer finds items that were held in memory.
    ini.Flush();
    EXPECT_STREQ(ini.GetItemValue("A", "y", "none", 0), "none");
}

TEST(EvrepTransportIniTrim, OnlyBlanksStayUnchanged)
{
    // Spaces, tabs, CR and LF are stripped from the ends, but a string made only of blanks is
    // returned unchanged.
    EXPECT_EQ(Trim(" \tab c\r\n"), "ab c");
    EXPECT_EQ(Trim("   "), "   ");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a "), "  a");
}
