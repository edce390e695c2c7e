// The SMTP client session over a socket pair: replies, commands, the body
// with dot-stuffing and its end mark, deadlines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "email/Sender.h"
#include "email/settings.h"

using namespace Email;

namespace {

/* TestSender - a session that records its events. */
class TestSender : public Sender {
public:
    // Only the event id is kept and the text and number are ignored, so tests compare the sequence
    // of ids raised.
    void logEvent(eventId id, const char *, int) override { events.push_back(id); }
    std::vector<int> events;
};

/* Session - a TestSender on one end of a socket pair. */
struct Session {
    // s works on one end of the pair and the test plays the server on peer. The three intervals
    // are process-wide settings, so the value 2 stays in force after the Session ends.
    Session()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        s.attach(sv[0]);
        peer = sv[1];
        mailscanGlobals::DATA_final_interval = 2;
        mailscanGlobals::MAIL_command_interval = 2;
        mailscanGlobals::DATA_initiation_interval = 2;
    }
    // Only the test's end is closed here.
    ~Session() { close(peer); }
    void put(const std::string &t)
    {
        EXPECT_EQ(write(peer, t.data(), t.size()), static_cast<ssize_t>(t.size()));
    }
    /* sent - everything the client wrote so far. */
    std::string sent()
    {
        std::string out;
        char buf[65536];
        // With peer non-blocking, the loop stops with -1 once everything written so far is
        // drained, instead of waiting for more. The flag stays set for the rest of the Session.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(peer, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    TestSender s;
    int peer;
};

}  // namespace

TEST(Sender, Replies)
{
    Session x;
    SMTPcode code;
    // A continuation line "250-" followed by a final "250 " yields one reply, 250.
    x.put("250-one\r\n250 two\r\n");
    EXPECT_EQ(x.s.readReply(2, &code), 250);
    // A bare "354" line and a line not starting with digits both come back as COMMS_FAILED rather
    // than as a code.
    x.put("354\r\n");
    EXPECT_EQ(x.s.readReply(2, &code), COMMS_FAILED);
    x.put("abc hello\r\n");
    EXPECT_EQ(x.s.readReply(2, &code), COMMS_FAILED);
    x.put("220 ready\r\n");
    // ReadBanner accepts the 220 greeting and refuses a 554.
    EXPECT_TRUE(x.s.ReadBanner());
    x.put("554 no\r\n");
    EXPECT_FALSE(x.s.ReadBanner());
}

TEST(Sender, CommandsAsSpelled)
{
    Session x;
    HostList::overrideHostName("client.test");
    SMTPcode code;
    // All four replies are queued at once, and each command consumes one in order: 250 for HELO,
    // 250 for MAIL, 451 for RCPT, 221 for QUIT.
    x.put("250 hi\r\n250 ok\r\n451 later\r\n221 bye\r\n");
    EXPECT_TRUE(x.s.SendHELO(&code));
    EXPECT_TRUE(x.s.SendMAIL("<a@b.test>", &code));
    EXPECT_FALSE(x.s.SendRCPT("<c@d.test>", &code));
    EXPECT_EQ(code, IDS_RTS451);
    x.s.SendQUIT(&code);
    // The exact wire text is pinned, including the lower-case "mail from:" beside the upper-case
    // HELO, RCPT TO and QUIT.
    EXPECT_EQ(x.sent(), "HELO client.test\r\nmail from: <a@b.test>\r\nRCPT TO: <c@d.test>\r\nQUIT\r\n");
    // A command that does not fit a line is refused as a permanent error.
    std::string huge = "<" + std::string(1100, 'x') + "@d.test>";
    EXPECT_FALSE(x.s.SendRCPT(huge.c_str(), &code));
    EXPECT_EQ(code, IDS_RTS501);
    // An argument carrying CRLF is refused as well, and the empty read below shows that neither
    // refused command wrote anything.
    EXPECT_FALSE(x.s.SendMAIL("<a@b.test>\r\nRCPT TO: <x@y.test>", &code));
    EXPECT_EQ(x.sent(), "");
    HostList::overrideHostName(nullptr);
}

