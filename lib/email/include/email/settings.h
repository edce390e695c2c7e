/* settings - the process-wide settings of the mail transport library.
 *
 * mailscanGlobals holds them as static members with their defaults until
 * initialise reads the program's zazazed-table lines.
 *
 * Promises: a malformed setting (wrong number of values, a value that is
 * not a whole number in range) is reported with its line number and the
 * setting keeps its default; it never ends the program, so one bad line
 * cannot stop the SMTP daemon or the event dispatcher.
 * The text settings point into the configuration records, which must stay
 * allocated while the settings are used. */
#ifndef EMAIL_SETTINGS_H
#define EMAIL_SETTINGS_H

#include <climits>

#include "email/FileName.h"
#include "fwall/cfg.h"

namespace Email {

using fwall::cfgrec;

class mailscanGlobals {
public:
    mailscanGlobals() = delete;
    /* initialise - every setting from config. */
    static void initialise(cfgrec *config);

    static long DATA_initiation_interval;
    static long DATA_send_interval;
    static long DATA_final_interval;
    static long RCPT_command_interval;
    static long MAIL_command_interval;
    static long initial_220_interval;
    static long retry_max_interval;
    static long retry_min_interval;
    static long max_addr_per_host;
    static long max_addr_to_try;
    static long max_returned_line_count;
    static long directSendSizeLimit;
    static long directSendRecipientLimit;
    static bool mailLogEnable;
    static bool dnsEnable;
    static long mailSendPort;
    static long mailReadPort;
    static bool TransportLogging;
    static const char *brackwellAdmin;
    static FileName deferred_mail_path;
    static FileName outgoing_mail;
    static const char *defaultDomain;
    static const char **direct_send_internal_domain;
    static const char *CONFIGURATION_mailscan_version;
    static const char *allow_nonrfc_domain;
};

/* The readers: absent keys give the default; malformed ones are reported
 * and give the default too. */
long intParam(const char *name, cfgrec *config, long defValue, long lo = 0, long hi = LONG_MAX);
bool boolParam(const char *name, cfgrec *config, bool defValue);
void charParam(const char *&global, const char *name, cfgrec *config, const char *defValue);
void charsParam(const char **&global, const char *name, cfgrec *config);
FileName fileParam(const char *name, cfgrec *config, const char *defValue);
const char *copy(const char *text);

}  // namespace Email

#endif
