// CSV lines and mails: field forms, escaping and quoting, the text cut,
// header injection, substitutions, and each output's own copy.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "processors.h"

using logclient::daemonmsg_settext;
using logclient::daemonmsg_template;

namespace fs = std::filesystem;

using namespace tallyd;

namespace {

// This runs once before all tests. TZ=UTC fixes the dates the formatters print. Ignoring SIGPIPE
// keeps a write to a mailer that has already exited from killing the test process.
class UtcEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        signal(SIGPIPE, SIG_IGN);
    }
};
// The pointer is kept only so that the registration runs during static initialisation; gtest owns
// the environment.
const auto *utc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

DaemonMsg base()
{
    DaemonMsg m = daemonmsg_template();
    m.eventType = EVNT_CI_FOUND;
    // 86400 + 3723 is one day plus 1 h 2 min 3 s, which prefix() expects in both date columns.
    m.date = 86400 + 3723;  // 1970-01-02 01:02:03
    // With this priority the CSV priority column reads 5.
    m.priority = 1029;
    return m;
}

// The bytes are copied without a terminator and the size is set separately, so cases can make the
// size negative, too large or shorter than the text.
void set_info(DaemonMsg &m, const std::string &bytes, int32_t size)
{
    std::memcpy(m.eventInfo, bytes.data(), bytes.size());
    m.eventInfoSize = static_cast<uint32_t>(size);
}

// The record is taken by value because format changes the record it is given.
std::string csv(DaemonMsg m)
{
    // 2048 bytes leaves room for the case whose text fills 1023 characters plus the other fields.
    char line[2048];
    CCSVFormatter f;
    f.format(line, sizeof line, &m);
    return line;
}

