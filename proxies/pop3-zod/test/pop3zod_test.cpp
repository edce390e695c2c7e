// The POP3 proxy's parts without a network: the line readers over a socket
// pair and over an agent, the parsers of user names and settings, and the
// scanning of responses through a session over socket pairs with a scripted
// agent (results, keep-alive lines, failures).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BufferedTCPStream.h"
#include "BufferedZOZUStream.h"
#include "Pop3Conn.h"
#include "Pop3Proxy.h"
#include "Reporter.h"
#include "TCPStream.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using pop3zod::BufferedTCPStream;
using pop3zod::BufferedZOZUStream;
using pop3zod::extractEscChar;
using pop3zod::parseAddr;
using pop3zod::Pop3Conn;

using zod::CRLF_T;
using zod::DATA_TYPE_T;
using zod::DONT_USE;
using zod::E_ZOZU_AGT_QDA;
using zod::E_ZOZU_CB_TIMER;
using zod::E_ZOZU_SMTP_FILE;
using zod::IO_T;
using zod::PROXY_PROT_T;
using zod::RETRY_ERROR;
using zod::STREAM_IO;
using zod::TCPStream;
using zod::USE_ORIG;
using zod::ZOZU_AGENT_T;
using zod::ZOZU_CALLBACK_CONTEXT;
using zod::ZOZU_CALLBACK_FN;
using zod::ZozuCallback_T;
using zod::ZOZUConn;

// Returns nullptr in place of the proxy's reporter, so the test binary builds and starts no
// reporter through this hook.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

/* Pair - a TCPStream over one end of a socket pair; the test holds the
 * other end (non-blocking). */
struct Pair {
    // sv[0] becomes the TCPStream under test, which this Pair owns and deletes. sv[1] stays with
    // the test as the far end.
    Pair()
    {
        int sv[2];
        // Throws before any stream exists, so a failed socketpair never leaves a half-built Pair.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        stream = new TCPStream(sv[0]);
        peer = sv[1];
        // With the peer non-blocking, Drain's read loop ends on EAGAIN once the socket is empty
        // instead of hanging.
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    }
    // peer is -1 after ClosePeer, and the check keeps the destructor from closing that descriptor
    // a second time.
    ~Pair()
    {
        delete stream;
        if (peer >= 0)
            close(peer);
    }
    // Copying is deleted because two copies would delete the same stream and close the same
    // descriptor.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    // Loops until every byte is written and retries on EAGAIN and EINTR. Any other write error
    // drops the rest of the text without a report.
    void Write(const std::string &text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(peer, text.data() + done, text.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
        }
    }
    // Reads in 64 KiB pieces until read returns 0 (closed) or -1 (EAGAIN on the non-blocking
    // peer). It returns everything the stream end had sent.
    std::string Drain()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Closing the test's end gives the stream end-of-file. peer becomes -1 so the destructor skips
    // it.
    void ClosePeer()
    {
        close(peer);
        peer = -1;
    }
    TCPStream *stream;
    int peer;
};

/* line - one GetLine of a socket reader as (length, text, overflow). */
struct Got {
    // GetLine's return value: the byte count of the piece, or -1 when no line is given.
    int length;
    std::string text;
    bool overflow;
    // wouldBlock as GetLine left it; the caller passes in its starting value.
    bool wouldBlock;
};
// Makes one GetLine call. The text is copied only when n > 0, because the line pointer is not read
// otherwise.
Got get(BufferedTCPStream &r, bool force, bool wouldBlock = false)
{
    char *line = nullptr;
    bool ov = false;
    int n = r.GetLine(line, force, wouldBlock, ov);
    return {n, n > 0 ? std::string(line, static_cast<size_t>(n)) : "", ov, wouldBlock};
}

