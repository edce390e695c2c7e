/* MailReSender - one pass of the retry daemon over the deferred spool.
 *
 * For every entry of the spool it opens the entry's ".rmd" record, takes an
 * exclusive lock on it without waiting and makes one more delivery attempt
 * through the list delivery engine, which delivers, returns, keeps or drops
 * the message.  A record locked by another run is skipped: a run never
 * waits for another.
 *
 * Promises: the lock that is held is the lock of the record that stands
 * under the name at that moment; a record replaced or removed between the
 * open and the lock is skipped, so two runs never work on one message. */
#ifndef REDRIVER_MAILRESENDER_H
#define REDRIVER_MAILRESENDER_H

#include "email/ListSender.h"

namespace redriver {

class MailReSender : public Email::ListSender {
public:
    MailReSender() = default;
    ~MailReSender() override = default;

    using Email::ListSender::Send;
    /* RetryAll - the pass over the deferred spool. */
    void RetryAll(int debug);
    /* tryFile - one message, under the lock on its record. */
    void tryFile(Email::FileName *name);
    /* Send - one retry of the spooled message fName. */
    bool Send(const Email::FileName &fName);

    int m_debug = 0;
    long startTime = 0;
};

/* Args - the parsed command line. */
struct Args {
    const char *config = "vrex";
    bool now = false;
    bool valid = true;
};

/* parseArgs - the command line; stops at the first option that leads to the
 * usage (messages on standard output). */
Args parseArgs(int argc, char **argv);
/* usage - the usage line on standard output. */
void usage(const char *program);

}  // namespace redriver

#endif
