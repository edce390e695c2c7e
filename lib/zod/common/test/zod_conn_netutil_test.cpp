// Network utilities: port and address texts, resolving, peers, the wait
// over streams, and connects from reserved ports.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "FWExceptions.h"
#include "NetUtil.h"
#include "TCPStream.h"
#include "ThreadRunner.h"
#include "getlocation.h"
#include "qfx_util.h"
#include "zod_conn_fixture.h"

using zod::ConnectHost;
using zod::FreeHostEnt;
using zod::GetHostAddr;
using zod::IsAllDigits;
using zod::IsNumericIPAddr;
using zod::PeerName;
using zod::Select;
using zod::ServiceType;
using zod::SockStream;
using zod::StrToLowerCase;
using zod::StrToPort;
using zod::StrToTCPPort;
using zod::StrToUDPPort;
using zod::SVC_TCP;
using zod::TCPStream;
using zod::ZOD_IOException;

using namespace zodconn_test;

namespace {

// Each row pairs a text with the port StrToTCPPort must give, where nullopt means no port comes
// back. The empty text maps to 0 and a service name gives its port. Zero-padded digits are refused
// even though their value is in range.
TEST(ZodConnNetUtil, PortTexts)
{
    const struct {
        const char *text;
        std::optional<uint16_t> port;
    } table[] = {
        {"", 0},
        {"80", 80},
        {"8080", 8080},
        {"smtp", 25},
        {"40000", 40000},
        {"65535", 65535},         // the upper half is no error
        {"70000", std::nullopt},  // past the port range: refused, not wrapped to 4464
        {"65536", std::nullopt},
        {"0000000080", std::nullopt},
        {"no-such-service-here", std::nullopt},
    };
    // The quoted text goes into the failure message so that a failing row names its input.
    for (auto &row : table)
        EXPECT_EQ(StrToTCPPort(row.text), row.port) << '"' << row.text << '"';
    // StrToPort takes the service name and the protocol name directly, and StrToUDPPort fixes the
    // protocol to UDP.
    EXPECT_EQ(StrToUDPPort("53"), 53);
    EXPECT_EQ(StrToPort("domain", "udp"), 53);
}

TEST(ZodConnNetUtil, TextTests)
{
    // IsNumericIPAddr accepts a wildcard dotted form, an IPv6 form and the empty text. It rejects
    // a letter in a dotted form and a null pointer.
    EXPECT_TRUE(IsNumericIPAddr("10.1.*"));
    EXPECT_TRUE(IsNumericIPAddr("::1"));
    EXPECT_TRUE(IsNumericIPAddr(""));
    EXPECT_FALSE(IsNumericIPAddr("10.a"));
    EXPECT_FALSE(IsNumericIPAddr(nullptr));
    // IsAllDigits is true for the empty text and false once any non-digit appears.
    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_FALSE(IsAllDigits("12a"));
    // A writable array is used because StrToLowerCase changes the text in place.
    char text[] = "MiXeD.Example.COM";
    StrToLowerCase(text);
    EXPECT_STREQ(text, "mixed.example.com");
    // A null pointer must be accepted without a crash.
    StrToLowerCase(nullptr);
}

TEST(ZodConnNetUtil, ResolvingTexts)
{
    sockaddr_in a;
    char bcast[] = "255.255.255.255", bad[] = "1.2.3.4.5", dotted[] = "127.0.0.9", local[] = "localhost";
    // The broadcast text and a five-part text are both refused with -2, before any lookup result
    // is used.
    EXPECT_EQ(GetHostAddr(bcast, &a), -2);
    EXPECT_EQ(GetHostAddr(bad, &a), -2);
    // A dotted text fills the address with AF_INET and port 0. The address is stored in network
    // order, so ntohl gives the host-order value of the dotted text.
    ASSERT_EQ(GetHostAddr(dotted, &a), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_port, 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000009u);
    std::string name = local;
    hostent *entry;
    char **list;
    void *buffer;
    // The std::string overload also hands back the hostent, its address list and a buffer. The
    // list is the entry's own h_addr_list, and the entry and buffer must both go back to
    // FreeHostEnt.
    ASSERT_EQ(GetHostAddr(name, &a, &entry, &list, &buffer), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(list, entry->h_addr_list);
    // Only the first byte, 127, is checked, so any loopback address that localhost resolves to
    // passes.
    EXPECT_EQ(ntohl(a.sin_addr.s_addr) >> 24, 127u);
    FreeHostEnt(entry, buffer);
    // FreeHostEnt must accept two nulls.
    FreeHostEnt(nullptr, nullptr);
}

TEST(ZodConnNetUtil, PeerNamesNeverLookUp)
{
    Listener l;
    auto a = Loopback(l.port);
    // Building a TCPStream from an address connects at once. AcceptOne then gives the server-side
    // descriptor, which is closed at the end.
    TCPStream s(&a, false, false);
    int peer = l.AcceptOne();
    std::string ip, name;
    // PeerName fills ip with the peer's dotted address and name with the fixed text "nodnsquery"
    // instead of a reverse lookup.
    ASSERT_EQ(PeerName(&s, ip, name), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(name, "nodnsquery");
    in_addr bare;
    inet_pton(AF_INET, "10.1.2.3", &bare);
    // The in_addr overload gives the same pair without any socket.
    EXPECT_EQ(PeerName(&bare, ip, name), 0);
    EXPECT_EQ(ip, "10.1.2.3");
    EXPECT_EQ(name, "nodnsquery");
    TCPStream unconnected;
    unconnected.CreateSocket(false);
    // A created but never connected socket has no peer, so PeerName returns -1.
    EXPECT_EQ(PeerName(&unconnected, ip, name), -1);
    close(peer);
}

TEST(ZodConnNetUtil, SelectKeepsOnlyReadyStreams)
{
    Listener l;
    auto a = Loopback(l.port);
    TCPStream quiet(&a, false, false), busy(&a, false, false);
    int p1 = l.AcceptOne(), p2 = l.AcceptOne();
    timeval zero{0, 0};
    std::vector<SockStream *> readers{&quiet, &busy};
    std::vector<SockStream *> errors{&quiet};
    // With a zero timeout Select polls once. It drops from each vector every stream that is not
    // ready and returns the count of ready ones, so with no data both vectors end empty and the
    // result is 0.
    EXPECT_EQ(Select(&readers, nullptr, &errors, &zero), 0);
    EXPECT_TRUE(readers.empty());
    EXPECT_TRUE(errors.empty());
    // Which end got which accepted socket is unknown: make both peers talk
    // to "busy" by writing on its own peer.
    sockaddr_in mine;
    unsigned int len = sizeof mine;
    busy.GetSockName(reinterpret_cast<sockaddr *>(&mine), &len);
    sockaddr_in p1peer;
    socklen_t plen = sizeof p1peer;
    getpeername(p1, reinterpret_cast<sockaddr *>(&p1peer), &plen);
    // Busy's local port equals the remote port seen from the accepted socket that belongs to it,
    // and that picks busy's peer.
    int busyPeer = p1peer.sin_port == mine.sin_port ? p1 : p2;
    ASSERT_EQ(write(busyPeer, "x", 1), 1);
    readers = {&quiet, &busy};
    std::vector<SockStream *> writers{&quiet};
    timeval second{1, 0};
    // The count of 2 is busy in readers plus quiet in writers, because a connected socket with
    // room in its send buffer is writable. Readers keeps only busy and writers keeps quiet.
    EXPECT_EQ(Select(&readers, &writers, nullptr, &second), 2);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0], &busy);
    EXPECT_EQ(writers.size(), 1u);
    close(p1);
    close(p2);
}

TEST(ZodConnNetUtil, ConnectHostFailures)
{
    // Short proxy timeouts keep the failing connects below from waiting long.
    SetProxyTimeouts(2, 2);
    TCPStream s;
    s.CreateSocket(false);
    std::string bcast = "255.255.255.255";
    try {
        // The broadcast text fails the address step before any connect, giving ErrCode -2.
        ConnectHost(&s, bcast, 80);
        FAIL();
    } catch (const ZOD_IOException &e) {
        EXPECT_EQ(e.ErrCode, -2);
        EXPECT_EQ(e.msg, "Error getting host address");
    }
    // A fake bind without the NAT module fails and says so.
    std::string host = "127.0.0.1", fake = "127.0.0.5";
    try {
        // The arguments after the port are the fake source text, its port, a reserved-port flag
        // and a last value.
        ConnectHost(&s, host, 80, fake, 0, false, 0);
        FAIL();
    } catch (const ZOD_IOException &e) {
        EXPECT_EQ(e.msg, "ConnectHostCommon, Fakebind failed.");
    }
    try {
        // With the reserved-port flag true, the privileged-range step fails first, with ErrCode -1
        // and its own message.
        ConnectHost(&s, host, 80, fake, 0, true, 0);
        FAIL();
    } catch (const ZOD_IOException &e) {
        EXPECT_EQ(e.ErrCode, -1);
        EXPECT_EQ(e.msg, "FSA Cannot get port in privileged range");
    }
    std::string notdotted = "not-an-address";
    sockaddr_in dest = Loopback(80);
    // FakeBind with a source text that is not a dotted address returns -1 instead of throwing.
    EXPECT_EQ(s.FakeBind(notdotted, 0, &dest, 0), -1);
}

// Reserved ports: every connection takes the next free one down from 1023,
// so several can be open at once.
TEST(ZodConnNetUtil, ReservedPortConnectsWalkDownTheRange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding reserved ports needs root";
    SetProxyTimeouts(2, 2);
    // ServiceType is the same global the probe's main sets before making streams.
    ServiceType = SVC_TCP;
    Listener l;
    std::string host = "127.0.0.1";
    std::vector<std::unique_ptr<TCPStream>> streams;
    std::set<uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
        // The third constructor argument true asks for a source port from the reserved range.
        streams.push_back(std::make_unique<TCPStream>(host, l.port, true, false));
        sockaddr_in local;
        unsigned int len = sizeof local;
        streams.back()->GetSockName(reinterpret_cast<sockaddr *>(&local), &len);
        uint16_t p = ntohs(local.sin_port);
        EXPECT_LE(p, 1023);
        EXPECT_GE(p, 1);
        ports.insert(p);
        sockaddr_in peer;
        // The port the server sees must equal the stream's own local port. The accepted descriptor
        // is closed at once while the stream stays open and keeps its port.
        close(l.AcceptOne(&peer));
        EXPECT_EQ(ntohs(peer.sin_port), p);
    }
    // Three distinct ports show that each connect took a new port while the earlier ones were
    // still held.
    EXPECT_EQ(ports.size(), 3u);
}

