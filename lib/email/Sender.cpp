/* Sender - the SMTP client session and the choice of its server (see
 * email/Sender.h). */
#include "email/Sender.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "email/settings.h"
#include "fwall/assert.h"

namespace Email {

// Both flags start at zero; the volatile sig_atomic_t type lets a signal handler write them and
// lets the loops below see the change.
volatile sig_atomic_t Alarm::AlarmFlag = 0;
volatile sig_atomic_t Semaphore::shutdownFlag = 0;

// Only the 2xx range counts as success. For example, 250 passes but 354 does not, so SendDATA
// checks that intermediate reply on its own.
bool success(int code)
{
    return code >= 200 && code <= 299;
}

Sender::Sender() = default;

Sender::~Sender()
{
    sock.Close();
}

// Any connection already held is closed first so its descriptor is not leaked; after that the
// wrapper owns fd and closes it.
void Sender::attach(int fd)
{
    sock.Close();
    sock.adopt(fd);
}

// lastCommandTime acts as a deadline, and a Time of zero means no deadline is set. A deadline
// equal to now already counts as expired, because only a strictly later deadline passes.
bool Sender::CommandTimeOut() const
{
    if (Alarm::hasExpired())
        return true;
    if (lastCommandTime.Time == 0)
        return false;
    DateTime now;
    now.SetNow();
    return !(lastCommandTime > now);
}

bool Sender::sendCommand(const char *command, const char *argument, long timeoutSeconds, SMTPcode *code)
{
    int error = 0;
    // Once time is up, a QUIT is sent with a one-second limit, its result is ignored, and the
    // connection is dropped.
    if (CommandTimeOut()) {
        sock.WriteN("QUIT\r\n", 6, 1000, error);
        CloseTransport();
        if (code)
            *code = TIMEOUTEXPIRED;
        return false;
    }
    // Any failure from here on leaves COMMS_FAILED. On success the value also stays until
    // readReply overwrites it.
    if (code)
        *code = COMMS_FAILED;
    std::string line(command);
    if (argument) {
        line += ' ';
        line += argument;
    }
    // A command line of this protocol carries no line breaks of its own.
    if (line.find_first_of("\r\n") != std::string::npos || line.size() + 2 > SMTP_LINE_MAX) {
        if (code)
            *code = IDS_RTS501;  // permanent: the same command would fail again
        return false;
    }
    line += "\r\n";
    // The limits are given in seconds and the socket takes milliseconds.
    sock.WriteN(line.data(), static_cast<unsigned>(line.size()), timeoutSeconds * 1000, error);
    return error == 0;
}

// A multi-line reply marks every line but the last with '-' after its code, as in "250-SIZE" and
// then "250 OK", so reading goes on until a line lacks the dash. The code of that last line is
// returned.
int Sender::readReply(long timeoutSeconds, SMTPcode *code)
{
    char line[SMTP_LINE_MAX];
    int result = COMMS_FAILED;
    for (;;) {
        int error = 0;
        int n = sock.ReadLine(line, sizeof line, timeoutSeconds * 1000, error);
        // A short line, such as a bare "250", a non-digit code or a read error ends the reply as
        // COMMS_FAILED.
        if (error != 0 || n < 4 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) ||
            !std::isdigit(static_cast<unsigned char>(line[2]))) {
            result = COMMS_FAILED;
            break;
        }
        // For example, "354 Go ahead" gives 3*100 + 5*10 + 4 = 354.
        result = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (line[3] != '-')
            break;
    }
    if (code)
        *code = static_cast<SMTPcode>(result);
    return result;
}

bool Sender::ReadBanner()
{
    // Only the service-ready greeting, read within the initial interval, counts as a good banner.
    return readReply(mailscanGlobals::initial_220_interval, nullptr) == SERVICE_READY;
}

void Sender::CloseTransport()
{
    sock.Close();
}

namespace {

/* step - one command and its reply; true for a 2xx reply. */
bool step(Sender &s, const char *command, const char *argument, long timeout, SMTPcode *code)
{
    SMTPcode local;
    // Callers may pass null; a local slot gives sendCommand and readReply somewhere to write.
    SMTPcode *c = code ? code : &local;
    if (!s.sendCommand(command, argument, timeout, c))
        return false;
    return success(s.readReply(timeout, c));
}

}  // namespace

bool Sender::SendHELO(SMTPcode *code)
{
    // The argument is the local host name; sendCommand adds the separating space.
    return step(*this, "HELO", HostList::hostName(), mailscanGlobals::MAIL_command_interval, code);
}

bool Sender::SendMAIL(const char *sender, SMTPcode *code)
{
    return step(*this, "mail from:", sender, mailscanGlobals::MAIL_command_interval, code);
}

bool Sender::SendRCPT(const char *recipient, SMTPcode *code)
{
    return step(*this, "RCPT TO:", recipient, mailscanGlobals::RCPT_command_interval, code);
}

bool Sender::SendRSET(SMTPcode *code)
{
    return step(*this, "RSET", nullptr, mailscanGlobals::MAIL_command_interval, code);
}

