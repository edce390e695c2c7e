/* Pop3Scan - retrieval and scanning of the POP3 server's multi-line
 * responses: the agent's set-up, the relay of status lines, the collection
 * of a response line by line (byte-stuffing undone, kept header fields
 * noted), the scan, and what the reader gets: the agent's content stuffed
 * again with CR LF line ends, or the replacement of a refused message.
 *
 * Promises: a response whose scan failed, or whose content could not be
 * read back, ends the session before its "." so that the reader never
 * takes it for a complete message; keep-alive lines go only into RETR and
 * TOP responses, never into listings. */
#include <cstring>
#include <fstream>
#include <syslog.h>

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "LibConfig.h"
#include "Pop3Conn.h"
#include "ScanAgentChoice.h"
#include "TCPStream.h"
#include "logging.h"

using evrep::DebugMode;
using evrep::ReportableEvent;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AgentChoice;
using zod::AgentChoiceRules;
using zod::AgentTrouble;
using zod::AttachScanCallback;
using zod::ChooseScanAgent;
using zod::E_CFGVAL_PDKCFG;
using zod::E_CFGVAL_SRCIPADDRSTR;
using zod::E_ZOZU_AGT_DUMMY;
using zod::E_ZOZU_CB_TIMER;
using zod::E_ZOZU_SMTP_FILE;
using zod::LibConfig;
using zod::NOCRLF;
using zod::ScanVerdict;
using zod::ScanVerdictOf;
using zod::SendLog;
using zod::UNSPECIFIED;
using zod::ZOZU_AGENT_T;
using zod::ZOZU_CALLBACK_TAG_T;
using zod::ZOZUConn;

