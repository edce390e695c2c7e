// URL: schemes, authorities, ports, the prefix length, escapes and
// forbidden characters, internal URLs and CONNECT targets.
#include <gtest/gtest.h>

#include <string>

#include "HTTPCommon.h"
#include "URL.h"

using httpzod::DeHexify;
using httpzod::Unhex;
using httpzod::URL;

namespace {

// One Parse call: the text, whether the client is transparent, the forbidden-character string, the
// expected return code, and the fields to expect when that code is 0.
struct UrlCase {
    const char *text;
    bool transparent;
    const char *bad;
    int rc;
    const char *scheme, *user, *passwd, *host;
    int port;
    const char *path;
    int prefix;  // -1: not checked
    bool internal;
};

// Rows that are refused leave their fields as nullptr, since the test does not read them. The rows
// also pin some rules: an empty port stays 80 whatever the scheme, a transparent client keeps the
// whole text as the path with an empty host, and a forbidden character is refused whether it is
// given plainly or %-escaped, in the configuration or in the path.
const UrlCase kCases[] = {
    // absolute URLs from an explicit client
    {"http://example.com/a/b?q=1", false, "", 0, "http", "", "", "example.com", 80, "/a/b?q=1", 18, false},
    {"HTTP://Example.COM:8080/", false, "", 0, "HTTP", "", "", "Example.COM", 8080, "/", 23, false},
    {"ftp://files.example/pub", false, "", 0, "ftp", "", "", "files.example", 21, "/pub", 19, false},
    {"gopher://g.example/1", false, "", 0, "gopher", "", "", "g.example", 70, "/1", 18, false},
    {"wais://w.example/", false, "", 0, "wais", "", "", "w.example", 80, "/", 16, false},
    {"http://example.com", false, "", 0, "http", "", "", "example.com", 80, "", 18, false},
    {"http://h:http/x", false, "", 0, "http", "", "", "h", 80, "/x", 13, false},
    // empty port keeps 80, whatever the scheme
    {"ftp://h:/x", false, "", 0, "ftp", "", "", "h", 80, "/x", 8, false},
    {"gopher://h:/x", false, "", 0, "gopher", "", "", "h", 80, "/x", 11, false},
    // users and passwords
    {"ftp://anna@h/x", false, "", 0, "ftp", "anna", "", "h", 21, "/x", 12, false},
    {"ftp://anna:pw@h/x", false, "", 0, "ftp", "anna", "pw", "h", 21, "/x", 15, false},
    {"ftp://anna:pw@h:2121/x", false, "", 0, "ftp", "anna", "pw", "h", 2121, "/x", 20, false},
    {"http://a:b@h:8/x", false, "", 0, "http", "a", "b", "h", 8, "/x", 14, false},
    {"http://a:b@h:x/", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    // a leading slash before an absolute URL counts in the prefix
    {"/http://h/x", false, "", 0, "http", "", "", "h", 80, "/x", 9, false},
    // refusals
    {"example.com", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http:///x", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http://u@/x", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http://u:p@/x", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"/index.html", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"host:8080/x", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http://h:99999/", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http://h:0/", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http://h:nosuchservice/", false, "", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    // internal URL space, with or without a scheme
    {"/-http-zod-internal-/logo.jpg", false, "", 0, "http", "", "", "", 80, "/-http-zod-internal-/logo.jpg",
     0, true},
    {"http://proxy:8080/http://-internal-/-http-zod-internal-/b.jpg", false, "", 0, "http", "", "", "proxy",
     8080, "/http://-internal-/-http-zod-internal-/b.jpg", 17, true},
    // transparent clients: the whole text is the path
    {"/a/b", true, "", 0, "http", "", "", "", 80, "/a/b", 0, false},
    {"http://h/x", true, "", 0, "http", "", "", "", 80, "http://h/x", 0, false},
    // forbidden characters, also when configured %-escaped
    {"http://h/a;b", false, ";", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http://h/a;b", false, "%3B", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    // ... and in the path %-escaped, since the server reads it decoded
    {"http://h/a%3Bb", false, "%3B", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"/a|b", true, "|", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, -1, false},
    {"http://h/ab", false, ";|", 0, "http", "", "", "h", 80, "/ab", 8, false},
};

TEST(HttpMsgUrl, ParseTable)
{
    for (const UrlCase &c : kCases) {
        SCOPED_TRACE(c.text);
        URL url;
        // Starting prefix at 12345 makes a Parse that never writes prefix fail the check.
        int prefix = 12345;
        // ASSERT ends the whole loop at the first wrong return code; SCOPED_TRACE shows which text
        // it was.
        ASSERT_EQ(url.Parse(c.text, c.bad, prefix, c.transparent), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(url.GetScheme(), c.scheme);
        EXPECT_EQ(url.GetUser(), c.user);
        EXPECT_EQ(url.GetPasswd(), c.passwd);
        EXPECT_EQ(url.GetHost(), c.host);
        EXPECT_EQ(url.GetPort(), c.port);
        EXPECT_EQ(url.GetPath(), c.path);
        // A prefix of -1 marks rows where the value is not compared.
        if (c.prefix >= 0) {
            EXPECT_EQ(prefix, c.prefix);
        }
        // Only the two rows in the internal URL space expect IsForURLTrans to be true.
        EXPECT_EQ(url.IsForURLTrans(), c.internal);
    }
}

// The URL that logs, events and pages show keeps the user and everything
// else as written, without the password.
TEST(HttpMsgUrl, ReportedWithoutPassword)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"http://anna:s3cret@h/x?q=a:b@c", "http://anna@h/x?q=a:b@c"},
        {"HTTP://anna:s3cret@h:8080/", "HTTP://anna@h:8080/"},
        {"http://anna:@h/", "http://anna@h/"},
        {"http://a:b%40c@h", "http://a@h"},
        {"/http://anna:s3cret@h/x", "/http://anna@h/x"},
        // refused by the parser, whose event shows the text
        {"http://anna:s3cret@h:nosuchport/", "http://anna@h:nosuchport/"},
        {"//anna:s3cret@h/x", "//anna@h/x"},
        // no password: a user alone, a port, an at sign in the path
        {"http://anna@h:8080/x", "http://anna@h:8080/x"},
        {"http://h:8080/x@y:z", "http://h:8080/x@y:z"},
        {"http://h:8080", "http://h:8080"},
        {"/a:b@c/", "/a:b@c/"},
        {"http://h/", "http://h/"},
        {"", ""},
    };
    // Only the password and its colon are removed. A user with an empty password keeps the user,
    // and an at sign after the path or with no colon before it is left alone.
    for (auto &c : cases)
        EXPECT_EQ(URL::WithoutPassword(c.in), c.out) << c.in;
    // Every URL the parser takes reads the same without its password.
    for (const UrlCase &c : kCases) {
        URL url, shown;
        int prefix = 0;
        // Transparent rows and rows the parser refuses are skipped. prefix is reused, and its
        // value is not checked again.
        if (c.transparent || url.Parse(c.text, c.bad, prefix, false) != 0)
            continue;
        SCOPED_TRACE(c.text);
        // The stripped text must still parse and must give an empty password with the same user,
        // host, port and path as the original.
        ASSERT_EQ(shown.Parse(URL::WithoutPassword(c.text), c.bad, prefix, false), 0);
        EXPECT_EQ(shown.GetPasswd(), "");
        EXPECT_EQ(shown.GetUser(), url.GetUser());
        EXPECT_EQ(shown.GetHost(), url.GetHost());
        EXPECT_EQ(shown.GetPort(), url.GetPort());
        EXPECT_EQ(shown.GetPath(), url.GetPath());
    }
}

TEST(HttpMsgUrl, ConnectTargets)
{
    struct {
        const char *text;
        int rc;
        const char *host;
        int port;
    } cases[] = {
        {"secure.example:8443", 0, "secure.example", 8443},
        {"secure.example", 0, "secure.example", 443},
        {"secure.example:https", 0, "secure.example", 443},
        {":443", -1, "", 0},
        {"", -1, "", 0},
        {"h:70000", -1, "", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        URL url;
        // ParseSSL defaults to port 443 and takes a service name; an empty host or an out-of-range
        // port returns -1.
        ASSERT_EQ(url.ParseSSL(c.text), c.rc);
        // The scheme reads "SSL" whatever the return code, so this is checked before rc.
        EXPECT_EQ(url.GetScheme(), "SSL");
        if (c.rc == 0) {
            EXPECT_EQ(url.GetHost(), c.host);
            EXPECT_EQ(url.GetPort(), c.port);
        }
    }
}

TEST(HttpMsgUrl, UnescapeAndUnhex)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"a%20b", "a b"}, {"%41%6a", "Aj"}, {"%00x", "%00x"}, {"%zz", "%zz"},
        {"100%", "100%"}, {"%4", "%4"},     {"%%41", "%A"},   {"", ""},
    };
    for (auto &c : cases) {
        // Unesc and DeHexify must agree on each row. %00 is kept, as is any incomplete or non-hex
        // escape. In "%%41" the first percent stays literal and %41 decodes, giving "%A".
        EXPECT_EQ(URL::Unesc(c.in), c.out) << c.in;
        std::string s = c.in;
        DeHexify(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
    int v = -1;
    // Unhex needs a percent sign then two hex digits in either case: "%fF" gives 255. It fails on
    // a non-hex digit, a single digit, or a missing percent sign. The free Unhex is checked too.
    EXPECT_TRUE(URL::Unhex("%fF", v));
    EXPECT_EQ(v, 255);
    EXPECT_TRUE(Unhex("%0a", v));
    EXPECT_EQ(v, 10);
    EXPECT_FALSE(URL::Unhex("%g1", v));
    EXPECT_FALSE(URL::Unhex("%1", v));
    EXPECT_FALSE(URL::Unhex("x12", v));
}

TEST(HttpMsgUrl, SchemePorts)
{
    // Scheme names match in any case, and an unknown scheme such as telnet falls back to 80.
    EXPECT_EQ(URL::SchemeToPort("HTTP"), 80);
    EXPECT_EQ(URL::SchemeToPort("Gopher"), 70);
    EXPECT_EQ(URL::SchemeToPort("ftp"), 21);
    EXPECT_EQ(URL::SchemeToPort("telnet"), 80);
}

}  // namespace