// With the NAT module present (loopback as both interfaces), connects can
// leave from a faked source; a busy reserved source port moves the walk down.
class ZodConnFakeBind : public ::testing::Test {
protected:
    // SetUp builds a fake root under /tmp holding the device node and proc files and points
    // TARVENS at it. It then resets the location cache and the qfx state so that qfx_init reads
    // the new tree.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "transparent sockets need root";
        char tmpl[] = "/tmp/zod_conn_nat.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::filesystem::create_directories(root + "/dev");
        std::filesystem::create_directories(root + "/proc/bwnat");
        std::ofstream(root + "/dev/bwnat") << "";
        std::ofstream(root + "/proc/bwnat/enabled") << "";
        std::ofstream(root + "/proc/bwnat/interfaces") << "7f000001 7f000001\n";
        // The last argument 1 overwrites any TARVENS value already set.
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
        qfx_reset_for_tests();
        ASSERT_EQ(qfx_init(), 0);
        SetProxyTimeouts(2, 2);
        ServiceType = SVC_TCP;
    }
    void TearDown() override
    {
        // The root stays empty when SetUp skipped before mkdtemp, leaving nothing to undo.
        if (root.empty())
            return;
        // The teardown runs in reverse of SetUp: qfx state first, then the variable and the
        // location cache, then the files.
        qfx_reset_for_tests();
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
        std::filesystem::remove_all(root);
    }
    std::string root;
};

