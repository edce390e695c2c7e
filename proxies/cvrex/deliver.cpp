/* deliver - the hand-over of a scanned message to the mail transport
 * library, returned mail, subject prefixes and administrator notices.
 *
 * The final action decided by the scan (scan.cpp) is carried out here: a
 * message in memory goes to the library as text, one spooled during DATA
 * (or its new version) as its file with a ".rcp" file beside it; a cleaned
 * message may instead go back to its sender; refused and failed messages
 * are told to the administrator in a notice sent from "<>".  The library
 * delivers at once or puts the message into the deferred spool before it
 * answers.
 *
 * Promises: a message is answered as accepted only when the library has
 * delivered it or stored it safely; a deferred spool short of space, a
 * passed deadline or a refusal by the library gives 451, so the sending
 * server keeps the message.  A notice that fails never changes the
 * message's result.  A subject line is inserted with the line ends the
 * text already has. */
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "Reporter.h"
#include "cvrex.h"
#include "disposition.h"
#include "email/ListSender.h"
#include "email/settings.h"

using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_INFORMATIONAL;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace cvrex {

std::vector<const char *> orderedRecipients(int count, towho *recipients)
{
    // The list keeps the newest first.
    std::vector<const char *> out;
    for (towho *t = recipients; t && static_cast<int>(out.size()) < count; t = t->next)
        out.push_back(t->who);
    return {out.rbegin(), out.rend()};
}

namespace {

/* setDeadLines - the command deadline and drop-dead time of the delivery. */
void setDeadLines(Email::ListSender &sender, const Email::DateTime &start)
{
    long wait = 360;
    long onward = 150;
    ReadConfig("max-sender-wait", wait, policySettings(), 0, 86400);
    ReadConfig("min-onward-command", onward, policySettings(), 0, 86400);
    sender.setDeadLines(start + static_cast<int>(wait - onward), start + static_cast<int>(wait));
}

/* MTLog - the outcome of one message as an informational event. */
void MTLog(int action, const char *sender, int count, towho *recipients)
{
    std::string list;
    for (const char *r : orderedRecipients(count, recipients)) {
        if (!list.empty())
            list += ",";
        list += r;
    }
    GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_INFORMATIONAL, 1, EVENT_SVC_INFO,
                                        Reason_Unknown, "", nullptr);
    ev.m_PropertyBag.Set(EPROP_STATE, action);
    ev.m_PropertyBag.Set(EPROP_SENDER, sender ? sender : "");
    ev.m_PropertyBag.Set(EPROP_RECIPIENT, list.c_str());
    Reporter::reportEvent(ev);
}

/* deliver2 - a message file: its ".rcp" file, then the library. */
bool deliver2(const char *name, const char *sender, const std::vector<const char *> &to,
              const Email::DateTime &start)
{
    std::string rcp = std::string(name) + ".rcp";
    int fd = ::open(rcp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        GW_EVENT ev =
            Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, 64, 1, static_cast<ReportableEvent>(127),
                                  Reason_OpenError, "deliver2", nullptr);
        Reporter::reportEvent(ev);
        return false;
    }
    bool ok = std::fprintf(f, "%s\n", sender) > 0;
    for (const char *r : to)
        ok = ok && std::fprintf(f, "%s\n", r) > 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        unlink(rcp.c_str());
        return false;
    }
    Email::FileName file(name);
    char dir[4096];
    if (!file.Directory(dir, sizeof dir))
        return false;
    Email::mailscanGlobals::outgoing_mail = Email::FileName(dir);
    Email::MailSender mailer;
    setDeadLines(mailer, start);
    char leaf[201];
    std::snprintf(leaf, sizeof leaf, "%s", file.Leaf());
    return mailer.Send(Email::FileName(leaf));
}

/* deliver3 - a message in memory. */
bool deliver3(const std::string &text, const char *sender, std::vector<const char *> to,
              const Email::DateTime &start)
{
    std::istringstream in(text);
    Email::MailSender mailer;
    setDeadLines(mailer, start);
    return mailer.Send(sender, to.data(), static_cast<int>(to.size()), in);
}

/* spoolShort - the deferred spool lacks the space it must keep free. */
bool spoolShort()
{
    return isDiskSpaceAtCriticalLevel(Email::mailscanGlobals::deferred_mail_path(), minimumDeferredMBSize);
}

/* pastDeadline - the delivery's time is up. */
bool pastDeadline(const Delivery &d)
{
    Email::DateTime now(-1L);
    return !(d.deadline > now);
}

