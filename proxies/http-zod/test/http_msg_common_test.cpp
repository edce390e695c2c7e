// Client status pages and the shared helpers: every page read back by a
// strict parser, escaping of outside text, Base64, masks, times, sending
// and line reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <cctype>
#include <cstring>
#include <vector>
#include <string>

#include "DataBuffer.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "Reporter.h"
#include "TCPStream.h"
#include "getlocation.h"
#include "http_msg_support.h"

using evrep::ErrorMode;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using httpzod::AUTH_DENY;
using httpzod::BuildClientStatusMsg;
using httpzod::ClientStatusMsg;
using httpzod::CYBERPATROL_DENY;
using httpzod::decode64;
using httpzod::DEST_DENY;
using httpzod::encode64;
using httpzod::FAIL_CONNECT_HANDOFF;
using httpzod::FAIL_CONNECT_SERVER;
using httpzod::FTP_ERROR_REQUEST;
using httpzod::FTP_ERROR_SENDING_DATA;
using httpzod::FTP_FAIL_LOGIN;
using httpzod::GOPHER_ERROR_SENDING_DATA;
using httpzod::GOPHER_REQUEST_FAILURE;
using httpzod::HANDOFF_INITIALIZATION_FAILED;
using httpzod::HasControls;
using httpzod::HtmlEscape;
using httpzod::HTTP_0_9;
using httpzod::HTTP_1_0;
using httpzod::HTTP_1_1;
using httpzod::HTTP_2_0;
using httpzod::HTTPConnContext;
using httpzod::HTTPSettings;
using httpzod::INTERNAL_ERROR;
using httpzod::INVALID_URL;
using httpzod::ProtoVersion;
using httpzod::READ_REPLY_HEADERS_FAILED;
using httpzod::REQ_TYPE_BINARY_DENY;
using httpzod::REQ_TYPE_DIR_DENY;
using httpzod::REQ_TYPE_EXEC_DENY;
using httpzod::REQ_TYPE_FTP_DENY;
using httpzod::REQ_TYPE_GOPHER_DENY;
using httpzod::REQ_TYPE_GPLUS_DENY;
using httpzod::REQ_TYPE_HTTP_DENY;
using httpzod::REQ_TYPE_WAIS_DENY;
using httpzod::REQ_TYPE_WRITE_DENY;
using httpzod::REQUEST_AUTH;
using httpzod::REQUEST_TOO_LARGE;
using httpzod::SafeAllocate;
using httpzod::ScanCallbackHandler;
using httpzod::SEND_REQUEST_HEADERS_FAILED;
using httpzod::SendClientStatusMsg;
using httpzod::set_hour_min;
using httpzod::SRC_DENY;
using httpzod::SSL_INITIALIZATION_FAILED;
using httpzod::str2bitmask;
using httpzod::StripControls;
using httpzod::UNEXPECTED_SERVER_CLOSE;
using httpzod::URL_FILTER_DENY;
using httpzod::ZOZU_REJECTED;
using httpzod::ZOZU_SETUP_FAILURE;
using httpzod::ZozuHttpCallbackFunc;

using zod::DataBuffer;
using zod::E_ZOZU_CB_DATAREQ;
using zod::E_ZOZU_CB_TIMER;
using zod::GetLine;
using zod::SendAllData;
using zod::ZOD_ResourceException;
using zod::ZOZU_CALLBACK_TAG_T;
using zod::ZOZUDummyConn;

