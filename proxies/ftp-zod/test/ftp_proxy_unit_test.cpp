/* Unit tests of the FTP proxy's parsers, masking, table and settings check. */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "FWExceptions.h"
#include "FtpConn.h"
#include "FtpProxy.h"

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::Reporter;

using zod::Operation;
using zod::Policy;
using zod::ZOD_ConfigException;

using namespace ftpzod;

/* The unit tests report no events anywhere. */
namespace {
class Quiet : public AbstractReporter {
public:
    void report(const GW_EVENT &) override {}
};
}  // namespace
// In this test binary the event library's hook returns a Quiet, whose report drops every event, so
// the tests send no events anywhere.
AbstractReporter *Reporter::makeInstance()
{
    return new Quiet;
}

namespace {

std::string addr_text(const sockaddr_in &a)
{
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
    return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// Six comma parts are four address bytes, then the port's high and low bytes: "10,0,0,5,4,1" gives
// port 4*256+1 = 1025. PortToAddr returns 0 when it accepts the text and 1 when it refuses it.
TEST(FtpParsers, PortArguments)
{
    struct {
        const char *text;
        const char *want;  // null: refused
    } cases[] = {
        {"10,0,0,5,4,1", "10.0.0.5:1025"},
        {"127,0,0,1,0,0", "127.0.0.1:0"},
        {"255,255,255,255,255,255", "255.255.255.255:65535"},
        {"10,0,0,5,4", nullptr},      // five parts
        {"10,0,0,5,4,1,7", nullptr},  // seven parts
        {"10,0,0,256,4,1", nullptr},  // a byte above 255 is not truncated
        {"10,0,0,5,4,x", nullptr},
        {"10,0,0,-5,4,1", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        sockaddr_in a{};
        int rc = PortToAddr(c.text, &a);
        if (c.want) {
            // ASSERT leaves the test at the first refused good case, so an unset address is never
            // compared.
            ASSERT_EQ(rc, 0) << c.text;
            EXPECT_EQ(addr_text(a), c.want) << c.text;
        } else {
            EXPECT_EQ(rc, 1) << c.text;
        }
    }
}

// The same six numbers are found inside a 227 reply: (127,0,0,1,200,10) gives port 200*256+10 =
// 51210. The "=192,..." reply shows that no parentheses are needed. Five numbers, or a part above
// 255, are refused with 1.
TEST(FtpParsers, PassiveReplies)
{
    sockaddr_in a{};
    ASSERT_EQ(PasvToAddr("227 Entering Passive Mode (127,0,0,1,200,10).", &a), 0);
    EXPECT_EQ(addr_text(a), "127.0.0.1:51210");
    ASSERT_EQ(PasvToAddr("227 =192,168,1,2,0,21", &a), 0);
    EXPECT_EQ(addr_text(a), "192.168.1.2:21");
    EXPECT_EQ(PasvToAddr("227 short", &a), 1);
    EXPECT_EQ(PasvToAddr("227 Entering Passive Mode (no numbers)", &a), 1);
    EXPECT_EQ(PasvToAddr("227 Entering Passive Mode (1,2,3,4,5)", &a), 1);
    EXPECT_EQ(PasvToAddr("227 Entering Passive Mode (1,2,3,999,5,6)", &a), 1);
}

// The command word comes back lowercased. Blanks, tabs and a trailing CR separate words and are
// dropped, and text made only of whitespace gives no words.
TEST(FtpParsers, WordsSplitOnBlanksTabsAndLineEnds)
{
    auto t = FtpTokenize("USER anna@host 2121\r");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "user");
    EXPECT_EQ(t[1], "anna@host");
    EXPECT_EQ(t[2], "2121");
    // Quotes and backslashes are a file name's own characters.
    t = FtpTokenize("RETR \"it's\\here\"\t");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], "\"it's\\here\"");
    EXPECT_TRUE(FtpTokenize(" \t\r\n").empty());
}

