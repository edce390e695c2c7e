// Header blocks: reading split at every byte, request-line rewrites, the
// reply special cases, line edits, Content-Length and the size limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "FWExceptions.h"
#include "HTTPConnContext.h"
#include "HTTPHeader.h"
#include "TCPStream.h"
#include "http_msg_support.h"

using httpzod::HEADER_MALFORMED;
using httpzod::HEADER_TOO_LARGE;
using httpzod::HTTP_1_0;
using httpzod::HTTP_1_1;
using httpzod::HTTP_2_0;
using httpzod::HTTPConnContext;
using httpzod::HTTPHeader;
using httpzod::HTTPMethod;
using httpzod::HTTPReplyHeader;
using httpzod::HTTPRequestHeader;
using httpzod::HTTPSettings;
using httpzod::METHOD_DELETE;
using httpzod::METHOD_GET;
using httpzod::METHOD_HEAD;
using httpzod::METHOD_OPTIONS;
using httpzod::METHOD_RPC_CONNECT;
using httpzod::METHOD_TRACE;
using httpzod::METHOD_UNKNOWN;
using httpzod::PARSING_ERROR;
using httpzod::REQUEST_DENIED;
using httpzod::SCHEME_GOPHER;
using httpzod::SCHEME_HTTP;
using httpzod::SCHEME_TELNET;
using httpzod::SCHEME_UNKNOWN;
using httpzod::SCHEME_WAIS;
using httpzod::URLScheme;

using zod::DataBuffer;
using zod::HeaderLine;
using zod::ZOD_ResourceException;

namespace {

// Everything one read of a header block produces, so that differently split reads can be compared.
struct Outcome {
    int rc = 0;
    std::vector<std::string> lines;
    std::string buffer;
    uint32_t cursor = 0;
    int version = -1;
    std::string sent;
    std::string destHost;
    unsigned destPort = 0;
};

// ReqSetup - how the context is set before a request is read.
struct ReqSetup {
    // The fields are in brace order: redirected, handoff, the preset destination host, and the
    // characters refused in URLs.
    bool transparent = false;
    bool handoff = false;
    std::string destHost;
    std::string badChars;
};

template <class H>
Outcome readBlock(const std::vector<std::string> &pieces, const ReqSetup &setup = {})
{
    // Each run gets new settings and a new context, so no state carries over between the split
    // variants.
    auto settings = std::make_shared<HTTPSettings>();
    settings->isTransparent = setup.transparent;
    settings->isHandoff = setup.handoff;
    settings->BadUrlChar = setup.badChars;
    HTTPConnContext ctx(nullptr, settings);
    ctx.request.DestHost = setup.destHost;
    ScriptStream src, dest;
    // Empty pieces are dropped, so each scripted chunk holds at least one byte.
    for (auto &p : pieces)
        if (!p.empty())
            src.chunks.push_back(p);
    H header(&ctx);
    header.SetSrcStream(&src);
    header.SetDestStream(&dest);
    Outcome o;
    // src and dest are local to this function, so every field of the result is copied out before
    // they go away.
    o.rc = header.ReadHeaders();
    for (size_t i = 0; i < header.GetHeaderLines().size(); ++i)
        o.lines.push_back(header.GetLineText(i));
    DataBuffer *b = header.GetDataBuf();
    o.buffer.assign(b->GetBuffer(), b->NumBytesInUse());
    o.cursor = b->GetParseOffset();
    o.version = header.GetProtoVersion();
    o.sent = dest.sent;
    o.destHost = ctx.request.DestHost;
    o.destPort = ctx.request.DestPort;
    return o;
}

void expectSame(const Outcome &a, const Outcome &b)
{
    EXPECT_EQ(a.rc, b.rc);
    EXPECT_EQ(a.lines, b.lines);
    // Bytes past the cursor depend on how much the last read brought.
    EXPECT_EQ(a.cursor, b.cursor);
    // Only the bytes up to the cursor are compared, because that is the part the header consumed.
    EXPECT_EQ(a.buffer.substr(0, a.cursor), b.buffer.substr(0, b.cursor));
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.sent, b.sent);
}

// Every split point, and one byte per read, parse as the whole block does.
template <class H>
void checkSplits(const std::string &text, const ReqSetup &setup = {})
{
    // The one-piece read is the reference. Every two-piece split from 1 to size - 1 must match it,
    // and so must a read of one byte per chunk.
    Outcome whole = readBlock<H>({text}, setup);
    for (size_t k = 1; k < text.size(); ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        expectSame(readBlock<H>({text.substr(0, k), text.substr(k)}, setup), whole);
    }
    std::vector<std::string> bytes;
    for (char c : text)
        bytes.emplace_back(1, c);
    SCOPED_TRACE("byte by byte");
    expectSame(readBlock<H>(bytes, setup), whole);
}

