/* ListSender, MailSender - the list delivery engine of the mail transport
 * library, its returned mail and its delivery events.
 *
 * ListSender delivers one message to all its recipients through SMTP
 * sessions of its base Sender, keeps each recipient's result, returns the
 * message to its sender for recipients that failed for good and puts it
 * with an ".rmd" record into the deferred spool for those that failed for
 * now.  Given a record of the deferred spool it makes the later attempts
 * and decides when a message is due and when it has waited too long.
 * MailSender names a new message with a message id and starts its first
 * attempt.  Every delivery event goes through logEvent.
 *
 * Promises: a message is in the deferred spool, with its whole record,
 * before MAILSAFE is answered; a file that cannot be written whole is
 * removed again and MAILUNSAFE answered.  A retry never deletes a message
 * whose record it cannot read.  Mail with a null sender is never returned;
 * each of its failed recipients is reported.
 * Single-threaded; SIGALRM only sets the session's alarm flag. */
#ifndef EMAIL_LISTSENDER_H
#define EMAIL_LISTSENDER_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "Reporter.h"
#include "email/MailList.h"
#include "email/Sender.h"

namespace Email {

enum sendReturn { MAILSENT = 0, MAILSAFE = 1, MAILUNSAFE = 2 };

/* ---- delivery events ---- */

enum Category { CAT_DETAIL = 0, CAT_ERROR = 1, CAT_DIAGNOSTIC = 2, CAT_DEBUG = 3 };

struct SenderEvent {
    eventId Id;
    evrep::Reason reason;
    Category category;
};

extern const SenderEvent SenderEvents[29];

/* lookupSEvent - the row of id; the IDS_NULL row for a number not listed. */
const SenderEvent &lookupSEvent(eventId id);

/* ---- returned-mail texts ---- */

enum resourceIds {
    IDS_MAILSENDER_RETURNEDMAIL = 209,
    IDS_MAILSENDER_FAILEDRECIPIENTS = 210,
    IDS_MAILSENDER_RETURNEDMAILBODY = 211,
};

const char *resourceString(resourceIds id);
/* smtpString - the words for a recipient's result. */
const char *smtpString(SMTPcode id);
/* GetReasonStr - smtpString(code) into reasonstr (200 bytes). */
char *GetReasonStr(SMTPcode code, char *reasonstr);

class ListSender : public Sender {
public:
    ListSender();
    ~ListSender() override;

    void logEvent(eventId Id, const char *recipient, int errorCode) override;

    /* Send - a spooled message: outgoing with ".rcp", or deferred with ".rmd". */
    bool Send(const FileName &fName, bool reSend, int debug);
    /* Send - a message in memory under the name messName. */
    bool Send(std::istream &file, const char *messName);
    /* Send - one recipient, for returned mail. */
    bool Send(const char *from, const char *to, std::istream &text);
    /* Send - one delivery attempt. */
    sendReturn Send(std::istream &message, bool retry, const char *messName, bool onDisc);
    /* SendOnce - the sessions of one attempt; true when nobody failed. */
    bool SendOnce(MailList &failList, std::istream &message, bool tryAll);
    /* CheckTime - the message has waited longer than "smtp-max-deferral". */
    bool CheckTime();
    /* tooSoon - the last attempt lies within "smtp-min-deferral". */
    bool tooSoon();
    /* setDeadLines - command deadline and drop-dead time of the attempt. */
    void setDeadLines(const DateTime &first, const DateTime &second);
    /* clear - forget the session fields of the last message. */
    void clear();

    /* Bounce - return failedList's recipients to the sender; empties it. */
    void Bounce(MailList &failedList, std::istream &message);
    /* BuildReturnMail - the returned-mail message into tempStr. */
    bool BuildReturnMail(MailList &list, std::ostream &tempStr, std::istream &mailStr);

    /* SetAlarm - the process-wide SIGALRM deadline of the sessions. */
    static void SetAlarm(bool expired, int time);
    static void alarmHandler(int);

    /* builtInSender - the "From:" of returned mail when "badadmin" is empty. */
    static const char *builtInSender;

    int m_debug_level = 0;
    bool mailReturnMode = false;
    Recipients recip;

protected:
    /* trace - a progress line to syslog when m_debug_level is set. */
    void trace(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    /* storeDeferred - put the message into the deferred spool (one attempt, step 7). */
    sendReturn storeDeferred(std::istream &message, bool retry, bool onDisc);

    std::string nameHolder;  // the text messageName points at
};

class MailSender : public ListSender {
public:
    MailSender() = default;
    ~MailSender() override = default;

    using ListSender::Send;
    /* Send - a message of the outgoing spool with its ".rcp" file. */
    bool Send(const FileName &fName);
    /* Send - a message in memory: sender, Nto recipients, text. */
    bool Send(const char *from, const char **to, int Nto, std::istream &text);

    static uint16_t counter;
    FileName filename;
};

}  // namespace Email

#endif
