// Tests of the NAT device interface and its netfilter stand-in on loopback.
// Redirected connections need a network namespace; the end-to-end test
// test_zod_conn_transparent.py covers those.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "bwnat.h"
#include "getlocation.h"
#include "qfx_util.h"

namespace fs = std::filesystem;

namespace {

// The structure is zeroed first, so its unused padding bytes are 0; the port is stored in network
// order.
sockaddr_in make_addr(const char *ip, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Formats the address only; the port is ignored.
std::string dotted(const sockaddr_in &a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// A private installation tree with or without the NAT files, and a loopback
// listener with one accepted connection.
class QfxTest : public ::testing::Test {
protected:
    // The process-wide location and qfx state are reset for each test, so each test sees only the
    // files it writes under its own temporary tree.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qfx_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("TARVENS", root_.c_str(), 1);
        logclient::reset_location_for_tests();
        qfx_reset_for_tests();
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        fs::remove_all(root_);
        qfx_reset_for_tests();
    }
    void write_file(const std::string &rel, const std::string &text)
    {
        // rel is appended to root_ as plain text, not joined as a path, so it must carry its own
        // leading separator.
        fs::path p = root_ + rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void install_module(const std::string &interfaces = "7f000001 7f000001\n")
    {
        write_file(BWNAT_DEVICE, "");
        write_file(BWNAT_ENABLED_FILE, "");
        write_file(BWNAT_INTERFACES_FILE, interfaces);
    }
    // Every descriptor passed through here is closed in TearDown.
    int track(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    // listen_loopback - a listener on 127.0.0.1 with a kernel-chosen port.
    int listen_loopback(sockaddr_in *where)
    {
        int l = track(socket(AF_INET, SOCK_STREAM, 0));
        *where = make_addr("127.0.0.1", 0);
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(where), sizeof *where), 0);
        EXPECT_EQ(listen(l, 4), 0);
        socklen_t len = sizeof *where;
        // Reads back the port the kernel chose, so where can be used to connect.
        getsockname(l, reinterpret_cast<sockaddr *>(where), &len);
        return l;
    }
    // accepted_pair - connect a client to a fresh listener; the accepted end.
    int accepted_pair(int *client)
    {
        sockaddr_in where;
        int l = listen_loopback(&where);
        *client = track(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(connect(*client, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
        // Returns the server end of the connection; the listener and both ends are tracked.
        return track(accept(l, nullptr, nullptr));
    }
    std::string root_;
    std::vector<int> fds_;
};

// The two failures leave qfx_initialised at 0, which is why the third call reads the file again.
// The hex words are taken as host-order values: "0a000001" becomes 0x0a000001.
TEST_F(QfxTest, InitNeedsBothInterfaceAddresses)
{
    EXPECT_EQ(qfx_init(), -1);  // no file
    EXPECT_EQ(qfx_initialised, 0);
    write_file(BWNAT_INTERFACES_FILE, "0a000001\n");
    EXPECT_EQ(qfx_init(), -1);  // one number only
    EXPECT_EQ(qfx_initialised, 0);
    write_file(BWNAT_INTERFACES_FILE, "0a000001 c0a80101\n");
    EXPECT_EQ(qfx_init(), 0);  // the next call tried again
    EXPECT_EQ(qfx_initialised, 1);
    EXPECT_EQ(qfx_ipaddrs[0], 0x0a000001u);
    EXPECT_EQ(qfx_ipaddrs[1], 0xc0a80101u);
}

TEST_F(QfxTest, ConnInterfaceIsTheOtherOne)
{
    const struct {
        int in, out;
    } table[] = {{0, 1}, {1, 0}, {-1, -1}, {2, -1}, {7, -1}};
    // The numbers outside 0 and 1, including negative ones, map to -1.
    for (auto row : table)
        EXPECT_EQ(qfx_get_conn_interface(row.in), row.out) << row.in;
}

// Every way the module can be missing leaves a connection "not redirected"
// with the peer copied as destination and no device descriptor kept.
TEST_F(QfxTest, NotRedirectedWithoutModuleOrRedirection)
{
    struct Case {
        const char *what;
        bool interfaces, enabled, device;
    } cases[] = {
        {"no interfaces file", false, true, true},
        {"no enabled file", true, false, true},
        {"no device", true, true, false},
        {"module present, plain connection", true, true, true},
    };
    // Each case removes the /proc and /dev trees, writes only its chosen files and resets the
    // module state. This makes the cases independent of the order they run in.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ + "/proc");
        fs::remove_all(root_ + "/dev");
        if (c.interfaces)
            write_file(BWNAT_INTERFACES_FILE, "7f000001 7f000001\n");
        if (c.enabled)
            write_file(BWNAT_ENABLED_FILE, "");
        if (c.device)
            write_file(BWNAT_DEVICE, "");
        qfx_reset_for_tests();
        qfx_init();
        int client;
        int s = accepted_pair(&client);
        sockaddr_in src, dst, local;
        int direction = 5, natfd = 5;
        // An open descriptor is passed in; natfd being -1 afterwards shows that the look-up closed
        // it.
        natfd = dup(0);  // an open descriptor that the look-up must close first
        ASSERT_EQ(qfx_get_bothnames(s, &src, &dst, &local, &direction, &natfd), 1);
        EXPECT_EQ(direction, -1);
        EXPECT_EQ(natfd, -1);
        // On "not redirected" the destination is a byte-for-byte copy of the peer.
        EXPECT_EQ(std::memcmp(&src, &dst, sizeof src), 0);
        EXPECT_EQ(dotted(local), "127.0.0.1");
    }
}

TEST_F(QfxTest, ActiveFlagIsDecidedOnce)
{
    write_file(BWNAT_INTERFACES_FILE, "7f000001 7f000001\n");
    ASSERT_EQ(qfx_init(), 0);
    int client;
    int s = accepted_pair(&client);
    sockaddr_in src, dst, local;
    int direction, natfd = -1;
    // With no enabled file, the first look-up fixes qfx_active at -1.
    qfx_get_bothnames(s, &src, &dst, &local, &direction, &natfd);
    EXPECT_EQ(qfx_active, -1);
    install_module();  // switched on later: this process keeps its decision
    qfx_get_bothnames(s, &src, &dst, &local, &direction, &natfd);
    EXPECT_EQ(qfx_active, -1);
}

TEST_F(QfxTest, LookupFailsOnUnconnectedSocket)
{
    install_module();
    qfx_init();
    int s = track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in src, dst, local;
    int direction = 0, natfd = -1;
    // getpeername fails on a socket that was never connected, giving -1; direction was already
    // reset to -1 before that failure.
    EXPECT_EQ(qfx_get_bothnames(s, &src, &dst, &local, &direction, &natfd), -1);
    EXPECT_EQ(direction, -1);
}

TEST_F(QfxTest, FakeBindRefusals)
{
    int s = track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in dest = make_addr("127.0.0.1", 9), source = make_addr("127.0.0.2", 0);
    int natfd = -1;
    // Not initialised.
    EXPECT_EQ(qfx_fake_bind(&natfd, s, nullptr, &dest, &source, 0), -1);
    install_module();
    ASSERT_EQ(qfx_init(), 0);
    // No such interface: only 0 and 1 exist.
    EXPECT_EQ(qfx_fake_bind(&natfd, s, nullptr, &dest, &source, 2), -1);
    EXPECT_EQ(qfx_fake_bind(&natfd, s, nullptr, &dest, &source, -1), -1);
    EXPECT_EQ(natfd, -1);
    // No device.
    fs::remove(root_ + BWNAT_DEVICE);
    EXPECT_EQ(qfx_fake_bind(&natfd, s, nullptr, &dest, &source, 0), -1);
    EXPECT_EQ(natfd, -1);
    // Switched off by the first look-up.
    qfx_active = -1;
    write_file(BWNAT_DEVICE, "");
    EXPECT_EQ(qfx_fake_bind(&natfd, s, nullptr, &dest, &source, 0), -1);
}

// The server must see the faked source; the descriptor number stays.
TEST_F(QfxTest, FakeBindMakesServerSeeTheClientAddress)
{
    install_module();
    ASSERT_EQ(qfx_init(), 0);
    sockaddr_in server;
    int l = listen_loopback(&server);
    int s = track(socket(AF_INET, SOCK_STREAM, 0));
    int fakeport_probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source = make_addr("127.0.0.2", 0);
    ASSERT_EQ(bind(fakeport_probe, reinterpret_cast<sockaddr *>(&source), sizeof source), 0);
    socklen_t len = sizeof source;
    getsockname(fakeport_probe, reinterpret_cast<sockaddr *>(&source), &len);
    close(fakeport_probe);  // a port that is free on 127.0.0.2
    int natfd = -1;
    ASSERT_EQ(qfx_fake_bind(&natfd, s, nullptr, &server, &source, 1), 0);
    EXPECT_GE(natfd, 0);
    track(natfd);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    sockaddr_in peer;
    len = sizeof peer;
    int a = track(accept(l, reinterpret_cast<sockaddr *>(&peer), &len));
    ASSERT_GE(a, 0);
    // The listener must see the faked address and port, not the loopback address that the socket
    // was bound to.
    EXPECT_EQ(dotted(peer), "127.0.0.2");
    EXPECT_EQ(peer.sin_port, source.sin_port);
    int transparent = 0;
    len = sizeof transparent;
    // The socket is expected to carry IP_TRANSPARENT after an accepted fake bind.
    ASSERT_EQ(getsockopt(s, SOL_IP, IP_TRANSPARENT, &transparent, &len), 0);
    EXPECT_EQ(transparent, 1);
}

TEST_F(QfxTest, DeviceRefusesMismatchedRecordsAndBadDescriptors)
{
    install_module();
    int natfd = bwnat_open();
    ASSERT_GE(natfd, 0);
    track(natfd);
    int client;
    int s = accepted_pair(&client);
    sockaddr_in other = make_addr("127.0.0.9", 1);
    errno = 0;
    // A GETDEST record that does not match the connection is refused with EINVAL, a bad device
    // descriptor with EBADF, and an unknown request code 3 with EINVAL.
    EXPECT_EQ(bwnat_request(natfd, s, BWNAT_GETDEST, &other), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(bwnat_request(-1, s, BWNAT_GETDEST, &other), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(bwnat_request(natfd, s, 3, &other), -1);
    EXPECT_EQ(errno, EINVAL);

    // A fake-bind record whose local area is not the socket's own binding
    // leaves the socket untouched.
    int u = track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in here = make_addr("127.0.0.1", 0);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr *>(&here), sizeof here), 0);
    bwnat_fakebind_rec rec;
    std::memset(&rec, 0, sizeof rec);
    // Port 1 differs from the port the kernel chose for u, so this record's local address does not
    // match the socket's binding.
    rec.local = make_addr("127.0.0.1", 1);
    rec.source = make_addr("127.0.0.3", 0);
    EXPECT_EQ(bwnat_request(natfd, u, BWNAT_FAKEBIND_IF0, &rec), -1);
    EXPECT_EQ(errno, EINVAL);
    sockaddr_in after;
    socklen_t len = sizeof after;
    getsockname(u, reinterpret_cast<sockaddr *>(&after), &len);
    // After the refused request the socket is still bound where it was.
    EXPECT_EQ(dotted(after), "127.0.0.1");
}

TEST_F(QfxTest, BindFsaNeedsAllArguments)
{
    int s = track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any = make_addr("0.0.0.0", 0);
    errno = 0;
    // A zero daddr alone is enough for EFAULT; with all arguments present, the wildcard address
    // gets SO_REUSEADDR before the bind.
    EXPECT_EQ(qfx_bind_fsa(s, reinterpret_cast<sockaddr *>(&any), 0, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(qfx_bind_fsa(s, nullptr, 1, 1), -1);
    ASSERT_EQ(qfx_bind_fsa(s, reinterpret_cast<sockaddr *>(&any), 1, 1), 0);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1);
    EXPECT_EQ(qfx_addredirect(), -1);
    EXPECT_EQ(qfx_delredirect(), -1);
    EXPECT_EQ(qfx_set_udp_timer(), 0);
    EXPECT_EQ(qfx_vpnclientcheck(), 0);
}

}  // namespace