TEST(HttpMsgHeader, RequestSplitAtEveryByte)
{
    // An absolute URL with body bytes behind the block, a POST with bare LF line ends from a
    // redirected handoff client, and a CONNECT with no header lines.
    checkSplits<HTTPRequestHeader>("GET http://example.com/a?b=c HTTP/1.1\r\nHost: example.com\r\n"
                                   "Accept: */*\r\n\r\nBODYBYTES");
    checkSplits<HTTPRequestHeader>("POST /x HTTP/1.0\nContent-Length: 3\n\nabc",
                                   {true, true, "10.1.2.3", ""});
    checkSplits<HTTPRequestHeader>("CONNECT secure.example:8443 HTTP/1.1\r\n\r\n");
}

TEST(HttpMsgHeader, ReplySplitAtEveryByte)
{
    // Covers the X-JOX line, a short 405 reply, a reply without a status line, a status without a
    // reason, a leading empty line and two blanks before the code.
    checkSplits<HTTPReplyHeader>("HTTP/1.1 302 Found\r\nLocation: /x\r\nX-JOX-Brackwellr310: scanning\r\n"
                                 "Content-Length: 0\r\n\r\nNEXT");
    checkSplits<HTTPReplyHeader>("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n\r\n");
    checkSplits<HTTPReplyHeader>("<html>no status line</html>\nmore\n");
    checkSplits<HTTPReplyHeader>("HTTP/1.1 204\r\nServer: s\r\n\r\n");
    checkSplits<HTTPReplyHeader>("\r\nHTTP/1.1 200 OK\r\n\r\n");
    // Two blanks before the code: split after "HTTP/1.1 " the headers must
    // not turn into body.
    checkSplits<HTTPReplyHeader>("HTTP/1.1  200 OK\r\nContent-Length: 2\r\nX-A: b\r\n\r\nok");
    // The status arrives as "HTTP/1.1 " alone, and the index must still be the status line,
    // Content-Length and the empty line, with "ok" left as body.
    Outcome two = readBlock<HTTPReplyHeader>({"HTTP/1.1 ", " 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    EXPECT_EQ(two.rc, 0);
    ASSERT_EQ(two.lines.size(), 3u);
    EXPECT_EQ(two.lines[1], "Content-Length: 2\r\n");
}

/* Header lines that a server or client behind us could read otherwise
 * than we do are refused: a request's client gets 400, a reply fails. */
TEST(HttpMsgHeader, MalformedHeaderLinesAreRefused)
{
    using namespace std::string_literals;
    // A blank or tab before the colon, a NUL, a lone CR inside a value, a doubled CR before the
    // LF, and a CR at the start of the line.
    const std::string bad[] = {
        "Transfer-Encoding : chunked\r\n"s,
        "Content-Length\t: 5\r\n"s,
        "X-A: a\0b\r\n"s,
        "X-A: a\rb\r\n"s,
        "X-A: ab\r\r\n"s,
        "\rX-A: b\r\n"s,
    };
    for (const std::string &line : bad) {
        SCOPED_TRACE(line);
        ClientPair client;
        // The context's client stream receives the 400 page, and rfind at 0 checks that the page
        // starts with that status line.
        HTTPConnContext ctx(client.stream());
        ScriptStream src;
        src.chunks.push_back("GET http://h/ HTTP/1.1\r\nHost: h\r\n" + line + "\r\n");
        HTTPRequestHeader h(&ctx);
        h.SetSrcStream(&src);
        EXPECT_EQ(h.ReadHeaders(), HEADER_MALFORMED);
        EXPECT_EQ(client.Drain().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
        // A reply with the same line fails with PARSING_ERROR, and no page is sent.
        EXPECT_EQ(readBlock<HTTPReplyHeader>({"HTTP/1.1 200 OK\r\n" + line + "\r\n"}).rc, PARSING_ERROR);
    }
    // Blanks inside a value, a continuation line and a bare LF end pass.
    for (const std::string &line : {"X-A: a b\t c \r\n"s, "X-A: a\r\n  b\r\n"s, "X-A:b\n"s}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(readBlock<HTTPRequestHeader>({"GET http://h/ HTTP/1.0\r\n" + line + "\r\n"}).rc, 0);
        EXPECT_EQ(readBlock<HTTPReplyHeader>({"HTTP/1.1 200 OK\r\n" + line + "\r\n"}).rc, 0);
    }
}

struct Rewrite {
    const char *in;
    ReqSetup setup;
    const char *out;  // the request line as forwarded
    int version;
    const char *destHost;
    unsigned destPort;
};

TEST(HttpMsgHeader, RequestLineRewrites)
{
    // The request line is forwarded as HTTP/1.0 while the version read is still reported. The host
    // is removed, as are credentials and port, and a missing path becomes "/". ftp defaults to 21
    // and CONNECT to 443. Handoff keeps the absolute URL, and redirected handoff builds one from
    // the preset host. Internal paths, HTTP/2.0 and unknown version text are left alone.
    const Rewrite cases[] = {
        {"GET http://example.com/a/b?x=1 HTTP/1.1", {}, "GET /a/b?x=1 HTTP/1.0", HTTP_1_1, "example.com", 80},
        {"GET http://example.com HTTP/1.0", {}, "GET / HTTP/1.0", HTTP_1_0, "example.com", 80},
        {"get http://u:p@h:8080/x http/1.1", {}, "get /x http/1.0", HTTP_1_1, "h", 8080},
        {"GET /http://h/x HTTP/1.0", {}, "GET /x HTTP/1.0", HTTP_1_0, "h", 80},
        {"GET ftp://f.example/pub/ HTTP/1.0", {}, "GET /pub/ HTTP/1.0", HTTP_1_0, "f.example", 21},
        {"GET http://h/x HTTP/1.1", {false, true, "", ""}, "GET http://h/x HTTP/1.0", HTTP_1_1, "h", 80},
        {"GET /x HTTP/1.1", {true, false, "10.0.0.9", ""}, "GET /x HTTP/1.0", HTTP_1_1, "10.0.0.9", 80},
        {"GET /x HTTP/1.0",
         {true, true, "10.0.0.9", ""},
         "GET http://10.0.0.9/x HTTP/1.0",
         HTTP_1_0,
         "10.0.0.9",
         80},
        {"CONNECT s.example:8443 HTTP/1.1",
         {},
         "CONNECT s.example:8443 HTTP/1.0",
         HTTP_1_1,
         "s.example",
         8443},
        {"CONNECT s.example HTTP/1.0", {}, "CONNECT s.example HTTP/1.0", HTTP_1_0, "s.example", 443},
        {"GET /-http-zod-internal-/b.jpg HTTP/1.0",
         {},
         "GET /-http-zod-internal-/b.jpg HTTP/1.0",
         HTTP_1_0,
         "",
         80},
        {"GET http://h/ HTTP/2.0", {}, "GET / HTTP/2.0", HTTP_2_0, "h", 80},
        {"GET http://h/ FOO", {}, "GET / FOO", HTTP_1_0, "h", 80},
    };
    for (const Rewrite &c : cases) {
        SCOPED_TRACE(c.in);
        // One header line and the empty line follow each request line, so the rewrite must shift
        // both of them in the buffer.
        std::string text = std::string(c.in) + "\r\nA: b\r\n\r\n";
        Outcome o = readBlock<HTTPRequestHeader>({text}, c.setup);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o.lines.size(), 3u);
        EXPECT_EQ(o.lines[0], std::string(c.out) + "\r\n");
        EXPECT_EQ(o.lines[1], "A: b\r\n");
        // The whole buffer equals the rewritten text, so the rewrite is made in place.
        EXPECT_EQ(o.buffer, std::string(c.out) + "\r\nA: b\r\n\r\n");
        EXPECT_EQ(o.version, c.version);
        EXPECT_EQ(o.destHost, c.destHost);
        EXPECT_EQ(o.destPort, c.destPort);
    }
}

TEST(HttpMsgHeader, RequestParseResults)
{
    using namespace std::string_literals;
    // A missing version and a NUL fail parsing. A relative path from an explicit client, a
    // character listed in BadUrlChar and a CONNECT without a host are denied. A close before the
    // end returns -2.
    struct {
        std::string text;
        ReqSetup setup;
        int rc;
    } cases[] = {
        {"GET http://h/x\r\n\r\n"s, {}, PARSING_ERROR},  // no version
        {"GET http://h/x\n"s, {}, PARSING_ERROR},
        {"GET /x HTTP/1.0\r\n\r\n"s, {}, REQUEST_DENIED},  // explicit client, no scheme
        {"GET http://h/a;b HTTP/1.0\r\n\r\n"s, {false, false, "", ";"}, REQUEST_DENIED},
        {"CONNECT :443 HTTP/1.0\r\n\r\n"s, {}, REQUEST_DENIED},
        {"GET http://h/a\0b HTTP/1.0\r\n\r\n"s, {}, PARSING_ERROR},  // NUL in the URL
        {"G\0T http://h/ HTTP/1.0\r\n\r\n"s, {}, PARSING_ERROR},
        {"GET http://h/ HTTP/1.0"s, {}, -2},  // closed before the end
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readBlock<HTTPRequestHeader>({c.text}, c.setup).rc, c.rc);
    }
}

TEST(HttpMsgHeader, MethodsAndSchemes)
{
    // One context serves every case, with a new header each time.
    HTTPConnContext ctx(nullptr);
    struct {
        const char *line;
        HTTPMethod method;
        URLScheme scheme;
    } cases[] = {
        {"gEt http://h/ HTTP/1.0", METHOD_GET, SCHEME_HTTP},
        {"PATCH http://h/ HTTP/1.0", METHOD_UNKNOWN, SCHEME_HTTP},
        {"\r\nGET http://h/ HTTP/1.0", METHOD_UNKNOWN, SCHEME_HTTP},  // leading empty line joins the method
        {"rpc_connect h:593 HTTP/1.0", METHOD_RPC_CONNECT, SCHEME_UNKNOWN},
        {"DELETE Gopher://h/1 HTTP/1.0", METHOD_DELETE, SCHEME_GOPHER},
        {"OPTIONS telnet://h/ HTTP/1.0", METHOD_OPTIONS, SCHEME_TELNET},
        {"TRACE wais://h/ HTTP/1.0", METHOD_TRACE, SCHEME_WAIS},
        {"HEAD news://h/ HTTP/1.0", METHOD_HEAD, SCHEME_UNKNOWN},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        ScriptStream src;
        src.chunks.push_back(std::string(c.line) + "\r\n\r\n");
        HTTPRequestHeader h(&ctx);
        h.SetSrcStream(&src);
        ASSERT_EQ(h.ReadHeaders(), 0);
        EXPECT_EQ(h.GetMethod(), c.method);
        EXPECT_EQ(h.GetScheme(), c.scheme);
    }
}

TEST(HttpMsgHeader, ReplyRewrites)
{
    // HTTP/1.1 redirects (301, 302, 304 and 307) are forwarded and reported as HTTP/1.0, while
    // other replies keep their status line as sent. Empty lines before the status are dropped from
    // the forwarded block.
    struct {
        const char *in;
        const char *forwarded;  // whole block as sent
        int version;
        unsigned code;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", HTTP_1_0,
         302},
        {"HTTP/1.1 301 Moved\r\n\r\n", "HTTP/1.0 301 Moved\r\n\r\n", HTTP_1_0, 301},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", "HTTP/1.0 304 Not Modified\r\n\r\n", HTTP_1_0, 304},
        {"HTTP/1.1 307 Temporary\r\n\r\n", "HTTP/1.0 307 Temporary\r\n\r\n", HTTP_1_0, 307},
        {"HTTP/1.0 302 Found\r\n\r\n", "HTTP/1.0 302 Found\r\n\r\n", HTTP_1_0, 302},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", HTTP_1_1, 200},
        {"HTTP/1.1 200\r\nA: b\r\n\r\n", "HTTP/1.1 200\r\nA: b\r\n\r\n", HTTP_1_1, 200},
        {"HTTP/1.1   404   Not Found\n\n", "HTTP/1.1   404   Not Found\n\n", HTTP_1_1, 404},
        {"\r\n\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", HTTP_1_1, 200},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        HTTPConnContext ctx(nullptr);
        ScriptStream src, dest;
        src.chunks.push_back(c.in);
        HTTPReplyHeader h(&ctx);
        h.SetSrcStream(&src);
        h.SetDestStream(&dest);
        ASSERT_EQ(h.ReadHeaders(), 0);
        EXPECT_EQ(h.GetProtoVersion(), c.version);
        EXPECT_EQ(h.GetReplyCode(), c.code);
        ASSERT_EQ(h.CompleteSendHeaders(), 0);
        EXPECT_EQ(dest.sent, c.forwarded);
        // These blocks have no bytes after them, so nothing is left unsent.
        EXPECT_FALSE(h.BytesNotSent());
    }
}