namespace {

// The headers are kept in a multimap so that duplicate names can be counted.
struct Parsed {
    std::string version, code, reason;
    std::multimap<std::string, std::string> headers;
    std::string body;
};

bool isTokenChar(char c)
{
    // Accepts a letter, a digit or one of the HTTP token punctuation characters.
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+.^_`|~-", c);
}

// parseStrict - a reply as a strict client reads it; fails the test on any
// deviation from the grammar (status line, then "Name: value" lines).
Parsed parseStrict(const std::string &bytes)
{
    Parsed p;
    // The body starts 4 bytes after the first CRLF CRLF, and a reply without one fails the test.
    size_t end = bytes.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos)
        return p;
    p.body = bytes.substr(end + 4);
    std::vector<std::string> lines;
    // Splitting stops at end + 2, so the last header line's CRLF is included but the empty line is
    // not. For example, in "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" this yields just the status line and
    // "A: b".
    for (size_t at = 0; at < end + 2;) {
        size_t crlf = bytes.find("\r\n", at);
        lines.push_back(bytes.substr(at, crlf - at));
        at = crlf + 2;
    }
    const std::string &st = lines[0];
    // Requires "HTTP/d.d ", a three-digit code whose first digit is 1 to 5, and a blank at index
    // 12. The minimum of 13 characters therefore allows an empty reason.
    bool ok = st.size() >= 13 && st.compare(0, 5, "HTTP/") == 0 && std::isdigit((unsigned char)st[5]) &&
              st[6] == '.' && std::isdigit((unsigned char)st[7]) && st[8] == ' ' && st[9] >= '1' &&
              st[9] <= '5' && std::isdigit((unsigned char)st[10]) && std::isdigit((unsigned char)st[11]) &&
              st[12] == ' ';
    EXPECT_TRUE(ok) << st;
    if (!ok)
        return p;
    p.version = st.substr(0, 8);
    p.code = st.substr(9, 3);
    p.reason = st.substr(13);
    // The pattern is built with a length of 3 so that the NUL is searched for as well as CR and
    // LF.
    EXPECT_EQ(p.reason.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        // Each header needs a non-empty token name followed directly by ": ", and no control bytes
        // anywhere in the line. A line that fails is reported and left out of the map.
        size_t colon = l.find(": ");
        bool good = colon != std::string::npos && colon > 0;
        for (size_t k = 0; good && k < colon; ++k)
            good = isTokenChar(l[k]);
        good = good && l.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
        EXPECT_TRUE(good) << l;
        if (good)
            p.headers.emplace(l.substr(0, colon), l.substr(colon + 2));
    }
    return p;
}

// checkPage - well-formed, one type and length, the length true.
Parsed checkPage(const std::string &bytes)
{
    Parsed p = parseStrict(bytes);
    // Exactly one Content-Type and one Content-Length must appear, and the length must equal the
    // body's size in bytes.
    EXPECT_EQ(p.headers.count("Content-Type"), 1u);
    EXPECT_EQ(p.headers.count("Content-Length"), 1u);
    auto it = p.headers.find("Content-Length");
    if (it != p.headers.end()) {
        EXPECT_EQ(std::stoul(it->second), p.body.size());
    }
    return p;
}

// Markup, both quote marks, an ampersand and a CRLF followed by header-like text, so that a page
// passing it through raw would gain a header or a script.
const char kHostile[] = "<script>alert(1)</script>&\"'\r\nX-Injected: 1";

class HttpMsgPages : public ::testing::Test {
protected:
    HttpMsgPages()
    {
        // Markup in the destination host shows whether the pages that print the destination escape
        // it.
        ctx.request.DestHost = "<b>dest</b>";
        ctx.request.DestPort = 8080;
        // The inside address and port appear in the logo link that the framed pages build.
        ctx.conn.InsideHostIPAddr = "192.0.2.1";
        ctx.conn.InsideHostPort = 8080;
    }
    HTTPConnContext ctx{nullptr};
};

TEST_F(HttpMsgPages, EveryPageParsesAndEscapesOutsideText)
{
    // Walks every integer from URL_FILTER_DENY through REQUEST_TOO_LARGE, each with all four
    // protocol versions.
    for (int v = URL_FILTER_DENY; v <= REQUEST_TOO_LARGE; ++v) {
        for (ProtoVersion ver : {HTTP_0_9, HTTP_1_0, HTTP_1_1, HTTP_2_0}) {
            SCOPED_TRACE("page " + std::to_string(v) + " version " + std::to_string(ver));
            std::string page = BuildClientStatusMsg(ctx, static_cast<ClientStatusMsg>(v), ver, kHostile);
            Parsed p = checkPage(page);
            EXPECT_EQ(p.headers.count("X-Injected"), 0u);
            EXPECT_EQ(p.body.find("<script>"), std::string::npos);
            // Neither the raw host markup nor the hostile text may appear anywhere in the page,
            // headers included.
            EXPECT_EQ(page.find("<b>dest"), std::string::npos);
            EXPECT_EQ(p.headers.find("Cache-Control")->second, "no-cache");
            EXPECT_EQ(p.headers.find("Pragma")->second, "no-cache");
            EXPECT_EQ(p.headers.find("Content-Type")->second, "text/html");
        }
    }
}

TEST_F(HttpMsgPages, StatusLines)
{
    const std::map<int, std::string> expected = {
        {URL_FILTER_DENY, "403 Access Denied"},
        {CYBERPATROL_DENY, "403 Access Denied"},
        {AUTH_DENY, "401 Proxy Authentication Failed"},
        {REQUEST_AUTH, "407 Proxy Authentication Required"},
        {SRC_DENY, "403 Error"},
        {DEST_DENY, "403 Error"},
        {UNEXPECTED_SERVER_CLOSE, "502 Bad Gateway"},
        {SEND_REQUEST_HEADERS_FAILED, "403 Error"},
        {READ_REPLY_HEADERS_FAILED, "403 Error"},
        {HANDOFF_INITIALIZATION_FAILED, "403 Handoff Initialization Failed"},
        {SSL_INITIALIZATION_FAILED, "403 SSL Initialization Failed"},
        {FAIL_CONNECT_SERVER, "502 Bad Gateway"},
        {INVALID_URL, "404 Error"},
        {FAIL_CONNECT_HANDOFF, "502 Bad Gateway"},
        {INTERNAL_ERROR, "500 Internal Server Error"},
        {FTP_FAIL_LOGIN, "403 Access Denied"},
        {FTP_ERROR_REQUEST, "403 Server Error"},
        {FTP_ERROR_SENDING_DATA, "403 Error"},
        {GOPHER_REQUEST_FAILURE, "403 Error"},
        {GOPHER_ERROR_SENDING_DATA, "403 Error"},
        {ZOZU_SETUP_FAILURE, "403 Error"},
        {ZOZU_REJECTED, "403 Error"},
        {REQ_TYPE_DIR_DENY, "403 Access Denied"},
        {REQ_TYPE_BINARY_DENY, "403 Access Denied"},
        {REQ_TYPE_EXEC_DENY, "403 Access Denied"},
        {REQ_TYPE_WAIS_DENY, "403 Access Denied"},
        {REQ_TYPE_GPLUS_DENY, "403 Access Denied"},
        {REQ_TYPE_FTP_DENY, "403 Access Denied"},
        {REQ_TYPE_HTTP_DENY, "403 Access Denied"},
        {REQ_TYPE_GOPHER_DENY, "403 Access Denied"},
        {REQ_TYPE_WRITE_DENY, "403 Access Denied"},
        {REQUEST_TOO_LARGE, "400 Bad Request"},
    };
    for (int v = URL_FILTER_DENY; v <= REQUEST_TOO_LARGE; ++v) {
        SCOPED_TRACE(v);
        Parsed p = parseStrict(BuildClientStatusMsg(ctx, static_cast<ClientStatusMsg>(v), HTTP_1_1, ""));
        auto it = expected.find(v);
        // A page value without an entry in the map is expected to fall back to 500 Internal Server
        // Error.
        std::string want = it == expected.end() ? "500 Internal Server Error" : it->second;
        EXPECT_EQ(p.code + " " + p.reason, want);
        EXPECT_EQ(p.version, "HTTP/1.1");
        // Unmapped values, FAIL_CONNECT_HANDOFF and INTERNAL_ERROR send headers only, and every
        // other page has a body.
        if (it == expected.end() || v == FAIL_CONNECT_HANDOFF || v == INTERNAL_ERROR) {
            EXPECT_EQ(p.body, "");
        } else {
            EXPECT_NE(p.body, "");
        }
    }
    // An unknown page and an unknown version still give a parsable reply, with the version falling
    // back to HTTP/1.0.
    Parsed odd = parseStrict(
        BuildClientStatusMsg(ctx, static_cast<ClientStatusMsg>(99), static_cast<ProtoVersion>(7), ""));
    EXPECT_EQ(odd.version, "HTTP/1.0");
}

TEST_F(HttpMsgPages, ExactSimplePages)
{
    // The detail text is not used by this page. Content-Length 81 is 22 for the heading with its
    // CRLF, 6 for "<HR>\r\n", 45 for the PRE line and 8 for "<BR><HR>".
    EXPECT_EQ(BuildClientStatusMsg(ctx, UNEXPECTED_SERVER_CLOSE, HTTP_1_0, "ignored"),
              "HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 81\r\n"
              "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"
              "<h1>Error - 502</h1>\r\n<HR>\r\n<PRE>Server unexpectedly closed connection.\r\n<BR><HR>");
    // For this page the detail follows the fixed sentence. The body is 20 + 4 + 5 + 46 + 2 + 38 +
    // 10 = 125 bytes.
    EXPECT_EQ(
        BuildClientStatusMsg(ctx, REQ_TYPE_WRITE_DENY, HTTP_1_1, "HTTP write operation is not permitted."),
        "HTTP/1.1 403 Access Denied\r\nContent-Type: text/html\r\nContent-Length: 125\r\n"
        "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"
        "<h1>Error - 403</h1><HR><PRE>Access denied - request type is not permitted.\r\n"
        "HTTP write operation is not permitted.</PRE><HR>");
    EXPECT_EQ(BuildClientStatusMsg(ctx, INTERNAL_ERROR, HTTP_1_0, ""),
              "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
              "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n");
}

TEST_F(HttpMsgPages, FramedPageCarriesEscapedDetailAndLogo)
{
    std::string page = BuildClientStatusMsg(ctx, ZOZU_REJECTED, HTTP_1_0, "EICAR <test> found");
    EXPECT_NE(page.find("<title>Brackwell r310 Appliance&reg; blocked a suspicious document!</title>\r\n"),
              std::string::npos);
    EXPECT_NE(
        page.find("<h1>Error - 403</h1>\r\n<hr>\r\n<table border=0 width=100% cellpadding=2\r\n\t<tr>\r\n"),
        std::string::npos);
    EXPECT_NE(
        page.find(
            " src=\"http://192.0.2.1:8080/http://-internal-/-http-zod-internal-/brackwell.jpg\" ></td>"),
        std::string::npos);
    EXPECT_NE(page.find("<h3>EICAR &lt;test&gt; found</h3>"), std::string::npos);
    EXPECT_NE(page.find("<h6>Brackwell r310 Appliance&reg;"), std::string::npos);
    // The URL filter page leaves the logo cell empty and escapes the denied URL.
    std::string plain = BuildClientStatusMsg(ctx, URL_FILTER_DENY, HTTP_1_0, "http://x/?a=<b>");
    EXPECT_NE(plain.find("\t\t<td></td>\r\n"), std::string::npos);
    EXPECT_NE(plain.find("<h3>Access Denied to destination http://x/?a=&lt;b&gt; by URL Filter.</h3>"),
              std::string::npos);
    std::string vendor = BuildClientStatusMsg(ctx, CYBERPATROL_DENY, HTTP_1_0, "u");
    EXPECT_NE(vendor.find("by <a href="), std::string::npos);
    EXPECT_NE(vendor.find("CyberPatrol<sup>&reg</sup></a></h3>"), std::string::npos);
}

TEST_F(HttpMsgPages, AuthenticationRealm)
{
    // With no detail, a default realm and body are used.
    Parsed none = checkPage(BuildClientStatusMsg(ctx, REQUEST_AUTH, HTTP_1_0, ""));
    EXPECT_EQ(none.headers.find("Proxy-Authenticate")->second,
              "Basic realm=\"Enter Username and Password \"");
    EXPECT_EQ(none.body,
              "<title>Proxy Authentication Required</title>Enter your Username and/or Password.<br>");
    // A given detail becomes both the realm and the body text.
    Parsed given = checkPage(BuildClientStatusMsg(ctx, REQUEST_AUTH, HTTP_1_0, "s/key 99 ab12"));
    EXPECT_EQ(given.headers.find("Proxy-Authenticate")->second, "Basic realm=\"s/key 99 ab12\"");
    EXPECT_EQ(given.body, "<title>Proxy Authentication Required</title>s/key 99 ab12");
    // The quote is escaped with a backslash and the CR and LF are dropped, so "Set-Cookie: x"
    // stays inside the realm value instead of forming a header.
    Parsed hostile = checkPage(BuildClientStatusMsg(ctx, REQUEST_AUTH, HTTP_1_0, "a\"b\r\nSet-Cookie: x"));
    EXPECT_EQ(hostile.headers.count("Set-Cookie"), 0u);
    EXPECT_EQ(hostile.headers.find("Proxy-Authenticate")->second, "Basic realm=\"a\\\"bSet-Cookie: x\"");
}

TEST_F(HttpMsgPages, DestinationPagesAndLongReason)
{
    ctx.request.DestHost = "dest.example";
    EXPECT_NE(BuildClientStatusMsg(ctx, DEST_DENY, HTTP_1_0, "")
                  .find(" Access denied to destination http://dest.example:8080<br>"),
              std::string::npos);
    EXPECT_NE(BuildClientStatusMsg(ctx, INVALID_URL, HTTP_1_0, "")
                  .find("Failed to connect to http server http://dest.example:8080<br>"),
              std::string::npos);
    // With an empty host, the URL and its leading blank are both left out.
    ctx.request.DestHost.clear();
    EXPECT_NE(
        BuildClientStatusMsg(ctx, INVALID_URL, HTTP_1_0, "").find("Failed to connect to http server<br>"),
        std::string::npos);

    ctx.request.DestHost = "dest.example";
    // A reason of 3000 bytes with an ampersand at index 1000, which escaping turns into a
    // five-byte entity.
    std::string reason(3000, 'r');
    reason[1000] = '&';
    Parsed p = checkPage(BuildClientStatusMsg(ctx, FAIL_CONNECT_SERVER, HTTP_1_0, reason));
    size_t start = p.body.find("<p>dest.example (8080)");
    size_t end = p.body.find("</PRE><hr></body></html>");
    EXPECT_EQ(p.body.find("</h1><hr>"), std::string::npos);  // no stray end of a heading
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // From the host and port paragraph to the closing tags, the text is held to at most 1023
    // bytes.
    EXPECT_LE(end - start, 1023u);
    // The escaped ampersand must not appear after the paragraph start, neither whole nor in part.
    EXPECT_EQ(p.body.find("&am", start), std::string::npos);  // no half entity
}

// Each request begins with a fresh request state: the page for a next
// request that cannot be read names no server of the one before, while a
// redirected client keeps the server it addressed and the connection keeps
// its uncounted bytes.
TEST(HttpMsgContext, NewRequestKeepsOnlyARedirectedClientsServer)
{
    // Runs once as an explicit proxy and once as a redirected (transparent) one, each with a new
    // context and settings.
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent ? "redirected" : "explicit");
        auto settings = std::make_shared<HTTPSettings>();
        settings->isTransparent = transparent;
        HTTPConnContext ctx(nullptr, settings);
        ctx.request.DestHost = "first.example";
        ctx.request.DestPort = 8080;
        ctx.request.urlScheme = "http";
        ctx.request.urlPath = "/a";
        ctx.request.actualURL = "http://first.example:8080/a";
        ctx.conn.bytesRead = 7;
        ctx.NewRequest();
        // An explicit client loses the previous host and falls back to port 80, while a redirected
        // client keeps first.example:8080.
        EXPECT_EQ(ctx.request.DestHost, transparent ? "first.example" : "");
        EXPECT_EQ(ctx.request.DestPort, transparent ? 8080 : 80);
        EXPECT_TRUE(ctx.request.urlScheme.empty() && ctx.request.urlPath.empty() &&
                    ctx.request.actualURL.empty());
        // The connection's byte count of 7 survives NewRequest, while the URL fields are cleared
        // in both modes.
        EXPECT_EQ(ctx.conn.bytesRead, 7u);
        Parsed p = checkPage(BuildClientStatusMsg(ctx, INVALID_URL, HTTP_1_0, ""));
        EXPECT_EQ(p.body.find("first.example") != std::string::npos, transparent);
    }
}

TEST_F(HttpMsgPages, DenyMessageFileBelowInstallation)
{
    // mkdtemp fills in the XXXXXX so that each run gets its own directory.
    char dir[] = "/tmp/http_msg_denyXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // TARVENS points the location lookup at the temporary directory, and the reset makes the
    // lookup read it again instead of using a cached value.
    setenv("TARVENS", dir, 1);
    logclient::reset_location_for_tests();
    std::string content(3000, 'd');
    std::ofstream(std::string(dir) + "/deny.html") << "<b>Ask the admin</b>" << content;
    auto settings = std::make_shared<HTTPSettings>();
    ctx.settings = settings;
    settings->denyDestMsgFlag = true;
    settings->denyDestPath = "/deny.html";
    Parsed p = checkPage(BuildClientStatusMsg(ctx, DEST_DENY, HTTP_1_0, ""));
    // The file's content goes into the page unescaped and whole, all 3000 filler bytes included,
    // between fixed PRE wrapping.
    EXPECT_EQ(p.body, "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>\r\n<b>Ask the admin</b>" + content +
                          "<br>\r\n</PRE>\r\n<br><hr>\r\n");
    settings->denyDestPath = "/missing.html";
    // A missing file leaves only the wrapping, and the page still parses.
    p = checkPage(BuildClientStatusMsg(ctx, DEST_DENY, HTTP_1_0, ""));
    EXPECT_EQ(p.body, "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>\r\n<br>\r\n</PRE>\r\n<br><hr>\r\n");
    std::remove((std::string(dir) + "/deny.html").c_str());
    rmdir(dir);
    // The variable is removed and the location is reset again, so later tests do not see this
    // directory.
    unsetenv("TARVENS");
    logclient::reset_location_for_tests();
}

TEST_F(HttpMsgPages, SentToTheClientStream)
{
    ClientPair client;
    ctx.conn.clientStream = client.stream();
    EXPECT_EQ(SendClientStatusMsg(&ctx, SRC_DENY, HTTP_1_0, ""), 0);
    // The bytes sent to the client are exactly the bytes BuildClientStatusMsg returns for the same
    // arguments.
    EXPECT_EQ(client.Drain(), BuildClientStatusMsg(ctx, SRC_DENY, HTTP_1_0, ""));
    ctx.conn.clientStream = nullptr;
    // With no client stream, sending fails with -1.
    EXPECT_EQ(SendClientStatusMsg(&ctx, SRC_DENY, HTTP_1_0, ""), -1);
}

TEST(HttpMsgCommon, SendAllDataLoopsAndReports)
{
    ScriptStream s;
    s.maxWrite = 2;
    s.interruptWrites = 3;
    // Even with maxWrite at 2 and interruptWrites at 3, all 11 bytes arrive in order and the call
    // returns 0.
    EXPECT_EQ(SendAllData(&s, "hello world", 11), 0);
    EXPECT_EQ(s.sent, "hello world");
    ScriptStream none;
    // A zero length sends nothing and counts as success.
    EXPECT_EQ(SendAllData(&none, "x", 0), 0);
    EXPECT_EQ(none.sent, "");
    ScriptStream broken;
    broken.failWriteCode = 32;
    ErrorMode = 1;
    ClearEvents();
    // A write failing with code 32 gives -1 and one EVENT_SVC_INFO event located at SendAllData.
    EXPECT_EQ(SendAllData(&broken, "x", 1), -1);
    ErrorMode = 0;
    auto ev = SeenEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, EVENT_SVC_INFO);
    EXPECT_EQ(ev[0].location, "SendAllData");
    // A null stream also gives -1, with event recording already switched off again.
    EXPECT_EQ(SendAllData(nullptr, "x", 1), -1);
}

TEST(HttpMsgCommon, GetLineReadsOneLine)
{
    DataBuffer buf(16);
    ScriptStream s;
    s.interruptReads = 1;
    s.chunks.push_back("GET /\r\nrest");
    // GetLine stops after the LF, so "GET /\r\n" is 7 bytes and the buffer stays NUL-terminated,
    // while "rest" is left for the next call.
    EXPECT_EQ(GetLine(&s, &buf), 0);
    EXPECT_STREQ(buf.GetBuffer(), "GET /\r\n");
    EXPECT_EQ(buf.NumBytesInUse(), 7u);
    // A line cut off by the peer closing returns -2, yet its bytes are kept in the buffer.
    EXPECT_EQ(GetLine(&s, &buf), -2);  // "rest" then the peer closed
    EXPECT_STREQ(buf.GetBuffer(), "rest");

    ScriptStream longLine;
    longLine.chunks.push_back(std::string(40, 'x') + "\n");
    // In a 16-byte buffer, 15 bytes are kept with one byte left for the terminator, and a line
    // without its LF by then fails with -1.
    EXPECT_EQ(GetLine(&longLine, &buf), -1);
    EXPECT_EQ(buf.NumBytesInUse(), 15u);
    EXPECT_EQ(std::string(buf.GetBuffer()), std::string(15, 'x'));

    ScriptStream exact;
    exact.chunks.push_back(std::string(14, 'y') + "\n");
    // 14 bytes plus the LF make 15, which already fails, so a line must be shorter than that.
    EXPECT_EQ(GetLine(&exact, &buf), -1);  // the LF fills the buffer
    ScriptStream err;
    err.endCode = 104;
    // The stream's own error code 104 is passed back unchanged.
    EXPECT_EQ(GetLine(&err, &buf), 104);
    EXPECT_EQ(GetLine(nullptr, &buf), -1);
}

TEST(HttpMsgCommon, Base64)
{
    char out[64];
    struct {
        std::string in, out;
    } cases[] = {{"a", "YQ=="},
                 {"ab", "YWI="},
                 {"abc", "YWJj"},
                 {"user:pass", "dXNlcjpwYXNz"},
                 {std::string("\xff\x00\x80", 3), "/wCA"}};
    for (auto &c : cases) {
        // The return value is the encoded length, not counting the NUL terminator that is also
        // written.
        int n = encode64(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(), out, sizeof out);
        EXPECT_EQ(n, static_cast<int>(c.out.size()));
        EXPECT_EQ(std::string(out), c.out);
        unsigned char back[64];
        EXPECT_EQ(decode64(c.out.data(), c.out.size(), back, sizeof back), static_cast<int>(c.in.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), c.in.size()), c.in);
    }
    EXPECT_EQ(encode64(reinterpret_cast<const unsigned char *>("abc"), 0, out, sizeof out), 0);
    // Four Base64 characters need a fifth byte for the NUL, so an output of 4 bytes fails and one
    // of 5 bytes succeeds.
    EXPECT_EQ(encode64(reinterpret_cast<const unsigned char *>("abc"), 3, out, 4), -1);  // no room for NUL
    EXPECT_EQ(encode64(reinterpret_cast<const unsigned char *>("abc"), 3, out, 5), 4);
    unsigned char back[8];
    // An input length that is not a multiple of 4 is refused.
    EXPECT_EQ(decode64("YQ=", 3, back, sizeof back), -1);
    EXPECT_EQ(decode64("", 0, back, sizeof back), 0);
    // Padding in the middle of the input and bytes outside the Base64 alphabet are refused.
    EXPECT_EQ(decode64("YQ==YQ==", 8, back, sizeof back), -1);
    EXPECT_EQ(decode64("Y=Q=", 4, back, sizeof back), -1);
    EXPECT_EQ(decode64("YW\xc3\xa9", 4, back, sizeof back), -1);
    // Six decoded bytes (8 / 4 × 3) do not fit in 5, so the call fails.
    EXPECT_EQ(decode64("YWJjYWJj", 8, back, 5), -1);
    // Two padding characters take 2 bytes off the 6, so the 4 decoded bytes fit exactly.
    EXPECT_EQ(decode64("YWJjYQ==", 8, back, 4), 4);  // 8/4*3 - 2
}

TEST(HttpMsgCommon, MasksTimesAndAllocation)
{
    EXPECT_EQ(str2bitmask("1A2", 4), 0x1A2);
    EXPECT_EQ(str2bitmask("ffff", 4), 0xFFFF);
    // A second argument of 8 accepts five hex digits, but only the last four are kept: 0x2345.
    EXPECT_EQ(str2bitmask("12345", 8), 0x2345);
    EXPECT_EQ(str2bitmask("12G", 4), 0);
    // A non-hex digit, or more digits than the second argument allows, yields 0.
    EXPECT_EQ(str2bitmask("12345", 4), 0);
    int h = -1, m = -1;
    // The last two digits are the minutes and the rest is the hour, so "930" and "0930" both give
    // 9:30.
    EXPECT_EQ(set_hour_min("930", h, m), 0);
    EXPECT_EQ(h, 9);
    EXPECT_EQ(m, 30);
    EXPECT_EQ(set_hour_min("0930", h, m), 0);
    EXPECT_EQ(h, 9);
    EXPECT_EQ(m, 30);
    // A colon or a lone digit is refused with -1.
    EXPECT_EQ(set_hour_min("09:30", h, m), -1);
    EXPECT_EQ(set_hour_min("9", h, m), -1);
    int x = 5;
    EXPECT_EQ(SafeAllocate(&x), &x);
    // A non-null pointer passes straight through, while a null one throws.
    EXPECT_THROW(SafeAllocate(static_cast<int *>(nullptr)), ZOD_ResourceException);
}

TEST(HttpMsgCommon, TextNeutralising)
{
    // All five of <, >, &, the double quote and the single quote become entities.
    EXPECT_EQ(HtmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    // CR, LF and NUL are removed, and other bytes are kept in order.
    EXPECT_EQ(StripControls(std::string("a\r\nb\0c", 6)), "abc");
    EXPECT_TRUE(HasControls(std::string("a\0", 2)));
    EXPECT_FALSE(HasControls("plain text"));
}

class Handler : public ScanCallbackHandler {
public:
    int reads = 0, ticks = 0;
    // The two callbacks return different values, so the routing of each tag can be seen in the
    // result.
    int ReadDataCallback() override { return ++reads, 0; }
    int SendXtickCallback() override { return ++ticks, -1; }
};

TEST(HttpMsgCommon, ScanCallbackRoutesTags)
{
    Handler h;
    // The void pointer is made from the base type, so that a conversion back from void* to
    // ScanCallbackHandler yields the same object.
    void *ctx = static_cast<ScanCallbackHandler *>(&h);
    EXPECT_EQ(ZozuHttpCallbackFunc(ctx, E_ZOZU_CB_DATAREQ, 0), 0);
    EXPECT_EQ(ZozuHttpCallbackFunc(ctx, E_ZOZU_CB_TIMER, 0), -1);
    EXPECT_EQ(h.reads, 1);
    EXPECT_EQ(h.ticks, 1);
    ErrorMode = 1;
    ClearEvents();
    // A null context reports Reason_NullPtr and an unknown tag reports Reason_BadValue; both
    // return -1.
    EXPECT_EQ(ZozuHttpCallbackFunc(nullptr, E_ZOZU_CB_DATAREQ, 0), -1);
    EXPECT_EQ(ZozuHttpCallbackFunc(ctx, static_cast<ZOZU_CALLBACK_TAG_T>(7), 0), -1);
    ErrorMode = 0;
    auto ev = SeenEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].reason, Reason_NullPtr);
    EXPECT_EQ(ev[1].reason, Reason_BadValue);
}

}  // namespace

namespace {

// Agent - a no-op agent that can count as enabled and records its end.
class Agent : public ZOZUDummyConn {
public:
    // isEnabled is set from the flag, and the shared log records the order of Shutdown and
    // destruction.
    Agent(bool enabled, std::vector<std::string> &log) : m_log(log) { isEnabled = enabled ? 1 : 0; }
    ~Agent() override { m_log.push_back("deleted"); }
    void Shutdown() override { m_log.push_back("shutdown"); }

private:
    std::vector<std::string> &m_log;
};

TEST(HttpMsgCommon, ContextShutsDownOnlyAnEnabledAgentBeforeDeletingIt)
{
    std::vector<std::string> log;
    {
        HTTPConnContext ctx(nullptr);
        // Replacing the enabled agent shuts it down before deleting it. The disabled agent is
        // deleted at scope end without a Shutdown call.
        ctx.conn.zozuScanner.reset(new Agent(true, log));
        ctx.conn.zozuScanner.reset(new Agent(false, log));
        EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "deleted"}));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "deleted", "deleted"}));
}

}  // namespace
