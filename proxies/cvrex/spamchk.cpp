/* spamchk - the anti-spam and anti-relay decisions of the SMTP daemon:
 * listed spam sources and senders ("spam"), clients allowed to relay
 * ("relay"), DNS block lists ("blackhole"), local recipients
 * ("local-domain") and route characters in them ("route-char").
 *
 * Promises: a "local-domain" line without arguments is a configuration
 * error that is reported and skipped; it never accepts a recipient, so a
 * broken line cannot turn the daemon into an open relay.  A DNS failure
 * counts as "not listed".  No check ever ends the process. */
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Reporter.h"
#include "cvrex.h"
#include "fwall/access.h"
#include "fwall/hostmatch.h"
#include "fwall/log.h"

using evrep::ErrorMode;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::Reason;
using enum evrep::ReportableEvent;
using zozu::RVSendLog;

namespace cvrex {

namespace {

const char *const kLocation = "proxies/cvrex/spamchk";

/* isDeny - a "deny-" line. */
bool isDeny(const cfgrec *r)
{
    // Tests only the CFG_DENY bit; on a line without it, a match ends the search without a denial.
    return (r->flags & fwall::CFG_DENY) != 0;
}

/* ownSection - the program's own lines (without a policy section). */
cfgrec *ownSection()
{
    // Yields proxy_confp only while cfg_usable accepts it, otherwise nullptr.
    return policySettings();
}

/* badLine - the configuration error of a keyword line without arguments. */
void badLine(const cfgrec *r)
{
    // The event depends on ErrorMode, but the log line with the keyword and line number is written
    // every time.
    if (ErrorMode)
        reportConfigError(EVENT_CONFIG_BADCONFIG, kLocation, Reason_NotFound, r->op, nullptr, r->ln);
    fwall::LogEvent(EVNT_CONFIG_BADCONFIG, r->ln, "cfgerr: %s takes at least one argument, line %d", r->op,
                    r->ln);
}

/* ClientName - the client's name, looked up at most once per check. */
class ClientName {
public:
    // With lookupAllowed false, usable() returns false without any lookup.
    explicit ClientName(bool lookupAllowed) : m_allowed(lookupAllowed) {}
    /* usable - whether a name pattern can be tried (looks the name up). */
    bool usable()
    {
        if (!m_allowed)
            return false;
        // The outcome is cached in m_usable, so one object makes at most one reverse lookup
        // however many name patterns try it.
        if (!m_looked) {
            m_looked = true;
            // When inat_addr reports 1 for the client address, no lookup is made and name patterns
            // stay unusable.
            if (fwall::inat_addr(fwall::proxy_riaddr) == 1) {
                m_usable = false;
            } else {
                const char *name = fwall::revmap(fwall::proxy_riaddr);
                // The name found, or "unknown" when revmap gives null, overwrites the shared
                // proxy_rladdr that the caller then matches and reports.
                std::snprintf(fwall::proxy_rladdr, sizeof fwall::proxy_rladdr, "%s", name ? name : "unknown");
                m_usable = strcasecmp(fwall::proxy_rladdr, "unknown") != 0;
            }
        }
        return m_usable;
    }

private:
    bool m_allowed;
    bool m_looked = false;
    bool m_usable = false;
};

}  // namespace

// A null text counts 0; "a%b%c" with '%' gives 2.
int cntchr(const char *text, char c)
{
    int n = 0;
    for (; text && *text; text++)
        n += *text == c;
    return n;
}

char *clearCopy(const char *text)
{
    if (!text)
        return nullptr;
    char *out = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const char *p = text; *p; p++)
        if (*p != '<' && *p != '>')
            *o++ = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    *o = '\0';
    return out;
}

const char *ExtractDomain(const char *address, int)
{
    static char literal[16];
    const char *at = std::strrchr(address, '@');
    const char *domain = at ? at + 1 : address;
    size_t n = std::strlen(domain);
    if (n >= 3 && domain[0] == '[' && domain[n - 1] == ']' && n - 2 <= 15 &&
        std::strspn(domain + 1, "0123456789.") == n - 2) {
        std::memcpy(literal, domain + 1, n - 2);
        literal[n - 2] = '\0';
        return literal;
    }
    return domain;
}

int match_address(const char *pattern, const char *address)
{
    if (std::strcmp(pattern, "*") == 0)
        return 1;
    if (std::strchr(pattern, '@'))
        return fwall::nacasematch(pattern, address) ? 1 : 0;
    return fwall::hostmatch(pattern, ExtractDomain(address, 0));
}