TEST(Sender, BodyIsDotStuffedAndEndsOnce)
{
    // A line starting with a dot gets a second dot, while other dots stay. LF becomes CRLF, but an
    // existing CRLF is not doubled. A body without a final newline gets one, and the end mark
    // follows once, alone on its line. A 3000-byte line starting with a dot is still stuffed.
    struct Case {
        std::string body, wire;
    } cases[] = {
        {"", ".\r\n"},
        {"a\n", "a\r\n.\r\n"},
        {".\n..\n.x\nmid.dot\n", "..\r\n...\r\n..x\r\nmid.dot\r\n.\r\n"},
        {"crlf\r\nkept\r\n", "crlf\r\nkept\r\n.\r\n"},
        {"no end", "no end\r\n.\r\n"},
        {"." + std::string(2999, 'y') + "\n", ".." + std::string(2999, 'y') + "\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        Session x;
        // 354 answers DATA and 250 answers the end mark, which gives ACTION_OKA.
        x.put("354 go\r\n250 queued\r\n");
        std::istringstream in(c.body);
        SMTPcode code;
        EXPECT_TRUE(x.s.SendDATA(in, "m1", &code));
        EXPECT_EQ(code, ACTION_OKA);
        EXPECT_EQ(x.sent(), "DATA\r\n" + c.wire) << c.body.substr(0, 20);
        // The size reported is of the source, not of the wire: "a\n" counts 2 although "a\r\n" is
        // sent.
        EXPECT_EQ(x.s.ReturnFileSize(), static_cast<long>(c.body.size()));
    }
}

TEST(Sender, DataRefusedAndDeadlines)
{
    Session x;
    SMTPcode code;
    x.put("554 no data\r\n");
    std::istringstream in("x\n");
    EXPECT_FALSE(x.s.SendDATA(in, "m", &code));
    EXPECT_EQ(code, IDS_RTS554);
    // With the last command time long past, the next MAIL fails with TIMEOUTEXPIRED. The session
    // sends QUIT instead of the command and closes its socket, so the wire holds only DATA and
    // QUIT.
    x.s.lastCommandTime = DateTime(1L);  // long past
    EXPECT_TRUE(x.s.CommandTimeOut());
    EXPECT_FALSE(x.s.SendMAIL("<a@b.test>", &code));
    EXPECT_EQ(code, TIMEOUTEXPIRED);
    EXPECT_EQ(x.sent(), "DATA\r\nQUIT\r\n");
    EXPECT_FALSE(x.s.sock.IsOpen());
    // A fresh DateTime is not timed out, but an expired Alarm forces a timeout regardless. The
    // Alarm is cleared again so that it does not reach other tests.
    x.s.lastCommandTime = DateTime();
    EXPECT_FALSE(x.s.CommandTimeOut());
    Alarm::setExpiry(true);
    EXPECT_TRUE(x.s.CommandTimeOut());
    Alarm::setExpiry(false);
}

TEST(Sender, UnreadableSourceRaisesItsEvent)
{
    Session x;
    x.put("354 go\r\n");
    std::istringstream in("x\n");
    in.setstate(std::ios::badbit);
    // Reading this stream fails on the first character. SendDATA must answer DATASOURCEERROR,
    // raise exactly one event and close the socket. No final reply is queued, since the body never
    // completes.
    struct Broken : std::streambuf {
        int underflow() override { throw std::ios_base::failure("broken"); }
    } broken;
    std::istream bad(&broken);
    SMTPcode code;
    EXPECT_FALSE(x.s.SendDATA(bad, "m", &code));
    EXPECT_EQ(code, DATASOURCEERROR);
    EXPECT_EQ(x.s.events, std::vector<int>{IDS_EVENT_MAILSENDER_3});
    EXPECT_FALSE(x.s.sock.IsOpen());
}