TEST(HttpMsgHeader, ReplyWithoutStatusKeepsItsFirstLine)
{
    HTTPConnContext ctx(nullptr);
    ScriptStream src, dest;
    src.chunks.push_back("<html>hello</html>\nsecond line\n");
    HTTPReplyHeader h(&ctx);
    h.SetSrcStream(&src);
    h.SetDestStream(&dest);
    ASSERT_EQ(h.ReadHeaders(), 0);
    ASSERT_EQ(h.GetHeaderLines().size(), 2u);
    // A status line and an empty line are put in front, and all the original bytes become body.
    EXPECT_EQ(h.GetLineText(0), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(h.GetLineText(1), "\r\n");
    // 17 bytes of "HTTP/1.0 200 OK\r\n" plus 2 for the empty line put the content at 19.
    EXPECT_EQ(h.GetContentOffset(), 19u);
    // The body bytes wait in the buffer until they are sent.
    EXPECT_TRUE(h.BytesNotSent());
    DataBuffer *b = h.GetDataBuf();
    EXPECT_EQ(std::string(b->GetBuffer(), b->NumBytesInUse()),
              "HTTP/1.0 200 OK\r\n\r\n<html>hello</html>\nsecond line\n");
    EXPECT_EQ(h.GetProtoVersion(), HTTP_1_0);
    ASSERT_EQ(h.CompleteSendHeaders(), 0);
    EXPECT_EQ(dest.sent, "HTTP/1.0 200 OK\r\n\r\n");
}

TEST(HttpMsgHeader, ShortReplyStatusAloneFormsBlockAndAppendGoesAfterIt)
{
    // For these four codes the status line alone makes the block, the other lines count as
    // content, and no Content-Length is taken from them.
    for (const char *code : {"405", "406", "410", "411"}) {
        SCOPED_TRACE(code);
        HTTPConnContext ctx(nullptr);
        ScriptStream src, dest;
        std::string status = std::string("HTTP/1.1 ") + code + " No\r\n";
        src.chunks.push_back(status + "Allow: GET\r\n\r\nbody");
        HTTPReplyHeader h(&ctx);
        h.SetSrcStream(&src);
        h.SetDestStream(&dest);
        ASSERT_EQ(h.ReadHeaders(), 0);
        ASSERT_EQ(h.GetHeaderLines().size(), 1u);
        EXPECT_EQ(h.GetContentOffset(), status.size());
        EXPECT_EQ(h.GetContentLength(), HTTPHeader::kNoContentLength);
        ASSERT_EQ(h.AppendHeader("Connection: close"), 0);
        ASSERT_EQ(h.CompleteSendHeaders(), 0);
        // The appended line goes straight after the status line and is sent without an empty line.
        EXPECT_EQ(dest.sent, status + "Connection: close\r\n");
        DataBuffer *b = h.GetDataBuf();
        EXPECT_EQ(std::string(b->GetBuffer(), b->NumBytesInUse()),
                  status + "Connection: close\r\nAllow: GET\r\n\r\nbody");
        // The content offset grows by the 19 bytes of "Connection: close\r\n".
        EXPECT_EQ(h.GetContentOffset(), status.size() + 19);
    }
}

TEST(HttpMsgHeader, UpstreamKeepAliveLineGoesFirstAndIsDropped)
{
    // The X-JOX line arrives in its own chunk and is matched regardless of case.
    HTTPConnContext ctx(nullptr);
    ScriptStream src, dest;
    src.chunks.push_back("HTTP/1.0 200 OK\r\n");
    src.chunks.push_back("x-jox-Brackwellr310: scanning\r\n");
    src.chunks.push_back("Server: s\r\n\r\n");
    HTTPReplyHeader h(&ctx);
    h.SetSrcStream(&src);
    h.SetDestStream(&dest);
    ASSERT_EQ(h.ReadHeaders(), 0);
    // Three lines remain in the index (status, Server and the empty line), and a search for the
    // X-JOX line finds nothing.
    EXPECT_EQ(h.GetHeaderLines().size(), 3u);
    EXPECT_EQ(h.FindHeaderIndex("X-JOX"), -1);
    ASSERT_EQ(h.CompleteSendHeaders(), 0);
    // The forwarded bytes still carry that line, right after the status line.
    EXPECT_EQ(dest.sent, "HTTP/1.0 200 OK\r\nx-jox-Brackwellr310: scanning\r\nServer: s\r\n\r\n");

    // Without a stream to forward it to, the line fails the block.
    HTTPReplyHeader lost(&ctx);
    ScriptStream src2;
    src2.chunks.push_back("HTTP/1.0 200 OK\r\nX-JOX-a: b\r\n\r\n");
    lost.SetSrcStream(&src2);
    // With no destination stream set, the same line makes the read fail with PARSING_ERROR.
    EXPECT_EQ(lost.ReadHeaders(), PARSING_ERROR);
}

class HttpMsgHeaderLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        src.chunks.push_back("GET http://h/ HTTP/1.0\r\nKeep-Alive: 300\r\ncontent-length:   42\r\n"
                             "Keep-Alive: 2\r\nX-Empty:\r\nNoColon\r\nProxy-Connection: keep-alive\r\n\r\n");
        header = std::make_unique<HTTPRequestHeader>(&ctx);
        header->SetSrcStream(&src);
        ASSERT_EQ(header->ReadHeaders(), 0);
    }
    std::string block()
    {
        DataBuffer *b = header->GetDataBuf();
        return std::string(b->GetBuffer(), b->NumBytesInUse());
    }
    // consistent - the index covers the buffer exactly, line after line.
    void consistent()
    {
        // Each indexed line must start where the previous one ended, the last must end at
        // NumBytesInUse, and the last must be the empty line.
        uint32_t at = 0;
        for (const HeaderLine &l : header->GetHeaderLines()) {
            EXPECT_EQ(l.GetOffset(), at);
            at = l.GetEnd();
        }
        EXPECT_EQ(at, header->GetDataBuf()->NumBytesInUse());
        EXPECT_EQ(header->GetLineText(header->GetHeaderLines().size() - 1), "\r\n");
    }
    HTTPConnContext ctx{nullptr};
    ScriptStream src;
    std::unique_ptr<HTTPRequestHeader> header;
};