// The first matching pattern decides: a deny line gives CHECK_DENIED, a permit line
// CHECK_PERMITTED for "spam" and CHECK_OK for other kinds. With no match, "spam" gives CHECK_OK
// and any other kind CHECK_NOT_PERMITTED, so an unlisted client may not relay.
int DoSrcSpamChk(const char *kind, bool logFlag)
{
    if (!kind)
        return CHECK_OK;
    bool relay = std::strcmp(kind, "relay") == 0;
    if (relay && std::strcmp(fwall::proxy_rladdr, "localhost") == 0)
        return CHECK_OK;
    ClientName name(strcasecmp(fwall::proxy_rladdr, "unknown") != 0);
    bool lastWasName = false;
    for (cfgrec *r = fwall::cfg_get(kind, ownSection()); r; r = fwall::cfg_next(kind, r)) {
        if (r->argc == 0) {
            badLine(r);
            continue;
        }
        // An argument beginning with '-' ends the line's patterns; those after it are never tried.
        for (int i = 0; i < r->argc && r->argv[i][0] != '-'; i++) {
            const char *pattern = r->argv[i];
            const char *matched;
            // lastWasName records whether the last pattern tried was a name, so the no-match
            // report shows the name or the address to match.
            if (fwall::is_numeric_pattern(pattern)) {
                lastWasName = false;
                matched = fwall::proxy_riaddr;
            } else {
                if (!name.usable()) {
                    lastWasName = false;
                    continue;
                }
                lastWasName = true;
                matched = fwall::proxy_rladdr;
            }
            if (fwall::hostmatch(pattern, matched) == 0)
                continue;
            if (isDeny(r)) {
                if (logFlag)
                    reportDetection(EVENT_CI_SPAM_FOUND, GW_ACTION_ACCESSDENIED, kind, pattern, matched,
                                    nullptr);
                return CHECK_DENIED;
            }
            return std::strcmp(kind, "spam") == 0 ? CHECK_PERMITTED : CHECK_OK;
        }
    }
    if (std::strcmp(kind, "spam") == 0)
        return CHECK_OK;
    if (logFlag)
        reportDetection(EVENT_CI_SPAM_FOUND, GW_ACTION_ACCESSDENIED, kind, kind,
                        lastWasName ? fwall::proxy_rladdr : fwall::proxy_riaddr, nullptr);
    return CHECK_NOT_PERMITTED;
}

// Applies the same first-match rule to the "spam" lines, matched against the cleared sender; no
// match gives CHECK_OK, and a denial is reported with the sender as given.
int DoFrmSpamChk(const char *sender, bool logFlag)
{
    if (!sender || !*sender)
        return CHECK_OK;
    std::unique_ptr<char, decltype(&std::free)> copy(clearCopy(sender), &std::free);
    // A null sender "<>" clears to an empty string and passes unchecked.
    if (!copy || !*copy)
        return CHECK_OK;
    for (cfgrec *r = fwall::cfg_get("spam", ownSection()); r; r = fwall::cfg_next("spam", r)) {
        if (r->argc == 0) {
            badLine(r);
            continue;
        }
        for (int i = 0; i < r->argc && r->argv[i][0] != '-'; i++) {
            if (match_address(r->argv[i], copy.get()) <= 0)
                continue;
            if (isDeny(r)) {
                if (logFlag)
                    reportDetection(EVENT_CI_SPAM_FOUND, GW_ACTION_ACCESSDENIED, "deny-spam", r->argv[i],
                                    fwall::proxy_riaddr, sender);
                return CHECK_DENIED;
            }
            return CHECK_PERMITTED;
        }
    }
    return CHECK_OK;
}

std::string RBL_queryName(const char *address, const char *zone)
{
    // The address's groups from the last to the first, each followed by a
    // dot, then the zone; 511 characters at most.
    std::string a = address ? address : "";
    std::string out;
    size_t end = a.size();
    for (;;) {
        // The end == 0 guard keeps end - 1 from wrapping for an empty address or one with a
        // leading dot.
        size_t dot = end == 0 ? std::string::npos : a.rfind('.', end - 1);
        size_t start = dot == std::string::npos ? 0 : dot + 1;
        out.append(a, start, end - start).push_back('.');
        if (dot == std::string::npos)
            break;
        end = dot;
    }
    out += zone ? zone : "";
    if (out.size() > 511)
        out.resize(511);
    return out;
}

