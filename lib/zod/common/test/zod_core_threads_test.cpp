// Locks, semaphores and threads on real threads: time-outs, broken waits,
// the high-water hand-over and writer preference.
#include "HighWaterSemaphore.h"
#include "MTSafe.h"
#include "RWLock.h"
#include "Semaphore.h"
#include "ThreadRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using zod::Connection;
using zod::HighWaterSemaphore;
using zod::MTSafe;
using zod::RWLock;
using zod::SEM_BROKEN;
using zod::SEM_INFINITE;
using zod::SEM_OK;
using zod::SEM_TIMEOUT;
using zod::Semaphore;
using zod::ThreadRunner;

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

/* Runner - a ThreadRunner running a function. */
class Runner : public ThreadRunner {
public:
    // The wrapper runs any function as the thread body of a ThreadRunner.
    explicit Runner(std::function<void()> fn) : m_fn(std::move(fn)) {}
    void ThreadMain() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

/* elapsed_ms - time taken by fn. */
long elapsed_ms(const std::function<void()> &fn)
{
    // steady_clock is used so that wall-clock changes cannot shorten or stretch the measured time.
    auto t0 = steady_clock::now();
    fn();
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - t0).count());
}

TEST(ZodCoreSemaphore, ZeroTimeoutAndTryReturnAtOnce)
{
    Semaphore s(0);
    // A zero timeout and Try both return SEM_TIMEOUT at once when no unit is free.
    EXPECT_EQ(s.Wait(1, 0), SEM_TIMEOUT);
    EXPECT_EQ(s.Try(), SEM_TIMEOUT);
    s.Release(1);
    EXPECT_EQ(s.Try(), SEM_OK);
    EXPECT_EQ(s.GetCount(), 0);
}

TEST(ZodCoreSemaphore, TimedWaitNeverEndsEarly)
{
    Semaphore s(0);
    for (unsigned long t : {50UL, 250UL, 999UL}) {
        long rc = 0;
        // Each wait must last at least its full timeout, 50, 250 or 999 ms.
        long ms = elapsed_ms([&] { rc = s.Wait(1, t); });
        EXPECT_EQ(rc, SEM_TIMEOUT);
        EXPECT_GE(ms, static_cast<long>(t)) << "wait of " << t << " ms ended early";
    }
}

TEST(ZodCoreSemaphore, PartialWaitGivesUnitsBack)
{
    Semaphore s(2);
    // Asking for 3 units with only 2 free times out, and any units taken during the wait are given
    // back, so the count stays 2.
    EXPECT_EQ(s.Wait(3, 100), SEM_TIMEOUT);
    EXPECT_EQ(s.GetCount(), 2);
}

TEST(ZodCoreSemaphore, ReleaseWakesWaiter)
{
    Semaphore s(0);
    std::atomic<long> rc{-1};
    std::thread t([&] { rc = s.Wait(1, SEM_INFINITE); });
    std::this_thread::sleep_for(50ms);
    // After 50 ms the waiter must still be blocked.
    EXPECT_EQ(rc.load(), -1);
    s.Release(1);
    t.join();
    EXPECT_EQ(rc.load(), SEM_OK);
    EXPECT_EQ(s.GetCount(), 0);
}

TEST(ZodCoreSemaphore, BreakReleasesAllWaiters)
{
    Semaphore s(0);
    std::atomic<int> broken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            if (s.Wait(1, SEM_INFINITE) == SEM_BROKEN)
                ++broken;
        });
    std::this_thread::sleep_for(50ms);
    s.BreakSemaphore();
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(broken.load(), 4);
    // Once broken, a wait on an empty semaphore fails at once despite its 1000 ms timeout.
    EXPECT_EQ(s.Wait(1, 1000), SEM_BROKEN);  // empty: fails at once
    s.Release(1);
    EXPECT_EQ(s.Wait(1, 0), SEM_OK);  // positive: still succeeds
    s.Unbreak();
    // After Unbreak the semaphore behaves normally again and a zero-timeout wait times out.
    EXPECT_EQ(s.Wait(1, 0), SEM_TIMEOUT);
}