TEST_F(HttpMsgHeaderLines, FindValues)
{
    // The name is matched regardless of case, and blanks after the colon are skipped.
    EXPECT_EQ(header->FindHeaderValue("Content-Length:"), "42");
    EXPECT_EQ(header->GetContentLength(), 42);
    EXPECT_EQ(header->FindHeaderValue("X-Empty:"), "");
    // An empty value, a line without a colon and a missing name all give an empty string.
    EXPECT_EQ(header->FindHeaderValue("NoColon"), "");
    EXPECT_EQ(header->FindHeaderValue("Missing:"), "");
    EXPECT_EQ(header->FindHeaderIndex("GET"), 0);
    // The prefix match ignores case and returns the first hit, so index 1 is found before the
    // Proxy-Connection value at 6.
    EXPECT_EQ(header->FindHeaderIndex("keep-alive"), 1);
    // A name longer than the line compares the line's length only.
    EXPECT_EQ(header->FindHeaderIndex("NoColon\r\nAnd-More"), 5);
    EXPECT_EQ(header->FindHeaderIndex("Proxy-Connection"), 6);
}

TEST_F(HttpMsgHeaderLines, RemoveOneLineAtATime)
{
    // Each call removes only the first match, which leaves the second Keep-Alive line.
    ASSERT_EQ(header->RemoveHeader("Keep-Alive:"), 0);
    EXPECT_EQ(header->FindHeaderValue("Keep-Alive:"), "2");
    consistent();
    ASSERT_EQ(header->RemoveHeader("Keep-Alive:"), 0);
    EXPECT_EQ(header->FindHeaderIndex("Keep-Alive:"), -1);
    // A name that matches nothing still returns 0.
    ASSERT_EQ(header->RemoveHeader("Nothing-Like-This:"), 0);
    // The request line matches "GET" but index 0 is kept.
    ASSERT_EQ(header->RemoveHeader("GET"), 0);  // never the request line
    EXPECT_EQ(header->GetLineText(0), "GET / HTTP/1.0\r\n");
    consistent();
    EXPECT_EQ(block(), "GET / HTTP/1.0\r\ncontent-length:   42\r\nX-Empty:\r\nNoColon\r\n"
                       "Proxy-Connection: keep-alive\r\n\r\n");
}

