/* Returned mail - telling the sender about recipients that failed for good,
 * and the library's fixed texts (see email/ListSender.h).
 *
 * Mail with a null sender is never returned (returned mail itself goes out
 * with the null sender, so two servers can never bounce a message between
 * them); every recipient it loses is reported with event 125 instead. */
#include <cstdio>
#include <cstring>
#include <sstream>

#include "email/ListSender.h"
#include "email/settings.h"
#include "fwall/assert.h"

namespace Email {

const char *ListSender::builtInSender = "R620_SMTP_Mail_Service";

const char *resourceString(resourceIds id)
{
    switch (id) {
    case IDS_MAILSENDER_RETURNEDMAIL:
        return "Returned Mail - Error During Delivery";
    case IDS_MAILSENDER_FAILEDRECIPIENTS:
        return "------ Failed Recipients ------";
    case IDS_MAILSENDER_RETURNEDMAILBODY:
        return "-------- Returned Mail --------";
    }
    static char unknown[64];
    std::snprintf(unknown, sizeof unknown, "Unknown resource string %d", static_cast<int>(id));
    return unknown;
}

const char *smtpString(SMTPcode id)
{
    switch (static_cast<int>(id)) {
    case 421:
        return "Remote service not available, closing transmission channel. [SMTP Error Code 421]";
    case 450:
        return "Requested mail action not taken: mailbox unavailable. [SMTP Error Code 450]";
    case 451:
        return "Requested action aborted: local error in processing. [SMTP Error Code 451]";
    case 452:
        return "Requested action not taken: insufficent system storage. [SMTP Error Code 452]";
    case 500:
        return "Syntax error, command unrecognized. [SMTP Error Code 500]";
    case 501:
        return "Syntax error in parameters or arguments. [SMTP Error Code 501]";
    case 502:
        return "Command not implemented. [SMTP Error Code 502]";
    case 503:
        return "Bad sequence of commands. [SMTP Error Code 503]";
    case 504:
        return "Command parameter not implemented. [SMTP Error Code 504]";
    case 550:
        return "Requested action not taken: mailbox unavailable. [SMTP Error Code 550]";
    case 551:
        return "User not local. [SMTP Error Code 551]";
    case 552:
        return "Requested mail action aborted: exceeded storage allocation. [SMTP Error Code 552]";
    case 553:
        return "Requested action not taken: mailbox name not allowed. [SMTP Error Code 553]";
    case 554:
        return "Transaction failed. [SMTP Error Code 554]";
    case 1001:
        return "Mail Server is down or unreachable.";
    case 1002:
        return "Host not found.";
    case 1003:
        return "Malformed e-mail address";
    case 1004:
        return "Attempt to send mail to self";
    case 1005:
        return "Problem accessing internal buffer";
    case 1006:
        return "Timer expired";
    default:
        break;
    }
    static char unknown[64];
    std::snprintf(unknown, sizeof unknown, "Unknown SMTP code %d", static_cast<int>(id));
    return unknown;
}

char *GetReasonStr(SMTPcode code, char *reasonstr)
{
    std::snprintf(reasonstr, 200, "%s", smtpString(code));
    return reasonstr;
}

namespace {

/* nullSender - nothing but "<", ">" and blanks. */
bool nullSender(const char *s)
{
    return s[std::strspn(s, "<> ")] == '\0';
}

}  // namespace

bool ListSender::BuildReturnMail(MailList &list, std::ostream &tempStr, std::istream &mailStr)
{
    MAIL_ASSERT(!mailStr.bad() && !tempStr.bad());
    const char *admin = mailscanGlobals::brackwellAdmin;
    char date[64];
    tempStr << "From: " << (admin && *admin ? admin : builtInSender) << '\n'
            << "Date: " << DateTime(-1L).GetForMail(date) << '\n'
            << "To: " << recip.GetSender() << '\n'
            << "Subject:" << resourceString(IDS_MAILSENDER_RETURNEDMAIL) << '\n'
            << '\n'
            << resourceString(IDS_MAILSENDER_FAILEDRECIPIENTS) << '\n'
            << '\n';
    while (EmailAddr *e = list.Remove()) {
        char reason[200];
        tempStr << e->text() << ": " << GetReasonStr(e->reason, reason) << '\n';
        delete e;
    }
    tempStr << resourceString(IDS_MAILSENDER_RETURNEDMAILBODY) << '\n' << '\n';
    mailStr.clear();
    mailStr.seekg(0, std::ios::beg);
    std::string line;
    for (long written = 0; written < mailscanGlobals::max_returned_line_count;) {
        if (!std::getline(mailStr, line))
            break;
        if (mailStr.eof())
            break;  // a last line without its line feed is not quoted
        // A line longer than 1023 characters is quoted by its first 1023;
        // quoting goes on with the next whole line.
        if (line.size() > 1023)
            line.resize(1023);
        tempStr << line << '\n';
        written++;
    }
    mailStr.clear();
    return true;
}

void ListSender::Bounce(MailList &failedList, std::istream &message)
{
    if (nullSender(recip.GetSender())) {
        // Nobody to tell: every lost recipient is reported on its own.
        while (EmailAddr *e = failedList.Remove()) {
            logEvent(IDS_LOGGER_MAIL_DESTROYED5, e->text(), e->reason);
            delete e;
        }
        return;
    }
    ListSender reply;
    if (lastCommandTime.Time != 0)
        reply.setDeadLines(lastCommandTime, dropDeadTime);
    reply.mailReturnMode = true;
    std::stringstream stream;
    BuildReturnMail(failedList, stream, message);
    reply.Send("<>", recip.GetSender(), stream);
}

}  // namespace Email
