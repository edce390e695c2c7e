// The list delivery engine without a server: delivery events and their
// modes, returned-mail layout and quoting, the fixed texts, deferral at
// once into the deferred spool, deadlines, and a retry of a record that
// cannot be read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GWEvent.h"
#include "Reporter.h"
#include "email/ListSender.h"
#include "email/settings.h"

using evrep::AbstractReporter;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;

using namespace Email;

namespace {

/* Seen - one event as the reporter got it. */
struct Seen {
    // One captured event: severity, audience and reason as numbers, and the six properties as
    // text, each "(none)" when the event lacks it.
    int id;
    unsigned severity;
    int audience;
    int reason;
    std::string recipient, code, sender, ip, identity, size;
};

// Shared by every test; Spool's constructor clears it, and tests clear it again before each phase
// they check.
std::vector<Seen> g_events;

class CapturingReporter : public AbstractReporter {
public:
    // Reads each of the six properties into its own buffer with "(none)" as the fallback, so an
    // absent property compares equal to that text.
    void report(const GW_EVENT &e) override
    {
        char v[6][2100];
        const char *none = "(none)";
        e.m_PropertyBag.Get(EPROP_RECIPIENT, v[0], sizeof v[0], none);
        e.m_PropertyBag.Get(EPROP_ERROR_CODE, v[1], sizeof v[1], none);
        e.m_PropertyBag.Get(EPROP_SENDER, v[2], sizeof v[2], none);
        e.m_PropertyBag.Get(EPROP_IPADDRESS, v[3], sizeof v[3], none);
        e.m_PropertyBag.Get(EPROP_IDENTITY, v[4], sizeof v[4], none);
        e.m_PropertyBag.Get(EPROP_SIZE, v[5], sizeof v[5], none);
        g_events.push_back({static_cast<int>(e.m_EventID), e.m_EventContext.m_Severity, e.m_intendedAudience,
                            static_cast<int>(e.getManagementContext()->m_iReasonID), v[0], v[1], v[2], v[3],
                            v[4], v[5]});
    }
};

/* Spool - deferred and outgoing spools in a temporary directory. */
struct Spool {
    // mkdtemp creates a directory with a unique name. Both spool settings are pointed at
    // subdirectories of it, and all three report modes are switched on so that every event reaches
    // g_events.
    Spool()
    {
        char t[] = "/tmp/delivery_XXXXXX";
        root = mkdtemp(t);
        std::filesystem::create_directories(root + "/deferred");
        std::filesystem::create_directories(root + "/outgoing");
        mailscanGlobals::deferred_mail_path = FileName((root + "/deferred/").c_str());
        mailscanGlobals::outgoing_mail = FileName((root + "/outgoing/").c_str());
        g_events.clear();
        DetailMode = ErrorMode = DebugMode = 1;
    }
    // Restores only these three settings; tests that change directSendRecipientLimit or ErrorMode
    // restore them themselves.
    ~Spool()
    {
        std::filesystem::remove_all(root);
        mailscanGlobals::directSendSizeLimit = 0;
        mailscanGlobals::brackwellAdmin = "";
        mailscanGlobals::max_returned_line_count = 12000;
    }
    // Sorted, so a message name is directly followed by its ".rmd" record.
    std::vector<std::string> deferred() const
    {
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(root + "/deferred"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string &rel) const
    {
        std::ifstream in(root + "/" + rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string root;
};

/* ids - the event numbers seen. */
std::vector<int> ids()
{
    std::vector<int> out;
    for (const Seen &s : g_events)
        out.push_back(s.id);
    return out;
}

}  // namespace

// Defined here so that every event the engine logs reaches the capturing reporter.
AbstractReporter *Reporter::makeInstance()
{
    return new CapturingReporter();
}

TEST(DeliveryEvents, TableModesAndProperties)
{
    Spool spool;
    // Id 99 is not in the table, so lookupSEvent gives the IDS_NULL row, which is also the last of
    // the 29 rows.
    EXPECT_EQ(lookupSEvent(IDS_LOGGER_MAIL_DESTROYED5).category, CAT_DIAGNOSTIC);
    EXPECT_EQ(lookupSEvent(static_cast<eventId>(99)).Id, IDS_NULL);
    EXPECT_EQ(SenderEvents[28].Id, IDS_NULL);

    ListSender s;
    // IDS_NULL is never reported.
    s.logEvent(IDS_NULL, "x", 1);
    EXPECT_TRUE(g_events.empty());
    // Not listed: reason unknown, an error (64, administrators).
    s.logEvent(static_cast<eventId>(129), nullptr, 0);
    s.logEvent(static_cast<eventId>(99), nullptr, 0);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].id, 129);
    EXPECT_EQ(g_events[0].severity, 64u);
    EXPECT_EQ(g_events[0].audience, 1);
    EXPECT_EQ(g_events[0].reason, static_cast<int>(Reason_Unknown));
    // No peer, no message, no sender, code 0: none of those properties.
    EXPECT_EQ(g_events[0].ip, "(none)");
    EXPECT_EQ(g_events[0].code, "(none)");
    EXPECT_EQ(g_events[0].sender, "(none)");
    EXPECT_EQ(g_events[0].identity, "(none)");
    EXPECT_EQ(g_events[0].size, "(none)");