void Sender::SendQUIT(SMTPcode *code)
{
    // The reply is read only when the command went out, and its result is ignored.
    if (sendCommand("QUIT", nullptr, mailscanGlobals::MAIL_command_interval, code))
        readReply(mailscanGlobals::MAIL_command_interval, code);
}

// The unnamed text parameter is not used.
bool Sender::SendDATA(std::istream &message, const char *, SMTPcode *code)
{
    SMTPcode local;
    SMTPcode *c = code ? code : &local;
    *c = ACTION_OKA;
    long dataTimeout = mailscanGlobals::DATA_initiation_interval;
    if (!sendCommand("DATA", nullptr, dataTimeout, c))
        return false;
    // The data may be sent only after the exact start-data reply; any other code, including a 2xx,
    // stops here.
    if (readReply(dataTimeout, c) != START_DATA)
        return false;

    // clear() resets eof and fail flags left by earlier reads, which would otherwise make seekg
    // fail. A tellg failure leaves fileSize at -1, so events omit the size.
    message.clear();
    message.seekg(0, std::ios::end);
    std::streamoff size = message.tellg();
    fileSize = size < 0 ? -1 : static_cast<long>(size);
    message.clear();
    message.seekg(0, std::ios::beg);

    long sendMs = mailscanGlobals::DATA_send_interval * 1000;
    int error = 0;
    // fail - the session ends on a broken write or source.
    auto fail = [&](SMTPcode result) {
        sock.Close();
        *c = result;
        return false;
    };
    std::string out;
    out.reserve(70000);
    bool lineStart = true;   // the next byte begins a line
    bool pendingCR = false;  // a CR was read and not yet written
    char block[16384];
    // A loop stopped by the alarm is caught by the time check after it.
    while (!Alarm::hasExpired()) {
        if (Semaphore::shuttingDown())
            return fail(COMMS_FAILED);
        message.read(block, sizeof block);
        std::streamsize got = message.gcount();
        // A short last block sets both eof and fail, which is normal; fail without eof, or bad, is
        // a read error.
        if (message.bad() || (message.fail() && !message.eof())) {
            logEvent(IDS_EVENT_MAILSENDER_3, nullptr, 0);
            return fail(DATASOURCEERROR);
        }
        // A bare LF becomes CRLF, a CRLF stays as it is, and a dot at the start of a line is
        // doubled. For example, "a\n.b" goes out as "a\r\n..b".
        for (std::streamsize i = 0; i < got; i++) {
            char ch = block[i];
            // A CR is held back because its LF may arrive in the next block. A lone CR goes out as
            // it is, and the byte after it does not start a line.
            if (pendingCR) {
                out += '\r';
                pendingCR = false;
                if (ch == '\n') {
                    out += '\n';  // a CR LF of the source stays one line end
                    lineStart = true;
                    continue;
                }
            }
            if (lineStart && ch == '.')
                out += '.';
            lineStart = false;
            if (ch == '\r') {
                pendingCR = true;
            } else if (ch == '\n') {
                out += "\r\n";
                lineStart = true;
            } else {
                out += ch;
            }
        }
        // Output is flushed in writes of at least 64 KiB. The reserve is only a starting capacity,
        // and the string grows past it when a block expands.
        if (out.size() >= 65536) {
            sock.WriteN(out.data(), static_cast<unsigned>(out.size()), sendMs, error);
            if (error != 0)
                return fail(COMMS_FAILED);
            out.clear();
        }
        if (message.eof())
            break;
    }
    // A time-out reached during the body ends here with TIMEOUTEXPIRED and no end mark.
    if (CommandTimeOut()) {
        *c = TIMEOUTEXPIRED;
        return false;
    }
    // The end mark: a body that ended with its line end (or is empty) gets
    // "." alone, so the server receives exactly the bytes of the source.
    // It goes out with the last of the data in one write: a small write of
    // its own would wait for the acknowledgement of the one before.
    if (pendingCR)
        out += "\r";
    // For example, "hi" goes out as "hi\r\n.\r\n", and so does "hi\n".
    if (!lineStart)
        out += "\r\n";
    out += ".\r\n";
    sock.WriteN(out.data(), static_cast<unsigned>(out.size()), sendMs, error);
    if (error != 0)
        return fail(COMMS_FAILED);
    // The final reply gets its own, separate interval.
    return success(readReply(mailscanGlobals::DATA_final_interval, c));
}

/* ---- choosing the server ---- */

bool Sender::tryOpen(const IPaddressList &addresses, int port)
{
    // Callers cap the list at max_addr_to_try.
    MAIL_ASSERT(addresses.size() <= mailscanGlobals::max_addr_to_try);
    for (int i = 0; i < addresses.size(); i++) {
        if (CommandTimeOut())
            return false;
        IPaddress a = addresses.addr(i);
        // Addresses that already failed, in this call or in an earlier one, are skipped, because
        // each failure below adds its address to the shared BlackL.
        if (HostList::BlackL.InList(a, true))
            continue;
        int error = 0;
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        // The address is already in network order, so no htonl is needed.
        sin.sin_addr.s_addr = a.whole;
        if (sock.Create(error) &&
            sock.Connect(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, error)) {
            bool greeted = ReadBanner();
            // peerRelay is set even when the greeting fails, so the events that follow show the
            // server tried.
            peerRelay = a;
            // On success the socket stays open for the caller's commands.
            if (greeted && !CommandTimeOut()) {
                logEvent(IDS_RELAY_SUCCESSCONNECTION, nullptr, 0);
                return true;
            }
            HostList::BlackL.Add(a);
            sock.Close();
            logEvent(IDS_RELAY_GOODRELAYBADMAILSERVER, nullptr, 0);
            continue;
        }
        HostList::BlackL.Add(a);
        logEvent(IDS_MX_COULDNOTCONECTTOMAIL, nullptr, error);
        sock.Close();
    }
    return false;
}