std::string prefix()
{
    return std::string("1,1970-01-02 01.02.03,1970-01-02 01.02.03,") + CLogFormatter::getLocalHostName() +
           ",";
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(TallydCsv, Lines)
{
    struct Case {
        const char *what;
        void (*fill)(DaemonMsg &);
        std::string tail;  // the line after the host name
    } cases[] = {
        {"defaults", [](DaemonMsg &) {}, ",5,eventCIFound,,,,,,,,,,,,,,"},
        {"no counts, port 0, CR LF cut",
         [](DaemonMsg &m) {
             // A count of 0xFFFFFFFF and port 0 both print as empty columns, while 7 and 80 print.
             // The comma in the text becomes '#' and the trailing CR LF is dropped.
             m.iBytesIn = 0xFFFFFFFF;
             m.iBytesOut = 7;
             m.srcPort = 0;
             m.destPort = 80;
             set_info(m, "a,b\r\n", 5);
         },
         ",5,eventCIFound,,,,,7,,,,,80,,,,a#b"},
        {"priority bits and unknown event",
         [](DaemonMsg &m) {
             // Priority 1027 with bit 0x8000 set prints as 3. An id with no name prints "Internal
             // Error".
             m.priority = 1027 | 0x8000;
             m.eventType = static_cast<EVENT_T>(18099);
         },
         ",3,Internal Error,,,,,,,,,,,,,,"},
        {"escaped fields",
         [](DaemonMsg &m) {
             // Comma, double quote and backslash each become '#', and the CR LF inside the path
             // becomes "##".
             daemonmsg_settext(m.eventSrc, "we,b\"r\\");
             daemonmsg_settext(m.user, "u,1");
             daemonmsg_settext(m.srcAddr, "10.0.0.1");
             m.srcPort = 1025;
             daemonmsg_settext(m.destAddr, "10.0.0.2");
             daemonmsg_settext(m.acVirusName, "EICAR,Test");
             daemonmsg_settext(m.acEventPath, "http://x/a\r\nb");
         },
         "we#b#r#,5,eventCIFound,,,,,,u#1,10.0.0.1,1025,10.0.0.2,,,EICAR#Test,http://x/a##b,"},
        {"quoted fields 7 to 9",
         [](DaemonMsg &m) {
             // In columns 7 to 9 a value holding a comma, quote or CR LF is wrapped in quotes,
             // with inner quotes doubled and CR LF kept. "12 3" with only a space stays bare.
             daemonmsg_settext(m.acConnectionID, "12 3");
             daemonmsg_settext(m.acPolicy, "4:rule,\"x\"");
             daemonmsg_settext(m.operation, "GET\r\n");
         },
         ",5,eventCIFound,12 3,\"4:rule,\"\"x\"\"\",\"GET\r\n\",,,,,,,,,,,"},
        {"negative size", [](DaemonMsg &m) { set_info(m, "text", -1); }, ",5,eventCIFound,,,,,,,,,,,,,,"},
        {"size beyond the field",
         [](DaemonMsg &m) {
             // The field holds no NUL and the size is far beyond it, yet the line gets exactly
             // 1023 of the 'z' characters.
             std::memset(m.eventInfo, 'z', sizeof m.eventInfo);
             m.eventInfoSize = 5000;
         },
         ",5,eventCIFound,,,,,,,,,,,,,," + std::string(1023, 'z')},
        {"size cuts the text", [](DaemonMsg &m) { set_info(m, "abcdef", 3); },
         ",5,eventCIFound,,,,,,,,,,,,,,abc"},
        {"unterminated texts stop at their width",
         [](DaemonMsg &m) {
             // With no NUL in either field, each address prints 16 characters, which the expected
             // tail shows as the field's width.
             std::memset(m.srcAddr, '1', sizeof m.srcAddr);
             std::memset(m.destAddr, '2', sizeof m.destAddr);
         },
         ",5,eventCIFound,,,,,,," + std::string(16, '1') + ",," + std::string(16, '2') + ",,,,,"},
    };
    for (const Case &c : cases) {
        DaemonMsg m = base();
        c.fill(m);
        EXPECT_EQ(csv(m), prefix() + c.tail) << c.what;
    }
}

TEST(TallydCsv, FormatterShortensItsRecord)
{
    DaemonMsg m = base();
    set_info(m, "ab\r\n", 4);
    char line[2048];
    CCSVFormatter().format(line, sizeof line, &m);
    // format wrote NULs over the CR LF in eventInfo but left eventInfoSize at 4.
    EXPECT_EQ(std::string(m.eventInfo, 4), std::string("ab\0\0", 4));
    EXPECT_EQ(m.eventInfoSize, 4u);
}

TEST(TallydCsv, UnixTime2ISO)
{
    char out[32];
    CCSVFormatter::UnixTime2ISO(out, "Wed Jun  3 21:49:08 1993\n");
    EXPECT_STREQ(out, "1993-06-03 21.49.08");
    CCSVFormatter::UnixTime2ISO(out, "Wed Xyz 13 01:02:03 2001\n");
    EXPECT_STREQ(out, "2001-?\?-13 01.02.03");
}

TEST(TallydMail, TextHeadersAndSubstitutions)
{
    // The arguments are filter, "~"-prefixed address, header template, body template and mailer.
    // "$EventType)" is still substituted. The unknown "$(Nope)" stays as written, and a lone
    // trailing "$" comes out as "$()".
    CLogMail plain("all", "~ops@example.com", "Subject: $EventType)", "body $(EventMsg) $(Nope) $", "");
    DaemonMsg m = base();
    set_info(m, "hi", 2);
    EXPECT_EQ(plain.mailText(&m), "To: ops@example.com\nReply-to: ops@example.com\n"
                                  "Subject: eventCIFound\n\nbody hi $(Nope) $()");

    // If the header template already has a To line, the given address is ignored. Reply-to takes
    // the To value with its leading spaces trimmed and goes before it. When both lines are
    // present, nothing is added.
    CLogMail own("all", "~ignored", "To:   boss@x\nSubject: s", "", "");
    EXPECT_EQ(own.text(), "Reply-to: boss@x\nTo:   boss@x\nSubject: s\n\n");
    CLogMail both("all", "~ignored", "Reply-to: r@x\nTo: t@x", "", "");
    EXPECT_EQ(both.text(), "Reply-to: r@x\nTo: t@x\n\n");

    m.eventType = static_cast<EVENT_T>(18099);
    CLogMail typed("all", "~a@x", "", "$(EventType)", "");
    // An empty header template still adds its own line, hence three newlines. An unnamed id reads
    // "Internal Error", as in the CSV.
    EXPECT_EQ(typed.mailText(&m), "To: a@x\nReply-to: a@x\n\n\nInternal Error");
}

TEST(TallydMail, ValuesCannotAddHeaderLines)
{
    // In the header, CR and LF are removed from substituted values, so "Bcc:" and "To:" stay
    // inside the Subject line. In the body, values keep their line breaks.
    CLogMail mail("all", "~ops@x", "Subject: $(VirusName) at $(EventPath)", "Virus $(VirusName)\n$(EventMsg)",
                  "");
    DaemonMsg m = base();
    daemonmsg_settext(m.acVirusName, "V\r\nBcc: victim@y");
    daemonmsg_settext(m.acEventPath, "/p\nTo: other@y");
    set_info(m, std::string("line1\nline2\0", 12), 12);
    std::string text = mail.mailText(&m);
    std::string header = text.substr(0, text.find("\n\n"));
    EXPECT_EQ(header, "To: ops@x\nReply-to: ops@x\nSubject: VBcc: victim@y at /pTo: other@y");
    // The info text is cut at its size and its trailing NUL is not written.
    EXPECT_EQ(text.substr(text.find("\n\n") + 2), "Virus V\r\nBcc: victim@y\nline1\nline2");
}

TEST(TallydMail, EachOutputFormatsFromItsOwnCopy)
{
    char tmpl[] = "/tmp/tallyd-mail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    {
        // The first rule mails through the mailer and the second appends CSV lines to out.csv.
        std::ofstream(dir / "rules") << "all ~a@x 'Subject: s' '[$(EventMsg)]'\n"
                                     << "all " << (dir / "out.csv").string() << "\n";
        CLogList list;
        list.setMailer("tee " + (dir / "mail").string());
        ASSERT_TRUE(list.load((dir / "rules").c_str()));
        DaemonMsg m = base();
        set_info(m, "ab\r\n", 4);
        list.process(&m);
        // The mail keeps the CR LF that the CSV line drops. Each processor therefore formats its
        // own copy; otherwise the mail would see the NULs the CSV formatter wrote into the record.
        EXPECT_NE(slurp(dir / "mail").find("[ab\r\n]"), std::string::npos);
        EXPECT_NE(slurp(dir / "out.csv").find(",ab\n"), std::string::npos);
    }
    fs::remove_all(dir);
}

