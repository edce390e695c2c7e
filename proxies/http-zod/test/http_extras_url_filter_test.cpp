/* Tests of the URL list filter and the URL-category check: a table of URLs
 * against lists, the category exchange against a scripted server, time
 * windows through the clock seam, and the refusal pages. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ConnConfig.h"
#include "CyberPatrolAuth.h"
#include "FWExceptions.h"
#include "HTTPConnContext.h"
#include "LogSpecific.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "URL.h"
#include "URLListFilter.h"
#include "getlocation.h"
#include "http_extras_fixture.h"
#include "http_msg_support.h"

using httpzod::AuthRemote;
using httpzod::CategoryFactory;
using httpzod::CyberClock;
using httpzod::CyberPatrolAuth;
using httpzod::CyberWorkLeisure;
using httpzod::FilterURLRequest;
using httpzod::HTTPConnContext;
using httpzod::HTTPSettings;
using httpzod::IsURLPermittedBy;
using httpzod::LEISURE;
using httpzod::URL;
using httpzod::URL_DENIED;
using httpzod::URL_NOMATCH;
using httpzod::URL_PERMITTED;
using httpzod::URLFilterQuery;
using httpzod::URLFilterResult;
using httpzod::URLFilterSession;
using httpzod::WORK;

namespace {

// access is 2 for a deny entry and 0 for a permit entry, as the helpers below set it.
struct Entry {
    std::string filterStr;
    int access;
};

Entry deny(const char *s)
{
    return {s, 2};
}
Entry permit(const char *s)
{
    return {s, 0};
}

// Maps no host to another name, so only the request's own text is checked.
std::string NoMapper(const std::string &)
{
    return {};
}

struct ListCase {
    const char *url;
    URLFilterResult expect;
};

// Matching ignores case on both sides. A deny fragment matches anywhere in the URL, including the
// query, and the path is percent-decoded first. A permit fragment counts only where the cases show
// it: in the host or in the path, not in the query or the user information. A CONNECT-style
// host:port target is checked like a URL.
TEST(http_extras_url_list, TableOfURLs)
{
    const std::vector<Entry> list = {permit("trusted.test"), permit("good.example.com"), deny("example.com"),
                                     deny("/admin"),         deny("http://ads."),        permit("/public/")};
    const std::vector<ListCase> cases = {
        {"http://good.example.com/x", URL_PERMITTED},
        {"http://www.example.com/", URL_DENIED},
        {"HTTP://WWW.EXAMPLE.COM/", URL_DENIED},               // both sides lower-cased
        {"http://evil.test/?u=trusted.test", URL_NOMATCH},     // permit fragment in the query
        {"http://evil.test/?u=good.example.com", URL_DENIED},  // ... cannot skip a deny entry
        {"http://example.com/?u=good.example.com", URL_DENIED},
        {"http://trusted.test@evil.test/", URL_NOMATCH},  // user information is no host
        {"http://evil.test/go/example.com", URL_DENIED},  // deny fragment anywhere
        {"http://evil.test/%61dmin", URL_DENIED},         // path decoded
        {"http://ads.tracker.test/x.gif", URL_DENIED},    // entry written with a scheme
        {"http://other.test/public/a.html", URL_PERMITTED},
        {"http://other.test/?p=/public/", URL_NOMATCH},
        {"secure.example.com:443", URL_DENIED},  // CONNECT target
        {"http://other.test/", URL_NOMATCH},
    };
    for (const ListCase &c : cases) {
        URLFilterQuery q;
        q.urlText = c.url;
        EXPECT_EQ(IsURLPermittedBy(list, q, NoMapper), c.expect) << c.url;
    }
}

TEST(http_extras_url_list, OtherNamesAndTransparentClients)
{
    const std::vector<Entry> list = {deny("10.9.9.9"), deny("blocked.test")};
    URLFilterQuery q;
    q.urlText = "http://named.test/page";
    q.destHost = "named.test";
    // The mapper gives the request's host a second name, here an address. A deny entry for that
    // name denies the request.
    auto mapper = [](const std::string &h) {
        return h == "named.test" ? std::string("10.9.9.9") : std::string();
    };
    EXPECT_EQ(IsURLPermittedBy(list, q, mapper), URL_DENIED);  // denied under its address

    URLFilterQuery t;
    // For a transparent request the Host header name is checked too, ignoring case and with its
    // port present. Without that header, a path-only URL matches nothing.
    t.transparent = true;
    t.urlText = "/page";
    t.destHost = "10.1.1.1";
    t.hostHeader = "BLOCKED.test:80";
    EXPECT_EQ(IsURLPermittedBy(list, t, NoMapper), URL_DENIED);  // under the Host: name
    t.hostHeader.clear();
    EXPECT_EQ(IsURLPermittedBy(list, t, NoMapper), URL_NOMATCH);

    URLFilterQuery empty;
    // A query with no URL at all is denied.
    EXPECT_EQ(IsURLPermittedBy(list, empty, NoMapper), URL_DENIED);
}

/* ScriptedServer - accepts one connection per answer, keeps the request,
 * sends the answer (a byte at a time when split). */
