// The e-mail channel without a mail server: %-codes of every event kind,
// the report mail's headers, the configurations it refuses, and the
// deferred spool after a report.  Delivery by the retry daemon is tested
// end to end in tests/e2e.
#include "EmailChannel.h"

#include "channel_test_env.h"
#include "email/settings.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::ReportableEvent;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::Reason;

namespace fs = std::filesystem;
using namespace emailchannel;

namespace {

// unbase64 - RFC 4648 decoding, enough to read encoded words back.
std::string unbase64(const std::string &text)
{
    // The same alphabet as the encoder's; '=' padding is not in it, so find returns npos there and
    // decoding stops at the first pad.
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t d = digits.find(c);
        if (d == std::string::npos)
            break;
        // Pending bits collect at the low end of value and a byte is emitted once eight are
        // available; for "QQ==" the two digits 16 and 16 give value 1040 with 12 bits, so the byte
        // (1040 >> 4) & 0xFF = 65 ('A') comes out and the pad ends the loop.
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

class email_channel : public ::testing::Test {
protected:
    // One installation directory for the whole run: the library settles
    // the paths below $TARVENS on first use.
    static fs::path root()
    {
        // Made once per process: mkdtemp writes the created name into tmpl, and on failure the
        // path is empty, which SetUp asserts against.
        static const fs::path made = [] {
            char tmpl[] = "/tmp/email_channel_XXXXXX";
            return fs::path(mkdtemp(tmpl) ? tmpl : "");
        }();
        return made;
    }
    void SetUp() override
    {
        ASSERT_FALSE(root().empty());
        dir = root();
        // The root path stays the same for the whole run, so each test clears it and rebuilds an
        // empty tree instead of taking a new directory.
        fs::remove_all(dir);
        fs::create_directories(dir / "usr/local/etc");
        fs::create_directories(dir / "var/spool/deferred");
        // The table has no settings, so the "email-reporter" section read by configure is empty
        // and the From: line falls back to kBuiltInSender; the spool test overwrites this file.
        std::ofstream(dir / "usr/local/etc/zazazed-table") << "# nothing\n";
        UseChannelTree(dir);
    }
    void TearDown() override
    {
        unsetenv("XMLCONFDIR");
        fs::remove_all(dir);
    }
    // The defaults give one active section; refused_configurations passes "false" or a count of 2
    // to reach the refusing branches of configure.
    void config(const std::string &inner, const char *active = "true", int sections = 1)
    {
        WriteChannelConfig(dir, "EmailChannel", inner, active, sections);
    }
    fs::path dir;
};

// The time 1700000000 is the instant that %g prints as "2023 11 14 22:13:20 (GMT)". Severity 16 is
// a single bit and audience 1 lies within 1..8, so %x and %r are translated rather than replaced
// by a sundry text.
GW_EVENT hostEvent(int id)
{
    GW_EVENT e;
    e.m_EventID = static_cast<ReportableEvent>(id);
    e.m_EventContext.m_Severity = 16;
    e.m_intendedAudience = 1;
    e.m_CommonContext.m_tmGMT = 1700000000;
    e.m_CommonContext.setComputerName("gw1");
    e.m_CommonContext.setIPAddress("192.0.2.7");
    e.m_CommonContext.setOSPlatform("Linux");
    e.m_CommonContext.setOSVersion("6.1");
    e.m_EventContext.setSubSystemName("vrex");
    e.m_EventContext.setSubSystemVersion("4.2");
    return e;
}

}  // namespace

TEST_F(email_channel, every_code_of_every_event_kind)
{
    config("<EmailAddress>a@example.test</EmailAddress>");
    EmailChannel channel(dir.c_str());
    ASSERT_TRUE(channel.ok()) << channel.getError();

    GW_EVENT management = hostEvent(10002);
    management.getManagementContext()->m_iReasonID = Reason_Unavailable;
    GW_EVENT scan = hostEvent(18100);
    GW_SCAN_CONTEXT *s = scan.getScanContext();
    s->setDatVersion("4711");
    s->setScanRule(L"EICAR-\u00e9");
    s->setScannedObject(L"mail/\u65e5\u672c.com");
    s->setUser("bob");
    s->m_ActionTaken = GW_ACTION_DELETED;
    // Severity 144 is 128 + 16, two bits, so single_bit fails and %x gives "not applicable".
    // Audience 9 is above 8, so %r gives "not available". Empty names make field fall back to "Not
    // Given", and the expected %f and %v results show that this event has neither context.
    GW_EVENT bare = hostEvent(500);
    bare.m_EventContext.m_Severity = 144;
    bare.m_intendedAudience = 9;
    bare.m_CommonContext.m_szComputerName.SetValue("");
    bare.m_EventContext.m_szSubSystemName.SetValue("");
    // Calling getScanContext without setting fields leaves an empty scan context: m_ActionTaken 0
    // gives "not available" and an empty dat version gives "Not Given", while %d on management
    // gives "Not Applicable".
    GW_EVENT unscanned = hostEvent(18100);
    unscanned.getScanContext();

    struct Case {
        const char *code;
        const GW_EVENT *event;
        std::string expect;
    } cases[] = {
        {"%I", &management, "192.0.2.7"},
        {"%h", &management, "gw1"},
        {"%h", &bare, "Not Given"},
        {"%o", &management, "Linux"},
        {"%c", &management, "6.1"},
        {"%p", &management, "vrex"},
        {"%p", &bare, "Not Given"},
        {"%s", &management, "4.2"},
        {"%g", &management, "2023 11 14 22:13:20 (GMT)"},
        {"%t", &management, "Tue Nov 14 22:13:20 2023"},
        {"%e", &management, "Service information"},
        {"%e", &scan, "Content inspection virus found"},
        {"%x", &management, "detection"},
        {"%x", &bare, "not applicable"},
        {"%r", &management, "administrators"},
        {"%r", &bare, "not available"},
        {"%a", &scan, "Deleted"},
        {"%a", &unscanned, "not available"},
        {"%a", &management, "not applicable"},
        {"%d", &scan, "4711"},
        {"%d", &unscanned, "Not Given"},
        {"%d", &management, "Not Applicable"},
        {"%f", &scan, "mail/\xe6\x97\xa5\xe6\x9c\xac.com"},
        {"%f", &bare, "Not Applicable"},
        {"%k", &scan, "bob"},
        {"%k", &management, "Not Applicable"},
        {"%v", &scan, "EICAR-\xc3\xa9"},
        {"%v", &management, "Unavailable"},
        {"%v", &bare, "Not Applicable"},
    };
    // Each code is substituted alone, so the result is just that code's value.
    for (const Case &c : cases)
        EXPECT_EQ(channel.substitute(*c.event, c.code), c.expect) << c.code;

    // An unknown code such as %q reaches the default branch and stays as "%q".
    EXPECT_EQ(channel.substitute(management, "Event %e on %h at %g, 100%q sure"),
              "Event Service information on gw1 at 2023 11 14 22:13:20 (GMT), 100%q sure");
    // A '%' that is the last character has no code after it and is copied unchanged.
    EXPECT_EQ(channel.substitute(management, "ends in %"), "ends in %");
    // No escape for a percent sign: the first '%' takes the second one as an unknown code and
    // keeps "%%", then 'h' is copied as plain text.
    EXPECT_EQ(channel.substitute(management, "%%h"), "%%h");
    EXPECT_EQ(channel.substitute(management, ""), "");
}

TEST_F(email_channel, headers_of_the_report_mail)
{
    config("<EmailAddress>one@example.test</EmailAddress><EmailAddress>two@example.test</EmailAddress>"
           "<EmailAddress>three@example.test</EmailAddress>"
           "<Subject>  </Subject><Subject>ignored</Subject>"
           "<Body>Host %h\nText %e</Body>");
    {
        // Only the first Subject element counts, and its only text is blank.
        EmailChannel channel(dir.c_str());
        ASSERT_TRUE(channel.ok()) << channel.getError();
        EXPECT_EQ(channel.subject(), "  ");
    }
    config("<EmailAddress>one@example.test</EmailAddress><EmailAddress>two@example.test</EmailAddress>"
           "<EmailAddress>three@example.test</EmailAddress>"
           "<Subject>Alert\nBcc: x@evil.test</Subject><Body>Host %h\nText %e</Body>");
    EmailChannel channel(dir.c_str());
    ASSERT_TRUE(channel.ok()) << channel.getError();
    std::string text = channel.message(hostEvent(10002));
    // head runs up to and including the line feed that ends the last header.
    std::string head = text.substr(0, text.find("\n\n") + 1);
    // 36 characters is "From: " (6) plus the 23 of kBuiltInSender plus "\n" (1) plus "Date: " (6).
    EXPECT_EQ(head.substr(0, 36), "From: " + std::string(kBuiltInSender) + "\nDate: ") << head;
    EXPECT_NE(head.find("\nTo: one@example.test,two@example.test,three@example.test\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find("\nSubject: Alert Bcc: x@evil.test\nMIME-Version: 1.0\nContent-Type: text/plain;\n"
                        "\t charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("MIME_Version"), std::string::npos);
    // The rest starts with the line feed of the empty line, and the body's own line feed survives
    // substitution.
    EXPECT_EQ(text.substr(head.size()), "\nHost gw1\nText Service information");
}

TEST_F(email_channel, subject_beyond_ascii_goes_out_in_encoded_words)
{
    // Latin-1, CJK and a character beyond 16 bits: all UTF-8 in the end.
    std::wstring wide = L"Alarm: Virus gefunden \u00fcber \u65e5\u672c\u8a9e \U0001F600 ";
    // Twenty pairs of a 2-byte and a 3-byte character add 100 UTF-8 bytes, which is enough to need
    // several encoded words.
    for (int i = 0; i < 20; ++i)
        wide += L"\u00e4\u65e5";
    std::ofstream(dir / "ReportingConfig.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ReportingConfig><EmailChannel><Filter "
           "active=\"true\"/>"
           "<Subject>Alarm: Virus gefunden \xc3\xbc"
           "ber \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 ";
    {
        // Appending through a second stream lets the repeated characters be written in a loop.
        std::ofstream out(dir / "ReportingConfig.xml", std::ios::app);
        for (int i = 0; i < 20; ++i)
            out << "\xc3\xa4\xe6\x97\xa5";
        out << "</Subject></EmailChannel></ReportingConfig>";
    }
    EmailChannel channel(dir.c_str());
    ASSERT_TRUE(channel.ok()) << channel.getError();
    std::string utf8 = channel.subject();
    std::string header = "Subject: " + encodeSubject(utf8);
    std::istringstream lines(header);
    std::string line, decoded;
    int count = 0;
    while (std::getline(lines, line)) {
        // A word holds at most 39 bytes, whose base64 is 52 characters; with the 12 of
        // "=?UTF-8?B?" and "?=" that makes 64, so a line is 73 with "Subject: " and 65 with the
        // leading blank.
        EXPECT_LE(line.size(), 78u) << line;
        std::string word = line.substr(line.find("=?"));
        ASSERT_EQ(word.substr(0, 10), "=?UTF-8?B?") << line;
        ASSERT_EQ(word.substr(word.size() - 2), "?=") << line;
        for (unsigned char c : line)
            EXPECT_LT(c, 0x80);
        // Each word is decoded on its own, and concatenating the results gives the subject back
        // only because words are cut at character boundaries with their own padding.
        decoded += unbase64(word.substr(10, word.size() - 12));
        // Continuation lines begin with the blank that encodeSubject puts after each line feed.
        EXPECT_TRUE(count == 0 || line[0] == ' ') << line;
        ++count;
    }
    EXPECT_GT(count, 1);
    EXPECT_EQ(decoded, utf8);
    // 25 bytes is the 22 of "Alarm: Virus gefunden ", the two bytes of the u-umlaut and 'b'; the
    // literal is split so that 'b' is not read as part of the \xbc escape.
    EXPECT_EQ(utf8.substr(0, 25), "Alarm: Virus gefunden \xc3\xbc"
                                  "b");

    EXPECT_EQ(encodeSubject("Plain subject"), "Plain subject");
    // ASCII containing "=?" is encoded anyway, so a reader cannot mistake the text for an encoded
    // word.
    EXPECT_EQ(encodeSubject("=?x?q?y?="), "=?UTF-8?B?PT94P3E/eT89?=");  // not taken for an encoded word
    // An empty subject counts as plain and comes back empty.
    EXPECT_EQ(encodeSubject(""), "");
}

TEST_F(email_channel, refused_configurations)
{
    // Two sections make the count differ from one, which is logged through the "%d" format and
    // leaves the channel not ready.
    config("", "true", 2);
    std::unique_ptr<EmailChannel> channel;
    std::string log = Logged([&] { channel = std::make_unique<EmailChannel>(dir.c_str()); });
    EXPECT_FALSE(channel->ok());
    EXPECT_NE(log.find("Found 2 EmailChannel tags where one was expected"), std::string::npos) << log;

    config("<EmailAddress>a@example.test</EmailAddress>", "false");
    EmailChannel inactive(dir.c_str());
    EXPECT_FALSE(inactive.ok());
    EXPECT_EQ(inactive.getError(), "Channel is explicitly disabled in configuration data");

    // The unclosed element makes parsing fail, and the constructor's catch blocks turn that into
    // the "XMLexception: " reason.
    std::ofstream(dir / "ReportingConfig.xml") << "<ReportingConfig><EmailChannel></ReportingConfig>";
    log = Logged([&] { channel = std::make_unique<EmailChannel>(dir.c_str()); });
    EXPECT_FALSE(channel->ok());
    EXPECT_EQ(channel->getError().substr(0, 14), "XMLexception: ") << channel->getError();
    EXPECT_NE(log.find("Email Reporting channel: XMLexception: "), std::string::npos) << log;

    // XMLCONFDIR is taken as it was at load time (null here) even though the
    // environment names a good directory now.
    config("<EmailAddress>a@example.test</EmailAddress>");
    // A null directory is how the constructor is told that XMLCONFDIR was unset at load time.
    log = Logged([&] { channel = std::make_unique<EmailChannel>(nullptr); });
    EXPECT_FALSE(channel->ok());
    EXPECT_EQ(channel->getError(), "Environment variable XMLCONFDIR was not set");
    EXPECT_NE(log.find("Email Reporting channel: can't find environment variable XMLCONFDIR"),
              std::string::npos);

    // Missing Subject and Body: empty texts, and still ready.
    EmailChannel bare(dir.c_str());
    EXPECT_TRUE(bare.ok());
    EXPECT_EQ(bare.subject(), "");
    EXPECT_EQ(bare.body(), "");
    // 52 is index 2 of the range starting at 50; the first range holds 27 names (0 to 26), so 27
    // falls in a gap.
    EXPECT_EQ(get_action_text(52), std::string("DELETED"));
    EXPECT_EQ(get_action_text(400), std::string("RETURN_TO_SENDER"));
    EXPECT_EQ(get_action_text(27), std::string("Not Applicable"));
}

TEST_F(email_channel, report_goes_into_the_deferred_spool_at_once)
{
    // The badadmin value becomes the From: line, checked at 960 instead of kBuiltInSender.
    std::ofstream(dir / "usr/local/etc/zazazed-table")
        << "email-reporter: badadmin reports@gw.example.test\n";
    config("<EmailAddress>one@example.test</EmailAddress><EmailAddress>two@example.test</EmailAddress>"
           "<Subject>Report</Subject><Body>%e on %h</Body>");
    EmailChannel channel(dir.c_str());
    ASSERT_TRUE(channel.ok()) << channel.getError();
    GW_EVENT filtered = hostEvent(10002);
    filtered.m_EventContext.m_Severity = 2;  // not taken
    channel.report(filtered);
    // A rejected event returns from report before any mail is built, so nothing reaches the spool.
    EXPECT_TRUE(fs::is_empty(dir / "var/spool/deferred"));
    std::string log = Logged([&] { channel.report(hostEvent(10002)); });

    fs::path message, record;
    // The spool should hold just two files: the message and its ".rmd" record.
    for (const auto &entry : fs::directory_iterator(dir / "var/spool/deferred"))
        (entry.path().extension() == ".rmd" ? record : message) = entry.path();
    ASSERT_FALSE(message.empty()) << log;
    ASSERT_EQ(record, fs::path(message.string() + ".rmd"));
    EXPECT_EQ(message.filename().string().substr(0, 1), "M");
    std::ifstream m(message), r(record);
    std::stringstream mt, rt;
    mt << m.rdbuf();
    rt << r.rdbuf();
    EXPECT_EQ(mt.str().substr(0, 36), "From: reports@gw.example.test\nDate: ");
    EXPECT_NE(mt.str().find("\n\nService information on gw1"), std::string::npos) << mt.str();
    std::string lines = rt.str();
    // The record's lines are read in order; only the second, the sender and the two recipient
    // lines are checked.
    std::istringstream in(lines);
    std::string first, last, tries, sender, one, two;
    std::getline(in, first);
    std::getline(in, last);
    std::getline(in, tries);
    std::getline(in, sender);
    std::getline(in, one);
    std::getline(in, two);
    EXPECT_EQ(last, "1970/00/01@00:00:00_GMT") << lines;
    EXPECT_EQ(sender, "<>") << lines;
    // The attempt's first recipient ends with the expired timer (1006); the
    // library leaves those it did not come to without a code (-1).
    EXPECT_TRUE(one == "<one@example.test>\t1006" || one == "<one@example.test>\t-1") << lines;
    EXPECT_TRUE(two == "<two@example.test>\t1006" || two == "<two@example.test>\t-1") << lines;
    EXPECT_NE(lines.find("\t1006\n"), std::string::npos) << lines;
}