TEST(BufferedTCPStream, LongLinesComeInPiecesAndCrLfStaysTogether)
{
    Pair p;
    BufferedTCPStream r(p.stream);
    // Trace: the 8190 a's come first with overflow, and "\r\n" is held back whole rather than
    // split after the CR. The 9000 b's plus "\n" come as 8191 b's with overflow, then 809 b's and
    // "\n", which makes 810.
    p.Write(std::string(8190, 'a') + "\r\n" + std::string(9000, 'b') + "\n");
    Got g = get(r, true);
    EXPECT_EQ(g.length, 8190);
    EXPECT_TRUE(g.overflow);
    EXPECT_EQ(g.text, std::string(8190, 'a'));
    g = get(r, true);
    EXPECT_EQ(g.text, "\r\n");
    EXPECT_FALSE(g.overflow);
    g = get(r, true);
    EXPECT_EQ(g.length, 8191);
    EXPECT_TRUE(g.overflow);
    g = get(r, true);
    EXPECT_EQ(g.length, 810);
    EXPECT_EQ(g.text, std::string(809, 'b') + "\n");
}

TEST(BufferedTCPStream, ReceivesAtMostOnceWithoutForce)
{
    Pair p;
    BufferedTCPStream r(p.stream);
    p.Write("one\r\ntwo\r\nhalf");
    bool wb = false;
    char *line = nullptr;
    bool ov = false;
    EXPECT_EQ(r.GetLine(line, false, wb, ov), 5);
    EXPECT_STREQ(line, "one\r\n");
    EXPECT_TRUE(wb);
    p.Write(" more\r\n");  // not read: the one receive of this readiness is spent
    EXPECT_EQ(r.GetLine(line, false, wb, ov), 5);
    EXPECT_STREQ(line, "two\r\n");
    // "half" is buffered but has no line end, and this readiness allows no second receive. The
    // call therefore returns -1 with wb still true.
    EXPECT_EQ(r.GetLine(line, false, wb, ov), -1);
    EXPECT_TRUE(wb) << "no complete line buffered yet";
    wb = false;  // the next readiness
    // Resetting wb allows one new receive, which brings " more\r\n". The buffered "half" joins it:
    // 4 + 7 = 11 bytes.
    EXPECT_EQ(r.GetLine(line, false, wb, ov), 11);
    EXPECT_STREQ(line, "half more\r\n");
    p.ClosePeer();
    wb = false;
    // A closed peer also gives -1, but wb false tells the end of the connection apart from waiting
    // for data.
    EXPECT_EQ(r.GetLine(line, false, wb, ov), -1);
    EXPECT_FALSE(wb) << "the connection has ended";
}

/* ScriptAgent - an agent that keeps what it is given, calls the session
 * back while it scans and answers with a set result and content. */
class ScriptAgent : public ZOZUConn {
public:
    ScriptAgent() { zozuAgentType = E_ZOZU_AGT_QDA; }
    void Shutdown() override {}
    // Keeps the callback and its context, which do_ScanData uses to call the session back with
    // timer events. Every item returns 0.
    int SetValue(void *value, int item) override
    {
        if (item == ZOZU_CALLBACK_FN)
            pProxyCallback = reinterpret_cast<ZozuCallback_T>(value);
        else if (item == ZOZU_CALLBACK_CONTEXT)
            pCallbackContext = value;
        return 0;
    }
    int GetValue(int *, int) override { return -1; }
    ZOZU_AGENT_T GetScanAgentType() override { return E_ZOZU_AGT_QDA; }

