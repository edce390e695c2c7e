/* vrex - the SMTP daemon's main: start-up, then the loop of a serving
 * process over its connections (see process.cpp for the set-up). */
#include <unistd.h>

#include <cstdio>

#include "Reporter.h"
#include "cvrex.h"
#include "email/ExtSocket.h"
#include "email/settings.h"
#include "fwall/access.h"
#include "fwall/daemon.h"
#include "fwall/log.h"
#include "fwall/segv.h"

using enum evrep::Reason;
using enum evrep::ReportableEvent;

using namespace cvrex;

int main(int argc, char **argv)
{
    fwall::install_segv_handler();
    // The bounce subject starts as getText(1) before any settings are read.
    std::snprintf(bounceSubject, sizeof bounceSubject, "%s", getText(1));
    if (!PreForkInit(argc, argv))
        return 1;
    const char *host = Email::HostList::hostName();
    // An unset or empty host name falls back to "localhost" for replies.
    std::snprintf(hostName, sizeof hostName, "%s", host && *host ? host : "localhost");
    if (!fwall::gPortName) {
        reportWarning(EVENT_SVC_CONN_EXIT_ERROR, "main", Reason_Unknown, nullptr);
        fwall::LogEvent(EVNT_CONFIG_ARGERROR, 0, "cfgerr: vrex needs -daemon <port>");
        cvrex_exit(1);
    }
    // With state 0 the loop serves one pass only, since daemon_again is not called and the loop
    // needs a state above 0.
    int state = fwall::do_daemon(fwall::gPortName);
    bool logRelay = false, logSpam = false;
    int relayReply = 550, spamReply = 554;
    if (!PerProcInit(logRelay, logSpam, relayReply, spamReply))
        fatalClose(hostName);
    do {
        std::clearerr(stdout);
        // While the deferred-mail path reports critical space, each pass answers 451 with the host
        // name and sleeps 5 seconds instead of serving.
        if (isDiskSpaceAtCriticalLevel(Email::mailscanGlobals::deferred_mail_path(), minimumDeferredMBSize)) {
            argReply(451, R_RETRY_LATER, hostName);
            sleep(5);
        } else {
            channel input(0);
            if (!PerConnInit())
                fatalClose(hostName);
            // Policy 1 loads the policy settings, 2 serves without them, and any other value ends
            // the process.
            switch (fwall::get_policy(fwall::permit_confp)) {
            case 1:
                if (!PerPolicyInit())
                    fatalClose(hostName);
                break;
            case 2:
                break;
            default:
                cvrex_exit(1);
            }
            // The client's spam-source status is found once per connection and handed to
            // serveConnection.
            int sourceStatus = DoSrcSpamChk("spam", logSpam);
            serveConnection(input, logSpam, logRelay, relayReply, spamReply, sourceStatus);
            std::fflush(stdout);
            input.Close();
        }
        // A nonzero byte cap ends the process after the connection that pushes the total past it.
        if (maxBytesToProcess != 0 && totalMsgSize > maxBytesToProcess)
            cvrex_exit(0);
        if (state != 0)
            state = fwall::daemon_again(state);
    } while (state > 0);
    cvrex_exit(0);
}