TEST_F(HttpMsgHeaderLines, AppendBeforeTheEmptyLine)
{
    // An empty line is refused with 1, and CR, LF or NUL inside the text with 3.
    EXPECT_EQ(header->AppendHeader(""), 1);
    EXPECT_EQ(header->AppendHeader("X-Evil: a\r\nInjected: b"), 3);
    EXPECT_EQ(header->AppendHeader(std::string("X-Nul: a\0b", 10)), 3);
    // A successful append gets a CRLF and goes in just before the empty line, shifting that line's
    // offset.
    ASSERT_EQ(header->AppendHeader("Connection: close"), 0);
    consistent();
    EXPECT_EQ(header->GetLineText(header->GetHeaderLines().size() - 2), "Connection: close\r\n");
    ASSERT_EQ(header->RemoveHeader("Content-Length:"), 0);
    ASSERT_EQ(header->AppendHeader("Content-Length: 7"), 0);
    // The content length is read again after the edits, so the new value of 7 is reported.
    EXPECT_EQ(header->GetContentLength(), 7);
    consistent();
}

TEST(HttpMsgHeader, ContentLengthValues)
{
    // Trailing blanks and tabs and any case of the name are accepted, up to INT64_MAX. A negative
    // number, overflow, non-digits, an empty value or a list is bad. Repeated equal values count
    // once, and differing values are bad.
    struct {
        std::vector<std::string> lines;
        int64_t expect;
    } cases[] = {
        {{"Content-Length: 42"}, 42},
        {{"Content-Length:\t42 \t"}, 42},
        {{"CONTENT-LENGTH: 0"}, 0},
        {{"Content-Length: 99999999999"}, 99999999999LL},
        {{"Content-Length: 9223372036854775807"}, INT64_MAX},
        {{}, HTTPHeader::kNoContentLength},
        {{"Content-Length: -1"}, HTTPHeader::kBadContentLength},
        {{"Content-Length: 4294967294"}, 4294967294LL},
        {{"Content-Length: 9223372036854775808"}, HTTPHeader::kBadContentLength},
        {{"Content-Length: abc"}, HTTPHeader::kBadContentLength},
        {{"Content-Length: 12abc"}, HTTPHeader::kBadContentLength},
        {{"Content-Length:"}, HTTPHeader::kBadContentLength},
        {{"Content-Length: 5, 5"}, HTTPHeader::kBadContentLength},
        {{"Content-Length: 5", "Content-Length: 5"}, 5},
        {{"Content-Length: 5", "Content-Length: 6"}, HTTPHeader::kBadContentLength},
    };
    for (auto &c : cases) {
        std::string text = "HTTP/1.0 200 OK\r\n";
        for (auto &l : c.lines)
            text += l + "\r\n";
        text += "\r\n";
        SCOPED_TRACE(text);
        HTTPConnContext ctx(nullptr);
        ScriptStream src;
        src.chunks.push_back(text);
        HTTPReplyHeader h(&ctx);
        h.SetSrcStream(&src);
        ASSERT_EQ(h.ReadHeaders(), 0);
        EXPECT_EQ(h.GetContentLength(), c.expect);
    }
}

