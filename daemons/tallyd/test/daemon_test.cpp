// Start-up pieces: options, the mailer from the zazazed-table, the daemon's
// own records, the socket's mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon.h"

namespace fs = std::filesystem;

using namespace tallyd;

// Each case is an argv and whether parse_options accepts it. An unknown flag, a stray operand,
// "-h" and "-f" with no value are all rejected.
TEST(TallydOptions, CommandLines)
{
    struct Case {
        std::vector<const char *> args;
        bool ok;
    } cases[] = {
        {{"tallyd"}, true},
        {{"tallyd", "-d", "-d", "-f", "/r", "-m", "mailer -x", "-p", "/p", "-s", "/s", "-k", "1"}, true},
        {{"tallyd", "-x"}, false},
        {{"tallyd", "stray"}, false},
        {{"tallyd", "-h"}, false},
        {{"tallyd", "-f"}, false},
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        // argv ends in a null pointer as main's does, but the count passed to parse_options leaves
        // that pointer out.
        argv.push_back(nullptr);
        TallydOptions o;
        EXPECT_EQ(parse_options(static_cast<int>(c.args.size()), argv.data(), o), c.ok) << c.args.back();
        // Only the long line carries values. "-d" given twice gives debug 2, and the value of "-k"
        // is not checked here.
        if (c.ok && c.args.size() > 2) {
            EXPECT_EQ(o.debug, 2);
            EXPECT_EQ(o.rulesFile, "/r");
            EXPECT_EQ(o.mailer, "mailer -x");
            EXPECT_EQ(o.pidFile, "/p");
            EXPECT_EQ(o.socketPath, "/s");
        }
    }
}

TEST(TallydOptions, MailerFromZazazedTable)
{
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the new directory.
    char tmpl[] = "/tmp/tallyd-zt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path table = fs::path(tmpl) / "zazazed-table";
    // Lines for another name and for another key come first. The expected result shows the first
    // vrex sendmail line wins, with its run of spaces and trailing CR dropped and " -t" appended,
    // and that the later sendmail line is ignored.
    std::ofstream(table) << "vrexd: sendmail /wrong\n"
                         << "vrex: sendmailer /wrong\n"
                         << "vrex: directory /var/spool/vrex\n"
                         << "vrex:   sendmail   /usr/sbin/sendmail -oi\r\n"
                         << "vrex: sendmail /later\n";
    EXPECT_EQ(mailer_from_table(table.string()), "/usr/sbin/sendmail -oi -t");
    // A table that does not exist yields an empty string rather than a failure.
    EXPECT_EQ(mailer_from_table((fs::path(tmpl) / "none").string()), "");
    fs::remove_all(tmpl);
}

TEST(TallydRecords, StatusRecord)
{
    DaemonMsg m = tallyd_record(EVNT_LOG_STARTING, "tallyd: start");
    EXPECT_EQ(m.iStructSize, 1616u);
    EXPECT_EQ(m.iVersion, 1);
    EXPECT_EQ(m.eventType, 16501);
    EXPECT_EQ(m.serviceType, 80);
    EXPECT_EQ(m.priority, 1027);
    EXPECT_EQ(m.iBytesIn, 0xFFFFFFFFu);
    EXPECT_STREQ(m.srcAddr, "127.0.0.1");
    EXPECT_STREQ(m.eventSrc, "tallyd");
    EXPECT_STREQ(m.eventInfo, "tallyd: start");
    // 13 is the length of "tallyd: start" without its terminating NUL.
    EXPECT_EQ(m.eventInfoSize, 13u);
}

TEST(TallydSocket, OwnerAndGroupOnly)
{
    char tmpl[] = "/tmp/tallyd-sock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/tally";
    // A regular file already sits at the path. The call still succeeds and leaves a socket there
    // in its place.
    std::ofstream(path) << "stale";
    int fd = open_tally_socket(path, static_cast<gid_t>(-1));
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the permission bits are compared: read and write for owner and group, nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    close(fd);
    // A missing parent directory makes the call fail and leaves ENOENT in errno.
    EXPECT_LT(open_tally_socket(std::string(tmpl) + "/missing/tally", static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(errno, ENOENT);
    // A 200-character path is longer than a Unix socket address can hold, so the call fails.
    EXPECT_LT(open_tally_socket(std::string(200, 'x'), static_cast<gid_t>(-1)), 0);
    std::filesystem::remove_all(tmpl);
}
