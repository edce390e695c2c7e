// Connection base class and its configuration data: log contexts, child
// connections, the active list, and the rule walk over the policies.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "Connection.h"
#include "TCPStream.h"
#include "ConnConfig.h"
#include "ThreadRunner.h"
#include "zod_conn_fixture.h"

using zod::ConnConfig;
using zod::Connection;
using zod::IOStream;
using zod::Policy;
using zod::ProxyCommon;
using zod::ProxyConfig;
using zod::Rule;
using zod::TCPStream;
using zod::ThreadRunner;

using namespace zodconn_test;

namespace {

// A connection that records how its hooks were called.
class Probe : public Connection {
public:
    explicit Probe(std::vector<std::string> *trace = nullptr) : trace_(trace) {}
    ~Probe() override
    {
        if (trace_)
            trace_->push_back("deleted");
    }
    void ChildConnExit(Connection *child) override { exited.push_back(child); }
    std::vector<Connection *> exited;

private:
    std::vector<std::string> *trace_;
};

// Runs fn on a framework thread whose active log context is ctx.
class ContextThread : public ThreadRunner {
public:
    ContextThread(Connection *ctx, std::function<void()> fn) : ctx_(ctx), fn_(std::move(fn)) {}
    void ThreadMain() override
    {
        SetActiveLogContext(ctx_);
        fn_();
    }

private:
    Connection *ctx_;
    std::function<void()> fn_;
};

TEST(ZodConnConnection, LogContextIsTheServedConnectionOrItself)
{
    Proc();
    Probe a;
    EXPECT_EQ(a.GetLogContext(), &a);  // no framework thread serves anything here
    Probe *made = nullptr;
    ContextThread t(&a, [&] { made = new Probe(); });
    t.StartThread();
    t.Join();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetLogContext(), &a);
    delete made;
}

TEST(ZodConnConnection, StreamConstructorLinksTheStream)
{
    {
        struct Nothing : IOStream {
            int RecvDataNoTimeout(char *, unsigned, unsigned *) override { return 0; }
            int RecvData(char *, unsigned, unsigned *, int) override { return 0; }
            int AsyncRecvData(char *, unsigned, unsigned *, int, void *) override { return 0; }
            int SendDataNoTimeout(char *, unsigned, unsigned *) override { return 0; }
            int SendData(char *, unsigned, unsigned *, int) override { return 0; }
            int AsyncSendData(char *, unsigned, unsigned *, int, void *) override { return 0; }
            int IOReady(char *, unsigned, sockaddr *, void *, int) override { return 0; }
        } stream;
        stream.SetId(5);
        Connection linked(&stream);
        EXPECT_EQ(stream.GetId(), 0);
        EXPECT_EQ(stream.GetConnection(), &linked);
        EXPECT_EQ(linked.GetSrcStream(), nullptr);
        EXPECT_EQ(stream.GetLogContext(), &linked);
    }
}

// The accepted client's stream belongs to its connection until the protocol
// class takes it over; the peer sees the socket close only when the owner
// at that time goes.
TEST(ZodConnConnection, ClientStreamBelongsToItsConnectionUntilTaken)
{
    Proc();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto peerClosed = [&] {
        char c;
        return recv(sv[1], &c, 1, MSG_DONTWAIT) == 0;
    };
    auto *conn = new Connection();
    conn->SetSrcStream(std::make_unique<TCPStream>(sv[0]));
    EXPECT_EQ(conn->GetSrcStream()->GetConnection(), conn);
    std::unique_ptr<TCPStream> taken = conn->TakeSrcStream();
    EXPECT_EQ(conn->GetSrcStream(), nullptr);
    delete conn;
    EXPECT_FALSE(peerClosed());
    conn = new Connection();
    conn->SetSrcStream(std::move(taken));
    delete conn;
    EXPECT_TRUE(peerClosed());
    close(sv[1]);
}

TEST(ZodConnConnection, ChildrenFollowTheirParent)
{
    Proc();
    std::vector<std::string> trace;
    auto *parent = new Probe();
    auto *child1 = new Probe(&trace);
    auto *child2 = new Probe(&trace);
    parent->InitializeChildConn(child1);
    parent->InitializeChildConn(child2);
    EXPECT_EQ(child1->GetParentConn(), parent);
    EXPECT_EQ(child1->GetLogContext(), parent->GetLogContext());
    EXPECT_EQ(child1->Config.GetCurrConfig(), parent->Config.GetCurrConfig());
    ASSERT_EQ(parent->GetChildConnections().size(), 2u);

    // A child that goes first leaves the list and tells its parent.
    delete child1;
    ASSERT_EQ(parent->exited.size(), 1u);
    EXPECT_EQ(parent->exited[0], child1);
    EXPECT_EQ(parent->GetChildConnections().size(), 1u);

    // Deleting the parent deletes the rest, each exactly once.
    delete parent;
    EXPECT_EQ(trace, (std::vector<std::string>{"deleted", "deleted"}));
}