TEST(HttpMsgHeader, OversizedRequestBlockIsAnsweredWith400)
{
    ClientPair client;
    HTTPConnContext ctx(client.stream());
    ScriptStream src;
    src.chunks.push_back("GET http://h/ HTTP/1.0\r\n");
    // Each filler line is 10 + 1000 + 2 = 1012 bytes, and 70 of them follow the 24-byte request
    // line.
    std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 70; ++i)
        src.chunks.push_back(filler);
    HTTPRequestHeader h(&ctx);
    h.SetSrcStream(&src);
    EXPECT_EQ(h.ReadHeaders(), HEADER_TOO_LARGE);
    // Reading stops while the allocation is still less than 8192 bytes past the limit.
    EXPECT_LT(h.GetDataBuf()->NumBytesAllocated(), HTTPHeader::kMaxHeaderBlock + 8192);
    std::string page = client.Drain();
    // The request's client is answered with a 400 reply that starts with an HTTP/1.0 status line.
    EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << page;

    // One endless line is stopped the same way, and a reply is only refused.
    ScriptStream endless;
    for (int i = 0; i < 40; ++i)
        endless.chunks.push_back(std::string(4000, 'z'));
    HTTPReplyHeader r(&ctx);
    r.SetSrcStream(&endless);
    EXPECT_EQ(r.ReadHeaders(), HEADER_TOO_LARGE);
    // For a reply the read is refused and nothing is sent to the client.
    EXPECT_EQ(client.Drain(), "");
}

