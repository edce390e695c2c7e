/* deliver - hand an accepted message to the mail transport library.
 *
 * This version passes every message on as it was received: the message
 * scan and its disposition are not part of the daemon yet, and start-up
 * refuses a table that turns scanning on.  A message in memory goes to the
 * library as text; one spooled during DATA goes as its file with a ".rcp"
 * file beside it.  The library delivers it at once or puts it into the
 * deferred spool before it answers.
 *
 * Promises: a message is answered as accepted only when the library has
 * delivered it or stored it safely; a deferred spool short of space, a
 * passed deadline or a refusal by the library gives 451, so the sending
 * server keeps the message. */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "Reporter.h"
#include "cvrex.h"
#include "email/ListSender.h"
#include "email/settings.h"

namespace cvrex {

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
    int i = 0;
    for (towho *t = recipients; t && i < count; t = t->next, i++) {
        if (!list.empty())
            list += ",";
        list += t->who;
    }
    GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_INFORMATIONAL, 1, EVENT_SVC_INFO,
                                        Reason_Unknown, "", nullptr);
    ev.m_PropertyBag.Set(EPROP_STATE, action);
    ev.m_PropertyBag.Set(EPROP_SENDER, sender ? sender : "");
    ev.m_PropertyBag.Set(EPROP_RECIPIENT, list.c_str());
    Reporter::reportEvent(ev);
}

/* ordered - the recipients in the order they were given (the list keeps
 * the newest first). */
std::vector<const char *> ordered(int count, towho *recipients)
{
    std::vector<const char *> out;
    for (towho *t = recipients; t && static_cast<int>(out.size()) < count; t = t->next)
        out.push_back(t->who);
    return {out.rbegin(), out.rend()};
}

/* deliver2 - a spooled message: its ".rcp" file, then the library. */
bool deliver2(const char *name, const char *sender, int count, towho *recipients, const Email::DateTime &start)
{
    std::string rcp = std::string(name) + ".rcp";
    int fd = ::open(rcp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, 64, 1, static_cast<ReportableEvent>(127),
                                            Reason_OpenError, "deliver2", nullptr);
        Reporter::reportEvent(ev);
        return false;
    }
    bool ok = std::fprintf(f, "%s\n", sender) > 0;
    for (const char *r : ordered(count, recipients))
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
bool deliver3(const std::string &text, const char *sender, int count, towho *recipients,
              const Email::DateTime &start)
{
    std::vector<const char *> to = ordered(count, recipients);
    std::istringstream in(text);
    Email::MailSender mailer;
    setDeadLines(mailer, start);
    return mailer.Send(sender, to.data(), static_cast<int>(to.size()), in);
}

}  // namespace

int deliver(const char *name, std::string *text, const char *sender, int count, towho *recipients,
            const char *, const char *)
{
    Email::DateTime start(-1L);
    long wait = 360;
    ReadConfig("max-sender-wait", wait, policySettings(), 0, 86400);
    Email::DateTime deadline = start + static_cast<int>(wait);
    int action = 0;
    Email::DateTime now(-1L);
    if (isDiskSpaceAtCriticalLevel(Email::mailscanGlobals::deferred_mail_path(), minimumDeferredMBSize) ||
        !(deadline > now)) {
        action = 451;
    } else if (text) {
        if (!deliver3(*text, sender, count, recipients, start))
            action = 451;
    } else if (!deliver2(name, sender, count, recipients, start)) {
        action = 451;
    }
    MTLog(action, sender, count, recipients);
    if (text)
        text->clear();
    return action;
}

}  // namespace cvrex
