// Worker threads and the job queue: hand-over order, temporary workers and
// their retirement, ownership of connections after Start(), and a worker
// that survives a connection whose Start() throws.
#include "ConnThreadPool.h"
#include "FWExceptions.h"
#include "ServiceLoop.h"
#include "zod_proc_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using zod::Connection;
using zod::ConnThreadPool;
using zod::JobQueue;
using zod::MaxConnsPerWorkerThread;
using zod::MaxPermThreads;
using zod::MaxThreads;
using zod::ServiceLoop;
using zod::ZOD_IOException;

namespace {

using namespace std::chrono_literals;

/* wait_until - poll a condition for at most five seconds. */
template <class F>
bool wait_until(F f)
{
    // 500 polls 10 ms apart make about five seconds, with one last check after the final sleep.
    for (int i = 0; i < 500; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

/* Gate - blocks connections' Start() until opened. */
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};
    void pass()
    {
        // The count rises before the lock is taken, so tests can wait until a given number of
        // Start calls have reached the gate.
        ++inside;
        std::unique_lock<std::mutex> l(m);
        // The predicate covers a release() that happens before the wait begins, as well as
        // spurious wakeups.
        cv.wait(l, [&] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

class ZodProcPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Four permanent workers out of up to 32, one connection each. The 30-minute idle time
        // keeps temporary workers alive unless a test shortens it.
        MaxThreads = 32;
        MaxPermThreads = 4;
        MaxConnsPerWorkerThread = 1;
        ConnThreadPool::TempIdleMillis = 1800000;
        ServiceLoop::smNewConn.Unbreak();
        // The new-connection semaphore is reset for each test.
        // AcceptLoopBlocksAtFourQueuedPerWorker depends on this high-water mark.
        ServiceLoop::smNewConn.SetHighWaterMark(1);
        ServiceLoop::ConnQ = &queue;
        ScriptConn::live = 0;
    }
    void TearDown() override
    {
        // The pool is destroyed first, while ConnQ still points at this fixture's queue.
        pool.reset();
        ServiceLoop::ConnQ = nullptr;
        ServiceLoop::smNewConn.Unbreak();
    }
    /* submit - the accept loop's order of calls for one connection. */
    void submit(Connection *c)
    {
        // The connection is queued and counted, the pool may grow, and only then is a worker woken
        // by the release.
        queue.QueueRequest(c);
        pool->AdjustConnCnt(1);
        pool->CheckThreads();
        ServiceLoop::smNewConn.Release(1);
    }
    // Declared before the pool, so the configuration is loaded before any pool is built.
    ProcTree tree{"proctest: timeout 30\n"};
    JobQueue queue;
    std::unique_ptr<ConnThreadPool> pool;
};

TEST(ZodProcJobQueue, FirstInFirstOutAndNullWhenEmpty)
{
    JobQueue q;
    EXPECT_EQ(q.GetQueuedRequest(), nullptr);
    // Dummy addresses that are never dereferenced; the queue only stores and returns them.
    auto *a = reinterpret_cast<Connection *>(0x10);
    auto *b = reinterpret_cast<Connection *>(0x20);
    q.QueueRequest(a);
    q.QueueRequest(b);
    EXPECT_EQ(q.GetQueuedRequest(), a);
    EXPECT_EQ(q.GetQueuedRequest(), b);
    EXPECT_EQ(q.GetQueuedRequest(), nullptr);
}

TEST_F(ZodProcPool, FifthBusyConnectionAddsOneTemporaryWorker)
{
    pool = std::make_unique<ConnThreadPool>();
    EXPECT_EQ(pool->GetActiveThreadCnt(), 4);
    Gate gate;
    for (int i = 0; i < 4; ++i)
        submit(new ScriptConn([&] {
            gate.pass();
            return 1;
        }));
    ASSERT_TRUE(wait_until([&] { return gate.inside == 4; }));
    // All four permanent workers are busy inside the gate.
    EXPECT_EQ(pool->GetActiveThreadCnt(), 4);
    submit(new ScriptConn([&] {
        gate.pass();
        return 1;
    }));
    // The fifth connection adds a temporary worker within submit itself, so the count is five
    // immediately afterwards.
    EXPECT_EQ(pool->GetActiveThreadCnt(), 5);
    ASSERT_TRUE(wait_until([&] { return gate.inside == 5; }));
    gate.release();
    // A live count of zero shows the pool deleted each connection whose Start returned 1.
    ASSERT_TRUE(wait_until([&] { return ScriptConn::live == 0; }));
    EXPECT_EQ(pool->GetTotalConnCnt(), 0);
    EXPECT_EQ(pool->GetThreadPeakCnt(), 5);
}

TEST_F(ZodProcPool, MaximumOfTwoMeansTwoPermanentWorkersAndNoMore)
{
    // A maximum below MaxPermThreads (4) limits the permanent workers to two, and the busy
    // connections add none.
    MaxThreads = 2;
    pool = std::make_unique<ConnThreadPool>();
    EXPECT_EQ(pool->GetActiveThreadCnt(), 2);
    Gate gate;
    for (int i = 0; i < 4; ++i)
        submit(new ScriptConn([&] {
            gate.pass();
            return 1;
        }));
    // Only two of the four connections get in; the other two wait in the queue.
    ASSERT_TRUE(wait_until([&] { return gate.inside == 2; }));
    EXPECT_EQ(pool->GetActiveThreadCnt(), 2);
    gate.release();
    ASSERT_TRUE(wait_until([&] { return ScriptConn::live == 0; }));
}

TEST_F(ZodProcPool, IdleTemporaryWorkerRetires)
{
    // With one permanent worker, the second connection gets a temporary worker, which retires
    // after 100 ms idle.
    ConnThreadPool::TempIdleMillis = 100;
    MaxPermThreads = 1;
    pool = std::make_unique<ConnThreadPool>();
    Gate gate;
    submit(new ScriptConn([&] {
        gate.pass();
        return 1;
    }));
    submit(new ScriptConn([&] {
        gate.pass();
        return 1;
    }));
    EXPECT_EQ(pool->GetActiveThreadCnt(), 2);
    ASSERT_TRUE(wait_until([&] { return gate.inside == 2; }));
    gate.release();
    ASSERT_TRUE(wait_until([&] { return pool->GetActiveThreadCnt() == 1; }));
    EXPECT_EQ(pool->GetThreadPeakCnt(), 2);
}

TEST_F(ZodProcPool, ThrowingStartIsDeletedAndTheWorkerServesOn)
{
    MaxThreads = 1;
    pool = std::make_unique<ConnThreadPool>();
    std::atomic<int> served{0};
    // Three kinds of exception: the library's own, a standard one and a non-class value.
    submit(new ScriptConn([]() -> int { throw ZOD_IOException(104, "peer reset"); }));
    submit(new ScriptConn([]() -> int { throw std::runtime_error("broken"); }));
    submit(new ScriptConn([]() -> int { throw 42; }));
    submit(new ScriptConn([&] {
        ++served;
        return 1;
    }));
    // The single worker survives all three, serves the fourth, and every connection is deleted.
    ASSERT_TRUE(wait_until([&] { return served == 1 && ScriptConn::live == 0; }));
    EXPECT_EQ(pool->GetActiveThreadCnt(), 1);
    EXPECT_EQ(pool->GetTotalConnCnt(), 0);
}

TEST_F(ZodProcPool, ZeroFromStartLeavesTheConnectionToItself)
{
    pool = std::make_unique<ConnThreadPool>();
    // Start returning 0 leaves the object undeleted (live stays 1), so the test deletes it itself.
    auto *keep = new ScriptConn([] { return 0; });
    submit(keep);
    ASSERT_TRUE(wait_until([&] { return pool->GetTotalConnCnt() == 0; }));
    EXPECT_EQ(ScriptConn::live, 1);
    delete keep;
}

TEST_F(ZodProcPool, ShutDownWaitsForARunningConnection)
{
    pool = std::make_unique<ConnThreadPool>();
    Gate gate;
    submit(new ScriptConn([&] {
        gate.pass();
        return 1;
    }));
    ASSERT_TRUE(wait_until([&] { return gate.inside == 1; }));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        // ShutDownThreads blocks until the running Start returns, so done stays false while the
        // gate is shut.
        pool->ShutDownThreads();
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done);
    gate.release();
    stopper.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(pool->GetActiveThreadCnt(), 0);
    EXPECT_EQ(ScriptConn::live, 0);
}

TEST_F(ZodProcPool, AcceptLoopBlocksAtFourQueuedPerWorker)
{
    MaxThreads = 1;
    pool = std::make_unique<ConnThreadPool>();
    Gate gate;
    submit(new ScriptConn([&] {
        gate.pass();
        return 1;
    }));
    ASSERT_TRUE(wait_until([&] { return gate.inside == 1; }));
    // With the one worker busy, four more connections are queued without blocking.
    for (int i = 0; i < 4; ++i)
        submit(new ScriptConn([] { return 1; }));
    std::atomic<bool> fifth{false};
    std::thread producer([&] {
        // The fifth submit blocks on its own thread until the gate opens and the worker drains the
        // queue.
        submit(new ScriptConn([] { return 1; }));
        fifth = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fifth);
    gate.release();
    producer.join();
    ASSERT_TRUE(wait_until([&] { return ScriptConn::live == 0; }));
}

}  // namespace
