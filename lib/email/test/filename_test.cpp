// Spool names and time stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "email/FileName.h"

using namespace Email;

namespace {

// A failed Directory call is recorded by EXPECT_TRUE, but the buffer is still returned.
std::string dir(const FileName &f)
{
    char b[256];
    EXPECT_TRUE(f.Directory(b, sizeof b));
    return b;
}

std::string leaf(const FileName &f)
{
    char b[256];
    EXPECT_TRUE(f.Leafname(b, sizeof b));
    return b;
}

}  // namespace

TEST(FileName, SpoolNamesFromDirectoryLeafAndSuffix)
{
    FileName message("/var/spool/vrex/abc");
    // With or without a trailing slash, the directory joins the leaf "abc" and the suffix with
    // exactly one '/'.
    for (const char *d : {"/var/spool/deferred/", "/var/spool/deferred"}) {
        FileName rmd(FileName(d), message, ".rmd");
        EXPECT_STREQ(rmd(), "/var/spool/deferred/abc.rmd") << d;
        EXPECT_EQ(leaf(rmd), "abc.rmd");
        EXPECT_EQ(dir(rmd), "/var/spool/deferred/");
    }
    // An empty directory still gives a leading '/'.
    EXPECT_STREQ(FileName("", "x")(), "/x");
    // Only the leaf of the second name is kept; its own directory part is discarded.
    EXPECT_STREQ(FileName("/d/", "/other/dir/x")(), "/d/x");
    FileName noLeaf("/d", "dir/");
    EXPECT_STREQ(noLeaf(), "/d/");
    EXPECT_FALSE(noLeaf.HasLeaf());
    // A source without a leaf and a null suffix leave just the directory.
    FileName bare(FileName("/var/spool/deferred/"), FileName("/var/"), nullptr);
    EXPECT_STREQ(bare(), "/var/spool/deferred/");
    EXPECT_FALSE(bare.HasLeaf());
    // The two-argument form appends the suffix to the whole name.
    FileName rcp(message, ".rcp");
    EXPECT_STREQ(rcp(), "/var/spool/vrex/abc.rcp");
    EXPECT_EQ(leaf(rcp), "abc.rcp");
    FileName copy(rcp);
    FileName assigned;
    assigned = copy;
    EXPECT_STREQ(assigned(), "/var/spool/vrex/abc.rcp");
    // 7 is the length of "abc.rcp" after copy-construction and assignment.
    EXPECT_EQ(assigned.LeafLength(), 7u);
}

TEST(FileName, ExtractionAndUp)
{
    FileName d("/var/spool/vrex/");
    EXPECT_EQ(leaf(d), "");
    // A one-byte buffer holds just the terminator of the empty leaf, so this succeeds.
    char tiny[1];
    EXPECT_TRUE(d.Leafname(tiny, 1));
    char small[5];
    // "/var/spool/vrex/" is 16 characters, so buffers of 5 and 16 both fail; it needs 17.
    EXPECT_FALSE(d.Pathname(small, sizeof small));
    EXPECT_FALSE(d.Pathname(small, 16));  // needs room for the terminator too
    FileName f("/var/spool/vrex/abc");
    // The first Up drops the leaf and the next drops the last directory; a relative single segment
    // goes up to "", and "/abc/" goes up to "/".
    EXPECT_STREQ(f.Up()(), "/var/spool/vrex/");
    EXPECT_STREQ(f.Up()(), "/var/spool/");
    EXPECT_STREQ(FileName("abc/").Up()(), "");
    EXPECT_STREQ(FileName("/abc/").Up()(), "/");
    EXPECT_STREQ(FileName("").Up()(), "");
    EXPECT_STREQ(FileName("abc").Up()(), "");
}