namespace pop3zod {

namespace {

constexpr size_t kHeaderLimit = 16384;  // longest header field collected
constexpr size_t kFlushAt = 64 * 1024;  // reader bytes gathered before a write
constexpr size_t kReplacementLine = 65535;
const char kKeepAlive[] = "X-JOX-Brackwellr310: scanning\r\n";

/* multi_line - whether the +OK answer to this command (verb, and a blank
 * when it had arguments) carries a body that ends with ".". */
bool multi_line(const std::string &command)
{
    return command == "RETR " || command == "TOP " || command == "CAPA" || command == "LIST" ||
           command == "UIDL";
}

}  // namespace

/* Pop3ScannerCallback - the agent's callback, to the session it names. */
int Pop3ScannerCallback(void *context, ZOZU_CALLBACK_TAG_T tag, int value)
{
    if (!context)
        return -1;
    return static_cast<Pop3Conn *>(context)->ScannerCallback(tag, value);
}

/* Pop3Conn::InitZozu - the agent of this reader's settings; 0 or -1. */
int Pop3Conn::InitZozu()
{
    try {
        auto cfg = std::make_unique<LibConfig>();
        if (cfg->SetValue(E_CFGVAL_PDKCFG, &Config) != 0 ||
            cfg->SetValue(E_CFGVAL_SRCIPADDRSTR, const_cast<char *>(SrcIPAddr.c_str())) != 0) {
            sessionEvent(EVENT_CI_ERROR, Reason_InitFailure, "InitZozu", nullptr, "LibConfig");
            return -1;
        }
        zozuLibConfig = std::move(cfg);
        AgentChoiceRules rules;
        rules.withoutAgentRule = AgentChoiceRules::WithoutAgentRule::TypeOptional;
        auto trouble = [this](AgentTrouble what, bool refused, ZOZU_AGENT_T) {
            const ReportableEvent id = refused ? EVENT_CI_ERROR : EVENT_SVC_INFO;
            switch (what) {
            case AgentTrouble::NameUnreadable:
                sessionEvent(EVENT_CI_ERROR, Reason_OutOfMemory, "InitZozu", nullptr, "Agent name");
                sessionEvent(id, Reason_InitFailure, "InitZozu", "FailUnsafe", nullptr);
                break;
            case AgentTrouble::TypeUnreadable:
                sessionEvent(id, Reason_InitFailure, "InitZozu", refused ? "FailSafe" : "Failunsafe",
                             nullptr);
                break;
            default:
                // A configured agent that could not be set up scans nothing:
                // mail passes unscanned only where content-failunsafe allows it.
                sessionEvent(id, Reason_InitFailure, "InitZozu", refused ? "FailSafe" : "FailUnsafe",
                             nullptr);
                break;
            }
        };
        AgentChoice choice = ChooseScanAgent(zozuLibConfig.get(), &ZOZUConn::InitScanner, trouble, rules);
        if (!choice.agent)
            return -1;
        ZOZUScanner = std::move(choice.agent);
        realAgent = ZOZUScanner->GetScanAgentType() != E_ZOZU_AGT_DUMMY;
        AttachScanCallback(*ZOZUScanner, &Pop3ScannerCallback, this, Pop3Global.callbackInterval);
        return 0;
    } catch (...) {
        sessionEvent(EVENT_CI_ERROR, Reason_UnknownException, "InitZozu", nullptr, nullptr);
        return -1;
    }
}

/* Pop3Conn::forwardedHeader - a field whose name is kept in replacements. */
bool Pop3Conn::forwardedHeader(const std::string &line) const
{
    if (line.find(':') == std::string::npos)
        return false;
    for (const auto &name : unpurgedHeaders) {
        if (name.empty() || line.size() < name.size())
            continue;
        if (strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
            return true;
    }
    return false;
}

/* Pop3Conn::SendDataToClient - queue for the reader. */
int Pop3Conn::SendDataToClient(const char *data, size_t length)
{
    Outgoing.append(data, length);
    return Outgoing.size() >= kFlushAt ? FlushClient() : 0;
}

/* Pop3Conn::FlushClient - write what is queued, riding over partial
 * writes; a failure is reported and gives -1. */
int Pop3Conn::FlushClient()
{
    size_t done = 0;
    while (done < Outgoing.size()) {
        unsigned int sent = 0;
        int rc = ClientStr ? ClientStr->SendData(Outgoing.data() + done,
                                                 static_cast<unsigned>(Outgoing.size() - done), &sent, 0)
                           : -1;
        if (rc == EINTR)
            continue;
        if (rc != 0 || sent == 0) {
            sessionEvent(EVENT_CI_ERROR, Reason_WriteError, "SendDataToClient", nullptr, nullptr);
            Outgoing.clear();
            return -1;
        }
        done += sent;
    }
    Outgoing.clear();
    return 0;
}

/* Pop3Conn::HandleSingleLine - relay a status line (or a piece of one). */
bool Pop3Conn::HandleSingleLine(const char *line, int length)
{
    return SendDataToClient(line, static_cast<size_t>(length)) == 0;
}

/* Pop3Conn::HandleServerData - every line the server's buffer gives for
 * one readiness: status lines relayed, responses collected and scanned. */
bool Pop3Conn::HandleServerData()
{
    bool wouldBlock = false;
    for (;;) {
        char *line = nullptr;
        bool overflow = false;
        int n = BufferedServerStr->GetLine(line, false, wouldBlock, overflow);
        if (n < 0) {
            if (FlushClient() != 0)
                return false;
            return wouldBlock;  // clear: the server has gone
        }
        if (!ScanningContent) {
            const bool status = StatusLinePartial || (!ExpectBody && (line[0] == '+' || line[0] == '-'));
            if (status) {
                if (!StatusLinePartial) {
                    CurrentCommand.clear();
                    if (!PendingCommands.empty()) {
                        CurrentCommand = PendingCommands.front();
                        PendingCommands.pop_front();
                    }
                    ExpectBody = line[0] == '+' && multi_line(CurrentCommand);
                }
                StatusLinePartial = overflow;
                if (!HandleSingleLine(line, n))
                    return false;
                continue;
            }
            if (!StartResponse())
                return false;
        }
        if (!HandleLine(line, n, overflow))
            return false;
    }
}

/* Pop3Conn::StartResponse - the first body line: set up the scan. */
bool Pop3Conn::StartResponse()
{
    ScanningContent = true;
    HeaderProcessing = true;
    Headers.clear();
    Header.clear();
    BufferOverflow = false;
    ExpectBody = false;
    char none[] = "";
    int rc = ZOZUScanner->SetUpScan(none, E_ZOZU_SMTP_FILE, nullptr);
    if (rc != 0) {
        sessionEvent(EVENT_CI_ERROR, Reason_InitFailure, "mainLoop", nullptr, nullptr, rc, true);
        return false;
    }
    return true;
}

/* Pop3Conn::HandleLine - one line or piece of a response. */
bool Pop3Conn::HandleLine(char *line, int length, bool overflowed)
{
    const bool real = RealAgent();
    const bool startsLine = !BufferOverflow;
    const bool complete = !overflowed && length > 0 && line[length - 1] == '\n';
    if (real && complete && length >= 2 && line[length - 2] == '\r') {
        line[length - 2] = '\n';
        line[length - 1] = '\0';
        --length;
    }
    bool ended = false;
    if (startsLine && line[0] == '.') {
        if ((length == 2 && line[1] == '\n') || (length == 3 && line[1] == '\r' && line[2] == '\n'))
            ended = true;
        else if (real && length >= 2 && line[1] == '.') {
            ++line;
            --length;
        }
    }
    if (!ended) {
        if (real) {
            if (HeaderProcessing) {
                const bool emptyLine = startsLine && complete && length == 1;
                if (emptyLine) {
                    HeaderProcessing = false;
                } else {
                    Header.append(line, static_cast<size_t>(length));
                    if (Header.size() > kHeaderLimit) {
                        // Past the limit the fields are no longer collected;
                        // the message is still scanned whole.
                        HeaderProcessing = false;
                        Header.clear();
                    } else if (complete) {
                        if (Header[0] != ' ' && Header[0] != '\t' && forwardedHeader(Header)) {
                            Headers += Header;
                            if (Header.compare(0, 5, "From:") == 0) {
                                std::string user = Header.substr(5);
                                while (!user.empty() && (user.back() == '\n' || user.back() == '\r'))
                                    user.pop_back();
                                ZOZUScanner->SetReportingContext("", user.c_str());
                            }
                        }
                        Header.clear();
                    }
                }
            }
            int rc =
                ZOZUScanner->InputData(reinterpret_cast<unsigned char *>(line), length, UNSPECIFIED, NOCRLF);
            if (rc != 0) {
                sessionEvent(EVENT_CI_ERROR, Reason_Unknown, "HandleLine", nullptr, "ZOZU Scanner", rc, true);
                return false;
            }
        } else if (SendDataToClient(line, static_cast<size_t>(length)) != 0) {
            return false;
        }
    }
    BufferOverflow = overflowed;
    if (!ended)
        return true;
    ScanningContent = false;
    int rc = ZOZUScanner->InputData(reinterpret_cast<unsigned char *>(line), 0, UNSPECIFIED, NOCRLF);
    if (rc != 0) {
        sessionEvent(EVENT_CI_ERROR, Reason_Unknown, "HandleLine", nullptr, "ZOZU Scanner", rc, true);
        return false;
    }
    // Without the final "." the reader sees a broken response, never an
    // empty or cut message that it could take as complete and delete.
    if (ScanAndTransfer() != 0)
        return false;
    return SendDataToClient(".\r\n", 3) == 0 && FlushClient() == 0;
}

/* Pop3Conn::ScanAndTransfer - scan, then the content or the replacement;
 * -1 when the reader must not get the end of the response. */
int Pop3Conn::ScanAndTransfer()
{
    // The status line goes out before a long scan starts.
    if (FlushClient() != 0)
        return -1;
    int r = ZOZUScanner->ScanData();
    switch (ScanVerdictOf(r)) {
    case ScanVerdict::NotChecked:
    case ScanVerdict::Clean:
    case ScanVerdict::Repaired:
        return TransferFromScanner();
    case ScanVerdict::Refused:
        return ReportUnCleanable();
    case ScanVerdict::NoData:
        return 0;
    case ScanVerdict::Failed:
    case ScanVerdict::Unknown:
        break;
    }
    sessionEvent(EVENT_CI_ERROR, Reason_Unknown, "ScanAndTransfer", nullptr, nullptr, r, true);
    return -1;
}

/* Pop3Conn::TransferFromScanner - the agent's content, stuffed again. */
int Pop3Conn::TransferFromScanner()
{
    if (!BufferedEngine)
        BufferedEngine = std::make_unique<BufferedZOZUStream>(ZOZUScanner.get());
    else
        BufferedEngine->SetStream(ZOZUScanner.get());
    bool startsLine = true;
    for (;;) {
        char *line = nullptr;
        bool overflow = false;
        int n = BufferedEngine->GetLine(line, overflow);
        if (n == 0)
            return 0;
        if (n < 0) {
            sessionEvent(EVENT_CI_ERROR, Reason_ReadError, "TransferFromScanner", nullptr, nullptr);
            return -1;
        }
        if (startsLine && line[0] == '.' && SendDataToClient(".", 1) != 0)
            return -1;
        if (!overflow && line[n - 1] == '\n') {
            if (SendDataToClient(line, static_cast<size_t>(n - 1)) != 0 || SendDataToClient("\r\n", 2) != 0)
                return -1;
        } else if (!overflow) {
            // The last piece has no line end: it gets one, so that the "."
            // stays a line of its own.
            if (SendDataToClient(line, static_cast<size_t>(n)) != 0 || SendDataToClient("\r\n", 2) != 0)
                return -1;
        } else if (SendDataToClient(line, static_cast<size_t>(n)) != 0) {
            return -1;
        }
        startsLine = !overflow;
    }
}

/* Pop3Conn::ForwardData - the lines of a text, stuffed, with CR LF. */
int Pop3Conn::ForwardData(std::istream &stream)
{
    stream.clear();
    stream.seekg(0);
    std::string line;
    while (std::getline(stream, line)) {
        if (line.size() > kReplacementLine)
            line.resize(kReplacementLine);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '.')
            line.insert(line.begin(), '.');
        line += "\r\n";
        if (SendDataToClient(line.data(), line.size()) != 0)
            return -1;
    }
    return 0;
}

/* Pop3Conn::ReportUnCleanable - the kept header fields and the text. */
int Pop3Conn::ReportUnCleanable()
{
    size_t start = 0;
    while (start < Headers.size()) {
        size_t lf = Headers.find('\n', start);
        size_t end = lf == std::string::npos ? Headers.size() : lf;
        if (SendDataToClient(Headers.data() + start, end - start) != 0 || SendDataToClient("\r\n", 2) != 0)
            return -1;
        start = end + 1;
    }
    if (SendDataToClient("\r\n", 2) != 0)
        return -1;
    Email::FileName file(messageFileDir, Email::FileName("pop3-replacement"), ".txt");
    std::fstream text;
    if (file.open(text, std::ios_base::in, 0))
        return ForwardData(text);
    return 0;
}

/* Pop3Conn::ScannerCallback - during a scan of a RETR or TOP response, a
 * keep-alive line at most once per interval. */
int Pop3Conn::ScannerCallback(ZOZU_CALLBACK_TAG_T tag, int)
{
    if (tag != E_ZOZU_CB_TIMER || !KeepAliveAllowed())
        return 0;
    time_t now = time(nullptr);
    if (now < m_timerKeepaliveTime)
        return 0;
    m_timerKeepaliveTime = now + Pop3Global.keepAliveInterval;
    const size_t len = sizeof kKeepAlive - 1;
    unsigned int sent = 0;
    int rc = ClientStr
                 ? ClientStr->SendData(const_cast<char *>(kKeepAlive), static_cast<unsigned>(len), &sent, 0)
                 : -1;
    if (rc != 0 || sent < len) {
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_CI_ERROR, "Sending of timer data failed during ZOZU callback.");
        return -1;
    }
    return 0;
}

}  // namespace pop3zod
