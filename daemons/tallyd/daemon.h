/* daemon - the log daemon's start-up pieces: options, the mailer command,
 * its own status and error records, and the receiving socket.
 *
 * Promises: the socket is reachable by its owner and one group only (mode
 * 0660), so other local users cannot forge records or, through the mail
 * output, mail; a failure to set anything up is reported with its reason.
 * Refuses: unknown options and stray arguments (usage, status 1). */
#ifndef TALLYD_DAEMON_H
#define TALLYD_DAEMON_H

#include <sys/types.h>

#include <string>

#include "DaemonMsg.h"
#include "processors.h"

namespace tallyd {

struct TallydOptions {
    int debug = 0;
    std::string rulesFile;   // -f
    std::string mailer;      // -m; empty: from the zazazed-table
    std::string pidFile;     // -p
    std::string socketPath;  // -s
    std::string group;       // -g; empty: the daemon's own group
};

/* tallyd_usage - the usage text. */
std::string tallyd_usage();
/* parse_options - the command line; false on an unknown option or a stray
 * argument. */
bool parse_options(int argc, char **argv, TallydOptions &options);
/* mailer_from_table - the mailer named by the SMTP daemon's "sendmail"
 * line of the zazazed-table at path, followed by " -t"; "" when none. */
std::string mailer_from_table(const std::string &path);
/* default_mailer - the mailer when "-m" is not given. */
std::string default_mailer();
/* tallyd_record - a record of the daemon's own: event, text, now. */
DaemonMsg tallyd_record(EVENT_T event, const std::string &text);
/* open_tally_socket - bind the datagram socket at path, mode 0660, group
 * gid (or unchanged when gid is -1); the descriptor, or -1 with errno. */
int open_tally_socket(const std::string &path, gid_t gid);

}  // namespace tallyd

#endif
