// The service loop's resource rules with a pipe standing in for the
// monitor: descriptor budget and water marks, the peak-load memory
// heuristic, retirement by age, the monitor's shutdown order, and the
// resident-size reading.
#include "ServiceLoop.h"
#include "zod_proc_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using zod::ACCEPT_CONNECTION;
using zod::CHILD_MSG_FDS_AVAILABLE;
using zod::CHILD_MSG_FREE_MEMORY;
using zod::CHILD_MSG_IDLE_TIMEOUT;
using zod::CHILD_MSG_NO_FDS_AVAILABLE;
using zod::Connection;
using zod::DONT_ACCEPT_CONNECTION;
using zod::DONT_SHUTDOWN;
using zod::FWClassFactory;
using zod::GetProcSize;
using zod::MaxFdsPerConnection;
using zod::MaxFdsPerProcess;
using zod::PARENT_MSG_SHUTDOWN;
using zod::ParseProcSize;
using zod::PROXY_SHUTDOWN;
using zod::ProxyCommon;
using zod::ServiceLoop;

namespace {

class ZodProcLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Budget: 25 descriptors with 2 per connection.
        MaxFdsPerConnection = 2;
        MaxFdsPerProcess = 25;
        // Zero backoff keeps the tests from waiting.
        ServiceLoop::BackoffMillis = 0;
        ASSERT_EQ(pipe(up), 0);
        ASSERT_EQ(pipe(down), 0);
        // Non-blocking, so told() stops when the pipe is drained instead of blocking.
        fcntl(up[0], F_SETFL, O_NONBLOCK);
        loop.reset(FWClassFactory::CreateServiceLoop());
        // The loop reads orders from down and writes notices to up.
        loop->SetPipes(down[0], up[1]);
    }
    void TearDown() override
    {
        // Removes the fake connections from the process-wide count before the next test.
        active(0);
        loop.reset();
        for (int fd : {up[0], up[1], down[0], down[1]})
            close(fd);
        // Restores the values the other tests expect.
        MaxFdsPerProcess = 920;
        ServiceLoop::BackoffMillis = 2000;
    }
    /* active - make the process count n active connections. */
    void active(int n)
    {
        while (static_cast<int>(fake.size()) > n) {
            ProxyCommon::DelActiveConn(fake.back());
            fake.pop_back();
        }
        while (static_cast<int>(fake.size()) < n) {
            // Distinct addresses, so each registers as a separate connection; they point at no
            // object.
            fake.push_back(reinterpret_cast<Connection *>(0x1000 + 8 * fake.size()));
            ProxyCommon::AddActiveConn(fake.back());
        }
    }
    /* told - the opcodes the loop sent to the monitor since last asked. */
    std::vector<int> told()
    {
        std::vector<int> ops;
        uint8_t b[3];
        // Each notice is 3 bytes: two zero bytes, then the opcode. The read fails on an empty
        // non-blocking pipe.
        while (read(up[0], b, 3) == 3) {
            EXPECT_EQ(b[0], 0);
            EXPECT_EQ(b[1], 0);
            ops.push_back(b[2]);
        }
        return ops;
    }

    ProcTree tree{"proctest: timeout 5\n"};
    std::unique_ptr<ServiceLoop> loop;
    std::vector<Connection *> fake;
    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
};

TEST(ZodProcLoopMarks, DerivedFromTheBudget)
{
    struct Case {
        int perProcess, perConn, high, low, lowWater;
    } cases[] = {{920, 4, 552, 92, 900}, {920, 7, 552, 92, 885}, {8, 4, 4, 0, 1}};
    for (const Case &c : cases) {
        MaxFdsPerProcess = static_cast<int16_t>(c.perProcess);
        MaxFdsPerConnection = static_cast<int16_t>(c.perConn);
        std::unique_ptr<ServiceLoop> l(FWClassFactory::CreateServiceLoop());
        EXPECT_EQ(l->GetHighMemoryUsage(), c.high);
        EXPECT_EQ(l->GetLowMemoryUsage(), c.low);
        EXPECT_EQ(l->GetLowWaterMark(), c.lowWater);
    }
    MaxFdsPerProcess = 920;
    MaxFdsPerConnection = 2;
}