/* lineEnd - the line end the text uses ("\r\n" or "\n"). */
const char *lineEnd(const char *text, size_t size)
{
    const char *lf = static_cast<const char *>(std::memchr(text, '\n', size));
    return lf && lf > text && lf[-1] == '\r' ? "\r\n" : "\n";
}

/* nullSender - the null reverse path, however the session kept it. */
bool nullSender(const char *sender)
{
    return sender[0] == '\0' || sender[1] == '>';
}

/* returnToSender - the cleaned text back to the sender; 254, 255 or 451. */
int returnToSender(const Delivery &d, int scan, std::string &text)
{
    (void)scan;
    if (nullSender(d.sender))
        return 255;
    setSubject(text, d.subjectPrefix);
    if (pastDeadline(d) || !deliver3(text, d.returnSender, {d.sender}, d.start))
        return 451;
    return 254;
}

}  // namespace

void setSubject(std::string &text, const char *prefix)
{
    size_t pos = 0;
    while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') {
        if (strncasecmp(text.c_str() + pos, "subject:", 8) == 0) {
            text.insert(pos + 8, prefix);
            return;
        }
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos)
            break;
        pos = lf + 1;
    }
    char line[128];
    std::snprintf(line, sizeof line, "Subject:%.80s%s", prefix, lineEnd(text.data(), text.size()));
    text.insert(0, line);
}

void setSubjectInFile(const char *file, const char *prefix)
{
    size_t add = std::strlen(prefix);
    if (add == 0)
        return;
    int fd = ::open(file, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    std::string content;
    if (fstat(fd, &st) == 0) {
        content.resize(static_cast<size_t>(st.st_size));
        if (pread(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
            content.clear();
    }
    // The header lines after the first, up to the empty line.
    size_t pos = content.find('\n');
    pos = pos == std::string::npos ? content.size() : pos + 1;
    while (pos < content.size() && content[pos] != '\r' && content[pos] != '\n') {
        if (strncasecmp(content.c_str() + pos, "subject:", 8) == 0) {
            size_t at = pos + 8;
            std::string tail = std::string(prefix) + content.substr(at);
            if (pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(at)) !=
                static_cast<ssize_t>(tail.size()))
                reportWarning(EVENT_SYS_SYSCALL_FAIL, "setSubjectInFile", Reason_WriteError, file);
            break;
        }
        size_t lf = content.find('\n', pos);
        if (lf == std::string::npos)
            break;
        pos = lf + 1;
    }
    close(fd);
}

bool AdminNotice::prep(const char *reason)
{
    if (!mFile.open("admin")) {
        reportWarning(EVENT_SYS_ERROR, "prepAdminFile", Reason_CreateFailed, mFile.name());
        return false;
    }
    FILE *f = mFile.file();
    bool ok = std::fprintf(f, "From: %s\nTo: %s\n", getText(2), badadmin.c_str()) > 0 &&
              std::fprintf(f, "Subject: %s %s\n\n", getText(3), reason) > 0 &&
              std::fprintf(f, "%s\n\n", getText(4)) > 0 && std::fflush(f) == 0;
    if (!ok) {
        reportWarning(EVENT_SYS_SYSCALL_FAIL, "prepAdminFile", Reason_WriteError, mFile.name());
        mFile.Remove();
    }
    return ok;
}

void AdminNotice::explain(const char *text, const char *reason)
{
    if (badadmin.empty())
        return;
    if (!mFile.is_open() && !prep(reason))
        return;
    FILE *f = mFile.file();
    if (std::fprintf(f, "%s\n\n", text) < 0 || std::fflush(f) != 0) {
        reportWarning(EVENT_SYS_SYSCALL_FAIL, "dump2Admin", Reason_WriteError, mFile.name());
        mFile.Remove();
    }
}

void AdminNotice::send(FileReference &spool, const std::string *text, int reason,
                       const Email::DateTime &start)
{
    if (badadmin.empty())
        return;
    if (!mFile.is_open() && !prep(getText(reason)))
        return;
    FILE *f = mFile.file();
    if (text && !text->empty()) {
        if (std::fwrite(text->data(), 1, text->size(), f) != text->size()) {
            reportWarning(EVENT_SYS_SYSCALL_FAIL, "sendadmin", Reason_WriteError, mFile.name());
            mFile.Remove();
            return;
        }
    } else if (spool.is_open()) {
        std::fflush(spool.file());
        std::rewind(spool.file());
        char block[8192];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, spool.file())) > 0) {
            if (std::fwrite(block, 1, n, f) != n) {
                reportWarning(EVENT_SYS_SYSCALL_FAIL, "sendadmin", Reason_WriteError, mFile.name());
                mFile.Remove();
                return;
            }
        }
        if (std::ferror(spool.file())) {
            reportWarning(EVENT_SYS_SYSCALL_FAIL, "sendadmin", Reason_ReadError, mFile.name());
            mFile.Remove();
            return;
        }
    }
    if (std::fflush(f) != 0) {
        reportWarning(EVENT_SYS_SYSCALL_FAIL, "sendadmin", Reason_WriteError, mFile.name());
        mFile.Remove();
        return;
    }
    deliver2(mFile.name(), "<>", {badadmin.c_str()}, start);
    std::string rcp = std::string(mFile.name()) + ".rcp";
    unlink(rcp.c_str());
}

