// Unit tests of the HTTP proxy's maps, exempt content types, content-type
// classes, the body relay over real sockets, and the keep-alive timer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ContentHandler.h"
#include "DataBuffer.h"
#include "HTTPConn.h"
#include "HTTPProxy.h"
#include "Reporter.h"
#include "TCPStream.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using httpzod::CONTENT_TYPE_IMAGE;
using httpzod::CONTENT_TYPE_STREAMING_AUDIO;
using httpzod::CONTENT_TYPE_STREAMING_VIDEO;
using httpzod::CONTENT_TYPE_TEXT_HTML;
using httpzod::CONTENT_TYPE_UNKNOWN;
using httpzod::ContentClock;
using httpzod::ContentHandler;
using httpzod::FeatureMap;
using httpzod::FillProxyMaps;
using httpzod::HTMLContentType;
using httpzod::HTTPConn;
using httpzod::HTTPConnContext;
using httpzod::HTTPReplyContent;
using httpzod::HTTPReplyHeader;
using httpzod::HTTPSettings;
using httpzod::LookupMask;
using httpzod::OpsMap;
using httpzod::ScanKeepAliveInterval;

using zod::contentPool;
using zod::DataBuffer;
using zod::headerPool;
using zod::ProxyCommon;
using zod::TCPStream;
using zod::ZOD_ConfigException;

// Supplies the reporter factory that the linked proxy code calls; it returns null, so no reporter
// object is created by it in these tests.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

