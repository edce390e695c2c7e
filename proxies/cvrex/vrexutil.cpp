/* vrexutil - the SMTP daemon's settings readers, event raisers, reply and
 * text tables and reply writers.
 *
 * Settings are read strictly: a number is read whole and checked against
 * its range; a bad value is reported (event 11502 and a "cfgerr:" log line
 * with the setting, the value and the line) and the caller refuses it.
 * Replies go to standard output as one line each and are flushed at once,
 * since the client waits for every reply before its next command. */
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Reporter.h"
#include "cvrex.h"
#include "fwall/daemon.h"
#include "fwall/log.h"
#include "getlocation.h"

using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_ACTION_TAKEN;
using evrep::GW_DETECTION;
using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::GW_WARNING;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace cvrex {

// Callers get nullptr while cfg_usable rejects proxy_confp, and every reader here then falls back
// to no settings.
cfgrec *policySettings()
{
    // The policy section in force is attached behind the program's lines.
    return fwall::cfg_usable(fwall::proxy_confp) ? fwall::proxy_confp : nullptr;
}

namespace {

/* configError - event and log line of a bad setting. */
void configError(Reason reason, const char *key, const char *value, int line, const char *what)
{
    reportConfigError(EVENT_CONFIG_BADCONFIG, "proxies/cvrex/vrexutil", reason, key, value, line);
    fwall::LogEvent(EVNT_CONFIG_BADCONFIG, line, "cfgerr: %s %s for %s, line %d", what,
                    value ? value : "(none)", key, line);
}

}  // namespace

// Only the first line for key is read. No settings or no such line gives nullptr, and the caller
// keeps its default, while a line with two or more values or none is reported and ends the process
// with cvrex_exit(1).
cfgrec *ReadUniqueConfig(const char *key, cfgrec *settings)
{
    cfgrec *r = settings ? fwall::cfg_get(key, settings) : nullptr;
    if (!r)
        return nullptr;
    if (r->argc > 1) {
        configError(Reason_ArgCount, key, r->argv[0], r->ln, "more than one value beginning");
        cvrex_exit(1);
    }
    if (r->argc < 1) {
        configError(Reason_NotFound, key, nullptr, r->ln, "no value");
        cvrex_exit(1);
    }
    return r;
}

bool ReadConfig(const char *key, std::string &value, cfgrec *settings)
{
    // Always returns true: a missing key keeps the old value, and a bad line has already ended the
    // process.
    if (cfgrec *r = ReadUniqueConfig(key, settings))
        value = r->argv[0];
    return true;
}

// The whole text must be a base-10 number within [lo, hi]: "12abc" stops strtol at 'a' and is
// refused, and an overflowing value sets ERANGE. A refused value is reported, returns false and
// leaves value unchanged.
bool ReadConfig(const char *key, long &value, cfgrec *settings, long lo, long hi)
{
    cfgrec *r = ReadUniqueConfig(key, settings);
    if (!r)
        return true;
    const char *text = r->argv[0];
    // strtol sets errno only on failure, so errno is cleared first to tell a stale error from a
    // new one.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        configError(Reason_BadValue, key, text, r->ln, "bad value");
        return false;
    }
    value = v;
    return true;
}

bool isTrue(const char *text)
{
    // Words match case-insensitively, so "Y" and "TRUE" count; null and any other text, such as
    // "enabled", are false.
    static const char *const words[] = {"on", "y", "yes", "t", "true", "1", "*"};
    for (const char *w : words)
        if (text && strcasecmp(text, w) == 0)
            return true;
    return false;
}

bool ReadConfig(const char *key, bool &value, cfgrec *settings)
{
    // A value outside the word list silently becomes false rather than an error.
    if (cfgrec *r = ReadUniqueConfig(key, settings))
        value = isTrue(r->argv[0]);
    return true;
}

// Needs exactly one argument. Otherwise, or when the file cannot be opened or reads as empty, the
// result is nullptr; an unreadable file also gets a log line and, under ErrorMode, a warning.
std::unique_ptr<std::string> getFileFromConfig(const char *key, cfgrec *settings)
{
    cfgrec *r = settings ? fwall::cfg_get(key, settings) : nullptr;
    if (!r || r->argc != 1)
        return nullptr;
    // Configuration files lie below the installation directory.
    char *path = r->argv[0][0] == '/' ? getlocation(r->argv[0]) : strdup(r->argv[0]);
    if (!path) {
        reportWarning(EVENT_SYS_NOMEMORY, "getFileFromConfig", Reason_Unknown, nullptr);
        return nullptr;
    }
    // The mode "re" opens for reading with close-on-exec, a glibc mode flag.
    FILE *f = std::fopen(path, "re");
    auto text = std::make_unique<std::string>();
    if (f) {
        char buf[10240];
        // A single fread keeps at most the first 10240 bytes; a longer file is cut silently.
        size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        text->assign(buf, n);
    }
    if (!f || text->empty()) {
        if (ErrorMode)
            reportWarning(EVENT_CONN_READ_ERROR, "getFileFromConfig", Reason_ReadError, path);
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: cannot read %s for %s, line %d", path, key,
                        r->ln);
        std::free(path);
        return nullptr;
    }
    std::free(path);
    return text;
}

/* ---- events ---- */

void reportWarning(ReportableEvent event, const char *location, Reason reason, const char *text)
{
    GW_EVENT ev =
        Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, 2, event, reason, location, nullptr);
    // text is optional and, when given, is stored as the event's file-name property.
    if (text)
        ev.m_PropertyBag.Set(EPROP_FILENAME, text);
    Reporter::reportEvent(ev);
}