TEST(FileName, TemporaryNamesAreFreshFiles)
{
    FileName a(true), b(true);
    EXPECT_STRNE(a(), b());
    EXPECT_LT(a.Length(), static_cast<unsigned>(L_tmpnam));
    struct stat st;
    // lstat does not follow links, so this checks that a real regular file with mode 0600 exists.
    ASSERT_EQ(lstat(a(), &st), 0);  // made by mkstemp: nobody else can take it
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(a.Delete());
    EXPECT_TRUE(b.Delete());
    // The file is already gone, so a second Delete fails.
    EXPECT_FALSE(a.Delete());
}

TEST(FileName, MoveAcrossFileSystemsCopiesThenRemoves)
{
    std::string src = "/tmp/email_move_test_" + std::to_string(getpid());
    std::string dst = "/dev/shm/email_move_test_" + std::to_string(getpid());
    std::string body(5000, 'x');
    std::ofstream(src) << body;
    // The move runs from /tmp to /dev/shm, and the whole 5000-byte body must arrive while the
    // source disappears.
    ASSERT_TRUE(FileName(src.c_str()).MoveTo(FileName(dst.c_str())));
    EXPECT_FALSE(std::filesystem::exists(src));
    std::ifstream in(dst);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, body);
    // A destination that cannot be created leaves the source in place.
    std::ofstream(src) << body;
    EXPECT_FALSE(FileName(src.c_str()).MoveTo(FileName("/dev/shm/no-such-dir/x")));
    EXPECT_TRUE(std::filesystem::exists(src));
    // A missing source makes CopyFile return 1.
    EXPECT_EQ(CopyFile("/no/such/file", dst.c_str()), 1);
    std::filesystem::remove(src);
    std::filesystem::remove(dst);
}

TEST(FileName, OpenCreatesWithPermissions)
{
    std::string path = "/tmp/email_open_test_" + std::to_string(getpid());
    std::fstream s;
    ASSERT_TRUE(FileName(path.c_str()).open(s, std::ios::out | std::ios::trunc, 0640));
    s << "x";
    s.close();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string link = path + ".lnk";
    symlink(path.c_str(), link.c_str());
    std::fstream t;
    // Opening fails when the path is a symbolic link, even though its target exists.
    EXPECT_FALSE(FileName(link.c_str()).open(t, std::ios::out, 0600));  // never through a link
    unlink(link.c_str());
    unlink(path.c_str());
}

TEST(DateTime, RecordTextsAndStamps)
{
    DateTime zero(0L);
    char text[32];
    // The month is written as the 0-based tm_mon, so January appears as 00; Set reads the text
    // back to time 0.
    EXPECT_STREQ(zero.Get(text), "1970/00/01@00:00:00_GMT");
    DateTime back;
    EXPECT_EQ(back.Set(text), 0);
    // December is tm_mon 11, so the text reads "2004/11/02".
    DateTime december(1102000000L);  // 2004-12-02 15:06:40 UTC
    EXPECT_STREQ(december.Get(text), "2004/11/02@15:06:40_GMT");
    DateTime again;
    EXPECT_EQ(again.Set(text), 1102000000);
    EXPECT_EQ(again.normalised.tm_mon, 11);
    // Time fields left out are taken as 0: the result is midnight, 1101945600.
    EXPECT_EQ(back.Set("2004/11/02"), DateTime(1101945600L).Time);  // missing numbers count as 0
    char stamp[17];
    // TimeStamp writes the time as zero-padded lower-case hex, so 0x1a2b gives "00001a2b".
    EXPECT_STREQ(DateTime(0x1a2bL).TimeStamp(stamp), "00001a2b");
    EXPECT_TRUE(december.gm_gt(zero));
    EXPECT_FALSE(zero.gm_gt(december));
    EXPECT_EQ((zero + 90) - zero, 90);
    EXPECT_TRUE(december > zero);
    EXPECT_TRUE(DateTime(5L) == DateTime(5L));
    char mail[64];
    // Setting TZ to UTC fixes GetForMail's zone suffix as "+0000 (UTC)".
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(december.GetForMail(mail), "Thu, 02 Dec 2004 15:06:40 +0000 (UTC)");
}
