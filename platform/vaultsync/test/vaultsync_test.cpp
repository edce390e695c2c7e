/* vaultsync_test - named locks: one lock per name, mutual exclusion between
 * threads, no recursion, and failures reported instead of deadlocks. */
#include "vaultsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(vaultsync, handles_name_one_lock_per_name)
{
    int a = CreateMutex("vaultsync-test A");
    int a2 = CreateMutex("vaultsync-test A");
    int b = CreateMutex("vaultsync-test B");
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, a2);
    EXPECT_NE(a, b);
    EXPECT_EQ(CreateMutex(nullptr), -1);
    MutexHolder holder("vaultsync-test A");
    EXPECT_EQ(holder.m_hMutex, a);
}

TEST(vaultsync, bad_handles_and_misuse_fail)
{
    EXPECT_EQ(EnterCriticalSection(-1), -1);
    EXPECT_EQ(EnterCriticalSection(1 << 30), -1);
    EXPECT_EQ(LeaveCriticalSection(-1), -1);
    int h = CreateMutex("vaultsync-test misuse");
    EXPECT_EQ(LeaveCriticalSection(h), -1) << "release without holding";
    ASSERT_NE(EnterCriticalSection(h), -1);
    EXPECT_EQ(EnterCriticalSection(h), -1) << "a second take must not deadlock";
    EXPECT_NE(LeaveCriticalSection(h), -1);
}

TEST(vaultsync, handle_and_object_of_one_name_exclude_each_other)
{
    // Many threads increment a plain counter, half through the handle and
    // half through CMutex objects of the same name; a lost update means
    // the two forms did not share one lock.
    const std::string name = "vaultsync-test shared";
    int h = CreateMutex(name.c_str());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            CMutex m;
            ASSERT_TRUE(m.Create(name));
            for (int i = 0; i < 20000; ++i) {
                if (t % 2) {
                    ASSERT_NE(EnterCriticalSection(h), -1);
                    long v = counter;
                    counter = v + 1;
                    ASSERT_NE(LeaveCriticalSection(h), -1);
                } else {
                    ASSERT_TRUE(m.Lock());
                    long v = counter;
                    counter = v + 1;
                    ASSERT_TRUE(m.Unlock());
                }
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(vaultsync, cmutex_lifecycle)
{
    CMutex m;
    EXPECT_FALSE(m.Lock()) << "no lock before Create";
    EXPECT_FALSE(m.Unlock());
    ASSERT_TRUE(m.Create("/var/log/x/Log202601010000.xml"));
    EXPECT_TRUE(m.Lock());
    EXPECT_FALSE(m.Lock()) << "not recursive";
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock());

    // While one object holds the lock, another of the same name waits.
    CMutex other;
    ASSERT_TRUE(other.Create("/var/log/x/Log202601010000.xml"));
    ASSERT_TRUE(m.Lock());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        EXPECT_TRUE(other.Lock());
        got = true;
        other.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(m.Unlock());
    waiter.join();
    EXPECT_TRUE(got.load());

    m.Destroy();
    EXPECT_FALSE(m.Lock());
    m.Destroy();  // twice is harmless
    EXPECT_TRUE(other.Lock());
    EXPECT_TRUE(other.Unlock());
}

}  // namespace
