// Asynchronous I/O with real I/O threads: thread choice, completions,
// re-armed reads, inactivity timeouts that delete their connection, and
// the pending counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "AsyncIO.h"
#include "Connection.h"
#include "TCPStream.h"
#include "zod_conn_fixture.h"
#include "zod_core_events.h"

using evrep::ErrorMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AsyncIO;
using zod::AsyncThreadPool;
using zod::CfgIOThreads;
using zod::Connection;
using zod::MaxIOThreads;
using zod::TCPStream;

using namespace zodconn_test;

namespace {

/* WaitUntil - poll pred for at most seconds. */
template <class Pred>
bool WaitUntil(Pred pred, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

/* PoolOf - a pool built with the given globals. */
std::unique_ptr<AsyncThreadPool> PoolOf(int maxThreads, int cfgThreads)
{
    MaxIOThreads = maxThreads;
    CfgIOThreads = cfgThreads;
    auto pool = std::make_unique<AsyncThreadPool>();
    MaxIOThreads = 0;
    CfgIOThreads = 0;
    return pool;
}

TEST(ZodConnAsync, PoolSizeAndThreadChoice)
{
    Proc();
    const struct {
        int max, cfg, expect;
    } sizes[] = {{0, 2, 0}, {4, 2, 2}, {4, 6, 4}, {4, 0, 4}};
    for (auto &row : sizes) {
        auto pool = PoolOf(row.max, row.cfg);
        EXPECT_EQ(pool->GetThreadCnt(), row.expect) << row.max << "/" << row.cfg;
        if (row.expect == 0) {
            EXPECT_EQ(pool->GetThread(), nullptr);
        }
    }
    // Idle threads: ties go to the later index, starting from the last choice.
    auto pool = PoolOf(3, 0);
    AsyncIO *first = pool->GetThread();
    AsyncIO *second = pool->GetThread();
    AsyncIO *third = pool->GetThread();
    // Thread 2 first, then thread 1, then thread 2 again (0 never wins a
    // tie against a later index).
    EXPECT_NE(first, second);
    EXPECT_EQ(third, first);
}

// What an EchoConn did, kept by the test: the connection deletes itself on
// its I/O thread, so the test reads these, never the connection's members.
struct EchoCounts {
    std::atomic<int> reads{0}, writes{0}, gone{0};
};

// A protocol connection over one client stream: echoes what it reads.
class EchoConn : public Connection {
public:
    EchoConn(AsyncIO *thread, int fd, EchoCounts *counts) : stream(new TCPStream(fd)), counts_(counts)
    {
        SetAsyncThread(thread);
        stream->SetConnection(this);
        stream->SetREventId(1);
        stream->SetWEventId(2);
    }
    ~EchoConn() override
    {
        delete stream;
        ++counts_->gone;
    }
    int Start() override
    {
        stream->AsyncRecvData(buf, sizeof buf, nullptr, 0, this);
        return 0;
    }
    void IOComplete(int eventId, int bytes, int error, void *handler) override
    {
        EXPECT_EQ(handler, this);
        if (eventId == 1 && bytes > 0 && error == 0) {
            ++counts_->reads;
            // Re-armed from the completion: the stream is already set up.
            stream->AsyncSendData(buf, static_cast<unsigned>(bytes), nullptr, 0, this);
        } else if (eventId == 2 && error == 0) {
            ++counts_->writes;
            stream->AsyncRecvData(buf, sizeof buf, nullptr, 0, this);
        } else {
            // End of data or a failed transfer: the connection ends itself on its I/O thread,
            // the one thread that may still touch its streams.
            Close();
            delete this;
        }
    }
    TCPStream *stream;
    char buf[64];

private:
    EchoCounts *counts_;
};

TEST(ZodConnAsync, CompletionsOnTwoIOThreads)
{
    SetProxyTimeouts(30, 5);
    auto pool = PoolOf(2, 2);
    Listener l;
    std::vector<int> clients;
    std::vector<AsyncIO *> threads;
    EchoCounts counts[4];  // the connections delete themselves at end of data
    for (int i = 0; i < 4; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        auto a = Loopback(l.port);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        clients.push_back(c);
        AsyncIO *t = pool->GetThread();
        threads.push_back(t);
        EXPECT_EQ((new EchoConn(t, l.AcceptOne(), &counts[i]))->Start(), 0);
        t->IOWakeUp();  // as the worker does after Start returns 0
    }
    // The four connections were spread over both threads.
    EXPECT_NE(threads[0], threads[1]);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < clients.size(); ++i) {
            std::string msg = "ping" + std::to_string(i) + "-" + std::to_string(round);
            ASSERT_EQ(write(clients[i], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
            char back[64];
            pollfd p{clients[i], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "no echo on connection " << i;
            ssize_t n = read(clients[i], back, sizeof back);
            EXPECT_EQ(std::string(back, n > 0 ? static_cast<size_t>(n) : 0), msg);
        }
    }
    for (EchoCounts &c : counts) {
        EXPECT_TRUE(WaitUntil([&] { return c.writes.load() == 3; }, 10));
        EXPECT_EQ(c.reads.load(), 3);
    }
    // End of data completes the pending read with 0 bytes.
    for (int c : clients)
        close(c);
    EXPECT_TRUE(WaitUntil(
        [&] { return counts[0].gone + counts[1].gone + counts[2].gone + counts[3].gone == 4; }, 10));
}

TEST(ZodConnAsync, SecondReadWhilePendingIsIgnored)
{
    SetProxyTimeouts(30, 5);
    auto pool = PoolOf(1, 0);
    Listener l;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    auto a = Loopback(l.port);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    AsyncIO *t = pool->GetThread();
    EchoCounts counts;
    auto *conn = new EchoConn(t, l.AcceptOne(), &counts);
    conn->Start();
    char other[8];
    conn->stream->AsyncRecvData(other, sizeof other, nullptr, 0, conn);  // ignored
    t->IOWakeUp();
    ASSERT_EQ(write(c, "abc", 3), 3);
    char back[8];
    pollfd p{c, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(read(c, back, sizeof back), 3);
    EXPECT_TRUE(WaitUntil([&] { return counts.writes.load() == 1; }, 10));
    EXPECT_EQ(counts.reads.load(), 1);
    close(c);
    EXPECT_TRUE(WaitUntil([&] { return counts.gone.load() == 1; }, 10));
}

// A connection whose read never completes is timed out within "timeout"
// plus one ageing period, and its default timeout deletes it on the I/O
// thread without deadlocking on the timer lock.
TEST(ZodConnAsync, IdleConnectionTimesOutAndIsDeleted)
{
    SetProxyTimeouts(2, 2);
    auto pool = PoolOf(2, 0);
    Listener l;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    auto a = Loopback(l.port);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EchoCounts counts;
    AsyncIO *t = pool->GetThread();
    auto *conn = new EchoConn(t, l.AcceptOne(), &counts);  // owned by its timeout from here
    // A second stream of the same connection with a pending read: the
    // connection still stands once in the timer list.
    int c2 = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    auto *extra = new TCPStream(l.AcceptOne());
    extra->SetConnection(conn);
    char extraBuf[8];
    conn->Start();
    extra->AsyncRecvData(extraBuf, sizeof extraBuf, nullptr, 0, conn);
    t->IOWakeUp();
    EXPECT_TRUE(WaitUntil([&] { return conn->GetAsyncCnt() == 2; }, 5));
    EXPECT_EQ(t->ListedConnections(), 1u);
    delete extra;  // gives its in-use record to the I/O thread
    EXPECT_EQ(conn->GetAsyncCnt(), 1);
    // Still listed; the timer lock taken here also orders the reads of conn
    // above before its deletion by the timeout.
    EXPECT_EQ(t->ListedConnections(), 1u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return counts.gone.load() == 1; }, 2 + 10 + 8));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 1.5);
    EXPECT_EQ(t->ListedConnections(), 0u);
    // The thread still serves after the timeout.
    close(c);
    close(c2);
    SetProxyTimeouts(30, 5);
    int c3 = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c3, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EchoCounts laterCounts;
    auto *later = new EchoConn(t, l.AcceptOne(), &laterCounts);
    later->Start();
    t->IOWakeUp();
    ASSERT_EQ(write(c3, "hi", 2), 2);
    EXPECT_TRUE(WaitUntil([&] { return laterCounts.writes.load() == 1; }, 10));
    close(c3);
    EXPECT_TRUE(WaitUntil([&] { return laterCounts.gone.load() == 1; }, 10));
}

// A listening stream accepts through its I/O thread and hands the new
// stream to the connection's AcceptComplete.
class AcceptConn : public Connection {
public:
    void AcceptComplete(int eventId, int error, TCPStream *s, sockaddr *, unsigned int *len) override
    {
        event = eventId;
        err = error;
        addrLen = len ? *len : 0;
        accepted.reset(s);
        done = true;
    }
    std::unique_ptr<TCPStream> accepted;
    int event = -1, err = -1;
    unsigned int addrLen = 0;
    std::atomic<bool> done{false};
};

TEST(ZodConnAsync, AcceptCompletesOnTheIOThread)
{
    SetProxyTimeouts(30, 5);
    auto pool = PoolOf(1, 0);
    auto *conn = new AcceptConn();
    conn->SetAsyncThread(pool->GetThread());
    auto *server = new TCPStream();
    server->CreateSocket(false);
    server->SetConnection(conn);
    server->SetREventId(9);
    auto a = Loopback();
    server->Bind(reinterpret_cast<sockaddr *>(&a), sizeof a);
    server->Listen(4);
    unsigned int len = sizeof a;
    server->GetSockName(reinterpret_cast<sockaddr *>(&a), &len);
    sockaddr_in peer;
    unsigned int peerLen = sizeof peer;
    EXPECT_EQ(server->AsyncAccept(reinterpret_cast<sockaddr *>(&peer), &peerLen), 0);
    conn->GetAsyncThread()->IOWakeUp();
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_TRUE(WaitUntil([&] { return conn->done.load(); }, 10));
    EXPECT_EQ(conn->event, 9);
    EXPECT_EQ(conn->err, 0);
    ASSERT_TRUE(conn->accepted);
    EXPECT_EQ(conn->addrLen, sizeof(sockaddr_in));
    EXPECT_EQ(conn->accepted->GetConnection(), nullptr);
    // Accepts do not count as load, and the accept is no longer pending.
    EXPECT_EQ(conn->GetAsyncThread()->GetRWConnCnt(), 0);
    EXPECT_EQ(conn->GetAsyncCnt(), 0);
    delete server;
    delete conn;
    close(c);
}

TEST(ZodConnAsync, PendingCountsNeverGoNegative)
{
    Proc();
    clear_events();
    int saved = ErrorMode;
    ErrorMode = 1;
    Connection conn;
    EXPECT_EQ(conn.AdjustAsyncCnt(-1), 0);
    EXPECT_EQ(conn.GetAsyncCnt(), 0);
    EXPECT_EQ(conn.AdjustAsyncCnt(2), 2);
    TCPStream s;
    EXPECT_EQ(s.AdjustAsyncCnt(-1), 0);
    ErrorMode = saved;
    auto events = seen_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, EVENT_SYS_ERROR);
    EXPECT_EQ(events[0].reason, Reason_Range);
    EXPECT_EQ(events[0].location, "AsyncIOHelp::AdjustAsyncCnt");
    EXPECT_EQ(events[1].location, "IOStreamCommon::AdjustAsyncCnt");
    EXPECT_EQ(events[1].attribute, "AsyncCnt");
    conn.AdjustAsyncCnt(-2);
}

}  // namespace