class ScriptedServer {
public:
    // Binds to a loopback port chosen by the kernel and accepts a single connection. It reads
    // until the request holds two NUL bytes, then sends the answer. In split mode each byte is
    // sent separately, 20 ms apart, so the client must put the answer together from pieces.
    ScriptedServer(std::string answer, bool split = false) : reply(std::move(answer))
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 4);
        worker = std::thread([this, split] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[9000];
            // Reading also stops at end of file or on a read error.
            while (std::count(request.begin(), request.end(), '\0') < 2) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            if (split) {
                for (char ch : reply) {
                    (void)!write(c, &ch, 1);
                    usleep(20000);
                }
            } else {
                (void)!write(c, reply.data(), reply.size());
            }
            close(c);
        });
    }
    // shutdown releases an accept that no client ever reached, so the join can finish.
    ~ScriptedServer()
    {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (worker.joinable())
            worker.join();
    }
    int port = 0;
    std::string request;

private:
    int fd = -1;
    std::string reply;
    std::thread worker;
};

/* http_extras_category - the table fixture and a fixed clock. */
class http_extras_category : public http_extras_test::ConfigFixture {
protected:
    /* At - a clock fixed at weekday wday, hour:minute. */
    static CyberClock At(int wday, int hour, int minute)
    {
        // Only the weekday, hour and minute are set, and every other tm field is zero. wday
        // follows tm, where 0 is Sunday.
        return [=] {
            std::tm t{};
            t.tm_wday = wday;
            t.tm_hour = hour;
            t.tm_min = minute;
            return t;
        };
    }
};

// cyber_masks gives WorkMask 1 and LeisureMask 2. Of the three work_time lines, only "3E 900 1730"
// is kept. Under it, 17:30 is still WORK and 17:31 is LEISURE, 9:00 is WORK and 8:59 is LEISURE,
// so both ends of the window count as work time. Sunday and Saturday noon fall outside it.
TEST_F(http_extras_category, TimeWindowsChooseTheMask)
{
    Load("webrelay: cyber_masks 0001 0002\nwebrelay: work_time 3E 900 1730\n"
         "webrelay: work_time 3E 9:00 1730\nwebrelay: work_time 7F 0900\n");
    struct {
        CyberClock clock;
        CyberWorkLeisure expect;
        const char *what;
    } cases[] = {
        {At(1, 17, 30), WORK, "Monday 17:30"},  {At(1, 17, 31), LEISURE, "Monday 17:31"},
        {At(1, 9, 0), WORK, "Monday 9:00"},     {At(1, 8, 59), LEISURE, "Monday 8:59"},
        {At(0, 12, 0), LEISURE, "Sunday noon"}, {At(6, 12, 0), LEISURE, "Saturday noon"},
    };
    for (auto &c : cases) {
        CyberPatrolAuth cp(nullptr, kSrc, *config, "127.0.0.1", 1, c.clock);
        cp.GetCyberConfig();
        EXPECT_EQ(cp.WorkOrLeisureTime(), c.expect) << c.what;
        EXPECT_EQ(cp.BlockedTimes().size(), 1u) << "the colon form and the short rule are skipped";
        EXPECT_EQ(cp.WorkMask(), 1);
        EXPECT_EQ(cp.LeisureMask(), 2);
    }
}

TEST_F(http_extras_category, ExchangeAndAnswers)
{
    Load("webrelay: cyber_masks 0005 0\nwebrelay: work_time 7F 000 2359\n");
    struct {
        std::string answer;
        bool split;
        int expect;
    } cases[] = {
        {std::string("0\0", 2), false, CyberPatrolAuth::CP_ALLOWED},
        {std::string("0\0", 2), true, CyberPatrolAuth::CP_ALLOWED},  // answer in pieces
        {std::string("1\0", 2), false, CyberPatrolAuth::CP_DENIED},
        {"0\n", false, CyberPatrolAuth::CP_DENIED},
        {"0", false, CyberPatrolAuth::CP_NO_ANSWER},
    };
    for (auto &c : cases) {
        ScriptedServer server(c.answer, c.split);
        {
            CyberPatrolAuth cp(nullptr, kSrc, *config, "127.0.0.1", server.port, At(2, 10, 0));
            ASSERT_EQ(cp.Init(), 0);
            EXPECT_EQ(cp.Authorize("http://x.test/a"), c.expect);
        }  // closes the connection, so the server's thread ends
        EXPECT_EQ(server.request, std::string("5\0http://x.test/a\0", 18));
    }
}

