/* Sender - the SMTP client session of the mail transport library.
 *
 * Opens one session to a next-hop server chosen by the routing
 * (OpenTransport), speaks HELO, MAIL, RCPT, DATA, RSET and QUIT with a
 * time-out on every step, and streams a stored message as the DATA body
 * with dot-stuffing and CR LF line ends.  What happens to each recipient
 * afterwards is the delivery engine's decision; every event goes through
 * the engine's logEvent.
 *
 * Promises: the body arrives byte for byte: a body that ends with its line
 * end is followed by ".\r\n" alone, a last line without one gets CR LF; a
 * command that would not fit a command line is refused with 501 (a
 * permanent answer), never sent cut.
 * Single-threaded; the alarm flag is the only state a signal handler
 * writes. */
#ifndef EMAIL_SENDER_H
#define EMAIL_SENDER_H

#include <csignal>
#include <istream>

#include "email/EmailAddr.h"
#include "email/ExtSocket.h"
#include "email/FileName.h"
#include "email/Routing.h"
#include "email/SMTPcode.h"
#include "email/eventId.h"

namespace Email {

/* Alarm - the process-wide flag of a passed drop-dead time. */
class Alarm {
public:
    static void setExpiry(bool expired) { AlarmFlag = expired ? 1 : 0; }
    static bool hasExpired() { return AlarmFlag != 0; }
    static volatile sig_atomic_t AlarmFlag;
};

/* Semaphore - the process-wide shutting-down flag of the delivery engine. */
class Semaphore {
public:
    static bool shuttingDown() { return shutdownFlag != 0; }
    static void setShuttingDown(bool on) { shutdownFlag = on ? 1 : 0; }
    static volatile sig_atomic_t shutdownFlag;
};

/* success - a 2xx code. */
bool success(int code);

constexpr int SMTP_LINE_MAX = 1024;  // a command or reply line with CR LF

class Sender {
public:
    Sender();
    virtual ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    /* logEvent - the delivery engine's event hook. */
    virtual void logEvent(eventId id, const char *recipient, int errorCode) = 0;

    bool CommandTimeOut() const;
    bool sendCommand(const char *command, const char *argument, long timeoutSeconds, SMTPcode *code);
    int readReply(long timeoutSeconds, SMTPcode *code);
    bool ReadBanner();
    bool OpenTransport(SMTPcode &code, EmailAddr *recipient);
    bool tryRelays(DomainRelay &table, const char *domain, bool &foundMatch);
    bool tryOpen(const IPaddressList &addresses, int port);
    void CloseTransport();
    bool SendHELO(SMTPcode *code);
    bool SendMAIL(const char *sender, SMTPcode *code);
    bool SendRCPT(const char *recipient, SMTPcode *code);
    bool SendRSET(SMTPcode *code);
    void SendQUIT(SMTPcode *code);
    bool SendDATA(std::istream &message, const char *name, SMTPcode *code);
    long ReturnFileSize() const { return fileSize; }
    /* attach - take an already connected descriptor (tests, and callers
     * that connect themselves). */
    void attach(int fd);

    ExtSocketClass sock;
    long fileSize = -1;
    const char *peerName = nullptr;
    IPaddress peerRelay;
    const char *messageName = nullptr;
    DateTime lastCommandTime;
    DateTime dropDeadTime;
};

}  // namespace Email

#endif
