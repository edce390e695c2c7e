// Unit tests of the HTTP proxy's FTP and Gopher clients: item and extension
// tables, selectors, menu-line and listing-entry rendering (escaping, no
// password, lines longer than the buffer they were read into), reply-code
// parsing, and commands that decode to a line break, against a scripted
// server on a loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "DataBuffer.h"
#include "FTPWebConn.h"
#include "GopherConn.h"
#include "HTTPConnContext.h"
#include "Reporter.h"
#include "TCPStream.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using httpzod::ClockSeam;
using httpzod::FTPContentHandler;
using httpzod::FTPRequestHandler;
using httpzod::GOPHER_BINARY;
using httpzod::GOPHER_DIR;
using httpzod::GOPHER_PLUS;
using httpzod::GOPHER_TEXT;
using httpzod::GopherContent;
using httpzod::GopherContentType;
using httpzod::GopherRequest;
using httpzod::GopherRequestType;
using httpzod::HTTPConnContext;
using httpzod::imageToMimeType;
using httpzod::MatchContentType;
using httpzod::UrlPathEscape;

using httpzod::ContentClock;
using zod::contentPool;
using zod::DataBuffer;
using zod::headerPool;
using zod::TCPStream;

// Supplies the reporter factory that the linked client code calls; it returns null, so no reporter
// object is created by it in these tests.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

// Peer - a loopback connection: ours (a TCPStream) and the scripted far end.
struct Peer {
    // far is the scripted end the test writes to and reads from; near wraps the accepted socket
    // and is held by unique_ptr so Received can destroy it.
    int far = -1;
    std::unique_ptr<TCPStream> near;
    // Uses the same throw-away-listener setup as the relay tests: loopback with a kernel-chosen
    // port, read back by getsockname, then connect, accept, and close the listener.
    Peer()
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(l, 1), 0);
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
        far = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(far, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        near = std::make_unique<TCPStream>(accept(l, nullptr, nullptr));
        close(l);
    }
    ~Peer() { close(far); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    void Write(const std::string &s) const { ASSERT_EQ(write(far, s.data(), s.size()), (ssize_t)s.size()); }
    // Received - what our side sent, once it has closed.
    std::string Received()
    {
        // Destroying near closes our side, which ends the read loop below. Code under test must no
        // longer hold the stream, which is why the tests detach it first.
        near.reset();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(far, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

class WebClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The 256-byte pool buffers are much shorter than the 5000-character menu line below, so
        // that test exercises lines longer than their read buffer.
        headerPool.SetBufferSize(256);
        contentPool.SetBufferSize(256);
        // These host and port values appear in the FTP links and internal icon URLs the tests
        // check.
        ctx.request.DestHost = "files.example";
        ctx.request.DestPort = 2121;
        ctx.conn.InsideHostIPAddr = "10.0.0.1";
        ctx.conn.InsideHostPort = 8080;
    }
    HTTPConnContext ctx{nullptr};
};

}  // namespace

// MatchContentType returns a reference to a table row. Extensions match in any case, a trailing
// CRLF from a listing line is ignored, and a trailing slash or ".." gives a directory row with an
// empty MIME type. Names with no extension or an unknown one share the application/unknown row.
// ".bat" and ".com" share a MIME type but not an icon.
TEST(FtpWebTypes, ExtensionTable)
{
    const struct {
        const char *name;
        const char *mime;
        const char *icon;
    } cases[] = {{"index.HTM", "text/html", "html.gif"},
                 {"a.Html", "text/html", "html.gif"},
                 {"song.mpa", "audio/x-mpeg", "audio.gif"},
                 {"x.unknownext", "application/unknown", "blank.gif"},
                 {"README", "application/unknown", "blank.gif"},
                 {"a.tar.Z", "application/x-compress", "binary.gif"},
                 {"run.bat", "application/x-dos", "binary.gif"},
                 {"run.com", "application/x-dos", "blank.gif"},
                 {"dir/\r\n", "", "menu.gif"},
                 {"..", "", "menu.gif"},
                 {"notes.txt\r\n", "text/plain", "text.gif"},
                 {"a.pjpeg", "image/pjpeg", "jpeg.gif"}};
    for (const auto &c : cases) {
        const imageToMimeType &row = MatchContentType(c.name);
        EXPECT_STREQ(row.mimeType, c.mime) << c.name;
        EXPECT_STREQ(row.imageName, c.icon) << c.name;
    }
}