// SocketPair - two connected loopback TCP sockets: near (ours), far (peer).
struct SocketPair {
    // near is the end handed to the code under test, and far is the peer the test writes to and
    // reads from; -1 marks an end that is unset or already closed.
    int near = -1, far = -1;
    SocketPair()
    {
        // Builds the pair through a throw-away listener. It binds to loopback with port 0, left by
        // the value-initialised a{}, so the kernel picks a free port, and getsockname reads that
        // port back. far then connects and accept yields near. The listener is closed because only
        // this one connection is needed.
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
        near = accept(l, nullptr, nullptr);
        close(l);
    }
    // Only far is closed here; near is left to the TCPStream the tests wrap it in.
    ~SocketPair()
    {
        if (far >= 0)
            close(far);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    // Requires the whole string to go out in one write call, so a short write fails the test
    // instead of silently dropping bytes.
    void Write(const std::string &s) const { ASSERT_EQ(write(far, s.data(), s.size()), (ssize_t)s.size()); }
    // Setting far to -1 keeps the destructor from closing the descriptor a second time; the close
    // gives the reader on near end-of-stream.
    void CloseFar()
    {
        close(far);
        far = -1;
    }
    // Half-closes far's sending side, then reads until read returns 0 or an error. It therefore
    // blocks until the near end is closed, so callers must close near first, as Delivered does.
    std::string ReadAll() const
    {
        shutdown(far, SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(far, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

class HttpProxyRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The content buffer (8192) is smaller than the 20000-byte body in
        // UnknownLengthRelaysUntilClose, so that relay has to pass through the buffer several
        // times.
        headerPool.SetBufferSize(1024);
        contentPool.SetBufferSize(8192);
    }
};

// Relay - a reply read from src's peer and its body relayed to dst's peer.
struct Relay {
    // Members initialise in declaration order. The sockets exist before the streams built on their
    // near ends, ctx needs dstStream, and header and handler need ctx.
    SocketPair src, dst;
    TCPStream srcStream{src.near};
    // Held by unique_ptr so Delivered can destroy it early, closing our end so the far end's read
    // reaches end-of-stream.
    std::unique_ptr<TCPStream> dstStream = std::make_unique<TCPStream>(dst.near);
    std::shared_ptr<HTTPSettings> settings = std::make_shared<HTTPSettings>();
    HTTPConnContext ctx{dstStream.get(), settings};
    HTTPReplyHeader header{&ctx};
    HTTPReplyContent handler{&ctx};
    // The whole wire text is written to the source peer before ReadHeaders runs, so the header
    // reader finds it waiting in the socket. A nonzero header result is returned as is, and the
    // handler is left unwired. On success the handler is initialised from the parsed header and
    // given both streams.
    int Start(const std::string &wire)
    {
        src.Write(wire);
        header.SetSrcStream(&srcStream);
        header.SetDestStream(dstStream.get());
        int r = header.ReadHeaders();
        if (r != 0)
            return r;
        handler.Init(&header);
        handler.SetSrcStream(&srcStream);
        handler.SetDestStream(dstStream.get());
        return 0;
    }
    // Must be called after the handler is done, since it destroys the destination stream; ReadAll
    // then collects everything that reached the destination peer.
    std::string Delivered()
    {
        dstStream.reset();
        return dst.ReadAll();
    }
};

}  // namespace

// FillProxyMaps must run before any look-up. The name "http" maps to a mask that contains all of
// the bits of "write" (0x7420 & 0x7000 == 0x7000).
TEST(HttpProxyMaps, NamesAndUnknowns)
{
    FillProxyMaps();
    EXPECT_EQ(LookupMask(OpsMap, "http"), 0x7420u);
    EXPECT_EQ(LookupMask(OpsMap, "ftp"), 0x0040u);
    EXPECT_EQ(LookupMask(OpsMap, "write"), 0x7000u);
    EXPECT_EQ(LookupMask(FeatureMap, "cyberpatrol"), 0x200u);
    // An upper-case name and a misspelt name both give 0, and the map size is compared afterwards
    // to show that unknown names add no entries.
    size_t before = OpsMap.size();
    EXPECT_EQ(LookupMask(OpsMap, "Java"), 0u);  // readers lower-case first
    EXPECT_EQ(LookupMask(FeatureMap, "javva"), 0u);
    EXPECT_EQ(OpsMap.size(), before);  // a look-up never inserts
}

// The cases show MapContentType ignoring case and any "; charset" parameter, treating a bare major
// type such as "text" as unknown, and returning unknown for an empty string.
TEST(HttpProxyContentType, Classes)
{
    const struct {
        const char *type;
        HTMLContentType want;
    } cases[] = {{"", CONTENT_TYPE_UNKNOWN},
                 {"text", CONTENT_TYPE_UNKNOWN},
                 {"TEXT/HTML; charset=utf-8", CONTENT_TYPE_TEXT_HTML},
                 {"image/gif", CONTENT_TYPE_IMAGE},
                 {"audio/x-pn-realaudio", CONTENT_TYPE_STREAMING_AUDIO},
                 {"video/mp4", CONTENT_TYPE_STREAMING_VIDEO},
                 {"application/zip", CONTENT_TYPE_UNKNOWN}};
    for (const auto &c : cases)
        EXPECT_EQ(ContentHandler::MapContentType(c.type), c.want) << c.type;
}

namespace {
// An HTTPConn whose client context holds only the given denied-content-type patterns and a null
// stream, which is all CheckForDeniedContentType is given here.
struct ExemptConn : HTTPConn {
    explicit ExemptConn(std::vector<std::string> patterns)
    {
        auto settings = std::make_shared<HTTPSettings>();
        settings->deniedContentTypes = std::move(patterns);
        clientConnection = std::make_unique<HTTPConnContext>(nullptr, settings);
    }
};
}  // namespace

TEST(HttpProxyExemptTypes, PatternsAndShortForms)
{
    ExemptConn conn({"image/*", "nginx*"});
    const struct {
        std::string text;
        bool exempt;
    } cases[] = {{"image/gif", true},  {"image", true}, {"IMAGE/PNG", true},       {"nginx/1.22.1", true},
                 {"text/html", false}, {"", false},     {"application/zip", false}};
    for (auto c : cases)
        EXPECT_EQ(conn.CheckForDeniedContentType(c.text), c.exempt) << c.text;
    // With no patterns at all, nothing is exempt.
    ExemptConn none({});
    std::string t = "image/gif";
    EXPECT_FALSE(none.CheckForDeniedContentType(t));
    ExemptConn html({"text/html"});
    // A bare subtype ("html") also matches a full-type pattern ("text/html").
    t = "html";
    EXPECT_TRUE(html.CheckForDeniedContentType(t));
}

// The body is exactly the 5 declared bytes. The pipelined second reply stays in the handler's
// buffer, between the parse offset and the end of the bytes in use, and BytesNotSent reports it as
// pending.
TEST_F(HttpProxyRelay, KnownLengthLeavesNextMessageBehindCursor)
{
    Relay r;
    ASSERT_EQ(r.Start("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.0 204 No\r\n\r\n"), 0);
    EXPECT_EQ(r.handler.ProcessContent(), 0);
    EXPECT_TRUE(r.handler.BytesNotSent());
    DataBuffer *b = r.handler.GetDataBuf();
    EXPECT_EQ(std::string(b->GetBuffer() + b->GetParseOffset(), b->NumBytesInUse() - b->GetParseOffset()),
              "HTTP/1.0 204 No\r\n\r\n");
    EXPECT_EQ(r.Delivered(), "hello");
}

// Without Content-Length on HTTP/1.0, the body ends only when the source closes. Only the first
// 100 bytes are present when ProcessContent starts, and the feeder thread writes the remaining
// 19900 and then closes, so the relay must keep reading until end-of-stream.
TEST_F(HttpProxyRelay, UnknownLengthRelaysUntilClose)
{
    Relay r;
    std::string body(20000, 'x');
    ASSERT_EQ(r.Start("HTTP/1.0 200 OK\r\n\r\n" + body.substr(0, 100)), 0);
    std::thread feeder([&] {
        r.src.Write(body.substr(100));
        r.src.CloseFar();
    });
    EXPECT_EQ(r.handler.ProcessContent(), 0);
    // Joined before Delivered so that all of the feeder's writes and the close have happened.
    feeder.join();
    EXPECT_EQ(r.Delivered(), body);
}

// Ten bytes are declared but only 3 arrive before the source closes, so ProcessContent must report
// a failure.
TEST_F(HttpProxyRelay, ShortBodyIsAnError)
{
    Relay r;
    ASSERT_EQ(r.Start("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"), 0);
    r.src.CloseFar();
    EXPECT_NE(r.handler.ProcessContent(), 0);
}

// A CRLF after a 3-byte body is relayed only when sendBrokenPosts is set, and is dropped
// otherwise. In both cases it is consumed rather than left as pending data.
TEST_F(HttpProxyRelay, ExtraLineEndAfterBody)
{
    for (bool broken : {false, true}) {
        Relay r;
        r.settings->sendBrokenPosts = broken;
        ASSERT_EQ(r.Start("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc\r\n"), 0);
        EXPECT_EQ(r.handler.ProcessContent(), 0);
        EXPECT_FALSE(r.handler.BytesNotSent());  // never the start of a next message
        EXPECT_EQ(r.Delivered(), broken ? "abc\r\n" : "abc");
    }
}

namespace {
// The time the replaced ContentClock reports, set step by step by the keep-alive test.
time_t fakeNow = 1000;
time_t fake_clock()
{
    return fakeNow;
}
}  // namespace

// The trace runs from a start at 1000 with an interval of 120. At 1119 nothing is sent, and at
// 1120 the first line goes out. At 1200 nothing more is sent, and at 1240, 120 seconds after 1120,
// the second line goes out. The status line is sent once, ahead of the first keep-alive line, and
// the 1-byte body never arrives.
TEST_F(HttpProxyRelay, KeepAliveLineAtMostOncePerInterval)
{
    ContentClock = fake_clock;
    ScanKeepAliveInterval = 120;
    fakeNow = 1000;
    Relay r;
    ASSERT_EQ(r.Start("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n"), 0);
    fakeNow = 1119;
    EXPECT_EQ(r.handler.SendXtickCallback(), 0);  // too early: nothing
    fakeNow = 1120;
    EXPECT_EQ(r.handler.SendXtickCallback(), 0);
    fakeNow = 1200;
    EXPECT_EQ(r.handler.SendXtickCallback(), 0);  // within the next interval
    fakeNow = 1240;
    EXPECT_EQ(r.handler.SendXtickCallback(), 0);
    // Restores the real clock so later tests do not run on the fake one.
    ContentClock = [] { return time(nullptr); };
    EXPECT_EQ(r.Delivered(),
              "HTTP/1.0 200 OK\r\nX-JOX-Brackwellr310: scanning\r\nX-JOX-Brackwellr310: scanning\r\n");
}

// ---- Per-client settings, read from a real table through the framework.

#include <filesystem>
#include <fstream>

#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "getlocation.h"

namespace {

// An HTTPConn with a fixed source address and a context created without settings;
// GetConfigSettings fills that context from the loaded table.
struct SettingsConn : HTTPConn {
    SettingsConn()
    {
        SrcIPAddr = "10.1.1.1";
        clientConnection = std::make_unique<HTTPConnContext>(nullptr);
    }
};

class HttpProxySettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory name includes the pid and the test name, so concurrent runs do not share
        // files. TARVENS points the configuration location at this root, and the cached location
        // is reset so the new value is read.
        root = std::filesystem::temp_directory_path() /
               ("http_proxy_settings_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "usr/local/etc");
        setenv("TARVENS", root.c_str(), 1);
        logclient::reset_location_for_tests();
        FillProxyMaps();
    }
    // The proxy is destroyed before its files are removed, and the location is reset again so
    // later tests do not see the removed root.
    void TearDown() override
    {
        proxy.reset();
        std::filesystem::remove_all(root);
        unsetenv("TARVENS");
        logclient::reset_location_for_tests();
    }
    /* Load - configure a process named webrelay over table. */
    void Load(const std::string &table)
    {
        // Every table starts with a bind-port line for webrelay, followed by the test's lines. The
        // temporary ofstream is flushed and closed at the end of this statement, before
        // ConfigureProxy reads the file.
        std::ofstream(root / "usr/local/etc/zazazed-table") << "webrelay: bind-port 1\n" << table;
        proxy.reset();  // one process object at a time: it owns the master configuration
        proxy = std::make_unique<ProxyCommon>();
        proxy->ProxyName = "webrelay";
        ASSERT_EQ(proxy->ConfigureProxy(), 0);
    }
    std::filesystem::path root;
    std::unique_ptr<ProxyCommon> proxy;
};

}  // namespace

// With an empty table, the defaults are header scans on, data scans off, no handoff, no
// authorisation, and functionFlags 0x7560.
TEST_F(HttpProxySettings, DefaultsWithoutLines)
{
    Load("");
    SettingsConn c;
    c.GetConfigSettings();
    EXPECT_FALSE(c.Settings().authIsRequired);
    EXPECT_FALSE(c.Settings().isHandoff);
    EXPECT_FALSE(c.Settings().scanReplyData);
    EXPECT_FALSE(c.Settings().scanRequestData);
    EXPECT_TRUE(c.Settings().scanReplyHeader);
    EXPECT_TRUE(c.Settings().scanRequestHeader);
    EXPECT_TRUE(c.Settings().urlFilterStrList.empty());
    EXPECT_EQ(c.Settings().functionFlags, 0x7560u);
    EXPECT_EQ(c.Settings().logFlags, 0u);
    EXPECT_EQ(c.Settings().replyPermitFeatureFlags, 0u);
}

// Lines apply in order. "function http" leaves the default at 0x7560, and "deny-function post"
// then clears 0x1000, giving 0x6560. The two log names combine to 0x0420.
TEST_F(HttpProxySettings, FunctionLinesInOrder)
{
    Load("webrelay: function http\nwebrelay: deny-function post\nwebrelay: log httpreq connect\n");
    SettingsConn c;
    c.GetConfigSettings();
    EXPECT_EQ(c.Settings().functionFlags, 0x6560u);
    EXPECT_EQ(c.Settings().logFlags, 0x0420u);
}

// A host alone gets port 80. A later handoff-port or handoff-host line replaces only that one part
// of an earlier handoff line.
TEST_F(HttpProxySettings, HandoffForms)
{
    const struct {
        const char *lines;
        const char *host;
        unsigned port;
    } cases[] = {
        {"webrelay: handoff cache.example:3128\n", "cache.example", 3128},
        {"webrelay: handoff cache.example\n", "cache.example", 80},
        {"webrelay: handoff cache.example:3128\nwebrelay: handoff-port 8000\n", "cache.example", 8000},
        {"webrelay: handoff a.example:1\nwebrelay: handoff-host b.example\n", "b.example", 1},
    };
    // Each case reloads the table, which replaces the process object.
    for (const auto &cs : cases) {
        Load(cs.lines);
        SettingsConn c;
        c.GetConfigSettings();
        EXPECT_TRUE(c.Settings().isHandoff) << cs.lines;
        EXPECT_EQ(c.Settings().handoffHost, cs.host) << cs.lines;
        EXPECT_EQ(c.Settings().handoffPort, cs.port) << cs.lines;
    }
}

// The list lines behave differently. A second dont-content-scan-file-type line replaces the first
// list rather than adding to it, while header lines accumulate one name each. The authorize_user
// value is kept as one quoted string. "scanning-agent default" switches on both data scans.
TEST_F(HttpProxySettings, FlagsAndLists)
{
    Load("webrelay: send-broken-post-requests On\n"
         "webrelay: scanning-agent default\n"
         "webrelay: scan-reply-header off\n"
         "webrelay: dont-content-scan-file-type image/*\n"
         "webrelay: dont-content-scan-file-type text/plain video/*\n"
         "webrelay: header Cookie\n"
         "webrelay: header X-Secret\n"
         "webrelay: authorize_user staff admins\n");
    SettingsConn c;
    c.GetConfigSettings();
    EXPECT_FALSE(c.Settings().sendBrokenPosts);  // only "on" in lower case
    EXPECT_TRUE(c.Settings().scanReplyData && c.Settings().scanRequestData);
    EXPECT_FALSE(c.Settings().scanReplyHeader);
    EXPECT_EQ(c.Settings().deniedContentTypes, (std::vector<std::string>{"text/plain", "video/*"}));
    EXPECT_EQ(c.Settings().DenyHeaders, (std::vector<std::string>{"Cookie", "X-Secret"}));
    EXPECT_EQ(c.Settings().AuthorizeUserStr, "\"staff admins\"");
}

// A header line carrying more than one name is rejected with a configuration exception while the
// settings are read.
TEST_F(HttpProxySettings, HeaderLineWithoutOneValueRefused)
{
    Load("webrelay: header Cookie Referer\n");
    SettingsConn c;
    EXPECT_THROW(c.GetConfigSettings(), ZOD_ConfigException);
}