    std::string given;
    std::string returned;  // content given back; "=" gives back what was given
    // do_ScanData returns this value as the scan result.
    int result = USE_ORIG;
    // The number of timer callbacks made in each scan. tickResults ORs together what those
    // callbacks return.
    int ticks = 0;
    int tickResults = 0;
    // Caps each do_ReadRetData at 7 bytes, so readers must join many short reads into one line.
    size_t readChunk = 7;
    bool readFails = false;
    int scans = 0;
    // The scan user as it stood during the last do_ScanData, or empty when none was set.
    std::string user;

protected:
    int do_ChildInit(IO_T) override { return 0; }
    void do_Abort() override {}
    // Clears the collected input and the read offset, so each scan starts fresh.
    int do_SetUpScan(char *, PROXY_PROT_T, char *) override
    {
        given.clear();
        pos = 0;
        return 0;
    }
    int do_InputData(unsigned char *data, int length, DATA_TYPE_T, CRLF_T) override
    {
        given.append(reinterpret_cast<char *>(data), static_cast<size_t>(length));
        return 0;
    }
    int do_ScanData() override
    {
        ++scans;
        // A null scan user is stored as the empty string.
        user = m_pszScanUser ? m_pszScanUser.get() : "";
        for (int i = 0; i < ticks; ++i)
            tickResults |= pProxyCallback(pCallbackContext, E_ZOZU_CB_TIMER, 0);
        return result;
    }
    // Returns -1 when set to fail. Otherwise it copies the smallest of the buffer size, readChunk
    // and what is left, and returns 0 once the source is used up. Example: size 8192, chunk 7 and
    // 3 bytes left copy 3.
    int do_ReadRetData(unsigned char *buffer, int size) override
    {
        if (readFails)
            return -1;
        // With "=" the agent gives back exactly the input it collected in this scan.
        const std::string &src = returned == "=" ? given : returned;
        size_t n = std::min({static_cast<size_t>(size), readChunk, src.size() - pos});
        std::memcpy(buffer, src.data() + pos, n);
        pos += n;
        return static_cast<int>(n);
    }

private:
    // The read offset into the returned content, set back to 0 by do_SetUpScan.
    size_t pos = 0;
};

TEST(BufferedZOZUStream, KeepsContentAfterTheLastLineEnd)
{
    ScriptAgent a;
    ASSERT_EQ(a.ChildInit(STREAM_IO), 0);
    char none[] = "";
    // Sets up and runs a scan through the public wrappers before any read-back, with USE_ORIG as
    // the result.
    ASSERT_EQ(a.SetUpScan(none, E_ZOZU_SMTP_FILE, nullptr), 0);
    ASSERT_EQ(a.ScanData(), USE_ORIG);
    // Expected pieces: "line one\n" is 9 bytes. The x's come as 8191 with overflow, then 809 x's
    // plus "\n" is 810. "no end" is 6 bytes without overflow, and 0 marks the end.
    a.returned = "line one\n" + std::string(9000, 'x') + "\nno end";
    BufferedZOZUStream r(&a);
    char *line = nullptr;
    bool ov = false;
    EXPECT_EQ(r.GetLine(line, ov), 9);
    EXPECT_FALSE(ov);
    EXPECT_EQ(r.GetLine(line, ov), 8191);
    EXPECT_TRUE(ov);
    EXPECT_EQ(r.GetLine(line, ov), 810);
    EXPECT_EQ(r.GetLine(line, ov), 6);
    EXPECT_STREQ(line, "no end");
    EXPECT_FALSE(ov);
    EXPECT_EQ(r.GetLine(line, ov), 0);
    a.readFails = true;
    BufferedZOZUStream broken(&a);
    // The failing agent makes GetLine return -1, which stays distinct from the 0 of finished
    // content.
    EXPECT_EQ(broken.GetLine(line, ov), -1) << "a read error is not the end of the content";
}

