// Socket, datagram and file streams on loopback: the proxy's limits, the
// results of transfers, and the failures that set-up operations throw.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "Connection.h"
#include "FWExceptions.h"
#include "FileStream.h"
#include "TCPStream.h"
#include "UnixUDPStream.h"
#include "zod_conn_fixture.h"

using zod::Connection;
using zod::FileStream;
using zod::ST_UNDEF;
using zod::TCPStream;
using zod::UnixUDPStream;
using zod::ZOD_FWException;
using zod::ZOD_IOException;
using zod::ZOD_ResourceException;

using namespace zodconn_test;
namespace fs = std::filesystem;

namespace {

class ZodConnStream : public ::testing::Test {
protected:
    // The first value is the 1-second limit that the timed receive test measures.
    void SetUp() override { SetProxyTimeouts(1, 2); }
    /* Connected - a TCPStream connected to the listener, and its peer. */
    std::unique_ptr<TCPStream> Connected(int *peer)
    {
        // The stream connects first, through the listener's backlog, and AcceptOne then returns
        // the server-side peer.
        auto a = Loopback(listener.port);
        auto s = std::make_unique<TCPStream>(&a, false, false);
        *peer = listener.AcceptOne();
        return s;
    }
    Listener listener;
};

double SecondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(ZodConnStream, TimedReceiveWaitsTheProxyTimeoutNotTheCallers)
{
    int peer;
    auto s = Connected(&peer);
    char buf[16];
    // got starts at 99 to show that a timeout sets it to 0.
    unsigned int got = 99;
    auto t0 = std::chrono::steady_clock::now();
    // The caller asks for 100 seconds; the proxy's 1-second limit holds.
    EXPECT_EQ(s->RecvData(buf, sizeof buf, &got, 100), -1);
    EXPECT_EQ(got, 0u);
    double waited = SecondsSince(t0);
    // The bounds are loose: about a second at least, and far below the 100 asked.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 10.0);
    close(peer);
}

TEST_F(ZodConnStream, ReceiveDataThenPeerEndOfData)
{
    int peer;
    auto s = Connected(&peer);
    ASSERT_EQ(write(peer, "hello", 5), 5);
    char buf[16];
    unsigned int got = 0;
    ASSERT_EQ(s->RecvData(buf, sizeof buf, &got, 1), 0);
    EXPECT_EQ(std::string(buf, got), "hello");
    close(peer);
    // After the peer closes, RecvData returns 0 with got 0, meaning end of data rather than an
    // error. RecvDataNoTimeout reports it the same way.
    EXPECT_EQ(s->RecvData(buf, sizeof buf, &got, 1), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s->RecvDataNoTimeout(buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
}

TEST_F(ZodConnStream, SendReportsPartialCountAndThenTheLimit)
{
    int peer;
    auto s = Connected(&peer);
    int small = 4096;
    // Small send and receive buffers make the 8 MiB send fill them quickly.
    s->SetSockOpt(SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&small), sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<char> big(8 << 20, 'x');
    unsigned int sent = 0;
    // SendData returns 0 once part of the data is out, with sent below the size asked.
    ASSERT_EQ(s->SendData(big.data(), static_cast<unsigned>(big.size()), &sent, 1), 0);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());  // the caller sends the rest
    // Nobody reads: the next sends end at the proxy's limit.
    int rc = 0;
    // Up to 64 more sends are tried. Once the buffers are full, a send waits out the 1-second
    // limit and returns -1.
    for (int i = 0; i < 64 && rc == 0; ++i)
        rc = s->SendData(big.data(), static_cast<unsigned>(big.size()), &sent, 1);
    EXPECT_EQ(rc, -1);
    close(peer);
}

TEST_F(ZodConnStream, SendToClosedPeerReturnsErrorNotSignal)
{
    int peer;
    auto s = Connected(&peer);
    close(peer);
    char data[4096] = {};
    unsigned int sent = 0;
    int rc = 0;
    // Early sends may still go into the buffer before the peer's reset arrives, so up to 50 are
    // tried. The errno then comes back as the return value, and the process must not end on
    // SIGPIPE.
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = s->SendData(data, sizeof data, &sent, 1);
    EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
}

TEST_F(ZodConnStream, ConnectFailures)
{
    // Nothing listens: refused, with the errno as code.
    auto a = Loopback(ClosedPort());
    try {
        TCPStream s(&a, false, false);
        FAIL() << "connected to a closed port";
    } catch (const ZOD_IOException &e) {
        // ErrCode carries the errno from connect.
        EXPECT_EQ(e.ErrCode, ECONNREFUSED);
        EXPECT_EQ(e.msg, "SockStream::Connect(): Unable to connect");
    }
    // A bad address text never reaches connect.
    std::string bcast = "255.255.255.255";
    try {
        TCPStream s(bcast, 80, false, false);
        FAIL() << "connected to the broadcast text";
    } catch (const ZOD_IOException &e) {
        EXPECT_EQ(e.ErrCode, -2);
        EXPECT_EQ(e.msg, "Error getting host address");
    }
}

TEST_F(ZodConnStream, SocketIsBlockingAfterConnectEvenForAsyncStreams)
{
    std::string host = "127.0.0.1";
    // The fourth argument true asks for an async stream. Even so, the connected socket has
    // O_NONBLOCK clear and the stream type stays ST_UNDEF.
    TCPStream s(host, listener.port, false, true);
    int flags = fcntl(s.GetSocket(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(s.GetSType(), ST_UNDEF);
    int peer = listener.AcceptOne();
    std::string dest;
    uint16_t port = 0;
    // GetDestHost gives back the address and port that were connected to.
    ASSERT_TRUE(s.GetDestHost(dest, port));
    EXPECT_EQ(dest, "127.0.0.1");
    EXPECT_EQ(port, listener.port);
    close(peer);
}

TEST_F(ZodConnStream, SocketOperationFailuresThrowWithErrno)
{
    TCPStream s;
    s.CreateSocket(false);
    sockaddr_in name;
    unsigned int len = sizeof name;
    try {
        // Each failing call throws ZOD_IOException, with errno as ErrCode and a message naming the
        // operation.
        s.GetPeerName(reinterpret_cast<sockaddr *>(&name), &len);
        FAIL();
    } catch (const ZOD_IOException &e) {
        EXPECT_EQ(e.ErrCode, ENOTCONN);
        EXPECT_EQ(e.msg, "SockStream, Unable to getpeername");
    }
    auto taken = Loopback(listener.port);
    try {
        // The listener already holds this address and port.
        s.Bind(reinterpret_cast<sockaddr *>(&taken), sizeof taken);
        FAIL();
    } catch (const ZOD_IOException &e) {
        EXPECT_EQ(e.ErrCode, EADDRINUSE);
        EXPECT_EQ(e.msg, "SockStream unable to bind");
    }
    // A stream with no socket returns -1 from ShutdownWrite instead of throwing.
    EXPECT_EQ(TCPStream().ShutdownWrite(), -1);
}

TEST_F(ZodConnStream, AcceptGivesAStreamWithoutConnection)
{
    TCPStream server;
    server.CreateSocket(false);
    auto a = Loopback();
    server.Bind(reinterpret_cast<sockaddr *>(&a), sizeof a);
    server.Listen(4);
    unsigned int len = sizeof a;
    // The bound port is read back before the client connects to it.
    server.GetSockName(reinterpret_cast<sockaddr *>(&a), &len);
    TCPStream client(&a, false, false);
    sockaddr_in peer;
    unsigned int plen = sizeof peer;
    // AcceptRedir on a plain listening socket gives a new stream with no Connection and -1 for
    // both interface values.
    std::unique_ptr<TCPStream> accepted(server.AcceptRedir(reinterpret_cast<sockaddr *>(&peer), &plen));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->GetConnection(), nullptr);
    EXPECT_EQ(accepted->GetInterface(), -1);
    EXPECT_EQ(accepted->GetConnInterface(), -1);
}

// A service child may inherit a descriptor limit above 1024; streams must
// still wait correctly on descriptors past 1023.
TEST_F(ZodConnStream, WaitsWorkOnDescriptorsAbove1023)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // The hard limit must allow 2100 so that the soft limit can be raised to it.
    if (lim.rlim_max < 2100)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = lim;
    raised.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int peer;
    auto plain = Connected(&peer);
    // F_DUPFD gives the lowest free descriptor at or above 2000, past the 1024 entries of an
    // fd_set.
    int high = fcntl(plain->GetSocket(), F_DUPFD, 2000);
    ASSERT_GE(high, 2000);
    TCPStream s(high);
    ASSERT_EQ(write(peer, "x", 1), 1);
    char c;
    unsigned int got = 0;
    // Both the receive wait and the send wait must work on the high descriptor.
    EXPECT_EQ(s.RecvData(&c, 1, &got, 1), 0);
    EXPECT_EQ(got, 1u);
    unsigned int sent = 0;
    EXPECT_EQ(s.SendData(&c, 1, &sent, 1), 0);
    EXPECT_EQ(sent, 1u);
    close(peer);
}

TEST(ZodConnUnixUDPStream, SendsDatagramsAndRefusesTheRest)
{
    SetProxyTimeouts(1, 1);
    char dir[] = "/tmp/zod_conn_udp.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/tally";
    // A plain datagram socket bound to the path acts as the receiver.
    int rx = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    UnixUDPStream s(path);
    char msg[] = "record";
    unsigned int sent = 0;
    ASSERT_EQ(s.SendData(msg, 6, &sent, 1), 0);
    EXPECT_EQ(sent, 6u);
    char buf[16];
    EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 6);
    // SendDataNoTimeout is refused with -1 and sent 0, while the timed SendData works.
    EXPECT_EQ(s.SendDataNoTimeout(msg, 6, &sent), -1);
    EXPECT_EQ(sent, 0u);
    unsigned int got;
    // Every receive, async and IOReady call throws ZOD_FWException, so this stream can only send.
    EXPECT_THROW(s.RecvData(buf, 1, &got, 1), ZOD_FWException);
    EXPECT_THROW(s.RecvDataNoTimeout(buf, 1, &got), ZOD_FWException);
    EXPECT_THROW(s.AsyncRecvData(buf, 1, &got, 1, nullptr), ZOD_FWException);
    EXPECT_THROW(s.AsyncSendData(buf, 1, &got, 1, nullptr), ZOD_FWException);
    EXPECT_THROW(s.IOReady(buf, 1, nullptr, nullptr, 1), ZOD_FWException);
    // Nobody there: the error comes back, nothing hangs.
    sockaddr_un none = a;
    std::strcpy(none.sun_path, (std::string(dir) + "/none").c_str());
    // The overload with an explicit address returns ENOENT when nothing is bound at that path.
    EXPECT_EQ(s.SendData(msg, 6, &none, &sent, 1), ENOENT);
    // A 200-character path does not fit in sun_path, so the constructor throws.
    EXPECT_THROW(UnixUDPStream(std::string(200, 'x')), ZOD_FWException);
    close(rx);
    fs::remove_all(dir);
}

// Completions of a file stream's immediate write.
class FileConn : public Connection {
public:
    // IOComplete records the last completion so the test can check its event id, byte count and
    // error.
    void IOComplete(int eventId, int bytes, int error, void *) override
    {
        lastEvent = eventId;
        lastBytes = bytes;
        lastError = error;
    }
    int lastEvent = -1, lastBytes = -1, lastError = -1;
};

TEST(ZodConnFileStream, WritesReallyWriteAndFailuresAreReported)
{
    SetProxyTimeouts(1, 1);
    char dir[] = "/tmp/zod_conn_file.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/out";
    {
        FileStream f(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        char data[] = "abcdef";
        unsigned int w = 0;
        EXPECT_EQ(f.SendData(data, 3, &w, 1), 0);
        EXPECT_EQ(w, 3u);
        // The second write continues after the first, so the file holds "abcdef" before the async
        // write.
        EXPECT_EQ(f.SendDataNoTimeout(data + 3, 3, &w), 0);
        FileConn conn;
        f.SetConnection(&conn);
        f.SetWEventId(7);
        // On a file, AsyncSendData writes at once. It then calls IOComplete on the set connection
        // with the write event id, here 7, and the byte count.
        EXPECT_EQ(f.AsyncSendData(data, 2, &w, 1, nullptr), 0);
        EXPECT_EQ(conn.lastEvent, 7);
        EXPECT_EQ(conn.lastBytes, 2);
        EXPECT_EQ(conn.lastError, 0);
        // The connection is cleared before conn leaves scope at the end of the block.
        f.SetConnection(nullptr);
    }
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The six bytes from the plain writes are followed by the two from the async write.
    EXPECT_EQ(text, "abcdefab");
    {
        FileStream ro(path.c_str(), O_RDONLY);
        char data[] = "zz";
        unsigned int w = 9;
        // A failed write on a read-only file returns EBADF and resets the count from 9 to 0.
        EXPECT_EQ(ro.SendData(data, 2, &w, 1), EBADF);  // not "success"
        EXPECT_EQ(w, 0u);
        char buf[32];
        unsigned int got = 0;
        EXPECT_EQ(ro.RecvData(buf, sizeof buf, &got, 1), 0);
        EXPECT_EQ(std::string(buf, got), "abcdefab");
    }
    unsigned int none = 5;
    char one = 'q';
    // A default FileStream has no file, so even a one-byte write returns EBADF.
    EXPECT_EQ(FileStream().SendDataNoTimeout(&one, 1, &none), EBADF);  // no file: no success
    try {
        // Opening a missing file throws ZOD_ResourceException carrying ENOENT.
        FileStream missing((std::string(dir) + "/missing").c_str(), O_RDONLY);
        FAIL();
    } catch (const ZOD_ResourceException &e) {
        EXPECT_EQ(e.ErrCode, ENOENT);
        EXPECT_EQ(e.msg, "Opening File");
    }
    fs::remove_all(dir);
}

}  // namespace