TEST_F(ZodConnFakeBind, ServerSeesTheFakedSource)
{
    Listener l;
    sockaddr_in dest = Loopback(l.port);
    // ClosedPort gives a port nothing listens on, which is then used as the faked source port.
    uint16_t port = ClosedPort();
    sockaddr_in source = Loopback(port, "127.0.0.4");
    // This constructor connects to dest from source, so the listener must see the faked address
    // and port as its peer.
    TCPStream s(&dest, &source, nullptr, false, false, 0);
    sockaddr_in peer;
    int a = l.AcceptOne(&peer);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.4");
    EXPECT_EQ(ntohs(peer.sin_port), port);
    close(a);
    // An interface that does not exist is refused before anything is bound.
    TCPStream other;
    other.CreateSocket(false);
    sockaddr_in any = Loopback(0, "0.0.0.0");
    // The refusal comes back as -1, not as an exception.
    EXPECT_EQ(other.FakeBind(&any, &dest, &source, 2), -1);
}

TEST_F(ZodConnFakeBind, ReservedFakeBindWalksPastABusyPort)
{
    // Someone holds 127.0.0.3:1023 already.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in busy = Loopback(1023, "127.0.0.3");
    // A bind without listen is enough to hold this address and port.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&busy), sizeof busy), 0);
    Listener l;
    TCPStream s;
    s.CreateSocket(false);
    std::string host = "127.0.0.1", fake = "127.0.0.3";
    // With the reserved flag the walk starts at 1023, finds it held for this address, and takes
    // 1022.
    ConnectHost(&s, host, l.port, fake, 0, true, 0);
    sockaddr_in peer;
    int a = l.AcceptOne(&peer);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.3");
    EXPECT_EQ(ntohs(peer.sin_port), 1022);
    close(a);
    close(holder);
}

}  // namespace