void reportConfigError(ReportableEvent event, const char *location, Reason reason, const char *key,
                       const char *value, int line)
{
    GW_EVENT ev =
        Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, 2, event, reason, location, nullptr);
    // Only the fields given are set; a line of 0 counts as absent.
    if (key)
        ev.m_PropertyBag.Set(EPROP_IDENTITY, key);
    if (value)
        ev.m_PropertyBag.Set(EPROP_ATTRIBUTE, value);
    if (line)
        ev.m_PropertyBag.Set(EPROP_LINE_NUMBER, line);
    Reporter::reportEvent(ev);
}

void reportDetection(ReportableEvent event, GW_ACTION_TAKEN action, const char *ruleType, const char *rule,
                     const char *object, const char *user)
{
    // With DetectionMode 0, detections are dropped here, whatever logFlag the caller passed.
    if (!DetectionMode)
        return;
    GW_EVENT ev =
        Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, GW_DETECTION, 1, event, Reason_Null, "", nullptr);
    GW_SCAN_CONTEXT *sc = ev.getScanContext();
    sc->m_ActionTaken = action;
    sc->setScanRuleType(ruleType);
    sc->setScanRule(rule);
    sc->setScannedObject(object);
    sc->setUser(user);
    Reporter::reportEvent(ev);
}

/* ---- tables ---- */

namespace {

// Indexed by the R_ reply ids, so the order must follow those constants; the tests find R_READY's
// text at the first entry and R_FORMAT_ERROR's at the last.
const char *const kReplies[R_REPLY_COUNT] = {
    "/SMTP Ready.",
    "Closing connection",
    "Requested mail action okay, completed.",
    "Sender OK",
    "Mail accepted",
    "Nuisance mail action accept & drop.",
    "Cannot VRFY user (no local users), but will take messages for this user and attempt to deliver.",
    "Enter mail, end with \".\" on a line by itself",
    "out of memory",
    "Transmission channel timeout",
    "Transmission channel failure",
    "Service not available, closing transmission channel",
    "Transaction failed: system error, closing connection",
    "System problem",
    "System problem: retry later",
    "too many recipients",
    "Command unrecognized",
    "Syntax error: Line too long",
    "Syntax error",
    "Syntax error empty from",
    "Syntax error in FROM address",
    "need MAIL From: first.",
    "Syntax error - empty address",
    "Syntax error - missing To: field",
    "Syntax error - badly formatted address",
    "Command not implemented, no local users.",
    "need RCPT first.",
    "Relaying denied",
    "Denied by policy.",
    "Contaminated and denied by policy. No return-path to notify",
    "Message exceeds permitted size",
    "Too many hops",
    "Transaction failed: message format error",
};

// Indexed by number, with entry 1 being the bounce-subject prefix that main installs; the table's
// size comes from its initializer, so getText's bound follows any added entry.
const char *const kTexts[] = {
    "",
    " Returned due to virus; Was:",
    "root",
    "Mail delivery failure:",
    "The Brackwell r620 Appliance (R) SMTP proxy had a problem processing a message",
    "mimeChecker had a problem parsing the message",
    "illegal address format",
    "failed to allocate necessary memory",
    "invalid mimeChecker return code",
    "Message format error - refused and discarded",
    "Quarantined due to failing content scan",
    "Message fails content scan",
    "Virus found",
    "Failed to remove virus from message",
    "Message format error - refused and discarded",
    "System problem - scanning file on disc",
    "UnknownSender",
    "----- WARNING: Message  Blocked By Brackwell r620 Appliance (R) -----",
    "INFORMATION",
    "WARNING",
    "ERROR",
    "FATAL ERROR",
    "<BAD LEVEL>",
    "caught %d signal",
    "caught %s signal",
    "caught %d signal after %d in %s",
    "caught %s signal after %d in %s",
    "Usage: %s [-as <name>] [-h | --help] <file> <sender> <recipient>...\n",
    "-as requires an argument",
    "unknown argument",
    "Usage: %s [ -as <name> ] [ -now ] [ -h | --help]\n",
};

/* flushOut - flush standard output; whether it worked. */
bool flushOut()
{
    // Checks both the flush and stdout's sticky error flag, which main clears with clearerr at the
    // start of each pass.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

const char *replyText(int reply)
{
    // Out-of-range indices give the empty string, never null, so callers can print the result
    // directly.
    return reply >= 0 && reply < R_REPLY_COUNT ? kReplies[reply] : "";
}

const char *getText(int text)
{
    return text >= 0 && text < static_cast<int>(sizeof kTexts / sizeof kTexts[0]) ? kTexts[text] : "";
}

bool logReply(int code, int reply, const char *location, ReportableEvent event, Reason reason)
{
    // No event is raised for EVENT_OTHER_OK or while ErrorMode is 0; the reply is written either
    // way.
    if (event != EVENT_OTHER_OK && ErrorMode)
        reportWarning(event, location, reason, nullptr);
    // One CRLF-ended line: code 500 with the "Command unrecognized" entry gives "500 Command
    // unrecognized\r\n"; the result tells whether the flush worked.
    std::printf("%d %s\r\n", code, replyText(reply));
    return flushOut();
}

bool argReply(int code, int reply, const char *argument)
{
    // The argument comes between the code and the text: main's spool guard writes 451, the host
    // name, then the reply text.
    std::printf("%d %s %s\r\n", code, argument, replyText(reply));
    return flushOut();
}

bool arg2Reply(int code, int reply, const char *argument1, const char *argument2)
{
    // argument2 is joined to the reply text with no space between them, while argument1 is set off
    // by spaces.
    std::printf("%d %s %s%s\r\n", code, argument1, argument2, replyText(reply));
    return flushOut();
}

}  // namespace cvrex
