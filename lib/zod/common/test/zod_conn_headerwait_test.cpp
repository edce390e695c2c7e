// The service loop's wait for a client's first header: what it reads and
// puts back, when it hands a connection on, its deadline and its limits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "Connection.h"
#include "CoreEvents.h"
#include "HeaderWait.h"
#include "IdleReturn.h"
#include "ProxyGlobals.h"
#include "TCPStream.h"
#include "zod_conn_fixture.h"
#include "zod_core_events.h"

using evrep::ErrorMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::Connection;
using zod::DefaultHeaderTimeout;
using zod::HeaderWait;
using zod::IdleReturn;
using zod::TCPStream;

using namespace zodconn_test;

namespace {

int deleted = 0;

// A protocol whose header ends at an empty line ("\n\n").
class LineConn : public Connection {
public:
    explicit LineConn(size_t limit = 1024) : limit_(limit) {}
    ~LineConn() override { ++deleted; }
    bool WaitsForClientHeader() const override { return true; }
    size_t ClientHeaderEnd(const char *data, size_t len, size_t) const override
    {
        std::string s(data, len);
        size_t at = s.find("\n\n");
        return at == std::string::npos ? 0 : at + 2;
    }
    size_t ClientHeaderLimit() const override { return limit_; }

private:
    size_t limit_;
};

// One accepted loopback connection: the client's socket and the proxy's
// connection over the accepted one.
struct Pair {
    int client = -1;
    TCPStream *stream = nullptr;
    Connection *conn = nullptr;
    Pair(Listener &l, Connection *c) : conn(c)
    {
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(l.port);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        auto owned = std::make_unique<TCPStream>(l.AcceptOne());
        stream = owned.get();
        conn->SetSrcStream(std::move(owned));
    }
    ~Pair() { close(client); }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    void Send(const std::string &s)
    {
        ASSERT_EQ(send(client, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    /* Read - what the worker's reads return, until want bytes or end. */
    std::string Read(size_t want)
    {
        std::string out;
        char buf[64];
        while (out.size() < want) {
            unsigned got = 0;
            if (stream->RecvData(buf, sizeof buf < want - out.size() ? sizeof buf : want - out.size(), &got,
                                 0) != 0 ||
                got == 0)
                break;
            out.append(buf, got);
        }
        return out;
    }
    /* ClientSeesEnd - the proxy side closed the connection. */
    bool ClientSeesEnd()
    {
        pollfd p = {client, POLLIN, 0};
        char c;
        return poll(&p, 1, 10000) == 1 && recv(client, &c, 1, 0) <= 0;
    }
};

/* serve_once - wait until something is ready to read, then serve it. */
std::vector<Connection *> serve_once(HeaderWait &w)
{
    std::vector<Connection *> ready;
    pollfd p = {w.GetFd(), POLLIN, 0};
    if (poll(&p, 1, 10000) == 1)
        w.Serve(ready);
    return ready;
}

/* serve_until - serve the wait until a connection was handed on. */
std::vector<Connection *> serve_until(HeaderWait &w)
{
    std::vector<Connection *> ready;
    for (int rounds = 0; ready.empty() && rounds < 100; ++rounds)
        ready = serve_once(w);
    return ready;
}

class ZodConnHeaderWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        Proc().ProxyHeaderTimeout = DefaultHeaderTimeout;
        ErrorMode = 1;
        deleted = 0;
        clear_events();
    }
    void TearDown() override { Proc().ProxyHeaderTimeout = DefaultHeaderTimeout; }
    Listener l;
};

TEST_F(ZodConnHeaderWait, HandsOnAtTheHeadersEndAndPutsBackOnlyTheHeader)
{
    struct Case {
        const char *name;
        std::vector<std::string> pieces;  // sent one after the other, then the end
        size_t limit;
        std::string putBack;  // what the worker reads first
        std::string rest;     // what it reads from the socket after it
    } cases[] = {
        {"whole, with a body", {"HEAD\n\nBODY"}, 1024, "HEAD\n\n", "BODY"},
        {"in pieces", {"HE", "AD\n", "\nX"}, 1024, "HEAD\n\n", "X"},
        {"end of file first", {"HE"}, 1024, "HE", ""},
        {"past the limit", {"0123456789"}, 8, "01234567", "89"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeaderWait w(16, 1 << 20);
        Pair p(l, new LineConn(c.limit));
        ASSERT_TRUE(w.Add(p.conn));
        for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            p.Send(c.pieces[i]);
            // Not yet: the wait keeps it while the header is incomplete.
            EXPECT_TRUE(serve_once(w).empty());
        }
        p.Send(c.pieces.back());
        shutdown(p.client, SHUT_WR);
        std::vector<Connection *> ready = serve_until(w);
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0], p.conn);
        EXPECT_EQ(w.Size(), 0u);
        EXPECT_EQ(w.Bytes(), 0u);
        EXPECT_EQ(p.stream->PutBackSize(), c.putBack.size());
        EXPECT_EQ(p.Read(1000), c.putBack + c.rest);
        delete p.conn;
    }
    EXPECT_EQ(deleted, 4);
}

