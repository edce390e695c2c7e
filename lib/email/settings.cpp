/* settings - the mail transport settings (see email/settings.h). */
#include "email/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Reporter.h"
#include "email/Routing.h"
#include "fwall/log.h"
#include "getlocation.h"

using evrep::ReportingMode;

namespace Email {

// The numeric and boolean defaults below are the same values initialise passes as defaults, so an
// absent or malformed key leaves those settings as they start here.
long mailscanGlobals::DATA_initiation_interval = 60;
long mailscanGlobals::DATA_send_interval = 30;
long mailscanGlobals::DATA_final_interval = 200;
long mailscanGlobals::RCPT_command_interval = 60;
long mailscanGlobals::MAIL_command_interval = 60;
long mailscanGlobals::initial_220_interval = 60;
long mailscanGlobals::retry_max_interval = 400000;
long mailscanGlobals::retry_min_interval = 2000;
long mailscanGlobals::max_addr_per_host = 2;
long mailscanGlobals::max_addr_to_try = 10;
long mailscanGlobals::max_returned_line_count = 12000;
long mailscanGlobals::directSendSizeLimit = 0;
long mailscanGlobals::directSendRecipientLimit = 1;
bool mailscanGlobals::mailLogEnable = true;
bool mailscanGlobals::dnsEnable = true;
long mailscanGlobals::mailSendPort = 25;
long mailscanGlobals::mailReadPort = 25;
bool mailscanGlobals::TransportLogging = false;
const char *mailscanGlobals::brackwellAdmin = "";
// These two spool defaults are used as written; the values initialise sets also pass through
// logclient::location.
FileName mailscanGlobals::deferred_mail_path("/var/spool/deferred/");
FileName mailscanGlobals::outgoing_mail("/var/spool/vrex/");
const char *mailscanGlobals::defaultDomain = "";
const char **mailscanGlobals::direct_send_internal_domain = nullptr;
const char *mailscanGlobals::CONFIGURATION_mailscan_version = "prototype";
const char *mailscanGlobals::allow_nonrfc_domain = "no";

namespace {

// Seconds in a day: the upper bound of every SMTP step time-out, so each can be set from 1 second
// up to one day.
constexpr long DAY = 86400;

/* one_value - the record of name when it has exactly one value; a record
 * with another count is reported and counts as absent. */
cfgrec *one_value(const char *name, cfgrec *config)
{
    // cfg_get gives null for an absent key; a record with zero or several values is logged with
    // its line number and also counts as absent. For example, "smtp-data-timeout 30 60" has argc
    // 2, so the caller falls back to its default of 60.
    cfgrec *cf = fwall::cfg_get(name, config);
    if (cf && cf->argc != 1) {
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, cf->ln, "cfgerr: %s takes one value, not %d, line %d", name,
                        cf->argc, cf->ln);
        return nullptr;
    }
    return cf;
}

}  // namespace

// Hands back the same pointer, not a duplicate, so every text setting points into the
// configuration records.
const char *copy(const char *text)
{
    return text;
}

long intParam(const char *name, cfgrec *config, long defValue, long lo, long hi)
{
    cfgrec *cf = one_value(name, config);
    if (!cf)
        return defValue;
    const char *text = cf->argv[0];
    // strtol sets ERANGE on overflow but never clears errno, so without this reset a stale errno
    // from an earlier call would reject a good value.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Rejects empty text (end == text), trailing characters ("60s" stops at 's'), overflow and
    // values outside lo..hi. For example, "0" for smtp-data-timeout is below lo = 1, so it is
    // logged and 60 is returned.
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) {
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, cf->ln,
                        "cfgerr: bad value %s for %s (%ld to %ld), line %d; using %ld", text, name, lo, hi,
                        cf->ln, defValue);
        return defValue;
    }
    return v;
}

bool boolParam(const char *name, cfgrec *config, bool defValue)
{
    cfgrec *cf = fwall::cfg_get(name, config);
    if (!cf)
        return defValue;
    // A key written with no value reads as off rather than as the default, so a bare "use-dns"
    // line turns DNS off.
    if (cf->argc == 0)
        return false;
    if (cf->argc != 1) {
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, cf->ln, "cfgerr: %s takes one value, not %d, line %d", name,
                        cf->argc, cf->ln);
        return defValue;
    }
    const char *v = cf->argv[0];
    // The on words are compared without regard to case; "1" and "*" only match exactly.
    for (const char *on : {"on", "y", "yes", "t", "true"})
        if (strcasecmp(v, on) == 0)
            return true;
    if (std::strcmp(v, "1") == 0 || std::strcmp(v, "*") == 0)
        return true;
    // Every other value reads as off; a word that is in neither list, such as "maybe", is logged
    // but is still off, not the default.
    bool knownOff = false;
    for (const char *off : {"off", "n", "no", "f", "false", "0"})
        if (strcasecmp(v, off) == 0)
            knownOff = true;
    if (!knownOff)
        fwall::LogEvent(EVNT_CONFIG_BADCONFIG, cf->ln, "cfgerr: %s value %s read as off, line %d", name, v,
                        cf->ln);
    return false;
}