// After PASS, ACCT, RESPONSE or RESP, everything becomes one blank and "########", and the command
// keeps its case. A bare PASS is still masked. PASSWORD and USER lines pass unchanged.
TEST(FtpParsers, SecretsAreMasked)
{
    struct {
        const char *line, *want;
    } cases[] = {
        {"PASS secret", "PASS ########"},     {"pass  a b c", "pass ########"},
        {"ACCT acc0unt", "ACCT ########"},    {"RESPONSE s3cret@srvpw", "RESPONSE ########"},
        {"resp x", "resp ########"},          {"PASS", "PASS ########"},
        {"USER anna@host", "USER anna@host"}, {"PASSWORD x", "PASSWORD x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MaskSecret(c.line), c.want) << c.line;
}

TEST(FtpTable, RowsAndFlags)
{
    // A second build must leave the same 43 rows rather than add more.
    FtpConn::BuildCommandTable();
    FtpConn::BuildCommandTable();  // idempotent
    ASSERT_EQ(FtpConn::CmdMap.size(), 43u);
    ASSERT_EQ(FtpConn::FtpFlags.size(), 43u);
    // Looks up a command's flag byte through its row's FlagIndex. Flags are compared as whole bit
    // sets, so user's 0x22 and retr's 0x41 pin every bit.
    auto flags = [](const char *name) { return FtpConn::FtpFlags[FtpConn::CmdMap.at(name).FlagIndex]; };
    EXPECT_EQ(FtpConn::CmdMap.at("port").FlagIndex, 0);
    EXPECT_EQ(FtpConn::CmdMap.at("xmkd").FlagIndex, 42);
    EXPECT_EQ(flags("user"), 0x22);
    EXPECT_EQ(flags("retr"), 0x41);
    EXPECT_EQ(flags("noop"), 0x02);
    EXPECT_EQ(flags("quit"), 0x20);
    EXPECT_EQ(flags("dele"), 0x41);
    // cwd has a row but a null cmd.
    EXPECT_EQ(FtpConn::CmdMap.at("cwd").cmd, nullptr);
    EXPECT_EQ(FtpConn::CmdMap.at("stor").op, Operation::Put);
}

namespace {

/* check - CheckPolicySettings over table text; the exception's line, or
 * "" when the text passes. */
std::string check(const std::string &text)
{
    // Returns the formatted line of the ZOD_ConfigException, or "" when CheckPolicySettings throws
    // nothing; any other exception leaves the test.
    Policy p("ftprelay");
    p.ReadConfigText(text);
    try {
        CheckPolicySettings(p);
    } catch (ZOD_ConfigException &e) {
        return e.FormatLine();
    }
    return "";
}

}  // namespace

TEST(FtpSettings, StrictValuesNameSettingValueAndLine)
{
    // One text with an accepted value for each checked setting must pass as a whole, including a
    // handoff-host with a port and two content-ftpchk values.
    EXPECT_EQ(check("ftprelay: data-port 2020\nftprelay: pasv-to-port off\nftprelay: block input OUTPUT\n"
                    "ftprelay: handoff-host ftp.example:2121\nftprelay: port-to-pasv on\n"
                    "ftprelay: content-ftpchk retr stor\nftprelay: scan-keepalive-interval 1\n"),
              "");
    struct {
        const char *text, *needle;
    } bad[] = {
        {"ftprelay: data-port 20x\n", "'data-port' value '20x' is not a whole number from 0 to 65535"},
        {"ftprelay: data-port 65536\n", "'data-port' value '65536' is not a whole number from 0 to 65535"},
        {"ftprelay: data-port -1\n", "'data-port' value '-1' is not a whole number from 0 to 65535"},
        {"ftprelay: data-port 1 2\n", "'data-port' needs exactly one value"},
        {"ftprelay: handoff-host h:0\n",
         "'handoff-host' value 'h:0' has a port that is not a whole number from 1 to 65535"},
        {"ftprelay: handoff-host h:99999\n", "'handoff-host' value 'h:99999'"},
        {"ftprelay: pasv-to-port maybe\n", "'pasv-to-port' value 'maybe'"},
        {"ftprelay: block input sideways\n", "'block' value 'sideways'"},
        {"ftprelay: content-ftpchk retr RETR\n", "'content-ftpchk' value 'RETR' is neither retr nor stor"},
        {"ftprelay: scan-keepalive-interval 0\n",
         "'scan-keepalive-interval' value '0' is not a whole number from 1 to 86400"},
        {"ftprelay: content-failunsafe sometimes\n", "'content-failunsafe' value 'sometimes'"},
    };
    for (const auto &b : bad) {
        std::string text = std::string("# comment\nftprelay: timeout 20\n") + b.text;
        std::string got = check(text);
        EXPECT_NE(got.find(b.needle), std::string::npos) << b.text << " -> " << got;
        EXPECT_NE(got.find("LineNo: 00003"), std::string::npos) << got;
    }
}
