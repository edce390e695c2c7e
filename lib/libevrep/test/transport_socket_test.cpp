// Sockets and addresses: address forms and their exceptions, the 500-frame
// queue, sends resumed after a partial write, and a connection that is
// closed part-way through a frame sending that frame whole next time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Sockets.h"

using evrep::CClientSocket;
using evrep::CIPAddr;
using evrep::CMemArchive;
using evrep::Crc32;
using evrep::CSendHeader;
using evrep::CSocket;
using evrep::CSocketAddr;
using evrep::CTransfer;
using evrep::ReridPreferredSocket;

namespace {
// Builds one outgoing echo frame from dataSize copies of fill, with the header's size and CRC set
// from that data; validFrameAt later checks these same two fields.
std::unique_ptr<CTransfer> frame(std::size_t dataSize, char fill)
{
    std::string data(dataSize, fill);
    CSendHeader h;
    h.Fill(CSendHeader::TASK_ECHO);
    h.m_lSize = static_cast<std::int32_t>(data.size());
    h.m_lDataCRC = Crc32(data.data(), data.size());
    auto t = std::make_unique<CTransfer>();
    t->Send(h, data.data(), static_cast<int>(data.size()));
    return t;
}

// drain - everything readable on fd right now
std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        // MSG_DONTWAIT makes drain return once nothing is waiting instead of blocking; both 0
        // (peer closed) and -1 (EAGAIN) end the loop.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// pairOfSmallBuffers - a connected pair whose sender cannot take much
void pairOfSmallBuffers(int sv[2])
{
    // Shrinking the send and receive buffers to 4096 means a frame of 100000 or 200000 bytes
    // cannot go out in one write, so Write has to stop part-way; the setsockopt results are not
    // checked.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// validFrameAt - the bytes at off start a frame that parses whole; its size
std::size_t validFrameAt(const std::string &wire, std::size_t off)
{
    CSendHeader h;
    // A frame is a 40-byte header, m_lSize data bytes and an 18-byte trailer (17 characters plus
    // the literal's NUL), so 10 data bytes make 68; 0 is returned for any mismatch, including too
    // few bytes received so far.
    if (wire.size() < off + 40)
        return 0;
    std::memcpy(&h, wire.data() + off, 40);
    if (!h.IsValid() || wire.size() < off + 40 + h.m_lSize + 18)
        return 0;
    if (Crc32(wire.data() + off + 40, h.m_lSize) != h.m_lDataCRC)
        return 0;
    if (std::memcmp(wire.data() + off + 40 + h.m_lSize, "END JOX_APPLIANCE", 18) != 0)
        return 0;
    return 40 + h.m_lSize + 18;
}
}  // namespace

TEST(EvrepTransportSocket, AddressForms)
{
    CIPAddr def;
    EXPECT_EQ(def.GetDomain(), AF_INET);
    EXPECT_EQ(def.GetPort(), 9142);
    // The port inside the raw sockaddr is in network byte order, hence ntohs before comparing with
    // 9142.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(static_cast<const sockaddr *>(def))->sin_port),
              9142);
    EXPECT_EQ(def.AsString(), "127.0.0.1");

    CIPAddr local("localhost", 5000, AF_INET);
    EXPECT_EQ(local.AsString(), "127.0.0.1");
    EXPECT_EQ(local.GetPort(), 5000);
    CIPAddr numeric("10.1.2.3", 1, AF_INET);
    EXPECT_EQ(numeric.AsString(), "10.1.2.3");

    // The .invalid name is reserved and never resolves, so the lookup must fail with
    // CUnknownServer.
    EXPECT_THROW(CIPAddr("no-such-host.invalid", 1, AF_INET), CIPAddr::CUnknownServer);
    try {
        CIPAddr("localhost", 1, AF_INET6);
        // Reached only if the constructor returned, which the test counts as a failure.
        ADD_FAILURE() << "a family other than AF_INET was accepted";
    } catch (const CIPAddr::InvalidDomain &e) {
        EXPECT_EQ(e.m_nDomain, AF_INET6);
    }
    unsigned char raw[17] = {};
    try {
        CSocketAddr(reinterpret_cast<sockaddr *>(raw), 17);
        ADD_FAILURE() << "17 bytes were accepted";
    } catch (const CSocketAddr::CSize &e) {
        // The exception carries the rejected length back, so the test checks that it is 17.
        EXPECT_EQ(e.m_nSize, 17);
    }
    EXPECT_THROW(CSocketAddr(nullptr, 4), CSocketAddr::CPointer);
    EXPECT_EQ(CSocketAddr().AsString(), "Unknown");
    EXPECT_THROW(CSocket(AF_INET, SOCK_STREAM, "no-such-protocol"), CSocket::InvalidProtocol);
}