TEST_F(ZodConnHeaderWait, AnIncompleteHeaderEndsAtItsDeadlineWithItsEvent)
{
    Proc().ProxyHeaderTimeout = 1;
    HeaderWait w(16, 1 << 20);
    Pair slow(l, new LineConn());
    ASSERT_TRUE(w.Add(slow.conn));
    slow.Send("GET / HT");
    EXPECT_TRUE(serve_once(w).empty());
    long due = w.MillisToDeadline();
    EXPECT_GE(due, 0);
    EXPECT_LE(due, 1001);
    // Wait as the service loop does: for the descriptor or the deadline.
    while (w.Size() > 0) {
        pollfd p = {w.GetFd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(w.MillisToDeadline()));
        w.Expire();
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(slow.ClientSeesEnd());
    bool found = false;
    for (const SeenEvent &e : seen_events())
        found = found ||
                (e.id == EVENT_CONN_TIMEOUT && e.reason == Reason_TimeOut && e.attribute == "header-timeout");
    EXPECT_TRUE(found);
    EXPECT_EQ(w.MillisToDeadline(), -1);
}

TEST_F(ZodConnHeaderWait, PastItsLimitsTheLongestWaitingOrTheBiggestGoes)
{
    {
        // Room for two: the third ends the first.
        HeaderWait w(2, 1 << 20);
        Pair a(l, new LineConn()), b(l, new LineConn()), c(l, new LineConn());
        ASSERT_TRUE(w.Add(a.conn));
        ASSERT_TRUE(w.Add(b.conn));
        ASSERT_TRUE(w.Add(c.conn));
        EXPECT_EQ(w.Size(), 2u);
        EXPECT_EQ(deleted, 1);
        EXPECT_TRUE(a.ClientSeesEnd());
    }
    EXPECT_EQ(deleted, 3);  // the destructor ends the rest
    deleted = 0;
    {
        // 10 bytes in all: the one holding the most goes, the other stays.
        HeaderWait w(16, 10);
        Pair small(l, new LineConn()), big(l, new LineConn());
        ASSERT_TRUE(w.Add(small.conn));
        ASSERT_TRUE(w.Add(big.conn));
        small.Send("abc");
        EXPECT_TRUE(serve_once(w).empty());
        big.Send("0123456789");
        EXPECT_TRUE(serve_once(w).empty());
        EXPECT_EQ(deleted, 1);
        EXPECT_TRUE(big.ClientSeesEnd());
        EXPECT_EQ(w.Size(), 1u);
        EXPECT_EQ(w.Bytes(), 3u);
    }
}

TEST_F(ZodConnHeaderWait, WithoutRoomOrATcpStreamNothingWaits)
{
    HeaderWait none(0, 1 << 20);
    Pair p(l, new LineConn());
    EXPECT_FALSE(none.Add(p.conn));
    HeaderWait w(4, 1 << 20);
    LineConn bare;  // no client stream
    EXPECT_FALSE(w.Add(&bare));
    // A protocol that does not say where its header ends: any byte does.
    Connection plain;
    EXPECT_EQ(plain.ClientHeaderEnd("x", 1, 0), 1u);
    EXPECT_FALSE(plain.WaitsForClientHeader());
    delete p.conn;
}

/* wait_out - serve and expire as the service loop does until nobody waits. */
void wait_out(HeaderWait &w)
{
    while (w.Size() > 0) {
        pollfd p = {w.GetFd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(w.MillisToDeadline())) == 1) {
            std::vector<Connection *> ready;
            w.Serve(ready);
            EXPECT_TRUE(ready.empty());
        }
        w.Expire();
    }
}