// The character after the slash is the item type, and an empty path or "/" is a directory. Type 7
// is also rendered as a directory. Unknown type "i" falls back to octet-stream with the blank
// icon.
TEST(GopherTypes, ItemTable)
{
    const struct {
        const char *path;
        GopherRequestType type;
        const char *mime;
        const char *icon;
    } cases[] = {{"/", GOPHER_DIR, "text/html", "menu.gif"},
                 {"", GOPHER_DIR, "text/html", "menu.gif"},
                 {"/1x", GOPHER_DIR, "text/html", "menu.gif"},
                 {"/7s", GOPHER_DIR, "text/html", "menu.gif"},
                 {"/0a", GOPHER_TEXT, "text/plain", "text.gif"},
                 {"/hp", GOPHER_TEXT, "text/html", "html.gif"},
                 {"/+p", GOPHER_PLUS, "application/octet-stream", "menu.gif"},
                 {"/9b", GOPHER_BINARY, "application/octet-stream", "binary.gif"},
                 {"/Ix", GOPHER_BINARY, "image/jpeg", "jpeg.gif"},
                 {"/gx", GOPHER_BINARY, "image/gif", "gif.gif"},
                 {"/Px", GOPHER_BINARY, "application/pdf", "blank.gif"},
                 {"/sx", GOPHER_BINARY, "audio/basic", "audio.gif"},
                 {"/ix", GOPHER_BINARY, "application/octet-stream", "blank.gif"}};
    for (const auto &c : cases) {
        GopherContentType t = GopherContent::DetermineRequestType(c.path);
        EXPECT_EQ(t.requestType, c.type) << c.path;
        EXPECT_EQ(t.mimeType, c.mime) << c.path;
        EXPECT_EQ(t.imageName, c.icon) << c.path;
    }
}

// The type character is dropped, the rest is percent-decoded, and CRLF is appended. For type 7,
// the first literal '?' splits the selector from the search words, which are joined with a tab,
// while a decoded %3F stays in the selector. search is set true only for type 7 without a query. A
// decoded CR or LF anywhere makes the call return false. search starts true, so the false results
// show the call clearing it.
TEST(GopherSelector, DecodedAndLineBreaksRefused)
{
    const struct {
        const char *path;
        bool ok;
        bool search;
        const char *line;
    } cases[] = {{"/", true, false, "\r\n"},
                 {"/1dir%20with%20space", true, false, "dir with space\r\n"},
                 {"/0a%25b", true, false, "a%b\r\n"},
                 {"/7search", true, true, "search\r\n"},
                 {"/7search?two%20words", true, false, "search\ttwo words\r\n"},
                 {"/7a%3Fb?q", true, false, "a?b\tq\r\n"},
                 {"/0about%0D%0Aevil", false, false, nullptr},
                 {"/0about%0aevil", false, false, nullptr},
                 {"/7s?x%0Devil", false, false, nullptr}};
    for (const auto &c : cases) {
        std::string line;
        bool search = true;
        EXPECT_EQ(GopherRequest::BuildSelector(c.path, line, search), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(line, c.line) << c.path;
            EXPECT_EQ(search, c.search) << c.path;
        }
    }
    // The links the proxy writes decode to their selector again.
    std::string line;
    bool search;
    // The odd string holds space, percent, quote, angle brackets, '?' and '#', all of which must
    // survive the escape-then-decode round trip unchanged.
    const std::string odd = "a b%c\"<d>?#";
    ASSERT_TRUE(GopherRequest::BuildSelector("/0" + UrlPathEscape(odd), line, search));
    EXPECT_EQ(line, odd + "\r\n");
}

TEST(GopherSelector, SearchPageEscapesSelectorAndHost)
{
    // Both the host and the selector are HTML-escaped in the page.
    std::string page = GopherRequest::SearchPage("h<x>", "<script>s</script>\r\n");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("inquiry<br>&lt;script&gt;s&lt;/script&gt;\r\n<br><hr>webrelay version "),
              std::string::npos);
    EXPECT_NE(page.find("Index for h&lt;x&gt;</h1>"), std::string::npos);
}

