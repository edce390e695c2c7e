/* Tests of the proxy user authentication: Basic decoding, the server's
 * answers mapped to outcomes, control bytes refused, the challenge page,
 * and the tunnel relay's handoff check, half-close and time-out. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "DataBuffer.h"
#include "HTTPAuth.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "HTTPHeader.h"
#include "HTTPPlug.h"
#include "ProxyGlobals.h"
#include "TCPStream.h"
#include "http_extras_fixture.h"
#include "http_msg_support.h"

using httpzod::AuthenticateRequest;
using httpzod::AuthRequestSettings;
using httpzod::AuthResponse;
using httpzod::CheckConnectTarget;
using httpzod::encode64;
using httpzod::HandoffSSLPlug;
using httpzod::HTTPAuth;
using httpzod::HTTPAUTH_CHALLENGE;
using httpzod::HTTPAUTH_FAILED;
using httpzod::HTTPAUTH_PASSED;
using httpzod::HTTPConnContext;
using httpzod::HTTPPlug;
using httpzod::HTTPRequestHeader;

using zod::DefaultTimeout;
using zod::TCPStream;

namespace {

using http_extras_test::ConfigFixture;
using http_extras_test::LineServer;

// Encodes text with encode64 into a zeroed buffer of twice its size plus eight. Base64 output is 4
// bytes per 3 input bytes, so it always fits with zeros left over, and building the string from
// out.data() stops at the first of them.
std::string b64(const std::string &text)
{
    std::vector<char> out(text.size() * 2 + 8);
    encode64(reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned>(text.size()),
             out.data(), static_cast<unsigned>(out.size()));
    return out.data();
}

class http_extras_auth : public ConfigFixture {};

// Codes the test expects from DecodeBase64: 2 for a Basic scheme with nothing after it, 1 for
// another scheme or an empty value, 3 for bytes that are not base64 or a value that is too long,
// and 0 for a good one.
TEST_F(http_extras_auth, DecodeBasicValues)
{
    HTTPAuth a(nullptr, nullptr, kSrc, false);
    std::string out;
    EXPECT_EQ(a.DecodeBase64("Basic   ", out), 2);
    EXPECT_EQ(a.DecodeBase64("Digest username=x", out), 1);
    EXPECT_EQ(a.DecodeBase64("", out), 1);
    EXPECT_EQ(a.DecodeBase64("Basic !!!!", out), 3);
    // 600 bytes encode to 800 characters; the value is valid base64 but is still refused with 3.
    EXPECT_EQ(a.DecodeBase64("Basic " + b64(std::string(600, 'x')), out), 3);
    // Leading blanks and tabs are skipped and the scheme name matches in any case.
    ASSERT_EQ(a.DecodeBase64(" \tBASIC " + b64("alice:pw"), out), 0);
    EXPECT_EQ(out, "alice:pw");

    // A value without a colon becomes the whole user name. It is also copied into the connection's
    // authUserName, where logging can read it.
    HTTPConnContext ctx(nullptr);
    HTTPAuth b(&ctx, nullptr, kSrc, false);
    ASSERT_EQ(b.ParseUserAndPassword("Basic " + b64("solo")), 0);
    EXPECT_EQ(b.UserName(), "solo");
    EXPECT_EQ(ctx.conn.authUserName, "solo");
}

// Each case scripts three replies: two "ok" answers for the attribute lines, then the case's
// answer to the authorize line. Only "ok" passes. "challenge" and "chalnecho" both challenge, and
// any other word fails.
TEST_F(http_extras_auth, AnswersMapToOutcomes)
{
    const struct {
        const char *reply;
        AuthResponse expect;
    } cases[] = {{"ok", HTTPAUTH_PASSED},
                 {"challenge 12 ab", HTTPAUTH_CHALLENGE},
                 {"chalnecho x", HTTPAUTH_CHALLENGE},
                 {"password", HTTPAUTH_FAILED},
                 {"display hello", HTTPAUTH_FAILED},
                 {"Permission Denied", HTTPAUTH_FAILED}};
    for (const auto &c : cases) {
        LineServer server({"ok", "ok", c.reply});
        Load("webrelay: authserver 127.0.0.1 " + std::to_string(server.port) + "\nwebrelay: pwtimeout 30\n");
        HTTPAuth a(nullptr, config.get(), kSrc, false);
        a.Connect();
        EXPECT_EQ(a.AuthUser("Basic " + b64("alice:it's")), c.expect) << c.reply;
        auto req = server.Requests();
        ASSERT_EQ(req.size(), 3u);
        EXPECT_EQ(req[0], "attribute 'sourceaddr' '10.1.1.2'\n");
        EXPECT_EQ(req[1], "attribute 'pwtimeout' '30'\n");
        // Values are single-quoted and an embedded apostrophe is escaped with a backslash, so
        // "it's" goes out as 'it\'s'.
        EXPECT_EQ(req[2], "authorize user 'alice' 'it\\'s'\n");
    }
}

// A newline, a carriage return or a NUL in the decoded credentials fails the login before any
// authorize line is written. A newline could otherwise start a second command to the server. No
// pwtimeout is configured here, so only one attribute line reaches the server.
TEST_F(http_extras_auth, ControlBytesNeverSent)
{
    LineServer server({"ok", "ok"});
    Load("webrelay: authserver 127.0.0.1 " + std::to_string(server.port) + "\n");
    HTTPAuth a(nullptr, config.get(), kSrc, false);
    a.Connect();
    const std::string creds[] = {"alice:pw\nauthorize user alice pw", "alice\r:pw",
                                 std::string("al\0ce:pw", 8)};
    for (const std::string &c : creds)
        EXPECT_EQ(a.AuthUser("Basic " + b64(c)), HTTPAUTH_FAILED) << c.size();
    EXPECT_EQ(server.Requests().size(), 1u);  // the sourceaddr attribute alone
}

/* request_with - a parsed request header carrying extra lines. */
std::unique_ptr<HTTPRequestHeader> request_with(HTTPConnContext &ctx, ScriptStream &in,
                                                const std::string &lines)
{
    // The extra lines are followed by the blank line that ends the header, so ReadHeaders sees a
    // complete request.
    in.chunks.push_back("GET http://x.test/ HTTP/1.0\r\n" + lines + "\r\n");
    auto req = std::make_unique<HTTPRequestHeader>(&ctx);
    req->SetSrcStream(&in);
    EXPECT_EQ(req->ReadHeaders(), 0);
    return req;
}

