// The retry daemon's command line and directory walk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FileIterator.h"
#include "MailReSender.h"
#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::Reporter;

// The test binary's reporter factory returns null.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

using namespace redriver;

namespace {

// Puts the program name first as argv[0] and captures what parseArgs prints. The vector has no
// null terminator; parseArgs reads only argc entries and writes none of them, which makes the
// const_cast harmless here.
Args parse(std::vector<const char *> words, std::string &printed)
{
    words.insert(words.begin(), "redriver");
    testing::internal::CaptureStdout();
    Args a = parseArgs(static_cast<int>(words.size()), const_cast<char **>(words.data()));
    printed = testing::internal::GetCapturedStdout();
    return a;
}

}  // namespace

TEST(Redriver, CommandLine)
{
    std::string out;
    Args a = parse({}, out);
    EXPECT_TRUE(a.valid);
    EXPECT_STREQ(a.config, "vrex");
    EXPECT_FALSE(a.now);
    // Option names match without regard to case, and -daemon consumes the word that follows it.
    a = parse({"-AS", "other", "-daemon", "word", "-Now"}, out);
    EXPECT_TRUE(a.valid && a.now);
    EXPECT_STREQ(a.config, "other");
    // -service swallows "-now" as its own word, so now stays false.
    a = parse({"-service", "-now"}, out);  // the word after -service is skipped
    EXPECT_TRUE(a.valid);
    EXPECT_FALSE(a.now);
    // -as as the last word has no value and makes the line invalid, with a message.
    a = parse({"-now", "-as"}, out);
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(out, "-as requires an argument\n");
    // --help returns before -bogus is examined, so nothing is printed.
    a = parse({"--help", "-bogus"}, out);
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(out, "");
    a = parse({"-bogus", "-now"}, out);
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(out, "unknown argument \"-bogus\"\n");
    testing::internal::CaptureStdout();
    usage("redriver");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Usage: redriver [ -as <name> ] [ -now ] [ -h | --help]\n");
}

TEST(Redriver, FileIteratorWalksEntriesOnce)
{
    // mkdtemp replaces the X's in place to make a fresh directory.
    char t[] = "/tmp/redriver_XXXXXX";
    std::string root = mkdtemp(t);
    std::ofstream(root + "/msg") << "x";
    std::ofstream(root + "/msg.rmd") << "x";
    // The name begins with dots but has another character, so the filter keeps it.
    std::ofstream(root + "/..x") << "x";
    std::filesystem::create_directory(root + "/sub");
    std::ofstream(root + "/sub/inner") << "x";
    // The trailing slash is not doubled: the entries are expected as root + "/" + leaf.
    FileIterator it((root + "/").c_str());
    std::set<std::string> seen;
    FileInfo info;
    while (FileIterator *e = it.Next(info)) {
        std::string leaf = e->Leaf();
        seen.insert(leaf);
        if (leaf == "sub") {
            EXPECT_EQ(info.ft, Email::directory);
            FileInfo inner;
            // The entry for "sub" is itself an iterator over that directory, and its only child is
            // a regular file, typed binaryfile.
            FileIterator *i = e->Next(inner);
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(std::string((*i)()), root + "/sub/inner");
            EXPECT_EQ(inner.ft, Email::binaryfile);
            delete i;
        } else {
            EXPECT_EQ(std::string((*e)()), root + "/" + leaf);
        }
        delete e;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"msg", "msg.rmd", "..x", "sub"}));
    // The first walk closed the directory at its end, so Next keeps returning null.
    EXPECT_EQ(it.Next(info), nullptr);  // stays at the end
    // A directory that does not exist fails opendir and yields nothing.
    FileIterator missing((root + "/none/").c_str());
    EXPECT_EQ(missing.Next(info), nullptr);
    EXPECT_TRUE(it.filter("..x", Email::nofile));
    EXPECT_FALSE(it.filter("...", Email::nofile));
    std::filesystem::remove_all(root);
}
