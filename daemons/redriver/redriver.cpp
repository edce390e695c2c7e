/* redriver - the mail retry daemon: one pass over the deferred spool, then
 * exit.  It reads the zazazed-table section of the SMTP daemon ("vrex", or
 * the name given with -as), so it uses the same spools, time-outs, deferral
 * bounds and relays as the daemon that filled the spool.  A periodic run is
 * started from outside (scripts/redriver-loop in the sample installation).
 *
 * Exit status: 0 after a pass, 1 for the usage, 255 when the configuration
 * section cannot be read. */
#include <cstdio>
#include <cstring>

#include "MailReSender.h"
#include "Reporter.h"
#include "email/Routing.h"
#include "email/settings.h"
#include "fwall/cfg.h"
#include "fwall/segv.h"

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::Reporter;

namespace {

/* Retry_Reporter - the process's reporter: every event is dropped. */
class Retry_Reporter : public AbstractReporter {
public:
    void report(const GW_EVENT &) override {}
};

}  // namespace

AbstractReporter *Reporter::makeInstance()
{
    return new Retry_Reporter();
}

int main(int argc, char **argv)
{
    redriver::Args args = redriver::parseArgs(argc, argv);
    std::snprintf(Reporter::c_szSubSystemName, sizeof Reporter::c_szSubSystemName, "%s", "redriver");
    fwall::install_segv_handler();
    fwall::segv_process_name = "redriver-stack";
    if (!args.valid) {
        redriver::usage(argv[0]);
        return 1;
    }
    Email::ListSender::builtInSender = "R310_SMTP_Mail_Service";
    redriver::MailReSender resender;
    fwall::cfgrec *config = fwall::cfg_read(args.config);
    if (!fwall::cfg_usable(config))
        return 255;
    Email::mailscanGlobals::initialise(config);
    if (args.now)
        Email::mailscanGlobals::retry_min_interval = 0;
    Email::DomainRelay::initialise(config);
    resender.RetryAll(0);
    // The settings point into the records: both go together, after the pass.
    delete[] Email::mailscanGlobals::direct_send_internal_domain;
    Email::mailscanGlobals::direct_send_internal_domain = nullptr;
    fwall::cfg_free(config);
    return 0;
}