TEST_F(WebClient, GopherMenuLines)
{
    GopherContent g(&ctx);
    // Each call resets the content buffer to hold only the given line, so earlier lines cannot
    // leak into the next rendering. It returns ConvertToHtml's code.
    auto render = [&](const std::string &line, std::string &out) {
        DataBuffer *b = g.GetDataBuf();
        b->SetNumBytesInUse(0);
        b->InsertData(0, line.data(), static_cast<uint32_t>(line.size()));
        return g.ConvertToHtml(out);
    };
    std::string out;
    ASSERT_EQ(render("1A dir\tsome dir\thost.example\t70\r\n", out), 0);
    // A directory item becomes a gopher URL built from host, port, type and the escaped selector,
    // with the icon served from the inside host and port.
    EXPECT_EQ(out, "<a href=\"gopher://host.example:70/1some%20dir\"><IMG SRC = "
                   "\"http://10.0.0.1:8080/-http-zod-internal-/menu.gif\">A dir</a><BR>\r\n");
    // Markup in every field: the display text is escaped, host and port are quoted with &quot;,
    // and the selector is percent-escaped. The first '<' after the opening anchor is therefore the
    // IMG tag.
    ASSERT_EQ(render("0<b>x</b>\t\"><script>\th\"ost\t7\"0\t+\r\n", out), 0);
    EXPECT_EQ(out.find('<', 1), out.find("<IMG"));  // nothing of the server's text is markup
    EXPECT_NE(out.find("gopher://h&quot;ost:7&quot;0/0%22%3E%3Cscript%3E\""), std::string::npos);
    EXPECT_NE(out.find("&lt;b&gt;x&lt;/b&gt;</a>"), std::string::npos);
    // Missing fields: the line's numbered code.
    EXPECT_EQ(render(".\n", out), 1);
    EXPECT_EQ(render("1only\r\n", out), 2);
    EXPECT_EQ(render("1d\tsel\r\n", out), 3);
    EXPECT_EQ(render("1d\tsel\thost\r\n", out), 4);
    // A line far longer than the buffer it was read into renders whole.
    const std::string longDisplay(5000, 'D');
    // This gives 5000 display characters plus a 3000-character selector, against 256-byte pool
    // buffers.
    const std::string longLine = "0" + longDisplay + "\t" + std::string(3000, 's') + "\th\t70\r\n";
    ASSERT_EQ(render(longLine, out), 0);
    EXPECT_NE(out.find(longDisplay + "</a><BR>\r\n"), std::string::npos);
    // The line read stays as it was: the rendering has a buffer of its own.
    EXPECT_EQ(std::string(g.GetDataBuf()->GetBuffer(), g.GetDataBuf()->NumBytesInUse()), longLine);
}

// The parser skips to the first run of digits, returns it, and removes everything through it,
// leaving the rest. With no digits, or with digits and nothing after them, it returns -1 and
// empties the buffer. A 14-digit run is capped at 999999.
TEST(FtpReplyCode, FirstDigitRun)
{
    const struct {
        const char *line;
        int code;
        const char *rest;
    } cases[] = {{"230 Logged in\r\n", 230, " Logged in\r\n"},
                 {"220-Welcome\r\n", 220, "-Welcome\r\n"},
                 {"  hello 550 no\r\n", 550, " no\r\n"},
                 {"no digits\r\n", -1, ""},
                 {"250", -1, ""},
                 {"99999999999999 x", 999999, " x"}};
    DataBuffer buf(64);
    for (const auto &c : cases) {
        buf.SetNumBytesInUse(0);
        buf.InsertData(0, c.line, static_cast<uint32_t>(std::strlen(c.line)));
        EXPECT_EQ(FTPRequestHandler::ParseControlResponseBuf(&buf), c.code) << c.line;
        EXPECT_EQ(std::string(buf.GetBuffer(), buf.NumBytesInUse()), c.rest) << c.line;
    }
}

TEST_F(WebClient, FtpLoginMultiLineGreetingAndUserOnly)
{
    Peer server;
    server.Write("220-first\r\n220-second\r\n220 ready\r\n230 no password needed\r\n");
    FTPRequestHandler req(&ctx);
    req.SetServerControlStream(server.near.get());
    EXPECT_EQ(req.LogIntoFTPServer("", ""), 0);
    EXPECT_EQ(req.GetUserName(), "anonymous");
    EXPECT_EQ(server.Received(), "USER anonymous\r\n");
}