TEST(ZodConnConnection, DefaultsAndTheActiveList)
{
    Proc();
    auto *top = new Connection();
    EXPECT_EQ(top->Start(), 0);
    top->Close();  // no I/O thread, nothing pending: nothing happens
    EXPECT_EQ(top->GetConnTimeout(), ProxyCommon::GetProxyTimeout());
    int before = ProxyCommon::GetActiveConnCount();
    ProxyCommon::AddActiveConn(top);
    top->TopLevel = true;
    auto *notTop = new Connection();
    ProxyCommon::AddActiveConn(notTop);
    EXPECT_EQ(ProxyCommon::GetActiveConnCount(), before + 2);
    delete top;
    EXPECT_EQ(ProxyCommon::GetActiveConnCount(), before + 1);
    delete notTop;  // not top-level: stays listed
    EXPECT_EQ(ProxyCommon::GetActiveConnCount(), before + 1);
    ProxyCommon::DelActiveConn(notTop);
}

// ConnConfig's data: references on the configuration and the rule walk.
class ZodConnConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = new ProxyConfig();  // one reference: ours
        config->GetProxyRules()->SetName("webrelay");
        ASSERT_EQ(config->GetProxyRules()->ReadConfigText("webrelay: timeout 30\n"
                                                          "webrelay: hosts 10.* -policy a\n"
                                                          "webrelay: ports 80\n"),
                  0);
        empty.SetName("policy-empty");
        second.SetName("policy-a");
        ASSERT_EQ(second.ReadConfigText("policy-a: ports 443\npolicy-a: destination *\n"), 0);
    }
    void TearDown() override { config->Dereference(); }
    ProxyConfig *config;
    Policy empty, second;
};

// Test access to the policy list, as the source check appends to it.
struct Walker : ConnConfig {
    explicit Walker(ProxyConfig *c) : ConnConfig(c) {}
    void Append(Policy *p) { ConnPolicies.push_back(p); }
};

TEST_F(ZodConnConfig, IteratorWalksEveryPolicySkippingEmptyOnes)
{
    Walker w(config);
    EXPECT_EQ(w.GetCurrPName(), "webrelay");
    w.Append(&empty);
    w.Append(&second);
    std::vector<std::string> seen;
    for (auto it = w.begin(); it != w.end(); ++it)
        seen.push_back((*it).GetAttribute());
    EXPECT_EQ(seen, (std::vector<std::string>{"timeout", "hosts", "ports", "ports", "destination"}));

    std::vector<std::string> ports;
    for (auto it = w.begin(); w.GetRule("ports", it) != w.end(); ++it)
        ports.push_back(it->GetValues().at(0));
    EXPECT_EQ(ports, (std::vector<std::string>{"80", "443"}));

    Rule r;
    EXPECT_TRUE(w.GetRule("destination", r));
    EXPECT_EQ(r.GetValues().at(0), "*");
    EXPECT_FALSE(w.GetRule("port", r));  // exact attribute only
    auto end = w.end();
    ++end;  // stays at the end
    EXPECT_TRUE(end == w.end());
}

TEST_F(ZodConnConfig, CopiesAndAssignmentsHoldOneReferenceEach)
{
    EXPECT_EQ(config->GetRefCnt(), 1);
    {
        ConnConfig a(config);
        EXPECT_EQ(config->GetRefCnt(), 2);
        ConnConfig b(a);
        EXPECT_EQ(config->GetRefCnt(), 3);
        b = a;  // same configuration: still one each
        EXPECT_EQ(config->GetRefCnt(), 3);
        b = b;
        EXPECT_EQ(config->GetRefCnt(), 3);

        auto *other = new ProxyConfig();
        other->GetProxyRules()->SetName("ftprelay");
        {
            ConnConfig c(other);
            other->Dereference();  // c holds the last reference now
            EXPECT_EQ(other->GetRefCnt(), 1);
            c = a;  // moves to config; other goes away with its last holder
            EXPECT_EQ(config->GetRefCnt(), 4);
            EXPECT_EQ(c.GetCurrPName(), "webrelay");
        }
        EXPECT_EQ(config->GetRefCnt(), 3);
    }
    EXPECT_EQ(config->GetRefCnt(), 1);
    ConnConfig nothing(static_cast<ProxyConfig *>(nullptr));
    EXPECT_TRUE(nothing.begin() == nothing.end());
}

}  // namespace