    g_events.clear();
    // With sender, peer, size and name set, each property appears. The sender gets angle brackets,
    // and htonl(0x7f000002) prints as 127.0.0.2.
    s.recip.setSender("from@x.test");
    s.peerRelay = IPaddress(htonl(0x7f000002));
    s.fileSize = 1234;
    s.messageName = "M1:0000:00000000";
    s.logEvent(IDS_LOGGER_MAIL_DESTROYED5, "<r@x.test>", 550);
    ASSERT_EQ(g_events.size(), 1u);
    const Seen &e = g_events[0];
    // A diagnostic row: severity 32, audience 2, reason Range.
    EXPECT_EQ(e.severity, 32u);
    EXPECT_EQ(e.audience, 2);
    EXPECT_EQ(e.reason, static_cast<int>(Reason_Range));
    EXPECT_EQ(e.recipient, "<r@x.test>");
    EXPECT_EQ(e.code, "550");
    EXPECT_EQ(e.sender, "<from@x.test>");
    EXPECT_EQ(e.ip, "127.0.0.2");
    EXPECT_EQ(e.identity, "M1:0000:00000000");
    EXPECT_EQ(e.size, "1234");
    // Cleared so the events that follow carry no identity.
    s.messageName = nullptr;

    // Each category under its own mode flag only.
    g_events.clear();
    // With detail and debug off, none of these five ids is reported; with error off as well, the
    // two error and diagnostic ids vanish too.
    DetailMode = 0;
    DebugMode = 0;
    for (eventId id : {IDS_LOGGER_MAIL_SENT, IDS_LOGGER_MAIL_DEFERRED, IDS_LOGGER_MAIL_RETURNED,
                       IDS_MX_ATTEMPTING, IDS_MESSAGE_TIMED_OUT})
        s.logEvent(id, nullptr, 0);
    EXPECT_TRUE(g_events.empty());
    ErrorMode = 0;
    s.logEvent(IDS_LOGGER_MAIL_DESTROYED5, nullptr, 0);
    s.logEvent(IDS_RECIP_FILE_WRITE_FAILED, nullptr, 0);
    EXPECT_TRUE(g_events.empty());
    DetailMode = DebugMode = 1;
    s.logEvent(IDS_LOGGER_MAIL_SENT, nullptr, 0);
    s.logEvent(IDS_MESSAGE_TIMED_OUT, nullptr, 0);
    ASSERT_EQ(g_events.size(), 2u);
    // The sent event has severity 8; the time-out has severity 1 with reason TimeOut.
    EXPECT_EQ(g_events[0].severity, 8u);
    EXPECT_EQ(g_events[1].severity, 1u);
    EXPECT_EQ(g_events[1].reason, static_cast<int>(Reason_TimeOut));
    // The Spool destructor does not reset the mode flags, so ErrorMode is restored here.
    ErrorMode = 1;
}

TEST(ReturnedMail, Texts)
{
    EXPECT_STREQ(resourceString(IDS_MAILSENDER_RETURNEDMAIL), "Returned Mail - Error During Delivery");
    // An unknown resource id gives a text that names the number.
    EXPECT_STREQ(resourceString(static_cast<resourceIds>(5)), "Unknown resource string 5");
    EXPECT_STREQ(smtpString(IDS_RTS452),
                 "Requested action not taken: insufficent system storage. [SMTP Error Code 452]");
    EXPECT_STREQ(smtpString(TIMEOUTEXPIRED), "Timer expired");
    // Unknown codes are written into one static buffer, so the text behind first changes with the
    // next unknown code; a caller must copy it first.
    const char *first = smtpString(IDS_NO_REASON);
    EXPECT_STREQ(first, "Unknown SMTP code -1");
    smtpString(static_cast<SMTPcode>(999));
    EXPECT_STREQ(first, "Unknown SMTP code 999");  // one static buffer
    // 200 bytes, the size GetReasonStr requires.
    char reason[200];
    EXPECT_STREQ(GetReasonStr(COMMS_FAILED, reason), "Mail Server is down or unreachable.");
}

TEST(ReturnedMail, LayoutAndQuoting)
{
    Spool spool;
    ListSender s;
    s.recip.setSender("from@x.test");
    // Add puts each new entry in front, so a@ is listed before b@. BuildReturnMail must leave the
    // list empty.
    auto build = [&](const std::string &message) {
        MailList failed;
        failed.Add("b@x.test", IDS_RTS550);
        failed.Add("a@x.test", IDS_NO_REASON);
        std::stringstream in(message), out;
        EXPECT_TRUE(s.BuildReturnMail(failed, out, in));
        EXPECT_TRUE(failed.IsEmpty());
        return out.str();
    };
    std::string head_tail =
        "\n\n------ Failed Recipients ------\n\n<a@x.test>: Unknown SMTP code -1\n"
        "<b@x.test>: Requested action not taken: mailbox unavailable. [SMTP Error Code 550]\n"
        "-------- Returned Mail --------\n\n";
    // The last line has no line end and is not copied into the returned mail.
    std::string text = build("one\ntwo\nno line end");
    // With "badadmin" empty, the From line holds the built-in sender.
    EXPECT_EQ(text.rfind("From: R620_SMTP_Mail_Service\nDate: ", 0), 0u) << text;
    size_t to = text.find("\nTo: <from@x.test>\nSubject:Returned Mail - Error During Delivery");
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(text.substr(text.find(head_tail)),
              head_tail + "one\ntwo\n");  // the unterminated line is left out

    mailscanGlobals::brackwellAdmin = "postmaster@x.test";
    std::string big;
    for (int i = 1; i <= 15000; i++)
        big += "line " + std::to_string(i) + "\n";
    text = build(big);
    EXPECT_EQ(text.rfind("From: postmaster@x.test\n", 0), 0u);
    EXPECT_NE(text.find("\nline 12000\n"), std::string::npos);
    EXPECT_EQ(text.find("line 12001"), std::string::npos);

    // A limit of 0 leaves nothing after the returned-mail heading.
    mailscanGlobals::max_returned_line_count = 0;
    text = build(big);
    EXPECT_EQ(text.substr(text.size() - head_tail.size()), head_tail);

    // A line over 1023 characters: its first 1023, then the next whole line.
    mailscanGlobals::max_returned_line_count = 12000;
    text = build(std::string(1500, 'x') + "\nnext\n");
    EXPECT_EQ(text.substr(text.find(head_tail) + head_tail.size()), std::string(1023, 'x') + "\nnext\n");
}

TEST(ListSender, DirectSizeLimitDefersAtOnceUnderItsMessageId)
{
    Spool spool;
    // A size limit of 1 byte makes each message too big to send directly, so it is deferred at
    // once. The null entry in "to" is skipped.
    mailscanGlobals::directSendSizeLimit = 1;
    const char *to[] = {"a@x.test", nullptr, "b@x.test"};
    const char *to2[] = {"a@x.test", "c@x.test"};
    std::stringstream text1("Subject: one\n\nbody\n"), text2("Subject: two\n\nbody\n");
    {
        MailSender m;
        EXPECT_TRUE(m.Send("from@x.test", to, 3, text1));
    }
    {
        MailSender m;
        EXPECT_TRUE(m.Send("from@x.test", to2, 2, text2));
    }
    std::vector<std::string> names = spool.deferred();
    // Each message and its record make two files; the message ids begin with "M", the process id
    // and a colon.
    ASSERT_EQ(names.size(), 4u);  // two messages, two records, different ids
    EXPECT_NE(names[0], names[2]);
    std::string prefix = "M" + std::to_string(getpid()) + ":";
    EXPECT_EQ(names[0].rfind(prefix, 0), 0u);
    EXPECT_EQ(names[1], names[0] + ".rmd");
    EXPECT_EQ(spool.read("deferred/" + names[0]), "Subject: one\n\nbody\n");
    std::string record = spool.read("deferred/" + names[1]);
    // The first-attempt line is time 0 (months count from 00), then one try, the sender, and the
    // recipients in reverse of the given order, each with code -1.
    EXPECT_NE(record.find("\n1970/00/01@00:00:00_GMT\n1\n<from@x.test>\n<b@x.test>\t-1\n<a@x.test>\t-1\n"),
              std::string::npos)
        << record;
    std::string record2 = spool.read("deferred/" + names[3]);
    EXPECT_NE(record2.find("<from@x.test>\n<c@x.test>\t-1\n<a@x.test>\t-1\n"), std::string::npos) << record2;
    std::vector<int> seen = ids();
    // One deferral event per recipient: two for each of the two messages.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), static_cast<int>(IDS_LOGGER_MAIL_DEFERRED)), 4);
}

TEST(ListSender, DropDeadTimeInThePastTimesOutAndDefers)
{
    Spool spool;
    ListSender s;
    s.recip.setSender("from@x.test");
    s.recip.Add("a@x.test", IDS_NO_REASON);
    // A drop-dead time five seconds in the past sets the alarm flag at once, so the attempt gives
    // up and each recipient is stored with 1006, TIMEOUTEXPIRED.
    DateTime past(static_cast<long>(std::time(nullptr) - 5));
    s.setDeadLines(past, past);
    EXPECT_TRUE(Alarm::hasExpired());
    std::stringstream text("x\n");
    EXPECT_EQ(s.Send(text, false, "deadline", false), MAILSAFE);
    // The alarm flag is process-wide; it is cleared so that later tests start without it.
    ListSender::SetAlarm(false, 0);
    std::string record = spool.read("deferred/deadline.rmd");
    EXPECT_NE(record.find("\n1970/00/01@00:00:00_GMT\n1\n<from@x.test>\n<a@x.test>\t1006\n"),
              std::string::npos)
        << record;
}

TEST(ListSender, SpoolFailuresLeaveNothingHalfWritten)
{
    Spool spool;
    // A name already taken in the deferred spool gets a variant, never
    // overwrites another message.
    std::ofstream(spool.root + "/deferred/taken") << "other message\n";
    ListSender s;
    s.recip.setSender("from@x.test");
    s.recip.Add("a@x.test", IDS_RTS450);
    // A size limit of 1 and a recipient limit of 0 send the message straight to the deferred
    // spool.
    mailscanGlobals::directSendSizeLimit = 1;
    mailscanGlobals::directSendRecipientLimit = 0;
    std::stringstream text("mine\n");
    EXPECT_EQ(s.Send(text, false, "taken", false), MAILSAFE);
    EXPECT_EQ(spool.read("deferred/taken"), "other message\n");
    EXPECT_EQ(spool.read("deferred/taken-1"), "mine\n");
    EXPECT_NE(spool.read("deferred/taken-1.rmd").find("<a@x.test>\t450"), std::string::npos);

    // The deferred spool is gone: event 128, not taken, nothing left over.
    std::filesystem::remove_all(spool.root + "/deferred");
    g_events.clear();
    // The previous Send's OverWrite emptied the recipient list, so a recipient is added again.
    s.recip.Add("a@x.test", IDS_NO_REASON);
    EXPECT_EQ(s.Send(text, false, "lost", false), MAILUNSAFE);
    EXPECT_EQ(ids().back(), static_cast<int>(IDS_RECIP_FILE_WRITE_FAILED));
    // Restored by hand, since the Spool destructor does not reset this limit.
    mailscanGlobals::directSendRecipientLimit = 1;
}

TEST(ListSender, RetryKeepsAMessageWhoseRecordCannotBeRead)
{
    Spool spool;
    std::ofstream(spool.root + "/deferred/M1") << "Subject: x\n\nbody\n";
    // A record with only its first time line cannot be read, so the retry fails, keeps both files
    // and reports DESTROYED4.
    std::ofstream(spool.root + "/deferred/M1.rmd") << "2001/03/17@13:05:09_GMT\n";  // cut short
    ListSender s;
    EXPECT_FALSE(s.Send(FileName((spool.root + "/deferred/M1").c_str()), true, 0));
    EXPECT_EQ(spool.deferred(), (std::vector<std::string>{"M1", "M1.rmd"}));
    EXPECT_EQ(ids(), std::vector<int>{IDS_LOGGER_MAIL_DESTROYED4});

    // A record whose message is gone is removed (event 105).
    std::filesystem::remove(spool.root + "/deferred/M1");
    g_events.clear();
    EXPECT_FALSE(s.Send(FileName((spool.root + "/deferred/M1").c_str()), true, 0));
    EXPECT_EQ(ids(), std::vector<int>{IDS_EVENT_MAILSENDER_2});
    EXPECT_TRUE(spool.deferred().empty());

    // Not yet due: both files stay as they were.
    DateTime now(-1L);
    char t[32];
    std::ofstream(spool.root + "/deferred/M2") << "body\n";
    // Get needs 32 bytes; the same text is written as both the first and the last attempt.
    std::ofstream(spool.root + "/deferred/M2.rmd") << now.Get(t) << "\n"
                                                   << now.Get(t) << "\n1\n<f@x.test>\n<a@x.test>\t450\n";
    std::string before = spool.read("deferred/M2.rmd");
    // A retry that is not due answers true and leaves the record byte for byte as it was.
    EXPECT_TRUE(s.Send(FileName((spool.root + "/deferred/M2").c_str()), true, 0));
    EXPECT_EQ(spool.read("deferred/M2.rmd"), before);
}