// One client pair serves all four blocks. Drain empties it in each block, so each check sees only
// that block's page. The expected codes are 3 for a challenge, 0 for a pass and 1 for any failure.
TEST_F(http_extras_auth, SessionOutcomesAndPages)
{
    ClientPair client;
    HTTPConnContext ctx(client.stream());
    AuthRequestSettings s;
    {
        LineServer server({"ok", "challenge \"Skey Challenge: 99 ab12\""});
        Load("webrelay: authserver 127.0.0.1 " + std::to_string(server.port) + "\n");
        ScriptStream in;
        auto req = request_with(ctx, in, "Proxy-Authorization: Basic " + b64("alice:pw") + "\r\n");
        EXPECT_EQ(AuthenticateRequest(&ctx, config.get(), kSrc, s, *req), 3);
        std::string page = client.Drain();
        // The realm is the challenge text after "Skey Challenge: ", taken from the quoted server
        // reply.
        EXPECT_NE(page.find("Proxy-Authenticate: Basic realm=\"99 ab12\"\r\n"), std::string::npos) << page;
        EXPECT_EQ(page.find("407 Proxy Authentication Required", 0) != std::string::npos, true);
    }
    {
        LineServer server({"ok", "ok welcome"});
        Load("webrelay: authserver 127.0.0.1 " + std::to_string(server.port) + "\n");
        ScriptStream in;
        auto req = request_with(ctx, in, "Proxy-Authorization: Basic " + b64("alice:pw") + "\r\n");
        EXPECT_EQ(AuthenticateRequest(&ctx, config.get(), kSrc, s, *req), 0);
        // On a pass the credentials header is removed, so it is never forwarded upstream.
        EXPECT_EQ(req->FindHeaderIndex("Proxy-Authorization:"), -1);
        EXPECT_EQ(client.Drain(), "");
    }
    {
        ScriptStream in;
        auto req = request_with(ctx, in, "");
        EXPECT_EQ(AuthenticateRequest(&ctx, config.get(), kSrc, s, *req), 1);
        EXPECT_NE(client.Drain().find("Enter Username and Password "), std::string::npos);
    }
    {
        // The server is gone: the failure page, and no credentials anywhere.
        Load("webrelay: authserver 127.0.0.1 1\n");
        ScriptStream in;
        auto req = request_with(ctx, in, "Proxy-Authorization: Basic " + b64("alice:pw") + "\r\n");
        EXPECT_EQ(AuthenticateRequest(&ctx, config.get(), kSrc, s, *req), 1);
        EXPECT_NE(client.Drain().find("401 Proxy Authentication Failed"), std::string::npos);
    }
}

/* SocketPair - two connected TCPStreams' worth of sockets. */
struct Pair {
    // One end stays a raw descriptor that the test reads and writes directly. The other end is
    // wrapped in the TCPStream that the code under test uses.
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = sv[0];
        stream = std::make_unique<TCPStream>(sv[1]);
    }
    ~Pair() { close(ours); }
    int ours;
    std::unique_ptr<TCPStream> stream;
};

