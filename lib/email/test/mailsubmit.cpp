/* mailsubmit - submits one message through the list delivery engine, the
 * way the SMTP daemon hands mail over, and prints every delivery event.
 *
 * usage: mailsubmit [-as section] [-hostname name] [-spool] sender message recipient...
 * Reads the table section ("vrex" unless -as) below $TARVENS.  Without
 * -spool the message file is read into memory and submitted with its
 * recipients (MailSender::Send of a message in memory); with -spool,
 * "message" is the leaf of a message in the outgoing spool whose ".rcp"
 * file names sender and recipients (the arguments after it are ignored).
 * Prints "event <id> sev=<s> aud=<a> reason=<r> rcpt=<text> code=<n>
 * sender=<text> ip=<address> size=<n>" per event (all reporting modes on)
 * and "result <0|1>"; exit status 0 when Send answered true. */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "GWEvent.h"
#include "Reporter.h"
#include "email/ListSender.h"
#include "email/settings.h"
#include "fwall/cfg.h"

using evrep::AbstractReporter;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::Reporter;
using enum evrep::PropEnum;

namespace {

class PrintingReporter : public AbstractReporter {
public:
    void report(const GW_EVENT &e) override
    {
        char rcpt[2100], code[32], sender[2100], ip[32], size[32];
        e.m_PropertyBag.Get(EPROP_RECIPIENT, rcpt, sizeof rcpt, "-");
        e.m_PropertyBag.Get(EPROP_ERROR_CODE, code, sizeof code, "-");
        e.m_PropertyBag.Get(EPROP_SENDER, sender, sizeof sender, "-");
        e.m_PropertyBag.Get(EPROP_IPADDRESS, ip, sizeof ip, "-");
        e.m_PropertyBag.Get(EPROP_SIZE, size, sizeof size, "-");
        const GW_MANAGEMENT_CONTEXT *m = e.getManagementContext();
        std::printf("event %d sev=%u aud=%d reason=%d rcpt=%s code=%s sender=%s ip=%s size=%s\n",
                    static_cast<int>(e.m_EventID), e.m_EventContext.m_Severity, e.m_intendedAudience,
                    m ? static_cast<int>(m->m_iReasonID) : -1, rcpt, code, sender, ip, size);
        std::fflush(stdout);
    }
};

}  // namespace

AbstractReporter *Reporter::makeInstance()
{
    return new PrintingReporter();
}

using namespace Email;

int main(int argc, char **argv)
{
    const char *section = "vrex";
    bool spool = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
        if (!std::strcmp(argv[i], "-as") && i + 1 < argc)
            section = argv[++i];
        else if (!std::strcmp(argv[i], "-hostname") && i + 1 < argc)
            HostList::overrideHostName(argv[++i]);
        else if (!std::strcmp(argv[i], "-spool"))
            spool = true;
        else
            break;
    }
    if (argc - i < (spool ? 1 : 3)) {
        std::fprintf(
            stderr,
            "usage: mailsubmit [-as section] [-hostname name] [-spool] sender message recipient...\n");
        return 2;
    }
    DetailMode = ErrorMode = DebugMode = 1;
    fwall::cfgrec *config = fwall::cfg_read(section);
    mailscanGlobals::initialise(fwall::cfg_usable(config) ? config : nullptr);
    DomainRelay::initialise(fwall::cfg_usable(config) ? config : nullptr);
    bool ok;
    {
        MailSender sender;
        if (spool) {
            ok = sender.Send(FileName(argv[i]));
        } else {
            std::ifstream file(argv[i + 1], std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            std::vector<const char *> to(argv + i + 2, argv + argc);
            ok = sender.Send(argv[i], to.data(), static_cast<int>(to.size()), text);
        }
    }
    std::printf("result %d\n", ok ? 1 : 0);
    delete[] mailscanGlobals::direct_send_internal_domain;
    fwall::cfg_free(config);
    return ok ? 0 : 1;
}
