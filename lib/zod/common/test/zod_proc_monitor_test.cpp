// The monitor's side of the pipe protocol and its child-count policy,
// with pipes standing in for children: whole messages from split reads,
// payloads discarded, end of file dropping a child, the shutdown order
// only to surplus children, and the cap derived from "max-connections".
#include "ProxyMonitor.h"
#include "ServiceLoop.h"
#include "zod_proc_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using zod::CHILD_MSG_FDS_AVAILABLE;
using zod::CHILD_MSG_FREE_MEMORY;
using zod::CHILD_MSG_IDLE_TIMEOUT;
using zod::CHILD_MSG_NO_FDS_AVAILABLE;
using zod::CHILD_MSG_SHUTDOWN;
using zod::ChildData;
using zod::FWClassFactory;
using zod::MaxFdsPerConnection;
using zod::MaxFdsPerProcess;
using zod::PARENT_MSG_SHUTDOWN;
using zod::ProxyMonitor;
using zod::ServiceLoop;

namespace {

/* FakeChild - the child's ends of one record's pipes. */
struct FakeChild {
    // The record handed to the monitor; find() locates the child by comparing this pointer against
    // the monitor's list.
    ChildData *record;
    int toMonitor;   /* the child writes here */
    int fromMonitor; /* the child reads here */
};

int g_forks = 0;
// Counts each call in g_forks and returns a distinct positive number (900001, 900002, ...), so
// tests can compare how many children the monitor tried to add.
int fake_fork()
{
    ++g_forks;
    return 900000 + g_forks; /* always the monitor's side */
}

class ZodProcMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cap cases depend on these two values. Their expectations fit 920 / 4 = 230
        // connections per child: 1000 connections reach the cap at five children, and 200 at one
        // child, which accept-count 2 raises to two.
        MaxFdsPerConnection = 4;
        MaxFdsPerProcess = 920;
        // Two tests set shutdown to 1, so it is cleared here and no earlier test's value carries
        // over.
        ServiceLoop::shutdown = 0;
        g_forks = 0;
        // With the hook in place, each child the monitor adds shows up in g_forks.
        ProxyMonitor::ForkHook = fake_fork;
    }
    void TearDown() override
    {
        ProxyMonitor::ForkHook = nullptr;
        // Each fake child's two ends belong to the test, not the monitor, so they are closed here.
        for (auto &c : kids) {
            close(c.toMonitor);
            close(c.fromMonitor);
        }
        MaxFdsPerConnection = 2;
    }
    /* start - a monitor over the table, with n fake children. */
    void start(const std::string &rules, int n)
    {
        // The table is built before the monitor because the monitor reads accept-count when it is
        // constructed: AcceptCountRule checks the child count with no children added.
        tree = std::make_unique<ProcTree>(rules);
        monitor = std::make_unique<ProxyMonitor>();
        for (int i = 0; i < n; ++i)
            add_child();
    }
    FakeChild &add_child()
    {
        // The read pipe carries child-to-monitor messages, and the write pipe carries
        // monitor-to-child orders.
        auto *cd = new ChildData();
        EXPECT_EQ(pipe(cd->GetReadPipe()), 0);
        EXPECT_EQ(pipe(cd->GetWritePipe()), 0);
        // The test keeps the child's ends: the write end of the read pipe and the read end of the
        // write pipe.
        FakeChild c{cd, cd->GetReadPipe()[1], cd->GetWritePipe()[0]};
        // The record's copies of the child's ends are set to -1, so the record holds only the
        // monitor's two ends.
        cd->GetReadPipe()[1] = -1;
        cd->GetWritePipe()[0] = -1;
        // Non-blocking, so orders() stops with -1 once the pipe is drained instead of waiting on
        // an open writer.
        fcntl(c.fromMonitor, F_SETFL, O_NONBLOCK);
        monitor->AdoptChild(cd);
        kids.push_back(c);
        // The reference points into kids, so a later add_child may invalidate it; the tests index
        // kids again after adding.
        return kids.back();
    }
    ProxyMonitor::iterator find(ChildData *cd)
    {
        // A linear search by pointer; it returns end() once HandleMessage has dropped the child.
        auto &l = monitor->Children();
        for (auto it = l.begin(); it != l.end(); ++it)
            if (*it == cd)
                return it;
        return l.end();
    }
    void send(FakeChild &c, std::initializer_list<uint8_t> bytes)
    {
        std::vector<uint8_t> b(bytes);
        ASSERT_EQ(write(c.toMonitor, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    /* handle - one HandleMessage for c. */
    void handle(FakeChild &c)
    {
        // HandleMessage is given the child's position in the list, and on end of file the child
        // disappears from that list.
        auto it = find(c.record);
        ASSERT_NE(it, monitor->Children().end());
        monitor->HandleMessage(it);
    }
    /* orders - the messages the monitor wrote to c. */
    std::vector<uint8_t> orders(FakeChild &c)
    {
        std::vector<uint8_t> out;
        uint8_t b[64];
        ssize_t n;
        // Reading stops at 0 or at -1 (nothing left while the monitor's end is still open).
        while ((n = read(c.fromMonitor, b, sizeof b)) > 0)
            out.insert(out.end(), b, b + n);
        return out;
    }

    std::unique_ptr<ProcTree> tree;
    std::unique_ptr<ProxyMonitor> monitor;
    std::vector<FakeChild> kids;
};

TEST_F(ZodProcMonitor, AcceptCountRule)
{
    struct Case {
        const char *rules;
        int children;
    } cases[] = {{"proctest: timeout 5\n", 1},
                 {"proctest: accept-count 3\n", 3},
                 {"proctest: accept-count 0\n", 1},
                 {"proctest: accept-count 2 3\n", 1}};
    // The expected counts: no accept-count gives one child, 3 gives three, and 0 or two arguments
    // both fall back to one.
    for (const Case &c : cases) {
        start(c.rules, 0);
        EXPECT_EQ(monitor->GetNumProxyChildren(), c.children) << c.rules;
        // The monitor is dropped before the table it was configured from, and each case gets a
        // fresh ProcTree.
        monitor.reset();
        tree.reset();
    }
}

TEST_F(ZodProcMonitor, CapFromMaxConnections)
{
    struct Case {
        const char *rules;
        int children; /* children present */
        bool reached;
    } cases[] = {
        {"proctest: accept-count 1\nproctest: max-connections 1000\n", 4, false},
        {"proctest: accept-count 1\nproctest: max-connections 1000\n", 5, true},
        {"proctest: accept-count 2\nproctest: max-connections 200\n", 1, false},
        {"proctest: accept-count 2\nproctest: max-connections 200\n", 2, true},
        {"proctest: accept-count 2\n", 2, true},
        {"proctest: accept-count 1\nproctest: max-connections 1 2\n", 1, true},
    };
    for (const Case &c : cases) {
        start(c.rules, c.children);
        EXPECT_EQ(monitor->ReachedMaxConnections(), c.reached) << c.rules << c.children;
        monitor.reset();
        tree.reset();
        // TearDown only closes what is left in kids at the end, so each case closes and clears its
        // own children.
        for (auto &k : kids) {
            close(k.toMonitor);
            close(k.fromMonitor);
        }
        kids.clear();
    }
}

TEST_F(ZodProcMonitor, SplitHeaderAndPayloadAreReadWhole)
{
    start("proctest: accept-count 1\n", 1);
    FakeChild &c = kids[0];
    // The header is three bytes, a big-endian length and then an opcode; here it is sent in two
    // pieces (0, then 5 and NO_FDS), followed by five payload bytes split 2 + 3.
    send(c, {0});
    send(c, {5, CHILD_MSG_NO_FDS_AVAILABLE, 'a', 'b'});
    send(c, {'c', 'd', 'e'});
    // A second message follows at once, so if the first HandleMessage left any of the five payload
    // bytes unread, the second would misread its header.
    send(c, {0, 0, CHILD_MSG_FDS_AVAILABLE});
    // The first call must assemble the whole header and discard the payload, leaving the
    // FDS_AVAILABLE message intact.
    handle(c);
    EXPECT_TRUE(c.record->FdsAreExhausted());
    // With accept-count 1 and no max-connections the cap is one child, which is already present.
    EXPECT_EQ(g_forks, 0); /* the cap is accept-count: nothing added */
    handle(c);
    EXPECT_FALSE(c.record->FdsAreExhausted());
}

TEST_F(ZodProcMonitor, UnknownOpcodesChangeNothing)
{
    start("proctest: accept-count 1\n", 1);
    // PARENT_MSG_SHUTDOWN is an order sent to children; arriving from a child it is handled like
    // the unknown opcode 9.
    send(kids[0], {0, 0, PARENT_MSG_SHUTDOWN});
    send(kids[0], {0, 0, 9});
    handle(kids[0]);
    handle(kids[0]);
    // Neither message changed the list, the flag or the orders written to the child.
    EXPECT_EQ(monitor->Children().size(), 1u);
    EXPECT_FALSE(kids[0].record->FdsAreExhausted());
    EXPECT_TRUE(orders(kids[0]).empty());
}

TEST_F(ZodProcMonitor, EndOfFileDropsTheChild)
{
    start("proctest: accept-count 2\n", 2);
    // Closing the child's write end gives the monitor end of file. Putting a /dev/null descriptor
    // in its place means TearDown closes a descriptor the test owns, not a number that may have
    // been reused.
    close(kids[0].toMonitor);
    kids[0].toMonitor = open("/dev/null", O_RDONLY);
    handle(kids[0]);
    ASSERT_EQ(monitor->Children().size(), 1u);
    EXPECT_EQ(monitor->Children().front(), kids[1].record);
}

TEST_F(ZodProcMonitor, NoDescriptorsAddsAChildWithinTheCap)
{
    // The cap is five children here, so a child short of descriptors causes one more to be added.
    start("proctest: accept-count 1\nproctest: max-connections 1000\n", 1);
    send(kids[0], {0, 0, CHILD_MSG_NO_FDS_AVAILABLE});
    handle(kids[0]);
    EXPECT_EQ(g_forks, 1);
    EXPECT_EQ(monitor->Children().size(), 2u);
}

TEST_F(ZodProcMonitor, IdleChildIsToldToLeaveOnlyWhenSurplus)
{
    start("proctest: accept-count 2\n", 2);
    // With accept-count 2 and two children, neither child is surplus, so an idle report gets no
    // order.
    send(kids[0], {0, 0, CHILD_MSG_IDLE_TIMEOUT});
    handle(kids[0]);
    EXPECT_TRUE(orders(kids[0]).empty());

    // A third child makes one surplus, so the same idle report now gets the three-byte shutdown
    // order.
    add_child();
    send(kids[0], {0, 0, CHILD_MSG_IDLE_TIMEOUT});
    handle(kids[0]);
    EXPECT_EQ(orders(kids[0]), (std::vector<uint8_t>{0, 0, PARENT_MSG_SHUTDOWN}));
    EXPECT_TRUE(kids[0].record->AlreadyToldToShutdown());
    /* One told already: the others are no longer surplus. */
    send(kids[1], {0, 0, CHILD_MSG_IDLE_TIMEOUT});
    handle(kids[1]);
    EXPECT_TRUE(orders(kids[1]).empty());
}

TEST_F(ZodProcMonitor, NobodyLeavesWhileAChildIsShortOfDescriptors)
{
    start("proctest: accept-count 1\n", 2);
    // A child out of descriptors blocks the shutdown order, even though two children exceed
    // accept-count 1.
    kids[1].record->SetFdsExhausted(true);
    send(kids[0], {0, 0, CHILD_MSG_IDLE_TIMEOUT});
    handle(kids[0]);
    EXPECT_TRUE(orders(kids[0]).empty());
}

TEST_F(ZodProcMonitor, FreeMemoryReplacesTheAskerWithinTheCap)
{
    // The cap is five, so a replacement is forked for the child that asked to free memory.
    start("proctest: accept-count 1\nproctest: max-connections 1000\n", 1);
    send(kids[0], {0, 0, CHILD_MSG_FREE_MEMORY});
    handle(kids[0]);
    EXPECT_EQ(g_forks, 1);
    // The asker itself is then told to shut down.
    EXPECT_EQ(orders(kids[0]), (std::vector<uint8_t>{0, 0, PARENT_MSG_SHUTDOWN}));
}

TEST_F(ZodProcMonitor, AfterShutdownTheLoopEndsWithItsLastChild)
{
    start("proctest: accept-count 2\nproctest: max-connections 1000\n", 2);
    // Both shutdown tests give the monitor a service loop before setting ServiceLoop::shutdown.
    monitor->SetServiceLoop(FWClassFactory::CreateServiceLoop());
    ServiceLoop::shutdown = 1;
    // After shutdown, the NO_FDS message must not add a child (g_forks stays 0), and each child's
    // CHILD_MSG_SHUTDOWN and end of file drop it.
    send(kids[0], {0, 0, CHILD_MSG_NO_FDS_AVAILABLE});
    send(kids[0], {0, 0, CHILD_MSG_SHUTDOWN});
    send(kids[1], {0, 0, CHILD_MSG_SHUTDOWN});
    // Queued messages stay in the pipe after the write end is closed, so the monitor reads them
    // first and then reaches end of file.
    for (auto &k : kids) {
        close(k.toMonitor);
        k.toMonitor = open("/dev/null", O_RDONLY);
    }
    // MonitorChildren returns here once the list is empty.
    monitor->MonitorChildren();
    EXPECT_TRUE(monitor->Children().empty());
    EXPECT_EQ(g_forks, 0);
    ServiceLoop::shutdown = 0;
}

TEST_F(ZodProcMonitor, NoExtraChildrenAfterShutdown)
{
    // With one child below a cap of five, ReachedMaxConnections still reports true once shutdown
    // is set.
    start("proctest: accept-count 1\nproctest: max-connections 1000\n", 1);
    monitor->SetServiceLoop(FWClassFactory::CreateServiceLoop());
    ServiceLoop::shutdown = 1;
    EXPECT_TRUE(monitor->ReachedMaxConnections());
    ServiceLoop::shutdown = 0;
}

}  // namespace