TEST(EvrepTransportSocket, QueueHoldsAtMost500Frames)
{
    CSocket s(AF_INET, SOCK_STREAM, "tcp");
    for (int i = 0; i < 500; ++i)
        EXPECT_TRUE(s.Queue(frame(1, 'a')));
    // The 501st frame is refused and the queue stays at 500.
    EXPECT_FALSE(s.Queue(frame(1, 'b')));
    EXPECT_EQ(s.QueueSize(), 500u);
}

TEST(EvrepTransportSocket, PartialSendResumesAtTheNextByte)
{
    int sv[2];
    pairOfSmallBuffers(sv);
    CSocket s(AF_UNIX, SOCK_STREAM, "tcp");
    s.Attach(sv[0]);
    s.Queue(frame(200000, 'x'));
    s.Queue(frame(10, 'y'));
    // Write returns 0 after only part of the first frame fits, and both frames stay queued.
    EXPECT_EQ(s.Write(), 0);  // the receiver took only part
    EXPECT_EQ(s.QueueSize(), 2u);
    std::string got;
    // Draining before each Write makes room in the small buffers; the 10000-round limit turns a
    // stalled writer into a failure instead of a hang.
    for (int rounds = 0; rounds < 10000 && s.QueueSize() > 0; ++rounds) {
        got += drain(sv[1]);
        if (s.Write() < 0) {
            ASSERT_EQ(errno, EAGAIN);
        }
        // A 10-unit poll gives the data a short pause to arrive before the next round.
        pollfd p{sv[1], POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    got += drain(sv[1]);
    EXPECT_EQ(s.QueueSize(), 0u);
    std::size_t first = validFrameAt(got, 0);
    // The first frame must arrive whole (40 + 200000 + 18 = 200058 bytes), the second must follow
    // at once, and nothing may come after it.
    ASSERT_EQ(first, 40u + 200000u + 18u);
    EXPECT_EQ(validFrameAt(got, first), 40u + 10u + 18u);
    EXPECT_EQ(got.size(), first + 68u);
    ::close(sv[1]);
}

TEST(EvrepTransportSocket, FrameCutOffByCloseGoesOutWholeOnTheNextConnection)
{
    int a[2];
    pairOfSmallBuffers(a);
    CSocket s(AF_UNIX, SOCK_STREAM, "tcp");
    s.Attach(a[0]);
    s.Queue(frame(100000, 'x'));
    // Part of the frame is written before both ends are closed, yet the frame stays queued.
    EXPECT_EQ(s.Write(), 0);
    s.Close();
    ::close(a[1]);
    EXPECT_EQ(s.QueueSize(), 1u);

    int b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    // On the new connection the test expects the frame from its first byte; a size of exactly one
    // frame shows no tail of the cut-off send was left over.
    s.Attach(b[0]);
    std::string got;
    for (int rounds = 0; rounds < 10000 && s.QueueSize() > 0; ++rounds) {
        s.Write();
        got += drain(b[1]);
    }
    got += drain(b[1]);
    EXPECT_EQ(validFrameAt(got, 0), 40u + 100000u + 18u);
    EXPECT_EQ(got.size(), 40u + 100000u + 18u);
    ::close(b[1]);
}

TEST(EvrepTransportSocket, BrokenPeerGivesEpipeWithoutSignal)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CSocket s(AF_UNIX, SOCK_STREAM, "tcp");
    s.Attach(sv[0]);
    ::close(sv[1]);
    EXPECT_TRUE(s.PeerClosed());
    s.Queue(frame(10, 'z'));
    // Writing to a closed peer must return -1 with EPIPE rather than end the process by a signal,
    // and the frame must stay queued.
    EXPECT_EQ(s.Write(), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(s.QueueSize(), 1u);
}

TEST(EvrepTransportSocket, PreferredDescriptor)
{
    // A descriptor on /dev/null stands in as the preferred number; the test expects Open to return
    // that number and, afterwards, a stream socket to occupy it.
    int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    ReridPreferredSocket = held;
    CSocket s(AF_INET, SOCK_STREAM, "tcp");
    EXPECT_EQ(s.Open(), held);
    // Clearing the preference keeps later sockets from reusing the held number.
    ReridPreferredSocket = 0;
    int type = 0;
    socklen_t len = sizeof type;
    EXPECT_EQ(::getsockopt(held, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    s.Close();
}

TEST(EvrepTransportSocket, ConnectToANonListeningPortFails)
{
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads; closing
    // the socket leaves that port with no listener.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t sl = sizeof sa;
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &sl);
    ::close(probe);  // the port is now free and nothing listens there

    CClientSocket c(AF_INET, SOCK_STREAM, "tcp");
    c.SetConnectTimeout(2000);
    ASSERT_GE(c.Open(), 0);
    CIPAddr addr("127.0.0.1", ntohs(sa.sin_port), AF_INET);
    // The connection is refused, so Connect returns -1 and the socket is left unconnected.
    EXPECT_EQ(c.Connect(addr), -1);
    EXPECT_FALSE(c.IsConnected());
}

TEST(EvrepTransportSocket, ManySmallFramesGoOutWholeAndInOrder)
{
    int sv[2];
    pairOfSmallBuffers(sv);
    CSocket s(AF_UNIX, SOCK_STREAM, "tcp");
    s.Attach(sv[0]);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(s.Queue(frame(static_cast<std::size_t>(i % 7) * 50, static_cast<char>('a' + i % 26))));
    CSendHeader bare;
    bare.Fill(CSendHeader::TASK_RETURN_FILTER);
    auto noData = std::make_unique<CTransfer>();
    // Send with a header alone produces a frame with no data, which must still be 40 + 18 bytes on
    // the wire.
    noData->Send(bare);
    ASSERT_TRUE(s.Queue(std::move(noData)));
    std::string got;
    for (int rounds = 0; rounds < 100000 && s.QueueSize() > 0; ++rounds) {
        if (s.Write() < 0) {
            ASSERT_EQ(errno, EAGAIN);
        }
        got += drain(sv[1]);
    }
    got += drain(sv[1]);
    std::size_t off = 0;
    for (int i = 0; i < 300; ++i) {
        std::size_t n = validFrameAt(got, off);
        // For example, i = 3 gives 58 + 150 = 208 bytes.
        ASSERT_EQ(n, 58u + static_cast<std::size_t>(i % 7) * 50) << "frame " << i;
        if (n > 58) {
            // The first data byte carries the frame's fill letter, which shows the frames arrived
            // in order.
            EXPECT_EQ(got[off + 40], static_cast<char>('a' + i % 26));
        }
        off += n;
    }
    EXPECT_EQ(validFrameAt(got, off), 58u);
    EXPECT_EQ(got.size(), off + 58u);
    ::close(sv[1]);
}

TEST(EvrepTransportSocket, ReceiveAssemblesFramesAndRefusesBadHeaders)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CSocket s(AF_UNIX, SOCK_STREAM, "tcp");
    s.Attach(sv[0]);
    auto t = frame(300, 'q');
    std::string wire;
    // Collects the frame's bytes by taking each write buffer and advancing with Transition until
    // none is left.
    while (CMemArchive *a = t->GetWriteData()) {
        wire.append(a->GetBuffer(), a->Size());
        t->Transition();
    }
    std::string twice = wire + wire;
    std::unique_ptr<CTransfer> done;
    int frames = 0;
    // Sending 37 bytes at a time splits headers and data across reads, and sending the frame twice
    // checks that a second frame is assembled after the first.
    for (std::size_t at = 0; at < twice.size(); at += 37) {
        ASSERT_GT(::send(sv[1], twice.data() + at, std::min<std::size_t>(37, twice.size() - at), 0), 0);
        // WaitReadable(0) only checks for data, and done is set only when Receive completes a
        // frame.
        while (s.WaitReadable(0)) {
            ASSERT_GT(s.Receive(done), 0);
            if (done) {
                EXPECT_TRUE(done->IsComplete());
                EXPECT_EQ(done->Data()->Size(), 300u);
                done.reset();
                ++frames;
            }
        }
    }
    EXPECT_EQ(frames, 2);

    std::string bad = wire;
    // Changing byte 16 makes the header fail validation, and the test expects Receive to report
    // -2.
    bad[16] = 9;  // version 9
    ASSERT_EQ(::send(sv[1], bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    int rc = 0;
    while (rc >= 0 && s.WaitReadable(1000))
        rc = s.Receive(done);
    EXPECT_EQ(rc, -2);
    ::close(sv[1]);
    // Once refused, the connection stays refused even on a later call.
    EXPECT_EQ(s.Receive(done), -2);  // the refused frame stays refused
}