bool RBL_check(const char *address, const char *zone)
{
    std::string name = RBL_queryName(address, zone);
    unsigned char answer[512];
    // Any answer of positive length means listed; -1 from any DNS failure counts as not listed.
    int n = res_query(name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
    return n > 0;
}

// Every argument of every blackhole line is a zone, with no '-' cut-off; the first zone listing
// the address denies, and lines without arguments are skipped.
int DoRBLSpamChk(const char *address, bool logFlag)
{
    for (cfgrec *r = fwall::cfg_get("blackhole", ownSection()); r; r = fwall::cfg_next("blackhole", r)) {
        if (r->argc == 0) {
            if (ErrorMode)
                RVSendLog(EVNT_CONFIG_NODATA, "'blackhole' takes at least one argument");
            continue;
        }
        for (int i = 0; i < r->argc; i++) {
            if (RBL_check(address, r->argv[i])) {
                if (logFlag)
                    reportDetection(EVENT_CI_SPAM_FOUND, GW_ACTION_ACCESSDENIED, "blackhole", r->argv[i],
                                    address, nullptr);
                return CHECK_DENIED;
            }
        }
    }
    return CHECK_OK;
}

int CheckLocal(const char *recipient, cfgrec *settings, bool logFlag)
{
    const char *at = recipient ? std::strrchr(recipient, '@') : nullptr;
    if (!at)
        return CHECK_OK;
    if (!fwall::cfg_get("route-char", settings))
        return CHECK_OK;
    std::string local(recipient, static_cast<size_t>(at - recipient));
    for (cfgrec *r = fwall::cfg_get("route-char", settings); r; r = fwall::cfg_next("route-char", r)) {
        if (r->argc == 0) {
            if (ErrorMode)
                RVSendLog(EVNT_CONFIG_NODATA, "route-char must have at least 1 parameter");
            // A route-char line without arguments ends the whole check with CHECK_OK.
            return CHECK_OK;
        }
        for (int i = 0; i < r->argc; i++) {
            if (!fwall::nacasematch(r->argv[i], local.c_str()))
                continue;
            if (isDeny(r)) {
                if (logFlag)
                    reportDetection(EVENT_DENIED_OP_USER, GW_ACTION_ACCESSDENIED, "deny-route-char",
                                    r->argv[i], recipient, nullptr);
                return CHECK_ROUTE_CHAR;
            }
            return CHECK_OK;
        }
    }
    return CHECK_OK;
}

// Without local-domain lines every recipient passes. Otherwise the first deciding pattern wins: a
// recipient match defers to CheckLocal, and a numeric or name pattern matching the client gives
// CHECK_OK. A result that is still a refusal is then put to the relay lines.
int CheckRelay(const char *recipient, const char *sender, cfgrec *settings, bool logFlag)
{
    (void)sender;
    std::unique_ptr<char, decltype(&std::free)> rcpt(clearCopy(recipient), &std::free);
    // A null recipient or a failed copy returns CHECK_ROUTE_CHAR without consulting the relay
    // lines.
    if (!rcpt)
        return CHECK_ROUTE_CHAR;
    // A client name of "unknown" or "nodnsquery" turns off name patterns, and with them every
    // reverse lookup.
    bool nameAllowed =
        strcasecmp(fwall::proxy_rladdr, "unknown") != 0 && strcasecmp(fwall::proxy_rladdr, "nodnsquery") != 0;
    if (!fwall::cfg_get("local-domain", settings))
        return CHECK_OK;
    int result = CHECK_NOT_PERMITTED;
    bool decided = false;
    int namePatterns = 0;
    bool nameUsable = false;
    for (cfgrec *r = fwall::cfg_get("local-domain", settings); r && !decided;
         r = fwall::cfg_next("local-domain", r)) {
        if (r->argc == 0) {
            // An empty line would accept every recipient: skip it.
            badLine(r);
            continue;
        }
        for (int i = 0; i < r->argc && !decided; i++) {
            const char *pattern = r->argv[i];
            if (match_address(pattern, rcpt.get()) > 0) {
                result = CheckLocal(rcpt.get(), settings, logFlag);
                decided = true;
            } else if (fwall::is_numeric_pattern(pattern)) {
                if (fwall::hostmatch(pattern, fwall::proxy_riaddr) > 0) {
                    result = CHECK_OK;
                    decided = true;
                }
            } else if (nameAllowed) {
                if (namePatterns++ == 0) {
                    // Only the first name pattern looks the client up, and the name found
                    // overwrites proxy_rladdr for later checks.
                    const char *name = fwall::inat_addr(fwall::proxy_riaddr) == 1
                                           ? "unknown"
                                           : fwall::revmap(fwall::proxy_riaddr);
                    // The pointer test skips the copy when revmap returned proxy_rladdr itself.
                    if (name && name != fwall::proxy_rladdr)
                        std::snprintf(fwall::proxy_rladdr, sizeof fwall::proxy_rladdr, "%s", name);
                    nameUsable = strcasecmp(fwall::proxy_rladdr, "unknown") != 0;
                } else {
                    nameUsable = true;
                }
                if (nameUsable && fwall::hostmatch(pattern, fwall::proxy_rladdr) > 0) {
                    result = CHECK_OK;
                    decided = true;
                }
            }
        }
    }
    if (result == CHECK_NOT_PERMITTED || result == CHECK_ROUTE_CHAR) {
        // A permit relay line overrides both refusals; a plain relay refusal is reported even when
        // logFlag is false.
        if (DoSrcSpamChk("relay", logFlag) == CHECK_OK)
            result = CHECK_OK;
        else if (result == CHECK_NOT_PERMITTED)
            reportDetection(EVENT_DENIED_SVC, GW_ACTION_ACCESSDENIED, "relay", "relay", fwall::proxy_riaddr,
                            recipient);
    }
    return result;
}

}  // namespace cvrex
