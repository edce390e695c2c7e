/* emailsend - sends one message to its recipients through the mail
 * transport library, the way the delivery engine does: for the first
 * recipient still open, choose and connect its server, then give that
 * session every further recipient the server also serves.
 *
 * usage: emailsend [-as section] [-hostname name] [-connect-ms n]
 *                  [-repeat n] sender message-file recipient...
 * Reads the table section ("emailsend" unless -as) below $TARVENS.  Prints
 * "event <id> <value>" for each event as it is raised, "server <address>"
 * for each session, and "rcpt <address> <code>" for every recipient at the
 * end.  -repeat sends the message n times (the benchmark); exit status 0
 * when every recipient got a 2xx code. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Reporter.h"
#include "email/Sender.h"
#include "email/settings.h"
#include "fwall/cfg.h"

using evrep::AbstractReporter;
using evrep::Reporter;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

using namespace Email;

namespace {

bool g_quiet = false;

class PrintingSender : public Sender {
public:
    void logEvent(eventId id, const char *, int value) override
    {
        if (!g_quiet)
            std::printf("event %d %d\n", static_cast<int>(id), value);
    }
};

/* deliver - one pass over the recipients. */
void deliver(const char *sender, const char *messageFile, std::vector<EmailAddr *> &rcpts)
{
    for (size_t i = 0; i < rcpts.size(); i++) {
        EmailAddr *first = rcpts[i];
        if (first->reason != IDS_NO_REASON)
            continue;
        PrintingSender s;
        SMTPcode code = IDS_NO_REASON;
        if (!s.OpenTransport(code, first)) {
            first->reason = code;
            continue;
        }
        char text[16];
        if (!g_quiet)
            std::printf("server %s\n", s.peerRelay.format(text));
        if (!s.SendHELO(&code) || !s.SendMAIL(sender, &code)) {
            first->reason = code;
            s.SendQUIT(nullptr);
            s.CloseTransport();
            continue;
        }
        std::vector<EmailAddr *> accepted;
        for (size_t j = i; j < rcpts.size(); j++) {
            EmailAddr *r = rcpts[j];
            if (r->reason != IDS_NO_REASON || (r != first && !r->suitableHost(s.peerRelay)))
                continue;
            if (s.SendRCPT(r->text(), &code))
                accepted.push_back(r);
            else
                r->reason = code;
        }
        if (!accepted.empty()) {
            std::ifstream message(messageFile, std::ios::binary);
            s.SendDATA(message, messageFile, &code);
            for (EmailAddr *r : accepted)
                r->reason = code;
        }
        s.SendQUIT(nullptr);
        s.CloseTransport();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *section = "emailsend";
    int repeat = 1;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!std::strcmp(argv[i], "-as"))
            section = argv[i + 1];
        else if (!std::strcmp(argv[i], "-hostname"))
            HostList::overrideHostName(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-connect-ms"))
            ExtSocketClass::connectTimeoutMs = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-repeat"))
            repeat = std::atoi(argv[i + 1]);
        else
            break;
    }
    if (argc - i < 3) {
        std::fprintf(stderr, "usage: emailsend [options] sender message-file recipient...\n");
        return 2;
    }
    fwall::cfgrec *config = fwall::cfg_read(section);
    mailscanGlobals::initialise(fwall::cfg_usable(config) ? config : nullptr);
    DomainRelay::initialise(fwall::cfg_usable(config) ? config : nullptr);
    const char *sender = argv[i];
    const char *messageFile = argv[i + 1];
    g_quiet = repeat > 1;
    bool allSent = true;
    for (int n = 0; n < repeat; n++) {
        std::vector<EmailAddr *> rcpts;
        for (int k = i + 2; k < argc; k++)
            rcpts.push_back(new EmailAddr(argv[k], nullptr, IDS_NO_REASON));
        deliver(sender, messageFile, rcpts);
        for (EmailAddr *r : rcpts) {
            if (!g_quiet)
                std::printf("rcpt %s %d\n", r->text(), static_cast<int>(r->reason));
            allSent = allSent && success(r->reason);
            delete r;
        }
    }
    fwall::cfg_free(config);
    return allSent ? 0 : 1;
}