TEST_F(ZodProcLoop, StopsAtTheBudgetAndResumesAtTheLowMark)
{
    // 25 descriptors, 2 per connection, 15 reserved: room for 5.
    active(4);
    EXPECT_EQ(loop->PerformResourceManagement(0), ACCEPT_CONNECTION);
    active(5);
    EXPECT_EQ(loop->PerformResourceManagement(0), DONT_ACCEPT_CONNECTION);
    EXPECT_TRUE(loop->ReachedHighWaterMark());
    // One notice when the budget is first reached.
    EXPECT_EQ(told(), std::vector<int>{CHILD_MSG_NO_FDS_AVAILABLE});
    // The low mark is 25 - 5 * 2 = 15 descriptors: 8 connections is above.
    active(8);
    EXPECT_EQ(loop->PerformResourceManagement(0), DONT_ACCEPT_CONNECTION);
    // No repeat while still above the low mark.
    EXPECT_TRUE(told().empty());
    active(4);
    EXPECT_EQ(loop->PerformResourceManagement(0), ACCEPT_CONNECTION);
    EXPECT_EQ(told(), std::vector<int>{CHILD_MSG_FDS_AVAILABLE});
    EXPECT_FALSE(loop->ReachedHighWaterMark());
}

TEST_F(ZodProcLoop, PeakThenQuietAsksOnceForReplacement)
{
    MaxFdsPerProcess = 100; /* high 60, low 10 */
    // The loop is rebuilt because its marks come from the budget when it is created.
    loop.reset(FWClassFactory::CreateServiceLoop());
    loop->SetPipes(down[0], up[1]);
    // 31 × 2 = 62 is above the high mark of 60; 6 × 2 = 12 is still above the low mark of 10; 5 ×
    // 2 = 10 reaches it. The second call at 5 sends nothing more.
    active(31);
    loop->HandleMemoryUsage();
    active(6);
    loop->HandleMemoryUsage();
    EXPECT_TRUE(told().empty());
    active(5);
    loop->HandleMemoryUsage();
    loop->HandleMemoryUsage();
    EXPECT_EQ(told(), std::vector<int>{CHILD_MSG_FREE_MEMORY});
}

TEST_F(ZodProcLoop, RefreshRateRetiresAfterOneMore)
{
    tree.proxy().ProxyRefreshRate = 3;
    // With rate 3, a count of 3 is still accepted, and 4 retires the process.
    EXPECT_EQ(loop->PerformResourceManagement(3), ACCEPT_CONNECTION);
    EXPECT_EQ(loop->PerformResourceManagement(4), PROXY_SHUTDOWN);
}

TEST_F(ZodProcLoop, IdleReportOnlyWithoutConnections)
{
    active(1);
    loop->IdleTimeout();
    EXPECT_TRUE(told().empty());
    active(0);
    loop->IdleTimeout();
    EXPECT_EQ(told(), std::vector<int>{CHILD_MSG_IDLE_TIMEOUT});
}

TEST_F(ZodProcLoop, ShutdownOrderWaitsForAnIdleChild)
{
    uint8_t order[3] = {0, 0, PARENT_MSG_SHUTDOWN};
    uint8_t other[3] = {0, 0, 9};
    // An opcode other than shutdown returns 0 and leaves the flag unset.
    ASSERT_EQ(write(down[1], other, 3), 3);
    EXPECT_EQ(loop->HandleMessageFromParent(), 0);
    EXPECT_FALSE(loop->IsToldToShutdown());
    ASSERT_EQ(write(down[1], order, 3), 3);
    EXPECT_EQ(loop->HandleMessageFromParent(), 0);
    EXPECT_TRUE(loop->IsToldToShutdown());
    active(1);
    // The order waits while any connection is active.
    EXPECT_EQ(loop->CheckForShutdown(), DONT_SHUTDOWN);
    active(0);
    EXPECT_EQ(loop->CheckForShutdown(), PROXY_SHUTDOWN);
}

TEST_F(ZodProcLoop, MonitorGoneIsEndOfFile)
{
    // Closing the write end gives end of file, which is reported as -2.
    close(down[1]);
    down[1] = -1;
    EXPECT_EQ(loop->HandleMessageFromParent(), -2);
}

TEST(ZodProcSize, ResidentSizeIsRead)
{
    // Returns the number after the key, and 0 when the key is absent.
    EXPECT_EQ(ParseProcSize("Name:\tx\nVmSize:\t 900000 kB\nVmRSS:\t    1234 kB\n", "VmRSS:"), 1234);
    EXPECT_EQ(ParseProcSize("Name:\tx\n", "VmRSS:"), 0);
    int rss = GetProcSize();
    // Resident size in kB; the bound below is 1024 × 1024 kB.
    EXPECT_GT(rss, 0);
    // Thread stacks count in the virtual size, not in the resident one.
    EXPECT_LT(rss, 1024 * 1024);
}

}  // namespace