void charParam(const char *&global, const char *name, cfgrec *config, const char *defValue)
{
    cfgrec *cf = one_value(name, config);
    global = cf ? copy(cf->argv[0]) : defValue;
}

void charsParam(const char **&global, const char *name, cfgrec *config)
{
    // The old array is freed first, so a second initialise does not keep it; an absent key or one
    // with no values leaves the setting null.
    delete[] global;
    global = nullptr;
    cfgrec *cf = fwall::cfg_get(name, config);
    if (!cf || cf->argc < 1)
        return;
    // One slot per value plus a null terminator, so three domains take four slots.
    global = new const char *[static_cast<size_t>(cf->argc) + 1];
    for (int i = 0; i < cf->argc; i++)
        global[i] = copy(cf->argv[i]);
    global[cf->argc] = nullptr;
}

FileName fileParam(const char *name, cfgrec *config, const char *defValue)
{
    cfgrec *cf = one_value(name, config);
    return FileName(cf ? cf->argv[0] : defValue);
}

void mailscanGlobals::initialise(cfgrec *config)
{
    // Time-outs lie in 1..DAY. The deferral, count and size keys take 0..LONG_MAX, so a negative
    // value falls back to the default.
    DATA_initiation_interval = intParam("smtp-data-timeout", config, 60, 1, DAY);
    DATA_send_interval = intParam("smtp-send-timeout", config, 30, 1, DAY);
    DATA_final_interval = intParam("smtp-final-timeout", config, 200, 1, DAY);
    RCPT_command_interval = intParam("smtp-rcpt-timeout", config, 60, 1, DAY);
    MAIL_command_interval = intParam("smtp-mail-timeout", config, 60, 1, DAY);
    initial_220_interval = intParam("smtp-connect-timeout", config, 60, 1, DAY);
    retry_max_interval = intParam("smtp-max-deferral", config, 400000);
    retry_min_interval = intParam("smtp-min-deferral", config, 2000);
    // Both address counts are capped at IPaddressList::capacity, the most addresses one list
    // holds.
    max_addr_per_host = intParam("max-addr-per-host", config, 2, 1, IPaddressList::capacity);
    max_addr_to_try = intParam("max-addr-to-try", config, 10, 1, IPaddressList::capacity);
    max_returned_line_count = intParam("max-returned-line-count", config, 12000);
    directSendSizeLimit = intParam("smtp-direct-size-limit", config, 0);
    directSendRecipientLimit = intParam("smtp-direct-recipient-limit", config, 1);
    mailLogEnable = boolParam("mail-log", config, true);
    dnsEnable = boolParam("use-dns", config, true);
    mailSendPort = intParam("send-port", config, 25, 1, 65535);
    mailReadPort = intParam("bind-port", config, 25, 1, 65535);
    TransportLogging = boolParam("transport-log", config, false);
    charParam(brackwellAdmin, "badadmin", config, "");
    // The spools lie below the installation directory, like every path.
    deferred_mail_path = FileName(
        logclient::location(fileParam("deferred-directory", config, "/var/spool/deferred/")()).c_str());
    outgoing_mail =
        FileName(logclient::location(fileParam("directory", config, "/var/spool/vrex/")()).c_str());
    charParam(defaultDomain, "default-domain", config, "");
    charsParam(direct_send_internal_domain, "direct-send-domains", config);
    // Always set to this text; no key changes it.
    CONFIGURATION_mailscan_version = "prototype";
    charParam(allow_nonrfc_domain, "allow-nonrfc-domain", config, "no");
    // An upper bound of INT_MAX keeps the long value within int before the cast; 0 is allowed.
    HostList::BlackL.SetTimeout(
        static_cast<int>(intParam("smtp-blacklist-timeout", config, 180, 0, INT_MAX)));
    // The reporter's mode flag is set to 1 or 0 from "reporting-mode", off when absent.
    ReportingMode = boolParam("reporting-mode", config, false) ? 1 : 0;
}

}  // namespace Email