bool Sender::tryRelays(DomainRelay &table, const char *domain, bool &foundMatch)
{
    if (CommandTimeOut())
        return false;
    IPaddressList addresses;
    eventId event = eIDS_NULL;
    // foundMatch becomes true only when the table yields at least one address. This lets
    // OpenTransport tell a domain with no relay apart from one whose relays were all unreachable.
    int n = table.getAddresses(domain, addresses, static_cast<int>(mailscanGlobals::max_addr_to_try), event);
    if (n < 1) {
        if (event != eIDS_NULL)
            logEvent(event, nullptr, 0);
        return false;
    }
    foundMatch = true;
    logEvent(IDS_RELAY_ATTEMPTING, nullptr, 0);
    if (tryOpen(addresses, 25))
        return true;
    logEvent(IDS_RELAY_NOSUCCESSCONNECTION, nullptr, 0);
    return false;
}

bool Sender::OpenTransport(SMTPcode &code, EmailAddr *recipient)
{
    bool direct = recipient->CheckForDirectSend();
    // Only direct sends use the configured send port; every other route uses 25.
    int port = direct ? static_cast<int>(mailscanGlobals::mailSendPort) : 25;
    if (CommandTimeOut()) {
        code = TIMEOUTEXPIRED;
        return false;
    }
    // This is the default result for every failure below that sets no code of its own.
    code = COMMS_FAILED;
    logEvent(IDS_TRANSPORTFORMSG, recipient->text(), 0);
    char domain[256];
    if (!recipient->GetDomain(domain) || !*domain) {
        logEvent(IDS_MALFORMED_EMAIL_ADDRESS, recipient->text(), 0);
        code = BADHOSTNAME;
        return false;
    }
    if (direct) {
        logEvent(IDS_ROUTINGTOLOCALMAILSERVER, recipient->text(), 0);
        // For a direct send, the local host name replaces the recipient's domain, so the self
        // check below compares against this host.
        std::snprintf(domain, sizeof domain, "%s", HostList::hostName());
    }
    bool literal = isNumericHost(domain);
    IPaddress literalAddress;
    if (literal && !parseLiteral(domain, literalAddress)) {
        logEvent(IDS_MALFORMED_EMAIL_ADDRESS, recipient->text(), 0);
        code = BADHOSTNAME;
        return false;
    }
    // The next hop would be this daemon itself: the whole name, or one of
    // the host's own addresses, on the port it receives mail on.
    bool self = literal ? HostList::isLocal(literalAddress) : HostList::sameHost(domain);
    // Sending to this host is refused only on the port it reads mail on. For example, a direct
    // send whose send port equals mailReadPort gets SELFSEND.
    if (self && port == mailscanGlobals::mailReadPort) {
        logEvent(IDS_CYCLE_DETECTED, recipient->text(), 0);
        code = SELFSEND;
        return false;
    }
    if (direct) {
        IPaddressList local;
        local.Add(IPaddress::loopback);
        if (tryOpen(local, port))
            return true;
    } else if (literal) {
        IPaddressList addresses;
        if (recipient->GetMXhosts(addresses, static_cast<int>(mailscanGlobals::max_addr_to_try)) < 1)
            return false;
        return tryOpen(addresses, 25);
    } else {
        bool found = false;
        if (tryRelays(DomainRelay::stdRelays, domain, found))
            return true;
        // A domain with a matching relay that could not be reached stops here, without trying the
        // DNS or the fallback relays.
        if (found) {
            code = COMMS_FAILED;
            return false;
        }
        if (mailscanGlobals::dnsEnable) {
            logEvent(IDS_MX_ATTEMPTING, recipient->text(), 0);
            IPaddressList addresses;
            int n = recipient->GetMXhosts(addresses, static_cast<int>(mailscanGlobals::max_addr_to_try));
            // A result of -1 is remembered as MXHOST_NOT_FOUND. The fallback relays are still
            // tried, and if they fail, the code is kept.
            if (n == -1)
                code = MXHOST_NOT_FOUND;
            else if (n > 0 && tryOpen(addresses, 25))
                return true;
        }
        if (tryRelays(DomainRelay::fallbackRelays, domain, found))
            return true;
        if (code == MXHOST_NOT_FOUND)
            return false;
    }
    // An expired time overrides whatever code was set above.
    if (CommandTimeOut())
        code = TIMEOUTEXPIRED;
    return false;
}

}  // namespace Email
