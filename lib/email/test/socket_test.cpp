// The socket wrapper's line reader and writer, address lists and the
// failed-server list.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "email/ExtSocket.h"
#include "email/Routing.h"
#include "email/settings.h"

using namespace Email;

namespace {

/* Pair - a wrapper on one end of a socket pair; the test writes the other. */
struct Pair {
    // sock adopts one end, and the test writes the other through peer.
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        sock.adopt(sv[0]);
        peer = sv[1];
    }
    ~Pair() { close(peer); }
    void put(const std::string &s)
    {
        EXPECT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // size is the buffer length passed to ReadLine and must stay within buf's 2048 bytes, and ms
    // is the wait. A nonzero error comes back as "<error N>"; otherwise the n bytes read are
    // returned, with no line ending.
    std::string line(unsigned size = 1024, long ms = 2000)
    {
        char buf[2048];
        int error = 0;
        int n = sock.ReadLine(buf, size, ms, error);
        lastError = error;
        return error ? "<error " + std::to_string(error) + ">" : std::string(buf, static_cast<size_t>(n));
    }
    ExtSocketClass sock;
    int peer;
    int lastError = 0;
};

IPaddress ip(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return IPaddress(a.s_addr);
}

}  // namespace

TEST(Socket, LinesAcrossSegments)
{
    Pair p;
    p.put("250-first\r\n250 second\r\n");
    EXPECT_EQ(p.line(), "250-first");
    EXPECT_EQ(p.line(), "250 second");
    // A CR alone ends a line at once. The LF that arrives later is then swallowed rather than
    // giving an empty line, while "\r\n\r\n" still yields a real empty line.
    p.put("one\r");
    EXPECT_EQ(p.line(), "one");
    p.put("\ntwo\r\n\r\nthree\n");
    EXPECT_EQ(p.line(), "two");  // the LF of "one" is no empty line
    EXPECT_EQ(p.line(), "");     // a real empty line
    EXPECT_EQ(p.line(), "three");
    // With nothing pending, a 100 ms wait gives error 62; once the peer is closed, the read gives
    // 61.
    EXPECT_EQ(p.line(1024, 100), "<error 62>");
    close(p.peer);
    // peer is set to -1 so that the destructor's close fails harmlessly rather than closing a
    // descriptor reused since.
    p.peer = -1;
    EXPECT_EQ(p.line(), "<error 61>");
}

TEST(Socket, LongLinesAreCutNeverOverrun)
{
    Pair p;
    std::string longLine = "250 " + std::string(1500, 'x');
    p.put(longLine + "\r\n221 bye\r\n");
    std::string got = p.line();
    // The 1500-byte line is cut to 1023 bytes, one less than the buffer size. The rest of it, up
    // to its line end, is discarded, so the next read starts at "221 bye". With a size of 16, 15
    // bytes are kept.
    EXPECT_EQ(got.size(), 1023u);  // the caller's 1024 bytes
    EXPECT_EQ(got.substr(0, 4), "250 ");
    EXPECT_EQ(p.line(), "221 bye");  // the rest of the long line was skipped
    p.put(std::string(1030, 'y') + "\r\nnext\r\n");
    EXPECT_EQ(p.line(16), std::string(15, 'y'));
    EXPECT_EQ(p.line(), "next");
}

TEST(Socket, WritesAndClosedSockets)
{
    Pair p;
    int error = 0;
    EXPECT_EQ(p.sock.WriteN("hello", 5, 1000, error), 5);
    EXPECT_EQ(error, 0);
    char buf[8];
    EXPECT_EQ(read(p.peer, buf, sizeof buf), 5);
    // After Close, both writing and reading return 0 with SOCK_ERR_CLOSED.
    p.sock.Close();
    EXPECT_EQ(p.sock.WriteN("x", 1, 1000, error), 0);
    EXPECT_EQ(error, SOCK_ERR_CLOSED);
    char line[8];
    EXPECT_EQ(p.sock.ReadLine(line, sizeof line, 1000, error), 0);
    EXPECT_EQ(error, SOCK_ERR_CLOSED);
    ExtSocketClass s;
    ASSERT_TRUE(s.Create(error));
    // Port 1 on loopback is expected to have no listener, so the connect is refused; a host that
    // listens there would fail this check.
    struct sockaddr_in nowhere {};
    nowhere.sin_family = AF_INET;
    nowhere.sin_port = htons(1);
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_FALSE(s.Connect(reinterpret_cast<sockaddr *>(&nowhere), sizeof nowhere, error));
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST(Addresses, ListsAndLiterals)
{
    IPaddressList a, b;
    for (int i = 0; i < 120; i++)
        a.Add(IPaddress(htonl(0x0a000000u + static_cast<uint32_t>(i))));
    EXPECT_EQ(a.size(), 100);
    EXPECT_EQ(b.Add(a, 5), 5);
    EXPECT_EQ(b.Add(a, 500), 100);
    char text[16];
    EXPECT_STREQ(a.addr(1).format(text), "10.0.0.1");
    // Index 100 is past the end and gives IPaddress::null.
    EXPECT_EQ(a.addr(100), IPaddress::null);
    EXPECT_TRUE(a.InList(ip("10.0.0.7")));

    IPaddress lit;
    EXPECT_TRUE(parseLiteral("[127.0.0.8]", lit));
    EXPECT_STREQ(lit.format(text), "127.0.0.8");
    // Refused in turn: three parts, no closing bracket, five parts, a part above 255, nothing
    // inside, no opening bracket.
    for (const char *bad : {"[1.2.3]", "[1.2.3.4", "[1.2.3.4.5]", "[999.1.1.1]", "[]", "1.2.3.4]"})
        EXPECT_FALSE(parseLiteral(bad, lit)) << bad;
    IPaddressList l;
    // A literal gives one address without the resolver, and a malformed literal gives -1.
    EXPECT_EQ(HostList::hostLookup("[10.9.8.7]", l, 10, true), 1);  // no resolver involved
    EXPECT_EQ(HostList::hostLookup("[10.9.8]", l, 10, true), -1);
    EXPECT_EQ(HostList::hostLookup("127.0.0.1", l, 10, true), 1);  // the host's own: left out
    EXPECT_TRUE(HostList::isLocal(IPaddress::loopback));
}

TEST(Addresses, FailedServersExpire)
{
    BlackList bl;
    // With a timeout of 0 the entry expires at once, yet InList with false still finds it; only a
    // purging look-up drops it. The timeout is taken when an entry is added, so the later
    // SetTimeout(1000) keeps the second entry.
    bl.SetTimeout(0);
    bl.Add(ip("10.0.0.1"));
    EXPECT_TRUE(bl.InList(ip("10.0.0.1"), false));
    bl.SetTimeout(1000);
    bl.Add(ip("10.0.0.2"));
    // The first entry expired at once; purging removes it, not the second.
    sleep(1);
    EXPECT_FALSE(bl.InList(ip("10.0.0.1"), true));
    EXPECT_TRUE(bl.InList(ip("10.0.0.2"), true));
    IPaddressList from, to;
    from.Add(ip("10.0.0.2"));
    from.Add(ip("10.0.0.3"));
    EXPECT_EQ(to.AddNot(from, 10, bl), 1);
    EXPECT_EQ(to.addr(0), ip("10.0.0.3"));
}