// Going by the cases: the user part ends at the last '#', so "a#b" is kept whole. A port needs
// plain digits from 1 to 65535, and without one the port is 110. Brackets around an address are
// removed. The host "mail_host", an empty user and an empty delimiter list are all refused.
TEST(Pop3Parsing, UserNamesWithServers)
{
    struct Case {
        std::vector<std::string> delimiters;
        std::string text;
        bool ok;
        std::string user, host;
        unsigned short port;
    } cases[] = {
        {{"#", ":"}, "anna#srv:1110", true, "anna", "srv", 1110},
        {{"#", ":"}, "anna#[10.1.2.3]", true, "anna", "10.1.2.3", 110},
        {{"#", ":"}, "anna#10.1.2", true, "anna", "10.1.2", 110},
        {{"#", ":"}, "anna#mail_host", false, "", "", 0},
        {{"#", ":"}, "a#b#mail.example.test", true, "a#b", "mail.example.test", 110},
        {{"#", ":"}, "anna#srv:", false, "", "", 0},
        {{"#", ":"}, "anna#srv:70000", false, "", "", 0},
        {{"#", ":"}, "anna#srv:0", false, "", "", 0},
        {{"#", ":"}, "anna#srv:+110", false, "", "", 0},
        {{"#", ":"}, "#srv", false, "", "", 0},
        {{}, "anna#srv", false, "", "", 0},
        {{"%", "!", "'@'", "'\\/'"}, "anna@srv/995", true, "anna", "srv", 995},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Pop3Conn conn;
        conn.SetDelimiters(c.delimiters);
        std::string text = c.text, host;
        unsigned short port = 0;
        ASSERT_EQ(conn.parseUsername(text, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, c.user);
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    // A bare '#', a quoted '#' and a quoted escaped '#' all give '#'. "a\bc" gives the backslash
    // and "abcd" its first character.
    EXPECT_EQ(extractEscChar("#"), '#');
    EXPECT_EQ(extractEscChar("'#'"), '#');
    EXPECT_EQ(extractEscChar("'\\#'"), '#');
    EXPECT_EQ(extractEscChar("a\\bc"), '\\');
    EXPECT_EQ(extractEscChar("abcd"), 'a');
}

TEST(Pop3Parsing, WholeNumbersAndAddresses)
{
    sockaddr_in a{};
    for (const char *bad : {"", "10s", " 10", "-1", "65536", "99999999999999999999", "0x10"})
        EXPECT_FALSE(parseAddr(std::string("127.0.0.1:") + bad, a, false)) << bad;
    // "*" is accepted only when the last argument is true, and it gives address 0. Without a port,
    // 110 is used.
    EXPECT_TRUE(parseAddr("*:1110", a, true));
    EXPECT_EQ(a.sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(a.sin_port), 1110);
    EXPECT_TRUE(parseAddr("127.0.0.1", a, false));
    EXPECT_EQ(ntohs(a.sin_port), 110);
    EXPECT_FALSE(parseAddr("*:1110", a, false));
    EXPECT_FALSE(parseAddr("127.0.0.1:0", a, false));
    EXPECT_FALSE(parseAddr("127.0.0.1:x", a, false));
    EXPECT_FALSE(parseAddr(std::string(256, 'a'), a, false));
}

/* Session - a Pop3Conn between two socket pairs with a script agent. */
struct Session {
    // reader stands for the POP3 client side and server for the POP3 server. The test writes
    // server bytes and drains what the client got.
    Pair reader, server;
    ScriptAgent agent;
    Pop3Conn conn;
    Session()
    {
        agent.ChildInit(STREAM_IO);
        // ChildInit runs before the agent is attached, matching the order that
        // BufferedZOZUStream's test uses.
        conn.AttachForTest(reader.stream, server.stream, &agent);
    }
    /* command - the reader's command as the relay notes it. */
    void command(const std::string &line)
    {
        // Noted commands decide how the following server responses are read. In the pipelined case
        // each status line answers the next noted command.
        conn.NoteClientCommand(line.data(), static_cast<int>(line.size()));
    }
    /* serve - the server's bytes through the session; what the reader got. */
    std::string serve(const std::string &bytes, bool expectOk = true)
    {
        server.Write(bytes);
        // One receive per readiness, as the relay loop does it.
        bool ok = true;
        for (;;) {
            pollfd fd{server.stream->GetSocket(), POLLIN, 0};
            // HandleServerData is called once per zero-timeout poll that reports data. The loop
            // stops when no data is pending or the handler returns false, and ok keeps that last
            // result.
            if (poll(&fd, 1, 0) != 1 || !(ok = conn.HandleServerData()))
                break;
        }
        EXPECT_EQ(ok, expectOk);
        return reader.Drain();
    }
};

TEST(Pop3Scanning, CleanMessageUnstuffedForTheAgentAndStuffedAgain)
{
    Session s;
    s.agent.returned = "=";
    s.command("RETR 1\r\n");
    // Holds a dot-stuffed "..dot", a bare-LF line and an 8190-byte line, so unstuffing, line-end
    // repair and long pieces are all tested.
    std::string msg = "From: Anna <anna@example.test>\r\nSubject: x\r\n\r\n..dot\r\nplain\n" +
                      std::string(8190, 'y') + "\r\n.\r\n";
    std::string out = s.serve("+OK 10 octets\r\n" + msg);
    // The agent receives LF line ends, the dot unstuffed and no terminating line.
    EXPECT_EQ(s.agent.given,
              "From: Anna <anna@example.test>\nSubject: x\n\n.dot\nplain\n" + std::string(8190, 'y') + "\n");
    EXPECT_EQ(out, "+OK 10 octets\r\nFrom: Anna <anna@example.test>\r\nSubject: x\r\n\r\n..dot\r\nplain\r\n" +
                       std::string(8190, 'y') + "\r\n.\r\n");
    // The scan user is the From field value after the colon, with its leading space kept.
    EXPECT_EQ(s.agent.user, " Anna <anna@example.test>");
    // Status lines between responses are relayed as they are.
    s.command("DELE 1\r\n");
    EXPECT_EQ(s.serve("+OK deleted\r\n"), "+OK deleted\r\n");
}

TEST(Pop3Scanning, ContentReturnedWithoutFinalLineEndKeepsTheDotLineApart)
{
    Session s;
    // The read-back lacks a final line end. "last" is still closed with CRLF before ".\r\n", and
    // ".b" is stuffed again.
    s.agent.returned = "a\n.b\nlast";
    s.command("RETR 1\r\n");
    EXPECT_EQ(s.serve("+OK\r\na\r\n..b\r\nlast\r\n.\r\n"), "+OK\r\na\r\n..b\r\nlast\r\n.\r\n");
}

TEST(Pop3Scanning, RefusedMessageIsReplacedByKeptHeadersAndText)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("pop3zod_test." + std::to_string(getpid()));
    fs::create_directories(dir);
    // ".hidden line" in the file should come out dot-stuffed as "..hidden line".
    std::ofstream(dir / "pop3-replacement.txt") << "A virus was found.\n.hidden line\n";
    Session s;
    s.conn.SetMessageFileDir(dir.c_str());
    s.agent.result = DONT_USE;
    s.command("RETR 2\r\n");
    std::string out =
        s.serve("+OK\r\nReceived: by x\r\n folded\r\nFrom: a@example.test\r\nX-Other: no\r\nSubject: s\r\n"
                "Content-Type: text/plain\r\n\r\nbody\r\n.\r\n");
    // Received (without its folded continuation), From and Subject are kept. X-Other, Content-Type
    // and the body give way to the file's text.
    EXPECT_EQ(out, "+OK\r\nReceived: by x\r\nFrom: a@example.test\r\nSubject: s\r\n\r\nA virus was found.\r\n"
                   "..hidden line\r\n.\r\n");
    fs::remove_all(dir);
    // Without a replacement file the kept fields alone.
    s.conn.SetMessageFileDir("/nonexistent-pop3zod-dir");
    s.command("RETR 3\r\n");
    // When the directory is missing, the kept fields, a blank line and the terminator are sent.
    EXPECT_EQ(s.serve("+OK\r\nTo: b@example.test\r\n\r\nx\r\n.\r\n"),
              "+OK\r\nTo: b@example.test\r\n\r\n.\r\n");
}

TEST(Pop3Scanning, LongHeaderFieldStopsCollectionButNotTheScan)
{
    Session s;
    s.agent.result = DONT_USE;
    s.command("RETR 1\r\n");
    std::string out =
        s.serve("+OK\r\nFrom: a\r\nSubject: " + std::string(20000, 's') + "\r\nTo: late\r\n\r\nb\r\n.\r\n");
    EXPECT_EQ(out, "+OK\r\nFrom: a\r\n\r\n.\r\n");
    EXPECT_NE(s.agent.given.find("To: late\n"), std::string::npos);
}

TEST(Pop3Scanning, FailedScanOrReadBackEndsWithoutTheFinalDot)
{
    for (int how = 0; how < 2; ++how) {
        SCOPED_TRACE(how);
        Session s;
        s.agent.returned = "=";
        if (how == 0)
            s.agent.result = RETRY_ERROR;
        else
            s.agent.readFails = true;
        s.command("RETR 1\r\n");
        // Both failures make the handler return false. The client gets the status line but never
        // the closing dot, so the response stays incomplete.
        std::string out = s.serve("+OK\r\nSubject: x\r\n\r\nbody\r\n.\r\n", false);
        EXPECT_EQ(out.find("\r\n.\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.rfind("+OK\r\n", 0), 0u);
    }
}

TEST(Pop3Scanning, KeepAliveOnlyInRetrAndTopAndAtMostOncePerInterval)
{
    Session s;
    s.agent.returned = "=";
    s.agent.ticks = 3;
    // The keep-alive time is one second in the past, and each scan makes three timer callbacks.
    s.conn.SetKeepaliveTime(time(nullptr) - 1);
    s.command("LIST\r\n");
    EXPECT_EQ(s.serve("+OK 1 messages\r\n1 120\r\n.\r\n"), "+OK 1 messages\r\n1 120\r\n.\r\n");
    s.command("UIDL\r\n");
    EXPECT_EQ(s.serve("+OK\r\n1 abc\r\n.\r\n"), "+OK\r\n1 abc\r\n.\r\n");
    s.command("TOP 1 0\r\n");
    // TOP gets a single inserted line after its status despite three ticks. LIST and UIDL above
    // pass unchanged.
    EXPECT_EQ(s.serve("+OK\r\nSubject: x\r\n\r\n.\r\n"),
              "+OK\r\nX-JOX-Brackwellr310: scanning\r\nSubject: x\r\n\r\n.\r\n");
    s.command("RETR 1\r\n");
    EXPECT_EQ(s.serve("+OK\r\nSubject: x\r\n\r\n.\r\n"), "+OK\r\nSubject: x\r\n\r\n.\r\n")
        << "the interval since the last line has not passed";
    EXPECT_EQ(s.agent.tickResults, 0);
}

TEST(Pop3Scanning, KnownMultiLineResponseBodyMayBeginWithStatusCharacters)
{
    Session s;
    s.agent.returned = "=";
    s.command("RETR 1\r\n");
    EXPECT_EQ(s.serve("+OK\r\n-not a status\r\n+nor this\r\n.\r\n"),
              "+OK\r\n-not a status\r\n+nor this\r\n.\r\n");
    EXPECT_EQ(s.agent.given, "-not a status\n+nor this\n");
    // Pipelined commands: each status line answers the next command.
    s.command("NOOP\r\n");
    s.command("LIST 1\r\n");
    s.command("TOP 1 0\r\n");
    EXPECT_EQ(s.serve("+OK\r\n+OK 1 10\r\n+OK\r\n-x\r\n.\r\n"), "+OK\r\n+OK 1 10\r\n+OK\r\n-x\r\n.\r\n");
    // Two scans were made: one for RETR and one for TOP. The single-line NOOP and "LIST 1"
    // responses are not scanned.
    EXPECT_EQ(s.agent.scans, 2);
}

TEST(Pop3Scanning, EmptyResponseStillPassesTheAgent)
{
    Session s;
    s.agent.returned = "=";
    s.command("LIST\r\n");
    // An empty multi-line body still goes through the agent once, as scans == 1 shows.
    EXPECT_EQ(s.serve("+OK\r\n.\r\n"), "+OK\r\n.\r\n");
    EXPECT_EQ(s.agent.scans, 1);
}

}  // namespace