// Reads until end of file or an error, so it returns only after the peer stops writing.
std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// The client half-closes after 8 bytes. The server's read_all can only finish if the plug passes
// that end on, yet 100000 bytes must still flow back. A separate reader drains the client side so
// the plug never stalls on a full socket buffer. bytesOut counts client-to-server bytes and
// bytesIn the reverse.
TEST(http_extras_plug, HalfCloseKeepsTheOtherDirection)
{
    Pair client, server;
    HTTPConnContext ctx(client.stream.get());
    HTTPPlug plug(&ctx);
    ASSERT_EQ(plug.Init(client.stream.get(), server.stream.get()), 0);
    std::thread peer([&] {
        ASSERT_EQ(write(client.ours, "question", 8), 8);
        shutdown(client.ours, SHUT_WR);
        EXPECT_EQ(read_all(server.ours), "question");  // the end reached the server
        std::string answer(100000, 'a');
        EXPECT_EQ(write(server.ours, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        shutdown(server.ours, SHUT_WR);
    });
    std::string received;
    std::thread reader([&] { received = read_all(client.ours); });
    EXPECT_EQ(plug.Activate(), 0);
    peer.join();
    reader.join();
    EXPECT_EQ(received.size(), 100000u);
    EXPECT_EQ(ctx.conn.bytesOut, 8u);
    EXPECT_EQ(ctx.conn.bytesIn, 100000u);
    // Sending zero bytes succeeds with 0.
    EXPECT_EQ(plug.SendAllData(client.stream.get(), nullptr, 0), 0);
}

// With DefaultTimeout set to 1 and no traffic either way, Activate reports the time-out as 1. The
// global is restored before the next checks.
TEST(http_extras_plug, SilenceEndsWithTimeout)
{
    int32_t saved = DefaultTimeout;
    DefaultTimeout = 1;
    Pair client, server;
    HTTPConnContext ctx(client.stream.get());
    HTTPPlug plug(&ctx);
    ASSERT_EQ(plug.Init(client.stream.get(), server.stream.get()), 0);
    EXPECT_EQ(plug.Activate(), 1);
    DefaultTimeout = saved;
    // Init refuses a null client stream with -1.
    EXPECT_EQ(HTTPPlug(&ctx).Init(nullptr, server.stream.get()), -1);
}

// CheckData judges the first bytes of the handoff proxy's answer. A 200 status passes, and so does
// text with no space to find a status in. A status cut short fails, and so does a refusal, whose
// page goes to a context without a stream.
TEST(http_extras_plug, HandoffAnswerIsJudged)
{
    Pair client;
    HTTPConnContext ctx(client.stream.get());
    HandoffSSLPlug plug(&ctx);
    char ok[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    char none[] = "nospacehere";
    char shortcode[] = "HTTP/1.0 20";
    char refused[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
    EXPECT_EQ(plug.CheckData(ok, sizeof ok - 1), 0);
    EXPECT_EQ(plug.CheckData(none, sizeof none - 1), 0);
    EXPECT_EQ(plug.CheckData(shortcode, sizeof shortcode - 1), -1);
    client.stream.reset();  // nothing reads the page of the refusal below
    HTTPConnContext quiet(nullptr);
    HandoffSSLPlug other(&quiet);
    EXPECT_EQ(other.CheckData(refused, sizeof refused - 1), -1);
}

TEST_F(http_extras_auth, ConnectTargets)
{
    // The port list replaces the default, so 443 is refused once 8443 is listed. Loopback targets
    // are refused for client tunnels.
    Load("webrelay: ssl-ports 8443 !25\n");
    EXPECT_TRUE(CheckConnectTarget(*config, kSrc, "192.0.2.1", 8443, true));
    EXPECT_FALSE(CheckConnectTarget(*config, kSrc, "192.0.2.1", 443, true));
    EXPECT_FALSE(CheckConnectTarget(*config, kSrc, "127.0.0.1", 8443, true));
    EXPECT_TRUE(CheckConnectTarget(*config, kSrc, "127.0.0.1", 8443, false));  // the handoff proxy connects
    Load("webrelay: ssl-local-destinations 127.0.0.1\n");
    EXPECT_TRUE(CheckConnectTarget(*config, kSrc, "127.0.0.1", 443, true));
    EXPECT_FALSE(CheckConnectTarget(*config, kSrc, "127.0.0.1", 8443, true));  // default: 443 alone
    EXPECT_FALSE(CheckConnectTarget(*config, kSrc, "0.0.0.0", 443, true));
}

}  // namespace
