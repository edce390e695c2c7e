// The log-daemon client: the record layout, escaping, MD5, and sending
// (one datagram a record, bounded retries against a full receiver).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tally.h"

using logclient::CTally;
using logclient::daemonmsg_settext;
using logclient::daemonmsg_template;
using logclient::hexescNonAscii;
using logclient::hexescNonAsciiPlus;
using logclient::log_close;
using logclient::log_daemonmsg;
using logclient::log_set_retry_policy;
using logclient::log_set_socket_path;
using logclient::log_transmit;
using logclient::MDhash;
using logclient::TALLY_ROUTE_DAEMON;
using logclient::tally_xmit_t;

namespace {

/* Receiver - a bound datagram socket in a private directory. */
class Receiver {
public:
    // Makes a private directory, binds a datagram socket at dir/tally in it, and points the client
    // at that path, so the sends in each test reach this socket rather than TALLY_SOCKET_PATH.
    Receiver()
    {
        char tmpl[] = "/tmp/tally-test-XXXXXX";
        // mkdtemp rewrites the XXXXXX in the writable array and returns it; the string copy keeps
        // the name after tmpl goes.
        dir = mkdtemp(tmpl);
        path = dir + "/tally";
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        log_set_socket_path(path.c_str());
    }
    // The socket file is unlinked before rmdir, which needs an empty directory. Passing null
    // restores the default path, so the next test does not inherit this one.
    ~Receiver()
    {
        close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
        log_set_socket_path(nullptr);
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    /* take - one datagram's length (waiting at most a second), -1 if none */
    ssize_t take(DaemonMsg &m)
    {
        struct timeval tv {
            1, 0
        };
        // With a one-second receive timeout, recv gives -1 when nothing is queued, which the tests
        // read as "no further datagram was sent".
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A datagram of any other length, up to the 4096-byte buffer, is reported by its length
        // and leaves m untouched.
        if (n == static_cast<ssize_t>(sizeof m))
            std::memcpy(&m, buf, sizeof m);
        return n;
    }
    std::string dir, path;
    int fd = -1;
};

}  // namespace

TEST(LogclientRecord, TemplateAndTexts)
{
    DaemonMsg m = daemonmsg_template();
    EXPECT_EQ(m.iStructSize, 1616u);
    EXPECT_EQ(m.iVersion, 1);
    EXPECT_EQ(m.eventType, EVNT_UNKNOWN);
    EXPECT_EQ(m.serviceType, SVC_UNKNOWN);
    EXPECT_EQ(m.byteCount, 0xFFFFFFFFu);
    EXPECT_EQ(m.iBytesIn, 0xFFFFFFFFu);
    EXPECT_EQ(m.iBytesOut, 0xFFFFFFFFu);
    EXPECT_EQ(m.priority, 0);
    EXPECT_EQ(m.eventSrc[0], '\0');
    // The text is cut to what srcAddr holds, here its first 15 characters.
    daemonmsg_settext(m.srcAddr, "123.123.123.123-and-more");
    EXPECT_STREQ(m.srcAddr, "123.123.123.123");
    daemonmsg_settext(m.user, nullptr);
    EXPECT_STREQ(m.user, "");
    // Pins the enum numbers, so that any renumbering fails here.
    EXPECT_EQ(EVNT_CI_FOUND, 18002);
    EXPECT_EQ(EVNT_LAST, 32525);
    EXPECT_EQ(SVC_LOG, 80);
    EXPECT_EQ(PROT_LAST, 14);
}

TEST(LogclientEscape, Cases)
{
    struct Case {
        const char *in;
        int size;
        const char *extra;
        const char *out;
        int need;
    } cases[] = {
        {"a%b", 10, nullptr, "a%25b", 5}, {"a%b", 4, nullptr, "a", 5},       {"\xE9", 10, nullptr, "%E9", 3},
        {"\t", 10, nullptr, "%09", 3},    {"\x7f~", 10, nullptr, "%7F~", 4}, {"a,b", 10, ",", "a%2Cb", 5},
        {"abc", 3, nullptr, "ab", 3},     {"", 1, nullptr, "", 0},
    };
    for (const Case &c : cases) {
        char out[32];
        // Filling with 'X' lets STREQ catch a missing terminator.
        std::memset(out, 'X', sizeof out);
        // size counts the terminator, and an escape is never split: for "a%b" with size 4, "a%25"
        // would need 5 bytes, so only "a" is written, yet 5 is still returned.
        int need =
            c.extra ? hexescNonAsciiPlus(out, c.in, c.size, c.extra) : hexescNonAscii(out, c.in, c.size);
        EXPECT_EQ(need, c.need) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        // A null buffer with size 0 only measures the escaped text.
        EXPECT_EQ(hexescNonAscii(nullptr, c.in, 0) <= need, true);
    }
    EXPECT_EQ(hexescNonAsciiPlus(nullptr, "a,b", 0, ","), 5);
}

TEST(LogclientEscape, MDhash)
{
    unsigned char d[16];
    MDhash("abc", d);
    // The digest is compared with these 16 bytes as a whole.
    const unsigned char want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(d, want, 16), 0);
}

