// Start-up steps: the proxy's name from its program path, the descriptor
// limit, user and group look-ups, the identity switch (its errors, and as
// root the dropped supplementary groups), the start-up verdict pipe and the
// pipe message header.
#include "FWExceptions.h"
#include "Proxy.h"
#include "ProxyMessage.h"
#include "StartupReport.h"
#include "zod_proc_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using zod::CHILD_MSG_FREE_MEMORY;
using zod::EncodeProxyMessage;
using zod::Proxy;
using zod::ProxyMessageLength;
using zod::SetFdLimit;
using zod::StartupReport;
using zod::ZOD_ConfigException;

namespace {

TEST(ZodProcStart, ProgramPathNamesTheProxy)
{
    struct Case {
        // The name is the last path component up to its first dot, so "/opt/.hidden" yields an
        // empty name and "pop3relay.a.b" yields "pop3relay".
        const char *path, *name;
    } cases[] = {{"/usr/local/bin/webrelay", "webrelay"},
                 {"webrelay.old", "webrelay"},
                 {"./x/ftprelay", "ftprelay"},
                 {"/opt/.hidden", ""},
                 {"pop3relay.a.b", "pop3relay"}};
    Proxy proxy;
    for (const Case &c : cases) {
        std::string path = c.path;
        proxy.SetProxyName(path);
        EXPECT_EQ(proxy.ProxyName, c.name) << c.path;
    }
}

TEST(ZodProcStart, FdLimitIsRaisedOnlyWhenBelow)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // A request below the current soft limit succeeds and changes nothing.
    EXPECT_EQ(SetFdLimit(16), 0);
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    // A raise by one is only tried when the hard limit allows it, and the old limit is restored
    // afterwards.
    if (before.rlim_cur < before.rlim_max) {
        EXPECT_EQ(SetFdLimit(static_cast<int>(before.rlim_cur + 1)), 0);
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
        EXPECT_EQ(after.rlim_cur, before.rlim_cur + 1);
        setrlimit(RLIMIT_NOFILE, &before);
    }
}

TEST(ZodProcStart, UserAndGroupLookUps)
{
    // Numeric strings are taken as ids as they are (4242 need not exist), names are looked up, and
    // unknown names give -1.
    EXPECT_EQ(Proxy::MapUID("0"), 0);
    EXPECT_EQ(Proxy::MapUID("4242"), 4242);
    EXPECT_EQ(Proxy::MapUID("root"), 0);
    EXPECT_EQ(Proxy::MapUID("no_such_user_zod"), -1);
    EXPECT_EQ(Proxy::MapGID("root"), 0);
    EXPECT_EQ(Proxy::MapGID("no_such_group_zod"), -1);
}

TEST(ZodProcStart, IdentityRulesThatCannotBeUsed)
{
    struct Case {
        const char *rules, *message;
    } cases[] = {
        {"proctest: groupid 1 2\n", "'groupid' needs one argument"},
        {"proctest: groupid no_such_group_zod\n", "Unable to switch to groupID(no_such_group_zod)"},
        {"proctest: userid\n", "'userid' needs one argument"},
        {"proctest: userid no_such_user_zod\n", "userid (no_such_user_zod) is invalid"},
    };
    for (const Case &c : cases) {
        // Each case has its own tree, whose table is removed when the iteration ends.
        ProcTree tree(c.rules);
        try {
            Proxy::SetUidAndGid();
            // Reached only if SetUidAndGid did not throw the expected exception.
            ADD_FAILURE() << c.rules;
        } catch (ZOD_ConfigException &e) {
            EXPECT_EQ(e.msg, c.message);
        }
    }
}

TEST(ZodProcStart, NoIdentityRulesKeepTheIdentity)
{
    // A table with no userid or groupid rule.
    ProcTree tree("proctest: directory /var/empty\n");
    uid_t u = getuid();
    gid_t g = getgid();
    EXPECT_NO_THROW(Proxy::SetUidAndGid());
    EXPECT_EQ(getuid(), u);
    EXPECT_EQ(getgid(), g);
}

TEST(ZodProcStart, RootDropsSupplementaryGroupsBeforeSwitching)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch identity";
    signal(SIGCHLD, SIG_DFL); /* a Proxy made earlier ignores it */
    // The identity switch runs in a forked child so the test process keeps its own identity.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups 0 and 4 are set beforehand so the check can see that they were dropped.
        gid_t extra[2] = {0, 4};
        setgroups(2, extra);
        int rc = 0;
        {
            ProcTree tree("proctest: groupid 54321\nproctest: userid 54321\n");
            try {
                Proxy::SetUidAndGid();
            } catch (...) {
                // _exit skips the copied test program's exit handlers. The codes tell the failures
                // apart: 10 threw, 11 wrong ids, 12 groups other than exactly 54321.
                _exit(10);
            }
            gid_t groups[16];
            int n = getgroups(16, groups);
            if (getuid() != 54321 || getgid() != 54321)
                rc = 11;
            else if (n != 1 || groups[0] != 54321)
                rc = 12;
        }
        // Called after the block ends, so the ProcTree destructor has removed its directory first.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZodProcStart, MonitorRefusesAnIdentityItCannotTake)
{
    signal(SIGCHLD, SIG_DFL);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As root, the child first becomes 65534, so CheckUidAndGid runs without root; code 20
        // means that step failed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(20);
        int rc = 0;
        {
            // Asking for the identity the process already has is accepted.
            ProcTree ok("proctest: userid 65534\nproctest: groupid 65534\n");
            try {
                Proxy::CheckUidAndGid();
            } catch (...) {
                rc = 21;
            }
        }
        if (rc == 0) {
            // A non-root process cannot become uid 0, so this is refused with the message below.
            ProcTree bad("proctest: userid 0\n");
            try {
                Proxy::CheckUidAndGid();
                rc = 22;
            } catch (ZOD_ConfigException &e) {
                if (e.msg != "Unable to switch to userID=0")
                    rc = 23;
            }
        }
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZodProcStart, VerdictPipe)
{
    struct Case {
        bool ok;
        std::string why, expect;
        bool eofOnly;
    } cases[] = {{true, "", "", false},
                 {false, "bind: Address already in use", "bind: Address already in use", false},
                 {false, "two\nlines", "two lines", false},
                 {false, "", "the proxy ended during start-up", true}};
    for (const Case &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        if (!c.eofOnly)
            StartupReport::Write(p[1], c.ok, c.why);
        // The write end is closed before Await, so Await meets end of file after any report.
        close(p[1]);
        std::string why;
        EXPECT_EQ(StartupReport::Await(p[0], why), c.ok);
        EXPECT_EQ(why, c.expect);
        close(p[0]);
    }
}

TEST(ZodProcStart, MessageHeaderIsBigEndianLengthThenOpcode)
{
    uint8_t h[3];
    // 0x0102 is written big-endian as bytes 1 and 2, and the opcode byte 4 is
    // CHILD_MSG_FREE_MEMORY; ProxyMessageLength reads back 258.
    EncodeProxyMessage(h, CHILD_MSG_FREE_MEMORY, 0x0102);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[1], 2);
    EXPECT_EQ(h[2], 4);
    EXPECT_EQ(ProxyMessageLength(h), 258);
}

}  // namespace