// User and password are percent-decoded before sending. If either decodes to a CR or LF, the call
// returns -1 before that command is written: in the second case nothing is sent, and in the third
// USER goes out but PASS does not. %00 is sent literally, and the server's 530 code is returned.
TEST_F(WebClient, FtpCommandDecodingLineBreaksNeverSent)
{
    const struct {
        const char *user;
        const char *pass;
        const char *sent;
        int result;
    } cases[] = {
        {"an%20na", "pw", "USER an na\r\nPASS pw\r\n", 530},
        {"anna%0D%0ADELE%20x", "pw", "", -1},
        {"anna", "p%0Aw", "USER anna\r\n", -1},
        {"anna", "p%00w", "USER anna\r\nPASS p%00w\r\n", 530},
    };
    for (const auto &c : cases) {
        Peer server;
        server.Write("220 ready\r\n331 password\r\n530 no\r\n530 no\r\n");
        FTPRequestHandler req(&ctx);
        req.SetServerControlStream(server.near.get());
        EXPECT_EQ(req.LogIntoFTPServer(c.user, c.pass), c.result) << c.user;
        // Detached before Received destroys the stream the handler points at.
        req.SetServerControlStream(nullptr);
        EXPECT_EQ(server.Received(), c.sent) << c.user;
    }
}

TEST_F(WebClient, FtpListingEntries)
{
    Peer server;
    // Login, then a directory request whose listing attempts are refused:
    // enough for the request to know its path.
    server.Write(
        "220 ok\r\n331 pw\r\n230-Welcome <b>in</b>\r\n more\r\n230 end\r\n200 type\r\n215 UNIX Type: L8\r\n"
        "200 port\r\n250 cwd\r\n550 no -LF\r\n200 port\r\n550 no\r\n");
    FTPRequestHandler req(&ctx);
    req.SetServerControlStream(server.near.get());
    ASSERT_EQ(req.LogIntoFTPServer("anna", "s3cret"), 0);
    EXPECT_EQ(req.SendFTPRequest("/pub/dir/"), 550);
    // The welcome keeps each line's text without its "230-" or "230 " prefix, and continuation
    // lines are kept as they are.
    EXPECT_EQ(req.GetWelcomeMessage(), "Welcome <b>in</b>\r\n more\r\nend\r\n");
    FTPContentHandler h(&ctx, &req);
    h.Init();
    std::string out;
    // ".." links to the parent of the request path, with the user name in the URL and the password
    // nowhere.
    h.ProcessDirectoryElement("..", out);
    EXPECT_EQ(out, "<DD><IMG SRC = \"http://10.0.0.1:8080/-http-zod-internal-/menu.gif\">&nbsp;"
                   "<A HREF=\"ftp://anna@files.example:2121/pub/\">..</A></DD>");
    // A trailing '*' is dropped from both the link and the shown name. A space is percent-escaped
    // in the link but not in the text, and markup is escaped in both.
    h.ProcessDirectoryElement("run*\r\n", out);
    EXPECT_NE(out.find("HREF=\"ftp://anna@files.example:2121/pub/dir/run\">run</A>"), std::string::npos);
    h.ProcessDirectoryElement("my dir/\r\n", out);
    EXPECT_NE(out.find("/pub/dir/my%20dir/\">my dir/</A>"), std::string::npos);
    h.ProcessDirectoryElement("<i>\"x\".txt\r\n", out);
    EXPECT_NE(out.find("/pub/dir/%3Ci%3E%22x%22.txt\">&lt;i&gt;&quot;x&quot;.txt</A>"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    const std::string head = h.DirectoryHead();
    // The welcome appears inside PRE with its markup escaped.
    EXPECT_NE(head.find("<PRE>Welcome &lt;b&gt;in&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(head.find("<b>"), std::string::npos);
    req.SetServerControlStream(nullptr);
}

namespace {
time_t far_future()
{
    return 4102444800;
}  // 2100: every keep-alive is due
}  // namespace

TEST_F(WebClient, KeepAliveDuringScanStartsTheReplyFirst)
{
    // A keep-alive line during a long scan needs the status line before it;
    // the reply header then does not repeat it.
    Peer client;
    FTPContentHandler h(&ctx, nullptr);
    h.SetDestStream(client.near.get());
    // The seam is saved and restored so that later tests see the real clock.
    ClockSeam saved = ContentClock;
    ContentClock = far_future;
    EXPECT_EQ(h.SendXtickCallback(), 0);
    ContentClock = saved;
    EXPECT_TRUE(h.HeaderSent());
    EXPECT_TRUE(h.BeginHeaderSent());
    // Detached before Received destroys the client stream.
    h.SetDestStream(nullptr);
    EXPECT_EQ(client.Received(), "HTTP/1.0 200 OK\r\nX-JOX-Brackwellr310: scanning\r\n");
}
