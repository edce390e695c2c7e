// The daemons' pid files: a live copy of the same program is refused, a
// stale file of any kind is replaced, two starters cannot both pass, and
// the file goes only while it names the process removing it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pidfile.h"

using logclient::PidFile;

namespace {

/* Dir - a private directory, removed with its files. */
struct Dir {
    Dir()
    {
        char tmpl[] = "/tmp/pidfile-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path;
};

/* Twin - a child of this program (same name) waiting until it is released. */
struct Twin {
    Twin()
    {
        EXPECT_EQ(pipe(gate), 0);
        pid = fork();
        if (pid == 0) {
            char c;
            close(gate[1]);
            ssize_t ignored = read(gate[0], &c, 1);
            (void)ignored;
            _exit(0);
        }
        close(gate[0]);
    }
    ~Twin()
    {
        close(gate[1]);
        waitpid(pid, nullptr, 0);
    }
    int gate[2];
    pid_t pid;
};

/* dead_pid - the id of a child that has ended and been collected. */
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

}  // namespace

TEST(PidFile, StaleContentsAreReplaced)
{
    // Missing, empty, not a number, a dead process, a live process of
    // another program (the one that ran this test), this very process.
    const std::string stale[] = {"<none>",
                                 "",
                                 "garbage\n",
                                 "0\n",
                                 "12x\n",
                                 std::to_string(dead_pid()) + "\n",
                                 std::to_string(getppid()) + "\n",
                                 std::to_string(getpid()) + "\n"};
    Dir dir;
    for (const std::string &text : stale) {
        SCOPED_TRACE(text);
        std::string path = dir.path + "/d.pid";
        unlink(path.c_str());
        if (text != "<none>")
            put(path, text);
        PidFile pf(path);
        ASSERT_EQ(pf.claim(), PidFile::Claim::Claimed) << pf.refusal("d");
        EXPECT_EQ(slurp(path), "");
        ASSERT_TRUE(pf.write(4242));
        EXPECT_EQ(slurp(path), "4242\n");
        EXPECT_EQ(logclient::read_pid_file(path), 4242);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

TEST(PidFile, LiveCopyOfTheSameProgramIsRefused)
{
    Dir dir;
    std::string path = dir.path + "/d.pid";
    Twin twin;
    put(path, std::to_string(twin.pid) + "\n");
    PidFile pf(path);
    EXPECT_EQ(pf.claim(), PidFile::Claim::Running);
    EXPECT_EQ(pf.running(), twin.pid);
    EXPECT_EQ(pf.refusal("tallyd"),
              path + " names the running tallyd (pid " + std::to_string(twin.pid) + "); not starting");
    EXPECT_EQ(slurp(path), std::to_string(twin.pid) + "\n");  // left as it was
    EXPECT_FALSE(logclient::remove_pid_file(path));           // not ours
    EXPECT_EQ(slurp(path), std::to_string(twin.pid) + "\n");
}

TEST(PidFile, SecondStarterIsRefusedUntilThePidIsWritten)
{
    Dir dir;
    std::string path = dir.path + "/d.pid";
    PidFile first(path);
    ASSERT_EQ(first.claim(), PidFile::Claim::Claimed);
    PidFile second(path);
    EXPECT_EQ(second.claim(), PidFile::Claim::Starting);
    EXPECT_NE(second.refusal("d").find("is locked"), std::string::npos);
    ASSERT_TRUE(first.write(getpid()));
    // This process is never counted as a running copy of itself.
    EXPECT_EQ(second.claim(), PidFile::Claim::Claimed);
    second.abandon();
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(PidFile, LinkIsNotFollowedAndRemovalNeedsOwnPid)
{
    Dir dir;
    std::string target = dir.path + "/target";
    std::string link = dir.path + "/d.pid";
    put(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    PidFile pf(link);
    EXPECT_EQ(pf.claim(), PidFile::Claim::Failed);
    EXPECT_EQ(pf.error(), ELOOP);
    EXPECT_EQ(pf.refusal("d").rfind("cannot write the pid file " + link + ": ", 0), 0u);
    EXPECT_EQ(slurp(target), "keep\n");

    std::string own = dir.path + "/own.pid";
    put(own, std::to_string(getpid()) + "\n");
    EXPECT_TRUE(logclient::remove_pid_file(own));
    EXPECT_EQ(access(own.c_str(), F_OK), -1);
    EXPECT_FALSE(logclient::remove_pid_file(own));
}