int deliverInMemory(Delivery &d, int scan, int content, std::string *message, std::string &current)
{
    int action = finalAction(d.returnSender, scan, content);
    if (action != 254) {
        if (d.subjectFlag && (scan == 252 || scan == 253))
            setSubject(current, d.subjectPrefix);
        if (action == 0 || action == 252 || action == 253) {
            if (spoolShort() || pastDeadline(d) ||
                !deliver3(current, d.sender, orderedRecipients(d.count, d.recipients), d.start))
                action = 451;
        }
    } else {
        action = returnToSender(d, scan, current);
    }
    return deliverComplete(d, action, message, getText(0), &current);
}

int deliverFromDisk(Delivery &d, int scan, int content, bool changed)
{
    int action = finalAction(d.returnSender, scan, content);
    MessageFiles &f = d.files;
    const char *file = changed ? f.newFile.name() : f.spool.name();
    if (action != 254) {
        if (d.subjectFlag && (scan == 253 || scan == 252)) {
            f.newFile.Close();
            f.spool.Close();
            setSubjectInFile(file, d.subjectPrefix);
        }
        if (action == 0 || action == 252 || action == 253) {
            if (changed)
                f.newFile.Close();  // the library reads the file by its name
            if (spoolShort() || pastDeadline(d) ||
                !deliver2(file, d.sender, orderedRecipients(d.count, d.recipients), d.start))
                action = 451;
            if (changed) {
                std::string rcp = std::string(file) + ".rcp";
                unlink(rcp.c_str());
            }
        }
    } else if (nullSender(d.sender)) {
        action = 255;
    } else {
        std::string text;
        FILE *in = changed ? std::fopen(f.newFile.name(), "re") : nullptr;
        if (in) {
            char block[8192];
            size_t n;
            while ((n = std::fread(block, 1, sizeof block, in)) > 0)
                text.append(block, n);
            bool bad = std::ferror(in);
            std::fclose(in);
            if (bad)
                text.clear();
        }
        action = text.empty() ? 451 : returnToSender(d, scan, text);
    }
    if (!f.spool.is_open() && action != 451)
        f.spool.reopen();
    return deliverComplete(d, action, nullptr, getText(0));
}

int deliverComplete(Delivery &d, int action, std::string *message, const char *reason,
                    const std::string *current)
{
    MTLog(action, d.sender, d.count, d.recipients);
    int result;
    switch (action) {
    case 0:
    case 251:
    case 252:
    case 253:
    case 254:
    case 555:
        result = 0;
        break;
    case 451:
        result = 451;
        break;
    case 452:
        if (!badadmin.empty()) {
            if (!d.files.spool.is_open() && !message && *d.files.spool.name() == '\0')
                d.files.spool.open(d.name, "r");
            d.files.admin.send(d.files.spool, message, 15, d.start);
        }
        result = 452;
        break;
    case 554:
        if (ErrorMode)
            reportWarning(EVENT_CI_FOUND_REJECTED, "deliverComplete", Reason_Unknown, d.name);
        if (!badadmin.empty()) {
            if (!d.files.spool.is_open() && !message)
                d.files.spool.open(d.name, "r");
            d.files.admin.explain(getText(9), reason);
            d.files.admin.send(d.files.spool, current ? current : message, 14, d.start);
        }
        result = 554;
        break;
    default:
        if (ErrorMode)
            reportWarning(EVENT_CI_ERROR, "deliverComplete", Reason_BadValue, d.name);
        result = action;
        break;
    }
    d.files.admin.Remove();
    if (message)
        message->clear();
    d.files.newFile.Remove();
    return result;
}

}  // namespace cvrex
