/* smtp - the server side of SMTP in a serving process: the line reader on
 * the client socket, the greeting, the command loop and the MAIL, RCPT,
 * DATA and RSET commands.
 *
 * Strictly one command, one reply; no extensions are offered (EHLO is
 * answered like RSET).  DATA is answered only after the message has been
 * handed over.
 *
 * Promises: the reader waits with poll on the client descriptor, whatever
 * its number; a line that does not fit the 2048-byte buffer ends the
 * connection with 501; every MAIL of a connection goes through the spam
 * and block-list checks, also after an earlier sender was permitted.
 * Refuses: NUL bytes in a command line (the line ends there). */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <new>
#include <vector>

#include "Reporter.h"
#include "cvrex.h"
#include "disposition.h"
#include "email/EmailAddr.h"
#include "email/ExtSocket.h"
#include "fwall/access.h"
#include "version/version.h"

using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_WARNING;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace cvrex {

char *pFrom = nullptr;
towho *pRecip = nullptr;
int currecip = 0;
int msg_dispose = 0;
int gotdata = 0;
long curbytes = 0;

long channel::readTimeout = 500;
std::string channel::welcomeMsg;
int channel::welcomeMsgLines = 0;

// The descriptor is duplicated, so closing this channel leaves the caller's descriptor open.
channel::channel(int descriptor) : m_fd(dup(descriptor))
{
    m_buffer[0] = '\0';
}

channel::~channel()
{
    Close();
}

void channel::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    // m_fd is set to -1 so that a second Close, including the one in the destructor, does nothing.
    m_fd = -1;
}

