// Start-up helpers that need no daemon: ports, ids and guarded I/O.  The
// daemon itself is exercised end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fwall/daemon.h"
#include "support.h"

using namespace fwall;

TEST(Daemon, PortsAndIds)
{
    EXPECT_EQ(str_to_port("25"), 25);
    // Service names are looked up as well as numbers.
    EXPECT_EQ(str_to_port("smtp"), 25);
    EXPECT_EQ(str_to_port("65535"), 65535);
    EXPECT_TRUE(isalldigits("0123"));
    // An empty string counts as all digits.
    EXPECT_TRUE(isalldigits(""));
    EXPECT_FALSE(isalldigits("12a"));
    EXPECT_EQ(mapuid("root"), 0);
    // A numeric string maps to itself without a lookup.
    EXPECT_EQ(mapuid("1234"), 1234);
    EXPECT_EQ(mapuid("no-such-user-here"), -1);
    EXPECT_EQ(mapgid("root"), 0);
    EXPECT_EQ(mapgid("no-such-group-here"), -1);
}

TEST(DaemonDeathTest, BadPortsEndTheProgram)
{
    // The bad values are an unknown service, 0, 65536, an overflowing number and an empty string.
    // LOG_PERROR sends the cfgerr to stderr, where EXPECT_EXIT can match it.
    for (const char *bad : {"no-such-service", "0", "65536", "99999999999", ""}) {
        EXPECT_EXIT(
            {
                openlog("fwall-test", LOG_PERROR, LOG_DAEMON);
                str_to_port(bad);
            },
            testing::ExitedWithCode(1), "cfgerr: cannot decode .* as port")
            << bad;
    }
}

TEST(Daemon, GuardedReadAndWrite)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = proxy_timeout;
    proxy_timeout = 1;
    char buf[8];
    int err = 0;
    std::string log = Syslogged([&] {
        // errno starts as EINPROGRESS to show that TimeRead sets ETIMEDOUT itself. The empty pipe
        // times out after the one second set above.
        errno = EINPROGRESS;
        EXPECT_EQ(TimeRead(p[0], buf, sizeof buf), TIME_IO_TIMEOUT);
        err = errno;
    });
    EXPECT_NE(log.find("TimeRead(): Network timeout signal after 1 seconds"), std::string::npos) << log;
    EXPECT_EQ(err, ETIMEDOUT) << "the caller's error text names the time-out";
    EXPECT_EQ(TimeWrite(p[1], "abc", 3), 3);
    EXPECT_EQ(TimeRead(p[0], buf, sizeof buf), 3);
    proxy_timeout = saved;
    close(p[0]);
    close(p[1]);
}