TEST(LogclientSend, OneDatagramPerRecordAndRoutes)
{
    Receiver r;
    // No socket is open yet, so the first send has to open one.
    tally_xmit_t ctx;  // not open: the first send opens it
    DaemonMsg m = daemonmsg_template();
    m.eventType = EVNT_CONN_OK;
    EXPECT_EQ(log_daemonmsg(TALLY_ROUTE_DAEMON, &m, &ctx), 1);
    EXPECT_GE(ctx.fdOutput, 0);
    DaemonMsg got;
    EXPECT_EQ(r.take(got), 1616);
    // The daemon gets exactly one 1616-byte datagram, byte for byte the record.
    EXPECT_EQ(std::memcmp(&got, &m, sizeof m), 0);

    // Route 0 lacks TALLY_ROUTE_DAEMON, so this returns 1 without sending anything; the timeout at
    // the third take shows that.
    EXPECT_EQ(log_daemonmsg(0, &m, &ctx), 1);           // no route: nothing sent
    // A null context makes log_transmit use a temporary one, and its datagram is the one the next
    // take gets.
    EXPECT_EQ(log_transmit(&m, sizeof m, nullptr), 1);  // a temporary context
    EXPECT_EQ(r.take(got), 1616);
    EXPECT_EQ(r.take(got), -1);
    log_close(&ctx);
    EXPECT_EQ(ctx.fdOutput, -1);
}

TEST(LogclientSend, FullReceiverCostsDroppedRecordsNotAStall)
{
    Receiver r;  // never read while sending
    // A short policy, 2 retries 1 ms apart, is set before the object sends, so 200 records against
    // a full receiver finish quickly.
    log_set_retry_policy(2, 1);
    CTally tally(TALLY_ROUTE_DAEMON);
    DaemonMsg m = daemonmsg_template();
    for (int i = 0; i < 200; i++)
        tally.log_daemonmsg(&m);
    EXPECT_GT(tally.dropped(), 0u);
    // Each record is counted exactly once, either as sent or as dropped.
    EXPECT_EQ(tally.sent() + tally.dropped(), 200u);
    // Once the daemon reads again, records go through again.
    DaemonMsg got;
    // Drains the queue until take times out.
    while (r.take(got) == 1616) {
    }
    uint64_t sent = tally.sent();
    // After a drop the context tries each record only once; the receiver now has room, so that try
    // succeeds.
    tally.log_daemonmsg(&m);
    EXPECT_EQ(tally.sent(), sent + 1);
    EXPECT_EQ(r.take(got), 1616);
    // The policy is process-wide, so the defaults are put back for later tests.
    log_set_retry_policy(20, 25);
}

TEST(LogclientSend, MissingDaemonDropsAndCounts)
{
    log_set_socket_path("/nonexistent-dir/tally");
    tally_xmit_t ctx;
    DaemonMsg m = daemonmsg_template();
    // No daemon is listening at this path, yet log_transmit still returns 1, because a socket was
    // opened; the record counts as dropped.
    EXPECT_EQ(log_transmit(&m, sizeof m, &ctx), 1);
    EXPECT_EQ(ctx.dropped.load(), 1u);
    log_close(&ctx);
    log_set_socket_path(nullptr);
}