TEST(TallydMail, MailerRunsWithoutShellAndStatusComesBack)
{
    char tmpl[] = "/tmp/tallyd-mailer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    // The mailer string holds ';' and "$(id)". tee receives them as literal file names, which
    // shows the string is split on spaces and run without a shell.
    std::string mailer = "tee " + (dir / "m;touch").string() + " " + (dir / "pwned").string() + "$(id)";
    CLogMail mail("EVENTTYPE=eventCIFound", "~a@x", "", "body", mailer);
    DaemonMsg m = base();
    // process returns the mailer's wait status.
    int status = mail.process(&m);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(dir / "m;touch"));
    EXPECT_TRUE(fs::exists(dir / "pwned$(id)"));
    EXPECT_EQ(slurp(dir / "m;touch"), "To: a@x\nReply-to: a@x\n\n\nbody");

    m.eventType = EVNT_CI_ERROR;
    // A record the filter rejects runs no mailer and returns 0.
    EXPECT_EQ(mail.process(&m), 0);  // filtered out
    m.eventType = EVNT_CI_FOUND;
    CLogMail failing("all", "~a@x", "", "", "false");
    int st = failing.process(&m);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    CLogMail missing("all", "~a@x", "", "", (dir / "no-such-mailer").string());
    st = missing.process(&m);
    // A mailer that cannot be executed shows up as exit status 127.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127);
    fs::remove_all(dir);
}

TEST(TallydMail, InHeaderOnlyAtLineStarts)
{
    const char *t = "Subject: To: x\nTo: y";
    // "To: " first occurs mid-line in the Subject, so nothing is found even though the second line
    // starts with it.
    EXPECT_EQ(inheader("To: ", t), nullptr);  // only the first occurrence counts
    EXPECT_EQ(inheader("Subject: ", t), t);
    const char *u = "A: b\nTo: y";
    // The match is found at the start of the second line, just past "A: b\n".
    EXPECT_EQ(inheader("To: ", u), u + 5);
}
