/* ListSender, MailSender - the list delivery engine (see email/ListSender.h).
 *
 * The deferred spool is written so that a retry run can never see half of
 * anything: a message file is complete (and flushed) before its record
 * appears, and the record itself is renamed into place whole.  A message
 * file of a new message is created exclusively; a clashing name gets a
 * numbered variant instead of overwriting another message. */
#include "email/ListSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "email/settings.h"
#include "fwall/assert.h"

namespace Email {

// Each MailSender::Send(from, to, ...) call puts this into the message name as four hex digits and
// then increments it; being 16 bits, it wraps from 0xffff back to 0000.
uint16_t MailSender::counter = 0;

ListSender::ListSender()
{
    // This clears the expiry flag, cancels any pending alarm and restores default SIGALRM
    // handling, so a new sender starts with no deadline.
    SetAlarm(false, 0);
}

ListSender::~ListSender()
{
    // The same reset runs on destruction, so the static handler cannot be left armed and later set
    // the shared flag for another object.
    SetAlarm(false, 0);
}

void ListSender::trace(const char *format, ...)
{
    // Nothing is formatted unless a debug level was set, and only Send(FileName, ...) sets one;
    // text past 2399 characters is cut by vsnprintf.
    if (!m_debug_level)
        return;
    char text[2400];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    syslog(LOG_DAEMON | LOG_INFO, "%05d %s", static_cast<int>(getpid()), text);
}

void ListSender::clear()
{
    // This resets the per-message state so the object can take another message; with messageName
    // null, the next Send always copies the new name into nameHolder.
    fileSize = -1;
    peerRelay = IPaddress::null;
    peerName = nullptr;
    messageName = nullptr;
    m_debug_level = 0;
}

void ListSender::SetAlarm(bool expired, int time)
{
    // The order matters: the old alarm is cancelled before the handler changes, so a stale SIGALRM
    // cannot land under the new setting; a time of zero restores SIG_DFL, and a negative time
    // installs the handler but arms nothing.
    Alarm::setExpiry(expired);
    alarm(0);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = time ? alarmHandler : SIG_DFL;
    sigaction(SIGALRM, &sa, nullptr);
    if (time > 0)
        alarm(static_cast<unsigned>(time));
}

void ListSender::alarmHandler(int)
{
    // Only the flag: the session code reads it between its steps.
    Alarm::setExpiry(true);
}

// The remaining seconds are derived from the second time. For example, a deadline 90 s ahead arms
// alarm(90), one 5 s past gives d = -5 and sets the expiry flag at once, and a zero time removes
// any deadline.
void ListSender::setDeadLines(const DateTime &first, const DateTime &second)
{
    lastCommandTime = first;
    dropDeadTime = second;
    if (second.Time == 0) {
        SetAlarm(false, 0);
        return;
    }
    DateTime now(-1L);
    long d = second - now;
    // alarm() takes an unsigned int, so a very distant deadline is clamped to INT32_MAX seconds
    // rather than overflowing the cast.
    if (d > 0)
        SetAlarm(false, static_cast<int>(d > INT32_MAX ? INT32_MAX : d));
    else
        SetAlarm(true, 0);
}

// The message has timed out once now passes the first send time plus retry_max_interval. For
// example, a first try at T with an interval of 86400 is due only after T+86400; the trace shows
// now - limit, which is negative while waiting.
bool ListSender::CheckTime()
{
    DateTime now(-1L);
    DateTime first = recip.firstSendTime();
    DateTime limit(static_cast<long>(first.Time + mailscanGlobals::retry_max_interval));
    bool due = now > limit;
    char a[64], b[17];
    trace("%05d    CheckTime 1st time %s (%08lx) Time to retry = %ld result = %s", static_cast<int>(getpid()),
          first.GetForMail(a), static_cast<unsigned long>(first.Time), now - limit, due ? "Now" : "Not Now");
    (void)b;
    return due;
}

bool ListSender::tooSoon()
{
    // A zero minimum interval means a retry is never held back.
    if (mailscanGlobals::retry_min_interval == 0) {
        trace("%05d    Immediate retry required", static_cast<int>(getpid()));
        return false;
    }
    DateTime now(-1L);
    DateTime compared(static_cast<long>(now.Time - mailscanGlobals::retry_min_interval));
    DateTime last = recip.lastSendTime();
    // A last send time of zero (OverWrite writes one for a record with no real attempt yet) is
    // never too soon. Otherwise, with a 600 s minimum and a last try 300 s ago, last is later than
    // now-600, so the message waits.
    bool soon = last.Time != 0 && last.gm_gt(compared);
    char a[64], b[64];
    trace("%05d    NextAttempt %s (%08lx) < %s (%08lx) IN %ld seconds = %s", static_cast<int>(getpid()),
          last.GetForMail(a), static_cast<unsigned long>(last.Time), compared.GetForMail(b),
          static_cast<unsigned long>(compared.Time), last - compared, soon ? "Not Now" : "Now");
    return soon;
}

// Each pass takes one recipient, opens a connection for it and runs HELO/MAIL/RCPT, then adds
// every other recipient that suits the same peerRelay, so one DATA serves the whole group. The
// result is true only when no recipient failed.
bool ListSender::SendOnce(MailList &failList, std::istream &message, bool tryAll)
{
    SMTPcode code = COMMS_FAILED;
    int pid = static_cast<int>(getpid());
    // Without tryAll, the first failure stops the loop; the recipients not yet tried go to
    // failList at the end with their own reasons.
    while (!recip.IsEmpty() && (tryAll || failList.IsEmpty())) {
        if (Semaphore::shuttingDown()) {
            CloseTransport();
            break;
        }
        EmailAddr *r = recip.Remove();
        trace("%05d    Sending to '%s'", pid, r->text());
        if (!OpenTransport(code, r)) {
            trace("%05d    Could not open transport for '%s'", pid, r->text());
            failList.Add(r, code);
            continue;
        }
        trace("%05d    Protocol initialisation '%s'", pid, r->text());
        if (!SendHELO(&code) || !SendMAIL(recip.GetSender(), &code) || !SendRCPT(r->text(), &code)) {
            trace("%05d    Could not initiate protocol initialisation for '%s'", pid, r->text());
            failList.Add(r, code);
            SendQUIT(nullptr);
            CloseTransport();
            continue;
        }
        MailList group;
        group.Add(r, code);
        // A refused RCPT fails only that recipient; the others stay in the group for the shared
        // DATA.
        while (EmailAddr *more = recip.Remove(peerRelay)) {
            if (SendRCPT(more->text(), &code))
                group.Add(more, code);
            else
                failList.Add(more, code);
        }
        trace("%05d    Sending data '%s'", pid, r->text());
        if (!SendDATA(message, messageName, &code)) {
            trace("%05d    Could not send DATA for '%s'", pid, r->text());
            // A DATA failure fails the whole group, and each member takes the DATA reply code as
            // its reason.
            failList.Add(group, true, code);
            SendQUIT(nullptr);
            CloseTransport();
            continue;
        }
        if (mailscanGlobals::mailLogEnable) {
            // AllNames writes at most ADDRESS_TEXT_MAX + 2 bytes including the terminator, so this
            // buffer has one byte to spare.
            char names[ADDRESS_TEXT_MAX + 3];
            group.AllNames(names);
            logEvent(mailReturnMode ? IDS_LOGGER_MAIL_RETURNED : IDS_LOGGER_MAIL_SENT, names, code);
        }
        trace("%05d    End of Conversation", pid);
        SendQUIT(nullptr);
        CloseTransport();
    }
    // The untried recipients are moved over with their existing reasons (IDS_NO_REASON changes
    // none), which leaves recip empty.
    failList.Add(recip, true, IDS_NO_REASON);
    CloseTransport();
    return failList.IsEmpty();
}

namespace {

/* writeAll - every byte of text to fd. */
bool writeAll(int fd, const char *text, size_t length)
{
    // An interrupted write is retried; a zero return counts as failure, so the loop cannot spin
    // forever.
    for (size_t done = 0; done < length;) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* createExclusive - a new file for a message of the deferred spool; a
 * taken name gets "-1", "-2", ... appended.  The descriptor, or -1. */
int createExclusive(std::string &path)
{
    // O_EXCL means an existing message is never opened, and O_NOFOLLOW refuses a symlink at the
    // path. For example, "abc" taken gives "abc-1", then "abc-2", up to "-999". Any error other
    // than EEXIST returns -1 at once, and path is left holding the name that was actually used.
    std::string base = path;
    for (int n = 1; n < 1000; n++) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        path = base + "-" + std::to_string(n);
    }
    return -1;
}

}  // namespace

// There are three cases. A retry only rewrites the record of a message already in the deferred
// spool. An on-disc message is moved out of outgoing_mail, gets its record, and its ".rcp" is
// removed. Any other stream is copied into a new spool file first, and its record is written only
// after that.
sendReturn ListSender::storeDeferred(std::istream &message, bool retry, bool onDisc)
{
    FileName leafName(messageName ? messageName : "");
    if (retry) {
        MAIL_ASSERT(onDisc);
        FileName record(mailscanGlobals::deferred_mail_path, leafName, ".rmd");
        // A failed rewrite is only logged: the message file and its earlier record stay in place,
        // so the mail is still reported as safe.
        if (!recip.OverWrite(record))
            logEvent(IDS_EVENT_SCANRECIPIENT_1, nullptr, 0);
        return MAILSAFE;
    }
    if (onDisc) {
        FileName from(mailscanGlobals::outgoing_mail, leafName, nullptr);
        FileName to(mailscanGlobals::deferred_mail_path, leafName, nullptr);
        if (!from.MoveTo(to)) {
            logEvent(IDS_EVENT_MAILSENDER_1, nullptr, 0);
            return MAILUNSAFE;
        }
        // The record first, then the ".rcp" file goes: a crash in between
        // leaves the message findable, never a message without its record.
        FileName record(mailscanGlobals::deferred_mail_path, leafName, ".rmd");
        if (!recip.OverWrite(record)) {
            logEvent(IDS_RECIP_FILE_WRITE_FAILED, nullptr, 0);
            to.Delete();  // the caller is told the message was not taken
            return MAILUNSAFE;
        }
        FileName(mailscanGlobals::outgoing_mail, leafName, ".rcp").Delete();
        return MAILSAFE;
    }
    std::string path = FileName(mailscanGlobals::deferred_mail_path, leafName, nullptr)();
    int fd = createExclusive(path);
    if (fd < 0) {
        logEvent(IDS_RECIP_FILE_WRITE_FAILED, nullptr, 0);
        return MAILUNSAFE;
    }
    // The stream may be at end of file or in a failed state after sending or bouncing, so it is
    // cleared and rewound before the copy.
    message.clear();
    message.seekg(0, std::ios::beg);
    bool ok = true;
    char block[16384];
    // The last short read sets failbit, but gcount still reports its bytes, so they are written
    // before the loop ends; only badbit counts as a read error.
    while (ok && message) {
        message.read(block, sizeof block);
        std::streamsize got = message.gcount();
        if (got > 0)
            ok = writeAll(fd, block, static_cast<size_t>(got));
        if (message.bad())
            ok = false;
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    // The record name comes from the path actually created, so a numbered variant such as "abc-1"
    // gets the record "abc-1.rmd".
    FileName stored(path.c_str());
    if (!ok) {
        logEvent(IDS_RECIP_FILE_WRITE_FAILED, nullptr, 0);
        stored.Delete();
        return MAILUNSAFE;
    }
    FileName record(stored, ".rmd");
    if (!recip.OverWrite(record)) {
        logEvent(IDS_RECIP_FILE_WRITE_FAILED, nullptr, 0);
        stored.Delete();
        return MAILUNSAFE;
    }
    return MAILSAFE;
}

sendReturn ListSender::Send(std::istream &message, bool retry, const char *messName, bool onDisc)
{
    // When messName already points into nameHolder, it is not copied again, since assigning
    // nameHolder from its own buffer is skipped.
    if (messName != messageName) {
        nameHolder = messName ? messName : "";
        messageName = nameHolder.c_str();
    }
    int pid = static_cast<int>(getpid());
    trace("%05d Sending '%s'", pid, messageName);
    if (retry) {
        // On a retry, a timed-out message is returned to its sender for every recipient and counts
        // as sent. A retry that comes too early leaves the spool files untouched.
        if (CheckTime()) {
            logEvent(IDS_MESSAGE_TIMED_OUT, nullptr, 0);
            Bounce(recip, message);
            return MAILSENT;
        }
        if (tooSoon())
            return MAILSAFE;
    }
    MailList failed;
    // When directSendSizeLimit is set and either the recipient limit is zero or there is more than
    // one recipient, no connection is tried: all recipients go straight to the deferral step
    // below.
    if (!retry && mailscanGlobals::directSendSizeLimit != 0 &&
        (mailscanGlobals::directSendRecipientLimit == 0 || !recip.one())) {
        failed.Add(recip, true, IDS_NO_REASON);
    } else {
        trace("%05d    Sending File", pid);
        if (SendOnce(failed, message, retry))
            return MAILSENT;
    }
    trace("%05d    Deferring email", pid);
    // Failures with a deferrable code go back into recip for a later run; for example, 451 is
    // deferred and 550 is bounced. Only the remaining permanent failures reach Bounce.
    recip.ExtractDeferred(failed);
    if (!failed.IsEmpty())
        Bounce(failed, message);
    if (recip.IsEmpty())
        return MAILSENT;
    if (mailscanGlobals::mailLogEnable) {
        MailList walk;
        // The log walks a copy, because logging must not consume recip before storeDeferred writes
        // it out.
        walk = recip;
        for (const EmailAddr *e = walk.head; e; e = e->next)
            logEvent(IDS_LOGGER_MAIL_DEFERRED, e->text(), e->reason);
    }
    return storeDeferred(message, retry, onDisc);
}

// An outgoing file is read with its ".rcp" list, and a deferred one with its ".rmd" record.
// MAILSAFE returns true with both files kept. MAILSENT and MAILUNSAFE, and also a message that
// cannot be opened or a ".rcp" that cannot be read, fall through to deleting both files.
bool ListSender::Send(const FileName &fName, bool reSend, int debug)
{
    m_debug_level = debug;
    nameHolder = fName();
    messageName = nameHolder.c_str();
    const FileName &dir = reSend ? mailscanGlobals::deferred_mail_path : mailscanGlobals::outgoing_mail;
    FileName record(dir, fName, reSend ? ".rmd" : ".rcp");
    FileName messageFile(dir, fName, nullptr);
    bool result = false;
    {
        // The stream lives only in this block, so the message file is closed before it is deleted.
        std::ifstream in(messageFile(), std::ios::in | std::ios::binary);
        if (!in.is_open()) {
            logEvent(IDS_EVENT_MAILSENDER_2, nullptr, 0);
        } else if (!recip.Read(record, reSend)) {
            logEvent(IDS_LOGGER_MAIL_DESTROYED4, nullptr, 0);
            if (reSend) {
                // A record that cannot be read is left for the administrator
                // (or a later run): deleting it would delete the mail.
                clear();
                return false;
            }
        } else {
            switch (Send(in, reSend, fName(), true)) {
            case MAILSAFE:
                return true;
            case MAILSENT:
                result = true;
                break;
            case MAILUNSAFE:
                break;
            default:
                MAIL_ASSERT(false);
            }
        }
    }
    clear();
    // The message goes first: a record left without its message is removed
    // by the next run, a message left without its record never would be.
    messageFile.Delete();
    record.Delete();
    return result;
}

bool ListSender::Send(std::istream &file, const char *messName)
{
    // The stream is not on disc, so storeDeferred makes its own spool copy when any recipient is
    // deferred.
    bool ok = Send(file, false, messName, false) != MAILUNSAFE;
    clear();
    return ok;
}

bool ListSender::Send(const char *from, const char *to, std::istream &text)
{
    recip.setSender(from);
    // The recipient is added to whatever recip already holds.
    recip.Add(to, IDS_NO_REASON);
    // The name is "rjct" plus the leaf of a temporary FileName, added only when that leaf is at
    // most 44 characters; otherwise the name is just "rjct".
    std::string name = "rjct";
    {
        FileName temp(true);
        if (temp.LeafLength() <= 44)
            name += temp.Leaf();
        temp.Delete();  // only its unique leaf was wanted
    }
    return Send(text, false, name.c_str(), false) != MAILUNSAFE;
}

bool MailSender::Send(const FileName &fName)
{
    // A new outgoing file starts with a fresh first-try time and a try count of zero.
    recip.resetTries();
    return ListSender::Send(fName, false, 0);
}

bool MailSender::Send(const char *from, const char **to, int Nto, std::istream &text)
{
    char stamp[17];
    DateTime(-1L).TimeStamp(stamp);
    char id[64];
    // For example, pid 1234 with counter 10 gives "M1234:000a:" followed by the stamp.
    std::snprintf(id, sizeof id, "M%d:%04x:%s", static_cast<int>(getpid()), static_cast<unsigned>(counter),
                  stamp);
    counter++;
    recip.setSender(from);
    recip.resetTries();
    // A null array or null entries add nobody; with no recipients at all, nothing is sent and
    // nothing is deferred.
    for (int i = 0; i < Nto; i++)
        if (to && to[i])
            recip.Add(to[i], IDS_NO_REASON);
    return ListSender::Send(text, id);
}

}  // namespace Email