TEST(HttpMsgHeader, BlockJustUnderTheLimitIsAccepted)
{
    HTTPConnContext ctx(nullptr);
    ScriptStream src;
    std::string text = "GET http://h/ HTTP/1.0\r\n";
    // The loop stops once the text is within 1100 bytes of the limit, so one more 1012-byte line
    // plus the final CRLF still stays under it.
    while (text.size() < HTTPHeader::kMaxHeaderBlock - 1100)
        text += "X-Filler: " + std::string(1000, 'a') + "\r\n";
    text += "\r\n";
    src.chunks.push_back(text);
    HTTPRequestHeader h(&ctx);
    h.SetSrcStream(&src);
    EXPECT_EQ(h.ReadHeaders(), 0);
}

TEST(HttpMsgHeader, ReadFailuresPassTheirCodes)
{
    HTTPConnContext ctx(nullptr);
    {
        ScriptStream src;
        // With no chunks, the stream's end code of -1 is returned as it is.
        src.endCode = -1;  // timeout
        HTTPRequestHeader h(&ctx);
        h.SetSrcStream(&src);
        EXPECT_EQ(h.ReadHeaders(), -1);
    }
    {
        ScriptStream src;
        src.chunks.push_back("GET http://h/ HTT");
        // A block cut off mid-line passes the stream's error code 104 through.
        src.endCode = 104;
        HTTPRequestHeader h(&ctx);
        h.SetSrcStream(&src);
        EXPECT_EQ(h.ReadHeaders(), 104);
    }
    {
        HTTPRequestHeader h(&ctx);
        // With no source or destination stream set, reading and sending both throw.
        EXPECT_THROW(h.ReadHeaders(), ZOD_ResourceException);
        EXPECT_THROW(h.SendBeginHeader(), ZOD_ResourceException);
    }
}