bool timeout_event_seen()
{
    for (const SeenEvent &e : seen_events())
        if (e.id == EVENT_CONN_TIMEOUT)
            return true;
    return false;
}

TEST_F(ZodConnHeaderWait, AKeptConnectionEndsQuietlyWhenIdleOrClosedAndIsServedWhenItsNextHeaderComes)
{
    struct Case {
        const char *name;
        int idleSeconds;
        const char *send;  // nothing: idle; otherwise sent, then the client closes
        bool handedOn;
    } cases[] = {
        {"idle past its time", 1, nullptr, false},
        {"closed by its client", 600, "", false},
        {"a next request", 600, "GET\n\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        deleted = 0;
        clear_events();
        HeaderWait w(16, 1 << 20);
        Pair p(l, new LineConn());
        // A connection kept alive between requests: the stream is its own.
        auto *kept = new LineConn();
        kept->SetSrcStream(p.conn->TakeSrcStream());
        delete p.conn;  // only the kept connection is watched
        deleted = 0;
        ASSERT_TRUE(w.AddIdle(kept, c.idleSeconds));
        EXPECT_EQ(w.Idle(), 1u);
        if (c.send) {
            p.Send(c.send);
            shutdown(p.client, SHUT_WR);
        }
        if (c.handedOn) {
            std::vector<Connection *> ready = serve_until(w);
            ASSERT_EQ(ready.size(), 1u);
            EXPECT_EQ(ready[0], kept);
            EXPECT_EQ(p.Read(100), c.send);
            delete kept;
        } else {
            wait_out(w);
            EXPECT_TRUE(p.ClientSeesEnd());
        }
        EXPECT_EQ(deleted, 1);  // the stream went with its connection
        EXPECT_EQ(w.Idle(), 0u);
        EXPECT_FALSE(timeout_event_seen());
    }
}

TEST_F(ZodConnHeaderWait, AKeptConnectionsNextHeaderHasTheHeaderTimeoutAndEndIdleSparesIt)
{
    Proc().ProxyHeaderTimeout = 1;
    HeaderWait w(16, 1 << 20);
    Pair quiet(l, new LineConn()), begun(l, new LineConn());
    auto *a = new LineConn();
    auto *b = new LineConn();
    a->SetSrcStream(quiet.conn->TakeSrcStream());
    b->SetSrcStream(begun.conn->TakeSrcStream());
    delete quiet.conn;
    delete begun.conn;
    deleted = 0;
    ASSERT_TRUE(w.AddIdle(a, 600));
    ASSERT_TRUE(w.AddIdle(b, 600));
    begun.Send("GET / HT");
    EXPECT_TRUE(serve_once(w).empty());
    EXPECT_LE(w.MillisToDeadline(), 1001);  // no longer the idle time
    EXPECT_EQ(w.EndIdle(), 1);              // the quiet one only
    EXPECT_TRUE(quiet.ClientSeesEnd());
    EXPECT_FALSE(timeout_event_seen());
    wait_out(w);  // the begun header runs out of time, with its event
    EXPECT_TRUE(begun.ClientSeesEnd());
    EXPECT_TRUE(timeout_event_seen());
    EXPECT_EQ(deleted, 2);
}

TEST(ZodConnIdleReturn, HandsBackOnlyWhileOpenAndWakesTheLoop)
{
    LineConn a, b;
    std::vector<Connection *> got;
    EXPECT_FALSE(IdleReturn::Hand(&a));  // nobody takes them yet
    EXPECT_EQ(IdleReturn::GetFd(), -1);
    ASSERT_TRUE(IdleReturn::Open());
    pollfd p = {IdleReturn::GetFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_TRUE(IdleReturn::Hand(&a));
    EXPECT_TRUE(IdleReturn::Hand(&b));
    EXPECT_EQ(poll(&p, 1, 0), 1);
    IdleReturn::Take(got);
    EXPECT_EQ(got, (std::vector<Connection *>{&a, &b}));
    EXPECT_EQ(poll(&p, 1, 0), 0);  // taken: quiet again
    EXPECT_TRUE(IdleReturn::Hand(&a));
    std::vector<Connection *> left;
    IdleReturn::Close(left);
    EXPECT_EQ(left, std::vector<Connection *>{&a});
    EXPECT_FALSE(IdleReturn::Hand(&b));  // the worker ends it itself
}

}  // namespace