TEST_F(http_extras_category, ZeroMaskAndLengthLimit)
{
    // At Sunday 0:00 the leisure mask 0 applies, so Authorize allows the request at once; port 1
    // has no listener.
    Load("webrelay: cyber_masks 4 0\nwebrelay: work_time 3E 000 2359\n");
    {
        CyberPatrolAuth leisure(nullptr, kSrc, *config, "127.0.0.1", 1, At(0, 0, 0));
        EXPECT_EQ(leisure.Authorize("http://x/"), CyberPatrolAuth::CP_ALLOWED);  // mask 0 asks nobody
    }
    // The URL is 9 + 8180 = 8189 bytes, so the request is 1 ("4") + 1 + 8189 + 1 = 8192 bytes. One
    // more byte gives CP_TOO_LONG, again with nothing listening on port 1.
    std::string longest = "http://x/" + std::string(8189 - 9, 'a');
    {
        ScriptedServer server(std::string("0\0", 2));
        CyberPatrolAuth cp(nullptr, kSrc, *config, "127.0.0.1", server.port, At(2, 10, 0));
        ASSERT_EQ(cp.Init(), 0);
        EXPECT_EQ(cp.Authorize(longest), CyberPatrolAuth::CP_ALLOWED);
        EXPECT_EQ(server.request.size(), 8192u);
    }
    CyberPatrolAuth cp(nullptr, kSrc, *config, "127.0.0.1", 1, At(2, 10, 0));
    EXPECT_EQ(cp.Authorize(longest + "a"), CyberPatrolAuth::CP_TOO_LONG);
}

// A list deny returns 1 and sends the URL Filter 403 page. A list permit returns 0 without calling
// the factory. An unmatched URL calls the factory, and the unreachable server makes
// FilterURLRequest return 2 with the category refusal page. Once replyPermitFeatureFlags is 0,
// asked stays at 1: the factory is not called again and the URL is let through with 0. An empty
// URL returns 1.
TEST_F(http_extras_category, RefusalPages)
{
    Load("webrelay: cyber_masks 1 1\n");
    ClientPair client;
    auto settings = std::make_shared<HTTPSettings>();
    settings->replyPermitFeatureFlags = 0x200;
    HTTPConnContext ctx(client.stream(), settings);
    URLFilterSession s;
    s.context = &ctx;
    s.config = config.get();
    s.srcIP = kSrc;
    const std::vector<Entry> list = {permit("ok.test"), deny("bad.test")};
    URLFilterQuery q;
    int asked = 0;
    CategoryFactory unreachable = [&](const URLFilterSession &) {
        ++asked;
        return std::unique_ptr<AuthRemote>(
            new CyberPatrolAuth(&ctx, kSrc, *config, "127.0.0.1", 1, At(1, 10, 0)));  // nothing listens
    };

    q.urlText = "http://bad.test/";
    EXPECT_EQ(FilterURLRequest(list, q, s, NoMapper, unreachable), 1);
    std::string page = client.Drain();
    EXPECT_NE(page.find("403 Access Denied"), std::string::npos);
    EXPECT_NE(page.find("by URL Filter"), std::string::npos);

    q.urlText = "http://ok.test/";
    EXPECT_EQ(FilterURLRequest(list, q, s, NoMapper, unreachable), 0);
    EXPECT_EQ(asked, 0) << "an explicitly permitted URL is never sent to the category server";

    q.urlText = "http://other.test/";
    EXPECT_EQ(FilterURLRequest(list, q, s, NoMapper, unreachable), 2);
    EXPECT_NE(client.Drain().find("CyberPatrol"), std::string::npos);

    settings->replyPermitFeatureFlags = 0;
    EXPECT_EQ(FilterURLRequest(list, q, s, NoMapper, unreachable), 0);
    EXPECT_EQ(asked, 1);

    q.urlText.clear();
    EXPECT_EQ(FilterURLRequest(list, q, s, NoMapper, unreachable), 1);
}

}  // namespace

namespace {

// "%5C" is passed to Parse as the forbidden escape. A raw backslash, or %5C in either letter case,
// makes Parse return -1. %2F and a plain path return 0.
TEST(http_extras_url_list, ForbiddenCharactersEscapedInThePath)
{
    const struct {
        const char *url;
        int expect;
    } cases[] = {{"http://h.test/a\\b", -1},
                 {"http://h.test/a%5Cb", -1},
                 {"http://h.test/a%5cb", -1},
                 {"http://h.test/a%2Fb", 0},
                 {"http://h.test/plain", 0}};
    for (const auto &c : cases) {
        URL u;
        int prefix = 0;
        EXPECT_EQ(u.Parse(c.url, "%5C", prefix, false), c.expect) << c.url;
    }
}

}  // namespace