TEST(HttpMsgHeader, ReadsFromASocketAcrossWrites)
{
    ClientPair client;
    HTTPConnContext ctx(client.stream());
    // The writes split the block in the middle of a name and between CR and LF, with pauses, so
    // the reader must join several socket reads.
    std::thread writer([&client] {
        client.Write("GET http://example.com/x HTTP/1.1\r\nHo");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client.Write("st: example.com\r\n\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The LF completes the empty line, and the rest is a second, unfinished request.
        client.Write("\nGET http://h/next");
        client.ClosePeer();
    });
    HTTPRequestHeader h(&ctx);
    h.SetSrcStream(client.stream());
    int rc = h.ReadHeaders();
    writer.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(h.GetLineText(0), "GET /x HTTP/1.0\r\n");
    EXPECT_EQ(h.FindHeaderValue("Host:"), "example.com");
    // The rest of the stream is an unfinished request whose sender left.
    HTTPRequestHeader next(&ctx, h.GetDataBuf());
    next.SetSrcStream(client.stream());
    EXPECT_EQ(next.ReadHeaders(), -2);
}

TEST(HttpMsgHeader, PipelinedRequestsShareNoRead)
{
    HTTPConnContext ctx(nullptr);
    ScriptStream src;
    src.chunks.push_back("GET http://a/1 HTTP/1.0\r\n\r\nGET http://b/2 HTTP/1.1\r\nX: y\r\n\r\n");
    HTTPRequestHeader first(&ctx);
    first.SetSrcStream(&src);
    ASSERT_EQ(first.ReadHeaders(), 0);
    EXPECT_TRUE(first.BytesNotSent());
    // One read brought both requests: 27 bytes for the first and 33 for the second make 60.
    EXPECT_EQ(ctx.conn.bytesRead, 60u);
    int readsBefore = src.reads;
    // Sharing the first header's buffer lets the second request parse without any further read.
    HTTPRequestHeader second(&ctx, first.GetDataBuf());
    second.SetSrcStream(&src);
    ASSERT_EQ(second.ReadHeaders(), 0);
    EXPECT_EQ(src.reads, readsBefore);
    EXPECT_EQ(second.GetLineText(0), "GET /2 HTTP/1.0\r\n");
    EXPECT_EQ(ctx.request.DestHost, "b");
    // Nothing follows the second block, so no bytes are waiting.
    EXPECT_FALSE(second.BytesNotSent());
    // A null buffer is refused with an exception.
    EXPECT_THROW(HTTPRequestHeader(&ctx, nullptr), ZOD_ResourceException);
}

TEST(HttpMsgHeader, BeginThenCompleteSendsEachByteOnce)
{
    HTTPConnContext ctx(nullptr);
    ScriptStream src, dest;
    dest.maxWrite = 3;
    dest.interruptWrites = 2;
    src.chunks.push_back("POST http://h/p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    HTTPRequestHeader h(&ctx);
    h.SetSrcStream(&src);
    h.SetDestStream(&dest);
    ASSERT_EQ(h.ReadHeaders(), 0);
    // SendBeginHeader sends only the request line, and a second call sends nothing more.
    ASSERT_EQ(h.SendBeginHeader(), 0);
    EXPECT_EQ(dest.sent, "POST /p HTTP/1.0\r\n");
    ASSERT_EQ(h.SendBeginHeader(), 0);
    // CompleteSendHeaders sends the rest of the block, so each header byte goes out exactly once
    // despite the 3-byte writes and interruptions.
    ASSERT_EQ(h.CompleteSendHeaders(), 0);
    EXPECT_EQ(dest.sent, "POST /p HTTP/1.0\r\nContent-Length: 4\r\n\r\n");
    // The 4 body bytes remain in the buffer unsent.
    EXPECT_TRUE(h.BytesNotSent());
    ScriptStream broken;
    broken.failWriteCode = 32;
    h.SetDestStream(&broken);
    HTTPRequestHeader again(&ctx);
    ScriptStream src2;
    src2.chunks.push_back("GET http://h/ HTTP/1.0\r\n\r\n");
    again.SetSrcStream(&src2);
    again.SetDestStream(&broken);
    ASSERT_EQ(again.ReadHeaders(), 0);
    // A write failing with code 32 makes CompleteSendHeaders return -1.
    EXPECT_EQ(again.CompleteSendHeaders(), -1);
}

}  // namespace