char *channel::getLine(int *length)
{
    constexpr int kSize = 2048;
    for (;;) {
        // The search covers only unread bytes, from m_start up to m_end.
        char *lf =
            static_cast<char *>(std::memchr(m_buffer + m_start, '\n', static_cast<size_t>(m_end - m_start)));
        if (lf) {
            char *line = m_buffer + m_start;
            // m_start moves past the LF; the line is cut at a CR just before it, so the length
            // given back excludes both CR and LF.
            m_start = static_cast<int>(lf - m_buffer) + 1;
            if (lf > line && lf[-1] == '\r')
                lf--;
            *lf = '\0';
            if (length)
                *length = static_cast<int>(lf - line);
            return line;
        }
        // Unread bytes are moved to the front when more than nine tenths of the filled buffer is
        // consumed (start 1900, end 2000: 18000 < 19000), or when the fill passes 1968 bytes and
        // anything is consumed.
        if (9L * m_end < 10L * m_start || (m_start > 0 && m_end > kSize - 80)) {
            std::memmove(m_buffer, m_buffer + m_start, static_cast<size_t>(m_end - m_start));
            m_end -= m_start;
            m_start = 0;
        }
        // A full buffer with no LF, even after compaction, means the line is longer than the
        // buffer.
        if (m_end >= kSize) {
            logReply(501, R_LINE_TOO_LONG, "getLine", EVENT_CONN_ERROR, Reason_BufferOverflow);
            return nullptr;
        }
        struct pollfd p = {m_fd, POLLIN, 0};
        // readTimeout is in seconds; the milliseconds are clamped to the int range poll takes.
        long ms = readTimeout * 1000L;
        int rc = poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
        if (rc < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (rc == 0) {
            logReply(421, R_TIMEOUT, "getLine", EVENT_CONN_TIMEOUT, Reason_Null);
            return nullptr;
        }
        if (rc < 0) {
            logReply(421, R_FAILURE, "getLine", EVENT_CONN_DROP, Reason_Null);
            return nullptr;
        }
        ssize_t n = recv(m_fd, m_buffer + m_end, static_cast<size_t>(kSize - m_end), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte recv is the client closing the connection, reported like a read error.
        if (n <= 0) {
            logReply(421, R_FAILURE, "getLine", EVENT_CONN_ERROR, Reason_ReadError);
            return nullptr;
        }
        m_end += static_cast<int>(n);
        m_buffer[m_end] = '\0';
    }
}

// The list is taken by reference, so the caller's head is null afterwards.
void cleanRecipList(towho *&list)
{
    while (list) {
        towho *next = list->next;
        std::free(list->who);
        delete list;
        list = next;
    }
}

// Ends the current transaction only; the connection's source status, kept by serveConnection, is
// not touched.
void do_RSET()
{
    cleanRecipList(pRecip);
    currecip = 0;
    std::free(pFrom);
    pFrom = nullptr;
    gotdata = 0;
    msg_dispose = 0;
}

void doSpamReply(int spamReply)
{
    // 250 and 251 accept the sender and keep the connection; any other value refuses it with 550
    // and ends the process.
    if (spamReply == 250) {
        logReply(250, R_OKAY);
    } else if (spamReply == 251) {
        logReply(251, R_NUISANCE);
    } else {
        logReply(550, R_DENIED_POLICY);
        cvrex_exit(1);
    }
}

namespace {

/* skipBlank - past blanks and tabs. */
char *skipBlank(char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

/* outOfMemory - the 410 reply and the end of the process. */
[[noreturn]] void outOfMemory(const char *location)
{
    logReply(410, R_NO_MEMORY, location, EVENT_SYS_NOMEMORY, Reason_OutOfMemory);
    cvrex_exit(1);
}

/* deniedEvent - a management event about a refused MAIL argument. */
void deniedFrom(const char *given)
{
    if (!ErrorMode)
        return;
    GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, 1, EVENT_DENIED,
                                        Reason_BadValue, "(cvrex) do_MAIL", nullptr);
    ev.m_PropertyBag.Set(EPROP_ATTRIBUTE, "mail from:");
    ev.m_PropertyBag.Set(EPROP_SENDER, given);
    Reporter::reportEvent(ev);
}

}  // namespace

bool do_MAIL(char *rest, bool logSpam, int &sourceStatus, int spamReply)
{
    std::free(pFrom);
    pFrom = nullptr;
    // pFrom is cleared first, so a refused MAIL leaves no sender and a later RCPT gets 503.
    if (!rest || strncasecmp(rest, "From:", 5) != 0) {
        logReply(501, R_SYNTAX);
        return true;
    }
    char *addr = skipBlank(rest + 5);
    if (!*addr) {
        logReply(501, R_EMPTY_FROM);
        return true;
    }
    std::string given = addr;
    char *checked = Email::EmailAddr::addrOkay(addr, true);
    if (!checked) {
        deniedFrom(given.c_str());
        logReply(501, R_BAD_FROM);
        return true;
    }
    // Every MAIL is checked: a sender permit counts for its own transaction
    // only, so a permitted sender followed by RSET and another sender does
    // not take the next one past the spam lines and block lists.  What lasts
    // for the connection is the source's own status and a listing.
    int status = sourceStatus;
    // A source still at CHECK_OK is checked against the sender lists and then the block lists; a
    // source with another status that is not already permitted can only be moved to permitted by a
    // sender permit.
    if (status == CHECK_OK) {
        status = DoFrmSpamChk(checked, logSpam);
        if (status == CHECK_OK)
            status = DoRBLSpamChk(fwall::proxy_riaddr, logSpam);
    } else if (status != CHECK_PERMITTED && DoFrmSpamChk(checked, logSpam) == CHECK_PERMITTED) {
        status = CHECK_PERMITTED;
    }
    // A denial is kept in sourceStatus for the rest of the connection; if the spam reply lets the
    // session go on, msg_dispose holds it (250 or 251), so the message is accepted and then not
    // delivered.
    if (status == CHECK_DENIED) {
        sourceStatus = CHECK_DENIED;
        doSpamReply(spamReply);
        msg_dispose = spamReply;
    } else {
        argReply(250, R_SENDER_OK, checked);
        msg_dispose = 0;
    }
    // The sender is stored even after a denial, so RCPT and DATA go on and the message is dropped
    // in do_DATA.
    pFrom = strdup(checked);
    if (!pFrom)
        outOfMemory("do_MAIL");
    return true;
}

bool do_RCPT(char *rest, int sourceStatus, bool logRelay, int relayReply)
{
    // With maxrecip 0 or less there is no limit on recipients.
    if (maxrecip > 0 && currecip >= maxrecip) {
        logReply(452, R_TOO_MANY_RCPT, "do_RCPT", EVENT_SVC_CONN_EXIT_ERROR, Reason_Range);
        return true;
    }
    if (!pFrom) {
        logReply(503, R_NEED_MAIL);
        return true;
    }
    if (!rest || !*skipBlank(rest)) {
        logReply(501, R_EMPTY_ADDRESS);
        return true;
    }
    if (strncasecmp(rest, "To:", 3) != 0) {
        logReply(501, R_MISSING_TO);
        return true;
    }
    char *addr = skipBlank(rest + 3);
    std::string buffer = addr;
    // "<postmaster>" or "<postmaster@" this host's name ">" is replaced by the configured
    // postmaster address before it is checked; other hosts are left as they are.
    if (strncasecmp(addr, "<postmaster", 11) == 0) {
        const char *after = addr + 11;
        const char *host = Email::HostList::hostName();
        size_t hl = host ? std::strlen(host) : 0;
        bool local = *after == '>' || (*after == '@' && hl > 0 && strncasecmp(after + 1, host, hl) == 0 &&
                                       after[1 + hl] == '>');
        if (local)
            buffer = postmaster;
    }
    // addrOkay gets a copy, so the text in buffer stays as it was.
    std::string copy = buffer;
    char *checked = Email::EmailAddr::addrOkay(copy.data(), false);
    if (!checked) {
        logReply(501, R_BAD_ADDRESS, "do_RCPT", EVENT_DENIED_SVC_DEST, Reason_BadValue);
        return true;
    }
    int status = CheckRelay(checked, pFrom, policySettings(), logRelay);
    // A recipient is kept for denied and permitted results as well as OK; only other results of
    // CheckRelay are refused or accepted without keeping the address.
    if (status == CHECK_OK || status == CHECK_DENIED || status == CHECK_PERMITTED) {
        towho *t = new (std::nothrow) towho{strdup(checked), pRecip};
        if (!t || !t->who) {
            delete t;
            outOfMemory("do_RCPT");
        }
        pRecip = t;
        currecip++;
        logReply(250, R_OKAY);
        // A source denied at MAIL keeps its msg_dispose, so the message is still dropped.
        if (sourceStatus != CHECK_DENIED)
            msg_dispose = 0;
        return true;
    }
    if (relayReply == 550) {
        logReply(550, R_RELAY_DENIED);
    } else {
        // When relay failures are answered with 250 and no recipient is kept yet, msg_dispose
        // becomes 250, so DATA is accepted and the message dropped.
        if (relayReply == 250 && currecip == 0)
            msg_dispose = 250;
        logReply(250, R_OKAY);
    }
    return true;
}

bool do_DATA(const char *host, channel &input)
{
    FileReference spool;
    spool.SetTemp();
    std::string text;
    curbytes = 0;
    logReply(354, R_ENTER_MAIL);
    char date[64];
    Email::DateTime now(-1L);
    now.GetForMail(date);
    char received[2048];
    std::snprintf(received, sizeof received, "Received: from %s(%s) by %s via cvrex \n\t id %d; %s\n",
                  fwall::proxy_rladdr, fwall::proxy_riaddr, host, static_cast<int>(getpid()), date);
    text = received;
    currentMsgSize = 0;
    // The Received line goes first in text; crunchbody reads the body from input into text or the
    // spool file.
    int result = crunchbody(input, text, spool);
    switch (result) {
    // Only -7 and 1 end the connection (false); -8 and 2 give their reply and keep it.
    case -7:
        logReply(421, R_TRANSACTION_FAILED, "do_DATA", EVENT_SVC_INFO, Reason_WriteError);
        return false;
    case -8:
        logReply(552, R_TOO_BIG, "do_DATA", EVENT_SVC_INFO, Reason_Range);
        return true;
    case 1:
        return false;
    case 2:
        logReply(554, R_TOO_MANY_HOPS);
        return true;
    default:
        break;
    }
    // A nonzero msg_dispose skips delivery, but the client still gets 250 for the message.
    if (msg_dispose == 0) {
        int rc;
        // No spool file was opened or named, so the message is still in text and is delivered from
        // memory.
        if (!spool.is_open() && !*spool.name()) {
            FileReference named;
            named.SetTemp();
            if (!named.SetName("mem")) {
                logReply(451, R_RETRY_LATER, "do_DATA", EVENT_SVC_EXIT_ERROR, Reason_Unavailable);
                return true;
            }
            rc = deliver(named.name(), &text, pFrom, currecip, pRecip, bounceSender, bounceSubject, scanner);
        } else {
            rc =
                deliver(spool.name(), nullptr, pFrom, currecip, pRecip, bounceSender, bounceSubject, scanner);
            // The spool file and the ".rcp" file next to it are removed after delivery, whatever
            // its result.
            std::string rcp = std::string(spool.name()) + ".rcp";
            unlink(rcp.c_str());
            spool.Remove();
        }
        switch (rc) {
        case 0:
            break;
        case 451:
            logReply(451, R_RETRY_LATER, "do_DATA", EVENT_SVC_EXIT_ERROR, Reason_Unavailable);
            return true;
        case 554:
            logReply(554, R_FORMAT_ERROR, "do_DATA", EVENT_SVC_EXIT_ERROR, Reason_DataCorrupted);
            return true;
        case 255:
            logReply(550, R_CONTAMINATED, "do_DATA", EVENT_DENIED_OP_POLICY, Reason_DataCorrupted);
            return true;
        default:
            logReply(421, R_TRANSACTION_FAILED, "do_DATA", EVENT_SVC_EXIT_ERROR, Reason_UnknownException);
            // Any other delivery result ends the process after the 421.
            cvrex_exit(1);
        }
    }
    return logReply(250, R_ACCEPTED);
}

namespace {

/* greet - the custom greeting, or the product's one. */
void greet(const char *host)
{
    std::vector<std::string> pieces;
    const std::string &msg = channel::welcomeMsg;
    size_t i = 0;
    // The greeting is split at every CR or LF and empty pieces are dropped: "a\r\nb" gives "220-a"
    // then "220 b".
    while (i < msg.size()) {
        size_t j = msg.find_first_of("\r\n", i);
        if (j == std::string::npos)
            j = msg.size();
        if (j > i)
            pieces.push_back(msg.substr(i, j - i));
        i = j + 1;
    }
    if (pieces.empty()) {
        // Also a file of nothing but line ends: the product's greeting.
        arg2Reply(220, R_READY, host, version::VREX_GREETING_PRODUCT);
    } else {
        for (size_t k = 0; k < pieces.size(); k++)
            std::printf(k + 1 < pieces.size() ? "220-%s\r\n" : "220 %s\r\n", pieces[k].c_str());
    }
    std::fflush(stdout);
    // The greeting also clears any transaction state.
    do_RSET();
}

}  // namespace

void serveConnection(channel &input, bool logSpam, bool logRelay, int relayReply, int spamReply,
                     int sourceStatus)
{
    greet(hostName);
    for (;;) {
        char *line = input.getLine();
        if (!line)
            return;
        char *p = line;
        // Leading blanks, tabs and CRs are skipped; the command word ends at the next blank, tab
        // or CR.
        while (*p == ' ' || *p == '\t' || *p == '\r')
            p++;
        char *cmd = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r')
            p++;
        char *rest = nullptr;
        if (*p) {
            *p++ = '\0';
            while (*p == ' ' || *p == '\t' || *p == '\r')
                p++;
            rest = *p ? p : nullptr;
            if (rest) {
                size_t n = std::strcspn(rest, "\r\n");
                rest[n] = '\0';
            }
        }
        if (!*cmd) {
            logReply(500, R_UNRECOGNIZED);
        } else if (strcasecmp(cmd, "MAIL") == 0) {
            do_MAIL(rest, logSpam, sourceStatus, spamReply);
        } else if (strcasecmp(cmd, "RCPT") == 0) {
            do_RCPT(rest, sourceStatus, logRelay, relayReply);
        } else if (strcasecmp(cmd, "DATA") == 0) {
            // DATA with no recipients is allowed only when msg_dispose marks the message to be
            // dropped.
            if (msg_dispose == 0 && currecip == 0) {
                logReply(503, R_NEED_RCPT);
            } else {
                // State is reset only when do_DATA returns true; false ends the connection.
                if (!do_DATA(hostName, input))
                    return;
                do_RSET();
            }
        } else if (strcasecmp(cmd, "VRFY") == 0) {
            logReply(252, R_VRFY);
        } else if (strcasecmp(cmd, "EXPN") == 0) {
            logReply(502, R_NOT_IMPLEMENTED);
        } else if (strcasecmp(cmd, "NOOP") == 0) {
            logReply(250, R_OKAY);
        } else if (strcasecmp(cmd, "QUIT") == 0) {
            logReply(221, R_CLOSING);
            return;
        } else if (strcasecmp(cmd, "RSET") == 0 || strcasecmp(cmd, "EHLO") == 0) {
            do_RSET();
            logReply(250, R_OKAY);
        } else if (strcasecmp(cmd, "HELO") == 0) {
            logReply(250, R_OKAY);
        } else {
            logReply(500, R_UNRECOGNIZED);
        }
    }
}

}  // namespace cvrex