TEST(ZodCoreHighWater, ProducerBlocksAtMark)
{
    // The first argument is the high-water mark and the second the starting count. At count 1 with
    // mark 1 another Release blocks, and here it times out.
    HighWaterSemaphore s(1, 0);
    EXPECT_EQ(s.Release(1, 0), SEM_OK);
    EXPECT_EQ(s.Release(1, 50), SEM_TIMEOUT);
    EXPECT_EQ(s.GetCount(), 1);

    std::atomic<long> rc{-1};
    std::thread producer([&] { rc = s.Release(1, SEM_INFINITE); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rc.load(), -1);
    // Taking one unit drops the count below the mark, which lets the blocked producer finish, so
    // the count is back at 1.
    EXPECT_EQ(s.Wait(1, 0), SEM_OK);
    producer.join();
    EXPECT_EQ(rc.load(), SEM_OK);
    EXPECT_EQ(s.GetCount(), 1);
}

TEST(ZodCoreHighWater, ReleaseZeroWaitsForDrain)
{
    HighWaterSemaphore s(2, 1);
    // Release(0) returns as soon as the count is below the mark. Count 1 with mark 2 passes at
    // once; count 2 would block until a consumer drains one unit.
    EXPECT_EQ(s.Release(0, 0), SEM_OK);
    EXPECT_EQ(s.GetCount(), 1);
    s.Release(1);
    EXPECT_EQ(s.Release(0, 20), SEM_TIMEOUT);
    std::thread consumer([&] {
        std::this_thread::sleep_for(30ms);
        s.Wait(1);
    });
    EXPECT_EQ(s.Release(0, SEM_INFINITE), SEM_OK);
    consumer.join();
}

TEST(ZodCoreHighWater, BreakReleasesProducers)
{
    HighWaterSemaphore s(1, 1);
    std::atomic<long> rc{-1};
    std::thread producer([&] { rc = s.Release(2, SEM_INFINITE); });
    std::this_thread::sleep_for(50ms);
    // Breaking wakes the blocked producer with SEM_BROKEN and adds nothing to the count.
    s.BreakSemaphore();
    producer.join();
    EXPECT_EQ(rc.load(), SEM_BROKEN);
    EXPECT_EQ(s.GetCount(), 1);
}

// The main thread holds a shared lock while a writer waits for it. A reader arriving after the
// writer must wait until the writer is done, so it sees stage 2.
TEST(ZodCoreRWLock, WaitingWriterStopsNewReaders)
{
    RWLock rw;
    std::atomic<int> stage{0};
    std::atomic<bool> announcing{false};
    rw.SharedStart();
    std::thread writer([&] {
        announcing = true;
        rw.ExclStart();
        stage = 1;
        std::this_thread::sleep_for(30ms);
        stage = 2;
        rw.ExclFinish();
    });
    // The test waits until the writer thread has started, then sleeps so it reaches ExclStart
    // before the new reader comes.
    while (!announcing)
        std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the writer now waits for us
    std::atomic<int> seenByReader{-1};
    std::thread reader([&] {
        rw.SharedStart();
        seenByReader = stage.load();
        rw.SharedFinish();
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(seenByReader.load(), -1);  // blocked behind the writer
    rw.SharedFinish();
    writer.join();
    reader.join();
    EXPECT_EQ(seenByReader.load(), 2);
}

// A thread started by StartThread gets its own holder, not main's, and a log context set there
// stays in that thread.
TEST(ZodCoreThread, RunnerGetsItsOwnHolder)
{
    MTSafe *mainHolder = MTSafe::Current();
    std::atomic<MTSafe *> seen{nullptr};
    Runner r([&] {
        seen = MTSafe::Bound();
        ThreadRunner::SetActiveLogContext(reinterpret_cast<Connection *>(0x10));
        EXPECT_EQ(ThreadRunner::GetActiveLogContext(), reinterpret_cast<Connection *>(0x10));
    });
    r.StartThread();
    r.Join();
    EXPECT_NE(seen.load(), nullptr);
    EXPECT_NE(seen.load(), mainHolder);
    EXPECT_EQ(ThreadRunner::GetActiveLogContext(), nullptr);
}

}  // namespace
